/*
 * Switch VSI contexts.
 */
#include "qel_switch.h"

#include "qel_hw.h"

struct qel_vsi_ctx *qel_get_vsi_ctx(struct qel_hw *hw, uint16_t vsi_handle)
{
    if (hw == NULL || vsi_handle >= QEL_NUM_VSI_HANDLES) {
        return NULL;
    }
    return hw->vsi_ctx[vsi_handle];
}

bool qel_is_vsi_valid(struct qel_hw *hw, uint16_t vsi_handle)
{
    return qel_get_vsi_ctx(hw, vsi_handle) != NULL;
}

uint16_t qel_get_hw_vsi_num(struct qel_hw *hw, uint16_t vsi_handle)
{
    const struct qel_vsi_ctx *ctx = qel_get_vsi_ctx(hw, vsi_handle);
    return ctx != NULL ? (uint16_t)(ctx->vsi_number & QEL_HW_VSI_NUM_MASK) : 0u;
}

void qel_drop_vsi_ctx(struct qel_hw *hw, uint16_t vsi_handle)
{
    struct qel_vsi_ctx *ctx = qel_get_vsi_ctx(hw, vsi_handle);
    if (ctx != NULL) {
        qel_mem_free(hw, ctx);
        hw->vsi_ctx[vsi_handle] = NULL;
    }
}

void qel_clear_all_vsi_ctx(struct qel_hw *hw)
{
    uint16_t i;
    for (i = 0; i < QEL_NUM_VSI_HANDLES; i++) {
        qel_drop_vsi_ctx(hw, i);
    }
}
