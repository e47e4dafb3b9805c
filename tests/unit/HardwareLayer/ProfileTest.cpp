// The profile engine against the firmware's package model, on the tables of
// the built-in package: extraction sequences shared by reference count, the
// packet type groups of a profile, VSI groups shared by VSIs with the same
// profiles, TCAM entries by priority and their keys, the update buffers the
// firmware applies to its tables, and the firmware's pools of pipeline ids.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "PipelineFixture.h"

namespace hwtest {
namespace {

// The first three are section types, used to pick sections out of an update and to look up the
// firmware's tables. The three ending in Res are resource types, naming the pools that ids are
// drawn from.
constexpr std::uint32_t kRssXlt2 = 43;
constexpr std::uint32_t kRssTcam = 44;
constexpr std::uint32_t kRssEs = 46;
constexpr std::uint16_t kRssEsRes = 96;
constexpr std::uint16_t kRssTcamRes = 97;
constexpr std::uint16_t kSwTcamRes = 73;

// A field vector of the RSS block (24 words) extracting `words` words of
// protocol `prot` from the end.
std::vector<qel_fv_word> Fv(std::uint8_t prot, int words = 2)
{
    // Unused words hold 0xFF and 0x1FF instead of zero, so a filled vector can't be confused with
    // a sequence that has been cleared to zero.
    std::vector<qel_fv_word> fv(24, qel_fv_word{0xFF, 0x1FF, 0});
    // With two words, fv[23] takes offset 0 and fv[22] offset 2. More than 24 words would index
    // below the start of the vector.
    for (int i = 0; i < words; ++i) fv[23 - i] = qel_fv_word{prot, std::uint16_t(2 * i), 0};
    return fv;
}

std::vector<std::uint8_t> Ptypes(std::initializer_list<int> types)
{
    // One bit per packet type, 1024 in all. Type 26 sets bit 2 of byte 3, so that byte becomes
    // 0x04; a type of 1024 or more would write past the end.
    std::vector<std::uint8_t> bm(128, 0);
    for (int p : types) bm[p / 8] |= std::uint8_t(1u << (p % 8));
    return bm;
}

// Calls into the engine go through Run or OnThread, while the other helpers read the block tables
// or the firmware model directly. Group, Profiles, Record and Members look at function 0 only,
// whatever function a VSIG came from.
class ProfileTest : public PipelineFixture {
protected:
    int Add(std::uint64_t id, const std::vector<qel_fv_word>& fv, const std::vector<std::uint8_t>& ptypes,
            enum qel_pipeline_block blk = QEL_BLK_RSS)
    {
        // The engine gets bare pointers without lengths, so pass vectors of the size that Fv and
        // Ptypes build. A shorter one would be read past its end.
        return Run([&] { return qel_profile_add(&Hw(), blk, id, ptypes.data(), fv.data()); });
    }
    int Attach(std::uint16_t vsi, std::uint64_t id, std::size_t pf = 0)
    {
        return Run([&] { return qel_profile_attach_vsi(&Hw(pf), QEL_BLK_RSS, vsi, id); });
    }
    int Detach(std::uint16_t vsi, std::uint64_t id)
    {
        return Run([&] { return qel_profile_detach_vsi(&Hw(), QEL_BLK_RSS, vsi, id); });
    }
    int Remove(std::uint64_t id) { return Run([&] { return qel_profile_remove(&Hw(), QEL_BLK_RSS, id); }); }
    // Null when the id is unknown. The entry belongs to the engine, so look it up again after a
    // Remove instead of keeping the pointer.
    qel_profile_entry* Find(std::uint64_t id)
    {
        qel_profile_entry* p = nullptr;
        OnThread([&] { p = qel_profile_find(&Hw(), QEL_BLK_RSS, id); });
        return p;
    }
    // Zero means that the VSI is in no group. Otherwise the low 13 bits index the group and the
    // bits above carry the function number.
    std::uint16_t VsigOf(std::uint16_t vsi, std::size_t pf = 0) { return Blk(QEL_BLK_RSS, pf).xlt2.vsis[vsi].vsig; }
    // The mask drops the function number: 0x2001 gives index 1.
    qel_vsig_entry& Group(std::uint16_t vsig) { return Blk(QEL_BLK_RSS).xlt2.vsigs[vsig & 0x1FFF]; }
    std::vector<std::uint64_t> Profiles(std::uint16_t vsig)
    {
        std::vector<std::uint64_t> ids;
        qel_list_head* head = &Group(vsig).prof_list;
        // The list is circular and ends at its head, so an empty list gives an empty vector. The
        // order is kept because it counts: the newest profile comes first. The cast relies on the
        // link being the first member of the record.
        for (qel_list_head* e = head->next; e != head; e = e->next) {
            ids.push_back(reinterpret_cast<qel_vsig_profile*>(e)->profile_cookie);
        }
        return ids;
    }
    // The record is the engine's own and describes the group as it is now. Fetch it again after an
    // attach, detach or remove, since these may change the group.
    qel_vsig_profile* Record(std::uint16_t vsig, std::uint64_t id)
    {
        qel_list_head* head = &Group(vsig).prof_list;
        for (qel_list_head* e = head->next; e != head; e = e->next) {
            auto* r = reinterpret_cast<qel_vsig_profile*>(e);
            if (r->profile_cookie == id) return r;
        }
        return nullptr;
    }
    std::set<std::uint16_t> Members(std::uint16_t vsig)
    {
        std::set<std::uint16_t> out;
        const qel_block_tables& b = Blk(QEL_BLK_RSS);
        for (const qel_vsig_vsi* v = Group(vsig).first_vsi; v != nullptr; v = v->next_vsi) {
            // A member doesn't carry its VSI number here; its position in the vsis array gives it.
            out.insert(std::uint16_t(v - b.xlt2.vsis));
        }
        return out;
    }
    // Asks the firmware's own bookkeeping, so an id that the driver forgot without giving it back
    // still shows as allocated.
    bool FwAllocated(std::uint16_t type, std::uint16_t id) { return Fw().Shared().allocated[type].count(id) != 0; }
    // The firmware's TCAM entry: true when it matches PTG ptg in group vsig.
    bool FwTcamMatches(std::uint16_t idx, std::uint8_t ptg, std::uint16_t vsig)
    {
        // The 13 bytes are two of address, five of key, five of inverse key and the profile id in
        // byte 12. An entry the firmware doesn't hold comes back empty and fails the size check.
        const auto e = FwEntry(kRssTcam, idx);
        if (e.size() != 13) return false;
        // For group 5 in VSIG 0x2001 the value ends in 05 01 20, so bytes 4 to 6 must be FA FE DF
        // and bytes 9 to 11 must be 05 01 20.
        const std::uint8_t value[5] = {0, 0, ptg, std::uint8_t(vsig), std::uint8_t(vsig >> 8)};
        for (int i = 2; i < 5; ++i) {
            if (e[2 + i] != std::uint8_t(~value[i]) || e[2 + 5 + i] != value[i]) return false;
        }
        // The first two key bytes must be set in both halves, which is the don't-care form, so the
        // entry depends on nothing but the packet type group and the VSIG.
        return e[2] == 0xFF && e[3] == 0xFF && e[7] == 0xFF && e[8] == 0xFF;
    }
};

TEST_F(ProfileTest, IdenticalFieldVectorsShareOneSequence)
{
    const auto fv = Fv(77);
    ASSERT_EQ(Add(0x100, fv, Ptypes({26})), 0);
    ASSERT_EQ(Add(0x200, fv, Ptypes({24})), 0);
    ASSERT_NE(Find(0x100), nullptr);
    ASSERT_NE(Find(0x200), nullptr);
    // Both profiles are compared through this id, and it also indexes the reference count and the
    // sequence table, where each sequence takes 24 consecutive words of 4 bytes.
    const std::uint8_t seq = Find(0x100)->prof_id;
    EXPECT_EQ(Find(0x200)->prof_id, seq);
    qel_block_tables& b = Blk(QEL_BLK_RSS);
    EXPECT_EQ(b.es.ref_count[seq], 2u);
    EXPECT_LT(seq, 128u);
    EXPECT_TRUE(FwAllocated(kRssEsRes, seq));
    // The package's own sequences of the block (1 and 2) are never handed out.
    EXPECT_NE(seq, 1u);
    EXPECT_NE(seq, 2u);
    EXPECT_EQ(std::memcmp(&b.es.t[seq * 24], fv.data(), 24 * 4), 0);

    EXPECT_EQ(Remove(0x100), 0);
    EXPECT_EQ(Find(0x100), nullptr);
    // The first removal only drops the count from 2 to 1. The words and the firmware's id must
    // stay, because profile 0x200 still extracts with them.
    EXPECT_EQ(b.es.ref_count[seq], 1u);
    EXPECT_EQ(std::memcmp(&b.es.t[seq * 24], fv.data(), 24 * 4), 0);
    EXPECT_TRUE(FwAllocated(kRssEsRes, seq));

    EXPECT_EQ(Remove(0x200), 0);
    // With the last user gone the words are cleared and the id returns to the firmware's pool,
    // ready for another profile.
    EXPECT_EQ(b.es.ref_count[seq], 0u);
    const std::vector<std::uint8_t> zero(24 * 4, 0);
    EXPECT_EQ(std::memcmp(&b.es.t[seq * 24], zero.data(), zero.size()), 0);
    EXPECT_FALSE(FwAllocated(kRssEsRes, seq));

    EXPECT_EQ(Remove(0x200), QEL_ERR_DOES_NOT_EXIST);
    // A block without resource types takes no profiles.
    EXPECT_EQ(Add(0x300, Fv(78), Ptypes({26}), QEL_BLK_B2), QEL_ERR_PARAM);
}

TEST_F(ProfileTest, AProfileTakesItsFirst32GroupsInPacketTypeOrder)
{
    qel_block_tables& b = Blk(QEL_BLK_RSS);
    // Packet types 100 to 139 map to groups 240 down to 201. Group numbers thus run against packet
    // type order, and an engine that sorted by group would fail here. The table has to be changed
    // before the Add that reads it.
    for (int p = 100; p < 140; ++p) b.xlt1.t[p] = std::uint8_t(240 - (p - 100));  // 40 groups
    std::vector<std::uint8_t> bm(128, 0);
    for (int p = 100; p < 140; ++p) bm[p / 8] |= std::uint8_t(1u << (p % 8));
    bm[26 / 8] |= 1u << (26 % 8);  // and IPv4 TCP, group 5, first in packet-type order
    ASSERT_EQ(Add(0x1, Fv(79), bm), 0);
    const qel_profile_entry* p = Find(0x1);
    ASSERT_NE(p, nullptr);
    // 41 groups are on offer and 32 are kept. The last one kept is 210, from packet type 130;
    // types 131 to 139 are left out without an error.
    ASSERT_EQ(p->ptg_cnt, 32u);
    EXPECT_EQ(p->ptg[0], 5u);
    for (int i = 1; i < 32; ++i) EXPECT_EQ(p->ptg[i], 240 - (i - 1)) << i;
}

TEST_F(ProfileTest, VsisWithTheSameProfilesShareAGroup)
{
    ASSERT_EQ(Add(0xA, Fv(80), Ptypes({26})), 0);
    ASSERT_EQ(Add(0xB, Fv(81), Ptypes({24})), 0);

    ASSERT_EQ(Attach(10, 0xA), 0);
    const std::uint16_t v1 = VsigOf(10);
    // The first group is 1, since 0 stands for no group.
    EXPECT_EQ(v1, 1u);
    ASSERT_EQ(Attach(11, 0xA), 0);
    EXPECT_EQ(VsigOf(11), v1) << "joins the group whose only profile is A";
    EXPECT_EQ(Attach(11, 0xA), QEL_ERR_ALREADY_EXISTS);

    // VSI 10 shares its group: a second profile moves it to a new group
    // holding both, newest first.
    ASSERT_EQ(Attach(10, 0xB), 0);
    const std::uint16_t v2 = VsigOf(10);
    EXPECT_NE(v2, v1);
    EXPECT_EQ(Profiles(v2), (std::vector<std::uint64_t>{0xB, 0xA}));
    EXPECT_EQ(Profiles(v1), (std::vector<std::uint64_t>{0xA}));

    // A third VSI attaching the same two in the same order joins it.
    ASSERT_EQ(Attach(12, 0xA), 0);
    EXPECT_EQ(VsigOf(12), v1);
    // VSI 12 shares v1 with VSI 11, so it has to leave. Its new list would be B, A, which is just
    // what v2 holds, so it joins v2 and no third group is made.
    ASSERT_EQ(Attach(12, 0xB), 0);
    EXPECT_EQ(VsigOf(12), v2);
    EXPECT_EQ(Members(v2), (std::set<std::uint16_t>{10, 12}));
    EXPECT_EQ(Members(v1), (std::set<std::uint16_t>{11}));

    // The firmware's XLT2 follows.
    EXPECT_EQ(FwXlt2(kRssXlt2, 10), v2);
    EXPECT_EQ(FwXlt2(kRssXlt2, 11), v1);
    EXPECT_EQ(FwXlt2(kRssXlt2, 12), v2);
    // Each sequence went out once, with its profile's first group.
    std::size_t sequences = 0;
    // Five attaches have succeeded by now but only two profiles exist, so a sequence sent again
    // for a later VSI or group would raise the count above 2.
    for (const UpdateSection& s : UpdateSections()) sequences += s.type == kRssEs;
    EXPECT_EQ(sequences, 2u);

    // Unknown profiles and VSIs.
    EXPECT_EQ(Attach(13, 0xC), QEL_ERR_DOES_NOT_EXIST);
    // VSI numbers run from 0 to 767, so 768 is refused as a parameter before its profile matters.
    EXPECT_EQ(Attach(768, 0xA), QEL_ERR_PARAM);
    EXPECT_EQ(Detach(14, 0xA), QEL_ERR_DOES_NOT_EXIST);
    // VSI 11 does have a group, but that group holds only A.
    EXPECT_EQ(Detach(11, 0xB), QEL_ERR_DOES_NOT_EXIST);
}

TEST_F(ProfileTest, TheNewerProfileOwnsAGroupSharedWithAnOlderOne)
{
    ASSERT_EQ(Add(0xA, Fv(82), Ptypes({26})), 0);  // group 5
    ASSERT_EQ(Add(0xB, Fv(83), Ptypes({26, 24})), 0);  // groups 5 and 4
    ASSERT_EQ(Attach(20, 0xA), 0);
    const std::uint16_t vsig = VsigOf(20);
    qel_vsig_profile* a = Record(vsig, 0xA);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->tcam[0].in_use);
    // Kept so that the old entry can be checked after B has taken the group over.
    const std::uint16_t aFirst = a->tcam[0].tcam_idx;
    EXPECT_TRUE(FwTcamMatches(aFirst, 5, vsig));

    // Alone in its group, VSI 20 takes B into the same group, at its head.
    ASSERT_EQ(Attach(20, 0xB), 0);
    EXPECT_EQ(VsigOf(20), vsig);
    EXPECT_EQ(Profiles(vsig), (std::vector<std::uint64_t>{0xB, 0xA}));
    qel_vsig_profile* b = Record(vsig, 0xB);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->tcam_count, 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(b->tcam[i].in_use);
        EXPECT_TRUE(FwTcamMatches(b->tcam[i].tcam_idx, b->tcam[i].ptg, vsig));
    }
    a = Record(vsig, 0xA);
    // A stays in the list with its record switched off. That record is what lets group 5 be given
    // back once B leaves.
    EXPECT_FALSE(a->tcam[0].in_use) << "A's entry for group 5 gives way to B's";
    EXPECT_FALSE(FwTcamMatches(aFirst, 5, vsig));
    // This also requires that B's entries were not given A's old index, which would then still be
    // allocated.
    EXPECT_FALSE(FwAllocated(kRssTcamRes, aFirst));

    // Removing the newer profile gives group 5 back to A.
    ASSERT_EQ(Detach(20, 0xB), 0);
    EXPECT_EQ(Profiles(vsig), (std::vector<std::uint64_t>{0xA}));
    a = Record(vsig, 0xA);
    ASSERT_TRUE(a->tcam[0].in_use);
    // The index is read from the record again, as the entry may come back at another place than
    // aFirst.
    EXPECT_TRUE(FwTcamMatches(a->tcam[0].tcam_idx, 5, vsig));
    // Byte 12 is the profile id, so a match on group 5 now selects A's sequence and not B's.
    EXPECT_EQ(FwEntry(kRssTcam, a->tcam[0].tcam_idx).at(12), Find(0xA)->prof_id);
}

TEST_F(ProfileTest, RemovingTheNewerProfileGivesItsGroupsBackToTheOlder)
{
    ASSERT_EQ(Add(0xA, Fv(88), Ptypes({26})), 0);
    ASSERT_EQ(Add(0xB, Fv(89), Ptypes({26})), 0);
    ASSERT_EQ(Attach(21, 0xA), 0);
    ASSERT_EQ(Attach(21, 0xB), 0);
    const std::uint16_t vsig = VsigOf(21);
    // Makes sure that A has given way first; otherwise the checks after the removal would pass
    // without any hand-back.
    ASSERT_FALSE(Record(vsig, 0xA)->tcam[0].in_use);

    // Remove names no VSI, so the engine must find the groups that hold B itself and then restore
    // A in them.
    ASSERT_EQ(Remove(0xB), 0);
    EXPECT_EQ(Profiles(vsig), (std::vector<std::uint64_t>{0xA}));
    const qel_tcam_rec& a = Record(vsig, 0xA)->tcam[0];
    ASSERT_TRUE(a.in_use);
    EXPECT_TRUE(FwTcamMatches(a.tcam_idx, 5, vsig));
}

TEST_F(ProfileTest, DetachingTheLastProfileFreesTheGroup)
{
    ASSERT_EQ(Add(0xA, Fv(84), Ptypes({26})), 0);
    ASSERT_EQ(Attach(30, 0xA), 0);
    const std::uint16_t vsig = VsigOf(30);
    const std::uint16_t idx = Record(vsig, 0xA)->tcam[0].tcam_idx;
    ASSERT_EQ(FwXlt2(kRssXlt2, 30), vsig);
    const std::size_t before = model->Updates().size();

    ASSERT_EQ(Detach(30, 0xA), 0);
    EXPECT_FALSE(Group(vsig).in_use);
    EXPECT_EQ(VsigOf(30), 0u);
    const auto sections = UpdateSections(before);
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].type, kRssXlt2);
    // Little-endian 16-bit fields: one entry, VSI 30, group 0. No TCAM section goes along, yet the
    // old entry must no longer match in the firmware.
    EXPECT_EQ(sections[0].data, (std::vector<std::uint8_t>{1, 0, 30, 0, 0, 0}));
    EXPECT_EQ(FwXlt2(kRssXlt2, 30), 0u);
    EXPECT_FALSE(FwTcamMatches(idx, 5, vsig));
    EXPECT_EQ(Detach(30, 0xA), QEL_ERR_DOES_NOT_EXIST);

    // The firmware refuses to take a TCAM entry back: the detach answers
    // -19, and the group is gone in the firmware as it is here.
    for (bool alone : {true, false}) {
        SCOPED_TRACE(alone ? "the group's only profile" : "one of two profiles");
        ASSERT_EQ(Attach(33, 0xA), 0);
        if (!alone) {
            ASSERT_EQ(Add(0xC, Fv(86), Ptypes({24})), 0);
            ASSERT_EQ(Attach(33, 0xC), 0);
        }
        const std::uint16_t g = VsigOf(33);
        ASSERT_EQ(FwXlt2(kRssXlt2, 33), g);
        // Set only after the attaches, so that the single refusal falls on the detach. ClearAll
        // then drops the fault in case it was not used, before the next round.
        Faults().FailNext(device::faults::FirmwareOpcode(QEL_AQC_FREE_RES), 1, device::FaultAction::WithStatus(14));
        EXPECT_EQ(Detach(33, 0xA), QEL_ERR_HW_TABLE);
        Faults().ClearAll();
        // The error must not leave the two sides apart: the firmware's table and the driver's must
        // name the same group, or none.
        EXPECT_EQ(FwXlt2(kRssXlt2, 33), VsigOf(33));
        if (alone) {
            EXPECT_FALSE(Group(g).in_use);
            EXPECT_EQ(VsigOf(33), 0u);
        } else {
            // The VSIG is read again because the detach may have put the VSI into a group other
            // than g.
            EXPECT_EQ(Profiles(VsigOf(33)), (std::vector<std::uint64_t>{0xC}));
            ASSERT_EQ(Detach(33, 0xC), 0);
            ASSERT_EQ(Remove(0xC), 0);
        }
    }

    // Removing a profile that groups still hold takes it out of every one.
    ASSERT_EQ(Attach(31, 0xA), 0);
    ASSERT_EQ(Attach(32, 0xA), 0);
    // VSI 32 joined the group of VSI 31, so one Remove has to clear two members.
    ASSERT_EQ(Remove(0xA), 0);
    EXPECT_EQ(VsigOf(31), 0u);
    EXPECT_EQ(VsigOf(32), 0u);
    EXPECT_EQ(FwXlt2(kRssXlt2, 31), 0u);
}

TEST_F(ProfileTest, TheSecondFunctionsGroupsCarryItsNumber)
{
    // Builds the device anew with two functions in place of the one from SetUp. Profiles are kept
    // per function, so 0xA is added on function 1 directly; the Add helper would put it on
    // function 0.
    Start(2);
    ASSERT_EQ(Run([&] {
                  auto fv = Fv(85);
                  auto pt = Ptypes({26});
                  return qel_profile_add(&Hw(1), QEL_BLK_RSS, 0xA, pt.data(), fv.data());
              }),
              0);
    ASSERT_EQ(Attach(5, 0xA, 1), 0);
    // Function 1 in the bits from 13 up and group 1 below them, which makes 0x2001.
    EXPECT_EQ(VsigOf(5, 1), (1u << 13) | 1u);
    EXPECT_EQ(FwXlt2(kRssXlt2, 5), (1u << 13) | 1u);
    EXPECT_EQ(VsigOf(5, 0), 0u);
}

TEST_F(ProfileTest, UpdateBatchesAreBoundedByTheBuffer)
{
    // The field sent tells whether an update should reach the firmware; an empty list succeeds
    // without one.
    struct Case {
        int changes;
        int result;
        bool sent;
    };
    // An XLT2 section takes 6 bytes and its entry 8: 200 fit, 300 do not,
    // 512 are more sections than a buffer has.
    const Case cases[] = {{200, 0, true}, {300, QEL_ERR_MAX_LIMIT, false}, {512, QEL_ERR_CFG, false},
                          {0, 0, false}};
    // At 14 bytes a change plus 4 for the header, 200 changes need 2804 bytes and 300 need 4204,
    // more than a 4096-byte buffer. 512 is stopped by the section count, with a different error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.changes);
        const std::size_t before = model->Updates().size();
        const int r = Run([&] {
            qel_list_head changes;
            qel_list_init(&changes);
            for (int i = 0; i < c.changes; ++i) {
                auto* rec = static_cast<qel_change_record*>(qel_mem_alloc(&Hw(), sizeof(qel_change_record)));
                rec->type = QEL_VSI_MOVE;
                rec->vsi = std::uint16_t(i);
                qel_list_add_tail(&rec->list, &changes);
            }
            const int ret = qel_write_profile_changes(&Hw(), QEL_BLK_RSS, &changes);
            // The list is freed whatever the write returned, as the records stay the caller's.
            qel_free_change_list(&Hw(), &changes);
            return ret;
        });
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(model->Updates().size() - before, c.sent ? 1u : 0u);
    }
}

TEST_F(ProfileTest, FirmwareRefusalsReachTheCaller)
{
    ASSERT_EQ(Add(0xA, Fv(86), Ptypes({26})), 0);
    Faults().FailNext(device::faults::FirmwareOpcode(QEL_AQC_OPC_UPDATE_PKG), 1,
                      device::FaultAction::WithStatus(14));
    EXPECT_EQ(Attach(40, 0xA), QEL_ERR_AQ_ERROR);
    EXPECT_FALSE(TracesWith("table update of").empty());
    // No ids left for TCAM entries.
    ASSERT_EQ(Add(0xB, Fv(87), Ptypes({24})), 0);
    // Set after Add(0xB), which itself allocates an id for the sequence and would otherwise take
    // the refusal in place of the attach.
    Faults().FailNext(device::faults::FirmwareOpcode(QEL_AQC_ALLOC_RES), 1, device::FaultAction::WithStatus(16));
    EXPECT_EQ(Attach(41, 0xB), QEL_ERR_AQ_ERROR);
    // A failed attach must still release the change lock, or later table updates would be held up.
    EXPECT_FALSE(Fw().Shared().resources.count(QEL_RES_CHANGE_LOCK));
}

TEST_F(ProfileTest, TcamKeys)
{
    // Per bit, a wanted 1 gives key 0 and inverse 1, and a wanted 0 the reverse. Don't care sets
    // both and never match clears both.
    struct Case {
        const char* name;
        std::uint8_t value, valid, dc, nm;
        std::uint8_t key, inverse;  // from key 0x0F, inverse 0x33
        int result;
    };
    const Case cases[] = {
        {"match ones and zeros", 0xA5, 0xFF, 0x00, 0x00, 0x5A, 0xA5, 0},
        {"don't care", 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0},
        {"never match one bit", 0x00, 0xFF, 0x00, 0x01, 0xFE, 0x00, 0},
        {"bits outside the valid mask keep their pair", 0xFF, 0xF0, 0x00, 0x00, 0x0F, 0xF3, 0},
        {"two never-match bits", 0x00, 0xFF, 0x00, 0x03, 0x0F, 0x33, QEL_ERR_CFG},
        {"don't care and never match overlap", 0x00, 0xFF, 0x01, 0x01, 0x0F, 0x33, QEL_ERR_CFG},
    };
    for (const Case& c : cases) {
        std::uint8_t key[10];
        // The two halves start with different patterns, so any byte or bit the call should leave
        // alone can be recognised. With valid mask 0xF0, the low nibbles keep F from 0x0F and 3
        // from 0x33.
        std::memset(key, 0x0F, 5);
        std::memset(key + 5, 0x33, 5);
        const std::uint8_t v[1] = {c.value}, m[1] = {c.valid}, d[1] = {c.dc}, n[1] = {c.nm};
        // Offset 2 and length 1 touch byte 2 and, five bytes on in the other half, byte 7. A
        // refused call must leave both as they were.
        EXPECT_EQ(qel_build_tcam_key(key, 10, v, m, d, n, 2, 1), c.result) << c.name;
        EXPECT_EQ(key[2], c.key) << c.name;
        EXPECT_EQ(key[7], c.inverse) << c.name;
        EXPECT_EQ(key[1], 0x0F) << c.name;
    }
    // Two never-match bits in different bytes, an odd size, a range past the half.
    std::uint8_t key[40] = {};
    const std::uint8_t v[2] = {0, 0}, nm[2] = {0x01, 0x80};
    // Each byte has a single never-match bit, but the limit of one covers the whole range.
    EXPECT_EQ(qel_build_tcam_key(key, 40, v, nullptr, nullptr, nm, 15, 2), QEL_ERR_CFG);
    EXPECT_EQ(qel_build_tcam_key(key, 9, v, nullptr, nullptr, nullptr, 0, 1), QEL_ERR_CFG);
    // Half of 40 is 20, and two bytes from 19 would end at 21, inside the inverse half.
    EXPECT_EQ(qel_build_tcam_key(key, 40, v, nullptr, nullptr, nullptr, 19, 2), QEL_ERR_CFG);
    // The tunnel port form: key bytes 15 and 16 and inverse bytes 35 and 36.
    const std::uint8_t port[2] = {0x12, 0xB5};
    // Null masks mean that all bits are valid and none is don't care or never match, so the key is
    // the plain complement (0x12 gives 0xED) and the inverse is the value itself.
    EXPECT_EQ(qel_build_tcam_key(key, 40, port, nullptr, nullptr, nullptr, 15, 2), 0);
    EXPECT_EQ(key[15], 0xED);
    EXPECT_EQ(key[16], 0x4A);
    EXPECT_EQ(key[35], 0x12);
    EXPECT_EQ(key[36], 0xB5);
}

TEST_F(ProfileTest, FirmwarePoolsSkipThePackagesIds)
{
    // The RSS block's package sequences are 1 and 2: 126 of 128 are left.
    std::set<std::uint16_t> got;
    for (int i = 0; i < 126; ++i) {
        std::uint16_t id = 0xFFFF;
        ASSERT_EQ(Run([&] { return qel_alloc_hw_res(&Hw(), kRssEsRes, 1, true, &id); }), 0) << i;
        got.insert(id);
    }
    EXPECT_EQ(got.count(1) + got.count(2), 0u);
    EXPECT_EQ(*got.rbegin(), 127u);
    std::uint16_t id = 0;
    // Ids 1 and 2 were skipped and the other 126 are taken, so the next request must fail instead
    // of wrapping round to them.
    EXPECT_EQ(Run([&] { return qel_alloc_hw_res(&Hw(), kRssEsRes, 1, true, &id); }), QEL_ERR_AQ_ERROR);
    // The switch TCAM's 28 default entries are the package's.
    EXPECT_EQ(Run([&] { return qel_alloc_hw_res(&Hw(), kSwTcamRes, 1, true, &id); }), 0);
    // Ids 0 to 27 are taken, which makes 28 the first one free.
    EXPECT_EQ(id, 28u);
}

TEST_F(ProfileTest, FirmwareKeepsEveryUpdateInsideItsTable)
{
    struct Case {
        const char* name;
        std::uint32_t type;
        std::vector<std::uint8_t> data;
        bool accepted;
    };
    // XLT2 data is a count, a first index and then the values, all 16-bit little-endian: FF 02 is
    // 767 and 00 03 is 768. The third case starts inside the table but its second value would land
    // on 768.
    const Case cases[] = {
        {"XLT2 entry 767", kRssXlt2, {1, 0, 0xFF, 0x02, 5, 0}, true},
        {"XLT2 entry 768", kRssXlt2, {1, 0, 0x00, 0x03, 5, 0}, false},
        {"two XLT2 entries from 767", kRssXlt2, {2, 0, 0xFF, 0x02, 5, 0, 6, 0}, false},
        {"XLT2 entry of the wrong size", kRssXlt2, {1, 0, 1, 0, 5}, false},
        {"block 4 TCAM entry 64", 84, std::vector<std::uint8_t>(15, 0), false},
        {"receive boost entry the package lacks", 56, std::vector<std::uint8_t>(92, 0), false},
    };
    // Takes the vector by value and returns it, so that calls can be nested, one field each.
    auto put = [](std::vector<std::uint8_t> d, std::size_t at, std::uint16_t v) {
        d[at] = std::uint8_t(v);
        d[at + 1] = std::uint8_t(v >> 8);
        return d;
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        if (c.type == 84) c.data = put(put(c.data, 0, 1), 2, 64);
        // For this type the second field lies at byte 4, not at byte 2 as for type 84.
        if (c.type == 56) c.data = put(put(c.data, 0, 1), 4, 40);
        const std::size_t before = model->Updates().size();
        const int r = Run([&] {
            void* s = nullptr;
            qel_pkg_update_buffer* ub = qel_pkg_buffer_new(&Hw(), c.type, std::uint16_t(c.data.size()), &s);
            std::memcpy(s, c.data.data(), c.data.size());
            const int ret = qel_send_package_update(&Hw(), &ub->buf, 1);
            qel_pkg_buffer_free(&Hw(), ub);
            return ret;
        });
        EXPECT_EQ(r == 0, c.accepted);
        EXPECT_EQ(model->Updates().size() - before, c.accepted ? 1u : 0u);
    }
    EXPECT_EQ(FwXlt2(kRssXlt2, 767), 5u);
    // A section that was refused as a whole leaves no trace; one applied in part would have put 6
    // here.
    EXPECT_TRUE(FwEntry(kRssXlt2, 768).empty());
}

TEST_F(ProfileTest, FirmwareUploadsSectionsAsItHoldsThem)
{
    // The parser metadata-init entry 0 (double VLAN in bit 183) and the
    // switch TCAM entry 0 (key and profile, by index, without its address).
    std::vector<std::uint8_t> mdInit;
    std::vector<std::uint8_t> tcam;
    std::vector<std::uint8_t> missing;
    const int r = Run([&] {
        // The request and the reply share the section memory: the count and first index go in, and
        // the firmware's data comes back over the same bytes. They must be copied out before the
        // buffer is freed.
        auto upload = [&](std::uint32_t type, std::uint16_t size, std::uint16_t first, std::vector<std::uint8_t>& out) {
            void* s = nullptr;
            qel_pkg_update_buffer* ub = qel_pkg_buffer_new(&Hw(), type, size, &s);
            auto* d = static_cast<std::uint8_t*>(s);
            d[0] = 1;
            d[2] = std::uint8_t(first);
            d[3] = std::uint8_t(first >> 8);
            const int ret = qel_aq_upload_section(&Hw(), &ub->buf, 4096, nullptr);
            out.assign(d, d + size);
            qel_pkg_buffer_free(&Hw(), ub);
            return ret;
        };
        int ret = upload(58, 28, 0, mdInit);
        ret = ret != 0 ? ret : upload(14, 15, 0, tcam);
        // Entry 512 must be refused. That expected error is turned into 0 and any other outcome
        // into -1, so r covers all three uploads.
        return ret != 0 ? ret : (upload(14, 15, 512, missing) == QEL_ERR_AQ_ERROR ? 0 : -1);
    });
    ASSERT_EQ(r, 0);
    // The entry follows 4 bytes of count and index. Bit 183 is bit 7 of its byte 22, which is byte
    // 26 of the section.
    EXPECT_NE(mdInit[4 + 183 / 8] & (1u << (183 % 8)), 0);
    const auto& sw = Blk(QEL_BLK_SW).prof.t[0];
    // Ten key bytes follow the 4-byte header and the profile id is last, at byte 14. The key is
    // compared with the driver's own table, so both sides must hold the same entry.
    EXPECT_EQ(std::vector<std::uint8_t>(tcam.begin() + 4, tcam.begin() + 14),
              std::vector<std::uint8_t>(sw.key, sw.key + 10));
    EXPECT_EQ(tcam[14], 1u);
}

}  // namespace
}  // namespace hwtest
