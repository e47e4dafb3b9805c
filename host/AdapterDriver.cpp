#include "host/AdapterDriver.h"

#include "km/ke.h"

namespace host {

AdapterDriver::AdapterDriver(sim::Machine& machine, DriverImage& driver, PnpManager& pnp)
    : m_machine(machine), m_driver(driver), m_pnp(pnp) {}

const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& AdapterDriver::Handlers() { return m_driver.Registration().characteristics; }

void AdapterDriver::OnNdisThread(const std::string& name, const std::function<void()>& fn) {
    m_machine.Sim().CallOnThread(m_machine, name, fn);
}

sim::AdapterRecord* AdapterDriver::Record() {
    return m_machine.State<sim::AdapterRecords>().Find(m_pnp.MiniportHandle());
}

NDIS_STATUS AdapterDriver::Initialize(NET_IFINDEX ifIndex) {
    NDIS_MINIPORT_INIT_PARAMETERS parameters{};
    parameters.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS;
    parameters.Header.Revision = NDIS_MINIPORT_INIT_PARAMETERS_REVISION_1;
    parameters.Header.Size = NDIS_SIZEOF_MINIPORT_INIT_PARAMETERS_REVISION_1;
    parameters.AllocatedResources = m_pnp.GrantedResources();
    parameters.MiniportAddDeviceContext = m_pnp.AddDeviceContext();
    parameters.IfIndex = ifIndex;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    const auto initialize = Handlers().InitializeHandlerEx;
    NDIS_HANDLE handle = m_pnp.MiniportHandle();
    OnNdisThread("InitializeEx", [&] { status = initialize(handle, m_driver.Registration().driverContext, &parameters); });
    sim::AdapterRecords& records = m_machine.State<sim::AdapterRecords>();
    sim::AdapterRecord* record = records.Find(handle);
    if (status != NDIS_STATUS_SUCCESS) {
        records.Forget(handle);
        return status;
    }
    if (record == nullptr || !record->registered) {
        m_machine.Verify().Report(sim::Rule::Other, "InitializeEx",
                                  "succeeded without registering an adapter context");
        return status;
    }
    m_context = record->context;
    return status;
}

NDIS_STATUS AdapterDriver::Pause(ULONG pauseReason) {
    NDIS_MINIPORT_PAUSE_PARAMETERS parameters{};
    parameters.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    parameters.Header.Revision = NDIS_MINIPORT_PAUSE_PARAMETERS_REVISION_1;
    parameters.Header.Size = NDIS_SIZEOF_MINIPORT_PAUSE_PARAMETERS_REVISION_1;
    parameters.PauseReason = pauseReason;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    OnNdisThread("Pause", [&] { status = Handlers().PauseHandler(m_context, &parameters); });
    return status;
}

NDIS_STATUS AdapterDriver::Restart() {
    NDIS_MINIPORT_RESTART_PARAMETERS parameters{};
    parameters.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    parameters.Header.Revision = NDIS_MINIPORT_RESTART_PARAMETERS_REVISION_1;
    parameters.Header.Size = NDIS_SIZEOF_MINIPORT_RESTART_PARAMETERS_REVISION_1;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    OnNdisThread("Restart", [&] { status = Handlers().RestartHandler(m_context, &parameters); });
    return status;
}

void AdapterDriver::NotifyPnpEvent(NDIS_DEVICE_PNP_EVENT event) {
    NET_DEVICE_PNP_EVENT notification{};
    notification.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    notification.Header.Revision = NET_DEVICE_PNP_EVENT_REVISION_1;
    notification.Header.Size = NDIS_SIZEOF_NET_DEVICE_PNP_EVENT_REVISION_1;
    notification.DevicePnPEvent = event;
    OnNdisThread("DevicePnPEventNotify", [&] { Handlers().DevicePnPEventNotifyHandler(m_context, &notification); });
}

NDIS_OID_REQUEST AdapterDriver::MakeRequest(NDIS_REQUEST_TYPE type, NDIS_OID oid, void* buffer, ULONG length) {
    NDIS_OID_REQUEST request{};
    request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    request.Header.Revision = NDIS_OID_REQUEST_REVISION_2;
    request.Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_2;
    request.RequestType = type;
    switch (type) {
        case NdisRequestSetInformation:
            request.DATA.SET_INFORMATION.Oid = oid;
            request.DATA.SET_INFORMATION.InformationBuffer = buffer;
            request.DATA.SET_INFORMATION.InformationBufferLength = length;
            break;
        case NdisRequestMethod:
            request.DATA.METHOD_INFORMATION.Oid = oid;
            request.DATA.METHOD_INFORMATION.InformationBuffer = buffer;
            request.DATA.METHOD_INFORMATION.InputBufferLength = length;
            request.DATA.METHOD_INFORMATION.OutputBufferLength = length;
            break;
        default:
            request.DATA.QUERY_INFORMATION.Oid = oid;
            request.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
            request.DATA.QUERY_INFORMATION.InformationBufferLength = length;
            break;
    }
    return request;
}

NDIS_STATUS AdapterDriver::Oid(NDIS_OID_REQUEST& request, OidPath path, bool atDispatch) {
    MINIPORT_OID_REQUEST_HANDLER handler = Handlers().OidRequestHandler;
    if (path == OidPath::Direct) handler = Handlers().DirectOidRequestHandler;
    if (path == OidPath::Synchronous) handler = Handlers().SynchronousOidRequestHandler;
    if (handler == nullptr) {
        m_machine.Verify().Report(sim::Rule::Other, "OidRequest", "the driver registered no handler for the path");
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    if (atDispatch && path == OidPath::Regular) {
        m_machine.Verify().Report(sim::Rule::Other, "OidRequest", "regular requests run at PASSIVE_LEVEL");
        atDispatch = false;
    }
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    OnNdisThread(atDispatch ? "OidRequest@DISPATCH" : "OidRequest", [&] {
        KIRQL old = PASSIVE_LEVEL;
        if (atDispatch) KeRaiseIrql(DISPATCH_LEVEL, &old);
        status = handler(m_context, &request);
        if (atDispatch) KeLowerIrql(old);
    });
    if (status == NDIS_STATUS_PENDING) m_machine.State<sim::AdapterRecords>().AddPendingOid(&request);
    return status;
}

BOOLEAN AdapterDriver::CheckForHang() {
    BOOLEAN hung = FALSE;
    OnNdisThread("CheckForHangEx", [&] { hung = Handlers().CheckForHangHandlerEx(m_context); });
    return hung;
}

NDIS_STATUS AdapterDriver::Reset(BOOLEAN* addressingReset) {
    BOOLEAN addressing = FALSE;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    OnNdisThread("ResetEx", [&] { status = Handlers().ResetHandlerEx(m_context, &addressing); });
    if (addressingReset != nullptr) *addressingReset = addressing;
    return status;
}

void AdapterDriver::Shutdown(NDIS_SHUTDOWN_ACTION action) {
    OnNdisThread("ShutdownEx", [&] { Handlers().ShutdownHandlerEx(m_context, action); });
}

void AdapterDriver::Halt(NDIS_HALT_ACTION action) {
    OnNdisThread("HaltEx", [&] { Handlers().HaltHandlerEx(m_context, action); });
    m_context = nullptr;
    m_machine.State<sim::AdapterRecords>().Forget(m_pnp.MiniportHandle());
}

}  // namespace host
