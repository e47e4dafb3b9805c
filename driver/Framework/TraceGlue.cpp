/*
 * Turns trace requests into software-trace lines and brackets the driver's life with the start and
 * stop of its trace channels. One small printf-style formatter does the text work: the tags are
 * built with it, and so are the cells of TraceTextTable, from which the hex dumps assemble their
 * rows. TraceInitialize has to run first, because it keeps the driver object that TraceCleanup
 * hands back to WPP. The driver tag is shared by the whole driver and is formatted on first use;
 * the formatter and the row builder otherwise work on buffers of their caller.
 */
#include "TraceGlue.h"

#include "DriverGlobals.h"
#include "EtwProvider.h"
#include "Trace.h"

namespace {

// The driver's file name, the base of every trace tag.
constexpr const CHAR kDriverFileName[] = "qela";

// The driver tag, formatted once. The flag is not interlocked: two first
// callers format the same text into the same buffer.
BOOLEAN g_driverTagFormatted;
CHAR g_driverTag[kTraceTagLength];

// Set by TraceInitialize and needed again by WPP_CLEANUP; NULL outside that span.
PDRIVER_OBJECT g_traceDriverObject;

BOOLEAN IsTagTrailer(CHAR c) { return (c >= '0' && c <= '9') || c == 'x' || c == 'X'; }

// The length without the NUL; a NULL text counts as empty.
ULONG TextLength(const CHAR* text) {
    ULONG n = 0;
    if (text != nullptr)
        while (text[n] != 0) ++n;
    return n;
}

// Output into a bounded buffer that still counts what did not fit.
struct FormatSink {
    CHAR* buffer;
    ULONG size;
    ULONG length;

    // length counts the characters that did not fit too, so the caller learns the full size. The
    // size test comes first because size - 1 would wrap to a huge bound for a size of 0.
    VOID Put(CHAR c) {
        if (size != 0 && length < size - 1) buffer[length] = c;
        ++length;
    }
    // With size 4 and the text "abcdef", "abc" is stored, the NUL lands at index 3 and length is
    // 6.
    VOID Finish() {
        if (size == 0) return;
        buffer[length < size - 1 ? length : size - 1] = 0;
    }
};

// The order is blanks, sign, zeros, digits, trailing blanks. For -42 in width 6 that gives "
// -42", with zeroPad "-00042" and with left "-42   "; left wins over zeroPad.
VOID PutPadded(FormatSink& sink, const CHAR* digits, ULONG count, ULONG width, BOOLEAN zeroPad, BOOLEAN left,
               BOOLEAN negative) {
    ULONG total = count + (negative ? 1 : 0);
    ULONG pad = width > total ? width - total : 0;
    if (!left && !zeroPad)
        for (ULONG i = 0; i < pad; ++i) sink.Put(' ');
    if (negative) sink.Put('-');
    if (!left && zeroPad)
        for (ULONG i = 0; i < pad; ++i) sink.Put('0');
    for (ULONG i = 0; i < count; ++i) sink.Put(digits[i]);
    if (left)
        for (ULONG i = 0; i < pad; ++i) sink.Put(' ');
}

// Writes the digits without a NUL and returns their count. The remainders come out lowest digit
// first and are then reversed; the do loop makes 0 yield one digit. 24 places are enough, as a
// 64-bit value has at most 20 decimal digits.
ULONG ToDigits(ULONG64 value, ULONG base, BOOLEAN upper, CHAR* out) {
    CHAR reversed[24];
    ULONG n = 0;
    const CHAR* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        reversed[n++] = set[value % base];
        value /= base;
    } while (value != 0);
    for (ULONG i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
    return n;
}

}  // namespace

// ---------------------------------------------------------------- tags
const CHAR* TraceLevelTag(UCHAR level) {
    switch (level) {
        case 2:
            return "ERR";
        case 3:
            return "WRN";
        case 4:
            return "INF";
        case 5:
            return "VRB";
        default:
            return "";
    }
}

const CHAR* TraceLevelPrefix(UCHAR level) {
    switch (level) {
        case 2:
            return "ERR ";
        case 3:
            return "WRN ";
        case 4:
            return "INF ";
        case 5:
            return "VRB ";
        default:
            return "";
    }
}

VOID FormatTraceTag(const CHAR* fileName, const ULONG* number, CHAR* out) {
    CHAR name[40] = {};
    ULONG length = 0;
    if (fileName != nullptr)
        while (fileName[length] != 0 && length < sizeof name - 1) {
            name[length] = fileName[length];
            ++length;
        }
    // For example "qel5x64" loses "4", "6", "x" and "5" and stops at "qel". A four-letter name
    // such as "qela" does not enter the loop.
    if (length >= 5)
        while (length > 3 && IsTagTrailer(name[length - 1])) name[--length] = 0;
    if (number == nullptr)
        TraceFormat(out, kTraceTagLength, "%s[?]", static_cast<const CHAR*>(name));
    else
        TraceFormat(out, kTraceTagLength, "%s[%X]", static_cast<const CHAR*>(name), *number);
}

const CHAR* DriverTagGet() {
    if (!g_driverTagFormatted) {
        FormatTraceTag(kDriverFileName, nullptr, g_driverTag);
        g_driverTagFormatted = TRUE;
    }
    return g_driverTag;
}

VOID FormatDriverTag(CHAR* buffer, ULONG number) { FormatTraceTag(kDriverFileName, &number, buffer); }

// An empty adapter tag counts as none, so lines traced before the tag is formatted still start
// with a tag.
const CHAR* TraceAdapterTag(const CHAR* adapterTag) {
    return (adapterTag != nullptr && adapterTag[0] != 0) ? adapterTag : DriverTagGet();
}

// ---------------------------------------------------------------- start and stop
NTSTATUS TraceInitialize(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    g_traceDriverObject = driverObject;
    // Tracing starts before the recorder is configured, because a failure there is itself reported
    // with a trace line. That failure does not stop the start of the driver.
    WPP_INIT_TRACING(driverObject, registryPath);
    if (NdisGetVersion() >= kNdisVersion650 && WppRecorderIsDefaultLogAvailable()) {
        RECORDER_CONFIGURE_PARAMS params;
        RECORDER_CONFIGURE_PARAMS_INIT(&params);
        params.CreateDefaultLog = TRUE;
        NTSTATUS status = WppRecorderConfigure(&params);
        if (!NT_SUCCESS(status))
            KORVU_TRACE(TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_INIT, "WppRecorderConfigure failed 0x%08X", status);
    }
    EtwProviderRegister();
    if (EtwProviderEventEnabled(kEtwEventTraceEtwInitialized))
        EtwWriteAdapterEvent(kEtwEventTraceEtwInitialized, kEtwNoAdapterIndex);
    return STATUS_SUCCESS;
}

NTSTATUS TraceCleanup() {
    // The event is written while the provider is still registered; after EtwProviderUnregister it
    // could not be delivered.
    if (EtwProviderEventEnabled(kEtwEventTraceEtwUninitialized))
        EtwWriteAdapterEvent(kEtwEventTraceEtwUninitialized, kEtwNoAdapterIndex);
    EtwProviderUnregister();
    WPP_CLEANUP(g_traceDriverObject);
    g_traceDriverObject = nullptr;
    return STATUS_SUCCESS;
}

VOID TraceFailedCheck(const CHAR* expression, const CHAR* sourceFile, int line) {
    // Tested first, so that a failed check costs little while nobody is tracing. The GUID below is
    // that of this source file, which is why the place of the check travels as text.
    if (!WPP_LEVEL_FLAGS_ENABLED(TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL)) return;
    WppTraceFileMessage(TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL, WPP_THIS_FILE_GUID,
                        "%s WRN Check failed: %s(%d): %s", DriverTagGet(), sourceFile != nullptr ? sourceFile : "?",
                        line, expression != nullptr ? expression : "?");
}

// ---------------------------------------------------------------- formatting
ULONG TraceFormatArgs(CHAR* buffer, ULONG size, const CHAR* format, const TraceFormatArgument* arguments,
                      ULONG count) {
    FormatSink sink{buffer, size, 0};
    ULONG next = 0;
    for (const CHAR* p = format != nullptr ? format : ""; *p != 0; ++p) {
        if (*p != '%') {
            sink.Put(*p);
            continue;
        }
        // Steps over the percent sign. If the format ends here, p is on the NUL and the test after
        // the length modifiers leaves the loop.
        ++p;
        if (*p == '%') {
            sink.Put('%');
            continue;
        }
        BOOLEAN left = FALSE;
        BOOLEAN zeroPad = FALSE;
        // Flags come before the width, so the 0 of "%08X" sets zeroPad and the 8 is left for the
        // width.
        for (; *p == '-' || *p == '0'; ++p) {
            if (*p == '-') left = TRUE;
            if (*p == '0') zeroPad = TRUE;
        }
        ULONG width = 0;
        for (; *p >= '0' && *p <= '9'; ++p) width = width * 10 + static_cast<ULONG>(*p - '0');
        while (*p == 'l' || *p == 'h' || *p == 'z' || *p == 'I' || *p == '6' || *p == '4') ++p;
        // A conversion cut short by the end of the format. Going on would let the loop's ++p step
        // past the NUL.
        if (*p == 0) break;
        if (next >= count) continue;  // no argument for this conversion
        const TraceFormatArgument& a = arguments[next++];
        CHAR digits[24];
        switch (*p) {
            case 'd':
            case 'i': {
                BOOLEAN negative = a.kind == TraceFormatArgument::Signed && static_cast<LONG64>(a.value) < 0;
                // The unsigned subtraction gives the magnitude even of the smallest 64-bit value,
                // which has no positive signed counterpart.
                ULONG64 magnitude = negative ? 0 - a.value : a.value;
                ULONG n = ToDigits(magnitude, 10, FALSE, digits);
                PutPadded(sink, digits, n, width, zeroPad, left, negative);
                break;
            }
            case 'u':
                PutPadded(sink, digits, ToDigits(a.value, 10, FALSE, digits), width, zeroPad, left, FALSE);
                break;
            case 'x':
            case 'X': {
                // TraceArgument widens signed values to 64 bits, so an int of -1 arrives here with
                // all 64 bits set and prints as "ffffffff".
                ULONG64 v = a.value;
                // A negative 32-bit value prints as its 32 bits, as the C library does.
                if (a.kind == TraceFormatArgument::Signed && static_cast<LONG64>(v) < 0 &&
                    static_cast<LONG64>(v) >= -0x80000000LL)
                    v &= 0xFFFFFFFFull;
                PutPadded(sink, digits, ToDigits(v, 16, *p == 'X', digits), width, zeroPad, left, FALSE);
                break;
            }
            // Needs at most 18 of the 24 places: the prefix and 16 digits. Leading zeros are not
            // written, so 0x1000 prints as "0x1000".
            case 'p': {
                digits[0] = '0';
                digits[1] = 'x';
                ULONG n = ToDigits(a.value, 16, FALSE, digits + 2);
                PutPadded(sink, digits, n + 2, width, FALSE, left, FALSE);
                break;
            }
            case 'c':
                digits[0] = static_cast<CHAR>(a.value);
                PutPadded(sink, digits, 1, width, FALSE, left, FALSE);
                break;
            case 's': {
                // An argument of another kind prints "(null)"; its value is not followed as a
                // pointer.
                const CHAR* text = a.kind == TraceFormatArgument::Text && a.text != nullptr ? a.text : "(null)";
                PutPadded(sink, text, TextLength(text), width, FALSE, left, FALSE);
                break;
            }
            // An unknown conversion writes nothing but has used up its argument.
            default:
                break;
        }
    }
    sink.Finish();
    return sink.length;
}

// ---------------------------------------------------------------- tables
TraceTextTable::TraceTextTable(ULONG maxElementWidth, ULONG maxColumns, CHAR separator)
    : m_maxElementWidth(maxElementWidth),
      m_maxCols(maxColumns),
      m_separator(separator),
      m_maxCharsInRow(0),
      m_bufferLength(0),
      m_columnCount(0),
      m_charCount(0),
      m_row{} {
    // For the hex dump (2, 16, blank) cells is 32, the row 32 + 15 = 47 characters and the buffer
    // length 2 + 47 + 1 = 50. The last step keeps a place for the NUL when the buffer limit cuts
    // the row short.
    ULONG cells = maxColumns * maxElementWidth;
    m_maxCharsInRow = (separator != 0 && maxColumns > 0) ? cells + (maxColumns - 1) : cells;
    ULONG length = maxElementWidth + m_maxCharsInRow + 1;
    m_bufferLength = length < kBufferLimit ? length : kBufferLimit;
    if (m_maxCharsInRow > m_bufferLength - 1) m_maxCharsInRow = m_bufferLength - 1;
}

VOID TraceTextTable::Clear() {
    m_columnCount = 0;
    m_charCount = 0;
    m_row[0] = 0;
}

BOOLEAN TraceTextTable::AddElementArgs(const CHAR* format, const TraceFormatArgument* arguments, ULONG count) {
    if (m_columnCount >= m_maxCols || m_charCount >= m_maxCharsInRow) return FALSE;
    // The separator goes in front of every cell but the first, so a row does not end with one.
    if (m_columnCount > 0 && m_separator != 0) {
        m_row[m_charCount++] = m_separator;
        m_row[m_charCount] = 0;
    }
    // On entry m_charCount is below m_maxCharsInRow, itself at most m_bufferLength - 1, so at
    // least one place is left even after the separator.
    const ULONG room = m_bufferLength - m_charCount;
    ULONG elementCharCount = TraceFormatArgs(m_row + m_charCount, room, format, arguments, count);
    // The formatter returns the untruncated length. With room 3 and a text of 5 characters only 2
    // were stored, and m_charCount must advance by 2 to stay on the NUL.
    ULONG written = elementCharCount < room ? elementCharCount : (room > 0 ? room - 1 : 0);
    m_charCount += written;
    m_columnCount++;
    QEL_CHECK(m_columnCount <= m_maxCols);
    // A cell that is too wide is reported, yet it stays in the row as far as it fitted.
    QEL_CHECK(elementCharCount <= m_maxElementWidth);
    QEL_CHECK(m_charCount <= m_maxCharsInRow);
    return (m_columnCount >= m_maxCols || m_charCount >= m_maxCharsInRow) ? TRUE : FALSE;
}

// ---------------------------------------------------------------- hex dumps
namespace {

// 20 bytes give a row of 16 and a row of 4. AddElement answers TRUE with the 16th cell, which is
// when the row is written and cleared. NULL data gives no rows.
VOID TraceRows(const CHAR* tag, UCHAR level, const VOID* data, ULONG length) {
    const UCHAR* bytes = static_cast<const UCHAR*>(data);
    TraceTextTable table(2, 16, ' ');
    for (ULONG i = 0; i < length && bytes != nullptr; ++i) {
        if (table.AddElement("%02X", static_cast<unsigned int>(bytes[i]))) {
            WppTraceFileMessage(level, KORVU_TRACE_FLAG_GENERAL, WPP_THIS_FILE_GUID, "%s %s%s", tag,
                                TraceLevelPrefix(level), table.Text());
            table.Clear();
        }
    }
    // The unfinished last row. After exactly 16 or 32 bytes the table is empty and no blank line
    // follows.
    if (!table.IsEmpty())
        WppTraceFileMessage(level, KORVU_TRACE_FLAG_GENERAL, WPP_THIS_FILE_GUID, "%s %s%s", tag,
                            TraceLevelPrefix(level), table.Text());
}

}  // namespace

VOID TraceHexBytes(const CHAR* adapterTag, UCHAR level, const CHAR* label, const VOID* data, ULONG length) {
    if (!WPP_LEVEL_FLAGS_ENABLED(level, KORVU_TRACE_FLAG_GENERAL)) return;
    const CHAR* tag = TraceAdapterTag(adapterTag);
    WppTraceFileMessage(level, KORVU_TRACE_FLAG_GENERAL, WPP_THIS_FILE_GUID, "%s %s%s: address %p, length %u", tag,
                        TraceLevelPrefix(level), label != nullptr ? label : "", data, length);
    TraceRows(tag, level, data, length);
}

// The same rows as TraceHexBytes, without the line that names the buffer.
VOID TraceFirmwareLogBytes(const CHAR* adapterTag, UCHAR level, const VOID* data, ULONG length) {
    if (!WPP_LEVEL_FLAGS_ENABLED(level, KORVU_TRACE_FLAG_GENERAL)) return;
    TraceRows(TraceAdapterTag(adapterTag), level, data, length);
}
