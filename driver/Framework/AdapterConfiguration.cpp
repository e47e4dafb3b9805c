#include "AdapterConfiguration.h"

#include <ndis/ndis_config.h>

#include "ReadRegKey.h"

#ifndef NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA
#define NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA 0x00000001
#endif
#ifndef NDIS_MAC_OPTION_TRANSFERS_NOT_PEND
#define NDIS_MAC_OPTION_TRANSFERS_NOT_PEND 0x00000004
#endif
#ifndef NDIS_MAC_OPTION_NO_LOOPBACK
#define NDIS_MAC_OPTION_NO_LOOPBACK 0x00000008
#endif
#ifndef NDIS_MAC_OPTION_8021P_PRIORITY
#define NDIS_MAC_OPTION_8021P_PRIORITY 0x00000040
#endif
#ifndef NDIS_MAC_OPTION_8021Q_VLAN
#define NDIS_MAC_OPTION_8021Q_VLAN 0x00000200
#endif

namespace {

constexpr ULONG kEthernetAddressLength = 6;

}  // namespace

AdapterConfiguration::AdapterConfiguration(ConfigurationEnvironment* adapter, NDIS_HANDLE configHandle)
    : m_adapter(adapter), m_configHandle(configHandle), m_driverDescription(), m_driverDescriptionLength(0),
      m_networkAddressOverride()
{
    ReadRegKeyU32(&m_jumboPacket, adapter, configHandle, "*JumboPacket", 1510, 9014, 1514, TRUE, FALSE);
    ReadRegKeyU32(&m_encapOverhead, adapter, configHandle, "*EncapOverhead", 0, 256, 0, TRUE, FALSE);
    ReadRegKeyU8(&m_sleepWhileWaiting, adapter, configHandle, "SleepWhileWaiting", 0, 1, 0, FALSE, FALSE);
    ReadRegKeyU32(&m_cemDriverVersion, adapter, configHandle, "CEMDriverVer", 0, 0xFFFFFFFF, 0xFFFFFFFF, FALSE,
                  FALSE);
    ReadRegKeyU8(&m_laaTestMode, adapter, configHandle, "LAATestMode", 0, 1, 0, FALSE, FALSE);
    ReadRegKeyU8(&m_enableEtw, adapter, configHandle, "EnableETW", 0, 1, 1, TRUE, FALSE);
    // Read for the record; nothing in the driver consults it.
    ReadRegKeyU32(&m_pfcTimer, adapter, configHandle, "PFCTimer", 0, 2048, 75, FALSE, FALSE);

    if (configHandle != NULL && KeGetCurrentIrql() == PASSIVE_LEVEL) {
        ReadDriverDescription(configHandle);
        ReadNetworkAddress(configHandle);
    }
}

void AdapterConfiguration::ReadDriverDescription(NDIS_HANDLE configHandle)
{
    NDIS_STRING keyword = RTL_CONSTANT_STRING(u"DriverDesc");
    PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisReadConfiguration(&status, &parameter, configHandle, &keyword, NdisParameterString);
    if (status != NDIS_STATUS_SUCCESS || parameter == NULL || parameter->ParameterType != NdisParameterString) {
        return;
    }
    const NDIS_STRING& text = parameter->ParameterData.StringData;
    ULONG units = text.Buffer != NULL ? text.Length / sizeof(WCHAR) : 0;
    if (units > kDriverDescriptionSize - 1) {
        units = kDriverDescriptionSize - 1;
    }
    for (ULONG i = 0; i < units; ++i) {
        m_driverDescription[i] = static_cast<CHAR>(text.Buffer[i] & 0xFF);
    }
    m_driverDescription[units] = '\0';
    m_driverDescriptionLength = units + 1;
}

void AdapterConfiguration::ReadNetworkAddress(NDIS_HANDLE configHandle)
{
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    PVOID address = NULL;
    UINT length = 0;
    NdisReadNetworkAddress(&status, &address, &length, configHandle);
    if (status == NDIS_STATUS_SUCCESS && address != NULL && length == kEthernetAddressLength) {
        NdisMoveMemory(m_networkAddressOverride, address, kEthernetAddressLength);
    }
}

ULONG AdapterConfiguration::GetNdisMacOptions(ULONG priorityVlanTagMode)
{
    ULONG options = NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA | NDIS_MAC_OPTION_TRANSFERS_NOT_PEND |
                    NDIS_MAC_OPTION_NO_LOOPBACK;
    if (priorityVlanTagMode == 1 || priorityVlanTagMode == 3) {
        options |= NDIS_MAC_OPTION_8021P_PRIORITY;
    }
    if (priorityVlanTagMode == 2 || priorityVlanTagMode == 3) {
        options |= NDIS_MAC_OPTION_8021Q_VLAN;
    }
    return options;
}
