/*
 * Firmware resources and the common admin commands, all sent on the admin
 * queue through qel_aq_send_with_retry.
 */
#ifndef QEL_COMMON_H
#define QEL_COMMON_H

#include "Products/qel_osdep.h"
#include "qel_ctrlq.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;
struct qel_port_info;

/* Admin command opcodes of this family. */
#define QEL_AQC_GET_VER 0x0001u
#define QEL_AQC_DRIVER_VER 0x0002u
#define QEL_AQC_Q_SHUTDOWN 0x0003u
#define QEL_AQC_REQ_RES 0x0008u
#define QEL_AQC_RELEASE_RES 0x0009u
#define QEL_AQC_MAC_READ 0x0107u
#define QEL_AQC_MAC_WRITE 0x0108u
#define QEL_AQC_CLEAR_PXE 0x0110u
#define QEL_AQC_SET_PORT_PARAMS 0x0203u
#define QEL_AQC_ALLOC_RES 0x0208u
#define QEL_AQC_FREE_RES 0x0209u
#define QEL_AQC_CLEAR_PF_CFG 0x02A4u
#define QEL_AQC_LLDP_SET_MIB 0x0A08u
#define QEL_AQC_LLDP_FILTER_CTRL 0x0A0Au
#define QEL_AQC_GET_INTERNAL_DATA 0xFF08u
#define QEL_AQC_SET_HEALTH_CFG 0xFF20u

/* Busy answers of retryable commands: at most this many sends, this far apart. */
#define QEL_AQ_RETRY_SENDS 3u
#define QEL_AQ_RETRY_DELAY_MS 10u

/* Firmware resources. */
#define QEL_RES_NVM 1u
#define QEL_RES_CHANGE_LOCK 3u
#define QEL_RES_GLOBAL_CFG_LOCK 4u
#define QEL_RES_READ 1u
#define QEL_RES_WRITE 2u
#define QEL_RES_NVM_HOLD_MS 180000u
#define QEL_RES_CHANGE_LOCK_HOLD_MS 1000u
#define QEL_RES_GLOBAL_CFG_HOLD_MS 3000u
/* Status of the global configuration lock in a request's answer. */
#define QEL_RES_GLOBAL_GRANTED 0u
#define QEL_RES_GLOBAL_HELD 1u
#define QEL_RES_GLOBAL_DONE 2u
/* Wait between two requests of qel_acquire_res. */
#define QEL_RES_POLL_MS 10u
/* Longest a release retries command time-outs, in milliseconds. */
#define QEL_RELEASE_RES_WAIT_MS 3000u

/* Resource allocation record flags. */
#define QEL_RES_TYPE_SHARED 0x2000u
#define QEL_RES_TYPE_FROM_BOTTOM 0x1000u

/* Read MAC addresses: answer flag and record layout. */
#define QEL_MAC_READ_LAN_VALID 0x10u
#define QEL_MAC_READ_RECORD_LEN 8u
#define QEL_MAC_ADDR_TYPE_LAN 0u

/* Driver version: four version bytes and up to 32 characters. */
#define QEL_DRV_VER_STR_LEN 32u
struct qel_driver_ver {
    uint8_t major_ver;
    uint8_t minor_ver;
    uint8_t build_ver;
    uint8_t subbuild_ver;
    uint8_t driver_string[QEL_DRV_VER_STR_LEN];
};

int qel_aq_send_with_retry(struct qel_hw *hw, struct qel_ctrlq_desc *desc, void *buf, uint16_t buf_size,
                           struct qel_ctrlq_cmd_details *cd);
/* As qel_aq_send_with_retry, for a caller that reads the answer: a command
 * that succeeded with fewer than min_answer bytes in its answer buffer is
 * refused (QEL_ERR_AQ_ERROR), and a buffer that only receives the answer is
 * zeroed before the send, so that no byte the firmware did not write is
 * taken for an answer. A buffer that also carries the request (the
 * descriptor's read flag) is sent as it is. -1 for a missing buffer or a
 * min_answer beyond buf_size. */
int qel_aq_send_for_answer(struct qel_hw *hw, struct qel_ctrlq_desc *desc, void *buf, uint16_t buf_size,
                           uint16_t min_answer, struct qel_ctrlq_cmd_details *cd);

int qel_aq_req_res(struct qel_hw *hw, uint16_t res, uint16_t access, uint32_t res_number, uint32_t *timeout,
                   struct qel_ctrlq_cmd_details *cd);
int qel_aq_release_res(struct qel_hw *hw, uint16_t res, uint32_t res_number, struct qel_ctrlq_cmd_details *cd);
int qel_acquire_res(struct qel_hw *hw, uint16_t res, uint16_t access, uint32_t timeout_ms);
int qel_release_res(struct qel_hw *hw, uint16_t res);

int qel_aq_alloc_free_res(struct qel_hw *hw, uint16_t num_entries, void *buf, uint16_t buf_size, uint16_t opcode,
                          struct qel_ctrlq_cmd_details *cd);
int qel_alloc_hw_res(struct qel_hw *hw, uint16_t type, uint16_t count, bool from_bottom, uint16_t *ids);
int qel_free_hw_res(struct qel_hw *hw, uint16_t type, uint16_t count, const uint16_t *ids);

int qel_aq_read_fw_version(struct qel_hw *hw, struct qel_ctrlq_cmd_details *cd);
int qel_aq_report_driver_version(struct qel_hw *hw, const struct qel_driver_ver *dv,
                                 struct qel_ctrlq_cmd_details *cd);
int qel_aq_shutdown_queues(struct qel_hw *hw, bool unloading);
int qel_aq_read_mac_addresses(struct qel_hw *hw, void *buf, uint16_t buf_size, struct qel_ctrlq_cmd_details *cd);
int qel_aq_write_mac_address(struct qel_hw *hw, const uint8_t *mac, uint8_t flags, struct qel_ctrlq_cmd_details *cd);
int qel_aq_set_port_params(struct qel_port_info *pi, uint16_t bad_frame_vsi, bool store_bad_frames,
                           bool pad_short_frames, bool double_vlan, struct qel_ctrlq_cmd_details *cd);
int qel_aq_lldp_mib_write(struct qel_hw *hw, uint8_t mib_type, void *buf, uint16_t buf_size,
                          struct qel_ctrlq_cmd_details *cd);
int qel_aq_lldp_filter_ctrl(struct qel_hw *hw, uint16_t vsi_num, bool add);
int qel_aq_get_internal_data(struct qel_hw *hw, uint8_t table_id, uint16_t index, uint32_t offset, void *buf,
                             uint16_t buf_size, uint16_t *returned_size, uint16_t *next_index,
                             uint32_t *next_offset, struct qel_ctrlq_cmd_details *cd);
int qel_aq_set_health_cfg(struct qel_hw *hw, uint8_t sources, struct qel_ctrlq_cmd_details *cd);

#ifdef __cplusplus
}
#endif

#endif /* QEL_COMMON_H */
