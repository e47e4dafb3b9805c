// Fuzz target: what the device writes back about sent packets, read by the
// transmit component's completion pass on two real transmit queues of the
// queue-pair manager (512 descriptors each) that share LAN completion ring 0,
// and on a third queue that is read from its descriptors' done type. The
// packets are put on the rings as the descriptor writer leaves them; the
// input then writes completion entries (any queue number, descriptor index
// and phase), done types into any descriptor, and runs passes, some with a
// traffic-class change in progress.
//
// After each record: every queue's head lies between its clean start and its
// tail, the ring's head inside the ring, and no list came back twice or
// without having been sent. After the input every queue is flushed: each
// list sent has come back exactly once, and the driver reported no failed
// check.
//
// Input: records of [op u8] and its operands:
//   op % 6 == 0  put a packet: [queue u8 % 3] [descriptors u8 % 4 + 1]
//   op % 6 == 1  a ring entry: [queue u16] [index u16] [phase: u8, bit 0 set = the expected one]
//   op % 6 == 2  a done type: [queue u8 % 3] [slot u16 % 512]
//   op % 6 == 3  a pass over the three queues
//   op % 6 == 4  a pass with a traffic-class change in progress
//   op % 6 == 5  a pass over queue 1 alone
#include "FuzzDriverWorld.h"
#include "FuzzReader.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ndis.h>

#include "AdapterContext.h"
#include "CompletionRing.h"
#include "ConfigSpaceBytes.h"
#include "DataCenterBridging.h"
#include "Products/AdapterContextQel.h"
#include "Products/CompletionRingQel.h"
#include "QueuePairMgmt.h"
#include "Transmit.h"
#include "TransmitPacket.h"
#include "TxQ.h"
#include "ndis/AdapterRecords.h"
#include "ndis/MiniportHandle.h"
#include "ndis/PnpDevices.h"
#include "registry/Registry.h"
#include "sim/Sinks.h"

namespace {

#define CHECK(cond) FUZZ_CHECK("tx_completion", cond, #cond)

constexpr ULONG kRing = 512;
constexpr ULONG kQueues = 3;
constexpr std::size_t kMaxRecords = 512;
constexpr std::size_t kMaxPackets = 200;

struct World : fuzzsupport::DriverWorld {
    World() : DriverWorld("tx_completion") {}

    std::unique_ptr<sim::MiniportHandle> handle;
    ConfigSpaceBytes config;
    AdapterContextQel* adapter = nullptr;
    CompletionRingQel* ring = nullptr;
    TxQ* queues[kQueues] = {};
    NDIS_HANDLE pool = nullptr;
    UCHAR frame[64] = {};
    PMDL mdl = nullptr;
    ULONG written = 0;  // the device's next entry and its phase
    UCHAR phase = 1;
    std::map<PNET_BUFFER_LIST, int> sent;  // list -> times it came back

    void Build()
    {
        EnterDriver();
        handle = std::make_unique<sim::MiniportHandle>(machine, kKey);
        machine.State<sim::PnpDevices>().Attach(handle->AsNdisHandle(), &config);
        machine.State<sim::Registry>().SetDword(handle->registryPath, "EnableLanCompletionQueues", 1);
        AdapterContext* created = nullptr;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        Run([&] { status = CreateAdapter(handle->AsNdisHandle(), &created, 0, nullptr); }, "InitializeEx");
        CHECK(status == STATUS_SUCCESS && created != nullptr);
        adapter = static_cast<AdapterContextQel*>(created);
        adapter->m_hw.func_caps.common_cap.num_rxq = kQueues;
        adapter->m_hw.func_caps.common_cap.num_txq = kQueues;
        Run([&] {
            CHECK(adapter->QueuePairMgmt->Initialize(handle->AsNdisHandle()) == STATUS_SUCCESS);
            ring = static_cast<CompletionRingQel*>(adapter->QueuePairMgmt->GetCompletionRing(0));
            CHECK(ring != nullptr && ring->AllocateRingMemory() == STATUS_SUCCESS);
            for (ULONG i = 0; i < kQueues; ++i) {
                TxQ* q = adapter->QueuePairMgmt->GetTxQueue(i);
                CHECK(q != nullptr);
                q->m_descriptorCount = kRing;
                q->m_rsInterval = 1;
                q->m_queueState = QueueState::ResourceAllocated;
                CHECK(adapter->Transmit->AllocateQueue(q) == STATUS_SUCCESS);
                q->m_completionRing = i < 2 ? ring : nullptr;
                queues[i] = q;
            }
            NET_BUFFER_LIST_POOL_PARAMETERS p{};
            p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
            p.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
            p.Header.Size = NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
            p.fAllocateNetBuffer = TRUE;
            p.PoolTag = 0x7A7A7546;
            pool = NdisAllocateNetBufferListPool(adapter->m_miniportAdapterHandle, &p);
            mdl = NdisAllocateMdl(adapter->m_miniportAdapterHandle, frame, sizeof frame);
            CHECK(pool != nullptr && mdl != nullptr);
        });
        Start();
    }

    void Start()
    {
        Run([&] {
            for (TxQ* q : queues) {
                q->m_queueState = QueueState::Stopped;
                CHECK(adapter->Transmit->StartQueue(q, 0, nullptr) == STATUS_SUCCESS);
                q->m_queueState = QueueState::Running;
            }
        });
    }

    void Put(TxQ* q, ULONG descriptors)
    {
        if (static_cast<ULONG>(q->m_descriptorTail - q->m_descriptorHeadVirtual) + descriptors + 8 > kRing) return;
        PNET_BUFFER_LIST nbl = nullptr;
        Run([&] { nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, sizeof frame); });
        CHECK(nbl != nullptr);
        TransmitPacket::Prepare(adapter, nbl);
        TransmitPacket::SetCount(nbl, 1);
        TransmitPacket::SetFlags(NET_BUFFER_LIST_FIRST_NB(nbl), TransmitPacket::kFlagNoSgList);
        machine.State<sim::AdapterRecords>().AddOutstandingSends(nbl, adapter->m_miniportAdapterHandle);
        sent[nbl] = 0;
        const ULONG first = static_cast<ULONG>(q->m_descriptorTail) & (kRing - 1);
        const ULONG last = (first + descriptors - 1) & (kRing - 1);
        q->m_swPackets[first].m_descriptorCount = descriptors;
        q->m_swPackets[first].m_lastDescriptorIndex = last;
        SwPacket& slot = q->m_swPackets[last];
        slot.NetBufferList = nbl;
        slot.NetBuffer = NET_BUFFER_LIST_FIRST_NB(nbl);
        slot.m_descriptorCount = descriptors;
        slot.m_flags = SWP_USED;
        for (ULONG d = 0; d < descriptors; ++d)
            reinterpret_cast<UCHAR*>(q->m_descriptorRing)[((first + d) & (kRing - 1)) * 16 + 8] = 0;
        q->m_descriptorTail = q->m_descriptorTail + static_cast<LONG>(descriptors);
        q->m_lastTailWritten = static_cast<ULONG>(q->m_descriptorTail) & (kRing - 1);
        ++q->m_counters.sentPackets;
    }

    void Entry(USHORT queue, USHORT index, bool expected)
    {
        UCHAR* e = static_cast<UCHAR*>(ring->GetBaseAddress()) + 6 * written;
        e[0] = UCHAR(queue);
        e[1] = UCHAR(queue >> 8);
        e[3] = UCHAR(index);
        e[4] = UCHAR(index >> 8);
        e[5] = 0;
        e[2] = expected ? phase : UCHAR(phase ^ 1);
        if (++written == ring->GetEntryCount()) {
            written = 0;
            phase ^= 1;
        }
    }

    void Pass(ULONG first, ULONG count, bool reconfiguring)
    {
        adapter->Dcb->SetReconfigurationInProgress(reconfiguring ? TRUE : FALSE);
        Run([&] {
            // As the vector's DPC: at DISPATCH_LEVEL, its vLock held.
            KIRQL irql;
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            SpinLock* vLock = adapter->InterruptCtrl.GetVectorLock(0);
            vLock->Acquire();
            TransmitCompletionBitmap bitmap;
            bitmap.Clear();
            for (ULONG i = first; i < first + count; ++i) adapter->Transmit->ProcessCompletions(queues[i], &bitmap, 0);
            vLock->Release();
            KeLowerIrql(irql);
        });
        adapter->Dcb->SetReconfigurationInProgress(FALSE);
        Collect();
    }

    void Collect()
    {
        for (const sim::CompletedSend& s : machine.State<sim::AdapterRecords>().TakeCompletedSends()) {
            auto it = sent.find(s.list);
            CHECK(it != sent.end());
            CHECK(++it->second == 1);
        }
    }

    void CheckQueues()
    {
        for (TxQ* q : queues) {
            const LONG outstanding = q->m_descriptorTail - q->m_descriptorHeadVirtual;
            CHECK(outstanding >= 0 && outstanding < static_cast<LONG>(kRing));
        }
        CHECK(ring->GetHead() < ring->GetEntryCount());
    }

    // Everything still out comes back; the lists go back to their pool.
    void Finish()
    {
        Run([&] {
            for (TxQ* q : queues) adapter->Transmit->FlushQueueLocked(q, FALSE);
        });
        Collect();
        Run([&] {
            for (auto& [nbl, times] : sent) {
                CHECK(times == 1);
                NdisFreeNetBufferList(nbl);
            }
        });
        sent.clear();
    }

    size_t Traced(const char* text)
    {
        size_t n = 0;
        for (const sim::TraceRecord& t : machine.State<sim::Sinks>().Traces())
            if (t.text.find(text) != std::string::npos) ++n;
        return n;
    }
};

World* g = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g = new World();
    g->Build();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    World& w = *g;
    fuzzsupport::ScriptReader in{data, size};
    std::size_t packets = 0;
    for (std::size_t n = 0; in.More() && n < kMaxRecords; ++n) {
        switch (in.U8() % 6) {
        case 0: {
            TxQ* q = w.queues[in.U8() % kQueues];
            const ULONG descriptors = in.U8() % 4 + 1;
            if (packets++ < kMaxPackets) w.Put(q, descriptors);
            break;
        }
        case 1: {
            const USHORT queue = in.U16();
            const USHORT index = in.U16();
            w.Entry(queue, index, (in.U8() & 1) != 0);
            break;
        }
        case 2: {
            TxQ* q = w.queues[in.U8() % kQueues];
            reinterpret_cast<UCHAR*>(q->m_descriptorRing)[(in.U16() % kRing) * 16 + 8] = 0x0F;
            break;
        }
        case 3: w.Pass(0, kQueues, false); break;
        case 4: w.Pass(0, kQueues, true); break;
        default: w.Pass(1, 1, false); break;
        }
        w.CheckQueues();
    }
    w.Finish();
    CHECK(w.Traced("Check failed") == 0);
    // The next input starts from freshly started queues.
    w.Start();
    return 0;
}
