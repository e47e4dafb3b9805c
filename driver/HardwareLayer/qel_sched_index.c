/*
 * The index of the scheduler mirror by node id: an open-addressed table of
 * node pointers in pool memory, kept with the tree (every node the tree
 * holds is in it, and no other), so that finding a node by its id costs
 * the same however large the tree grows. It doubles while it is more than
 * half full, up to QEL_SCHED_INDEX_MAX_SLOTS.
 */
#include "qel_sched.h"

#include "qel_hw.h"
#include "qel_sched_priv.h"

#define QEL_SCHED_INDEX_MIN_BITS 6u

struct qel_sched_index {
    uint32_t bits;
    uint32_t count;
    uint32_t next_seq;
    struct qel_sched_node **slots;
};

static uint32_t qel_sched_index_home(const struct qel_sched_index *index, uint32_t teid)
{
    return (uint32_t)(teid * 0x9E3779B1u) >> (32u - index->bits);
}

static uint32_t qel_sched_index_mask(const struct qel_sched_index *index)
{
    return (1u << index->bits) - 1u;
}

static void qel_sched_index_place(struct qel_sched_index *index, struct qel_sched_node *node)
{
    uint32_t i = qel_sched_index_home(index, node->element.node_teid);

    while (index->slots[i] != NULL) {
        i = (i + 1u) & qel_sched_index_mask(index);
    }
    index->slots[i] = node;
}

int qel_sched_index_create(struct qel_port_info *pi)
{
    struct qel_hw *hw = pi->hw;
    struct qel_sched_index *index;

    qel_sched_index_destroy(pi);
    index = (struct qel_sched_index *)qel_mem_alloc(hw, sizeof(*index));
    if (index == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    index->bits = QEL_SCHED_INDEX_MIN_BITS;
    index->slots = (struct qel_sched_node **)qel_mem_calloc(hw, 1u << index->bits, sizeof(*index->slots));
    if (index->slots == NULL) {
        qel_mem_free(hw, index);
        return QEL_ERR_NO_MEMORY;
    }
    pi->sched_index = index;
    return QEL_SUCCESS;
}

void qel_sched_index_destroy(struct qel_port_info *pi)
{
    if (pi->sched_index == NULL) {
        return;
    }
    qel_mem_free(pi->hw, pi->sched_index->slots);
    qel_mem_free(pi->hw, pi->sched_index);
    pi->sched_index = NULL;
}

int qel_sched_index_insert(struct qel_port_info *pi, struct qel_sched_node *node)
{
    struct qel_sched_index *index = pi->sched_index;

    if (index == NULL) {
        return QEL_SUCCESS; /* a tree without an index is searched */
    }
    if (2u * (index->count + 1u) > (1u << index->bits)) {
        const uint32_t old_slots = 1u << index->bits;
        struct qel_sched_node **old = index->slots;
        struct qel_sched_node **grown;
        uint32_t i;

        if (2u * old_slots > QEL_SCHED_INDEX_MAX_SLOTS) {
            qel_debug(pi->hw, QEL_DBG_SCHED, "the mirror holds %u nodes, no more", index->count);
            return QEL_ERR_NO_MEMORY;
        }
        grown = (struct qel_sched_node **)qel_mem_calloc(pi->hw, 2u * old_slots, sizeof(*grown));
        if (grown == NULL) {
            return QEL_ERR_NO_MEMORY;
        }
        index->slots = grown;
        index->bits++;
        for (i = 0; i < old_slots; i++) {
            if (old[i] != NULL) {
                qel_sched_index_place(index, old[i]);
            }
        }
        qel_mem_free(pi->hw, old);
    }
    qel_sched_index_place(index, node);
    index->count++;
    return QEL_SUCCESS;
}

void qel_sched_index_remove(struct qel_port_info *pi, const struct qel_sched_node *node)
{
    struct qel_sched_index *index = pi->sched_index;
    uint32_t mask;
    uint32_t i;
    uint32_t j;

    if (index == NULL) {
        return;
    }
    mask = qel_sched_index_mask(index);
    i = qel_sched_index_home(index, node->element.node_teid);
    while (index->slots[i] != node) {
        if (index->slots[i] == NULL) {
            return; /* not in the index */
        }
        i = (i + 1u) & mask;
    }
    /* Close the gap: a later entry of the run whose home is not between
     * the gap and itself moves into the gap. */
    for (j = (i + 1u) & mask; index->slots[j] != NULL; j = (j + 1u) & mask) {
        const uint32_t home = qel_sched_index_home(index, index->slots[j]->element.node_teid);
        if (((j - home) & mask) >= ((j - i) & mask)) {
            index->slots[i] = index->slots[j];
            i = j;
        }
    }
    index->slots[i] = NULL;
    index->count--;
}

struct qel_sched_node *qel_sched_lookup(struct qel_port_info *pi, uint32_t teid)
{
    const struct qel_sched_index *index;
    uint32_t i;

    if (pi == NULL) {
        return NULL;
    }
    index = pi->sched_index;
    if (index == NULL) {
        return qel_sched_find_node(pi->sched_root, teid);
    }
    for (i = qel_sched_index_home(index, teid); index->slots[i] != NULL; i = (i + 1u) & qel_sched_index_mask(index)) {
        if (index->slots[i]->element.node_teid == teid) {
            return index->slots[i];
        }
    }
    return NULL;
}

uint32_t qel_sched_index_next_seq(struct qel_port_info *pi)
{
    return pi->sched_index != NULL ? ++pi->sched_index->next_seq : 0u;
}
