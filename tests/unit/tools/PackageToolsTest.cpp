// The package tools: the generator rebuilds the driver's image byte for byte
// from its description and refuses a description it cannot follow; the
// validator accepts the built-in package, names the rule each malformed
// package breaks, and works as a command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include <unistd.h>

#include "tests/unit/tools/PackageImage.h"
#include "tools/package/PackageValidator.h"

namespace {

namespace fs = std::filesystem;
using pkgtest::Bytes;

class PackageToolsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = fs::temp_directory_path() / ("korvu-pkgtools-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    static std::string ReadText(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static int Run(const std::string& command) { return std::system(command.c_str()); }
    static int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

    fs::path m_dir;
};

#if defined(KORVU_PYTHON_EXECUTABLE) && defined(KORVU_PACKAGE_GENERATOR) && defined(KORVU_PACKAGE_DESCRIPTION)

int Generate(const fs::path& description, const fs::path& dir)
{
    const std::string cmd = std::string("\"") + KORVU_PYTHON_EXECUTABLE + "\" \"" + KORVU_PACKAGE_GENERATOR + "\" \"" +
                            description.string() + "\" --binary \"" + (dir / "p.bin").string() + "\" --source \"" +
                            (dir / "p.c").string() + "\" --header \"" + (dir / "p.h").string() + "\" 2> \"" +
                            (dir / "errors.txt").string() + "\"";
    return std::system(cmd.c_str());
}

TEST_F(PackageToolsTest, GeneratorRebuildsTheDriversImage)
{
    ASSERT_EQ(ExitCode(Generate(KORVU_PACKAGE_DESCRIPTION, m_dir)), 0) << ReadText(m_dir / "errors.txt");
    const std::string bin = ReadText(m_dir / "p.bin");
    const Bytes builtin = pkgtest::Builtin();
    ASSERT_EQ(bin.size(), builtin.size());
    EXPECT_TRUE(std::equal(builtin.begin(), builtin.end(), reinterpret_cast<const std::uint8_t*>(bin.data())));
    EXPECT_NE(ReadText(m_dir / "p.h").find("#define QEL_BUILTIN_PKG_LEN 684408u"), std::string::npos);
}

TEST_F(PackageToolsTest, GeneratorRefusesADescriptionItCannotFollow)
{
    const std::string original = ReadText(KORVU_PACKAGE_DESCRIPTION);
    struct Case {
        const char* from;
        const char* to;
        const char* message;
    };
    const Case cases[] = {
        {"size = 684408", "size = 684409", "size is 684408"},
        {"downloadable_buffers = 128", "downloadable_buffers = 127", "downloadable_buffers is 128"},
        {"kind = \"md_init\"", "kind = \"md-init\"", "section kind 'md-init'"},
        {"ptypes = \"24\"", "ptypes = \"23\"", "packet type 23 already in ptg 3"},
    };
    for (const Case& c : cases) {
        std::string text = original;
        const auto at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, std::strlen(c.from), c.to);
        const fs::path desc = m_dir / "bad.toml";
        std::ofstream(desc, std::ios::binary) << text;
        EXPECT_EQ(ExitCode(Generate(desc, m_dir)), 1) << c.to;
        EXPECT_NE(ReadText(m_dir / "errors.txt").find(c.message), std::string::npos) << ReadText(m_dir / "errors.txt");
        EXPECT_FALSE(fs::exists(m_dir / "p.bin")) << c.to;
        EXPECT_FALSE(fs::exists(m_dir / "p.c")) << c.to;
    }
}

#endif

TEST_F(PackageToolsTest, ValidatorAcceptsTheBuiltinPackage)
{
    const auto report = korvu::package::Validate(pkgtest::Builtin());
    ASSERT_TRUE(report.Ok()) << report.Text();
    EXPECT_EQ(report.segments.size(), 4u);
    EXPECT_EQ(report.bufferCount, 164u);
    EXPECT_EQ(report.downloadableBuffers, 128u);
    EXPECT_EQ(report.metadataBuffer, 3);
    EXPECT_EQ(report.packageName, "QEL OS Default Package");
    EXPECT_EQ(report.sectionsByType.at(0x80000018u), 1u);
    EXPECT_TRUE(report.doubleVlan);
}

// Where a text first occurs in an image.
std::size_t Find(const Bytes& b, const std::string& text)
{
    const auto it = std::search(b.begin(), b.end(), text.begin(), text.end());
    EXPECT_NE(it, b.end()) << text;
    return static_cast<std::size_t>(it - b.begin());
}

// The data offset of the n-th section of a type among the downloadable buffers.
std::uint32_t SectionData(const Bytes& b, std::uint32_t type, std::uint32_t n = 0)
{
    for (std::uint32_t buf = 0; buf < 128; ++buf) {
        const std::uint32_t at = pkgtest::BufferOffset(b, buf);
        for (std::uint32_t i = 0; i < pkgtest::Get16(b, at); ++i) {
            if (pkgtest::Get32(b, pkgtest::SectionRefOffset(b, buf, i)) == type && n-- == 0) {
                return at + pkgtest::Get16(b, pkgtest::SectionRefOffset(b, buf, i) + 4);
            }
        }
    }
    ADD_FAILURE() << "no section of type " << type;
    return 0;
}

// Rules beyond the load's own checks (the load table is in the download tests).
TEST_F(PackageToolsTest, ValidatorNamesTheBrokenRule)
{
    const Bytes good = pkgtest::Builtin();
    const std::uint32_t b128 = pkgtest::BufferOffset(good, 128);
    struct Case {
        const char* rule;
        std::function<void(Bytes&)> mutate;
    };
    const Case cases[] = {
        {"segment.size", [](Bytes& b) { pkgtest::Put32(b, pkgtest::SegmentOffset(b, 1) + 8, 43); }},
        {"config.missing", [](Bytes& b) { pkgtest::Put32(b, pkgtest::SegmentOffset(b, 3), 0x11); }},
        {"section.order",  // a descriptive section in a downloadable buffer
         [&](Bytes& b) { pkgtest::Put32(b, pkgtest::SectionRefOffset(b, 3, 1), 0x80000300u); }},
        {"section.order",  // a downloadable buffer after the descriptive ones
         [&](Bytes& b) { pkgtest::Put32(b, pkgtest::SectionRefOffset(b, 163, 0), 0x300u); }},
        {"buffer.layout",  // data end short of the last section's end
         [&](Bytes& b) { pkgtest::Put16(b, pkgtest::BufferOffset(b, 50) + 2, 100); }},
        {"label.target",  // a tunnel label naming an address without a boost entry
         [&](Bytes& b) { pkgtest::Put16(b, b128 + 4 + 8 + 2, 999); }},
        {"label.tx_target",  // the transmit twin of function 0's first VXLAN entry (address 64) moved away
         [&](Bytes& b) { pkgtest::Put16(b, SectionData(b, 66) + 4 + 88 * 24, 999); }},
        {"label.name",  // a name without its terminator
         [&](Bytes& b) { std::memset(b.data() + b128 + 12 + 2 + 2, 'X', 64); }},
        {"label.fit", [&](Bytes& b) { pkgtest::Put16(b, b128 + 12, 61); }},
        {"metadata.missing",  // the metadata section cut to 35 bytes
         [&](Bytes& b) { pkgtest::Put16(b, pkgtest::SectionRefOffset(b, 3, 0) + 6, 35); }},
        {"table.fit",  // the first XLT1 section claims one entry more
         [&](Bytes& b) {
             const std::uint32_t off = pkgtest::Get16(b, pkgtest::SectionRefOffset(b, 3, 1) + 4);
             pkgtest::Put16(b, pkgtest::BufferOffset(b, 3) + off, 1025);
         }},
        {"fv.range",  // switch field vectors that would go past profile 255
         [&](Bytes& b) {
             const std::uint32_t off = pkgtest::Get16(b, pkgtest::SectionRefOffset(b, 6, 0) + 4);
             pkgtest::Put16(b, pkgtest::BufferOffset(b, 6) + off + 2, 250);
         }},
        {"fv.index",  // the second switch field-vector section names a profile one too far
         [&](Bytes& b) {
             const std::uint32_t at = SectionData(b, 16, 1);
             pkgtest::Put16(b, at + 2, static_cast<std::uint16_t>(pkgtest::Get16(b, at + 2) + 1));
         }},
        {"fv.index",  // an RSS-block field-vector section that does not start at profile 0
         [&](Bytes& b) { pkgtest::Put16(b, SectionData(b, 46) + 2, 1); }},
        {"label.tunnel",  // function 5 left with one GENEVE label
         [&](Bytes& b) { b[Find(b, "TNL_GENEVE_PF5_1") + 4] = 'X'; }},
        {"label.tunnel",  // function 0's second VXLAN label given to function 8, which no device has
         [&](Bytes& b) { b[Find(b, "TNL_VXLAN_PF0_1") + 12] = '8'; }},
        {"label.shared",  // two labels naming one boost entry
         [&](Bytes& b) {
             const std::size_t first = Find(b, "TNL_VXLAN_PF2_0");
             const std::size_t second = Find(b, "TNL_VXLAN_PF2_1");
             pkgtest::Put16(b, second - 2, pkgtest::Get16(b, first - 2));
         }},
    };
    for (const Case& c : cases) {
        Bytes image = good;
        c.mutate(image);
        const auto report = korvu::package::Validate(image);
        EXPECT_TRUE(report.Has(c.rule)) << c.rule << ":\n" << report.Text();
    }
}

TEST_F(PackageToolsTest, ValidatorBoundsTheVsiGroupsOfTheXlt2Tables)
{
    // Bits 12:0 of an XLT2 entry are the group index, 0 to 767; bits 15:13
    // the function.
    struct Case {
        std::uint16_t entry;
        bool refused;
    };
    const Case cases[] = {{767, false}, {768, true}, {0x2000 | 767, false}, {0x2000 | 768, true}, {0x1FFF, true}};
    const Bytes good = pkgtest::Builtin();
    for (std::uint32_t xlt2 : {13u, 43u}) {  // the switch and the RSS block
        for (const Case& c : cases) {
            Bytes image = good;
            pkgtest::Put16(image, SectionData(image, xlt2) + 4 + 2 * 5, c.entry);  // VSI 5
            const auto report = korvu::package::Validate(image);
            EXPECT_EQ(report.Has("xlt2.vsig"), c.refused) << xlt2 << ": " << c.entry << "\n" << report.Text();
            EXPECT_EQ(report.errors.size(), c.refused ? 1u : 0u) << report.Text();
        }
    }
}

TEST_F(PackageToolsTest, ValidatorHoldsTheBlockTablesToTheirSizes)
{
    // Retyping sections of one table to another block's type gives that
    // block more entries than its table holds.
    struct Case {
        std::uint32_t from, to;
        bool refused;
    };
    const Case cases[] = {{22, 12, true}, {36, 86, true}, {45, 85, true}, {24, 84, true}};
    const Bytes good = pkgtest::Builtin();
    for (const Case& c : cases) {
        Bytes image = good;
        for (std::uint32_t b = 0; b < 128; ++b) {
            const std::uint32_t n = pkgtest::Get16(image, pkgtest::BufferOffset(image, b));
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::uint32_t ref = pkgtest::SectionRefOffset(image, b, i);
                if (pkgtest::Get32(image, ref) == c.from) {
                    pkgtest::Put32(image, ref, c.to);
                    i = n;
                    b = 128;
                }
            }
        }
        const auto report = korvu::package::Validate(image);
        EXPECT_EQ(report.Has("table.size"), c.refused) << c.from << " as " << c.to << "\n" << report.Text();
    }
    EXPECT_FALSE(korvu::package::Validate(good).Has("table.size"));
}

#if defined(KORVU_PACKAGE_VALIDATOR)
TEST_F(PackageToolsTest, ValidatorCommand)
{
    const Bytes good = pkgtest::Builtin();
    Bytes bad = good;
    bad[0] = 2;
    std::ofstream(m_dir / "good.bin", std::ios::binary).write(reinterpret_cast<const char*>(good.data()), good.size());
    std::ofstream(m_dir / "bad.bin", std::ios::binary).write(reinterpret_cast<const char*>(bad.data()), bad.size());
    const std::string tool = std::string("\"") + KORVU_PACKAGE_VALIDATOR + "\" ";
    const std::string out = " > \"" + (m_dir / "out.txt").string() + "\" 2>&1";
    EXPECT_EQ(ExitCode(Run(tool + "\"" + (m_dir / "good.bin").string() + "\"" + out)), 0);
    EXPECT_NE(ReadText(m_dir / "out.txt").find("ok: 684408 bytes"), std::string::npos);
    EXPECT_EQ(ExitCode(Run(tool + "\"" + (m_dir / "good.bin").string() + "\" \"" + (m_dir / "bad.bin").string() +
                           "\"" + out)),
              1);
    EXPECT_NE(ReadText(m_dir / "out.txt").find("bad.bin: file.format"), std::string::npos);
    EXPECT_EQ(ExitCode(Run(tool + "\"" + (m_dir / "missing.bin").string() + "\"" + out)), 1);
}
#endif

}  // namespace
