/*
 * Loads the RDMA keywords of one adapter into range-limited fields when the object is built, then
 * answers questions from those fields without going back to the configuration. The getters and
 * FillRdmaParameters read the current values, so a completion-event queue count set through
 * SetCeqCount shows up in a later fill. Two decisions combine several inputs: whether
 * NetworkDirect counts as enabled depends on the NDIS version too, and the use of dedicated
 * vectors depends on the kind of binding.
 */
#include "RdmaConfiguration.h"

#include "ReadRegKey.h"
#include "Trace.h"

// The adapter pointer is kept because the NetworkDirect getters query its NDIS version on each
// call, so the adapter must outlive this object.
RdmaConfiguration::RdmaConfiguration(ConfigurationEnvironment* adapter, NDIS_HANDLE configHandle,
                                     BOOLEAN vfCapableBinding)
    : m_adapter(adapter), m_configHandle(configHandle), m_vfCapableBinding(vfCapableBinding)
{
    // In each read the three numbers are the minimum, the maximum and the default: "RdmaMaxQps"
    // below runs from 128 to 16384 and defaults to 4096.
    ReadRegKeyU32(&m_l2TagsOverride, adapter, configHandle, "RegKeyL2TagsOverride", 0, 1, 1, FALSE, FALSE);
    // Below NDIS 6.30 these two keywords are not read at all, which is why their getters test the
    // version again instead of relying on the fields.
    if (ConfigurationNdisVersion(adapter) >= NDIS_RUNTIME_VERSION_630) {
        ReadRegKeyU32(&m_networkDirect, adapter, configHandle, "*NetworkDirect", 0, 1, 0, FALSE, FALSE);
        ReadRegKeyU32(&m_networkDirectTechnology, adapter, configHandle, "*NetworkDirectTechnology", 0, 4, 0, FALSE,
                      FALSE);
    }
    // The configured count is only a starting point: SetCeqCount overwrites the current value.
    ReadRegKeyU32(&m_ceQueues, adapter, configHandle, "RdmaCEQueues", 0, 128, 64, FALSE, FALSE);
    ReadRegKeyU8(&m_dedicatedVectors, adapter, configHandle, "RdmaDedicatedVectors", 0, 1, 1, FALSE, FALSE);
    ReadRegKeyU32(&m_vfEnabled, adapter, configHandle, "RdmaVfEnabled", 0, 1, 0, FALSE, FALSE);
    ReadRegKeyU32(&m_forceEnableNdisReset, adapter, configHandle, "RdmaForceEnableNdisReset", 0, 1, 0, FALSE, FALSE);
    ReadRegKeyU16(&m_maxVfsEnabled, adapter, configHandle, "RdmaMaxVfsEnabled", 0, 32, 0, FALSE, FALSE);
    ReadRegKeyU16(&m_vfPreferredResourceProfile, adapter, configHandle, "RdmaVfPreferredResourceProfile", 0, 1, 0,
                  FALSE, FALSE);
    ReadRegKeyU8(&m_ceqsPerVf, adapter, configHandle, "RdmaCEQsPerVf", 0, 32, 16, FALSE, FALSE);
    ReadRegKeyU32(&m_maxQps, adapter, configHandle, "RdmaMaxQps", 128, 16384, 4096, FALSE, FALSE);
    ReadRegKeyU8(&m_disableMode3, adapter, configHandle, "RdmaDisableMode3", 0, 1, 0, FALSE, FALSE);
    ReadRegKeyU8(&m_enableIwarpOutOfOrder, adapter, configHandle, "RdmaEnableIwarpOutOfOrder", 0, 1, 0, FALSE,
                 FALSE);
    ReadRegKeyU32(&m_rcvWndScaleOverride, adapter, configHandle, "RdmaRcvWndScaleOverride", 0, 0xFFFFFFFF, 0, FALSE,
                  FALSE);
    ReadRegKeyU32(&m_rocev2WndOverride, adapter, configHandle, "RdmaRocev2WndOverride", 0, 0xFFFFFFFF, 0, FALSE,
                  FALSE);
    ReadRegKeyU8(&m_retransmitTime, adapter, configHandle, "RdmaRetransmitTime", 0, 101, 101, FALSE, FALSE);
    ReadRegKeyU32(&m_intModeration, adapter, configHandle, "RdmaIntModeration", 0, 32000, 0, FALSE, FALSE);
    ReadRegKeyU8(&m_ecnEnable, adapter, configHandle, "RdmaEcnEnable", 0, 1, 0, FALSE, FALSE);
    ReadRegKeyU8(&m_fragCnt, adapter, configHandle, "RdmaFragCnt", 4, 15, 13, FALSE, FALSE);
    ReadRegKeyU8(&m_congestionControl, adapter, configHandle, "RdmaCongestionControl", 0, 3, 0, FALSE, FALSE);
    ReadRegKeyU8(&m_dcqcnMinDecFactor, adapter, configHandle, "RdmaDcqcnMinDecFactor", 0, 15, 0, FALSE, FALSE);
    ReadRegKeyU8(&m_dcqcnMinRate, adapter, configHandle, "RdmaDcqcnMinRate", 0, 15, 0, FALSE, FALSE);
    ReadRegKeyU16(&m_dcqcnRaiFactor, adapter, configHandle, "RdmaDcqcnRaiFactor", 0, 65535, 0, FALSE, FALSE);
    ReadRegKeyU16(&m_dcqcnHaiFactor, adapter, configHandle, "RdmaDcqcnHaiFactor", 0, 65535, 0, FALSE, FALSE);
    ReadRegKeyU16(&m_dcqcnT, adapter, configHandle, "RdmaDcqcnT", 0, 65535, 0, FALSE, FALSE);
    ReadRegKeyU32(&m_dcqcnRReduceMPeriod, adapter, configHandle, "RdmaDcqcnRReduceMPeriod", 0, 65535, 0, FALSE,
                  FALSE);
    ReadRegKeyU8(&m_dcqcnCcCfgValid, adapter, configHandle, "RdmaDcqcnCCCfgValid", 0, 1, 0, FALSE, FALSE);
    ReadRegKeyU8(&m_dcqcnF, adapter, configHandle, "RdmaDcqcnF", 0, 7, 0, FALSE, FALSE);
    // The upper bound needs 25 bits, so this value takes a 32-bit field, unlike most of its
    // neighbours.
    ReadRegKeyU32(&m_dcqcnB, adapter, configHandle, "RdmaDcqcnB", 0, 0x1FFFFFF, 0, FALSE, FALSE);
}

BOOLEAN RdmaConfiguration::IsNetworkDirectEnabled() const
{
    return ConfigurationNdisVersion(m_adapter) >= NDIS_RUNTIME_VERSION_630 && m_networkDirect.currentValue != 0;
}

// A result of 0 is ambiguous: it comes back below NDIS 6.30 and also when the keyword holds its
// default.
ULONG RdmaConfiguration::GetNetworkDirectTechnology() const
{
    return ConfigurationNdisVersion(m_adapter) >= NDIS_RUNTIME_VERSION_630 ? m_networkDirectTechnology.currentValue
                                                                            : 0;
}

// With every keyword at its default the answer is FALSE for both kinds of binding: dedicated
// vectors are 1, but "RdmaVfEnabled" and "*NetworkDirect" are 0.
BOOLEAN RdmaConfiguration::UsesDedicatedVectors() const
{
    if (m_dedicatedVectors.currentValue == 0) {
        return FALSE;
    }
    // A VF-capable binding is decided here alone; neither "*NetworkDirect" nor the NDIS version
    // has a say.
    if (m_vfCapableBinding) {
        return m_vfEnabled.currentValue != 0;
    }
    return IsNetworkDirectEnabled();
}

// Leaves virtualizationActive and enabledPciFunctions untouched, so the caller has to set both.
// The return value is a setting and not a status: 0 can mean a null `params` or simply a period of
// 0.
ULONG RdmaConfiguration::FillRdmaParameters(RdmaConfigParams* params) const
{
    if (!QEL_CHECK(params != NULL)) {
        return 0;
    }
    params->ceqCount = m_ceQueues.currentValue;
    // This is the raw keyword, not the result of UsesDedicatedVectors: it can be 1 while that
    // method returns FALSE because "*NetworkDirect" is 0.
    params->dedicatedVectors = m_dedicatedVectors.currentValue;
    params->maxVfsEnabled = m_maxVfsEnabled.currentValue;
    params->vfPreferredResourceProfile = m_vfPreferredResourceProfile.currentValue;
    params->ceqsPerVf = m_ceqsPerVf.currentValue;
    params->maxQps = m_maxQps.currentValue;
    params->disableMode3 = m_disableMode3.currentValue;
    params->enableIwarpOutOfOrder = m_enableIwarpOutOfOrder.currentValue;
    params->rcvWndScaleOverride = m_rcvWndScaleOverride.currentValue;
    params->rocev2WndOverride = m_rocev2WndOverride.currentValue;
    params->retransmitTime = m_retransmitTime.currentValue;
    params->ecnEnable = m_ecnEnable.currentValue;
    params->fragCnt = m_fragCnt.currentValue;
    params->congestionControl = m_congestionControl.currentValue;
    params->dcqcnCcCfgValid = m_dcqcnCcCfgValid.currentValue;
    params->dcqcnMinDecFactor = m_dcqcnMinDecFactor.currentValue;
    params->dcqcnMinRate = m_dcqcnMinRate.currentValue;
    params->dcqcnF = m_dcqcnF.currentValue;
    params->dcqcnRaiFactor = m_dcqcnRaiFactor.currentValue;
    params->dcqcnHaiFactor = m_dcqcnHaiFactor.currentValue;
    params->dcqcnT = m_dcqcnT.currentValue;
    params->dcqcnB = m_dcqcnB.currentValue;
    params->dcqcnRReduceMPeriod = m_dcqcnRReduceMPeriod.currentValue;
    return params->dcqcnRReduceMPeriod;
}
