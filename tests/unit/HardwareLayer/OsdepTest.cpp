// The OS layer of the hardware layer: register access with the removal
// latch, memory, DMA memory, the lock (and what a caller does that did not
// get it), lists and the bounded formatter; and which DISPATCH_LEVEL paths
// keep a DPC's processor for seconds, as the verifier's DPC-time check sees.
#include <cstring>
#include <string>

#include "HwFixture.h"
#include "km/ke.h"

namespace hwtest {
namespace {

using device::FaultAction;

class OsdepTest : public HwFixture {
protected:
    std::uint64_t PoolUses() { return machine.State<sim::FaultPlan>().Uses(kPoolSite); }
};

TEST_F(OsdepTest, RegistersAndTheRemovalLatch)
{
    qel_hw& hw = Hw();
    Fn().Registers().Define(device::registers::ReadOnly("ALL_ONES", 0x1000, 0xFFFFFFFFu));
    Fn().Registers().Define(device::registers::ReadWrite("SCRATCH", 0x1004));
    OnThread([&] {
        // A register that reads all ones on a present device: the
        // confirmation read differs, nothing is latched.
        EXPECT_EQ(qel_reg_read32(&hw, 0x1000), 0xFFFFFFFFu);
        EXPECT_FALSE(qel_os_device_removed(&hw));
        qel_reg_write32(&hw, 0x1004, 0x1234);
        EXPECT_EQ(qel_reg_read64(&hw, 0x1000), 0x00001234FFFFFFFFull);
    });
    dev->SurpriseRemove();
    OnThread([&] {
        EXPECT_EQ(qel_reg_read32(&hw, 0x1004), 0xFFFFFFFFu);
        EXPECT_TRUE(qel_os_device_removed(&hw));
        EXPECT_EQ(pfs[0]->state, QEL_ADAPTER_STATE_REMOVED);  // the adapter's own state word
        EXPECT_EQ(qel_reg_read64(&hw, 0x1004), ~0ull);
    });
}

TEST_F(OsdepTest, AGoneDeviceIsNotTouched)
{
    qel_hw& hw = Hw();
    Fn().Registers().Define(device::registers::ReadWrite("SCRATCH", 0x1004, 0x55));
    pfs[0]->state = QEL_ADAPTER_STATE_REMOVED;
    OnThread([&] {
        qel_reg_write32(&hw, 0x1004, 0x1234);
        EXPECT_EQ(qel_reg_read32(&hw, 0x1004), 0xFFFFFFFFu);
        EXPECT_EQ(qel_reg_read64(&hw, 0x2000), ~0ull);
    });
    EXPECT_EQ(Peek(0x1004), 0x55u);
}

TEST_F(OsdepTest, PoolAndDmaMemory)
{
    qel_hw& hw = Hw();
    OnThread([&] {
        const char text[] = "qel";
        EXPECT_EQ(qel_mem_dup(&hw, text, 0), nullptr);
        EXPECT_EQ(qel_mem_dup(&hw, nullptr, 4), nullptr);
        char* copy = static_cast<char*>(qel_mem_dup(&hw, text, sizeof(text)));
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy, "qel");
        EXPECT_EQ(machine.State<sim::PoolState>().Usage(QEL_POOL_TAG).liveCount, 1u);
        qel_mem_free(&hw, copy);
        qel_mem_free(&hw, nullptr);
        EXPECT_EQ(qel_mem_calloc(&hw, SIZE_MAX / 2, 4), nullptr);  // count x size overflows
        auto* zeroed = static_cast<std::uint8_t*>(qel_mem_calloc(&hw, 16, 4));
        ASSERT_NE(zeroed, nullptr);
        EXPECT_EQ(zeroed[63], 0);
        qel_mem_free(&hw, zeroed);

        qel_dma_mem mem = {};
        void* va = qel_dma_alloc(&hw, &mem, 256);
        ASSERT_NE(va, nullptr);
        EXPECT_EQ(mem.va, va);
        EXPECT_EQ(mem.size, 256u);
        EXPECT_NE(mem.pa, 0u);
        qel_dma_free(&hw, &mem);
        const qel_dma_mem zero = {};
        EXPECT_EQ(std::memcmp(&mem, &zero, sizeof(mem)), 0);
        qel_dma_free(&hw, &mem);  // a zeroed record is harmless
        EXPECT_EQ(qel_dma_alloc(&hw, nullptr, 256), nullptr);

        // The shared memory cannot be had: null, the record stays zeroed and
        // its bookkeeping record is given back.
        machine.State<sim::FaultPlan>().FailNext("call:NdisAllocateSharedMemory", 1);
        EXPECT_EQ(qel_dma_alloc(&hw, &mem, 256), nullptr);
        EXPECT_EQ(std::memcmp(&mem, &zero, sizeof(mem)), 0);
        qel_dma_free(&hw, &mem);
    });
}

TEST_F(OsdepTest, LockReleaseChecks)
{
    ExpectFailedChecks();
    qel_lock lock;
    qel_lock_init(&lock);
    OnThread([&] {
        EXPECT_TRUE(qel_lock_acquire(&lock));
        EXPECT_EQ(lock.held, 1);
        qel_lock_release(&lock);
        EXPECT_EQ(lock.word, 0);
        qel_lock_release(&lock);  // not held: reported, the word left alone
        EXPECT_EQ(lock.word, 0);
        EXPECT_TRUE(qel_lock_acquire(&lock));
        lock.word = 0;  // someone cleared it meanwhile
        qel_lock_release(&lock);
    });
    EXPECT_EQ(TracesWith("qel_osdep").size(), 2u);
    EXPECT_EQ(TracesWith("FALSE").size(), 1u);
    EXPECT_EQ(TracesWith("oldLock != 0").size(), 1u);
}

TEST_F(OsdepTest, ALockNotObtainedStopsTheCaller)
{
    ExpectFailedChecks();
    BringUp();
    qel_hw& hw = Hw();
    hw.adminq.sq_lock.word = 1;  // held by a sender that never lets go
    hw.adminq.rq_lock.word = 1;
    const std::size_t commands = Fw().Log().size();
    const sim::VTime start = sim::Now();
    qel_ctrlq_desc d;
    qel_prepare_direct_desc(&d, QEL_AQC_GET_VER);
    int sent = 0;
    int received = 0;
    int shutdown = 0;
    qel_ctrlq_event e = {};
    OnThread([&] {
        sent = qel_ctrlq_send_locked(&hw, &hw.adminq, &d, NULL, 0, NULL);
        received = qel_ctrlq_receive_event(&hw, &hw.adminq, &e, NULL);
        shutdown = qel_shutdown_sq(&hw, &hw.adminq);
    });
    EXPECT_GE(sim::Now() - start, 3 * 50000 * sim::kNsPerMs);  // each lock tried for 50 s
    EXPECT_EQ(sent, QEL_ERR_IN_USE);
    EXPECT_EQ(received, QEL_ERR_IN_USE);
    EXPECT_EQ(shutdown, QEL_ERR_IN_USE);
    EXPECT_EQ(Fw().Log().size(), commands);   // nothing reached the firmware
    EXPECT_NE(hw.adminq.sq.count, 0);         // nor was the ring torn down under its owner
    EXPECT_EQ(hw.adminq.sq_lock.word, 1);
    hw.adminq.sq_lock.word = 0;
    hw.adminq.rq_lock.word = 0;
}

TEST_F(OsdepTest, ListSplice)
{
    qel_list_head from;
    qel_list_head to;
    qel_list_head a;
    qel_list_head b;
    qel_list_head old;
    qel_list_init(&from);
    qel_list_init(&to);
    qel_list_add_tail(&old, &to);
    qel_list_splice(&from, &to);  // an empty source leaves the target empty
    EXPECT_TRUE(qel_list_empty(&to));

    qel_list_add_tail(&a, &from);
    qel_list_add_tail(&b, &from);
    qel_list_add_tail(&old, &to);
    qel_list_splice(&from, &to);
    EXPECT_TRUE(qel_list_empty(&from));
    EXPECT_EQ(to.next, &a);
    EXPECT_EQ(a.next, &b);
    EXPECT_EQ(b.next, &to);
    EXPECT_EQ(to.prev, &b);
    EXPECT_EQ(a.prev, &to);
}

TEST_F(OsdepTest, BoundedFormat)
{
    struct Case {
        std::size_t size;
        const char* expected;
        int length;
    };
    const Case cases[] = {{32, "4.05 0x8000abcd 1.-7.x", 22}, {8, "4.05 0x", 7}, {1, "", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        char buf[32];
        std::memset(buf, '#', sizeof(buf));
        EXPECT_EQ(qel_format_text(buf, c.size, "%x.%02x 0x%x %d.%d.%s", 4u, 5u, 0x8000ABCDu, 1, -7, "x"), c.length);
        EXPECT_STREQ(buf, c.expected);
    }
}

// ---------------------------------------------------------------- DPC time

struct DpcWork {
    KDPC dpc;
    std::function<void()> body;
    bool done = false;
};

VOID RunDpcWork(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* work = static_cast<DpcWork*>(context);
    work->body();
    work->done = true;
}

TEST_F(OsdepTest, DpcsThatStallForSeconds)
{
    struct Case {
        const char* name;
        sim::VTime limit;
        int arrange;  // 0 nothing, 1 the firmware never answers, 2 the send lock held for 2 s
        int result;
        bool flagged;
    };
    // A bound of half a second: the paths below stall their processor for a
    // second or more. (A send lock that is never released keeps the DPC for
    // the lock's whole 50 s before the send gives up with -16; the give-up
    // itself is shown at PASSIVE_LEVEL above.)
    const sim::VTime limit = 500 * sim::kNsPerMs;
    const Case cases[] = {
        {"a send that completes", limit, 0, 0, false},
        {"a send the firmware never answers: one second of polling", limit, 1, QEL_ERR_AQ_TIMEOUT, true},
        {"the send lock held elsewhere for two seconds", limit, 2, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build();
        BringUp();
        qel_hw& hw = Hw();
        verifier().Clear();
        verifier().Expect(sim::Rule::DpcTooLong);
        verifier().dpcTimeLimit = c.limit;
        if (c.arrange == 1) {
            Faults().FailNext(device::faults::FirmwareOpcode(QEL_AQC_GET_VER), 1, FaultAction::Timeout());
        } else if (c.arrange == 2) {
            Start([&] {
                EXPECT_TRUE(qel_lock_acquire(&hw.adminq.sq_lock));
                NdisMSleep(2 * 1000 * 1000);
                qel_lock_release(&hw.adminq.sq_lock);
            }, "holder");
            sim.RunFor(sim::kNsPerMs);
        }
        DpcWork work;
        int result = -999;
        work.body = [&] {
            qel_ctrlq_desc d;
            qel_prepare_direct_desc(&d, QEL_AQC_GET_VER);
            result = qel_ctrlq_send_locked(&hw, &hw.adminq, &d, NULL, 0, NULL);
        };
        OnThread([&] {
            KeInitializeDpc(&work.dpc, RunDpcWork, &work);
            KeInsertQueueDpc(&work.dpc, NULL, NULL);
        });
        ASSERT_TRUE(sim.RunUntil([&] { return work.done; }, 120 * sim::kNsPerSec));
        sim.RunFor(sim::kNsPerMs);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(verifier().Count(sim::Rule::DpcTooLong) != 0, c.flagged);
        hw.adminq.sq_lock.word = 0;
        hw.adminq.sq_lock.held = 0;
        verifier().dpcTimeLimit = 20 * sim::kNsPerSec;
    }
}

}  // namespace
}  // namespace hwtest
