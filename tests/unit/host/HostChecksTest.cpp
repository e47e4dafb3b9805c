// The host's own checks, on a small fake miniport driven through the host's
// real path (the driver image, the PnP manager and the adapter handlers):
// what a driver leaves behind at halt and unload, requests and sends it
// never completed, a direct or synchronous OID handler called at
// DISPATCH_LEVEL that returns at another IRQL or holding a spin lock, and
// who holds each received list between the miniport's indication and its
// return. Each misuse is reported; its clean form passes without a report.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/AdapterDriver.h"
#include "host/NdisHost.h"
#include "km/ex.h"
#include "ndis/ndis_miniport.h"
#include "ndis/ndis_nbl.h"
#include "ndis/ndis_interrupt.h"
#include "ndis/ndis_sync.h"
#include "ndis/ReceiveIndications.h"

namespace {

constexpr ULONG kTag = 0x656B6146;  // "Fake"

// What the fake miniport does wrong (everything false: a correct miniport).
struct Faults {
    bool leakAtUnload = false;  // keeps the block and the work item its entry took
    bool pendOids = false;      // answers OID requests pending and never completes them
    bool holdSends = false;     // never hands sent lists back
    bool directLowers = false;  // its direct handler returns at PASSIVE_LEVEL
    bool directHolds = false;   // its direct handler returns holding a spin lock
    bool leakListPool = false;  // leaves its net buffer list pool allocated at halt
    bool reindicateHeld = false;  // indicates a list the protocol still holds again (with RESOURCES)
    // The protocol edge's faults, seen through the same fake:
    bool holdReceives = false;    // the protocol keeps every list, and the miniport halts all the same
    bool keepResources = false;   // the protocol keeps a RESOURCES list and returns it later
    bool returnTwice = false;     // the protocol returns each list twice
    bool returnStranger = false;  // the protocol returns a list nobody indicated
};

struct FakeMiniport {
    Faults faults;
    NDIS_HANDLE driverHandle = nullptr;
    NDIS_HANDLE adapterHandle = nullptr;
    void* block = nullptr;
    NDIS_HANDLE workItem = nullptr;
    KSPIN_LOCK lock = 0;
    NDIS_HANDLE listPool = nullptr;
    PNET_BUFFER_LIST lists[3] = {};
    std::vector<PNET_BUFFER_LIST> returned;  // what ReturnNetBufferLists got, in order
    std::vector<ULONG> returnFlags;
    std::vector<PNET_BUFFER_LIST> kept;  // lists the protocol edge holds
};
FakeMiniport g_fake;

NDIS_STATUS Initialize(NDIS_HANDLE adapter, NDIS_HANDLE, PNDIS_MINIPORT_INIT_PARAMETERS) {
    g_fake.adapterHandle = adapter;
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES a{};
    a.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
                NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1,
                USHORT(NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1)};
    a.MiniportAdapterContext = &g_fake;
    a.InterfaceType = NdisInterfacePci;
    const NDIS_STATUS status =
        NdisMSetMiniportAttributes(adapter, reinterpret_cast<PNDIS_MINIPORT_ADAPTER_ATTRIBUTES>(&a));
    NET_BUFFER_LIST_POOL_PARAMETERS pool{};
    pool.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                   NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
    pool.fAllocateNetBuffer = TRUE;
    pool.PoolTag = kTag;
    g_fake.listPool = NdisAllocateNetBufferListPool(adapter, &pool);
    for (auto& nbl : g_fake.lists) {
        nbl = NdisAllocateNetBufferAndNetBufferList(g_fake.listPool, 0, 0, nullptr, 0, 0);
        nbl->SourceHandle = adapter;
    }
    return status;
}
VOID Halt(NDIS_HANDLE, NDIS_HALT_ACTION) {
    for (auto nbl : g_fake.lists)
        if (!g_fake.faults.holdReceives) NdisFreeNetBufferList(nbl);
    if (!g_fake.faults.leakListPool && !g_fake.faults.holdReceives) NdisFreeNetBufferListPool(g_fake.listPool);
}
VOID Unload(PDRIVER_OBJECT) {
    if (!g_fake.faults.leakAtUnload) {
        ExFreePoolWithTag(g_fake.block, kTag);
        NdisFreeIoWorkItem(g_fake.workItem);
    }
    NdisMDeregisterMiniportDriver(g_fake.driverHandle);
}
NDIS_STATUS Pause(NDIS_HANDLE, PNDIS_MINIPORT_PAUSE_PARAMETERS) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS Restart(NDIS_HANDLE, PNDIS_MINIPORT_RESTART_PARAMETERS) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS Oid(NDIS_HANDLE, PNDIS_OID_REQUEST) {
    return g_fake.faults.pendOids ? NDIS_STATUS_PENDING : NDIS_STATUS_SUCCESS;
}
NDIS_STATUS DirectOid(NDIS_HANDLE, PNDIS_OID_REQUEST) {
    if (g_fake.faults.directLowers) KeLowerIrql(PASSIVE_LEVEL);
    if (g_fake.faults.directHolds) KeAcquireSpinLockAtDpcLevel(&g_fake.lock);
    return NDIS_STATUS_SUCCESS;
}
VOID Send(NDIS_HANDLE, PNET_BUFFER_LIST lists, NDIS_PORT_NUMBER, ULONG) {
    if (!g_fake.faults.holdSends) NdisMSendNetBufferListsComplete(g_fake.adapterHandle, lists, 0);
}
VOID ReturnLists(NDIS_HANDLE, PNET_BUFFER_LIST lists, ULONG flags) {
    for (PNET_BUFFER_LIST nbl = lists; nbl != nullptr; nbl = nbl->Next) g_fake.returned.push_back(nbl);
    g_fake.returnFlags.push_back(flags);
}
VOID CancelSend(NDIS_HANDLE, PVOID) {}
VOID PnpEvent(NDIS_HANDLE, PNET_DEVICE_PNP_EVENT) {}
VOID Shutdown(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION) {}
VOID CancelOid(NDIS_HANDLE, PVOID) {}

NTSTATUS FakeEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS c{};
    c.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2,
                USHORT(NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2)};
    c.MajorNdisVersion = 6;
    c.MinorNdisVersion = 30;
    c.InitializeHandlerEx = Initialize;
    c.HaltHandlerEx = Halt;
    c.UnloadHandler = Unload;
    c.PauseHandler = Pause;
    c.RestartHandler = Restart;
    c.OidRequestHandler = Oid;
    c.DirectOidRequestHandler = DirectOid;
    c.SendNetBufferListsHandler = Send;
    c.ReturnNetBufferListsHandler = ReturnLists;
    c.CancelSendHandler = CancelSend;
    c.DevicePnPEventNotifyHandler = PnpEvent;
    c.ShutdownHandlerEx = Shutdown;
    c.CancelOidRequestHandler = CancelOid;
    c.CancelDirectOidRequestHandler = CancelOid;
    KeInitializeSpinLock(&g_fake.lock);
    g_fake.block = ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, kTag);
    g_fake.workItem = NdisAllocateIoWorkItem(driver);
    return NdisMRegisterMiniportDriver(driver, registryPath, nullptr, &c, &g_fake.driverHandle);
}

// The protocol edge over the fake: returns every list at once unless a
// fault says otherwise.
void ProtocolReceives(const sim::ReceiveIndication& r) {
    const Faults& f = g_fake.faults;
    for (PNET_BUFFER_LIST nbl = r.lists, next = nullptr; nbl != nullptr; nbl = next) {
        next = nbl->Next;
        nbl->Next = nullptr;
        if ((r.flags & NDIS_RECEIVE_FLAGS_RESOURCES) != 0) {
            if (f.keepResources) g_fake.kept.push_back(nbl);
            continue;
        }
        if (f.holdReceives || f.reindicateHeld) {
            g_fake.kept.push_back(nbl);
            continue;
        }
        sim::ReturnNetBufferLists(r.miniportAdapterHandle, nbl);
        if (f.returnTwice) sim::ReturnNetBufferLists(r.miniportAdapterHandle, nbl);
    }
    if (f.returnStranger) {
        static NET_BUFFER_LIST stranger;
        stranger = {};
        sim::ReturnNetBufferLists(r.miniportAdapterHandle, &stranger);
    }
}

// The fake miniport on a host with one device: loaded, one adapter
// initialised and running; the scenario, then pause, halt and unload.
class Bench {
public:
    explicit Bench(const Faults& faults)
        : image(host.Machine(), "fake", &FakeEntry),
          pnp(host.Machine(), image, host.Device().Function(0)),
          adapter(host.Machine(), image, pnp) {
        g_fake = FakeMiniport{};
        g_fake.faults = faults;
        host.Machine().State<sim::ReceiveIndications>().SetSink(ProtocolReceives);
        EXPECT_EQ(image.Load((6u << 16) | 85u), STATUS_SUCCESS);
        EXPECT_EQ(adapter.Initialize(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);
    }
    sim::Verifier& Verify() { return host.Machine().Verify(); }
    // Pause, halt and unload; the pool blocks left at unload.
    std::size_t End() {
        adapter.Pause();
        adapter.Halt();
        return image.Unload();
    }

    host::NdisHost host;
    host::DriverImage image;
    host::PnpManager pnp;
    host::AdapterDriver adapter;
};

void OidRequest(Bench& b) {
    static ULONG value;
    static NDIS_OID_REQUEST request;
    request = host::AdapterDriver::MakeRequest(NdisRequestQueryInformation, OID_GEN_INTERRUPT_MODERATION, &value,
                                               sizeof value);
    b.adapter.Oid(request);
}

void DirectOidAtDispatch(Bench& b) {
    static ULONG value;
    static NDIS_OID_REQUEST request;
    request = host::AdapterDriver::MakeRequest(NdisRequestQueryInformation, OID_GEN_INTERRUPT_MODERATION, &value,
                                               sizeof value);
    b.adapter.Oid(request, host::AdapterDriver::OidPath::Direct, true);
}

void SendTwoLists(Bench& b) {
    static NET_BUFFER_LIST lists[2];
    lists[0] = {};
    lists[1] = {};
    lists[0].Next = &lists[1];
    b.adapter.Send(&lists[0]);
}

// The fake's receive DPC: lists 0 and 1 in one indication, then list 2
// (list 0 again when the fake re-indicates a held list) with RESOURCES;
// then the protocol gives back what it kept.
void ReceiveFrames(Bench& b) {
    b.host.Sim().CallOnThread(b.host.Machine(), "receive DPC", [] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        g_fake.lists[0]->Next = g_fake.lists[1];
        g_fake.lists[1]->Next = nullptr;
        NdisMIndicateReceiveNetBufferLists(g_fake.adapterHandle, g_fake.lists[0], 0, 2,
                                           NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
        PNET_BUFFER_LIST third = g_fake.faults.reindicateHeld ? g_fake.lists[0] : g_fake.lists[2];
        third->Next = nullptr;
        NdisMIndicateReceiveNetBufferLists(g_fake.adapterHandle, third, 0, 1,
                                           NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | NDIS_RECEIVE_FLAGS_RESOURCES);
        KeLowerIrql(old);
    });
    if (g_fake.faults.holdReceives) return;
    b.host.Sim().CallOnThread(b.host.Machine(), "protocol", [] {
        for (PNET_BUFFER_LIST nbl : g_fake.kept) sim::ReturnNetBufferLists(g_fake.adapterHandle, nbl);
        g_fake.kept.clear();
    });
}

struct CheckCase {
    const char* name;
    Faults faults;
    std::function<void(Bench&)> scenario;
    sim::Rule rule;
    const char* call;
    std::vector<const char*> details;  // in the reports, in order
    std::size_t leaked = 0;            // pool blocks Unload finds
    std::vector<sim::Rule> alsoExpected = {};
};

const std::vector<CheckCase>& Cases() {
    static const std::vector<CheckCase> cases = {
        {"UnloadFindsALeakedBlockAndWorkItem", {.leakAtUnload = true}, [](Bench&) {}, sim::Rule::PoolLeak,
         "driver unload", {"'Fake'", "NDIS I/O work item"}, 2},
        {"HaltFindsAnOidLeftPending", {.pendOids = true}, OidRequest, sim::Rule::MissingCompletion, "HaltEx",
         {"was returned pending and never completed"}},
        {"PauseFindsSendsOutstanding", {.holdSends = true}, SendTwoLists, sim::Rule::MissingCompletion, "Pause",
         {"2 sent list(s)"}},
        {"DirectOidReturnsAtPassive", {.directLowers = true}, DirectOidAtDispatch, sim::Rule::UnbalancedIrql,
         "direct OID request handler", {"returned at PASSIVE_LEVEL"}},
        {"DirectOidReturnsHoldingALock", {.directHolds = true}, DirectOidAtDispatch, sim::Rule::UnbalancedIrql,
         "direct OID request handler", {"holding 1 spin lock(s)"}, 0, {sim::Rule::SpinLockWrongIrql}},
        {"HaltFindsAListPoolLeft", {.leakListPool = true}, ReceiveFrames, sim::Rule::Other, "HaltEx",
         {"1 NDIS net buffer list pool still allocated"}, 1, {sim::Rule::PoolLeak}},
        {"HaltFindsListsNeverReturned", {.holdReceives = true}, ReceiveFrames, sim::Rule::MissingReturn, "HaltEx",
         {"2 indicated list(s) never returned"}, 4, {sim::Rule::PoolLeak, sim::Rule::Other}},
        {"HeldListIndicatedAgainWithResources", {.reindicateHeld = true}, ReceiveFrames, sim::Rule::ReceiveHeld,
         "NdisMIndicateReceiveNetBufferLists", {"is indicated again while the protocols still hold it"}, 0,
         {sim::Rule::DoubleReturn}},
        {"ProtocolKeepsAResourcesList", {.keepResources = true}, ReceiveFrames, sim::Rule::ReceiveHeld,
         "ReturnNetBufferLists", {"with NDIS_RECEIVE_FLAGS_RESOURCES) is the miniport's once the indication returns"}},
        {"ProtocolReturnsAListTwice", {.returnTwice = true}, ReceiveFrames, sim::Rule::DoubleReturn,
         "ReturnNetBufferLists", {"was returned already", "was returned already"}},
        {"ProtocolReturnsAListNeverIndicated", {.returnStranger = true}, ReceiveFrames, sim::Rule::ReturnNotIndicated,
         "ReturnNetBufferLists", {"was never indicated"}},
    };
    return cases;
}

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class HostChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(HostChecks, CatchTheMiniportsFault) {
    const CheckCase& c = GetParam();
    Bench b(c.faults);
    b.Verify().Expect(c.rule);
    for (sim::Rule also : c.alsoExpected) b.Verify().Expect(also);
    c.scenario(b);
    EXPECT_EQ(b.End(), c.leaked);
    std::vector<sim::Violation> reports;
    for (const sim::Violation& v : b.Verify().Violations())
        if (v.rule == c.rule) reports.push_back(v);
    ASSERT_GE(reports.size(), c.details.size());
    EXPECT_EQ(reports.front().call, c.call) << sim::FormatViolation(reports.front());
    for (std::size_t i = 0; i < c.details.size(); ++i)
        EXPECT_NE(reports[i].detail.find(c.details[i]), std::string::npos) << sim::FormatViolation(reports[i]);
    // Reported; now given back, so the process leaks nothing.
    b.host.Sim().CallOnThread(b.host.Machine(), "cleanup", [&c] {
        if (c.faults.leakAtUnload) {
            ExFreePoolWithTag(g_fake.block, kTag);
            NdisFreeIoWorkItem(g_fake.workItem);
        }
        if (c.faults.holdReceives)
            for (auto nbl : g_fake.lists) NdisFreeNetBufferList(nbl);
        if (c.faults.leakListPool || c.faults.holdReceives) NdisFreeNetBufferListPool(g_fake.listPool);
    });
}

TEST_P(HostChecks, PassTheCorrectMiniport) {
    Bench b(Faults{});
    GetParam().scenario(b);
    EXPECT_EQ(b.End(), 0u);
    for (const sim::Violation& v : b.Verify().Violations()) ADD_FAILURE() << sim::FormatViolation(v);
}

// The lists a correct protocol returns reach the miniport's handler in
// order, flagged with the IRQL they come back at; RESOURCES lists never
// come back; with no protocol bound every list comes back before the
// indication returns.
TEST(HostReceive, ReturnsReachTheMiniportAsTheProtocolGivesThem) {
    for (bool bound : {true, false}) {
        SCOPED_TRACE(bound ? "a protocol bound" : "no protocol bound");
        Bench b(Faults{});
        auto& receive = b.host.Machine().State<sim::ReceiveIndications>();
        if (!bound) receive.SetSink({});
        ReceiveFrames(b);
        EXPECT_EQ(g_fake.returned, (std::vector<PNET_BUFFER_LIST>{g_fake.lists[0], g_fake.lists[1]}));
        // One call per list as the edge returns them (one call for the chain
        // when NDIS hands them back itself), at DISPATCH_LEVEL.
        const std::vector<ULONG> flags(bound ? 2 : 1, NDIS_RETURN_FLAGS_DISPATCH_LEVEL);
        EXPECT_EQ(g_fake.returnFlags, flags);
        EXPECT_EQ(receive.Indications(), 2u);
        EXPECT_EQ(receive.ListsIndicated(), 3u);
        EXPECT_EQ(receive.ListsReturned(), 2u);
        EXPECT_EQ(receive.ListsDropped(), bound ? 0u : 2u);
        EXPECT_EQ(receive.HeldCount(g_fake.adapterHandle), 0u);

        // A return at PASSIVE_LEVEL goes to the handler without the flag,
        // with the protocol's own flags.
        if (bound) receive.SetSink([](const sim::ReceiveIndication&) {});
        b.host.Sim().CallOnThread(b.host.Machine(), "receive at PASSIVE_LEVEL", [] {
            g_fake.lists[0]->Next = nullptr;
            NdisMIndicateReceiveNetBufferLists(g_fake.adapterHandle, g_fake.lists[0], 0, 1, 0);
        });
        EXPECT_EQ(receive.HeldCount(g_fake.adapterHandle), bound ? 1u : 0u);
        if (bound) {
            b.host.Sim().CallOnThread(b.host.Machine(), "protocol", [] {
                sim::ReturnNetBufferLists(g_fake.adapterHandle, g_fake.lists[0], NDIS_RETURN_FLAGS_SINGLE_QUEUE);
            });
        }
        EXPECT_EQ(g_fake.returnFlags.back(), bound ? ULONG(NDIS_RETURN_FLAGS_SINGLE_QUEUE) : 0u);
        EXPECT_EQ(b.End(), 0u);
        for (const sim::Violation& v : b.Verify().Violations()) ADD_FAILURE() << sim::FormatViolation(v);
    }
}

INSTANTIATE_TEST_SUITE_P(Checks, HostChecks, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// What NDIS checks of an indication itself: the DISPATCH_LEVEL flag against
// the caller's IRQL, the count against the chain, each list's source handle,
// and the shared memory the lists say they lie in.
TEST(HostReceive, IndicationsAreChecked)
{
    Bench b(Faults{});
    b.Verify().Expect(sim::Rule::Other);
    static NET_BUFFER_SHARED_MEMORY shared;
    struct Case {
        const char* name;
        KIRQL irql;
        ULONG count;
        ULONG flags;
        bool foreignSource;
        const char* detail;
    } cases[] = {
        {"flag without DISPATCH_LEVEL", PASSIVE_LEVEL, 1, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL, false,
         "the DISPATCH_LEVEL flag does not match the caller's IRQL"},
        {"DISPATCH_LEVEL without the flag", DISPATCH_LEVEL, 1, 0, false,
         "the DISPATCH_LEVEL flag does not match the caller's IRQL"},
        {"count and chain differ", PASSIVE_LEVEL, 2, 0, false, "NumberOfNetBufferLists is 2, the chain holds 1"},
        {"another source handle", PASSIVE_LEVEL, 1, 0, true, "SourceHandle is not the miniport adapter handle"},
        {"shared memory nobody allocated", PASSIVE_LEVEL, 1, NDIS_RECEIVE_FLAGS_SHARED_MEMORY_INFO_VALID, false,
         "names no allocated shared memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        b.Verify().Clear();
        b.host.Sim().CallOnThread(b.host.Machine(), "receive", [&c] {
            KIRQL old;
            KeRaiseIrql(c.irql, &old);
            PNET_BUFFER_LIST nbl = g_fake.lists[0];
            nbl->Next = nullptr;
            nbl->SourceHandle = c.foreignSource ? &shared : g_fake.adapterHandle;
            shared = {};
            shared.SharedMemoryHandle = &shared;
            nbl->FirstNetBuffer->SharedMemoryInfo =
                (c.flags & NDIS_RECEIVE_FLAGS_SHARED_MEMORY_INFO_VALID) != 0 ? &shared : nullptr;
            NdisMIndicateReceiveNetBufferLists(g_fake.adapterHandle, nbl, 0, c.count, c.flags);
            nbl->SourceHandle = g_fake.adapterHandle;
            nbl->FirstNetBuffer->SharedMemoryInfo = nullptr;
            KeLowerIrql(old);
        });
        std::vector<std::string> details;
        for (const sim::Violation& v : b.Verify().Violations()) details.push_back(v.detail);
        ASSERT_EQ(details.size(), 1u);
        EXPECT_NE(details[0].find(c.detail), std::string::npos) << details[0];
    }
    b.Verify().Clear();
    EXPECT_EQ(b.End(), 0u);
}

}  // namespace
