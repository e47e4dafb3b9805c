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
#include "FuzzDcbChecks.h"
#include "FuzzReturnCodes.h"
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "HardwareLayer/qel_dcb.h"
#include "HardwareLayer/qel_hw.h"

namespace {

using fuzzsupport::FuzzAnswer;

#define CHECK(cond) FUZZ_CHECK("lldp_mib", cond, #cond)

fuzzsupport::FirmwareWorld* g = nullptr;
FuzzAnswer g_answer;

// The codes its functions return besides the admin queue's own.
constexpr int kOwnCodes[] = {QEL_ERR_CFG, QEL_ERR_NO_MEMORY, QEL_ERR_IN_USE, QEL_ERR_BAD_SIZE};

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
    fuzzsupport::CheckDcbInTables("lldp_mib", cfg);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g = fuzzsupport::StartWorld<fuzzsupport::FirmwareWorld>(argc, argv, "lldp_mib", 4, 4096);
    g->AnswerFrom(QEL_AQC_LLDP_GET_MIB, g_answer);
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
    g_answer.Set(input.header, input.rest, input.restSize);
    qel_dcb_config cfg = before;
    int ret = -999;
    g->Run([&] { ret = qel_get_lldp_mib_dcb_cfg(&g->hw, input.header[32] & 1u, 0, &cfg); });
    CHECK(fuzzsupport::KnownCode(ret, kOwnCodes));
    CheckParsed(ret, cfg, before);
    CHECK(!g->Leaked());
    return 0;
}
