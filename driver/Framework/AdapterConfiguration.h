// The adapter's general settings: frame size, encapsulation overhead, waits,
// the firmware-reported driver version, the LAA test mode, ETW, the driver
// description and the network-address override.
#pragma once

#include <ndis.h>

#include "ConfigurationEnvironment.h"
#include "RegKeyValue.h"

class AdapterConfiguration {
public:
    // Room for the description: 253 characters and the NUL.
    static constexpr ULONG kDriverDescriptionSize = 254;

    AdapterConfiguration(ConfigurationEnvironment* adapter, NDIS_HANDLE configHandle);
    virtual ~AdapterConfiguration() = default;

    ULONG GetJumboPacket() const { return m_jumboPacket.currentValue; }
    ULONG GetEncapOverhead() const { return m_encapOverhead.currentValue; }
    BOOLEAN IsSleepWhileWaiting() const { return m_sleepWhileWaiting.currentValue != 0; }
    BOOLEAN IsLaaTestMode() const { return m_laaTestMode.currentValue != 0; }
    BOOLEAN IsEtwEnabled() const { return m_enableEtw.currentValue != 0; }
    // The whole holder: the version is reported only when it was read.
    RegKeyValueU32 GetCemDriverVersion() const { return m_cemDriverVersion; }
    ULONG GetPfcTimer() const { return m_pfcTimer.currentValue; }

    // "DriverDesc" in 8-bit characters, NUL-terminated ("" when absent).
    const CHAR* GetDriverDescription() const { return m_driverDescription; }
    // Characters including the NUL; 0 when the keyword is absent or no string.
    ULONG GetDriverDescriptionLength() const { return m_driverDescriptionLength; }
    // The 6-byte "NetworkAddress" override; all zero when there is none.
    const UCHAR* GetNetworkAddressOverride() const { return m_networkAddressOverride; }

    // NDIS MAC options for a "*PriorityVLANTag" mode (0 to 3).
    static ULONG GetNdisMacOptions(ULONG priorityVlanTagMode);

    ConfigurationEnvironment* GetAdapter() const { return m_adapter; }
    NDIS_HANDLE GetConfigHandle() const { return m_configHandle; }

private:
    void ReadDriverDescription(NDIS_HANDLE configHandle);
    void ReadNetworkAddress(NDIS_HANDLE configHandle);

    ConfigurationEnvironment* m_adapter;
    NDIS_HANDLE m_configHandle;
    RegKeyValueU32 m_jumboPacket;       // "*JumboPacket"
    RegKeyValueU32 m_encapOverhead;     // "*EncapOverhead"
    RegKeyValueU8 m_sleepWhileWaiting;  // "SleepWhileWaiting"
    RegKeyValueU32 m_cemDriverVersion;  // "CEMDriverVer"
    RegKeyValueU8 m_laaTestMode;        // "LAATestMode"
    RegKeyValueU8 m_enableEtw;          // "EnableETW"
    RegKeyValueU32 m_pfcTimer;          // "PFCTimer"
    CHAR m_driverDescription[kDriverDescriptionSize];
    ULONG m_driverDescriptionLength;
    UCHAR m_networkAddressOverride[6];
};
