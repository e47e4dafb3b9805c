// The device as a whole: functions sharing device state, DMA through the
// machine's map, model events on the virtual clock, surprise removal.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device/pci/ConfigLayout.h"
#include "device/pci/DeviceIds.h"
#include "tests/unit/device/DeviceFixture.h"

namespace device::test {
namespace {

using namespace device::pci;

// Two dwords follow the quadword, so the struct is 16 bytes with no padding. Element i of a mapped
// ring then lies at the ring's bus address plus 16 * i. Changing a field's size or order moves the
// offsets the DMA test works with.
struct Descriptor {
    std::uint64_t address;
    std::uint32_t length;
    std::uint32_t status;
};

// Builds two functions, because the tests address Fn(0) and Fn(1) separately to tell state kept
// per device from state kept per function.
class DeviceModelTest : public DeviceFixture {
public:
    void SetUp() override {
        DeviceOptions o;
        o.functions = 2;
        Build(o);
    }
    sim::DmaMap& Dma() { return machine.State<sim::DmaMap>(); }
};

TEST_F(DeviceModelTest, FunctionsShareTheDeviceState) {
    PciFunction& a = Fn(0);
    PciFunction& b = Fn(1);
    EXPECT_EQ(a.Location(), "03:00.0");
    EXPECT_EQ(b.Location(), "03:00.1");
    // A routing id is the bus in the high byte, the device in bits 3 to 7 and the function in bits
    // 0 to 2. For 03:00.1 that gives (3 << 8) | (0 << 3) | 1 = 0x0301.
    EXPECT_EQ(b.RoutingId(), 0x0301);
    EXPECT_EQ(a.ReadConfig32(kVendorId), b.ReadConfig32(kVendorId));
    EXPECT_EQ(&a.Owner().Shared(), &b.Owner().Shared());

    // Each function decodes its own, non-overlapping windows.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
    for (PciFunction* f : {&a, &b})
        for (unsigned bar : {kRegisterBar, kMsixBar}) windows.emplace_back(f->BarAddress(bar), f->BarSize(bar));
    // Starting j at i + 1 compares each pair of windows once. Two ranges are disjoint exactly when
    // one ends at or before the start of the other, so windows that merely touch pass.
    for (std::size_t i = 0; i < windows.size(); ++i)
        for (std::size_t j = i + 1; j < windows.size(); ++j)
            EXPECT_TRUE(windows[i].first + windows[i].second <= windows[j].first ||
                        windows[j].first + windows[j].second <= windows[i].first)
                << i << " overlaps " << j;
    // Defined on the second function only. The write and read through function 1 therefore prove
    // that its window leads to its own registers, while the same offset stays undefined in
    // function 0.
    b.Registers().Define(registers::ReadWrite("R", 0x10));
    Write(0, 0x10, 0x77, 4, 1);
    EXPECT_EQ(Read(0, 0x10, 4, 1), 0x77u);
    EXPECT_FALSE(a.Registers().IsDefined(0x10));

    // A device reset is counted once for the device and reaches every function.
    dev->Reset();
    // There are two kinds of counter: one in the shared state for device resets, and one in each
    // function that counts device and function resets alike. After dev->Reset() they are all 1;
    // b.Reset() then moves only b's to 2.
    EXPECT_EQ(dev->Shared().resetGeneration, 1u);
    EXPECT_EQ(a.ResetGeneration(), 1u);
    EXPECT_EQ(b.ResetGeneration(), 1u);
    EXPECT_EQ(Read(0, 0x10, 4, 1), 0u);
    b.Reset();
    EXPECT_EQ(dev->Shared().resetGeneration, 1u);
    EXPECT_EQ(b.ResetGeneration(), 2u);
}

TEST_F(DeviceModelTest, DmaGoesThroughTheMapAndStrayAccessesAreCaught) {
    std::vector<Descriptor> ring(4);
    // Four descriptors make a mapping of 64 bytes. The vector must not grow while it is mapped,
    // since a reallocation would leave the map pointing at freed memory.
    const std::uint64_t pa = Dma().Map(ring.data(), ring.size() * sizeof(Descriptor), "ring");
    ASSERT_NE(pa, 0u);
    DeviceDma& dma = Fn().Dma();

    // Index 2 lands at pa + 32. Looking at ring[2] afterwards shows that the write went into the
    // vector's own memory, and the read of index 3 checks the opposite direction.
    ASSERT_TRUE(dma.WriteDescriptor(pa, 2, Descriptor{0x1000, 1514, 1}));
    EXPECT_EQ(ring[2].length, 1514u);
    ring[3].status = 9;
    Descriptor d{};
    ASSERT_TRUE(dma.ReadDescriptor(pa, 3, d));
    EXPECT_EQ(d.status, 9u);

    // Announced before the two accesses that break this rule on purpose. The violations are still
    // counted, so the test can check that there were exactly two.
    machine.Verify().Expect(sim::Rule::DmaOutsideMap);
    EXPECT_FALSE(dma.ReadDescriptor(pa, 4, d)) << "one past the ring";
    // The first byte, pa + 8, is inside the mapping, but the 64 bytes end at pa + 72, 8 past its
    // end. A valid start is not enough; the whole range has to be mapped.
    EXPECT_FALSE(dma.Write(pa + 8, ring.data(), ring.size() * sizeof(Descriptor))) << "runs off the end";
    EXPECT_EQ(machine.Verify().Count(sim::Rule::DmaOutsideMap), 2u);
    EXPECT_EQ(dma.Faulted(), 2u);

    // Without bus mastering the function does not reach memory at all.
    Fn().WriteConfig16(kCommand, kCommandMemorySpace);
    EXPECT_FALSE(dma.WriteDescriptor(pa, 0, Descriptor{1, 1, 1}));
    EXPECT_EQ(ring[0].status, 0u);
    // Refused() and Faulted() count different things. With bus mastering off the access stops at
    // the function, so the map sees no stray access and its violation count stays at 2.
    EXPECT_EQ(dma.Refused(), 1u);
    EXPECT_EQ(machine.Verify().Count(sim::Rule::DmaOutsideMap), 2u);
    Dma().Unmap(pa);
}

TEST_F(DeviceModelTest, EventsRunOnTheVirtualClockInADeviceContext) {
    std::vector<std::pair<sim::VTime, sim::ContextKind>> runs;
    // The expected times are built from this reading, so the test does not depend on the clock
    // standing at zero. After() takes a delay from now and At() an absolute time.
    const sim::VTime start = sim.Now();
    auto record = [&] { runs.emplace_back(sim.Now(), sim::CurrentContextKind()); };
    dev->Events().After(2 * sim::kNsPerMs, "link", record);
    auto cancelled = dev->Events().After(1 * sim::kNsPerMs, "cancelled", record);
    dev->Events().At(start + 5 * sim::kNsPerMs, "late", record);
    EXPECT_EQ(dev->Events().Pending(), 3u);
    EXPECT_TRUE(dev->Events().Cancel(cancelled));
    // The first Cancel() already removed the event, so a second one with the same handle finds
    // nothing and returns false.
    EXPECT_FALSE(dev->Events().Cancel(cancelled));
    // Ten milliseconds reach past the last event, due at 5 ms. Had the cancelled one survived, it
    // would show up first in the list, at 1 ms.
    sim.RunFor(10 * sim::kNsPerMs);
    using R = std::pair<sim::VTime, sim::ContextKind>;
    EXPECT_EQ(runs, (std::vector<R>{{start + 2 * sim::kNsPerMs, sim::ContextKind::Device},
                                    {start + 5 * sim::kNsPerMs, sim::ContextKind::Device}}));
    EXPECT_EQ(dev->Events().Pending(), 0u);
}

TEST_F(DeviceModelTest, SurpriseRemovalSilencesEveryFunction) {
    int handled = 0;
    int events = 0;
    std::vector<std::uint32_t> interrupts;
    auto& controller = machine.State<sim::InterruptController>();
    for (std::size_t i = 0; i < 2; ++i) {
        // The reset value 1 can be told apart both from the 0 of an undefined register and from
        // the all-ones of a device that is gone.
        registers::RegisterDef r = registers::ReadWrite("R", 0x20, 0x1);
        r.onWrite = [&](const registers::RegisterWrite&) { ++handled; };
        Fn(i).Registers().Define(r);
        sim::MsiMessage m = controller.Allocate(0, [&](std::uint32_t v) { interrupts.push_back(v); }, "msix");
        Write(kMsixBar, 0, static_cast<std::uint32_t>(m.address), 4, i);
        Write(kMsixBar, 4, static_cast<std::uint32_t>(m.address >> 32), 4, i);
        Write(kMsixBar, 8, m.data, 4, i);
        // The control dword is written last: clearing its mask bit arms the entry, and by then
        // address and data are complete.
        Write(kMsixBar, 12, 0, 4, i);
        Fn(i).WriteConfig16(kMsixCap + kMsixControl, kMsixEnable);
    }
    ASSERT_EQ(Read(0, 0x20, 4, 1), 0x1u) << "alive before";
    Fn(1).RaiseInterrupt(0);  // let one vector be pending when the device goes
    // The first interrupt was raised unmasked and goes out. With the vector masked again, the
    // second can only set the pending bit, which is the state wanted at removal.
    Write(kMsixBar, 12, 1, 4, 1);
    Fn(1).RaiseInterrupt(0);
    sim.RunUntilIdle();
    // Drops the record of the interrupt sent while the device was alive, so whatever is in the
    // list at the end must have come after the removal.
    interrupts.clear();
    dev->Events().After(sim::kNsPerMs, "pending", [&] { ++events; });
    std::uint64_t buffer = 0;
    const std::uint64_t pa = machine.State<sim::DmaMap>().Map(&buffer, sizeof buffer, "buffer");

    dev->SurpriseRemove();
    EXPECT_TRUE(dev->Removed());
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        PciFunction& f = Fn(i);
        std::uint8_t bytes[16];
        // A config read of a removed function still reports its full length and fills the buffer
        // with ones, whereas a write reports 0 bytes.
        EXPECT_EQ(f.ReadConfig(0, bytes, sizeof bytes), sizeof bytes);
        for (std::uint8_t b : bytes) EXPECT_EQ(b, 0xFF);
        std::uint16_t command = 0;
        EXPECT_EQ(f.WriteConfig(kCommand, &command, 2), 0u);
        // Config() looks at the stored bytes, which ReadConfig() no longer shows. Both command
        // bits are still set, so the zero written just before did not arrive.
        EXPECT_EQ(f.Config().Get16(kCommand), kCommandMemorySpace | kCommandBusMaster) << "write dropped";
        EXPECT_EQ(Read(0, 0x20, 4, i), 0xFFFFFFFFu);
        EXPECT_EQ(Read(0, 0x20, 8, i), ~0ull);
        EXPECT_EQ(Read(kMsixBar, 0, 4, i), 0xFFFFFFFFu);
        Write(0, 0x20, 0, 4, i);
        Write(kMsixBar, 12, 0, 4, i);  // unmasking the pending vector sends nothing
        EXPECT_EQ(f.RaiseInterrupt(0), MsixTable::Raised::Dropped);
        // The value is all ones so that it would be visible in the zeroed buffer if it got
        // through; the buffer is checked at the end.
        EXPECT_FALSE(f.Dma().WriteObject(pa, std::uint64_t{~0ull}));
        EXPECT_FALSE(f.SignalPme());
    }
    // A removed device takes no new events and returns 0 instead of a handle. The run below passes
    // the due time of this event and of the one scheduled before the removal, and neither may
    // fire.
    EXPECT_EQ(dev->Events().After(sim::kNsPerMs, "after", [&] { ++events; }), 0u);
    sim.RunFor(5 * sim::kNsPerMs);
    EXPECT_EQ(handled, 0);
    EXPECT_TRUE(interrupts.empty());
    EXPECT_EQ(events, 0);
    EXPECT_EQ(buffer, 0u);
    // Touching a device that is gone is legal for a driver, so none of the accesses above may be
    // recorded as a broken rule.
    EXPECT_TRUE(machine.Verify().Violations().empty());
    machine.State<sim::DmaMap>().Unmap(pa);
}

}  // namespace
}  // namespace device::test
