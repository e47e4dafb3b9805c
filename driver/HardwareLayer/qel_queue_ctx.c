/*
 * Hardware queue contexts: packing by field table, and the receive and
 * completion-queue context registers.
 */
#include "qel_queue_ctx.h"

#include "qel_hw.h"

const struct qel_ctx_row qel_txq_ctx_table[] = {
    QEL_CTX_ROW(struct qel_txq_ctx, base, 57, 0),
    QEL_CTX_ROW(struct qel_txq_ctx, port_num, 3, 57),
    QEL_CTX_ROW(struct qel_txq_ctx, tc, 5, 60),
    QEL_CTX_ROW(struct qel_txq_ctx, pf_num, 3, 65),
    QEL_CTX_ROW(struct qel_txq_ctx, vmvf_num, 10, 68),
    QEL_CTX_ROW(struct qel_txq_ctx, vmvf_type, 2, 78),
    QEL_CTX_ROW(struct qel_txq_ctx, src_vsi, 10, 80),
    QEL_CTX_ROW(struct qel_txq_ctx, tsyn_ena, 1, 90),
    QEL_CTX_ROW(struct qel_txq_ctx, flag_91, 1, 91),
    QEL_CTX_ROW(struct qel_txq_ctx, flag_92, 1, 92),
    QEL_CTX_ROW(struct qel_txq_ctx, field_93, 8, 93),
    QEL_CTX_ROW(struct qel_txq_ctx, cmpq_ena, 1, 101),
    QEL_CTX_ROW(struct qel_txq_ctx, flag_102, 1, 102),
    QEL_CTX_ROW(struct qel_txq_ctx, flag_103, 1, 103),
    QEL_CTX_ROW(struct qel_txq_ctx, flag_104, 1, 104),
    QEL_CTX_ROW(struct qel_txq_ctx, cmpq_id, 9, 105),
    QEL_CTX_ROW(struct qel_txq_ctx, field_114, 14, 114),
    QEL_CTX_ROW(struct qel_txq_ctx, flag_128, 1, 128),
    QEL_CTX_ROW(struct qel_txq_ctx, field_129, 6, 129),
    QEL_CTX_ROW(struct qel_txq_ctx, qlen, 13, 135),
    QEL_CTX_ROW(struct qel_txq_ctx, field_148, 4, 148),
    QEL_CTX_ROW(struct qel_txq_ctx, flag_152, 1, 152),
    QEL_CTX_ROW(struct qel_txq_ctx, q_index, 11, 153),
    QEL_CTX_ROW(struct qel_txq_ctx, flag_164, 1, 164),
    QEL_CTX_ROW(struct qel_txq_ctx, flag_165, 1, 165),
    QEL_CTX_ROW(struct qel_txq_ctx, field_166, 2, 166),
    QEL_CTX_ROW(struct qel_txq_ctx, field_168, 3, 168),
    QEL_CTX_ROW(struct qel_txq_ctx, field_171, 122, 171),
    QEL_CTX_END,
};

const struct qel_ctx_row qel_rxq_ctx_table[] = {
    QEL_CTX_ROW(struct qel_rxq_ctx, field_0, 13, 0),
    QEL_CTX_ROW(struct qel_rxq_ctx, field_13, 8, 13),
    QEL_CTX_ROW(struct qel_rxq_ctx, base, 57, 32),
    QEL_CTX_ROW(struct qel_rxq_ctx, qlen, 13, 89),
    QEL_CTX_ROW(struct qel_rxq_ctx, dbuf, 7, 102),
    QEL_CTX_ROW(struct qel_rxq_ctx, hbuf, 5, 109),
    QEL_CTX_ROW(struct qel_rxq_ctx, dtype, 2, 114),
    QEL_CTX_ROW(struct qel_rxq_ctx, dsize, 1, 116),
    QEL_CTX_ROW(struct qel_rxq_ctx, flag_117, 1, 117),
    QEL_CTX_ROW(struct qel_rxq_ctx, flag_119, 1, 119),
    QEL_CTX_ROW(struct qel_rxq_ctx, hsplit_mode, 4, 120),
    QEL_CTX_ROW(struct qel_rxq_ctx, field_124, 2, 124),
    QEL_CTX_ROW(struct qel_rxq_ctx, flag_127, 1, 127),
    QEL_CTX_ROW(struct qel_rxq_ctx, rxmax, 14, 174),
    QEL_CTX_ROW(struct qel_rxq_ctx, flag_193, 1, 193),
    QEL_CTX_ROW(struct qel_rxq_ctx, flag_194, 1, 194),
    QEL_CTX_ROW(struct qel_rxq_ctx, flag_195, 1, 195),
    QEL_CTX_ROW(struct qel_rxq_ctx, flag_196, 1, 196),
    QEL_CTX_ROW(struct qel_rxq_ctx, field_198, 3, 198),
    QEL_CTX_ROW(struct qel_rxq_ctx, flag_201, 1, 201),
    QEL_CTX_END,
};

const struct qel_ctx_row qel_cq_ctx_table[] = {
    QEL_CTX_ROW(struct qel_cq_ctx, base, 57, 0),
    QEL_CTX_ROW(struct qel_cq_ctx, len, 18, 64),
    QEL_CTX_ROW(struct qel_cq_ctx, flag_96, 1, 96),
    QEL_CTX_ROW(struct qel_cq_ctx, field_97, 22, 97),
    QEL_CTX_ROW(struct qel_cq_ctx, field_128, 3, 128),
    QEL_CTX_ROW(struct qel_cq_ctx, field_131, 10, 131),
    QEL_CTX_ROW(struct qel_cq_ctx, func_type, 2, 141),
    QEL_CTX_ROW(struct qel_cq_ctx, flag_160, 1, 160),
    QEL_CTX_ROW(struct qel_cq_ctx, field_161, 8, 161),
    QEL_CTX_END,
};

static uint64_t qel_ctx_read_field(const uint8_t *field, uint16_t size)
{
    uint8_t b8;
    uint16_t b16;
    uint32_t b32;
    uint64_t b64;

    switch (size) {
    case 1:
        qel_memcpy(&b8, field, sizeof(b8));
        return b8;
    case 2:
        qel_memcpy(&b16, field, sizeof(b16));
        return b16;
    case 4:
        qel_memcpy(&b32, field, sizeof(b32));
        return b32;
    default:
        qel_memcpy(&b64, field, sizeof(b64));
        return b64;
    }
}

/* Stores the low `width` bits of value at bits lsb.. of the little-endian
 * context, keeping the other bits of the bytes it touches. */
static void qel_ctx_store_bits(uint8_t *dest, uint64_t value, uint32_t width, uint32_t lsb)
{
    while (width != 0) {
        const uint32_t byte = lsb / 8u;
        const uint32_t shift = lsb % 8u;
        const uint32_t take = width < 8u - shift ? width : 8u - shift;
        const uint8_t mask = (uint8_t)(((1u << take) - 1u) << shift);

        dest[byte] = (uint8_t)((dest[byte] & (uint8_t)~mask) | ((uint8_t)(value << shift) & mask));
        value >>= take;
        width -= take;
        lsb += take;
    }
}

int qel_pack_ctx(struct qel_hw *hw, const void *source, uint8_t *dest, const struct qel_ctx_row *table)
{
    const uint8_t *src = (const uint8_t *)source;
    const struct qel_ctx_row *row;

    if (source == NULL || dest == NULL || table == NULL) {
        return QEL_ERR_MISSING;
    }
    for (row = table; row->width != 0; ++row) {
        uint64_t value;

        if (row->size != 1 && row->size != 2 && row->size != 4 && row->size != 8) {
            qel_debug(hw, QEL_DBG_QCTX, "context row at bit %u: source size %u", row->lsb, row->size);
            return QEL_ERR_BAD_SIZE;
        }
        if (row->width > row->size * 8u) {
            qel_debug(hw, QEL_DBG_QCTX, "context row at bit %u: %u bits from a %u-byte field, skipped", row->lsb,
                      row->width, row->size);
            continue;
        }
        value = qel_ctx_read_field(src + row->offset, row->size);
        if (row->width < 64u) {
            value &= ((uint64_t)1 << row->width) - 1u;
        }
        qel_ctx_store_bits(dest, value, row->width, row->lsb);
    }
    return QEL_SUCCESS;
}

/* Writes the packed words of a context, in order. */
static void qel_write_ctx_words(struct qel_hw *hw, const uint8_t *packed, uint32_t words, uint32_t base,
                                uint32_t stride, uint32_t q)
{
    uint32_t i;
    for (i = 0; i < words; ++i) {
        const uint32_t reg = base + stride * i + 4u * q;
        const uint32_t value = qel_get_le32(&packed[4u * i]);
        qel_reg_write32(hw, reg, value);
        qel_debug(hw, QEL_DBG_QCTX, "queue %u context word %u: 0x%08x", q, i, value);
    }
}

int qel_write_rxq_ctx(struct qel_hw *hw, struct qel_rxq_ctx *source, uint32_t q)
{
    uint8_t packed[QEL_RXQ_CTX_SIZE];
    int ret;

    if (source == NULL) {
        return QEL_ERR_MISSING;
    }
    if (q >= QEL_RXQ_MAX_QUEUES) {
        return QEL_ERR_PARAM;
    }
    source->flag_201 = 1;
    qel_memset(packed, 0, sizeof(packed));
    ret = qel_pack_ctx(hw, source, packed, qel_rxq_ctx_table);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    qel_write_ctx_words(hw, packed, QEL_RXQ_CTX_WORDS, QEL_RXQ_CTX_BASE, QEL_RXQ_CTX_WORD_STRIDE, q);
    return QEL_SUCCESS;
}

int qel_clear_rxq_ctx(struct qel_hw *hw, uint32_t q)
{
    uint8_t zero[QEL_RXQ_CTX_SIZE];

    if (q >= QEL_RXQ_MAX_QUEUES) {
        return QEL_ERR_PARAM;
    }
    qel_memset(zero, 0, sizeof(zero));
    qel_write_ctx_words(hw, zero, QEL_RXQ_CTX_WORDS, QEL_RXQ_CTX_BASE, QEL_RXQ_CTX_WORD_STRIDE, q);
    return QEL_SUCCESS;
}

int qel_write_cq_ctx(struct qel_hw *hw, const struct qel_cq_ctx *source, uint32_t q)
{
    uint8_t packed[QEL_CQ_CTX_SIZE];
    int ret;

    if (source == NULL) {
        return QEL_ERR_MISSING;
    }
    if (q >= QEL_CQ_MAX_QUEUES) {
        return QEL_ERR_PARAM;
    }
    qel_memset(packed, 0, sizeof(packed));
    ret = qel_pack_ctx(hw, source, packed, qel_cq_ctx_table);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    qel_write_ctx_words(hw, packed, QEL_CQ_CTX_WORDS, QEL_CQ_CTX_BASE, QEL_CQ_CTX_WORD_STRIDE, q);
    return QEL_SUCCESS;
}
