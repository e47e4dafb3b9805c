// The configuration space of a physical function as a bus driver and the
// driver's PCI code see it.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "device/pci/ConfigLayout.h"
#include "device/pci/DeviceIds.h"
#include "tests/unit/device/DeviceFixture.h"

namespace device::test {
namespace {

using namespace device::pci;

// The link is trained to x4 although the device can do x8, so that a mix-up of link capabilities
// and link status shows. Read() here hides the fixture's BAR access of the same name: in this
// class it reads configuration space.
class DevicePciConfigTest : public DeviceFixture {
protected:
    void SetUp() override {
        DeviceOptions o;
        o.functions = 2;
        o.deviceId = ids::kDevice25G;
        o.maxLinkSpeed = 3;
        o.maxLinkWidth = 8;
        o.linkSpeed = 3;
        o.linkWidth = 4;
        Build(o);
    }
    std::uint32_t Read(std::uint32_t offset, unsigned width) {
        // Starts at zero so that a read of one or two bytes comes back zero-extended. The width
        // must not exceed 4, the size of this buffer.
        std::uint8_t b[4] = {};
        EXPECT_EQ(Fn().ReadConfig(offset, b, width), width);
        // Puts the bytes together in little-endian order. The top byte is widened to unsigned
        // first, because a value of 0x80 or more shifted left by 24 would not fit in an int.
        return b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t(b[3]) << 24);
    }
};

TEST_F(DevicePciConfigTest, HeaderCarriesIdentityAndTheFieldsTheDriverReads) {
    // Several values are packed fields. Link status is speed code 3, width 4 from bit 4 and the
    // slot clock bit 12, together 0x1043. Link capabilities 2 has one bit per speed from bit 1, so
    // three speeds give 0x0E. The MSI-X size field holds the number of vectors less one, hence
    // 1023 for 1024.
    struct Case {
        std::uint32_t offset;
        unsigned width;
        std::uint32_t expected;
        const char* what;
    } cases[] = {
        {kVendorId, 2, ids::kVendorId, "vendor id"},
        {kDeviceId, 2, ids::kDevice25G, "device id"},
        {kCommand, 2, kCommandMemorySpace | kCommandBusMaster, "command as the firmware leaves it"},
        {kStatus, 2, kStatusCapabilityList, "status"},
        {kRevisionId, 1, ids::kRevisionB0, "revision"},
        {kClassCode, 1, 0x00, "programming interface"},
        {kClassCode + 1, 2, 0x0200, "Ethernet controller"},
        {kHeaderType, 1, kHeaderTypeMultiFunction, "type 0, multi-function"},
        {kSubsystemVendorId, 2, ids::kSubsystemVendorId, "subsystem vendor"},
        {kSubsystemId, 2, ids::kSubsystemDefault, "subsystem"},
        {kCapabilityPointer, 2, kPmCap, "capability pointer read as a word"},
        {kPmCap + kPmCapabilities, 2, 0xC803, "PMC at pointer + 2"},
        {kPmCap + kPmControlStatus, 2, kPmcsrNoSoftReset, "PMCSR at pointer + 4, D0"},
        {0xAC, 2, 3 | (8 << 4) | (2 << 10), "link capabilities: 8 GT/s, x8"},
        {0xB2, 2, 3 | (4 << 4) | (1 << 12), "link status: trained to 8 GT/s x4"},
        {0xCC, 4, 0x0E, "link capabilities 2: 2.5, 5 and 8 GT/s"},
        {kMsixCap + kMsixControl, 2, 1023, "1024 vectors, disabled"},
        {kMsixCap + kMsixTable, 4, 0 | kMsixBar, "table at BAR 3 offset 0"},
        {kMsixCap + kMsixPba, 4, 0x4000 | kMsixBar, "pending bits at the next 4 KB after the table"},
        {kSriovCap + kSriovTotalVfs, 2, 64, "TotalVFs"},
        {kSriovCap + kSriovInitialVfs, 2, 64, "InitialVFs"},
        {kSriovCap + kSriovVfDeviceId, 2, ids::kVfDevice, "VF device id"},
        {kSriovCap + kSriovSupportedPageSizes, 4, kSriovPageSizes, "supported page sizes"},
        {kSriovCap + kSriovSystemPageSize, 4, 1, "4 KB system pages"},
        {kSriovCap + kSriovVfStride, 2, 1, "VF stride"},
    };
    for (const Case& c : cases) EXPECT_EQ(Read(c.offset, c.width), c.expected) << c.what;
    // Ties the literal offset used in the next two checks to the layout constants, so that the two
    // cannot drift apart unnoticed. Each BAR slot is one dword, so BAR n lies 4 * n further on.
    EXPECT_EQ(0x184, kSriovCap + kSriovVfBar0);
    EXPECT_EQ(Read(0x184, 4) & kBarFlagsMask, kBarMemory64 | kBarPrefetchable) << "VF BAR 0 is 64-bit";
    EXPECT_EQ(Read(0x184 + 4 * kVfMsixBar, 4) & kBarFlagsMask, kBarMemory64) << "VF MSI-X BAR is 64-bit";
}

TEST_F(DevicePciConfigTest, CapabilityListsAreWellFormed) {
    // Standard list: reachable from 0x34, dword aligned, in the header-free
    // area, no loops; the first one is power management.
    std::vector<std::uint8_t> ids;
    std::set<std::uint32_t> seen;
    // The byte at 0x34 holds the offset of the first capability, the byte after each id that of
    // the next, and 0 ends the list.
    for (std::uint32_t at = Read(kCapabilityPointer, 1); at != 0; at = Read(at + 1, 1)) {
        ASSERT_EQ(at % 4, 0u);
        ASSERT_GE(at, 0x40u);
        ASSERT_LT(at, 0x100u);
        // Inserting an offset a second time fails, and the ASSERT leaves the test. Without it a
        // list that loops back would keep this walk going for ever.
        ASSERT_TRUE(seen.insert(at).second) << "loop at " << at;
        ids.push_back(static_cast<std::uint8_t>(Read(at, 1)));
    }
    // Compares the order as well as the contents, so moving a capability within the chain fails
    // here.
    EXPECT_EQ(ids, (std::vector<std::uint8_t>{kCapIdPowerManagement, kCapIdMsix, kCapIdPciExpress}));
    // Bits 4 to 7 of this register are the device type, and 0 stands for a PCI Express endpoint.
    EXPECT_EQ(Read(kPcieCap + kPcieCapabilities, 2) & 0xF0, 0u) << "an endpoint";

    // Extended list from 0x100: serial number, then SR-IOV at 0x160.
    std::vector<std::pair<std::uint16_t, std::uint32_t>> ext;
    // An extended capability header is a single dword: the id in bits 0 to 15, the version in 16
    // to 19 and the next offset in 20 to 31. The shift by 20 therefore yields the next offset, and
    // 0 ends the list.
    for (std::uint32_t at = 0x100; at != 0; at = Read(at, 4) >> 20) {
        ASSERT_EQ(at % 4, 0u);
        ASSERT_GE(at, 0x100u);
        ASSERT_TRUE(seen.insert(at).second) << "loop at " << at;
        // The cast keeps the low 16 bits, which are the id, and drops the version and next offset.
        ext.emplace_back(static_cast<std::uint16_t>(Read(at, 4)), at);
    }
    using E = std::pair<std::uint16_t, std::uint32_t>;
    EXPECT_EQ(ext, (std::vector<E>{{kExtCapIdSerialNumber, 0x100u}, {kExtCapIdSriov, 0x160u}}));
    EXPECT_EQ(Read(kSerialNumberCap + kSerialNumberLow, 4), 1u);

    // Without VFs there is no SR-IOV capability.
    DeviceOptions o;
    o.maxVfs = 0;
    // Builds the device anew from default options, so the identity and link settings of SetUp() no
    // longer apply from here on.
    Build(o);
    // The serial number is now the last entry, so its next offset is 0, and the place where SR-IOV
    // used to be reads as zero.
    EXPECT_EQ(Read(0x100, 4) >> 20, 0u);
    EXPECT_EQ(Read(0x160, 4), 0u);
}

TEST_F(DevicePciConfigTest, BarsReadBackTheirSizeMaskAfterAllOnes) {
    // A 64-bit BAR takes two slots, the second holding the upper address half. BAR 0 thus also
    // uses slot 1 and BAR 3 slot 4, which leaves slots 2 and 5 as the unimplemented ones.
    struct Case {
        std::uint32_t offset;
        std::uint32_t flags;
        std::uint64_t size;  // 0: not implemented
        const char* what;
    } cases[] = {
        {kBar0, kBarMemory64 | kBarPrefetchable, 128ull << 20, "BAR 0"},
        {kBar0 + 8, 0, 0, "BAR 2"},
        {kBar0 + 12, kBarMemory64, 64ull << 10, "BAR 3"},
        {kBar0 + 20, 0, 0, "BAR 5"},
        {kSriovCap + kSriovVfBar0, kBarMemory64 | kBarPrefetchable, 64ull << 10, "VF BAR 0, per VF"},
        {kSriovCap + kSriovVfBar0 + 12, kBarMemory64, 16ull << 10, "VF BAR 3, per VF"},
    };
    for (const Case& c : cases) {
        bool is64 = c.flags & kBarMemory64;
        // The address has to be saved before the probe, because writing all ones overwrites it.
        std::uint32_t low = Read(c.offset, 4);
        std::uint32_t high = is64 ? Read(c.offset + 4, 4) : 0;
        Fn().WriteConfig32(c.offset, 0xFFFFFFFF);
        // The upper half must be probed too: otherwise it would still hold address bits, and the
        // size worked out below would be wrong.
        if (is64) Fn().WriteConfig32(c.offset + 4, 0xFFFFFFFF);
        std::uint64_t mask = Read(c.offset, 4) | (is64 ? std::uint64_t(Read(c.offset + 4, 4)) << 32 : 0);
        if (c.size == 0) {
            EXPECT_EQ(mask, 0u) << c.what;
            continue;
        }
        EXPECT_EQ(mask & kBarFlagsMask, c.flags) << c.what;
        // Address bits below the size are fixed at zero. For 64 KB the BAR reads back
        // 0xFFFFFFFFFFFF0000 without its flags; inverted that is 0xFFFF, and adding 1 gives
        // 0x10000. The flag bits are removed first because they would spoil the sum.
        EXPECT_EQ(~(mask & ~std::uint64_t(kBarFlagsMask)) + 1, c.size) << c.what;
        // Puts the address back, as a bus driver does after sizing. The checks after the loop rely
        // on BAR 0 holding its real address again.
        Fn().WriteConfig32(c.offset, low);
        if (is64) Fn().WriteConfig32(c.offset + 4, high);
        EXPECT_EQ(Read(c.offset, 4), low) << c.what << " restored";
    }
    EXPECT_NE(Fn().BarAddress(0), 0u);
    EXPECT_EQ(Fn().BarAddress(0) % (128ull << 20), 0u) << "naturally aligned";
}

// The first VF offset checked at the end counts from the function's own routing id. Function 0 has
// its VFs at 0x100; function 1 must skip those 64 but itself sits one id further on, so its offset
// is 0x100 + 64 - 1 = 0x13F.
TEST_F(DevicePciConfigTest, WritesChangeOnlyWritableBits) {
    // The rows run in order on one device, and some undo the row before, so they cannot be
    // shuffled freely. The expected values show the writable bits: 0x0546 is command bits 1, 2, 6,
    // 8 and 10, and 0x7DFF is device control without bits 9 and 15.
    struct Case {
        std::uint32_t offset;
        unsigned width;
        std::uint32_t write;
        std::uint32_t expected;
        const char* what;
    } cases[] = {
        {kVendorId, 4, 0xFFFFFFFF, ids::kVendorId | (ids::kDevice25G << 16), "ids are read-only"},
        {kRevisionId, 4, 0, ids::kRevisionB0 | (kEthernetClassCode << 8), "revision and class"},
        {kCommand, 2, 0xFFFF, 0x0546, "command: memory, master, parity, SERR, INTx disable"},
        {kCommand, 2, 0x0006, 0x0006, "command back"},
        {kStatus, 2, 0xFFFF, kStatusCapabilityList, "status is read-only but for its error flags"},
        {kCapabilityPointer, 1, 0x00, kPmCap, "capability pointer"},
        {kInterruptLine, 1, 0x0B, 0x0B, "interrupt line is scratch"},
        {kInterruptPin, 1, 0x01, 0x00, "no INTx pin"},
        {kPmCap + kPmCapabilities, 2, 0, 0xC803, "PMC"},
        {kMsixCap + kMsixControl, 2, 0x07FF | kMsixFunctionMask, 1023 | kMsixFunctionMask, "table size stays"},
        {kMsixCap + kMsixControl, 2, 0, 1023, "mask off again"},
        {kMsixCap + kMsixTable, 4, 0x1000, kMsixBar, "table location"},
        {kPcieCap + kPcieLinkStatus, 2, 0, 3 | (4 << 4) | (1 << 12), "link status"},
        {kPcieCap + kPcieDeviceControl, 2, 0xFFFF, 0x7DFF, "device control: no phantom, no FLR"},
        {kSriovCap + kSriovTotalVfs, 2, 1, 64, "TotalVFs"},
        {kSriovCap + kSriovVfDeviceId, 2, 0, ids::kVfDevice, "VF device id"},
        {kSriovCap + kSriovFirstVfOffset, 2, 0, 0x100, "first VF offset"},
        {kSriovCap + kSriovSystemPageSize, 4, 0xFFFFFFFF, kSriovPageSizes, "only supported page sizes"},
        {kSriovCap + kSriovSystemPageSize, 4, 1, 1, "page size back"},
    };
    for (const Case& c : cases) {
        std::uint8_t b[4] = {static_cast<std::uint8_t>(c.write), static_cast<std::uint8_t>(c.write >> 8),
                             static_cast<std::uint8_t>(c.write >> 16), static_cast<std::uint8_t>(c.write >> 24)};
        // The result is the number of bytes accepted, not of bits changed: a write to a read-only
        // field still returns its full width.
        EXPECT_EQ(Fn().WriteConfig(c.offset, b, c.width), c.width);
        EXPECT_EQ(Read(c.offset, c.width), c.expected) << c.what;
    }
    // The second function's VFs follow those of the first.
    EXPECT_EQ(Fn(1).ReadConfig16(kSriovCap + kSriovFirstVfOffset), 0x100 + 64 - 1);
}

TEST_F(DevicePciConfigTest, AccessesAreClippedToTheSpace) {
    std::uint8_t b[8] = {};
    // Two bytes are left before the end, so 8 requested bytes are cut to 2. The return value is
    // how a caller learns that the rest of its buffer was not filled.
    EXPECT_EQ(Fn().ReadConfig(kConfigSpaceSize - 2, b, 8), 2u);
    EXPECT_EQ(Fn().ReadConfig(kConfigSpaceSize, b, 4), 0u);
    // In 32 bits, offset plus length would wrap round to 3 and look like a valid range. The access
    // must still transfer nothing.
    EXPECT_EQ(Fn().ReadConfig(0xFFFFFFFF, b, 4), 0u);
    EXPECT_EQ(Fn().WriteConfig(kConfigSpaceSize - 1, b, 8), 1u);
    // Larger than the space by 16 bytes, so that asking for the whole buffer exceeds it while the
    // read still has room.
    std::vector<std::uint8_t> all(kConfigSpaceSize + 16);
    EXPECT_EQ(Fn().ReadConfig(0, all.data(), all.size()), kConfigSpaceSize);
}

TEST_F(DevicePciConfigTest, PmcsrPowerStateAndWriteOneToClearPmeStatus) {
    const std::uint32_t pmcsr = kPmCap + kPmControlStatus;
    // Writes the power state bits as 0 as well, so the function stays in D0, the state the PME is
    // signalled from.
    Fn().WriteConfig16(pmcsr, kPmcsrPmeEnable);
    EXPECT_TRUE(Fn().SignalPme()) << "PME from D0 is supported and enabled";
    EXPECT_EQ(Read(pmcsr, 2), kPmcsrNoSoftReset | kPmcsrPmeEnable | kPmcsrPmeStatus);
    Fn().WriteConfig16(pmcsr, kPmcsrPmeEnable);  // writing 0 to the status bit keeps it
    EXPECT_EQ(Read(pmcsr, 2) & kPmcsrPmeStatus, kPmcsrPmeStatus);
    Fn().WriteConfig16(pmcsr, kPmcsrPmeStatus);  // 1 clears it; PME enable written 0
    // One write did two things: the 1 in the status bit cleared it, and the 0 in the enable bit
    // turned PME off. A driver that wants to keep PME enabled has to write both bits as 1.
    EXPECT_EQ(Read(pmcsr, 2), kPmcsrNoSoftReset);

    // D1 and D2 are not supported: such a write changes nothing. D3hot is.
    Fn().WriteConfig16(pmcsr, 1);
    EXPECT_EQ(Fn().Power(), PowerState::D0);
    Fn().WriteConfig16(pmcsr, 2);
    EXPECT_EQ(Fn().Power(), PowerState::D0);
    Fn().WriteConfig16(pmcsr, 3);
    EXPECT_EQ(Fn().Power(), PowerState::D3Hot);
    // In D3hot the BARs stop decoding, but configuration space still answers; that is how the next
    // write can bring the function back to D0.
    EXPECT_FALSE(Fn().Decoding());
    Fn().WriteConfig16(pmcsr, 0);
    EXPECT_TRUE(Fn().Decoding());

    // Without PME support, PME enable and status are read-only zero.
    DeviceOptions o;
    // The top five bits of this register name the states a PME can be signalled from. They are set
    // in part in 0xC803 and all clear in 0x0003.
    o.pmc = 0x0003;
    Build(o);
    Fn().WriteConfig16(pmcsr, 0xFFFF);
    EXPECT_FALSE(Fn().SignalPme());
    // Of the 0xFFFF written, only the low two bits took effect, which puts the function in D3hot.
    EXPECT_EQ(Read(pmcsr, 2), kPmcsrNoSoftReset | 3) << "only the power state changed";
}

TEST_F(DevicePciConfigTest, SriovControlSettlesNumVfsAndPageSizeBeforeVfEnable) {
    std::vector<std::pair<bool, std::uint16_t>> changes;
    // Records each call, so the final comparison checks both what was reported and that nothing
    // else triggered the callback.
    Fn().OnVfEnable([&](bool on, std::uint16_t n) { changes.emplace_back(on, n); });
    const std::uint32_t s = kSriovCap;

    // Bit n of the page size register stands for 4 KB << n, so bit 4 selects 64 KB.
    Fn().WriteConfig32(s + kSriovSystemPageSize, 1u << 4);  // 64 KB pages
    // VF BAR 0 already takes 64 KB per VF and stays as it is. VF BAR 3 takes 16 KB with 4 KB pages
    // and must grow, since a VF's BAR may not share a system page with another VF's.
    EXPECT_EQ(Fn().VfBarSize(0), 64u << 10);
    EXPECT_EQ(Fn().VfBarSize(3), 64u << 10) << "VF BAR 3 grows to the page size";
    Fn().WriteConfig32(s + kSriovVfBar0 + 12, 0xFFFFFFFF);
    // The size mask follows the page size: 64 KB leaves the low 16 bits fixed, apart from the type
    // flags.
    EXPECT_EQ(Read(s + kSriovVfBar0 + 12, 4), 0xFFFF0000u | kBarMemory64);

    // The count has to be in place before VF Enable is set, because enabling takes it over and
    // locks it.
    Fn().WriteConfig16(s + kSriovNumVfs, 8);
    Fn().WriteConfig16(s + kSriovControl, kSriovVfEnable | kSriovVfMemorySpace);
    EXPECT_TRUE(Fn().VfEnabled());
    // This write and the next one are ignored while VFs are enabled; changing either value would
    // move or resize VFs already in use.
    Fn().WriteConfig16(s + kSriovNumVfs, 16);
    Fn().WriteConfig32(s + kSriovSystemPageSize, 1);
    EXPECT_EQ(Fn().NumVfs(), 8) << "kept while VFs are enabled";
    EXPECT_EQ(Read(s + kSriovSystemPageSize, 4), 1u << 4);
    Fn().WriteConfig16(s + kSriovControl, 0);
    Fn().WriteConfig16(s + kSriovNumVfs, 16);
    EXPECT_EQ(Fn().NumVfs(), 16);
    using C = std::pair<bool, std::uint16_t>;
    // The disable reports 8, the count that was in effect, and not the 16 tried in between. The
    // later write of 16 with VFs off calls nothing.
    EXPECT_EQ(changes, (std::vector<C>{{true, 8}, {false, 8}}));
    EXPECT_EQ(Fn(1).ReadConfig16(s + kSriovControl), 0) << "the other function is untouched";
}

}  // namespace
}  // namespace device::test
