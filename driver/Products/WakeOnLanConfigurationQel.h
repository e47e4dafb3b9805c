// The product's wake-on-LAN object: what NDIS asked the adapter to wake on
// (the magic packet, wake patterns, link changes), the wake-up filter word,
// whether the NVM lets the port wake, and the wake registers around halt.
// Bitmap patterns are refused, so that NDIS keeps them itself.
#pragma once

#include <ndis.h>

#include "WakeOnLanConfiguration.h"

class AdapterContext;

class WakeOnLanConfigurationQel : public WakeOnLanConfiguration {
public:
    // Wake registers (BAR 0): the status (all ones clears it) and the control.
    static constexpr ULONG kWakeStatusRegister = 0x9DB80;
    static constexpr ULONG kWakeControlRegister = 0x9DC00;
    // The wake-control bits a disarm clears.
    static constexpr ULONG kWakeArmBits = 0xFF00000B;
    // Shadow-RAM word with one wake-disable bit per port (ports 0 to 15).
    static constexpr USHORT kNvmWakeDisableWord = 0x19;
    static constexpr ULONG kNvmWakeBitModulus = 32;
    static constexpr ULONG kPatternEntries = 8;
    static constexpr ULONG kDiagnosticValues = 8;
    // Filter-word bits.
    static constexpr ULONG kLinkChangeFilter = 0x1;
    static constexpr ULONG kMagicPacketFilter = 0x2;

    WakeOnLanConfigurationQel(AdapterContext* adapter, ConfigurationEnvironment* environment,
                              NDIS_HANDLE configHandle);
    ~WakeOnLanConfigurationQel() override;

    void InitPatternList() override;
    // By the pattern's type: the magic packet is armed, a bitmap pattern is
    // refused (list full), the other known types are accepted and change
    // nothing, an unknown type is an invalid parameter.
    NTSTATUS AddWakeUpPattern(const NDIS_PM_WOL_PATTERN* pattern) override;
    // NDIS_STATUS_NOT_ACCEPTED for an id that is not held.
    NTSTATUS RemoveWakeUpPattern(ULONG patternId) override;
    void FreeWakeUpPatterns() override;
    void EnableLinkChangeWake() override { m_filterWord |= kLinkChangeFilter; }
    void DisableLinkChangeWake() override { m_filterWord &= ~kLinkChangeFilter; }
    ULONG ComputeWakeUpFilters(const NDIS_PM_PARAMETERS* parameters, BOOLEAN sleepOnDisconnect) override;
    void ClearWakeUpFilters() override { m_filterWord = 0; }
    // Clears the arm bits of the wake control (written only when that
    // changes it), the pattern filter bits and the magic packet; the arm
    // bits that were set.
    ULONG DisarmWake() override;
    void ReleaseWakeUpFilters() override;
    // A non-zero wake status goes into the wake control; the status read.
    ULONG CopyWakeStatusToControl() override;
    // The port's bit of the NVM's wake-disable word is clear. An unreadable
    // word, and a port the word has no bit for, do not allow wake.
    BOOLEAN IsWakeEnabledInNvm() override;

    // ---- state for the private queries
    ULONG GetFilterWord() const { return m_filterWord; }
    ULONG GetPatternCapacity() const { return m_patternCapacity; }
    BOOLEAN IsMagicPacketArmed() const { return m_magicPacketArmed; }
    ULONG GetMagicPacketId() const { return m_magicPacketId; }
    ULONG GetDiagnosticValue(ULONG index) const { return index < kDiagnosticValues ? m_diagnostic[index] : 0; }

private:
    struct PatternEntry {
        ULONG patternId;
        PVOID buffer;  // owned pool memory, or null
    };

    AdapterContext* m_adapter;
    ULONG m_patternCapacity;
    PatternEntry m_patterns[kPatternEntries];
    BOOLEAN m_magicPacketArmed;
    ULONG m_magicPacketId;
    ULONG m_patternFilterBits;
    ULONG m_filterWord;
    ULONG m_diagnostic[kDiagnosticValues];
};
