// The adapter's power keywords: power management itself, PME, wake from S5,
// sleep on disconnect, modern standby and the ARP and NS protocol offloads,
// with the PME flag derived from them.
#pragma once

#include <ndis.h>

#include "ConfigurationEnvironment.h"
#include "RegKeyValue.h"

class PowerSettings {
public:
    PowerSettings() : m_pmeEnabled(FALSE) {}

    // Reads every keyword once, with its bounds and default.
    void Read(const ConfigurationEnvironment* adapter, NDIS_HANDLE configHandle);

    BOOLEAN IsPowerManagementEnabled() const { return m_enablePowerManagement.currentValue == 1; }
    BOOLEAN IsPmeKeywordSet() const { return m_enablePme.currentValue == 1; }
    ULONG GetWakeFromS5() const { return m_wakeFromS5.currentValue; }
    BOOLEAN IsDeviceSleepOnDisconnect() const { return m_deviceSleepOnDisconnect.currentValue == 1; }
    BOOLEAN IsModernStandbyEnabled() const { return m_enableModernStandby.currentValue == 1; }
    BOOLEAN IsArpOffloadEnabled() const { return m_pmArpOffload.currentValue == 1; }
    BOOLEAN IsNsOffloadEnabled() const { return m_pmNsOffload.currentValue == 1; }
    // The PME flag: "EnablePME" = 1, taken by the validation.
    BOOLEAN IsPmeEnabled() const { return m_pmeEnabled; }

    // ---- the validation's overwrites of current values
    void SetPmeEnabled(BOOLEAN enabled) { m_pmeEnabled = enabled ? TRUE : FALSE; }
    void DisablePowerManagement() { m_enablePowerManagement.currentValue = 0; }
    void DisableWakeFromS5() { m_wakeFromS5.currentValue = 0; }
    void DisableSleepOnDisconnect() { m_deviceSleepOnDisconnect.currentValue = 0; }
    void DisableModernStandby() { m_enableModernStandby.currentValue = 0; }

private:
    RegKeyValueU8 m_enablePowerManagement;    // "EnablePowerManagement"
    RegKeyValueU8 m_enablePme;                // "EnablePME"
    RegKeyValueU32 m_wakeFromS5;              // "WakeFromS5"
    RegKeyValueU8 m_deviceSleepOnDisconnect;  // "*DeviceSleepOnDisconnect"
    RegKeyValueU8 m_enableModernStandby;      // "EnableModernStandby"
    RegKeyValueU8 m_pmArpOffload;             // "*PMARPOffload"
    RegKeyValueU8 m_pmNsOffload;              // "*PMNSOffload"
    BOOLEAN m_pmeEnabled;
};
