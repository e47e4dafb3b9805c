// Fuzz target: the firmware's answers to the switch configuration (0x0200),
// the resource-allocation table (0x0204) and the VSI query (0x0212), as the
// switch functions of the hardware layer read them into the port record and
// a VSI context. One simulated controller with its firmware is built per
// process, its control queues once; every input has firmware handlers
// answer with the fuzzed descriptors and buffers and runs one driver
// function on a thread of the simulation with a bound of virtual time. The
// resource table and the VSI properties are read into allocations of
// exactly their size, so the address sanitizer catches any access past
// them; the functions must return one of their codes, never count more
// entries than the buffer holds, end the paged walk, leave the VSI context
// as it was when the query failed, and leak nothing.
//
// Input: [function] [32-byte 0x0200 answer descriptor] [32-byte 0x0204
//        answer descriptor] [32-byte 0x0212 answer descriptor] [answer
//        bytes...] (the same bytes answer each command)
//   function % 3: 0 initial switch configuration, 1 resource table,
//     2 VSI query.
#include "FirmwareFuzzWorld.h"
#include "FuzzReturnCodes.h"
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "HardwareLayer/qel_hw.h"
#include "HardwareLayer/qel_switch.h"

namespace {

using fuzzsupport::FuzzAnswer;

#define CHECK(cond) FUZZ_CHECK("switch_answer", cond, #cond)

using World = fuzzsupport::PortWorld;

World* g = nullptr;
FuzzAnswer g_cfg;
FuzzAnswer g_res;
FuzzAnswer g_vsi;

// The codes its functions return besides the admin queue's own.
constexpr int kOwnCodes[] = {QEL_ERR_PARAM, QEL_ERR_NO_MEMORY, QEL_ERR_CFG, QEL_ERR_OUT_OF_RANGE};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g = fuzzsupport::StartWorld<World>(argc, argv, "switch_answer", 4, 2048);
    g->AnswerFrom(QEL_AQC_GET_SW_CFG, g_cfg);
    g->AnswerFrom(QEL_AQC_GET_RES_ALLOC, g_res);
    g->AnswerFrom(QEL_AQC_GET_VSI, g_vsi);
    g->MarkLive();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t kHeader = 1 + 3 * 32;
    const fuzzsupport::SplitInput<kHeader> input(data, size);
    const std::uint8_t* header = input.header;
    const std::uint8_t* rest = input.rest;
    const std::size_t restSize = input.restSize;
    World& w = *g;
    qel_hw& hw = w.hw;
    g_cfg.Set(header + 1, rest, restSize);
    g_res.Set(header + 33, rest, restSize);
    g_vsi.Set(header + 65, rest, restSize);
    int ret = -999;
    switch (header[0] % 3u) {
    case 0:
        w.port = qel_port_info{};
        w.port.hw = &hw;
        w.Run([&] { ret = qel_get_initial_sw_cfg(&hw); });
        CHECK(g_cfg.runs <= 0x10000);
        break;
    case 1: {
        std::vector<std::uint8_t> table(QEL_RES_ALLOC_MIN_BUF);
        table.shrink_to_fit();
        std::uint16_t entries = 0xFFFF;
        w.Run([&] { ret = qel_aq_get_res_alloc(&hw, &entries, table.data(), std::uint16_t(table.size())); });
        if (ret == QEL_SUCCESS) {
            CHECK(std::uint32_t(entries) * QEL_RES_ALLOC_ENTRY_SIZE <= table.size());
        }
        break;
    }
    default: {
        qel_vsi_ctx ctx{};
        ctx.vsi_number = 5;
        const qel_vsi_ctx before = ctx;
        w.Run([&] { ret = qel_aq_vsi_query(&hw, &ctx); });
        if (ret != QEL_SUCCESS) {
            CHECK(std::memcmp(&ctx, &before, sizeof(ctx)) == 0);
        } else {
            CHECK(ctx.vsi_number <= QEL_HW_VSI_NUM_MASK);
        }
        break;
    }
    }
    CHECK(fuzzsupport::KnownCode(ret, kOwnCodes));
    CHECK(!w.Leaked());
    return 0;
}
