// The adapter's NIC switch management: the state of each NIC switch the
// adapter offers, its component record (SwitchComp), the limits reported to
// NDIS and the rebuild of the switch and its VSIs after a device reset.
//
// The framework holds the generic behaviour; the product overrides the
// virtual operations. Every operation runs at PASSIVE_LEVEL on the adapter's
// control paths (initialisation, halt, reset, OID requests under the request
// lock), which the adapter state machine keeps apart: the component takes no
// lock of its own.
#pragma once

#include <ndis.h>

#include "OsalMemory.h"

class AdapterContext;
class SwitchComp;

// The state of one NIC switch (a u32 per switch).
enum class SwitchState : ULONG {
    Free = 0,
    PendingRecreate = 1,  // deleted, to be created again after a reset
    Allocated = 2,        // component set up, hardware part not created
    Active = 3,
};

class SwitchMgmt {
public:
    static constexpr ULONG kStateTag = OsalMakeTag('K', 'v', 'S', 'w');
    // The switch type of the default switch and of a bridge switch, whose
    // hardware part is created by its own operation.
    static constexpr ULONG kDefaultSwitchType = 0;
    static constexpr ULONG kBridgeSwitchType = 2;

    explicit SwitchMgmt(AdapterContext* adapter) : m_adapter(adapter), m_switchState(NULL) {}
    // Frees the state array. (The virtual operations are inline: tests
    // derive from the type.)
    virtual ~SwitchMgmt() { FreeSwitchStates(); }

    SwitchMgmt(const SwitchMgmt&) = delete;
    SwitchMgmt& operator=(const SwitchMgmt&) = delete;

    // ---- virtual operations (framework answers; the product overrides)
    virtual USHORT GetNumGuaranteedVsis() { return 0; }
    // The switch and its VSIs built again after a device reset.
    virtual NTSTATUS RebuildAfterReset() { return STATUS_SUCCESS; }
    // The component of a switch; the framework has none.
    virtual SwitchComp* GetSwitchComp(ULONG index) { return NULL; }
    // The switch configuration (ReadSwitchConfig); a failure is traced and
    // returned.
    virtual NTSTATUS InitializeSwitchConfig() { return ReadAndTraceSwitchConfig(); }
    // The firmware's resource table.
    virtual NTSTATUS ReadSwitchResources() { return STATUS_SUCCESS; }
    virtual ULONG GetMaxNumSwitchesSupported() { return 1; }
    // The NDIS NIC-switch capability bits.
    virtual ULONG GetNicSwitchCapabilities() { return 0; }
    virtual BOOLEAN IsNicSwitchSupported() { return FALSE; }
    virtual NTSTATUS ReadSwitchConfig() { return STATUS_SUCCESS; }
    // Runs before the default switch is created.
    virtual NTSTATUS PrepareDefaultSwitch() { return STATUS_SUCCESS; }
    // The hardware part of a switch of any type but the bridge type.
    virtual NTSTATUS CreateHwSwitch(ULONG type, ULONG index) { return STATUS_SUCCESS; }
    // The hardware part of a bridge switch.
    virtual NTSTATUS CreateHwBridgeSwitch(ULONG index) { return STATUS_SUCCESS; }
    // Runs when the states are reset at resource release.
    virtual void OnReset() {}

    // ---- lifecycle
    // The state array (once), every state Free, the switch configuration and
    // resource table, and with NIC switch support the default switch
    // Allocated. The first failure is returned.
    NTSTATUS Initialize();
    // The first Free index gets a switch of the type over the DCB component's
    // enabled traffic classes; STATUS_UNSUCCESSFUL without a class or a Free
    // index.
    NTSTATUS CreateDefaultSwitch(ULONG type, PULONG index);
    // The switch becomes Allocated and its component is set up.
    void CreateSwitch(ULONG index, ULONG type, UCHAR tcBitmap);
    // The hardware part of an Allocated switch of that type; Active on
    // success.
    NTSTATUS ActivateSwitch(ULONG type, ULONG index);
    // Nothing unless the switch is Active: its VSIs are detached and its
    // component deleted; then PendingRecreate when kept, else Free.
    NTSTATUS DeleteSwitch(ULONG index, BOOLEAN keep);
    // Every state Free.
    void ClearSwitchStates();
    // ClearSwitchStates and the product's reset hook.
    void Reset();

    // ---- state
    // NDIS 6.30 or later and NDIS has created the NIC switch.
    BOOLEAN IsNicSwitchCreated() const;
    BOOLEAN IsSwitchActive(ULONG index) const { return GetSwitchState(index) == SwitchState::Active ? TRUE : FALSE; }
    BOOLEAN IsSwitchPendingRecreate(ULONG index) const
    {
        return GetSwitchState(index) == SwitchState::PendingRecreate ? TRUE : FALSE;
    }
    // Free for an index past the array or before Initialize.
    SwitchState GetSwitchState(ULONG index) const;

protected:
    NTSTATUS ReadAndTraceSwitchConfig();
    void FreeSwitchStates();
    void SetSwitchState(ULONG index, SwitchState state);
    // The number of states the array holds (0 before Initialize).
    ULONG NumSwitchStates() const { return m_switchState != NULL ? m_numSwitchStates : 0; }

    AdapterContext* m_adapter;
    SwitchState* m_switchState;
    ULONG m_numSwitchStates = 0;
};
