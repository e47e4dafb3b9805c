// Software tracing into the machine's trace sink.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "sim/Sinks.h"
#include "trace/TraceState.h"
#include "wpp/wpp_trace.h"

namespace sim {

// Formats driver trace messages and records them in both WppState and the machine's trace sink. A
// message call walks its format string, pulling one argument at a time and converting UTF-16
// strings to UTF-8, then hands the finished text to Write. The start and cleanup calls, the level
// and flag check and the recorder settings share the same WppState. Message calls don't consult
// that check themselves, so filtering depends on the caller asking WppTraceEnabled first. Without
// a running simulation, these entry points do nothing or return a negative answer.
std::string TraceTextFromUtf16(const WCHAR* text, std::size_t units) {
    std::string out;
    if (text == nullptr) return out;
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Each half carries 10 bits. For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
            // The extra step of i then skips the low half, which would otherwise be taken as
            // unpaired.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        // The code point's size picks one to four UTF-8 bytes: a lead byte, then 6 bits in each
        // following byte. U+00E9 becomes C3 A9, and the replacement U+FFFD becomes EF BF BD.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

namespace {

WppState* CurrentWpp() {
    if (!HaveSimulation()) return nullptr;
    return &CurrentMachine().State<WppState>();
}

std::size_t WideLength(const WCHAR* text) {
    std::size_t n = 0;
    if (text != nullptr)
        while (text[n] != 0) ++n;
    return n;
}

// The directive must hold exactly one conversion, and T must be the type that conversion expects,
// since snprintf can't check either at run time.
template <class T>
void AppendOne(std::string& out, const std::string& directive, T value) {
    char buffer[128];
    int n = std::snprintf(buffer, sizeof buffer, directive.c_str(), value);
    if (n < 0) return;
    // snprintf returns the full length without the terminator, so up to 127 characters fit in the
    // buffer. From 128 on, the text was cut and is formatted again into a string of the right
    // size.
    if (static_cast<std::size_t>(n) < sizeof buffer) {
        out.append(buffer, static_cast<std::size_t>(n));
        return;
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), directive.c_str(), value);
    out.append(big.data(), static_cast<std::size_t>(n));
}

// printf with one argument at a time, so that the UTF-16 conversions can be
// handled here and every other conversion goes to the C library.
std::string Format(const char* format, va_list args) {
    std::string out;
    if (format == nullptr) return out;
    const char* p = format;
    while (*p != 0) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            p += 2;
            continue;
        }
        // Takes a zero-terminated wide string. The w forms are matched only directly after the
        // percent sign, so they carry no width or precision.
        if (p[1] == 'w' && (p[2] == 's' || p[2] == 'S')) {
            const WCHAR* text = va_arg(args, const WCHAR*);
            out += text == nullptr ? std::string("(null)") : TraceTextFromUtf16(text, WideLength(text));
            p += 3;
            continue;
        }
        // Takes a pointer to a counted string, so the text needs no terminator and its byte Length
        // is halved to get units.
        if (p[1] == 'w' && p[2] == 'Z') {
            const UNICODE_STRING* text = va_arg(args, const UNICODE_STRING*);
            if (text == nullptr || text->Buffer == nullptr)
                out += "(null)";
            else
                out += TraceTextFromUtf16(text->Buffer, text->Length / sizeof(WCHAR));
            p += 3;
            continue;
        }
        // The directive is rebuilt piece by piece because its length prefix may have to change
        // before the C library sees it.
        std::string directive = "%";
        ++p;
        while (*p != 0 && std::string_view("-+ #0").find(*p) != std::string_view::npos) directive += *p++;
        // A star takes its own argument, ahead of the value, and is written out as digits because
        // AppendOne passes a single value. "%*d" with 5 and 42 becomes "%5d"; a negative width
        // yields a minus sign, which left-justifies just as C does.
        if (*p == '*') {
            directive += std::to_string(va_arg(args, int));
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') directive += *p++;
        }
        if (*p == '.') {
            directive += *p++;
            if (*p == '*') {
                directive += std::to_string(va_arg(args, int));
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') directive += *p++;
            }
        }
        // Lengths as the driver's 64-bit data model has them: long is 32 bits,
        // ll, I64, z, j and t are 64 bits.
        std::string length;
        while (*p != 0 && std::string_view("hlLqjzt").find(*p) != std::string_view::npos) length += *p++;
        // I64 is the Windows spelling and is rewritten for the C library, so "%I64x" is passed on
        // as "%llx".
        if (*p == 'I' && p[1] == '6' && p[2] == '4') {
            length = "ll";
            p += 3;
        }
        // A single l is not wide and is dropped from the directive: "%lu" becomes "%u" and reads
        // 32 bits. Passing it through would go wrong on a host whose long has 64 bits.
        const bool wide = length == "ll" || length == "L" || length == "q" || length == "j" || length == "z" ||
                          length == "t";
        char conversion = *p;
        // The format ended inside a directive; the unfinished part is dropped, so "abc%5" gives
        // "abc".
        if (conversion == 0) break;
        ++p;
        if (wide)
            directive += "ll";
        else if (length == "h" || length == "hh")
            directive += length;
        directive += conversion;
        switch (conversion) {
            case 'd':
            // The type read must match the width the caller passed, or later arguments are misread
            // too. Values for h and hh arrive promoted to int, and the kept prefix makes the
            // library narrow them.
            case 'i':
                if (wide)
                    AppendOne(out, directive, va_arg(args, long long));
                else
                    AppendOne(out, directive, va_arg(args, int));
                break;
            case 'u':
            case 'x':
            case 'X':
            case 'o':
                if (wide)
                    AppendOne(out, directive, va_arg(args, unsigned long long));
                else
                    AppendOne(out, directive, va_arg(args, unsigned int));
                break;
            case 'c':
                AppendOne(out, directive, va_arg(args, int));
                break;
            case 's': {
                const char* text = va_arg(args, const char*);
                // The null text goes through the directive as well, so a width still applies:
                // "%8s" pads it with two spaces.
                AppendOne(out, directive, text == nullptr ? "(null)" : text);
                break;
            }
            case 'p':
                AppendOne(out, directive, va_arg(args, void*));
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
                // A float passed through variable arguments arrives as a double, so one type
                // serves these conversions.
                AppendOne(out, directive, va_arg(args, double));
                break;
            default:
                out += directive;  // unknown: kept as written, no argument taken
                break;
        }
    }
    return out;
}

// One line into the control block's record and the machine's trace sink.
void Write(UCHAR level, ULONG flags, LPCGUID messageGuid, std::string text) {
    // Callers check HaveSimulation first, as a machine is needed from here on.
    Machine& machine = CurrentMachine();
    WppState::Line line{};
    if (messageGuid != nullptr) line.messageGuid = *messageGuid;
    line.level = level;
    line.flags = flags;
    // Copied rather than moved, because the same text goes on to the sink below.
    line.text = text;
    machine.State<WppState>().lines.push_back(std::move(line));
    machine.State<Sinks>().AddTrace(level, flags, std::move(text));
}

}  // namespace
}  // namespace sim

extern "C" {

VOID WppInitTracing(PVOID DriverObject, PCUNICODE_STRING RegistryPath) {
    sim::WppState* wpp = sim::CurrentWpp();
    if (wpp == nullptr) return;
    wpp->started = true;
    // Counts repeated starts as well. The session's level and flags are left as the host set them.
    wpp->starts++;
    wpp->driverObject = DriverObject;
}

VOID WppCleanupTracing(PVOID DriverObject) {
    sim::WppState* wpp = sim::CurrentWpp();
    if (wpp == nullptr) return;
    // A cleanup without a start is reported but still carried out and counted. Lines already
    // recorded are kept.
    if (!wpp->started) sim::Report(sim::Rule::Other, "WppCleanupTracing", "tracing was not started");
    wpp->started = false;
    wpp->cleanups++;
    wpp->driverObject = nullptr;
}

BOOLEAN WppTraceEnabled(UCHAR Level, ULONG Flags) {
    sim::WppState* wpp = sim::CurrentWpp();
    if (wpp == nullptr || !wpp->started) return FALSE;
    // The test for level 0 is needed because a Level of 0 would otherwise pass the comparison.
    // With session level 4 and flags 0x1, Level 3 with Flags 0x3 passes, Level 5 does not, and
    // Flags 0 matches nothing.
    return (wpp->level != 0 && Level <= wpp->level && (wpp->flags & Flags) != 0) ? TRUE : FALSE;
}

VOID WppTraceMessage(UCHAR Level, ULONG Flags, PCSTR Format, ...) {
    if (!sim::HaveSimulation()) return;
    va_list args;
    va_start(args, Format);
    std::string text = sim::Format(Format, args);
    va_end(args);
    // No message GUID is given, so the recorded line keeps the zeroed one.
    sim::Write(Level, Flags, nullptr, std::move(text));
}

VOID WppTraceFileMessage(UCHAR Level, ULONG Flags, LPCGUID MessageGuid, PCSTR Format, ...) {
    if (!sim::HaveSimulation()) return;
    va_list args;
    va_start(args, Format);
    std::string text = sim::Format(Format, args);
    va_end(args);
    sim::Write(Level, Flags, MessageGuid, std::move(text));
}

BOOLEAN WppRecorderIsDefaultLogAvailable(VOID) {
    sim::WppState* wpp = sim::CurrentWpp();
    return (wpp != nullptr && wpp->defaultLogAvailable) ? TRUE : FALSE;
}

NTSTATUS WppRecorderConfigure(PRECORDER_CONFIGURE_PARAMS ConfigureParams) {
    sim::WppState* wpp = sim::CurrentWpp();
    if (wpp == nullptr) return STATUS_UNSUCCESSFUL;
    // Size must match the structure exactly. The checks all come before the first assignment, so a
    // refused call leaves the recorder settings unchanged.
    if (ConfigureParams == nullptr || ConfigureParams->Size != sizeof(RECORDER_CONFIGURE_PARAMS))
        return STATUS_INVALID_PARAMETER;
    if (!wpp->defaultLogAvailable) return STATUS_NOT_SUPPORTED;
    wpp->recorderConfigured = true;
    wpp->createDefaultLog = ConfigureParams->CreateDefaultLog != FALSE;
    return STATUS_SUCCESS;
}

}  // extern "C"
