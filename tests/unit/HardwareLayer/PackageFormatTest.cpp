// The package reader without firmware: the header checks, the buffer-table
// bounds, the section and entry walks with their bounds, the package
// information from the metadata section, the version test of the
// compatibility check, and the update-buffer builder.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "HardwareLayer/qel_hw.h"
#include "HardwareLayer/qel_pkg.h"
#include "SimFixture.h"
#include "tests/unit/tools/PackageImage.h"

namespace {

using pkgtest::Bytes;
using pkgtest::Sect;

// Each test gets its own zeroed qel_hw and an image built in memory. The format functions that
// take only a segment and a walk state are called directly, while calls that take hw go through
// OnThread. Helpers return results instead of asserting, so a failure is reported at the line of
// the test that expected it.
class PackageFormatTest : public SimFixture {
protected:
    // Runs after every test, including those that never load a package, so the release has to cope
    // with a qel_hw that holds no package state.
    void TearDown() override
    {
        OnThread([&] { qel_release_pkg_refs(&hw); });
    }

    // Runs a full load and hands back its result. The start value QEL_PKG_FAILED keeps a call that
    // never ran from looking like a load that worked.
    enum qel_pkg_result Load(const Bytes& image)
    {
        enum qel_pkg_result r = QEL_PKG_FAILED;
        OnThread([&] { r = qel_load_package(&hw, image.data(), static_cast<uint32_t>(image.size())); });
        return r;
    }

    // Points into the image itself without copying or checking, so a later Put32 on the image is
    // seen through it. The pointer dies when the image is resized, reassigned or destroyed.
    static const qel_pkg_segment_header* Config(const Bytes& image)
    {
        return reinterpret_cast<const qel_pkg_segment_header*>(image.data() + pkgtest::ConfigOffset(image));
    }

    // Types of every section of type `type` the walk finds, as (buffer, section) pairs.
    static std::vector<std::pair<uint32_t, uint32_t>> Walk(const Bytes& image, uint32_t type)
    {
        std::vector<std::pair<uint32_t, uint32_t>> found;
        qel_pkg_walk_state state{};
        // Passing the segment starts a walk and passing nullptr continues it from the state, so
        // the same state object must go into each call of one walk. The indices are read after
        // each hit, before the next call moves them on.
        for (const void* s = qel_pkg_next_section(Config(image), &state, type); s != nullptr;
             s = qel_pkg_next_section(nullptr, &state, type)) {
            found.emplace_back(state.buf_idx, state.sect_idx);
        }
        return found;
    }

    // Stays zeroed apart from what the package functions store in it. With no control queue set
    // up, a load that gets as far as a firmware command fails, which the version test uses to tell
    // accepted packages from refused ones.
    qel_hw hw{};
};

// Builds an image around the given buffers. An empty list means one buffer with a default metadata
// section of type 1, so this helper cannot produce an image with no buffers at all.
Bytes Small(std::vector<Bytes> buffers = {})
{
    if (buffers.empty()) {
        buffers.push_back(pkgtest::Buffer({{1, pkgtest::Metadata()}}));
    }
    pkgtest::ImageLayout layout;
    layout.buffers = std::move(buffers);
    return pkgtest::Image(layout);
}

// Each case damages a fresh copy of a good image in one way and expects the same verdict twice:
// from the header check alone and from the full load. The second shows that the load runs the
// check before it sends anything.
TEST_F(PackageFormatTest, HeaderChecksRefuseMalformedFilesBeforeAnyCommand)
{
    const Bytes good = pkgtest::Builtin();
    struct Case {
        const char* name;
        // Edits the copy in place. The version is in bytes 0 to 3, the segment count at byte 4 and
        // the segment offsets from byte 8 on, four bytes each.
        std::function<void(Bytes&)> mutate;
    };
    // The sizes sit right at the limits. A count of 0x40000000 times 4 is 2^32, which is 0 in 32
    // bits, so a 32-bit sum would put the end of the offset table at byte 8 and let the file pass.
    const Case cases[] = {
        {"11 bytes", [](Bytes& b) { b.resize(11); }},
        {"format 1.0.0.1", [](Bytes& b) { b[3] = 1; }},
        {"format 2.0.0.0", [](Bytes& b) { b[0] = 2; }},
        {"no segments", [](Bytes& b) { pkgtest::Put32(b, 4, 0); }},
        {"offset table past the end", [](Bytes& b) { pkgtest::Put32(b, 4, 0x40000000u); }},
        // 8 + 4 x count wraps to 12 in 32 bits: still an offset table past the end.
        {"offset table past the end, wrapping", [](Bytes& b) { pkgtest::Put32(b, 4, 0x40000001u); }},
        {"offset table two bytes past the end",
         [](Bytes& b) {
             // Twelve offsets, each naming the 8-byte "segment" at offset 8
             // (valid by itself), in a file that ends two bytes into the last one.
             b.assign(56, 0);
             // The assign cleared the version too, so it is set back to 1.0.0.0. Otherwise the
             // version check would refuse the file and the offset table would not be tested.
             b[0] = 1;
             pkgtest::Put32(b, 4, 12);
             // The table needs 8 + 12 x 4 = 56 bytes and the file keeps 54. The segment at offset
             // 8 has its size field at byte 16, which is the third offset and reads 8, so the
             // segment spans bytes 8 to 16 and its header bytes 8 to 52. Both fit, which leaves
             // the cut table as the reason to refuse.
             for (int i = 0; i < 12; ++i) pkgtest::Put32(b, 8 + 4 * i, 8);
             b.resize(54);
         }},
        {"segment header past the end",
         [](Bytes& b) { pkgtest::Put32(b, 8 + 12, static_cast<uint32_t>(b.size() - 43)); }},
        {"segment one byte too long",
         [](Bytes& b) {
             const uint32_t cfg = pkgtest::ConfigOffset(b);
             // The size field is 8 bytes into the segment header. The bytes left from the segment
             // start to the end of the file, plus one, are the smallest size that no longer fits.
             pkgtest::Put32(b, cfg + 8, static_cast<uint32_t>(b.size() - cfg + 1));
         }},
    };
    for (const Case& c : cases) {
        Bytes image = good;
        c.mutate(image);
        OnThread([&] {
            EXPECT_EQ(qel_pkg_check_header(image.data(), static_cast<uint32_t>(image.size())), QEL_PKG_MALFORMED)
                << c.name;
        });
        // No control queue is set up: reaching any command would give -14.
        EXPECT_EQ(Load(image), QEL_PKG_MALFORMED) << c.name;
    }
    // The undamaged image passes, so the refusals above come from the mutations and not from the
    // image they start with.
    OnThread([&] { EXPECT_EQ(qel_pkg_check_header(good.data(), static_cast<uint32_t>(good.size())), QEL_PKG_LOADED); });
    // No data at all is reported as QEL_PKG_FAILED and not as a malformed package. A null pointer
    // gives the same result even with a length of 100.
    EXPECT_EQ(Load(Bytes{}), QEL_PKG_FAILED);
    OnThread([&] { EXPECT_EQ(qel_load_package(&hw, nullptr, 100), QEL_PKG_FAILED); });
}

// The buffer table comes after the device and NVM tables, so a wrong count in any of the three can
// push it out of the segment. Each step changes one count in place and expects the lookup to find
// no table.
TEST_F(PackageFormatTest, BufferTableMustFitTheConfigurationSegment)
{
    Bytes image = pkgtest::Builtin();
    // Stays valid through the test because the edits below overwrite bytes of the image without
    // resizing it.
    const auto* cfg = Config(image);
    uint32_t count = 0;
    ASSERT_NE(qel_pkg_find_buf_table(cfg, &count), nullptr);
    EXPECT_EQ(count, 164u);

    // One buffer more than the segment holds: nothing is found, the load fails.
    pkgtest::Put32(image, pkgtest::BufferCountOffset(image), 165);
    EXPECT_EQ(qel_pkg_find_buf_table(cfg, &count), nullptr);
    // A failed lookup also clears the count, so the 164 from the first call is not left behind for
    // a caller that loops over it.
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(Walk(image, QEL_PKG_SECT_METADATA).empty());
    EXPECT_EQ(Load(image), QEL_PKG_MALFORMED);

    // A count whose product wraps 32 bits, and device or NVM tables past the segment.
    pkgtest::Put32(image, pkgtest::BufferCountOffset(image), 0x00100001u);
    // 0x00100001 buffers of 4096 bytes make 0x100001000. Cut to 32 bits that is 0x1000, the size
    // of one buffer, so a check done in 32 bits would accept the table.
    EXPECT_EQ(qel_pkg_find_buf_table(cfg, &count), nullptr);
    // The buffer count goes back to its good value first, so the refusal that follows can be put
    // down to the device count at offset 44.
    pkgtest::Put32(image, pkgtest::BufferCountOffset(image), 164);
    pkgtest::Put32(image, pkgtest::ConfigOffset(image) + 44, 0xFFFFFFFFu);
    EXPECT_EQ(qel_pkg_find_buf_table(cfg, &count), nullptr);
    // With the device count back at 0 no device entries lie in between, and the NVM count is the
    // word at offset 48.
    pkgtest::Put32(image, pkgtest::ConfigOffset(image) + 44, 0);
    pkgtest::Put32(image, pkgtest::ConfigOffset(image) + 48, 1);
    EXPECT_EQ(qel_pkg_find_buf_table(cfg, &count), nullptr);
}

// Puts a buffer with a damaged header between two good ones. The walk must still find what comes
// before it, and gets to the buffer after it just when the header is acceptable.
TEST_F(PackageFormatTest, BadBufferHeaderEndsTheWalkAtThatBuffer)
{
    struct Case {
        uint16_t count;
        uint16_t dataEnd;
        bool laterFound;
    };
    // Each limit is tried on both sides. A section count of 0 or 512 is refused, and so is a data
    // end of 11 or 4097, while 12 and 4096 pass. 12 is the 4-byte buffer header plus one 8-byte
    // section entry, and 4096 is the whole buffer.
    const Case cases[] = {{0, 100, false}, {512, 100, false}, {1, 11, false}, {1, 4097, false},
                          {1, 12, true},   {1, 4096, true}};
    for (const Case& c : cases) {
        // Type 7 is a filler that no walk here asks for, so the outcome depends on the two header
        // fields written below.
        Bytes middle = pkgtest::Buffer({{7, Bytes(8, 0)}});
        pkgtest::Put16(middle, 0, c.count);
        pkgtest::Put16(middle, 2, c.dataEnd);
        const Bytes image = Small({pkgtest::Buffer({{1, pkgtest::Metadata()}}), middle,
                                   pkgtest::Buffer({{9, Bytes(4, 0)}})});
        EXPECT_EQ(Walk(image, 1).size(), 1u);
        EXPECT_EQ(Walk(image, 9).size(), c.laterFound ? 1u : 0u) << c.count << "/" << c.dataEnd;
    }
}

// Damages the type-5 entry of the first buffer and leaves an intact type-5 section in the second.
// A bad entry ends the walk for its own type, so the intact one is not reached either, but a walk
// for another type steps over it.
TEST_F(PackageFormatTest, SectionBoundsOfTheWantedTypeEndTheWalk)
{
    struct Case {
        uint16_t offset;
        uint16_t size;
        bool valid;
    };
    // A section may not start before byte 12, may not be empty and may not end after byte 4096.
    // For example 4000 + 97 = 4097 is refused, while 4095 + 1 = 4096 just fits.
    const Case cases[] = {{11, 4, false}, {12, 0, false}, {12, 4085, false}, {4000, 97, false},
                          {12, 4084, true}, {4095, 1, true}};
    for (const Case& c : cases) {
        Bytes first = pkgtest::Buffer({{5, Bytes(4, 0)}, {6, Bytes(4, 0)}});
        // The first section entry follows the 4-byte buffer header and holds a 4-byte type, then
        // the offset at +4 and the size at +6.
        pkgtest::Put16(first, 4 + 4, c.offset);
        pkgtest::Put16(first, 4 + 6, c.size);
        const Bytes image = Small({first, pkgtest::Buffer({{5, Bytes(4, 0)}, {6, Bytes(4, 0)}})});
        // Type 6 is not affected by the bounds of the type-5 entry before it.
        EXPECT_EQ(Walk(image, 6).size(), 2u);
        EXPECT_EQ(Walk(image, 5).size(), c.valid ? 2u : 0u) << c.offset << "+" << c.size;
    }
}

// Walks tables whose entry count is larger than what the section holds, a table split over two
// buffers and one with a base index. Then it calls the entry handlers directly to reach limits a
// well-formed buffer cannot show.
TEST_F(PackageFormatTest, EntryWalksStayInsideTheirSections)
{
    // Labels: the count claims 70, the section holds 61 entries of 66 bytes.
    Bytes labels = pkgtest::Table(61, 2, 66, [](std::size_t i) { return pkgtest::Label(uint16_t(100 + i), "L" + std::to_string(i)); });
    // 61 labels take 2 + 61 x 66 = 4028 bytes. A walk that believed the claimed 70 would read past
    // the section.
    pkgtest::Put16(labels, 0, 70);
    // Boost TCAM entries in two sections of type 56; the first claims 60 entries and holds 46.
    Bytes boost1 = pkgtest::Table(46, 4, 88, [](std::size_t i) { Bytes e(2); pkgtest::Put16(e, 0, uint16_t(i)); return e; });
    pkgtest::Put16(boost1, 0, 60);
    Bytes boost2 = pkgtest::Table(2, 4, 88, [](std::size_t i) { Bytes e(2); pkgtest::Put16(e, 0, uint16_t(500 + i)); return e; });
    // Field vectors: 3 entries from profile 40.
    Bytes fv = pkgtest::Table(3, 4, 192, [](std::size_t i) { return Bytes(192, uint8_t(i + 1)); }, 40);
    const Bytes image = Small({pkgtest::Buffer({{1, pkgtest::Metadata()}}), pkgtest::Buffer({{56, boost1}}),
                               pkgtest::Buffer({{56, boost2}, {16, fv}}),
                               pkgtest::Buffer({{QEL_PKG_SECT_TUNNEL_LABELS, labels}})});
    const auto* cfg = Config(image);

    // One state serves the three walks below. Each starts by passing the segment again, which
    // begins anew from the first buffer whatever the last walk left in the state.
    qel_pkg_walk_state st{};
    uint16_t value = 0;
    std::vector<uint16_t> values;
    for (const char* name = qel_pkg_next_label(cfg, &st, QEL_PKG_SECT_TUNNEL_LABELS, &value); name != nullptr;
         name = qel_pkg_next_label(nullptr, &st, 0, &value)) {
        values.push_back(value);
    }
    ASSERT_EQ(values.size(), 61u);
    EXPECT_EQ(values.back(), 160u);

    std::vector<uint16_t> addrs;
    // Starts at a non-zero value so that the zero expected for each entry shows the handler wrote
    // it.
    uint32_t out = 7;
    for (const void* e = qel_pkg_next_entry(cfg, &st, 56, &out, qel_enum_boost_tcam_entry); e != nullptr;
         e = qel_pkg_next_entry(nullptr, &st, 56, &out, qel_enum_boost_tcam_entry)) {
        addrs.push_back(static_cast<const qel_boost_tcam_entry*>(e)->addr);
        EXPECT_EQ(out, 0u);
    }
    // 46 entries from the first section and 2 from the second. The claimed 60 must neither add
    // entries nor stop the walk from moving on, so index 46 is the first entry of the second
    // section, with address 500.
    ASSERT_EQ(addrs.size(), 48u);
    EXPECT_EQ(addrs[45], 45u);
    EXPECT_EQ(addrs[46], 500u);

    std::vector<uint32_t> profiles;
    for (const void* e = qel_pkg_next_entry(cfg, &st, 16, &out, qel_enum_field_vector_entry); e != nullptr;
         e = qel_pkg_next_entry(nullptr, &st, 16, &out, qel_enum_field_vector_entry)) {
        profiles.push_back(out);
        // The output is the base of 40 plus the index in the section, and entry i is filled with i
        // + 1. Output 41 therefore belongs to the vector filled with 2, which is 41 - 39.
        EXPECT_EQ(static_cast<const uint8_t*>(e)[0], uint8_t(out - 39));
    }
    EXPECT_EQ(profiles, (std::vector<uint32_t>{40, 41, 42}));

    // The handlers alone: index limits, section type, and the cleared out value.
    const uint8_t* lab = labels.data();
    const uint32_t labSize = static_cast<uint32_t>(labels.size());
    EXPECT_NE(qel_enum_label_entry(0, lab, labSize, 60, &out), nullptr);
    EXPECT_EQ(qel_enum_label_entry(0, lab, labSize, 61, &out), nullptr);
    EXPECT_EQ(qel_enum_label_entry(0, lab, labSize, 62, &out), nullptr);
    // This table of 80 labels is larger than a package buffer, so the section size no longer
    // limits the index. The handler still refuses 62 and accepts 61, which shows a fixed limit
    // apart from the size check that stopped index 61 above.
    Bytes big = pkgtest::Table(80, 2, 66, [](std::size_t) { return Bytes{}; });
    EXPECT_EQ(qel_enum_label_entry(0, big.data(), uint32_t(big.size()), 62, &out), nullptr);
    EXPECT_NE(qel_enum_label_entry(0, big.data(), uint32_t(big.size()), 61, &out), nullptr);
    Bytes bigBoost = pkgtest::Table(60, 4, 88, [](std::size_t) { return Bytes{}; });
    // A refused index must clear the output as well, so the 9 is expected to be gone.
    out = 9;
    EXPECT_EQ(qel_enum_boost_tcam_entry(56, bigBoost.data(), uint32_t(bigBoost.size()), 47, &out), nullptr);
    EXPECT_EQ(out, 0u);
    EXPECT_NE(qel_enum_boost_tcam_entry(56, bigBoost.data(), uint32_t(bigBoost.size()), 46, &out), nullptr);
    // Index 0 would be fine. The handler refuses because the section type is 66 and not 56.
    EXPECT_EQ(qel_enum_boost_tcam_entry(66, bigBoost.data(), uint32_t(bigBoost.size()), 0, &out), nullptr);
    EXPECT_EQ(qel_enum_field_vector_entry(15, fv.data(), uint32_t(fv.size()), 0, &out), nullptr);
    EXPECT_EQ(qel_enum_field_vector_entry(16, fv.data(), uint32_t(fv.size()), 3, &out), nullptr);

    // Label types outside 0x80000010..0x80000038 give nothing.
    EXPECT_EQ(qel_pkg_next_label(cfg, &st, 0x8000000Fu, &value), nullptr);
    EXPECT_EQ(qel_pkg_next_label(cfg, &st, 0x80000039u, &value), nullptr);
}

// The metadata sits in the second buffer behind a section of another type, so the reader has to
// search for it. The second half removes what the reader needs, piece by piece.
TEST_F(PackageFormatTest, PackageInformationComesFromTheMetadataSection)
{
    const Bytes image = Small({pkgtest::Buffer({{5, Bytes(10, 0)}}),
                               pkgtest::Buffer({{1, pkgtest::Metadata(1, 3, 7, 9, std::string(30, 'N'))}})});
    OnThread([&] {
        // This function gets no length and cannot check the image against its end, so it needs an
        // image whose offsets and sizes are already known to fit.
        ASSERT_EQ(qel_init_pkg_info(&hw, reinterpret_cast<const qel_pkg_file_header*>(image.data())), QEL_PKG_LOADED);
        const qel_pkg_state* st = qel_pkg_state_of(&hw);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->pkg_ver.minor, 3);
        EXPECT_EQ(st->pkg_ver.draft, 9);
        // The name given has 30 characters and 28 are expected back. Building a std::string from
        // it also needs the terminator to be inside the field.
        EXPECT_EQ(std::string(st->pkg_name), std::string(28, 'N'));
        EXPECT_EQ(st->seg_fmt_ver.minor, 0);
        EXPECT_EQ(st->seg_fmt_ver.update, 1);
        EXPECT_EQ(std::string(st->seg_name), "QEL Configuration Data");
        EXPECT_EQ(st->seg_type, QEL_PKG_SEG_CONFIG);
        EXPECT_EQ(st->seg, nullptr);  // only a successful load sets the segment in use
    });

    struct Case {
        const char* name;
        Bytes image;
    };
    pkgtest::ImageLayout noConfig;
    noConfig.withConfig = false;
    noConfig.buffers.push_back(pkgtest::Buffer({{1, pkgtest::Metadata()}}));
    // The 31-byte section is filled with ones, so its version would read as 1.1 and count as too
    // old. QEL_PKG_MALFORMED shows that the section size is judged before the version.
    const Case cases[] = {
        {"no configuration segment", pkgtest::Image(noConfig)},
        {"no metadata section", Small({pkgtest::Buffer({{5, Bytes(36, 0)}})})},
        {"metadata section of 31 bytes", Small({pkgtest::Buffer({{1, Bytes(31, 1)}})})},
    };
    for (const Case& c : cases) {
        OnThread([&] {
            EXPECT_EQ(qel_init_pkg_info(&hw, reinterpret_cast<const qel_pkg_file_header*>(c.image.data())),
                      QEL_PKG_MALFORMED)
                << c.name;
        });
        EXPECT_EQ(Load(c.image), QEL_PKG_MALFORMED) << c.name;
    }
}

TEST_F(PackageFormatTest, OnlyPackageVersionOneThreeIsAccepted)
{
    struct Case {
        uint8_t v[4];
        enum qel_pkg_result result;
    };
    // Accepted versions go on to the package list, which fails here without
    // a control queue (-14); refused ones never get there.
    const Case cases[] = {
        {{1, 4, 0, 0}, QEL_PKG_TOO_NEW},     {{2, 0, 0, 0}, QEL_PKG_TOO_NEW},
        {{1, 2, 9, 9}, QEL_PKG_TOO_OLD},     {{0, 3, 0, 0}, QEL_PKG_TOO_OLD},
        {{0, 9, 0, 0}, QEL_PKG_TOO_OLD},     {{1, 3, 0, 0}, QEL_PKG_FAILED},
        {{1, 3, 255, 255}, QEL_PKG_FAILED},
    };
    for (const Case& c : cases) {
        const Bytes image = Small({pkgtest::Buffer({{1, pkgtest::Metadata(c.v[0], c.v[1], c.v[2], c.v[3])}})});
        EXPECT_EQ(Load(image), c.result) << int(c.v[0]) << "." << int(c.v[1]) << "." << int(c.v[2]);
    }
}

// Follows the builder's running data end through its rules: reserve entries first, then add
// sections, and never pass 4096 bytes. Refused calls must leave the buffer as it was, which the
// later steps rely on.
TEST_F(PackageFormatTest, UpdateBufferBuilder)
{
    OnThread([&] {
        qel_pkg_update_buffer* ub = qel_pkg_buffer_new(&hw, 0, 0, nullptr);
        ASSERT_NE(ub, nullptr);
        EXPECT_EQ(ub->buf.data_end, 4u);
        EXPECT_EQ(ub->buf.section_count, 0u);
        EXPECT_EQ(qel_pkg_buffer_add_section(ub, 56, 92), nullptr);  // nothing reserved
        EXPECT_EQ(qel_pkg_buffer_reserve_sections(ub, 2), 0);
        // Two reserved entries of 8 bytes after the 4-byte header: 4 + 2 x 8 = 20. Section data
        // starts behind the entries, which is why no more can be reserved once a section has been
        // added.
        EXPECT_EQ(ub->buf.data_end, 20u);
        EXPECT_EQ(qel_pkg_buffer_add_section(ub, 0, 92), nullptr);
        EXPECT_EQ(qel_pkg_buffer_add_section(ub, 56, 0), nullptr);
        EXPECT_EQ(qel_pkg_buffer_add_section(ub, 56, 4077), nullptr);  // 20 + 4077 > 4096
        auto* a = static_cast<uint8_t*>(qel_pkg_buffer_add_section(ub, 56, 92));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a, reinterpret_cast<uint8_t*>(&ub->buf) + 20);
        EXPECT_EQ(qel_pkg_buffer_reserve_sections(ub, 1), QEL_ERR_CFG);  // sections already added
        // The first section ended at 20 + 92 = 112, and 112 + 3984 = 4096 fills the buffer to its
        // last byte.
        auto* b = static_cast<uint8_t*>(qel_pkg_buffer_add_section(ub, 66, 3984));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(ub->buf.data_end, 4096u);
        EXPECT_EQ(ub->buf.section_entry[1].type, 66u);
        EXPECT_EQ(ub->buf.section_entry[1].offset, 112u);
        EXPECT_EQ(ub->buf.section_entry[1].size, 3984u);
        EXPECT_EQ(qel_pkg_buffer_add_section(ub, 66, 1), nullptr);  // every reserved entry used
        qel_pkg_buffer_free(&hw, ub);

        // A new buffer is needed here because the last one already had sections, and that alone
        // would refuse a reservation.
        ub = qel_pkg_buffer_new(&hw, 0, 0, nullptr);
        ASSERT_NE(ub, nullptr);
        EXPECT_EQ(qel_pkg_buffer_reserve_sections(ub, 512), QEL_ERR_CFG);
        EXPECT_EQ(qel_pkg_buffer_reserve_sections(ub, 500), 0);
        EXPECT_EQ(qel_pkg_buffer_reserve_sections(ub, 12), QEL_ERR_CFG);
        // The limit of 511 entries applies to the sum. 500 + 12 was refused and not counted, so
        // 500 + 11 still fits.
        EXPECT_EQ(qel_pkg_buffer_reserve_sections(ub, 11), 0);
        EXPECT_EQ(qel_pkg_buffer_reserve_sections(nullptr, 1), QEL_ERR_PARAM);
        qel_pkg_buffer_free(&hw, ub);

        void* section = nullptr;
        ub = qel_pkg_buffer_new(&hw, 58, 28, &section);
        ASSERT_NE(ub, nullptr);
        // Giving a type and a size reserves and adds one section in a single call. Its data starts
        // at 4 + 8 = 12 and ends at 12 + 28 = 40.
        EXPECT_EQ(section, reinterpret_cast<uint8_t*>(&ub->buf) + 12);
        EXPECT_EQ(ub->buf.data_end, 40u);
        EXPECT_EQ(ub->buf.section_entry[0].type, 58u);
        qel_pkg_buffer_free(&hw, ub);
        // 12 + 4085 = 4097 is one byte too many. The call returns no buffer and also clears the
        // section pointer left from the call before.
        EXPECT_EQ(qel_pkg_buffer_new(&hw, 58, 4085, &section), nullptr);
        EXPECT_EQ(section, nullptr);
    });
}

}  // namespace
