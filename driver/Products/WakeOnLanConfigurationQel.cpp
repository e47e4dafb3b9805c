#include "WakeOnLanConfigurationQel.h"

#include "AdapterContext.h"
#include "HardwareLayer/qel_hw.h"
#include "HardwareLayer/qel_nvm.h"
#include "OsalMemory.h"
#include "TraceGlue.h"

WakeOnLanConfigurationQel::WakeOnLanConfigurationQel(AdapterContext* adapter, ConfigurationEnvironment* environment,
                                                     NDIS_HANDLE configHandle)
    : WakeOnLanConfiguration(environment, configHandle),
      m_adapter(adapter),
      m_patternCapacity(0),
      m_patterns(),
      m_magicPacketArmed(FALSE),
      m_magicPacketId(0),
      m_patternFilterBits(0),
      m_filterWord(0),
      m_diagnostic()
{
}

WakeOnLanConfigurationQel::~WakeOnLanConfigurationQel() { FreeWakeUpPatterns(); }

void WakeOnLanConfigurationQel::InitPatternList() { m_patternCapacity = kPatternEntries; }

NTSTATUS WakeOnLanConfigurationQel::AddWakeUpPattern(const NDIS_PM_WOL_PATTERN* pattern)
{
    const ULONG type = static_cast<ULONG>(pattern->WoLPacketType);
    if (type >= NdisPMWoLPacketMaximum) {
        return STATUS_INVALID_PARAMETER;
    }
    switch (type) {
    case NdisPMWoLPacketMagicPacket:
        m_magicPacketArmed = TRUE;
        m_magicPacketId = pattern->PatternId;
        return STATUS_SUCCESS;
    case NdisPMWoLPacketBitmapPattern:
        // NDIS matches bitmap patterns itself when the device takes none.
        return STATUS_NDIS_PM_WOL_PATTERN_LIST_FULL;
    default:
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                           "Wake pattern %u of type %u accepted, nothing armed", pattern->PatternId, type);
        return STATUS_SUCCESS;
    }
}

NTSTATUS WakeOnLanConfigurationQel::RemoveWakeUpPattern(ULONG patternId)
{
    if (m_magicPacketArmed && patternId == m_magicPacketId) {
        m_magicPacketArmed = FALSE;
        m_magicPacketId = 0;
        return STATUS_SUCCESS;
    }
    for (ULONG i = 0; i < m_patternCapacity && i < kPatternEntries; ++i) {
        PatternEntry& entry = m_patterns[i];
        if (entry.buffer != NULL && entry.patternId == patternId) {
            entry.patternId = 0;
            OsalFreePool(entry.buffer);
            entry.buffer = NULL;
            return STATUS_SUCCESS;
        }
    }
    return NDIS_STATUS_NOT_ACCEPTED;
}

void WakeOnLanConfigurationQel::FreeWakeUpPatterns()
{
    for (PatternEntry& entry : m_patterns) {
        if (entry.buffer != NULL) {
            OsalFreePool(entry.buffer);
            entry.buffer = NULL;
        }
        entry.patternId = 0;
    }
}

ULONG WakeOnLanConfigurationQel::ComputeWakeUpFilters(const NDIS_PM_PARAMETERS* parameters,
                                                      BOOLEAN sleepOnDisconnect)
{
    const BOOLEAN link = GetWakeOnLink() == 2 ||
                         (sleepOnDisconnect && (parameters->WakeUpFlags & NDIS_PM_WAKE_ON_LINK_CHANGE_ENABLED) != 0);
    ULONG bits = link ? kLinkChangeFilter : 0;
    if (IsWakeOnPattern()) {
        bits |= m_patternFilterBits;
    }
    if (IsWakeOnMagicPacket() && (parameters->EnabledWoLPacketPatterns & NDIS_PM_WOL_MAGIC_PACKET_ENABLED) != 0 &&
        m_magicPacketArmed) {
        bits |= kMagicPacketFilter;
    }
    m_filterWord = bits | GetWakeOn() | m_filterWord;
    return m_filterWord;
}

ULONG WakeOnLanConfigurationQel::DisarmWake()
{
    qel_hw* hw = &m_adapter->m_hw;
    const ULONG control = qel_reg_read32(hw, kWakeControlRegister);
    const ULONG armed = control & kWakeArmBits;
    if (armed != 0) {
        qel_reg_write32(hw, kWakeControlRegister, control & ~kWakeArmBits);
    }
    m_patternFilterBits = 0;
    m_magicPacketArmed = FALSE;
    return armed;
}

void WakeOnLanConfigurationQel::ReleaseWakeUpFilters()
{
    if (!m_magicPacketArmed) {
        m_filterWord = 0;
    }
}

ULONG WakeOnLanConfigurationQel::CopyWakeStatusToControl()
{
    qel_hw* hw = &m_adapter->m_hw;
    const ULONG status = qel_reg_read32(hw, kWakeStatusRegister);
    if (status != 0) {
        qel_reg_write32(hw, kWakeControlRegister, status);
    }
    return status;
}

BOOLEAN WakeOnLanConfigurationQel::IsWakeEnabledInNvm()
{
    qel_hw* hw = &m_adapter->m_hw;
    USHORT word = 0;
    if (qel_read_sr_word(hw, kNvmWakeDisableWord, &word) != 0) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "NVM wake word unreadable: wake not allowed");
        return FALSE;
    }
    // The port's bit is counted modulo 32 in the 16-bit word: a port of 16
    // or more (modulo 32) finds its bit clear and may wake.
    const ULONG port = hw->port_info != NULL ? hw->port_info->logical_port : 0;
    const ULONG bit = port % kNvmWakeBitModulus;
    return (static_cast<ULONG>(word) & (1ul << bit)) == 0 ? TRUE : FALSE;
}
