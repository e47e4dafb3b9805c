// Fuzz target: the firmware's answer to a command, the outside input of the
// control-queue engine's send. One simulated controller with its firmware is
// built per process; every input sets the admin queue up afresh, has a
// firmware handler answer one command of the driver with the fuzzed
// descriptor and buffer bytes, and runs the driver's command function on a
// thread of the simulation with a bound of virtual time (a hang is a crash).
// Caller buffers are allocations of exactly their size, so the address
// sanitizer catches any access past them; the engine must return one of its
// codes, report no failure as success, leave the caller's buffer alone when
// the answer is refused or missing, and leak nothing.
//
// Input: [command] [mode] [size lo] [size hi] [extra] [32-byte answer
//        descriptor] [answer buffer bytes...]
//   command % 7: 0 firmware version, 1 resource request (extra bit 0: the
//     global configuration lock), 2 LLDP filter control (retried while busy),
//     3 MAC address read (size: the caller's buffer), 4 internal data (size),
//     5 resource allocation (size: the element count), 6 a raw send of the
//     engine (extra: caller flags, bit 0 no buffer, bit 1 a write-back record)
//   mode bits 0-2: 0-3 answer at once, 4 answer late (extra * 100 us),
//     5 never answer, 6 firmware critical error, 7 answer and then move the
//     send head to the value in extra, the firmware then wedged when that is
//     not where it stopped (a second command follows);
//   mode bit 3: debug traces of descriptors and buffers on.
#include "FirmwareFuzzWorld.h"
#include "FuzzReturnCodes.h"
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <wpp/wpp_trace.h>

#include "HardwareLayer/qel_common.h"
#include "HardwareLayer/qel_hw.h"
#include "OsalRoutines.h"
#include "device/Device.h"
#include "device/faults/DeviceFaults.h"
#include "device/firmware/ControlQueue.h"
#include "device/firmware/Firmware.h"
#include "memory/NdisSettings.h"
#include "memory/PoolState.h"
#include "memory/SharedMemoryState.h"
#include "sim/Memory.h"
#include "sim/Sim.h"
#include "sim/Sinks.h"

namespace {

using device::fw::Command;
using device::fw::Firmware;
using device::fw::QueueKind;

constexpr std::uint16_t kEntries = 8;
constexpr std::uint16_t kBufSize = 4096;
constexpr std::uint32_t kPolls = 20;  // head polls of a send: 2 ms instead of 1 s keeps time-outs cheap
constexpr std::uint16_t kRawOpcode = 0x0F31;

#define CHECK(cond) FUZZ_CHECK("ctrlq_answer", cond, #cond)

struct World : fuzzsupport::PortWorld {
    World() : PortWorld("ctrlq_answer") {}

    bool built = false;
    bool dirty = true;  // the last input left the queue in a state only a new set-up clears
    bool wedged = false;  // the last input's firmware stopped taking commands (mode 7)

    // Fresh control queues, as the adapter's bring-up leaves them.
    void Rebuild()
    {
        int ret = -999;
        Run([&] {
            if (built) {
                qel_shutdown_all_ctrlq(&hw);
            }
            if (wedged) {
                fw->Queue(0, QueueKind::Admin).SetStalled(false);  // the set-up's commands are answered
                wedged = false;
            }
            // Only the admin send ring carries the commands; the others stay small.
            for (qel_ctrlq_info* cq : {&hw.adminq, &hw.mailboxq, &hw.sbq}) {
                cq->sq_entries = cq->rq_entries = 2;
                cq->sq_buf_size = cq->rq_buf_size = 64;
            }
            hw.adminq.sq_entries = kEntries;
            hw.adminq.sq_buf_size = kBufSize;
            ret = qel_ctrlq_create_all(&hw);
        });
        CHECK(ret == QEL_SUCCESS);
        built = true;
        hw.adminq.cmd_timeout = kPolls;
    }
};

World* g = nullptr;

// What the firmware answers this time.
struct Answer : fuzzsupport::FuzzAnswer {
    bool pokeHead = false;    // move the send head after the answer
    std::uint32_t head = 0;
} g_answer;

void AnswerHandler(Firmware&, Command& c) { fuzzsupport::AnswerWith(g_answer, c); }

// The codes its functions return besides the admin queue's own.
constexpr int kOwnCodes[] = {QEL_ERR_PARAM, QEL_ERR_BAD_SIZE, QEL_ERR_NO_MEMORY, QEL_ERR_CFG, QEL_ERR_IN_USE,
                              QEL_ERR_RESET_ONGOING, QEL_ERR_BUF_TOO_SHORT, QEL_ERR_AQ_NO_WORK};

// A caller buffer of exactly `size` bytes with a recognisable fill.
struct CallerBuffer {
    explicit CallerBuffer(std::size_t size) : bytes(size, 0xA5), before(size, 0xA5) { bytes.shrink_to_fit(); }
    void* Data() { return bytes.empty() ? nullptr : bytes.data(); }
    bool Untouched() const { return bytes == before; }
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> before;
};

void CheckRing(const qel_ctrlq_ring& ring)
{
    if (ring.count != 0) {
        CHECK(ring.next_to_fill < ring.count);
        CHECK(ring.next_to_clean < ring.count);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g = fuzzsupport::NewWorld<World>(argc, argv);
    qel_hw& hw = g->hw;
    g->Run([&] { (void)qel_set_mac_type(&hw); });
    g->fw->OnCommand([](const device::fw::CommandRecord& record) {
        if (g_answer.pokeHead && record.answered != 0) {
            g_answer.pokeHead = false;
            auto& file = g->Fn().Registers();
            const std::uint32_t moved = g_answer.head & QEL_CTRLQ_HEAD_MASK;
            if (moved != file.Peek(QEL_ADMIN_SQ_HEAD)) {
                // A firmware that reports a head it never reached is wedged: it
                // takes no further command, or it would run its own write-backs
                // (whose addresses are the answer's, not the driver's) again.
                g->fw->Queue(0, QueueKind::Admin).SetStalled(true);
                g->wedged = true;
            }
            file.Poke(QEL_ADMIN_SQ_HEAD, moved);
        }
    });
    g->Rebuild();
    g->MarkLive();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A short input reads as if padded with zeros.
    const fuzzsupport::SplitInput<5 + 32> input(data, size);
    const std::uint8_t* const body = input.rest;
    const std::size_t bodySize = input.restSize;
    data = input.header;
    World& w = *g;
    qel_hw& hw = w.hw;
    const unsigned command = data[0] % 7u;
    const unsigned mode = data[1] & 7u;
    const bool traces = (data[1] & 8u) != 0;
    const std::uint16_t param = static_cast<std::uint16_t>(data[2] | (data[3] << 8));
    const std::uint8_t extra = data[4];

    // A working queue and firmware for every input: set up afresh after an
    // input that left a command unanswered or the ring broken (a set-up per
    // input would cost most of the time).
    device::DeviceFaults& faults = device::DeviceFaults::Of(w.machine);
    faults.ClearAll();
    w.fw->SetCriticalError(0, false);
    if (w.wedged) {
        // A wedged firmware stays so until the queues are set up again: the
        // set-up's queue shutdown times out instead of running the firmware's
        // own write-backs left behind the head it reported.
        w.fw->Queue(0, QueueKind::Admin).SetStalled(true);
    }
    device::fw::InstallCommonCommands(*w.fw);
    hw.debug_mask = 0;
    if (w.dirty) {
        w.Rebuild();
    }
    w.dirty = true;
    g_answer = Answer{};  // after the set-up, which may see a late answer of the last input
    w.fw->ClearLog();
    w.machine.State<sim::Sinks>().Clear();
    hw.debug_mask = traces ? ((1ull << QEL_DBG_AQ_MSG) | (1ull << QEL_DBG_AQ_DESC) | (1ull << QEL_DBG_AQ_DESC_BUF)) : 0;

    std::memcpy(g_answer.desc, data + 5, 32);
    g_answer.data = body;
    g_answer.size = bodySize;
    const qel_ctrlq_desc answer = g_answer.Descriptor();
    const std::uint16_t status = answer.retval & 0xFFu;

    static const std::uint16_t kOpcodes[] = {QEL_AQC_GET_VER,   QEL_AQC_REQ_RES,           QEL_AQC_LLDP_FILTER_CTRL,
                                             QEL_AQC_MAC_READ,  QEL_AQC_GET_INTERNAL_DATA, QEL_AQC_ALLOC_RES,
                                             kRawOpcode};
    const std::uint16_t opcode = kOpcodes[command];
    w.fw->SetHandler(QueueKind::Admin, opcode, AnswerHandler);
    const std::string site = device::faults::FirmwareOpcode(opcode);
    switch (mode) {
    case 4:
        faults.FailNext(site, 1, device::FaultAction::Late(sim::VTime(extra) * 100 * sim::kNsPerUs));
        break;
    case 5:
        faults.FailNext(site, 1, device::FaultAction::Timeout());
        break;
    case 6:
        w.fw->SetCriticalError(0, true);
        break;
    case 7:
        g_answer.pokeHead = true;
        g_answer.head = extra;
        break;
    default:
        break;
    }

    int ret = -999;
    bool bufferRefusable = false;  // a caller buffer the answer may fill
    std::unique_ptr<CallerBuffer> buf;
    switch (command) {
    case 0: {  // firmware version: nothing is stored from a refused answer
        const qel_fw_version fwBefore = hw.fw_version;
        const qel_api_version apiBefore = hw.api_version;
        w.Run([&] { ret = qel_aq_read_fw_version(&hw, NULL); });
        if (ret != QEL_SUCCESS) {
            CHECK(std::memcmp(&fwBefore, &hw.fw_version, sizeof(fwBefore)) == 0);
            CHECK(std::memcmp(&apiBefore, &hw.api_version, sizeof(apiBefore)) == 0);
        }
        break;
    }
    case 1: {  // resource request: a grant needs a clean answer
        const std::uint16_t res = (extra & 1u) != 0 ? QEL_RES_GLOBAL_CFG_LOCK : QEL_RES_NVM;
        std::uint32_t hold = 1000;
        w.Run([&] { ret = qel_aq_req_res(&hw, res, QEL_RES_WRITE, 0, &hold, NULL); });
        if (ret == QEL_SUCCESS) {
            CHECK(g_answer.runs == 1 && status == 0);
            CHECK(res != QEL_RES_GLOBAL_CFG_LOCK || qel_get_le16(&answer.params[12]) == QEL_RES_GLOBAL_GRANTED);
        }
        if (ret == QEL_ERR_AQ_TIMEOUT || ret == QEL_ERR_AQ_FW_CRITICAL || ret == QEL_ERR_AQ_NOT_INIT) {
            CHECK(hold == 0);  // nothing granted without an answer
        }
        break;
    }
    case 2: {  // a retryable direct command: busy answers are sent at most three times
        w.Run([&] { ret = qel_aq_lldp_filter_ctrl(&hw, param, (extra & 1u) != 0); });
        if (mode < 4) {
            CHECK(g_answer.runs == (status == QEL_FW_RC_BUSY ? 3 : 1));
            CHECK((ret == QEL_SUCCESS) == (status == 0));
        }
        break;
    }
    case 3: {  // MAC read: the address comes from a whole record the firmware returned
        buf = std::make_unique<CallerBuffer>(param % 600u);
        std::uint8_t lanBefore[QEL_MAC_ADDR_LEN];
        std::memcpy(lanBefore, w.port.lan_addr, sizeof(lanBefore));
        const std::uint16_t bufSize = static_cast<std::uint16_t>(buf->bytes.size());
        w.Run([&] { ret = qel_aq_read_mac_addresses(&hw, buf->Data(), bufSize, NULL); });
        bufferRefusable = true;
        if (bufSize < QEL_MAC_READ_RECORD_LEN) {
            CHECK(ret == QEL_ERR_BUF_TOO_SHORT && g_answer.runs == 0);
        }
        if (std::memcmp(lanBefore, w.port.lan_addr, sizeof(lanBefore)) != 0) {
            CHECK(ret == QEL_SUCCESS && answer.datalen <= bufSize);
            const std::size_t records = answer.datalen / QEL_MAC_READ_RECORD_LEN;
            bool found = false;
            for (std::size_t i = 0; i < records && i < answer.params[4] && !found; ++i) {
                const std::uint8_t* rec = &buf->bytes[i * QEL_MAC_READ_RECORD_LEN];
                found = rec[1] == QEL_MAC_ADDR_TYPE_LAN;
                if (found) {
                    CHECK(std::memcmp(&rec[2], w.port.lan_addr, QEL_MAC_ADDR_LEN) == 0);
                }
            }
            CHECK(found);
        }
        break;
    }
    case 4: {  // internal data: the length handed back fits the caller's buffer
        buf = std::make_unique<CallerBuffer>(param % 4200u);
        const std::uint16_t bufSize = static_cast<std::uint16_t>(buf->bytes.size());
        std::uint16_t returned = 0xFFFF;
        std::uint16_t nextIndex = 0;
        std::uint32_t nextOffset = 0;
        w.Run([&] {
            ret = qel_aq_get_internal_data(&hw, extra, 0, 0, buf->Data(), bufSize, &returned, &nextIndex, &nextOffset,
                                           NULL);
        });
        bufferRefusable = true;
        if (ret == QEL_SUCCESS) {
            CHECK(returned <= bufSize);
        } else {
            CHECK(returned == 0xFFFF);
        }
        break;
    }
    case 5: {  // resource allocation: ids only from a successful answer
        const std::uint16_t count = param % 64u;
        std::vector<std::uint16_t> ids(count, 0xBEEF);
        w.Run([&] { ret = qel_alloc_hw_res(&hw, 7, count, (extra & 1u) != 0, ids.empty() ? nullptr : ids.data()); });
        if (ret != QEL_SUCCESS) {
            for (std::uint16_t id : ids) {
                CHECK(id == 0xBEEF);
            }
        }
        break;
    }
    default: {  // the engine itself, with the caller's own flags and sizes
        const bool noBuffer = (extra & 1u) != 0;
        buf = std::make_unique<CallerBuffer>(noBuffer ? 0 : param % 4400u);
        qel_ctrlq_desc desc;
        qel_prepare_direct_desc(&desc, kRawOpcode);
        desc.flags = static_cast<std::uint16_t>(desc.flags | ((extra & 0xF0u) << 6));
        desc.cookie_low = 0x1234;
        qel_ctrlq_desc writeback;
        std::memset(&writeback, 0xEE, sizeof(writeback));
        qel_ctrlq_cmd_details cd = {};
        cd.writeback = &writeback;
        const std::uint16_t bufSize = noBuffer ? static_cast<std::uint16_t>(param % 3u) : static_cast<std::uint16_t>(buf->bytes.size());
        w.Run([&] {
            ret = qel_ctrlq_send_locked(&hw, &hw.adminq, &desc, noBuffer ? nullptr : buf->Data(), bufSize,
                                        (extra & 2u) != 0 ? &cd : nullptr);
        });
        bufferRefusable = true;
        if ((extra & 2u) != 0 && g_answer.runs == 1 && ret != QEL_ERR_AQ_TIMEOUT && ret != QEL_ERR_AQ_FW_CRITICAL) {
            CHECK(std::memcmp(&writeback, &desc, sizeof(desc)) == 0);  // the completed descriptor
        }
        if (ret == QEL_SUCCESS && !noBuffer) {
            const std::size_t n = std::min<std::size_t>({desc.datalen, g_answer.size, bufSize});
            CHECK(n == 0 || std::memcmp(buf->bytes.data(), g_answer.data, n) == 0);
        }
        break;
    }
    }

    CHECK(fuzzsupport::KnownCode(ret, kOwnCodes));
    if (ret == QEL_SUCCESS) {
        CHECK(g_answer.runs >= 1 && status == 0);  // no success without a clean answer
    }
    if (bufferRefusable && buf) {
        const bool noAnswer = ret == QEL_ERR_AQ_TIMEOUT || ret == QEL_ERR_AQ_FW_CRITICAL || g_answer.runs == 0;
        const bool oversized = g_answer.runs >= 1 && answer.datalen > buf->bytes.size();
        if (noAnswer || oversized) {
            CHECK(buf->Untouched());
        }
    }
    if (mode == 5 || mode == 6) {
        CHECK(g_answer.runs == 0 || ret != QEL_SUCCESS);
    }
    if (mode == 7) {
        // The next command after a moved head still ends with a code.
        int next = -999;
        w.Run([&] { next = qel_aq_set_health_cfg(&hw, 1, NULL); });
        CHECK(fuzzsupport::KnownCode(next, kOwnCodes));
    }
    w.fw->SetHandler(QueueKind::Admin, opcode, {});  // the common handler comes back with the next input
    w.dirty = mode >= 4 || ret == QEL_ERR_AQ_TIMEOUT || ret == QEL_ERR_AQ_FW_CRITICAL || ret == QEL_ERR_AQ_FULL ||
              ret == QEL_ERR_AQ_NOT_INIT;
    CheckRing(hw.adminq.sq);
    CheckRing(hw.adminq.rq);
    CHECK(!w.Leaked());
    return 0;
}
