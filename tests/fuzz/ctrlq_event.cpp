// Fuzz target: events and messages the firmware puts on a receive ring, the
// outside input of the control-queue engine's receive. One simulated
// controller with its firmware is built per process; every input sets the
// control queues up afresh with a fuzzed receive-ring size and buffer size,
// then plays a script of firmware events (descriptor fields, data, the error
// flag, a data length that differs from what was delivered), receives into
// caller buffers of fuzzed sizes (exact allocations, so the address
// sanitizer catches any access past them), and moves of the receive head by
// a misbehaving firmware. Each receive runs on a driver thread with a bound
// of virtual time. While the head is the firmware's own, every event must
// come out once, in order, with the length and bytes the engine promises,
// and the pending count must be what is left on the ring.
//
// Input: [config] then operations until the input ends:
//   config bits 0-2: receive buffer size (32, 100, 511, 512, 513, 1024, 2048,
//     4096); bits 3-5: ring entries - 2; bit 6: the mailbox queue instead of
//     the admin queue; bit 7: debug traces of descriptors and buffers on.
//   [op % 4 == 0, 1] an event: [bits] [opcode:2] [retval:2] [cookie high:4]
//     [cookie low:4] [params:8] [claimed length:2] [data length:2] [data...]
//     bits: 0 flagged as an error, 1 the claimed length is written.
//   [op % 4 == 2] a receive: [buffer length:2] [bits] bits: 0 no buffer,
//     1 no pending count.
//   [op % 4 == 3] the firmware moves the receive head: [head:2].
#include "FirmwareFuzzWorld.h"
#include "FuzzReader.h"
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <wpp/wpp_trace.h>

#include "HardwareLayer/qel_common.h"
#include "HardwareLayer/qel_hw.h"
#include "OsalRoutines.h"
#include "device/Device.h"
#include "device/firmware/Firmware.h"
#include "memory/NdisSettings.h"
#include "memory/PoolState.h"
#include "memory/SharedMemoryState.h"
#include "sim/Memory.h"
#include "sim/Sim.h"
#include "sim/Sinks.h"

namespace {

using device::fw::Event;
using device::fw::Firmware;
using device::fw::QueueKind;

constexpr std::uint16_t kBufSizes[8] = {32, 100, 511, 512, 513, 1024, 2048, 4096};

#define CHECK(cond) FUZZ_CHECK("ctrlq_event", cond, #cond)

struct World : fuzzsupport::FirmwareWorld {
    World() : FirmwareWorld("ctrlq_event") {}

    bool headMoved = false;  // the last input moved a receive head

    // The control queues as the adapter's bring-up leaves them.
    void BringUp()
    {
        int ret = -999;
        Run([&] {
            (void)qel_set_mac_type(&hw);
            for (qel_ctrlq_info* cq : {&hw.adminq, &hw.mailboxq, &hw.sbq}) {
                cq->sq_entries = cq->rq_entries = 4;
                cq->sq_buf_size = cq->rq_buf_size = 512;
            }
            ret = qel_ctrlq_create_all(&hw);
        });
        CHECK(ret == QEL_SUCCESS);
    }

    // Sets one receive ring up again with the given shape (one ring is far
    // cheaper than all queues; it is reused while its shape fits and the
    // firmware left its head alone).
    void Reshape(qel_ctrlq_info& cq, std::uint16_t entries, std::uint16_t bufSize, bool force)
    {
        if (!force && cq.rq_entries == entries && cq.rq_buf_size == bufSize) {
            return;
        }
        int ret = -999;
        Run([&] {
            (void)qel_shutdown_rq(&hw, &cq);
            cq.rq_entries = entries;
            cq.rq_buf_size = bufSize;
            ret = qel_init_rq(&hw, &cq);
        });
        CHECK(ret == QEL_SUCCESS);
    }
};

World* g = nullptr;

using Reader = fuzzsupport::ScriptReader;


}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g = fuzzsupport::NewWorld<World>(argc, argv);
    g->BringUp();
    g->MarkLive();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    World& w = *g;
    qel_hw& hw = w.hw;
    Reader in{data, size};
    const std::uint8_t config = in.U8();
    const std::uint16_t bufSize = kBufSizes[config & 7u];
    const std::uint16_t entries = static_cast<std::uint16_t>(((config >> 3) & 7u) + 2u);
    const bool mailbox = (config & 0x40u) != 0;
    const QueueKind kind = mailbox ? QueueKind::Mailbox : QueueKind::Admin;
    qel_ctrlq_info& cq = mailbox ? hw.mailboxq : hw.adminq;
    const std::uint32_t headReg = mailbox ? QEL_MBX_RQ_HEAD : QEL_ADMIN_RQ_HEAD;

    hw.debug_mask = 0;
    w.Reshape(cq, entries, bufSize, w.headMoved);
    if (w.headMoved) {
        w.Reshape(mailbox ? hw.adminq : hw.mailboxq, 4, 512, true);
        w.headMoved = false;
    }
    w.fw->ClearLog();
    w.machine.State<sim::Sinks>().Clear();
    if ((config & 0x80u) != 0) {
        hw.debug_mask = (1ull << QEL_DBG_AQ_MSG) | (1ull << QEL_DBG_AQ_DESC) | (1ull << QEL_DBG_AQ_DESC_BUF);
    }
    const std::uint64_t poolAtStart = w.LivePool();
    const std::uint64_t sharedAtStart = w.LiveShared();

    std::deque<Event> expected;  // posted and not yet received, in order
    bool headMoved = false;      // the firmware broke the ring: only safety holds from here

    auto receive = [&](std::uint16_t bufLen, bool noBuffer, bool noPending) {
        std::vector<std::uint8_t> buf(noBuffer ? 0 : bufLen, 0xA5);
        buf.shrink_to_fit();
        qel_ctrlq_event e;
        std::memset(&e, 0x5A, sizeof(e));
        e.buf_len = bufLen;
        e.msg_buf = noBuffer ? nullptr : buf.data();
        if (bufLen == 0) {
            e.msg_buf = nullptr;
        }
        std::uint16_t pending = 0xFFFF;
        int ret = -999;
        ret = qel_ctrlq_receive_event(&hw, &cq, &e, noPending ? nullptr : &pending);

        CHECK(ret == QEL_SUCCESS || ret == QEL_ERR_AQ_ERROR || ret == QEL_ERR_AQ_EMPTY ||
              (headMoved && ret == QEL_ERR_AQ_NOT_INIT));
        CHECK(cq.rq.count == entries && cq.rq.next_to_clean < entries);
        // A head beyond the ring is a fault: nothing is read, nothing pending.
        if (!noPending) {
            CHECK(pending < entries);
        }
        if (ret == QEL_ERR_AQ_NOT_INIT) {
            CHECK(noPending || pending == 0);
            return ret;
        }
        if (ret != QEL_ERR_AQ_EMPTY) {
            CHECK(e.msg_len <= bufLen && e.msg_len <= bufSize);
            for (std::size_t i = e.msg_len; i < buf.size(); ++i) {
                CHECK(buf[i] == 0xA5);  // nothing past the message
            }
        }
        if (headMoved) {
            return ret;
        }
        if (ret == QEL_ERR_AQ_EMPTY) {
            CHECK(expected.empty());
            const qel_ctrlq_desc zero = {};
            CHECK(std::memcmp(&e.desc, &zero, sizeof(zero)) == 0);
        } else {
            CHECK(!expected.empty());
            const Event ev = expected.front();
            expected.pop_front();
            CHECK(e.desc.opcode == ev.opcode && e.desc.retval == ev.returnValue);
            CHECK(e.desc.cookie_high == ev.cookieHigh && e.desc.cookie_low == ev.cookieLow);
            CHECK(std::memcmp(e.desc.params, ev.params, sizeof(ev.params)) == 0);
            const std::size_t delivered = std::min<std::size_t>(ev.data.size(), bufSize);
            const std::size_t claimed = ev.claimedLength ? *ev.claimedLength : delivered;
            const bool overlong = claimed > bufSize;
            CHECK((ret == QEL_ERR_AQ_ERROR) == (ev.error || overlong));
            const std::size_t length = std::min<std::size_t>(overlong ? bufSize : claimed, bufLen);
            CHECK(e.msg_len == length);
            const std::size_t same = std::min<std::size_t>(e.msg_buf != nullptr ? length : 0, delivered);
            CHECK(same == 0 || std::memcmp(buf.data(), ev.data.data(), same) == 0);
        }
        if (!noPending) {
            const std::size_t onRing = expected.size() - w.fw->Queue(0, kind).Backlog();
            CHECK(pending == onRing);
        }
        return ret;
    };

    // The whole script runs on one driver thread (the firmware's side of it
    // is plain model code), so an input costs one context.
    w.Run([&] {
        while (in.More()) {
            const std::uint8_t op = in.U8();
            switch (op % 4u) {
            case 0:
            case 1: {
                const std::uint8_t bits = in.U8();
                Event ev;
                ev.opcode = in.U16();
                ev.returnValue = in.U16();
                ev.cookieHigh = in.U32();
                ev.cookieLow = in.U32();
                for (std::uint8_t& b : ev.params) {
                    b = in.U8();
                }
                const std::uint16_t claimed = in.U16();
                ev.error = (bits & 1u) != 0;
                if ((bits & 2u) != 0) {
                    ev.claimedLength = claimed;
                }
                ev.data = in.Bytes(in.U16() & 0x1FFFu);
                if (w.fw->PostEvent(0, kind, ev)) {
                    expected.push_back(ev);
                }
                break;
            }
            case 2: {
                const std::uint16_t bufLen = in.U16();
                const std::uint8_t bits = in.U8();
                receive(bufLen, (bits & 1u) != 0, (bits & 2u) != 0);
                break;
            }
            default:
                w.Fn().Registers().Poke(headReg, in.U16() & QEL_CTRLQ_HEAD_MASK);
                headMoved = true;
                w.headMoved = true;
                break;
            }
        }

        // Drain what is left: every event comes out, then the ring is empty.
        int ret = QEL_SUCCESS;
        const std::size_t drains = headMoved ? 2u * entries : expected.size() + 1;
        for (std::size_t i = 0; i < drains && ret != QEL_ERR_AQ_EMPTY && ret != QEL_ERR_AQ_NOT_INIT; ++i) {
            ret = receive(bufSize, false, false);
        }
        if (!headMoved) {
            CHECK(ret == QEL_ERR_AQ_EMPTY && expected.empty());
        }
    });
    CHECK(w.LivePool() == poolAtStart);
    CHECK(w.LiveShared() == sharedAtStart);
    return 0;
}
