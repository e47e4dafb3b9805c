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

#include <cstdint>
#include <string>

#include "host/DriverImage.h"
#include "host/PnpManager.h"
#include "ndis/AdapterRecords.h"
#include "ndis/ndis_adapter.h"
#include "ndis/ndis_oid.h"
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

    BOOLEAN CheckForHang();
    NDIS_STATUS Reset(BOOLEAN* addressingReset = nullptr);
    void Shutdown(NDIS_SHUTDOWN_ACTION action = NdisShutdownPowerOff);
    // MiniportHaltEx; the adapter context is forgotten afterwards.
    void Halt(NDIS_HALT_ACTION action = NdisHaltDeviceDisabled);

private:
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& Handlers();
    void OnNdisThread(const std::string& name, const std::function<void()>& fn);

    sim::Machine& m_machine;
    DriverImage& m_driver;
    PnpManager& m_pnp;
    NDIS_HANDLE m_context = nullptr;
};

}  // namespace host
