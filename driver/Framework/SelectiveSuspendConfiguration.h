// The adapter's selective-suspend setting. Selective suspend itself is not
// offered by the framework: the PM capabilities announce its support on
// their own.
#pragma once

#include <ndis.h>

#include "ConfigurationEnvironment.h"
#include "RegKeyValue.h"

class SelectiveSuspendConfiguration {
public:
    SelectiveSuspendConfiguration(ConfigurationEnvironment* adapter, NDIS_HANDLE configHandle);
    virtual ~SelectiveSuspendConfiguration() = default;

    // Sets selective suspend up; the framework has none to offer.
    virtual NTSTATUS Initialize() { return STATUS_UNSUCCESSFUL; }
    // Undoes Initialize; nothing to undo in the framework.
    virtual void Cleanup() {}

    BOOLEAN IsSelectiveSuspendEnabled() const { return m_selectiveSuspend.currentValue != 0; }

    ConfigurationEnvironment* GetAdapter() const { return m_adapter; }
    NDIS_HANDLE GetConfigHandle() const { return m_configHandle; }

private:
    ConfigurationEnvironment* m_adapter;
    NDIS_HANDLE m_configHandle;
    RegKeyValueU8 m_selectiveSuspend;  // "*SelectiveSuspend"
};
