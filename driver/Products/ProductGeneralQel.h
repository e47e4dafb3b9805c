// The product hook through which the framework brings the device of one
// adapter up and down: control queues and hardware-layer initialisation,
// the pipeline package, MAC addresses, firmware recovery and rollback mode,
// device reset and re-initialisation, driver-version report and unload.
//
// Hardware initialisation, the package load and every function reset run
// under the driver-wide deviceHardwareMutex; deviceResetDone beside it tells
// the adapters after a device reset to skip their own function reset until
// the first of them has re-initialised.
#pragma once

#include <ndis.h>

class AdapterContext;
class AdapterContextQel;
struct qel_hw;

class ProductGeneralQel {
public:
    virtual ~ProductGeneralQel() = default;
    // The four MAC addresses of the port record.
    enum MacAddressType : ULONG {
        MacAddressCurrent = 0,
        MacAddressPermanent = 1,
        MacAddressFurther1 = 2,
        MacAddressFurther2 = 3,
    };

    explicit ProductGeneralQel(AdapterContext* adapter)
        : m_adapter(adapter),
          m_safeMode(0),
          m_etrackId(0),
          m_maxFrameSize(0),
          m_portCount(0),
          m_pcieLaneRateMbps(0),
          m_hardwareInitialized(0)
    {
    }

    ProductGeneralQel(const ProductGeneralQel&) = delete;
    ProductGeneralQel& operator=(const ProductGeneralQel&) = delete;

    // ---- the virtual table, in its order
    // Asked at adapter creation: whether the adapter may be used.
    virtual BOOLEAN IsAdapterUsable() { return TRUE; }
    virtual const UCHAR* GetMacAddress(ULONG type) { return MacAddressOf(type); }
    virtual void SetBusInfo() {}
    virtual void EnableHwDebugMask() { DoEnableHwDebugMask(); }
    // The bring-up of a firmware in recovery mode: the control queues and
    // the capabilities only, and an empty port record.
    virtual NTSTATUS InitControlQueues() { return DoInitControlQueues(); }
    // The full bring-up: control queues, the hardware layer, the pipeline
    // package (a refused package leaves the adapter in safe mode), the
    // etrack id, the frame size and the port count.
    virtual NTSTATUS InitHardware() { return DoInitHardware(); }
    virtual void OnBeforeMacAddress() {}
    // Writes the current address to the firmware; FALSE (as a failure
    // status) when the firmware refused it.
    virtual NTSTATUS ProgramMacAddress() { return DoProgramMacAddress(); }
    // VM queues configured and allowed by the product.
    virtual BOOLEAN IsVmqEnabled() { return DoIsVmqEnabled(); }
    virtual BOOLEAN IsVmqAllowed() { return TRUE; }
    virtual NTSTATUS OnBeforeReset() { return STATUS_SUCCESS; }
    // The device, shutdown or function reset of an adapter reset.
    virtual NTSTATUS ResetHardware() { return DoResetHardware(); }
    // Control queues, package tables, scheduler and switch after a reset.
    virtual NTSTATUS ReinitAfterReset() { return DoReinitAfterReset(); }
    virtual NTSTATUS OnAfterReset() { return STATUS_SUCCESS; }
    virtual NTSTATUS ApplyMacConfig() { return DoApplyMacConfig(); }
    virtual NTSTATUS StartHardware() { return DoStartHardware(); }
    virtual void OnHardwareStarted() {}
    virtual void StopHardware() { DoStopHardware(); }
    virtual void OnHardwareStopped() {}
    // Tells the firmware the driver's version; a start fails with its failure.
    virtual NTSTATUS ReportDriverVersion() { return DoReportDriverVersion(); }
    // Called when initialisation fails.
    virtual void OnInitializeFailed() {}
    // TRUE when the firmware reports recovery (rollback) mode; with wait
    // TRUE, first waits for a device reset in progress to end.
    virtual BOOLEAN IsFwRecoveryMode(BOOLEAN waitForReset)
    {
        return ReadFirmwareMode(waitForReset) == kFirmwareModeRecovery ? TRUE : FALSE;
    }
    virtual BOOLEAN IsFwRollbackMode(BOOLEAN waitForReset)
    {
        return ReadFirmwareMode(waitForReset) == kFirmwareModeRollback ? TRUE : FALSE;
    }
    // The pipeline package failed to load: the adapter runs in safe mode.
    virtual BOOLEAN IsSafeMode() { return m_safeMode != 0; }
    virtual void NotifyUnload() { DoNotifyUnload(); }
    // The hooks after the general attributes and after a stop in recovery
    // mode; they succeed in this product.
    virtual NTSTATUS OnAdapterHook() { return STATUS_SUCCESS; }
    virtual void ReleaseHardware() { DoReleaseHardware(); }

    // ---- used by the bring-up only
    // The work of the virtual operations above (kept out of the virtual
    // functions, which stay inline in this header).
    void DoEnableHwDebugMask();
    BOOLEAN DoIsVmqEnabled();
    NTSTATUS DoInitControlQueues();
    NTSTATUS DoInitHardware();
    NTSTATUS DoProgramMacAddress();
    NTSTATUS DoResetHardware();
    NTSTATUS DoReinitAfterReset();
    NTSTATUS DoApplyMacConfig();
    NTSTATUS DoStartHardware();
    void DoStopHardware();
    // The main VSI's LLDP rules: added at start, removed at stop.
    void ConfigureMainVsiLldpRules(BOOLEAN remove);
    NTSTATUS DoReportDriverVersion();
    void DoNotifyUnload();
    void DoReleaseHardware();
    // Loads the built-in package and writes its outcome to the event log;
    // a refused package sets safe mode.
    NTSTATUS LoadDdpPackage();
    NTSTATUS LoadPackageImage(const UCHAR* image, ULONG length);
    void ReportPackageLoaded();
    void ReportPackageLoadFailure(LONG result);
    void ReportUnsupportedPackage();
    void ReportRollbackMode();
    void ReadPcieLinkInfo();
    void CountPorts();
    void PrepareForReset();
    // Step 5 of the re-initialisation: capabilities, package tables,
    // scheduler, DCB and the switch replay.
    NTSTATUS ReinitTablesAfterReset();
    // The message of a package load result (0 for none).
    static ULONG PackageMessageOf(LONG result, BOOLEAN sameName);
    // The driver version reported to the firmware: the four bytes and the
    // text for a "CEMDriverVer" value (or the built-in version when
    // `configured` is FALSE).
    static void BuildDriverVersion(BOOLEAN configured, ULONG value, UCHAR bytes[4], CHAR text[33]);
    // The PCIe width and speed codes of a link-status word, and the lane
    // rate in Mb/s.
    static void DecodePcieLinkStatus(USHORT status, UCHAR* width, UCHAR* speed, ULONG64* laneRateMbps);

    ULONG MaxFrameSize() const { return m_maxFrameSize; }
    UCHAR PortCount() const { return m_portCount; }
    ULONG64 PcieLaneRateMbps() const { return m_pcieLaneRateMbps; }
    BOOLEAN IsHardwareInitialized() const { return m_hardwareInitialized != 0; }
    // Reads the shadow RAM's etrack id ten times, keeps the value most
    // samples agree on as the adapter's etrack id and writes it to the event
    // log (0x60040040).
    void ReportEtrackId();
    ULONG EtrackId() const { return m_etrackId; }
    // The ten samples and the vote behind ReportEtrackId: a sample is
    // (high << 16) | low, or 0 when the two words are equal (a blank id) or
    // the read failed; the choice is the first sample with the most others
    // equal to it, else the last valid sample read, else 0.
    static constexpr ULONG kEtrackSamples = 10;
    static void SampleEtrack(qel_hw* hw, ULONG samples[kEtrackSamples], ULONG* lastValid);
    static ULONG VoteEtrack(const ULONG samples[kEtrackSamples], ULONG lastValid);

protected:
    // Firmware modes of the hardware layer.
    static constexpr ULONG kFirmwareModeRecovery = 2;
    static constexpr ULONG kFirmwareModeRollback = 3;

    const UCHAR* MacAddressOf(ULONG type);
    // The firmware's mode; normal (0) while no registers are mapped.
    ULONG ReadFirmwareMode(BOOLEAN waitForReset);

    AdapterContextQel* Qel() const;
    qel_hw* Hw() const;

    AdapterContext* m_adapter;
    UCHAR m_safeMode;
    ULONG m_etrackId;
    ULONG m_maxFrameSize;
    UCHAR m_portCount;
    ULONG64 m_pcieLaneRateMbps;
    LONG m_hardwareInitialized;
};
