/*
 * Advanced rules of the embedded switch: header lookups of a tunnelled frame
 * turned into match words, recipes composed for the words (chains of at most
 * five recipes mapped to the switch profiles that extract the words), their
 * read-back from the firmware and reuse, and the rules written as a complete
 * frame template with the matched words filled in; several VSIs share one
 * rule through a replication list.
 *
 * This header is C11 and C++ compatible.
 */
#ifndef QEL_SWITCH_ADV_H
#define QEL_SWITCH_ADV_H

#include "Products/qel_osdep.h"
#include "qel_switch_rules.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;
struct qel_switch_info;

/* Header protocol types of a lookup. */
enum qel_protocol_type {
    QEL_PROT_OUTER_MAC = 0,
    QEL_PROT_INNER_MAC = 1,
    QEL_PROT_OUTER_ETYPE = 2,
    QEL_PROT_OUTER_VLAN = 3,
    QEL_PROT_OUTER_IPV4 = 4,
    QEL_PROT_INNER_IPV4 = 5,
    QEL_PROT_OUTER_IPV6 = 6,
    QEL_PROT_INNER_IPV6 = 7,
    QEL_PROT_INNER_TCP = 8,
    QEL_PROT_OUTER_UDP = 9,
    QEL_PROT_INNER_UDP = 10,
    QEL_PROT_INNER_SCTP = 11,
    QEL_PROT_VXLAN = 12,
    QEL_PROT_GENEVE = 13,
    QEL_PROT_VXLAN_GPE = 14,
    QEL_PROT_NVGRE = 15,
    QEL_PROT_GTP = 16,
    QEL_PROT_LAST = 17,
};

/* The one tunnel type with a packet template: outer Ethernet, IPv4 and
 * NVGRE carrying an inner Ethernet, IPv4 and UDP frame. */
#define QEL_SW_TUN_NVGRE 27u

#define QEL_ADV_LKUP_WORDS 20u
/* The recipe id of advanced rules in their VSI lists. */
#define QEL_SW_LKUP_ADV QEL_SW_LKUP_LAST
/* Recipes one chain may hold. */
#define QEL_MAX_CHAIN_RECIPES 5u
/* Field-vector words a recipe may write its result to. */
#define QEL_MAX_RESULT_INDEX 48u

/* One header lookup as the caller passes it (84 bytes): the words and
 * masks in frame order (each u16 holds its two bytes as the frame has
 * them); a mask word of 0 ignores its header word. */
struct qel_adv_lkup_elem {
    uint32_t type;
    uint16_t header_words[QEL_ADV_LKUP_WORDS];
    uint16_t mask_words[QEL_ADV_LKUP_WORDS];
};

/* The caller's description of an advanced rule. */
struct qel_adv_rule_info {
    uint32_t tunnel_type;
    uint16_t source;
    uint16_t direction;
    uint32_t action;
    uint16_t forward_id;
    uint16_t vsi_handle;
    uint8_t queue_group_size;
    uint32_t priority;
    uint8_t receive;
    uint16_t rule_id;
    uint32_t action_flags;
    uint8_t use_action_flags;
};

/* The switch's record of one advanced rule, on its root recipe's rules. */
struct qel_adv_rule_entry {
    struct qel_list_head list_entry;
    struct qel_adv_lkup_elem *lookups;
    uint16_t lookup_count;
    struct qel_adv_rule_info rule_info;
    struct qel_vsi_list_info *vsi_list;
    uint16_t vsi_count;
};

/* What qel_add_adv_rule hands back. */
struct qel_adv_rule_result {
    uint16_t rid;
    uint16_t rule_id;
    uint16_t vsi_handle;
};

/* One recipe of a chain: its id, the result index it writes (0xFF none) and
 * its field-vector word indexes with their masks. */
struct qel_recipe_group {
    struct qel_list_head list_entry;
    uint8_t recipe_id;
    uint8_t result_index;
    uint8_t count;
    uint8_t fv_index[QEL_RECIPE_WORDS];
    uint16_t mask[QEL_RECIPE_WORDS];
};

/* The match words of a rule, with the field-vector word of each in the
 * first candidate profile once grouped. */
struct qel_adv_words {
    uint8_t count;
    struct qel_recipe_word w[QEL_RECIPE_MAX_LOOKUPS];
    uint8_t fv_index[QEL_RECIPE_MAX_LOOKUPS];
};

int qel_add_adv_rule(struct qel_hw *hw, const struct qel_adv_lkup_elem *lookups, uint16_t count,
                     struct qel_adv_rule_info *rule_info, struct qel_adv_rule_result *result);
int qel_rem_adv_rule(struct qel_hw *hw, const struct qel_adv_lkup_elem *lookups, uint16_t count,
                     const struct qel_adv_rule_info *rule_info);

/* Recipes. */
int qel_fill_lookup_words(const struct qel_adv_lkup_elem *lookups, uint16_t count, struct qel_adv_words *words);
int qel_create_adv_recipe(struct qel_hw *hw, const struct qel_adv_lkup_elem *lookups, uint16_t count,
                          const struct qel_adv_rule_info *rule_info, uint8_t *rid);
int qel_group_lookup_words(struct qel_hw *hw, uint32_t profile_id, struct qel_adv_words *words);
int qel_program_recipes(struct qel_hw *hw, const struct qel_adv_words *words, const uint32_t *profiles,
                        uint8_t priority, uint8_t *root_rid);
uint8_t qel_find_recipe(struct qel_hw *hw, const struct qel_adv_words *words);
int qel_read_recipe_from_fw(struct qel_hw *hw, struct qel_sw_recipe *recipes, uint8_t rid, bool *maps_first_read);

/* Rules. */
struct qel_adv_rule_entry *qel_find_adv_rule(struct qel_hw *hw, uint8_t rid, const struct qel_adv_lkup_elem *lookups,
                                             uint16_t count, const struct qel_adv_rule_info *rule_info);
int qel_join_adv_rule_vsi_list(struct qel_hw *hw, struct qel_adv_rule_entry *rule,
                               const struct qel_adv_rule_info *add);
int qel_leave_adv_rule_vsi_list(struct qel_hw *hw, struct qel_adv_rule_entry *rule, uint16_t vsi_handle);
void qel_free_adv_rule_list(struct qel_hw *hw, struct qel_list_head *list);

/* Replay after a reset: re-adds the saved advanced rules of one recipe that
 * name the handle; the first failure is returned. */
int qel_replay_adv_rules(struct qel_hw *hw, uint8_t rid, uint16_t vsi_handle);

#ifdef __cplusplus
}
#endif

#endif /* QEL_SWITCH_ADV_H */
