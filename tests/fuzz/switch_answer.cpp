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
#include "FuzzFlags.h"
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "HardwareLayer/qel_hw.h"
#include "HardwareLayer/qel_switch.h"

namespace {

using device::fw::Command;
using device::fw::Firmware;
using device::fw::QueueKind;
using fuzzsupport::FuzzAnswer;

constexpr std::uint32_t kPolls = 50;

#define CHECK(cond) FUZZ_CHECK("switch_answer", cond, #cond)

using World = fuzzsupport::PortWorld;

World* g = nullptr;
FuzzAnswer g_cfg;
FuzzAnswer g_res;
FuzzAnswer g_vsi;

bool KnownCode(int ret)
{
    switch (ret) {
    case QEL_SUCCESS:
    case QEL_ERR_PARAM:
    case QEL_ERR_NO_MEMORY:
    case QEL_ERR_CFG:
    case QEL_ERR_OUT_OF_RANGE:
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzzsupport::AddDefaultFlags(argc, argv);
    g = new World("switch_answer");
    g->Build();
    CHECK(g->StartControlQueues(4, 2048, kPolls) == QEL_SUCCESS);
    g->BindPort();
    g->fw->SetHandler(QueueKind::Admin, QEL_AQC_GET_SW_CFG,
                      [](Firmware&, Command& c) { fuzzsupport::AnswerWith(g_cfg, c); });
    g->fw->SetHandler(QueueKind::Admin, QEL_AQC_GET_RES_ALLOC,
                      [](Firmware&, Command& c) { fuzzsupport::AnswerWith(g_res, c); });
    g->fw->SetHandler(QueueKind::Admin, QEL_AQC_GET_VSI,
                      [](Firmware&, Command& c) { fuzzsupport::AnswerWith(g_vsi, c); });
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
    for (FuzzAnswer* a : {&g_cfg, &g_res, &g_vsi}) *a = FuzzAnswer{};
    std::memcpy(g_cfg.desc, header + 1, 32);
    std::memcpy(g_res.desc, header + 33, 32);
    std::memcpy(g_vsi.desc, header + 65, 32);
    for (FuzzAnswer* a : {&g_cfg, &g_res, &g_vsi}) {
        a->data = rest;
        a->size = restSize;
    }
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
    CHECK(KnownCode(ret));
    CHECK(!w.Leaked());
    return 0;
}
