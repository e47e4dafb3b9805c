/*
 * PTP timer hardware: semaphore, loads, adjustments, timer commands and the
 * PHY registers of both PHY models.
 */
#include "qel_ptp.h"

#include "qel_hw.h"
#include "qel_sideband.h"

/* Codes of each command: the source timer's (and the model-1 PHY's), and a
 * model-2 port's. */
static const uint8_t qel_ptp_src_codes[] = {1u, 2u, 4u, 12u, 128u};
static const uint8_t qel_ptp_port_codes[] = {1u, 2u, 3u, 5u, 7u};
#define QEL_PTP_NUM_CMDS (sizeof(qel_ptp_src_codes) / sizeof(qel_ptp_src_codes[0]))

/* The low offsets of the model-2 register pairs. */
static const uint16_t qel_ptp_pairs_40[] = {0x410u, 0x420u, 0x428u, 0x430u, 0x438u, 0x490u, 0x498u, 0x4A0u, 0x4A8u};
static const uint16_t qel_ptp_pairs_64[] = {0x440u, 0x44Cu, 0x460u, 0x46Cu, 0x480u, 0x488u,
                                            0x4B4u, 0x4C4u, 0x4CCu, 0x4D8u, 0x4E8u, 0x4F0u};

/* The two shadow time registers every model-2 port loads. */
static const uint16_t qel_ptp_port_shtime[] = {QEL_PTP_PORT_SHTIME_TX, QEL_PTP_PORT_SHTIME_RX};
static const uint16_t qel_ptp_port_cmd[] = {QEL_PTP_PORT_CMD_TX, QEL_PTP_PORT_CMD_RX};

/* t: the timer this function owns; a: the timer it is associated with. */
static uint8_t qel_ptp_owned(const struct qel_hw *hw)
{
    return (uint8_t)(hw->func_caps.ptp.tmr_index_owned & 1u);
}

static uint8_t qel_ptp_assoc(const struct qel_hw *hw)
{
    return (uint8_t)(hw->func_caps.ptp.tmr_index_assoc & 1u);
}

static bool qel_ptp_known_model(const struct qel_hw *hw)
{
    return hw->phy_model == QEL_PTP_PHY_MODEL_1 || hw->phy_model == QEL_PTP_PHY_MODEL_2;
}

int qel_ptp_init_phy_model(struct qel_hw *hw)
{
    hw->phy_model = qel_is_mac_type_2(hw) ? QEL_PTP_PHY_MODEL_1 : QEL_PTP_PHY_MODEL_2;
    return QEL_SUCCESS;
}

/* ---------------------------------------------------------------- semaphore */

bool qel_ptp_sem_acquire(struct qel_hw *hw)
{
    uint32_t tries;

    for (tries = 0; tries < QEL_PTP_SEM_TRIES; ++tries) {
        if ((qel_reg_read32(hw, QEL_PTP_SEM_REG(hw->pf_id)) & QEL_PTP_SEM_BUSY) == 0) {
            return true;
        }
        qel_delay_ms(QEL_PTP_SEM_WAIT_MS, true);
    }
    qel_debug(hw, QEL_DBG_PTP, "PTP: the timer semaphore of PF %u stayed busy for %u reads", hw->pf_id,
              QEL_PTP_SEM_TRIES);
    return false;
}

void qel_ptp_sem_release(struct qel_hw *hw)
{
    qel_reg_write32(hw, QEL_PTP_SEM_REG(hw->pf_id), 0);
}

/* ---------------------------------------------------------------- PHY register access */

/* Sends a PHY access with the locked send; a read stores the value (and needs
 * somewhere to store it). */
static int qel_ptp_sideband(struct qel_hw *hw, struct qel_sideband_rw_req *req, uint32_t *value)
{
    int ret;

    if (req->opcode == QEL_SB_OP_READ && value == NULL) {
        return QEL_ERR_MISSING;
    }
    ret = qel_sideband_rw_reg(hw, req, true);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_PTP, "PTP: PHY %s of 0x%04X%04X at destination %u failed: %d",
                  req->opcode == QEL_SB_OP_READ ? "read" : "write", req->addr_high, req->addr_low, req->dest_dev,
                  ret);
        return ret;
    }
    if (value != NULL) {
        *value = req->data;
    }
    return QEL_SUCCESS;
}

static void qel_ptp_req(struct qel_sideband_rw_req *req, uint8_t dest, uint32_t addr, uint8_t opcode, uint32_t data)
{
    req->dest_dev = dest;
    req->opcode = opcode;
    req->addr_low = (uint16_t)(addr & 0xFFFFu);
    req->addr_high = addr >> 16;
    req->data = data;
}

/* Port p's register at offset: c = p mod 8 counts up from the low base
 * below 4 and down from the high base from 4; each eight ports have their
 * own destination. */
static void qel_ptp_port_req(struct qel_sideband_rw_req *req, uint8_t port, uint16_t offset, uint8_t opcode,
                             uint32_t data)
{
    const uint32_t c = (uint32_t)port % QEL_PTP_PORTS_PER_DEST;
    const uint32_t addr = c < 4u ? (uint32_t)offset + QEL_PTP_PORT_LOW_BASE + c * QEL_PTP_PORT_STRIDE
                                 : (uint32_t)offset + QEL_PTP_PORT_HIGH_BASE - c * QEL_PTP_PORT_STRIDE;
    const uint8_t dest = port < 8u ? 2u : port < 16u ? 3u : 4u;

    qel_ptp_req(req, dest, addr, opcode, data);
}

int qel_ptp_phy_read(struct qel_hw *hw, uint32_t addr, uint32_t *value)
{
    struct qel_sideband_rw_req req;

    qel_ptp_req(&req, QEL_PTP_PHY_DEST, addr, QEL_SB_OP_READ, 0);
    return qel_ptp_sideband(hw, &req, value);
}

int qel_ptp_phy_write(struct qel_hw *hw, uint32_t addr, uint32_t value)
{
    struct qel_sideband_rw_req req;

    qel_ptp_req(&req, QEL_PTP_PHY_DEST, addr, QEL_SB_OP_WRITE, value);
    return qel_ptp_sideband(hw, &req, NULL);
}

int qel_ptp_port_read(struct qel_hw *hw, uint8_t port, uint16_t offset, uint32_t *value)
{
    struct qel_sideband_rw_req req;

    qel_ptp_port_req(&req, port, offset, QEL_SB_OP_READ, 0);
    return qel_ptp_sideband(hw, &req, value);
}

int qel_ptp_port_write(struct qel_hw *hw, uint8_t port, uint16_t offset, uint32_t value)
{
    struct qel_sideband_rw_req req;

    qel_ptp_port_req(&req, port, offset, QEL_SB_OP_WRITE, value);
    return qel_ptp_sideband(hw, &req, NULL);
}

int qel_ptp_quad_read(struct qel_hw *hw, uint8_t quad, uint16_t offset, uint32_t *value)
{
    struct qel_sideband_rw_req req;

    if (quad >= QEL_PTP_QUADS) {
        qel_debug(hw, QEL_DBG_PTP, "PTP: quad %u does not exist", quad);
        return QEL_ERR_PARAM;
    }
    qel_ptp_req(&req, QEL_PTP_PHY_DEST, QEL_PTP_QUAD_BASE + (uint32_t)(quad & 1u) * QEL_PTP_QUAD_STRIDE + offset,
                QEL_SB_OP_READ, 0);
    return qel_ptp_sideband(hw, &req, value);
}

static bool qel_ptp_in_pairs(uint16_t offset, const uint16_t *pairs, size_t count)
{
    size_t i;

    for (i = 0; i < count; ++i) {
        if (pairs[i] == offset) {
            return true;
        }
    }
    return false;
}

/* Writes the low word at low_offset, then the high word above it. */
static int qel_ptp_port_write_pair(struct qel_hw *hw, uint8_t port, uint16_t low_offset, uint32_t low,
                                   uint32_t high)
{
    int ret = qel_ptp_port_write(hw, port, low_offset, low);

    if (ret != QEL_SUCCESS) {
        return ret;
    }
    return qel_ptp_port_write(hw, port, (uint16_t)(low_offset + 4u), high);
}

int qel_ptp_port_write_40(struct qel_hw *hw, uint8_t port, uint16_t low_offset, uint64_t value)
{
    if (!qel_ptp_in_pairs(low_offset, qel_ptp_pairs_40, sizeof(qel_ptp_pairs_40) / sizeof(qel_ptp_pairs_40[0]))) {
        qel_debug(hw, QEL_DBG_PTP, "PTP: port offset 0x%X is no 40-bit register", low_offset);
        return QEL_ERR_PARAM;
    }
    return qel_ptp_port_write_pair(hw, port, low_offset, (uint32_t)(value & 0xFFu), (uint32_t)(value >> 8));
}

int qel_ptp_port_write_64(struct qel_hw *hw, uint8_t port, uint16_t low_offset, uint64_t value)
{
    if (!qel_ptp_in_pairs(low_offset, qel_ptp_pairs_64, sizeof(qel_ptp_pairs_64) / sizeof(qel_ptp_pairs_64[0]))) {
        qel_debug(hw, QEL_DBG_PTP, "PTP: port offset 0x%X is no 64-bit register", low_offset);
        return QEL_ERR_PARAM;
    }
    return qel_ptp_port_write_pair(hw, port, low_offset, (uint32_t)value, (uint32_t)(value >> 32));
}

/* ---------------------------------------------------------------- commands */

int qel_ptp_tmr_cmd(struct qel_hw *hw, enum qel_ptp_cmd cmd)
{
    const uint8_t a = qel_ptp_assoc(hw);
    uint8_t code;
    uint32_t reg;
    int ret = QEL_SUCCESS;

    if ((unsigned)cmd >= QEL_PTP_NUM_CMDS) {
        qel_debug(hw, QEL_DBG_PTP, "PTP: timer command %u unknown, nothing prepared", (unsigned)cmd);
        return QEL_ERR_PARAM;
    }
    code = qel_ptp_src_codes[cmd];
    qel_reg_write32(hw, QEL_PTP_TMR_CMD_REG, (uint32_t)code | ((uint32_t)a << QEL_PTP_TMR_CMD_INDEX_SHIFT));

    if (hw->phy_model == QEL_PTP_PHY_MODEL_1) {
        ret = qel_ptp_phy_read(hw, QEL_PTP_PHY_TMR_CMD, &reg);
        if (ret == QEL_SUCCESS) {
            ret = qel_ptp_phy_write(hw, QEL_PTP_PHY_TMR_CMD, (reg & ~0xFFu) | code);
        }
    } else if (hw->phy_model == QEL_PTP_PHY_MODEL_2) {
        const uint32_t port_code = (uint32_t)qel_ptp_port_codes[cmd] | ((uint32_t)a << QEL_PTP_PORT_CMD_TMR_SHIFT);
        uint8_t port;
        size_t i;

        for (port = 0; port < QEL_PTP_PORTS && ret == QEL_SUCCESS; ++port) {
            for (i = 0; i < 2u && ret == QEL_SUCCESS; ++i) {
                ret = qel_ptp_port_read(hw, port, qel_ptp_port_cmd[i], &reg);
                if (ret == QEL_SUCCESS) {
                    ret = qel_ptp_port_write(hw, port, qel_ptp_port_cmd[i],
                                             (reg & ~QEL_PTP_PORT_CMD_CODE_MASK) | port_code);
                }
            }
        }
    } else {
        ret = QEL_ERR_NOT_SUPPORTED;
    }
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_PTP, "PTP: timer command %u not prepared in the PHYs (model %u), not triggered: %d",
                  (unsigned)cmd, hw->phy_model, ret);
        return ret;
    }
    qel_reg_write32(hw, QEL_PTP_TMR_TRIGGER_REG, QEL_PTP_TMR_TRIGGER_EXEC);
    (void)qel_reg_read32(hw, QEL_DEV_STATUS_REG);
    return QEL_SUCCESS;
}

/* ---------------------------------------------------------------- loads */

static void qel_ptp_src_time(struct qel_hw *hw, uint8_t t, uint64_t time)
{
    qel_reg_write32(hw, QEL_PTP_SHADOW_TIME_L0(t), 0);
    qel_reg_write32(hw, QEL_PTP_SHADOW_TIME_L(t), (uint32_t)time);
    qel_reg_write32(hw, QEL_PTP_SHADOW_TIME_H(t), (uint32_t)(time >> 32));
}

static void qel_ptp_src_adj(struct qel_hw *hw, uint8_t t, uint64_t value)
{
    qel_reg_write32(hw, QEL_PTP_SHADOW_ADJ_L(t), (uint32_t)value);
    qel_reg_write32(hw, QEL_PTP_SHADOW_ADJ_H(t), (uint32_t)(value >> 32));
}

/* The PHYs' shadow time: ns, the low 32 bits of a time or an adjustment,
 * with a zero fraction. */
static int qel_ptp_phy_time(struct qel_hw *hw, uint32_t ns)
{
    const uint8_t t = qel_ptp_owned(hw);
    uint8_t port;
    size_t i;
    int ret;

    if (hw->phy_model == QEL_PTP_PHY_MODEL_1) {
        ret = qel_ptp_phy_write(hw, QEL_PTP_PHY_SHTIME_L0(t), 0);
        if (ret == QEL_SUCCESS) {
            ret = qel_ptp_phy_write(hw, QEL_PTP_PHY_SHTIME_L(t), ns);
        }
        return ret;
    }
    for (port = 0; port < QEL_PTP_PORTS; ++port) {
        for (i = 0; i < 2u; ++i) {
            ret = qel_ptp_port_write_64(hw, port, qel_ptp_port_shtime[i], (uint64_t)ns << 32);
            if (ret != QEL_SUCCESS) {
                return ret;
            }
        }
    }
    return QEL_SUCCESS;
}

/* The PHY part and the trigger of a load or an adjustment whose source
 * shadow registers are written. */
static int qel_ptp_finish(struct qel_hw *hw, uint32_t phy_ns, enum qel_ptp_cmd cmd)
{
    int ret;

    if (!qel_ptp_known_model(hw)) {
        qel_debug(hw, QEL_DBG_PTP, "PTP: PHY model %u unknown", hw->phy_model);
        return QEL_ERR_NOT_SUPPORTED;
    }
    ret = qel_ptp_phy_time(hw, phy_ns);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    return qel_ptp_tmr_cmd(hw, cmd);
}

int qel_ptp_init_time(struct qel_hw *hw, uint64_t time)
{
    qel_ptp_src_time(hw, qel_ptp_owned(hw), time);
    return qel_ptp_finish(hw, (uint32_t)time, QEL_PTP_INIT_TIME);
}

int qel_ptp_write_incval(struct qel_hw *hw, uint64_t incval)
{
    const uint8_t t = qel_ptp_owned(hw);
    uint8_t port;
    int ret = QEL_SUCCESS;

    qel_ptp_src_adj(hw, t, incval);
    if (hw->phy_model == QEL_PTP_PHY_MODEL_1) {
        ret = qel_ptp_phy_write(hw, QEL_PTP_PHY_SHINC_L(t), (uint32_t)incval);
        if (ret == QEL_SUCCESS) {
            ret = qel_ptp_phy_write(hw, QEL_PTP_PHY_SHINC_H(t), (uint32_t)(incval >> 32));
        }
    } else if (hw->phy_model == QEL_PTP_PHY_MODEL_2) {
        for (port = 0; port < QEL_PTP_PORTS && ret == QEL_SUCCESS; ++port) {
            ret = qel_ptp_port_write_40(hw, port, QEL_PTP_PORT_INCVAL, incval);
        }
    } else {
        qel_debug(hw, QEL_DBG_PTP, "PTP: PHY model %u unknown", hw->phy_model);
        return QEL_ERR_NOT_SUPPORTED;
    }
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    return qel_ptp_tmr_cmd(hw, QEL_PTP_INIT_INCVAL);
}

/* The source timer takes the adjustment as signed 64-bit nanoseconds. */
static uint64_t qel_ptp_adj_word(int32_t adj)
{
    return (uint64_t)(int64_t)adj;
}

int qel_ptp_adj_time(struct qel_hw *hw, int32_t adj)
{
    qel_ptp_src_adj(hw, qel_ptp_owned(hw), qel_ptp_adj_word(adj));
    return qel_ptp_finish(hw, (uint32_t)adj, QEL_PTP_ADJ_TIME);
}

int qel_ptp_adj_time_at(struct qel_hw *hw, uint64_t at_time, int32_t adj)
{
    const uint8_t t = qel_ptp_owned(hw);

    qel_ptp_src_time(hw, t, at_time);
    qel_ptp_src_adj(hw, t, qel_ptp_adj_word(adj));
    return qel_ptp_finish(hw, (uint32_t)adj, QEL_PTP_ADJ_TIME_AT_TIME);
}

/* ---------------------------------------------------------------- PHY timer and timestamps */

int qel_ptp_enable_phy_timer(struct qel_hw *hw)
{
    if (hw->phy_model == QEL_PTP_PHY_MODEL_1) {
        return qel_ptp_phy_write(hw, QEL_PTP_PHY_TMR_ENA(qel_ptp_owned(hw)), 1u);
    }
    if (hw->phy_model == QEL_PTP_PHY_MODEL_2) {
        qel_debug(hw, QEL_DBG_PTP, "PTP: the ports of PHY model 2 have no timer enable");
        return QEL_SUCCESS;
    }
    qel_debug(hw, QEL_DBG_PTP, "PTP: PHY model %u unknown", hw->phy_model);
    return QEL_ERR_NOT_SUPPORTED;
}

int qel_ptp_read_phy_tstamp(struct qel_hw *hw, uint8_t block_or_quad, uint8_t index, uint64_t *value)
{
    uint32_t low;
    uint32_t high;
    int ret;

    if (value == NULL) {
        return QEL_ERR_MISSING;
    }
    if (hw->phy_model == QEL_PTP_PHY_MODEL_1) {
        ret = qel_ptp_phy_read(hw, QEL_PTP_PHY_TSTAMP(block_or_quad, index), &low);
        if (ret == QEL_SUCCESS) {
            ret = qel_ptp_phy_read(hw, QEL_PTP_PHY_TSTAMP(block_or_quad, index) + 4u, &high);
        }
        if (ret == QEL_SUCCESS) {
            *value = ((uint64_t)high << 32) | low;
        }
        return ret;
    }
    if (hw->phy_model == QEL_PTP_PHY_MODEL_2) {
        ret = qel_ptp_quad_read(hw, block_or_quad, (uint16_t)QEL_PTP_QUAD_TSTAMP_L(index), &low);
        if (ret == QEL_SUCCESS) {
            ret = qel_ptp_quad_read(hw, block_or_quad, (uint16_t)QEL_PTP_QUAD_TSTAMP_H(index), &high);
        }
        if (ret == QEL_SUCCESS) {
            *value = ((uint64_t)high << 8) | (low & 0xFFu);
        }
        return ret;
    }
    qel_debug(hw, QEL_DBG_PTP, "PTP: PHY model %u unknown", hw->phy_model);
    return QEL_ERR_NOT_SUPPORTED;
}
