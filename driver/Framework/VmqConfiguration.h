// VM-queue settings of the device. Knows the SR-IOV configuration, which
// exists only from NDIS 6.30: without one, SR-IOV counts as off.
#pragma once

#include <ndis.h>

#include "ConfigurationEnvironment.h"
#include "RegKeyValue.h"
#include "SingleRootIoVirtualizationConfiguration.h"

class VmqConfiguration {
public:
    // `sriov` may be NULL (below NDIS 6.30). A device-wide object owns the
    // SR-IOV object it is given (see ReleaseSriovConfiguration).
    VmqConfiguration(ConfigurationEnvironment* adapter, NDIS_HANDLE configHandle,
                     SingleRootIoVirtualizationConfiguration* sriov);

    // ("VMQSupported", "*VMQ" and "*RssOrVmqPreference" all non-zero) or SR-IOV enabled.
    BOOLEAN IsVmqEnabled() const;
    // NDIS 6.60 or later: IsVmqEnabled; 6.30 to 6.59: SR-IOV enabled; older: FALSE.
    BOOLEAN IsVmqOrSriovActive() const;
    // Below NDIS 6.30, "*VMQ" and "*RssOrVmqPreference" non-zero.
    BOOLEAN IsVmqActiveLegacy() const;
    // Device teardown: runs the SR-IOV object's destructor and frees its pool
    // block (AddDevice builds it in a block of its own). Nothing without one.
    void ReleaseSriovConfiguration();

    BOOLEAN IsVmqVlanFiltering() const { return m_vmqVlanFiltering.currentValue != 0; }
    BOOLEAN IsRssOrVmqPreference() const { return m_rssOrVmqPreference.currentValue != 0; }
    BOOLEAN IsVmqSupported() const { return m_vmqSupported.currentValue != 0; }
    ULONG GetMaxDelayInFreeVmqOid() const { return m_maxDelayInFreeVmqOid.currentValue; }
    SingleRootIoVirtualizationConfiguration* GetSriovConfiguration() const { return m_sriov; }

    NDIS_HANDLE GetConfigHandle() const { return m_configHandle; }

private:
    BOOLEAN IsSriovEnabled() const { return m_sriov != NULL && m_sriov->IsSriovEnabled(); }

    ConfigurationEnvironment* m_adapter;
    NDIS_HANDLE m_configHandle;
    SingleRootIoVirtualizationConfiguration* m_sriov;
    RegKeyValueU32 m_vmq;                   // "*VMQ"
    RegKeyValueU32 m_vmqVlanFiltering;      // "*VMQVlanFiltering"
    RegKeyValueU32 m_rssOrVmqPreference;    // "*RssOrVmqPreference"
    RegKeyValueU32 m_vmqSupported;          // "VMQSupported"
    RegKeyValueU32 m_maxDelayInFreeVmqOid;  // "MaxDelayInFreeVmqOID"
};
