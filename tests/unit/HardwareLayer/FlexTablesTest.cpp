// The block tables: their allocation and its unwinding, the fill from the
// package with every count bounded by its section and its table, the packet
// type group and VSI group lists built from them, the clearing after a
// reset, and the switch block's field-vector queries over the built-in
// package.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "PipelineFixture.h"

namespace hwtest {
namespace {

using pkgtest::Bytes;

// Section data of a table section: count, first index, entries.
Bytes TableSection(std::uint16_t count, std::size_t entrySize, std::function<Bytes(std::size_t)> fill)
{
    return pkgtest::Table(count, 4, entrySize, fill);
}

Bytes Xlt2Entry(std::uint16_t v) { return Bytes{std::uint8_t(v), std::uint8_t(v >> 8)}; }

// A hardware context with its block tables and no firmware: the package in
// use is set the way a successful load sets it.
class FlexTablesTest : public HwFixture {
protected:
    void SetUp() override
    {
        HwFixture::SetUp();
        ASSERT_EQ(Run([&] { return qel_alloc_block_tables(&Hw()); }), 0);
    }
    void TearDown() override
    {
        OnThread([&] {
            qel_release_pkg_refs(&Hw());
            qel_free_block_tables(&Hw());
        });
        HwFixture::TearDown();
    }
    template <typename F>
    int Run(F&& f)
    {
        int ret = -999;
        OnThread([&] { ret = f(); });
        return ret;
    }
    // Loads the tables from an image of these buffers (metadata first).
    void LoadFrom(std::vector<Bytes> buffers)
    {
        buffers.insert(buffers.begin(), pkgtest::Buffer({{1, pkgtest::Metadata()}}));
        pkgtest::ImageLayout layout;
        layout.buffers = std::move(buffers);
        image = pkgtest::Image(layout);
        Hw().pkg.seg = reinterpret_cast<const qel_pkg_segment_header*>(image.data() + pkgtest::ConfigOffset(image));
        OnThread([&] { qel_load_block_tables(&Hw()); });
    }
    qel_block_tables& Rss() { return Hw().blk[QEL_BLK_RSS]; }

    Bytes image;
};

TEST_F(FlexTablesTest, Xlt1SectionsAreCutAtTheBlockSize)
{
    // 600 + 430 entries for a table of 1024: the first 1024 are taken.
    auto value = [](std::size_t base) {
        return [base](std::size_t i) { return Bytes{std::uint8_t(1 + (base + i) % 200)}; };
    };
    Bytes first = TableSection(600, 1, value(0));
    first[4 + 499] = 0;  // packet type 499 in no group
    const Bytes second = TableSection(430, 1, value(600));
    // A third section that claims 5000 entries in 8 bytes: nothing of it fits any more.
    Bytes third(8, 0x33);
    pkgtest::Put16(third, 0, 5000);
    LoadFrom({pkgtest::Buffer({{42, first}}), pkgtest::Buffer({{42, second}, {42, third}})});

    const qel_block_tables& b = Rss();
    ASSERT_EQ(b.xlt1.count, 1024u);
    EXPECT_EQ(b.xlt1.t[0], 1u);
    EXPECT_EQ(b.xlt1.t[499], 0u);
    EXPECT_EQ(b.xlt1.t[600], 1u + 600u % 200u);
    EXPECT_EQ(b.xlt1.t[1023], 1u + 1023u % 200u);  // entry 423 of the second section

    // Group lists: packet type 499 is in none, group 0 stays unmarked.
    EXPECT_FALSE(b.xlt1.ptgs[0].in_use);
    EXPECT_EQ(b.xlt1.ptgs[0].first_ptype, nullptr);
    std::set<std::size_t> members;
    for (const qel_ptg_ptype* p = b.xlt1.ptgs[1 + 499 % 200].first_ptype; p != nullptr; p = p->next_ptype) {
        members.insert(std::size_t(p - b.xlt1.ptypes));
    }
    EXPECT_EQ(members.count(499), 0u);
    EXPECT_EQ(members, (std::set<std::size_t>{99, 299, 699, 899}));
    EXPECT_TRUE(b.xlt1.ptgs[200].in_use);

    // Other blocks read only their own section types.
    EXPECT_EQ(Hw().blk[QEL_BLK_SW].xlt1.t[0], 0u);
}

TEST_F(FlexTablesTest, CountsAreBoundedByTheirSection)
{
    // A TCAM section (entries at byte 2, 13 bytes each) that claims 40
    // entries but holds 3, and an extraction section that claims 9 of 96
    // bytes but holds one and a half.
    Bytes tcam(2 + 13 * 3, 0);
    pkgtest::Put16(tcam, 0, 40);
    for (int i = 0; i < 3; ++i) {
        pkgtest::Put16(tcam, 2 + 13 * i, std::uint16_t(100 + i));
        tcam[2 + 13 * i + 12] = std::uint8_t(7 + i);
    }
    Bytes es(4 + 96 + 48, 0x44);
    pkgtest::Put16(es, 0, 9);
    LoadFrom({pkgtest::Buffer({{44, tcam}, {46, es}})});
    EXPECT_EQ(+Rss().prof.t[2].addr, 102u);
    EXPECT_EQ(Rss().prof.t[2].prof_id, 9u);
    EXPECT_EQ(+Rss().prof.t[3].addr, 0u);
    EXPECT_EQ(+Rss().es.t[0].prot_id, 0x44u);
    EXPECT_EQ(+Rss().es.t[23].prot_id, 0x44u);
    EXPECT_EQ(+Rss().es.t[24].prot_id, 0u) << "half a field vector is not taken";
}

TEST_F(FlexTablesTest, Xlt2BuildsTheGroupsAndBoundsTheIndex)
{
    Bytes xlt2 = TableSection(768, 2, [](std::size_t) { return Xlt2Entry(0); });
    auto set = [&](std::uint16_t vsi, std::uint16_t v) { pkgtest::Put16(xlt2, 4 + 2 * vsi, v); };
    set(3, (1u << 13) | 5u);  // function 1, index 5
    set(4, 5);
    set(7, 768);      // past the 768 groups
    set(8, 0x1FFF);   // the largest index the bits can carry
    set(9, (2u << 13) | 767u);
    LoadFrom({pkgtest::Buffer({{43, xlt2}})});

    const qel_block_tables& b = Rss();
    EXPECT_TRUE(b.xlt2.vsigs[5].in_use);
    EXPECT_EQ(b.xlt2.vsis[3].vsig, (1u << 13) | 5u);
    EXPECT_EQ(b.xlt2.vsis[4].vsig, 5u);
    std::set<std::size_t> members;
    for (const qel_vsig_vsi* v = b.xlt2.vsigs[5].first_vsi; v != nullptr; v = v->next_vsi) {
        members.insert(std::size_t(v - b.xlt2.vsis));
        EXPECT_EQ(v->changed, 0u);
    }
    EXPECT_EQ(members, (std::set<std::size_t>{3, 4}));
    EXPECT_TRUE(b.xlt2.vsigs[767].in_use);
    EXPECT_EQ(b.xlt2.vsigs[767].first_vsi, &b.xlt2.vsis[9]);
    // The out-of-range indexes leave their VSIs in the default group.
    for (std::uint16_t vsi : {7, 8}) {
        EXPECT_EQ(b.xlt2.vsis[vsi].vsig, 0u) << vsi;
        EXPECT_EQ(b.xlt2.t[vsi], 0u) << vsi;
    }
    EXPECT_EQ(TracesWith("beyond the 768 groups").size(), 2u);
    std::size_t inUse = 0;
    for (std::size_t i = 0; i < 768; ++i) inUse += b.xlt2.vsigs[i].in_use;
    EXPECT_EQ(inUse, 2u);

    // After a reset every group but the default one is free; the refill
    // brings the package's back.
    OnThread([&] { qel_clear_block_tables(&Hw()); });
    for (std::size_t i = 0; i < 768; ++i) ASSERT_FALSE(b.xlt2.vsigs[i].in_use) << i;
    EXPECT_EQ(b.xlt2.t[3], 0u);
    EXPECT_EQ(b.xlt2.vsis[3].vsig, 0u);
    OnThread([&] { qel_load_block_tables(&Hw()); });
    EXPECT_TRUE(b.xlt2.vsigs[5].in_use);
    EXPECT_EQ(b.xlt2.vsis[3].vsig, (1u << 13) | 5u);
}

TEST_F(FlexTablesTest, NothingIsFilledWithoutAPackageInUse)
{
    OnThread([&] { qel_load_block_tables(&Hw()); });
    EXPECT_EQ(Rss().xlt1.t[26], 0u);
    uint32_t bm[8] = {};
    qel_list_head list;
    qel_list_init(&list);
    const uint8_t prot = 52;
    EXPECT_EQ(Run([&] { return qel_find_highest_used_profile(&Hw()); }), QEL_ERR_PARAM);
    EXPECT_EQ(Run([&] { return qel_collect_switch_profiles(&Hw(), &prot, 1, bm, &list); }), QEL_ERR_PARAM);
}

TEST_F(FlexTablesTest, AllocationFailureFreesEverything)
{
    OnThread([&] { qel_free_block_tables(&Hw()); });
    ASSERT_EQ(LiveQelBlocks(), 0u);
    // Five blocks of eleven tables each.
    for (std::uint64_t k = 1; k <= 55; ++k) {
        SCOPED_TRACE(k);
        machine.State<sim::FaultPlan>().FailNth(kPoolSite, k);
        EXPECT_EQ(Run([&] { return qel_alloc_block_tables(&Hw()); }), QEL_ERR_NO_MEMORY);
        machine.State<sim::FaultPlan>().Clear(kPoolSite);
        EXPECT_EQ(LiveQelBlocks(), 0u);
        for (const qel_block_tables& b : Hw().blk) EXPECT_FALSE(b.is_list_init);
    }
    EXPECT_EQ(Run([&] { return qel_alloc_block_tables(&Hw()); }), 0);
}

TEST(FlexBitmapTest, NextSetBit)
{
    const uint32_t bm[3] = {0x00000000u, 0x80000001u, 0x00000010u};
    struct Case {
        uint32_t size, start, next;
    };
    const Case cases[] = {{96, 0, 32}, {96, 32, 32}, {96, 33, 63}, {96, 64, 68},
                          {96, 69, 96}, {64, 64, 64}, {68, 64, 68}, {40, 33, 40}};
    for (const Case& c : cases) {
        EXPECT_EQ(qel_bitmap_next_set(bm, c.size, c.start), c.next) << c.size << "/" << c.start;
    }
}

using BuiltinTablesTest = PipelineFixture;

TEST_F(BuiltinTablesTest, PackageLoadFillsTheBlocksAndRecordsTheHighestUsedProfile)
{
    const qel_block_tables& sw = Blk(QEL_BLK_SW);
    EXPECT_EQ(sw.xlt1.t[26], 5u);  // IPv4 TCP
    EXPECT_EQ(sw.xlt1.t[146], 28u);
    uint8_t prot = 0;
    uint16_t off = 0;
    EXPECT_EQ(Run([&] { return qel_read_fv_word(&Hw(), QEL_BLK_SW, 1, 0, &prot, &off); }), 0);
    EXPECT_EQ(prot, 255u);
    EXPECT_EQ(off, 0u);
    EXPECT_EQ(Run([&] { return qel_read_fv_word(&Hw(), QEL_BLK_SW, 16, 1, &prot, &off); }), 0);
    EXPECT_EQ(off, 42u);
    // The RSS block's sequences fill their words from the end.
    EXPECT_EQ(Run([&] { return qel_read_fv_word(&Hw(), QEL_BLK_RSS, 1, 23, &prot, &off); }), 0);
    EXPECT_EQ(prot, 32u);
    EXPECT_EQ(off, 12u);
    struct Bad {
        enum qel_pipeline_block blk;
        uint16_t prof, word;
    };
    for (const Bad& b : {Bad{QEL_BLK_SW, 256, 0}, Bad{QEL_BLK_SW, 0, 48}, Bad{QEL_BLK_RSS, 128, 0},
                         Bad{QEL_BLK_RSS, 0, 24}, Bad{QEL_BLK_B4, 32, 0}}) {
        EXPECT_EQ(Run([&] { return qel_read_fv_word(&Hw(), b.blk, b.prof, b.word, &prot, &off); }), QEL_ERR_PARAM);
    }
    // The switch TCAM's default entry of group 1 selects switch profile 1.
    EXPECT_EQ(+sw.prof.t[0].addr, 0u);
    EXPECT_EQ(sw.prof.t[0].prof_id, 1u);
    ASSERT_NE(Hw().switch_info, nullptr);
    EXPECT_EQ(Hw().switch_info->max_used_prof_index, 16u);
    EXPECT_TRUE(sw.xlt2.vsigs[0].first_vsi == nullptr);
}

TEST_F(BuiltinTablesTest, SwitchProfileQueries)
{
    uint32_t all[8];
    OnThread([&] { qel_select_switch_profiles(&Hw(), QEL_SW_PROF_KIND_ALL, all); });
    for (uint32_t w : all) EXPECT_EQ(w, 0xFFFFFFFFu);

    auto selected = [&](uint32_t mask) {
        uint32_t bm[8];
        std::memset(bm, 0xA5, sizeof(bm));
        OnThread([&] { qel_select_switch_profiles(&Hw(), mask, bm); });
        std::set<uint32_t> out;
        for (uint32_t i = 0; i < 256; ++i)
            if (qel_bitmap_test(bm, i)) out.insert(i);
        return out;
    };
    EXPECT_EQ(selected(2), (std::set<uint32_t>{8, 9, 10, 11, 16}));
    EXPECT_EQ(selected(4), (std::set<uint32_t>{12, 13, 14, 15}));
    EXPECT_EQ(selected(6).size(), 9u);
    EXPECT_EQ(selected(1).size(), 256u - 9u);

    auto collect = [&](std::vector<uint8_t> prots, int& ret) {
        qel_list_head list;
        qel_list_init(&list);
        std::vector<uint32_t> ids;
        OnThread([&] {
            ret = qel_collect_switch_profiles(&Hw(), prots.data(), uint16_t(prots.size()), all, &list);
            for (qel_list_head* e = list.next; e != &list; e = e->next) {
                ids.push_back(reinterpret_cast<qel_sw_fv_list_entry*>(e)->profile_id);
            }
            qel_free_switch_profile_list(&Hw(), &list);
        });
        return ids;
    };
    int ret = 0;
    EXPECT_EQ(collect({52}, ret), (std::vector<uint32_t>{3, 6, 8, 9, 10, 11, 16}));
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(collect({52, 33}, ret), (std::vector<uint32_t>{9, 10, 11}));
    EXPECT_TRUE(collect({77}, ret).empty());
    EXPECT_EQ(ret, QEL_ERR_CFG);
    EXPECT_TRUE(collect({}, ret).empty());
    EXPECT_EQ(ret, QEL_ERR_PARAM);

    // Free words: profile 1 (switch id and the MAC words, 0 and 2 to 9)
    // leaves word 1 and words 10 to 47 free; word 0 never counts.
    OnThread([&] { qel_mark_free_fv_words(&Hw()); });
    uint64_t want = 1ull << 1;
    for (int w = 10; w < 48; ++w) want |= 1ull << w;
    EXPECT_EQ(Hw().switch_info->prof_res_bm[1], want);
    uint64_t unused = 0;
    for (int w = 1; w < 48; ++w) unused |= 1ull << w;
    EXPECT_EQ(Hw().switch_info->prof_res_bm[200], unused);
}

}  // namespace
}  // namespace hwtest
