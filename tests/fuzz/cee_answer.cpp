// Fuzz target: the firmware's CEE operational configuration (0x0A07) and
// the MIBs read with it, as qel_get_dcb_cfg turns them into the port's
// local, desired and remote configurations. The CEE query and the MIB reads
// are answered with fuzzed descriptors and bytes (the CEE answer's return
// value decides between CEE and IEEE); afterwards every priority of every
// configuration must map to a traffic class inside the 8-entry tables, every
// APP count stay within the table, and nothing leak.
//
// Input: [32-byte 0x0A07 answer descriptor] [32-byte CEE answer]
//        [32-byte 0x0A00 answer descriptor] [MIB bytes...]
#include "FirmwareFuzzWorld.h"
#include "FuzzDcbChecks.h"
#include "FuzzReturnCodes.h"
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "HardwareLayer/qel_dcb.h"
#include "HardwareLayer/qel_hw.h"

namespace {

using fuzzsupport::FuzzAnswer;

#define CHECK(cond) FUZZ_CHECK("cee_answer", cond, #cond)

fuzzsupport::PortWorld* g = nullptr;
FuzzAnswer g_cee;
FuzzAnswer g_mib;

// The codes its functions return besides the admin queue's own.
constexpr int kOwnCodes[] = {QEL_ERR_CFG, QEL_ERR_NO_MEMORY, QEL_ERR_IN_USE, QEL_ERR_BAD_SIZE};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g = fuzzsupport::StartWorld<fuzzsupport::PortWorld>(argc, argv, "cee_answer", 4, 4096);
    g->AnswerFrom(QEL_AQC_GET_CEE_DCB_CFG, g_cee);
    g->AnswerFrom(QEL_AQC_LLDP_GET_MIB, g_mib);
    g->MarkLive();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fuzzsupport::SplitInput<96> input(data, size);
    g_cee.Set(input.header, input.header + 32, QEL_CEE_DCB_CFG_SIZE);
    g_mib.Set(input.header + 64, input.rest, input.restSize);

    // Configurations in range before, as a brought-up port has them.
    qel_port_info& pi = g->port;
    for (qel_dcb_config* cfg : {&pi.local_dcbx_cfg, &pi.desired_dcbx_cfg, &pi.remote_dcbx_cfg}) {
        std::memset(cfg, 0, sizeof *cfg);
        cfg->app_mode = input.header[32 + 31] & 1u;
    }
    int ret = -999;
    g->Run([&] { ret = qel_get_dcb_cfg(&pi); });
    CHECK(fuzzsupport::KnownCode(ret, kOwnCodes));
    CHECK(g_cee.runs == 1);
    for (const qel_dcb_config* cfg : {&pi.local_dcbx_cfg, &pi.desired_dcbx_cfg, &pi.remote_dcbx_cfg}) {
        fuzzsupport::CheckDcbInTables("cee_answer", *cfg);
    }
    CHECK(!g->Leaked());
    return 0;
}
