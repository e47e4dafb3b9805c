/*
 * Switch VSI contexts and switch configuration.
 */
#include "qel_switch.h"

#include "qel_common.h"
#include "qel_hw.h"

/* ---------------------------------------------------------------- VSI commands */

static void qel_vsi_number_param(struct qel_ctrlq_desc *desc, uint16_t vsi_number)
{
    /* Cuts the number to its ten bits and sets bit 15 to mark it valid: VSI 5 goes out as 0x8005.
       Without the mask, stray upper bits of vsi_number would land among the flag bits. */
    qel_put_le16(&desc->params[0], (uint16_t)((vsi_number & QEL_HW_VSI_NUM_MASK) | QEL_VSI_NUM_VALID));
}

static void qel_vsi_counts(struct qel_vsi_ctx *ctx, const struct qel_ctrlq_desc *desc)
{
    /* Has to run after a successful send: until the answer comes back, bytes 4 to 7 hold what the
       request put there, in the add command the VF number and the VSI type. */
    ctx->vsis_used = qel_get_le16(&desc->params[4]);
    ctx->vsis_free = qel_get_le16(&desc->params[6]);
}

/* Builds the add command from ctx and takes the VSI number and the counts from the answer.
   Whatever number ctx held before is replaced on success, also when the caller asked for that
   number itself. */
int qel_aq_vsi_create(struct qel_hw *hw, struct qel_vsi_ctx *ctx)
{
    struct qel_ctrlq_desc desc;
    uint8_t props[QEL_VSI_PROPERTIES_SIZE];
    int ret;

    if (hw == NULL || ctx == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_ADD_VSI);
    /* With number_from_pool set, neither a number nor the valid bit is written here, and ctx
       learns its number from the answer below. */
    if (!ctx->number_from_pool) {
        qel_vsi_number_param(&desc, ctx->vsi_number);
    }
    desc.params[4] = ctx->vf_number;
    qel_put_le16(&desc.params[6], (uint16_t)(ctx->vsi_type & 0x3u));
    desc.flags |= QEL_DESC_FLAG_RD;
    /* The send gets a local copy, so ctx->properties stays as the caller filled it, whatever
       happens to the command's buffer. */
    qel_memcpy(props, ctx->properties, sizeof(props));
    ret = qel_aq_send_with_retry(hw, &desc, props, (uint16_t)sizeof(props), NULL);
    if (ret == QEL_SUCCESS) {
        /* The answer's number is cut to ten bits again, so no flag bit gets into the saved number:
           0x8005 is stored as 5. */
        ctx->vsi_number = (uint16_t)(qel_get_le16(&desc.params[0]) & QEL_HW_VSI_NUM_MASK);
        qel_vsi_counts(ctx, &desc);
    }
    return ret;
}

/* Sends the whole properties block for the VSI that ctx->vsi_number names. The valid-sections
   field inside the block decides what the firmware applies, so the caller has to mark the sections
   it changed. */
int qel_aq_vsi_modify(struct qel_hw *hw, struct qel_vsi_ctx *ctx)
{
    struct qel_ctrlq_desc desc;
    uint8_t props[QEL_VSI_PROPERTIES_SIZE];
    int ret;

    if (hw == NULL || ctx == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_UPDATE_VSI);
    qel_vsi_number_param(&desc, ctx->vsi_number);
    desc.flags |= QEL_DESC_FLAG_RD;
    qel_memcpy(props, ctx->properties, sizeof(props));
    ret = qel_aq_send_with_retry(hw, &desc, props, (uint16_t)sizeof(props), NULL);
    if (ret == QEL_SUCCESS) {
        qel_vsi_counts(ctx, &desc);
    }
    return ret;
}

int qel_aq_vsi_query(struct qel_hw *hw, struct qel_vsi_ctx *ctx)
{
    struct qel_ctrlq_desc desc;
    /* The answer lands here first and is copied to ctx after a success, which is how a failed
       query leaves ctx untouched. */
    uint8_t props[QEL_VSI_PROPERTIES_SIZE];
    int ret;

    if (hw == NULL || ctx == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_GET_VSI);
    qel_vsi_number_param(&desc, ctx->vsi_number);
    ret = qel_aq_send_for_answer(hw, &desc, props, (uint16_t)sizeof(props), (uint16_t)sizeof(props), NULL);
    if (ret == QEL_SUCCESS) {
        ctx->vsi_number = (uint16_t)(qel_get_le16(&desc.params[0]) & QEL_HW_VSI_NUM_MASK);
        ctx->vf_number = desc.params[2];
        qel_vsi_counts(ctx, &desc);
        qel_memcpy(ctx->properties, props, sizeof(props));
    }
    return ret;
}

/* Frees the VSI in the firmware and refreshes the counts in ctx. The saved context of a handle is
   not dropped here; qel_free_vsi does that. */
int qel_aq_vsi_release(struct qel_hw *hw, struct qel_vsi_ctx *ctx, bool keep_allocation)
{
    struct qel_ctrlq_desc desc;
    int ret;

    if (hw == NULL || ctx == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_FREE_VSI);
    qel_vsi_number_param(&desc, ctx->vsi_number);
    if (keep_allocation) {
        qel_put_le16(&desc.params[2], QEL_VSI_FREE_KEEP_ALLOC);
    }
    ret = qel_aq_send_with_retry(hw, &desc, NULL, 0, NULL);
    if (ret == QEL_SUCCESS) {
        qel_vsi_counts(ctx, &desc);
    }
    return ret;
}

/* ---------------------------------------------------------------- VSI handles */

int qel_add_vsi(struct qel_hw *hw, uint16_t vsi_handle, struct qel_vsi_ctx *ctx)
{
    struct qel_vsi_ctx *saved;
    int ret;

    if (hw == NULL || ctx == NULL || vsi_handle >= QEL_NUM_VSI_HANDLES) {
        return QEL_ERR_PARAM;
    }
    /* The firmware comes first because both paths below need the number it answers: the one that
       refreshes a saved context and the one that stores a new one. */
    ret = qel_aq_vsi_create(hw, ctx);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_SW, "add VSI handle %u failed: %d", vsi_handle, ret);
        return ret;
    }
    saved = hw->vsi_ctx[vsi_handle];
    if (saved != NULL) {
        /* Re-added (after a reset): the saved context keeps its scheduler
         * and queue-context state; only the VSI number is new. */
        saved->vsi_number = ctx->vsi_number;
        return QEL_SUCCESS;
    }
    /* A plain copy of the record: pointers in ctx are taken over as they are and freed later by
       qel_drop_vsi_ctx. The caller therefore leaves them null or gives up what they point to. */
    saved = (struct qel_vsi_ctx *)qel_mem_dup(hw, ctx, sizeof(*ctx));
    if (saved == NULL) {
        /* The release writes new counts into the context it is given; a second copy keeps them out
           of the caller's ctx. */
        struct qel_vsi_ctx undo = *ctx;
        int undo_ret = qel_aq_vsi_release(hw, &undo, false);
        qel_debug(hw, QEL_DBG_SW, "add VSI handle %u: no memory for its context; VSI %u freed again: %d",
                  vsi_handle, ctx->vsi_number, undo_ret);
        return QEL_ERR_NO_MEMORY;
    }
    hw->vsi_ctx[vsi_handle] = saved;
    return QEL_SUCCESS;
}

int qel_update_vsi(struct qel_hw *hw, uint16_t vsi_handle, struct qel_vsi_ctx *ctx)
{
    /* Validity is tested first because qel_get_hw_vsi_num answers 0 for an unknown handle, and 0
       would then be sent as a real VSI number. */
    if (ctx == NULL || !qel_is_vsi_valid(hw, vsi_handle)) {
        return QEL_ERR_PARAM;
    }
    /* The number comes from the handle's saved context, so whatever the caller left in
       ctx->vsi_number is overwritten. */
    ctx->vsi_number = qel_get_hw_vsi_num(hw, vsi_handle);
    return qel_aq_vsi_modify(hw, ctx);
}

/* Frees the VSI behind a handle and, once the firmware agreed, its saved context. On failure the
   context stays, so the handle remains valid and the call can be repeated. If ctx is the saved
   context itself, it is gone after a success. */
int qel_free_vsi(struct qel_hw *hw, uint16_t vsi_handle, struct qel_vsi_ctx *ctx, bool keep_allocation)
{
    int ret;

    if (ctx == NULL || !qel_is_vsi_valid(hw, vsi_handle)) {
        return QEL_ERR_PARAM;
    }
    ctx->vsi_number = qel_get_hw_vsi_num(hw, vsi_handle);
    ret = qel_aq_vsi_release(hw, ctx, keep_allocation);
    if (ret == QEL_SUCCESS) {
        qel_drop_vsi_ctx(hw, vsi_handle);
    } else {
        qel_debug(hw, QEL_DBG_SW, "free VSI handle %u failed: %d", vsi_handle, ret);
    }
    return ret;
}

/* The range check for handles sits here, and the lookups below go through it. Null means a missing
   hw, a handle beyond the table or a handle without a VSI. */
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

/* Returns 0 for a handle without a VSI, which cannot be told from VSI number 0; a caller that
   cares asks qel_is_vsi_valid first. */
uint16_t qel_get_hw_vsi_num(struct qel_hw *hw, uint16_t vsi_handle)
{
    const struct qel_vsi_ctx *ctx = qel_get_vsi_ctx(hw, vsi_handle);
    return ctx != NULL ? (uint16_t)(ctx->vsi_number & QEL_HW_VSI_NUM_MASK) : 0u;
}

/* Frees the queue arrays before the context that holds their pointers, then empties the slot so
   that the handle reads as invalid. A handle without a context is left alone, so a second call
   does no harm. */
void qel_drop_vsi_ctx(struct qel_hw *hw, uint16_t vsi_handle)
{
    struct qel_vsi_ctx *ctx = qel_get_vsi_ctx(hw, vsi_handle);
    uint32_t tc;

    if (ctx == NULL) {
        return;
    }
    for (tc = 0; tc < QEL_VSI_TC_COUNT; tc++) {
        qel_mem_free(hw, ctx->lan_queues[tc]);
        qel_mem_free(hw, ctx->rdma_qsets[tc]);
    }
    qel_mem_free(hw, ctx);
    hw->vsi_ctx[vsi_handle] = NULL;
}

void qel_clear_all_vsi_ctx(struct qel_hw *hw)
{
    uint16_t i;
    for (i = 0; i < QEL_NUM_VSI_HANDLES; i++) {
        qel_drop_vsi_ctx(hw, i);
    }
}

/* ---------------------------------------------------------------- switch configuration */

int qel_aq_read_switch_config(struct qel_hw *hw, void *buf, uint16_t size, uint16_t *next_element,
                              uint16_t *num_elements)
{
    struct qel_ctrlq_desc desc;
    uint16_t count;
    int ret;

    if (hw == NULL || buf == NULL || next_element == NULL || num_elements == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_GET_SW_CFG);
    /* Bytes 2 and 3 carry the element to start at on the way out and the element to go on with on
       the way back. */
    qel_put_le16(&desc.params[2], *next_element);
    ret = qel_aq_send_for_answer(hw, &desc, buf, size, 0, NULL);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    *next_element = qel_get_le16(&desc.params[2]);
    count = qel_get_le16(&desc.params[4]);
    /* The count is the firmware's: never walk beyond the elements it
     * answered (no more than the buffer holds). */
    if ((uint32_t)count * QEL_SW_CFG_ELEM_SIZE > desc.datalen) {
        qel_debug(hw, QEL_DBG_SW, "switch configuration answers %u elements in %u bytes", count, desc.datalen);
        /* Keeps the whole elements that fit the answer: a count of 400 in 1200 bytes would need
           2400 bytes and becomes 200. */
        count = (uint16_t)(desc.datalen / QEL_SW_CFG_ELEM_SIZE);
    }
    *num_elements = count;
    return QEL_SUCCESS;
}

/* Walks the switch configuration answer by answer, up to 341 six-byte elements in the 2048-byte
   buffer, and fills port_info from the physical port it names. Elements of other types are passed
   over. An answer that names no port is a success and leaves port_info unchanged. */
int qel_get_initial_sw_cfg(struct qel_hw *hw)
{
    struct qel_port_info *pi;
    uint8_t *buf;
    uint16_t next = 0;
    uint16_t ports = 0;
    int ret = QEL_SUCCESS;

    if (hw == NULL || hw->port_info == NULL) {
        return QEL_ERR_PARAM;
    }
    pi = hw->port_info;
    buf = (uint8_t *)qel_mem_alloc(hw, QEL_SW_CFG_BUF_SIZE);
    if (buf == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    /* The walk starts at element 0, and a next element of 0 in the answer ends it, so the test has
       to follow the command. */
    do {
        /* The command overwrites next, so the element asked for is kept to check below that the
           walk advances. */
        const uint16_t asked = next;
        uint16_t count = 0;
        uint16_t i;

        ret = qel_aq_read_switch_config(hw, buf, (uint16_t)QEL_SW_CFG_BUF_SIZE, &next, &count);
        if (ret != QEL_SUCCESS) {
            break;
        }
        /* The walk moves forward or ends: a next element that does not lie
         * beyond the one asked for would never end it. */
        if (next != 0 && next <= asked) {
            qel_debug(hw, QEL_DBG_SW, "switch configuration: next element %u after %u", next, asked);
            ret = QEL_ERR_OUT_OF_RANGE;
            break;
        }
        for (i = 0; i < count && ret == QEL_SUCCESS; i++) {
            const uint8_t *elem = &buf[(uint32_t)i * QEL_SW_CFG_ELEM_SIZE];
            const uint16_t number = qel_get_le16(&elem[0]);
            /* The top two bits are the type and the rest is the number: 0x4003 is virtual port 3,
               and 0x0003 is physical port 3. */
            const uint16_t type = (uint16_t)(number >> QEL_SW_CFG_ELEM_TYPE_SHIFT);
            const uint16_t func = qel_get_le16(&elem[4]);

            if (type != QEL_SW_CFG_ELEM_TYPE_PHYS_PORT && type != QEL_SW_CFG_ELEM_TYPE_VIRT_PORT) {
                continue;
            }
            /* Physical and virtual ports share this count, which also runs across answers, so a
               second port of either kind ends the walk with an error. */
            if (ports != 0) {
                qel_debug(hw, QEL_DBG_SW, "switch configuration names more than one port");
                ret = QEL_ERR_CFG;
                break;
            }
            if (type == QEL_SW_CFG_ELEM_TYPE_PHYS_PORT) {
                pi->logical_port = (uint8_t)(number & 0xFFu);
                pi->switch_id = qel_get_le16(&elem[2]);
                pi->function_number = (uint16_t)(func & QEL_SW_CFG_FUNC_NUM_MASK);
                pi->function_is_vf = (uint8_t)((func & QEL_SW_CFG_FUNC_IS_VF) != 0 ? 1u : 0u);
                /* A port starts without default VSIs in either direction. */
                pi->default_tx_vsi = QEL_DFLT_VSI_INVALID;
                pi->default_rx_vsi = QEL_DFLT_VSI_INVALID;
            } else {
                qel_debug(hw, QEL_DBG_SW, "switch configuration: virtual port %u", number & 0x3FFFu);
            }
            ports++;
        }
    } while (ret == QEL_SUCCESS && next != 0);
    /* Errors inside the walk leave by break and arrive here, so the buffer is freed on those paths
       too. */
    qel_mem_free(hw, buf);
    return ret;
}

/* Reads the resource allocation table into the caller's buffer, which must hold at least 1280
   bytes, or 128 entries. num_entries may be null when the caller wants the entries alone. */
int qel_aq_get_res_alloc(struct qel_hw *hw, uint16_t *num_entries, void *buf, uint16_t size)
{
    struct qel_ctrlq_desc desc;
    uint16_t count;
    int ret;

    if (buf == NULL) {
        return QEL_ERR_MISSING;
    }
    if (size < QEL_RES_ALLOC_MIN_BUF) {
        return QEL_ERR_BAD_SIZE;
    }
    if (hw == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_GET_RES_ALLOC);
    ret = qel_aq_send_for_answer(hw, &desc, buf, size, 0, NULL);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    count = qel_get_le16(&desc.params[0]);
    /* Bounded by the entries answered (no more than the buffer holds). */
    if ((uint32_t)count * QEL_RES_ALLOC_ENTRY_SIZE > desc.datalen) {
        qel_debug(hw, QEL_DBG_SW, "resource allocation answers %u entries in %u bytes", count, desc.datalen);
        /* A count of 200 in a 1280-byte answer would need 2000 bytes and is cut to 128 entries. */
        count = (uint16_t)(desc.datalen / QEL_RES_ALLOC_ENTRY_SIZE);
    }
    if (num_entries != NULL) {
        *num_entries = count;
    }
    return QEL_SUCCESS;
}

/* ---------------------------------------------------------------- switch id */

int qel_alloc_sw(struct qel_hw *hw, bool with_counter, bool shared, uint16_t *switch_id, uint16_t *counter_id)
{
    /* Worked out once, so that allocating the id and giving it back name the same resource type:
       7, or 0x87 when shared. */
    const uint16_t type = (uint16_t)(QEL_SW_RES_SWID | (shared ? QEL_SW_RES_SHARED : 0u));
    uint16_t id = 0;
    int ret;

    if (switch_id == NULL || (with_counter && counter_id == NULL)) {
        return QEL_ERR_PARAM;
    }
    ret = qel_alloc_hw_res(hw, type, 1, false, &id);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_SW, "switch id not allocated: %d", ret);
        return ret;
    }
    *switch_id = id;
    /* The switch id has been written to the caller by now, so the caller may use it only after a
       success of the whole call. */
    if (with_counter) {
        ret = qel_alloc_hw_res(hw, QEL_SW_RES_COUNTER, 1, false, &id);
        if (ret != QEL_SUCCESS) {
            /* Nothing half-done: the switch id goes back. */
            qel_debug(hw, QEL_DBG_SW, "switch counter not allocated: %d; switch id %u freed again: %d", ret,
                      *switch_id, qel_free_hw_res(hw, type, 1, switch_id));
            return ret;
        }
        *counter_id = id;
    }
    return QEL_SUCCESS;
}

/* Tries both frees, even when the first one failed, so one stuck resource does not hold back the
   other. If both fail, the counter's error is the one returned and the switch id's is found in the
   debug output. */
int qel_free_sw(struct qel_hw *hw, uint16_t switch_id, uint16_t counter_id)
{
    int sw_ret = qel_free_hw_res(hw, QEL_SW_RES_SWID, 1, &switch_id);
    int cnt_ret;

    if (sw_ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_SW, "switch id %u not freed: %d", switch_id, sw_ret);
    }
    cnt_ret = qel_free_hw_res(hw, QEL_SW_RES_COUNTER, 1, &counter_id);
    if (cnt_ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_SW, "switch counter %u not freed: %d", counter_id, cnt_ret);
        return cnt_ret;
    }
    return sw_ret;
}
