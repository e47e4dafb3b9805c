/*
 * Switch VSI contexts and switch configuration: the saved context of each of
 * the 768 VSI handles, the VSI properties block, the four VSI commands, the
 * initial switch configuration, the resource-allocation table and the
 * switch id.
 *
 * This header is C11 and C++ compatible.
 */
#ifndef QEL_SWITCH_H
#define QEL_SWITCH_H

#include "Products/qel_osdep.h"
#include "qel_sched.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;

#define QEL_VSI_PROPERTIES_SIZE 128u
#define QEL_HW_VSI_NUM_MASK 0x3FFu
#define QEL_VSI_NUM_VALID 0x8000u
#define QEL_VSI_TC_COUNT 8u

/* Admin command opcodes of this family. */
#define QEL_AQC_GET_SW_CFG 0x0200u
#define QEL_AQC_GET_RES_ALLOC 0x0204u
#define QEL_AQC_ADD_VSI 0x0210u
#define QEL_AQC_UPDATE_VSI 0x0211u
#define QEL_AQC_GET_VSI 0x0212u
#define QEL_AQC_FREE_VSI 0x0213u

/* VSI types (bits 1:0). */
#define QEL_VSI_TYPE_VF 0u
#define QEL_VSI_TYPE_VMQ 1u
#define QEL_VSI_TYPE_PF 2u

/* 0x0213 flags: keep the VSI number allocated. */
#define QEL_VSI_FREE_KEEP_ALLOC 0x0001u

/* VSI properties block: offsets and values. */
#define QEL_VSI_PROP_VALID_SECTIONS 0u
#define QEL_VSI_PROP_SWITCH_ID 2u
#define QEL_VSI_PROP_SW_FLAGS 3u
#define QEL_VSI_PROP_SW_FLAGS2 4u
#define QEL_VSI_PROP_VEB_STAT_ID 5u
#define QEL_VSI_PROP_SEC_FLAGS 6u
#define QEL_VSI_PROP_PORT_VLAN 8u
#define QEL_VSI_PROP_VLAN_FLAGS 12u
#define QEL_VSI_PROP_INGRESS_UP 16u
#define QEL_VSI_PROP_EGRESS_UP 20u
#define QEL_VSI_PROP_MAPPING_FLAGS 28u
#define QEL_VSI_PROP_QUEUE_MAP 30u
#define QEL_VSI_PROP_TC_MAP 62u
#define QEL_VSI_PROP_RSS_OPTIONS 78u
#define QEL_VSI_PROP_TC_OPTIONS 79u
#define QEL_VSI_PROP_QUEUE_OPT_FLAGS 80u
#define QEL_VSI_PROP_OUTER_UP 84u

#define QEL_VSI_QUEUE_MAP_ENTRIES 16u

/* Valid-section bits: the firmware applies only the sections marked. */
#define QEL_VSI_VALID_SWITCH 0x0001u
#define QEL_VSI_VALID_SECURITY 0x0002u
#define QEL_VSI_VALID_VLAN 0x0004u
#define QEL_VSI_VALID_INGRESS_UP 0x0010u
#define QEL_VSI_VALID_EGRESS_UP 0x0020u
#define QEL_VSI_VALID_RXQ_MAP 0x0040u
#define QEL_VSI_VALID_QUEUE_OPT 0x0080u

#define QEL_VSI_SW_FLAG_SRC_PRUNE 0x80u
#define QEL_VSI_SW_FLAG_ALLOW_LB 0x20u
#define QEL_VSI_SW_FLAG2_LAN_ENA 0x10u
#define QEL_VSI_SW_FLAG2_RX_VLAN_PRUNE 0x01u
#define QEL_VSI_SEC_FLAG_MAC_ANTI_SPOOF 0x04u
#define QEL_VSI_SEC_FLAG_TX_VLAN_PRUNE 0x10u
#define QEL_VSI_VLAN_TX_ALL 0x03u
#define QEL_VSI_VLAN_TX_UNTAGGED 0x01u
#define QEL_VSI_VLAN_INSERT_PVID 0x04u
#define QEL_VSI_VLAN_EMOD_SHIFT 3u
#define QEL_VSI_VLAN_PORT_VLAN_FLAGS 0x15u
#define QEL_VSI_UP_TABLE_IDENTITY 0xFAC688u
#define QEL_VSI_MAP_NONCONTIG 0x0001u
#define QEL_VSI_QUEUE_UNUSED 0x7FFu
#define QEL_VSI_TC_QUEUE_OFFSET_MASK 0x07FFu
#define QEL_VSI_TC_QUEUE_COUNT_SHIFT 11u
#define QEL_VSI_RSS_LUT_PF 2u
#define QEL_VSI_RSS_LUT_VSI 0u
#define QEL_VSI_QUEUE_OPT_RDMA_FILTER 0x01u

/* Switch configuration (0x0200): answer buffer and its 6-byte elements. */
#define QEL_SW_CFG_BUF_SIZE 2048u
#define QEL_SW_CFG_ELEM_SIZE 6u
#define QEL_SW_CFG_ELEM_TYPE_SHIFT 14u
#define QEL_SW_CFG_ELEM_TYPE_PHYS_PORT 0u
#define QEL_SW_CFG_ELEM_TYPE_VIRT_PORT 1u
#define QEL_SW_CFG_ELEM_TYPE_VSI 2u
#define QEL_SW_CFG_FUNC_IS_VF 0x8000u
#define QEL_SW_CFG_FUNC_NUM_MASK 0x7FFFu

/* Resource allocation table (0x0204): 10-byte entries. */
#define QEL_RES_ALLOC_MIN_BUF 1280u
#define QEL_RES_ALLOC_ENTRY_SIZE 10u

/* Switch resource types (0x0208/0x0209); bit 7 marks a shared one. */
#define QEL_SW_RES_SHARED 0x80u
#define QEL_SW_RES_COUNTER 0u
#define QEL_SW_RES_VSI_LIST_REP 3u
#define QEL_SW_RES_VSI_LIST_PRUNE 4u
#define QEL_SW_RES_RECIPE 5u
#define QEL_SW_RES_SWID 7u

/* No default VSI. */
#define QEL_DFLT_VSI_INVALID 0xFFu

/* The saved context of one VSI. A caller builds one zeroed on its stack;
 * after a successful add the switch keeps a copy of the whole record, which
 * owns the per-class queue-context arrays, and its scheduler state (the
 * VSI's node, queue maxima and saved bandwidth per traffic class). */
struct qel_vsi_ctx {
    uint16_t vsi_number;
    uint16_t vsis_used;
    uint16_t vsis_free;
    uint16_t vsi_type;
    uint8_t properties[QEL_VSI_PROPERTIES_SIZE];
    uint8_t number_from_pool;
    uint8_t vf_number;
    uint16_t lan_queue_count[QEL_VSI_TC_COUNT];
    struct qel_queue_record *lan_queues[QEL_VSI_TC_COUNT];
    uint16_t rdma_qset_count[QEL_VSI_TC_COUNT];
    struct qel_queue_record *rdma_qsets[QEL_VSI_TC_COUNT];
    struct qel_sched_vsi_state sched_state;
};

/* Admin commands 0x0210 to 0x0213: on success the answered fields are
 * copied into ctx; on failure ctx is unchanged. */
int qel_aq_vsi_create(struct qel_hw *hw, struct qel_vsi_ctx *ctx);
int qel_aq_vsi_modify(struct qel_hw *hw, struct qel_vsi_ctx *ctx);
int qel_aq_vsi_query(struct qel_hw *hw, struct qel_vsi_ctx *ctx);
int qel_aq_vsi_release(struct qel_hw *hw, struct qel_vsi_ctx *ctx, bool keep_allocation);

int qel_add_vsi(struct qel_hw *hw, uint16_t vsi_handle, struct qel_vsi_ctx *ctx);
int qel_update_vsi(struct qel_hw *hw, uint16_t vsi_handle, struct qel_vsi_ctx *ctx);
int qel_free_vsi(struct qel_hw *hw, uint16_t vsi_handle, struct qel_vsi_ctx *ctx, bool keep_allocation);

struct qel_vsi_ctx *qel_get_vsi_ctx(struct qel_hw *hw, uint16_t vsi_handle);
bool qel_is_vsi_valid(struct qel_hw *hw, uint16_t vsi_handle);
uint16_t qel_get_hw_vsi_num(struct qel_hw *hw, uint16_t vsi_handle);
void qel_drop_vsi_ctx(struct qel_hw *hw, uint16_t vsi_handle);
void qel_clear_all_vsi_ctx(struct qel_hw *hw);

/* One 0x0200 command: next_element goes in and comes back; num_elements is
 * the number answered, bounded by what the buffer holds. */
int qel_aq_read_switch_config(struct qel_hw *hw, void *buf, uint16_t size, uint16_t *next_element,
                              uint16_t *num_elements);
int qel_get_initial_sw_cfg(struct qel_hw *hw);
/* 0x0204: num_entries is bounded by the entries the buffer holds. */
int qel_aq_get_res_alloc(struct qel_hw *hw, uint16_t *num_entries, void *buf, uint16_t size);
int qel_alloc_sw(struct qel_hw *hw, bool with_counter, bool shared, uint16_t *switch_id, uint16_t *counter_id);
int qel_free_sw(struct qel_hw *hw, uint16_t switch_id, uint16_t counter_id);

#ifdef __cplusplus
}
#endif

#endif /* QEL_SWITCH_H */
