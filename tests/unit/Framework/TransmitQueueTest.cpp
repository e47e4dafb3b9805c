// The transmit queue's resources, completion and stop through the transmit
// component's own code on a queue of the adapter's size: packets are put on
// the ring as the descriptor writer leaves them (the software-packet slots,
// the tail, the sent count), the device's part is the done type in a last
// descriptor or an entry in the queue's LAN completion ring, and what comes
// back to NDIS is read from the platform's record of completed sends.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CompletionRing.h"
#include "NblQueue.h"
#include "Products/CompletionRingQel.h"
#include "Transmit.h"
#include "TransmitConfiguration.h"
#include "TransmitPacket.h"
#include "TxQ.h"
#include "ndis/AdapterRecords.h"
#include "sim/FaultPlan.h"
#include "registry/Registry.h"
#include "tests/unit/Framework/AdapterTestSupport.h"

namespace {

constexpr ULONG kRing = 512;

class TransmitQueueTest : public AdapterTest {
protected:
    // Keywords of the port, set before the adapter is made.
    virtual void Keywords(sim::Registry& registry, const std::string& path) {}

    void SetUp() override
    {
        AdapterTest::SetUp();
        port = &AddPort();
        Keywords(machine.State<sim::Registry>(), port->handle.registryPath);
        adapter = Create(*port);
        ASSERT_NE(adapter, nullptr);
        adapter->m_hw.func_caps.common_cap.num_rxq = 2;
        adapter->m_hw.func_caps.common_cap.num_txq = 2;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        OnThread([&] { status = adapter->QueuePairMgmt->Initialize(port->handle.AsNdisHandle()); });
        ASSERT_EQ(status, STATUS_SUCCESS);
        NET_BUFFER_LIST_POOL_PARAMETERS p{};
        p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        p.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
        p.Header.Size = NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
        p.fAllocateNetBuffer = TRUE;
        p.PoolTag = 0x74736554;
        OnThread([&] { pool = NdisAllocateNetBufferListPool(adapter->m_miniportAdapterHandle, &p); });
        ASSERT_NE(pool, nullptr);
    }
    void TearDown() override
    {
        // Sends the test left outstanding go back as the flush gives them.
        for (TxQ* q : queues) {
            if (q->m_swPackets == nullptr) continue;
            OnThread([&] {
                q->m_owningVsi = nullptr;
                adapter->Transmit->FlushQueueLocked(q, FALSE);
            });
        }
        Completed();
        OnThread([&] {
            for (PNET_BUFFER_LIST nbl : lists) {
                PMDL mdl = NET_BUFFER_FIRST_MDL(NET_BUFFER_LIST_FIRST_NB(nbl));
                NdisFreeNetBufferList(nbl);
                NdisFreeMdl(mdl);
            }
            NdisFreeNetBufferListPool(pool);
        });
        if (adapter != nullptr) Release(adapter);
        AdapterTest::TearDown();
    }

    // A started, running queue pair's transmit queue.
    TxQ* Queue(ULONG index = 0, ULONG rsInterval = 1)
    {
        TxQ* q = adapter->QueuePairMgmt->GetTxQueue(index);
        EXPECT_NE(q, nullptr);
        q->m_descriptorCount = kRing;
        q->m_rsInterval = rsInterval;
        q->m_queueState = QueueState::ResourceAllocated;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        OnThread([&] {
            status = adapter->Transmit->AllocateQueue(q);
            if (NT_SUCCESS(status)) status = adapter->Transmit->StartQueue(q, 0, nullptr);
        });
        EXPECT_EQ(status, STATUS_SUCCESS);
        q->m_queueState = QueueState::Running;
        queues.push_back(q);
        return q;
    }

    // A list of one net buffer of `bytes`, handed to the miniport as NDIS
    // hands sends; `outstanding` is the count of its net buffers the send
    // path keeps (a test puts the one net buffer that many times).
    PNET_BUFFER_LIST List(ULONG bytes = 60, ULONG outstanding = 1)
    {
        PNET_BUFFER_LIST nbl = nullptr;
        OnThread([&] {
            data.push_back(std::make_unique<std::vector<UCHAR>>(bytes, 0));
            PMDL mdl = NdisAllocateMdl(adapter->m_miniportAdapterHandle, data.back()->data(), bytes);
            nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, bytes);
        });
        EXPECT_NE(nbl, nullptr);
        TransmitPacket::Prepare(adapter, nbl);
        TransmitPacket::SetCount(nbl, static_cast<LONG>(outstanding));
        for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl); nb != nullptr; nb = NET_BUFFER_NEXT_NB(nb))
            TransmitPacket::SetFlags(nb, TransmitPacket::kFlagNoSgList);
        NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_SUCCESS;
        machine.State<sim::AdapterRecords>().AddOutstandingSends(nbl, adapter->m_miniportAdapterHandle);
        lists.push_back(nbl);
        return nbl;
    }

    // The packet of `descriptors` descriptors as the descriptor writer puts
    // it at the tail: its first and last slots, the tail and the sent count.
    // Answers the slot of its last descriptor.
    // As the descriptor writer does: every RS-interval-th packet, or one
    // that ends a run, asks for a report.
    ULONG Put(TxQ* q, PNET_BUFFER nb, ULONG descriptors = 1, bool endOfRun = false)
    {
        const ULONG first = static_cast<ULONG>(q->m_descriptorTail) & (kRing - 1);
        const ULONG last = (first + descriptors - 1) & (kRing - 1);
        q->m_swPackets[first].m_descriptorCount = descriptors;
        q->m_swPackets[first].m_lastDescriptorIndex = last;
        SwPacket& slot = q->m_swPackets[last];
        slot.NetBufferList = TransmitPacket::ListOf(nb);
        slot.NetBuffer = nb;
        slot.m_descriptorCount = descriptors;
        slot.m_flags = SWP_USED;
        if ((q->m_counters.sentPackets + 1) % q->m_rsInterval == 0 || endOfRun) slot.m_flags |= SWP_REPORTS;
        q->m_descriptorTail = q->m_descriptorTail + static_cast<LONG>(descriptors);
        q->m_lastTailWritten = static_cast<ULONG>(q->m_descriptorTail) & (kRing - 1);
        ++q->m_counters.sentPackets;
        return last;
    }
    // The device's done type in a descriptor.
    void Done(TxQ* q, ULONG slot) { reinterpret_cast<UCHAR*>(q->m_descriptorRing)[slot * 16 + 8] = 0x0F; }

    // A DPC's pass over the queues (at DISPATCH_LEVEL, as a DPC runs), one
    // bitmap for all, under vector 0's lock; `preset` rings count as drained.
    void Pass(std::vector<TxQ*> served, std::vector<ULONG> preset = {})
    {
        OnThread([&] {
            // As the vector's DPC: at DISPATCH_LEVEL, its vLock held.
            KIRQL irql;
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            SpinLock* vLock = adapter->InterruptCtrl.GetVectorLock(0);
            vLock->Acquire();
            TransmitCompletionBitmap bitmap;
            bitmap.Clear();
            for (ULONG index : preset) bitmap.Set(index);
            for (TxQ* q : served) adapter->Transmit->ProcessCompletions(q, &bitmap, 0);
            vLock->Release();
            KeLowerIrql(irql);
        });
    }
    std::vector<sim::CompletedSend> Completed() { return machine.State<sim::AdapterRecords>().TakeCompletedSends(); }
    static std::vector<PNET_BUFFER_LIST> ListsOf(const std::vector<sim::CompletedSend>& sends)
    {
        std::vector<PNET_BUFFER_LIST> out;
        for (const auto& s : sends) out.push_back(s.list);
        return out;
    }

    Port* port = nullptr;
    AdapterContextQel* adapter = nullptr;
    NDIS_HANDLE pool = nullptr;
    std::vector<TxQ*> queues;
    std::vector<PNET_BUFFER_LIST> lists;
    std::vector<std::unique_ptr<std::vector<UCHAR>>> data;
};

// ---------------------------------------------------------------- coalescing

TEST_F(TransmitQueueTest, CoalescingTakesChunksByLengthWrapsAtTheEndAndRefusesWithoutASpareChunk)
{
    TxQ* q = Queue();
    ASSERT_EQ(q->m_coalesceChunkCount, 64u);
    struct Case {
        ULONG producer, consumer, bytes;
        NDIS_STATUS status;
        ULONG chunks, elements, firstLength;
    } cases[] = {
        {0, 0, 3000, NDIS_STATUS_SUCCESS, 2, 1, 3000},
        {0, 0, 4096, NDIS_STATUS_SUCCESS, 3, 1, 4096},
        {0, 0, 2048, NDIS_STATUS_SUCCESS, 2, 1, 2048},
        {63, 63, 3000, NDIS_STATUS_SUCCESS, 2, 2, 2048},  // 2048 at chunk 63, 952 at chunk 0
        {10, 12, 3000, NDIS_STATUS_RESOURCES, 0, 0, 0},   // 2 free, 2 needed
        {10, 13, 3000, NDIS_STATUS_SUCCESS, 2, 1, 3000},  // 3 free
    };
    UCHAR seed = 0;
    for (const Case& c : cases) {
        q->m_coalesceProducer = c.producer;
        q->m_coalesceConsumer = c.consumer;
        PNET_BUFFER_LIST nbl = List(c.bytes);
        PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
        std::vector<UCHAR>& bytes = *data.back();
        // Bytes of this case alone: what an earlier case left in the chunks
        // does not pass for them.
        seed = static_cast<UCHAR>(seed + 101);
        for (ULONG i = 0; i < c.bytes; ++i) bytes[i] = static_cast<UCHAR>(i * 7 + seed);
        const ULONG refusals = q->m_counters.coalesceRefusals;
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        OnThread([&] { status = adapter->Transmit->CoalesceNetBuffer(nb, q); });
        ASSERT_EQ(status, c.status) << c.producer << " " << c.bytes;
        if (status != NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(q->m_counters.coalesceRefusals, refusals + 1);
            EXPECT_EQ(q->m_coalesceProducer, c.producer);
            continue;
        }
        PSCATTER_GATHER_LIST list = TransmitPacket::SgListOf(nb);
        ASSERT_NE(list, nullptr);
        EXPECT_TRUE(TransmitPacket::IsCoalesced(nb));
        EXPECT_EQ(list->NumberOfElements, c.elements);
        EXPECT_EQ(list->Reserved, c.chunks);
        EXPECT_EQ(list->Elements[0].Length, c.firstLength);
        EXPECT_EQ(q->m_coalesceProducer, (c.producer + c.chunks) % 64);
        // The bytes are in the chunks, wrapping to the area's start.
        const UCHAR* at = q->m_coalesceChunkArea + c.producer * 2048;
        for (ULONG i = 0; i < c.bytes; ++i) {
            const UCHAR* p = i < c.firstLength ? at + i : q->m_coalesceChunkArea + (i - c.firstLength);
            ASSERT_EQ(*p, static_cast<UCHAR>(i * 7 + seed)) << i;
        }
        OnThread([&] { adapter->Transmit->FreeCoalescedSgList(list, q); });
        EXPECT_EQ(q->m_coalesceConsumer, (c.consumer + c.chunks) % 64);
        TransmitPacket::SetSgList(nb, nullptr);
    }
}

// ---------------------------------------------------------------- descriptor status

TEST_F(TransmitQueueTest, WithRsIntervalFourNothingCompletesUntilTheReportingPacketIsDoneThenAllOlderOnesTogether)
{
    TxQ* q = Queue(0, 4);
    std::vector<PNET_BUFFER_LIST> sent;
    std::vector<ULONG> lasts;
    for (int i = 0; i < 3; ++i) {
        sent.push_back(List());
        lasts.push_back(Put(q, NET_BUFFER_LIST_FIRST_NB(sent.back()), i == 1 ? 3 : 1));
    }
    Done(q, lasts[0]);  // a packet without a report request is never written back; a stray done is below the newest
    Pass({q});
    // The newest done packet ends what is sent: the first one.
    auto first = Completed();
    ASSERT_EQ(ListsOf(first), std::vector<PNET_BUFFER_LIST>{sent[0]});
    sent.push_back(List());
    lasts.push_back(Put(q, NET_BUFFER_LIST_FIRST_NB(sent.back())));
    Pass({q});
    EXPECT_TRUE(Completed().empty()) << "the fourth packet asked for the report and is not done";
    Done(q, lasts[3]);
    Pass({q});
    auto rest = Completed();
    ASSERT_EQ(ListsOf(rest), (std::vector<PNET_BUFFER_LIST>{sent[1], sent[2], sent[3]})) << "one call, in order";
    for (const auto& s : rest) {
        EXPECT_EQ(s.status, NDIS_STATUS_SUCCESS);
        EXPECT_NE(s.flags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL, 0u);
    }
    EXPECT_EQ(q->m_descriptorHeadVirtual, q->m_descriptorTail);
    EXPECT_EQ(q->m_counters.completedNbls, 4u);
    OnThread([&] { EXPECT_EQ(adapter->Transmit->GetDescriptorsInUse(0), 0u); });
}

TEST_F(TransmitQueueTest, AListCompletesWhenItsLastNetBufferIsSentAndAnLsoV1ListCarriesItsPayload)
{
    TxQ* q = Queue();
    PNET_BUFFER_LIST two = List(60, 2);
    PNET_BUFFER_LIST lso = List(1514);
    // An LSO V1 request: MSS 1460, TCP header at 34 with a data offset of 8 words.
    (*data.back())[34 + 12] = 0x80;
    NET_BUFFER_LIST_INFO(lso, TcpLargeSendNetBufferListInfo) =
        reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(1460u | (34u << 20) | 0x80000000u));
    Put(q, NET_BUFFER_LIST_FIRST_NB(two));
    Done(q, Put(q, NET_BUFFER_LIST_FIRST_NB(lso)));
    Pass({q});
    EXPECT_EQ(ListsOf(Completed()), std::vector<PNET_BUFFER_LIST>{lso}) << "one of the two net buffers is still out";
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_INFO(lso, TcpLargeSendNetBufferListInfo)),
              0x80000000u | (1514u - 34u - 32u))
        << "the TCP payload, bit 31 kept";
    Done(q, Put(q, NET_BUFFER_LIST_FIRST_NB(two)));
    Pass({q});
    EXPECT_EQ(ListsOf(Completed()), std::vector<PNET_BUFFER_LIST>{two});
}

// ---------------------------------------------------------------- LAN completion rings

class TransmitRingTest : public TransmitQueueTest {
protected:
    void Keywords(sim::Registry& registry, const std::string& path) override
    {
        registry.SetDword(path, "EnableLanCompletionQueues", 1);
    }
    void SetUp() override
    {
        TransmitQueueTest::SetUp();
        ring = static_cast<CompletionRingQel*>(adapter->QueuePairMgmt->GetCompletionRing(0));
        ASSERT_NE(ring, nullptr);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        OnThread([&] { status = ring->AllocateRingMemory(); });
        ASSERT_EQ(status, STATUS_SUCCESS);
        q0 = Queue(0);
        q1 = Queue(1);
        q0->m_completionRing = ring;
        q1->m_completionRing = ring;
    }
    // The device's entry at the ring's next position.
    void Entry(USHORT queue, USHORT index)
    {
        UCHAR* e = static_cast<UCHAR*>(ring->GetBaseAddress()) + 6 * written;
        e[0] = UCHAR(queue);
        e[1] = UCHAR(queue >> 8);
        e[3] = UCHAR(index);
        e[4] = UCHAR(index >> 8);
        e[2] = phase;
        if (++written == ring->GetEntryCount()) {
            written = 0;
            phase ^= 1;
        }
    }
    CompletionRingQel* ring = nullptr;
    TxQ* q0 = nullptr;
    TxQ* q1 = nullptr;
    ULONG written = 0;
    UCHAR phase = 1;
};

TEST_F(TransmitRingTest, ADpcServingTwoQueuesOfOneRingDrainsItOnceAndDropsEntriesThatNameNoOutstandingPacket)
{
    PNET_BUFFER_LIST a = List(), b = List(), c = List();
    Put(q0, NET_BUFFER_LIST_FIRST_NB(a), 2);
    Put(q0, NET_BUFFER_LIST_FIRST_NB(b));
    Put(q1, NET_BUFFER_LIST_FIRST_NB(c));
    struct Bad {
        USHORT queue, index;
    } bad[] = {{7, 1}, {0, 1}, {0, 4}, {1, 600}};  // no such queue, inside a packet, past the tail, outside the ring
    for (const Bad& e : bad) Entry(e.queue, e.index);
    Entry(0, 2);  // a is sent
    Entry(1, 1);  // c is sent
    Entry(0, 2);  // again: nothing more
    Entry(0, 3);  // b is sent
    Pass({q0, q1});
    EXPECT_EQ(ListsOf(Completed()), (std::vector<PNET_BUFFER_LIST>{a, c, b}));
    EXPECT_EQ(ring->GetDroppedEntries(), 4u);
    EXPECT_EQ(ring->GetHead(), written);
    EXPECT_EQ(q0->m_descriptorHeadVirtual, 3);
    EXPECT_EQ(q1->m_descriptorHeadVirtual, 1);

    // The second queue's bit was set by the first: a new entry waits for the next DPC.
    PNET_BUFFER_LIST d = List();
    Put(q1, NET_BUFFER_LIST_FIRST_NB(d));
    Entry(1, 2);
    Pass({q1}, {ring->GetIndex()});
    EXPECT_TRUE(Completed().empty());
    Pass({q1});
    EXPECT_EQ(ListsOf(Completed()), std::vector<PNET_BUFFER_LIST>{d});
}

TEST_F(TransmitRingTest, AnEntryCutShortByATrafficClassChangeIsFinishedByTheNextPass)
{
    PNET_BUFFER_LIST a = List(), b = List();
    Put(q0, NET_BUFFER_LIST_FIRST_NB(a));
    Put(q0, NET_BUFFER_LIST_FIRST_NB(b));
    Entry(0, 2);
    adapter->Dcb->SetReconfigurationInProgress(TRUE);
    Pass({q0});
    EXPECT_TRUE(Completed().empty());
    adapter->Dcb->SetReconfigurationInProgress(FALSE);
    Pass({q0});
    EXPECT_EQ(ListsOf(Completed()), (std::vector<PNET_BUFFER_LIST>{a, b})) << "the entry was kept";
    EXPECT_EQ(ring->GetDroppedEntries(), 0u);
}

// ---------------------------------------------------------------- stop

TEST_F(TransmitQueueTest, AStopOnADeadDeviceWaitsForTheReportAndAbortsWhatThePacketsPastTheNewestDoneAndTheParkedOnes)
{
    TxQ* q = Queue();
    PNET_BUFFER_LIST sent = List(), lost = List(), lost2 = List(), parked = List();
    Done(q, Put(q, NET_BUFFER_LIST_FIRST_NB(sent)));
    Put(q, NET_BUFFER_LIST_FIRST_NB(lost), 2);
    Put(q, NET_BUFFER_LIST_FIRST_NB(lost2));
    OnThread([&] {
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        q->m_pendingNbQueue.Enqueue(NET_BUFFER_LIST_FIRST_NB(parked));
        KeLowerIrql(irql);
    });
    const sim::VTime before = Now();
    OnThread([&] { adapter->Transmit->StopQueue(q); });
    EXPECT_GE(Now() - before, sim::VTime(250) * 1000 * 1000) << "200 ms for the report, 50 ms after";
    auto sends = Completed();
    ASSERT_EQ(ListsOf(sends), (std::vector<PNET_BUFFER_LIST>{sent, lost, lost2, parked}));
    EXPECT_EQ(sends[0].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sends[1].status, NDIS_STATUS_REQUEST_ABORTED) << "never reported done";
    EXPECT_EQ(sends[2].status, NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_EQ(sends[3].status, NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_EQ(q->m_queueState, QueueState::Stopped);
    EXPECT_EQ(q->m_stopFlag, 0);
    EXPECT_EQ(q->m_descriptorHeadVirtual, q->m_descriptorTail);
    EXPECT_TRUE(q->m_pendingNbQueue.IsEmpty());
}

TEST_F(TransmitQueueTest, AStopWaitsOnlyForThePacketsThatAskedForAReport)
{
    struct Case {
        ULONG rsInterval, packets;
        bool lastEndsRun, reportDone;
        sim::VTime atLeast, atMost;
    } cases[] = {
        {4, 3, false, false, 0, sim::VTime(1) * 1000 * 1000},  // no packet asked: nothing to wait for
        {4, 5, false, true, 0, sim::VTime(1) * 1000 * 1000},   // the fourth asked and is done
        {1, 2, false, true, 0, sim::VTime(1) * 1000 * 1000},
        {4, 3, true, true, 0, sim::VTime(1) * 1000 * 1000},  // the last of a run asked and is done
        // The last of a run asked and the device never reported it: the
        // stop waits for it (200 ms, then 50 ms more).
        {4, 3, true, false, sim::VTime(200) * 1000 * 1000, sim::VTime(400) * 1000 * 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rsInterval) + " " + std::to_string(c.packets) + (c.lastEndsRun ? " run" : ""));
        TxQ* q = Queue(0, c.rsInterval);
        std::vector<ULONG> lasts;
        for (ULONG i = 0; i < c.packets; ++i)
            lasts.push_back(Put(q, NET_BUFFER_LIST_FIRST_NB(List()), 1, c.lastEndsRun && i + 1 == c.packets));
        const ULONG reporting = c.lastEndsRun ? c.packets : (c.packets / c.rsInterval) * c.rsInterval;
        if (c.reportDone) Done(q, lasts[reporting - 1]);
        const sim::VTime before = Now();
        OnThread([&] { adapter->Transmit->StopQueue(q); });
        EXPECT_GE(Now() - before, c.atLeast);
        EXPECT_LE(Now() - before, c.atMost);
        // A time-out completes what the device never confirmed as aborted.
        const NDIS_STATUS expected = c.atLeast != 0 ? NDIS_STATUS_REQUEST_ABORTED : NDIS_STATUS_SUCCESS;
        for (const auto& s : Completed()) EXPECT_EQ(s.status, expected);
        queues.clear();
    }
}

TEST_F(TransmitQueueTest, SendersThatNeverLeaveFailTheStopAndTheQueueKeepsItsRing)
{
    TxQ* q = Queue();
    PNET_BUFFER_LIST out = List();
    Put(q, NET_BUFFER_LIST_FIRST_NB(out));
    InterlockedIncrement(&q->m_inFlightSenders);
    OnThread([&] { adapter->Transmit->StopQueue(q); });
    EXPECT_EQ(q->m_queueState, QueueState::Running) << "not stopped";
    EXPECT_EQ(q->m_stopFlag, 0) << "the senders may go on";
    EXPECT_TRUE(Completed().empty()) << "nothing flushed under a sender";
    OnThread([&] { adapter->Transmit->FreeQueue(q); });
    EXPECT_TRUE(q->m_ring.IsAllocated()) << "the ring is kept while a sender may write it";
    InterlockedDecrement(&q->m_inFlightSenders);
}

}  // namespace
