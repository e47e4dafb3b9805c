// Fuzz target: the firmware's answers to the PHY capability query (0x0600),
// the link status query (0x0607) and the topology lookup (0x06E0), as the
// PHY and link functions of the hardware layer read them into the port
// record and into a PHY configuration. One simulated controller with its
// firmware is built per process, its control queues once; every input has
// firmware handlers answer with the fuzzed descriptors and buffers and runs
// one driver function on a thread of the simulation with a bound of virtual
// time. The capability answer buffer is an allocation of exactly 560 bytes,
// so the address sanitizer catches any access past it; the functions must
// return one of their codes, report no failure as success, leave the port
// record and the configuration as they were when the query failed, keep
// every derived field in its range, and leak nothing.
//
// Input: [function] [report mode] [mode arg] [32-byte 0x0600 answer
//        descriptor] [32-byte 0x0607 answer descriptor] [1-byte 0x06E0
//        return value] [0x0600 answer bytes, 560] [0x0607 answer bytes...]
//   function % 6: 0 capability query (report mode as given), 1 link status
//     query (mode arg bit 0: events on), 2 link refresh (status, then the
//     module from a capability query), 3 link status of a stale port,
//     4 FEC of a configuration (mode arg % 5), 5 pause of a configuration
//     (mode arg % 6).
#include "FirmwareFuzzWorld.h"
#include "FuzzReturnCodes.h"
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "HardwareLayer/qel_hw.h"
#include "HardwareLayer/qel_phy.h"

namespace {

using device::fw::Command;
using device::fw::Firmware;
using device::fw::QueueKind;
using fuzzsupport::FuzzAnswer;

#define CHECK(cond) FUZZ_CHECK("phy_answer", cond, #cond)

using World = fuzzsupport::PortWorld;

World* g = nullptr;

FuzzAnswer g_caps;
FuzzAnswer g_status;
std::uint8_t g_topoStatus = 0;

// The codes its functions return besides the admin queue's own.
constexpr int kOwnCodes[] = {QEL_ERR_PARAM, QEL_ERR_NOT_SUPPORTED, QEL_ERR_MISSING, QEL_ERR_BAD_SIZE,
                              QEL_ERR_NO_MEMORY, QEL_ERR_IN_USE};

void CheckPortRanges(const qel_port_info& p)
{
    CHECK(p.media_type <= QEL_MEDIA_AUI);
    CHECK(p.fc_mode <= QEL_FC_FULL);
    CHECK(p.link_info.lse_enabled <= 1);
    CHECK(p.link_info.cfg_low <= 7);
    CHECK(p.link_info.cfg_high <= 31);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g = fuzzsupport::StartWorld<World>(argc, argv, "phy_answer", 4, 1024);
    g->AnswerFrom(QEL_AQC_GET_PHY_CAPS, g_caps);
    g->AnswerFrom(QEL_AQC_GET_LINK_STATUS, g_status);
    g->fw->SetHandler(QueueKind::Admin, QEL_AQC_GET_LINK_TOPO, [](Firmware&, Command& c) {
        c.desc.SetParam16(4, 0x0100);
        c.returnValue = g_topoStatus;
    });
    g->MarkLive();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t kHeader = 3 + 32 + 32 + 1;
    constexpr std::size_t kCapsBytes = QEL_PHY_CAPS_LEN;
    const fuzzsupport::SplitInput<kHeader> input(data, size);
    const std::uint8_t* header = input.header;
    const std::uint8_t* rest = input.rest;
    const std::size_t restSize = input.restSize;
    World& w = *g;
    qel_hw& hw = w.hw;
    qel_port_info& pi = w.port;

    const unsigned function = header[0] % 6u;
    const std::uint16_t reportMode = header[1];
    const std::uint8_t modeArg = header[2];
    g_caps.Set(header + 3);
    g_status.Set(header + 35);
    g_topoStatus = header[67];
    fuzzsupport::ShareBytes(g_caps, g_status, rest, restSize, kCapsBytes);
    const bool capsClean = !g_caps.Fails() && g_caps.Descriptor().datalen <= kCapsBytes;
    const bool statusClean = !g_status.Fails() && g_status.Descriptor().datalen <= QEL_LINK_STATUS_LEN;
    // The API version decides the report mode of the FEC query and whether
    // the default-configuration report may be asked for.
    hw.api_version.major = 1;
    hw.api_version.minor = static_cast<std::uint8_t>(5 + (modeArg >> 6));
    hw.api_version.patch = static_cast<std::uint8_t>((modeArg >> 3) & 7u);

    const qel_port_info before = pi;
    int ret = -999;
    switch (function) {
    case 0: {
        std::vector<std::uint8_t> answer(kCapsBytes, 0xA5);
        answer.shrink_to_fit();
        w.Run([&] { ret = qel_aq_query_phy_abilities(&pi, (modeArg & 1u) != 0, reportMode, answer.data(), NULL); });
        if (ret != QEL_SUCCESS) {
            CHECK(pi.phy_type_caps_low == before.phy_type_caps_low);
            CHECK(std::memcmp(pi.link_info.module_type, before.link_info.module_type, 3) == 0);
        } else {
            CHECK(capsClean && g_caps.runs == 1);
        }
        if ((reportMode & ~QEL_PHY_REPORT_MODE_BITS) != 0) {
            CHECK(ret == QEL_ERR_PARAM && g_caps.runs == 0);
        }
        break;
    }
    case 1:
        w.Run([&] { ret = qel_aq_query_link_status(&pi, (modeArg & 1u) != 0, NULL, NULL); });
        if (ret != QEL_SUCCESS) {
            CHECK(std::memcmp(&pi.link_info, &before.link_info, sizeof(pi.link_info)) == 0);
            CHECK(pi.media_type == before.media_type && pi.fc_mode == before.fc_mode);
        } else {
            CHECK(statusClean);
            CHECK(std::memcmp(&pi.link_info_old, &before.link_info, sizeof(pi.link_info)) == 0);
            CHECK(pi.get_link_info == 0);
        }
        break;
    case 2:
        w.Run([&] { ret = qel_update_link_info(&pi); });
        if (ret == QEL_SUCCESS) {
            CHECK(statusClean);
            CHECK((pi.link_info.link_status & QEL_MEDIA_AVAILABLE) == 0 || capsClean);
        }
        break;
    case 3: {
        pi.get_link_info = 1;
        bool up = (modeArg & 1u) != 0;
        w.Run([&] { ret = qel_get_link_status(&pi, &up); });
        CHECK(up == ((pi.link_info.link_status & QEL_LINK_UP) != 0));
        break;
    }
    case 4:
    case 5: {
        qel_phy_cfg cfg = {};
        cfg.caps = 0x5A;
        cfg.link_fec_opt = 0xC3;
        const qel_phy_cfg cfgBefore = cfg;
        if (function == 4) {
            w.Run([&] { ret = qel_set_phy_cfg_fec(&pi, &cfg, static_cast<qel_fec_mode>(modeArg % 5u)); });
        } else {
            w.Run([&] { ret = qel_set_phy_cfg_fc(&pi, &cfg, static_cast<qel_fc_mode>(modeArg % 6u)); });
        }
        if (ret != QEL_SUCCESS && g_caps.runs != 0 && !(function == 4 && modeArg % 5u == 4u && capsClean)) {
            CHECK(std::memcmp(&cfg, &cfgBefore, sizeof(cfg)) == 0);  // a failed query changes nothing
        }
        if (function == 5) {
            CHECK((cfg.caps & 0xFCu) == (cfgBefore.caps & 0xFCu));  // only the pause bits change
        }
        break;
    }
    default:
        break;
    }
    CHECK(fuzzsupport::KnownCode(ret, kOwnCodes));
    CheckPortRanges(pi);
    CHECK(!w.Leaked());
    return 0;
}
