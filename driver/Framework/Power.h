// The adapter's power component: the power keywords, the PnP and PM
// capabilities and PM parameters it answers, the device power state
// (PowerState), the ARP and NS protocol offloads, and the re-arming of wake
// at halt. The product power object overrides the operations that touch the
// device (wake registers, the watchdog, RDMA); the defaults the product
// must replace report a failed check.
#pragma once

#include <ndis.h>

#include "PowerSettings.h"
#include "PowerState.h"
#include "Trace.h"

class AdapterContext;

// One protocol offload the adapter holds: its descriptor and the addresses
// a duplicate is recognised by (the host IPv4 address of an ARP offload,
// the two target IPv6 addresses of an NS offload).
struct SavedProtocolOffload {
    BOOLEAN inUse;
    ULONG type;  // NDIS_PM_PROTOCOL_OFFLOAD_TYPE
    ULONG offloadId;
    UCHAR address[32];
};

class Power {
public:
    // The shutdown record once the device was put in low power.
    static constexpr ULONG kShutdownLowPower = 5;
    static constexpr ULONG kSavedOffloads = 3;
    // Protocol offloads announced when their keyword is set.
    static constexpr ULONG kArpOffloadCapacity = 1;
    static constexpr ULONG kNsOffloadCapacity = 2;
    // PMC bits: PME from D3hot, PME from D3cold.
    static constexpr USHORT kPmeFromD3 = 0xC000;

    explicit Power(AdapterContext* adapter)
        : m_adapter(adapter),
          m_powerState(this),
          m_shutdownPowerState(0),
          m_arpCapacity(0),
          m_nsCapacity(0),
          m_arpInUse(0),
          m_nsInUse(0),
          m_lastArpAddress(),
          m_lastNsAddresses(),
          m_saved()
    {
    }
    virtual ~Power() = default;

    Power(const Power&) = delete;
    Power& operator=(const Power&) = delete;

    // ---- the table of the product power object
    virtual NTSTATUS Reinitialize() { return STATUS_SUCCESS; }
    virtual void OnFillPmCapabilities(NDIS_PM_CAPABILITIES* capabilities) {}
    // Stores the offload in the device for the sleep state (offload not
    // null), or takes it away again (offload null); FALSE when it cannot.
    virtual BOOLEAN SaveProtocolOffload(SavedProtocolOffload* entry, const NDIS_PM_PROTOCOL_OFFLOAD* offload)
    {
        return FALSE;
    }
    virtual void OnPmCapabilitiesDone() {}
    // OID_PM_PARAMETERS set: the wake-up filter word.
    virtual ULONG ComputeWakeUpFilters(const NDIS_PM_PARAMETERS* parameters) { return 0; }
    virtual NTSTATUS PauseRdma()
    {
        QEL_CHECK(FALSE);
        return STATUS_SUCCESS;
    }
    virtual NTSTATUS ResumeRdma()
    {
        QEL_CHECK(FALSE);
        return STATUS_SUCCESS;
    }
    virtual NTSTATUS OnAfterD3() { return STATUS_SUCCESS; }
    // System shutdown: the device in low power, armed for wake or not.
    virtual NTSTATUS SetLowPower() { return STATUS_SUCCESS; }
    virtual void OnWakeReset() {}
    virtual NTSTATUS EnterD3() { return STATUS_SUCCESS; }
    virtual NTSTATUS EnterD0()
    {
        QEL_CHECK(FALSE);
        return STATUS_SUCCESS;
    }
    virtual BOOLEAN IsFirstPowerOptionSet() { return TRUE; }
    virtual BOOLEAN IsSecondPowerOptionSet() { return FALSE; }

    // ---- initialisation
    // The power keywords, through the adapter's configuration.
    void ReadRegistry();
    void ValidateConfiguration();

    // ---- what NDIS asks and sets
    // NDIS_PM_CAPABILITIES of the general attributes: the header for the
    // NDIS version, and with PME from D3 and power management enabled the
    // wake-on-LAN and protocol-offload parts. Nothing is written beyond the
    // header's size.
    void FillPmCapabilities(NDIS_PM_CAPABILITIES* capabilities);
    // OID_PNP_CAPABILITIES.
    void QueryPnpCapabilities(NDIS_PNP_CAPABILITIES* capabilities);
    NTSTATUS QueryPower(ULONG state) { return PowerState::QueryPower(state); }
    NTSTATUS SetPower(ULONG state) { return m_powerState.SetDevicePowerState(state); }
    // OID_PM_PARAMETERS query; nothing is written beyond the header's size.
    NTSTATUS QueryPmParameters(NDIS_PM_PARAMETERS* parameters);
    // OID_PM_ADD_PROTOCOL_OFFLOAD over the information buffer: the list of
    // offloads linked by NextProtocolOffloadOffset (from the buffer's
    // start). The whole list is checked first: every offload inside the
    // buffer, and no more offloads than the buffer can hold (a longer walk
    // is a loop). A list that fails half-way takes back what it added.
    NDIS_STATUS AddProtocolOffload(const UCHAR* buffer, ULONG length, ULONG* bytesNeeded);
    // OID_PM_REMOVE_PROTOCOL_OFFLOAD.
    NDIS_STATUS RemoveProtocolOffload(ULONG offloadId);

    BOOLEAN IsNdisDeviceStateD0() const { return m_powerState.Get() == NdisDeviceStateD0; }
    ULONG GetNdisDevicePowerState() const { return m_powerState.Get(); }
    ULONG GetShutdownPowerState() const { return m_shutdownPowerState; }
    // Halt: wake disarmed and the wake status kept in the wake control.
    void ResetWakeOnHalt();

    AdapterContext* GetAdapter() const { return m_adapter; }
    const PowerSettings& Settings() const { return m_settings; }
    ULONG GetArpOffloadsInUse() const { return m_arpInUse; }
    ULONG GetNsOffloadsInUse() const { return m_nsInUse; }
    const SavedProtocolOffload& GetSavedOffload(ULONG index) const { return m_saved[index]; }

protected:
    // One offload of a checked list; `added` receives the entry it took
    // (null for a duplicate).
    NDIS_STATUS AddOneProtocolOffload(const NDIS_PM_PROTOCOL_OFFLOAD& offload, SavedProtocolOffload** added);
    void ReleaseEntry(SavedProtocolOffload* entry);

    AdapterContext* m_adapter;
    PowerState m_powerState;
    ULONG m_shutdownPowerState;
    PowerSettings m_settings;
    ULONG m_arpCapacity;
    ULONG m_nsCapacity;
    ULONG m_arpInUse;
    ULONG m_nsInUse;
    UCHAR m_lastArpAddress[4];
    UCHAR m_lastNsAddresses[32];
    SavedProtocolOffload m_saved[kSavedOffloads];
};
