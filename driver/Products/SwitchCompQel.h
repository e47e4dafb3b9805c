// The product's NIC switch component: the budgets of VFs, vPorts and
// available VSIs from the device's capabilities, the port count and the
// queue pairs, and the firmware switch a switch other than the port's own
// owns.
#pragma once

#include <ndis.h>

#include "SwitchComp.h"

class SwitchCompQel : public SwitchComp {
public:
    // The VSIs the device shares out among its ports.
    static constexpr ULONG kSharedVsis = 256;
    // vPorts: kSharedVsis / ports - 3 x ports + kVPortBase.
    static constexpr ULONG kVPortBase = 512;

    explicit SwitchCompQel(AdapterContext* adapter) : SwitchComp(adapter) {}
    ~SwitchCompQel() override = default;

    // "*NumVFs" lowered to the device's VF count and below the VSI table's
    // size (one VSI stays for the PF).
    void ComputeMaxNumVfs() override;
    // The device's free VSIs (read back with the main VSI) and what is left
    // of this port's share.
    ULONG GetNumAvailableVsis() override;
    ULONG GetMaxNumVPorts() override { return m_maxNumVPorts; }
    // The port's vPort budget, bounded by the queue pairs not yet assigned.
    void ComputeMaxNumVPorts() override;
    // A failed check while VSIs are still counted, then the firmware switch.
    NTSTATUS DeleteSwitch() override;
    // Nothing for the port's own switch or while the adapter resets.
    NTSTATUS DeleteHwSwitch(USHORT id);

private:
    // The device's port count (1 when unknown).
    ULONG PortCount() const;
};
