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
#include "FuzzReturnCodes.h"
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "HardwareLayer/qel_caps.h"
#include "HardwareLayer/qel_hw.h"

namespace {

using fuzzsupport::FuzzAnswer;

#define CHECK(cond) FUZZ_CHECK("caps_answer", cond, #cond)

fuzzsupport::FirmwareWorld* g = nullptr;
FuzzAnswer g_dev;
FuzzAnswer g_func;

// The codes its functions return besides the admin queue's own.
constexpr int kOwnCodes[] = {QEL_ERR_PARAM, QEL_ERR_NO_MEMORY, QEL_ERR_IN_USE};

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
    g = fuzzsupport::StartWorld<fuzzsupport::FirmwareWorld>(argc, argv, "caps_answer", 4, 4096);
    g->AnswerFrom(QEL_AQC_LIST_DEV_CAPS, g_dev);
    g->AnswerFrom(QEL_AQC_LIST_FUNC_CAPS, g_func);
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

    g_dev.Set(header);
    g_func.Set(header + 32);
    fuzzsupport::ShareBytes(g_dev, g_func, rest, restSize, split);
    const bool devClean = !g_dev.Fails() && g_dev.Descriptor().datalen <= QEL_CAPS_BUF_LEN;

    // Records that a failed list must leave as they were.
    std::memset(&hw.dev_caps, 0x5A, sizeof(hw.dev_caps));
    std::memset(&hw.func_caps, 0x3C, sizeof(hw.func_caps));
    const qel_hw_dev_caps devBefore = hw.dev_caps;
    const qel_hw_func_caps funcBefore = hw.func_caps;

    int ret = -999;
    g->Run([&] { ret = qel_get_caps(&hw); });
    CHECK(fuzzsupport::KnownCode(ret, kOwnCodes));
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
