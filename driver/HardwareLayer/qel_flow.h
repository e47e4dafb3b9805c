/*
 * Flow profiles and RSS hash configuration: the header segments and fields
 * of a flow, the packet types and extraction sequence derived from them, the
 * flow profiles of a block shared between VSIs, and the RSS configurations
 * of each VSI with the saved list they are replayed from.
 *
 * This header is C11 and C++ compatible.
 */
#ifndef QEL_FLOW_H
#define QEL_FLOW_H

#include "Products/qel_osdep.h"
#include "qel_flex_tables.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;

/* Header bits of a segment. */
#define QEL_FLOW_SEG_HDR_ETH 0x1u
#define QEL_FLOW_SEG_HDR_VLAN 0x2u
#define QEL_FLOW_SEG_HDR_IPV4 0x4u
#define QEL_FLOW_SEG_HDR_IPV6 0x8u
#define QEL_FLOW_SEG_HDR_ARP 0x10u
#define QEL_FLOW_SEG_HDR_ICMP 0x20u
#define QEL_FLOW_SEG_HDR_TCP 0x40u
#define QEL_FLOW_SEG_HDR_UDP 0x80u
#define QEL_FLOW_SEG_HDR_SCTP 0x100u
#define QEL_FLOW_SEG_HDR_GRE 0x200u

/* Flow fields. */
enum qel_flow_field {
    QEL_FLOW_FIELD_ETH_DA = 0,
    QEL_FLOW_FIELD_ETH_SA = 1,
    QEL_FLOW_FIELD_S_VLAN = 2,
    QEL_FLOW_FIELD_C_VLAN = 3,
    QEL_FLOW_FIELD_ETH_TYPE = 4,
    QEL_FLOW_FIELD_IPV4_DSCP = 5,
    QEL_FLOW_FIELD_IPV6_DSCP = 6,
    QEL_FLOW_FIELD_IPV4_TTL = 7,
    QEL_FLOW_FIELD_IPV4_PROT = 8,
    QEL_FLOW_FIELD_IPV6_TTL = 9,
    QEL_FLOW_FIELD_IPV6_PROT = 10,
    QEL_FLOW_FIELD_IPV4_SA = 11,
    QEL_FLOW_FIELD_IPV4_DA = 12,
    QEL_FLOW_FIELD_IPV6_SA = 13,
    QEL_FLOW_FIELD_IPV6_DA = 14,
    QEL_FLOW_FIELD_TCP_SRC_PORT = 15,
    QEL_FLOW_FIELD_TCP_DST_PORT = 16,
    QEL_FLOW_FIELD_UDP_SRC_PORT = 17,
    QEL_FLOW_FIELD_UDP_DST_PORT = 18,
    QEL_FLOW_FIELD_SCTP_SRC_PORT = 19,
    QEL_FLOW_FIELD_SCTP_DST_PORT = 20,
    QEL_FLOW_FIELD_TCP_FLAGS = 21,
    QEL_FLOW_FIELD_ARP_SIP = 22,
    QEL_FLOW_FIELD_ARP_DIP = 23,
    QEL_FLOW_FIELD_ARP_SHA = 24,
    QEL_FLOW_FIELD_ARP_DHA = 25,
    QEL_FLOW_FIELD_ARP_OP = 26,
    QEL_FLOW_FIELD_ICMP_TYPE = 27,
    QEL_FLOW_FIELD_ICMP_CODE = 28,
    QEL_FLOW_FIELD_GRE_KEYID = 29,
    QEL_FLOW_FIELD_COUNT = 30,
};

#define QEL_FLOW_BIT(f) ((uint64_t)1 << (f))

/* One row of the field table: header bit, offset and size in bits. */
struct qel_flow_field_info {
    uint32_t hdr;
    uint16_t off;
    uint16_t size;
};
extern const struct qel_flow_field_info qel_flow_field_info[QEL_FLOW_FIELD_COUNT];

#define QEL_FLOW_FLD_OFF_INVAL 0xFFFFu
#define QEL_FLOW_RX 2u
#define QEL_FLOW_MAX_SEGS 2u
#define QEL_FLOW_MAX_WORDS 48u

/* A field of a segment: how it is matched and where it was extracted. */
struct qel_flow_fld {
    uint8_t match_type;
    uint16_t val;
    uint16_t mask;
    uint16_t last;
    uint8_t prot_id;
    uint16_t off; /* byte offset of the first word */
    uint8_t idx;  /* index of the first word in the field vector */
    uint16_t disp;
};

struct qel_flow_seg {
    uint32_t hdrs;
    uint64_t match;
    uint64_t range;
    struct qel_flow_fld fields[QEL_FLOW_FIELD_COUNT];
};

/* VSI sets: 768 bits. */
#define QEL_VSI_SET_WORDS 24u

struct qel_flow_profile {
    struct qel_list_head l_entry;
    uint64_t id;
    uint32_t dir;
    uint8_t segs_cnt;
    struct qel_flow_seg segs[QEL_FLOW_MAX_SEGS];
    uint32_t vsis[QEL_VSI_SET_WORDS];
    struct qel_lock entries_lock;
    uint8_t symm;
};

/* Header types of an RSS configuration. */
#define QEL_RSS_OUTER_HEADERS 0u
#define QEL_RSS_INNER_HEADERS 1u
#define QEL_RSS_ANY_HEADERS 6u

struct qel_rss_cfg {
    uint32_t addl_hdrs;
    uint64_t hash_flds;
    uint32_t hdr_type;
    uint8_t symm;
};

struct qel_rss_cfg_entry {
    struct qel_list_head l_entry;
    uint32_t vsis[QEL_VSI_SET_WORDS];
    struct qel_rss_cfg hash;
};

/* Conditions of qel_flow_find_profile. */
#define QEL_FLOW_FIND_MATCH_FIELDS 0x1u
#define QEL_FLOW_FIND_MATCH_VSI 0x2u
#define QEL_FLOW_FIND_ANY_DIR 0x4u

/* RSS. */
int qel_rss_hash_bits_to_segs(struct qel_hw *hw, uint16_t vsi_handle, uint64_t hash_bits);
int qel_rss_add_hash_cfg(struct qel_hw *hw, uint16_t vsi_handle, const struct qel_rss_cfg *cfg);
int qel_rss_cfg_add(struct qel_hw *hw, uint16_t vsi_handle, const struct qel_rss_cfg *cfg);
int qel_rss_cfg_to_segs(struct qel_flow_seg *segs, uint8_t seg_cnt, const struct qel_rss_cfg *cfg);
int qel_rem_vsi_rss_cfg(struct qel_hw *hw, uint16_t vsi_handle);
void qel_rem_vsi_rss_list(struct qel_hw *hw, uint16_t vsi_handle);
int qel_replay_vsi_rss_cfg(struct qel_hw *hw, uint16_t vsi_handle);
/* Frees every saved configuration (teardown). */
void qel_rss_free_saved(struct qel_hw *hw);

/* Flow layer. */
int qel_flow_add_profile(struct qel_hw *hw, enum qel_pipeline_block blk, uint32_t dir, uint64_t prof_id,
                         const struct qel_flow_seg *segs, uint8_t segs_cnt, struct qel_flow_profile **prof);
struct qel_flow_profile *qel_flow_find_profile(struct qel_hw *hw, enum qel_pipeline_block blk, uint32_t dir,
                                               const struct qel_flow_seg *segs, uint8_t segs_cnt,
                                               uint16_t vsi_handle, uint32_t conds);
int qel_flow_remove_profile(struct qel_hw *hw, enum qel_pipeline_block blk, uint64_t prof_id);
int qel_flow_attach_vsi(struct qel_hw *hw, enum qel_pipeline_block blk, struct qel_flow_profile *prof,
                        uint16_t vsi_handle);
int qel_flow_detach_vsi(struct qel_hw *hw, enum qel_pipeline_block blk, struct qel_flow_profile *prof,
                        uint16_t vsi_handle);
/* The packet types (1024 bits) of the segments. */
void qel_flow_segs_to_ptypes(const struct qel_flow_seg *segs, uint8_t segs_cnt, uint32_t *ptypes);
/* The extraction sequence of the segments into fv (fvw words); 0 or -17. */
int qel_flow_build_sequence(struct qel_flow_seg *segs, uint8_t segs_cnt, bool reverse, uint16_t fvw,
                            struct qel_fv_word *fv);
/* Frees every flow profile of the block (reset and teardown). */
void qel_flow_free_profiles(struct qel_hw *hw, enum qel_pipeline_block blk);

#ifdef __cplusplus
}
#endif

#endif /* QEL_FLOW_H */
