// The model's receive queue block: an enable request completes after the
// enable delay, a disable at once, the status bit cannot be written, the
// faults hold a queue off or on, and a function reset drops everything,
// also an enable still on its way.
#include <gtest/gtest.h>

#include "DeviceFixture.h"
#include "device/registers/RxQueueRegisters.h"

namespace device::test {
namespace {

using registers::RxQueueFault;
namespace rxq = registers::rxq;

class RxQueueRegistersTest : public DeviceFixture {
protected:
    void SetUp() override { Build(); }
    registers::RxQueueRegisters& Block() { return dev->RxQueues(0); }
    std::uint32_t Control(std::uint32_t q) { return std::uint32_t(Read(0, rxq::kControl + 4 * q)); }
    void SetControl(std::uint32_t q, std::uint32_t v) { Write(0, rxq::kControl + 4 * q, v); }
};

TEST_F(RxQueueRegistersTest, EnableAfterTheDelayAndDisableAtOnce)
{
    SetControl(7, rxq::kEnableRequest);
    EXPECT_EQ(Control(7), rxq::kEnableRequest) << "not enabled before the delay";
    sim.RunFor(Block().EnableDelay() - 1);
    EXPECT_FALSE(Block().Enabled(7));
    sim.RunFor(1);
    EXPECT_EQ(Control(7), rxq::kEnableRequest | rxq::kEnabled);
    EXPECT_EQ(Block().EnabledCount(), 1u);
    SetControl(7, 0);
    EXPECT_EQ(Control(7), 0u) << "a disable clears the status in the same write";
    SetControl(8, rxq::kEnabled);
    EXPECT_EQ(Control(8), 0u) << "the status is the hardware's";
    // A request taken back before the delay never enables.
    SetControl(9, rxq::kEnableRequest);
    SetControl(9, 0);
    sim.RunFor(2 * Block().EnableDelay());
    EXPECT_FALSE(Block().Enabled(9));
    Write(0, rxq::kTail + 4 * 9, 511);
    Write(0, rxq::kProfile + 4 * 9, 0x302);
    EXPECT_EQ(Block().Tail(9), 511u);
    EXPECT_EQ(Block().Profile(9), 0x302u);
    EXPECT_EQ(Block().Writes(9), 4u);
}

TEST_F(RxQueueRegistersTest, FaultsHoldAQueueOffOrOn)
{
    Block().SetFault(1, RxQueueFault::StuckOff);
    SetControl(1, rxq::kEnableRequest);
    sim.RunFor(10 * Block().EnableDelay());
    EXPECT_FALSE(Block().Enabled(1));
    EXPECT_TRUE(Block().Requested(1));

    SetControl(2, rxq::kEnableRequest);
    sim.RunFor(Block().EnableDelay());
    Block().SetFault(2, RxQueueFault::StuckOn);
    SetControl(2, 0);
    EXPECT_TRUE(Block().Enabled(2));
    Block().SetFault(2, RxQueueFault::None);
    EXPECT_FALSE(Block().Enabled(2)) << "released, the queue follows its request again";
}

TEST_F(RxQueueRegistersTest, AFunctionResetDropsThePendingEnable)
{
    SetControl(3, rxq::kEnableRequest);
    Block().SetFault(4, RxQueueFault::StuckOn);
    Fn(0).Reset();
    sim.RunFor(2 * Block().EnableDelay());
    EXPECT_EQ(Control(3), 0u);
    EXPECT_EQ(Control(4), 0u);
    SetControl(4, 0);
    EXPECT_FALSE(Block().Enabled(4)) << "the fault went with the reset";
}

}  // namespace
}  // namespace device::test
