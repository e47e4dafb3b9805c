/*
 * Tunnel ports: label scan, open and close under the tunnel lock.
 */
#include "qel_tunnel.h"

#include "qel_hw.h"
#include "qel_pkg.h"
#include "qel_profile.h"

const struct qel_tunnel_label_row qel_tunnel_label_table[] = {
    {QEL_TNL_VXLAN, "TNL_VXLAN_PF"},
    {QEL_TNL_GENEVE, "TNL_GENEVE_PF"},
    {QEL_TNL_LAST, NULL},
};

#define QEL_TUNNEL_BOOST_SECT_SIZE(n) \
    ((uint32_t)sizeof(struct qel_pkg_boost_tcam_section) + (uint32_t)(n) * (uint32_t)sizeof(struct qel_boost_tcam_entry))

/* The length of prefix when name (at most size bytes, terminated only when
 * shorter) begins with it, else 0. */
static uint32_t qel_tunnel_prefix_len(const char *name, uint32_t size, const char *prefix)
{
    uint32_t i;

    for (i = 0; prefix[i] != '\0'; i++) {
        if (i >= size || name[i] != prefix[i]) {
            return 0;
        }
    }
    return i;
}

void qel_find_tunnel_labels(struct qel_hw *hw, const struct qel_pkg_segment_header *seg)
{
    struct qel_tunnel_table *tt;
    struct qel_pkg_walk_state walk;
    const char *name;
    uint16_t value = 0;
    uint16_t i;

    if (hw == NULL) {
        return;
    }
    tt = &hw->tnl;
    qel_memset(tt, 0, sizeof(*tt));
    if (seg == NULL) {
        return;
    }

    qel_memset(&walk, 0, sizeof(walk));
    for (name = qel_pkg_next_label(seg, &walk, QEL_PKG_SECT_TUNNEL_LABELS, &value);
         name != NULL && tt->count < QEL_TUNNEL_MAX_ENTRIES;
         name = qel_pkg_next_label(NULL, &walk, QEL_PKG_SECT_TUNNEL_LABELS, &value)) {
        const struct qel_tunnel_label_row *row;

        if (qel_tunnel_prefix_len(name, QEL_PKG_LABEL_NAME_SIZE, QEL_TUNNEL_LABEL_MARK) == 0) {
            continue;
        }
        for (row = qel_tunnel_label_table; row->type != QEL_TNL_LAST; row++) {
            const uint32_t len = qel_tunnel_prefix_len(name, QEL_PKG_LABEL_NAME_SIZE, row->prefix);
            if (len != 0 && len < QEL_PKG_LABEL_NAME_SIZE && name[len] == (char)('0' + hw->pf_id)) {
                struct qel_tunnel_entry *e = &tt->tbl[tt->count++];
                e->type = row->type;
                e->boost_addr = value;
                break;
            }
        }
    }

    for (i = 0; i < tt->count; i++) {
        struct qel_tunnel_entry *e = &tt->tbl[i];
        const struct qel_boost_tcam_entry *b;

        qel_memset(&walk, 0, sizeof(walk));
        for (b = (const struct qel_boost_tcam_entry *)qel_pkg_next_entry(seg, &walk, QEL_PKG_SECT_RX_BOOST_TCAM, NULL,
                                                                         qel_enum_boost_tcam_entry);
             b != NULL; b = (const struct qel_boost_tcam_entry *)qel_pkg_next_entry(
                            NULL, &walk, QEL_PKG_SECT_RX_BOOST_TCAM, NULL, qel_enum_boost_tcam_entry)) {
            if (b->addr == e->boost_addr) {
                e->boost_entry = b;
                e->valid = 1;
                break;
            }
        }
        qel_debug(hw, QEL_DBG_PKG, "tunnel entry %u: type %u, boost entry %u%s", i, e->type, e->boost_addr,
                  e->valid ? "" : " not in the package");
    }
}

/* The index of the open tunnel of that port, or QEL_TUNNEL_MAX_ENTRIES. The
 * tunnel lock is held. */
static uint16_t qel_tunnel_find_port_locked(const struct qel_hw *hw, uint16_t port)
{
    const struct qel_tunnel_table *tt = &hw->tnl;
    uint16_t i;

    for (i = 0; i < tt->count && i < QEL_TUNNEL_MAX_ENTRIES; i++) {
        if (tt->tbl[i].in_use && tt->tbl[i].port == port) {
            return i;
        }
    }
    return QEL_TUNNEL_MAX_ENTRIES;
}

/* An update buffer with a receive and a transmit boost section of count
 * entries each, returned through rx and tx; -11 or -17 through status when
 * there is none. */
static struct qel_pkg_update_buffer *qel_tunnel_update_new(struct qel_hw *hw, uint16_t count,
                                                           struct qel_pkg_boost_tcam_section **rx,
                                                           struct qel_pkg_boost_tcam_section **tx, int *status)
{
    const uint16_t size = (uint16_t)QEL_TUNNEL_BOOST_SECT_SIZE(count);
    struct qel_pkg_update_buffer *ub = qel_pkg_buffer_new(hw, 0, 0, NULL);

    if (ub == NULL) {
        *status = QEL_ERR_NO_MEMORY;
        return NULL;
    }
    if (qel_pkg_buffer_reserve_sections(ub, 2) != 0) {
        *status = QEL_ERR_MAX_LIMIT;
        qel_pkg_buffer_free(hw, ub);
        return NULL;
    }
    *rx = (struct qel_pkg_boost_tcam_section *)qel_pkg_buffer_add_section(ub, QEL_PKG_SECT_RX_BOOST_TCAM, size);
    *tx = (struct qel_pkg_boost_tcam_section *)qel_pkg_buffer_add_section(ub, QEL_PKG_SECT_TX_BOOST_TCAM, size);
    if (*rx == NULL || *tx == NULL) {
        *status = QEL_ERR_MAX_LIMIT;
        qel_pkg_buffer_free(hw, ub);
        return NULL;
    }
    (*rx)->count = count;
    (*tx)->count = count;
    *status = QEL_SUCCESS;
    return ub;
}

/* The reserved entry of e with port written into its key, for both
 * sections. */
static int qel_tunnel_fill_open_entry(const struct qel_tunnel_entry *e, uint16_t port, struct qel_boost_tcam_entry *rx,
                                      struct qel_boost_tcam_entry *tx)
{
    static const uint8_t valid[QEL_TUNNEL_PORT_KEY_LEN] = {0xFF, 0xFF};
    uint8_t value[QEL_TUNNEL_PORT_KEY_LEN];
    int status;

    qel_memcpy(rx, e->boost_entry, sizeof(*rx));
    qel_put_le16(value, port);
    status = qel_build_tcam_key(rx->key, QEL_BOOST_TCAM_KEY_SIZE, value, valid, NULL, NULL, QEL_TUNNEL_PORT_KEY_OFFSET,
                                QEL_TUNNEL_PORT_KEY_LEN);
    if (status == QEL_SUCCESS) {
        qel_memcpy(tx, rx, sizeof(*tx));
    }
    return status;
}

static int qel_create_tunnel_port_locked(struct qel_hw *hw, uint32_t type, uint16_t port)
{
    struct qel_tunnel_table *tt = &hw->tnl;
    struct qel_pkg_boost_tcam_section *rx;
    struct qel_pkg_boost_tcam_section *tx;
    struct qel_pkg_update_buffer *ub;
    struct qel_tunnel_entry *e = NULL;
    uint16_t i;
    int status;

    i = qel_tunnel_find_port_locked(hw, port);
    if (i < QEL_TUNNEL_MAX_ENTRIES) {
        tt->tbl[i].ref++;
        qel_debug(hw, QEL_DBG_PKG, "tunnel port %u already open: %u references", port, tt->tbl[i].ref);
        return QEL_SUCCESS;
    }
    for (i = 0; i < tt->count && i < QEL_TUNNEL_MAX_ENTRIES; i++) {
        if (tt->tbl[i].valid && !tt->tbl[i].in_use && tt->tbl[i].type == type) {
            e = &tt->tbl[i];
            break;
        }
    }
    if (e == NULL) {
        qel_debug(hw, QEL_DBG_PKG, "no free tunnel entry of type %u for port %u", type, port);
        return QEL_ERR_OUT_OF_RANGE;
    }

    ub = qel_tunnel_update_new(hw, 1, &rx, &tx, &status);
    if (ub == NULL) {
        return status;
    }
    status = qel_tunnel_fill_open_entry(e, port, &rx->tcam[0], &tx->tcam[0]);
    if (status == QEL_SUCCESS) {
        status = qel_send_package_update(hw, &ub->buf, 1);
    }
    if (status == QEL_SUCCESS) {
        e->port = port;
        e->in_use = 1;
        e->ref = 1;
        qel_debug(hw, QEL_DBG_PKG, "tunnel port %u open on boost entry %u", port, e->boost_addr);
    } else {
        qel_trace_error(hw, "tunnel port %u not opened on boost entry %u: %d", port, e->boost_addr, status);
    }
    qel_pkg_buffer_free(hw, ub);
    return status;
}

int qel_create_tunnel_port(struct qel_hw *hw, uint32_t type, uint16_t port)
{
    int status;

    if (hw == NULL) {
        return QEL_ERR_PARAM;
    }
    if (!qel_lock_acquire(&hw->tunnel_lock)) {
        qel_trace_error(hw, "tunnel port %u not opened: the tunnel lock was not obtained", port);
        return QEL_ERR_NOT_READY;
    }
    status = qel_create_tunnel_port_locked(hw, type, port);
    qel_lock_release(&hw->tunnel_lock);
    return status;
}

/* An open tunnel a close (or replay) of that port, or of all, takes. */
static bool qel_tunnel_selected(const struct qel_tunnel_entry *e, bool all, uint16_t port)
{
    return e->valid && e->in_use && (all || e->port == port);
}

static uint16_t qel_tunnel_count_selected(const struct qel_hw *hw, bool all, uint16_t port)
{
    uint16_t count = 0;
    uint16_t i;

    for (i = 0; i < hw->tnl.count && i < QEL_TUNNEL_MAX_ENTRIES; i++) {
        if (qel_tunnel_selected(&hw->tnl.tbl[i], all, port)) {
            count++;
        }
    }
    return count;
}

static int qel_destroy_tunnel_port_locked(struct qel_hw *hw, uint16_t port, bool all)
{
    struct qel_tunnel_table *tt = &hw->tnl;
    struct qel_pkg_boost_tcam_section *rx;
    struct qel_pkg_boost_tcam_section *tx;
    struct qel_pkg_update_buffer *ub;
    uint16_t count = 0;
    uint16_t n = 0;
    uint16_t i;
    int status;

    if (!all) {
        i = qel_tunnel_find_port_locked(hw, port);
        if (i < QEL_TUNNEL_MAX_ENTRIES && tt->tbl[i].ref > 1u) {
            tt->tbl[i].ref--;
            qel_debug(hw, QEL_DBG_PKG, "tunnel port %u stays open: %u references", port, tt->tbl[i].ref);
            return QEL_SUCCESS;
        }
    }
    count = qel_tunnel_count_selected(hw, all, port);
    if (count == 0) {
        qel_debug(hw, QEL_DBG_PKG, "tunnel port %u is not open", port);
        return QEL_TUNNEL_NOT_OPEN;
    }

    ub = qel_tunnel_update_new(hw, count, &rx, &tx, &status);
    if (ub == NULL) {
        return status;
    }
    for (i = 0; i < tt->count && i < QEL_TUNNEL_MAX_ENTRIES && n < count; i++) {
        struct qel_tunnel_entry *e = &tt->tbl[i];
        if (qel_tunnel_selected(e, all, port)) {
            /* the reserved entry as the package has it: the port no longer matches */
            qel_memcpy(&rx->tcam[n], e->boost_entry, sizeof(rx->tcam[n]));
            qel_memcpy(&tx->tcam[n], e->boost_entry, sizeof(tx->tcam[n]));
            e->marked = 1;
            n++;
        }
    }
    status = qel_send_package_update(hw, &ub->buf, 1);
    for (i = 0; i < tt->count && i < QEL_TUNNEL_MAX_ENTRIES; i++) {
        struct qel_tunnel_entry *e = &tt->tbl[i];
        if (!e->marked) {
            continue;
        }
        if (status == QEL_SUCCESS) {
            qel_debug(hw, QEL_DBG_PKG, "tunnel port %u closed on boost entry %u", e->port, e->boost_addr);
            e->port = 0;
            e->in_use = 0;
            e->ref = 0;
        }
        e->marked = 0;
    }
    if (status != QEL_SUCCESS) {
        qel_trace_error(hw, "tunnel port%s %u not closed: %d", all ? "s (all)" : "", port, status);
    }
    qel_pkg_buffer_free(hw, ub);
    return status;
}

int qel_destroy_tunnel_port(struct qel_hw *hw, uint16_t port, bool all)
{
    int status;

    if (hw == NULL) {
        return QEL_ERR_PARAM;
    }
    if (!qel_lock_acquire(&hw->tunnel_lock)) {
        qel_trace_error(hw, "tunnel port %u not closed: the tunnel lock was not obtained", port);
        return QEL_ERR_NOT_READY;
    }
    status = qel_destroy_tunnel_port_locked(hw, port, all);
    qel_lock_release(&hw->tunnel_lock);
    return status;
}

static int qel_replay_tunnel_ports_locked(struct qel_hw *hw)
{
    const uint16_t open = qel_tunnel_count_selected(hw, true, 0);
    struct qel_pkg_boost_tcam_section *rx;
    struct qel_pkg_boost_tcam_section *tx;
    struct qel_pkg_update_buffer *ub;
    uint16_t n = 0;
    uint16_t i;
    int status = QEL_SUCCESS;

    if (open == 0) {
        return QEL_SUCCESS;
    }
    ub = qel_tunnel_update_new(hw, open, &rx, &tx, &status);
    if (ub == NULL) {
        return status;
    }
    for (i = 0; i < hw->tnl.count && i < QEL_TUNNEL_MAX_ENTRIES && n < open && status == QEL_SUCCESS; i++) {
        const struct qel_tunnel_entry *e = &hw->tnl.tbl[i];
        if (qel_tunnel_selected(e, true, 0)) {
            status = qel_tunnel_fill_open_entry(e, e->port, &rx->tcam[n], &tx->tcam[n]);
            n++;
        }
    }
    if (status == QEL_SUCCESS) {
        status = qel_send_package_update(hw, &ub->buf, 1);
    }
    if (status == QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_PKG, "%u open tunnel ports programmed again", open);
    } else {
        qel_trace_error(hw, "open tunnel ports not programmed again: %d", status);
    }
    qel_pkg_buffer_free(hw, ub);
    return status;
}

int qel_replay_tunnel_ports(struct qel_hw *hw)
{
    int status;

    if (hw == NULL) {
        return QEL_ERR_PARAM;
    }
    if (!qel_lock_acquire(&hw->tunnel_lock)) {
        qel_trace_error(hw, "open tunnel ports not programmed again: the tunnel lock was not obtained");
        return QEL_ERR_NOT_READY;
    }
    status = qel_replay_tunnel_ports_locked(hw);
    qel_lock_release(&hw->tunnel_lock);
    return status;
}

bool qel_tunnel_port_in_use(struct qel_hw *hw, uint16_t port, uint16_t *index)
{
    uint16_t i;

    if (hw == NULL || !qel_lock_acquire(&hw->tunnel_lock)) {
        return false;
    }
    i = qel_tunnel_find_port_locked(hw, port);
    qel_lock_release(&hw->tunnel_lock);
    if (i >= QEL_TUNNEL_MAX_ENTRIES) {
        return false;
    }
    if (index != NULL) {
        *index = i;
    }
    return true;
}

bool qel_tunnel_find_open_port(struct qel_hw *hw, uint32_t type, uint16_t *port)
{
    const struct qel_tunnel_table *tt;
    bool found = false;
    uint16_t i;

    if (hw == NULL || !qel_lock_acquire(&hw->tunnel_lock)) {
        return false;
    }
    tt = &hw->tnl;
    for (i = 0; i < tt->count && i < QEL_TUNNEL_MAX_ENTRIES; i++) {
        const struct qel_tunnel_entry *e = &tt->tbl[i];
        if (e->valid && e->in_use && (type == QEL_TNL_LAST || e->type == type)) {
            if (port != NULL) {
                *port = e->port;
            }
            found = true;
            break;
        }
    }
    qel_lock_release(&hw->tunnel_lock);
    return found;
}
