// SR-IOV settings of the device (built from NDIS 6.30 only).
#pragma once

#include <ndis.h>

#include "ConfigurationEnvironment.h"
#include "RegKeyValue.h"

class SingleRootIoVirtualizationConfiguration {
public:
    SingleRootIoVirtualizationConfiguration(ConfigurationEnvironment* adapter, NDIS_HANDLE configHandle);
    virtual ~SingleRootIoVirtualizationConfiguration() = default;

    // NDIS 6.30 or later and "*SriovPreferred", "*Sriov" and "*NumVFs" all non-zero.
    BOOLEAN IsSriovEnabled() const;
    ULONG GetNumVfs() const { return m_numVfs.currentValue; }
    // "MDDAutoResetVFs"; FALSE below NDIS 6.30.
    BOOLEAN IsMddAutoResetVfs() const;
    BOOLEAN IsAdaptiveVfEnabled() const { return m_enableAdaptiveVf.currentValue != 0; }
    // How "*Sriov" was read: the device counts as SR-IOV capable only when it
    // was read and in range (RegKeyOutcome::Read).
    RegKeyOutcome GetSriovOutcome() const { return m_sriov.outcome; }

    NDIS_HANDLE GetConfigHandle() const { return m_configHandle; }

private:
    ConfigurationEnvironment* m_adapter;
    NDIS_HANDLE m_configHandle;
    RegKeyValueU32 m_sriov;           // "*Sriov"
    RegKeyValueU32 m_sriovPreferred;  // "*SriovPreferred"
    RegKeyValueU32 m_numVfs;          // "*NumVFs", under "NicSwitches\0"
    RegKeyValueU8 m_enableAdaptiveVf; // "EnableAdaptiveVF"
    RegKeyValueU8 m_mddAutoResetVfs;  // "MDDAutoResetVFs"
};
