/*
 * RSS key and lookup-table commands: the hash key of a VSI (0x0B02) and a
 * lookup table of a VSI, of the PF or of one of the device's global tables
 * (0x0B03), always addressed to a VSI.
 */
#ifndef QEL_RSS_H
#define QEL_RSS_H

#include "Products/qel_osdep.h"
#include "qel_ctrlq.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;

#define QEL_AQC_SET_RSS_KEY 0x0B02u
#define QEL_AQC_SET_RSS_LUT 0x0B03u

/* The key buffer: the 40-byte hash key and 12 further bytes (sent as zero). */
#define QEL_RSS_KEY_LEN 40u
#define QEL_RSS_EXTENDED_KEY_LEN 12u
#define QEL_RSS_KEY_BUF_LEN (QEL_RSS_KEY_LEN + QEL_RSS_EXTENDED_KEY_LEN)

/* Parameter word 0: the hardware VSI number (bits 9:0) and its valid bit. */
#define QEL_RSS_VSI_NUM_MASK 0x03FFu
#define QEL_RSS_VSI_VALID 0x8000u

/* Lookup-table types and the flags of parameter word 1. */
#define QEL_RSS_LUT_TYPE_VSI 0u
#define QEL_RSS_LUT_TYPE_PF 1u
#define QEL_RSS_LUT_TYPE_GLOBAL 2u
#define QEL_RSS_LUT_TYPE_MASK 0x3u
#define QEL_RSS_LUT_SIZE_512_FLAG 0x04u
#define QEL_RSS_LUT_SIZE_2K_FLAG 0x08u
#define QEL_RSS_LUT_GLOBAL_ID_SHIFT 4u
#define QEL_RSS_LUT_GLOBAL_ID_MASK 0xFu

/* Table sizes in entries. */
#define QEL_RSS_LUT_SIZE_128 128u
#define QEL_RSS_LUT_SIZE_512 512u
#define QEL_RSS_LUT_SIZE_2K 2048u

/* A lookup-table request. */
struct qel_rss_lut_params {
    uint16_t vsi_handle;
    uint16_t lut_size; /* entries, one byte each */
    uint8_t lut_type;
    uint8_t *lut;
    uint8_t global_lut_id;
};

int qel_aq_rss_key_op(struct qel_hw *hw, uint16_t vsi_num, const uint8_t *key, struct qel_ctrlq_cmd_details *cd);
int qel_aq_rss_lut_op(struct qel_hw *hw, uint16_t vsi_num, uint16_t flags, uint8_t *lut, uint16_t lut_size,
                      struct qel_ctrlq_cmd_details *cd);
int qel_set_rss_key(struct qel_hw *hw, uint16_t vsi_handle, const uint8_t *key);
int qel_set_rss_lut(struct qel_hw *hw, struct qel_rss_lut_params *params);

#ifdef __cplusplus
}
#endif

#endif /* QEL_RSS_H */
