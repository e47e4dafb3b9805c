// The NIC switch management of an adapter with fixed limits: switch
// component 0 derives a maximum of `vfs` VFs and `vPorts` vPorts, as the
// product component derives them from the device; no firmware switch. Tests put it in the
// adapter's SwitchMgmt slot and put the adapter's own back before halt.
#pragma once

#include <ndis.h>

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
        : SwitchMgmt(adapter), comp(adapter, vfs, vPorts) {}
    SwitchComp* GetSwitchComp(ULONG) override { return &comp; }
    FixedLimitsSwitchComp comp;
};

}  // namespace testsupport
