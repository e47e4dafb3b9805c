// A real receive queue of one adapter with the product's descriptors: the
// adapter built from the keywords a test gives, the queue allocated and
// started as queue start does (its buffers posted), golden write-backs put
// into the ring where the device would write them, and the packets
// GetNextPacket makes of them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "AdapterTestSupport.h"
#include "Products/ReceiveQel.h"
#include "QueuePairMgmt.h"
#include "ReceiveData.h"
#include "registry/Registry.h"
#include "tests/unit/Products/RxWriteBack.h"

class ReceiveQueueFixture : public AdapterTest {
protected:
    explicit ReceiveQueueFixture(ULONG ndisVersion = NdisVersionOf(6, 85)) : AdapterTest(ndisVersion) {}

    void SetUp() override
    {
        AdapterTest::SetUp();
        Port& port = AddPort();
        auto& registry = machine.State<sim::Registry>();
        for (const auto& [name, value] : keywords) registry.SetDword(port.handle.registryPath, name, value);
        adapter = Create(port);
        ASSERT_NE(adapter, nullptr);
    }

    void TearDown() override
    {
        if (rx != nullptr) {
            OnThread([&] {
                // The lists this fixture lent the packets go before the queue.
                for (auto& [packet, nbl] : lent) {
                    packet->NetBufferList = nullptr;
                    NdisFreeNetBufferList(nbl);
                }
                if (pool != nullptr) NdisFreeNetBufferListPool(pool);
                rx->Free();
            });
            rx = nullptr;
        }
        if (adapter != nullptr) Release(adapter);
        AdapterTest::TearDown();
    }

    // A queue of `ring` descriptors allocated and started as queue start
    // does (its buffers posted); `split` enables header-data split for it
    // and `active` makes it deliver split frames split.
    void StartQueue(ULONG ring = 128, bool split = false, bool active = false,
                    NDIS_STATUS expected = NDIS_STATUS_SUCCESS)
    {
        // The adapter's queue 0, where the return path finds it.
        adapter->m_hw.func_caps.common_cap.num_rxq = 1;
        adapter->m_hw.func_caps.common_cap.num_txq = 1;
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        OnThread([&] {
            ASSERT_EQ(adapter->QueuePairMgmt->Initialize(adapter->m_miniportAdapterHandle), STATUS_SUCCESS);
            rx = adapter->QueuePairMgmt->GetRxQueue(0);
            ASSERT_NE(rx, nullptr);
            rx->m_headerBuffers.SetEnabled(split ? TRUE : FALSE);
            rx->m_headerBuffers.SetActive(active ? TRUE : FALSE);
            if (vmqHeaderSize != 0) rx->m_headerBuffers.SetVmqHeaderSize(vmqHeaderSize);
            rx->Configure();
            rx->SetQueueSize(ring, split ? TRUE : FALSE);
            status = rx->Allocate();
            if (status != NDIS_STATUS_SUCCESS) return;
            LendListsToPackets();
            adapter->Receive->PostBuffers(rx);
        });
        ASSERT_EQ(status, expected);
        if (expected == NDIS_STATUS_SUCCESS) {
            ASSERT_EQ(rx->m_queueState, QueueState::Running);
        }
    }

    // Until the queue's packets carry lists of their own, each gets one of
    // a pool of the fixture, as the packet creation will give it.
    void LendListsToPackets()
    {
        NET_BUFFER_LIST_POOL_PARAMETERS params{};
        params.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        params.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
        params.Header.Size = NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
        params.fAllocateNetBuffer = TRUE;
        params.PoolTag = 0x74736554;  // "Test"
        std::vector<RxPacket*> packets;
        for (RxPacket* p = rx->m_packetFreeList.PeekFront(); p != nullptr; p = p->Link) packets.push_back(p);
        for (RxPacket* packet : packets) {
            if (packet->NetBufferList != nullptr) continue;
            if (pool == nullptr) pool = NdisAllocateNetBufferListPool(adapter->m_miniportAdapterHandle, &params);
            ASSERT_NE(pool, nullptr);
            PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, packet->Buffer->NdisMdl.Mdl, 0, 0);
            ASSERT_NE(nbl, nullptr);
            NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0] = packet;
            packet->NetBufferList = nbl;
            lent.emplace_back(packet, nbl);
        }
    }

    // The write-back of the descriptor `ahead` slots after the clean one.
    void Write(const RxWriteBack& wb, ULONG ahead = 0)
    {
        const ULONG slot = (rx->m_descriptors.GetCleanIndex() + ahead) % rx->GetRingSize();
        PUCHAR entry = rx->m_descriptors.GetDescriptor(slot);
        ASSERT_NE(entry, nullptr);
        wb.Fill(entry);
    }

    struct Next {
        PNET_BUFFER_LIST nbl;
        BOOLEAN ringDry;
    };
    Next GetNext()
    {
        Next next{nullptr, FALSE};
        AtDispatch([&] { next.nbl = adapter->Receive->GetNextPacket(rx, &next.ringDry); });
        return next;
    }
    // Gives an indicated list back as NDIS does.
    void Return(PNET_BUFFER_LIST nbl)
    {
        AtDispatch([&] { adapter->Receive->ReturnNetBufferLists(nbl, NDIS_RETURN_FLAGS_DISPATCH_LEVEL); });
    }

    ULONG Hardware() const { return rx->m_descriptors.GetHardwareDescriptorCount(); }
    ULONG Free() const { return rx->m_packetFreeList.ReadLength(); }
    static ULONG InfoOf(PNET_BUFFER_LIST nbl, int id)
    {
        return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_INFO(nbl, id)));
    }
    static RxPacket* PacketOf(PNET_BUFFER_LIST nbl)
    {
        return static_cast<RxPacket*>(NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0]);
    }
    // The packet the descriptor `ahead` slots after the clean one holds.
    RxPacket* PacketAhead(ULONG ahead = 0) const
    {
        return rx->m_packets.Get((rx->m_descriptors.GetCleanIndex() + ahead) % rx->GetRingSize());
    }
    // The bytes a net buffer describes, over its MDL chain.
    static std::vector<UCHAR> BytesOf(PNET_BUFFER nb)
    {
        std::vector<UCHAR> bytes;
        ULONG left = NET_BUFFER_DATA_LENGTH(nb);
        for (PMDL mdl = NET_BUFFER_CURRENT_MDL(nb); mdl != nullptr && left != 0; mdl = mdl->Next) {
            const ULONG take = MmGetMdlByteCount(mdl) < left ? MmGetMdlByteCount(mdl) : left;
            const UCHAR* p = static_cast<const UCHAR*>(MmGetMdlVirtualAddress(mdl));
            bytes.insert(bytes.end(), p, p + take);
            left -= take;
        }
        return bytes;
    }

    // The VM queue's header size the queue is given (0: none).
    ULONG vmqHeaderSize = 0;
    // Keywords the adapter is built with.
    std::map<std::string, ULONG> keywords;
    AdapterContextQel* adapter = nullptr;
    ReceiveData* rx = nullptr;
    NDIS_HANDLE pool = nullptr;
    std::vector<std::pair<RxPacket*, PNET_BUFFER_LIST>> lent;
};
