/*
 * Control-queue engine: the admin, mailbox and sideband queues of a
 * physical function, each a send ring and a receive ring of 32-byte
 * descriptors in DMA memory.
 */
#ifndef QEL_CTRLQ_H
#define QEL_CTRLQ_H

#include "Products/qel_osdep.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;

/* Queue types. */
#define QEL_CTRLQ_ADMIN 1u
#define QEL_CTRLQ_MAILBOX 2u
#define QEL_CTRLQ_SIDEBAND 3u

/* Descriptor flags. */
#define QEL_DESC_FLAG_DONE 0x0001u  /* set by the firmware in a completed descriptor */
#define QEL_DESC_FLAG_COMPLETE 0x0002u /* set by the firmware in a completed descriptor */
#define QEL_DESC_FLAG_ERROR 0x0004u /* received descriptor flagged as an error */
#define QEL_DESC_FLAG_LARGE_BUF 0x0200u  /* attached buffer larger than 512 bytes */
#define QEL_DESC_FLAG_RD 0x0400u  /* the firmware reads the buffer */
#define QEL_DESC_FLAG_BUF 0x1000u /* a buffer is attached */
#define QEL_DESC_FLAG_DRIVER 0x2000u  /* set in every command the driver prepares */

/* Largest buffer that does not need QEL_DESC_FLAG_LARGE_BUF. */
#define QEL_CTRLQ_LARGE_BUF 512u

/* Firmware return value of a busy answer. */
#define QEL_FW_RC_BUSY 12u

/* Head polls of a send (100 us each): one second. */
#define QEL_CTRLQ_CMD_TIMEOUT 10000u
#define QEL_CTRLQ_POLL_US 100u

/* Firmware API version this driver is written for: major 1, minors 3 to 7.
 * A newer major is refused; anything else is traced and accepted. */
#define QEL_FW_API_VER_MAJOR 1u
#define QEL_FW_API_VER_MINOR_MIN 3u
#define QEL_FW_API_VER_MINOR_MAX 7u

/* The admin queue's bring-up retries a firmware critical error this many
 * times, this far apart. */
#define QEL_CTRLQ_CRIT_RETRIES 10u
#define QEL_CTRLQ_CRIT_RETRY_MS 100u

/* Register masks. */
#define QEL_CTRLQ_LEN_MASK 0x3FFu
#define QEL_CTRLQ_LEN_ENABLE 0x80000000u
#define QEL_CTRLQ_LEN_CRIT 0x40000000u
#define QEL_CTRLQ_LEN_OVERFLOW 0x20000000u /* error bits inspected by the owner */
#define QEL_CTRLQ_LEN_VF_ERROR 0x10000000u
#define QEL_CTRLQ_HEAD_MASK 0x3FFu

/* Register sets: admin. */
#define QEL_ADMIN_SQ_BASE_LO 0x00080000u
#define QEL_ADMIN_SQ_BASE_HI 0x00080100u
#define QEL_ADMIN_SQ_LEN 0x00080200u
#define QEL_ADMIN_SQ_HEAD 0x00080300u
#define QEL_ADMIN_SQ_TAIL 0x00080400u
#define QEL_ADMIN_RQ_BASE_LO 0x00080080u
#define QEL_ADMIN_RQ_BASE_HI 0x00080180u
#define QEL_ADMIN_RQ_LEN 0x00080280u
#define QEL_ADMIN_RQ_HEAD 0x00080380u
#define QEL_ADMIN_RQ_TAIL 0x00080480u
/* Mailbox, PF. */
#define QEL_MBX_SQ_BASE_LO 0x0022E100u
#define QEL_MBX_SQ_BASE_HI 0x0022E180u
#define QEL_MBX_SQ_LEN 0x0022E200u
#define QEL_MBX_SQ_HEAD 0x0022E280u
#define QEL_MBX_SQ_TAIL 0x0022E300u
#define QEL_MBX_RQ_BASE_LO 0x0022E380u
#define QEL_MBX_RQ_BASE_HI 0x0022E400u
#define QEL_MBX_RQ_LEN 0x0022E480u
#define QEL_MBX_RQ_HEAD 0x0022E500u
#define QEL_MBX_RQ_TAIL 0x0022E580u
/* Mailbox, VF register set. */
#define QEL_VF_MBX_SQ_BASE_LO 0x7C00u
#define QEL_VF_MBX_SQ_BASE_HI 0x7800u
#define QEL_VF_MBX_SQ_LEN 0x6800u
#define QEL_VF_MBX_SQ_HEAD 0x6400u
#define QEL_VF_MBX_SQ_TAIL 0x8400u
#define QEL_VF_MBX_RQ_BASE_LO 0x6C00u
#define QEL_VF_MBX_RQ_BASE_HI 0x6000u
#define QEL_VF_MBX_RQ_LEN 0x8000u
#define QEL_VF_MBX_RQ_HEAD 0x7400u
#define QEL_VF_MBX_RQ_TAIL 0x7000u
/* Sideband. */
#define QEL_SB_SQ_BASE_LO 0x0022FC00u
#define QEL_SB_SQ_BASE_HI 0x0022FC80u
#define QEL_SB_SQ_LEN 0x0022FD00u
#define QEL_SB_SQ_HEAD 0x0022FD80u
#define QEL_SB_SQ_TAIL 0x0022FE00u
#define QEL_SB_RQ_BASE_LO 0x0022FE80u
#define QEL_SB_RQ_BASE_HI 0x0022FF00u
#define QEL_SB_RQ_LEN 0x0022FF80u
#define QEL_SB_RQ_HEAD 0x00230000u
#define QEL_SB_RQ_TAIL 0x00230080u

/* The 32-byte descriptor of all three queues, little-endian in memory. The
 * parameters are accessed bytewise (qel_get_le16 and friends). */
struct qel_ctrlq_desc {
    uint16_t flags;
    uint16_t opcode;
    uint16_t datalen;
    uint16_t retval;
    uint32_t cookie_high;
    uint32_t cookie_low;
    uint8_t params[16]; /* bytes 8-11 buffer address high, 12-15 low */
};

/* Offsets of the buffer address within params. */
#define QEL_DESC_ADDR_HIGH 8u
#define QEL_DESC_ADDR_LOW 12u

/* A record a caller may pass with a command; copied whole into the slot's
 * details entry. When writeback is not null, the completed descriptor is copied
 * there as well. */
struct qel_ctrlq_cmd_details {
    uint32_t cookie;
    uint32_t flags;
    uint8_t reserved[16];
    struct qel_ctrlq_desc *writeback;
};

/* One ring. */
struct qel_ctrlq_ring {
    struct qel_dma_mem *buf_table;             /* buffer table: one per slot */
    struct qel_dma_mem desc_mem;               /* the ring of descriptors */
    struct qel_ctrlq_cmd_details *cmd_details; /* send ring only */
    struct qel_dma_mem *slot_bufs;             /* slot buffers (same table) */
    uint16_t count;                            /* ring size; 0 = not set up */
    uint16_t next_to_fill;                     /* send: next slot to use; receive: head at the last receive */
    uint16_t next_to_clean;                    /* send: oldest slot not reclaimed; receive: next slot to take */
    uint32_t head_reg;                         /* register offsets of the ring */
    uint32_t tail_reg;
    uint32_t len_reg;
    uint32_t base_hi_reg;
    uint32_t base_lo_reg;
    uint32_t len_mask;
    uint32_t enable_mask;
    uint32_t crit_mask;
    uint32_t head_mask;
    uint8_t head_fault; /* receive: a head beyond the ring was traced (once per fault) */
};

/* One control queue. */
struct qel_ctrlq_info {
    uint32_t type;
    struct qel_ctrlq_ring rq;
    struct qel_ctrlq_ring sq;
    uint32_t cmd_timeout;
    uint16_t rq_entries;
    uint16_t sq_entries;
    uint16_t rq_buf_size;
    uint16_t sq_buf_size;
    uint32_t sq_last_status;
    struct qel_lock sq_lock;
    struct qel_lock rq_lock;
};

/* What a receive hands back. */
struct qel_ctrlq_event {
    struct qel_ctrlq_desc desc;
    uint16_t msg_len;
    uint16_t buf_len;
    uint8_t *msg_buf;
};

void qel_prepare_direct_desc(struct qel_ctrlq_desc *desc, uint16_t opcode);

void qel_adminq_init_regs(struct qel_hw *hw);
void qel_mbx_init_regs(struct qel_hw *hw);
void qel_sb_init_regs(struct qel_hw *hw);

int qel_init_ctrlq(struct qel_hw *hw, uint32_t type);
int qel_init_all_ctrlq(struct qel_hw *hw);
int qel_ctrlq_create_all(struct qel_hw *hw);
void qel_shutdown_ctrlq(struct qel_hw *hw, uint32_t type);
void qel_shutdown_all_ctrlq(struct qel_hw *hw);
void qel_ctrlq_destroy_all(struct qel_hw *hw);

/* Ring teardowns return -16 and leave the ring alone when its lock cannot be had. */
int qel_init_sq(struct qel_hw *hw, struct qel_ctrlq_info *cq);
int qel_init_rq(struct qel_hw *hw, struct qel_ctrlq_info *cq);
int qel_shutdown_sq(struct qel_hw *hw, struct qel_ctrlq_info *cq);
int qel_shutdown_rq(struct qel_hw *hw, struct qel_ctrlq_info *cq);

/* Sends one command and busy-polls its completion (up to cmd_timeout polls
 * of 100 us, also at DISPATCH_LEVEL); the descriptor holds the answer
 * afterwards. The locked form takes the send lock first and returns -16
 * without sending when the lock cannot be had within its budget. */
int qel_ctrlq_send_locked(struct qel_hw *hw, struct qel_ctrlq_info *cq, struct qel_ctrlq_desc *desc, void *buf,
                          uint16_t buf_size, struct qel_ctrlq_cmd_details *cd);
int qel_ctrlq_send(struct qel_hw *hw, struct qel_ctrlq_info *cq, struct qel_ctrlq_desc *desc, void *buf,
                   uint16_t buf_size, struct qel_ctrlq_cmd_details *cd);
/* Takes the next event off the receive ring (-103 when there is none, -16
 * when the receive lock cannot be had); copies at most the smaller of the
 * caller's buffer and the slot's buffer, whatever data length the firmware
 * wrote (-100 when it claims more than the slot holds). A receive head at or
 * beyond the ring is a firmware fault: no event is read, pending is 0, the
 * fault is traced once and -104 returned until the head is back in range
 * (recovery is left to hang detection and reset). */
int qel_ctrlq_receive_event(struct qel_hw *hw, struct qel_ctrlq_info *cq, struct qel_ctrlq_event *e,
                            uint16_t *pending);
uint16_t qel_ctrlq_reclaim_sq(struct qel_hw *hw, struct qel_ctrlq_info *cq);
bool qel_ctrlq_sq_alive(struct qel_hw *hw, struct qel_ctrlq_info *cq);
void qel_dump_ctrlq_desc(struct qel_hw *hw, const struct qel_ctrlq_desc *desc, const void *buf, uint16_t buf_len);

#ifdef __cplusplus
}
#endif

#endif /* QEL_CTRLQ_H */
