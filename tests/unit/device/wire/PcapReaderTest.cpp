// Reading captures back for a replay: what a port's capture wrote reads
// back frame for frame with its times; files of the other byte order and of
// microsecond stamps read too; a broken file gives the frames before the
// break and the reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "device/wire/FrameBuilder.h"
#include "device/wire/PcapFile.h"
#include "device/wire/PcapReader.h"

namespace device::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

void Put32(Bytes& b, std::uint32_t v, bool big)
{
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * (big ? 3 - i : i))));
}

// A file of `frames` in the byte order and stamp unit asked for.
Bytes File(const std::vector<Bytes>& frames, bool big, bool micro, std::uint32_t link = 1, std::uint32_t snap = 65535)
{
    Bytes b;
    Put32(b, micro ? 0xA1B2C3D4 : 0xA1B23C4D, big);
    Put32(b, big ? 0x00020004 : 0x00040002, false);
    Put32(b, 0, big);
    Put32(b, 0, big);
    Put32(b, snap, big);
    Put32(b, link, big);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        Put32(b, 3, big);
        Put32(b, std::uint32_t(i + 1) * 7, big);
        Put32(b, std::uint32_t(frames[i].size()), big);
        Put32(b, std::uint32_t(frames[i].size()), big);
        b.insert(b.end(), frames[i].begin(), frames[i].end());
    }
    return b;
}

TEST(PcapReaderTest, ACaptureReadsBackFrameForFrame)
{
    const std::string path = testing::TempDir() + "pcap-reader-" + std::to_string(::getpid()) + ".pcap";
    wire::FrameSpec jumbo;
    jumbo.payload = 9000;
    const std::vector<Bytes> frames = {wire::BuildFrame({}), wire::BuildFrame(jumbo), Bytes(14, 0xAB)};
    {
        wire::PcapFile file;
        ASSERT_TRUE(file.Open(path));
        for (std::size_t i = 0; i < frames.size(); ++i) ASSERT_TRUE(file.Write(1000000000ull + i, frames[i]));
    }
    const wire::PcapContents c = wire::ReadPcap(path);
    std::remove(path.c_str());
    ASSERT_TRUE(c.ok) << c.error;
    ASSERT_EQ(c.records.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(c.records[i].frame, frames[i]);
        EXPECT_EQ(c.records[i].ns, 1000000000ull + i);
        EXPECT_EQ(c.records[i].originalLength, frames[i].size());
    }
    EXPECT_FALSE(wire::ReadPcap(path).ok) << "a file that is not there";
}

TEST(PcapReaderTest, EitherByteOrderAndStampUnit)
{
    const std::vector<Bytes> frames = {Bytes(60, 1), Bytes(64, 2)};
    for (bool big : {false, true}) {
        for (bool micro : {false, true}) {
            SCOPED_TRACE(std::string(big ? "big" : "little") + (micro ? " micro" : " nano"));
            const wire::PcapContents c = wire::ParsePcap(File(frames, big, micro));
            ASSERT_TRUE(c.ok) << c.error;
            ASSERT_EQ(c.records.size(), 2u);
            EXPECT_EQ(c.records[1].frame, frames[1]);
            EXPECT_EQ(c.records[1].ns, 3000000000ull + 14 * (micro ? 1000 : 1));
        }
    }
}

TEST(PcapReaderTest, ABrokenFileGivesTheFramesBeforeTheBreak)
{
    const std::vector<Bytes> frames = {Bytes(60, 1), Bytes(64, 2)};
    Bytes cut = File(frames, false, false);
    cut.resize(cut.size() - 1);
    Bytes huge = File(frames, false, false);
    huge[24 + 16 + 60 + 8] = 0xFF;  // the second record claims more than the snap length
    Bytes header = File(frames, false, false);
    header.resize(24 + 16 + 60 + 5);
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t records;
    };
    const Case cases[] = {
        {"last frame cut short", cut, 1},
        {"captured length beyond the file", huge, 1},
        {"captured length beyond the snap length", File(frames, false, false, 1, 62), 1},
        {"record header cut short", header, 1},
        {"not Ethernet", File(frames, false, false, 105), 0},
        {"no magic", Bytes(24, 0), 0},
        {"shorter than the file header", Bytes(10, 0), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const wire::PcapContents r = wire::ParsePcap(c.bytes);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.error.empty());
        EXPECT_EQ(r.records.size(), c.records);
    }
}

}  // namespace
}  // namespace device::test
