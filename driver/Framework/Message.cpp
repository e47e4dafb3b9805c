/*
 * Turns a message id and optional strings into one Windows error-log entry that carries the
 * adapter's name. During initialisation the constructor builds the PCI suffix, ReadAdapterName
 * stores the name and ReadEventFilter stores the filter; the logging path then only reads them.
 * LogEvent and LogEventWithStrings check the arguments and the filter before WriteEventWithStrings
 * builds the entry. There, PlanEntry fixes every length first, and the append helpers copy exactly
 * those lengths, so allocation and writing must share one layout. The static formatters stand
 * apart and produce text that callers can pass as further strings.
 */
#include "Message.h"

#include <ndis/ndis_adapter_name.h>
#include <ndis/ndis_config.h>

#include "DriverGlobals.h"
#include "KorvuMessages.h"
#include "OsalRoutines.h"
#include "ReadRegKey.h"
#include "Trace.h"
#include "TraceGlue.h"

namespace {

struct FilterRange {
    ULONG first;
    ULONG last;
    ULONG bit;
};

// Both ends of a range are inclusive, so a single id is listed with itself as first and last. An
// id found in none of these ranges cannot be silenced, so a new id that should obey the filter
// needs a row here.
const FilterRange kFilter[] = {
    {static_cast<ULONG>(EVENT_LINK_UP_10GBPS_FULL), static_cast<ULONG>(EVENT_LINK_UP_10MBPS_HALF),
     Message::kFilterLinkUp},
    {static_cast<ULONG>(EVENT_LINK_UP_2_5GBPS_FULL), static_cast<ULONG>(EVENT_LINK_UP_5GBPS_FULL),
     Message::kFilterLinkUp},
    {static_cast<ULONG>(EVENT_LINK_UP_25GBPS_FULL_NO_FEC_AUTONEG),
     static_cast<ULONG>(EVENT_LINK_UP_25GBPS_FULL_NO_FEC_AUTONEG), Message::kFilterLinkUp},
    {static_cast<ULONG>(EVENT_LINK_UP_SPEED_FEC_AUTONEG_FLOW_CONTROL),
     static_cast<ULONG>(EVENT_LINK_UP_SPEED_FEC_AUTONEG_FLOW_CONTROL), Message::kFilterLinkUp},
    {static_cast<ULONG>(EVENT_LINK_DOWN), static_cast<ULONG>(EVENT_LINK_DOWN), Message::kFilterLinkDown},
    {static_cast<ULONG>(EVENT_DUPLEX_MISMATCH), static_cast<ULONG>(EVENT_DUPLEX_MISMATCH),
     Message::kFilterDuplexMismatch},
    {static_cast<ULONG>(EVENT_DRIVER_STARTED), static_cast<ULONG>(EVENT_DRIVER_STARTED), Message::kFilterStartStop},
    {static_cast<ULONG>(EVENT_DRIVER_STOPPED), static_cast<ULONG>(EVENT_DRIVER_STOPPED), Message::kFilterStartStop},
};

// Whole characters of a caller's string: its length rounded down to even,
// nothing without a buffer.
ULONG StringBytes(const UNICODE_STRING& s) { return s.Buffer != nullptr ? (s.Length & ~1u) : 0; }

// Widens character by character, which is right for plain ASCII only. It stops silently when
// `room` is reached and adds no NUL; the returned index is where the next append continues.
ULONG AppendAscii(WCHAR* out, ULONG at, ULONG room, const CHAR* text) {
    for (; *text != 0 && at < room; ++text) out[at++] = static_cast<WCHAR>(*text);
    return at;
}

ULONG AppendDecimal(WCHAR* out, ULONG at, ULONG room, ULONG64 value) {
    // Twenty digits hold the largest ULONG64, 18446744073709551615. The digits are produced lowest
    // first and copied out backwards: 305 is stored as 5, 0, 3 and written as "305". The do-while
    // makes 0 come out as "0" instead of as nothing.
    WCHAR digits[20];
    ULONG n = 0;
    do {
        digits[n++] = static_cast<WCHAR>(L'0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0 && at < room) out[at++] = digits[--n];
    return at;
}

// Expects a value from 0 to 15; letters are upper case.
WCHAR HexDigit(ULONG v) { return static_cast<WCHAR>(v < 10 ? L'0' + v : L'A' + (v - 10)); }

// The reporting form of a failed formatter.
BOOLEAN FormatterFails(PULONG capacity) {
    QEL_CHECK(FALSE);
    // The length is cleared so that a caller who ignores the FALSE does not go on with the
    // capacity it passed in as if it were a text length.
    if (capacity != nullptr) *capacity = 0;
    return FALSE;
}

}  // namespace

// The suffix for bus 3, device 0, function 1 is "... [3,0,1]", 11 characters. Even three ten-digit
// numbers give only 5 + 10 + 1 + 10 + 1 + 10 + 1 = 38 characters, so kMaxSuffixChars never cuts
// it. Its length is kept separately because no NUL is appended.
Message::Message(NDIS_HANDLE miniportAdapterHandle, ULONG busNumber, ULONG deviceNumber, ULONG functionNumber)
    : m_miniportAdapterHandle(miniportAdapterHandle),
      m_logLinkStateEvent(),
      m_nameSuffix{},
      m_nameSuffixLength(0),
      m_adapterName{},
      m_adapterNameLength(0) {
    // With all bits set, nothing is silenced before ReadEventFilter has run.
    m_logLinkStateEvent.currentValue = kDefaultEventFilter;
    m_logLinkStateEvent.configuredValue = kDefaultEventFilter;
    ULONG n = AppendAscii(m_nameSuffix, 0, kMaxSuffixChars, "... [");
    n = AppendDecimal(m_nameSuffix, n, kMaxSuffixChars, busNumber);
    n = AppendAscii(m_nameSuffix, n, kMaxSuffixChars, ",");
    n = AppendDecimal(m_nameSuffix, n, kMaxSuffixChars, deviceNumber);
    n = AppendAscii(m_nameSuffix, n, kMaxSuffixChars, ",");
    n = AppendDecimal(m_nameSuffix, n, kMaxSuffixChars, functionNumber);
    n = AppendAscii(m_nameSuffix, n, kMaxSuffixChars, "]");
    m_nameSuffixLength = n;
}

// The length is cleared first, so a missing name or buffer leaves the adapter without a name, not
// with its previous one.
VOID Message::SetAdapterName(PCUNICODE_STRING name) {
    m_adapterNameLength = 0;
    if (name == nullptr || name->Buffer == nullptr) return;
    ULONG bytes = StringBytes(*name);
    // 102 bytes are 51 characters, exactly the size of m_adapterName. Both this limit and
    // StringBytes are even, so no character is split. The stored text has no NUL, and readers must
    // use the length.
    if (bytes > kMaxNameBytes) bytes = kMaxNameBytes;
    RtlCopyMemory(m_adapterName, name->Buffer, bytes);
    m_adapterNameLength = static_cast<USHORT>(bytes);
}

VOID Message::ReadAdapterName(NDIS_HANDLE configurationHandle) {
    static constexpr OsalRoutineName kOriginalName("OriginalName");
    m_adapterNameLength = 0;
    if (configurationHandle != nullptr) {
        UNICODE_STRING keyword = kOriginalName.AsUnicodeString();
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        PNDIS_CONFIGURATION_PARAMETER parameter = nullptr;
        NdisReadConfiguration(&status, &parameter, configurationHandle, &keyword, NdisParameterString);
        // The type is tested before StringData is touched because ParameterData is a union; for a
        // number those bytes would not be a string.
        if (status == NDIS_STATUS_SUCCESS && parameter != nullptr && parameter->ParameterType == NdisParameterString &&
            parameter->ParameterData.StringData.Buffer != nullptr && parameter->ParameterData.StringData.Length != 0) {
            SetAdapterName(&parameter->ParameterData.StringData);
            KORVU_TRACE(TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_EVENTLOG, "Adapter name from OriginalName: %wZ",
                        &parameter->ParameterData.StringData);
            return;
        }
    }
    // The handle matters only for the NDIS fallback; a usable "OriginalName" has already returned
    // above without it.
    if (m_miniportAdapterHandle == nullptr) {
        QEL_CHECK(m_miniportAdapterHandle != nullptr);
        return;
    }
    NDIS_STRING instanceName = {0, 0, nullptr};
    const NDIS_STATUS status = NdisMQueryAdapterInstanceName(&instanceName, m_miniportAdapterHandle);
    if (status != NDIS_STATUS_SUCCESS || instanceName.Buffer == nullptr) {
        KORVU_TRACE(TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_EVENTLOG,
                    "No adapter name: NdisMQueryAdapterInstanceName failed 0x%08X", status);
        return;
    }
    SetAdapterName(&instanceName);
    KORVU_TRACE(TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_EVENTLOG, "Adapter name from NDIS: %wZ", &instanceName);
    // NDIS allocated this buffer and the caller must free it. That is done last, since
    // SetAdapterName copies from it and the trace prints it.
    NdisFreeMemory(instanceName.Buffer, instanceName.MaximumLength, 0);
}

VOID Message::ReadEventFilter(const ConfigurationEnvironment* adapter, NDIS_HANDLE configurationHandle) {
    ReadRegKeyU32(&m_logLinkStateEvent, adapter, configurationHandle, "LogLinkStateEvent", 0, 0xFFFFFFFF,
                  kDefaultEventFilter, FALSE, FALSE);
}

// Only the value in use changes; configuredValue still shows what initialisation obtained.
VOID Message::SetEventFilter(ULONG logLinkStateEvent) { m_logLinkStateEvent.currentValue = logLinkStateEvent; }

VOID Message::SetMiniportAdapterHandle(NDIS_HANDLE miniportAdapterHandle) {
    m_miniportAdapterHandle = miniportAdapterHandle;
}

// With a filter of 0x2, a link-up id finds its bit 0x1 clear and is silenced, while a link-down id
// passes. With a filter of 0, ids outside the table are still written.
BOOLEAN Message::IsEventEnabled(ULONG id) const {
    for (const FilterRange& range : kFilter) {
        if (id >= range.first && id <= range.last && (m_logLinkStateEvent.currentValue & range.bit) == 0) {
            KORVU_TRACE(TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_EVENTLOG,
                        "Event 0x%08X silenced by LogLinkStateEvent 0x%X", id, m_logLinkStateEvent.currentValue);
            return FALSE;
        }
    }
    return TRUE;
}

VOID Message::LogEvent(ULONG id) { LogEventWithStrings(id, 0, nullptr); }

VOID Message::LogEventWithStrings(ULONG id, ULONG count, const UNICODE_STRING* strings) {
    // A null array is acceptable when the count is 0, which is how LogEvent calls this. These
    // checks belong to the Log methods; the Write methods go straight to building the entry.
    if (m_miniportAdapterHandle == nullptr || id == 0 || (count != 0 && strings == nullptr)) {
        QEL_CHECK(FALSE);
        return;
    }
    if (!IsEventEnabled(id)) return;
    NTSTATUS status = WriteEventWithStrings(id, count, strings);
    if (!NT_SUCCESS(status))
        KORVU_TRACE(TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_EVENTLOG, "Event 0x%08X not written: 0x%08X", id, status);
}

// Sizes include a NUL after each text. Take a 102-byte name, the 22-byte suffix "... [3,0,1]" and
// one 100-byte string: 52 + 104 + 102 = 258 exceeds the limit. The string keeps its 102 bytes, and
// the name gets 186 - 102 = 84, which is 82 bytes of text and a NUL. The entry becomes 52 + 84 +
// 102 = 238 bytes.
Message::EntryLayout Message::PlanEntry(ULONG count, const UNICODE_STRING* strings) const {
    EntryLayout layout = {};
    // The caller's loop runs over layout.stringCount, so clearing the count here keeps a null
    // array from being indexed.
    if (strings == nullptr) count = 0;
    if (count > EntryLayout::kMaxStrings) {
        KORVU_TRACE(TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_EVENTLOG, "Only %u of %u strings fit an event",
                    EntryLayout::kMaxStrings, count);
        count = EntryLayout::kMaxStrings;
    }
    const ULONG nameBytes = m_adapterNameLength;
    const ULONG wholeName = nameBytes != 0 ? nameBytes + sizeof(WCHAR) : 0;
    ULONG stringsRoom = 0;
    for (ULONG i = 0; i < count; ++i) stringsRoom += StringBytes(strings[i]) + sizeof(WCHAR);

    layout.nameRoom = wholeName;
    layout.stringCount = count;
    for (ULONG i = 0; i < count; ++i) layout.stringBytes[i] = StringBytes(strings[i]);

    if (kEntryFixedBytes + wholeName + stringsRoom > ERROR_LOG_MAXIMUM_SIZE) {
        // A shortened name keeps at least as much text as its suffix has, so
        // that the reader can still tell the adapter.
        const ULONG suffixBytes = m_nameSuffixLength * sizeof(WCHAR);
        // A name shorter than the suffix is kept whole, since replacing it by the suffix would
        // save nothing. For a longer name the floor leaves room for the suffix alone.
        const ULONG nameFloor = nameBytes != 0 ? (nameBytes < suffixBytes ? nameBytes : suffixBytes) + sizeof(WCHAR) : 0;
        if (stringsRoom + nameFloor <= kShortenedRoom) {
            layout.nameRoom = kShortenedRoom - stringsRoom;
        } else {
            // The further strings are too long even for a shortened name: they
            // are cut, in order, to the room that is left, and the ones that
            // find no room are left out.
            layout.nameRoom = nameFloor;
            // With the same name and suffix and one 200-byte string, the floor is 24, which leaves
            // 162 bytes: the string is cut to 160 plus its NUL, and the entry again has 238 bytes.
            ULONG room = kShortenedRoom - nameFloor;
            ULONG written = 0;
            // At least one NUL must fit, or the subtraction below would wrap. With exactly two
            // bytes left, a string is written empty; those after it are dropped.
            for (; written < count && room >= sizeof(WCHAR); ++written) {
                ULONG text = layout.stringBytes[written];
                if (text > room - sizeof(WCHAR)) text = (room - sizeof(WCHAR)) & ~1u;
                layout.stringBytes[written] = text;
                room -= text + sizeof(WCHAR);
            }
            layout.stringCount = written;
            KORVU_TRACE(TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_EVENTLOG,
                        "Event strings of %u bytes shortened to fit the entry", stringsRoom);
        }
        // Compared instead of simply set, because the branch above may cut only the strings and
        // leave a short name whole.
        layout.nameShortened = layout.nameRoom < wholeName ? TRUE : FALSE;
    }
    ULONG size = kEntryFixedBytes + layout.nameRoom;
    for (ULONG i = 0; i < layout.stringCount; ++i) size += layout.stringBytes[i] + sizeof(WCHAR);
    layout.entrySize = size;
    return layout;
}

VOID Message::FillPacketHeader(PIO_ERROR_LOG_PACKET packet, ULONG id, USHORT numberOfStrings) const {
    packet->MajorFunctionCode = 0;
    packet->RetryCount = 0;
    packet->DumpDataSize = sizeof(ULONG);
    packet->NumberOfStrings = numberOfStrings;
    // Must equal the offset at which WriteEventWithStrings starts to copy, as the reader of the
    // entry finds the first string through this field.
    packet->StringOffset = kStringOffset;
    packet->EventCategory = 0;
    packet->ErrorCode = static_cast<NTSTATUS>(id);
    packet->UniqueErrorValue = 0;
    packet->FinalStatus = 0;
    packet->SequenceNumber = 0;
    packet->IoControlCode = 0;
    packet->DeviceOffset.QuadPart = 0;
    packet->DumpData[0] = id;
}

PUCHAR Message::AppendString(PUCHAR at, const WCHAR* text, ULONG bytes) {
    // A string without a buffer has length 0 and still gets its NUL, so it keeps its place among
    // the insertion strings.
    if (bytes != 0) RtlCopyMemory(at, text, bytes);
    at += bytes;
    const WCHAR nul = 0;
    RtlCopyMemory(at, &nul, sizeof nul);
    return at + sizeof nul;
}

PUCHAR Message::AppendAdapterName(PUCHAR at, const EntryLayout& layout) const {
    // Without a name not even an empty string is written, and numberOfStrings leaves it out too;
    // the further strings then start at the first insertion position.
    if (layout.nameRoom == 0) return at;
    const ULONG textBytes = layout.nameRoom - sizeof(WCHAR);
    if (!layout.nameShortened) return AppendString(at, m_adapterName, textBytes);
    // The shortened name ends with the suffix.
    const ULONG suffixBytes = m_nameSuffixLength * sizeof(WCHAR);
    // headBytes is unsigned and would wrap if the suffix did not fit, so such a layout gets the
    // plain start of the name.
    if (textBytes < suffixBytes) return AppendString(at, m_adapterName, textBytes);
    // In the 82-byte example, 60 bytes of the name are followed by the 22 bytes of the suffix.
    const ULONG headBytes = textBytes - suffixBytes;
    RtlCopyMemory(at, m_adapterName, headBytes);
    return AppendString(at + headBytes, m_nameSuffix, suffixBytes);
}

NTSTATUS Message::WriteEvent(ULONG id) { return WriteEventWithStrings(id, 0, nullptr); }

NTSTATUS Message::WriteEventWithStrings(ULONG id, ULONG count, const UNICODE_STRING* strings) {
    PDRIVER_OBJECT driverObject = g_driverGlobals.driverObject;
    if (driverObject == nullptr) {
        QEL_CHECK(driverObject != nullptr);
        return STATUS_INVALID_DEVICE_STATE;
    }
    const EntryLayout layout = PlanEntry(count, strings);
    // The size parameter is a UCHAR, so the cast relies on PlanEntry having held the size to
    // ERROR_LOG_MAXIMUM_SIZE.
    auto packet = static_cast<PIO_ERROR_LOG_PACKET>(
        IoAllocateErrorLogEntry(driverObject, static_cast<UCHAR>(layout.entrySize)));
    if (packet == nullptr) {
        KORVU_TRACE(TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_EVENTLOG, "No error-log entry of %u bytes for event 0x%08X",
                    layout.entrySize, id);
        QEL_CHECK(FALSE);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Counts what the layout writes, not what the caller passed; a higher number would send the
    // reader past the last string.
    const USHORT numberOfStrings = static_cast<USHORT>((layout.nameRoom != 0 ? 1 : 0) + layout.stringCount);
    FillPacketHeader(packet, id, numberOfStrings);
    PUCHAR at = reinterpret_cast<PUCHAR>(packet) + kStringOffset;
    at = AppendAdapterName(at, layout);
    for (ULONG i = 0; i < layout.stringCount; ++i) at = AppendString(at, strings[i].Buffer, layout.stringBytes[i]);
    // The I/O manager takes over the packet and frees it, so it must not be touched afterwards.
    IoWriteErrorLogEntry(packet);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- formatters
BOOLEAN Message::FormatMacAddress(const UCHAR* bytes, ULONG count, WCHAR* out, PULONG capacity) {
    // Three characters per byte cover two digits and either a dash or the final NUL. Six bytes
    // need 18 characters, so 36 bytes of room, and report a length of 34. The 64-bit product
    // cannot wrap for a huge count and slip past the capacity test.
    const ULONG64 units = count != 0 ? 3ull * count : 1;
    if (out == nullptr || capacity == nullptr || (count != 0 && bytes == nullptr) ||
        units * sizeof(WCHAR) > *capacity)
        return FormatterFails(capacity);
    ULONG n = 0;
    for (ULONG i = 0; i < count; ++i) {
        if (i != 0) out[n++] = L'-';
        out[n++] = HexDigit(bytes[i] >> 4);
        out[n++] = HexDigit(bytes[i] & 0xF);
    }
    out[n] = 0;
    *capacity = n * sizeof(WCHAR);
    return TRUE;
}

BOOLEAN Message::FormatHexBytes(const UCHAR* bytes, ULONG count, WCHAR* out, PULONG capacity) {
    // Two digits per byte and one NUL, counted in 64 bits: 0A 1B FF becomes "0A1BFF", needs 14
    // bytes and reports 12.
    const ULONG64 units = 2ull * count + 1;
    if (out == nullptr || capacity == nullptr || (count != 0 && bytes == nullptr) ||
        units * sizeof(WCHAR) > *capacity)
        return FormatterFails(capacity);
    ULONG n = 0;
    for (ULONG i = 0; i < count; ++i) {
        out[n++] = HexDigit(bytes[i] >> 4);
        out[n++] = HexDigit(bytes[i] & 0xF);
    }
    out[n] = 0;
    *capacity = n * sizeof(WCHAR);
    return TRUE;
}

BOOLEAN Message::FormatHex(ULONG64 value, WCHAR* out, PULONG capacity) {
    // Counting starts at one, so 0 is written as "0". 0x1F4 has three digits, without prefix or
    // leading zeros; they are filled in from the right, lowest nibble last in the text.
    ULONG digits = 1;
    for (ULONG64 v = value >> 4; v != 0; v >>= 4) ++digits;
    if (out == nullptr || capacity == nullptr || (digits + 1) * sizeof(WCHAR) > *capacity)
        return FormatterFails(capacity);
    for (ULONG i = 0; i < digits; ++i) out[digits - 1 - i] = HexDigit(static_cast<ULONG>((value >> (4 * i)) & 0xF));
    out[digits] = 0;
    *capacity = digits * sizeof(WCHAR);
    return TRUE;
}

BOOLEAN Message::FormatDecimal(ULONG64 value, WCHAR* out, PULONG capacity) {
    ULONG digits = 1;
    for (ULONG64 v = value / 10; v != 0; v /= 10) ++digits;
    if (out == nullptr || capacity == nullptr || (digits + 1) * sizeof(WCHAR) > *capacity)
        return FormatterFails(capacity);
    // The counted digits are passed as the room, so AppendDecimal never cuts and the slot for the
    // NUL stays free. For 1500 that is four digits, 10 bytes needed and 8 reported.
    ULONG n = AppendDecimal(out, 0, digits, value);
    out[n] = 0;
    *capacity = n * sizeof(WCHAR);
    return TRUE;
}
