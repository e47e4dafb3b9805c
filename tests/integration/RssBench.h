// The bench of the RSS tests: a running adapter with eight processors and
// four RSS queues, the stored parameters set as the RSS requests leave them,
// and what the device holds read from its firmware model and the driver's
// hardware layer.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "AdapterBench.h"
#include "HardwareLayer/qel_flow.h"
#include "Products/ReceiveSideScalingQel.h"
#include "ReceiveSideScaling.h"
#include "ReceiveSideScalingConfiguration.h"
#include "RssParameters.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/RssCommands.h"
#include "device/wire/FrameBuilder.h"
#include "host/OidClient.h"
#include "host/ProtocolEdge.h"

namespace rssbench {

using Value = DefinedValue<ULONG>;
// The same count feeds the simulated topology and the *MaxRssProcessors keyword, so the host and
// the adapter's settings agree on it.
constexpr ULONG kProcessors = 8;
constexpr ULONG kQueues = 4;

// Start has to succeed before the helpers are used: most of them go through a or rss, which are
// null until then, and do not check them. Storing a table only fills the parameter block; Apply is
// the separate step that hands it to the driver.
class RssBench : public AdapterBench {
public:
    explicit RssBench(host::HostOptions options = Options()) : AdapterBench(std::move(options))
    {
        keywords["*RSS"] = 1;
        keywords["*NumRssQueues"] = kQueues;
        keywords["*MaxRssProcessors"] = kProcessors;
    }
    // Static because it supplies the constructor's default argument, when no object exists yet.
    static host::HostOptions Options()
    {
        host::HostOptions options;
        options.machine.topology.processorsPerGroup = kProcessors;
        return options;
    }
    // `messages`: the message interrupts the bus offers (0: as many as asked).
    void Start(std::uint32_t ndisVersion = Ndis(6, 85), std::uint32_t messages = 0)
    {
        Prepare(ndisVersion, true, messages);
        ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
        // Taken only after both calls succeeded. A failed ASSERT leaves Start alone, not the test,
        // so a is then still null.
        a = Object();
        rss = static_cast<ReceiveSideScalingQel*>(a->Rss);
        if (ndisVersion >= Ndis(6, 30)) {
            ASSERT_EQ(a->RssConfiguration->GetRssQueueCount(), kQueues);
        }
    }
    void Stop()
    {
        // Lets a test stop the adapter itself: TearDown calls Stop again and returns here.
        if (a == nullptr) return;
        if (adapter->Initialized()) {
            EXPECT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS);
        }
        TakeDown();
        a = nullptr;
    }
    void TearDown() override { Stop(); }

    void OnNdis(const std::function<void()>& fn) { host.CallOnNdisThread("rss", fn); }
    RssParameters* Default() { return rss->GetRssParams(Value()); }
    VirtualStationInterfaceData* MainVsi() { return a->VsiMgmt->GetVsiByIndex(MAIN_VSI_ID); }

    // A revision 1 table of processor indexes in the default block.
    void StoreTable(const std::vector<UCHAR>& table, RssParameters* params = nullptr)
    {
        params = params != nullptr ? params : Default();
        // The buffers must hold the new size before the copy. On failure the helper returns with
        // the entry count and revision unchanged.
        ASSERT_TRUE(rss->EnsureTableBuffers(params, static_cast<ULONG>(table.size())));
        std::memcpy(params->HashToCpuTable, table.data(), table.size());
        params->IndirectionTableEntries = static_cast<USHORT>(table.size());
        // The revision gives the entry format: one byte per processor index here, a
        // PROCESSOR_NUMBER in StoreNumbers.
        params->ParametersV1.Header.Revision = NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_1;
    }
    // A table of PROCESSOR_NUMBERs of group 0.
    void StoreNumbers(const std::vector<UCHAR>& numbers, RssParameters* params)
    {
        // The buffer is sized in bytes but the entry count is in elements: with the four-byte
        // PROCESSOR_NUMBER, 128 entries need 512 bytes. Unlike StoreTable, params has no default
        // and must not be null.
        const ULONG bytes = static_cast<ULONG>(numbers.size() * sizeof(PROCESSOR_NUMBER));
        ASSERT_TRUE(rss->EnsureTableBuffers(params, bytes));
        auto* table = reinterpret_cast<PROCESSOR_NUMBER*>(params->HashToCpuTable);
        for (std::size_t i = 0; i < numbers.size(); ++i) table[i] = PROCESSOR_NUMBER{0, numbers[i], 0};
        params->IndirectionTableEntries = static_cast<USHORT>(numbers.size());
        params->ParametersV1.Header.Revision = NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_2;
    }
    NTSTATUS Apply(Value vPort = Value())
    {
        // A value that shows up in the result if the call never ran.
        NTSTATUS status = STATUS_PENDING;
        OnNdis([&] { status = rss->ApplyIndirectionTable(vPort); });
        return status;
    }
    std::vector<UCHAR> CpuToQueue(RssParameters* params = nullptr)
    {
        params = params != nullptr ? params : Default();
        // One entry per active processor, whereas HashToQueue has one per indirection table entry.
        return {params->CpuToQueueTable, params->CpuToQueueTable + rss->GetNumActiveProcessors()};
    }
    std::vector<UCHAR> HashToQueue(RssParameters* params = nullptr)
    {
        params = params != nullptr ? params : Default();
        return {params->HashToQueueTable, params->HashToQueueTable + params->IndirectionTableEntries};
    }
    std::vector<UCHAR> HashToCpu()
    {
        // Reads one byte per entry, so it suits tables from StoreTable. For four PROCESSOR_NUMBERs
        // it would return four bytes, which is just the first of them.
        return {Default()->HashToCpuTable, Default()->HashToCpuTable + Default()->IndirectionTableEntries};
    }
    // The lookup table of a type the device holds for a VSI; empty when none.
    std::vector<std::uint8_t> DeviceLut(VirtualStationInterfaceData* vsi, std::uint8_t type)
    {
        const device::fw::RssModel* model = device::fw::FindRssModel(*device::fw::Firmware::Find(host.Device()));
        // The model is asked by hardware number, while the driver's own bitmaps use the VSI index.
        const device::fw::VsiRss* state = model != nullptr ? model->Vsi(vsi->GetHwNumber()) : nullptr;
        if (state == nullptr) return {};
        auto it = state->tables.find(type);
        return it == state->tables.end() ? std::vector<std::uint8_t>{} : it->second.entries;
    }
    // The hash-field sets the hardware layer keeps for the VSI.
    std::set<ULONG64> HashConfigurations(VirtualStationInterfaceData* vsi)
    {
        std::set<ULONG64> sets;
        const qel_list_head* head = &a->m_hw.rss_list_head;
        // The list is circular and its head is no entry, so the walk ends on coming back to the
        // head.
        for (const qel_list_head* e = head->next; e != head; e = e->next) {
            // The cast holds only while the list link is the first member of the entry.
            const auto* entry = reinterpret_cast<const qel_rss_cfg_entry*>(e);
            // One bit per VSI in 32-bit words: index 37 is bit 5 of word 1. Entries with equal
            // hash fields collapse into one element of the set.
            if (entry->vsis[vsi->GetIndex() / 32] & (1u << (vsi->GetIndex() % 32))) sets.insert(entry->hash.hash_flds);
        }
        return sets;
    }

    // The adapter takes directed frames; its MAC address.
    device::wire::MacAddress AcceptDirected()
    {
        host::OidClient oids(host.Machine(), *adapter, Ndis(6, 85));
        EXPECT_EQ(oids.Set(OID_GEN_CURRENT_PACKET_FILTER, {NDIS_PACKET_TYPE_DIRECTED, 0, 0, 0}).status,
                  NDIS_STATUS_SUCCESS);
        NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES attributes;
        device::wire::MacAddress mac{};
        // Checked before the copy, which reads a full structure. On failure the test is marked
        // failed and the caller gets an all-zero address.
        if (adapter->Record()->generalAttributes.size() < sizeof(attributes)) {
            ADD_FAILURE() << "no general attributes";
            return mac;
        }
        std::memcpy(&attributes, adapter->Record()->generalAttributes.data(), sizeof(attributes));
        std::memcpy(mac.data(), attributes.CurrentMacAddress, mac.size());
        return mac;
    }
    // Frames from port 0's wire, as the protocol edge received them.
    std::vector<host::ReceivedList> FromWire(const std::vector<std::vector<std::uint8_t>>& frames)
    {
        host::ProtocolEdge& edge = host.Machine().State<host::ProtocolEdge>();
        // The edge keeps earlier lists too, so the count taken here lets only the new ones be
        // returned.
        const std::size_t before = edge.Received().size();
        for (const auto& frame : frames) host.Device().Port(0).Arrive(frame);
        // Simulated time must pass for the driver to handle the frames. All of them are put on the
        // wire before the clock runs.
        host.Sim().RunFor(10 * sim::kNsPerMs);
        return {edge.Received().begin() + std::ptrdiff_t(before), edge.Received().end()};
    }

    AdapterContextQel* a = nullptr;
    ReceiveSideScalingQel* rss = nullptr;
};

}  // namespace rssbench
