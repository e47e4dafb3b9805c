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
#include "FuzzFlags.h"
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "HardwareLayer/qel_dcb.h"
#include "HardwareLayer/qel_hw.h"

namespace {

using device::fw::Command;
using device::fw::Firmware;
using device::fw::QueueKind;
using fuzzsupport::FuzzAnswer;

#define CHECK(cond) FUZZ_CHECK("cee_answer", cond, #cond)

fuzzsupport::PortWorld* g = nullptr;
FuzzAnswer g_cee;
FuzzAnswer g_mib;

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

void CheckInTables(const qel_dcb_config& cfg)
{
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
    g = new fuzzsupport::PortWorld("cee_answer");
    g->Build();
    g->BindPort();
    CHECK(g->StartControlQueues(4, 4096, 50) == QEL_SUCCESS);
    g->fw->SetHandler(QueueKind::Admin, QEL_AQC_GET_CEE_DCB_CFG,
                      [](Firmware&, Command& c) { fuzzsupport::AnswerWith(g_cee, c); });
    g->fw->SetHandler(QueueKind::Admin, QEL_AQC_LLDP_GET_MIB,
                      [](Firmware&, Command& c) { fuzzsupport::AnswerWith(g_mib, c); });
    g->MarkLive();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fuzzsupport::SplitInput<96> input(data, size);
    g_cee = FuzzAnswer{};
    std::memcpy(g_cee.desc, input.header, 32);
    g_cee.data = input.header + 32;
    g_cee.size = QEL_CEE_DCB_CFG_SIZE;
    g_mib = FuzzAnswer{};
    std::memcpy(g_mib.desc, input.header + 64, 32);
    g_mib.data = input.rest;
    g_mib.size = input.restSize;

    // Configurations in range before, as a brought-up port has them.
    qel_port_info& pi = g->port;
    for (qel_dcb_config* cfg : {&pi.local_dcbx_cfg, &pi.desired_dcbx_cfg, &pi.remote_dcbx_cfg}) {
        std::memset(cfg, 0, sizeof *cfg);
        cfg->app_mode = input.header[32 + 31] & 1u;
    }
    int ret = -999;
    g->Run([&] { ret = qel_get_dcb_cfg(&pi); });
    CHECK(KnownCode(ret));
    CHECK(g_cee.runs == 1);
    CheckInTables(pi.local_dcbx_cfg);
    CheckInTables(pi.desired_dcbx_cfg);
    CheckInTables(pi.remote_dcbx_cfg);
    CHECK(!g->Leaked());
    return 0;
}
