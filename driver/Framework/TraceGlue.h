// Software tracing of the driver: start and stop of the trace channels,
// trace tags, level tags, the failed-check trace, a small formatter, the
// row builder for tabular traces and the hex dump.
//
// Every trace line starts with a tag: the adapter tag ("qela[1F]") for code
// that has an adapter, the driver tag ("qela[?]") otherwise, then the level
// tag for the error, warning, information and verbose levels.
#pragma once

#include <ndis.h>
#include <km/iomgr.h>
#include <wpp/wpp_trace.h>

// Flag bits of the trace control block.
#define KORVU_TRACE_FLAG_GENERAL WPP_FLAG(0)  // failed checks, hex dumps, everything not listed below
#define KORVU_TRACE_FLAG_INIT WPP_FLAG(1)     // driver entry, unload, initialisation and halt
#define KORVU_TRACE_FLAG_EVENTLOG WPP_FLAG(2) // the event-log writer
#define KORVU_TRACE_FLAG_ETW WPP_FLAG(3)      // ETW and performance counters

// The size of a trace tag buffer ("%s[%X]" of the driver's name).
constexpr SIZE_T kTraceTagLength = 16;

// Starts software tracing (with the in-flight recorder's default log from
// NDIS 6.50 when it is available) and the ETW provider, and writes the ETW
// "initialised" event. Returns 0.
NTSTATUS TraceInitialize(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
// Writes the ETW "uninitialised" event, ends the ETW provider and stops
// software tracing. Returns 0.
NTSTATUS TraceCleanup();

// "ERR", "WRN", "INF", "VRB" for levels 2 to 5; "" otherwise.
const CHAR* TraceLevelTag(UCHAR level);
// The level tag with a blank after it ("ERR "), or "" for untagged levels.
const CHAR* TraceLevelPrefix(UCHAR level);

// The driver's file name without trailing digits and 'x'/'X' (only when the
// name has at least 5 characters, and never below 3 remaining), written into
// out[kTraceTagLength] as "%s[?]" (suffix NULL) or "%s[%X]" (suffix = number).
VOID FormatTraceTag(const CHAR* fileName, const ULONG* number, CHAR* out);
// The driver tag, formatted on first use and kept for the driver's lifetime.
const CHAR* DriverTagGet();
// The adapter tag "%s[%X]" of the driver's name and the adapter's number.
VOID FormatDriverTag(CHAR* buffer, ULONG number);
// The tag to trace with: the adapter's, or the driver tag when it has none.
const CHAR* TraceAdapterTag(const CHAR* adapterTag);

// The failed-check trace: when tracing is on at level 3 or above with flag
// bit 0, traces the driver tag, the source file, the line and the expression.
// Never stops the caller.
VOID TraceFailedCheck(const CHAR* expression, const CHAR* sourceFile, int line);

// Trace lines, written only when a trace session takes their level and one
// of their flag bits; each carries the trace message GUID of the source file
// it is written in. The format is printf-style (see wpp_trace.h).
#define KORVU_TRACE(level, flags, format, ...)                                                    \
    TraceEvents((level), (flags), "%s %s" format, DriverTagGet(), TraceLevelPrefix((UCHAR)(level)) \
                    __VA_OPT__(, ) __VA_ARGS__)
#define KORVU_TRACE_TAGGED(tag, level, flags, format, ...)                                             \
    TraceEvents((level), (flags), "%s %s" format, TraceAdapterTag(tag), TraceLevelPrefix((UCHAR)(level)) \
                    __VA_OPT__(, ) __VA_ARGS__)

// ---------------------------------------------------------------- formatting
// One argument of TraceFormat.
struct TraceFormatArgument {
    enum Kind : UCHAR { Unsigned, Signed, Text, Pointer } kind;
    ULONG64 value;
    const CHAR* text;
};

inline TraceFormatArgument TraceArgument(unsigned int v) { return {TraceFormatArgument::Unsigned, v, nullptr}; }
inline TraceFormatArgument TraceArgument(unsigned long v) { return {TraceFormatArgument::Unsigned, v, nullptr}; }
inline TraceFormatArgument TraceArgument(unsigned long long v) { return {TraceFormatArgument::Unsigned, v, nullptr}; }
inline TraceFormatArgument TraceArgument(unsigned char v) { return {TraceFormatArgument::Unsigned, v, nullptr}; }
inline TraceFormatArgument TraceArgument(unsigned short v) { return {TraceFormatArgument::Unsigned, v, nullptr}; }
inline TraceFormatArgument TraceArgument(int v) {
    return {TraceFormatArgument::Signed, static_cast<ULONG64>(static_cast<LONG64>(v)), nullptr};
}
inline TraceFormatArgument TraceArgument(long v) {
    return {TraceFormatArgument::Signed, static_cast<ULONG64>(static_cast<LONG64>(v)), nullptr};
}
inline TraceFormatArgument TraceArgument(long long v) {
    return {TraceFormatArgument::Signed, static_cast<ULONG64>(v), nullptr};
}
inline TraceFormatArgument TraceArgument(const CHAR* v) { return {TraceFormatArgument::Text, 0, v}; }
inline TraceFormatArgument TraceArgument(const void* v) {
    return {TraceFormatArgument::Pointer, static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(v)), nullptr};
}

// printf-style formatting of %[-][0][width][length]{d,i,u,x,X,c,s,p} and %%
// (length modifiers are accepted and ignored: the arguments carry their
// values). Writes at most size - 1 characters and a NUL (nothing when size
// is 0); returns the length the whole text has, as snprintf does. A
// conversion without an argument writes nothing.
ULONG TraceFormatArgs(CHAR* buffer, ULONG size, const CHAR* format, const TraceFormatArgument* arguments,
                      ULONG count);

template <class... Args>
ULONG TraceFormat(CHAR* buffer, ULONG size, const CHAR* format, Args... args) {
    const TraceFormatArgument arguments[sizeof...(Args) + 1] = {TraceArgument(args)..., TraceArgument(0u)};
    return TraceFormatArgs(buffer, size, format, arguments, sizeof...(Args));
}

// ---------------------------------------------------------------- tables
// A row builder on the caller's stack: cells of at most maxElementWidth
// characters, at most maxColumns per row, separated by a character (0 for none).
class TraceTextTable {
public:
    static constexpr ULONG kBufferLimit = 1024;

    TraceTextTable(ULONG maxElementWidth, ULONG maxColumns, CHAR separator);

    // Adds one cell; TRUE when the row is full afterwards. A full row takes
    // nothing more and answers FALSE.
    template <class... Args>
    BOOLEAN AddElement(const CHAR* format, Args... args) {
        const TraceFormatArgument arguments[sizeof...(Args) + 1] = {TraceArgument(args)..., TraceArgument(0u)};
        return AddElementArgs(format, arguments, sizeof...(Args));
    }
    BOOLEAN AddElementArgs(const CHAR* format, const TraceFormatArgument* arguments, ULONG count);

    const CHAR* Text() const { return m_row; }
    ULONG ColumnCount() const { return m_columnCount; }
    ULONG CharCount() const { return m_charCount; }
    ULONG MaxCharsInRow() const { return m_maxCharsInRow; }
    BOOLEAN IsEmpty() const { return m_columnCount == 0; }
    VOID Clear();

private:
    ULONG m_maxElementWidth;
    ULONG m_maxCols;
    CHAR m_separator;
    ULONG m_maxCharsInRow;
    ULONG m_bufferLength;
    ULONG m_columnCount;
    ULONG m_charCount;
    CHAR m_row[kBufferLimit + 1];
};

// Hex dumps, written only when tracing is on at `level` with flag bit 0:
// rows of 16 "%02X" cells separated by blanks. TraceHexBytes starts with a
// line naming the label, the buffer's address and its length.
VOID TraceHexBytes(const CHAR* adapterTag, UCHAR level, const CHAR* label, const VOID* data, ULONG length);
VOID TraceFirmwareLogBytes(const CHAR* adapterTag, UCHAR level, const VOID* data, ULONG length);
