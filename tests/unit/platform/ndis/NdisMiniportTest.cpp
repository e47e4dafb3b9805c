// The platform's miniport registration: what it accepts, what it keeps and
// when it calls SetOptions.
#include <gtest/gtest.h>

#include <cstring>

#include "SimFixture.h"
#include "ndis/AdapterRecords.h"
#include "ndis/MiniportHandle.h"
#include "memory/NdisSettings.h"
#include "ndis/MiniportRegistration.h"
#include "sim/FaultPlan.h"

namespace {

// Registers a miniport driver built from do-nothing handlers and checks the returned status, the
// state kept in sim::MiniportRegistration and the call back into SetOptions. Characteristics
// builds a complete record, a test varies it, and the fixture's Register submits it inside
// OnThread. The handlers are plain functions with no object to write to, so SetOptions and Unload
// report through globals that the fixture's constructor resets. The last test is separate: it
// sends status indications through an adapter handle and compares the kept records with the
// verifier's reports.
NDIS_STATUS Init(NDIS_HANDLE, NDIS_HANDLE, struct _NDIS_MINIPORT_INIT_PARAMETERS*) { return 0; }
VOID Halt(NDIS_HANDLE, NDIS_HALT_ACTION) {}
int g_unloads;
VOID Unload(PDRIVER_OBJECT) { ++g_unloads; }
NDIS_STATUS Pause(NDIS_HANDLE, struct _NDIS_MINIPORT_PAUSE_PARAMETERS*) { return 0; }
NDIS_STATUS Restart(NDIS_HANDLE, struct _NDIS_MINIPORT_RESTART_PARAMETERS*) { return 0; }
NDIS_STATUS Oid(NDIS_HANDLE, struct _NDIS_OID_REQUEST*) { return 0; }
VOID Send(NDIS_HANDLE, struct _NET_BUFFER_LIST*, NDIS_PORT_NUMBER, ULONG) {}
VOID Return(NDIS_HANDLE, struct _NET_BUFFER_LIST*, ULONG) {}
VOID CancelSend(NDIS_HANDLE, PVOID) {}
BOOLEAN Hang(NDIS_HANDLE) { return FALSE; }
NDIS_STATUS Reset(NDIS_HANDLE, PBOOLEAN) { return 0; }
VOID Pnp(NDIS_HANDLE, struct _NET_DEVICE_PNP_EVENT*) {}
VOID Shutdown(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION) {}
VOID CancelOid(NDIS_HANDLE, PVOID) {}

struct SetOptionsCall {
    NDIS_HANDLE handle;
    NDIS_HANDLE context;
};
// Keeps the arguments of each SetOptions call, so a test can check both how often it ran and what
// it was given.
std::vector<SetOptionsCall> g_setOptions;
// What SetOptions returns. It has to be set before Register, because the callback runs during that
// call.
NDIS_STATUS g_setOptionsStatus;
NDIS_STATUS SetOptions(NDIS_HANDLE handle, NDIS_HANDLE context) {
    g_setOptions.push_back({handle, context});
    return g_setOptionsStatus;
}

// Fills in a record that is complete for its revision, so a test case has to damage only the one
// field it is about. The size follows the revision: 3 selects the revision 3 size, and another
// value selects the revision 2 size.
NDIS_MINIPORT_DRIVER_CHARACTERISTICS Characteristics(UCHAR revision, UCHAR minor) {
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS c{};
    c.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS;
    c.Header.Revision = revision;
    c.Header.Size = revision == 3 ? NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_3
                                  : NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
    c.MajorNdisVersion = 6;
    c.MinorNdisVersion = minor;
    c.SetOptionsHandler = SetOptions;
    c.InitializeHandlerEx = Init;
    c.HaltHandlerEx = Halt;
    c.UnloadHandler = Unload;
    c.PauseHandler = Pause;
    c.RestartHandler = Restart;
    c.OidRequestHandler = Oid;
    c.SendNetBufferListsHandler = Send;
    c.ReturnNetBufferListsHandler = Return;
    c.CancelSendHandler = CancelSend;
    c.CheckForHangHandlerEx = Hang;
    c.ResetHandlerEx = Reset;
    c.DevicePnPEventNotifyHandler = Pnp;
    c.ShutdownHandlerEx = Shutdown;
    c.CancelOidRequestHandler = CancelOid;
    // Set for revision 2 as well, although that revision's size leaves the field out. The first
    // test depends on this to show that a revision 2 registration does not pick the handler up.
    c.SynchronousOidRequestHandler = Oid;
    return c;
}

class NdisMiniportTest : public SimFixture {
protected:
    // googletest builds a new fixture for each test, but the globals outlive it, so leftovers from
    // the previous test are removed here.
    NdisMiniportTest() {
        g_setOptions.clear();
        g_setOptionsStatus = NDIS_STATUS_SUCCESS;
        g_unloads = 0;
        driver.Type = IO_TYPE_DRIVER;
    }
    // Starts from a failure status, so success can only come from the registration call. The
    // lambda writes to locals by reference, which means OnThread has to be done with it before
    // Register returns.
    NDIS_STATUS Register(NDIS_MINIPORT_DRIVER_CHARACTERISTICS& c, NDIS_HANDLE* handle) {
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        OnThread([&] { status = NdisMRegisterMiniportDriver(&driver, nullptr, &context, &c, handle); });
        return status;
    }
    sim::MiniportRegistration& Registration() { return machine.State<sim::MiniportRegistration>(); }

    DRIVER_OBJECT driver{};
    // Only the address matters: it is handed over as the driver context and compared with what
    // SetOptions receives.
    int context = 0;
};

TEST_F(NdisMiniportTest, ChecksTheCharacteristicsAgainstTheirVersion) {
    // The major version sits in the upper 16 bits and the minor in the lower: (6 << 16) | 82 is
    // 393298. With the system at 6.82, a 6.82 driver is accepted and a 6.85 driver is too new.
    machine.State<sim::NdisSettings>().ndisVersion = (6 << 16) | 82;
    const struct {
        const char* what;
        UCHAR revision, minor;
        // Null leaves the record valid. The lambdas in the table capture nothing, which is what
        // lets them convert to this plain function pointer.
        void (*spoil)(NDIS_MINIPORT_DRIVER_CHARACTERISTICS&);
        NDIS_STATUS status;
    } cases[] = {
        {"revision 2", 2, 60, nullptr, NDIS_STATUS_SUCCESS},
        {"revision 3", 3, 82, nullptr, NDIS_STATUS_SUCCESS},
        {"zero header", 2, 60, [](auto& c) { c.Header = {}; }, NDIS_STATUS_BAD_CHARACTERISTICS},
        {"short size", 2, 60, [](auto& c) { c.Header.Size = 151; }, NDIS_STATUS_BAD_CHARACTERISTICS},
        {"revision 3 before 6.80", 3, 60, nullptr, NDIS_STATUS_BAD_CHARACTERISTICS},
        {"newer than the system", 3, 85, nullptr, NDIS_STATUS_BAD_VERSION},
        {"no halt handler", 2, 60, [](auto& c) { c.HaltHandlerEx = nullptr; }, NDIS_STATUS_BAD_CHARACTERISTICS},
    };
    // The cases share one machine, so an accepted case has to deregister before the next one
    // starts.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        g_setOptions.clear();
        NDIS_MINIPORT_DRIVER_CHARACTERISTICS c = Characteristics(k.revision, k.minor);
        if (k.spoil != nullptr) k.spoil(c);
        // Starts as a non-null value so that the null check below proves a refused registration
        // wrote to it.
        NDIS_HANDLE handle = reinterpret_cast<NDIS_HANDLE>(1);
        ASSERT_EQ(Register(c, &handle), k.status);
        EXPECT_EQ(Registration().registered, k.status == NDIS_STATUS_SUCCESS);
        if (k.status != NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(handle, nullptr);
            EXPECT_TRUE(g_setOptions.empty());
            continue;
        }
        // SetOptions ran inside the registration, with the driver handle and context.
        ASSERT_EQ(g_setOptions.size(), 1u);
        // Two different accessors are involved: SetOptions is given the NDIS driver handle, while
        // the caller of the registration gets the miniport driver handle.
        EXPECT_EQ(g_setOptions[0].handle, Registration().NdisDriverHandle());
        EXPECT_EQ(g_setOptions[0].context, &context);
        EXPECT_EQ(handle, Registration().MiniportDriverHandle());
        // A revision-2 record ends before the synchronous request handler.
        EXPECT_EQ(Registration().characteristics.SynchronousOidRequestHandler != nullptr, k.revision == 3);
        // The driver object's unload routine leads to the miniport's.
        ASSERT_NE(driver.DriverUnload, nullptr);
        OnThread([&] { driver.DriverUnload(&driver); });
        EXPECT_EQ(g_unloads, 1);
        // Back to zero, because the next accepted case again expects a count of exactly 1.
        g_unloads = 0;
        OnThread([&] { NdisMDeregisterMiniportDriver(handle); });
        EXPECT_FALSE(Registration().registered);
    }
}

TEST_F(NdisMiniportTest, AFailedSetOptionsFailsTheRegistration) {
    g_setOptionsStatus = NDIS_STATUS_RESOURCES;
    // No system version is set here, so 6.85 has to pass under the machine's default. A record
    // refused earlier would not reach SetOptions and would not return its status.
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS c = Characteristics(3, 85);
    NDIS_HANDLE handle = nullptr;
    EXPECT_EQ(Register(c, &handle), NDIS_STATUS_RESOURCES);
    EXPECT_FALSE(Registration().registered);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(NdisMiniportTest, OptionalHandlersOnlyFromSetOptions) {
    verifier().Expect(sim::Rule::Other);
    NDIS_MINIPORT_PNP_CHARACTERISTICS pnp{};
    pnp.Header = {NDIS_OBJECT_TYPE_MINIPORT_PNP_CHARACTERISTICS, 1, NDIS_SIZEOF_MINIPORT_PNP_CHARACTERISTICS_REVISION_1};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    // The header is filled in correctly, so the refusal is about the call: the handle is null and
    // no SetOptions is running.
    OnThread([&] { status = NdisSetOptionalHandlers(nullptr, reinterpret_cast<PNDIS_DRIVER_OPTIONAL_HANDLERS>(&pnp)); });
    EXPECT_EQ(status, NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(verifier().Count(sim::Rule::Other), 1u);
    EXPECT_FALSE(Registration().pnp.has_value());
    // Deregistering a handle that was never registered is reported too.
    OnThread([&] { NdisMDeregisterMiniportDriver(reinterpret_cast<NDIS_HANDLE>(8)); });
    EXPECT_EQ(verifier().Count(sim::Rule::Other), 2u);
}

}  // namespace

// A status indication is recorded only with its revision-1 header of 112
// bytes; another revision or size is a verifier report.
TEST_F(NdisMiniportTest, AStatusIndicationNeedsItsRevisionOneHeader)
{
    sim::MiniportHandle handle(machine, "\\Registry\\Machine\\Class\\Net\\0009");
    verifier().Expect(sim::Rule::Other);
    EXPECT_EQ(NDIS_SIZEOF_STATUS_INDICATION_REVISION_1, 112u);
    struct Case {
        UCHAR revision;
        USHORT size;
        bool recorded;
    } cases[] = {{1, 112, true}, {2, 112, false}, {1, 104, false}};
    // Both totals run across the cases because records and reports accumulate on the same machine.
    // After the three cases they stand at 1 and 0, 1 and 1, then 1 and 2.
    std::size_t recorded = 0;
    std::size_t reports = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ULONG payload = 7;
        NDIS_STATUS_INDICATION indication{};
        indication.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
        indication.Header.Revision = c.revision;
        indication.Header.Size = c.size;
        indication.SourceHandle = handle.AsNdisHandle();
        indication.StatusCode = NDIS_STATUS_HD_SPLIT_CURRENT_CONFIG;
        indication.StatusBuffer = &payload;
        indication.StatusBufferSize = sizeof payload;
        OnThread([&] { NdisMIndicateStatusEx(handle.AsNdisHandle(), &indication); });
        recorded += c.recorded ? 1 : 0;
        reports += c.recorded ? 0 : 1;
        EXPECT_EQ(machine.State<sim::AdapterRecords>().Get(handle.AsNdisHandle()).indications.size(), recorded);
        EXPECT_EQ(verifier().Count(sim::Rule::Other), reports);
    }
}
