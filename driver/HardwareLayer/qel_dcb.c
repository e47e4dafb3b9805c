/*
 * DCB and LLDP: admin commands of the LLDP agent, the LLDP MIB parser and
 * builder, and the port's DCB configurations.
 */
#include "qel_dcb.h"

#include "qel_common.h"
#include "qel_hw.h"

/* The asserts pin the byte layout: the ETS configuration fills bytes 8 to 34 (8 + 27 = 35), the
   recommendation 35 to 61 (35 + 27 = 62), and PFC follows at 62. Changing a member's size or order
   stops the build here instead of silently moving the later fields. */
QEL_STATIC_ASSERT(sizeof(struct qel_dcb_ets_cfg) == 27, "ETS configuration is 27 bytes");
QEL_STATIC_ASSERT(sizeof(struct qel_dcb_config) == 400, "a DCB configuration is 400 bytes");
QEL_STATIC_ASSERT(offsetof(struct qel_dcb_config, ets_cfg) == 8, "ETS configuration at byte 8");
QEL_STATIC_ASSERT(offsetof(struct qel_dcb_config, ets_rec) == 35, "ETS recommendation at byte 35");
QEL_STATIC_ASSERT(offsetof(struct qel_dcb_config, pfc) == 62, "PFC at byte 62");
QEL_STATIC_ASSERT(offsetof(struct qel_dcb_config, app) == 68, "APP table at byte 68");
QEL_STATIC_ASSERT(offsetof(struct qel_dcb_config, dcbx_mode) == 396, "DCBX mode at byte 396");

/* Firmware status of an answer that has nothing to give ("not present"). */
#define QEL_FW_RC_NO_ENTRY 2u

/* TLV header: type in bits 15:9, value length in bits 8:0, big-endian. */
#define QEL_LLDP_TLV_HDR_LEN 2u
#define QEL_LLDP_TLV_TYPE_SHIFT 9u
/* Nine bits of length limit a TLV to 511 value bytes, 513 with its header. */
#define QEL_LLDP_TLV_LEN_MASK 0x1FFu
#define QEL_LLDP_TLV_TYPE_END 0u
#define QEL_LLDP_TLV_TYPE_ORG 127u
/* Organisation-specific TLVs: OUI (3 bytes) and subtype after the header. */
#define QEL_LLDP_ORG_HDR_LEN 4u
/* Counted from the start of the TLV: 2 header bytes, 3 of OUI and 1 of subtype. The TLV lengths
   below count the OUI and subtype but not the header, so a TLV of length L ends before byte 2 + L. */
#define QEL_LLDP_TLV_DATA 6u /* first data byte of an organisation TLV */

#define QEL_IEEE_8021QAZ_OUI 0x0080C2u
#define QEL_IEEE_SUBTYPE_ETS_CFG 9u
#define QEL_IEEE_SUBTYPE_ETS_REC 10u
#define QEL_IEEE_SUBTYPE_PFC_CFG 11u
#define QEL_IEEE_SUBTYPE_APP_PRI 12u
/* 4 bytes of OUI and subtype, 1 of flags, 4 of priority assignment, 8 of bandwidth and 8 of TSA
   make 25. */
#define QEL_IEEE_ETS_TLV_LEN 25u
#define QEL_IEEE_PFC_TLV_LEN 6u
/* 4 bytes of OUI and subtype and the reserved byte; the 3-byte entries come on top, so two entries
   give a length of 11. */
#define QEL_IEEE_APP_TLV_MIN 5u
#define QEL_IEEE_APP_ENTRY_LEN 3u

/* The DSCP-mode TLVs. */
#define QEL_DSCP_OUI 0xFFFFFFu
#define QEL_DSCP_SUBTYPE_MAP 0x41u
#define QEL_DSCP_SUBTYPE_ZERO 0x42u
#define QEL_DSCP_SUBTYPE_ETS 0x43u
#define QEL_DSCP_SUBTYPE_PFC 0x44u
#define QEL_DSCP_MAP_TLV_LEN 148u
#define QEL_DSCP_ZERO_TLV_LEN 132u
/* Counted from the TLV start. With 64 DSCP values the first copy fills bytes 6 to 69, zeros fill
   70 to 85, and the second copy fills 86 to 149, which is the end of a TLV of 2 + 148 bytes. */
#define QEL_DSCP_MAP_SECOND 86u /* byte of the map's second copy */

/* The CEE DCBX TLV and its feature sub-TLVs. */
#define QEL_CEE_DCBX_OUI 0x001B21u
#define QEL_CEE_DCBX_TYPE 2u
#define QEL_CEE_FEAT_START 18u /* first feature sub-TLV, from the TLV start */
#define QEL_CEE_MAX_FEAT 3u
#define QEL_CEE_SUBTLV_PG 2u
#define QEL_CEE_SUBTLV_PFC 3u
#define QEL_CEE_SUBTLV_APP 4u
#define QEL_CEE_FEAT_FLAGS 4u /* byte of the flags in a sub-TLV */
#define QEL_CEE_FEAT_WILLING 0x40u
#define QEL_CEE_FEAT_DATA 6u
#define QEL_CEE_FEAT_MIN_LEN 4u /* versions, flags and subtype */
/* Byte 18 must be readable: 2 header bytes and 17 value bytes cover bytes 0 to 18. */
#define QEL_CEE_PG_LEN 17u      /* through the number of TCs, byte 18 */
#define QEL_CEE_PFC_LEN 6u
#define QEL_CEE_APP_ENTRY_LEN 6u
#define QEL_CEE_PGID_STRICT 15u

/* The CEE operational configuration (answer of 0x0A07). */
#define QEL_CEE_CFG_OPER_NUM_TC 0u
/* Byte offsets in the answer: four bytes hold eight priorities as nibbles, then come eight
   bandwidth bytes (5 to 12), the PFC bitmap, 16 bits of application priorities and 32 bits of
   status. */
#define QEL_CEE_CFG_PRIO_MAP 1u
#define QEL_CEE_CFG_TC_BW 5u
#define QEL_CEE_CFG_PFC_ENA 13u
#define QEL_CEE_CFG_APP_PRIO 14u
#define QEL_CEE_CFG_TLV_STATUS 16u
#define QEL_CEE_PFC_CAP 8u
#define QEL_CEE_STATUS_OPER 0x1u
#define QEL_CEE_STATUS_SYNC 0x2u
#define QEL_CEE_STATUS_ERR 0x4u

/* LLDP fields are big-endian, whereas descriptor parameters and the CEE answer are read with the
   little-endian helpers; the two families must not be mixed. */
static uint16_t qel_get_be16(const uint8_t *b) { return (uint16_t)((b[0] << 8) | b[1]); }

static void qel_put_be16(uint8_t *b, uint16_t v)
{
    b[0] = (uint8_t)(v >> 8);
    b[1] = (uint8_t)v;
}

static uint32_t qel_get_be24(const uint8_t *b) { return ((uint32_t)b[0] << 16) | ((uint32_t)b[1] << 8) | b[2]; }

/* Packs the 7-bit type and 9-bit length into one word: type 127 with length 25 gives 0xFE00 | 0x19
   = 0xFE19. A length above 511 would be cut to its low nine bits. */
static void qel_put_tlv_header(uint8_t *tlv, uint8_t type, uint16_t len)
{
    qel_put_be16(tlv, (uint16_t)(((uint16_t)type << QEL_LLDP_TLV_TYPE_SHIFT) | (len & QEL_LLDP_TLV_LEN_MASK)));
}

/* ---------------------------------------------------------------- admin commands */

int qel_aq_dcb_tc_bitmap(struct qel_hw *hw, uint8_t bitmap, bool set, uint8_t *result,
                         struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    int ret;

    qel_prepare_direct_desc(&desc, QEL_AQC_DCB_TC_BITMAP);
    desc.params[0] = bitmap;
    desc.params[1] = set ? 0x80u : 0u;
    ret = qel_aq_send_with_retry(hw, &desc, NULL, 0, cd);
    /* The send leaves the firmware's answer in the same descriptor, so params[0] now holds the
       returned bitmap rather than the one sent. On failure the caller's variable is left
       untouched. */
    if (ret == QEL_SUCCESS && result != NULL) {
        *result = desc.params[0];
    }
    return ret;
}

int qel_aq_set_dcb_params(struct qel_hw *hw, bool flag, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    qel_prepare_direct_desc(&desc, QEL_AQC_SET_DCB_PARAMS);
    desc.params[0] = flag ? 1u : 0u;
    desc.params[1] = 1u;
    return qel_aq_send_with_retry(hw, &desc, NULL, 0, cd);
}

/* Reads one MIB into buf. The lengths come back in the completed descriptor, local at parameter
   bytes 2-3 and remote at 4-5, and are stored only on success, so a caller that reads them
   regardless has to initialise them. */
int qel_aq_read_lldp_mib(struct qel_hw *hw, uint8_t mib_type, uint8_t bridge_type, void *buf, uint16_t buf_size,
                         uint16_t *local_len, uint16_t *remote_len, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    int ret;

    if (buf == NULL || buf_size == 0) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_LLDP_GET_MIB);
    /* MIB type in bits 0-1, bridge type in bits 2-3: type 1 with bridge type 1 gives 0x05. */
    desc.params[0] = (uint8_t)((mib_type & 0x3u) | ((bridge_type & 0x3u) << 2));
    ret = qel_aq_send_with_retry(hw, &desc, buf, buf_size, cd);
    if (ret == QEL_SUCCESS) {
        if (local_len != NULL) {
            *local_len = qel_get_le16(&desc.params[2]);
        }
        if (remote_len != NULL) {
            *remote_len = qel_get_le16(&desc.params[4]);
        }
    }
    return ret;
}

/* The firmware's flag is inverted with respect to the enable argument, so enabling sends 0. */
int qel_aq_mib_change_events(struct qel_hw *hw, bool enable, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    qel_prepare_direct_desc(&desc, QEL_AQC_LLDP_MIB_CHANGE_EVENTS);
    desc.params[0] = enable ? 0u : 1u; /* bit 0: stop sending the events */
    return qel_aq_send_with_retry(hw, &desc, NULL, 0, cd);
}

int qel_aq_stop_lldp(struct qel_hw *hw, bool shutdown, bool persist, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    qel_prepare_direct_desc(&desc, QEL_AQC_LLDP_STOP);
    /* Bit 0 asks for a shutdown and bit 1 makes the change persistent; the two are independent, so
       both together send 0x3. */
    desc.params[0] = (uint8_t)((shutdown ? 0x1u : 0u) | (persist ? 0x2u : 0u));
    return qel_aq_send_with_retry(hw, &desc, NULL, 0, cd);
}

int qel_aq_start_lldp(struct qel_hw *hw, bool persist, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    qel_prepare_direct_desc(&desc, QEL_AQC_LLDP_START);
    /* Bit 0 is the start request and is set in both cases; bit 1 adds persistence, giving 3. */
    desc.params[0] = persist ? 3u : 1u;
    return qel_aq_send_with_retry(hw, &desc, NULL, 0, cd);
}

/* The answer buffer must hold at least QEL_CEE_DCB_CFG_SIZE bytes, since that size is passed on
   without the caller being asked for its own. */
int qel_aq_read_cee_config(struct qel_hw *hw, uint8_t *answer, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    if (answer == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_GET_CEE_DCB_CFG);
    return qel_aq_send_for_answer(hw, &desc, answer, QEL_CEE_DCB_CFG_SIZE, QEL_CEE_DCB_CFG_SIZE, cd);
}

int qel_aq_dcbx_agent_ctrl(struct qel_hw *hw, bool start, bool *running, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    int ret;

    qel_prepare_direct_desc(&desc, QEL_AQC_DCBX_AGENT_CTRL);
    desc.params[0] = start ? 1u : 0u;
    ret = qel_aq_send_with_retry(hw, &desc, NULL, 0, cd);
    /* The state reported is the one the firmware wrote back, not the one requested, so a start
       request can succeed and still report false. */
    if (ret == QEL_SUCCESS && running != NULL) {
        *running = desc.params[0] == 1u;
    }
    return ret;
}

/* ---------------------------------------------------------------- DCBX status */

uint8_t qel_get_dcbx_status(struct qel_hw *hw)
{
    return (uint8_t)(qel_reg_read32(hw, QEL_DCBX_STATUS_REG) & QEL_DCBX_STATUS_MASK);
}

/* Replaces only the bits under QEL_DCBX_STATUS_MASK and keeps the others in dcbx_status. The new
   status is also returned, so callers decide on the value just read from the register. */
static uint8_t qel_refresh_dcbx_status(struct qel_port_info *pi)
{
    const uint8_t status = qel_get_dcbx_status(pi->hw);
    pi->dcbx_status = (uint8_t)((pi->dcbx_status & ~QEL_DCBX_STATUS_MASK) | status);
    return status;
}

/* Records in dcbx_status whether LLDP is left to software. It changes only the driver's record and
   sends nothing to the firmware. */
static void qel_set_sw_lldp(struct qel_port_info *pi, bool software)
{
    if (software) {
        pi->dcbx_status |= QEL_DCBX_STATE_SW_LLDP;
    } else {
        pi->dcbx_status &= (uint8_t)~QEL_DCBX_STATE_SW_LLDP;
    }
}

/* Brings up the port's DCB state. It assumes software LLDP first and clears that flag only once
   the firmware's configuration has been read, so every failing return after the capability check
   leaves the flag set. */
int qel_init_dcb(struct qel_hw *hw, bool enable_mib_change)
{
    struct qel_port_info *pi;
    uint8_t status;
    int ret;

    if (hw == NULL || hw->port_info == NULL) {
        return QEL_ERR_PARAM;
    }
    if (!hw->func_caps.common_cap.dcb) {
        return QEL_ERR_NOT_SUPPORTED;
    }
    pi = hw->port_info;
    qel_set_sw_lldp(pi, true);
    status = qel_refresh_dcbx_status(pi);
    /* Three outcomes: up to DONE the configuration is read and the software flag cleared; DISABLED
       ends with not-ready; any other status goes on to the event step with the flag still set and
       no configuration read. */
    if (status <= QEL_DCBX_STATUS_DONE) {
        ret = qel_get_dcb_cfg(pi);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
        qel_set_sw_lldp(pi, false);
    } else if (status == QEL_DCBX_STATUS_DISABLED) {
        return QEL_ERR_NOT_READY;
    }
    /* Without the change events the driver would not hear of later MIB changes, so a failure here
       puts the port back to software LLDP even though the configuration was read. */
    if (enable_mib_change) {
        ret = qel_aq_mib_change_events(hw, true, NULL);
        if (ret != QEL_SUCCESS) {
            qel_set_sw_lldp(pi, true);
            return ret;
        }
    }
    return QEL_SUCCESS;
}

/* Switches the MIB change events at run time. The status is read afresh, and a disabled agent is
   refused before any command is sent. */
int qel_set_lldp_mib_change_events(struct qel_hw *hw, bool enable)
{
    int ret;

    if (hw == NULL || hw->port_info == NULL) {
        return QEL_ERR_PARAM;
    }
    if (!hw->func_caps.common_cap.dcb) {
        return QEL_ERR_NOT_SUPPORTED;
    }
    if (qel_refresh_dcbx_status(hw->port_info) == QEL_DCBX_STATUS_DISABLED) {
        return QEL_ERR_NOT_READY;
    }
    ret = qel_aq_mib_change_events(hw, enable, NULL);
    /* The flag follows the events, enabled meaning firmware LLDP, and moves only when the firmware
       accepted the command, so a failed call leaves the previous state recorded. */
    if (ret == QEL_SUCCESS) {
        qel_set_sw_lldp(hw->port_info, !enable);
    }
    return ret;
}

/* ---------------------------------------------------------------- parsing */

/* The traffic class of a priority-group id: group 15 (strict priority) is
 * the last class of `num_tcs`, which the peer or firmware reports and which
 * is held to 1..8; any other id is read as a class, as the IEEE tables are. */
static uint8_t qel_dcb_pgid_to_tc(uint8_t pgid, uint8_t num_tcs)
{
    /* With num_tcs 4, group 15 becomes class 3; a reported 12 is held to 8 and gives class 7. The
       zero case is caught first because 0 - 1 would wrap to 255. Another id keeps its low three
       bits, so 9 becomes 1. */
    if (pgid == QEL_CEE_PGID_STRICT) {
        if (num_tcs == 0) {
            return 0;
        }
        return (uint8_t)((num_tcs > QEL_DCB_MAX_TCS ? QEL_DCB_MAX_TCS : num_tcs) - 1u);
    }
    return (uint8_t)(pgid & 0x7u);
}

/* Reads TLV bytes 7 to 26 without checking, so the caller must have verified a length of at least
   25. */
static void qel_parse_ets_tables(const uint8_t *tlv, struct qel_dcb_ets_cfg *ets)
{
    uint32_t i;
    for (i = 0; i < QEL_DCB_MAX_PRIO / 2u; i++) {
        /* Two priorities per byte, the even one in the high nibble: 0x21 in the first byte puts
           priority 0 in class 2 and priority 1 in class 1. The mask keeps classes within 0..7. */
        const uint8_t b = tlv[QEL_LLDP_TLV_DATA + 1u + i];
        ets->prio_table[2u * i] = (uint8_t)((b >> 4) & 0x7u);
        ets->prio_table[2u * i + 1u] = (uint8_t)(b & 0x7u);
    }
    for (i = 0; i < QEL_DCB_MAX_TCS; i++) {
        ets->tcbw_table[i] = tlv[QEL_LLDP_TLV_DATA + 5u + i];
        ets->tsa_table[i] = tlv[QEL_LLDP_TLV_DATA + 13u + i];
    }
}

/* One IEEE 802.1Qaz TLV of `len` value bytes; -12 when it is too short for
 * what its subtype carries. */
static int qel_parse_ieee_tlv(const uint8_t *tlv, uint16_t len, struct qel_dcb_config *cfg)
{
    const uint8_t subtype = tlv[5];
    const uint8_t *data = &tlv[QEL_LLDP_TLV_DATA];
    uint32_t i;

    switch (subtype) {
    case QEL_IEEE_SUBTYPE_ETS_CFG:
    case QEL_IEEE_SUBTYPE_ETS_REC:
        if (len < QEL_IEEE_ETS_TLV_LEN) {
            return QEL_ERR_CFG;
        }
        /* Only the configuration TLV carries willing, CBS and the class count; for a
           recommendation the first data byte is ignored and only the tables are taken. */
        if (subtype == QEL_IEEE_SUBTYPE_ETS_CFG) {
            cfg->ets_cfg.willing = (uint8_t)((data[0] >> 7) & 1u);
            cfg->ets_cfg.cbs = (uint8_t)((data[0] >> 6) & 1u);
            cfg->ets_cfg.maxtcs = (uint8_t)(data[0] & 0x7u);
            qel_parse_ets_tables(tlv, &cfg->ets_cfg);
        } else {
            qel_parse_ets_tables(tlv, &cfg->ets_rec);
        }
        return QEL_SUCCESS;
    case QEL_IEEE_SUBTYPE_PFC_CFG:
        if (len < QEL_IEEE_PFC_TLV_LEN) {
            return QEL_ERR_CFG;
        }
        cfg->pfc.willing = (uint8_t)((data[0] >> 7) & 1u);
        cfg->pfc.mbc = (uint8_t)((data[0] >> 6) & 1u);
        cfg->pfc.pfccap = (uint8_t)(data[0] & 0xFu);
        cfg->pfc.pfcena = data[1];
        return QEL_SUCCESS;
    case QEL_IEEE_SUBTYPE_APP_PRI:
        /* A reserved byte, then whole entries of 3 bytes. */
        if (len < QEL_IEEE_APP_TLV_MIN || (len - QEL_IEEE_APP_TLV_MIN) % QEL_IEEE_APP_ENTRY_LEN != 0) {
            return QEL_ERR_CFG;
        }
        /* Entries beyond QEL_DCB_MAX_APPS are dropped without an error. The index is declared
           outside the loop because its final value becomes app_count. */
        for (i = 0; i < (uint32_t)(len - QEL_IEEE_APP_TLV_MIN) / QEL_IEEE_APP_ENTRY_LEN && i < QEL_DCB_MAX_APPS;
             i++) {
            const uint8_t *entry = &data[1u + QEL_IEEE_APP_ENTRY_LEN * i];
            /* Priority in bits 7:5, selector in bits 2:0: 0x61 is priority 3 with selector 1. The
               protocol id follows big-endian. */
            cfg->app[i].priority = (uint8_t)((entry[0] >> 5) & 0x7u);
            cfg->app[i].selector = (uint8_t)(entry[0] & 0x7u);
            cfg->app[i].prot_id = qel_get_be16(&entry[1]);
        }
        /* Each APP TLV fills the table from entry 0 and sets the count, so a second one in the
           same MIB replaces the first rather than adding to it. */
        cfg->app_count = i;
        return QEL_SUCCESS;
    /* Unknown subtypes count as success, so the caller steps over them without tracing an error. */
    default:
        return QEL_SUCCESS;
    }
}

/* Takes a priority-group sub-TLV into the ETS configuration, turning group ids into classes. It
   reads up to byte 18 and relies on the caller's check against QEL_CEE_PG_LEN. */
static void qel_parse_cee_pg(const uint8_t *sub, struct qel_dcb_config *cfg)
{
    struct qel_dcb_ets_cfg *ets = &cfg->ets_cfg;
    const uint8_t num_tcs = sub[18];
    uint32_t i;

    ets->willing = (uint8_t)((sub[QEL_CEE_FEAT_FLAGS] & QEL_CEE_FEAT_WILLING) != 0);
    ets->cbs = 0;
    for (i = 0; i < QEL_DCB_MAX_PRIO; i++) {
        const uint8_t b = sub[QEL_CEE_FEAT_DATA + i / 2u];
        /* The even priority is in the high nibble: 0x0F in the first byte means priority 0 in
           group 0 and priority 1 in the strict group 15. */
        const uint8_t pgid = (uint8_t)((i % 2u) == 0 ? (b >> 4) & 0xFu : b & 0xFu);
        ets->prio_table[i] = qel_dcb_pgid_to_tc(pgid, num_tcs);
        ets->tsa_table[i] = pgid == QEL_CEE_PGID_STRICT ? QEL_DCB_TSA_STRICT : QEL_DCB_TSA_ETS;
        ets->tcbw_table[i] = sub[10u + i];
    }
    /* The reported number is stored as it came; the limit of 8 applies only to the class computed
       for group 15. */
    ets->maxtcs = num_tcs;
}

/* The caller caps n at QEL_DCB_MAX_APPS and has checked that n whole 6-byte entries lie inside the
   sub-TLV; neither is checked again here. */
static void qel_parse_cee_app(const uint8_t *sub, uint16_t n, struct qel_dcb_config *cfg)
{
    uint16_t i;
    for (i = 0; i < n; i++) {
        const uint8_t *entry = &sub[QEL_CEE_FEAT_DATA + QEL_CEE_APP_ENTRY_LEN * i];
        const uint8_t map = entry[5];
        const uint8_t selector = (uint8_t)(entry[2] & 0x3u);
        uint8_t prio = QEL_APP_PRIO_NONE;
        uint8_t bit;
        for (bit = 0; bit < QEL_DCB_MAX_PRIO; bit++) {
            /* The entry carries a bitmap of priorities but the table holds one, so the lowest set
               bit wins: 0x28 (bits 3 and 5) gives priority 3. An empty map leaves
               QEL_APP_PRIO_NONE. */
            if (map & (1u << bit)) {
                prio = bit;
                break;
            }
        }
        cfg->app[i].priority = prio;
        /* Selectors 0 and 1 are translated to the values the IEEE table uses; 2 and 3 are kept as
           they are. */
        cfg->app[i].selector = selector == 0 ? QEL_APP_SEL_ETHTYPE : selector == 1 ? QEL_APP_SEL_TCPIP : selector;
        cfg->app[i].prot_id = qel_get_be16(entry);
    }
    cfg->app_count = n;
}

/* The feature sub-TLVs of a CEE DCBX TLV of `len` value bytes at tlv; every
 * sub-TLV is held to the TLV. With cfg NULL the sub-TLVs are only checked,
 * so that a TLV is either taken whole or not at all. */
static int qel_parse_cee_tlv(const uint8_t *tlv, uint16_t len, struct qel_dcb_config *cfg)
{
    /* First byte after the TLV, counted from its start like pos; a length of 40 gives 42. */
    const uint32_t end = QEL_LLDP_TLV_HDR_LEN + (uint32_t)len;
    uint32_t pos = QEL_CEE_FEAT_START;
    uint32_t feature;

    /* At most three features are read. A TLV that ends after one or two of them is accepted, since
       reaching the end is not an error. */
    for (feature = 0; feature < QEL_CEE_MAX_FEAT && pos < end; feature++) {
        const uint8_t *sub = &tlv[pos];
        uint16_t sub_len;
        uint8_t type;

        /* This check has to come before the header is read, and it also keeps the subtraction in
           the later length check from wrapping below zero. */
        if (end - pos < QEL_LLDP_TLV_HDR_LEN) {
            return QEL_ERR_CFG;
        }
        type = (uint8_t)(qel_get_be16(sub) >> QEL_LLDP_TLV_TYPE_SHIFT);
        sub_len = (uint16_t)(qel_get_be16(sub) & QEL_LLDP_TLV_LEN_MASK);
        /* An unknown type ends the walk successfully, and whatever was parsed before it stays in
           force. */
        if (type != QEL_CEE_SUBTLV_PG && type != QEL_CEE_SUBTLV_PFC && type != QEL_CEE_SUBTLV_APP) {
            break;
        }
        if (sub_len > end - pos - QEL_LLDP_TLV_HDR_LEN) {
            return QEL_ERR_CFG;
        }
        switch (type) {
        case QEL_CEE_SUBTLV_PG:
            if (sub_len < QEL_CEE_PG_LEN) {
                return QEL_ERR_CFG;
            }
            if (cfg != NULL) {
                qel_parse_cee_pg(sub, cfg);
            }
            break;
        case QEL_CEE_SUBTLV_PFC:
            if (sub_len < QEL_CEE_PFC_LEN) {
                return QEL_ERR_CFG;
            }
            if (cfg != NULL) {
                cfg->pfc.willing = (uint8_t)((sub[QEL_CEE_FEAT_FLAGS] & QEL_CEE_FEAT_WILLING) != 0);
                cfg->pfc.pfcena = sub[QEL_CEE_FEAT_DATA];
                cfg->pfc.pfccap = sub[QEL_CEE_FEAT_DATA + 1u];
            }
            break;
        default: {
            uint16_t n;
            /* The value starts with four bytes of versions, flags and subtype, then whole entries:
               length 16 gives (16 - 4) / 6 = 2 entries, while 15 is refused. */
            if (sub_len < QEL_CEE_FEAT_MIN_LEN || (sub_len - QEL_CEE_FEAT_MIN_LEN) % QEL_CEE_APP_ENTRY_LEN != 0) {
                return QEL_ERR_CFG;
            }
            n = (uint16_t)((sub_len - QEL_CEE_FEAT_MIN_LEN) / QEL_CEE_APP_ENTRY_LEN);
            if (cfg != NULL) {
                /* The cap is applied to the entries stored, not to the length, so pos still
                   advances over the entire sub-TLV. */
                qel_parse_cee_app(sub, n > QEL_DCB_MAX_APPS ? (uint16_t)QEL_DCB_MAX_APPS : n, cfg);
            }
            break;
        }
        }
        pos += QEL_LLDP_TLV_HDR_LEN + sub_len;
    }
    return QEL_SUCCESS;
}

/* One organisation-specific TLV of `len` value bytes, taken whole or, when
 * it is not well formed, not at all (-12). */
static int qel_parse_org_tlv(const uint8_t *tlv, uint16_t len, struct qel_dcb_config *cfg)
{
    uint32_t oui;
    int ret;

    /* The OUI and subtype occupy bytes 2 to 5; with fewer than four value bytes, reading them
       would run into the next TLV or past the MIB. */
    if (len < QEL_LLDP_ORG_HDR_LEN) {
        return QEL_ERR_CFG;
    }
    oui = qel_get_be24(&tlv[2]);
    if (oui == QEL_IEEE_8021QAZ_OUI) {
        /* Each subtype checks its length before it writes. */
        return qel_parse_ieee_tlv(tlv, len, cfg);
    }
    /* More than 18 value bytes guarantee that the first feature offset lies inside the TLV. A
       shorter CEE TLV, another subtype or an unknown OUI is passed over as success. */
    if (oui == QEL_CEE_DCBX_OUI && tlv[5] == QEL_CEE_DCBX_TYPE && len > QEL_CEE_FEAT_START) {
        /* The first pass checks every sub-TLV without writing. Only if it succeeds does the second
           pass store values, so a bad third feature cannot leave the first two half applied. */
        ret = qel_parse_cee_tlv(tlv, len, NULL);
        if (ret == QEL_SUCCESS) {
            ret = qel_parse_cee_tlv(tlv, len, cfg);
        }
        return ret;
    }
    return QEL_SUCCESS;
}

/* Walks the TLVs of a MIB and merges the DCB ones into cfg. Nothing is cleared first: a setting
   whose TLV is absent keeps its earlier value. Damaged TLVs are traced but still end in success;
   only null arguments or a MIB shorter than the starting offset fail. */
int qel_parse_lldp_mib(const uint8_t *mib, uint16_t mib_len, struct qel_dcb_config *cfg)
{
    uint32_t end;
    uint32_t pos = QEL_LLDP_TLV_START;

    if (mib == NULL || cfg == NULL) {
        return QEL_ERR_PARAM;
    }
    /* The reported length is held to the size of the buffer that qel_get_lldp_mib_dcb_cfg
       allocates, so a larger value from the firmware cannot lead the walk past it. */
    end = mib_len > QEL_LLDPDU_SIZE ? QEL_LLDPDU_SIZE : mib_len;
    if (end < QEL_LLDP_TLV_START) {
        qel_trace_error(NULL, "LLDP MIB rejected: %u bytes, shorter than its Ethernet header", (unsigned)mib_len);
        return QEL_ERR_CFG;
    }
    while (pos < end) {
        const uint8_t *tlv = &mib[pos];
        uint16_t len;
        uint8_t type;

        /* A TLV that runs past the MIB ends the walk; what came before it
         * is kept. */
        if (end - pos < QEL_LLDP_TLV_HDR_LEN) {
            qel_trace_error(NULL, "LLDP MIB: TLV header at byte %u cut off (MIB of %u bytes), the rest is ignored",
                            pos, (unsigned)mib_len);
            break;
        }
        type = (uint8_t)(qel_get_be16(tlv) >> QEL_LLDP_TLV_TYPE_SHIFT);
        len = (uint16_t)(qel_get_be16(tlv) & QEL_LLDP_TLV_LEN_MASK);
        if (type == QEL_LLDP_TLV_TYPE_END) {
            break;
        }
        /* Written as a subtraction from the space left, which the header check above keeps from
           going negative: with end 100 and pos 90, at most 8 value bytes fit. */
        if (len > end - pos - QEL_LLDP_TLV_HDR_LEN) {
            qel_trace_error(NULL, "LLDP MIB: TLV at byte %u of %u bytes runs past the MIB of %u bytes, "
                                  "the rest is ignored",
                            pos, len, (unsigned)mib_len);
            break;
        }
        /* A TLV that is not well formed inside the MIB is skipped whole. */
        if (type == QEL_LLDP_TLV_TYPE_ORG && qel_parse_org_tlv(tlv, len, cfg) != QEL_SUCCESS) {
            qel_trace_error(NULL, "LLDP MIB: TLV at byte %u of %u bytes not well formed, skipped", pos, len);
        }
        /* Advances by at least the two header bytes, even for an empty TLV, so the loop always
           ends. */
        pos += QEL_LLDP_TLV_HDR_LEN + len;
    }
    return QEL_SUCCESS;
}

/* Turns the firmware's CEE answer (bytes 0 to 19 are read) into the local configuration. It looks
   up the iSCSI port in the desired or remote configuration, so those must be filled beforehand. */
void qel_cee_to_dcb_config(const uint8_t *answer, struct qel_port_info *pi)
{
    /* Each application has three status bits starting at status_shift and three priority bits at
       prio_shift. A priority word of 0x0323 gives FCoE 3 (bits 0-2), iSCSI 4 (bits 3-5) and FIP 3
       (bits 8-10). */
    static const struct {
        uint16_t prot_id;
        uint8_t selector;
        uint8_t status_shift;
        uint8_t prio_shift;
    } apps[] = {
        {QEL_APP_PROT_ID_FCOE, QEL_APP_SEL_ETHTYPE, 8u, 0u},
        {QEL_APP_PROT_ID_ISCSI, QEL_APP_SEL_TCPIP, 11u, 3u},
        {QEL_APP_PROT_ID_FIP, QEL_APP_SEL_ETHTYPE, 16u, 8u},
    };
    struct qel_dcb_config *cfg;
    const struct qel_dcb_config *iscsi_source;
    uint16_t app_prio;
    uint16_t iscsi_port = QEL_APP_PROT_ID_ISCSI;
    uint32_t i;
    uint32_t count = 0;
    uint8_t num_tcs;

    if (answer == NULL || pi == NULL) {
        return;
    }
    cfg = &pi->local_dcbx_cfg;
    num_tcs = answer[QEL_CEE_CFG_OPER_NUM_TC];
    cfg->dcbx_mode = QEL_DCBX_MODE_CEE;
    cfg->tlv_status = qel_get_le32(&answer[QEL_CEE_CFG_TLV_STATUS]);
    cfg->ets_cfg.maxtcs = num_tcs;
    for (i = 0; i < QEL_DCB_MAX_PRIO / 2u; i++) {
        const uint8_t b = answer[QEL_CEE_CFG_PRIO_MAP + i];
        /* Here the even priority is in the low nibble, the reverse of the LLDP TLVs: 0xF0 in the
           first byte means priority 0 in group 0 and priority 1 in group 15. The table holds raw
           group ids until the next loop converts them. */
        cfg->ets_cfg.prio_table[2u * i] = (uint8_t)(b & 0xFu);
        cfg->ets_cfg.prio_table[2u * i + 1u] = (uint8_t)(b >> 4);
    }
    for (i = 0; i < QEL_DCB_MAX_TCS; i++) {
        /* The raw group id must be saved before prio_table[i] is overwritten with the class,
           because the strict test below still needs 15. */
        const uint8_t pgid = cfg->ets_cfg.prio_table[i];
        cfg->ets_cfg.tcbw_table[i] = answer[QEL_CEE_CFG_TC_BW + i];
        cfg->ets_cfg.prio_table[i] = qel_dcb_pgid_to_tc(pgid, num_tcs);
        cfg->ets_cfg.tsa_table[i] = pgid == QEL_CEE_PGID_STRICT ? QEL_DCB_TSA_STRICT : QEL_DCB_TSA_ETS;
    }
    cfg->pfc.pfccap = QEL_CEE_PFC_CAP;
    cfg->pfc.pfcena = answer[QEL_CEE_CFG_PFC_ENA];

    /* The iSCSI port the peer or the desired configuration names. */
    iscsi_source = pi->local_dcbx_cfg.app_mode == 1u ? &pi->desired_dcbx_cfg : &pi->remote_dcbx_cfg;
    /* The first TCP entry with either iSCSI port wins; without one, the default set at the
       declaration stays. */
    for (i = 0; i < iscsi_source->app_count && i < QEL_DCB_MAX_APPS; i++) {
        const struct qel_dcb_app_prio_table *app = &iscsi_source->app[i];
        if (app->selector == QEL_APP_SEL_TCPIP &&
            (app->prot_id == QEL_APP_PROT_ID_ISCSI || app->prot_id == QEL_APP_PROT_ID_ISCSI_860)) {
            iscsi_port = app->prot_id;
            break;
        }
    }
    app_prio = qel_get_le16(&answer[QEL_CEE_CFG_APP_PRIO]);
    for (i = 0; i < sizeof(apps) / sizeof(apps[0]); i++) {
        const uint32_t status = (cfg->tlv_status >> apps[i].status_shift) & 0x7u;
        /* An application is taken only when operational and in sync with no error, that is when
           its three bits equal 3; a value of 7 has the error bit and is skipped. */
        if ((status & (QEL_CEE_STATUS_OPER | QEL_CEE_STATUS_SYNC | QEL_CEE_STATUS_ERR)) !=
            (QEL_CEE_STATUS_OPER | QEL_CEE_STATUS_SYNC)) {
            continue;
        }
        cfg->app[count].prot_id = apps[i].selector == QEL_APP_SEL_TCPIP ? iscsi_port : apps[i].prot_id;
        cfg->app[count].selector = apps[i].selector;
        cfg->app[count].priority = (uint8_t)((app_prio >> apps[i].prio_shift) & 0x7u);
        /* Counting only accepted applications packs the table without gaps: if FCoE is skipped,
           iSCSI lands in entry 0. */
        count++;
    }
    cfg->app_count = count;
}

/* ---------------------------------------------------------------- building */

static void qel_put_org_header(uint8_t *tlv, uint32_t oui, uint8_t subtype, uint16_t len)
{
    qel_put_tlv_header(tlv, QEL_LLDP_TLV_TYPE_ORG, len);
    tlv[2] = (uint8_t)(oui >> 16);
    tlv[3] = (uint8_t)(oui >> 8);
    tlv[4] = (uint8_t)oui;
    tlv[5] = subtype;
}

/* Priority assignment, bandwidth and TSA tables from byte 7. */
static void qel_build_ets_tables(uint8_t *tlv, const struct qel_dcb_ets_cfg *ets)
{
    uint32_t i;
    for (i = 0; i < QEL_DCB_MAX_PRIO / 2u; i++) {
        /* The inverse of qel_parse_ets_tables for values 0 to 7: classes 2 and 1 for priorities 0
           and 1 give 0x21. */
        tlv[QEL_LLDP_TLV_DATA + 1u + i] =
            (uint8_t)(((ets->prio_table[2u * i] & 0xFu) << 4) | (ets->prio_table[2u * i + 1u] & 0xFu));
    }
    for (i = 0; i < QEL_DCB_MAX_TCS; i++) {
        tlv[QEL_LLDP_TLV_DATA + 5u + i] = ets->tcbw_table[i];
        tlv[QEL_LLDP_TLV_DATA + 13u + i] = ets->tsa_table[i];
    }
}

/* The type is the driver's TLV id, not the IEEE subtype. An id that writes no header leaves the
   zero length set by qel_build_lldp_tlv, which the MIB builder takes as "no TLV". */
static void qel_build_ieee_tlv(uint8_t *tlv, const struct qel_dcb_config *cfg, uint8_t type)
{
    uint8_t *data = &tlv[QEL_LLDP_TLV_DATA];
    uint32_t i;

    switch (type) {
    case QEL_TLV_ID_ETS_CFG:
        qel_put_org_header(tlv, QEL_IEEE_8021QAZ_OUI, QEL_IEEE_SUBTYPE_ETS_CFG, QEL_IEEE_ETS_TLV_LEN);
        /* Three bits hold the class count, so 8 classes are sent as 0. */
        data[0] = (uint8_t)((cfg->ets_cfg.willing ? 0x80u : 0u) | (cfg->ets_cfg.maxtcs & 0x7u));
        qel_build_ets_tables(tlv, &cfg->ets_cfg);
        break;
    case QEL_TLV_ID_ETS_REC:
        qel_put_org_header(tlv, QEL_IEEE_8021QAZ_OUI, QEL_IEEE_SUBTYPE_ETS_REC, QEL_IEEE_ETS_TLV_LEN);
        data[0] = 0;
        qel_build_ets_tables(tlv, &cfg->ets_rec);
        break;
    case QEL_TLV_ID_PFC_CFG:
        qel_put_org_header(tlv, QEL_IEEE_8021QAZ_OUI, QEL_IEEE_SUBTYPE_PFC_CFG, QEL_IEEE_PFC_TLV_LEN);
        data[0] = (uint8_t)((cfg->pfc.willing ? 0x80u : 0u) | (cfg->pfc.mbc ? 0x40u : 0u) | (cfg->pfc.pfccap & 0xFu));
        data[1] = cfg->pfc.pfcena;
        break;
    case QEL_TLV_ID_APP_PRIO: {
        /* The count is held to the table size before it sets both the TLV length and the loop, so
           the two always agree. */
        const uint32_t count = cfg->app_count > QEL_DCB_MAX_APPS ? QEL_DCB_MAX_APPS : cfg->app_count;
        if (count == 0) {
            break;
        }
        qel_put_org_header(tlv, QEL_IEEE_8021QAZ_OUI, QEL_IEEE_SUBTYPE_APP_PRI,
                           (uint16_t)(QEL_IEEE_APP_TLV_MIN + QEL_IEEE_APP_ENTRY_LEN * count));
        data[0] = 0;
        for (i = 0; i < count; i++) {
            uint8_t *entry = &data[1u + QEL_IEEE_APP_ENTRY_LEN * i];
            entry[0] = (uint8_t)(((cfg->app[i].priority & 0x7u) << 5) | (cfg->app[i].selector & 0x7u));
            qel_put_be16(&entry[1], cfg->app[i].prot_id);
        }
        break;
    }
    default:
        break;
    }
}

/* In DSCP mode the four TLV ids are used as positions and do not match their names: the ETS
   configuration id yields the DSCP map, the recommendation id a zero block, the PFC id the ETS
   table and the APP id the PFC settings. */
static void qel_build_dscp_tlv(uint8_t *tlv, const struct qel_dcb_config *cfg, uint8_t type)
{
    uint8_t *data = &tlv[QEL_LLDP_TLV_DATA];

    switch (type) {
    case QEL_TLV_ID_ETS_CFG:
        qel_put_org_header(tlv, QEL_DSCP_OUI, QEL_DSCP_SUBTYPE_MAP, QEL_DSCP_MAP_TLV_LEN);
        qel_memcpy(data, cfg->dscp_map, QEL_DCB_DSCP_VALUES);
        qel_memset(&data[QEL_DCB_DSCP_VALUES], 0, QEL_DSCP_MAP_SECOND - QEL_LLDP_TLV_DATA - QEL_DCB_DSCP_VALUES);
        qel_memcpy(&tlv[QEL_DSCP_MAP_SECOND], cfg->dscp_map, QEL_DCB_DSCP_VALUES);
        break;
    case QEL_TLV_ID_ETS_REC:
        qel_put_org_header(tlv, QEL_DSCP_OUI, QEL_DSCP_SUBTYPE_ZERO, QEL_DSCP_ZERO_TLV_LEN);
        /* The length includes the 4 bytes of OUI and subtype just written, so 132 - 4 = 128 data
           bytes are cleared. */
        qel_memset(data, 0, QEL_DSCP_ZERO_TLV_LEN - QEL_LLDP_ORG_HDR_LEN);
        break;
    case QEL_TLV_ID_PFC_CFG:
        qel_put_org_header(tlv, QEL_DSCP_OUI, QEL_DSCP_SUBTYPE_ETS, QEL_IEEE_ETS_TLV_LEN);
        data[0] = (uint8_t)(cfg->ets_cfg.maxtcs & 0x7u);
        qel_build_ets_tables(tlv, &cfg->ets_cfg);
        /* This must follow qel_build_ets_tables, which fills the same four bytes from prio_table;
           in the other order the assignments would reappear in the TLV. */
        qel_memset(&data[1], 0, QEL_DCB_MAX_PRIO / 2u); /* no priority assignment */
        break;
    case QEL_TLV_ID_APP_PRIO:
        qel_put_org_header(tlv, QEL_DSCP_OUI, QEL_DSCP_SUBTYPE_PFC, QEL_IEEE_PFC_TLV_LEN);
        data[0] = (uint8_t)(cfg->pfc.pfccap & 0xFu);
        data[1] = cfg->pfc.pfcena;
        break;
    default:
        break;
    }
}

void qel_build_lldp_tlv(uint8_t *tlv, const struct qel_dcb_config *cfg, uint8_t type)
{
    if (tlv == NULL || cfg == NULL) {
        return;
    }
    /* Callers read the length back from this header, so it is zeroed first; otherwise a builder
       that writes nothing would leave stale bytes to be taken as a length. */
    qel_put_tlv_header(tlv, 0, 0);
    if (cfg->qos_mode == 0) {
        qel_build_ieee_tlv(tlv, cfg, type);
    } else {
        qel_build_dscp_tlv(tlv, cfg, type);
    }
}

/* Places the TLVs one after another from byte 0 of buf. An IEEE configuration without applications
   takes 27 + 27 + 8 = 62 bytes, two applications add 13 for 75, and DSCP mode gives 150 + 134 + 27
   + 8 = 319. With a null argument mib_len is not written. */
void qel_build_local_mib(uint8_t *buf, uint16_t *mib_len, const struct qel_dcb_config *cfg)
{
    uint32_t total = 0;
    uint8_t type;

    if (buf == NULL || mib_len == NULL || cfg == NULL) {
        return;
    }
    for (type = QEL_TLV_ID_ETS_CFG; type <= QEL_TLV_ID_APP_PRIO; type++) {
        uint16_t len;
        qel_build_lldp_tlv(&buf[total], cfg, type);
        len = (uint16_t)(qel_get_be16(&buf[total]) & QEL_LLDP_TLV_LEN_MASK);
        /* A skipped TLV does not advance total, so the next one is written over its empty header. */
        if (len == 0) {
            continue;
        }
        total += QEL_LLDP_TLV_HDR_LEN + len;
        if (total > QEL_LLDPDU_SIZE) {
            break;
        }
    }
    *mib_len = (uint16_t)total;
}

/* ---------------------------------------------------------------- the port's configurations */

int qel_get_lldp_mib_dcb_cfg(struct qel_hw *hw, uint8_t mib_type, uint8_t bridge_type, struct qel_dcb_config *cfg)
{
    uint16_t local_len = 0;
    uint16_t remote_len = 0;
    uint8_t *mib;
    int ret;

    if (hw == NULL || cfg == NULL) {
        return QEL_ERR_PARAM;
    }
    mib = (uint8_t *)qel_mem_calloc(hw, 1, QEL_LLDPDU_SIZE);
    if (mib == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    ret = qel_aq_read_lldp_mib(hw, mib_type, bridge_type, mib, QEL_LLDPDU_SIZE, &local_len, &remote_len, NULL);
    if (ret == QEL_SUCCESS) {
        /* One command reports both lengths; the one belonging to the requested MIB type must be
           chosen, or the walk would stop early or run into unused buffer. */
        ret = qel_parse_lldp_mib(mib, mib_type == QEL_LLDP_MIB_REMOTE ? remote_len : local_len, cfg);
    }
    qel_mem_free(hw, mib);
    return ret;
}

/* Reads the local and then the remote MIB. In CEE mode the local MIB goes to the desired
   configuration, because qel_cee_to_dcb_config fills the local one from the CEE answer. If the
   local read fails, the remote one is not attempted. */
int qel_read_ieee_or_cee_mibs(struct qel_port_info *pi, uint8_t dcbx_mode)
{
    struct qel_dcb_config *target;
    int ret;

    if (pi == NULL) {
        return QEL_ERR_PARAM;
    }
    if (dcbx_mode == QEL_DCBX_MODE_IEEE) {
        target = &pi->local_dcbx_cfg;
    } else if (dcbx_mode == QEL_DCBX_MODE_CEE) {
        target = &pi->desired_dcbx_cfg;
    } else {
        return QEL_ERR_PARAM;
    }
    ret = qel_get_lldp_mib_dcb_cfg(pi->hw, QEL_LLDP_MIB_LOCAL, QEL_LLDP_BRIDGE_NEAREST, target);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    ret = qel_get_lldp_mib_dcb_cfg(pi->hw, QEL_LLDP_MIB_REMOTE, QEL_LLDP_BRIDGE_NEAREST, &pi->remote_dcbx_cfg);
    /* A port without a peer is normal, so this firmware status counts as success; remote_dcbx_cfg
       then keeps its previous contents. The status belongs to the queue, not to the call, so it
       has to be looked at before another admin command is sent. */
    if (ret == QEL_ERR_AQ_ERROR && pi->hw->adminq.sq_last_status == QEL_FW_RC_NO_ENTRY) {
        return QEL_SUCCESS; /* no remote MIB */
    }
    return ret;
}

/* Asks for the CEE configuration first and lets the answer decide the mode: "not present" selects
   IEEE, and any other failure is returned without touching the configurations. */
int qel_get_dcb_cfg(struct qel_port_info *pi)
{
    uint8_t answer[QEL_CEE_DCB_CFG_SIZE];
    int ret;

    if (pi == NULL || pi->hw == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_memset(answer, 0, sizeof(answer));
    ret = qel_aq_read_cee_config(pi->hw, answer, NULL);
    if (ret != QEL_SUCCESS) {
        if (ret == QEL_ERR_AQ_ERROR && pi->hw->adminq.sq_last_status == QEL_FW_RC_NO_ENTRY) {
            /* The firmware does not run CEE. */
            pi->local_dcbx_cfg.dcbx_mode = QEL_DCBX_MODE_IEEE;
            return qel_read_ieee_or_cee_mibs(pi, QEL_DCBX_MODE_IEEE);
        }
        return ret;
    }
    /* The MIBs come before the conversion, which searches their application tables for the iSCSI
       port. The conversion runs even when the MIB read failed, so the local configuration reflects
       the answer while the error is still returned. */
    ret = qel_read_ieee_or_cee_mibs(pi, QEL_DCBX_MODE_CEE);
    qel_cee_to_dcb_config(answer, pi);
    return ret;
}

/* Sends the port's local configuration to the firmware as a MIB. Callers change local_dcbx_cfg
   first, since that is the only source; app_mode 1 selects the non-willing MIB type. */
int qel_set_dcb_cfg(struct qel_port_info *pi)
{
    uint16_t mib_len = 0;
    uint8_t *mib;
    int ret;

    if (pi == NULL || pi->hw == NULL) {
        return QEL_ERR_PARAM;
    }
    /* The builder writes only the TLVs it needs, and the zeroed buffer keeps the bytes it does not
       reach at zero. */
    mib = (uint8_t *)qel_mem_calloc(pi->hw, 1, QEL_LLDPDU_SIZE);
    if (mib == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    qel_build_local_mib(mib, &mib_len, &pi->local_dcbx_cfg);
    ret = qel_aq_lldp_mib_write(pi->hw,
                                pi->local_dcbx_cfg.app_mode == 1u ? QEL_LLDP_MIB_LOCAL_NON_WILLING
                                                                  : QEL_LLDP_MIB_LOCAL,
                                mib, mib_len, NULL);
    qel_mem_free(pi->hw, mib);
    return ret;
}
