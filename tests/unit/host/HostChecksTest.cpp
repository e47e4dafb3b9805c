// The host's own checks, on a small fake miniport driven through the host's
// real path (the driver image, the PnP manager and the adapter handlers):
// what a driver leaves behind at unload, requests and sends it never
// completed, and a direct or synchronous OID handler called at
// DISPATCH_LEVEL that returns at another IRQL or holding a spin lock. Each
// misuse is reported; its clean form passes without a report.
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

namespace {

constexpr ULONG kTag = 0x656B6146;  // "Fake"

// What the fake miniport does wrong (everything false: a correct miniport).
struct Faults {
    bool leakAtUnload = false;  // keeps the block and the work item its entry took
    bool pendOids = false;      // answers OID requests pending and never completes them
    bool holdSends = false;     // never hands sent lists back
    bool directLowers = false;  // its direct handler returns at PASSIVE_LEVEL
    bool directHolds = false;   // its direct handler returns holding a spin lock
};

struct FakeMiniport {
    Faults faults;
    NDIS_HANDLE driverHandle = nullptr;
    NDIS_HANDLE adapterHandle = nullptr;
    void* block = nullptr;
    NDIS_HANDLE workItem = nullptr;
    KSPIN_LOCK lock = 0;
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
    return NdisMSetMiniportAttributes(adapter, reinterpret_cast<PNDIS_MINIPORT_ADAPTER_ATTRIBUTES>(&a));
}
VOID Halt(NDIS_HANDLE, NDIS_HALT_ACTION) {}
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
VOID ReturnLists(NDIS_HANDLE, PNET_BUFFER_LIST, ULONG) {}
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
    if (c.faults.leakAtUnload) {  // reported; now given back, so the process leaks nothing
        b.host.Sim().CallOnThread(b.host.Machine(), "cleanup", [] {
            ExFreePoolWithTag(g_fake.block, kTag);
            NdisFreeIoWorkItem(g_fake.workItem);
        });
    }
}

TEST_P(HostChecks, PassTheCorrectMiniport) {
    Bench b(Faults{});
    GetParam().scenario(b);
    EXPECT_EQ(b.End(), 0u);
    for (const sim::Violation& v : b.Verify().Violations()) ADD_FAILURE() << sim::FormatViolation(v);
}

INSTANTIATE_TEST_SUITE_P(Checks, HostChecks, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
