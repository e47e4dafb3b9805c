/*
 * Switch VSI contexts: the saved context of each of the 768 VSI handles,
 * kept by the switch after a VSI was added.
 *
 * This header is C11 and C++ compatible.
 */
#ifndef QEL_SWITCH_H
#define QEL_SWITCH_H

#include "Products/qel_osdep.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;

#define QEL_VSI_PROPERTIES_SIZE 128u
#define QEL_HW_VSI_NUM_MASK 0x3FFu

/* The saved context of one VSI: the firmware's VSI number, the device's
 * VSI counts, the VSI type and its properties block. (The scheduler and
 * queue-context parts of the record come with the scheduler.) */
struct qel_vsi_ctx {
    uint16_t vsi_number;
    uint16_t vsis_used;
    uint16_t vsis_free;
    uint16_t vsi_type;
    uint8_t properties[QEL_VSI_PROPERTIES_SIZE];
};

struct qel_vsi_ctx *qel_get_vsi_ctx(struct qel_hw *hw, uint16_t vsi_handle);
bool qel_is_vsi_valid(struct qel_hw *hw, uint16_t vsi_handle);
uint16_t qel_get_hw_vsi_num(struct qel_hw *hw, uint16_t vsi_handle);
void qel_drop_vsi_ctx(struct qel_hw *hw, uint16_t vsi_handle);
void qel_clear_all_vsi_ctx(struct qel_hw *hw);

#ifdef __cplusplus
}
#endif

#endif /* QEL_SWITCH_H */
