// The framework manager behind the NDIS handlers: OID dispatch by request
// type, surprise removal (stopped while the device can still be reached,
// then Removed) and the other device PnP events, and a cancel of a request
// that is not pending.
#include <gtest/gtest.h>

#include <string>

#include "AdapterTestSupport.h"
#include "DeviceResourceContext.h"
#include "Interrupt/Interrupt.h"
#include "RdmaMgmt.h"
#include "KorvuMessages.h"
#include "EntryPoints/NdisEntryPoint/NdisEntryPoint.h"
#include "Request.h"
#include "Transmit.h"
#include "TransmitPacket.h"
#include "VirtualStationInterfaceManagement.h"

namespace {

// Calls the miniport entry points on a machine thread, against an adapter in which a component is
// swapped for a subclass that records instead of acting. What the recorder saw, together with the
// adapter state, the logged event ids and the virtual time, shows where a call went and in which
// order things happened. Tests write the adapter state directly to choose the situation. Recorders
// are locals declared before their SlotSwap, so they outlive the swap.
class RecordingRequest : public Request {
public:
    explicit RecordingRequest(AdapterContext* adapter) : Request(adapter, adapter->ProductRequest) {}
    NDIS_STATUS HandleQueryRequest(PNDIS_OID_REQUEST request) override { return Record("query"); }
    NDIS_STATUS HandleSetRequest(PNDIS_OID_REQUEST request) override { return Record("set"); }
    NDIS_STATUS HandleMethodRequest(PNDIS_OID_REQUEST request) override { return Record("method"); }
    NDIS_STATUS Record(const char* path)
    {
        // Appends rather than assigns, so a request dispatched twice would read "queryquery" and
        // fail the comparison.
        paths += path;
        return NDIS_STATUS_SUCCESS;
    }
    std::string paths;
};

// Records the adapter state the product's hardware stop finds.
class StopRecorder : public ProductGeneralQel {
public:
    explicit StopRecorder(AdapterContext* adapter) : ProductGeneralQel(adapter) {}
    // Takes the state at the moment of the stop, because it has moved on by the time the test can
    // look. The length of the vector doubles as the number of stops.
    void StopHardware() override { statesAtStop.push_back(static_cast<ULONG>(m_adapter->State->m_adapterState)); }
    std::vector<ULONG> statesAtStop;
};

class FlushCounter : public VirtualStationInterfaceManagement {
public:
    using VirtualStationInterfaceManagement::VirtualStationInterfaceManagement;
    // Counts only flushes that ask for completion; a call with FALSE leaves no trace.
    void FlushPendingSends(BOOLEAN complete) override { flushes += complete ? 1 : 0; }
    int flushes = 0;
};

class FrameworkManagerTest : public OneAdapterTest {
protected:
    void Notify(NDIS_DEVICE_PNP_EVENT code)
    {
        // Everything but the event code stays zero, so the handler gets no further event data.
        NET_DEVICE_PNP_EVENT event{};
        event.DevicePnPEvent = code;
        OnThread([&] { MiniportDevicePnPEventNotify(adapter, &event); }, "DevicePnPEventNotify");
    }
};

TEST_F(FrameworkManagerTest, OidRequestsGoToTheirPathByType) {
    RecordingRequest request(adapter);
    SlotSwap<Request> swap(adapter->Request, &request);
    // An empty path means that no handler may run. The last two rows are raw numbers, cast below,
    // to check that unexpected types are refused as well.
    struct Case {
        ULONG type;
        const char* path;
    } cases[] = {
        {NdisRequestQueryInformation, "query"}, {NdisRequestQueryStatistics, "query"},
        {NdisRequestSetInformation, "set"},     {NdisRequestMethod, "method"},
        {NdisRequestOpen, ""},                  {NdisRequestReset, ""},
        {NdisRequestGeneric4, ""},              {13, ""},
        {0xFFFFFFFF, ""},
    };
    for (const Case& c : cases) {
        request.paths.clear();
        NDIS_OID_REQUEST oid{};
        oid.RequestType = static_cast<NDIS_REQUEST_TYPE>(c.type);
        // Starts as pending, a value no row expects, so a handler that returned nothing useful
        // cannot pass by accident.
        NDIS_STATUS status = NDIS_STATUS_PENDING;
        OnThread([&] { status = MiniportOidRequest(adapter, &oid); });
        EXPECT_EQ(request.paths, c.path) << "type " << c.type;
        EXPECT_EQ(status, std::string(c.path).empty() ? NDIS_STATUS_INVALID_DATA : NDIS_STATUS_SUCCESS)
            << "type " << c.type;
    }
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    // A null request must be answered before its type is read, and no path may be entered.
    OnThread([&] { status = MiniportOidRequest(adapter, nullptr); });
    EXPECT_EQ(status, static_cast<NDIS_STATUS>(0xC0010015));
    EXPECT_TRUE(request.paths.empty());
}

TEST_F(FrameworkManagerTest, SurpriseRemovalStopsTheAdapterBeforeItBecomesRemoved) {
    StopRecorder product(adapter);
    FlushCounter vsis(adapter);
    SlotSwap<ProductGeneralQel> p(adapter->ProductGeneral, &product);
    SlotSwap<VirtualStationInterfaceManagement> v(adapter->VsiMgmt, &vsis);
    adapter->State->m_adapterState = AdapterState::Running;

    Notify(NdisDevicePnPEventSurpriseRemoved);
    EXPECT_EQ(adapter->State->m_adapterState, static_cast<ULONG>(AdapterState::Removed));
    ASSERT_EQ(product.statesAtStop.size(), 1u) << "the hardware stop still reached the device";
    // The order is Running, Stopped during the hardware stop, then Removed. Marking the adapter
    // Removed first would lose the hardware stop, as the later StopAdapter call shows.
    EXPECT_EQ(product.statesAtStop[0], static_cast<ULONG>(AdapterState::Stopped));
    EXPECT_EQ(EventIds(), (std::vector<ULONG>{static_cast<ULONG>(EVENT_ADAPTER_REMOVED),
                                              static_cast<ULONG>(EVENT_DRIVER_STOPPED)}))
        << "removed, then stopped";
    EXPECT_EQ(vsis.flushes, 1) << "pending sends completed";

    // A later stop of the removed adapter completes the sends only.
    OnThread([&] { adapter->StopAdapter(TRUE); });
    // The count stays at one because the state is now Removed, while the flush count below goes
    // from 1 to 2.
    EXPECT_EQ(product.statesAtStop.size(), 1u) << "no further hardware access";
    EXPECT_EQ(vsis.flushes, 2);
    EXPECT_EQ(EventIds().size(), 2u) << "no second stopped message";
}

TEST_F(FrameworkManagerTest, OtherPnpEventsChangeNothing) {
    StopRecorder product(adapter);
    SlotSwap<ProductGeneralQel> p(adapter->ProductGeneral, &product);
    adapter->State->m_adapterState = AdapterState::Running;
    // NdisDevicePnPEventRemoved is in this list on purpose: only the surprise removal event stops
    // the adapter.
    for (NDIS_DEVICE_PNP_EVENT code : {NdisDevicePnPEventQueryRemoved, NdisDevicePnPEventRemoved,
                                       NdisDevicePnPEventQueryStopped, NdisDevicePnPEventStopped,
                                       NdisDevicePnPEventPowerProfileChanged, NdisDevicePnPEventFilterListChanged})
        Notify(code);
    EXPECT_EQ(adapter->State->m_adapterState, static_cast<ULONG>(AdapterState::Running));
    EXPECT_TRUE(product.statesAtStop.empty());
    EXPECT_TRUE(EventIds().empty());
}

TEST_F(FrameworkManagerTest, CancellingARequestThatIsNotPendingOnlyTraces) {
    // The request id is an arbitrary value that was never submitted, so the cancel finds no match.
    OnThread([&] { MiniportCancelOidRequest(adapter, reinterpret_cast<PVOID>(0x42)); });
    EXPECT_TRUE(FailedChecks().empty());
}

// The vector's DPC: acknowledges a release at once when told to.
class VectorDpcs : public Interrupt {
public:
    VectorDpcs(AdapterContext* adapter, bool acknowledge) : Interrupt(adapter), acknowledge(acknowledge) {}
    void TriggerSoftwareInterrupt(ULONG vector, BOOLEAN takeVectorLock, BOOLEAN reenable) override
    {
        triggered.push_back(vector);
        // Keeps the value of the last call only, so the check below speaks for the final vector
        // triggered.
        reenabled = reenable != FALSE;
        RdmaVectorUsage* usage = m_adapter->InterruptCtrl.GetRdmaUsage(vector);
        // Acknowledges only if the release was requested before the trigger. With the two steps
        // reversed, the waiter would get no acknowledgement from this double.
        if (acknowledge && usage->releaseRequested != 0) InterlockedIncrement(&usage->acknowledgements);
    }
    bool acknowledge;
    bool reenabled = false;
    std::vector<ULONG> triggered;
};

class SharedVectorTest : public AdapterTest {};

TEST_F(SharedVectorTest, ReleaseWaitsForTheDpcOnlyWhileInitialisingOrRunning) {
    // Running without an acknowledgement waits between 220 and 240 ms for vectors 1 and 3
    // together. Initializing with one takes no time. Resetting has none and takes no time either,
    // so that state triggers the vectors without waiting for them.
    struct Case {
        ULONG state;
        bool acknowledge;
        BOOLEAN includeFirstEntry;
        std::vector<ULONG> released;
        // The bounds are checked as waited <= elapsed < below, so the pair 0 and 1 admits only an
        // elapsed time of zero.
        sim::VTime waited;  // at least
        sim::VTime below;   // and less than
    } cases[] = {
        {AdapterState::Running, false, FALSE, {1, 3}, 220 * sim::kNsPerMs, 240 * sim::kNsPerMs},
        {AdapterState::Initializing, true, TRUE, {0, 1, 3}, 0, 1},
        {AdapterState::Resetting, false, TRUE, {0, 1, 3}, 0, 1},
    };
    DeviceResourceContext device(nullptr, nullptr, nullptr, nullptr, nullptr);
    // Four messages and four table entries cover entries 0 to 3 used below. The counts are set
    // before the queue maps are allocated, and the maps exist before the adapter is created on
    // this device.
    device.SetMsixMessageCount(4);
    device.GetInterruptRanges().SetTotalMsixMessages(4);
    device.GetInterruptRanges().SetTotalTableEntries(4);
    ASSERT_TRUE(device.AllocateQueueMaps());
    Port& port = AddPort();
    AdapterContextQel* adapter = Create(port, nullptr, 0, &device);
    ASSERT_NE(adapter, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "state " << c.state);
        VectorDpcs dpcs(adapter, c.acknowledge);
        SlotSwap<Interrupt> swap(adapter->Interrupt, &dpcs);
        // Entry 2 stays unused, so a release that ignored rdmaUsed would add a 2 to the triggered
        // list.
        for (ULONG entry : {0u, 1u, 3u}) adapter->InterruptCtrl.GetRdmaUsage(entry)->rdmaUsed = 1;
        adapter->State->m_adapterState = c.state;
        // Read after the setup, so only the quiesce call is measured.
        const sim::VTime start = Now();
        OnThread([&] { RdmaApiLanQuiesceVectors(adapter, c.includeFirstEntry); });
        EXPECT_EQ(dpcs.triggered, c.released);
        EXPECT_TRUE(dpcs.reenabled);
        EXPECT_GE(Now() - start, c.waited);
        EXPECT_LT(Now() - start, c.below);
        for (ULONG entry : c.released) {
            const RdmaVectorUsage* usage = adapter->InterruptCtrl.GetRdmaUsage(entry);
            // Or-ing the three fields checks them at once: the result is zero only if each of them
            // was reset.
            EXPECT_EQ(usage->rdmaUsed | usage->releaseRequested | usage->acknowledgements, 0) << entry;
        }
        // The first case excludes entry 0 and so leaves it marked as used; this clears it before
        // the next case or the release.
        adapter->InterruptCtrl.GetRdmaUsage(0)->rdmaUsed = 0;
    }
    // The adapter goes first, since it was created on the device whose queue maps are freed next.
    Release(adapter);
    device.FreeQueueMaps();
}

}  // namespace

namespace {

// Records what the scatter-gather callback hands on.
class SgListRecorder : public Transmit {
public:
    using Transmit::Transmit;
    // Keeps the two pointers without looking at what they point to, so the test can pass a list
    // with no real content.
    void ProcessSgList(struct _DEVICE_OBJECT*, PVOID, struct _SCATTER_GATHER_LIST* list, PNET_BUFFER packet) override
    {
        lists.push_back(list);
        packets.push_back(packet);
    }
    std::vector<struct _SCATTER_GATHER_LIST*> lists;
    std::vector<PNET_BUFFER> packets;
};

// The scatter-gather callback's context is the packet (the net buffer the
// list maps): its record, filled by the send path, leads to the adapter,
// whose transmit component gets the list and the packet.
TEST_F(FrameworkManagerTest, TheScatterGatherCallbackFindsTheAdapterThroughThePacket) {
    // The stray packet at the end trips a driver check on purpose.
    ExpectFailedChecks();
    SgListRecorder transmit(adapter);
    SlotSwap<Transmit> swap(adapter->Transmit, &transmit);
    NET_BUFFER buffers[2] = {};
    // Using the second buffer of the chain shows that Prepare fills the record of a later packet
    // too, not just the first.
    buffers[0].Next = &buffers[1];
    NET_BUFFER_LIST list{};
    list.FirstNetBuffer = &buffers[0];
    TransmitPacket::Prepare(adapter, &list);
    EXPECT_EQ(TransmitPacket::AdapterOf(&buffers[1]), adapter);
    EXPECT_EQ(TransmitPacket::ListOf(&buffers[1]), &list);

    // Zeroed storage, aligned for a structure with pointers; only its address matters here.
    alignas(8) UCHAR sgList[64] = {};
    auto* mapped = reinterpret_cast<struct _SCATTER_GATHER_LIST*>(sgList);
    // The first two arguments are null, which leaves the packet as the only way to the adapter.
    OnThread([&] { MiniportProcessSgList(nullptr, nullptr, mapped, &buffers[1]); }, "ProcessSgList");
    ASSERT_EQ(transmit.packets.size(), 1u);
    EXPECT_EQ(transmit.packets[0], &buffers[1]);
    EXPECT_EQ(transmit.lists[0], mapped);

    // A packet the send path never prepared leads nowhere: reported, and
    // nothing is handed on.
    NET_BUFFER stray{};
    OnThread([&] { MiniportProcessSgList(nullptr, nullptr, mapped, &stray); }, "ProcessSgList");
    EXPECT_EQ(transmit.packets.size(), 1u);
    // The text is that of the failed check itself, so another check failing would not satisfy
    // this.
    EXPECT_FALSE(FailedChecks("adapter != NULL").empty());
}

}  // namespace
