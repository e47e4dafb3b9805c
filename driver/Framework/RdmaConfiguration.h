// RDMA settings of the device or adapter, and the tunables handed to the RDMA
// library.
#pragma once

#include <ndis.h>

#include "ConfigurationEnvironment.h"
#include "RegKeyValue.h"

// The RDMA tunables the LAN side hands to the RDMA library at adapter
// initialisation. RdmaConfiguration::FillRdmaParameters fills the keyword
// fields; the adapter's RDMA registration adds the virtualisation byte and
// the count of enabled PCI functions.
struct RdmaConfigParams {
    ULONG ceqCount;                // "RdmaCEQueues"
    UCHAR dedicatedVectors;        // "RdmaDedicatedVectors"
    USHORT maxVfsEnabled;          // "RdmaMaxVfsEnabled"
    USHORT vfPreferredResourceProfile;  // "RdmaVfPreferredResourceProfile"
    UCHAR virtualizationActive;    // VMQ or SR-IOV active (set by the RDMA registration)
    UCHAR ceqsPerVf;               // "RdmaCEQsPerVf"
    ULONG maxQps;                  // "RdmaMaxQps"
    UCHAR disableMode3;            // "RdmaDisableMode3"
    UCHAR enableIwarpOutOfOrder;   // "RdmaEnableIwarpOutOfOrder"
    UCHAR enabledPciFunctions;     // enabled PCI functions of the device (set by the RDMA registration)
    ULONG rcvWndScaleOverride;     // "RdmaRcvWndScaleOverride"
    ULONG rocev2WndOverride;       // "RdmaRocev2WndOverride"
    UCHAR retransmitTime;          // "RdmaRetransmitTime"
    UCHAR ecnEnable;               // "RdmaEcnEnable"
    UCHAR fragCnt;                 // "RdmaFragCnt"
    ULONG congestionControl;       // "RdmaCongestionControl"
    UCHAR dcqcnCcCfgValid;         // "RdmaDcqcnCCCfgValid"
    UCHAR dcqcnMinDecFactor;       // "RdmaDcqcnMinDecFactor"
    UCHAR dcqcnMinRate;            // "RdmaDcqcnMinRate"
    UCHAR dcqcnF;                  // "RdmaDcqcnF"
    USHORT dcqcnRaiFactor;         // "RdmaDcqcnRaiFactor"
    USHORT dcqcnHaiFactor;         // "RdmaDcqcnHaiFactor"
    USHORT dcqcnT;                 // "RdmaDcqcnT"
    ULONG dcqcnB;                  // "RdmaDcqcnB"
    ULONG dcqcnRReduceMPeriod;     // "RdmaDcqcnRReduceMPeriod"
};

class RdmaConfiguration {
public:
    // `vfCapableBinding`: the object serves a binding that can give VFs RDMA.
    RdmaConfiguration(ConfigurationEnvironment* adapter, NDIS_HANDLE configHandle, BOOLEAN vfCapableBinding);
    virtual ~RdmaConfiguration() = default;

    // "*NetworkDirect" and "*NetworkDirectTechnology"; FALSE / 0 below NDIS 6.30.
    BOOLEAN IsNetworkDirectEnabled() const;
    ULONG GetNetworkDirectTechnology() const;
    ULONG GetInterruptModeration() const { return m_intModeration.currentValue; }
    BOOLEAN IsForceEnableNdisReset() const { return m_forceEnableNdisReset.currentValue != 0; }
    ULONG GetL2TagsOverride() const { return m_l2TagsOverride.currentValue; }
    ULONG GetCeqCount() const { return m_ceQueues.currentValue; }
    BOOLEAN IsRdmaVfEnabled() const { return m_vfEnabled.currentValue != 0; }

    // The number of completion-event queues the interrupt plan can give RDMA.
    void SetCeqCount(USHORT count) { m_ceQueues.currentValue = count; }
    // VF-capable binding: "RdmaDedicatedVectors" and "RdmaVfEnabled";
    // otherwise "RdmaDedicatedVectors", NDIS 6.30 or later and "*NetworkDirect".
    BOOLEAN UsesDedicatedVectors() const;
    // Copies the keyword values into `params`; returns the last one copied
    // ("RdmaDcqcnRReduceMPeriod").
    ULONG FillRdmaParameters(RdmaConfigParams* params) const;

    ConfigurationEnvironment* GetAdapter() const { return m_adapter; }
    NDIS_HANDLE GetConfigHandle() const { return m_configHandle; }

private:
    ConfigurationEnvironment* m_adapter;
    NDIS_HANDLE m_configHandle;
    BOOLEAN m_vfCapableBinding;
    RegKeyValueU32 m_l2TagsOverride;         // "RegKeyL2TagsOverride"
    RegKeyValueU32 m_networkDirect;          // "*NetworkDirect" (NDIS 6.30 and later)
    RegKeyValueU32 m_networkDirectTechnology;  // "*NetworkDirectTechnology" (NDIS 6.30 and later)
    RegKeyValueU32 m_ceQueues;               // "RdmaCEQueues"
    RegKeyValueU8 m_dedicatedVectors;        // "RdmaDedicatedVectors"
    RegKeyValueU32 m_vfEnabled;              // "RdmaVfEnabled"
    RegKeyValueU32 m_forceEnableNdisReset;   // "RdmaForceEnableNdisReset"
    RegKeyValueU16 m_maxVfsEnabled;          // "RdmaMaxVfsEnabled"
    RegKeyValueU16 m_vfPreferredResourceProfile;  // "RdmaVfPreferredResourceProfile"
    RegKeyValueU8 m_ceqsPerVf;               // "RdmaCEQsPerVf"
    RegKeyValueU32 m_maxQps;                 // "RdmaMaxQps"
    RegKeyValueU8 m_disableMode3;            // "RdmaDisableMode3"
    RegKeyValueU8 m_enableIwarpOutOfOrder;   // "RdmaEnableIwarpOutOfOrder"
    RegKeyValueU32 m_rcvWndScaleOverride;    // "RdmaRcvWndScaleOverride"
    RegKeyValueU32 m_rocev2WndOverride;      // "RdmaRocev2WndOverride"
    RegKeyValueU8 m_retransmitTime;          // "RdmaRetransmitTime"
    RegKeyValueU32 m_intModeration;          // "RdmaIntModeration"
    RegKeyValueU8 m_ecnEnable;               // "RdmaEcnEnable"
    RegKeyValueU8 m_fragCnt;                 // "RdmaFragCnt"
    RegKeyValueU8 m_congestionControl;       // "RdmaCongestionControl"
    RegKeyValueU8 m_dcqcnMinDecFactor;       // "RdmaDcqcnMinDecFactor"
    RegKeyValueU8 m_dcqcnMinRate;            // "RdmaDcqcnMinRate"
    RegKeyValueU16 m_dcqcnRaiFactor;         // "RdmaDcqcnRaiFactor"
    RegKeyValueU16 m_dcqcnHaiFactor;         // "RdmaDcqcnHaiFactor"
    RegKeyValueU16 m_dcqcnT;                 // "RdmaDcqcnT"
    RegKeyValueU32 m_dcqcnRReduceMPeriod;    // "RdmaDcqcnRReduceMPeriod"
    RegKeyValueU8 m_dcqcnCcCfgValid;         // "RdmaDcqcnCCCfgValid"
    RegKeyValueU8 m_dcqcnF;                  // "RdmaDcqcnF"
    RegKeyValueU32 m_dcqcnB;                 // "RdmaDcqcnB"
};
