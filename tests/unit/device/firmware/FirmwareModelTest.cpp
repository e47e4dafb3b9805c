// The firmware model from the bus side: rings in memory of the test's own,
// registers through the MMIO map. Commands answered in place before the
// head moves, the fault actions per opcode, the receive ring filled while
// slots are armed, the length registers' error bits, the resets; and a check
// that the driver's register map and descriptor agree with the model's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "HardwareLayer/qel_common.h"
#include "HardwareLayer/qel_hw.h"
#include "device/faults/DeviceFaults.h"
#include "device/firmware/FirmwareIds.h"
#include "device/firmware/Firmware.h"
#include "device/registers/InterruptRegisters.h"
#include "tests/unit/device/DeviceFixture.h"

namespace device::fw {
namespace {

namespace interrupts = device::registers::interrupts;

// Drives the firmware model as a driver would and checks registers, descriptors and buffers
// afterwards. The fixture builds a device and attaches the model; a Ring gives the test
// descriptors and buffers the model reaches by DMA address; Program tells the registers where they
// are. Descriptors must be written before the tail register, because the tail write hands them
// over. Command answers and resets then need virtual time from sim.RunFor, while events reach
// armed receive slots with no time passing. The last test uses no device traffic and only compares
// constants and layouts.
constexpr sim::VTime kMs = sim::kNsPerMs;

// A ring of descriptors in host memory mapped for DMA, with one buffer per slot.
struct Ring {
    // The buffers are sized from the parameter bufSize, which hides the member of the same name
    // that is set after them. Both vectors are mapped by address, so neither may be resized while
    // the ring lives.
    Ring(sim::Machine& m, std::uint32_t entries, std::uint32_t bufSize)
        : map(m.State<sim::DmaMap>()), descs(entries), buffers(entries * bufSize), bufSize(bufSize)
    {
        descPa = map.Map(descs.data(), descs.size() * sizeof(Descriptor), "test ring");
        bufPa = map.Map(buffers.data(), buffers.size(), "test buffers");
    }
    // Runs before the vectors are freed, so the map never keeps an address of released memory. The
    // ring holds a reference into the machine and must therefore go first, as a local of the test
    // body does.
    ~Ring()
    {
        map.Unmap(descPa);
        map.Unmap(bufPa);
    }
    // Points a descriptor at the slot's own buffer: slot 2 of a ring with 64-byte buffers gets
    // bufPa + 128. The high half of the address goes to parameter offset 8 and the low half to 12.
    // The length is not checked against bufSize, so callers keep it within the slot.
    void Attach(Descriptor& d, std::uint32_t slot, std::uint16_t length)
    {
        // Or-ed in, so that the flags Command has set stay.
        d.flags |= flags::kBuffer;
        d.dataLength = length;
        const std::uint64_t pa = bufPa + std::uint64_t(slot) * bufSize;
        d.SetParam32(8, std::uint32_t(pa >> 32));
        d.SetParam32(12, std::uint32_t(pa));
    }
    sim::DmaMap& map;
    std::vector<Descriptor> descs;
    std::vector<std::uint8_t> buffers;
    std::uint32_t bufSize;
    std::uint64_t descPa = 0;
    std::uint64_t bufPa = 0;
};

class FirmwareModelTest : public test::DeviceFixture {
protected:
    void SetUp() override { Start(); }
    // SetUp already calls this with the defaults; a test calls it again to get a new device and
    // model, for example with two functions or once per case. fw then points to the new model.
    void Start(std::uint8_t functions = 1, FirmwareOptions options = {})
    {
        DeviceOptions o;
        o.functions = functions;
        Build(o);
        fw = &Firmware::Attach(*dev, std::move(options));
    }
    std::uint32_t Reg(std::uint32_t offset, std::size_t fn = 0) { return std::uint32_t(Read(0, offset, 4, fn)); }
    void SetReg(std::uint32_t offset, std::uint32_t value, std::size_t fn = 0) { Write(0, offset, value, 4, fn); }

    // Programs a ring as the driver does: head, tail, length, base.
    void Program(const RingRegisters& r, Ring& ring, std::size_t fn = 0)
    {
        SetReg(r.head, 0, fn);
        SetReg(r.tail, 0, fn);
        SetReg(r.length, std::uint32_t(ring.descs.size()) | regs::kLengthEnable, fn);
        SetReg(r.baseLow, std::uint32_t(ring.descPa), fn);
        SetReg(r.baseHigh, std::uint32_t(ring.descPa >> 32), fn);
    }
    // The descriptor starts zeroed, so a returnValue of 0 alone doesn't prove an answer; the tests
    // look at the head or the done flag too.
    static Descriptor Command(std::uint16_t opcode)
    {
        Descriptor d{};
        d.flags = flags::kDriverCommand;
        d.opcode = opcode;
        return d;
    }

    Firmware* fw = nullptr;
};

TEST_F(FirmwareModelTest, CommandsAnsweredInPlaceBeforeTheHeadMoves)
{
    Ring ring(machine, 4, 64);
    Program(regs::kAdmin.send, ring);
    ring.descs[0] = Command(op::kGetVersion);
    // Placed between two valid commands to show that a refused one doesn't stop the queue.
    ring.descs[1] = Command(0x0F77);  // no handler
    ring.descs[2] = Command(op::kReadMacAddresses);
    ring.Attach(ring.descs[2], 2, 16);
    // The tail is one past the last command, so slots 0 to 2 are handed over.
    SetReg(regs::kAdmin.send.tail, 3);
    EXPECT_EQ(Reg(regs::kAdmin.send.head), 0u);  // the firmware takes its time
    EXPECT_EQ(ring.descs[0].flags & flags::kDone, 0);
    sim.RunFor(300 * sim::kNsPerUs);  // three of the driver's 100-us head polls
    EXPECT_EQ(Reg(regs::kAdmin.send.head), 0u);

    // 2.3 ms after the tail write all three commands must be answered.
    sim.RunFor(2 * kMs);
    EXPECT_EQ(Reg(regs::kAdmin.send.head), 3u);
    const Descriptor& version = ring.descs[0];
    // Compared whole rather than bit by bit: the driver's flag must survive the answer and the
    // error flag must be absent.
    EXPECT_EQ(version.flags, flags::kDriverCommand | flags::kDone | flags::kComplete);
    EXPECT_EQ(version.returnValue, 0);
    EXPECT_EQ(version.params[13], 1);  // API 1.7
    EXPECT_EQ(version.params[14], 7);
    EXPECT_EQ(ring.descs[1].returnValue, rc::kNotSupported);
    EXPECT_NE(ring.descs[1].flags & flags::kError, 0);
    EXPECT_EQ(ring.descs[2].dataLength, 16);
    EXPECT_EQ(ring.descs[2].params[0], 0x10);  // LAN address valid
    // Slot 2 starts at byte 128 of the buffers, so this is byte 1 of the record and the next check
    // is byte 2, the first byte of the address.
    EXPECT_EQ(ring.buffers[2 * 64 + 1], 0);   // first record: type LAN
    EXPECT_EQ(ring.buffers[2 * 64 + 2], 0x02);

    // An ASSERT, since the lines below index the log. The command without a handler is logged as
    // well.
    ASSERT_EQ(fw->Log().size(), 3u);
    // Strictly less: the commands are answered one after another, not all at the same moment.
    EXPECT_LT(fw->Log()[0].answered, fw->Log()[1].answered);
    EXPECT_EQ(fw->Log()[1].returnValue, rc::kNotSupported);
}

TEST_F(FirmwareModelTest, FaultActionsPerOpcode)
{
    struct Case {
        const char* name;
        FaultAction action;
        std::uint16_t returnValue;
        // Counted from the tail write. The late case adds its 30 ms to the usual answer time,
        // hence 31 ms.
        sim::VTime answeredAfter;  // 0: never
    };
    const Case cases[] = {
        {"fail", FaultAction::Fail(), rc::kIoError, kMs},
        {"status", FaultAction::WithStatus(9), 9, kMs},
        {"busy", FaultAction::Busy(), rc::kBusy, kMs},
        {"late", FaultAction::Late(30 * kMs), 0, 31 * kMs},
        {"timeout", FaultAction::Timeout(), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model per case: the clear counter stands at 1 after the late case and must be 0
        // again for the timeout case.
        Start();
        Ring ring(machine, 4, 64);
        Program(regs::kAdmin.send, ring);
        // The count of 1 limits the fault to the next command with this opcode, which lets the
        // repeated command in the timeout case succeed.
        DeviceFaults::Of(machine).FailNext(faults::FirmwareOpcode(op::kClearPfConfig), 1, c.action);
        ring.descs[0] = Command(op::kClearPfConfig);
        SetReg(regs::kAdmin.send.tail, 1);
        sim.RunFor(kMs);
        // Separates the prompt answers from the late and lost ones, which must still show head 0
        // after 1 ms.
        EXPECT_EQ(Reg(regs::kAdmin.send.head), c.answeredAfter == kMs ? 1u : 0u);
        // Comes on top of the first millisecond: the late case is checked at 32 ms, the timeout
        // case after a full second.
        sim.RunFor(c.answeredAfter == 0 ? sim::kNsPerSec : c.answeredAfter);
        EXPECT_EQ(Reg(regs::kAdmin.send.head), c.answeredAfter == 0 ? 0u : 1u);
        // For the timeout case the 0 is the value Command left there, as nothing was answered.
        EXPECT_EQ(ring.descs[0].returnValue, c.returnValue);
        EXPECT_EQ(fw->State(0).pfConfigClears, c.action.kind == FaultKind::Late ? 1u : 0u);  // only a late answer runs
        if (c.answeredAfter == 0) {
            // The lost command holds the queue until the ring is set up again.
            EXPECT_TRUE(fw->Queue(0, QueueKind::Admin).Stuck());
            // The descriptor is written anew, then Program puts head and tail back to 0, so the
            // tail write of 1 hands over slot 0 a second time.
            ring.descs[0] = Command(op::kClearPfConfig);
            Program(regs::kAdmin.send, ring);
            SetReg(regs::kAdmin.send.tail, 1);
            sim.RunFor(kMs);
            EXPECT_EQ(Reg(regs::kAdmin.send.head), 1u);
            EXPECT_EQ(fw->State(0).pfConfigClears, 1u);
        }
    }
}

TEST_F(FirmwareModelTest, ReceiveRingFilledWhileSlotsAreArmed)
{
    Ring ring(machine, 4, 32);
    Event dropped;
    // Refused, not queued: the backlog of 2 further down counts only events posted once the ring
    // was on.
    EXPECT_FALSE(fw->PostEvent(0, QueueKind::Admin, dropped));  // the ring is not enabled yet
    Program(regs::kAdmin.receive, ring);
    for (std::uint32_t i = 0; i < 4; ++i) {
        ring.descs[i] = Descriptor{};
        ring.Attach(ring.descs[i], i, 32);
    }
    // Head equal to tail means no slot is armed, so a ring of four can have at most three armed at
    // once.
    SetReg(regs::kAdmin.receive.tail, 3);  // slots 0 to 2 given to the firmware
    // Three events fill the armed slots and two wait. PostEvent returns true for both kinds, so
    // its result doesn't tell whether an event has been delivered.
    for (std::uint16_t i = 0; i < 5; ++i) {
        Event e;
        e.opcode = std::uint16_t(0x0700 + i);
        e.data.assign(40, std::uint8_t(i));  // more than a slot holds
        EXPECT_TRUE(fw->PostEvent(0, QueueKind::Admin, e));
    }
    EXPECT_EQ(Reg(regs::kAdmin.receive.head), 3u);
    EXPECT_EQ(fw->Queue(0, QueueKind::Admin).Backlog(), 2u);
    EXPECT_EQ(ring.descs[2].opcode, 0x0702);
    EXPECT_EQ(ring.descs[2].dataLength, 32);  // cut to the slot's buffer
    // The buffer flag set by Attach must still be there next to the done flag.
    EXPECT_EQ(ring.descs[2].flags & (flags::kDone | flags::kBuffer), flags::kDone | flags::kBuffer);
    // Byte 95, the last of slot 2's buffer, holds the fill value of event 2; byte 96 below is the
    // first of slot 3.
    EXPECT_EQ(ring.buffers[2 * 32 + 31], 2);
    EXPECT_EQ(ring.buffers[3 * 32], 0);  // the unarmed slot is untouched

    // The driver takes slots 0 and 1 and gives them back (tail := 1).
    SetReg(regs::kAdmin.receive.tail, 1);
    EXPECT_EQ(Reg(regs::kAdmin.receive.head), 1u);
    EXPECT_EQ(fw->Queue(0, QueueKind::Admin).Backlog(), 0u);
    EXPECT_EQ(ring.descs[3].opcode, 0x0703);
    EXPECT_EQ(ring.descs[0].opcode, 0x0704);
}

// An event written into a slot of the admin or mailbox receive ring sets
// the control-queue cause (other-cause bit 1) of its own function and raises
// the vector the queue's cause control names; an event left waiting for a
// slot, or posted to a ring that is off, raises nothing.
TEST_F(FirmwareModelTest, AnEventDeliveredOnAControlQueueRaisesItsCause)
{
    struct Case {
        QueueKind queue;
        std::uint32_t causeControl;
    };
    const Case cases[] = {{QueueKind::Admin, interrupts::kAdminQueueCause},
                          {QueueKind::Mailbox, interrupts::kMailboxQueueCause}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.queue));
        // Two functions, with the events posted to function 1, so that a cause raised on the wrong
        // function would show up on function 0.
        Start(2);
        const std::uint32_t vector = 3;
        // Set before any event is posted, so the silence checked below comes from the missing
        // delivery and not from a disabled cause.
        SetReg(c.causeControl, vector | interrupts::kCauseEnable, 1);
        Event e;
        e.opcode = 0x0700;
        EXPECT_FALSE(fw->PostEvent(1, c.queue, e));  // the ring is off
        EXPECT_EQ(dev->Interrupts(1).OtherCauses() & interrupts::kControlQueueCause, 0u);

        Ring ring(machine, 4, 32);
        const RingRegisters& r = regs::Of(c.queue).receive;
        Program(r, ring, 1);
        for (std::uint32_t i = 0; i < 4; ++i) ring.Attach(ring.descs[i], i, 32);
        EXPECT_TRUE(fw->PostEvent(1, c.queue, e));  // no slot armed: it waits
        // Exactly 1: the event refused while the ring was off was not kept.
        EXPECT_EQ(fw->Queue(1, c.queue).Backlog(), 1u);
        EXPECT_EQ(dev->Interrupts(1).OtherCauses() & interrupts::kControlQueueCause, 0u);
        EXPECT_FALSE(dev->Interrupts(1).Pending(vector));

        // Arms slots 0 and 1; the single waiting event takes slot 0.
        SetReg(r.tail, 2, 1);  // the slot is armed and the event delivered
        EXPECT_EQ(ring.descs[0].opcode, 0x0700);
        EXPECT_NE(dev->Interrupts(1).OtherCauses() & interrupts::kControlQueueCause, 0u);
        EXPECT_TRUE(dev->Interrupts(1).Pending(vector));
        // The other function is untouched.
        EXPECT_EQ(dev->Interrupts(0).OtherCauses() & interrupts::kControlQueueCause, 0u);
    }
}

TEST_F(FirmwareModelTest, LengthRegisterErrorBits)
{
    const std::uint32_t length = regs::kAdmin.receive.length;
    // No ring is programmed here, since the test touches only the length register.
    SetReg(length, 16 | regs::kLengthEnable);
    // The first argument false selects the receive ring, whose length register is read back below.
    fw->Queue(0, QueueKind::Admin)
        .SetErrorBits(false, regs::kLengthCritical | regs::kLengthOverflow | regs::kLengthVfError);
    EXPECT_EQ(Reg(length), 16 | regs::kLengthEnable | regs::kLengthCritical | regs::kLengthOverflow |
                               regs::kLengthVfError);
    // Only the overflow bit is written as 1 and only it goes away. The critical and VF error bits
    // are written as 0 and stay, so a plain write of size and enable doesn't lose them.
    SetReg(length, 16 | regs::kLengthEnable | regs::kLengthOverflow);  // write 1 to clear
    EXPECT_EQ(Reg(length), 16 | regs::kLengthEnable | regs::kLengthCritical | regs::kLengthVfError);
    SetReg(length, 16 | regs::kLengthEnable | regs::kLengthCritical);  // read only
    EXPECT_NE(Reg(length) & regs::kLengthCritical, 0u);
}

TEST_F(FirmwareModelTest, PfResetOfOneFunction)
{
    Start(2);
    // Enables the mailbox send queue on both functions, to see which one the reset turns off.
    for (std::size_t f = 0; f < 2; ++f) SetReg(regs::kMailbox.send.length, 8 | regs::kLengthEnable, f);
    EXPECT_EQ(Reg(regs::kPfFunctionId, 1), 1u);
    SetReg(regs::kPfSoftwareReset, 1, 1);
    sim.RunFor(kMs);
    EXPECT_EQ(Reg(regs::kPfSoftwareReset, 1), 1u);  // still running
    // 6 ms after the request, the reset must be over.
    sim.RunFor(5 * kMs);
    EXPECT_EQ(Reg(regs::kPfSoftwareReset, 1), 0u);  // clears itself
    // Size and enable bit are both gone, so the queue has to be programmed again after a reset.
    EXPECT_EQ(Reg(regs::kMailbox.send.length, 1), 0u);
    EXPECT_EQ(Reg(regs::kMailbox.send.length, 0), 8 | regs::kLengthEnable);
    EXPECT_EQ(fw->State(1).pfResets, 1u);
    EXPECT_EQ(fw->State(0).pfResets, 0u);
}

TEST_F(FirmwareModelTest, DeviceResetMovesTheStatusRegisters)
{
    // Trigger 1 is the core reset, taking 300 ms here, and trigger 2 the global one, taking 400
    // ms; each has its own counter.
    for (std::uint32_t trigger : {1u, 2u}) {
        SCOPED_TRACE(trigger);
        Start(2);
        // Held without an expiry, so only the reset can make this entry disappear.
        fw->Shared().resources[1] = ResourceHolder{0, 2, sim::kForever};
        // Enabled on function 1 while function 0 triggers the reset, which shows that the reset
        // reaches the whole device.
        SetReg(regs::kAdmin.send.length, 8 | regs::kLengthEnable, 1);
        EXPECT_EQ(Reg(regs::kFirmwareStatus, 1), regs::kLoadedBits | regs::kRdmaLoadedBit);
        SetReg(regs::kResetTrigger, trigger, 0);
        EXPECT_EQ(Reg(regs::kResetTrigger, 0), 0u);  // the trigger clears itself
        EXPECT_EQ(Reg(regs::kResetStatus, 1), trigger);
        EXPECT_EQ(Reg(regs::kFirmwareStatus, 1), 0u);
        const sim::VTime resetTime = trigger == 1 ? 300 * kMs : 400 * kMs;
        // One millisecond past the end of the reset: the reset status is 0 again, but the firmware
        // status stays 0 until the load is done. A driver that waits for the reset status alone
        // would go on too early.
        sim.RunFor(resetTime + kMs);
        EXPECT_EQ(Reg(regs::kResetStatus, 0), 0u);
        EXPECT_EQ(Reg(regs::kFirmwareStatus, 0), 0u);  // the firmware is loading
        EXPECT_EQ(Reg(regs::kAdmin.send.length, 1), 0u);
        EXPECT_TRUE(fw->Shared().resources.empty());
        sim.RunFor(100 * kMs);
        EXPECT_EQ(Reg(regs::kFirmwareStatus, 0), regs::kLoadedBits);  // its RDMA part still loading
        // 301 ms after the end of the reset, by which time the RDMA part must have loaded as well.
        sim.RunFor(200 * kMs);
        EXPECT_EQ(Reg(regs::kFirmwareStatus, 0), regs::kLoadedBits | regs::kRdmaLoadedBit);
        EXPECT_EQ(trigger == 1 ? fw->Shared().coreResets : fw->Shared().globalResets, 1u);
    }

    // Without RDMA the bit never comes; a second reset while the first one's
    // firmware loads starts the load again.
    FirmwareOptions noRdma;
    noRdma.rdma = false;
    Start(1, noRdma);
    SetReg(regs::kResetTrigger, 1);
    // The first reset ended at 300 ms, so its firmware is 50 ms into a load that takes about 100.
    sim.RunFor(350 * kMs);
    SetReg(regs::kResetTrigger, 1);
    // Now at 410 ms, when the first load would have finished. A status of 0 shows that the second
    // reset cancelled it.
    sim.RunFor(60 * kMs);
    EXPECT_EQ(Reg(regs::kFirmwareStatus), 0u);
    // Long enough for the second reset, the load and the time the RDMA part would take, so the
    // missing bit is not just late.
    sim.RunFor(2 * sim::kNsPerSec);
    EXPECT_EQ(Reg(regs::kFirmwareStatus), regs::kLoadedBits);
}

TEST_F(FirmwareModelTest, LargeBufferFlagMustMatchTheDataLength)
{
    struct Case {
        std::uint16_t length;
        bool large;
        std::uint16_t returnValue;
    };
    // The limit lies between 512 and 513 bytes: up to 512 the flag must be clear, above that it
    // must be set, and either mismatch is refused as invalid.
    const Case cases[] = {
        {512, false, rc::kOk},
        {512, true, rc::kInvalid},
        {513, false, rc::kInvalid},
        {513, true, rc::kOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + (c.large ? " with the flag" : " without the flag"));
        Start();
        Ring ring(machine, 4, 1024);
        // A fill that differs from the expected address byte 0x02, so an untouched buffer can be
        // told from a written one.
        std::fill(ring.buffers.begin(), ring.buffers.end(), 0xEE);
        Program(regs::kAdmin.send, ring);
        ring.descs[0] = Command(op::kReadMacAddresses);
        ring.Attach(ring.descs[0], 0, c.length);
        if (c.large) ring.descs[0].flags |= flags::kLargeBuffer;
        SetReg(regs::kAdmin.send.tail, 1);
        sim.RunFor(kMs);
        ASSERT_EQ(Reg(regs::kAdmin.send.head), 1u);
        EXPECT_EQ(ring.descs[0].returnValue, c.returnValue);
        EXPECT_EQ(ring.buffers[2], c.returnValue == rc::kOk ? 0x02 : 0xEE);  // a refused buffer is left alone
    }
}

TEST_F(FirmwareModelTest, DriverAndModelAgreeOnTheRegisterMap)
{
    struct Pair {
        std::uint32_t driver;
        std::uint32_t model;
    };
    // Holds more than offsets: length and head masks, status bits, descriptor flags, a return code
    // and device ids are compared the same way. A constant that both sides use belongs here, so
    // that a change on one side alone fails the test.
    const Pair offsets[] = {
        {QEL_ADMIN_SQ_BASE_LO, regs::kAdmin.send.baseLow},        {QEL_ADMIN_SQ_BASE_HI, regs::kAdmin.send.baseHigh},
        {QEL_ADMIN_SQ_LEN, regs::kAdmin.send.length},         {QEL_ADMIN_SQ_HEAD, regs::kAdmin.send.head},
        {QEL_ADMIN_SQ_TAIL, regs::kAdmin.send.tail},             {QEL_ADMIN_RQ_BASE_LO, regs::kAdmin.receive.baseLow},
        {QEL_ADMIN_RQ_BASE_HI, regs::kAdmin.receive.baseHigh},    {QEL_ADMIN_RQ_LEN, regs::kAdmin.receive.length},
        {QEL_ADMIN_RQ_HEAD, regs::kAdmin.receive.head},          {QEL_ADMIN_RQ_TAIL, regs::kAdmin.receive.tail},
        {QEL_MBX_SQ_BASE_LO, regs::kMailbox.send.baseLow},  {QEL_MBX_SQ_BASE_HI, regs::kMailbox.send.baseHigh},
        {QEL_MBX_SQ_LEN, regs::kMailbox.send.length},   {QEL_MBX_SQ_HEAD, regs::kMailbox.send.head},
        {QEL_MBX_SQ_TAIL, regs::kMailbox.send.tail},       {QEL_MBX_RQ_BASE_LO, regs::kMailbox.receive.baseLow},
        {QEL_MBX_RQ_BASE_HI, regs::kMailbox.receive.baseHigh}, {QEL_MBX_RQ_LEN, regs::kMailbox.receive.length},
        {QEL_MBX_RQ_HEAD, regs::kMailbox.receive.head},    {QEL_MBX_RQ_TAIL, regs::kMailbox.receive.tail},
        {QEL_VF_MBX_SQ_BASE_LO, regs::kVfMailbox.send.baseLow}, {QEL_VF_MBX_SQ_BASE_HI, regs::kVfMailbox.send.baseHigh},
        {QEL_VF_MBX_SQ_LEN, regs::kVfMailbox.send.length},  {QEL_VF_MBX_SQ_HEAD, regs::kVfMailbox.send.head},
        {QEL_VF_MBX_SQ_TAIL, regs::kVfMailbox.send.tail},      {QEL_VF_MBX_RQ_BASE_LO, regs::kVfMailbox.receive.baseLow},
        {QEL_VF_MBX_RQ_BASE_HI, regs::kVfMailbox.receive.baseHigh}, {QEL_VF_MBX_RQ_LEN, regs::kVfMailbox.receive.length},
        {QEL_VF_MBX_RQ_HEAD, regs::kVfMailbox.receive.head},   {QEL_VF_MBX_RQ_TAIL, regs::kVfMailbox.receive.tail},
        {QEL_SB_SQ_BASE_LO, regs::kSideband.send.baseLow},  {QEL_SB_SQ_BASE_HI, regs::kSideband.send.baseHigh},
        {QEL_SB_SQ_LEN, regs::kSideband.send.length},   {QEL_SB_SQ_HEAD, regs::kSideband.send.head},
        {QEL_SB_SQ_TAIL, regs::kSideband.send.tail},       {QEL_SB_RQ_BASE_LO, regs::kSideband.receive.baseLow},
        {QEL_SB_RQ_BASE_HI, regs::kSideband.receive.baseHigh}, {QEL_SB_RQ_LEN, regs::kSideband.receive.length},
        {QEL_SB_RQ_HEAD, regs::kSideband.receive.head},    {QEL_SB_RQ_TAIL, regs::kSideband.receive.tail},
        {QEL_PF_FUNCTION_REG, regs::kPfFunctionId},         {QEL_PF_RESET_REG, regs::kPfSoftwareReset},
        {QEL_DEV_RESET_TRIGGER_REG, regs::kResetTrigger},         {QEL_DEV_RESET_CTRL_REG, regs::kResetControl},
        {QEL_DEV_RESET_STATUS_REG, regs::kResetStatus},          {QEL_DEV_STATUS_REG, regs::kGeneralStatus},
        {QEL_FW_STATUS_REG, regs::kFirmwareStatus},          {QEL_FW_MODE_REG, regs::kFirmwareMode},
        {QEL_INTR_CTRL_REG, regs::kInterruptControl},
        {QEL_CTRLQ_LEN_MASK, regs::kLengthSize},        {QEL_CTRLQ_LEN_ENABLE, regs::kLengthEnable},
        {QEL_CTRLQ_LEN_CRIT, regs::kLengthCritical},    {QEL_CTRLQ_LEN_OVERFLOW, regs::kLengthOverflow},
        {QEL_CTRLQ_LEN_VF_ERROR, regs::kLengthVfError},      {QEL_CTRLQ_HEAD_MASK, regs::kHeadMask},
        {QEL_FW_LOADED_MASK, regs::kLoadedBits},     {QEL_FW_RDMA_LOADED, regs::kRdmaLoadedBit},
        {QEL_DESC_FLAG_DONE, flags::kDone},               {QEL_DESC_FLAG_COMPLETE, flags::kComplete},
        {QEL_DESC_FLAG_ERROR, flags::kError},             {QEL_DESC_FLAG_LARGE_BUF, flags::kLargeBuffer},
        {QEL_DESC_FLAG_RD, flags::kReadBuffer},         {QEL_DESC_FLAG_BUF, flags::kBuffer},
        {QEL_DESC_FLAG_DRIVER, flags::kDriverCommand},      {QEL_FW_RC_BUSY, rc::kBusy},
        {QEL_VENDOR_ID, device::ids::kVendorId},                {QEL_DEV_ID_100G, device::ids::kDevice100G},
        {QEL_DEV_ID_25G, device::ids::kDevice25G},              {QEL_DEV_ID_10G, device::ids::kDevice10G},
        {QEL_DEV_ID_1G, device::ids::kDevice1G},                {QEL_DEV_ID_100G_BACKPLANE, fw::ids::kDevice100GBackplane},
        {QEL_DEV_ID_25G_SFP, fw::ids::kDevice25GSfp},       {QEL_DEV_ID_VF, device::ids::kVfDevice},
    };
    // EXPECT lets the loop go on and report each mismatch; the driver's value in hex tells which
    // row it was.
    for (const Pair& p : offsets) EXPECT_EQ(p.driver, p.model) << std::hex << p.driver;

    // Driver and model read the same descriptor bytes through their own structs. Equal size keeps
    // the slots of a ring aligned, and the offsets below keep the fields in place, which size
    // alone would not show.
    static_assert(sizeof(qel_ctrlq_desc) == sizeof(Descriptor));
    EXPECT_EQ(offsetof(qel_ctrlq_desc, opcode), offsetof(Descriptor, opcode));
    EXPECT_EQ(offsetof(qel_ctrlq_desc, datalen), offsetof(Descriptor, dataLength));
    EXPECT_EQ(offsetof(qel_ctrlq_desc, retval), offsetof(Descriptor, returnValue));
    EXPECT_EQ(offsetof(qel_ctrlq_desc, cookie_high), offsetof(Descriptor, cookieHigh));
    EXPECT_EQ(offsetof(qel_ctrlq_desc, cookie_low), offsetof(Descriptor, cookieLow));
    EXPECT_EQ(offsetof(qel_ctrlq_desc, params), offsetof(Descriptor, params));
}

}  // namespace
}  // namespace device::fw
