/*
 * DCB and LLDP: the DCB configuration record, the admin commands of the
 * firmware LLDP agent, the DCBX status, reading the local and remote LLDP
 * MIBs and the firmware's CEE operational configuration into the port's
 * configurations, and building the local MIB from the local configuration.
 *
 * An LLDP MIB is an LLDP frame of at most 1500 bytes; its TLVs start after
 * the 14-byte Ethernet header. The MIBs come from the firmware and, through
 * it, from the link partner: every TLV and CEE feature sub-TLV is held to
 * what contains it, and a MIB that is not well formed is rejected whole.
 */
#ifndef QEL_DCB_H
#define QEL_DCB_H

#include "Products/qel_osdep.h"
#include "qel_ctrlq.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;
struct qel_port_info;

/* Admin command opcodes. */
#define QEL_AQC_DCB_TC_BITMAP 0x0301u
#define QEL_AQC_SET_DCB_PARAMS 0x0306u
#define QEL_AQC_LLDP_GET_MIB 0x0A00u
#define QEL_AQC_LLDP_MIB_CHANGE_EVENTS 0x0A01u
#define QEL_AQC_LLDP_STOP 0x0A05u
#define QEL_AQC_LLDP_START 0x0A06u
#define QEL_AQC_GET_CEE_DCB_CFG 0x0A07u
#define QEL_AQC_DCBX_AGENT_CTRL 0x0A09u

/* The DCBX status register (bits 2:0). */
#define QEL_DCBX_STATUS_REG 0x00083020u
#define QEL_DCBX_STATUS_MASK 0x7u
#define QEL_DCBX_STATUS_NOT_STARTED 0u
#define QEL_DCBX_STATUS_IN_PROGRESS 1u
#define QEL_DCBX_STATUS_DONE 2u
#define QEL_DCBX_STATUS_DISABLED 7u
/* The port's DCBX state byte: the status in bits 2:0, and this bit while
 * LLDP is left to software (the firmware agent is not in use). */
#define QEL_DCBX_STATE_SW_LLDP 0x08u

/* MIB types of the read command (bits 1:0) and of the local MIB write. */
#define QEL_LLDP_MIB_LOCAL 0u
#define QEL_LLDP_MIB_REMOTE 1u
#define QEL_LLDP_MIB_LOCAL_NON_WILLING 2u
#define QEL_LLDP_BRIDGE_NEAREST 0u

/* Sizes. */
#define QEL_LLDPDU_SIZE 1500u
#define QEL_LLDP_TLV_START 14u /* after the Ethernet header */
#define QEL_CEE_DCB_CFG_SIZE 32u
#define QEL_DCB_MAX_TCS 8u
#define QEL_DCB_MAX_PRIO 8u
#define QEL_DCB_MAX_APPS 64u
#define QEL_DCB_DSCP_VALUES 64u

/* DCBX modes. */
#define QEL_DCBX_MODE_CEE 1u
#define QEL_DCBX_MODE_IEEE 2u

/* TSA values. */
#define QEL_DCB_TSA_STRICT 0u
#define QEL_DCB_TSA_ETS 2u

/* APP selectors. */
#define QEL_APP_SEL_ETHTYPE 1u
#define QEL_APP_SEL_TCPIP 2u
#define QEL_APP_PROT_ID_FCOE 0x8906u
#define QEL_APP_PROT_ID_FIP 0x8914u
#define QEL_APP_PROT_ID_ISCSI 3260u
#define QEL_APP_PROT_ID_ISCSI_860 860u
/* A CEE application entry whose priority map has no bit set. */
#define QEL_APP_PRIO_NONE 8u

/* The TLV types qel_build_lldp_tlv builds. */
#define QEL_TLV_ID_ETS_CFG 3u
#define QEL_TLV_ID_ETS_REC 4u
#define QEL_TLV_ID_PFC_CFG 5u
#define QEL_TLV_ID_APP_PRIO 6u

/* ETS configuration or recommendation (27 bytes). */
struct qel_dcb_ets_cfg {
    uint8_t willing;
    uint8_t cbs;
    uint8_t maxtcs;
    uint8_t prio_table[QEL_DCB_MAX_PRIO]; /* user priority -> TC */
    uint8_t tcbw_table[QEL_DCB_MAX_TCS];  /* percent */
    uint8_t tsa_table[QEL_DCB_MAX_TCS];
};

struct qel_dcb_pfc_cfg {
    uint8_t willing;
    uint8_t mbc;
    uint8_t pfccap;
    uint8_t pfcena; /* one bit per priority */
};

struct qel_dcb_app_prio_table {
    uint16_t prot_id;
    uint8_t priority;
    uint8_t selector;
};

/* One DCB configuration (400 bytes). */
struct qel_dcb_config {
    uint32_t app_count;
    uint32_t tlv_status; /* CEE feature status bits */
    struct qel_dcb_ets_cfg ets_cfg;
    struct qel_dcb_ets_cfg ets_rec;
    struct qel_dcb_pfc_cfg pfc;
    uint8_t qos_mode; /* 0 user priorities, else DSCP */
    uint8_t reserved;
    struct qel_dcb_app_prio_table app[QEL_DCB_MAX_APPS];
    uint8_t dscp_flags[8];
    uint8_t dscp_map[QEL_DCB_DSCP_VALUES]; /* DSCP -> user priority */
    uint8_t dcbx_mode;
    uint8_t app_mode; /* 1: the local MIB is set as not willing */
    uint8_t reserved2[2];
};

/* The admin commands. */
int qel_aq_dcb_tc_bitmap(struct qel_hw *hw, uint8_t bitmap, bool set, uint8_t *result,
                         struct qel_ctrlq_cmd_details *cd);
int qel_aq_set_dcb_params(struct qel_hw *hw, bool flag, struct qel_ctrlq_cmd_details *cd);
int qel_aq_read_lldp_mib(struct qel_hw *hw, uint8_t mib_type, uint8_t bridge_type, void *buf, uint16_t buf_size,
                         uint16_t *local_len, uint16_t *remote_len, struct qel_ctrlq_cmd_details *cd);
int qel_aq_mib_change_events(struct qel_hw *hw, bool enable, struct qel_ctrlq_cmd_details *cd);
int qel_aq_stop_lldp(struct qel_hw *hw, bool shutdown, bool persist, struct qel_ctrlq_cmd_details *cd);
int qel_aq_start_lldp(struct qel_hw *hw, bool persist, struct qel_ctrlq_cmd_details *cd);
int qel_aq_read_cee_config(struct qel_hw *hw, uint8_t *answer, struct qel_ctrlq_cmd_details *cd);
int qel_aq_dcbx_agent_ctrl(struct qel_hw *hw, bool start, bool *running, struct qel_ctrlq_cmd_details *cd);

/* The DCBX status and the MIB-change events. */
uint8_t qel_get_dcbx_status(struct qel_hw *hw);
int qel_init_dcb(struct qel_hw *hw, bool enable_mib_change);
int qel_set_lldp_mib_change_events(struct qel_hw *hw, bool enable);

/* Reading the configurations. */
int qel_get_dcb_cfg(struct qel_port_info *pi);
int qel_read_ieee_or_cee_mibs(struct qel_port_info *pi, uint8_t dcbx_mode);
int qel_get_lldp_mib_dcb_cfg(struct qel_hw *hw, uint8_t mib_type, uint8_t bridge_type, struct qel_dcb_config *cfg);
/* Parses the MIB's `mib_len` bytes (at most QEL_LLDPDU_SIZE are looked at)
 * into cfg: 0, -1 for a null argument, -12 for a MIB shorter than its
 * Ethernet header (cfg is then left as it was). A TLV that is not well formed
 * is skipped whole; one that runs past the MIB ends the walk, and the TLVs
 * before it are kept. */
int qel_parse_lldp_mib(const uint8_t *mib, uint16_t mib_len, struct qel_dcb_config *cfg);
/* The firmware's 32-byte CEE operational configuration into the port's
 * local configuration. */
void qel_cee_to_dcb_config(const uint8_t *answer, struct qel_port_info *pi);

/* Building the local MIB. */
/* Writes one TLV of `type` (3 to 6) at tlv, which has room for 2 + 511
 * bytes; its header's length is 0 when there is nothing to send. */
void qel_build_lldp_tlv(uint8_t *tlv, const struct qel_dcb_config *cfg, uint8_t type);
/* buf has QEL_LLDPDU_SIZE bytes; *mib_len is the MIB's length. */
void qel_build_local_mib(uint8_t *buf, uint16_t *mib_len, const struct qel_dcb_config *cfg);
int qel_set_dcb_cfg(struct qel_port_info *pi);

#ifdef __cplusplus
}
#endif

#endif /* QEL_DCB_H */
