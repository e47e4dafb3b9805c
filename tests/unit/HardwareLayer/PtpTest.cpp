// PTP timer hardware: the sideband messages that reach the PHYs and the
// queue they take, the model-2 port addressing, loading a time and an
// increment value into the source timer and the PHYs of both PHY models and
// what the device's timers then do, adjustments at once and at a given
// time, the command codes of each model, the timer semaphore, captured
// timestamps, and failures of single sideband accesses, which must leave the
// prepared commands untriggered.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "HardwareLayer/qel_ptp.h"
#include "HardwareLayer/qel_sideband.h"
#include "HwFixture.h"
#include "device/firmware/SidebandCommands.h"

namespace hwtest {
namespace {

using device::FaultAction;
using device::fw::Command;
using device::fw::Firmware;
using device::fw::QueueKind;
using device::fw::SidebandRecord;
using device::registers::PtpTimerBlock;

constexpr std::uint16_t kSidebandOpcode = 0x0C00;
// Timer values carry nanoseconds in their upper 32 bits, so this is 2^32 / 0.8125, the 1.2308 ns
// that one 812.5 MHz tick adds. In hex it is 0x13B13B13B, 33 bits, which fits the 40-bit port
// register even when doubled.
constexpr std::uint64_t kNominalIncrement = 5286113595ull;  // 812.5 MHz

// Ports 0-3 climb from 0x80000 and ports 4-7 descend from 0x106000, in steps of 0x2000. Port 5
// with offset 0x410 gives 0x410 + 0x10E000 - 0xA000 = 0x104410. The port is taken modulo 8, so
// ports 0 and 8 share an address and differ only in the destination, which this helper does not
// return.
std::uint32_t PortAddress(unsigned port, std::uint32_t offset)
{
    const unsigned c = port % 8;
    return c < 4 ? offset + 0x80000 + c * 0x2000 : offset + 0x10E000 - c * 0x2000;
}

class PtpTest : public HwFixture {
protected:
    // The driver needs its PHY model set before it can address a PHY. The log is cleared last so
    // that a test's record indexes start at its own first message.
    void SetUp() override
    {
        HwFixture::SetUp();
        BringUp();
        ASSERT_EQ(Run([&] { return qel_ptp_init_phy_model(&Hw()); }), 0);
        Log().clear();
    }
    // Looked up on each call, so no reference is kept across a test that calls Build() again.
    device::fw::SidebandModel& Sideband() { return *device::fw::FindSidebandModel(Fw()); }
    PtpTimerBlock& Ptp() { return Sideband().Ptp(); }
    // The cast lets tests empty the log between steps and then index or count only what the next
    // call sent.
    std::vector<SidebandRecord>& Log() { return const_cast<std::vector<SidebandRecord>&>(Sideband().Log()); }
    // Both sides on the second PHY model.
    void UseModel(std::uint32_t model)
    {
        // The device and the driver must change together: the driver picks addresses and command
        // codes by phy_model, and the device answers by its own setting. Tests pass 1 or 2 here.
        Ptp().SetPhyModel(model);
        Hw().phy_model = model;
    }
    // Compared before and after a call. An unchanged count shows that prepared commands were never
    // set off.
    std::size_t Triggers() { return Ptp().Triggers().size(); }
    std::uint32_t Phy(std::uint32_t address) { return Ptp().PeekPhy(2, address); }
    // Meant for ports 0-7, the ones behind destination 2. A higher port would silently alias one
    // of these.
    std::uint32_t Port(unsigned port, std::uint32_t offset) { return Phy(PortAddress(port, offset)); }
};

// ---------------------------------------------------------------- the message

TEST_F(PtpTest, SidebandMessageBytesAndQueue)
{
    struct Seen {
        std::uint16_t flags = 0;
        std::uint16_t length = 0;
        std::vector<std::uint8_t> message;
    } seen;
    // Takes the place of the sideband model for this opcode. The message is copied before the
    // answer is filled in, because a read's answer overwrites bytes 4-7 of the same buffer. Byte 2
    // is the opcode, 0 for a read, and the answer is 0x12345678 in little-endian order.
    Fw().SetHandler(QueueKind::Admin, kSidebandOpcode, [&](Firmware&, Command& c) {
        seen.flags = c.desc.flags;
        seen.length = c.desc.Param16(0);
        seen.message = c.buffer;
        if (c.buffer[2] == 0) {
            c.buffer[4] = 0x78;
            c.buffer[5] = 0x56;
            c.buffer[6] = 0x34;
            c.buffer[7] = 0x12;
        }
    });
    // The address is passed in two halves, low 0xBEEF then high 0x0102, and each goes out
    // little-endian at bytes 6 and 8. The data follows from byte 12.
    qel_sideband_rw_req write{3, 1, 0xBEEF, 0x0102, 0xCAFEF00D};
    ASSERT_EQ(Run([&] { return qel_sideband_rw_reg(&Hw(), &write, true); }), 0);
    EXPECT_EQ(seen.flags & 0x0400, 0x0400);
    EXPECT_EQ(seen.length, 16);
    const std::vector<std::uint8_t> writeBytes = {3, 0, 1, 0x40, 0x0F, 0, 0xEF, 0xBE, 0x02, 0x01, 0, 0,
                                                  0x0D, 0xF0, 0xFE, 0xCA};
    EXPECT_EQ(seen.message, writeBytes);

    qel_sideband_rw_req read{2, 0, 0x0344, 0x0300, 0};
    ASSERT_EQ(Run([&] { return qel_sideband_rw_reg(&Hw(), &read, true); }), 0);
    // A read leaves off the four data bytes that a write carries, hence 12 instead of 16.
    EXPECT_EQ(seen.length, 12);
    const std::vector<std::uint8_t> readBytes = {2, 0, 0, 0x40, 0x0F, 0, 0x44, 0x03, 0x00, 0x03, 0, 0};
    EXPECT_EQ(seen.message, readBytes);
    EXPECT_EQ(read.data, 0x12345678u);

    // The second field is the opcode. Only 0 and 1 are used for accesses, so 2 is refused as a
    // parameter error.
    qel_sideband_rw_req bad{2, 2, 0, 0, 0};
    EXPECT_EQ(Run([&] { return qel_sideband_rw_reg(&Hw(), &bad, true); }), QEL_ERR_PARAM);
}

TEST_F(PtpTest, MacType3SendsOnTheSidebandQueue)
{
    // A controller with a sideband queue: the queue exists and carries the PHY accesses.
    Build();
    qel_hw& hw = Hw();
    // A value no call is expected to return, so the check below also fails if the lambda never
    // ran.
    int ret = -999;
    OnThread([&] {
        (void)qel_set_mac_type(&hw);
        // Set by hand after qel_set_mac_type, so that call cannot replace it, and before the
        // queues are created, so that the sideband queue is among them.
        hw.mac_type = QEL_MAC_TYPE_3;
        ret = qel_ctrlq_create_all(&hw);
    });
    ASSERT_EQ(ret, 0);
    UseModel(2);
    Log().clear();
    ASSERT_EQ(Run([&] { return qel_ptp_port_write(&hw, 1, 0x420, 7); }), 0);
    ASSERT_EQ(Log().size(), 1u);
    EXPECT_EQ(Log()[0].queue, QueueKind::Sideband);
    EXPECT_EQ(Port(1, 0x420), 7u);

    // The queue is chosen at each access from the current MAC type. The sideband queue still
    // exists here, yet the same write now takes the admin queue.
    hw.mac_type = QEL_MAC_TYPE_2;
    ASSERT_EQ(Run([&] { return qel_ptp_port_write(&hw, 1, 0x420, 8); }), 0);
    EXPECT_EQ(Log()[1].queue, QueueKind::Admin);
    // Puts back the type under which the queues were created before the fixture is torn down.
    hw.mac_type = QEL_MAC_TYPE_3;
}

TEST_F(PtpTest, PortAddressing)
{
    UseModel(2);
    struct Case {
        std::uint8_t port;
        std::uint16_t offset;
        std::uint8_t destination;
        std::uint32_t address;
    };
    // The destination is 2 plus port / 8, held at 4, while the address uses port modulo 8. Port 12
    // goes to destination 3 at port 4's address, 0x106410. Port 255 is held at destination 4 and,
    // with 255 % 8 = 7, lands on 0x100410.
    const Case cases[] = {
        {0, 0x410, 2, 0x80410},   {1, 0x44C, 2, 0x8244C},   {3, 0x4F0, 2, 0x864F0},
        {4, 0x410, 2, 0x106410},  {5, 0x410, 2, 0x104410},  {7, 0x468, 2, 0x100468},
        {8, 0x410, 3, 0x80410},   {12, 0x410, 3, 0x106410}, {15, 0x448, 3, 0x100448},
        {16, 0x410, 4, 0x80410},  {255, 0x410, 4, 0x100410},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "port " << int(c.port) << " offset 0x" << std::hex << c.offset);
        Log().clear();
        // The port number is part of the data, so a value left by an earlier case cannot pass for
        // this one.
        const int ret = Run([&] { return qel_ptp_port_write(&Hw(), c.port, c.offset, 0x5A5A0000u | c.port); });
        // The request is logged even when nothing answers it, which is how the addressing for
        // destinations 3 and 4 can be checked on this device.
        ASSERT_EQ(Log().size(), 1u);
        EXPECT_EQ(Log()[0].destination, c.destination);
        EXPECT_EQ(Log()[0].address, c.address);
        if (c.destination == 2) {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(Phy(c.address), 0x5A5A0000u | c.port);
        } else {
            EXPECT_EQ(ret, QEL_ERR_AQ_ERROR);  // nothing answers there on this device
        }
    }
    // Port 4 lies 0x2000 above port 5.
    EXPECT_EQ(PortAddress(4, 0) - PortAddress(5, 0), 0x2000u);

    // Quads: 0x94000 and 0x114000; quad 2 is refused before anything is sent.
    std::uint32_t v = 0;
    // Each timestamp index takes 8 bytes from offset 0xA00, low word first. Index 1 of quad 0 is
    // therefore low at 0x94A08, and index 1 of quad 1 is high at 0x114A0C.
    Ptp().PokePhy(2, 0x94A08, 0x11);
    Ptp().PokePhy(2, 0x114A0C, 0x22);
    EXPECT_EQ(Run([&] { return qel_ptp_quad_read(&Hw(), 0, QEL_PTP_QUAD_TSTAMP_L(1), &v); }), 0);
    EXPECT_EQ(v, 0x11u);
    EXPECT_EQ(Run([&] { return qel_ptp_quad_read(&Hw(), 1, QEL_PTP_QUAD_TSTAMP_H(1), &v); }), 0);
    EXPECT_EQ(v, 0x22u);
    Log().clear();
    EXPECT_EQ(Run([&] { return qel_ptp_quad_read(&Hw(), 2, QEL_PTP_QUAD_TSTAMP_L(1), &v); }), QEL_ERR_PARAM);
    EXPECT_TRUE(Log().empty());
}

TEST_F(PtpTest, RegisterPairsSplitAndOutsideTheirListsAreRefused)
{
    UseModel(2);
    // 40 bits: bits 7:0 low, bits 39:8 high; bits above 39 dropped.
    const std::uint64_t v40 = 0xAB12345678CDull;
    // The value splits into 0xAB, 0x12345678 and 0xCD: the last byte goes to the low register, the
    // middle word to the one 4 above it, and 0xAB is lost.
    ASSERT_EQ(Run([&] { return qel_ptp_port_write_40(&Hw(), 2, 0x4A0, v40); }), 0);
    EXPECT_EQ(Port(2, 0x4A0), 0xCDu);
    EXPECT_EQ(Port(2, 0x4A4), 0x12345678u);
    // 64 bits: low word, then high word.
    ASSERT_EQ(Run([&] { return qel_ptp_port_write_64(&Hw(), 6, 0x4B4, 0x0123456789ABCDEFull); }), 0);
    EXPECT_EQ(Port(6, 0x4B4), 0x89ABCDEFu);
    EXPECT_EQ(Port(6, 0x4B8), 0x01234567u);

    Log().clear();
    // Both widths are tried on offsets that do not start a pair of that width. 0x44C starts a
    // 64-bit shadow time, so the 40-bit write refuses it, and 0x450 is only that pair's upper
    // half, so the 64-bit write refuses it too.
    const struct {
        bool wide;
        std::uint16_t offset;
    } refused[] = {{false, 0x414}, {false, 0x44C}, {false, 0x400}, {true, 0x410}, {true, 0x448}, {true, 0x450}};
    for (const auto& r : refused) {
        SCOPED_TRACE(testing::Message() << std::hex << r.offset);
        EXPECT_EQ(Run([&] {
                      return r.wide ? qel_ptp_port_write_64(&Hw(), 0, r.offset, 1)
                                    : qel_ptp_port_write_40(&Hw(), 0, r.offset, 1);
                  }),
                  -1);
    }
    // The offset is checked before the first message, so a refused pair is never half written.
    EXPECT_TRUE(Log().empty());
}

// ---------------------------------------------------------------- loads

TEST_F(PtpTest, LoadingATimeReachesSourceAndPhysOfBothModels)
{
    // The upper half is non-zero on purpose: it shows which timers keep 0x123 and which hold only
    // the low 32 bits.
    const std::uint64_t time = 0x0000012389ABCDEFull;
    for (std::uint32_t model : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << "model " << model);
        UseModel(model);
        const std::size_t before = Triggers();
        ASSERT_EQ(Run([&] { return qel_ptp_init_time(&Hw(), time); }), 0);
        // Exactly one trigger per load: the source timer and the PHYs take their prepared values
        // from the same one, which keeps them in step.
        ASSERT_EQ(Triggers(), before + 1);
        EXPECT_EQ(Ptp().Triggers().back().sourceCode, 1);
        // The shadow registers of timer 0: lowest 0, then the two halves.
        EXPECT_EQ(Peek(QEL_PTP_SHADOW_TIME_L0(0)), 0u);
        EXPECT_EQ(Peek(QEL_PTP_SHADOW_TIME_L(0)), 0x89ABCDEFu);
        EXPECT_EQ(Peek(QEL_PTP_SHADOW_TIME_H(0)), 0x00000123u);
        EXPECT_EQ(Ptp().SourceNanoseconds(0), time);  // no virtual time passed since the trigger
        if (model == 1) {
            EXPECT_EQ(Phy(QEL_PTP_PHY_SHTIME_L0(0)), 0u);
            EXPECT_EQ(Phy(QEL_PTP_PHY_SHTIME_L(0)), 0x89ABCDEFu);
            // The PHY timer has 32 bits of nanoseconds above 32 bits of fraction, so the 0x123
            // from the upper half has no place in it.
            EXPECT_EQ(Ptp().PhyValue(0), 0x89ABCDEFull << 32);
        } else {
            // Every port, both shadow times: the time's low 32 bits high, 0 low;
            // the high 32 bits reach only the source timer.
            for (unsigned p = 0; p < 8; ++p) {
                SCOPED_TRACE(p);
                for (std::uint32_t r : {0x44Cu, 0x46Cu}) {
                    EXPECT_EQ(Port(p, r), 0u);
                    EXPECT_EQ(Port(p, r + 4), 0x89ABCDEFu);
                }
                EXPECT_EQ(Ptp().PhyValue(p, false), 0x89ABCDEFull << 32);
                EXPECT_EQ(Ptp().PhyValue(p, true), 0x89ABCDEFull << 32);
            }
        }
    }
}

TEST_F(PtpTest, IncrementValueSetsTheRateOfEveryTimer)
{
    // Bits above 39 set: model 2 drops them, model 1 and the source keep all 64.
    const std::uint64_t incval = (0x5Aull << 40) | kNominalIncrement;
    for (std::uint32_t model : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << "model " << model);
        UseModel(model);
        ASSERT_EQ(Run([&] { return qel_ptp_write_incval(&Hw(), incval); }), 0);
        EXPECT_EQ(Ptp().Triggers().back().sourceCode, 2);
        EXPECT_EQ(Peek(QEL_PTP_SHADOW_ADJ_L(0)), std::uint32_t(incval));
        EXPECT_EQ(Peek(QEL_PTP_SHADOW_ADJ_H(0)), std::uint32_t(incval >> 32));
        EXPECT_EQ(Ptp().Source(0).increment, incval);
        if (model == 1) {
            EXPECT_EQ(Phy(QEL_PTP_PHY_SHINC_L(0)), std::uint32_t(incval));
            EXPECT_EQ(Phy(QEL_PTP_PHY_SHINC_H(0)), std::uint32_t(incval >> 32));
            EXPECT_EQ(Ptp().Phy(0).increment, incval);
        } else {
            for (unsigned p = 0; p < 8; ++p) {
                SCOPED_TRACE(p);
                // The 40-bit split of 0x13B13B13B: 0x3B in the low register and 0x13B13B1 in the
                // high one.
                EXPECT_EQ(Port(p, QEL_PTP_PORT_INCVAL), kNominalIncrement & 0xFF);
                EXPECT_EQ(Port(p, QEL_PTP_PORT_INCVAL + 4), std::uint32_t(kNominalIncrement >> 8));
                EXPECT_EQ(Ptp().Phy(p, true).increment, kNominalIncrement);
            }
        }
    }

    // The nominal value keeps the source timer with virtual time, twice it doubles the pace.
    ASSERT_EQ(Run([&] { return qel_ptp_write_incval(&Hw(), kNominalIncrement); }), 0);
    // One second is below 2^32 ns, so the source timer and the upper half of the PHY value can be
    // compared with the same number.
    ASSERT_EQ(Run([&] { return qel_ptp_init_time(&Hw(), 1000000000ull); }), 0);
    sim.RunFor(sim::kNsPerMs);
    EXPECT_NEAR(double(Ptp().SourceNanoseconds(0)), 1001000000.0, 2.0);
    EXPECT_NEAR(double(Ptp().PhyValue(3) >> 32), 1001000000.0, 2.0);
    ASSERT_EQ(Run([&] { return qel_ptp_write_incval(&Hw(), 2 * kNominalIncrement); }), 0);
    // Read after the new increment is in force, so the time spent sending it is not counted. It
    // serves as the start for the PHY too, since both timers carry the same time.
    const std::uint64_t at = Ptp().SourceNanoseconds(0);
    sim.RunFor(sim::kNsPerMs);
    EXPECT_NEAR(double(Ptp().SourceNanoseconds(0) - at), 2000000.0, 2.0);
    EXPECT_NEAR(double((Ptp().PhyValue(3) >> 32) - at), 2000000.0, 2.0);
}

TEST_F(PtpTest, AdjustmentsAtOnceAndAtAGivenTime)
{
    for (std::uint32_t model : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << "model " << model);
        UseModel(model);
        ASSERT_EQ(Run([&] { return qel_ptp_enable_phy_timer(&Hw()); }), 0);
        ASSERT_EQ(Run([&] { return qel_ptp_write_incval(&Hw(), kNominalIncrement); }), 0);
        // 50 s is more than 2^32 ns, so the PHYs hold it modulo 2^32, about 2.76 s. The few
        // hundred milliseconds of a pass stay clear of the wrap at 4.29 s, and the PHY is compared
        // by differences, never with the source's full time.
        ASSERT_EQ(Run([&] { return qel_ptp_init_time(&Hw(), 50000000000ull); }), 0);
        // Both timers keep virtual time; the sends themselves take some of it.
        auto ran = [](std::uint64_t now, std::uint64_t then) { return double(std::int64_t(now - then)); };
        auto phyNs = [&] { return Ptp().PhyValue(0) >> 32; };

        // At once, backwards.
        sim::VTime t0 = sim::Now();
        // Start values are taken before the call, so the expected change is the virtual time that
        // passed plus the adjustment.
        std::uint64_t s0 = Ptp().SourceNanoseconds(0);
        std::uint64_t p0 = phyNs();
        ASSERT_EQ(Run([&] { return qel_ptp_adj_time(&Hw(), -5000); }), 0);
        EXPECT_EQ(Ptp().Triggers().back().sourceCode, 4);
        // The adjustment is written as a signed 64-bit number: -5000 is 0xFFFFEC78 in the low
        // register, with the sign filling the high one.
        EXPECT_EQ(Peek(QEL_PTP_SHADOW_ADJ_L(0)), std::uint32_t(-5000));
        EXPECT_EQ(Peek(QEL_PTP_SHADOW_ADJ_H(0)), 0xFFFFFFFFu);
        // The unsigned difference is read as signed, so a timer that went back further than it ran
        // shows up as a small negative number and not as one near 2^64.
        EXPECT_NEAR(ran(Ptp().SourceNanoseconds(0), s0), double(sim::Now() - t0) - 5000, 2.0);
        EXPECT_NEAR(ran(phyNs(), p0), double(sim::Now() - t0) - 5000, 2.0);

        // At a given time: nothing until the source timer gets there, then both at once.
        t0 = sim::Now();
        s0 = Ptp().SourceNanoseconds(0);
        p0 = phyNs();
        // The target is an absolute time of the source timer, 100 ms ahead. That leaves room for
        // the sends, which use up some of it before the adjustment is armed.
        const std::uint64_t when = s0 + 100 * sim::kNsPerMs;
        ASSERT_EQ(Run([&] { return qel_ptp_adj_time_at(&Hw(), when, 250000); }), 0);
        EXPECT_EQ(Ptp().Triggers().back().sourceCode, 12);
        EXPECT_EQ(Peek(QEL_PTP_SHADOW_TIME_L(0)), std::uint32_t(when));
        EXPECT_TRUE(Ptp().AdjustmentArmed());
        // Half way there: the command has been triggered, but both timers must still run without
        // the 250000 ns.
        sim.RunFor(50 * sim::kNsPerMs);
        EXPECT_NEAR(ran(Ptp().SourceNanoseconds(0), s0), double(sim::Now() - t0), 2.0);
        EXPECT_NEAR(ran(phyNs(), p0), double(sim::Now() - t0), 2.0);
        // Now 150 ms or more after the start, past the target, so the adjustment has been applied
        // and is no longer armed.
        sim.RunFor(100 * sim::kNsPerMs);
        EXPECT_FALSE(Ptp().AdjustmentArmed());
        EXPECT_NEAR(ran(Ptp().SourceNanoseconds(0), s0), double(sim::Now() - t0) + 250000, 2.0);
        EXPECT_NEAR(ran(phyNs(), p0), double(sim::Now() - t0) + 250000, 2.0);
    }
}

// ---------------------------------------------------------------- commands

TEST_F(PtpTest, CommandCodesOfEachModel)
{
    struct Case {
        qel_ptp_cmd cmd;
        std::uint8_t source;
        std::uint8_t port;
    };
    // Model 1 writes the source timer's code to its PHY, while model 2 has port codes of its own,
    // such as 12 against 5 for the adjustment at a given time.
    const Case cases[] = {
        {QEL_PTP_INIT_TIME, 1, 1},  {QEL_PTP_INIT_INCVAL, 2, 2}, {QEL_PTP_ADJ_TIME, 4, 3},
        {QEL_PTP_ADJ_TIME_AT_TIME, 12, 5}, {QEL_PTP_READ_TIME, 128, 7},
    };
    // Timer 1 shows up in the model 2 port code as bit 3: reading the time is 7 | 8 = 15, so a
    // transmit command that held 0x1230 becomes 0x123F. In model 1 the written value is the same
    // for both timers.
    for (std::uint8_t assoc : {0, 1}) {
        Hw().func_caps.ptp.tmr_index_assoc = assoc;
        for (std::uint32_t model : {1u, 2u}) {
            UseModel(model);
            // The bits above the code are kept.
            if (model == 1) {
                // Set once, ahead of the cases, so each command also has to clear the previous
                // code. After code 1, code 2 must leave 0xABCDEF02, not 0xABCDEF03.
                Ptp().PokePhy(2, QEL_PTP_PHY_TMR_CMD, 0xABCDEF00);
            } else {
                for (unsigned p = 0; p < 8; ++p) {
                    Ptp().PokePhy(2, PortAddress(p, QEL_PTP_PORT_CMD_TX), 0x1230);
                    Ptp().PokePhy(2, PortAddress(p, QEL_PTP_PORT_CMD_RX), 0x4560);
                }
            }
            for (const Case& c : cases) {
                SCOPED_TRACE(testing::Message() << "model " << model << " timer " << int(assoc) << " command "
                                                << int(c.cmd));
                Log().clear();
                ASSERT_EQ(Run([&] { return qel_ptp_tmr_cmd(&Hw(), c.cmd); }), 0);
                const auto& t = Ptp().Triggers().back();
                EXPECT_EQ(t.sourceCode, c.source);
                EXPECT_EQ(t.timer, assoc);
                std::vector<SidebandRecord> writes;
                for (const SidebandRecord& r : Log()) {
                    // Keeps only the writes. The driver has to read each command register first to
                    // preserve its upper bits, and those reads are in the log too.
                    if (r.opcode == 1) writes.push_back(r);
                }
                if (model == 1) {
                    ASSERT_EQ(writes.size(), 1u);
                    EXPECT_EQ(writes[0].address, QEL_PTP_PHY_TMR_CMD);
                    EXPECT_EQ(writes[0].data, 0xABCDEF00u | c.source);
                    EXPECT_EQ(t.phyCodes, std::vector<std::uint8_t>{c.source});
                } else {
                    // Eight ports, each with its transmit command and then its receive command, in
                    // port order.
                    ASSERT_EQ(writes.size(), 16u);
                    for (unsigned p = 0; p < 8; ++p) {
                        EXPECT_EQ(writes[2 * p].address, PortAddress(p, QEL_PTP_PORT_CMD_TX));
                        EXPECT_EQ(writes[2 * p].data, 0x1230u | c.port | (assoc << 3));
                        EXPECT_EQ(writes[2 * p + 1].address, PortAddress(p, QEL_PTP_PORT_CMD_RX));
                        EXPECT_EQ(writes[2 * p + 1].data, 0x4560u | c.port | (assoc << 3));
                    }
                    // The parentheses matter: they build 16 copies of the code, where braces would
                    // build a list of two elements.
                    EXPECT_EQ(t.phyCodes, std::vector<std::uint8_t>(16, std::uint8_t(c.port | (assoc << 3))));
                }
            }
        }
    }

    // A command outside the table: nothing written, nothing sent, nothing triggered.
    Hw().func_caps.ptp.tmr_index_assoc = 0;
    const std::size_t triggers = Triggers();
    // Saved because a refused command must leave the source timer's command register as it was,
    // besides sending nothing.
    const std::uint32_t command = Ptp().ReadRegister(QEL_PTP_TMR_CMD_REG);
    Log().clear();
    EXPECT_EQ(Run([&] { return qel_ptp_tmr_cmd(&Hw(), static_cast<qel_ptp_cmd>(5)); }), QEL_ERR_PARAM);
    EXPECT_TRUE(Log().empty());
    EXPECT_EQ(Triggers(), triggers);
    EXPECT_EQ(Ptp().ReadRegister(QEL_PTP_TMR_CMD_REG), command);
}

TEST_F(PtpTest, UnknownPhyModelRefusesAfterTheSourceShadows)
{
    // Only the driver's field changes. The calls below have to fail in the driver's own choice of
    // model, before any sideband message.
    Hw().phy_model = 0;
    const std::size_t triggers = Triggers();
    EXPECT_EQ(Run([&] { return qel_ptp_init_time(&Hw(), 0x0000000700000009ull); }), QEL_ERR_NOT_SUPPORTED);
    // The source shadows are written before the model is looked at, so they hold the new value
    // despite the error. They take no effect, because nothing is triggered.
    EXPECT_EQ(Peek(QEL_PTP_SHADOW_TIME_L(0)), 9u);
    EXPECT_EQ(Peek(QEL_PTP_SHADOW_TIME_H(0)), 7u);
    EXPECT_EQ(Run([&] { return qel_ptp_write_incval(&Hw(), 0x0000000300000004ull); }), QEL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(Peek(QEL_PTP_SHADOW_ADJ_L(0)), 4u);
    EXPECT_EQ(Peek(QEL_PTP_SHADOW_ADJ_H(0)), 3u);
    EXPECT_EQ(Run([&] { return qel_ptp_adj_time(&Hw(), 10); }), QEL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(Run([&] { return qel_ptp_tmr_cmd(&Hw(), QEL_PTP_INIT_TIME); }), QEL_ERR_NOT_SUPPORTED);
    // A marker: a failing read must leave the caller's variable alone.
    std::uint64_t value = 77;
    EXPECT_EQ(Run([&] { return qel_ptp_read_phy_tstamp(&Hw(), 0, 0, &value); }), QEL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(Run([&] { return qel_ptp_enable_phy_timer(&Hw()); }), QEL_ERR_NOT_SUPPORTED);
    EXPECT_TRUE(Log().empty());
    EXPECT_EQ(Triggers(), triggers);

    // The model follows the MAC type.
    Hw().mac_type = QEL_MAC_TYPE_3;
    ASSERT_EQ(Run([&] { return qel_ptp_init_phy_model(&Hw()); }), 0);
    EXPECT_EQ(Hw().phy_model, 2u);
    Hw().mac_type = QEL_MAC_UNKNOWN;
    ASSERT_EQ(Run([&] { return qel_ptp_init_phy_model(&Hw()); }), 0);
    // An unknown MAC type is no error and keeps the model chosen before, here the 2 from MAC type
    // 3.
    EXPECT_EQ(Hw().phy_model, 2u);
    Hw().mac_type = QEL_MAC_TYPE_2;
    ASSERT_EQ(Run([&] { return qel_ptp_init_phy_model(&Hw()); }), 0);
    EXPECT_EQ(Hw().phy_model, 1u);
}

// ---------------------------------------------------------------- PHY timer and timestamps

TEST_F(PtpTest, EnableAndCapturedTimestamps)
{
    // Enabling goes by the timer the function owns, not by the associated index the commands use.
    // Only timer 1 may be switched on.
    Hw().func_caps.ptp.tmr_index_owned = 1;
    ASSERT_EQ(Run([&] { return qel_ptp_enable_phy_timer(&Hw()); }), 0);
    EXPECT_EQ(Phy(QEL_PTP_PHY_TMR_ENA(1)), 1u);
    EXPECT_EQ(Phy(QEL_PTP_PHY_TMR_ENA(0)), 0u);

    std::uint64_t value = 0;
    // Model 1 keeps a timestamp as two full 32-bit halves, so the 64-bit capture must come back
    // unchanged.
    Ptp().SetCapture(1, 5, 0x0123456789ABCDEFull);
    EXPECT_EQ(Phy(QEL_PTP_PHY_TSTAMP(1, 5)), 0x89ABCDEFu);
    ASSERT_EQ(Run([&] { return qel_ptp_read_phy_tstamp(&Hw(), 1, 5, &value); }), 0);
    EXPECT_EQ(value, 0x0123456789ABCDEFull);

    UseModel(2);
    // Index 3 of quad 1. The result is the high word shifted up by 8 with the low byte below it:
    // 0x12345678 and 0x9A give 0x123456789A, and the 0xFFFFFF above that byte must not leak in.
    Ptp().PokePhy(2, 0x114A00 + 8 * 3, 0xFFFFFF9A);  // only bits 7:0 count
    Ptp().PokePhy(2, 0x114A04 + 8 * 3, 0x12345678);
    ASSERT_EQ(Run([&] { return qel_ptp_read_phy_tstamp(&Hw(), 1, 3, &value); }), 0);
    EXPECT_EQ(value, 0x123456789Aull);
    ASSERT_EQ(Run([&] { return qel_ptp_enable_phy_timer(&Hw()); }), 0);  // nothing to enable

    value = 5;
    Log().clear();
    // Only quads 0 and 1 exist, so quad 2 is refused before a message is sent and before the
    // result is touched.
    EXPECT_EQ(Run([&] { return qel_ptp_read_phy_tstamp(&Hw(), 2, 3, &value); }), QEL_ERR_PARAM);
    EXPECT_EQ(value, 5u);
    EXPECT_TRUE(Log().empty());
}

// ---------------------------------------------------------------- semaphore

TEST_F(PtpTest, SemaphoreIsBoundedAndReleasedByItsHolder)
{
    Hw().pf_id = 2;
    ASSERT_TRUE(Run([&] { return int(qel_ptp_sem_acquire(&Hw())); }));
    EXPECT_EQ(Ptp().SemaphoreHolder(), 2u);
    ASSERT_TRUE(Run([&] { return int(qel_ptp_sem_acquire(&Hw())); }));  // the holder reads it free
    // One release is enough after two acquisitions: the semaphore records a holder, not a count.
    OnThread([&] { qel_ptp_sem_release(&Hw()); });
    EXPECT_FALSE(Ptp().SemaphoreHolder().has_value());

    // Another PF holds it: five busy reads, a wait after each, then false.
    ASSERT_EQ(Ptp().ReadSemaphore(6), 0u);
    const sim::VTime start = sim::Now();
    EXPECT_FALSE(Run([&] { return int(qel_ptp_sem_acquire(&Hw())); }));
    // Five busy reads with 10 ms after each, the last included, make 50 ms.
    EXPECT_EQ(sim::Now() - start, 50 * sim::kNsPerMs);
    EXPECT_EQ(Ptp().SemaphoreHolder(), 6u);
    OnThread([&] { qel_ptp_sem_release(&Hw()); });  // not the holder: nothing happens
    EXPECT_EQ(Ptp().SemaphoreHolder(), 6u);

    // Given back after 25 ms: the fourth read takes it.
    dev->Events().After(25 * sim::kNsPerMs, "release", [&] { Ptp().WriteSemaphore(6, 0); });
    const sim::VTime again = sim::Now();
    EXPECT_TRUE(Run([&] { return int(qel_ptp_sem_acquire(&Hw())); }));
    // Reads at 0, 10 and 20 ms find it busy, the release comes at 25 ms, and the read at 30 ms
    // succeeds.
    EXPECT_EQ(sim::Now() - again, 30 * sim::kNsPerMs);
    EXPECT_EQ(Ptp().SemaphoreHolder(), 2u);

    // A gone device reads all ones: never taken.
    Ptp().WriteSemaphore(2, 0);
    // The semaphore was freed just before, so the refusal can only come from the device being
    // gone, not from another holder.
    pfs[0]->state = 0;
    EXPECT_FALSE(Run([&] { return int(qel_ptp_sem_acquire(&Hw())); }));
    pfs[0]->state = kRunning;
}

// ---------------------------------------------------------------- failures

TEST_F(PtpTest, AFailedSidebandAccessTriggersNothing)
{
    struct Case {
        const char* name;
        std::uint32_t model;
        std::uint32_t address;  // the access that fails
        FaultAction action;
        int expected;
        std::function<int(qel_hw*)> call;
    };
    // The trace checked after the loop is only recorded with this debug bit set and tracing
    // enabled.
    Hw().debug_mask = 1ull << QEL_DBG_PTP;
    pfs[0]->os.trace_enabled = 1;
    // Several failures are placed late in a sequence, such as port 5's receive command or port 7's
    // shadow time. Earlier ports are then already prepared, and the trigger must still be held
    // back.
    const std::vector<Case> cases = {
        {"model 1 command read", 1, QEL_PTP_PHY_TMR_CMD, FaultAction::Fail(), QEL_ERR_AQ_ERROR,
         [](qel_hw* hw) { return qel_ptp_tmr_cmd(hw, QEL_PTP_INIT_TIME); }},
        {"model 1 shadow time", 1, QEL_PTP_PHY_SHTIME_L(0), FaultAction::WithStatus(2), QEL_ERR_AQ_ERROR,
         [](qel_hw* hw) { return qel_ptp_init_time(hw, 1234); }},
        {"model 1 increment high", 1, QEL_PTP_PHY_SHINC_H(0), FaultAction::Fail(), QEL_ERR_AQ_ERROR,
         [](qel_hw* hw) { return qel_ptp_write_incval(hw, kNominalIncrement); }},
        {"model 2 port 5 receive command", 2, PortAddress(5, QEL_PTP_PORT_CMD_RX), FaultAction::Fail(),
         QEL_ERR_AQ_ERROR, [](qel_hw* hw) { return qel_ptp_tmr_cmd(hw, QEL_PTP_INIT_INCVAL); }},
        {"model 2 port 7 shadow time", 2, PortAddress(7, QEL_PTP_PORT_SHTIME_RX + 4), FaultAction::Fail(),
         QEL_ERR_AQ_ERROR, [](qel_hw* hw) { return qel_ptp_adj_time(hw, -3); }},
        {"model 2 port 0 increment", 2, PortAddress(0, QEL_PTP_PORT_INCVAL + 4), FaultAction::Fail(), QEL_ERR_AQ_ERROR,
         [](qel_hw* hw) { return qel_ptp_write_incval(hw, kNominalIncrement); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseModel(c.model);
        const std::string site = device::fw::SidebandRegisterFault(2, c.address);
        // The fault stays in force from the first access on, so a retry or a later access to the
        // same register would fail again and raise the count checked below.
        Faults().FailFrom(site, 1, c.action);
        const std::size_t triggers = Triggers();
        EXPECT_EQ(Run([&] { return c.call(&Hw()); }), c.expected);
        EXPECT_EQ(Triggers(), triggers);
        EXPECT_EQ(Faults().Failures(site), 1u);  // the first failure ends the operation
        // Without this the fault would carry over into later cases that use the same register.
        Faults().Clear(site);
    }
    EXPECT_FALSE(TracesWith("not prepared in the PHYs").empty());

    // The whole command failing, timing out.
    UseModel(1);
    // This fault hits the firmware command itself, whatever register it addresses, unlike the
    // single-register faults above.
    Faults().FailNext(device::faults::FirmwareOpcode(kSidebandOpcode), 1, FaultAction::Fail());
    EXPECT_EQ(Run([&] { return qel_ptp_init_time(&Hw(), 1); }), QEL_ERR_AQ_ERROR);
    // Shortened so that the unanswered command gives up soon. A timeout must keep its own error
    // code and not be folded into the general one.
    Hw().adminq.cmd_timeout = 20;
    Faults().FailNext(device::faults::FirmwareOpcode(kSidebandOpcode), 1, FaultAction::Timeout());
    std::uint32_t v = 0;
    EXPECT_EQ(Run([&] { return qel_ptp_phy_read(&Hw(), QEL_PTP_PHY_TMR_CMD, &v); }), QEL_ERR_AQ_TIMEOUT);
}

TEST_F(PtpTest, AReadAnswerWithoutItsDataIsNoAnswer)
{
    // The firmware completes the read but returns fewer bytes than reach the
    // data: the message's own bytes 4-7 (byte enables, function, address)
    // must not be taken for the register's value.
    std::uint16_t returned = 0;
    // The length is captured by reference, so the loop can change it without installing a new
    // handler. Only byte 4 is overwritten, and the rest of the buffer is still the request.
    Fw().SetHandler(QueueKind::Admin, kSidebandOpcode, [&](Firmware&, Command& c) {
        c.buffer[4] = 0xEE;
        c.dataLength = returned;
    });
    // The data ends at byte 8. A length of 7 covers part of it and must be refused just like 0 or
    // 4.
    for (std::uint16_t n : {0, 4, 7}) {
        SCOPED_TRACE(n);
        returned = n;
        std::uint32_t v = 0xDEAD;
        EXPECT_EQ(Run([&] { return qel_ptp_phy_read(&Hw(), QEL_PTP_PHY_TMR_CMD, &v); }), QEL_ERR_AQ_ERROR);
        EXPECT_EQ(v, 0xDEADu);
    }
    const std::size_t triggers = Triggers();
    // The length is still 7. The command register's old value is needed to build the new one, so
    // its failed read has to stop the command before the trigger.
    EXPECT_EQ(Run([&] { return qel_ptp_tmr_cmd(&Hw(), QEL_PTP_INIT_TIME); }), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(Triggers(), triggers);
    returned = 8;
    std::uint32_t v = 0;
    EXPECT_EQ(Run([&] { return qel_ptp_phy_read(&Hw(), QEL_PTP_PHY_TMR_CMD, &v); }), 0);
    // Only the low byte is compared, since the handler set only byte 4. The bytes above it come
    // from the request.
    EXPECT_EQ(v & 0xFF, 0xEEu);
}

}  // namespace
}  // namespace hwtest
