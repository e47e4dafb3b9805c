/*
 * Drives the simulated register window through the kernel and NDIS calls a driver would use. The
 * fixture registers a recording device at one physical base, a test maps part of that window, and
 * register reads and writes through the returned pointer must show up in the device's list as
 * offsets from the base. The other tests cover context switches at register reads, accesses
 * outside a mapping, a device that is removed while mapped, and ranges no device holds.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ndis.h"
#include "platform/src/sim/Memory.h"
#include "tests/unit/platform/memory/MachineTest.h"

namespace memtest {
namespace {

constexpr std::uint64_t kBar = 0xF000'0000ULL;

class RecordingRegion : public sim::MmioRegion {
public:
    struct Access {
        bool write;
        std::uint64_t offset;
        unsigned size;
        std::uint64_t value;
        // Lets a test compare the whole vector at once, which checks the order and number of
        // accesses as well as their contents.
        bool operator==(const Access&) const = default;
    };
    std::vector<Access> accesses;

    std::uint64_t MmioRead(std::uint64_t offset, unsigned size) override {
        // The value depends on the offset, so a read that reaches the wrong register returns the
        // wrong number. At offset 0x1104 the low 32 bits are 0x55667788 ^ 0x1104 = 0x5566668C.
        const std::uint64_t value = 0x1122334455667788ULL ^ offset;
        accesses.push_back({false, offset, size, value});
        return value;
    }
    void MmioWrite(std::uint64_t offset, unsigned size, std::uint64_t value) override {
        accesses.push_back({true, offset, size, value});
    }
};

// The protection of the host page holding va, as /proc/self/maps shows it.
std::string Protection(const void* va) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const auto address = reinterpret_cast<std::uintptr_t>(va);
    while (std::getline(maps, line)) {
        unsigned long long start = 0, end = 0;
        char perms[8] = {};
        // The end address in a maps line is exclusive. The width in %7s leaves room for the
        // terminator in perms.
        if (std::sscanf(line.c_str(), "%llx-%llx %7s", &start, &end, perms) == 3 && address >= start && address < end)
            return perms;
    }
    // No mapping holds the address; the empty string cannot be mistaken for a permission such as
    // "---p".
    return "";
}

class MmioMapTest : public MachineTest {
protected:
    sim::MmioMap& mmio = machine.State<sim::MmioMap>();
    RecordingRegion region;

    void SetUp() override { mmio.Register(kBar, 0x4000, &region); }

    // Takes an offset from kBar, not a physical address. The result is null when the range is
    // refused, so check it before use.
    PUCHAR Map(std::uint64_t offset, SIZE_T length) {
        PHYSICAL_ADDRESS pa;
        pa.QuadPart = static_cast<LONGLONG>(kBar + offset);
        return static_cast<PUCHAR>(MmMapIoSpace(pa, length, MmNonCached));
    }
};

TEST_F(MmioMapTest, RegisterAccessesReachTheRegionAtTheirOffset) {
    PUCHAR regs = Map(0x1100, 0x100);
    ASSERT_NE(regs, nullptr);
    // Not dereferenceable: the range is reserved without access.
    EXPECT_EQ(Protection(regs), "---p");

    // A one-byte read keeps the low byte only, so just the 0x01 of offset 0x1101 shows in the
    // result.
    EXPECT_EQ(READ_REGISTER_UCHAR(regs + 0x01), UCHAR(0x88 ^ 0x01));
    EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(regs + 0x02)), USHORT(0x7788 ^ 0x1102));
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(regs + 0x04)), ULONG(0x55667788 ^ 0x1104));
    EXPECT_EQ(READ_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(regs + 0x08)), 0x1122334455667788ULL ^ 0x1108);
    WRITE_REGISTER_UCHAR(regs + 0x10, 0xAB);
    WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(regs + 0x12), 0xABCD);
    NdisWriteRegisterUlong(regs + 0x14, 0xDEADBEEF);
    // 0xF8 + 8 is exactly 0x100: an access may end on the last mapped byte.
    WRITE_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(regs + 0xF8), 0x0102030405060708ULL);

    const std::vector<RecordingRegion::Access> expected = {
        {false, 0x1101, 1, 0x1122334455667788ULL ^ 0x1101}, {false, 0x1102, 2, 0x1122334455667788ULL ^ 0x1102},
        {false, 0x1104, 4, 0x1122334455667788ULL ^ 0x1104}, {false, 0x1108, 8, 0x1122334455667788ULL ^ 0x1108},
        {true, 0x1110, 1, 0xAB},                             {true, 0x1112, 2, 0xABCD},
        {true, 0x1114, 4, 0xDEADBEEF},                       {true, 0x11F8, 8, 0x0102030405060708ULL},
    };
    EXPECT_EQ(region.accesses, expected);
    MmUnmapIoSpace(regs, 0x100);
}

TEST_F(MmioMapTest, EveryRegisterAccessIsASchedulingPoint) {
    PUCHAR regs = Map(0, 0x10);
    ASSERT_NE(regs, nullptr);
    bool ran = false;
    simulation.Spawn(machine, sim::ContextKind::Thread, "other", [&] { ran = true; });
    EXPECT_FALSE(ran);
    // The other context can only run when the test reaches a scheduling
    // point; the scheduler picks among both at every register access.
    for (int i = 0; i < 64 && !ran; ++i) READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(regs));
    // The loop stops after 64 reads, so a missing scheduling point fails here instead of hanging
    // the test.
    EXPECT_TRUE(ran);
    MmUnmapIoSpace(regs, 0x10);
}

TEST_F(MmioMapTest, StrayAccessesAreReportedAndRemovedDevicesReadAllOnes) {
    EXPECT_EQ(Map(0x3F00, 0x200), nullptr);  // runs past the window
    PHYSICAL_ADDRESS elsewhere;
    elsewhere.QuadPart = 0x1000;
    EXPECT_EQ(MmMapIoSpace(elsewhere, 4, MmNonCached), nullptr);

    PUCHAR regs = Map(0x2000, 0x10);
    ASSERT_NE(regs, nullptr);
    verifier.Expect(sim::Rule::Other);
    // Past the mapped length (the window itself would hold it).
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(regs + 0x10)), 0xFFFFFFFFu);
    // Bytes 0x0E and 0x0F are mapped, 0x10 and 0x11 are not. The write is dropped as a whole, as
    // the empty access list below shows.
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(regs + 0x0E), 1);  // crosses the end
    EXPECT_EQ(verifier.Count(sim::Rule::Other), 2u);
    EXPECT_TRUE(region.accesses.empty());

    // A device that went away reads as all ones, without a report.
    mmio.Unregister(kBar);
    // The mapping itself still exists and only the device behind it is gone, which is why the
    // violation count stays at 2.
    EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(regs)), 0xFFFF);
    EXPECT_EQ(verifier.Count(sim::Rule::Other), 2u);

    MmUnmapIoSpace(regs, 0x10);
    EXPECT_EQ(READ_REGISTER_UCHAR(regs), 0xFF);  // after the unmap
    EXPECT_EQ(verifier.Count(sim::Rule::Other), 3u);
}

TEST_F(MmioMapTest, NdisMapIoSpaceNamesAConflictForRangesNoDeviceHolds) {
    PVOID va = nullptr;
    NDIS_PHYSICAL_ADDRESS pa;
    pa.QuadPart = static_cast<LONGLONG>(kBar);
    ASSERT_EQ(NdisMMapIoSpace(&va, nullptr, pa, 0x4000), NDIS_STATUS_SUCCESS);
    WRITE_REGISTER_ULONG(static_cast<volatile ULONG*>(va), 5);
    EXPECT_EQ(region.accesses.size(), 1u);
    NdisMUnmapIoSpace(nullptr, va, 0x4000);

    pa.QuadPart = static_cast<LONGLONG>(kBar + 0x4000);
    EXPECT_EQ(NdisMMapIoSpace(&va, nullptr, pa, 4), NDIS_STATUS_RESOURCE_CONFLICT);
    // va still held the address from the first mapping, so null here proves that the failing call
    // cleared it.
    EXPECT_EQ(va, nullptr);
}

}  // namespace
}  // namespace memtest
