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

#include "AdapterSubsystems.h"

#include "host/DriverImage.h"
#include "host/PnpManager.h"
#include "ndis/AdapterRecords.h"
#include "ndis/ndis_adapter.h"
#include "ndis/ndis_oid.h"
#include "sim/Sim.h"

namespace host {

// Stands in for the subsystems the driver's lifecycle drives but does not
// have yet (DCB, QoS, the NIC switch, timestamps, RDMA): every
// step succeeds unless it was told to fail, the device has a fixed
// permanent address, and the steps are kept in the order they ran, with
// what each adapter set up and not yet released. The steps in
// `driverSteps`, whose owners the driver has, run the driver's own table
// once they were kept (and did not fail): the table of the image the
// adapter was created by, so that a machine's own copy of the driver runs
// its steps with its own code and globals.
class StandInSubsystems {
public:
    StandInSubsystems() = default;
    StandInSubsystems(const StandInSubsystems&) = delete;
    StandInSubsystems& operator=(const StandInSubsystems&) = delete;

    // The table of this stand-in for the adapters of the linked driver.
    AdapterSubsystems* Table() { return TableFor(AdapterSubsystems::Default()); }
    // The table of this stand-in for the adapters of the image whose own
    // table is `driver` (DriverModule::DefaultSubsystems); kept until the
    // stand-in goes.
    AdapterSubsystems* TableFor(AdapterSubsystems* driver);

    // One step and one query; the driver's own steps go to `driver`.
    NTSTATUS Run(AdapterContext* adapter, LifecycleStep step, ULONG_PTR argument,
                 AdapterSubsystems* driver = AdapterSubsystems::Default());
    ULONG Query(AdapterContext* adapter, LifecycleQuery query, ULONG argument,
                AdapterSubsystems* driver = AdapterSubsystems::Default());
    UCHAR* GetMacAddress(AdapterContext* adapter, ULONG type);

    // The n-th run from now of the step (1 = the next) fails with status.
    void FailStep(LifecycleStep step, NTSTATUS status, unsigned nth = 1);
    void Answer(LifecycleQuery query, ULONG value) { m_answers[query] = value; }
    void ClearAnswers() { m_answers.clear(); }
    // Called with every step before it runs.
    std::function<void(AdapterContext*, LifecycleStep)> onStep;

    std::vector<LifecycleStep> steps;  // every step, in order
    std::vector<ULONG_PTR> arguments;  // the argument of each of them
    std::set<LifecycleStep> driverSteps{
        LifecycleStep::AllocateQueueMaps,  LifecycleStep::ValidateConfiguration,
        LifecycleStep::FreeLinkWorkItem,   LifecycleStep::CloseConfiguration,
        LifecycleStep::DeregisterInterrupt, LifecycleStep::DeregisterScatterGatherDma,
        LifecycleStep::FreeQueueMaps,
        // hang detection and reset
        LifecycleStep::AllocateResetWorkItem, LifecycleStep::FreeResetWorkItem,
        // the device bring-up against the firmware model
        LifecycleStep::InitializePci,      LifecycleStep::UnmapRegisters,
        LifecycleStep::EnableHwDebugMask,
        LifecycleStep::InitHardware,       LifecycleStep::InitControlQueues,
        LifecycleStep::ProgramMacAddress,  LifecycleStep::ResetHardware,
        LifecycleStep::ReinitAfterReset,   LifecycleStep::ApplyMacConfig,
        LifecycleStep::StartHardware,      LifecycleStep::ReportDriverVersion,
        LifecycleStep::StopHardware,       LifecycleStep::NotifyUnload,
        LifecycleStep::ReleaseHardware,
        // the queue pairs
        LifecycleStep::InitializeQueuePairs, LifecycleStep::UninitializeQueuePairs,
        // interrupt registration, the vectors and their ISRs and DPCs
        LifecycleStep::PrepareInterrupts,  LifecycleStep::InitializeMsixAffinity,
        LifecycleStep::RegisterInterrupts, LifecycleStep::MapMessagesToCpus,
        LifecycleStep::ConfigureVectors,   LifecycleStep::EnableInterrupts,
        LifecycleStep::DisableInterrupts,  LifecycleStep::CleanupInterrupt,
        // the queue pairs on their vectors
        LifecycleStep::AssignQueuesToVectors, LifecycleStep::RestoreQueueAffinities,
        // the VSI table, the main VSI and the walks over the slots in use
        LifecycleStep::InitializeVsiManagement, LifecycleStep::UninitializeVsiManagement,
        LifecycleStep::CreateMainVsi,      LifecycleStep::ReleaseQueuePairsOfMainVsi,
        LifecycleStep::UpdateMainVsi,      LifecycleStep::SetDefaultVsiSwitching,
        LifecycleStep::StopAllQueues,      LifecycleStep::StartAllQueues,
        LifecycleStep::ReapplyFilters,     LifecycleStep::ConfigureSwitch,
        LifecycleStep::DropPendingSends,   LifecycleStep::CompletePendingSends};
    // The set-up steps of the adapter whose release has not run yet.
    std::set<LifecycleStep> Live(const AdapterContext* adapter) const;
    std::array<UCHAR, 6> permanentAddress{{0x02, 0x4B, 0x56, 0x00, 0x00, 0x01}};
    bool noAddress = false;

    // The table InitializeEx uses when the test installed none.
    static StandInSubsystems& Shared();

private:
    struct Failure {
        unsigned remaining;
        NTSTATUS status;
    };
    // A table of the stand-in bound to one image's own table.
    struct BoundTable {
        BoundTable(StandInSubsystems* standIn, AdapterSubsystems* driverTable);
        StandInSubsystems* self;
        AdapterSubsystems* driver;
        AdapterSubsystems table;
    };
    // By the image's own table: an image loaded again where one was unloaded
    // has the same table there, and gets the same entry.
    std::map<AdapterSubsystems*, std::unique_ptr<BoundTable>> m_tables;
    std::map<LifecycleStep, Failure> m_failures;
    std::map<LifecycleQuery, ULONG> m_answers;
    std::map<const AdapterContext*, std::set<LifecycleStep>> m_live;
    std::map<const AdapterContext*, std::array<UCHAR, 6>> m_current;
};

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
