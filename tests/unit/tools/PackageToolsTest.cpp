// The package tools: the generator rebuilds the driver's image byte for byte
// from its description and refuses a description it cannot follow; the
// validator accepts the built-in package, names the rule each malformed
// package breaks, and works as a command.
#include <gtest/gtest.h>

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
    };
    for (const Case& c : cases) {
        Bytes image = good;
        c.mutate(image);
        const auto report = korvu::package::Validate(image);
        EXPECT_TRUE(report.Has(c.rule)) << c.rule << ":\n" << report.Text();
    }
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
