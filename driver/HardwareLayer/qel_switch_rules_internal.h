/*
 * What the rule files of the embedded switch share among themselves (rules,
 * VSI lists, filter lists, promiscuous rules); nothing outside them uses it.
 *
 * This header is C11 and C++ compatible.
 */
#ifndef QEL_SWITCH_RULES_INTERNAL_H
#define QEL_SWITCH_RULES_INTERNAL_H

#include "qel_switch_rules.h"

#ifdef __cplusplus
extern "C" {
#endif

/* qel_switch_rules.c: the recipe of an id (NULL without a recipe table or
 * for an id of 64 or more), a multicast destination, equal matches, and one
 * rule's programming, booking and removal. */
struct qel_sw_recipe *qel_recipe(struct qel_hw *hw, uint8_t rid);
bool qel_is_multicast(const uint8_t *mac);
/* The 8 match bytes of two filters are equal. */
bool qel_match_equal(const uint8_t *a, const uint8_t *b);
/* Books a programmed rule at the head of the recipe's rules (vsi_count 1);
 * NULL without memory. */
struct qel_fltr_rule_entry *qel_book_rule(struct qel_hw *hw, struct qel_sw_recipe *recp,
                                          const struct qel_fltr_info *fltr);
/* Sends one remove element with the filter's rule index. */
int qel_remove_rule_index(struct qel_hw *hw, struct qel_fltr_info *fltr);
/* Programs and books a rule; a rule that cannot be booked is removed again. */
int qel_create_fwd_rule(struct qel_hw *hw, struct qel_sw_recipe *recp, struct qel_fltr_info *fltr);

/* qel_switch_vsi_lists.c: the lowest handle of a VSI bitmap (or
 * QEL_NUM_VSI_HANDLES), and an existing rule gaining or losing a VSI. */
uint16_t qel_bitmap_first(const uint32_t *bm);
int qel_join_rule_vsi_list(struct qel_hw *hw, struct qel_fltr_rule_entry *rule, struct qel_fltr_info *add);
/* A rule reaching one VSI (cur_handle) gets a second one: a new list of
 * both, the rule rewritten to forward to it and the list booked (a shared
 * list the rule used stays with the other rules). On a failure the rule
 * forwards as before and the new list's id goes back. */
int qel_rule_joins_second_vsi(struct qel_hw *hw, struct qel_fltr_rule_entry *rule, uint16_t cur_handle,
                              uint16_t new_handle);
int qel_leave_rule_vsi_list(struct qel_hw *hw, struct qel_fltr_rule_entry *rule, uint16_t vsi_handle);

#ifdef __cplusplus
}
#endif

#endif /* QEL_SWITCH_RULES_INTERNAL_H */
