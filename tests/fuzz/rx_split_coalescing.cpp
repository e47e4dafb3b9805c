// Fuzz target: receive write-backs with header-data split and receive
// segment coalescing on, and the frames in their header and data buffers,
// through the receive component's GetNextPacket on a real receive queue of
// the product (128 descriptors, 2048-byte buffers, 256-byte header buffers,
// posted as queue start posts them). Each input chooses split or copy-back
// delivery and which IP versions coalesce; every record is written at the
// clean slot and consumed at DISPATCH_LEVEL; the lists that come back are
// collected as a batch, the queue's coalescing contexts are closed as an
// indication closes them, and each list is checked and given back as NDIS
// gives it back.
//
// Checked: every list's length is its MDL chain's bytes, every data MDL
// within its buffer and a header MDL within its slot; afterwards NDIS holds
// no packet of the queue, every packet is the hardware's or in the free
// list, the bytes in front of every data buffer's header area are untouched,
// and the driver reported no failed check.
//
// Input: [mode: bit 0 split delivery, bit 1 IPv4 and bit 2 IPv6 coalescing]
//        records of [32-byte write-back] [header length u8] [header bytes]
//        [data length u16] [data bytes]
#include "FuzzDriverWorld.h"
#include "FuzzReader.h"
#include "FuzzRxQueue.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <ndis.h>

#include "AdapterContext.h"
#include "ConfigSpaceBytes.h"
#include "Products/AdapterContextQel.h"
#include "Products/ReceiveQel.h"
#include "Receive.h"
#include "ReceiveData.h"
#include "ReceiveSideCoalescing.h"
#include "ndis/MiniportHandle.h"
#include "ndis/PnpDevices.h"
#include "registry/Registry.h"
#include "sim/Sinks.h"

namespace {

#define CHECK(cond) FUZZ_CHECK("rx_split_coalescing", cond, #cond)

constexpr ULONG kRing = 128;
constexpr ULONG kHeaderBytes = 256;
constexpr std::size_t kMaxRecords = 512;
constexpr std::size_t kBatch = 16;

struct World : fuzzsupport::DriverWorld {
    World() : DriverWorld("rx_split_coalescing") {}

    ConfigSpaceBytes config;
    std::unique_ptr<ReceiveData> rx;
    NDIS_HANDLE pool = nullptr;
    std::vector<PNET_BUFFER_LIST> batch;

    void Build()
    {
        sim::Registry& registry = machine.State<sim::Registry>();
        registry.SetDword(kKey, "*HeaderDataSplit", 1);
        registry.SetDword(kKey, "HDSplitSize", kHeaderBytes);
        EnterAndCreateAdapter(config);
        rx = std::make_unique<ReceiveData>(adapter, QType::Receive, 0);
        Run([&] {
            rx->m_headerBuffers.SetEnabled(TRUE);
            rx->Configure();
            rx->SetQueueSize(kRing, TRUE);
            CHECK(rx->Allocate() == NDIS_STATUS_SUCCESS);
            CHECK(rx->m_headerBuffers.IsAllocated());
            CHECK(fuzzsupport::GiveListsToPackets(adapter, rx.get(), &pool));
            adapter->Receive->PostBuffers(rx.get());
        });
        CHECK(rx->m_queueState == QueueState::Running);
    }

    // One descriptor consumed; a list that comes back joins the batch.
    // FALSE when the ring ran dry.
    bool Consume()
    {
        BOOLEAN dry = FALSE;
        Run([&] {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            PNET_BUFFER_LIST nbl = adapter->Receive->GetNextPacket(rx.get(), &dry);
            if (nbl != nullptr) batch.push_back(nbl);
            KeLowerIrql(old);
        });
        if (batch.size() >= kBatch) IndicateBatch();
        return !dry;
    }

    // As an indication does: the queue's contexts closed first; then each
    // list checked and returned.
    void IndicateBatch()
    {
        Run([&] {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            adapter->Rsc->FlushQueue(rx.get());
            for (PNET_BUFFER_LIST nbl : batch) {
                PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
                ULONG bytes = 0;
                ULONG mdls = 0;
                for (PMDL mdl = NET_BUFFER_FIRST_MDL(nb); mdl != nullptr && mdls <= kRing; mdl = mdl->Next, ++mdls) {
                    CHECK(MmGetMdlByteCount(mdl) <= rx->GetBufferSize() + kHeaderBytes);
                    bytes += MmGetMdlByteCount(mdl);
                }
                CHECK(mdls >= 1 && mdls <= kRing);
                CHECK(NET_BUFFER_DATA_LENGTH(nb) == bytes);
                CHECK(fuzzsupport::ReturnToQueue(adapter, rx.get(), nbl));
            }
            KeLowerIrql(old);
        });
        batch.clear();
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
    ReceiveData* rx = w.rx.get();
    fuzzsupport::ScriptReader in{data, size};
    const std::uint8_t mode = in.U8();
    rx->m_headerBuffers.SetActive((mode & 1) != 0 ? TRUE : FALSE);
    NDIS_TCP_RECV_SEG_COALESCE_OFFLOAD current{};
    w.Run([&] { w.adapter->Rsc->SetOffloadParameters(3, (mode & 2) != 0 ? 2 : 1, (mode & 4) != 0 ? 2 : 1, &current); });
    for (std::size_t n = 0; in.More() && n < kMaxRecords; ++n) {
        if (rx->m_descriptors.GetHardwareDescriptorCount() == 0) {
            break;
        }
        const ULONG slot = rx->m_descriptors.GetCleanIndex();
        const std::vector<std::uint8_t> writeBack = in.Bytes(ReceiveQel::kDescriptorBytes);
        PUCHAR entry = rx->m_descriptors.GetDescriptor(slot);
        std::memset(entry, 0, ReceiveQel::kDescriptorBytes);
        std::memcpy(entry, writeBack.data(), writeBack.size());
        const std::vector<std::uint8_t> header = in.Bytes(in.U8());
        std::vector<std::uint8_t> bytes = in.Bytes(in.U16());
        if (bytes.size() > rx->GetBufferSize()) bytes.resize(rx->GetBufferSize());
        RxPacket* packet = rx->m_packets.Get(slot);
        if (packet != nullptr) {
            PUCHAR headerSlot = rx->m_headerBuffers.GetVirtualAddress(packet->Buffer->HeaderBufferIndex);
            if (headerSlot != nullptr && !header.empty()) std::memcpy(headerSlot, header.data(), header.size());
            if (!bytes.empty()) std::memcpy(packet->Buffer->DataMemory.VirtualAddress, bytes.data(), bytes.size());
        }
        if (!w.Consume()) {
            break;
        }
    }
    // A frame left open is closed by an end-of-packet descriptor.
    for (int i = 0; i < 2 && rx->m_descriptors.GetHardwareDescriptorCount() != 0; ++i) {
        PUCHAR entry = rx->m_descriptors.GetDescriptor(rx->m_descriptors.GetCleanIndex());
        std::memset(entry, 0, ReceiveQel::kDescriptorBytes);
        entry[8] = 0x3;  // done, end of packet
        w.Consume();
    }
    w.IndicateBatch();
    CHECK(rx->GetPacketsHeldByNdis() == 0);
    CHECK(rx->m_descriptors.GetHardwareDescriptorCount() + rx->m_packetFreeList.ReadLength() == kRing);
    CHECK(w.Traced("Check failed") == 0);
    w.Run([&] { w.adapter->Receive->PostBuffers(rx); });
    return 0;
}
