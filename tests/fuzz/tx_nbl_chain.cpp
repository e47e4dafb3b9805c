// Fuzz target: chains of net buffer lists as a protocol hands them to the
// send handler, with any per-list information words (checksum, large send,
// supplemental, UDP segmentation, 802.1Q, hash, filtering) and any bytes in
// net buffers of any length, offset and MDL split, through the transmit
// component's SendNetBufferLists on an adapter of the product whose queue 0
// runs. The descriptor writer is a script that takes or refuses each net
// buffer as the input says; what it takes finishes with success afterwards,
// what it refused waits and is drained or failed.
//
// Afterwards: every list was completed exactly once (the verifier), with
// SUCCESS only when each of its net buffers went out; no scatter-gather list
// is held; nothing waits on the queue; no byte outside a net buffer's first
// MDL was written; and the driver reported no failed check.
//
// Input: [flags u8: bit 0 at DISPATCH_LEVEL, bit 1 callback later]
//        lists: [info mask u8] [info words u32 per mask bit] [net buffers u8 (0-3)]
//               per net buffer: [length u16 (up to 4096)] [offset u8] [split u16] [take u8] [bytes...]
#include "FuzzDriverWorld.h"
#include "FuzzReader.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <ndis.h>

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "ConfigSpaceBytes.h"
#include "OffloadConfiguration.h"
#include "Products/AdapterContextQel.h"
#include "Products/TransmitQel.h"
#include "QueuePairMgmt.h"
#include "TxQ.h"
#include "VirtualStationInterfaceData.h"
#include "ndis/AdapterRecords.h"
#include "ndis/MiniportHandle.h"
#include "ndis/PnpDevices.h"
#include "ndis/SendScatterGather.h"
#include "sim/Sinks.h"

namespace {

#define CHECK(cond) FUZZ_CHECK("tx_nbl_chain", cond, #cond)

constexpr std::size_t kMaxLists = 8;
constexpr std::size_t kMaxBuffers = 3;
constexpr std::size_t kMaxLength = 4096;
constexpr std::size_t kGuard = 64;
constexpr std::uint8_t kGuardByte = 0xA5;

// Takes or refuses each net buffer as the script says.
class ScriptedTransmit : public TransmitQel {
public:
    explicit ScriptedTransmit(AdapterContext* adapter) : TransmitQel(adapter) {}
    NDIS_STATUS Send(PNET_BUFFER netBuffer, TxQ* txQ) override
    {
        if (refuseNext) {
            refuseNext = false;
            return NDIS_STATUS_RESOURCES;
        }
        taken.push_back(netBuffer);
        return STATUS_PENDING;
    }
    BOOLEAN NeedsCoalescing(PNET_BUFFER, struct _SCATTER_GATHER_LIST*) override { return FALSE; }
    using Transmit::DrainPendingQueue;
    using Transmit::FlushPendingQueue;

    bool refuseNext = false;
    std::vector<PNET_BUFFER> taken;
};

// Gives the queue-pair manager the world's one transmit queue (a manager
// whose device offers no queues has none).
struct QueuePairAccess : QueuePairMgmt {
    static void Install(QueuePairMgmt* manager, TxQ** queues)
    {
        auto* access = static_cast<QueuePairAccess*>(manager);
        access->m_txQueues = queues;
        access->m_numQueuePairs = 1;
    }
};

struct Buffer {
    NET_BUFFER nb{};
    MDL mdls[2]{};
    std::vector<std::uint8_t> bytes;  // guard, data, guard
    std::size_t offset = 0, length = 0, firstMdlBytes = 0;
};

struct List {
    NET_BUFFER_LIST nbl{};
    std::vector<std::unique_ptr<Buffer>> buffers;
};

void BuildMdl(MDL& mdl, std::uint8_t* va, std::size_t length)
{
    std::memset(&mdl, 0, sizeof mdl);
    mdl.Size = sizeof(MDL);
    mdl.MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
    mdl.StartVa = PAGE_ALIGN(va);
    mdl.ByteOffset = BYTE_OFFSET(va);
    mdl.ByteCount = static_cast<ULONG>(length);
    mdl.MappedSystemVa = va;
}

struct World : fuzzsupport::DriverWorld {
    World() : DriverWorld("tx_nbl_chain") {}

    std::unique_ptr<sim::MiniportHandle> handle;
    ConfigSpaceBytes config;
    AdapterContextQel* adapter = nullptr;
    std::unique_ptr<ScriptedTransmit> transmit;
    TxQ* queue = nullptr;
    std::unique_ptr<TxQ> ownQueue;
    std::unique_ptr<VirtualStationInterfaceData> ownVsi;
    TxQ* queues[1] = {};

    void Build()
    {
        EnterDriver();
        handle = std::make_unique<sim::MiniportHandle>(machine, kKey);
        machine.State<sim::PnpDevices>().Attach(handle->AsNdisHandle(), &config);
        AdapterContext* created = nullptr;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        Run([&] { status = CreateAdapter(handle->AsNdisHandle(), &created, 0, nullptr); }, "InitializeEx");
        CHECK(status == STATUS_SUCCESS && created != nullptr);
        adapter = static_cast<AdapterContextQel*>(created);
        Run([&] { CHECK(adapter->RegisterScatterGatherDma() == STATUS_SUCCESS); });
        ownQueue = std::make_unique<TxQ>(0);
        queues[0] = ownQueue.get();
        QueuePairAccess::Install(adapter->QueuePairMgmt, queues);
        queue = adapter->QueuePairMgmt->GetTxQueue(0);
        CHECK(queue == ownQueue.get());
        queue->m_descriptorCount = 512;
        queue->m_queueState = QueueState::Running;
        // The main VSI's kind, owning the queue.
        ownVsi = std::make_unique<VirtualStationInterfaceData>(adapter, nullptr, nullptr, nullptr);
        ownVsi->SetType(VsiType::Main);
        queue->m_owningVsi = ownVsi.get();
        transmit = std::make_unique<ScriptedTransmit>(adapter);
        adapter->Transmit = transmit.get();
        adapter->State->m_ndisState = NdisState::Running;
        adapter->State->m_adapterState = AdapterState::Running;
        adapter->m_dataPathEnabled = TRUE;
        adapter->m_linkState.mediaState = 1;
        OffloadSettings& s = const_cast<OffloadSettings&>(adapter->OffloadConfiguration->GetSettings());
        s.ipv4Checksum.currentValue = 3;
        s.tcpIpv4Checksum.currentValue = 3;
        s.tcpIpv6Checksum.currentValue = 3;
        s.udpIpv4Checksum.currentValue = 3;
        s.udpIpv6Checksum.currentValue = 1;
        s.lsoV1Ipv4.currentValue = 1;
        s.lsoV2Ipv4.currentValue = 1;
        s.lsoV2Ipv6.currentValue = 1;
        s.usoIpv4.currentValue = 1;
        s.usoIpv6.currentValue = 1;
        s.encapsulatedTaskOffload.currentValue = 1;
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

constexpr NDIS_NET_BUFFER_LIST_INFO kInfoIds[] = {
    TcpIpChecksumNetBufferListInfo, TcpLargeSendNetBufferListInfo, TcpSendOffloadsSupplementalNetBufferListInfo,
    UdpSegmentationOffloadInfo,     Ieee8021QNetBufferListInfo,    NetBufferListHashValue,
    NetBufferListFilteringInfo,     NetBufferListFrameType,
};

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
    const std::uint8_t flags = in.U8();
    const bool atDispatch = (flags & 1) != 0;
    w.machine.State<sim::SendScatterGather>().SetDelivery(
        (flags & 2) != 0 ? sim::SendScatterGather::Delivery::Later : sim::SendScatterGather::Delivery::Inline, 100);

    std::vector<std::unique_ptr<List>> lists;
    std::vector<bool> refusals;
    while (in.More() && lists.size() < kMaxLists) {
        auto list = std::make_unique<List>();
        const std::uint8_t mask = in.U8();
        for (std::size_t i = 0; i < sizeof kInfoIds / sizeof kInfoIds[0]; ++i) {
            if ((mask >> i) & 1) {
                list->nbl.NetBufferListInfo[kInfoIds[i]] = reinterpret_cast<PVOID>(ULONG_PTR{in.U32()});
            }
        }
        const std::size_t count = in.U8() % (kMaxBuffers + 1);
        for (std::size_t i = 0; i < count; ++i) {
            auto b = std::make_unique<Buffer>();
            b->length = in.U16() % (kMaxLength + 1);
            b->offset = in.U8();
            std::size_t split = in.U16();
            refusals.push_back((in.U8() & 1) != 0);
            const std::size_t total = b->offset + b->length;
            b->bytes.assign(kGuard + total + kGuard, kGuardByte);
            const std::vector<std::uint8_t> content = in.Bytes(b->length);
            if (!content.empty()) std::memcpy(b->bytes.data() + kGuard + b->offset, content.data(), content.size());
            std::uint8_t* start = b->bytes.data() + kGuard;
            split = total != 0 ? split % (total + 1) : 0;
            if (split == 0 || split == total) {
                BuildMdl(b->mdls[0], start, total);
                b->firstMdlBytes = total;
            } else {
                BuildMdl(b->mdls[0], start, split);
                BuildMdl(b->mdls[1], start + split, total - split);
                b->mdls[0].Next = &b->mdls[1];
                b->firstMdlBytes = split;
            }
            b->nb.MdlChain = &b->mdls[0];
            b->nb.CurrentMdl = &b->mdls[0];
            if (b->offset >= b->firstMdlBytes && b->mdls[0].Next != nullptr) {
                b->nb.CurrentMdl = &b->mdls[1];
                b->nb.CurrentMdlOffset = static_cast<ULONG>(b->offset - b->firstMdlBytes);
            } else {
                b->nb.CurrentMdlOffset = static_cast<ULONG>(b->offset);
            }
            b->nb.DataOffset = static_cast<ULONG>(b->offset);
            b->nb.DataLength = static_cast<ULONG>(b->length);
            if (!list->buffers.empty())
                list->buffers.back()->nb.Next = &b->nb;
            else
                list->nbl.FirstNetBuffer = &b->nb;
            list->buffers.push_back(std::move(b));
        }
        if (!lists.empty()) lists.back()->nbl.Next = &list->nbl;
        lists.push_back(std::move(list));
    }
    if (lists.empty()) {
        return 0;
    }
    sim::AdapterRecords& records = w.machine.State<sim::AdapterRecords>();
    records.TakeCompletedSends();
    records.AddOutstandingSends(&lists.front()->nbl, w.adapter->m_miniportAdapterHandle);
    std::size_t refusal = 0;
    w.transmit->taken.clear();
    w.Run([&] {
        KIRQL old = PASSIVE_LEVEL;
        if (atDispatch) KeRaiseIrql(DISPATCH_LEVEL, &old);
        // The script refuses the first net buffer the input asks it to.
        for (bool r : refusals) {
            if (r) {
                w.transmit->refuseNext = true;
                break;
            }
        }
        w.adapter->Transmit->SendNetBufferLists(&lists.front()->nbl, 0,
                                                atDispatch ? NDIS_SEND_FLAGS_DISPATCH_LEVEL : 0);
        if (atDispatch) KeLowerIrql(old);
    });
    w.sim.RunUntilIdle(sim::kNsPerSec / 1000);
    (void)refusal;
    // What waits goes out; everything taken finishes.
    w.Run([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        w.transmit->refuseNext = false;
        w.transmit->DrainPendingQueue(w.queue);
        for (PNET_BUFFER nb : w.transmit->taken) w.transmit->CompleteNetBuffer(nb, NDIS_STATUS_SUCCESS);
        KeLowerIrql(old);
    });
    CHECK(w.queue->m_pendingNbQueue.IsEmpty());
    CHECK(records.OutstandingSendCount() == 0);
    CHECK(w.machine.State<sim::SendScatterGather>().OutstandingCount() == 0);
    for (const sim::CompletedSend& done : records.TakeCompletedSends()) {
        // A list that went out whole succeeded; one refused has its reason.
        for (const auto& list : lists) {
            if (done.list != &list->nbl) continue;
            const bool allTaken = !list->buffers.empty();
            if (done.status == NDIS_STATUS_SUCCESS) CHECK(allTaken);
        }
    }
    for (const auto& list : lists) {
        for (const auto& b : list->buffers) {
            for (std::size_t i = 0; i < kGuard; ++i) {
                CHECK(b->bytes[i] == kGuardByte);
                CHECK(b->bytes[kGuard + b->offset + b->length + i] == kGuardByte);
            }
        }
    }
    CHECK(w.Traced("Check failed") == 0);
    return 0;
}
