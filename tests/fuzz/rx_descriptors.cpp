// Fuzz target: receive write-backs as the device writes them and the frames
// in their buffers, through the receive component's GetNextPacket on a real
// receive queue of the product (128 descriptors, 2048-byte buffers, posted as
// queue start posts them). Every record is written at the clean slot and
// consumed at DISPATCH_LEVEL; a list that comes back is checked and given
// back as NDIS gives it back.
//
// Afterwards (a final end-of-packet descriptor closes a frame left open):
// every list's length is its buffers' bytes and within them, NDIS holds no
// packet of the queue, every packet is the hardware's or in the free list,
// and the driver reported no failed check.
//
// Input: records of [32-byte write-back] [frame length u8] [frame bytes]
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
#include "ndis/MiniportHandle.h"
#include "ndis/PnpDevices.h"
#include "sim/Sinks.h"

namespace {

#define CHECK(cond) FUZZ_CHECK("rx_descriptors", cond, #cond)

constexpr ULONG kRing = 128;
constexpr std::size_t kMaxRecords = 512;

struct World : fuzzsupport::DriverWorld {
    World() : DriverWorld("rx_descriptors") {}

    ConfigSpaceBytes config;
    std::unique_ptr<ReceiveData> rx;
    NDIS_HANDLE pool = nullptr;

    void Build()
    {
        EnterAndCreateAdapter(config);
        rx = std::make_unique<ReceiveData>(adapter, QType::Receive, 0);
        Run([&] {
            rx->Configure();
            rx->SetQueueSize(kRing, FALSE);
            CHECK(rx->Allocate() == NDIS_STATUS_SUCCESS);
            CHECK(fuzzsupport::GiveListsToPackets(adapter, rx.get(), &pool));
            adapter->Receive->PostBuffers(rx.get());
        });
        CHECK(rx->m_queueState == QueueState::Running);
    }

    // One descriptor consumed; a list that comes back is checked and
    // returned. FALSE when the ring ran dry.
    bool Consume()
    {
        BOOLEAN dry = FALSE;
        PNET_BUFFER_LIST nbl = nullptr;
        Run([&] {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            nbl = adapter->Receive->GetNextPacket(rx.get(), &dry);
            if (nbl != nullptr) {
                PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
                ULONG bytes = 0;
                ULONG mdls = 0;
                for (PMDL mdl = NET_BUFFER_FIRST_MDL(nb); mdl != nullptr && mdls <= kRing; mdl = mdl->Next, ++mdls) {
                    CHECK(MmGetMdlByteCount(mdl) <= rx->GetBufferSize());
                    bytes += MmGetMdlByteCount(mdl);
                }
                CHECK(mdls >= 1 && mdls < kRing);
                CHECK(NET_BUFFER_DATA_LENGTH(nb) == bytes);
                CHECK(NET_BUFFER_LIST_NEXT_NBL(nbl) == nullptr);
                CHECK(fuzzsupport::ReturnToQueue(adapter, rx.get(), nbl));
            }
            KeLowerIrql(old);
        });
        return !dry;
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
    for (std::size_t n = 0; in.More() && n < kMaxRecords; ++n) {
        if (rx->m_descriptors.GetHardwareDescriptorCount() == 0) {
            break;
        }
        const ULONG slot = rx->m_descriptors.GetCleanIndex();
        const std::vector<std::uint8_t> writeBack = in.Bytes(ReceiveQel::kDescriptorBytes);
        PUCHAR entry = rx->m_descriptors.GetDescriptor(slot);
        std::memset(entry, 0, ReceiveQel::kDescriptorBytes);
        std::memcpy(entry, writeBack.data(), writeBack.size());
        const std::vector<std::uint8_t> frame = in.Bytes(in.U8());
        RxPacket* packet = rx->m_packets.Get(slot);
        if (packet != nullptr && !frame.empty()) {
            std::memcpy(packet->Buffer->DataMemory.VirtualAddress, frame.data(), frame.size());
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
    CHECK(rx->GetPacketsHeldByNdis() == 0);
    CHECK(rx->m_descriptors.GetHardwareDescriptorCount() + rx->m_packetFreeList.ReadLength() == kRing);
    CHECK(w.Traced("Check failed") == 0);
    // The next input starts from a freshly posted ring.
    w.Run([&] { w.adapter->Receive->PostBuffers(rx); });
    return 0;
}
