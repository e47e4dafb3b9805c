/*
 * VSI groups: their records, their nodes in each traffic class, moving
 * VSIs between them, and their replay after a device reset.
 */
#include "qel_sched.h"

#include "qel_common.h"
#include "qel_hw.h"
#include "qel_sched_priv.h"
#include "qel_sched_rl.h"
#include "qel_switch.h"

/* Null links mean the head was not initialised yet, which is different from an empty list. Walking
   such a head would follow a null pointer. */
static bool qel_list_ready(const struct qel_list_head *head)
{
    return head->next != NULL && head->prev != NULL;
}

/* Frees the group's records only; its scheduler nodes must be dealt with before. List links are
   cast straight to their records here and in the walks below, so list_entry has to stay the first
   member of both record types. */
static void qel_sched_free_group(struct qel_hw *hw, struct qel_sched_group_info *grp)
{
    while (qel_list_ready(&grp->vsi_list) && !qel_list_empty(&grp->vsi_list)) {
        struct qel_list_head *e = grp->vsi_list.next;
        qel_list_del(e);
        qel_mem_free(hw, e);
    }
    qel_list_del(&grp->list_entry);
    qel_mem_free(hw, grp);
}

void qel_sched_free_groups(struct qel_hw *hw)
{
    if (hw == NULL || !qel_list_ready(&hw->vsi_group_list)) {
        return;
    }
    /* Each pass frees the first group. The loop ends because qel_sched_free_group unlinks the
       record before freeing it. */
    while (!qel_list_empty(&hw->vsi_group_list)) {
        qel_sched_free_group(hw, (struct qel_sched_group_info *)hw->vsi_group_list.next);
    }
}

/* ---------------------------------------------------------------- VSI groups */

struct qel_sched_group_info *qel_sched_find_group(struct qel_hw *hw, uint32_t group_id)
{
    struct qel_list_head *e;

    if (hw == NULL || !qel_list_ready(&hw->vsi_group_list)) {
        return NULL;
    }
    for (e = hw->vsi_group_list.next; e != &hw->vsi_group_list; e = e->next) {
        struct qel_sched_group_info *grp = (struct qel_sched_group_info *)e;
        if (grp->group_id == group_id) {
            return grp;
        }
    }
    return NULL;
}

/* The group's vsi_list must be initialised, which qel_sched_group_set_tcs does when it creates the
   record. */
static struct qel_sched_group_vsi *qel_sched_find_group_vsi(struct qel_sched_group_info *grp, uint16_t vsi_handle)
{
    struct qel_list_head *e;

    for (e = grp->vsi_list.next; e != &grp->vsi_list; e = e->next) {
        struct qel_sched_group_vsi *v = (struct qel_sched_group_vsi *)e;
        if (v->vsi_handle == vsi_handle) {
            return v;
        }
    }
    return NULL;
}

/* The group record that lists the VSI, and its entry there. */
static struct qel_sched_group_info *qel_sched_group_of_vsi(struct qel_hw *hw, uint16_t vsi_handle,
                                                           struct qel_sched_group_vsi **entry)
{
    struct qel_list_head *e;

    *entry = NULL;
    if (!qel_list_ready(&hw->vsi_group_list)) {
        return NULL;
    }
    /* The first match wins. A VSI moved in only some of its TCs is listed in two groups at once. */
    for (e = hw->vsi_group_list.next; e != &hw->vsi_group_list; e = e->next) {
        struct qel_sched_group_info *grp = (struct qel_sched_group_info *)e;
        *entry = qel_sched_find_group_vsi(grp, vsi_handle);
        if (*entry != NULL) {
            return grp;
        }
    }
    return NULL;
}

/* Drops the record alone and leaves the VSI's nodes where they are. A VSI without a group entry is
   no error. */
void qel_sched_drop_group_entry(struct qel_hw *hw, uint16_t vsi_handle)
{
    struct qel_sched_group_vsi *entry;

    if (qel_sched_group_of_vsi(hw, vsi_handle, &entry) != NULL) {
        qel_list_del(&entry->list_entry);
        qel_mem_free(hw, entry);
    }
}

/* A group has one node per TC, found by its id on the group layer of that TC's chain. Null covers
   both bad arguments and a group that has no node in the TC. */
struct qel_sched_node *qel_sched_get_group_node(struct qel_port_info *pi, struct qel_sched_node *tc_node,
                                                uint32_t group_id)
{
    struct qel_sched_node *node;

    if (pi == NULL || tc_node == NULL || tc_node->tc >= QEL_SCHED_MAX_TC) {
        return NULL;
    }
    for (node = pi->sib_head[tc_node->tc][qel_sched_get_group_layer(pi->hw)]; node != NULL; node = node->sibling) {
        if (node->group_id == group_id) {
            return node;
        }
    }
    return NULL;
}

/* Gives the group a node in one TC, creating nodes above it only where needed. The caller sets the
   bit in the group's tc_bitmap. */
static int qel_sched_group_add_tc(struct qel_port_info *pi, uint32_t group_id, uint8_t tc)
{
    struct qel_hw *hw = pi->hw;
    const uint8_t gl = qel_sched_get_group_layer(hw);
    uint16_t num[QEL_SCHED_MAX_LAYERS] = {0};
    struct qel_sched_node *tc_node = qel_sched_get_tc_node(pi, tc);
    struct qel_sched_node *gnode;
    int l;
    int ret;

    if (tc_node == NULL) {
        return QEL_ERR_CFG;
    }
    /* A node that already exists counts as success, so a repeated call does not create a second
       one. */
    if (qel_sched_get_group_node(pi, tc_node, group_id) != NULL) {
        return QEL_SUCCESS;
    }
    if (gl >= QEL_SCHED_MAX_LAYERS || hw->sw_entry_layer == 0) {
        return QEL_ERR_CFG;
    }
    num[gl] = 1;
    /* A layer between the entry layer and the group layer gets a new node only if all its nodes
       are full. With entry layer 2, group layer 4 and only layer 3 full, num is 0, 1 and 1 for
       layers 2, 3 and 4. If entry and group layer are the same, the loop does not run and the
       group node goes right under the TC node. */
    for (l = gl - 1; l >= hw->sw_entry_layer; l--) {
        if (!qel_sched_layer_has_room(pi, tc, (uint8_t)l)) {
            num[l] = 1;
        }
    }
    ret = qel_sched_add_path(pi, tc_node, tc_node, hw->sw_entry_layer, gl, num, QEL_SCHED_NODE_OWNER_LAN, &gnode);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    /* num[gl] is 1, so on success the path ends in the new group node and gnode is not null. */
    gnode->group_id = group_id;
    return QEL_SUCCESS;
}

/* Searches down to the VSI layer and no deeper, which bounds the recursion. Nodes between the
   group and the VSI layer do not count by themselves, so a group with only empty ones can still be
   removed. */
static bool qel_sched_has_vsi_below(const struct qel_sched_node *node, uint8_t vsil)
{
    uint16_t i;

    for (i = 0; i < node->child_count; i++) {
        const struct qel_sched_node *c = node->children[i];
        if (c->layer == vsil || (c->layer < vsil && qel_sched_has_vsi_below(c, vsil))) {
            return true;
        }
    }
    return false;
}

/* Takes the group out of one TC: its VSIs go to the default group, then its node is freed. With
   whole_group set, a VSI entry that has no TC left is freed as well; otherwise it stays, with its
   replay bitmap, for a later replay. */
static int qel_sched_group_remove_tc(struct qel_port_info *pi, struct qel_sched_group_info *grp, uint8_t tc,
                                     bool whole_group)
{
    struct qel_hw *hw = pi->hw;
    struct qel_sched_node *tc_node;
    struct qel_sched_node *gnode;
    struct qel_list_head *e;
    int ret;

    if ((grp->tc_bitmap & QEL_TC_BIT(tc)) == 0) {
        return QEL_SUCCESS;
    }
    e = grp->vsi_list.next;
    while (e != &grp->vsi_list) {
        struct qel_sched_group_vsi *v = (struct qel_sched_group_vsi *)e;
        /* Step on first, since v may be freed below. */
        e = e->next;
        if ((v->tc_bitmap & QEL_TC_BIT(tc)) == 0) {
            continue;
        }
        ret = qel_sched_move_node(pi, tc, QEL_SCHED_DFLT_GROUP_ID, v->vsi_handle);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
        /* The bit is cleared right after each move, so after a failure the entries show which VSIs
           have already left, and a second call goes on with the others. */
        v->tc_bitmap &= ~QEL_TC_BIT(tc);
        if (whole_group && v->tc_bitmap == 0) {
            qel_list_del(&v->list_entry);
            qel_mem_free(hw, v);
        }
    }
    tc_node = qel_sched_get_tc_node(pi, tc);
    if (tc_node == NULL) {
        return QEL_ERR_CFG;
    }
    gnode = qel_sched_get_group_node(pi, tc_node, grp->group_id);
    if (gnode == NULL) {
        return QEL_ERR_DOES_NOT_EXIST;
    }
    /* VSIs may sit below the node without an entry in this group. Freeing the node would take them
       along. */
    if (qel_sched_has_vsi_below(gnode, qel_sched_get_vsi_layer(hw))) {
        return QEL_ERR_IN_USE;
    }
    /* Climbs while the node is its parent's only child, so no empty chain is left behind. If a
       group node on layer 4 is the only child on layer 3, and the layer 2 node above has two
       children, the layer 3 node is freed and layer 2 stays. The climb stops below the TC node and
       does not pass the entry layer. */
    while (gnode->parent != NULL && gnode->parent->layer >= hw->sw_entry_layer &&
           gnode->parent->element.elem_type != QEL_SCHED_NODE_TC && gnode->parent->child_count == 1) {
        gnode = gnode->parent;
    }
    qel_sched_free_node(pi, gnode);
    grp->tc_bitmap &= ~QEL_TC_BIT(tc);
    return QEL_SUCCESS;
}

/* Makes the group's TCs match tc_bitmap and creates the record if there is none. If it has TCs 0
   and 1 and the bitmap names 0 and 2, TC 0 is left alone, TC 1 removed and TC 2 added. The caller
   holds sched_lock. */
static int qel_sched_group_set_tcs(struct qel_port_info *pi, uint32_t group_id, uint32_t group_type,
                                   uint32_t tc_bitmap)
{
    struct qel_hw *hw = pi->hw;
    struct qel_sched_group_info *grp = qel_sched_find_group(hw, group_id);
    uint8_t tc;

    /* The lookup returns null for an uninitialised list too, so this has to be told apart before a
       record is linked into it. */
    if (!qel_list_ready(&hw->vsi_group_list)) {
        return QEL_ERR_NOT_READY;
    }
    if (grp == NULL) {
        grp = (struct qel_sched_group_info *)qel_mem_alloc(hw, sizeof(*grp));
        if (grp == NULL) {
            return QEL_ERR_NO_MEMORY;
        }
        qel_list_init(&grp->vsi_list);
        grp->group_id = group_id;
        /* The type is stored only on creation; a later call with another type does not change it. */
        grp->group_type = group_type;
        qel_list_add_tail(&grp->list_entry, &hw->vsi_group_list);
    }
    for (tc = 0; tc < QEL_SCHED_MAX_TC; tc++) {
        int ret = QEL_SUCCESS;
        if ((tc_bitmap & QEL_TC_BIT(tc)) != 0) {
            if ((grp->tc_bitmap & QEL_TC_BIT(tc)) == 0) {
                ret = qel_sched_group_add_tc(pi, group_id, tc);
                if (ret == QEL_SUCCESS) {
                    grp->tc_bitmap |= QEL_TC_BIT(tc);
                }
            }
        } else {
            ret = qel_sched_group_remove_tc(pi, grp, tc, false);
        }
        if (ret != QEL_SUCCESS) {
            /* The TCs done so far keep their state in tc_bitmap, so a repeated call takes up only
               the remaining differences. */
            return ret;
        }
    }
    return QEL_SUCCESS;
}

/* Locked entry point that also records the request for the replay. */
int qel_sched_cfg_group(struct qel_port_info *pi, uint32_t group_id, uint32_t group_type, uint32_t tc_bitmap)
{
    struct qel_sched_group_info *grp;
    int ret;

    if (pi == NULL || pi->hw == NULL) {
        return QEL_ERR_PARAM;
    }
    if (!qel_lock_acquire(&pi->sched_lock)) {
        return QEL_ERR_IN_USE;
    }
    ret = qel_sched_group_set_tcs(pi, group_id, group_type, tc_bitmap);
    grp = qel_sched_find_group(pi->hw, group_id);
    /* The wanted TCs are recorded even if setting them failed, so a replay aims at the full
       request. There is no record if the list was not ready or the allocation failed. */
    if (grp != NULL) {
        grp->replay_tc_bitmap = tc_bitmap;
    }
    qel_lock_release(&pi->sched_lock);
    return ret;
}

/* Moves a VSI's node in one TC below the group's node, together with everything under it. The
   firmware is asked first and the mirror follows only on success. The callers here hold
   sched_lock. Group and VSI records are not touched; that is left to the caller. */
int qel_sched_move_node(struct qel_port_info *pi, uint8_t tc, uint32_t group_id, uint16_t vsi_handle)
{
    struct qel_hw *hw = pi->hw;
    const uint8_t gl = qel_sched_get_group_layer(hw);
    const uint8_t vsil = qel_sched_get_vsi_layer(hw);
    struct qel_sched_node *tc_node = qel_sched_get_tc_node(pi, tc);
    struct qel_sched_node *gnode;
    struct qel_sched_node *vsi_node;
    struct qel_sched_node *parent = NULL;
    struct qel_sched_node *added_top = NULL;
    struct qel_sched_node *old_parent;
    uint8_t buf[QEL_SCHED_MOVE_HDR + 4];
    uint16_t processed = 0;
    int ret;

    if (tc_node == NULL) {
        return QEL_ERR_CFG;
    }
    gnode = qel_sched_get_group_node(pi, tc_node, group_id);
    vsi_node = qel_sched_get_vsi_node(pi, tc_node, vsi_handle);
    if (gnode == NULL || vsi_node == NULL) {
        return QEL_ERR_DOES_NOT_EXIST;
    }
    /* A VSI already below the group needs no command, which makes repeated moves and replays
       harmless. */
    if (qel_sched_in_subtree(gnode, vsi_node)) {
        return QEL_SUCCESS;
    }
    if (vsil == 0 || vsil <= gl || vsil >= QEL_SCHED_MAX_LAYERS) {
        return QEL_ERR_CFG;
    }
    /* With the VSI layer right below the group layer, the group node is the parent itself.
       Otherwise the parent is a node on the layer just above the VSI layer, inside this group's
       subtree. */
    if ((uint8_t)(vsil - 1u) == gl) {
        parent = gnode;
    } else {
        struct qel_sched_node *n;
        for (n = pi->sib_head[tc][vsil - 1u]; n != NULL; n = n->sibling) {
            if (qel_sched_in_subtree(gnode, n) && n->child_count < hw->max_children[n->layer]) {
                parent = n;
                break;
            }
        }
        /* A new chain of nodes needs a free slot in the group node. Checking it first also keeps
           qel_sched_add_path from spilling over into another group. */
        if (parent == NULL && gnode->child_count >= hw->max_children[gl]) {
            return QEL_ERR_AQ_FULL;
        }
        if (parent == NULL) {
            uint16_t num[QEL_SCHED_MAX_LAYERS] = {0};
            uint8_t l;
            /* One node for each layer between the two. With the group on layer 4 and the VSI on
               layer 7, layers 5 and 6 get one each, and parent becomes the one on layer 6. */
            for (l = (uint8_t)(gl + 1u); l < vsil; l++) {
                num[l] = 1;
            }
            ret = qel_sched_add_path(pi, tc_node, gnode, (uint8_t)(gl + 1u), (uint8_t)(vsil - 1u), num,
                                     QEL_SCHED_NODE_OWNER_LAN, &parent);
            if (ret != QEL_SUCCESS) {
                return QEL_ERR_CFG;
            }
            /* The chain's top was appended to the group node, so it is the last child. It is kept
               to take the chain back if the move is refused. */
            added_top = gnode->children[gnode->child_count - 1u];
        }
    }
    /* The room in the group node has not been checked yet when it is the parent itself. */
    if ((uint32_t)parent->child_count + 1u > hw->max_children[parent->layer]) {
        return QEL_ERR_AQ_FULL;
    }
    old_parent = vsi_node->parent;
    /* The command names the old parent, the new parent and a count of 1, with the node to move
       after the header. Its children are not listed. */
    qel_put_le32(&buf[0], old_parent->element.node_teid);
    qel_put_le32(&buf[4], parent->element.node_teid);
    qel_put_le16(&buf[8], 1);
    qel_put_le16(&buf[10], 0);
    qel_put_le32(&buf[QEL_SCHED_MOVE_HDR], vsi_node->element.node_teid);
    ret = qel_sched_elems_cmd(hw, QEL_AQC_MOVE_SCHED_ELEMS, 1, buf, sizeof(buf), &processed);
    if (ret != QEL_SUCCESS) {
        /* The firmware refused: the mirror stays where the firmware keeps
         * the node, and what was added for the move goes again. */
        qel_debug(hw, QEL_DBG_SCHED, "moving VSI %u to group %u in TC %u: %d, %u processed", vsi_handle, group_id,
                  tc, ret, processed);
        if (added_top != NULL) {
            qel_sched_free_node(pi, added_top);
        }
        return processed != 1 ? QEL_ERR_CFG : ret;
    }
    /* The node's TC and layer stay the same, so only the parent links change and nothing is
       relinked in the sibling chain. */
    qel_sched_remove_child(old_parent, vsi_node);
    parent->children[parent->child_count++] = vsi_node;
    vsi_node->parent = parent;
    vsi_node->element.parent_teid = parent->element.node_teid;
    return QEL_SUCCESS;
}

/* Moves a VSI to a group in the TCs of tc_bitmap and keeps both groups' entries in step. entry_out
   is the VSI's entry in the new group, or null if there is none; it can be set even when an error
   is returned. The caller holds sched_lock. */
static int qel_sched_group_move_vsi(struct qel_port_info *pi, uint32_t group_id, uint16_t vsi_handle,
                                    uint32_t tc_bitmap, struct qel_sched_group_vsi **entry_out)
{
    struct qel_hw *hw = pi->hw;
    struct qel_sched_group_info *grp = qel_sched_find_group(hw, group_id);
    struct qel_sched_group_vsi *old_entry = NULL;
    struct qel_sched_group_vsi *entry;
    struct qel_sched_group_info *old_grp;
    bool created = false;
    uint8_t tc;
    int ret = QEL_SUCCESS;

    *entry_out = NULL;
    if (!qel_is_vsi_valid(hw, vsi_handle) || grp == NULL) {
        return QEL_ERR_PARAM;
    }
    old_grp = qel_sched_group_of_vsi(hw, vsi_handle, &old_entry);
    /* A VSI that is already in this group has no old entry to clear. Otherwise the loop below
       would take away the bit it has just set. */
    if (old_grp == grp) {
        old_entry = NULL;
    }
    entry = qel_sched_find_group_vsi(grp, vsi_handle);
    /* The entry is created before any node moves, so a failed allocation leaves the tree as it
       was. */
    if (entry == NULL) {
        entry = (struct qel_sched_group_vsi *)qel_mem_alloc(hw, sizeof(*entry));
        if (entry == NULL) {
            return QEL_ERR_PARAM;
        }
        entry->vsi_handle = vsi_handle;
        qel_list_add_tail(&entry->list_entry, &grp->vsi_list);
        created = true;
    }
    for (tc = 0; tc < QEL_SCHED_MAX_TC; tc++) {
        if ((tc_bitmap & QEL_TC_BIT(tc)) == 0) {
            continue;
        }
        ret = qel_sched_move_node(pi, tc, group_id, vsi_handle);
        if (ret != QEL_SUCCESS) {
            break;
        }
        entry->tc_bitmap |= QEL_TC_BIT(tc);
        /* The TC passes from the old entry to the new one. If the old entry has TCs 0 and 1 and
           only TC 0 moves, it stays with TC 1; once TC 1 moves too, it is empty and freed. */
        if (old_entry != NULL) {
            old_entry->tc_bitmap &= ~QEL_TC_BIT(tc);
            if (old_entry->tc_bitmap == 0) {
                qel_list_del(&old_entry->list_entry);
                qel_mem_free(hw, old_entry);
                /* Later rounds must not touch the freed entry. */
                old_entry = NULL;
            }
        }
    }
    /* An entry made for this call goes again only if no TC was moved. After a partial move it
       stays, since it describes nodes that are now in this group. */
    if (ret != QEL_SUCCESS && created && entry->tc_bitmap == 0) {
        qel_list_del(&entry->list_entry);
        qel_mem_free(hw, entry);
        entry = NULL;
    }
    *entry_out = entry;
    return ret;
}

int qel_sched_move_vsi_to_group(struct qel_port_info *pi, uint32_t group_id, uint16_t vsi_handle,
                                uint32_t tc_bitmap)
{
    struct qel_sched_group_vsi *entry;
    int ret;

    if (pi == NULL || pi->hw == NULL) {
        return QEL_ERR_PARAM;
    }
    if (!qel_lock_acquire(&pi->sched_lock)) {
        return QEL_ERR_IN_USE;
    }
    ret = qel_sched_group_move_vsi(pi, group_id, vsi_handle, tc_bitmap, &entry);
    /* An entry that survived a failed move gets the full request too, so the replay tries all the
       TCs that were asked for. */
    if (entry != NULL) {
        entry->replay_tc_bitmap = tc_bitmap;
    }
    qel_lock_release(&pi->sched_lock);
    return ret;
}

/* Removes the group TC by TC and frees its record only when no TC is left. On a failure the record
   stays with the remaining bits, and another call skips the TCs already done. */
int qel_sched_rm_group(struct qel_port_info *pi, uint32_t group_id)
{
    struct qel_sched_group_info *grp;
    uint8_t tc;
    int ret = QEL_SUCCESS;

    if (pi == NULL || pi->hw == NULL) {
        return QEL_ERR_PARAM;
    }
    if (!qel_lock_acquire(&pi->sched_lock)) {
        return QEL_ERR_IN_USE;
    }
    grp = qel_sched_find_group(pi->hw, group_id);
    if (grp == NULL) {
        ret = QEL_ERR_DOES_NOT_EXIST;
        goto out;
    }
    for (tc = 0; tc < QEL_SCHED_MAX_TC; tc++) {
        ret = qel_sched_group_remove_tc(pi, grp, tc, true);
        if (ret != QEL_SUCCESS) {
            goto out;
        }
    }
    if ((grp->tc_bitmap & QEL_TC_BITS) != 0) {
        ret = QEL_ERR_IN_USE;
        goto out;
    }
    qel_sched_free_group(pi->hw, grp);
    qel_sched_purge_rl_profiles(pi->hw);
out:
    qel_lock_release(&pi->sched_lock);
    return ret;
}

/* ---------------------------------------------------------------- replay */

void qel_sched_clear_group_vsi_tcs(struct qel_hw *hw)
{
    struct qel_list_head *e;

    if (hw == NULL || !qel_list_ready(&hw->vsi_group_list)) {
        return;
    }
    /* Only the current bitmaps are cleared. The replay bitmaps keep what was configured, and the
       replay compares against them. */
    for (e = hw->vsi_group_list.next; e != &hw->vsi_group_list; e = e->next) {
        struct qel_sched_group_info *grp = (struct qel_sched_group_info *)e;
        struct qel_list_head *v;
        /* The group's nodes went with the reset as well: its TCs are added
         * again by the replay. */
        grp->tc_bitmap = 0;
        for (v = grp->vsi_list.next; v != &grp->vsi_list; v = v->next) {
            ((struct qel_sched_group_vsi *)v)->tc_bitmap = 0;
        }
    }
}

/* The TCs of a bitmap that have a TC node. */
static uint32_t qel_sched_tcs_present(struct qel_port_info *pi, uint32_t tc_bitmap)
{
    uint32_t present = 0;
    uint8_t tc;

    /* A TC without a TC node would make qel_sched_group_add_tc fail and end the replay of the
       whole group, so it is filtered out beforehand. */
    for (tc = 0; tc < QEL_SCHED_MAX_TC; tc++) {
        if ((tc_bitmap & QEL_TC_BIT(tc)) != 0 && qel_sched_get_tc_node(pi, tc) != NULL) {
            present |= QEL_TC_BIT(tc);
        }
    }
    return present;
}

/* Restores one VSI's group in order: the group's nodes, the group's bandwidth, the VSI's move,
   then the VSI's bandwidth. Each step runs only if the one before it succeeded. */
int qel_sched_replay_vsi_group(struct qel_hw *hw, uint16_t vsi_handle)
{
    struct qel_port_info *pi;
    struct qel_sched_group_info *grp;
    struct qel_sched_group_vsi *entry;
    struct qel_sched_group_vsi *moved;
    uint32_t bitmap;
    int ret;

    if (hw == NULL || hw->port_info == NULL) {
        return QEL_ERR_PARAM;
    }
    pi = hw->port_info;
    if (!qel_lock_acquire(&pi->sched_lock)) {
        return QEL_ERR_IN_USE;
    }
    grp = qel_sched_group_of_vsi(hw, vsi_handle, &entry);
    /* A VSI that is in no group has nothing to replay, which is a success. */
    if (grp == NULL) {
        ret = QEL_SUCCESS;
        goto out;
    }
    /* The record exists, so the type given here is not stored. Entries are not freed on this path
       either, so entry stays valid for the step below. */
    ret = qel_sched_group_set_tcs(pi, grp->group_id, QEL_SCHED_GROUP_TYPE_QUEUE,
                                  qel_sched_tcs_present(pi, grp->replay_tc_bitmap));
    if (ret == QEL_SUCCESS) {
        ret = qel_sched_replay_group_bw(hw, grp);
    }
    if (ret == QEL_SUCCESS) {
        uint8_t tc;
        /* Only the TCs in which the VSI has its node again: the others
         * join the group when their queues are configured. */
        bitmap = qel_sched_tcs_present(pi, entry->replay_tc_bitmap);
        /* If TCs 0, 1 and 2 were configured, TC 2 has no TC node and the VSI has its node only in
           TC 0, just TC 0 is left in the bitmap. */
        for (tc = 0; tc < QEL_SCHED_MAX_TC; tc++) {
            if (qel_sched_get_vsi_node(pi, qel_sched_get_tc_node(pi, tc), vsi_handle) == NULL) {
                bitmap &= ~QEL_TC_BIT(tc);
            }
        }
        /* The inner function is used because sched_lock is already held, and because
           qel_sched_move_vsi_to_group would overwrite the recorded TCs with this reduced bitmap. */
        ret = qel_sched_group_move_vsi(pi, grp->group_id, vsi_handle, bitmap, &moved);
        if (ret == QEL_SUCCESS) {
            ret = qel_sched_replay_vsi_bw(hw, vsi_handle, bitmap);
        }
    }
out:
    qel_lock_release(&pi->sched_lock);
    return ret;
}

/* Restores the groups' nodes and bandwidth but moves no VSIs; qel_sched_replay_vsi_group does that
   for each VSI. */
void qel_sched_replay_groups(struct qel_hw *hw)
{
    struct qel_port_info *pi;
    struct qel_list_head *e;

    if (hw == NULL || hw->port_info == NULL || !qel_list_ready(&hw->vsi_group_list)) {
        return;
    }
    pi = hw->port_info;
    if (!qel_lock_acquire(&pi->sched_lock)) {
        return;
    }
    for (e = hw->vsi_group_list.next; e != &hw->vsi_group_list; e = e->next) {
        struct qel_sched_group_info *grp = (struct qel_sched_group_info *)e;
        int ret;

        /* The XOR leaves the TCs in which the current and the wanted state differ. A group whose
           TCs are all in place is skipped, while one still waiting for a TC node is tried again on
           each call. */
        if (((grp->tc_bitmap ^ grp->replay_tc_bitmap) & QEL_TC_BITS) == 0) {
            continue;
        }
        ret = qel_sched_group_set_tcs(pi, grp->group_id, QEL_SCHED_GROUP_TYPE_QUEUE,
                                      qel_sched_tcs_present(pi, grp->replay_tc_bitmap));
        if (ret == QEL_SUCCESS) {
            ret = qel_sched_replay_group_bw(hw, grp);
        }
        /* A failure is only logged, so one group does not keep the others from being replayed. */
        if (ret != QEL_SUCCESS) {
            qel_debug(hw, QEL_DBG_SCHED, "replay of group %u: %d", grp->group_id, ret);
        }
    }
    qel_lock_release(&pi->sched_lock);
}
