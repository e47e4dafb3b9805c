// The NIC switch management of an adapter with fixed limits: switch
// component 0 derives a maximum of `vfs` VFs and `vPorts` vPorts, as the
// product component derives them from the device; no firmware switch. The
// rebuild after a device reset is the one of the switch management it
// stands in for (the adapter's own when it is made), which adds every VSI in
// use back and lists it in this component. Tests put it in the adapter's
// SwitchMgmt slot and put the adapter's own back before halt.
#pragma once

#include <ndis.h>

#include "AdapterContext.h"
#include "SwitchComp.h"
#include "SwitchMgmt.h"

namespace testsupport {

class FixedLimitsSwitchComp : public SwitchComp {
public:
    FixedLimitsSwitchComp(AdapterContext* adapter, ULONG vfs, ULONG vPorts)
        : SwitchComp(adapter), m_vfs(vfs), m_vPorts(vPorts) {
        ComputeMaxNumVfs();
        ComputeMaxNumVPorts();
    }
    void ComputeMaxNumVfs() override {
        m_maxNumVfs = m_vfs;
        m_deviceMaxNumVfs = m_vfs;
    }
    void ComputeMaxNumVPorts() override { m_maxNumVPorts = m_vPorts; }

private:
    ULONG m_vfs;
    ULONG m_vPorts;
};

class FixedLimitsSwitchMgmt : public SwitchMgmt {
public:
    FixedLimitsSwitchMgmt(AdapterContext* adapter, ULONG vfs, ULONG vPorts)
        : SwitchMgmt(adapter), comp(adapter, vfs, vPorts), m_own(adapter != nullptr ? adapter->SwitchMgmt : nullptr) {}
    SwitchComp* GetSwitchComp(ULONG) override { return &comp; }
    NTSTATUS RebuildAfterReset() override { return m_own != nullptr ? m_own->RebuildAfterReset() : STATUS_SUCCESS; }
    FixedLimitsSwitchComp comp;

private:
    SwitchMgmt* m_own;
};

}  // namespace testsupport
