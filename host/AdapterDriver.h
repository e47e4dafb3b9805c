// The adapter side of the simulated NDIS for one PCI function: after the PnP
// manager prepared the device, it calls the driver's adapter handlers as NDIS
// would: InitializeEx with the add-device context and the granted resources
// (and learns the adapter context the driver registers there), Pause,
// Restart, device PnP events, OID requests of every type through the
// regular, direct or synchronous handler, CheckForHangEx, ResetEx, ShutdownEx
// and HaltEx. Every handler runs on a thread of the machine at
// PASSIVE_LEVEL; a direct or synchronous request may be made at
// DISPATCH_LEVEL as NDIS may make it.
//
//   host::PnpManager pnp(machine, driver, function);
//   pnp.AddDevice(); pnp.FilterResourceRequirements(pnp.DefaultRequirements());
//   pnp.GrantResources(); pnp.StartDevice();
//   host::AdapterDriver adapter(machine, driver, pnp);
//   adapter.Initialize();  adapter.Restart();  ...  adapter.Pause();  adapter.Halt();
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/DriverImage.h"
#include "host/PnpManager.h"
#include "ndis/AdapterRecords.h"
#include "ndis/ndis_adapter.h"
#include "ndis/ndis_oid.h"
#include "ndis/ndis_pm.h"
#include "sim/Sim.h"

namespace host {

class AdapterDriver {
public:
    enum class OidPath { Regular, Direct, Synchronous };

    AdapterDriver(sim::Machine& machine, DriverImage& driver, PnpManager& pnp);
    AdapterDriver(const AdapterDriver&) = delete;
    AdapterDriver& operator=(const AdapterDriver&) = delete;

    // MiniportInitializeEx; on success the adapter context the driver
    // registered is kept (an initialisation that succeeds without
    // registering one is a verifier violation).
    NDIS_STATUS Initialize(NET_IFINDEX ifIndex = 1);
    bool Initialized() const { return m_context != nullptr; }
    // The adapter context NDIS passes to every adapter handler.
    NDIS_HANDLE Context() const { return m_context; }
    NDIS_HANDLE MiniportHandle() { return m_pnp.MiniportHandle(); }
    // What NDIS keeps of the adapter; nullptr before InitializeEx.
    sim::AdapterRecord* Record();

    NDIS_STATUS Pause(ULONG pauseReason = NDIS_PAUSE_NDIS_INTERNAL);
    NDIS_STATUS Restart();
    void NotifyPnpEvent(NDIS_DEVICE_PNP_EVENT event);
    void SurpriseRemove() { NotifyPnpEvent(NdisDevicePnPEventSurpriseRemoved); }

    // A request record of the type for the OID over the buffer.
    static NDIS_OID_REQUEST MakeRequest(NDIS_REQUEST_TYPE type, NDIS_OID oid, void* buffer, ULONG length);
    // Passes the request through the handler of the path (at DISPATCH_LEVEL
    // when asked, which only the direct and synchronous paths allow); a
    // request answered NDIS_STATUS_PENDING is marked pending.
    NDIS_STATUS Oid(NDIS_OID_REQUEST& request, OidPath path = OidPath::Regular, bool atDispatch = false);
    // The same on the given processor of the machine (-1: any).
    NDIS_STATUS OidOnProcessor(NDIS_OID_REQUEST& request, OidPath path, bool atDispatch, std::int32_t processor);
    // NDIS cancels the request of the id through the cancel handler of the
    // regular or of the direct path.
    void CancelOid(PVOID requestId, bool direct = false);

    // A device power change as NDIS makes it: for a low-power state the
    // running adapter is paused (NDIS_PAUSE_LOW_POWER) before
    // OID_PNP_SET_POWER; back in D0 an adapter paused that way is
    // restarted after the OID succeeded. The OID's status.
    NDIS_STATUS SetPower(NDIS_DEVICE_POWER_STATE state);
    // OID_PNP_QUERY_POWER.
    NDIS_STATUS QueryPower(NDIS_DEVICE_POWER_STATE state);
    // A set request of the OID over the bytes; bytesNeeded receives what
    // the driver asked for.
    NDIS_STATUS Set(NDIS_OID oid, void* buffer, ULONG length, UINT* bytesNeeded = nullptr);

    // MiniportSendNetBufferLists with the chain, recorded as outstanding
    // until NdisMSendNetBufferListsComplete hands each list back; a Pause
    // that completes, or HaltEx, with lists still outstanding is reported.
    void Send(PNET_BUFFER_LIST lists, NDIS_PORT_NUMBER port = 0, ULONG flags = 0);

    BOOLEAN CheckForHang();
    NDIS_STATUS Reset(BOOLEAN* addressingReset = nullptr);

    // NDIS's hang watch over `checks` periods: each period (the adapter's
    // CheckForHangTimeInSeconds, 2 s when it left it 0) of virtual time
    // passes, then CheckForHangEx; after TRUE, ResetEx, and a reset answered
    // pending is awaited until NdisMResetComplete, up to `resetWait` of
    // virtual time: one that does not complete by then is reported to the
    // verifier and the watch ends.
    struct HangWatch {
        unsigned checks = 0;                  // CheckForHangEx calls made
        unsigned hangs = 0;                   // of them answered TRUE
        std::vector<NDIS_STATUS> resets;      // what each ResetEx answered
        std::vector<NDIS_STATUS> completions; // what each NdisMResetComplete gave
        bool resetLost = false;               // a pending reset never completed
    };
    static constexpr sim::VTime kDefaultHangPeriod = 2 * sim::kNsPerSec;
    static constexpr sim::VTime kDefaultResetWait = 600 * sim::kNsPerSec;
    HangWatch WatchForHangs(unsigned checks, sim::VTime resetWait = kDefaultResetWait);
    // The watch's period for this adapter.
    sim::VTime HangCheckPeriod();
    void Shutdown(NDIS_SHUTDOWN_ACTION action = NdisShutdownPowerOff);
    // MiniportHaltEx; the adapter context is forgotten afterwards.
    void Halt(NDIS_HALT_ACTION action = NdisHaltDeviceDisabled);

private:
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& Handlers();
    void OnNdisThread(const std::string& name, const std::function<void()>& fn);

    // What the miniport left registered with NDIS for the adapter when
    // `call` returned (a failed InitializeEx, HaltEx): scatter-gather DMA,
    // the interrupt, timer objects and I/O work items, configuration
    // handles. Each is a verifier report; the number of reports.
    std::size_t ReportLeftRegistered(const char* call);

    // NDIS's view of the adapter, for the order of the calls it makes.
    enum class Phase { Halted, Paused, Running };
    bool Expect(const char* call, std::initializer_list<Phase> allowed);

    sim::Machine& m_machine;
    DriverImage& m_driver;
    PnpManager& m_pnp;
    NDIS_HANDLE m_context = nullptr;
    Phase m_phase = Phase::Halted;
    bool m_pausedForLowPower = false;
};

}  // namespace host
