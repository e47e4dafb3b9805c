// Fuzz target: the firmware's answers to sideband messages (0x0C00), as the
// PTP functions of the hardware layer take them: the return value, the
// number of bytes returned and the bytes of the message, read by the timer
// commands (read-modify-write of the PHY command registers), the loads and
// adjustments, the captured timestamps and the register reads of both PHY
// models. One simulated controller with its firmware is built per process,
// its control queues once; every input has the sideband handler answer
// message after message from fuzzed records (the device's own PHYs answer
// once the records are used up) and runs one driver function on a thread
// of the simulation with a bound of virtual time. A function must return
// one of its codes, trigger the timers only when it succeeded, hand back a
// read value only from an answer that returned the data bytes (and leave it
// as it was otherwise), and leak nothing.
//
// Input: [function] [model] [argument bytes, 10] then answer records of 18
//        bytes: [return value] [data length] [16 message bytes]
//   function % 8: 0 timer command (arg0 % 6), 1 load a time, 2 load an
//     increment value, 3 adjust, 4 adjust at a time, 5 captured timestamp
//     (block or quad arg0 % 3, index arg1), 6 port read (port arg0, offset
//     arg1-2) or quad read (arg3 bit 0), 7 a sideband read of its own.
//   model % 3: the PHY model of the driver (0 none) and, for 1 and 2, of
//     the device.
#include "FirmwareFuzzWorld.h"
#include "FuzzReturnCodes.h"
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "HardwareLayer/qel_hw.h"
#include "HardwareLayer/qel_ptp.h"
#include "HardwareLayer/qel_sideband.h"
#include "device/firmware/SidebandCommands.h"

namespace {

using device::fw::Command;
using device::fw::Firmware;
using device::fw::QueueKind;

constexpr std::size_t kRecord = 18;
constexpr std::size_t kArgs = 10;

#define CHECK(cond) FUZZ_CHECK("sideband_answer", cond, #cond)

using World = fuzzsupport::FirmwareWorld;

World* g = nullptr;
device::fw::SidebandModel* g_model = nullptr;

struct Answers {
    const std::uint8_t* records = nullptr;
    std::size_t count = 0;
    std::size_t used = 0;
    // Whether the last message was answered from a record, whether that
    // answer returned a read's data (success and at least 8 bytes), and those
    // bytes.
    bool lastFromRecord = false;
    bool lastCarriedData = false;
    std::uint32_t lastData = 0;
} g_answers;

// The codes its functions return besides the admin queue's own.
constexpr int kOwnCodes[] = {QEL_ERR_PARAM, QEL_ERR_NOT_SUPPORTED, QEL_ERR_MISSING};

void Answer(Firmware& fw, Command& c)
{
    if (g_answers.used >= g_answers.count) {
        g_answers.lastFromRecord = false;
        g_model->Message(fw, c);
        return;
    }
    const std::uint8_t* r = g_answers.records + kRecord * g_answers.used++;
    c.returnValue = r[0];
    c.dataLength = r[1];
    const std::size_t n = c.buffer.size() < 16 ? c.buffer.size() : 16;
    std::memcpy(c.buffer.data(), r + 2, n);
    g_answers.lastFromRecord = true;
    g_answers.lastCarriedData = r[0] == 0 && c.dataLength >= 8 && c.dataLength <= c.buffer.size();
    g_answers.lastData = std::uint32_t(r[6]) | (std::uint32_t(r[7]) << 8) | (std::uint32_t(r[8]) << 16) |
                         (std::uint32_t(r[9]) << 24);
}

std::uint64_t Le64(const std::uint8_t* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g = fuzzsupport::StartWorld<World>(argc, argv, "sideband_answer", 4, 512);
    g_model = device::fw::FindSidebandModel(*g->fw);
    CHECK(g_model != nullptr);
    g->fw->SetHandler(QueueKind::Admin, QEL_AQC_SIDEBAND_MSG, [](Firmware& fw, Command& c) { Answer(fw, c); });
    g->MarkLive();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fuzzsupport::SplitInput<2 + kArgs> input(data, size);
    const std::uint8_t* h = input.header;
    const std::uint8_t* arg = h + 2;
    World& w = *g;
    qel_hw& hw = w.hw;

    const unsigned function = h[0] % 8u;
    const std::uint32_t model = h[1] % 3u;
    hw.phy_model = model;
    if (model != 0) {
        g_model->Ptp().SetPhyModel(model);
    }
    hw.func_caps.ptp.tmr_index_owned = arg[9] & 1u;
    hw.func_caps.ptp.tmr_index_assoc = (arg[9] >> 1) & 1u;
    g_answers = Answers{};
    g_answers.records = input.rest;
    g_answers.count = input.restSize / kRecord;

    const std::size_t triggersBefore = g_model->Ptp().Triggers().size();
    int ret = -999;
    bool triggers = false;  // the function ends in the trigger when it succeeds
    std::uint32_t value32 = 0xA5A5A5A5u;
    std::uint64_t value64 = 0xA5A5A5A5A5A5A5A5ull;
    bool read32 = false;
    bool read64 = false;
    switch (function) {
    case 0:
        w.Run([&] { ret = qel_ptp_tmr_cmd(&hw, static_cast<qel_ptp_cmd>(arg[0] % 6u)); });
        triggers = true;
        if (arg[0] % 6u == 5u) {
            CHECK(ret == QEL_ERR_PARAM && g_answers.used == 0);
        }
        break;
    case 1:
        w.Run([&] { ret = qel_ptp_init_time(&hw, Le64(arg)); });
        triggers = true;
        break;
    case 2:
        w.Run([&] { ret = qel_ptp_write_incval(&hw, Le64(arg)); });
        triggers = true;
        break;
    case 3:
        w.Run([&] { ret = qel_ptp_adj_time(&hw, std::int32_t(Le64(arg))); });
        triggers = true;
        break;
    case 4:
        w.Run([&] { ret = qel_ptp_adj_time_at(&hw, Le64(arg), std::int32_t(arg[8] * 1000 - 128000)); });
        triggers = true;
        break;
    case 5:
        w.Run([&] { ret = qel_ptp_read_phy_tstamp(&hw, std::uint8_t(arg[0] % 3u), arg[1], &value64); });
        read64 = true;
        break;
    case 6: {
        const std::uint16_t offset = std::uint16_t(arg[1] | (arg[2] << 8));
        if (arg[3] & 1u) {
            w.Run([&] { ret = qel_ptp_quad_read(&hw, arg[0], offset, &value32); });
        } else {
            w.Run([&] { ret = qel_ptp_port_read(&hw, arg[0], offset, &value32); });
        }
        read32 = true;
        break;
    }
    default: {
        qel_sideband_rw_req req{arg[0], QEL_SB_OP_READ, std::uint16_t(arg[1] | (arg[2] << 8)),
                                std::uint32_t(arg[3] | (arg[4] << 8)), 0xA5A5A5A5u};
        w.Run([&] { ret = qel_sideband_rw_reg(&hw, &req, (arg[5] & 1u) != 0); });
        value32 = req.data;
        read32 = true;
        break;
    }
    }
    CHECK(fuzzsupport::KnownCode(ret, kOwnCodes));
    const std::size_t triggered = g_model->Ptp().Triggers().size() - triggersBefore;
    CHECK(triggered == ((triggers && ret == QEL_SUCCESS) ? 1u : 0u));
    if (read32) {
        if (ret == QEL_SUCCESS) {
            // A value from a record is the data bytes of an answer that returned them.
            if (g_answers.lastFromRecord) {
                CHECK(g_answers.lastCarriedData && value32 == g_answers.lastData);
            }
        } else {
            CHECK(value32 == 0xA5A5A5A5u);
        }
    }
    if (read64 && ret != QEL_SUCCESS) {
        CHECK(value64 == 0xA5A5A5A5A5A5A5A5ull);
    }
    if (model == 0) {
        CHECK(ret != QEL_SUCCESS || function == 6 || function == 7);
    }
    CHECK(!w.Leaked());
    return 0;
}
