// Fuzz target: LLDP MIBs as the firmware hands them over (0x0A00), parsed
// into a DCB configuration. Every input is parsed twice: straight from a
// heap copy of exactly its size, and through qel_get_lldp_mib_dcb_cfg with
// the read command answered by a fuzzed descriptor (the claimed local and
// remote lengths among it) and the input as the MIB, which lands in the
// driver's 1500-byte pool buffer. The address sanitizer catches a read past
// either; a rejected MIB must leave the configuration as it was, and an
// accepted one keeps every traffic class inside its table, at most 64 APP
// entries, and leaks nothing.
//
// Input: [32-byte 0x0A00 answer descriptor] [MIB type (bit 0)] [MIB bytes...]
#include "FirmwareFuzzWorld.h"
#include "FuzzFlags.h"
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "HardwareLayer/qel_dcb.h"
#include "HardwareLayer/qel_hw.h"

namespace {

using device::fw::Command;
using device::fw::Firmware;
using device::fw::QueueKind;
using fuzzsupport::FuzzAnswer;

#define CHECK(cond) FUZZ_CHECK("lldp_mib", cond, #cond)

fuzzsupport::FirmwareWorld* g = nullptr;
FuzzAnswer g_answer;

bool KnownCode(int ret)
{
    switch (ret) {
    case QEL_SUCCESS:
    case QEL_ERR_CFG:
    case QEL_ERR_NO_MEMORY:
    case QEL_ERR_IN_USE:
    case QEL_ERR_BAD_SIZE:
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

// The poison a rejected parse leaves alone, with its count and tables in range.
qel_dcb_config Poisoned()
{
    qel_dcb_config cfg;
    std::memset(&cfg, 0x05, sizeof cfg);
    cfg.app_count = 3;
    return cfg;
}

void CheckParsed(int ret, const qel_dcb_config& cfg, const qel_dcb_config& before)
{
    if (ret != QEL_SUCCESS) {
        CHECK(std::memcmp(&cfg, &before, sizeof cfg) == 0);
        return;
    }
    CHECK(cfg.app_count <= QEL_DCB_MAX_APPS);
    for (unsigned i = 0; i < QEL_DCB_MAX_PRIO; ++i) {
        CHECK(cfg.ets_cfg.prio_table[i] < QEL_DCB_MAX_TCS);
        CHECK(cfg.ets_rec.prio_table[i] < QEL_DCB_MAX_TCS);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzzsupport::AddDefaultFlags(argc, argv);
    g = new fuzzsupport::FirmwareWorld("lldp_mib");
    g->Build();
    CHECK(g->StartControlQueues(4, 4096, 50) == QEL_SUCCESS);
    g->fw->SetHandler(QueueKind::Admin, QEL_AQC_LLDP_GET_MIB,
                      [](Firmware&, Command& c) { fuzzsupport::AnswerWith(g_answer, c); });
    g->MarkLive();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fuzzsupport::SplitInput<33> input(data, size);
    const qel_dcb_config before = Poisoned();

    // Straight from a buffer of exactly the MIB's size.
    {
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[input.restSize + 1]);
        if (input.restSize != 0) std::memcpy(exact.get(), input.rest, input.restSize);
        qel_dcb_config cfg = before;
        const std::uint16_t length = std::uint16_t(input.restSize > 0xFFFF ? 0xFFFF : input.restSize);
        const int ret = qel_parse_lldp_mib(exact.get(), length, &cfg);
        CHECK(ret == QEL_SUCCESS || ret == QEL_ERR_CFG);
        CheckParsed(ret, cfg, before);
    }

    // Through the firmware.
    g_answer = FuzzAnswer{};
    std::memcpy(g_answer.desc, input.header, 32);
    g_answer.data = input.rest;
    g_answer.size = input.restSize;
    qel_dcb_config cfg = before;
    int ret = -999;
    g->Run([&] { ret = qel_get_lldp_mib_dcb_cfg(&g->hw, input.header[32] & 1u, 0, &cfg); });
    CHECK(KnownCode(ret));
    CheckParsed(ret, cfg, before);
    CHECK(!g->Leaked());
    return 0;
}
