// Fuzz target: the firmware's answers the VLAN-mode code reads: the
// get-VLAN-mode answer (0x020D, 100 bytes) and the upload of the parser
// metadata-init section (0x0C41), as the read-back of the mode, the
// package's support test and the choice of the mode take them. One
// simulated controller with its firmware is built per process, its control
// queues once; the two handlers answer with the fuzzed descriptors and
// bytes, the port parameters and the set command with the firmware model.
// The functions must give one of their codes, read the mode as a flag,
// report no failed answer as support, and leak nothing.
//
// Input: [function] [32-byte 0x020D answer descriptor] [32-byte 0x0C41
//        answer descriptor] [0x020D answer bytes, 100] [0x0C41 answer bytes...]
//   function % 3: 0 read-back of the mode, 1 the package's support test,
//   2 the choice of the mode.
#include "FirmwareFuzzWorld.h"
#include "FuzzFlags.h"
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "HardwareLayer/qel_hw.h"
#include "HardwareLayer/qel_pkg.h"
#include "HardwareLayer/qel_vlan_mode.h"

namespace {

using device::fw::Command;
using device::fw::Firmware;
using device::fw::QueueKind;
using fuzzsupport::FuzzAnswer;

constexpr std::uint32_t kPolls = 50;

#define CHECK(cond) FUZZ_CHECK("vlan_mode_answer", cond, #cond)

using World = fuzzsupport::PortWorld;

World* g = nullptr;
FuzzAnswer g_mode;
FuzzAnswer g_upload;

bool KnownCode(int ret)
{
    switch (ret) {
    case QEL_SUCCESS:
    case QEL_ERR_PARAM:
    case QEL_ERR_NO_MEMORY:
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
    g = new World("vlan_mode_answer");
    g->Build();
    CHECK(g->StartControlQueues(4, 4096, kPolls) == QEL_SUCCESS);
    g->BindPort();
    g->fw->SetHandler(QueueKind::Admin, QEL_AQC_OPC_GET_VLAN_MODE,
                      [](Firmware&, Command& c) { fuzzsupport::AnswerWith(g_mode, c); });
    g->fw->SetHandler(QueueKind::Admin, QEL_AQC_OPC_UPLOAD_SECTION,
                      [](Firmware&, Command& c) { fuzzsupport::AnswerWith(g_upload, c); });
    g->MarkLive();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t kHeader = 1 + 32 + 32;
    const fuzzsupport::SplitInput<kHeader> input(data, size);
    const std::uint8_t* header = input.header;
    const std::uint8_t* rest = input.rest;
    const std::size_t restSize = input.restSize;
    World& w = *g;
    qel_hw& hw = w.hw;

    const unsigned function = header[0] % 3u;
    g_mode = FuzzAnswer{};
    g_upload = FuzzAnswer{};
    std::memcpy(g_mode.desc, header + 1, 32);
    std::memcpy(g_upload.desc, header + 33, 32);
    g_mode.data = rest;
    g_mode.size = restSize < QEL_VLAN_MODE_BUF_SIZE ? restSize : QEL_VLAN_MODE_BUF_SIZE;
    g_upload.data = restSize > QEL_VLAN_MODE_BUF_SIZE ? rest + QEL_VLAN_MODE_BUF_SIZE : nullptr;
    g_upload.size = restSize > QEL_VLAN_MODE_BUF_SIZE ? restSize - QEL_VLAN_MODE_BUF_SIZE : 0;
    qel_ctrlq_desc modeAnswer;
    std::memcpy(&modeAnswer, g_mode.desc, sizeof(modeAnswer));
    qel_ctrlq_desc uploadAnswer;
    std::memcpy(&uploadAnswer, g_upload.desc, sizeof(uploadAnswer));
    // A command fails by its return value (the engine's rule).
    const bool modeFailed = (modeAnswer.retval & 0xFFu) != 0;
    const bool uploadFailed = (uploadAnswer.retval & 0xFFu) != 0;

    switch (function) {
    case 0:
        hw.dvm_ena = 7;
        w.Run([&] { qel_refresh_vlan_mode_state(&hw); });
        CHECK(hw.dvm_ena <= 1);
        CHECK(!modeFailed || hw.dvm_ena == 0);
        CHECK(g_mode.runs == 1);
        break;
    case 1: {
        bool supported = true;
        w.Run([&] { supported = qel_pkg_supports_double_vlan(&hw); });
        CHECK(!uploadFailed || !supported);
        CHECK(g_upload.runs == 1);
        break;
    }
    default: {
        int ret = -999;
        w.Run([&] { ret = qel_choose_vlan_mode(&hw); });
        CHECK(KnownCode(ret));
        CHECK(!uploadFailed || (ret == QEL_SUCCESS && g_mode.runs == 0));
        break;
    }
    }
    CHECK(!w.Leaked());
    return 0;
}
