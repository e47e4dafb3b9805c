/*
 * Tunnel ports: the receive and transmit boost TCAM entries the package
 * reserves for this physical function's UDP tunnels (VXLAN, GENEVE), found
 * by their labels at package load, and the opening and closing of a tunnel
 * on a UDP port, which writes the port into a reserved entry (or restores
 * the entry as the package has it) through one package update buffer.
 *
 * Every operation holds the tunnel lock of qel_hw for its whole duration;
 * the package change lock is taken inside the update, after it.
 *
 * This header is C11 and C++ compatible.
 */
#ifndef QEL_TUNNEL_H
#define QEL_TUNNEL_H

#include "Products/qel_osdep.h"
#include "qel_pkg_format.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;

/* Tunnel types. */
enum qel_tunnel_type {
    QEL_TNL_VXLAN = 0,
    QEL_TNL_GENEVE = 1,
    QEL_TNL_LAST = 255, /* ends the label table; "any type" for the port lookup */
};

#define QEL_TUNNEL_MAX_ENTRIES 16u
/* The label names that reserve a boost entry for a tunnel begin with this. */
#define QEL_TUNNEL_LABEL_MARK "TNL_"
/* Where the port of a tunnel sits in a boost entry's key. */
#define QEL_TUNNEL_PORT_KEY_OFFSET 15u
#define QEL_TUNNEL_PORT_KEY_LEN 2u
/* qel_destroy_tunnel_port: no open tunnel matches the port. */
#define QEL_TUNNEL_NOT_OPEN (-1)

/* One row of the label table: the tunnel type a label prefix reserves. */
struct qel_tunnel_label_row {
    uint32_t type;
    const char *prefix;
};

/* {VXLAN, "TNL_VXLAN_PF"}, {GENEVE, "TNL_GENEVE_PF"}, ended by type 255. */
extern const struct qel_tunnel_label_row qel_tunnel_label_table[];

/* One reserved boost entry of this function. */
struct qel_tunnel_entry {
    uint32_t type;
    uint16_t boost_addr; /* the label's value: the reserved entry's address */
    uint16_t port;       /* 0 when not in use */
    uint16_t ref;        /* opens sharing the port */
    /* the reserved receive boost entry inside the package's configuration
     * segment, as the package has it */
    const struct qel_boost_tcam_entry *boost_entry;
    uint8_t valid;  /* the reserved entry was found */
    uint8_t in_use; /* a port is programmed */
    uint8_t marked; /* chosen by a close in progress */
};

struct qel_tunnel_table {
    uint16_t count;
    struct qel_tunnel_entry tbl[QEL_TUNNEL_MAX_ENTRIES];
};

/* At package load, before the download: clears the tunnel table and fills
 * it from the tunnel labels of the configuration segment and the receive
 * boost entries they name. */
void qel_find_tunnel_labels(struct qel_hw *hw, const struct qel_pkg_segment_header *seg);

/* Opens a tunnel of that type on a UDP port, or takes another reference on
 * the port when it is open: 0; -13 no free reserved entry of the type; -11
 * out of memory; -17 the update buffer cannot hold the sections; or the
 * result of the package update. */
int qel_create_tunnel_port(struct qel_hw *hw, uint32_t type, uint16_t port);

/* Drops a reference on the tunnel of that port, and closes it when it was
 * the last; with all set, closes every open tunnel whatever its port and
 * references: 0; QEL_TUNNEL_NOT_OPEN (-1) when no open tunnel matches; -11;
 * -17; or the result of the package update. */
int qel_destroy_tunnel_port(struct qel_hw *hw, uint16_t port, bool all);

/* After a reset that reloaded the parser's tables from the package: writes
 * every open tunnel's port into its reserved entries again, in one update
 * buffer, references unchanged: 0 (also with no tunnel open); -11; -17; or
 * the result of the package update. */
int qel_replay_tunnel_ports(struct qel_hw *hw);

/* True, and the table index through index, when a tunnel with that port is
 * open. */
bool qel_tunnel_port_in_use(struct qel_hw *hw, uint16_t port, uint16_t *index);

/* True, and the port through port, for the first valid open tunnel of that
 * type (QEL_TNL_LAST: of any type). */
bool qel_tunnel_find_open_port(struct qel_hw *hw, uint32_t type, uint16_t *port);

#ifdef __cplusplus
}
#endif

#endif /* QEL_TUNNEL_H */
