/*
 * Plays the part of NDIS for one adapter: it builds the parameter blocks and calls the miniport's
 * registered handlers on a simulated thread. Initialize obtains the adapter context that the other
 * calls pass on, and leaves the adapter paused; Restart and Pause switch it to running and back,
 * and Halt ends its life from the paused state. State-bound calls are checked against m_phase
 * first, and a wrong one is reported to the verifier and not made. The machine's AdapterRecords,
 * keyed by the miniport handle, hold what the driver registered and still owes, such as sends,
 * requests and resets.
 */
#include "host/AdapterDriver.h"

#include "km/ke.h"
#include "memory/PoolState.h"
#include "ndis/InterruptConnections.h"
#include "registry/ConfigurationHandles.h"
#include "sim/Scheduler.h"

namespace host {

// ---------------------------------------------------------------- the adapter handlers

std::size_t AdapterDriver::ReportLeftRegistered(const char* call) {
    // Everything is looked up by miniport handle, so this has to run before the adapter's record
    // is forgotten. Otherwise a scatter-gather registration would go unnoticed.
    const void* handle = m_pnp.MiniportHandle();
    std::vector<std::string> left;
    if (const sim::AdapterRecord* record = Record(); record != nullptr && record->scatterGatherRegistrations != 0)
        left.push_back("scatter-gather DMA still registered");
    if (m_machine.State<sim::InterruptConnections>().Connected(handle)) left.push_back("the interrupt is still registered");
    // Builds a counted phrase for each kind: a count of 1 of kind "timer" reads "1 timer still
    // allocated", a count of 3 reads "3 timers still allocated".
    for (const auto& [kind, count] : m_machine.State<sim::PoolState>().LiveObjectsOf(handle))
        left.push_back(std::to_string(count) + " " + kind + (count == 1 ? "" : "s") + " still allocated");
    if (const std::size_t open = m_machine.State<sim::ConfigurationHandles>().OpenCountOf(handle); open != 0)
        left.push_back(std::to_string(open) + " configuration handle" + (open == 1 ? "" : "s") + " still open");
    // Each leftover becomes a violation of its own, so the verifier's count grows by the number
    // returned.
    for (const std::string& what : left) m_machine.Verify().Report(sim::Rule::Other, call, what);
    return left.size();
}

// Callers return at once on false, so a call made in the wrong state leaves the driver untouched
// and costs one violation.
bool AdapterDriver::Expect(const char* call, std::initializer_list<Phase> allowed) {
    for (Phase phase : allowed)
        if (phase == m_phase) return true;
    m_machine.Verify().Report(sim::Rule::Other, call, "NDIS does not make this call in the adapter's present state");
    return false;
}

AdapterDriver::AdapterDriver(sim::Machine& machine, DriverImage& driver, PnpManager& pnp)
    : m_machine(machine), m_driver(driver), m_pnp(pnp) {}

const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& AdapterDriver::Handlers() { return m_driver.Registration().characteristics; }

// Callers pass lambdas that write to their locals by reference and read them straight afterwards,
// so this must not return before fn has finished.
void AdapterDriver::OnNdisThread(const std::string& name, const std::function<void()>& fn) {
    m_machine.Sim().CallOnThread(m_machine, name, fn);
}

// Null when the handle has no record, for instance after Halt has forgotten it. The lookup is
// repeated on each use instead of keeping a pointer across driver calls.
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
    // Refuses a second initialisation before the driver sees it. Halt clears the context, which
    // opens the way for a new Initialize.
    if (m_context != nullptr) {
        m_machine.Verify().Report(sim::Rule::Other, "InitializeEx", "the adapter is initialised already");
        return status;
    }
    const auto initialize = Handlers().InitializeHandlerEx;
    NDIS_HANDLE handle = m_pnp.MiniportHandle();
    OnNdisThread("InitializeEx", [&] { status = initialize(handle, m_driver.Registration().driverContext, &parameters); });
    sim::AdapterRecords& records = m_machine.State<sim::AdapterRecords>();
    sim::AdapterRecord* record = records.Find(handle);
    // A driver that fails InitializeEx has to undo its own registrations. The leftovers are
    // reported while the record still exists, and then it is dropped.
    if (status != NDIS_STATUS_SUCCESS) {
        ReportLeftRegistered("InitializeEx");
        records.Forget(handle);
        return status;
    }
    // The driver's success status is passed on although m_context stays null and the phase is
    // unchanged, so a caller must look at Initialized() as well as at the status.
    if (record == nullptr || !record->registered) {
        m_machine.Verify().Report(sim::Rule::Other, "InitializeEx",
                                  "succeeded without registering an adapter context");
        return status;
    }
    // The context is the one the driver registered from inside its InitializeEx handler. A
    // miniport starts out paused, so Restart has to come before the first Send.
    m_context = record->context;
    m_phase = Phase::Paused;
    return status;
}

NDIS_STATUS AdapterDriver::Pause(ULONG pauseReason) {
    NDIS_MINIPORT_PAUSE_PARAMETERS parameters{};
    parameters.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    parameters.Header.Revision = NDIS_MINIPORT_PAUSE_PARAMETERS_REVISION_1;
    parameters.Header.Size = NDIS_SIZEOF_MINIPORT_PAUSE_PARAMETERS_REVISION_1;
    parameters.PauseReason = pauseReason;
    // The initial failure is also the answer when the phase check refuses the call.
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    if (!Expect("Pause", {Phase::Running})) return status;
    OnNdisThread("Pause", [&] { status = Handlers().PauseHandler(m_context, &parameters); });
    if (status == NDIS_STATUS_SUCCESS) {
        // Send records its lists as outstanding, and a miniport must have returned them by the
        // time its pause completes, so they are checked at this point. Any status other than
        // success skips the check and leaves the phase at Running.
        m_machine.State<sim::AdapterRecords>().CheckSends(m_pnp.MiniportHandle(), "Pause");
        m_phase = Phase::Paused;
    }
    return status;
}

NDIS_STATUS AdapterDriver::Restart() {
    NDIS_MINIPORT_RESTART_PARAMETERS parameters{};
    parameters.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    parameters.Header.Revision = NDIS_MINIPORT_RESTART_PARAMETERS_REVISION_1;
    parameters.Header.Size = NDIS_SIZEOF_MINIPORT_RESTART_PARAMETERS_REVISION_1;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    if (!Expect("Restart", {Phase::Paused})) return status;
    OnNdisThread("Restart", [&] { status = Handlers().RestartHandler(m_context, &parameters); });
    if (status == NDIS_STATUS_SUCCESS) m_phase = Phase::Running;
    return status;
}

void AdapterDriver::NotifyPnpEvent(NDIS_DEVICE_PNP_EVENT event) {
    NET_DEVICE_PNP_EVENT notification{};
    notification.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    notification.Header.Revision = NET_DEVICE_PNP_EVENT_REVISION_1;
    notification.Header.Size = NDIS_SIZEOF_NET_DEVICE_PNP_EVENT_REVISION_1;
    notification.DevicePnPEvent = event;
    // There is no phase check here: the event goes to the driver whatever state the adapter is in.
    OnNdisThread("DevicePnPEventNotify", [&] { Handlers().DevicePnPEventNotifyHandler(m_context, &notification); });
}

NDIS_OID_REQUEST AdapterDriver::MakeRequest(NDIS_REQUEST_TYPE type, NDIS_OID oid, void* buffer, ULONG length) {
    NDIS_OID_REQUEST request{};
    request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    request.Header.Revision = NDIS_OID_REQUEST_REVISION_2;
    request.Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_2;
    request.RequestType = type;
    // DATA is a union whose layout depends on the request type, so the fields must be filled
    // through the matching member. The buffer is only pointed to and has to outlive the request.
    switch (type) {
        case NdisRequestSetInformation:
            request.DATA.SET_INFORMATION.Oid = oid;
            request.DATA.SET_INFORMATION.InformationBuffer = buffer;
            request.DATA.SET_INFORMATION.InformationBufferLength = length;
            break;
        case NdisRequestMethod:
            // A method request uses one buffer for input and output, so both lengths are the same.
            request.DATA.METHOD_INFORMATION.Oid = oid;
            request.DATA.METHOD_INFORMATION.InformationBuffer = buffer;
            request.DATA.METHOD_INFORMATION.InputBufferLength = length;
            request.DATA.METHOD_INFORMATION.OutputBufferLength = length;
            break;
        // Plain queries, statistics queries and open requests all take this layout.
        default:
            request.DATA.QUERY_INFORMATION.Oid = oid;
            request.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
            request.DATA.QUERY_INFORMATION.InformationBufferLength = length;
            break;
    }
    return request;
}

NDIS_STATUS AdapterDriver::Oid(NDIS_OID_REQUEST& request, OidPath path, bool atDispatch) {
    // A negative processor number means no pinning; 0 is a real processor.
    return OidOnProcessor(request, path, atDispatch, -1);
}

NDIS_STATUS AdapterDriver::OidOnProcessor(NDIS_OID_REQUEST& request, OidPath path, bool atDispatch,
                                          std::int32_t processor) {
    MINIPORT_OID_REQUEST_HANDLER handler = Handlers().OidRequestHandler;
    if (path == OidPath::Direct) handler = Handlers().DirectOidRequestHandler;
    if (path == OidPath::Synchronous) handler = Handlers().SynchronousOidRequestHandler;
    if (handler == nullptr) {
        m_machine.Verify().Report(sim::Rule::Other, "OidRequest", "the driver registered no handler for the path");
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    // The mistake is reported, but the request still goes out, at PASSIVE_LEVEL.
    if (atDispatch && path == OidPath::Regular) {
        m_machine.Verify().Report(sim::Rule::Other, "OidRequest", "regular requests run at PASSIVE_LEVEL");
        atDispatch = false;
    }
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    OnNdisThread(atDispatch ? "OidRequest@DISPATCH" : "OidRequest", [&] {
        KIRQL old = PASSIVE_LEVEL;
        // Pinning comes before the raise, so the handler already runs on the chosen processor when
        // it is entered at DISPATCH_LEVEL.
        if (processor >= 0) sim::PinToProcessor(processor);
        if (atDispatch) KeRaiseIrql(DISPATCH_LEVEL, &old);
        status = handler(m_context, &request);
        // A direct or synchronous handler called at DISPATCH_LEVEL returns
        // there, with no spin lock held.
        if (atDispatch) {
            sim::CheckCallbackReturn(&sim::CurrentContext(), DISPATCH_LEVEL, 0,
                                     path == OidPath::Direct ? "direct OID request handler"
                                                             : "synchronous OID request handler");
            KeLowerIrql(old);
        }
    });
    // The request is recorded by address, so the caller must keep it alive until the driver
    // completes it. Halt checks the outstanding completions.
    if (status == NDIS_STATUS_PENDING)
        m_machine.State<sim::AdapterRecords>().AddPendingOid(&request, m_pnp.MiniportHandle());
    return status;
}

void AdapterDriver::CancelOid(PVOID requestId, bool direct) {
    MINIPORT_CANCEL_OID_REQUEST_HANDLER handler =
        direct ? Handlers().CancelDirectOidRequestHandler : Handlers().CancelOidRequestHandler;
    if (handler == nullptr) {
        m_machine.Verify().Report(sim::Rule::Other, "CancelOidRequest", "the driver registered no cancel handler");
        return;
    }
    OnNdisThread(direct ? "CancelDirectOidRequest" : "CancelOidRequest", [&] { handler(m_context, requestId); });
}

NDIS_STATUS AdapterDriver::SetPower(NDIS_DEVICE_POWER_STATE state) {
    // Going down, the pause comes before the OID, and a failed pause ends the transition with the
    // OID unsent. An adapter that is already paused skips this step and leaves the flag alone.
    if (state != NdisDeviceStateD0 && m_phase == Phase::Running) {
        const NDIS_STATUS paused = Pause(NDIS_PAUSE_LOW_POWER);
        if (paused != NDIS_STATUS_SUCCESS) return paused;
        m_pausedForLowPower = true;
    }
    ULONG value = static_cast<ULONG>(state);
    const NDIS_STATUS status = Set(OID_PNP_SET_POWER, &value, sizeof value);
    // Going up, the OID comes first and the restart follows. Running, then D3, then D0 ends in
    // Running again, while an adapter paused by its caller before D3 stays paused. The result is
    // then the status of Restart.
    if (status == NDIS_STATUS_SUCCESS && state == NdisDeviceStateD0 && m_pausedForLowPower) {
        m_pausedForLowPower = false;
        return Restart();
    }
    return status;
}

NDIS_STATUS AdapterDriver::QueryPower(NDIS_DEVICE_POWER_STATE state) {
    ULONG value = static_cast<ULONG>(state);
    NDIS_OID_REQUEST request = MakeRequest(NdisRequestQueryInformation, OID_PNP_QUERY_POWER, &value, sizeof value);
    return Oid(request);
}

NDIS_STATUS AdapterDriver::Set(NDIS_OID oid, void* buffer, ULONG length, UINT* bytesNeeded) {
    NDIS_OID_REQUEST request = MakeRequest(NdisRequestSetInformation, oid, buffer, length);
    const NDIS_STATUS status = Oid(request);
    // MakeRequest zeroes the request, so this yields 0 when the handler leaves the field alone.
    if (bytesNeeded != nullptr) *bytesNeeded = request.DATA.SET_INFORMATION.BytesNeeded;
    return status;
}

void AdapterDriver::Send(PNET_BUFFER_LIST lists, NDIS_PORT_NUMBER port, ULONG flags) {
    if (!Expect("SendNetBufferLists", {Phase::Running})) return;
    // Recorded before the handler runs, because the driver may complete the lists inside that very
    // call. When the phase check refuses the send, nothing is recorded and the lists stay with the
    // caller.
    m_machine.State<sim::AdapterRecords>().AddOutstandingSends(lists, m_pnp.MiniportHandle());
    OnNdisThread("SendNetBufferLists", [&] { Handlers().SendNetBufferListsHandler(m_context, lists, port, flags); });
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
    // Only a pending reset is counted as open; WatchForHangs waits for the count to return to 0.
    // Other statuses are final when the handler returns.
    if (status == NDIS_STATUS_PENDING) {
        if (sim::AdapterRecord* record = Record(); record != nullptr) ++record->resetsPending;
    }
    return status;
}

sim::VTime AdapterDriver::HangCheckPeriod() {
    const sim::AdapterRecord* record = Record();
    // A registered period of 0 means the default. Otherwise seconds become nanoseconds, so 5 gives
    // 5,000,000,000.
    if (record == nullptr || record->checkForHangTimeInSeconds == 0) return kDefaultHangPeriod;
    return sim::VTime(record->checkForHangTimeInSeconds) * sim::kNsPerSec;
}

AdapterDriver::HangWatch AdapterDriver::WatchForHangs(unsigned checks, sim::VTime resetWait) {
    HangWatch watch;
    // A full period passes before the first check, as well as between checks. The loop also ends
    // if the adapter loses its context.
    for (unsigned i = 0; i < checks && m_context != nullptr; ++i) {
        m_machine.Sim().RunFor(HangCheckPeriod());
        ++watch.checks;
        if (!CheckForHang()) continue;
        ++watch.hangs;
        // Notes how many completions were recorded before the reset: with 2 there already, only
        // entries from index 2 on are copied to the watch afterwards.
        const std::size_t completedBefore = Record() != nullptr ? Record()->resetCompletions.size() : 0;
        const NDIS_STATUS status = Reset();
        watch.resets.push_back(status);
        if (status != NDIS_STATUS_PENDING) continue;
        // Lets simulated time run until no reset is pending or resetWait is used up. The record is
        // looked up afresh on every test, and a vanished record also ends the wait.
        const bool completed = m_machine.Sim().RunUntil(
            [this] {
                const sim::AdapterRecord* record = Record();
                return record == nullptr || record->resetsPending == 0;
            },
            resetWait);
        const sim::AdapterRecord* record = Record();
        if (record != nullptr)
            for (std::size_t c = completedBefore; c < record->resetCompletions.size(); ++c)
                watch.completions.push_back(record->resetCompletions[c]);
        // A reset that does not complete in time ends the watch, so no further reset is requested
        // on top of the one still pending.
        if (!completed) {
            m_machine.Verify().Report(sim::Rule::MissingCompletion, "ResetEx",
                                      "the reset returned pending and NdisMResetComplete did not follow");
            watch.resetLost = true;
            break;
        }
    }
    return watch;
}

void AdapterDriver::Shutdown(NDIS_SHUTDOWN_ACTION action) {
    // Accepted both paused and running, and the phase stays as it was.
    if (!Expect("ShutdownEx", {Phase::Paused, Phase::Running})) return;
    OnNdisThread("ShutdownEx", [&] { Handlers().ShutdownHandlerEx(m_context, action); });
}

void AdapterDriver::Halt(NDIS_HALT_ACTION action) {
    // A running adapter has to be paused first. A refused halt keeps the context and the record,
    // so the adapter still counts as initialised.
    if (!Expect("HaltEx", {Phase::Paused})) return;
    OnNdisThread("HaltEx", [&] { Handlers().HaltHandlerEx(m_context, action); });
    // This check and the one for leftovers need the adapter's record, so Forget comes last. They
    // run after the handler has returned, since the driver may complete and release things until
    // then.
    m_machine.State<sim::AdapterRecords>().CheckCompletions(m_pnp.MiniportHandle(), "HaltEx");
    ReportLeftRegistered("HaltEx");
    m_context = nullptr;
    m_phase = Phase::Halted;
    m_machine.State<sim::AdapterRecords>().Forget(m_pnp.MiniportHandle());
}

}  // namespace host
