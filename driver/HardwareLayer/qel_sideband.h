/*
 * Sideband messages: register reads and writes of other agents of the
 * device (the PHYs of the PTP timer), carried in the buffer of a control
 * queue command on the admin queue or, on MAC type 3, on the sideband queue.
 */
#ifndef QEL_SIDEBAND_H
#define QEL_SIDEBAND_H

#include "Products/qel_osdep.h"
#include "qel_ctrlq.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;

/* Command opcode: the firmware reads the message from the buffer. */
#define QEL_AQC_SIDEBAND_MSG 0x0C00u

/* Message lengths (descriptor parameter bytes 0-1). */
#define QEL_SB_MSG_LEN_READ 12u
#define QEL_SB_MSG_LEN_WRITE 16u

/* Message opcodes, flags and byte enables. */
#define QEL_SB_OP_READ 0u
#define QEL_SB_OP_WRITE 1u
#define QEL_SB_MSG_FLAGS 0x40u
#define QEL_SB_BYTE_ENABLES 0x0Fu

/* Where a read's answer carries the data, and so the bytes it must return. */
#define QEL_SB_ANSWER_DATA 4u
#define QEL_SB_ANSWER_MIN_LEN 8u

/* The 16-byte message, little-endian, as the firmware reads it. */
struct qel_sideband_msg {
    uint8_t dest_dev;
    uint8_t src_dev;
    uint8_t opcode;
    uint8_t flags;
    uint8_t be;
    uint8_t func;
    uint8_t addr_low[2];  /* address bits 15:0 */
    uint8_t addr_high[4]; /* address bits 31:16 */
    uint8_t data[4];      /* write only */
};
QEL_STATIC_ASSERT(sizeof(struct qel_sideband_msg) == 16, "sideband message is 16 bytes");

/* One register access: destination, opcode, address and data; a successful
 * read leaves the register's value in data. */
struct qel_sideband_rw_req {
    uint8_t dest_dev;
    uint8_t opcode;
    uint16_t addr_low;
    uint32_t addr_high;
    uint32_t data;
};

/* Sends one message (the locked send when take_lock is set; otherwise the
 * caller holds the queue's send lock). -1 for an opcode other than read or
 * write, -5 without a request; a read whose answer does not return its data
 * bytes is -100 and leaves data as it was. */
int qel_sideband_rw_reg(struct qel_hw *hw, struct qel_sideband_rw_req *req, bool take_lock);

#ifdef __cplusplus
}
#endif

#endif /* QEL_SIDEBAND_H */
