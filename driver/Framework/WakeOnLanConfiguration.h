// The framework base of the adapter's wake-on-LAN object: the wake keywords,
// their validation, the wake-on-LAN part of the PM capabilities, and
// do-nothing defaults for the operations the product object provides.
#pragma once

#include <ndis.h>

#include "ConfigurationEnvironment.h"
#include "RegKeyValue.h"

class WakeOnLanConfiguration {
public:
    // "WakeOn" when nothing else can wake the system.
    static constexpr ULONG kNothingCanWake = 0x8000;

    WakeOnLanConfiguration(ConfigurationEnvironment* adapter, NDIS_HANDLE configHandle);
    virtual ~WakeOnLanConfiguration() = default;

    // TRUE when nothing can wake the system. Without power management every
    // wake setting is cleared first. When "WakeOn" and every other wake
    // setting are 0, "WakeOn" becomes kNothingCanWake (TRUE); otherwise
    // "WakeOnLink" = 2 adds bit 0 to "WakeOn" (FALSE).
    BOOLEAN ValidateWakeSettings(BOOLEAN powerManagementEnabled);

    // The wake-on-LAN part of NDIS_PM_CAPABILITIES: bitmap and magic-packet
    // patterns, 8 patterns of at most 128 bytes at offsets up to 128, a
    // 128-byte packet save buffer, magic-packet and pattern wake from D3, and
    // link-change wake from D3 when the device sleeps on disconnect.
    void FillWakeCapabilities(NDIS_PM_CAPABILITIES* capabilities, BOOLEAN deviceSleepOnDisconnect) const;

    BOOLEAN IsWakeOnPattern() const { return m_wakeOnPattern.currentValue != 0; }
    BOOLEAN IsWakeOnMagicPacket() const { return m_wakeOnMagicPacket.currentValue != 0; }
    ULONG GetWakeOnLink() const { return m_wakeOnLink.currentValue; }
    ULONG GetWakeOn() const { return m_wakeOn.currentValue; }

    // ---- operations of the product wake-on-LAN object; the framework does nothing
    virtual void InitPatternList() {}
    virtual NTSTATUS AddWakeUpPattern(const NDIS_PM_WOL_PATTERN* pattern) { return STATUS_SUCCESS; }
    virtual NTSTATUS RemoveWakeUpPattern(ULONG patternId) { return STATUS_SUCCESS; }
    virtual void FreeWakeUpPatterns() {}
    virtual void EnableLinkChangeWake() {}
    virtual void DisableLinkChangeWake() {}
    // The wake-up filter word for the PM parameters NDIS set.
    virtual ULONG ComputeWakeUpFilters(const NDIS_PM_PARAMETERS* parameters, BOOLEAN sleepOnDisconnect)
    {
        return 0;
    }
    virtual void ClearWakeUpFilters() {}
    virtual ULONG DisarmWake() { return 0; }
    virtual void ReleaseWakeUpFilters() {}
    virtual ULONG CopyWakeStatusToControl() { return 0; }
    virtual BOOLEAN IsWakeEnabledInNvm() { return FALSE; }

    ConfigurationEnvironment* GetAdapter() const { return m_adapter; }
    NDIS_HANDLE GetConfigHandle() const { return m_configHandle; }

protected:
    ConfigurationEnvironment* m_adapter;
    NDIS_HANDLE m_configHandle;
    RegKeyValueU8 m_wakeOnPattern;      // "*WakeOnPattern"
    RegKeyValueU8 m_wakeOnMagicPacket;  // "*WakeOnMagicPacket"
    RegKeyValueU8 m_wakeOnLink;         // "WakeOnLink": 1 on request, 2 always
    RegKeyValueU32 m_wakeOn;            // "WakeOn": extra wake-up filter bits
};
