// Firmware logging of the admin-queue owner: the defaults, the keywords,
// the start of logging, the diagnostic set of module levels and the trace
// of the firmware's log data events.
#include "AdminQueueQel.h"

#include "HardwareLayer/qel_fwlog.h"
#include "HardwareLayer/qel_hw.h"
#include "OsalRoutines.h"
#include "OsalUtilities.h"
#include "Products/AdapterContextQel.h"
#include "ReadRegKey.h"
#include "Trace.h"

namespace {

// Defaults: log data on the admin queue, registered at start, resolution 10.
constexpr USHORT kDefaultOptions = QEL_FWLOG_OPT_ARQ | QEL_FWLOG_OPT_REG_ON_START;
constexpr UCHAR kDefaultResolution = 10;

// "FwLoggingMode" bits.
constexpr ULONG kModeAdminQueue = 0x1;
constexpr ULONG kModeUart = 0x2;
// "AQLogging" bit 0: the control-queue traces, debug-mask bits 24 to 27.
constexpr ULONG kAqLoggingOn = 0x1;
constexpr ULONG64 kAqLoggingMask = 0xFull << QEL_DBG_AQ_MSG;
constexpr ULONG64 kFwLogDebugBit = 1ull << QEL_DBG_FW_LOG;

// A "FwLoggingConfigs" entry: hexadecimal, the module in bits 0-11 and the
// level in bits 12-15; at most 9 characters of it are read.
constexpr ULONG kEntryChars = 9;
constexpr ULONG64 kEntryModuleMask = 0xFFF;
constexpr ULONG kEntryLevelShift = 12;
constexpr ULONG64 kEntryLevelMask = 0xF;

#define KORVU_FWLOG_TRACE(adapter, level, format, ...)                                                 \
    KORVU_TRACE_TAGGED((adapter) != NULL ? (adapter)->GetTraceName() : NULL, (level), KORVU_TRACE_FLAG_GENERAL, \
                       format __VA_OPT__(, ) __VA_ARGS__)

}  // namespace

NTSTATUS AdminQueueQel::InitFwLogDefaults()
{
    qel_fwlog_cfg cfg;
    RtlZeroMemory(&cfg, sizeof(cfg));
    for (USHORT i = 0; i < QEL_FWLOG_MODULES; ++i) {
        cfg.module_entries[i].module_id = i;
    }
    cfg.options = kDefaultOptions;
    cfg.log_resolution = kDefaultResolution;
    return qel_fwlog_init(&m_adapter->m_hw, &cfg) == QEL_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void AdminQueueQel::ReadFwLoggingConfig()
{
    qel_hw* hw = &m_adapter->m_hw;
    qel_fwlog_cfg& cfg = hw->fwlog_cfg;
    ConfigurationEnvironment* environment = m_adapter->GetConfigurationEnvironment();
    const NDIS_HANDLE configuration = m_adapter->GetConfigurationHandle();

    RegKeyValueU8 mode;
    RegKeyValueU8 aqLogging;
    ReadRegKeyU8(&mode, environment, configuration, "FwLoggingMode", 0, 3, 0, FALSE, FALSE);
    ReadRegKeyU8(&aqLogging, environment, configuration, "AQLogging", 0, 1, 0, FALSE, FALSE);
    if ((aqLogging.currentValue & kAqLoggingOn) != 0) {
        hw->debug_mask |= kAqLoggingMask;
    }
    if ((mode.currentValue & kModeAdminQueue) != 0) {
        cfg.options |= QEL_FWLOG_OPT_ARQ;
        hw->debug_mask |= kFwLogDebugBit;
    }
    if ((mode.currentValue & kModeUart) != 0) {
        cfg.options |= QEL_FWLOG_OPT_UART;
    }
    if (mode.currentValue == 0) {
        return;
    }

    // The module levels: a multi-string (a single string is one entry), or
    // the single entry "3000" when it cannot be read.
    static constexpr OsalRoutineName kConfigs("FwLoggingConfigs");
    static const WCHAR kDefaultConfigs[] = {'3', '0', '0', '0', 0, 0};
    const WCHAR* text = kDefaultConfigs;
    ULONG chars = sizeof(kDefaultConfigs) / sizeof(WCHAR);
    if (configuration != NULL) {
        UNICODE_STRING keyword = kConfigs.AsUnicodeString();
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
        NdisReadConfiguration(&status, &parameter, configuration, &keyword, NdisParameterMultiString);
        if (status == NDIS_STATUS_SUCCESS && parameter != NULL &&
            (parameter->ParameterType == NdisParameterMultiString ||
             parameter->ParameterType == NdisParameterString) &&
            parameter->ParameterData.StringData.Buffer != NULL) {
            text = parameter->ParameterData.StringData.Buffer;
            chars = parameter->ParameterData.StringData.Length / sizeof(WCHAR);
        } else {
            KORVU_FWLOG_TRACE(m_adapter, TRACE_LEVEL_INFORMATION, "FwLoggingConfigs not read: module 0 at level 3");
        }
    }

    BOOLEAN levelSet = FALSE;
    ULONG at = 0;
    for (ULONG entry = 0; entry < QEL_FWLOG_MODULES && at < chars && text[at] != 0; ++entry) {
        // Up to 9 characters of the entry, narrowed; any other character
        // makes the entry fail to parse.
        CHAR narrow[kEntryChars + 1];
        ULONG n = 0;
        for (; at < chars && text[at] != 0; ++at) {
            if (n < kEntryChars) {
                narrow[n++] = text[at] < 0x80 ? static_cast<CHAR>(text[at]) : '?';
            }
        }
        narrow[n] = '\0';
        ++at;  // the entry's terminator

        ULONG64 value = 0;
        if (!ParseHexU64(narrow, &value) || (value & kEntryModuleMask) >= QEL_FWLOG_MODULES) {
            KORVU_FWLOG_TRACE(m_adapter, TRACE_LEVEL_WARNING, "FwLoggingConfigs entry \"%s\" skipped", narrow);
            continue;
        }
        const USHORT module = static_cast<USHORT>(value & kEntryModuleMask);
        const UCHAR level = static_cast<UCHAR>((value >> kEntryLevelShift) & kEntryLevelMask);
        cfg.module_entries[module].module_id = module;
        cfg.module_entries[module].log_level = level;
        if (level != 0) {
            levelSet = TRUE;
            const USHORT both = QEL_FWLOG_OPT_ARQ | QEL_FWLOG_OPT_REG_ON_START;
            if ((cfg.options & both) == both) {
                m_pollTimerWanted = 1;
            }
        }
    }
    if (!levelSet) {
        cfg.options |= QEL_FWLOG_OPT_REG_ON_START;
    }
}

NTSTATUS AdminQueueQel::StartFwLogging()
{
    qel_hw* hw = &m_adapter->m_hw;
    hw->fwlog_cfg.options |= QEL_FWLOG_OPT_ARQ;
    hw->debug_mask |= kFwLogDebugBit;
    const int ret = qel_fwlog_start(hw);
    if (ret != QEL_SUCCESS) {
        KORVU_FWLOG_TRACE(m_adapter, TRACE_LEVEL_ERROR, "firmware logging not started: %d", ret);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS AdminQueueQel::SetFwLogging(const FwLogEntry* entries, ULONG count)
{
    if (count > QEL_FWLOG_MODULES || (entries == NULL && count != 0)) {
        KORVU_FWLOG_TRACE(m_adapter, TRACE_LEVEL_ERROR, "firmware-log set of %lu entries refused, at most %u",
                          static_cast<unsigned long>(count), QEL_FWLOG_MODULES);
        return STATUS_UNSUCCESSFUL;
    }
    qel_hw* hw = &m_adapter->m_hw;
    if (!qel_fwlog_is_supported(hw)) {
        const NTSTATUS status = StartFwLogging();
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // The request is applied to a copy: the configuration of the context
    // changes only once the firmware has taken the whole of it, so a refused
    // level does not stay behind to refuse every later set.
    qel_fwlog_cfg cfg = hw->fwlog_cfg;
    for (ULONG i = 0; i < count; ++i) {
        const USHORT module = entries[i].moduleId;
        if (module >= QEL_FWLOG_MODULES) {
            KORVU_FWLOG_TRACE(m_adapter, TRACE_LEVEL_ERROR, "firmware-log set: module %u, the modules end below %u",
                              module, QEL_FWLOG_MODULES);
            return STATUS_UNSUCCESSFUL;
        }
        cfg.module_entries[module].module_id = module;
        cfg.module_entries[module].log_level = entries[i].level;
    }
    const int ret = qel_fwlog_set_cfg(hw, &cfg);
    if (ret != QEL_SUCCESS) {
        KORVU_FWLOG_TRACE(m_adapter, TRACE_LEVEL_ERROR, "firmware-log set refused: %d", ret);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void AdminQueueQel::DumpFwLogData(const qel_ctrlq_event* event)
{
    if (event == NULL) {
        return;
    }
    qel_fwlog_event_dump(&m_adapter->m_hw, event, event->msg_buf);
}
