// MSI-X: table and pending bits in BAR 3, masking, and delivery through the
// machine's interrupt controller.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "device/pci/ConfigLayout.h"
#include "tests/unit/device/DeviceFixture.h"

namespace device::test {
namespace {

using namespace device::pci;
using Raised = MsixTable::Raised;

// After SetUp() two vectors have a routine and a programmed message, but they are still masked and
// MSI-X is still disabled. A test has to unmask with Mask() and enable with Control() before
// anything is delivered; the routines then append to ran.
class DeviceMsixTest : public DeviceFixture {
public:
    void SetUp() override {
        Build();
        for (std::uint16_t v : {kVector, kOther}) {
            sim::MsiMessage m = Controller().Allocate(
                1, [this](std::uint32_t vector) { ran.push_back({vector, sim::CurrentContextKind()}); }, "test");
            Program(v, m);
        }
    }
    sim::InterruptController& Controller() { return machine.State<sim::InterruptController>(); }
    // Fills in address and data but leaves the control dword at +12 alone, so the vector keeps its
    // mask. Vector 70 starts at 70 * 16 = 0x460.
    void Program(std::uint16_t v, const sim::MsiMessage& m) {
        Write(kMsixBar, v * kMsixEntrySize + 0, static_cast<std::uint32_t>(m.address));
        Write(kMsixBar, v * kMsixEntrySize + 4, static_cast<std::uint32_t>(m.address >> 32));
        Write(kMsixBar, v * kMsixEntrySize + 8, m.data);
    }
    void Mask(std::uint16_t v, bool on) { Write(kMsixBar, v * kMsixEntrySize + 12, on ? kMsixVectorMasked : 0); }
    // Replaces the enable and function mask bits together. To mask an enabled function, pass both
    // bits; the mask bit alone would disable MSI-X.
    void Control(std::uint16_t bits) { Fn().WriteConfig16(kMsixCap + kMsixControl, bits); }
    // The pending bits follow the 1024 * 16 = 0x4000 bytes of the table, 64 to a quadword. Vector
    // 70 is bit 6 of the quadword at 0x4008. This reads through BAR 3, so the window has to be
    // decoding.
    bool PendingBit(std::uint16_t v) { return (Read(kMsixBar, 0x4000 + (v / 64) * 8, 8) >> (v % 64)) & 1; }
    // Lets the simulation finish first, because a routine runs only when the simulation does. The
    // result counts the runs since ran was last cleared, not just the new ones.
    std::size_t Ran() {
        sim.RunUntilIdle();
        return ran.size();
    }

    static constexpr std::uint16_t kVector = 70;  // in the second pending-bit word
    static constexpr std::uint16_t kOther = 3;
    struct Run {
        std::uint32_t vector;
        sim::ContextKind kind;
    };
    std::vector<Run> ran;
};

TEST_F(DeviceMsixTest, TableIsLaidOutAsSixteenBytesPerVector) {
    EXPECT_EQ(Read(kMsixBar, kVector * 16 + 12), kMsixVectorMasked) << "vectors come up masked";
    Write(kMsixBar, kVector * 16, 0xFEE00003);
    EXPECT_EQ(Read(kMsixBar, kVector * 16), 0xFEE00000u) << "address is dword aligned";
    Write(kMsixBar, kVector * 16 + 12, 0xFFFFFFFF);
    EXPECT_EQ(Read(kMsixBar, kVector * 16 + 12), kMsixVectorMasked) << "only the mask bit exists";
    // Covers +8 and +12 in one access: the low dword 0xA5 becomes the data, the high dword
    // 0x12345678 the control. Its bit 0 is clear, so the same write also unmasks the vector.
    Write(kMsixBar, kVector * 16 + 8, 0x1234'5678'0000'00A5ull, 8);  // data and control as one qword
    EXPECT_EQ(Fn().Msix().EntryOf(kVector).data, 0xA5u);
    EXPECT_FALSE(Fn().Msix().IsMasked(kVector));
    Write(kMsixBar, 0x4000, ~0ull, 8);
    EXPECT_EQ(Read(kMsixBar, 0x4000, 8), 0u) << "pending bits are read-only";
}

TEST_F(DeviceMsixTest, UnmaskedVectorIsDeliveredAndTheRoutineRuns) {
    Mask(kVector, false);
    Control(kMsixEnable);
    EXPECT_EQ(Fn().RaiseInterrupt(kVector), Raised::Sent);
    ASSERT_EQ(Ran(), 1u);
    EXPECT_EQ(ran[0].kind, sim::ContextKind::Interrupt);
    EXPECT_EQ(Controller().Delivered(), 1u);
    EXPECT_EQ(Controller().Dropped(), 0u);
}

TEST_F(DeviceMsixTest, BlockedVectorIsPendingUntilTheBlockClears) {
    // Each row holds back delivery in a different way and then undoes it. The lambdas capture
    // nothing and get the fixture as an argument, which lets the table be built once and applied
    // to the running test.
    struct Case {
        const char* what;
        std::function<void(DeviceMsixTest&)> block;
        std::function<void(DeviceMsixTest&)> unblock;
    } cases[] = {
        {"vector mask", [](DeviceMsixTest& t) { t.Mask(kVector, true); }, [](DeviceMsixTest& t) { t.Mask(kVector, false); }},
        {"function mask", [](DeviceMsixTest& t) { t.Control(kMsixEnable | kMsixFunctionMask); },
         [](DeviceMsixTest& t) { t.Control(kMsixEnable); }},
        {"bus master off", [](DeviceMsixTest& t) { t.Fn().WriteConfig16(kCommand, kCommandMemorySpace); },
         [](DeviceMsixTest& t) { t.Fn().WriteConfig16(kCommand, kCommandMemorySpace | kCommandBusMaster); }},
        {"D3hot", [](DeviceMsixTest& t) { t.Fn().WriteConfig16(kPmCap + kPmControlStatus, 3); },
         [](DeviceMsixTest& t) { t.Fn().WriteConfig16(kPmCap + kPmControlStatus, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ran.clear();
        // Sets up the same unblocked state in every round, so a row does not depend on what the
        // one before it left behind.
        Mask(kVector, false);
        Mask(kOther, false);
        Control(kMsixEnable);
        c.block(*this);
        EXPECT_EQ(Fn().RaiseInterrupt(kVector), Raised::Pending);
        // There is one pending bit per vector, so the second raise finds it already set and adds
        // nothing.
        EXPECT_EQ(Fn().RaiseInterrupt(kVector), Raised::Pending) << "raised twice, sent once";
        EXPECT_EQ(Ran(), 0u);
        // Asks the table directly. PendingBit() would go through BAR 3, which does not decode in
        // D3hot.
        EXPECT_TRUE(Fn().Msix().IsPending(kVector));
        // Lifting the block is itself what sends the message; there is no further raise. The
        // pending bit is clear at once, before the routine has had a chance to run.
        c.unblock(*this);
        EXPECT_FALSE(Fn().Msix().IsPending(kVector));
        ASSERT_EQ(Ran(), 1u);
        EXPECT_EQ(ran[0].kind, sim::ContextKind::Interrupt);
    }
    // The pending bit shows in the pending-bit array while the vector is masked.
    Mask(kVector, true);
    Fn().RaiseInterrupt(kVector);
    EXPECT_TRUE(PendingBit(kVector));
    EXPECT_FALSE(PendingBit(kOther));
}

TEST_F(DeviceMsixTest, RaiseWithMsixDisabledIsDropped) {
    Mask(kVector, false);
    EXPECT_EQ(Fn().RaiseInterrupt(kVector), Raised::Dropped);
    // Vectors() is one past the highest valid index. Such a raise is counted as dropped and must
    // not touch the table.
    EXPECT_EQ(Fn().RaiseInterrupt(Fn().Msix().Vectors()), Raised::Dropped) << "beyond the table";
    // Enabling MSI-X afterwards delivers nothing: unlike a masked vector, a disabled one leaves no
    // pending bit behind.
    Control(kMsixEnable);
    EXPECT_EQ(Ran(), 0u);
    EXPECT_EQ(Fn().Msix().Dropped(), 2u);
}

}  // namespace
}  // namespace device::test
