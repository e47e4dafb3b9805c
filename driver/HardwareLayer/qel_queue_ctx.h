/*
 * Hardware queue contexts: the packing of a context record into the
 * little-endian bit layout of the hardware by a table of fields, and the
 * three layouts the driver writes: the transmit queue context (carried in
 * the add-transmit-queues command), the receive queue context (8 registers
 * per queue) and the transmit completion-queue context (22 registers per
 * completion queue).
 *
 * This header is C11 and C++ compatible.
 */
#ifndef QEL_QUEUE_CTX_H
#define QEL_QUEUE_CTX_H

#include "Products/qel_osdep.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;

/* One row of a packing table: `width` bits of the source field at
 * `offset` (of `size` bytes: 1, 2, 4 or 8) go to bits lsb .. lsb + width - 1
 * of the hardware context. A row of width 0 ends the table. */
struct qel_ctx_row {
    uint16_t offset;
    uint16_t size;
    uint16_t width;
    uint16_t lsb;
};

#define QEL_CTX_ROW(type, field, width, lsb) \
    { (uint16_t)offsetof(type, field), (uint16_t)sizeof(((type *)0)->field), (uint16_t)(width), (uint16_t)(lsb) }
#define QEL_CTX_END { 0, 0, 0, 0 }

/* Packs source into dest by the table; every bit of dest outside the rows
 * is kept. 0, -5 for a missing pointer, or -6 for a row whose source size is not 1, 2, 4 or 8 (the
 * rows before it are packed). A row wider than its source is skipped. */
int qel_pack_ctx(struct qel_hw *hw, const void *source, uint8_t *dest, const struct qel_ctx_row *table);

/* ------------------------------------------------------------------ transmit queue context */

#define QEL_TXQ_CTX_SIZE 22u
#define QEL_TXQ_MAX_DESC 4096u
/* Ring base addresses are kept in 128-byte units. */
#define QEL_CTX_BASE_SHIFT 7u
#define QEL_CTX_BASE_ROUND 127u

/* Function type of the queue's VSI (vmvf_type). */
#define QEL_TXQ_FUNC_VF 0u
#define QEL_TXQ_FUNC_VMQ 1u
#define QEL_TXQ_FUNC_PF 2u

/* The transmit queue context record; the fields named by bit position
 * carry what the hardware defines there (the queue code writes them). */
struct qel_txq_ctx {
    uint64_t base;       /* ring address in 128-byte units */
    uint8_t port_num;    /* the port's logical port */
    uint16_t tc;         /* the queue's traffic class */
    uint8_t pf_num;
    uint16_t vmvf_num;   /* VF number (vf_base_id + index) for a VF's queue */
    uint8_t vmvf_type;   /* QEL_TXQ_FUNC_* */
    uint16_t src_vsi;    /* hardware number of the queue's VSI */
    uint8_t tsyn_ena;    /* transmit timestamps */
    uint8_t flag_91;
    uint8_t flag_92;
    uint16_t field_93;
    uint8_t cmpq_ena;    /* completions go to a completion queue */
    uint8_t flag_102;
    uint8_t flag_103;
    uint8_t flag_104;
    uint16_t cmpq_id;
    uint16_t field_114;
    uint8_t flag_128;
    uint8_t field_129;
    uint32_t qlen;       /* descriptors, at most QEL_TXQ_MAX_DESC */
    uint8_t field_148;
    uint8_t flag_152;
    uint16_t q_index;    /* the queue-pair number of the queue in the PF */
    uint8_t flag_164;
    uint8_t flag_165;
    uint8_t field_166;
    uint8_t field_168;
    uint8_t field_171;   /* its row is wider than the field and never packed */
};

extern const struct qel_ctx_row qel_txq_ctx_table[];

/* ------------------------------------------------------------------ receive queue context */

#define QEL_RXQ_CTX_SIZE 32u
#define QEL_RXQ_CTX_WORDS 8u
#define QEL_RXQ_MAX_QUEUES 2048u
#define QEL_RXQ_MAX_DESC 4096u
/* Word i of queue q: QEL_RXQ_CTX_REG(i, q). */
#define QEL_RXQ_CTX_BASE 0x00280000u
#define QEL_RXQ_CTX_WORD_STRIDE 0x2000u
#define QEL_RXQ_CTX_REG(i, q) (QEL_RXQ_CTX_BASE + QEL_RXQ_CTX_WORD_STRIDE * (uint32_t)(i) + 4u * (uint32_t)(q))

/* Header split modes. */
#define QEL_RXQ_HSPLIT_NONE 0u
#define QEL_RXQ_HSPLIT_1 1u
#define QEL_RXQ_HSPLIT_2 2u
#define QEL_RXQ_HSPLIT_4 4u
#define QEL_RXQ_HSPLIT_8 8u

struct qel_rxq_ctx {
    uint16_t field_0;
    uint16_t field_13;
    uint64_t base;        /* ring address in 128-byte units */
    uint16_t qlen;        /* descriptors, at most QEL_RXQ_MAX_DESC */
    uint16_t dbuf;        /* data buffer size in 128-byte units */
    uint16_t hbuf;        /* header buffer size */
    uint8_t dtype;        /* descriptor type */
    uint8_t dsize;        /* 1: 32-byte descriptors */
    uint8_t flag_117;
    uint8_t flag_119;
    uint8_t hsplit_mode;  /* QEL_RXQ_HSPLIT_* */
    uint8_t field_124;
    uint8_t flag_127;
    uint32_t rxmax;       /* largest receive frame */
    uint8_t flag_193;
    uint8_t flag_194;
    uint8_t flag_195;
    uint8_t flag_196;
    uint16_t field_198;
    uint8_t flag_201;     /* set by qel_write_rxq_ctx */
};

extern const struct qel_ctx_row qel_rxq_ctx_table[];

/* Sets the record's last field, packs it and writes the queue's 8 words in
 * order. -5 for a missing source, -1 for a queue above 2047 (nothing is
 * written then), -6 from the packing (nothing is written). */
int qel_write_rxq_ctx(struct qel_hw *hw, struct qel_rxq_ctx *source, uint32_t q);
/* Writes 0 to the queue's 8 words; -1 for a queue above 2047. */
int qel_clear_rxq_ctx(struct qel_hw *hw, uint32_t q);

/* ------------------------------------------------------------------ completion-queue context */

#define QEL_CQ_CTX_SIZE 88u
#define QEL_CQ_CTX_WORDS 22u
#define QEL_CQ_MAX_QUEUES 512u
#define QEL_CQ_CTX_BASE 0x000F0800u
#define QEL_CQ_CTX_WORD_STRIDE 0x800u
#define QEL_CQ_CTX_REG(i, q) (QEL_CQ_CTX_BASE + QEL_CQ_CTX_WORD_STRIDE * (uint32_t)(i) + 4u * (uint32_t)(q))
#define QEL_CQ_FUNC_PF 2u
#define QEL_CQ_CTX_ZERO_AREA 64u

struct qel_cq_ctx {
    uint64_t base;       /* ring address */
    uint32_t len;        /* ring length */
    uint8_t flag_96;
    uint32_t field_97;
    uint8_t field_128;
    uint16_t field_131;
    uint8_t func_type;   /* QEL_CQ_FUNC_PF */
    uint8_t flag_160;
    uint8_t field_161;
    /* Bits 192-703 of the context: zero, and not packed. */
    uint8_t zero[QEL_CQ_CTX_ZERO_AREA];
};

extern const struct qel_ctx_row qel_cq_ctx_table[];

/* Packs the record and writes the completion queue's 22 words in order. -5
 * for a missing source, -1 for a queue above 511 (nothing is written), -6
 * from the packing. */
int qel_write_cq_ctx(struct qel_hw *hw, const struct qel_cq_ctx *source, uint32_t q);

#ifdef __cplusplus
}
#endif

#endif /* QEL_QUEUE_CTX_H */
