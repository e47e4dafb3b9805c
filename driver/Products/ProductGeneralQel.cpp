#include "ProductGeneralQel.h"

#include "AdapterContext.h"
#include "HardwareLayer/qel_hw.h"
#include "HardwareLayer/qel_nvm.h"
#include "KorvuMessages.h"
#include "Message.h"
#include "Trace.h"

const UCHAR* ProductGeneralQel::MacAddressOf(ULONG type)
{
    qel_port_info* port = m_adapter->m_hw.port_info;
    switch (type) {
    case MacAddressCurrent:
        return port != NULL ? port->lan_addr : NULL;
    case MacAddressPermanent:
        return port != NULL ? port->perm_addr : NULL;
    case MacAddressFurther1:
    case MacAddressFurther2:
        return NULL;
    default:
        QEL_CHECK(FALSE);
        return NULL;
    }
}

ULONG ProductGeneralQel::ReadFirmwareMode(BOOLEAN waitForReset)
{
    qel_hw* hw = &m_adapter->m_hw;
    // Before the registers are mapped the firmware cannot be asked.
    if (hw->reg_base == NULL) {
        return QEL_FW_MODE_NORMAL;
    }
    if (waitForReset) {
        qel_wait_reset_done(hw);
    }
    return static_cast<ULONG>(qel_get_fw_mode(hw));
}

static_assert(QEL_FW_MODE_RECOVERY == 2 && QEL_FW_MODE_ROLLBACK == 3, "firmware modes");

void ProductGeneralQel::SampleEtrack(qel_hw* hw, ULONG samples[kEtrackSamples], ULONG* lastValid)
{
    *lastValid = 0;
    for (ULONG i = 0; i < kEtrackSamples; ++i) {
        USHORT low = 0;
        USHORT high = 0;
        samples[i] = 0;
        if (!QEL_CHECK(qel_read_sr_word(hw, QEL_SR_ETRACK_LO, &low) == 0 &&
                       qel_read_sr_word(hw, QEL_SR_ETRACK_HI, &high) == 0)) {
            continue;
        }
        // Equal halves are taken as a blank id.
        if (low != high) {
            samples[i] = (static_cast<ULONG>(high) << 16) | low;
            *lastValid = samples[i];
        }
    }
}

ULONG ProductGeneralQel::VoteEtrack(const ULONG samples[kEtrackSamples], ULONG lastValid)
{
    ULONG choice = lastValid;
    ULONG best = 0;
    for (ULONG i = 0; i < kEtrackSamples; ++i) {
        if (samples[i] == 0) {
            continue;
        }
        ULONG others = 0;
        for (ULONG j = 0; j < kEtrackSamples; ++j) {
            others += (j != i && samples[j] == samples[i]) ? 1 : 0;
        }
        if (others > best) {
            best = others;
            choice = samples[i];
        }
    }
    return choice;
}

void ProductGeneralQel::ReportEtrackId()
{
    ULONG samples[kEtrackSamples];
    ULONG lastValid = 0;
    SampleEtrack(&m_adapter->m_hw, samples, &lastValid);
    m_etrackId = VoteEtrack(samples, lastValid);
    QEL_TRACE(TRACE_LEVEL_INFORMATION, "etrack id 0x%08X", static_cast<unsigned>(m_etrackId));
    if (m_adapter->Message == NULL) {
        return;
    }
    WCHAR text[16];
    ULONG capacity = sizeof(text);
    if (Message::FormatHex(m_etrackId, text, &capacity)) {
        UNICODE_STRING id;
        id.Buffer = text;
        id.Length = static_cast<USHORT>(capacity);
        id.MaximumLength = static_cast<USHORT>(sizeof(text));
        m_adapter->Message->LogEventWithStrings(static_cast<ULONG>(EVENT_ETRACK_ID), 1, &id);
    }
}
