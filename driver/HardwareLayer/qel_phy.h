/*
 * PHY and link: the PHY capabilities in their four report modes, the PHY
 * and MAC configurations, link restart, the link-event mask, the link
 * status (queried and delivered as an event), the port identification
 * indicator, the link-topology lookup, the PHY type table with its speeds
 * and media, the pause and FEC bits of a PHY configuration and the NVM's
 * per-port link default override.
 */
#ifndef QEL_PHY_H
#define QEL_PHY_H

#include "Products/qel_osdep.h"
#include "qel_ctrlq.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;
struct qel_port_info;
struct qel_phy_cfg;
struct qel_link_status;

/* Admin command opcodes of this family. */
#define QEL_AQC_GET_PHY_CAPS 0x0600u
#define QEL_AQC_SET_PHY_CFG 0x0601u
#define QEL_AQC_SET_MAC_CFG 0x0603u
#define QEL_AQC_RESTART_AN 0x0605u
#define QEL_AQC_GET_LINK_STATUS 0x0607u
#define QEL_AQC_SET_EVENT_MASK 0x0613u
#define QEL_AQC_GET_LINK_TOPO 0x06E0u
#define QEL_AQC_SET_PORT_ID_LED 0x06E9u

/* Buffer sizes. */
#define QEL_PHY_CAPS_LEN 560u
#define QEL_PHY_CFG_LEN 24u
#define QEL_LINK_STATUS_LEN 32u

/* PHY capability answer: byte offsets. */
#define QEL_PHY_CAPS_TYPE_LOW 0u
#define QEL_PHY_CAPS_TYPE_HIGH 8u
#define QEL_PHY_CAPS_CAPS 16u
#define QEL_PHY_CAPS_LOW_POWER 17u
#define QEL_PHY_CAPS_EEE 18u
#define QEL_PHY_CAPS_EEER 20u
#define QEL_PHY_CAPS_FEC 34u
#define QEL_PHY_CAPS_MODULE_COMPLIANCE 35u
#define QEL_PHY_CAPS_MODULE_EXT 36u
#define QEL_PHY_CAPS_MODULE_TYPE 37u
/* The bytes of a capability answer that are read: through the module type. */
#define QEL_PHY_CAPS_ANSWER_MIN (QEL_PHY_CAPS_MODULE_TYPE + QEL_MODULE_TYPE_LEN)
#define QEL_MODULE_TYPE_LEN 3u

/* Capability byte of an answer and of a configuration. */
#define QEL_PHY_CAP_TX_PAUSE 0x01u
#define QEL_PHY_CAP_RX_PAUSE 0x02u
#define QEL_PHY_CAP_PAUSE_MASK 0x03u
#define QEL_PHY_CAP_NEVER_SENT 0x10u
#define QEL_PHY_CAP_AUTO_FEC 0x80u

/* Module type byte 1: a copper cable module. */
#define QEL_MODULE_TYPE_PASSIVE_COPPER 1u
#define QEL_MODULE_TYPE_ACTIVE_COPPER 2u

/* Link FEC option bits (answer byte 34, configuration byte 22). */
#define QEL_FEC_OPT_NONE_KEEP 0x20u
#define QEL_FEC_OPT_RS_KEEP 0x40u
#define QEL_FEC_OPT_RS_REQ 0x14u
#define QEL_FEC_OPT_BASER_KEEP 0x8Bu
#define QEL_FEC_OPT_BASER_REQ 0x0Au

/* Report modes of the PHY capability query. */
enum qel_phy_report_mode {
    QEL_PHY_REPORT_NO_MEDIA = 0,
    QEL_PHY_REPORT_MEDIA = 2,
    QEL_PHY_REPORT_ACTIVE = 4,
    QEL_PHY_REPORT_DEFAULT = 8,
};
#define QEL_PHY_REPORT_MODE_BITS 0x000Eu
#define QEL_PHY_QUALIFIED_MODULES 0x0001u

/* Pause modes. */
enum qel_fc_mode {
    QEL_FC_NONE = 0,
    QEL_FC_RX_PAUSE = 1,
    QEL_FC_TX_PAUSE = 2,
    QEL_FC_FULL = 3,
    QEL_FC_AUTO = 4,
};

/* FEC modes. */
enum qel_fec_mode {
    QEL_FEC_NONE = 0,
    QEL_FEC_RS = 1,
    QEL_FEC_BASER = 2,
    QEL_FEC_AUTO = 3,
};

/* Media types. */
enum qel_media_type {
    QEL_MEDIA_NONE = 0,
    QEL_MEDIA_FIBER = 1,
    QEL_MEDIA_BASET = 2,
    QEL_MEDIA_BACKPLANE = 3,
    QEL_MEDIA_DA = 4,
    QEL_MEDIA_AUI = 5,
};

/* Link speed codes, one bit per speed. */
#define QEL_LINK_SPEED_10MB 0x0001u
#define QEL_LINK_SPEED_100MB 0x0002u
#define QEL_LINK_SPEED_1000MB 0x0004u
#define QEL_LINK_SPEED_2500MB 0x0008u
#define QEL_LINK_SPEED_5GB 0x0010u
#define QEL_LINK_SPEED_10GB 0x0020u
#define QEL_LINK_SPEED_20GB 0x0040u
#define QEL_LINK_SPEED_25GB 0x0080u
#define QEL_LINK_SPEED_40GB 0x0100u
#define QEL_LINK_SPEED_50GB 0x0200u
#define QEL_LINK_SPEED_100GB 0x0400u
#define QEL_LINK_SPEED_UNKNOWN 0x8000u

/* Link status (the answer of 0x0607 and the payload of the link event). */
#define QEL_LINK_STATUS_STATUS0 0u
#define QEL_LINK_STATUS_STATUS1 1u
#define QEL_LINK_STATUS_INFO 2u
#define QEL_LINK_STATUS_AN_INFO 3u
#define QEL_LINK_STATUS_STATUS4 4u
#define QEL_LINK_STATUS_MAX_FRAME 6u
#define QEL_LINK_STATUS_CFG 8u
#define QEL_LINK_STATUS_SPEED 10u
#define QEL_LINK_STATUS_TYPE_LOW 16u
#define QEL_LINK_STATUS_TYPE_HIGH 24u
/* Link information byte. */
#define QEL_LINK_UP 0x01u
#define QEL_MEDIA_AVAILABLE 0x40u
/* Auto-negotiation information byte. */
#define QEL_AN_TX_PAUSE 0x20u
#define QEL_AN_RX_PAUSE 0x40u
/* Link-event flags of 0x0607: events off, events on; answer bit 0: on. */
#define QEL_LSE_DISABLE 0x2u
#define QEL_LSE_ENABLE 0x3u
#define QEL_LSE_IS_ENABLED 0x1u

/* Restart auto-negotiation: byte 2. */
#define QEL_AN_RESTART 0x02u
#define QEL_AN_RESTART_ENABLE_LINK 0x06u

/* MAC configuration: the registers passed on, the automatic-drop bit and
 * the frame size the bring-up uses. */
#define QEL_MAC_PAUSE_QUANTA_REG 0x001E37E0u
#define QEL_MAC_PAUSE_REFRESH_REG 0x001E3900u
#define QEL_MAC_CFG_AUTO_DROP 0x01u
#define QEL_MAC_CFG_MAX_FRAME 9728u

/* The firmware refuses a PHY configuration change in its current mode. */
#define QEL_FW_RC_MODE_REFUSED 21u

/* Topology lookup: parameter byte 2 of the port-cage lookup. */
#define QEL_TOPO_NODE_CTX_PORT_CAGE 0x26u

/* NVM link default override. */
#define QEL_PFA_TLV_LINK_OVERRIDE 0x134u
#define QEL_LINK_OVERRIDE_PORT_WORDS 10u
#define QEL_LINK_OVERRIDE_OPT_MASK 0x3Fu
#define QEL_LINK_OVERRIDE_PHY_CFG_MASK 0xC3u
#define QEL_LINK_OVERRIDE_STRICT 0x01u
#define QEL_LINK_OVERRIDE_PORT_DIS 0x04u
#define QEL_LINK_OVERRIDE_EN 0x08u

struct qel_link_override {
    uint8_t options;
    uint8_t phy_config;
    uint8_t fec_options;
    uint64_t phy_type_low;
    uint64_t phy_type_high;
};

/* PHY types: 64 in the low word, 5 in the high word. */
#define QEL_PHY_TYPE_LOW_COUNT 64u
#define QEL_PHY_TYPE_HIGH_COUNT 5u

/* Commands. */
int qel_aq_query_phy_abilities(struct qel_port_info *pi, bool qualified_modules, uint16_t report_mode,
                               void *answer_buf, struct qel_ctrlq_cmd_details *cd);
int qel_aq_apply_phy_config(struct qel_hw *hw, struct qel_port_info *pi, struct qel_phy_cfg *cfg,
                            struct qel_ctrlq_cmd_details *cd);
int qel_aq_apply_mac_config(struct qel_hw *hw, uint16_t max_frame_size, bool auto_drop,
                            struct qel_ctrlq_cmd_details *cd);
int qel_aq_restart_autoneg(struct qel_port_info *pi, bool enable_link, struct qel_ctrlq_cmd_details *cd);
int qel_aq_query_link_status(struct qel_port_info *pi, bool enable_events, struct qel_link_status *link_info_out,
                             struct qel_ctrlq_cmd_details *cd);
int qel_aq_rearm_link_events(struct qel_port_info *pi);
int qel_aq_select_link_events(struct qel_hw *hw, uint8_t logical_port, uint16_t mask,
                              struct qel_ctrlq_cmd_details *cd);
int qel_aq_lookup_topo_handle(struct qel_hw *hw, const uint8_t *params16, uint16_t *node_handle_out,
                              uint8_t *node_byte_out, struct qel_ctrlq_cmd_details *cd);
int qel_aq_set_port_indicator(struct qel_port_info *pi, bool normal_mode, struct qel_ctrlq_cmd_details *cd);

/* PHY configuration. */
void qel_copy_phy_caps_to_cfg(struct qel_port_info *pi, const void *answer, struct qel_phy_cfg *cfg);
int qel_set_phy_cfg_fc(struct qel_port_info *pi, struct qel_phy_cfg *cfg, enum qel_fc_mode fc_mode);
int qel_set_phy_cfg_fec(struct qel_port_info *pi, struct qel_phy_cfg *cfg, enum qel_fec_mode fec_mode);

/* Link information. */
int qel_update_link_info(struct qel_port_info *pi);
int qel_get_link_status(struct qel_port_info *pi, bool *link_up_out);

/* PHY types, speeds and media. */
bool qel_is_media_cage_lookup_failed(struct qel_port_info *pi);
uint16_t qel_phy_type_to_speed(uint64_t phy_type_low, uint64_t phy_type_high);
enum qel_media_type qel_phy_type_to_media(struct qel_port_info *pi);
void qel_get_phy_types_for_speeds(uint64_t *low_out, uint64_t *high_out, uint16_t speed_mask);
/* The name of a PHY type bit (0-63 low word, 64-68 high word), or null. */
const char *qel_phy_type_name(uint32_t bit);
const char *qel_phy_report_mode_name(uint16_t report_mode);
void qel_trace_phy_types_low(const struct qel_hw *hw, uint64_t phy_type_low, uint16_t report_mode);
void qel_trace_phy_types_high(const struct qel_hw *hw, uint64_t phy_type_high, uint16_t report_mode);

/* NVM link default override. */
int qel_read_link_override_tlv(struct qel_link_override *override_out, struct qel_port_info *pi);

/* Firmware API version predicates. */
bool qel_fw_supports_link_override(const struct qel_hw *hw);
bool qel_fw_supports_lldp_fltr_ctrl(const struct qel_hw *hw);
bool qel_fw_supports_report_dflt_cfg(const struct qel_hw *hw);

#ifdef __cplusplus
}
#endif

#endif /* QEL_PHY_H */
