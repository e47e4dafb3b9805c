// The adapter's event-log writer. A message is written by its id (severity in
// the top bits, facility 4, code in the low 16 bits) as an error-log entry
// whose first insertion string is the adapter's name ("%2" in the message
// texts; the event log fills in "%1" itself), followed by the raiser's
// further strings ("%3", "%4", ...). The "LogLinkStateEvent" value silences
// classes of link and start/stop messages. An entry never exceeds
// ERROR_LOG_MAXIMUM_SIZE bytes: a long name is shortened and ends with the
// adapter's PCI location ("... [bus,device,function]"), and further strings
// that would not fit are shortened or left out.
//
// One Message per adapter, built in the adapter's class pool; it keeps no
// mutable state once the adapter is initialised, so messages may be raised
// from any IRQL up to DISPATCH_LEVEL without a lock.
#pragma once

#include <ndis.h>
#include <km/iomgr.h>

#include "ConfigurationEnvironment.h"
#include "RegKeyValue.h"

class Message {
public:
    static constexpr ULONG kMaxNameBytes = 102;
    static constexpr ULONG kMaxSuffixChars = 50;
    // The packet header (48 bytes, strings start there) and its dump-data word.
    static constexpr ULONG kStringOffset = 48;
    static constexpr ULONG kEntryFixedBytes = 52;
    // Room for the name and the further strings when the entry must be shortened.
    static constexpr ULONG kShortenedRoom = 186;
    static constexpr ULONG kDefaultEventFilter = 0xFFFFFFFF;

    // Classes of the "LogLinkStateEvent" value.
    static constexpr ULONG kFilterLinkUp = 0x1;
    static constexpr ULONG kFilterLinkDown = 0x2;
    static constexpr ULONG kFilterDuplexMismatch = 0x10;
    static constexpr ULONG kFilterStartStop = 0x40;

    // The adapter's miniport handle (messages are written only once it has
    // one) and its PCI location, which becomes the name suffix.
    Message(NDIS_HANDLE miniportAdapterHandle, ULONG busNumber, ULONG deviceNumber, ULONG functionNumber);

    // At initialisation, with the adapter's configuration open: the name is
    // the string keyword "OriginalName" when it is present and not empty,
    // else the adapter's instance name from NDIS; the first kMaxNameBytes
    // bytes are kept. With neither the name stays empty and messages are
    // written without it. PASSIVE_LEVEL.
    VOID ReadAdapterName(NDIS_HANDLE configurationHandle);
    // Reads "LogLinkStateEvent" (any 32-bit value, kDefaultEventFilter when
    // absent) with the adapter's trace name. PASSIVE_LEVEL.
    VOID ReadEventFilter(const ConfigurationEnvironment* adapter, NDIS_HANDLE configurationHandle);
    // The "LogLinkStateEvent" holder: how the value was obtained, what was
    // read and what is used.
    const RegKeyValueU32& GetEventFilterValue() const { return m_logLinkStateEvent; }

    // The adapter's name as initialisation found it ("OriginalName" or the
    // adapter instance name); at most kMaxNameBytes bytes are kept.
    VOID SetAdapterName(PCUNICODE_STRING name);
    // The current "LogLinkStateEvent" value.
    VOID SetEventFilter(ULONG logLinkStateEvent);
    VOID SetMiniportAdapterHandle(NDIS_HANDLE miniportAdapterHandle);

    // Writes the message with the adapter name as its only insertion string.
    VOID LogEvent(ULONG id);
    // Writes the message with the adapter name and then `count` strings.
    VOID LogEventWithStrings(ULONG id, ULONG count, const UNICODE_STRING* strings);
    // FALSE when the "LogLinkStateEvent" value silences the id.
    BOOLEAN IsEventEnabled(ULONG id) const;

    // Builds and writes one entry; STATUS_INSUFFICIENT_RESOURCES when no entry
    // is available. Neither checks the handle, the id nor the filter.
    NTSTATUS WriteEvent(ULONG id);
    NTSTATUS WriteEventWithStrings(ULONG id, ULONG count, const UNICODE_STRING* strings);

    // The adapter name (not NUL-terminated) and its length in bytes.
    const WCHAR* GetAdapterNameBuffer() const { return m_adapterName; }
    USHORT GetAdapterNameLength() const { return m_adapterNameLength; }
    // The name suffix and its length in characters.
    const WCHAR* GetNameSuffix() const { return m_nameSuffix; }
    ULONG GetNameSuffixLength() const { return m_nameSuffixLength; }

    // Insertion-string formatters: `capacity` is the room of `out` in bytes;
    // on success it receives the text's length in bytes (without the NUL);
    // on failure (no room) a failed check is reported, the length is 0 and
    // the answer is FALSE.
    static BOOLEAN FormatMacAddress(const UCHAR* bytes, ULONG count, WCHAR* out, PULONG capacity);
    static BOOLEAN FormatHexBytes(const UCHAR* bytes, ULONG count, WCHAR* out, PULONG capacity);
    static BOOLEAN FormatHex(ULONG64 value, WCHAR* out, PULONG capacity);
    static BOOLEAN FormatDecimal(ULONG64 value, WCHAR* out, PULONG capacity);

    // How an entry is laid out: the name's room (text and NUL, 0 without a
    // name), which further strings are written and with how many bytes of
    // text, and the entry's size.
    struct EntryLayout {
        static constexpr ULONG kMaxStrings = 16;
        ULONG nameRoom;
        BOOLEAN nameShortened;
        ULONG stringCount;                 // further strings written
        ULONG stringBytes[kMaxStrings];    // text bytes of each, without the NUL
        ULONG entrySize;
    };
    EntryLayout PlanEntry(ULONG count, const UNICODE_STRING* strings) const;

private:
    VOID FillPacketHeader(PIO_ERROR_LOG_PACKET packet, ULONG id, USHORT numberOfStrings) const;
    PUCHAR AppendAdapterName(PUCHAR at, const EntryLayout& layout) const;
    static PUCHAR AppendString(PUCHAR at, const WCHAR* text, ULONG bytes);

    NDIS_HANDLE m_miniportAdapterHandle;
    RegKeyValueU32 m_logLinkStateEvent;  // "LogLinkStateEvent"
    WCHAR m_nameSuffix[kMaxSuffixChars];
    ULONG m_nameSuffixLength;
    WCHAR m_adapterName[kMaxNameBytes / sizeof(WCHAR)];
    USHORT m_adapterNameLength;
};
