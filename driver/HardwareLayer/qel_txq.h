/*
 * Transmit queues and RDMA queue sets: the commands that add LAN transmit
 * queues (0x0C30) and RDMA queue sets (0x0C33) as leaves of the port's
 * scheduler tree and disable either (0x0C31), the functions that pair each
 * command with the scheduler mirror and the VSI's queue records, and the
 * sizing of a VSI's queue layer.
 *
 * Locking: every function here that touches the tree holds the port's
 * sched_lock from its first lookup to its last change.
 *
 * This header is C11 and C++ compatible.
 */
#ifndef QEL_TXQ_H
#define QEL_TXQ_H

#include "Products/qel_osdep.h"
#include "qel_ctrlq.h"
#include "qel_queue_ctx.h"
#include "qel_sched.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;
struct qel_port_info;

/* Admin command opcodes of this family. */
#define QEL_AQC_ADD_TXQS 0x0C30u
#define QEL_AQC_DIS_TXQS 0x0C31u
#define QEL_AQC_ADD_RDMA_QSETS 0x0C33u

/* At most this many groups in one command. */
#define QEL_TXQ_MAX_GROUPS 127u

/* Add LAN transmit queues: a group is its 8-byte header (parent TEID, u8
 * number of queues) and 48 bytes per queue. */
#define QEL_TXQ_GRP_PARENT_TEID 0u
#define QEL_TXQ_GRP_NUM_QUEUES 4u
#define QEL_TXQ_GRP_HDR 8u
#define QEL_TXQ_ENTRY_SIZE 48u
#define QEL_TXQ_ENTRY_QID 0u
#define QEL_TXQ_ENTRY_TEID 4u  /* written by the firmware */
#define QEL_TXQ_ENTRY_CTX 8u   /* the packed transmit queue context */
#define QEL_TXQ_ENTRY_ELEM 32u /* scheduler element data (element bytes 8-23) */
#define QEL_TXQ_GRP_SIZE(n) (QEL_TXQ_GRP_HDR + QEL_TXQ_ENTRY_SIZE * (uint32_t)(n))

/* Add RDMA queue sets: 8-byte header (parent TEID, u16 number of queue
 * sets) and 24 bytes per queue set. */
#define QEL_RDMA_GRP_NUM_QSETS 4u
#define QEL_RDMA_GRP_HDR 8u
#define QEL_RDMA_ENTRY_SIZE 24u
#define QEL_RDMA_ENTRY_QSET_ID 0u
#define QEL_RDMA_ENTRY_TEID 4u
#define QEL_RDMA_ENTRY_ELEM 8u
#define QEL_RDMA_GRP_SIZE(n) (QEL_RDMA_GRP_HDR + QEL_RDMA_ENTRY_SIZE * (uint32_t)(n))

/* Element data of a new leaf, at the given offsets within the 16 bytes. */
#define QEL_TXQ_ELEM_DATA_SIZE 16u
#define QEL_TXQ_ELEM_TYPE 0u
#define QEL_TXQ_ELEM_VALID 1u
#define QEL_TXQ_ELEM_CIR_ID 4u
#define QEL_TXQ_ELEM_CIR_WEIGHT 6u
#define QEL_TXQ_ELEM_EIR_ID 8u
#define QEL_TXQ_ELEM_EIR_WEIGHT 10u

/* Disable transmit queues: parameter byte 0 flags, byte 1 groups, bytes 2-3
 * the VM or VF number with the time-out value. A group is the parent TEID,
 * a u8 number of queue ids and the u16 ids, padded to 4 bytes. */
#define QEL_DIS_TXQ_RST_NONE 0u
#define QEL_DIS_TXQ_RST_VM 1u
#define QEL_DIS_TXQ_RST_VF 2u
#define QEL_DIS_TXQ_RST_MASK 0x03u
#define QEL_DIS_TXQ_FLAG_SET 0x08u /* always set */
#define QEL_DIS_TXQ_VMVF_MASK 0x03FFu
#define QEL_DIS_TXQ_TIMEOUT_SHIFT 10u
#define QEL_DIS_TXQ_TIMEOUT 5u
#define QEL_DIS_TXQ_GRP_NUM_QUEUES 4u
#define QEL_DIS_TXQ_GRP_HDR 6u
#define QEL_DIS_TXQ_RDMA_QSET 0x8000u /* a queue id naming an RDMA queue set */

/* Bytes of a disable group of n queue ids. */
uint32_t qel_dis_txq_grp_size(uint32_t n);

/* Fills a group of one LAN queue: the queue id and its packed context
 * (QEL_TXQ_CTX_SIZE bytes); the buffer holds QEL_TXQ_GRP_SIZE(1) bytes. */
void qel_fill_lan_txq_group(uint8_t *group, uint16_t txq_id, const uint8_t *packed_ctx);

/* The commands: -1 for a missing buffer, more than 127 groups or a
 * buf_size that is not the sum of the group sizes; nothing is sent then. */
int qel_aq_add_lan_txq(struct qel_hw *hw, uint8_t num_groups, uint8_t *groups, uint16_t buf_size,
                       struct qel_ctrlq_cmd_details *cd);
int qel_aq_add_rdma_qsets(struct qel_hw *hw, uint8_t num_groups, uint8_t *groups, uint16_t buf_size,
                          struct qel_ctrlq_cmd_details *cd);
/* Also -1 when neither a buffer nor a reset source is given. For a VF reset
 * vmvf_num is the VF's index in the function. */
int qel_aq_dis_lan_txq(struct qel_hw *hw, uint8_t num_groups, uint8_t *groups, uint16_t buf_size,
                       uint8_t reset_source, uint16_t vmvf_num, struct qel_ctrlq_cmd_details *cd);

/* Adds one LAN queue (one group of one queue, filled by the caller) as a
 * leaf under the VSI's queue layer in the TC, records its handle and TEID in
 * the VSI's queue record; the TEID is also in the group's queue entry. */
int qel_enable_lan_txq(struct qel_port_info *pi, uint16_t vsi_handle, uint8_t tc, uint16_t q_handle,
                       uint8_t num_groups, uint8_t *group, uint16_t buf_size, struct qel_ctrlq_cmd_details *cd);
/* Disables count queues of the VSI in the TC, each by handle, queue id and
 * TEID; with count 0 only tells the firmware of a VM or VF reset. */
int qel_disable_lan_txqs(struct qel_port_info *pi, uint16_t vsi_handle, uint8_t tc, uint16_t count,
                         const uint16_t *q_handles, const uint16_t *q_ids, const uint32_t *q_teids,
                         uint8_t reset_source, uint16_t vmvf_num, struct qel_ctrlq_cmd_details *cd);
int qel_enable_rdma_qset(struct qel_port_info *pi, uint16_t vsi_handle, uint8_t tc, const uint16_t *qset_ids,
                         uint16_t count, uint32_t *qset_teids_out);
int qel_disable_rdma_qsets(struct qel_port_info *pi, uint16_t count, const uint32_t *qset_teids,
                           const uint16_t *qset_ids);

/* Sizes the VSI's queue layer in every TC that has a TC node: the TC's
 * maximum, enabled when its bit of tc_bitmap is set. */
int qel_cfg_vsi_queues(struct qel_port_info *pi, uint16_t vsi_handle, uint8_t tc_bitmap,
                       const uint16_t *max_queues, uint8_t owner);
int qel_cfg_vsi_lan_queues(struct qel_port_info *pi, uint16_t vsi_handle, uint8_t tc_bitmap,
                           const uint16_t *max_queues);
int qel_cfg_vsi_rdma_qsets(struct qel_port_info *pi, uint16_t vsi_handle, uint8_t tc_bitmap,
                           const uint16_t *max_queues);

/* The LAN queue record of (VSI, TC, handle), or null. tc must be below 8. */
struct qel_queue_record *qel_get_lan_q_ctx(struct qel_hw *hw, uint16_t vsi_handle, uint8_t tc, uint16_t q_handle);

#ifdef __cplusplus
}
#endif

#endif /* QEL_TXQ_H */
