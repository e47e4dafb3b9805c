// Fuzz target: what the firmware-logging code reads from the firmware: the
// query answer (0xFF32, descriptor and 4096-byte buffer) as support
// detection and the read of the configuration take it, and log data events
// (0xFF33) as the receive and the trace of their bytes take them. One
// simulated controller with its firmware is built per process, its control
// queues once; the query handler answers with the fuzzed descriptor and
// bytes. The read must give one of its codes, take over only a valid
// configuration (and nothing at all from a failed answer), and the dump
// must stay within the bytes received; nothing may leak.
//
// Input: [function] [32-byte 0xFF32 answer descriptor] [rest]
//   function % 2: 0 the read of the configuration, the rest its answer
//   bytes; 1 log data events: the rest cut into [claimed length:2]
//   [length:2] [bytes...] records, each posted and received into a buffer
//   of the fuzzed size (the low byte of the claimed length + 1) and dumped.
#include "FirmwareFuzzWorld.h"
#include "FuzzReturnCodes.h"
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "HardwareLayer/qel_fwlog.h"
#include "HardwareLayer/qel_hw.h"

namespace {

using device::fw::Event;
using device::fw::QueueKind;
using fuzzsupport::FuzzAnswer;

#define CHECK(cond) FUZZ_CHECK("fwlog_answer", cond, #cond)

using World = fuzzsupport::FirmwareWorld;

World* g = nullptr;
FuzzAnswer g_query;

// The codes its functions return besides the admin queue's own.
constexpr int kOwnCodes[] = {QEL_ERR_NO_MEMORY};

qel_fwlog_cfg Defaults()
{
    qel_fwlog_cfg cfg{};
    for (std::uint16_t i = 0; i < QEL_FWLOG_MODULES; ++i) cfg.module_entries[i].module_id = i;
    cfg.options = 0x5;
    cfg.log_resolution = 10;
    return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g = fuzzsupport::StartWorld<World>(argc, argv, "fwlog_answer", 8, 4096);
    g->AnswerFrom(QEL_AQC_FW_LOG_QUERY, g_query);
    g->hw.debug_mask = 1ull << QEL_DBG_FW_LOG;
    g->os.trace_enabled = 1;
    g->MarkLive();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t kHeader = 1 + 32;
    const fuzzsupport::SplitInput<kHeader> input(data, size);
    World& w = *g;
    qel_hw& hw = w.hw;

    g_query.Set(input.header + 1);
    const bool failed = g_query.Fails();

    if (input.header[0] % 2u == 0) {
        g_query.data = input.rest;
        g_query.size = input.restSize;
        hw.fwlog_cfg = Defaults();
        hw.fwlog_supported = 1;
        qel_fwlog_cfg read;
        int ret = -999;
        w.Run([&] { ret = qel_fwlog_get_cfg(&hw, &read); });
        CHECK(fuzzsupport::KnownCode(ret, kOwnCodes));
        CHECK(g_query.runs == 1);
        CHECK(!failed || ret != QEL_SUCCESS);
        CHECK((read.options & ~0xBu) == 0);
        if (ret == QEL_SUCCESS && qel_fwlog_valid_cfg(&hw, &read)) {
            CHECK(std::memcmp(&hw.fwlog_cfg, &read, sizeof(read)) == 0);
        } else {
            const qel_fwlog_cfg defaults = Defaults();
            CHECK(std::memcmp(&hw.fwlog_cfg, &defaults, sizeof(defaults)) == 0);
        }
    } else {
        w.Run([&] { qel_fwlog_detect_support(&hw); });
        CHECK(!failed || hw.fwlog_supported == 0);
        hw.fwlog_supported = 1;
        const std::uint8_t* p = input.rest;
        std::size_t left = input.restSize;
        for (int events = 0; left >= 4 && events < 8; ++events) {
            const std::uint16_t claimed = std::uint16_t(p[0] | (p[1] << 8));
            std::size_t length = std::size_t(p[2] | (p[3] << 8)) % 4097;
            p += 4;
            left -= 4;
            if (length > left) length = left;
            Event e;
            e.opcode = QEL_AQC_FW_LOG_DATA;
            e.data.assign(p, p + length);
            if (claimed & 0x8000u) e.claimedLength = std::uint16_t(claimed & 0x1FFFu);
            p += length;
            left -= length;
            (void)w.fw->PostEvent(0, QueueKind::Admin, std::move(e));
            // An exact allocation: a read past it is caught.
            std::vector<std::uint8_t> buf(std::size_t(claimed & 0xFFu) + 1);
            qel_ctrlq_event ev{};
            ev.msg_buf = buf.data();
            ev.buf_len = std::uint16_t(buf.size());
            int ret = -999;
            w.Run([&] {
                ret = qel_ctrlq_receive_event(&hw, &hw.adminq, &ev, nullptr);
                if (ret == QEL_SUCCESS || ret == QEL_ERR_AQ_ERROR) qel_fwlog_event_dump(&hw, &ev, ev.msg_buf);
            });
            CHECK(ev.msg_len <= buf.size());
        }
        // Whatever is left on the ring goes.
        w.Run([&] {
            std::uint8_t buf[16];
            qel_ctrlq_event ev{};
            ev.msg_buf = buf;
            ev.buf_len = sizeof(buf);
            for (int i = 0; i < 16 && qel_ctrlq_receive_event(&hw, &hw.adminq, &ev, nullptr) != QEL_ERR_AQ_EMPTY;
                 ++i) {
            }
        });
    }
    CHECK(!w.Leaked());
    return 0;
}
