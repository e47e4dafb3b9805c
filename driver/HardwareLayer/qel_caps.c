/*
 * Device and function capabilities.
 */
#include "qel_caps.h"

#include "qel_common.h"
#include "qel_hw.h"
#include "qel_nvm.h"

/* Offsets within a capability element. */
#define QEL_CAP_ELEM_ID 0u
#define QEL_CAP_ELEM_MAJOR 2u
#define QEL_CAP_ELEM_MINOR 3u
/* Number, logical and physical are three little-endian 32-bit values whose meaning depends on the
   element's id: for the queue ids, for instance, number is a count and physical the first index. */
#define QEL_CAP_ELEM_NUMBER 4u
#define QEL_CAP_ELEM_LOGICAL 8u
#define QEL_CAP_ELEM_PHYSICAL 12u

/* Parameter bytes of the list command. */
#define QEL_CAPS_PARAM_COUNT 4u

/* Each pass clears the lowest set bit, so the loop runs once per set bit: 0x0B goes to 0x0A, 0x08,
   then 0, giving 3. A value of 0 gives 0. */
static uint32_t qel_bit_count(uint32_t v)
{
    uint32_t n = 0;
    while (v != 0) {
        v &= v - 1u;
        ++n;
    }
    return n;
}

int qel_aq_list_caps(struct qel_hw *hw, void *buf, uint16_t buf_size, uint32_t *count, uint16_t opcode,
                     struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    uint32_t answered;
    uint32_t fits;
    int ret;

    /* Other opcodes are refused before anything is sent, and *count is then left as the caller set
       it. */
    if (opcode != QEL_AQC_LIST_FUNC_CAPS && opcode != QEL_AQC_LIST_DEV_CAPS) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, opcode);
    ret = qel_aq_send_with_retry(hw, &desc, buf, buf_size, cd);
    /* Read before the result is checked, so that a failed command still reports a count for
       tracing. On failure the value is unclamped and must not be used to walk the buffer. */
    answered = qel_get_le32(&desc.params[QEL_CAPS_PARAM_COUNT]);
    if (ret == QEL_SUCCESS) {
        /* The count is the firmware's word: only whole elements of what it
         * returned, and never more than the caller's buffer holds. */
        fits = desc.datalen / QEL_CAPS_ELEM_LEN;
        /* Both limits round down to whole elements: an answer of 1000 bytes holds 31 elements of
           32 bytes, so a claimed count of 40 is cut to 31. */
        if (fits > buf_size / QEL_CAPS_ELEM_LEN) {
            fits = buf_size / QEL_CAPS_ELEM_LEN;
        }
        if (answered > fits) {
            qel_debug(hw, QEL_DBG_INIT, "capability list 0x%04X: %u elements answered, %u returned", opcode,
                      answered, fits);
            answered = fits;
        }
    }
    if (count != NULL) {
        *count = answered;
    }
    return ret;
}

/* Handles the ids that mean the same in both lists. True means the id is known, even if it was
   merely traced or its pin number was out of range; false leaves the record untouched. Scalar
   fields are overwritten when an id repeats, while pins accumulate, so the caller must start from
   a zeroed record. */
bool qel_parse_common_caps(struct qel_hw *hw, struct qel_hw_common_caps *caps, const uint8_t *elem,
                           const char *list_name)
{
    const uint16_t id = qel_get_le16(&elem[QEL_CAP_ELEM_ID]);
    const uint32_t number = qel_get_le32(&elem[QEL_CAP_ELEM_NUMBER]);
    const uint32_t logical = qel_get_le32(&elem[QEL_CAP_ELEM_LOGICAL]);
    const uint32_t phys = qel_get_le32(&elem[QEL_CAP_ELEM_PHYSICAL]);

    switch (id) {
    case QEL_CAP_MAX_MTU:
        caps->max_mtu = number;
        qel_debug(hw, QEL_DBG_INIT, "%s: maximum MTU %u", list_name, number);
        return true;
    case QEL_CAP_SWITCH_MODE:
    case QEL_CAP_OS2BMC:
        qel_debug(hw, QEL_DBG_INIT, "%s: capability 0x%04X = %u", list_name, id, number);
        return true;
    case QEL_CAP_MNG_MODE:
        qel_debug(hw, QEL_DBG_INIT, "%s: management mode %u, protocols 0x%X", list_name, number, logical);
        return true;
    case QEL_CAP_VALID_FUNCTIONS:
        /* Kept as a bit mask, not a count. The device list's own parser counts its bits for
           num_functions, and the function list's parser later reads the mask from the device
           record to share out the VSIs. */
        caps->valid_functions = number;
        qel_debug(hw, QEL_DBG_INIT, "%s: valid functions 0x%X", list_name, number);
        return true;
    case QEL_CAP_NVM_UPDATE:
        /* The three low bits of the physical value are separate pending flags: 5 means NVM and
           netlist pending, option ROM not. Nothing is stored. */
        qel_debug(hw, QEL_DBG_INIT, "%s: NVM %u (id %u), update pending: NVM %u, option ROM %u, netlist %u",
                  list_name, number, logical, phys & 1u, (phys >> 1) & 1u, (phys >> 2) & 1u);
        return true;
    case QEL_CAP_SRIOV:
        /* Exactly 1 means supported; another nonzero number reads as off. DCB, its extension and
           RDMA below follow the same rule. */
        caps->sriov = number == 1u;
        qel_debug(hw, QEL_DBG_INIT, "%s: SR-IOV %u", list_name, caps->sriov);
        return true;
    case QEL_CAP_CAP_0015:
    case QEL_CAP_CAP_0016:
    case QEL_CAP_CAP_0077:
    case QEL_CAP_CAP_00F2:
        qel_debug(hw, QEL_DBG_INIT, "%s: capability 0x%04X %s", list_name, id, number == 1u ? "on" : "off");
        return true;
    case QEL_CAP_CAP_0076:
        qel_debug(hw, QEL_DBG_INIT, "%s: capability 0x%04X %s", list_name, id, number != 0u ? "on" : "off");
        return true;
    case QEL_CAP_DCB:
        caps->dcb = number == 1u;
        /* One bit per traffic class, of which the record keeps the low eight. The maximum stored
           next is provisional: qel_limit_port_caps may replace it once the whole list is parsed. */
        caps->enabled_tc_map = (uint8_t)logical;
        caps->max_tc = phys;
        qel_debug(hw, QEL_DBG_INIT, "%s: DCB %u, enabled TCs 0x%X, max TC %u", list_name, caps->dcb,
                  caps->enabled_tc_map, caps->max_tc);
        return true;
    case QEL_CAP_DCB_EXTENDED:
        caps->dcb_extended = number == 1u;
        qel_debug(hw, QEL_DBG_INIT, "%s: DCB extension %u", list_name, caps->dcb_extended);
        return true;
    case QEL_CAP_RSS:
        caps->rss_table_size = number;
        caps->rss_entry_width = logical;
        qel_debug(hw, QEL_DBG_INIT, "%s: RSS table %u entries of %u bits", list_name, number, logical);
        return true;
    case QEL_CAP_RXQ:
        caps->num_rxq = number;
        /* The range starts at the physical value: number 64 with physical 128 means queues 128 to
           191. Transmit queues and MSI-X vectors use the same layout. */
        caps->rxq_first = phys;
        qel_debug(hw, QEL_DBG_INIT, "%s: %u receive queues from %u", list_name, number, phys);
        return true;
    case QEL_CAP_TXQ:
        caps->num_txq = number;
        caps->txq_first = phys;
        qel_debug(hw, QEL_DBG_INIT, "%s: %u transmit queues from %u", list_name, number, phys);
        return true;
    case QEL_CAP_MSIX:
        caps->num_msix = number;
        caps->msix_first = phys;
        qel_debug(hw, QEL_DBG_INIT, "%s: %u MSI-X vectors from %u", list_name, number, phys);
        return true;
    case QEL_CAP_CAP_0048:
        /* Recognised but neither stored nor traced; returning true keeps qel_parse_caps_list from
           reporting it as unknown. */
        return true;
    case QEL_CAP_RDMA:
        /* Provisional as well: qel_limit_port_caps clears it on a device with many functions. */
        caps->rdma = number == 1u;
        qel_debug(hw, QEL_DBG_INIT, "%s: RDMA %u", list_name, caps->rdma);
        return true;
    case QEL_CAP_LED_PIN:
        /* The physical value is used as an array index, so the bound must be tested first. An
           out-of-range pin is dropped without a trace but still counts as handled. The SDP pins
           work the same way. */
        if (phys < QEL_CAPS_LED_PINS) {
            caps->led[phys] = 1;
            ++caps->led_pin_num;
        }
        return true;
    case QEL_CAP_SDP_PIN:
        if (phys < QEL_CAPS_SDP_PINS) {
            caps->sdp[phys] = 1;
            ++caps->sdp_pin_num;
        }
        return true;
    case QEL_CAP_CAP_0064:
        /* Logical is the high half of a 64-bit value: logical 1 and number 2 print as
           0x0000000100000002. */
        qel_debug(hw, QEL_DBG_INIT, "%s: capability 0x%04X = 0x%08X%08X", list_name, id, logical, number);
        return true;
    case QEL_CAP_CAP_0080:
        qel_debug(hw, QEL_DBG_INIT, "%s: capability 0x%04X flags %u %u %u", list_name, id, number & 1u,
                  (number >> 1) & 1u, (number >> 3) & 1u);
        return true;
    default:
        /* The id itself selects the image: 0x0081 is image 0 and 0x0084 is image 3. The image type
           comes from bits 8 to 15 of the physical value, the two flags from its bits 0 and 1. */
        if (id >= QEL_CAP_IMAGE_FIRST && id <= QEL_CAP_IMAGE_LAST) {
            qel_debug(hw, QEL_DBG_INIT, "%s: image %u version %u, id %u, type %u, flags %u %u", list_name,
                      id - QEL_CAP_IMAGE_FIRST, number, logical, (phys >> 8) & 0xFFu, phys & 1u, (phys >> 1) & 1u);
            return true;
        }
        return false;
    }
}

/* Runs after the whole list is parsed, so pins appear in ascending order, whatever the order of
   their elements. */
static void qel_trace_pins(struct qel_hw *hw, const struct qel_hw_common_caps *caps, const char *list_name)
{
    uint32_t i;
    for (i = 0; i < QEL_CAPS_LED_PINS; ++i) {
        if (caps->led[i]) {
            qel_debug(hw, QEL_DBG_INIT, "%s: LED pin %u", list_name, i);
        }
    }
    for (i = 0; i < QEL_CAPS_SDP_PINS; ++i) {
        if (caps->sdp[i]) {
            qel_debug(hw, QEL_DBG_INIT, "%s: SDP pin %u", list_name, i);
        }
    }
}

/* A device of many functions gives each port fewer traffic classes and no RDMA. */
static void qel_limit_port_caps(struct qel_hw *hw, struct qel_hw_common_caps *caps, uint32_t functions,
                                const char *list_name)
{
    /* The limit is exclusive: 4 functions keep the parsed values, 5 have them replaced. It must
       run after the list is parsed, or a later DCB or RDMA element would overwrite the limited
       values. */
    if (functions > QEL_CAPS_PORT_LIMIT_FUNCTIONS) {
        caps->max_tc = QEL_CAPS_PORT_LIMIT_MAX_TC;
        caps->rdma = 0;
        qel_debug(hw, QEL_DBG_INIT, "%s: %u functions: max TC %u, no RDMA", list_name, functions, caps->max_tc);
    }
}

/* The ids of one list beyond the common part; true when handled. */
typedef bool (*qel_caps_own_parser)(struct qel_hw *hw, void *record, const uint8_t *elem, const char *list_name);

/* The record arrives as void * so that both lists share one parser signature; it must point to a
   device record here. The valid-functions id is also handled by the common parser, which stores
   the mask while this one stores the count. */
static bool qel_parse_dev_cap(struct qel_hw *hw, void *record, const uint8_t *elem, const char *list_name)
{
    struct qel_hw_dev_caps *dev_caps = (struct qel_hw_dev_caps *)record;
    const uint32_t number = qel_get_le32(&elem[QEL_CAP_ELEM_NUMBER]);

    switch (qel_get_le16(&elem[QEL_CAP_ELEM_ID])) {
    case QEL_CAP_VALID_FUNCTIONS:
        /* A mask of 0x0F gives 4 functions. qel_limit_port_caps later applies this count to both
           lists. */
        dev_caps->num_functions = qel_bit_count(number);
        qel_debug(hw, QEL_DBG_INIT, "%s: %u functions", list_name, dev_caps->num_functions);
        return true;
    case QEL_CAP_VF:
        dev_caps->num_vfs = number;
        qel_debug(hw, QEL_DBG_INIT, "%s: %u VFs", list_name, number);
        return true;
    case QEL_CAP_VSI:
        dev_caps->num_vsi = number;
        qel_debug(hw, QEL_DBG_INIT, "%s: %u VSIs", list_name, number);
        return true;
    case QEL_CAP_1588: {
        const uint32_t logical = qel_get_le32(&elem[QEL_CAP_ELEM_LOGICAL]);
        const uint32_t phys = qel_get_le32(&elem[QEL_CAP_ELEM_PHYSICAL]);
        struct qel_dev_ptp_caps *ptp = &dev_caps->ptp;
        /* For example, number 0x03000009 decodes as PTP on (bit 24), timer 0 on (bit 25), owned
           (bit 3) and with owner 1 (bits 0 to 2), while the timer 1 fields are all 0. */
        ptp->ena = (uint8_t)((number >> 24) & 1u);
        /* The common parser does not know this id, so the common record's flag has to be set here. */
        dev_caps->common_cap.ieee_1588 = ptp->ena;
        ptp->tmr0_owner = (uint8_t)(number & 0x7u);
        ptp->tmr0_owned = (uint8_t)((number >> 3) & 1u);
        ptp->tmr0_ena = (uint8_t)((number >> 25) & 1u);
        ptp->tmr1_owner = (uint8_t)((number >> 4) & 0x7u);
        ptp->tmr1_owned = (uint8_t)((number >> 7) & 1u);
        ptp->tmr1_ena = (uint8_t)((number >> 26) & 1u);
        ptp->ena_ports = logical;
        ptp->tmr_own_map = phys;
        qel_debug(hw, QEL_DBG_INIT, "%s: PTP %u, timer 0 owner %u (%u, on %u), timer 1 owner %u (%u, on %u), "
                  "ports 0x%X, owners 0x%X", list_name, ptp->ena, ptp->tmr0_owner, ptp->tmr0_owned,
                  ptp->tmr0_ena, ptp->tmr1_owner, ptp->tmr1_owned, ptp->tmr1_ena, logical, phys);
        return true;
    }
    default:
        return false;
    }
}

/* Like qel_parse_dev_cap, but for a function record. The VSI share is computed from hw->dev_caps,
   so the device list must already be parsed into the hardware context. */
static bool qel_parse_func_cap(struct qel_hw *hw, void *record, const uint8_t *elem, const char *list_name)
{
    struct qel_hw_func_caps *func_caps = (struct qel_hw_func_caps *)record;
    const uint32_t number = qel_get_le32(&elem[QEL_CAP_ELEM_NUMBER]);

    switch (qel_get_le16(&elem[QEL_CAP_ELEM_ID])) {
    case QEL_CAP_VF:
        func_caps->num_vfs = number;
        func_caps->vf_base_id = qel_get_le32(&elem[QEL_CAP_ELEM_LOGICAL]);
        qel_debug(hw, QEL_DBG_INIT, "%s: %u VFs from %u", list_name, number, func_caps->vf_base_id);
        return true;
    case QEL_CAP_VSI: {
        /* The share comes from the device's function mask, not from the number in this element. A
           mask of 0x0F gives 768 / 4 = 192 VSIs and 0xFF gives 96. An empty mask gives 0 instead
           of a division by zero. */
        const uint32_t functions = qel_bit_count(hw->dev_caps.common_cap.valid_functions & 0xFFu);
        func_caps->guaranteed_vsi = functions != 0 ? QEL_CAPS_DEVICE_VSI / functions : 0u;
        qel_debug(hw, QEL_DBG_INIT, "%s: %u VSIs guaranteed", list_name, func_caps->guaranteed_vsi);
        return true;
    }
    case QEL_CAP_1588: {
        struct qel_func_ptp_caps *ptp = &func_caps->ptp;
        /* Three bits can hold 0 to 7, but just 0 to 5 are accepted; 6 and 7 fall back to 0 with a
           trace. */
        const uint32_t time_ref = (number >> 16) & 0x7u;
        /* The bit layout differs from the device list's element of the same id: PTP enable is bit
           0 here and bit 24 there, so the two decoders cannot be shared. */
        ptp->ena = (uint8_t)(number & 1u);
        func_caps->common_cap.ieee_1588 = ptp->ena;
        ptp->src_tmr_owned = (uint8_t)((number >> 1) & 1u);
        ptp->tmr_ena = (uint8_t)((number >> 2) & 1u);
        ptp->tmr_index_owned = (uint8_t)((number >> 4) & 1u);
        ptp->clk_src = (uint8_t)((number >> 20) & 1u);
        ptp->tmr_index_assoc = (uint8_t)((number >> 24) & 1u);
        if (time_ref < QEL_CAPS_TIME_REF_COUNT) {
            ptp->time_ref = (uint8_t)time_ref;
        } else {
            ptp->time_ref = 0;
            qel_debug(hw, QEL_DBG_INIT, "%s: time reference %u out of range, using 0", list_name, time_ref);
        }
        qel_debug(hw, QEL_DBG_INIT, "%s: PTP %u, source timer owned %u (index %u, on %u), clock %u, "
                  "timer %u, time reference %u", list_name, ptp->ena, ptp->src_tmr_owned, ptp->tmr_index_owned,
                  ptp->tmr_ena, ptp->clk_src, ptp->tmr_index_assoc, ptp->time_ref);
        return true;
    }
    default:
        return false;
    }
}

/* Every element to the common parser, then to the list's own; at most the
 * elements a list buffer holds. */
static void qel_parse_caps_list(struct qel_hw *hw, struct qel_hw_common_caps *common, void *record,
                                const void *buf, uint32_t count, const char *list_name, qel_caps_own_parser own)
{
    const uint8_t *elems = (const uint8_t *)buf;
    uint32_t i;

    if (count > QEL_CAPS_MAX_ELEMS) {
        qel_debug(hw, QEL_DBG_INIT, "%s: %u elements, parsing %u", list_name, count, QEL_CAPS_MAX_ELEMS);
        count = QEL_CAPS_MAX_ELEMS;
    }
    for (i = 0; i < count; ++i) {
        const uint8_t *elem = &elems[i * QEL_CAPS_ELEM_LEN];
        /* Both parsers run before either result is tested. Joining the calls with a short-circuit
           operator would skip the second for an id the common parser accepts, and the device
           list's function count would stay 0. */
        const bool common_handled = qel_parse_common_caps(hw, common, elem, list_name);
        const bool own_handled = own(hw, record, elem, list_name);
        if (!common_handled && !own_handled) {
            qel_debug(hw, QEL_DBG_INIT, "%s: element %u, unknown capability 0x%04X", list_name, i,
                      qel_get_le16(&elem[QEL_CAP_ELEM_ID]));
        }
    }
    qel_trace_pins(hw, common, list_name);
}

void qel_parse_dev_caps(struct qel_hw *hw, struct qel_hw_dev_caps *dev_caps, const void *buf, uint32_t count)
{
    static const char list_name[] = "device caps";
    /* Zeroing first makes a capability that is absent from the list read as 0 and starts the pin
       counters afresh when the list is read again. */
    qel_memset(dev_caps, 0, sizeof(*dev_caps));
    qel_parse_caps_list(hw, &dev_caps->common_cap, dev_caps, buf, count, list_name, qel_parse_dev_cap);
    /* The device record itself is the source of the function count. */
    qel_limit_port_caps(hw, &dev_caps->common_cap, dev_caps->num_functions, list_name);
}

void qel_parse_func_caps(struct qel_hw *hw, struct qel_hw_func_caps *func_caps, const void *buf, uint32_t count)
{
    static const char list_name[] = "function caps";
    qel_memset(func_caps, 0, sizeof(*func_caps));
    qel_parse_caps_list(hw, &func_caps->common_cap, func_caps, buf, count, list_name, qel_parse_func_cap);
    /* A function list does not yield a function count of its own, so the count comes from the
       device record parsed earlier; were that still zero, no limit would apply. */
    qel_limit_port_caps(hw, &func_caps->common_cap, hw->dev_caps.num_functions, list_name);
}

/* One list into a fresh buffer; the parse runs only on a successful answer. */
static int qel_get_caps_list(struct qel_hw *hw, uint16_t opcode)
{
    uint32_t count = QEL_CAPS_MAX_ELEMS;
    uint8_t *buf;
    int ret;

    buf = (uint8_t *)qel_mem_alloc(hw, QEL_CAPS_BUF_LEN);
    if (buf == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    /* The buffer size of 4096 fits the 16-bit length, and count comes back as the number of
       elements that may be parsed. */
    ret = qel_aq_list_caps(hw, buf, (uint16_t)QEL_CAPS_BUF_LEN, &count, opcode, NULL);
    if (ret == QEL_SUCCESS) {
        if (opcode == QEL_AQC_LIST_DEV_CAPS) {
            qel_parse_dev_caps(hw, &hw->dev_caps, buf, count);
        } else {
            qel_parse_func_caps(hw, &hw->func_caps, buf, count);
        }
    } else {
        qel_debug(hw, QEL_DBG_INIT, "capability list 0x%04X failed: %d (%u elements)", opcode, ret, count);
    }
    /* Reached on success and failure alike. The parsers copy numbers out of the elements and keep
       no pointer into the buffer, so it can go now. */
    qel_mem_free(hw, buf);
    return ret;
}

/* Fills hw->dev_caps, then hw->func_caps. If the device command fails, neither record is changed;
   if the function command fails, the new device record stays in place. */
int qel_get_caps(struct qel_hw *hw)
{
    int ret;

    /* The device first: the function list needs its valid functions. */
    ret = qel_get_caps_list(hw, QEL_AQC_LIST_DEV_CAPS);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    return qel_get_caps_list(hw, QEL_AQC_LIST_FUNC_CAPS);
}

/* This port's four bits of a 32-bit NVM word. */
static int qel_port_nibble(struct qel_hw *hw, uint32_t word, uint8_t *out)
{
    const uint32_t port = hw->port_info != NULL ? hw->port_info->logical_port : hw->pf_id;
    /* A port of 8 or more would shift a 32-bit word by 32 bits or more, which C leaves undefined.
       Within range, port 2 of the word 0x00000500 is shifted by 8 and yields 5. */
    if (port >= QEL_PORT_NIBBLE_PORTS) {
        return QEL_ERR_OUT_OF_RANGE;
    }
    *out = (uint8_t)((word >> (4u * port)) & 0xFu);
    return QEL_SUCCESS;
}

/* *out is written just when the result is success. The NVM resource is held for the read alone. */
int qel_read_port_nvm_nibble(struct qel_hw *hw, uint8_t *out)
{
    uint8_t bytes[4];
    int ret;

    if (out == NULL) {
        return QEL_ERR_MISSING;
    }
    ret = qel_acquire_nvm(hw, QEL_RES_READ);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    ret = qel_aq_read_nvm(hw, QEL_NVM_MODULE_PORT_CFG, QEL_PORT_NVM_MODULE_OFFSET, sizeof(bytes), bytes, true, false,
                          NULL);
    /* Released before the read's result is examined, so that a failed read does not leave the
       resource held. */
    qel_release_nvm(hw);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_INIT, "port configuration module not read: %d", ret);
        return ret;
    }
    return qel_port_nibble(hw, qel_get_le32(bytes), out);
}

/* Finds the same kind of field by following a pointer: shadow-RAM word to record, record length to
   the word behind it. The NVM resource is held across all the reads, and a failure skips the
   remaining steps. */
int qel_read_port_sr_nibble(struct qel_hw *hw, uint8_t *out)
{
    uint8_t bytes[4];
    uint32_t length;
    uint32_t offset;
    uint16_t ptr;
    int ret;

    if (out == NULL) {
        return QEL_ERR_MISSING;
    }
    ret = qel_acquire_nvm(hw, QEL_RES_READ);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    ret = qel_read_sr_word_aq(hw, QEL_SR_PORT_CFG_PTR, &ptr);
    if (ret == QEL_SUCCESS) {
        /* The pointer has two forms. With the flag bit set, the masked value counts NVM units;
           otherwise it is a word address, so 0x1234 becomes byte offset 0x2468. */
        offset = (ptr & QEL_NVM_PTR_4K_UNITS) != 0 ? (uint32_t)(ptr & QEL_NVM_PTR_VALUE_MASK) * QEL_NVM_UNIT_BYTES
                                                   : (uint32_t)ptr * 2u;
        offset += QEL_PORT_SR_LEN_OFFSET;
        length = 2;
        ret = qel_read_flat_nvm(hw, offset, &length, bytes, false);
    }
    if (ret == QEL_SUCCESS) {
        /* The length counts 16-bit words and excludes itself, hence the extra 2 bytes: with the
           length word at 0x1046 and a length of 3, the wanted word is at 0x1046 + 6 + 2 = 0x104E. */
        offset += 2u * qel_get_le16(bytes) + 2u;
        /* The length is passed by address, so it is set afresh before each read instead of relying
           on what the previous one left. */
        length = sizeof(bytes);
        ret = qel_read_flat_nvm(hw, offset, &length, bytes, false);
    }
    qel_release_nvm(hw);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_INIT, "port configuration record not read: %d", ret);
        return ret;
    }
    return qel_port_nibble(hw, qel_get_le32(bytes), out);
}
