// Register access: the framework's inert default against the product's
// access to BAR 0, which stops touching the device once it is Removed.
#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/Framework/AdapterTestSupport.h"
#include "RegisterAccess.h"
#include "sim/Memory.h"

namespace {

// Any address works as long as Register, MapIoSpace and Unregister use the same one.
constexpr std::uint64_t kBar = 0xE000'0000ULL;
constexpr std::uint64_t kBarSize = 0x10000;

// Stands in for the device's BAR 0 and notes each access in order, so a test can tell a register
// access that was suppressed from one that reached the device.
class RecordingBar : public sim::MmioRegion {
public:
    struct Access {
        bool write;
        std::uint64_t offset;
        unsigned size;
        std::uint64_t value;
    };
    std::uint64_t MmioRead(std::uint64_t offset, unsigned size) override
    {
        accesses.push_back({false, offset, size, 0});
        // The two widths answer differently, and the 32-bit value is the low half of the 64-bit
        // one, so a read of the wrong width shows in its result.
        return size == 8 ? 0x1122334455667788ULL : 0x55667788u;
    }
    void MmioWrite(std::uint64_t offset, unsigned size, std::uint64_t value) override
    {
        accesses.push_back({true, offset, size, value});
    }
    std::vector<Access> accesses;
};

class RegisterAccessTest : public AdapterTest {
protected:
    // The region is registered before it is mapped, and reg_base is set last, once the mapping is
    // known to be good.
    void SetUp() override
    {
        AdapterTest::SetUp();
        adapter = Create(AddPort());
        ASSERT_NE(adapter, nullptr);
        sim::MmioMap& mmio = machine.State<sim::MmioMap>();
        mmio.Register(kBar, kBarSize, &bar);
        OnThread([&] { mapped = mmio.MapIoSpace(kBar, kBarSize); });
        ASSERT_NE(mapped, nullptr);
        adapter->m_hw.reg_base = static_cast<volatile uint8_t*>(mapped);
    }
    // Runs after a failed SetUp too, hence the null check. reg_base is cleared before Release so
    // that the teardown of the adapter does not reach the BAR, and the mapping goes before the
    // region under it.
    void TearDown() override
    {
        sim::MmioMap& mmio = machine.State<sim::MmioMap>();
        if (adapter != nullptr) {
            adapter->m_hw.reg_base = nullptr;
            Release(adapter);
        }
        OnThread([&] { mmio.UnmapIoSpace(mapped, kBarSize); });
        mmio.Unregister(kBar);
        AdapterTest::TearDown();
    }

    AdapterContextQel* adapter = nullptr;
    RecordingBar bar;
    void* mapped = nullptr;
};

TEST_F(RegisterAccessTest, FrameworkDefaultIsInert) {
    // Built directly from the base class, next to the product object the adapter already has.
    RegisterAccess inert(adapter);
    OnThread([&] {
        EXPECT_EQ(inert.ReadRegister32(0x100), 0xBAADBAADu);
        // The 32-bit pattern extended with zeros, not repeated in the upper half.
        EXPECT_EQ(inert.ReadRegister64(0x100), 0x00000000BAADBAADull);
        inert.WriteRegister32(0x100, 1);
        inert.WriteRegister64(0x100, 2);
    });
    EXPECT_TRUE(bar.accesses.empty());
}

TEST_F(RegisterAccessTest, ProductReachesBar0UntilTheDeviceIsRemoved) {
    RegisterAccess* registers = adapter->RegisterAccess;
    // Set by hand, since the access depends on the adapter state.
    adapter->State->m_adapterState = AdapterState::Running;
    OnThread([&] {
        EXPECT_EQ(registers->ReadRegister32(0x40), 0x55667788u);
        EXPECT_EQ(registers->ReadRegister64(0x48), 0x1122334455667788ULL);
        registers->WriteRegister32(0x50, 0xA5A5A5A5);
        registers->WriteRegister64(0x58, 0x0102030405060708ULL);
    });
    // Two reads, then two writes, so the writes are entries 2 and 3. A 64-bit access split in two
    // would make the count larger than 4.
    ASSERT_EQ(bar.accesses.size(), 4u);
    EXPECT_EQ(bar.accesses[2].offset, 0x50u);
    EXPECT_EQ(bar.accesses[3].offset, 0x58u);
    EXPECT_EQ(bar.accesses[3].size, 8u) << "one 64-bit store";
    EXPECT_EQ(bar.accesses[3].value, 0x0102030405060708ULL);

    // Emptied so that the last check covers only the Removed state. The BAR stays mapped, so
    // nothing but the state can hold the accesses back.
    bar.accesses.clear();
    adapter->State->m_adapterState = AdapterState::Removed;
    OnThread([&] {
        registers->WriteRegister64(0x58, 1);
        registers->WriteRegister32(0x50, 1);
        // All ones, as a read from an absent PCI device returns.
        EXPECT_EQ(registers->ReadRegister32(0x40), 0xFFFFFFFFu);
        EXPECT_EQ(registers->ReadRegister64(0x48), ~0ULL);
    });
    EXPECT_TRUE(bar.accesses.empty()) << "a removed device is not touched";
}

}  // namespace
