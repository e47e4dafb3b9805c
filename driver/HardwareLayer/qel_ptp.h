/*
 * PTP timer hardware: the timer semaphore, loading a time or an increment
 * value and adjusting the time in the source timer and in the PHYs
 * together, the timer commands and their trigger, the PHY registers of both
 * PHY models (reached by sideband messages) and the PHYs' captured
 * timestamps.
 *
 * A load or an adjustment writes the source timer's shadow registers of the
 * owned timer (t), the PHYs' shadow registers, prepares the same command in
 * the source timer (for the associated timer, a) and in the PHYs, and
 * triggers them all at once.
 */
#ifndef QEL_PTP_H
#define QEL_PTP_H

#include "Products/qel_osdep.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;

/* Source-timer registers (BAR 0), t the timer index. */
#define QEL_PTP_TMR_CMD_REG 0x00088810u /* bits 7:0 code, bits 15:8 timer index */
#define QEL_PTP_TMR_CMD_INDEX_SHIFT 8u
#define QEL_PTP_TMR_TRIGGER_REG 0x00088814u
#define QEL_PTP_TMR_TRIGGER_EXEC 3u /* source timer and PHYs together */
#define QEL_PTP_SEM_REG(pf) (0x00088880u + 4u * (uint32_t)(pf))
#define QEL_PTP_SEM_BUSY 0x1u
#define QEL_PTP_SHADOW_TIME_L0(t) (0x000888E0u + 4u * (uint32_t)(t))
#define QEL_PTP_SHADOW_TIME_L(t) (0x000888E8u + 4u * (uint32_t)(t))
#define QEL_PTP_SHADOW_TIME_H(t) (0x000888F0u + 4u * (uint32_t)(t))
#define QEL_PTP_SHADOW_ADJ_L(t) (0x00088908u + 4u * (uint32_t)(t))
#define QEL_PTP_SHADOW_ADJ_H(t) (0x00088910u + 4u * (uint32_t)(t))

/* The semaphore: this many reads, this far apart (a wait after each busy read). */
#define QEL_PTP_SEM_TRIES 5u
#define QEL_PTP_SEM_WAIT_MS 10u

/* PHY models. */
#define QEL_PTP_PHY_MODEL_1 1u /* one PHY for the device (MAC type 2) */
#define QEL_PTP_PHY_MODEL_2 2u /* two quads of four ports */

/* Model-1 PHY registers, sideband destination 2. */
#define QEL_PTP_PHY_DEST 2u
#define QEL_PTP_PHY_TMR_CMD 0x03000344u                      /* low byte: the code */
#define QEL_PTP_PHY_TMR_ENA(t) (0x03000348u + 4u * (uint32_t)(t))
#define QEL_PTP_PHY_SHTIME_L0(t) (0x03000368u + 0x20u * (uint32_t)(t))
#define QEL_PTP_PHY_SHTIME_L(t) (0x0300036Cu + 0x20u * (uint32_t)(t))
#define QEL_PTP_PHY_SHINC_L(t) (0x03000378u + 0x20u * (uint32_t)(t))
#define QEL_PTP_PHY_SHINC_H(t) (0x0300037Cu + 0x20u * (uint32_t)(t))
#define QEL_PTP_PHY_TSTAMP(block, index) (0x03090000u + 8u * (0x200u * (uint32_t)(block) + (uint32_t)(index)))

/* Model-2 ports and quads. */
#define QEL_PTP_PORTS 8u /* ports the loads and commands reach */
#define QEL_PTP_QUADS 2u
#define QEL_PTP_PORTS_PER_DEST 8u
#define QEL_PTP_PORT_LOW_BASE 0x00080000u  /* + 0x2000 x c, c below 4 */
#define QEL_PTP_PORT_HIGH_BASE 0x0010E000u /* - 0x2000 x c, c of 4 or more */
#define QEL_PTP_PORT_STRIDE 0x2000u
#define QEL_PTP_QUAD_BASE 0x00094000u /* + 0x80000 x quad */
#define QEL_PTP_QUAD_STRIDE 0x80000u
#define QEL_PTP_PORT_INCVAL 0x410u  /* 40 bits */
#define QEL_PTP_PORT_CMD_TX 0x448u
#define QEL_PTP_PORT_SHTIME_TX 0x44Cu /* 64 bits */
#define QEL_PTP_PORT_CMD_RX 0x468u
#define QEL_PTP_PORT_SHTIME_RX 0x46Cu /* 64 bits */
#define QEL_PTP_PORT_CMD_CODE_MASK 0xFu
#define QEL_PTP_PORT_CMD_TMR_SHIFT 3u
#define QEL_PTP_QUAD_TSTAMP_L(index) (0xA00u + 8u * (uint32_t)(index)) /* bits 7:0 */
#define QEL_PTP_QUAD_TSTAMP_H(index) (0xA04u + 8u * (uint32_t)(index))

/* Timer commands. */
enum qel_ptp_cmd {
    QEL_PTP_INIT_TIME = 0,
    QEL_PTP_INIT_INCVAL = 1,
    QEL_PTP_ADJ_TIME = 2,
    QEL_PTP_ADJ_TIME_AT_TIME = 3,
    QEL_PTP_READ_TIME = 4,
};

/* phy_model = 1 for MAC type 2, else 2. */
int qel_ptp_init_phy_model(struct qel_hw *hw);

/* True when the PF's timer semaphore was taken (at most five reads, a
 * 10-ms wait after each busy one); qel_ptp_sem_release gives it back. */
bool qel_ptp_sem_acquire(struct qel_hw *hw);
void qel_ptp_sem_release(struct qel_hw *hw);

/* Loads a time (nanoseconds) or an increment value (32.32 ns per tick)
 * into the source timer and the PHYs and triggers them; -4 for a PHY model
 * other than 1 or 2. */
int qel_ptp_init_time(struct qel_hw *hw, uint64_t time);
int qel_ptp_write_incval(struct qel_hw *hw, uint64_t incval);
/* Adds adj nanoseconds to the source timer and the PHYs, at once or when
 * the source timer reaches at_time. */
int qel_ptp_adj_time(struct qel_hw *hw, int32_t adj);
int qel_ptp_adj_time_at(struct qel_hw *hw, uint64_t at_time, int32_t adj);
/* Prepares command cmd in the source timer and the PHYs and triggers it; a
 * command outside the table is -1 and touches nothing; a PHY failure is
 * returned and nothing is triggered. */
int qel_ptp_tmr_cmd(struct qel_hw *hw, enum qel_ptp_cmd cmd);

/* Model 1: enables PHY timer t; model 2 has nothing to enable. */
int qel_ptp_enable_phy_timer(struct qel_hw *hw);
/* A captured PHY timestamp: model 1 the 64-bit capture of (block, index),
 * model 2 the 40-bit one of (quad, index). value is written on success only. */
int qel_ptp_read_phy_tstamp(struct qel_hw *hw, uint8_t block_or_quad, uint8_t index, uint64_t *value);

/* Register access, model 1 and model 2 (port, quad, register pairs). */
int qel_ptp_phy_read(struct qel_hw *hw, uint32_t addr, uint32_t *value);
int qel_ptp_phy_write(struct qel_hw *hw, uint32_t addr, uint32_t value);
int qel_ptp_port_read(struct qel_hw *hw, uint8_t port, uint16_t offset, uint32_t *value);
int qel_ptp_port_write(struct qel_hw *hw, uint8_t port, uint16_t offset, uint32_t value);
int qel_ptp_quad_read(struct qel_hw *hw, uint8_t quad, uint16_t offset, uint32_t *value);
/* -1 for a low offset outside the register pairs of its width. */
int qel_ptp_port_write_40(struct qel_hw *hw, uint8_t port, uint16_t low_offset, uint64_t value);
int qel_ptp_port_write_64(struct qel_hw *hw, uint8_t port, uint16_t low_offset, uint64_t value);

#ifdef __cplusplus
}
#endif

#endif /* QEL_PTP_H */
