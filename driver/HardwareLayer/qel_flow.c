/*
 * Flow profiles and RSS hash configuration.
 */
#include "qel_flow.h"

#include "qel_hw.h"
#include "qel_profile.h"
#include "qel_switch.h"

/* One row per field, in field-number order, which the two protocol id tables below share. Each row
   gives the header the field belongs to, its bit offset in that header and its size in bits. A
   header of 0 means that hashing on the field adds no header, so the configuration has to name one
   itself. Reordering rows here without the other tables would pair an offset with the wrong
   protocol id. */
const struct qel_flow_field_info qel_flow_field_info[QEL_FLOW_FIELD_COUNT] = {
    {QEL_FLOW_SEG_HDR_ETH, 0, 48},    {QEL_FLOW_SEG_HDR_ETH, 48, 48},   {QEL_FLOW_SEG_HDR_VLAN, 96, 16},
    {QEL_FLOW_SEG_HDR_VLAN, 112, 16}, {QEL_FLOW_SEG_HDR_ETH, 0, 16},    {QEL_FLOW_SEG_HDR_IPV4, 8, 8},
    {QEL_FLOW_SEG_HDR_IPV6, 0, 8},    {0, 64, 8},                       {0, 72, 8},
    {0, 56, 8},                       {0, 48, 8},                       {QEL_FLOW_SEG_HDR_IPV4, 96, 32},
    {QEL_FLOW_SEG_HDR_IPV4, 128, 32}, {QEL_FLOW_SEG_HDR_IPV6, 64, 128}, {QEL_FLOW_SEG_HDR_IPV6, 192, 128},
    {QEL_FLOW_SEG_HDR_TCP, 0, 16},    {QEL_FLOW_SEG_HDR_TCP, 16, 16},   {QEL_FLOW_SEG_HDR_UDP, 0, 16},
    {QEL_FLOW_SEG_HDR_UDP, 16, 16},   {QEL_FLOW_SEG_HDR_SCTP, 0, 16},   {QEL_FLOW_SEG_HDR_SCTP, 16, 16},
    {QEL_FLOW_SEG_HDR_TCP, 104, 8},   {QEL_FLOW_SEG_HDR_ARP, 112, 32},  {QEL_FLOW_SEG_HDR_ARP, 192, 32},
    {QEL_FLOW_SEG_HDR_ARP, 64, 48},   {QEL_FLOW_SEG_HDR_ARP, 144, 48},  {QEL_FLOW_SEG_HDR_ARP, 48, 16},
    {QEL_FLOW_SEG_HDR_ICMP, 0, 8},    {QEL_FLOW_SEG_HDR_ICMP, 8, 8},    {QEL_FLOW_SEG_HDR_GRE, 96, 32},
};

/* Protocol ids of the extraction, outer and inner segment. */
static const uint8_t qel_flow_prot_outer[QEL_FLOW_FIELD_COUNT] = {1,  1,  1,  1,  9,  32, 40, 32, 32, 40,
                                                                  40, 32, 32, 40, 40, 49, 49, 53, 53, 96,
                                                                  96, 49, 118, 118, 118, 118, 118, 98, 98, 64};
/* Used for every segment after the first. Rows 0 to 14 differ from the outer table, while the rows
   from 15 on hold the same ids in both, so those fields extract the same words whichever segment
   asks for them. */
static const uint8_t qel_flow_prot_inner[QEL_FLOW_FIELD_COUNT] = {4,  4,  4,  4,  10, 33, 41, 33, 33, 41,
                                                                  41, 33, 33, 41, 41, 49, 49, 53, 53, 96,
                                                                  96, 49, 118, 118, 118, 118, 118, 98, 98, 64};
#define QEL_PROT_ICMPV6 100u
#define QEL_PROT_ICMP 98u

/* The field a field shares its word with, or -1. */
static int qel_flow_sibling(uint32_t f)
{
    /* Both fields of a pair are 8 bits wide and fall into one 16-bit word. The IPv4 pair sits at
       bits 64 and 72, and both offsets divided by 16 give word 4. -1 is outside the field numbers,
       so the caller tests for a non-negative result before using it as an index. */
    switch (f) {
    case QEL_FLOW_FIELD_IPV4_TTL:
        return QEL_FLOW_FIELD_IPV4_PROT;
    case QEL_FLOW_FIELD_IPV4_PROT:
        return QEL_FLOW_FIELD_IPV4_TTL;
    case QEL_FLOW_FIELD_IPV6_TTL:
        return QEL_FLOW_FIELD_IPV6_PROT;
    case QEL_FLOW_FIELD_IPV6_PROT:
        return QEL_FLOW_FIELD_IPV6_TTL;
    case QEL_FLOW_FIELD_ICMP_TYPE:
        return QEL_FLOW_FIELD_ICMP_CODE;
    case QEL_FLOW_FIELD_ICMP_CODE:
        return QEL_FLOW_FIELD_ICMP_TYPE;
    default:
        return -1;
    }
}

/* ---------------------------------------------------------------- packet-type sets */

/* A set of packet types as inclusive ranges, ended by {0, 0}. */
struct qel_ptype_range {
    uint16_t lo;
    /* Zero here ends the set, whatever lo holds, so a range that covers packet type 0 alone cannot
       be expressed. */
    uint16_t hi;
};

static const struct qel_ptype_range qel_ptypes_mac_ofos[] = {
    {1, 2},     {6, 6},     {11, 11},   {22, 24},   {26, 31},   {33, 38},   {40, 46},   {48, 53},
    {55, 61},   {63, 68},   {70, 72},   {88, 90},   {92, 97},   {99, 104},  {106, 112}, {114, 119},
    {121, 127}, {129, 134}, {136, 138}, {0, 0}};
/* An empty set: the terminator comes first, so an inner segment that asks for the Ethernet header
   clears every packet type. */
static const struct qel_ptype_range qel_ptypes_mac_il[] = {{0, 0}};
static const struct qel_ptype_range qel_ptypes_vlan_il[] = {{58, 61},   {63, 68},   {70, 72}, {124, 127},
                                                            {129, 134}, {136, 138}, {0, 0}};
static const struct qel_ptype_range qel_ptypes_arp_of[] = {{11, 11}, {0, 0}};
static const struct qel_ptype_range qel_ptypes_ipv4_ofos[] = {{23, 24}, {26, 28}, {43, 43}, {58, 58}, {0, 0}};
static const struct qel_ptype_range qel_ptypes_ipv4_il[] = {{29, 31},   {33, 35},   {44, 46},   {48, 50},
                                                            {59, 61},   {63, 65},   {95, 97},   {99, 101},
                                                            {110, 112}, {114, 116}, {125, 127}, {129, 131},
                                                            {0, 0}};
/* Despite its name this is the narrower outer IPv4 set, taken when the segment names no TCP, UDP
   or SCTP. Compared with the set used together with those protocols it leaves out 24, 26 and 27,
   which appear in the UDP, TCP and SCTP sets. */
static const struct qel_ptype_range qel_ptypes_ipv4_ofos_all[] = {{23, 23}, {28, 28}, {43, 43}, {58, 58}, {0, 0}};
static const struct qel_ptype_range qel_ptypes_ipv4_il_no_l4[] = {
    {29, 30},   {35, 35},   {44, 45},   {50, 50},   {59, 60},   {65, 65},   {95, 96}, {101, 101},
    {110, 111}, {116, 116}, {125, 126}, {131, 131}, {0, 0}};
static const struct qel_ptype_range qel_ptypes_ipv6_ofos[] = {{89, 90}, {92, 94}, {109, 109}, {124, 124}, {0, 0}};
static const struct qel_ptype_range qel_ptypes_ipv6_il[] = {{36, 38},   {40, 42},   {51, 53},   {55, 57},
                                                            {66, 68},   {70, 72},   {117, 119}, {121, 123},
                                                            {132, 134}, {136, 138}, {0, 0}};
static const struct qel_ptype_range qel_ptypes_ipv6_ofos_no_l4[] = {{89, 89}, {94, 94}, {109, 109}, {124, 124},
                                                                    {0, 0}};
static const struct qel_ptype_range qel_ptypes_ipv6_il_no_l4[] = {
    {36, 37},   {42, 42},   {51, 52},   {57, 57},   {66, 67},   {72, 72}, {102, 103},
    {108, 108}, {117, 118}, {123, 123}, {132, 133}, {138, 138}, {0, 0}};
static const struct qel_ptype_range qel_ptypes_udp_il[] = {{24, 24}, {31, 31},   {38, 38},   {46, 46},   {53, 53},
                                                           {61, 61}, {68, 68},   {90, 90},   {97, 97},   {104, 104},
                                                           {112, 112}, {119, 119}, {127, 127}, {134, 134}, {0, 0}};
static const struct qel_ptype_range qel_ptypes_tcp_il[] = {{26, 26}, {33, 33},   {40, 40},   {48, 48},   {55, 55},
                                                           {63, 63}, {70, 70},   {92, 92},   {99, 99},   {106, 106},
                                                           {114, 114}, {121, 121}, {129, 129}, {136, 136}, {0, 0}};
static const struct qel_ptype_range qel_ptypes_sctp_il[] = {{27, 27}, {34, 34},   {41, 41},   {49, 49},   {56, 56},
                                                            {64, 64}, {71, 71},   {93, 93},   {100, 100}, {107, 107},
                                                            {115, 115}, {122, 122}, {130, 130}, {137, 137}, {0, 0}};
static const struct qel_ptype_range qel_ptypes_icmp_of[] = {{28, 28}, {0, 0}};
static const struct qel_ptype_range qel_ptypes_icmp_il[] = {{35, 35},   {42, 42},   {50, 50},   {57, 57},  {65, 65},
                                                            {72, 72},   {94, 94},   {101, 101}, {108, 108},
                                                            {116, 116}, {123, 123}, {131, 131}, {138, 138}, {0, 0}};
static const struct qel_ptype_range qel_ptypes_gre_of[] = {{43, 46},   {48, 53},   {55, 61},   {63, 68}, {70, 72},
                                                           {109, 112}, {114, 119}, {121, 127}, {129, 134},
                                                           {136, 136}, {0, 0}};

/* 1024 packet types in 32-bit words make 32 words. Every packet type bitmap handed to the
   functions below must have this size. */
#define QEL_PTYPE_WORDS (QEL_XLT1_MAX_PTYPES / 32u)

/* ptypes &= set */
static void qel_ptypes_and(uint32_t *ptypes, const struct qel_ptype_range *set)
{
    /* The ranges are first collected into a full-size mask, because a packet type has to survive
       if it lies in any one of them. Clearing range by range directly in ptypes would drop the
       types of the other ranges. */
    uint32_t mask[QEL_PTYPE_WORDS];
    uint32_t i;

    qel_memset(mask, 0, sizeof(mask));
    for (; set->hi != 0; set++) {
        uint32_t p;
        /* The second condition keeps the write inside the mask even if a range ran past the last
           packet type. */
        for (p = set->lo; p <= set->hi && p < QEL_XLT1_MAX_PTYPES; p++) {
            qel_bitmap_set(mask, p);
        }
    }
    for (i = 0; i < QEL_PTYPE_WORDS; i++) {
        ptypes[i] &= mask[i];
    }
}

/* Starts from all packet types and narrows the set with one AND per header, so the result holds
   only the types that satisfy every header of every segment. For example, one outer segment with
   IPv4 and TCP keeps 23, 24, 26 to 28, 43 and 58 for IPv4, and the TCP set then leaves only 26. A
   segment without headers narrows nothing, and contradicting headers leave an empty set without an
   error. ptypes must have room for QEL_PTYPE_WORDS words. */
void qel_flow_segs_to_ptypes(const struct qel_flow_seg *segs, uint8_t segs_cnt, uint32_t *ptypes)
{
    uint8_t i;

    qel_memset(ptypes, 0xFF, QEL_PTYPE_WORDS * sizeof(uint32_t));
    for (i = 0; i < segs_cnt && i < QEL_FLOW_MAX_SEGS; i++) {
        const uint32_t h = segs[i].hdrs;
        const bool outer = i == 0;
        /* ICMP does not count here, so an IPv4 segment with ICMP takes the set without a transport
           protocol. In the outer case that set contains 28, the one type in the outer ICMP set. */
        const bool l4 = (h & (QEL_FLOW_SEG_HDR_TCP | QEL_FLOW_SEG_HDR_UDP | QEL_FLOW_SEG_HDR_SCTP)) != 0;

        if (h & QEL_FLOW_SEG_HDR_ETH) {
            qel_ptypes_and(ptypes, outer ? qel_ptypes_mac_ofos : qel_ptypes_mac_il);
        }
        /* The VLAN header narrows the set only in an inner segment; in the outer one it is
           ignored. */
        if (!outer && (h & QEL_FLOW_SEG_HDR_VLAN)) {
            qel_ptypes_and(ptypes, qel_ptypes_vlan_il);
        }
        if (outer && (h & QEL_FLOW_SEG_HDR_ARP)) {
            qel_ptypes_and(ptypes, qel_ptypes_arp_of);
        }
        if (h & QEL_FLOW_SEG_HDR_IPV4) {
            if (!l4) {
                qel_ptypes_and(ptypes, outer ? qel_ptypes_ipv4_ofos_all : qel_ptypes_ipv4_il_no_l4);
            } else {
                qel_ptypes_and(ptypes, outer ? qel_ptypes_ipv4_ofos : qel_ptypes_ipv4_il);
            }
        }
        if (h & QEL_FLOW_SEG_HDR_IPV6) {
            if (!l4) {
                qel_ptypes_and(ptypes, outer ? qel_ptypes_ipv6_ofos_no_l4 : qel_ptypes_ipv6_il_no_l4);
            } else {
                qel_ptypes_and(ptypes, outer ? qel_ptypes_ipv6_ofos : qel_ptypes_ipv6_il);
            }
        }
        /* The transport sets serve outer and inner segments alike. The IP set applied before them
           is what separates the two: inner IPv4 with TCP ends up with 33, 48, 63, 99, 114 and 129,
           but not 26. */
        if (h & QEL_FLOW_SEG_HDR_UDP) {
            qel_ptypes_and(ptypes, qel_ptypes_udp_il);
        } else if (h & QEL_FLOW_SEG_HDR_TCP) {
            qel_ptypes_and(ptypes, qel_ptypes_tcp_il);
        } else if (h & QEL_FLOW_SEG_HDR_SCTP) {
            qel_ptypes_and(ptypes, qel_ptypes_sctp_il);
        }
        if (h & QEL_FLOW_SEG_HDR_ICMP) {
            qel_ptypes_and(ptypes, outer ? qel_ptypes_icmp_of : qel_ptypes_icmp_il);
        } else if (outer && (h & QEL_FLOW_SEG_HDR_GRE)) {
            qel_ptypes_and(ptypes, qel_ptypes_gre_of);
        }
    }
}

/* ---------------------------------------------------------------- extraction */

/* Adds the words of field f of segment s; 0 or -17. */
static int qel_flow_extract_field(struct qel_flow_seg *segs, uint8_t s, uint32_t f, bool reverse, uint16_t fvw,
                                  struct qel_fv_word *fv, uint16_t *count)
{
    struct qel_flow_seg *seg = &segs[s];
    struct qel_flow_fld *fld = &seg->fields[f];
    const struct qel_flow_field_info *info = &qel_flow_field_info[f];
    const int sib = qel_flow_sibling(f);
    uint8_t prot = s == 0 ? qel_flow_prot_outer[f] : qel_flow_prot_inner[f];
    /* The hardware extracts whole 16-bit words, so the bit offset is rounded down to a word and
       expressed in bytes. Bit offset 72 gives 72 / 16 = 4 and thus byte offset 8; the 8 bits lost
       by rounding are kept in disp. */
    uint16_t off = (uint16_t)((info->off / 16u) * 2u);
    uint16_t words;
    uint16_t i;

    /* The table has a single id for both ICMP versions, so the segment's IP header decides.
       Without the IPv4 flag the ICMPv6 id is used, also when no IP header is named at all. */
    if (f == QEL_FLOW_FIELD_ICMP_TYPE || f == QEL_FLOW_FIELD_ICMP_CODE) {
        prot = (seg->hdrs & QEL_FLOW_SEG_HDR_IPV4) != 0 ? QEL_PROT_ICMP : QEL_PROT_ICMPV6;
    }
    fld->prot_id = prot;
    fld->off = off;
    fld->disp = (uint16_t)(info->off % 16u);
    /* Rounds up to cover the displacement as well. A 128-bit address at displacement 0 needs (128
       + 0 + 15) / 16 = 8 words, and an 8-bit field at displacement 8 needs (8 + 8 + 15) / 16 = 1. */
    words = (uint16_t)((info->size + fld->disp + 15u) / 16u);
    /* Fields are handled in ascending order, so only a sibling with a lower number can have been
       placed already. Without the sib < f test, the lower field of a pair could trust an idx that
       this run has not yet set, and its word would never be extracted. */
    if (sib >= 0 && (seg->match & QEL_FLOW_BIT(sib)) != 0 && (uint32_t)sib < f &&
        seg->fields[sib].prot_id == prot && seg->fields[sib].off == off) {
        /* its word is already extracted by the sibling */
        fld->idx = seg->fields[sib].idx;
        return QEL_SUCCESS;
    }
    /* idx is the running word number and is not mirrored for a reversed block. A reader who needs
       the slot in the sequence has to apply the same reversal as below. */
    fld->idx = (uint8_t)*count;
    for (i = 0; i < words; i++) {
        uint16_t pos;
        /* The check comes before each write, so a sequence that does not fit stops at the block's
           width. The words written so far stay in fv, and the caller has to discard it on error. */
        if (*count >= fvw) {
            return QEL_ERR_MAX_LIMIT;
        }
        /* Reversed blocks fill the sequence from its last slot downwards. With fvw 48, word 0
           lands in slot 47 and word 1 in slot 46. */
        pos = reverse ? (uint16_t)(fvw - 1u - *count) : *count;
        fv[pos].prot_id = prot;
        fv[pos].off = off;
        fv[pos].reserved = 0;
        off = (uint16_t)(off + 2u);
        (*count)++;
    }
    return QEL_SUCCESS;
}

/* Turns the match bits of all segments into one extraction sequence. The count runs on across
   segments, so the words of segment 1 follow those of segment 0. The segments are changed too:
   each matched field receives its protocol id, offset, displacement and word index. fv must have
   room for fvw entries. */
int qel_flow_build_sequence(struct qel_flow_seg *segs, uint8_t segs_cnt, bool reverse, uint16_t fvw,
                            struct qel_fv_word *fv)
{
    uint16_t count = 0;
    uint16_t i;
    uint8_t s;

    if (fvw > QEL_FLOW_MAX_WORDS) {
        return QEL_ERR_PARAM;
    }
    /* Every slot is marked unused first, since the fields normally fill only part of the sequence
       and the caller passes in an uninitialised array. */
    for (i = 0; i < fvw; i++) {
        fv[i].prot_id = QEL_FV_WORD_UNUSED_PROT;
        fv[i].off = QEL_FV_WORD_UNUSED_OFF;
        fv[i].reserved = 0;
    }
    for (s = 0; s < segs_cnt && s < QEL_FLOW_MAX_SEGS; s++) {
        uint32_t f;
        for (f = 0; f < QEL_FLOW_FIELD_COUNT; f++) {
            if ((segs[s].match & QEL_FLOW_BIT(f)) != 0) {
                const int ret = qel_flow_extract_field(segs, s, f, reverse, fvw, fv, &count);
                if (ret != QEL_SUCCESS) {
                    return ret;
                }
            }
        }
    }
    return QEL_SUCCESS;
}

/* ---------------------------------------------------------------- flow profiles */

static bool qel_bits_over_one(uint32_t v)
{
    /* Subtracting 1 flips the lowest set bit and the zeros below it, so the AND clears just that
       bit and is non-zero only if another one remains. 6 & 5 = 4 is true, 4 & 3 = 0 is false, and
       for 0 the AND gives 0 as well. */
    return (v & (v - 1u)) != 0;
}

/* A segment may name at most one network and one transport header, because the packet type sets
   are intersected and two alternatives would not be united. ICMP counts as a transport header
   here. Naming none of either group is accepted. */
static int qel_flow_check_segs(const struct qel_flow_seg *segs, uint8_t segs_cnt)
{
    uint8_t i;

    if (segs_cnt > QEL_FLOW_MAX_SEGS) {
        return QEL_ERR_MAX_LIMIT;
    }
    if (segs == NULL) {
        return QEL_ERR_MISSING;
    }
    if (segs_cnt == 0) {
        return QEL_ERR_PARAM;
    }
    for (i = 0; i < segs_cnt; i++) {
        const uint32_t l3 = segs[i].hdrs & (QEL_FLOW_SEG_HDR_IPV4 | QEL_FLOW_SEG_HDR_IPV6 | QEL_FLOW_SEG_HDR_ARP);
        const uint32_t l4 = segs[i].hdrs & (QEL_FLOW_SEG_HDR_ICMP | QEL_FLOW_SEG_HDR_TCP | QEL_FLOW_SEG_HDR_UDP |
                                            QEL_FLOW_SEG_HDR_SCTP);
        if (qel_bits_over_one(l3) || qel_bits_over_one(l4)) {
            return QEL_ERR_PARAM;
        }
    }
    return QEL_SUCCESS;
}

/* Gives the block's tables only once its lists are set up, so a non-NULL result also tells the
   callers that they may take fl_profs_lock and walk the list. */
static struct qel_block_tables *qel_flow_blk(struct qel_hw *hw, enum qel_pipeline_block blk)
{
    if (hw == NULL || (uint32_t)blk >= QEL_BLK_COUNT || !hw->blk[blk].is_list_init) {
        return NULL;
    }
    return &hw->blk[blk];
}

/* Builds the packet type set and the extraction sequence from the segments, hands both to
   qel_profile_add and lists the record only if that succeeds. A failed add therefore leaves no
   record behind and does not touch *prof. Only the RSS block is accepted. No search for an equal
   profile is made here; qel_rss_cfg_add does that first. */
int qel_flow_add_profile(struct qel_hw *hw, enum qel_pipeline_block blk, uint32_t dir, uint64_t prof_id,
                         const struct qel_flow_seg *segs, uint8_t segs_cnt, struct qel_flow_profile **prof)
{
    struct qel_block_tables *bt;
    struct qel_flow_profile *p;
    uint32_t ptypes[QEL_PTYPE_WORDS];
    struct qel_fv_word fv[QEL_FLOW_MAX_WORDS];
    int ret = qel_flow_check_segs(segs, segs_cnt);

    if (ret != QEL_SUCCESS) {
        return ret;
    }
    if (blk != QEL_BLK_RSS) {
        return QEL_ERR_NOT_SUPPORTED;
    }
    bt = qel_flow_blk(hw, blk);
    if (bt == NULL) {
        return QEL_ERR_PARAM;
    }
    if (!qel_lock_acquire(&bt->fl_profs_lock)) {
        return QEL_ERR_NOT_READY;
    }
    p = (struct qel_flow_profile *)qel_mem_alloc(hw, sizeof(*p));
    if (p == NULL) {
        ret = QEL_ERR_NO_MEMORY;
        goto out;
    }
    p->id = prof_id;
    p->dir = dir;
    p->segs_cnt = segs_cnt;
    /* The sequence is built on this copy, so the extraction results are stored in the profile and
       the caller's const segments stay unchanged. */
    qel_memcpy(p->segs, segs, (size_t)segs_cnt * sizeof(*segs));
    qel_lock_init(&p->entries_lock);

    qel_flow_segs_to_ptypes(p->segs, segs_cnt, ptypes);
    ret = qel_flow_build_sequence(p->segs, segs_cnt, bt->reverse != 0, bt->es.fvw, fv);
    if (ret == QEL_SUCCESS) {
        ret = qel_profile_add(hw, blk, prof_id, (const uint8_t *)ptypes, fv);
    }
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_FLOW, "flow profile 0x%llx not added: %d", (unsigned long long)prof_id, ret);
        qel_mem_free(hw, p);
        goto out;
    }
    /* Passing the first entry instead of the list head puts the new record in front of it, so
       searches meet the newest profile first. On an empty list, next is the head itself and the
       call is an ordinary insert. */
    qel_list_add_tail(&p->l_entry, bt->fl_profs.next);
    if (prof != NULL) {
        *prof = p;
    }
out:
    qel_lock_release(&bt->fl_profs_lock);
    return ret;
}

/* Headers are compared in every case; the matched fields only on request. Without them, a profile
   for the same headers but another hash input also counts as a match, which is how qel_rss_cfg_add
   finds the profile a VSI has to leave. */
static bool qel_flow_segs_match(const struct qel_flow_profile *p, const struct qel_flow_seg *segs, uint8_t cnt,
                                bool fields)
{
    uint8_t i;

    if (p->segs_cnt != cnt) {
        return false;
    }
    for (i = 0; i < cnt; i++) {
        if (p->segs[i].hdrs != segs[i].hdrs || (fields && p->segs[i].match != segs[i].match)) {
            return false;
        }
    }
    return true;
}

/* The range check protects the bitmap, so a handle that is out of range simply counts as not in
   the set. */
static bool qel_vsi_set_has(const uint32_t *set, uint16_t vsi)
{
    return vsi < QEL_NUM_VSI_HANDLES && qel_bitmap_test(set, vsi);
}

/* Returns the first profile with the same segments that also meets the conditions in conds, or
   NULL, which covers a failed lock as well. The list lock is released before returning, so the
   pointer stays valid only as long as nobody removes the profile. The RSS callers ensure this by
   holding rss_locks. */
struct qel_flow_profile *qel_flow_find_profile(struct qel_hw *hw, enum qel_pipeline_block blk, uint32_t dir,
                                               const struct qel_flow_seg *segs, uint8_t segs_cnt,
                                               uint16_t vsi_handle, uint32_t conds)
{
    struct qel_block_tables *bt = qel_flow_blk(hw, blk);
    struct qel_flow_profile *found = NULL;
    struct qel_list_head *e;

    /* The lock is taken last, so each way into the NULL return leaves it unheld. */
    if (bt == NULL || segs == NULL || !qel_lock_acquire(&bt->fl_profs_lock)) {
        return NULL;
    }
    for (e = bt->fl_profs.next; e != &bt->fl_profs; e = e->next) {
        /* The cast from list link to record relies on l_entry being the first member of the
           structure. The other list walks in this code depend on the same layout. */
        struct qel_flow_profile *p = (struct qel_flow_profile *)e;
        if ((conds & QEL_FLOW_FIND_ANY_DIR) == 0 && p->dir != dir) {
            continue;
        }
        if (!qel_flow_segs_match(p, segs, segs_cnt, (conds & QEL_FLOW_FIND_MATCH_FIELDS) != 0)) {
            continue;
        }
        if ((conds & QEL_FLOW_FIND_MATCH_VSI) != 0 &&
            (!qel_is_vsi_valid(hw, vsi_handle) || !qel_vsi_set_has(p->vsis, vsi_handle))) {
            continue;
        }
        found = p;
        break;
    }
    qel_lock_release(&bt->fl_profs_lock);
    return found;
}

/* The vsis set mirrors what has been programmed: its bit is set only after the hardware step
   succeeded, and a bit already set makes the call a successful no-op. The set is indexed by the
   software handle, while the profile code receives the hardware VSI number. */
int qel_flow_attach_vsi(struct qel_hw *hw, enum qel_pipeline_block blk, struct qel_flow_profile *prof,
                        uint16_t vsi_handle)
{
    int ret;

    if (prof == NULL || !qel_is_vsi_valid(hw, vsi_handle)) {
        return QEL_ERR_PARAM;
    }
    if (qel_vsi_set_has(prof->vsis, vsi_handle)) {
        return QEL_SUCCESS;
    }
    ret = qel_profile_attach_vsi(hw, blk, qel_get_hw_vsi_num(hw, vsi_handle), prof->id);
    if (ret == QEL_SUCCESS) {
        qel_bitmap_set(prof->vsis, vsi_handle);
    } else {
        qel_debug(hw, QEL_DBG_FLOW, "flow profile 0x%llx: VSI %u not attached: %d", (unsigned long long)prof->id,
                  vsi_handle, ret);
    }
    return ret;
}

/* The counterpart of attaching. On failure the bit stays set, so the VSI still counts as a user
   and a later call tries again. An empty set does not remove the profile; the callers check for
   that. */
int qel_flow_detach_vsi(struct qel_hw *hw, enum qel_pipeline_block blk, struct qel_flow_profile *prof,
                        uint16_t vsi_handle)
{
    int ret;

    if (prof == NULL || !qel_is_vsi_valid(hw, vsi_handle)) {
        return QEL_ERR_PARAM;
    }
    if (!qel_vsi_set_has(prof->vsis, vsi_handle)) {
        return QEL_SUCCESS;
    }
    ret = qel_profile_detach_vsi(hw, blk, qel_get_hw_vsi_num(hw, vsi_handle), prof->id);
    if (ret == QEL_SUCCESS) {
        qel_bitmap_clear(prof->vsis, vsi_handle);
    } else {
        qel_debug(hw, QEL_DBG_FLOW, "flow profile 0x%llx: VSI %u not detached: %d", (unsigned long long)prof->id,
                  vsi_handle, ret);
    }
    return ret;
}

int qel_flow_remove_profile(struct qel_hw *hw, enum qel_pipeline_block blk, uint64_t prof_id)
{
    struct qel_block_tables *bt = qel_flow_blk(hw, blk);
    struct qel_list_head *e;
    int ret = QEL_ERR_DOES_NOT_EXIST;

    if (bt == NULL) {
        return QEL_ERR_PARAM;
    }
    if (!qel_lock_acquire(&bt->fl_profs_lock)) {
        return QEL_ERR_NOT_READY;
    }
    for (e = bt->fl_profs.next; e != &bt->fl_profs; e = e->next) {
        struct qel_flow_profile *p = (struct qel_flow_profile *)e;
        if (p->id != prof_id) {
            continue;
        }
        ret = qel_profile_remove(hw, blk, prof_id);
        /* The record is freed only after the profile has been removed below. On an error it stays
           listed, so the software list keeps describing a profile that still exists, and the
           removal can be repeated. */
        if (ret == QEL_SUCCESS) {
            qel_list_del(&p->l_entry);
            qel_mem_free(hw, p);
        }
        break;
    }
    qel_lock_release(&bt->fl_profs_lock);
    return ret;
}

/* Releases only the software records and does not call qel_profile_remove. Unlike qel_flow_blk it
   does not check hw for NULL. */
void qel_flow_free_profiles(struct qel_hw *hw, enum qel_pipeline_block blk)
{
    struct qel_block_tables *bt = &hw->blk[blk];

    if (!bt->is_list_init || !qel_lock_acquire(&bt->fl_profs_lock)) {
        return;
    }
    while (!qel_list_empty(&bt->fl_profs)) {
        struct qel_list_head *e = bt->fl_profs.next;
        qel_list_del(e);
        qel_mem_free(hw, e);
    }
    qel_lock_release(&bt->fl_profs_lock);
}

/* ---------------------------------------------------------------- RSS */

#define QEL_RSS_SEG_ALLOWED \
    (QEL_FLOW_SEG_HDR_IPV4 | QEL_FLOW_SEG_HDR_IPV6 | QEL_FLOW_SEG_HDR_TCP | QEL_FLOW_SEG_HDR_UDP | QEL_FLOW_SEG_HDR_SCTP)

/* Describes the configuration in the last segment only; with two segments the first stays as it
   was. Bits are ORed in, so the segments must be zeroed beforehand, and seg_cnt must be at least
   1. Hashing on TCP ports adds the TCP header by itself, for example. A header RSS does not
   support gives QEL_ERR_PARAM, and two network or two transport headers give QEL_ERR_CFG. */
int qel_rss_cfg_to_segs(struct qel_flow_seg *segs, uint8_t seg_cnt, const struct qel_rss_cfg *cfg)
{
    struct qel_flow_seg *seg = &segs[seg_cnt - 1u];
    uint32_t f;
    uint32_t l3;
    uint32_t l4;

    for (f = 0; f < QEL_FLOW_FIELD_COUNT; f++) {
        if ((cfg->hash_flds & QEL_FLOW_BIT(f)) != 0) {
            seg->match |= QEL_FLOW_BIT(f);
            seg->fields[f].val = QEL_FLOW_FLD_OFF_INVAL;
            seg->fields[f].mask = QEL_FLOW_FLD_OFF_INVAL;
            seg->fields[f].last = QEL_FLOW_FLD_OFF_INVAL;
            seg->hdrs |= qel_flow_field_info[f].hdr;
        }
    }
    seg->hdrs |= cfg->addl_hdrs;
    if ((seg->hdrs & ~QEL_RSS_SEG_ALLOWED) != 0) {
        return QEL_ERR_PARAM;
    }
    l3 = seg->hdrs & (QEL_FLOW_SEG_HDR_IPV4 | QEL_FLOW_SEG_HDR_IPV6);
    l4 = seg->hdrs & (QEL_FLOW_SEG_HDR_TCP | QEL_FLOW_SEG_HDR_UDP | QEL_FLOW_SEG_HDR_SCTP);
    if (qel_bits_over_one(l3) || qel_bits_over_one(l4)) {
        return QEL_ERR_CFG;
    }
    return QEL_SUCCESS;
}

/* The configuration a profile stands for. */
static void qel_rss_cfg_of_profile(const struct qel_flow_profile *p, struct qel_rss_cfg *cfg)
{
    const struct qel_flow_seg *last = &p->segs[p->segs_cnt - 1u];
    qel_memset(cfg, 0, sizeof(*cfg));
    /* This takes the complete header set, including headers derived from the hash fields. The
       saved list therefore holds one normal form, and a configuration reads back the same whether
       or not its caller had named those headers. */
    cfg->addl_hdrs = last->hdrs;
    cfg->hash_flds = last->match;
    cfg->hdr_type = p->segs_cnt == 1u ? QEL_RSS_OUTER_HEADERS : QEL_RSS_INNER_HEADERS;
    cfg->symm = p->symm;
}

/* symm is left out of the comparison; qel_rss_cfg_add turns away requests that set it. */
static bool qel_rss_cfg_same(const struct qel_rss_cfg *a, const struct qel_rss_cfg *b)
{
    return a->hash_flds == b->hash_flds && a->addl_hdrs == b->addl_hdrs && a->hdr_type == b->hdr_type;
}

/* Keeps one record per distinct configuration, with the set of VSIs using it, so that
   qel_replay_vsi_rss_cfg can program it again. Calling it twice for a VSI changes nothing, and new
   records go to the end. */
static int qel_rss_remember(struct qel_hw *hw, uint16_t vsi, const struct qel_rss_cfg *cfg)
{
    struct qel_list_head *e;
    struct qel_rss_cfg_entry *n;

    for (e = hw->rss_list_head.next; e != &hw->rss_list_head; e = e->next) {
        struct qel_rss_cfg_entry *r = (struct qel_rss_cfg_entry *)e;
        if (qel_rss_cfg_same(&r->hash, cfg)) {
            qel_bitmap_set(r->vsis, vsi);
            return QEL_SUCCESS;
        }
    }
    n = (struct qel_rss_cfg_entry *)qel_mem_alloc(hw, sizeof(*n));
    if (n == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    n->hash = *cfg;
    qel_bitmap_set(n->vsis, vsi);
    qel_list_add_tail(&n->l_entry, &hw->rss_list_head);
    return QEL_SUCCESS;
}

static bool qel_vsi_set_empty(const uint32_t *set)
{
    uint32_t i;
    for (i = 0; i < QEL_VSI_SET_WORDS; i++) {
        if (set[i] != 0) {
            return false;
        }
    }
    return true;
}

/* Takes the VSI out of the matching record and frees the record with its last user. An unknown
   configuration is ignored. */
static void qel_rss_forget(struct qel_hw *hw, uint16_t vsi, const struct qel_rss_cfg *cfg)
{
    struct qel_list_head *e;

    for (e = hw->rss_list_head.next; e != &hw->rss_list_head; e = e->next) {
        struct qel_rss_cfg_entry *r = (struct qel_rss_cfg_entry *)e;
        if (qel_rss_cfg_same(&r->hash, cfg)) {
            qel_bitmap_clear(r->vsis, vsi);
            if (qel_vsi_set_empty(r->vsis)) {
                qel_list_del(e);
                qel_mem_free(hw, r);
            }
            return;
        }
    }
}

/* Moves a VSI to the profile for cfg: return if it already uses it, leave the profile with the
   same headers but other fields, then share or create the wanted one and save the result. The
   callers hold rss_locks over the whole sequence, since the list lock is dropped between the
   steps. QEL_RSS_ANY_HEADERS is refused here because qel_rss_add_hash_cfg splits it in two. */
int qel_rss_cfg_add(struct qel_hw *hw, uint16_t vsi_handle, const struct qel_rss_cfg *cfg)
{
    const enum qel_pipeline_block blk = QEL_BLK_RSS;
    struct qel_flow_seg *segs;
    struct qel_flow_profile *p;
    struct qel_rss_cfg saved;
    uint8_t cnt;
    int ret;

    if (cfg == NULL || cfg->symm) {
        return QEL_ERR_PARAM;
    }
    if (cfg->hdr_type == QEL_RSS_OUTER_HEADERS) {
        cnt = 1;
    } else if (cfg->hdr_type == QEL_RSS_INNER_HEADERS) {
        cnt = 2;
    } else {
        return QEL_ERR_PARAM;
    }
    /* Zeroed memory is required, as the segment is filled by ORing. For inner headers, segment 0
       stays empty and so puts no limit on the outer packet. */
    segs = (struct qel_flow_seg *)qel_mem_calloc(hw, cnt, sizeof(*segs));
    if (segs == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    ret = qel_rss_cfg_to_segs(segs, cnt, cfg);
    if (ret != QEL_SUCCESS) {
        goto out;
    }
    /* already in use by this VSI */
    if (qel_flow_find_profile(hw, blk, QEL_FLOW_RX, segs, cnt, vsi_handle,
                              QEL_FLOW_FIND_MATCH_FIELDS | QEL_FLOW_FIND_MATCH_VSI) != NULL) {
        /* ret is still QEL_SUCCESS at this point, so a repeated request succeeds without touching
           the hardware. */
        goto out;
    }
    /* the VSI uses another profile with the same headers: it gives it up */
    p = qel_flow_find_profile(hw, blk, QEL_FLOW_RX, segs, cnt, vsi_handle, QEL_FLOW_FIND_MATCH_VSI);
    if (p != NULL) {
        ret = qel_flow_detach_vsi(hw, blk, p, vsi_handle);
        if (ret != QEL_SUCCESS) {
            goto out;
        }
        /* The profile has to be read before the removal below, which may free it. */
        qel_rss_cfg_of_profile(p, &saved);
        qel_rss_forget(hw, vsi_handle, &saved);
        if (qel_vsi_set_empty(p->vsis)) {
            ret = qel_flow_remove_profile(hw, blk, p->id);
            if (ret != QEL_SUCCESS) {
                goto out;
            }
        }
    }
    /* a profile with these segments exists: share it */
    p = qel_flow_find_profile(hw, blk, QEL_FLOW_RX, segs, cnt, vsi_handle, QEL_FLOW_FIND_MATCH_FIELDS);
    if (p == NULL) {
        /* The id packs the header flags into bits 32 to 61, the header type into bits 62 and 63
           and the low 32 hash field bits into bits 0 to 31. Outer and inner profiles for the same
           headers and fields thus get different ids. */
        const uint64_t id = (((uint64_t)(segs[cnt - 1u].hdrs & 0x3FFFFFFFu) | ((uint64_t)cfg->hdr_type << 30)) << 32) |
                            (cfg->hash_flds & 0xFFFFFFFFu);
        ret = qel_flow_add_profile(hw, blk, QEL_FLOW_RX, id, segs, cnt, &p);
        if (ret != QEL_SUCCESS) {
            goto out;
        }
        ret = qel_flow_attach_vsi(hw, blk, p, vsi_handle);
        if (ret != QEL_SUCCESS) {
            (void)qel_flow_remove_profile(hw, blk, id);
            goto out;
        }
    } else {
        ret = qel_flow_attach_vsi(hw, blk, p, vsi_handle);
        if (ret != QEL_SUCCESS) {
            goto out;
        }
    }
    qel_rss_cfg_of_profile(p, &saved);
    ret = qel_rss_remember(hw, vsi_handle, &saved);
out:
    qel_mem_free(hw, segs);
    return ret;
}

int qel_rss_add_hash_cfg(struct qel_hw *hw, uint16_t vsi_handle, const struct qel_rss_cfg *cfg)
{
    struct qel_rss_cfg one;
    int ret;

    if (hw == NULL || !qel_is_vsi_valid(hw, vsi_handle) || cfg == NULL || cfg->hdr_type > QEL_RSS_ANY_HEADERS ||
        cfg->hash_flds == 0) {
        return QEL_ERR_PARAM;
    }
    if (!qel_lock_acquire(&hw->rss_locks)) {
        return QEL_ERR_NOT_READY;
    }
    if (cfg->hdr_type == QEL_RSS_ANY_HEADERS) {
        /* Works on a copy because cfg is const. Outer headers are configured first; if the inner
           step then fails, the outer configuration remains in place and the error is returned. */
        one = *cfg;
        one.hdr_type = QEL_RSS_OUTER_HEADERS;
        ret = qel_rss_cfg_add(hw, vsi_handle, &one);
        if (ret == QEL_SUCCESS) {
            one.hdr_type = QEL_RSS_INNER_HEADERS;
            ret = qel_rss_cfg_add(hw, vsi_handle, &one);
        }
    } else {
        ret = qel_rss_cfg_add(hw, vsi_handle, cfg);
    }
    qel_lock_release(&hw->rss_locks);
    return ret;
}

/* The VF hash-type groups, in the order they are taken. */
struct qel_rss_vf_group {
    /* Any one of these request bits selects the whole group. */
    uint64_t bits;
    uint64_t fields;
};

/* Builds a mask from bit lo to bit hi inclusive: for 35 and 36, two ones shifted left by 35. The
   width must stay below 64, or the inner shift is undefined. */
#define QEL_VF_BITS(lo, hi) ((((uint64_t)1 << ((hi) - (lo) + 1u)) - 1u) << (lo))
#define QEL_V4_ADDR (QEL_FLOW_BIT(QEL_FLOW_FIELD_IPV4_SA) | QEL_FLOW_BIT(QEL_FLOW_FIELD_IPV4_DA))
#define QEL_V6_ADDR (QEL_FLOW_BIT(QEL_FLOW_FIELD_IPV6_SA) | QEL_FLOW_BIT(QEL_FLOW_FIELD_IPV6_DA))
#define QEL_TCP_PORTS (QEL_FLOW_BIT(QEL_FLOW_FIELD_TCP_SRC_PORT) | QEL_FLOW_BIT(QEL_FLOW_FIELD_TCP_DST_PORT))
#define QEL_UDP_PORTS (QEL_FLOW_BIT(QEL_FLOW_FIELD_UDP_SRC_PORT) | QEL_FLOW_BIT(QEL_FLOW_FIELD_UDP_DST_PORT))
#define QEL_SCTP_PORTS (QEL_FLOW_BIT(QEL_FLOW_FIELD_SCTP_SRC_PORT) | QEL_FLOW_BIT(QEL_FLOW_FIELD_SCTP_DST_PORT))

static const struct qel_rss_vf_group qel_rss_vf_groups[] = {
    {QEL_VF_BITS(35, 36), QEL_V4_ADDR},
    {QEL_VF_BITS(32, 33), QEL_V4_ADDR | QEL_TCP_PORTS},
    {QEL_VF_BITS(29, 31), QEL_V4_ADDR | QEL_UDP_PORTS},
    {QEL_VF_BITS(34, 34), QEL_V4_ADDR | QEL_SCTP_PORTS},
    {QEL_VF_BITS(45, 46), QEL_V6_ADDR},
    {QEL_VF_BITS(42, 43), QEL_V6_ADDR | QEL_TCP_PORTS},
    {QEL_VF_BITS(39, 41), QEL_V6_ADDR | QEL_UDP_PORTS},
    {QEL_VF_BITS(44, 44), QEL_V6_ADDR | QEL_SCTP_PORTS},
};

/* Despite its name it returns no segments but configures RSS for the VSI, one call per selected
   group, each for outer and inner headers. With only bit 33 set, bits 35 and 36 are added, group 0
   configures the IPv4 addresses, group 1 adds the TCP ports, and the loop ends as no bit is left.
   On an error the groups handled before it stay configured. */
int qel_rss_hash_bits_to_segs(struct qel_hw *hw, uint16_t vsi_handle, uint64_t hash_bits)
{
    const uint64_t v4 = QEL_VF_BITS(29, 36);
    const uint64_t v6 = QEL_VF_BITS(39, 46);
    uint32_t g;

    if (hw == NULL || !qel_is_vsi_valid(hw, vsi_handle) || hash_bits == 0) {
        return QEL_ERR_PARAM;
    }
    /* Bits outside 29 to 36 and 39 to 46 are refused, including the gap at 37 and 38. The groups
       cover both ranges completely, so each accepted bit is consumed by the loop. */
    if ((hash_bits & ~(v4 | v6)) != 0) {
        return QEL_ERR_CFG;
    }
    /* Any IPv4 request also turns on the address-only group, so IPv4 packets without the chosen
       transport protocol are hashed on their addresses too. IPv6 is treated the same way below. */
    if (hash_bits & v4) {
        hash_bits |= QEL_VF_BITS(35, 36);
    }
    if (hash_bits & v6) {
        hash_bits |= QEL_VF_BITS(45, 46);
    }
    for (g = 0; g < sizeof(qel_rss_vf_groups) / sizeof(qel_rss_vf_groups[0]) && hash_bits != 0; g++) {
        struct qel_rss_cfg cfg;
        int ret;
        if ((hash_bits & qel_rss_vf_groups[g].bits) == 0) {
            continue;
        }
        hash_bits &= ~qel_rss_vf_groups[g].bits;
        qel_memset(&cfg, 0, sizeof(cfg));
        cfg.hash_flds = qel_rss_vf_groups[g].fields;
        cfg.hdr_type = QEL_RSS_ANY_HEADERS;
        ret = qel_rss_add_hash_cfg(hw, vsi_handle, &cfg);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
    }
    return QEL_SUCCESS;
}

/* Detaches the VSI from all its RSS profiles and removes those left without users. The saved
   configurations are kept, so a replay can restore them; qel_rem_vsi_rss_list is what drops them.
   The first error ends the walk and leaves the remaining profiles attached. */
int qel_rem_vsi_rss_cfg(struct qel_hw *hw, uint16_t vsi_handle)
{
    struct qel_block_tables *bt = qel_flow_blk(hw, QEL_BLK_RSS);
    struct qel_list_head *e;
    struct qel_list_head *next;
    int ret = QEL_SUCCESS;

    if (bt == NULL || !qel_is_vsi_valid(hw, vsi_handle)) {
        return QEL_ERR_PARAM;
    }
    if (!qel_lock_acquire(&hw->rss_locks)) {
        return QEL_ERR_NOT_READY;
    }
    /* The RSS lock serialises every change of the block's flow profiles. */
    for (e = bt->fl_profs.next, next = e->next; e != &bt->fl_profs; e = next, next = e->next) {
        struct qel_flow_profile *p = (struct qel_flow_profile *)e;
        if (!qel_vsi_set_has(p->vsis, vsi_handle)) {
            continue;
        }
        ret = qel_flow_detach_vsi(hw, QEL_BLK_RSS, p, vsi_handle);
        if (ret == QEL_SUCCESS && qel_vsi_set_empty(p->vsis)) {
            /* This may free p, which is why the loop has fetched the next link beforehand. The
               call takes fl_profs_lock itself, so the walk does not hold that lock. */
            ret = qel_flow_remove_profile(hw, QEL_BLK_RSS, p->id);
        }
        if (ret != QEL_SUCCESS) {
            break;
        }
    }
    qel_lock_release(&hw->rss_locks);
    return ret;
}

/* Drops the VSI from the saved configurations only; profiles and hardware are not touched. The
   handle is checked for range but not for a valid VSI, so it also works once the VSI is gone. A
   list that was never set up, with a NULL next, is skipped. */
void qel_rem_vsi_rss_list(struct qel_hw *hw, uint16_t vsi_handle)
{
    struct qel_list_head *e;
    struct qel_list_head *next;

    if (hw == NULL || vsi_handle >= QEL_NUM_VSI_HANDLES || hw->rss_list_head.next == NULL ||
        !qel_lock_acquire(&hw->rss_locks)) {
        return;
    }
    for (e = hw->rss_list_head.next, next = e->next; e != &hw->rss_list_head; e = next, next = e->next) {
        struct qel_rss_cfg_entry *r = (struct qel_rss_cfg_entry *)e;
        qel_bitmap_clear(r->vsis, vsi_handle);
        if (qel_vsi_set_empty(r->vsis)) {
            qel_list_del(e);
            qel_mem_free(hw, r);
        }
    }
    qel_lock_release(&hw->rss_locks);
}

int qel_replay_vsi_rss_cfg(struct qel_hw *hw, uint16_t vsi_handle)
{
    struct qel_list_head *e;
    int ret = QEL_SUCCESS;

    if (hw == NULL || !qel_is_vsi_valid(hw, vsi_handle)) {
        return QEL_ERR_PARAM;
    }
    if (!qel_lock_acquire(&hw->rss_locks)) {
        return QEL_ERR_NOT_READY;
    }
    for (e = hw->rss_list_head.next; e != &hw->rss_list_head && ret == QEL_SUCCESS; e = e->next) {
        struct qel_rss_cfg_entry *r = (struct qel_rss_cfg_entry *)e;
        if (qel_vsi_set_has(r->vsis, vsi_handle)) {
            /* The walk can continue from e after this call. qel_rss_cfg_add only forgets a
               configuration whose hash fields differ from the requested one, so it does not free
               this record, and saving finds an equal record instead of appending a new one. */
            ret = qel_rss_cfg_add(hw, vsi_handle, &r->hash);
        }
    }
    qel_lock_release(&hw->rss_locks);
    return ret;
}

/* Takes no lock, so nothing else may use the saved list during the call. The list must have been
   initialised, and it is left empty. The flow profiles are released separately by
   qel_flow_free_profiles. */
void qel_rss_free_saved(struct qel_hw *hw)
{
    while (!qel_list_empty(&hw->rss_list_head)) {
        struct qel_list_head *e = hw->rss_list_head.next;
        qel_list_del(e);
        qel_mem_free(hw, e);
    }
}
