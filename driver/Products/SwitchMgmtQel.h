// The product's NIC switch management: four switch components, of which the
// first is the port's own switch. The switch states, limits, resource table
// and the rebuild after a reset are not part of the driver yet.
#pragma once

#include <ndis.h>

#include "SwitchCompQel.h"
#include "SwitchMgmt.h"
#include "Trace.h"

class SwitchMgmtQel : public SwitchMgmt {
public:
    static constexpr ULONG kNumSwitchComps = 4;
    static constexpr ULONG kMaxNumSwitchesSupported = 1;

    explicit SwitchMgmtQel(AdapterContext* adapter)
        : SwitchMgmt(adapter), m_switchComp{SwitchCompQel(adapter), SwitchCompQel(adapter), SwitchCompQel(adapter),
                                            SwitchCompQel(adapter)}
    {
    }
    ~SwitchMgmtQel() override = default;

    SwitchComp* GetSwitchComp(ULONG index) override
    {
        if (!QEL_CHECK(index < kMaxNumSwitchesSupported)) {
            return NULL;
        }
        return &m_switchComp[index];
    }
    // Stand-in: the bring-up has read the switch configuration; reading it
    // again here comes with the NIC switch management.
    NTSTATUS ReadSwitchConfig() override
    {
        QEL_TRACE(TRACE_LEVEL_INFORMATION,
                  "Switch configuration: stand-in, not read again (NIC switch management not in the driver yet)");
        return STATUS_SUCCESS;
    }

private:
    SwitchCompQel m_switchComp[kNumSwitchComps];
};
