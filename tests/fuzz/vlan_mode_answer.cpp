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
#include "FuzzReturnCodes.h"
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "HardwareLayer/qel_hw.h"
#include "HardwareLayer/qel_pkg.h"
#include "HardwareLayer/qel_vlan_mode.h"

namespace {

using fuzzsupport::FuzzAnswer;

#define CHECK(cond) FUZZ_CHECK("vlan_mode_answer", cond, #cond)

using World = fuzzsupport::PortWorld;

World* g = nullptr;
FuzzAnswer g_mode;
FuzzAnswer g_upload;

// The codes its functions return besides the admin queue's own.
constexpr int kOwnCodes[] = {QEL_ERR_PARAM, QEL_ERR_NO_MEMORY};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g = fuzzsupport::StartWorld<World>(argc, argv, "vlan_mode_answer", 4, 4096);
    g->AnswerFrom(QEL_AQC_OPC_GET_VLAN_MODE, g_mode);
    g->AnswerFrom(QEL_AQC_OPC_UPLOAD_SECTION, g_upload);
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
    g_mode.Set(header + 1);
    g_upload.Set(header + 33);
    fuzzsupport::ShareBytes(g_mode, g_upload, rest, restSize, QEL_VLAN_MODE_BUF_SIZE);
    // A command fails by its return value (the engine's rule).
    const bool modeFailed = g_mode.Fails();
    const bool uploadFailed = g_upload.Fails();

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
        CHECK(fuzzsupport::KnownCode(ret, kOwnCodes));
        CHECK(!uploadFailed || (ret == QEL_SUCCESS && g_mode.runs == 0));
        break;
    }
    }
    CHECK(!w.Leaked());
    return 0;
}
