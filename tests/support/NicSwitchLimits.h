// The NIC switch management of an adapter with fixed limits: switch
// component 0 derives a maximum of `vfs` VFs and `vPorts` vPorts, as the
// product component derives them from the device. Tests put it in the
// adapter's SwitchMgmt slot and put the adapter's own back before halt.
#pragma once

#include <ndis.h>

#include "Products/SwitchCompQel.h"
#include "Products/SwitchMgmtQel.h"

namespace testsupport {

class FixedLimitsSwitchComp : public SwitchCompQel {
public:
    FixedLimitsSwitchComp(AdapterContext* adapter, ULONG vfs, ULONG vPorts)
        : SwitchCompQel(adapter), m_vfs(vfs), m_vPorts(vPorts) {
        ComputeMaxNumVfs();
        ComputeMaxNumVPorts();
    }
    void ComputeMaxNumVfs() override { m_maxNumVfs = m_vfs; }
    void ComputeMaxNumVPorts() override { m_maxNumVPorts = m_vPorts; }

private:
    ULONG m_vfs;
    ULONG m_vPorts;
};

class FixedLimitsSwitchMgmt : public SwitchMgmtQel {
public:
    FixedLimitsSwitchMgmt(AdapterContext* adapter, ULONG vfs, ULONG vPorts)
        : SwitchMgmtQel(adapter), comp(adapter, vfs, vPorts) {}
    SwitchComp* GetSwitchComp(ULONG) override { return &comp; }
    FixedLimitsSwitchComp comp;
};

}  // namespace testsupport
