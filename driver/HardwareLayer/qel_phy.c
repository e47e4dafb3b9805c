/*
 * PHY and link: the commands of the port's physical layer, the PHY type
 * table, the pause and FEC bits of a PHY configuration, the link
 * information of the port record and the NVM's link default override.
 */
#include "qel_phy.h"

#include "qel_common.h"
#include "qel_hw.h"
#include "qel_nvm.h"

/* Media of a table row that depends on the port: the cage rule (5 when the
 * port-cage lookup fails, 3 when it succeeds) and the SGMII rule (4 with a
 * copper module, else 0). */
#define QEL_MEDIA_RULE_CAGE 0xFEu
/* These rule codes share the media field with real media values. qel_phy_type_to_media resolves
   them, so code that reads the table directly must not treat the field as a media type. */
#define QEL_MEDIA_RULE_SGMII 0xFDu

/* One PHY type. Its place in the table is its bit number, so rows must not be reordered or left
   out. speed is a single link speed bit that can be tested against a mask, and media is a media
   type or one of the two rule codes. */
struct qel_phy_type_row {
    const char *name;
    uint16_t speed;
    uint8_t media;
};

/* Rows 0-63: the low word's bits; rows 64-68: the high word's bits 0-4. */
static const struct qel_phy_type_row qel_phy_types[QEL_PHY_TYPE_LOW_COUNT + QEL_PHY_TYPE_HIGH_COUNT] = {
    {"100BASE_TX", QEL_LINK_SPEED_100MB, QEL_MEDIA_BASET},
    {"100M_SGMII", QEL_LINK_SPEED_100MB, QEL_MEDIA_NONE},
    {"1000BASE_T", QEL_LINK_SPEED_1000MB, QEL_MEDIA_BASET},
    {"1000BASE_SX", QEL_LINK_SPEED_1000MB, QEL_MEDIA_FIBER},
    {"1000BASE_LX", QEL_LINK_SPEED_1000MB, QEL_MEDIA_FIBER},
    {"1000BASE_KX", QEL_LINK_SPEED_1000MB, QEL_MEDIA_BACKPLANE},
    {"1G_SGMII", QEL_LINK_SPEED_1000MB, QEL_MEDIA_RULE_SGMII},
    {"2500BASE_T", QEL_LINK_SPEED_2500MB, QEL_MEDIA_BASET},
    {"2500BASE_X", QEL_LINK_SPEED_2500MB, QEL_MEDIA_BACKPLANE},
    {"2500BASE_KX", QEL_LINK_SPEED_2500MB, QEL_MEDIA_BACKPLANE},
    {"5GBASE_T", QEL_LINK_SPEED_5GB, QEL_MEDIA_BASET},
    {"5GBASE_KR", QEL_LINK_SPEED_5GB, QEL_MEDIA_BACKPLANE},
    {"10GBASE_T", QEL_LINK_SPEED_10GB, QEL_MEDIA_BASET},
    {"10G_SFI_DA", QEL_LINK_SPEED_10GB, QEL_MEDIA_DA},
    {"10GBASE_SR", QEL_LINK_SPEED_10GB, QEL_MEDIA_FIBER},
    {"10GBASE_LR", QEL_LINK_SPEED_10GB, QEL_MEDIA_FIBER},
    {"10GBASE_KR_CR1", QEL_LINK_SPEED_10GB, QEL_MEDIA_BACKPLANE},
    {"10G_SFI_AOC_ACC", QEL_LINK_SPEED_10GB, QEL_MEDIA_FIBER},
    {"10G_SFI_C2C", QEL_LINK_SPEED_10GB, QEL_MEDIA_BACKPLANE},
    {"25GBASE_T", QEL_LINK_SPEED_25GB, QEL_MEDIA_BASET},
    {"25GBASE_CR", QEL_LINK_SPEED_25GB, QEL_MEDIA_DA},
    {"25GBASE_CR_S", QEL_LINK_SPEED_25GB, QEL_MEDIA_DA},
    {"25GBASE_CR1", QEL_LINK_SPEED_25GB, QEL_MEDIA_DA},
    {"25GBASE_SR", QEL_LINK_SPEED_25GB, QEL_MEDIA_FIBER},
    {"25GBASE_LR", QEL_LINK_SPEED_25GB, QEL_MEDIA_FIBER},
    {"25GBASE_KR", QEL_LINK_SPEED_25GB, QEL_MEDIA_BACKPLANE},
    {"25GBASE_KR_S", QEL_LINK_SPEED_25GB, QEL_MEDIA_BACKPLANE},
    {"25GBASE_KR1", QEL_LINK_SPEED_25GB, QEL_MEDIA_BACKPLANE},
    {"25G_AUI_AOC_ACC", QEL_LINK_SPEED_25GB, QEL_MEDIA_FIBER},
    {"25G_AUI_C2C", QEL_LINK_SPEED_25GB, QEL_MEDIA_RULE_CAGE},
    {"40GBASE_CR4", QEL_LINK_SPEED_40GB, QEL_MEDIA_DA},
    {"40GBASE_SR4", QEL_LINK_SPEED_40GB, QEL_MEDIA_FIBER},
    {"40GBASE_LR4", QEL_LINK_SPEED_40GB, QEL_MEDIA_FIBER},
    {"40GBASE_KR4", QEL_LINK_SPEED_40GB, QEL_MEDIA_BACKPLANE},
    {"40G_XLAUI_AOC_ACC", QEL_LINK_SPEED_40GB, QEL_MEDIA_FIBER},
    {"40G_XLAUI", QEL_LINK_SPEED_40GB, QEL_MEDIA_RULE_CAGE},
    {"50GBASE_CR2", QEL_LINK_SPEED_50GB, QEL_MEDIA_DA},
    {"50GBASE_SR2", QEL_LINK_SPEED_50GB, QEL_MEDIA_FIBER},
    {"50GBASE_LR2", QEL_LINK_SPEED_50GB, QEL_MEDIA_FIBER},
    {"50GBASE_KR2", QEL_LINK_SPEED_50GB, QEL_MEDIA_BACKPLANE},
    {"50G_LAUI2_AOC_ACC", QEL_LINK_SPEED_50GB, QEL_MEDIA_FIBER},
    {"50G_LAUI2", QEL_LINK_SPEED_50GB, QEL_MEDIA_RULE_CAGE},
    {"50G_AUI2_AOC_ACC", QEL_LINK_SPEED_50GB, QEL_MEDIA_FIBER},
    {"50G_AUI2", QEL_LINK_SPEED_50GB, QEL_MEDIA_RULE_CAGE},
    {"50GBASE_CP", QEL_LINK_SPEED_50GB, QEL_MEDIA_DA},
    {"50GBASE_SR", QEL_LINK_SPEED_50GB, QEL_MEDIA_FIBER},
    {"50GBASE_FR", QEL_LINK_SPEED_50GB, QEL_MEDIA_FIBER},
    {"50GBASE_LR", QEL_LINK_SPEED_50GB, QEL_MEDIA_FIBER},
    {"50GBASE_KR_PAM4", QEL_LINK_SPEED_50GB, QEL_MEDIA_BACKPLANE},
    {"50G_AUI1_AOC_ACC", QEL_LINK_SPEED_50GB, QEL_MEDIA_FIBER},
    {"50G_AUI1", QEL_LINK_SPEED_50GB, QEL_MEDIA_RULE_CAGE},
    {"100GBASE_CR4", QEL_LINK_SPEED_100GB, QEL_MEDIA_DA},
    {"100GBASE_SR4", QEL_LINK_SPEED_100GB, QEL_MEDIA_FIBER},
    {"100GBASE_LR4", QEL_LINK_SPEED_100GB, QEL_MEDIA_FIBER},
    {"100GBASE_KR4", QEL_LINK_SPEED_100GB, QEL_MEDIA_BACKPLANE},
    {"100G_CAUI4_AOC_ACC", QEL_LINK_SPEED_100GB, QEL_MEDIA_FIBER},
    {"100G_CAUI4", QEL_LINK_SPEED_100GB, QEL_MEDIA_RULE_CAGE},
    {"100G_AUI4_AOC_ACC", QEL_LINK_SPEED_100GB, QEL_MEDIA_FIBER},
    {"100G_AUI4", QEL_LINK_SPEED_100GB, QEL_MEDIA_RULE_CAGE},
    {"100GBASE_CR_PAM4", QEL_LINK_SPEED_100GB, QEL_MEDIA_DA},
    {"100GBASE_KR_PAM4", QEL_LINK_SPEED_100GB, QEL_MEDIA_BACKPLANE},
    {"100GBASE_CP2", QEL_LINK_SPEED_100GB, QEL_MEDIA_DA},
    {"100GBASE_SR2", QEL_LINK_SPEED_100GB, QEL_MEDIA_FIBER},
    {"100GBASE_DR", QEL_LINK_SPEED_100GB, QEL_MEDIA_FIBER},
    /* high word */
    {"100GBASE_KR2_PAM4", QEL_LINK_SPEED_100GB, QEL_MEDIA_BACKPLANE},
    {"100G_CAUI2_AOC_ACC", QEL_LINK_SPEED_100GB, QEL_MEDIA_FIBER},
    {"100G_CAUI2", QEL_LINK_SPEED_100GB, QEL_MEDIA_RULE_CAGE},
    {"100G_AUI2_AOC_ACC", QEL_LINK_SPEED_100GB, QEL_MEDIA_FIBER},
    {"100G_AUI2", QEL_LINK_SPEED_100GB, QEL_MEDIA_RULE_CAGE},
};

/* The table length, used as the bound for a bit number counted across both words: 0 to 63 for the
   low word, 64 and up for the high one. */
#define QEL_PHY_TYPE_ROWS (sizeof(qel_phy_types) / sizeof(qel_phy_types[0]))

/* Joins two little-endian 32-bit halves, low half first, so the bytes need no 8-byte alignment. */
static uint64_t qel_get_le64(const uint8_t *p)
{
    return (uint64_t)qel_get_le32(p) | ((uint64_t)qel_get_le32(p + 4) << 32);
}

static void qel_put_le64(uint8_t *p, uint64_t v)
{
    qel_put_le32(p, (uint32_t)v);
    qel_put_le32(p + 4, (uint32_t)(v >> 32));
}

/* The single set bit of a word, or -1 when none or several are set. */
static int qel_single_bit(uint64_t word)
{
    int bit = 0;
    /* word & (word - 1) clears the lowest set bit, so anything left means a second one. Example:
       0x28 & 0x27 leaves 0x20 and gives -1, while 0x20 leaves 0 and gives bit 5. */
    if (word == 0 || (word & (word - 1)) != 0) {
        return -1;
    }
    while ((word & 1u) == 0) {
        word >>= 1;
        ++bit;
    }
    return bit;
}

/* The table row of a PHY type given as two words with exactly one bit set
 * in one of them, or -1. */
static int qel_phy_type_row_of(uint64_t low, uint64_t high)
{
    /* The result is used as a table index, so callers must test for a negative value first. Both
       words zero, or both nonzero, fall through to -1. */
    int bit;
    if (low != 0 && high == 0) {
        return qel_single_bit(low);
    }
    if (low == 0 && high != 0) {
        bit = qel_single_bit(high);
        /* Bits of the high word above the known types are refused, as they would index past the
           table. The low word needs no such test because all 64 of its bits have a row. */
        if (bit < 0 || (uint32_t)bit >= QEL_PHY_TYPE_HIGH_COUNT) {
            return -1;
        }
        /* Example: bit 2 of the high word is row 66, 100G_CAUI2. */
        return (int)QEL_PHY_TYPE_LOW_COUNT + bit;
    }
    return -1;
}

/* Takes the bit number counted across both words. The result is NULL past the last row, so a
   caller must test it before printing. */
const char *qel_phy_type_name(uint32_t bit)
{
    return bit < QEL_PHY_TYPE_ROWS ? qel_phy_types[bit].name : NULL;
}

/* Returns a constant string for any input, so the traces can print the result without a test. */
const char *qel_phy_report_mode_name(uint16_t report_mode)
{
    switch (report_mode) {
    case QEL_PHY_REPORT_NO_MEDIA:
        return "phy_caps_no_media";
    case QEL_PHY_REPORT_MEDIA:
        return "phy_caps_media";
    case QEL_PHY_REPORT_ACTIVE:
        return "phy_caps_active";
    case QEL_PHY_REPORT_DEFAULT:
        return "phy_caps_default";
    default:
        return "phy_caps_invalid";
    }
}

/* Serves both words: first_row is the table row of bit 0, and rows is how many bits of the word
   have a row. Bits from rows upward are traced as unknown instead of being looked up. */
static void qel_trace_phy_types(const struct qel_hw *hw, uint64_t word, uint32_t first_row, uint32_t rows,
                                const char *which, uint16_t report_mode)
{
    uint32_t bit;
    /* Leaves before the loop over 64 bits when nothing would be printed. */
    if (!qel_debug_enabled(hw, QEL_DBG_PHY)) {
        return;
    }
    qel_debug(hw, QEL_DBG_PHY, "%s: PHY types %s 0x%016llx", qel_phy_report_mode_name(report_mode), which,
              (unsigned long long)word);
    for (bit = 0; bit < 64u; ++bit) {
        if ((word & (1ull << bit)) == 0) {
            continue;
        }
        if (bit < rows) {
            qel_debug(hw, QEL_DBG_PHY, "%s:   bit %u: %s", qel_phy_report_mode_name(report_mode), bit,
                      qel_phy_types[first_row + bit].name);
        } else {
            qel_debug(hw, QEL_DBG_PHY, "%s:   bit %u: unknown", qel_phy_report_mode_name(report_mode), bit);
        }
    }
}

void qel_trace_phy_types_low(const struct qel_hw *hw, uint64_t phy_type_low, uint16_t report_mode)
{
    qel_trace_phy_types(hw, phy_type_low, 0, QEL_PHY_TYPE_LOW_COUNT, "low", report_mode);
}

void qel_trace_phy_types_high(const struct qel_hw *hw, uint64_t phy_type_high, uint16_t report_mode)
{
    qel_trace_phy_types(hw, phy_type_high, QEL_PHY_TYPE_LOW_COUNT, QEL_PHY_TYPE_HIGH_COUNT, "high", report_mode);
}

/* ---------------------------------------------------------------- firmware API predicates */

static bool qel_api_at_least(const struct qel_hw *hw, uint8_t major, uint8_t minor, uint8_t patch)
{
    const struct qel_api_version *v = &hw->api_version;
    /* The comparison goes from major to patch, and the first field that differs decides. Example:
       against 1.5.2, version 1.7.0 passes on its minor number although its patch is lower, and
       2.0.0 passes on its major number. */
    if (v->major != major) {
        return v->major > major;
    }
    if (v->minor != minor) {
        return v->minor > minor;
    }
    return v->patch >= patch;
}

bool qel_fw_supports_link_override(const struct qel_hw *hw)
{
    return qel_api_at_least(hw, 1, 5, 2);
}

bool qel_fw_supports_lldp_fltr_ctrl(const struct qel_hw *hw)
{
    /* The firmware version alone is not enough here: the MAC type must match as well. */
    return hw->mac_type == QEL_MAC_TYPE_2 && qel_api_at_least(hw, 1, 7, 1);
}

/* Tells whether QEL_PHY_REPORT_DEFAULT may be asked for. qel_aq_query_phy_abilities refuses that
   mode without it, and qel_set_phy_cfg_fec uses it to pick its starting point. */
bool qel_fw_supports_report_dflt_cfg(const struct qel_hw *hw)
{
    return qel_api_at_least(hw, 1, 7, 3);
}

/* ---------------------------------------------------------------- PHY capabilities */

int qel_aq_query_phy_abilities(struct qel_port_info *pi, bool qualified_modules, uint16_t report_mode,
                               void *answer_buf, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    const uint8_t *answer = (const uint8_t *)answer_buf;
    const char *mode_name = qel_phy_report_mode_name(report_mode);
    struct qel_hw *hw;
    int ret;

    if (pi == NULL || pi->hw == NULL || answer_buf == NULL) {
        return QEL_ERR_PARAM;
    }
    hw = pi->hw;
    /* The mode shares a 16-bit word with the qualified-modules flag, so stray bits in it would
       change the request; they are refused here. */
    if ((report_mode & ~QEL_PHY_REPORT_MODE_BITS) != 0) {
        qel_debug(hw, QEL_DBG_LINK, "PHY capabilities: report mode 0x%x refused", report_mode);
        return QEL_ERR_PARAM;
    }
    /* The default mode is refused before anything is sent when the firmware's API is older than
       1.7.3. */
    if (report_mode == QEL_PHY_REPORT_DEFAULT && !qel_fw_supports_report_dflt_cfg(hw)) {
        qel_debug(hw, QEL_DBG_LINK, "%s: not reported by firmware API %u.%u.%u", mode_name, hw->api_version.major,
                  hw->api_version.minor, hw->api_version.patch);
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_GET_PHY_CAPS);
    qel_put_le16(&desc.params[2], (uint16_t)(report_mode | (qualified_modules ? QEL_PHY_QUALIFIED_MODULES : 0u)));
    /* answer_buf must have room for QEL_PHY_CAPS_LEN bytes. An answer may be shorter, but must
       reach QEL_PHY_CAPS_ANSWER_MIN. */
    ret = qel_aq_send_for_answer(hw, &desc, answer_buf, QEL_PHY_CAPS_LEN, QEL_PHY_CAPS_ANSWER_MIN, cd);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_LINK, "%s: query failed %d, firmware status %u", mode_name, ret,
                  hw->adminq.sq_last_status);
        return ret;
    }
    qel_debug(hw, QEL_DBG_LINK,
              "%s: types 0x%016llx 0x%016llx caps 0x%02x low power 0x%02x eee 0x%04x eeer 0x%04x fec 0x%02x "
              "module 0x%02x 0x%02x type %02x %02x %02x",
              mode_name, (unsigned long long)qel_get_le64(&answer[QEL_PHY_CAPS_TYPE_LOW]),
              (unsigned long long)qel_get_le64(&answer[QEL_PHY_CAPS_TYPE_HIGH]), answer[QEL_PHY_CAPS_CAPS],
              answer[QEL_PHY_CAPS_LOW_POWER], qel_get_le16(&answer[QEL_PHY_CAPS_EEE]),
              qel_get_le16(&answer[QEL_PHY_CAPS_EEER]), answer[QEL_PHY_CAPS_FEC],
              answer[QEL_PHY_CAPS_MODULE_COMPLIANCE], answer[QEL_PHY_CAPS_MODULE_EXT],
              answer[QEL_PHY_CAPS_MODULE_TYPE], answer[QEL_PHY_CAPS_MODULE_TYPE + 1],
              answer[QEL_PHY_CAPS_MODULE_TYPE + 2]);
    qel_trace_phy_types_low(hw, qel_get_le64(&answer[QEL_PHY_CAPS_TYPE_LOW]), report_mode);
    qel_trace_phy_types_high(hw, qel_get_le64(&answer[QEL_PHY_CAPS_TYPE_HIGH]), report_mode);
    /* A query in media mode has a side effect: it refreshes the port's PHY type capabilities and
       module type bytes. The other modes leave the port record alone, since what they report is
       not what the current media can do. */
    if (report_mode == QEL_PHY_REPORT_MEDIA) {
        pi->phy_type_caps_low = qel_get_le64(&answer[QEL_PHY_CAPS_TYPE_LOW]);
        pi->phy_type_caps_high = qel_get_le64(&answer[QEL_PHY_CAPS_TYPE_HIGH]);
        qel_memcpy(pi->link_info.module_type, &answer[QEL_PHY_CAPS_MODULE_TYPE], QEL_MODULE_TYPE_LEN);
    }
    return QEL_SUCCESS;
}

/* Starts a configuration from a capability answer, so that a caller can change single fields and
   send the rest back as reported. The answer must come from a successful query. With a null
   argument nothing is written, and the caller gets no sign of it. */
void qel_copy_phy_caps_to_cfg(struct qel_port_info *pi, const void *answer_buf, struct qel_phy_cfg *cfg)
{
    const uint8_t *answer = (const uint8_t *)answer_buf;
    if (pi == NULL || answer == NULL || cfg == NULL) {
        return;
    }
    /* Clears the fields that the answer does not supply, and any padding, before the copies below. */
    qel_memset(cfg, 0, sizeof(*cfg));
    cfg->phy_type_low = qel_get_le64(&answer[QEL_PHY_CAPS_TYPE_LOW]);
    cfg->phy_type_high = qel_get_le64(&answer[QEL_PHY_CAPS_TYPE_HIGH]);
    cfg->caps = answer[QEL_PHY_CAPS_CAPS];
    cfg->low_power_ctrl = answer[QEL_PHY_CAPS_LOW_POWER];
    cfg->eee_cap = qel_get_le16(&answer[QEL_PHY_CAPS_EEE]);
    cfg->eeer_value = qel_get_le16(&answer[QEL_PHY_CAPS_EEER]);
    cfg->link_fec_opt = answer[QEL_PHY_CAPS_FEC];
    cfg->module_compliance_enforcement = answer[QEL_PHY_CAPS_MODULE_COMPLIANCE];
}

/* A 560-byte answer buffer with the capabilities of a report mode; null
 * with *ret -11 when it cannot be allocated, or with the query's failure. */
static uint8_t *qel_query_phy_caps_alloc(struct qel_port_info *pi, uint16_t report_mode, int *ret)
{
    /* The caller owns the returned buffer and frees it with qel_mem_free on the same hw. pi and
       pi->hw are used without a test, so callers check them first. */
    uint8_t *answer = (uint8_t *)qel_mem_alloc(pi->hw, QEL_PHY_CAPS_LEN);
    if (answer == NULL) {
        *ret = QEL_ERR_NO_MEMORY;
        return NULL;
    }
    *ret = qel_aq_query_phy_abilities(pi, false, report_mode, answer, NULL);
    /* The buffer is freed here on a failed query, so a null result leaves the caller nothing to
       clean up. */
    if (*ret != QEL_SUCCESS) {
        qel_mem_free(pi->hw, answer);
        return NULL;
    }
    return answer;
}

/* Changes only the pause bits of cfg and notes the requested mode; nothing reaches the PHY until
   cfg is passed to qel_aq_apply_phy_config. On an error both cfg and req_fc_mode stay as they
   were. */
int qel_set_phy_cfg_fc(struct qel_port_info *pi, struct qel_phy_cfg *cfg, enum qel_fc_mode fc_mode)
{
    uint8_t pause;
    int ret;

    if (pi == NULL || pi->hw == NULL || cfg == NULL) {
        return QEL_ERR_MISSING;
    }
    switch (fc_mode) {
    case QEL_FC_RX_PAUSE:
        pause = QEL_PHY_CAP_RX_PAUSE;
        break;
    case QEL_FC_TX_PAUSE:
        pause = QEL_PHY_CAP_TX_PAUSE;
        break;
    case QEL_FC_FULL:
        pause = QEL_PHY_CAP_PAUSE_MASK;
        break;
    case QEL_FC_AUTO: {
        /* Automatic mode needs a firmware query: it takes the pause bits reported for the current
           media. As the query runs in media mode, it also refreshes the port's type capabilities. */
        uint8_t *answer = qel_query_phy_caps_alloc(pi, QEL_PHY_REPORT_MEDIA, &ret);
        if (answer == NULL) {
            return ret;
        }
        pause = (uint8_t)(answer[QEL_PHY_CAPS_CAPS] & QEL_PHY_CAP_PAUSE_MASK);
        qel_mem_free(pi->hw, answer);
        break;
    }
    default:
        /* QEL_FC_NONE ends up here, and so does an unknown mode: both turn pause off. */
        pause = 0;
        break;
    }
    /* The old pause bits are cleared first; otherwise going from full to one direction would leave
       both set. The other capability bits are kept. */
    cfg->caps = (uint8_t)((cfg->caps & ~QEL_PHY_CAP_PAUSE_MASK) | pause);
    pi->req_fc_mode = (uint32_t)fc_mode;
    qel_debug(pi->hw, QEL_DBG_PHY, "flow control mode %u: pause bits 0x%x", (unsigned)fc_mode, pause);
    return QEL_SUCCESS;
}

/* Builds the FEC fields of cfg from what the firmware reports and then narrows them to the
   requested mode. Like the flow control function it only edits cfg; qel_aq_apply_phy_config sends
   it. */
int qel_set_phy_cfg_fec(struct qel_port_info *pi, struct qel_phy_cfg *cfg, enum qel_fec_mode fec_mode)
{
    struct qel_hw *hw;
    uint8_t *answer;
    int ret = QEL_SUCCESS;

    if (pi == NULL || pi->hw == NULL || cfg == NULL) {
        return QEL_ERR_MISSING;
    }
    hw = pi->hw;
    /* The firmware's default configuration is the preferred base; firmware that cannot report it
       is asked for the media capabilities instead. */
    answer = qel_query_phy_caps_alloc(
        pi, qel_fw_supports_report_dflt_cfg(hw) ? QEL_PHY_REPORT_DEFAULT : QEL_PHY_REPORT_MEDIA, &ret);
    if (answer == NULL) {
        return ret;
    }
    /* The automatic FEC bit is added if reported but not removed if absent, while the FEC options
       on the next line replace the old ones completely. */
    cfg->caps = (uint8_t)(cfg->caps | (answer[QEL_PHY_CAPS_CAPS] & QEL_PHY_CAP_AUTO_FEC));
    cfg->link_fec_opt = answer[QEL_PHY_CAPS_FEC];

    switch (fec_mode) {
    case QEL_FEC_NONE:
        /* For no FEC, the reported options are reduced to the bits of the keep mask and nothing is
           requested. */
        cfg->link_fec_opt &= QEL_FEC_OPT_NONE_KEEP;
        break;
    case QEL_FEC_RS:
        /* Here and in the next case the keep mask drops the options that do not belong to the
           mode, and then the request bits are set. The request is set even if the firmware did not
           report it. */
        cfg->link_fec_opt = (uint8_t)((cfg->link_fec_opt & QEL_FEC_OPT_RS_KEEP) | QEL_FEC_OPT_RS_REQ);
        break;
    case QEL_FEC_BASER:
        cfg->link_fec_opt = (uint8_t)((cfg->link_fec_opt & QEL_FEC_OPT_BASER_KEEP) | QEL_FEC_OPT_BASER_REQ);
        break;
    case QEL_FEC_AUTO:
        /* The NVM override is used only when the firmware is new enough for it but cannot report
           its defaults, from API 1.5.2 up to but not including 1.7.3. Example: 1.6.0 reads the
           override, while 1.7.3 keeps the options from the default report. */
        if (qel_fw_supports_link_override(hw) && !qel_fw_supports_report_dflt_cfg(hw)) {
            struct qel_link_override override;
            /* The override must start at zero because qel_read_link_override_tlv ORs the PHY type
               words into it. */
            qel_memset(&override, 0, sizeof(override));
            /* The override counts only when it is enabled and not strict. If the TLV is missing or
               cannot be read, the reported options stay and the call still succeeds. */
            if (qel_read_link_override_tlv(&override, pi) == QEL_SUCCESS &&
                (override.options & QEL_LINK_OVERRIDE_EN) != 0 &&
                (override.options & QEL_LINK_OVERRIDE_STRICT) == 0) {
                cfg->link_fec_opt = override.fec_options;
                qel_debug(hw, QEL_DBG_PHY, "automatic FEC: NVM override options 0x%02x", override.fec_options);
            }
        }
        break;
    default:
        /* The error is returned through the common exit so that the answer is freed. cfg already
           holds the reported options at this point. */
        ret = QEL_ERR_PARAM;
        break;
    }
    qel_debug(hw, QEL_DBG_PHY, "FEC mode %u: options 0x%02x caps 0x%02x (%d)", (unsigned)fec_mode,
              cfg->link_fec_opt, cfg->caps, ret);
    qel_mem_free(hw, answer);
    return ret;
}

/* ---------------------------------------------------------------- PHY and MAC configuration */

int qel_aq_apply_phy_config(struct qel_hw *hw, struct qel_port_info *pi, struct qel_phy_cfg *cfg,
                            struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    uint8_t buf[QEL_PHY_CFG_LEN];
    int ret;

    if (cfg == NULL || hw == NULL || pi == NULL) {
        return QEL_ERR_PARAM;
    }
    /* The bit is cleared in the caller's cfg, not in a copy, so the caller's structure and
       curr_phy_cfg both match what was sent. */
    if ((cfg->caps & QEL_PHY_CAP_NEVER_SENT) != 0) {
        qel_debug(hw, QEL_DBG_PHY, "PHY configuration: capability bit 4 cleared before sending");
        cfg->caps = (uint8_t)(cfg->caps & ~QEL_PHY_CAP_NEVER_SENT);
    }
    /* The command buffer is filled byte by byte at fixed positions, so the layout and padding of
       struct qel_phy_cfg have no effect on what the firmware gets. */
    qel_put_le64(&buf[0], cfg->phy_type_low);
    qel_put_le64(&buf[8], cfg->phy_type_high);
    buf[16] = cfg->caps;
    buf[17] = cfg->low_power_ctrl;
    qel_put_le16(&buf[18], cfg->eee_cap);
    qel_put_le16(&buf[20], cfg->eeer_value);
    buf[22] = cfg->link_fec_opt;
    buf[23] = cfg->module_compliance_enforcement;
    qel_debug(hw, QEL_DBG_PHY, "PHY configuration: port %u types 0x%016llx 0x%016llx caps 0x%02x fec 0x%02x",
              pi->logical_port, (unsigned long long)cfg->phy_type_low, (unsigned long long)cfg->phy_type_high,
              cfg->caps, cfg->link_fec_opt);

    qel_prepare_direct_desc(&desc, QEL_AQC_SET_PHY_CFG);
    desc.params[0] = pi->logical_port;
    /* This command hands a buffer to the firmware, where the other commands with a buffer here get
       an answer back; the RD flag marks that direction. */
    desc.flags |= QEL_DESC_FLAG_RD;
    ret = qel_aq_send_with_retry(hw, &desc, buf, sizeof(buf), cd);
    /* This one firmware status is turned into success, so callers go on as if the configuration
       had been applied. The status must be read before another command replaces sq_last_status. */
    if (ret == QEL_ERR_AQ_ERROR && hw->adminq.sq_last_status == QEL_FW_RC_MODE_REFUSED) {
        qel_debug(hw, QEL_DBG_PHY, "PHY configuration refused by the firmware in its current mode: counted as applied");
        ret = QEL_SUCCESS;
    }
    if (ret == QEL_SUCCESS) {
        /* curr_phy_cfg changes only on success, which includes the refusal accepted above. After
           other failures it still describes the last configuration that counted as applied. */
        pi->curr_phy_cfg = *cfg;
    } else {
        qel_debug(hw, QEL_DBG_PHY, "PHY configuration failed %d, firmware status %u", ret, hw->adminq.sq_last_status);
    }
    return ret;
}

int qel_aq_apply_mac_config(struct qel_hw *hw, uint16_t max_frame_size, bool auto_drop,
                            struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;

    if (max_frame_size == 0) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_SET_MAC_CFG);
    qel_put_le16(&desc.params[0], max_frame_size);
    /* The pause quanta and refresh values are read from the MAC registers and sent back, so that
       setting the frame size does not change them. Only their low 16 bits fit the command. */
    qel_put_le16(&desc.params[4], (uint16_t)qel_reg_read32(hw, QEL_MAC_PAUSE_QUANTA_REG));
    qel_put_le16(&desc.params[6], (uint16_t)qel_reg_read32(hw, QEL_MAC_PAUSE_REFRESH_REG));
    if (auto_drop && hw->api_version.major >= 1 && hw->api_version.minor >= 4) {
        desc.params[8] |= QEL_MAC_CFG_AUTO_DROP;
    }
    qel_debug(hw, QEL_DBG_PHY, "MAC configuration: max frame %u, automatic drop %u", max_frame_size,
              desc.params[8] & QEL_MAC_CFG_AUTO_DROP);
    return qel_aq_send_with_retry(hw, &desc, NULL, 0, cd);
}

int qel_aq_restart_autoneg(struct qel_port_info *pi, bool enable_link, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    if (pi == NULL || pi->hw == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_RESTART_AN);
    desc.params[0] = pi->logical_port;
    /* Both values restart auto-negotiation; enable_link decides whether the link is enabled with
       it. */
    desc.params[2] = enable_link ? QEL_AN_RESTART_ENABLE_LINK : QEL_AN_RESTART;
    qel_debug(pi->hw, QEL_DBG_LINK, "restart auto-negotiation, link %s", enable_link ? "enabled" : "disabled");
    return qel_aq_send_with_retry(pi->hw, &desc, NULL, 0, cd);
}

int qel_aq_select_link_events(struct qel_hw *hw, uint8_t logical_port, uint16_t mask,
                              struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    qel_prepare_direct_desc(&desc, QEL_AQC_SET_EVENT_MASK);
    desc.params[0] = logical_port;
    qel_put_le16(&desc.params[8], mask);
    qel_debug(hw, QEL_DBG_LINK, "link event mask 0x%04x on port %u", mask, logical_port);
    return qel_aq_send_with_retry(hw, &desc, NULL, 0, cd);
}

int qel_aq_set_port_indicator(struct qel_port_info *pi, bool normal_mode, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    if (pi == NULL || pi->hw == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_SET_PORT_ID_LED);
    /* The byte is 0 for normal operation and 1 for the identify state, the reverse of the bool. */
    desc.params[2] = normal_mode ? 0u : 1u;
    return qel_aq_send_with_retry(pi->hw, &desc, NULL, 0, cd);
}

/* ---------------------------------------------------------------- topology */

int qel_aq_lookup_topo_handle(struct qel_hw *hw, const uint8_t *params16, uint16_t *node_handle_out,
                              uint8_t *node_byte_out, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    int ret;

    if (params16 == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_GET_LINK_TOPO);
    /* The caller supplies the whole parameter area as raw bytes, so params16 must point to at
       least sizeof(desc.params) bytes, with the unused ones cleared. */
    qel_memcpy(desc.params, params16, sizeof(desc.params));
    ret = qel_aq_send_with_retry(hw, &desc, NULL, 0, cd);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_LINK, "topology lookup (context 0x%02x) failed %d", params16[2], ret);
        /* Every send failure becomes QEL_ERR_NOT_SUPPORTED, so a caller cannot tell a missing node
           from a failed command; the trace keeps the original code. */
        return QEL_ERR_NOT_SUPPORTED;
    }
    /* The answer arrives in the descriptor itself, which the send overwrote. Either output may be
       null when the caller only wants to know whether the node exists. */
    if (node_handle_out != NULL) {
        *node_handle_out = qel_get_le16(&desc.params[4]);
    }
    if (node_byte_out != NULL) {
        *node_byte_out = desc.params[6];
    }
    return QEL_SUCCESS;
}

/* True means failure. A null port also counts as a failed lookup. Each call sends a firmware
   command, since the result is not kept. */
bool qel_is_media_cage_lookup_failed(struct qel_port_info *pi)
{
    uint8_t params[16];
    if (pi == NULL || pi->hw == NULL) {
        return true;
    }
    qel_memset(params, 0, sizeof(params));
    params[2] = QEL_TOPO_NODE_CTX_PORT_CAGE;
    /* No outputs are requested: the success of the lookup is the whole answer. */
    return qel_aq_lookup_topo_handle(pi->hw, params, NULL, NULL, NULL) != QEL_SUCCESS;
}

/* ---------------------------------------------------------------- PHY types */

uint16_t qel_phy_type_to_speed(uint64_t phy_type_low, uint64_t phy_type_high)
{
    /* Needs exactly one type bit across both words. A capability mask with several types gives the
       unknown speed, not the highest one. */
    const int row = qel_phy_type_row_of(phy_type_low, phy_type_high);
    return row < 0 ? (uint16_t)QEL_LINK_SPEED_UNKNOWN : qel_phy_types[row].speed;
}

/* Works on the type words in pi->link_info, so these must be up to date before the call. For rows
   with the cage rule it sends a firmware command, so it can block and it replaces the last
   firmware status. */
enum qel_media_type qel_phy_type_to_media(struct qel_port_info *pi)
{
    int row;
    if (pi == NULL) {
        return QEL_MEDIA_NONE;
    }
    row = qel_phy_type_row_of(pi->link_info.phy_type_low, pi->link_info.phy_type_high);
    if (row < 0) {
        return QEL_MEDIA_NONE;
    }
    switch (qel_phy_types[row].media) {
    case QEL_MEDIA_RULE_SGMII:
        /* module_type is not part of the link status; a capability query in media mode fills it.
           Until then this rule works with whatever the record holds. */
        return pi->link_info.module_type[1] == QEL_MODULE_TYPE_PASSIVE_COPPER ||
                       pi->link_info.module_type[1] == QEL_MODULE_TYPE_ACTIVE_COPPER
                   ? QEL_MEDIA_DA
                   : QEL_MEDIA_NONE;
    case QEL_MEDIA_RULE_CAGE:
        /* With the cage found the port counts as backplane, otherwise as AUI. */
        return qel_is_media_cage_lookup_failed(pi) ? QEL_MEDIA_AUI : QEL_MEDIA_BACKPLANE;
    default:
        return (enum qel_media_type)qel_phy_types[row].media;
    }
}

/* Adds the types of all speeds in the mask to the two words. Bits are only set, not cleared, so
   the caller must initialize both words, and may use that to collect over several calls. */
void qel_get_phy_types_for_speeds(uint64_t *low_out, uint64_t *high_out, uint16_t speed_mask)
{
    uint32_t row;
    if (low_out == NULL || high_out == NULL) {
        return;
    }
    for (row = 0; row < QEL_PHY_TYPE_ROWS; ++row) {
        /* Row speeds and the mask use the same bits, so one mask can name several speeds; a mask
           of 0 matches nothing. */
        if ((qel_phy_types[row].speed & speed_mask) == 0) {
            continue;
        }
        /* The row number is the bit number within the low word; rows of the high word are counted
           from 0 again, so row 66 sets bit 2. */
        if (row < QEL_PHY_TYPE_LOW_COUNT) {
            *low_out |= 1ull << row;
        } else {
            *high_out |= 1ull << (row - QEL_PHY_TYPE_LOW_COUNT);
        }
    }
}

/* ---------------------------------------------------------------- link status */

static void qel_parse_link_status(struct qel_link_status *li, const uint8_t *b)
{
    /* Fills only the fields the firmware reports. module_type and lse_enabled in the same
       structure are left alone, as they come from other sources. */
    li->status0 = b[QEL_LINK_STATUS_STATUS0];
    li->status1 = b[QEL_LINK_STATUS_STATUS1];
    li->link_status = b[QEL_LINK_STATUS_INFO];
    li->an_info = b[QEL_LINK_STATUS_AN_INFO];
    li->status4 = b[QEL_LINK_STATUS_STATUS4];
    li->max_frame_size = qel_get_le16(&b[QEL_LINK_STATUS_MAX_FRAME]);
    /* One byte carries two fields, bits 2:0 and bits 7:3. Example: 0x2B gives cfg_low 3 and
       cfg_high 5. */
    li->cfg_low = (uint8_t)(b[QEL_LINK_STATUS_CFG] & 0x07u);
    li->cfg_high = (uint8_t)(b[QEL_LINK_STATUS_CFG] >> 3);
    li->link_speed = qel_get_le16(&b[QEL_LINK_STATUS_SPEED]);
    li->phy_type_low = qel_get_le64(&b[QEL_LINK_STATUS_TYPE_LOW]);
    li->phy_type_high = qel_get_le64(&b[QEL_LINK_STATUS_TYPE_HIGH]);
}

/* Derives the flow control mode from the pause bits of the auto-negotiation byte. This is the mode
   in effect, kept in fc_mode; the requested one is in req_fc_mode. */
static uint32_t qel_fc_mode_of(uint8_t an_info)
{
    const bool tx = (an_info & QEL_AN_TX_PAUSE) != 0;
    const bool rx = (an_info & QEL_AN_RX_PAUSE) != 0;
    if (tx && rx) {
        return QEL_FC_FULL;
    }
    if (tx) {
        return QEL_FC_TX_PAUSE;
    }
    return rx ? QEL_FC_RX_PAUSE : QEL_FC_NONE;
}

/* Sends 0x0607 for the port with events turned on or off; buf (32 bytes,
 * zeroed first) receives the status, of which `needed` bytes must come. */
static int qel_send_link_status_query(struct qel_port_info *pi, bool enable_events, struct qel_ctrlq_desc *desc,
                                      uint8_t *buf, uint16_t needed, struct qel_ctrlq_cmd_details *cd)
{
    /* desc belongs to the caller because the answer also uses it: qel_aq_query_link_status reads
       the event state back from it. */
    qel_prepare_direct_desc(desc, QEL_AQC_GET_LINK_STATUS);
    desc->params[0] = pi->logical_port;
    qel_put_le16(&desc->params[2], enable_events ? QEL_LSE_ENABLE : QEL_LSE_DISABLE);
    return qel_aq_send_for_answer(pi->hw, desc, buf, QEL_LINK_STATUS_LEN, needed, cd);
}

/* Refreshes the link part of the port record. A failed query returns before anything is stored, so
   the previous status stays usable. link_info_out may be null. */
int qel_aq_query_link_status(struct qel_port_info *pi, bool enable_events, struct qel_link_status *link_info_out,
                             struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    uint8_t buf[QEL_LINK_STATUS_LEN];
    struct qel_link_status *li;
    struct qel_hw *hw;
    int ret;

    if (pi == NULL || pi->hw == NULL) {
        return QEL_ERR_PARAM;
    }
    hw = pi->hw;
    ret = qel_send_link_status_query(pi, enable_events, &desc, buf, QEL_LINK_STATUS_LEN, cd);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_LINK, "link status query failed %d, firmware status %u", ret,
                  hw->adminq.sq_last_status);
        return ret;
    }
    li = &pi->link_info;
    /* The previous status is saved before parsing overwrites it, so that old and new can be
       compared afterwards. */
    pi->link_info_old = *li;
    qel_parse_link_status(li, buf);
    /* This must follow the parsing, since the media is derived from the new type words. It may
       send a topology command of its own; that one uses a separate descriptor, so desc still holds
       the link status answer for the event flag below. */
    pi->media_type = (uint32_t)qel_phy_type_to_media(pi);
    pi->fc_mode = qel_fc_mode_of(li->an_info);
    /* The event state is taken from the firmware's answer, not from enable_events, so it shows
       what the firmware really did. */
    li->lse_enabled = (uint8_t)((qel_get_le16(&desc.params[2]) & QEL_LSE_IS_ENABLED) != 0);
    qel_debug(hw, QEL_DBG_LINK,
              "link status: port %u info 0x%02x an 0x%02x speed 0x%04x type 0x%016llx 0x%016llx media %u fc %u "
              "events %u",
              pi->logical_port, li->link_status, li->an_info, li->link_speed, (unsigned long long)li->phy_type_low,
              (unsigned long long)li->phy_type_high, pi->media_type, pi->fc_mode, li->lse_enabled);
    /* The copy is made last so that it includes the event flag. */
    if (link_info_out != NULL) {
        *link_info_out = *li;
    }
    /* Clearing the flag marks the record as fresh: qel_get_link_status answers from it until the
       flag is set again. */
    pi->get_link_info = 0;
    return QEL_SUCCESS;
}

/* Uses the link status command only for its effect on events. The port record does not change, so
   get_link_info is left as it is too. */
int qel_aq_rearm_link_events(struct qel_port_info *pi)
{
    struct qel_ctrlq_desc desc;
    uint8_t discarded[QEL_LINK_STATUS_LEN];

    if (pi == NULL || pi->hw == NULL) {
        return QEL_ERR_PARAM;
    }
    /* The status is not read: any answer re-arms the events. */
    return qel_send_link_status_query(pi, true, &desc, discarded, 0, NULL);
}

int qel_update_link_info(struct qel_port_info *pi)
{
    uint8_t *answer;
    int ret;

    if (pi == NULL || pi->hw == NULL) {
        return QEL_ERR_PARAM;
    }
    /* Each refresh also turns link events on, so calling this for a status alone changes the event
       setting. */
    ret = qel_aq_query_link_status(pi, true, NULL, NULL);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    /* Without media there is no module to describe, so the capability query is skipped and the
       call still succeeds. module_type then keeps its earlier bytes. */
    if ((pi->link_info.link_status & QEL_MEDIA_AVAILABLE) == 0) {
        return QEL_SUCCESS;
    }
    answer = (uint8_t *)qel_mem_alloc(pi->hw, QEL_PHY_CAPS_LEN);
    if (answer == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    ret = qel_aq_query_phy_abilities(pi, false, QEL_PHY_REPORT_MEDIA, answer, NULL);
    if (ret == QEL_SUCCESS) {
        qel_memcpy(pi->link_info.module_type, &answer[QEL_PHY_CAPS_MODULE_TYPE], QEL_MODULE_TYPE_LEN);
    }
    qel_mem_free(pi->hw, answer);
    return ret;
}

/* Answers from the port record, and asks the firmware only when get_link_info is set. */
int qel_get_link_status(struct qel_port_info *pi, bool *link_up_out)
{
    int ret = QEL_SUCCESS;

    if (pi == NULL || link_up_out == NULL) {
        return QEL_ERR_PARAM;
    }
    if (pi->get_link_info) {
        ret = qel_update_link_info(pi);
        /* A failed refresh does not end the call: the link state is still written, from whatever
           the record holds, and the error is returned with it. Callers must check the result
           before relying on the state. */
        if (ret != QEL_SUCCESS) {
            qel_debug(pi->hw, QEL_DBG_LINK, "link information not refreshed: %d", ret);
        }
    }
    *link_up_out = (pi->link_info.link_status & QEL_LINK_UP) != 0;
    return ret;
}

/* ---------------------------------------------------------------- NVM link default override */

int qel_read_link_override_tlv(struct qel_link_override *override_out, struct qel_port_info *pi)
{
    struct qel_hw *hw;
    uint16_t tlv_offset = 0;
    uint16_t tlv_len = 0;
    uint16_t word = 0;
    uint32_t at;
    uint32_t i;
    int ret;

    /* The structure must be zeroed by the caller, because the type words below are ORed into it;
       leftover bits would otherwise survive. */
    if (override_out == NULL || pi == NULL || pi->hw == NULL) {
        return QEL_ERR_PARAM;
    }
    hw = pi->hw;
    ret = qel_find_pfa_tlv(hw, &tlv_offset, &tlv_len, QEL_PFA_TLV_LINK_OVERRIDE);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_PHY, "link default override: TLV not read: %d", ret);
        return ret;
    }
    /* Skips the TLV's type and length words and then one group of words for each lower port, so
       port 0 starts at tlv_offset + 2. Within the group, word 0 holds the options, word 1 the FEC
       options, words 2 to 5 the low type word and words 6 to 9 the high one. */
    at = (uint32_t)tlv_offset + (uint32_t)pi->logical_port * QEL_LINK_OVERRIDE_PORT_WORDS + 2u;

    ret = qel_read_sr_word(hw, (uint16_t)at, &word);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    /* One word carries both fields: 0x0305 offers 0x05 to the options mask and 0x03 to the PHY
       configuration mask. */
    override_out->options = (uint8_t)(word & QEL_LINK_OVERRIDE_OPT_MASK);
    override_out->phy_config = (uint8_t)((word >> 8) & QEL_LINK_OVERRIDE_PHY_CFG_MASK);

    ret = qel_read_sr_word(hw, (uint16_t)(at + 1u), &word);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    override_out->fec_options = (uint8_t)word;

    for (i = 0; i < 4u; ++i) {
        ret = qel_read_sr_word(hw, (uint16_t)(at + 2u + i), &word);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
        /* The least significant 16 bits come first. Example: the words 0x0001, 0, 0, 0x8000 give
           0x8000000000000001. The cast comes before the shift, as a shift by 48 needs a 64-bit
           operand. */
        override_out->phy_type_low |= (uint64_t)word << (16u * i);
    }
    for (i = 0; i < 4u; ++i) {
        ret = qel_read_sr_word(hw, (uint16_t)(at + 6u + i), &word);
        if (ret != QEL_SUCCESS) {
            /* Leaves the loop instead of returning, so the trace below also shows a failure here.
               On any error override_out may be partly filled and is not to be used. */
            break;
        }
        override_out->phy_type_high |= (uint64_t)word << (16u * i);
    }
    qel_debug(hw, QEL_DBG_PHY, "link default override: options 0x%02x phy 0x%02x fec 0x%02x (%d)",
              override_out->options, override_out->phy_config, override_out->fec_options, ret);
    return ret;
}
