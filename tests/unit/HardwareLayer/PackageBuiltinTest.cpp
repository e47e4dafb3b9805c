// The built-in package as the driver reads it: its layout, where its
// metadata and descriptive data sit, and the contents the pipeline code
// reads from it (block tables, switch field vectors, tunnel labels and the
// boost entries they name, the metadata-init entry).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "HardwareLayer/qel_pkg.h"
#include "tests/unit/tools/PackageImage.h"

namespace {

// Reads the package image built into the driver and pins the exact contents of this one image,
// with no device behind it. Header, Segment and Config give typed pointers into the image itself,
// so nothing is copied or freed. The tests mostly walk it with the driver's own iterators: the
// first call of a walk passes the configuration segment, later calls pass null, and the walk state
// carries the position between them. A different package image would need new expected numbers
// here.
const qel_pkg_file_header* Header() { return reinterpret_cast<const qel_pkg_file_header*>(qel_builtin_pkg); }

const qel_pkg_segment_header* Segment(uint32_t i)
{
    // Offsets count bytes from the start of the image. The index is not checked here, so callers
    // keep it below seg_count; the layout test asserts a count of 4 before it goes up to 3.
    return reinterpret_cast<const qel_pkg_segment_header*>(qel_builtin_pkg + Header()->seg_offset[i]);
}

const qel_pkg_segment_header* Config() { return qel_find_seg_in_pkg(nullptr, QEL_PKG_SEG_CONFIG, Header()); }

TEST(PackageBuiltinTest, LayoutOfTheImage)
{
    // The segments lie back to back and the last one ends the image: 12608 + 671800 = 684408.
    ASSERT_EQ(qel_builtin_pkg_len, 684408u);
    ASSERT_EQ(qel_pkg_check_header(qel_builtin_pkg, qel_builtin_pkg_len), QEL_PKG_LOADED);
    const qel_pkg_file_header* h = Header();
    EXPECT_EQ(h->format_ver.major, 1);
    ASSERT_EQ(h->seg_count, 4u);
    const struct {
        uint32_t offset, type, size;
        const char* name;
    } want[] = {{24, 0x1, 84, "Global Metadata"},
                {108, 0x2, 100, "Notes"},
                {208, 0x1001, 12400, "Signature Segment"},
                {12608, 0x10, 671800, "QEL Configuration Data"}};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(h->seg_offset[i], want[i].offset);
        EXPECT_EQ(Segment(i)->seg_type, want[i].type);
        EXPECT_EQ(Segment(i)->seg_size, want[i].size);
        EXPECT_STREQ(Segment(i)->seg_name, want[i].name);
    }
    const auto* meta = reinterpret_cast<const qel_pkg_metadata_segment*>(Segment(0));
    EXPECT_EQ(std::vector<uint8_t>({meta->pkg_ver.major, meta->pkg_ver.minor, meta->pkg_ver.update, meta->pkg_ver.draft}),
              std::vector<uint8_t>({1, 3, 28, 0}));
    EXPECT_EQ(meta->reserved, 0xFFFFFFFFu);
    EXPECT_STREQ(meta->pkg_name, "QEL OS Default Package");
    const auto* notes = reinterpret_cast<const qel_pkg_notes_segment*>(Segment(1));
    // Of the 100 bytes of this segment, 100 - 44 = 56 are left for the text. A zero byte must lie
    // among them, or reading the notes as a string would run into the next segment.
    EXPECT_NE(std::memchr(notes->notes, 0, 100 - 44), nullptr);

    const qel_pkg_segment_header* cfg = Config();
    EXPECT_EQ(cfg, Segment(3));
    EXPECT_EQ(cfg->seg_format_ver.minor, 0);
    EXPECT_EQ(cfg->seg_format_ver.update, 1);
    uint32_t count = 0;
    const qel_pkg_buffer_table* table = qel_pkg_find_buf_table(cfg, &count);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(count, 164u);
    // Buffers 0 to 127 hold no descriptive section and 128 to 163 hold nothing else. The download
    // relies on this split, as it ends before the first descriptive buffer.
    for (uint32_t b = 0; b < count; ++b) {
        const qel_pkg_buffer& buf = table->buf_array[b];
        for (uint32_t s = 0; s < buf.section_count; ++s) {
            const bool descriptive = (buf.section_entry[s].type & QEL_PKG_SECT_DESCRIPTIVE) != 0;
            EXPECT_EQ(descriptive, b >= 128) << "buffer " << b << " section " << s;
        }
    }
    EXPECT_EQ(table->buf_array[127].section_entry[0].type, 0x256u);

    qel_pkg_walk_state st{};
    const auto* md = static_cast<const qel_pkg_metadata_section*>(qel_pkg_next_section(cfg, &st, QEL_PKG_SECT_METADATA));
    ASSERT_NE(md, nullptr);
    // The walk state tells which buffer the found section came from. The download tests patch the
    // metadata in buffer 3 and depend on this index.
    EXPECT_EQ(st.buf_idx, 3u);
    EXPECT_EQ(md->pkg_ver.update, 28);
    // The length is capped at 28 because a name that fills its field need not have a terminating
    // zero.
    EXPECT_EQ(std::string(md->pkg_name, strnlen(md->pkg_name, 28)), "QEL OS Default Package");
}

TEST(PackageBuiltinTest, BlockTablesHaveTheirSizes)
{
    // Entries per table type, summed over its sections.
    struct Table {
        uint32_t type;
        uint32_t entries;
    };
    // Each block has a base number, and its section types are that base plus 2 to 6. For the first
    // block these are types 12 to 16 with 1024, 768, 512, 256 and 256 entries; the last has types
    // 82 to 86, with 64 and 32 in the final three.
    const uint32_t bases[] = {10, 20, 30, 40, 80};
    const uint32_t tcam[] = {512, 512, 512, 512, 64};
    const uint32_t seqs[] = {256, 128, 128, 128, 32};
    for (int b = 0; b < 5; ++b) {
        const Table tables[] = {{bases[b] + 2, 1024}, {bases[b] + 3, 768}, {bases[b] + 4, tcam[b]},
                                {bases[b] + 5, seqs[b]}, {bases[b] + 6, seqs[b]}};
        for (const Table& t : tables) {
            uint32_t total = 0;
            qel_pkg_walk_state st{};
            for (const void* s = qel_pkg_next_section(Config(), &st, t.type); s != nullptr;
                 s = qel_pkg_next_section(nullptr, &st, t.type)) {
                uint16_t n;
                // A section starts with its 16-bit entry count. A type with no section at all
                // leaves the total at 0 and fails below.
                std::memcpy(&n, s, sizeof(n));
                total += n;
            }
            EXPECT_EQ(total, t.entries) << "section type " << t.type;
        }
    }
}

// The kind of a switch profile as the switch code tells it: 2 when {52, 12}
// comes first, 4 when a protocol-64 word comes first, else 1.
int Kind(const qel_fv_word* fv)
{
    // Both checks share one loop, so position decides: protocol 64 in word 4 and {52, 12} in word
    // 9 gives 4. Protocol 52 with another offset is passed over.
    for (uint32_t w = 0; w < QEL_PKG_SW_FV_WORDS; ++w) {
        if (fv[w].prot_id == 52 && fv[w].off == 12) return 2;
        if (fv[w].prot_id == 64) return 4;
    }
    return 1;
}

TEST(PackageBuiltinTest, SwitchFieldVectors)
{
    qel_pkg_walk_state st{};
    uint32_t profile = 0;
    uint32_t expected = 0;
    uint32_t highestUsed = 0;
    std::map<uint32_t, int> kinds;
    for (const void* e = qel_pkg_next_entry(Config(), &st, QEL_PKG_SECT_SW_FIELD_VECTOR, &profile,
                                            qel_enum_field_vector_entry);
         e != nullptr;
         e = qel_pkg_next_entry(nullptr, &st, QEL_PKG_SECT_SW_FIELD_VECTOR, &profile, qel_enum_field_vector_entry)) {
        // Profiles must come numbered 0, 1, 2 and so on without a gap; the final count of 256 then
        // proves that none is missing at the end.
        ASSERT_EQ(profile, expected++);
        const auto* fv = static_cast<const qel_fv_word*>(e);
        bool used = false;
        for (uint32_t w = 0; w < QEL_PKG_SW_FV_WORDS; ++w) {
            // A word is unused only if both its fields hold the unused values, and one other word
            // makes the whole profile count as used.
            used = used || fv[w].prot_id != QEL_FV_WORD_UNUSED_PROT || fv[w].off != QEL_FV_WORD_UNUSED_OFF;
        }
        if (used) {
            highestUsed = profile;
            kinds[profile] = Kind(fv);
            EXPECT_EQ(fv[0].prot_id, 255) << "word 0 holds the switch id";
            EXPECT_EQ(fv[47].prot_id, QEL_FV_WORD_UNUSED_PROT) << "word 47 is free for recipe results";
        }
    }
    EXPECT_EQ(expected, 256u);
    EXPECT_EQ(highestUsed, 16u);
    const std::map<uint32_t, int> want = {{1, 1},  {2, 1},  {3, 1},  {4, 1},  {5, 1},  {6, 1},
                                          {7, 1},  {8, 2},  {9, 2},  {10, 2}, {11, 2}, {12, 4},
                                          {13, 4}, {14, 4}, {15, 4}, {16, 2}};
    // Comparing the maps checks the keys too: a used profile 0 would fail here although the
    // highest used number would still be 16.
    EXPECT_EQ(kinds, want);
}

TEST(PackageBuiltinTest, TunnelLabelsNameReservedBoostEntries)
{
    std::set<uint16_t> rx;
    std::map<uint16_t, const qel_boost_tcam_entry*> byAddr;
    qel_pkg_walk_state st{};
    for (const void* e = qel_pkg_next_entry(Config(), &st, QEL_PKG_SECT_RX_BOOST_TCAM, nullptr,
                                            qel_enum_boost_tcam_entry);
         e != nullptr;
         e = qel_pkg_next_entry(nullptr, &st, QEL_PKG_SECT_RX_BOOST_TCAM, nullptr, qel_enum_boost_tcam_entry)) {
        const auto* entry = static_cast<const qel_boost_tcam_entry*>(e);
        // The map keeps pointers into the image. If an address came twice, the later entry would
        // win.
        byAddr[entry->addr] = entry;
    }

    // Per function, the labels the tunnel code takes: prefix and the function's digit.
    std::map<int, std::vector<std::string>> taken;
    std::set<std::string> all;
    uint16_t value = 0;
    for (const char* name = qel_pkg_next_label(Config(), &st, QEL_PKG_SECT_TUNNEL_LABELS, &value); name != nullptr;
         name = qel_pkg_next_label(nullptr, &st, 0, &value)) {
        const std::string n(name, strnlen(name, QEL_PKG_LABEL_NAME_SIZE));
        all.insert(n);
        // This must stop the test, because the lookup below would insert a null pointer for an
        // unknown address and then follow it.
        ASSERT_TRUE(byAddr.count(value)) << n << " names no receive boost entry";
        const qel_boost_tcam_entry* entry = byAddr[value];
        // Key bytes 15 and 16 never match until a port is written there.
        EXPECT_EQ(entry->key[15] | entry->key[16] | entry->key[35] | entry->key[36], 0) << n;
        for (const char* prefix : {"TNL_VXLAN_PF", "TNL_GENEVE_PF"}) {
            const std::size_t len = std::strlen(prefix);
            if (n.compare(0, len, prefix) == 0 && n.size() > len) {
                // The size check above ensures that a character follows the prefix. In
                // TNL_VXLAN_PF1_0 the prefix takes 12 characters, so character 12, the '1', files
                // the label under function 1. Only one digit is read.
                taken[n[len] - '0'].push_back(n);
            }
        }
    }
    // This label matches neither prefix, so it is in the full set but not among the labels taken
    // per function.
    EXPECT_TRUE(all.count("TNL_UDP_ECPRI_PF1"));
    ASSERT_EQ(taken.size(), 8u);
    // The vectors compare in order, so the sequence of the labels in the package matters as well
    // as their names.
    EXPECT_EQ(taken[1], (std::vector<std::string>{"TNL_VXLAN_PF1_0", "TNL_VXLAN_PF1_1", "TNL_GENEVE_PF1_0",
                                                   "TNL_GENEVE_PF1_1"}));
    for (const auto& [pf, names] : taken) {
        EXPECT_EQ(names.size(), 4u) << "function " << pf;
    }

    // The transmit boost section carries the same addresses.
    std::set<uint16_t> tx;
    for (const void* s = qel_pkg_next_section(Config(), &st, QEL_PKG_SECT_TX_BOOST_TCAM); s != nullptr;
         s = qel_pkg_next_section(nullptr, &st, QEL_PKG_SECT_TX_BOOST_TCAM)) {
        const auto* sec = static_cast<const qel_pkg_boost_tcam_section*>(s);
        for (uint16_t i = 0; i < sec->count; ++i) tx.insert(sec->tcam[i].addr);
    }
    for (const auto& [addr, entry] : byAddr) rx.insert(addr);
    // As sets, the two sides may differ in order or repeat an address, but not in which addresses
    // they hold.
    EXPECT_EQ(rx, tx);
}

TEST(PackageBuiltinTest, MetadataInitSaysDoubleVlan)
{
    qel_pkg_walk_state st{};
    const auto* s = static_cast<const uint8_t*>(qel_pkg_next_section(Config(), &st, QEL_PKG_SECT_PARSER_MD_INIT));
    ASSERT_NE(s, nullptr);
    // The section needs its 4 leading bytes and at least one 24-byte entry before the read below
    // stays inside it.
    ASSERT_GE(st.sect_size, 4u + 24u);
    const uint8_t* entry0 = s + 4;
    uint32_t word5;
    std::memcpy(&word5, entry0 + 20, 4);
    // Word 5 covers bits 160 to 191 of the entry, and 183 - 160 = 23.
    EXPECT_NE(word5 & (1u << 23), 0u);  // bit 183 of the entry
}

}  // namespace
