// The register file behind BAR 0 and its window in the machine's MMIO map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/registers/RegisterFile.h"
#include "tests/unit/device/DeviceFixture.h"

namespace device::test {
namespace {

using registers::RegisterDef;
using registers::RegisterWrite;

// The registers are defined by each test itself, on a freshly built device, so offsets can be
// reused from one test to the next.
class DeviceRegisterFileTest : public DeviceFixture {
protected:
    void SetUp() override { Build(); }
    registers::RegisterFile& Regs() { return Fn().Registers(); }
};

TEST_F(DeviceRegisterFileTest, RegisterBehaviours) {
    Regs().Define(registers::ReadWrite("CTRL", 0x100, 0x11));
    Regs().Define(registers::ReadOnly("ID", 0x104, 0xCAFE0001));
    // The third argument selects the bits that a written 1 clears, the fourth is the reset value.
    // Writing 0xF0 therefore turns 0x00FF00F0 into 0x00FF0000.
    Regs().Define(registers::WriteOneToClear("CAUSE", 0x108, 0x0000FFFF, 0x00FF00F0));
    RegisterDef mixed = registers::ReadWrite("MIXED", 0x10C);
    mixed.writable = 0x0000FF00;
    // Bit 8 is writable but does not hold its value. Of the writable 0xFF00 a write of all ones
    // leaves 0xFE00.
    mixed.selfClear = 0x00000100;
    Regs().Define(mixed);
    RegisterDef tails = registers::ReadWrite("TAIL", 0x1000);
    tails.count = 4;
    // Four elements 0x40 apart lie at 0x1000, 0x1040, 0x1080 and 0x10C0. The offsets between them
    // belong to no register.
    tails.stride = 0x40;
    Regs().Define(tails);

    // The rows run in order, and those for the same register build on each other: the byte 0xAB at
    // 0x101 turns the 0x12345678 of the first row into 0x1234AB78.
    struct Case {
        std::uint64_t offset;
        unsigned size;
        std::uint64_t write;
        std::uint32_t expected;  // the register's dword afterwards
        const char* what;
    } cases[] = {
        {0x100, 4, 0x12345678, 0x12345678, "read-write"},
        {0x101, 1, 0xAB, 0x1234AB78, "byte write lands in its lane"},
        {0x102, 2, 0xBEEF, 0xBEEFAB78, "word write"},
        {0x104, 4, 0, 0xCAFE0001, "read-only"},
        {0x108, 4, 0x000000F0, 0x00FF0000, "write 1 clears only where allowed"},
        {0x108, 4, 0xFFFF0000, 0x00FF0000, "high half is not write-1-to-clear"},
        {0x10C, 4, 0xFFFFFFFF, 0x0000FE00, "only writable bits; the self-clearing bit reads 0"},
        {0x1080, 4, 7, 7, "array element 2"},
    };
    for (const Case& c : cases) {
        Write(0, c.offset, c.write, c.size);
        // Rounds down to the dword, so that a byte or word write is judged by the whole register,
        // including the lanes it must leave alone.
        EXPECT_EQ(Read(0, c.offset & ~3ull), c.expected) << c.what;
    }
    EXPECT_EQ(Regs().NameOf(0x1080), "TAIL[2]");
    EXPECT_FALSE(Regs().IsDefined(0x1004)) << "between array elements";

    // An 8-byte access is the low register, then the high one.
    Write(0, 0x100, 0x0000000100000002ull, 8);
    // The low half went to CTRL, which now holds 2. The high half went to ID, which is read-only
    // and keeps 0xCAFE0001.
    EXPECT_EQ(Read(0, 0x100, 8), 0xCAFE000100000002ull);
    EXPECT_EQ(Read(0, 0x100, 2), 0x0002u);

    // 0x1040 is already TAIL[1]: an overlap with an element of an array is refused, not just one
    // with its first offset.
    EXPECT_THROW(Regs().Define(registers::ReadWrite("DUP", 0x1040)), std::logic_error);
    // An offset equal to the window size is the first one outside it.
    EXPECT_THROW(Regs().Define(registers::ReadWrite("OUT", Fn().BarSize(0))), std::logic_error);
}

TEST_F(DeviceRegisterFileTest, HandlersRunInTheAccessingContextAndSeeTheValue) {
    // Keeps the context and a copy of the write, because the checks are made on the test's side
    // after the handler has returned.
    struct Seen {
        std::string context;
        sim::ContextKind kind;
        RegisterWrite write;
    };
    std::vector<Seen> writes;
    std::vector<std::string> readers;
    RegisterDef doorbell = registers::ReadWrite("DOORBELL", 0x2000);
    doorbell.count = 2;
    // Only the low half is writable, which makes the two values a handler gets differ: written is
    // the raw 0xABCD1234, value the 0x1234 that was stored.
    doorbell.writable = 0x0000FFFF;
    doorbell.onWrite = [&](const RegisterWrite& w) {
        writes.push_back({sim::CurrentContextName(), sim::CurrentContextKind(), w});
        Regs().Poke(0x2100, w.value + 1);  // a side effect another register shows at once
    };
    Regs().Define(doorbell);
    RegisterDef status = registers::ReadWrite("STATUS", 0x2100);
    // What this handler returns is what the reader sees. The poked 0x1234 + 1 = 0x1235 comes back
    // with the top bit added, as 0x80001235.
    status.onRead = [&](std::uint64_t, std::uint32_t, std::uint32_t stored) {
        readers.push_back(sim::CurrentContextName());
        return stored | 0x80000000u;
    };
    Regs().Define(status);

    std::uint64_t seenByWriter = 0;
    // Reads right after the write, with no simulated time let pass in between, so the doorbell's
    // side effect has to be complete when the write returns.
    sim.CallOnThread(machine, "writer", [&] {
        Write(0, 0x2004, 0xABCD1234);
        seenByWriter = Read(0, 0x2100);
    });
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].context, "writer");
    EXPECT_EQ(writes[0].kind, sim::ContextKind::Thread);
    EXPECT_EQ(writes[0].write.index, 1u);
    EXPECT_EQ(writes[0].write.offset, 0x2004u);
    EXPECT_EQ(writes[0].write.written, 0xABCD1234u);
    EXPECT_EQ(writes[0].write.value, 0x1234u);
    EXPECT_EQ(seenByWriter, 0x80001235u);
    // Exactly one entry: the Poke() in the doorbell handler does not count as a read of STATUS.
    EXPECT_EQ(readers, std::vector<std::string>{"writer"});
}

TEST_F(DeviceRegisterFileTest, UnmappedOffsetsReadZeroAndAreRecorded) {
    sim.CallOnThread(machine, "prober", [&] {
        EXPECT_EQ(Read(0, 0x3000), 0u);
        Write(0, 0x3004, 0x55, 2);
    });
    // The log keeps the order of the accesses, reads as well as writes, with the name of the
    // context that made them.
    const auto& log = Regs().UnmappedAccesses();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_FALSE(log[0].write);
    EXPECT_EQ(log[0].offset, 0x3000u);
    EXPECT_EQ(log[0].context, "prober");
    EXPECT_TRUE(log[1].write);
    EXPECT_EQ(log[1].offset, 0x3004u);
    EXPECT_EQ(log[1].value, 0x55u);
    EXPECT_EQ(log[1].size, 2u);
    Regs().ClearUnmappedAccesses();
    EXPECT_TRUE(Regs().UnmappedAccesses().empty());
}

TEST_F(DeviceRegisterFileTest, WindowDecodesOnlyWithMemorySpaceAndFollowsTheBar) {
    int handled = 0;
    RegisterDef r = registers::ReadWrite("R", 0x40, 0x5A);
    r.onWrite = [&](const RegisterWrite&) { ++handled; };
    Regs().Define(r);
    ASSERT_EQ(Read(0, 0x40), 0x5Au);

    Fn().WriteConfig16(pci::kCommand, pci::kCommandBusMaster);  // memory space off
    EXPECT_EQ(Read(0, 0x40), 0xFFFFFFFFu);
    Write(0, 0x40, 1);
    EXPECT_EQ(handled, 0);
    // The refused read is entry 0 and the refused write entry 1. A refused access leaves the
    // register alone, so 0x5A is still there after the move.
    ASSERT_EQ(Fn().RefusedAccesses().size(), 2u);
    EXPECT_TRUE(Fn().RefusedAccesses()[1].write);

    // Moved while decoding is off, the window appears at the new address once
    // memory space is enabled again.
    std::uint64_t old = Fn().BarAddress(0);
    // Moves the window up by 16 GB. The low 32 bits stay the same, so writing the upper BAR dword
    // is enough, and the address keeps its alignment.
    std::uint64_t moved = old + 0x4'0000'0000ull;
    Fn().WriteConfig32(pci::kBar0 + 4, static_cast<std::uint32_t>(moved >> 32));
    Fn().WriteConfig16(pci::kCommand, pci::kCommandMemorySpace | pci::kCommandBusMaster);
    EXPECT_EQ(Fn().BarAddress(0), moved);
    void* va = Mmio().MapIoSpace(moved + 0x40, 4);
    ASSERT_NE(va, nullptr);
    EXPECT_EQ(Mmio().Read(va, 4), 0x5Au);
    Mmio().UnmapIoSpace(va, 4);
    EXPECT_EQ(Mmio().MapIoSpace(old, 4), nullptr) << "nothing decodes the old address";
}

TEST_F(DeviceRegisterFileTest, FunctionResetRestoresPowerOnValues) {
    Regs().Define(registers::ReadWrite("CTRL", 0x10, 0x3));
    std::vector<std::uint32_t> seenAtReset;
    // Peek() takes the stored value at the moment the listener runs, which is what makes the order
    // of register reset and listeners visible.
    Fn().OnReset([&] { seenAtReset.push_back(Regs().Peek(0x10)); });
    Write(0, 0x10, 0xFFFF);
    // Set before the reset so that there is bus state that could be lost.
    Fn().WriteConfig16(pci::kMsixCap + pci::kMsixControl, pci::kMsixEnable);

    Fn().Reset();
    EXPECT_EQ(Read(0, 0x10), 0x3u);
    EXPECT_EQ(seenAtReset, std::vector<std::uint32_t>{0x3u}) << "listeners run after the registers are reset";
    EXPECT_EQ(Fn().ResetGeneration(), 1u);
    EXPECT_TRUE(Fn().Msix().Enabled()) << "bus state is not part of a function reset";
}

}  // namespace
}  // namespace device::test
