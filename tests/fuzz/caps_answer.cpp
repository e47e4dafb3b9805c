// Fuzz target: the firmware's answers to the two capability lists (0x000B
// the device's, 0x000A the function's), as qel_get_caps reads and parses
// them into the device and function records. One simulated controller with
// its firmware is built per process, its control queues once; every input
// has the two list commands answered with fuzzed descriptors and element
// bytes and runs qel_get_caps on a thread of the simulation with a bound of
// virtual time. The list buffers are pool allocations of exactly 4096 bytes,
// so the address sanitizer catches a parse past them; qel_get_caps must
// return one of its codes, leave a record alone when its list failed, skip
// the function list after a failed device list, keep every bounded field in
// its range, apply the port limits, and leak nothing.
//
// Input: [32-byte 0x000B answer descriptor] [32-byte 0x000A answer
//        descriptor] [split lo] [split hi] [device list bytes (split of
//        them)] [function list bytes...]
#include "FirmwareFuzzWorld.h"
#include "FuzzFlags.h"
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "HardwareLayer/qel_caps.h"
#include "HardwareLayer/qel_hw.h"

namespace {

using device::fw::Command;
using device::fw::Firmware;
using device::fw::QueueKind;
using fuzzsupport::FuzzAnswer;

constexpr std::uint32_t kPolls = 50;

#define CHECK(cond) FUZZ_CHECK("caps_answer", cond, #cond)

fuzzsupport::FirmwareWorld* g = nullptr;
FuzzAnswer g_dev;
FuzzAnswer g_func;

bool KnownCode(int ret)
{
    switch (ret) {
    case QEL_SUCCESS:
    case QEL_ERR_PARAM:
    case QEL_ERR_NO_MEMORY:
    case QEL_ERR_IN_USE:
    case QEL_ERR_AQ_ERROR:
    case QEL_ERR_AQ_TIMEOUT:
    case QEL_ERR_AQ_FULL:
    case QEL_ERR_AQ_NOT_INIT:
    case QEL_ERR_AQ_FW_CRITICAL:
        return true;
    default:
        return false;
    }
}

void CheckRanges(const qel_hw_common_caps& c, std::uint32_t functions)
{
    CHECK(c.led_pin_num <= QEL_CAPS_LED_PINS);
    CHECK(c.sdp_pin_num <= QEL_CAPS_SDP_PINS);
    CHECK(c.sriov <= 1 && c.dcb <= 1 && c.rdma <= 1 && c.ieee_1588 <= 1);
    if (functions > 4) {
        CHECK(c.max_tc == 4);
        CHECK(c.rdma == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzzsupport::AddDefaultFlags(argc, argv);
    g = new fuzzsupport::FirmwareWorld("caps_answer");
    g->Build();
    CHECK(g->StartControlQueues(4, 4096, kPolls) == QEL_SUCCESS);
    g->fw->SetHandler(QueueKind::Admin, QEL_AQC_LIST_DEV_CAPS,
                      [](Firmware&, Command& c) { fuzzsupport::AnswerWith(g_dev, c); });
    g->fw->SetHandler(QueueKind::Admin, QEL_AQC_LIST_FUNC_CAPS,
                      [](Firmware&, Command& c) { fuzzsupport::AnswerWith(g_func, c); });
    g->MarkLive();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t kHeader = 32 + 32 + 2;
    const fuzzsupport::SplitInput<kHeader> input(data, size);
    const std::uint8_t* header = input.header;
    const std::uint8_t* rest = input.rest;
    const std::size_t restSize = input.restSize;
    const std::size_t split = std::size_t(header[64] | (header[65] << 8)) % (restSize + 1);
    qel_hw& hw = g->hw;

    g_dev = FuzzAnswer{};
    g_func = FuzzAnswer{};
    std::memcpy(g_dev.desc, header, 32);
    std::memcpy(g_func.desc, header + 32, 32);
    g_dev.data = rest;
    g_dev.size = split;
    g_func.data = restSize > split ? rest + split : nullptr;
    g_func.size = restSize - split;
    qel_ctrlq_desc devAnswer;
    std::memcpy(&devAnswer, g_dev.desc, sizeof(devAnswer));
    const bool devClean = (devAnswer.retval & 0xFFu) == 0 && devAnswer.datalen <= QEL_CAPS_BUF_LEN;

    // Records that a failed list must leave as they were.
    std::memset(&hw.dev_caps, 0x5A, sizeof(hw.dev_caps));
    std::memset(&hw.func_caps, 0x3C, sizeof(hw.func_caps));
    const qel_hw_dev_caps devBefore = hw.dev_caps;
    const qel_hw_func_caps funcBefore = hw.func_caps;

    int ret = -999;
    g->Run([&] { ret = qel_get_caps(&hw); });
    CHECK(KnownCode(ret));
    if (!devClean || g_dev.runs != 1) {
        CHECK(ret != QEL_SUCCESS);
        CHECK(g_func.runs == 0);
        CHECK(std::memcmp(&hw.dev_caps, &devBefore, sizeof(devBefore)) == 0);
    } else {
        CheckRanges(hw.dev_caps.common_cap, hw.dev_caps.num_functions);
    }
    if (ret != QEL_SUCCESS) {
        CHECK(std::memcmp(&hw.func_caps, &funcBefore, sizeof(funcBefore)) == 0);
    } else {
        CHECK(g_func.runs == 1);
        CheckRanges(hw.func_caps.common_cap, hw.dev_caps.num_functions);
        CHECK(hw.func_caps.guaranteed_vsi <= QEL_CAPS_DEVICE_VSI);
        CHECK(hw.func_caps.ptp.time_ref < QEL_CAPS_TIME_REF_COUNT);
        CHECK(hw.dev_caps.num_functions <= 32);
    }
    CHECK(!g->Leaked());
    return 0;
}
