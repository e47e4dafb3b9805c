/*
 * Filter rules of the embedded switch: lookup types and actions, the filter
 * description callers hand in, the rule element sent to the firmware, the
 * rules of each lookup type with the VSI lists through which one rule
 * reaches several VSIs, the bulk MAC path, and the table of 64 recipes with
 * their rule lists and rule locks and the recipe commands.
 *
 * One family a file: qel_switch_recipes.c (recipe table and recipe
 * commands), qel_switch_rules.c (rule elements, one rule added or removed),
 * qel_switch_vsi_lists.c (VSI lists), qel_switch_filters.c (the VSI
 * objects' filter lists, bulk MAC), qel_switch_promisc.c (promiscuous and
 * default rules), qel_switch_replay.c (replay after a reset).
 *
 * This header is C11 and C++ compatible.
 */
#ifndef QEL_SWITCH_RULES_H
#define QEL_SWITCH_RULES_H

#include "Products/qel_osdep.h"
#include "qel_hw.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;
struct qel_switch_info;

/* Admin command opcodes of this family. */
#define QEL_AQC_ADD_RECIPE 0x0290u
#define QEL_AQC_MAP_RECIPE_PROFILE 0x0291u
#define QEL_AQC_GET_RECIPE 0x0292u
#define QEL_AQC_GET_RECIPE_PROFILE 0x0293u
#define QEL_AQC_ADD_SW_RULES 0x02A0u
#define QEL_AQC_UPDATE_SW_RULES 0x02A1u
#define QEL_AQC_REMOVE_SW_RULES 0x02A2u

/* qel_sw_lkup_type: also the id of the predefined recipe used for it. */
enum qel_sw_lkup_type {
    QEL_SW_LKUP_ETHERTYPE = 0,
    QEL_SW_LKUP_MAC = 1,
    QEL_SW_LKUP_MAC_VLAN = 2,
    QEL_SW_LKUP_PROMISC = 3,
    QEL_SW_LKUP_VLAN = 4,
    QEL_SW_LKUP_DFLT = 5,
    QEL_SW_LKUP_ETHERTYPE_MAC = 8,
    QEL_SW_LKUP_PROMISC_VLAN = 9,
    QEL_SW_LKUP_LAST = 10,
};

/* qel_fltr_act. */
enum qel_fltr_act {
    QEL_FWD_TO_VSI = 0,
    QEL_FWD_TO_VSI_LIST = 1,
    QEL_FWD_TO_Q = 2,
    QEL_FWD_TO_QGRP = 3,
    QEL_DROP_PACKET = 4,
};

/* Filter direction bits and source kinds. */
#define QEL_FLTR_RX 0x0001u
#define QEL_FLTR_TX 0x0002u
#define QEL_SRC_ID_VSI 1u
#define QEL_SRC_ID_LPORT 3u

#define QEL_MAX_VLAN_ID 4095u
#define QEL_FLTR_MATCH_LEN 8u

/* One filter. match holds, by lookup type: the MAC; the MAC then the VLAN
 * id (u16); the VLAN id (u16), TPID (u16) and TPID-valid byte; the
 * ethertype (u16) then the MAC. */
struct qel_fltr_info {
    uint32_t lookup_type;
    uint32_t action;
    uint16_t rule_id;
    uint16_t direction;
    uint16_t source;
    uint32_t source_kind;
    uint8_t match[QEL_FLTR_MATCH_LEN];
    uint16_t forward_id;
    uint16_t vsi_handle;
    uint8_t queue_group_size;
    uint8_t loopback;
    uint8_t lan_enable;
};

/* The callers' list element: each entry receives its own result. */
struct qel_fltr_list_entry {
    struct qel_list_head list_entry;
    int status;
    struct qel_fltr_info fltr;
};

/* One VSI list: the VSIs by handle, the firmware's list id and the rules
 * that use it. */
#define QEL_VSI_BITMAP_WORDS 24u
struct qel_vsi_list_info {
    struct qel_list_head list_entry;
    uint32_t vsi_bitmap[QEL_VSI_BITMAP_WORDS];
    uint16_t list_id;
    uint16_t ref_count;
};

/* The switch's record of one programmed rule. */
struct qel_fltr_rule_entry {
    struct qel_list_head list_entry;
    struct qel_vsi_list_info *vsi_list;
    uint16_t vsi_count;
    struct qel_fltr_info fltr;
};

/* A match word of a recipe: protocol id and offset, with its mask on the
 * chain's lookups. */
struct qel_recipe_word {
    uint8_t prot_id;
    uint16_t offset;
    uint16_t mask;
};

#define QEL_RECIPE_WORDS 4u
#define QEL_RECIPE_MAX_LOOKUPS 20u
#define QEL_RESULT_NONE 0xFFu

/* One of the 64 recipes, indexed by recipe id. */
struct qel_sw_recipe {
    uint8_t is_root;
    uint8_t root_rid;
    uint8_t created;
    uint8_t word_count;
    struct qel_recipe_word words[QEL_RECIPE_WORDS];
    uint8_t chained;
    uint8_t result_index;
    uint8_t group_count;
    uint64_t recipe_bitmap;
    uint8_t advanced;
    struct qel_list_head rules;
    struct qel_list_head replay_rules;
    struct qel_lock rule_lock;
    uint64_t result_indexes;
    uint8_t priority;
    struct qel_list_head groups;
    uint8_t *root_buffer;
    uint16_t root_buffer_count;
    uint8_t lookup_count;
    struct qel_recipe_word lookups[QEL_RECIPE_MAX_LOOKUPS];
};

/* Rule element (commands 0x02A0 to 0x02A2). */
#define QEL_SW_RULE_LKUP_SIZE 32u
#define QEL_SW_RULE_REMOVE_SIZE 16u
#define QEL_SW_RULE_HDR_LEN 16u
#define QEL_SW_RULE_TYPE_LKUP_RX 0u
#define QEL_SW_RULE_TYPE_LKUP_TX 1u
#define QEL_SW_RULE_TYPE_VSI_LIST_SET 3u
#define QEL_SW_RULE_TYPE_VSI_LIST_CLEAR 4u
#define QEL_SW_RULE_TYPE_PRUNE_LIST_SET 5u
#define QEL_SW_RULE_TYPE_PRUNE_LIST_CLEAR 6u
#define QEL_SW_RULE_VSI_LIST_HDR 8u

/* Action word of a lookup rule. */
#define QEL_ACT_KIND_FWD_VSI 0u
#define QEL_ACT_KIND_FWD_QUEUE 1u
#define QEL_ACT_KIND_PRUNE 2u
#define QEL_ACT_LOOPBACK 0x00000004u
#define QEL_ACT_LAN_ENABLE 0x00000008u
#define QEL_ACT_ID_SHIFT 4u
#define QEL_ACT_VSI_ID_MASK 0x000003FFu
#define QEL_ACT_QUEUE_MASK 0x000007FFu
#define QEL_ACT_IS_VSI_LIST 0x00004000u
#define QEL_ACT_VALID 0x00020000u
#define QEL_ACT_DROP 0x00060000u
#define QEL_ACT_QUEUE_REGION_SHIFT 15u
#define QEL_ACT_PRUNE 0x00018002u

/* Bulk MAC adds: elements per command. */
#define QEL_MAX_BULK_RULES 128u

/* Recipe element (64 bytes) and the answer of 0x0292. */
#define QEL_RECIPE_ELEM_SIZE 64u
#define QEL_MAX_RECIPES_PER_READ 64u
#define QEL_RECIPE_ROOT 0x80u

/* The firmware's association of recipes with switch profiles, one pair of
 * maps for the whole driver: per recipe a bitmap of profiles, per profile
 * a bitmap of recipes. */
extern uint32_t qel_recipe_to_profile_map[QEL_NUM_RECIPES][QEL_MAX_SW_PROFILES / 32u];
extern uint64_t qel_profile_to_recipe_map[QEL_MAX_SW_PROFILES];

/* Recipes (qel_switch_recipes.c). Refreshes both maps from the firmware (0x0293 for every switch profile
 * up to the highest one in use). */
void qel_read_recipe_profile_maps(struct qel_hw *hw);

/* The recipe table and its rule lists. The table's release frees every
 * list; the rules a device reset took from the firmware are not discarded
 * on their own but kept for the replay (qel_replay_prepare), which frees
 * what no VSI took back (qel_replay_post). */
int qel_alloc_recipe_table(struct qel_hw *hw, struct qel_sw_recipe **table);
void qel_free_recipe_table(struct qel_hw *hw, struct qel_switch_info *sw);
void qel_free_filter_rule_list(struct qel_hw *hw, struct qel_list_head *list);
void qel_free_sw_replay_rules(struct qel_hw *hw, struct qel_switch_info *sw);
void qel_free_replay_rules(struct qel_hw *hw);

/* Recipe commands. */
int qel_aq_add_recipe(struct qel_hw *hw, void *elements, uint16_t count);
int qel_aq_get_recipe(struct qel_hw *hw, void *elements, uint16_t *count, uint16_t recipe_id);
int qel_aq_map_recipe_to_profile(struct qel_hw *hw, uint16_t profile_id, uint64_t recipe_bitmap);
int qel_aq_get_recipe_to_profile(struct qel_hw *hw, uint16_t profile_id, uint64_t *recipe_bitmap);
int qel_alloc_recipe_id(struct qel_hw *hw, uint16_t *id);

/* Rule elements and rules (qel_switch_rules.c). */
int qel_aq_sw_rules(struct qel_hw *hw, void *buf, uint16_t size, uint16_t count, uint16_t opcode);
void qel_fill_switch_rule(struct qel_hw *hw, struct qel_fltr_info *fltr, uint8_t *element, uint16_t opcode);
struct qel_fltr_rule_entry *qel_find_filter_rule(struct qel_list_head *rules, const struct qel_fltr_info *fltr);
bool qel_rule_has_vsi(const struct qel_fltr_rule_entry *rule, uint16_t vsi_handle);
int qel_update_fwd_rule(struct qel_hw *hw, struct qel_fltr_info *fltr);
int qel_add_filter_rule(struct qel_hw *hw, uint8_t recipe, uint8_t logical_port, struct qel_fltr_list_entry *entry);
int qel_add_vlan_rule(struct qel_hw *hw, uint8_t recipe, struct qel_fltr_list_entry *entry);
int qel_remove_filter_rule(struct qel_hw *hw, uint8_t recipe, struct qel_fltr_list_entry *entry);
/* The queue region of a queue group: the highest set bit of its size. */
uint8_t qel_queue_region(uint8_t size);

/* VSI lists (qel_switch_vsi_lists.c). */
int qel_aq_vsi_list_res(struct qel_hw *hw, uint16_t *list_id, uint32_t lookup_type, uint16_t opcode);
int qel_set_vsi_list_members(struct qel_hw *hw, const uint16_t *handles, uint16_t n, uint16_t list_id, bool remove,
                             uint16_t opcode, uint32_t lookup_type);
int qel_create_vsi_list(struct qel_hw *hw, const uint16_t *handles, uint16_t n, uint16_t *list_id,
                        uint32_t lookup_type);
struct qel_vsi_list_info *qel_new_vsi_list_info(struct qel_hw *hw, const uint16_t *handles, uint16_t n,
                                                uint16_t list_id);
/* Releases a list's id (0x0209) and frees its record; the record stays when
 * the release fails (traced and returned). */
int qel_release_vsi_list(struct qel_hw *hw, struct qel_vsi_list_info *info, uint32_t lookup_type);
/* A VSI joins a rule's list (firmware list first, then the bitmap and the
 * rule's VSI count); a VSI already on it changes nothing. */
int qel_vsi_list_join(struct qel_hw *hw, struct qel_vsi_list_info *info, uint16_t *vsi_count, uint16_t vsi_handle,
                      uint32_t lookup_type);

/* Filter lists of the VSI objects (qel_switch_filters.c). */
int qel_add_mac_filters(struct qel_hw *hw, struct qel_list_head *list);
int qel_add_mac_vlan_filters(struct qel_hw *hw, struct qel_list_head *list);
int qel_add_vlan_filters(struct qel_hw *hw, struct qel_list_head *list);
int qel_add_ethertype_filters(struct qel_hw *hw, struct qel_list_head *list);
int qel_remove_mac_filters(struct qel_hw *hw, struct qel_list_head *list);
int qel_remove_mac_vlan_filters(struct qel_hw *hw, struct qel_list_head *list);
int qel_remove_vlan_filters(struct qel_hw *hw, struct qel_list_head *list);
int qel_remove_ethertype_filters(struct qel_hw *hw, struct qel_list_head *list);

/* Promiscuous rules (qel_promisc_mask bits) and the default-VSI rule
 * (qel_switch_promisc.c). */
#define QEL_PROMISC_UCAST_RX 0x01u
#define QEL_PROMISC_UCAST_TX 0x02u
#define QEL_PROMISC_MCAST_RX 0x04u
#define QEL_PROMISC_MCAST_TX 0x08u
#define QEL_PROMISC_BCAST_RX 0x10u
#define QEL_PROMISC_BCAST_TX 0x20u
#define QEL_PROMISC_VLAN_RX 0x40u
#define QEL_PROMISC_VLAN_TX 0x80u
#define QEL_DFLT_VSI_NONE 0xFFu

int _qel_set_vsi_promisc(struct qel_hw *hw, uint16_t vsi_handle, uint8_t mask, uint16_t vlan_id,
                         uint8_t logical_port, struct qel_switch_info *switch_info);
int qel_set_vsi_promisc(struct qel_hw *hw, uint16_t vsi_handle, uint8_t mask, uint16_t vlan_id);
int qel_clear_promisc_rules(struct qel_hw *hw, uint16_t vsi_handle, uint8_t mask, uint16_t vlan_id);
int qel_clear_vsi_promisc(struct qel_hw *hw, uint16_t vsi_handle, uint8_t mask, uint16_t vlan_id);
int qel_set_dflt_vsi(struct qel_port_info *port_info, uint16_t vsi_handle, uint8_t set, uint16_t direction);

/* Replay after a device reset (qel_switch_replay.c): qel_replay_prepare
 * first (it keeps the rule records the firmware lost, so nothing may
 * discard them before it), then per re-added VSI qel_replay_vsi, and
 * qel_replay_post after the last. */
int qel_replay_prepare(struct qel_hw *hw);
int qel_replay_vsi(struct qel_hw *hw, uint16_t vsi_handle);
int qel_replay_vsi_rules(struct qel_hw *hw, struct qel_port_info *port_info, uint16_t vsi_handle);
void qel_replay_post(struct qel_hw *hw);

#ifdef __cplusplus
}
#endif

#endif /* QEL_SWITCH_RULES_H */
