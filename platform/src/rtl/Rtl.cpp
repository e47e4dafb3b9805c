// Run-time library routines: memory and string helpers, RtlGetVersion,
// DbgPrint/DbgPrintEx (into the machine's trace sink at level 0).
#include "km/rtl.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "OsVersion.h"
#include "memory/CallChecks.h"
#include "sim/Sinks.h"

namespace {

// Formats in two passes: the first measures without a buffer, the second writes. A null format, an
// empty result or an encoding error gives an empty string.
std::string FormatText(const char* format, va_list args) {
    if (format == nullptr) return {};
    // vsnprintf uses up the list it reads, so the measuring pass takes a copy and args stays fresh
    // for the writing pass.
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return {};
    // One byte more for the terminator vsnprintf writes; the resize below drops it again.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// Strips trailing line ends, so that a message's own newline does not double the one added for
// stderr.
void Print(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!sim::HaveSimulation()) {
        std::fprintf(stderr, "%s\n", text.c_str());
        return;
    }
    sim::CurrentMachine().State<sim::Sinks>().AddTrace(0, 0, std::move(text));
}

}  // namespace

extern "C" {

// A zero length skips the call, so Destination may then be null, which memset does not promise to
// accept. The fill, copy and move routines below do the same.
VOID RtlZeroMemory(PVOID Destination, SIZE_T Length) {
    if (Length != 0) std::memset(Destination, 0, Length);
}

VOID RtlFillMemory(PVOID Destination, SIZE_T Length, UCHAR Fill) {
    if (Length != 0) std::memset(Destination, Fill, Length);
}

// The ranges must not overlap, as for memcpy; RtlMoveMemory handles that case.
VOID RtlCopyMemory(PVOID Destination, const VOID* Source, SIZE_T Length) {
    if (Length != 0) std::memcpy(Destination, Source, Length);
}

VOID RtlMoveMemory(PVOID Destination, const VOID* Source, SIZE_T Length) {
    if (Length != 0) std::memmove(Destination, Source, Length);
}

// Returns the number of equal leading bytes, not an order: 1 2 3 against 1 2 9 gives 2, and equal
// blocks give Length.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    const auto* a = static_cast<const UCHAR*>(Source1);
    const auto* b = static_cast<const UCHAR*>(Source2);
    SIZE_T same = 0;
    while (same < Length && a[same] == b[same]) ++same;
    return same;
}

BOOLEAN RtlEqualMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    return Length == 0 || std::memcmp(Source1, Source2, Length) == 0 ? TRUE : FALSE;
}

// Buffer points at the caller's characters, so the source must outlive the string. "abc" gives
// Length 6 and MaximumLength 8; a null source gives a null Buffer and zeros.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    // The longest counted string: 0xFFFC bytes and its terminator.
    constexpr std::size_t kMaxChars = 0xFFFC / sizeof(WCHAR);
    std::size_t chars = 0;
    if (SourceString != nullptr)
        while (chars <= kMaxChars && SourceString[chars] != 0) ++chars;
    // A longer source is cut to 32766 characters. With 32767, MaximumLength would be 0x10000,
    // which wraps to 0 in a USHORT.
    if (chars > kMaxChars) chars = kMaxChars;
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    DestinationString->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
    DestinationString->MaximumLength = SourceString == nullptr ? 0 : static_cast<USHORT>((chars + 1) * sizeof(WCHAR));
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString) {
    // Leaves room for the terminator: 0xFFFE characters make MaximumLength 0xFFFF, the largest
    // USHORT.
    constexpr std::size_t kMaxChars = 0xFFFE;
    std::size_t chars = 0;
    if (SourceString != nullptr)
        while (chars <= kMaxChars && SourceString[chars] != 0) ++chars;
    if (chars > kMaxChars) chars = kMaxChars;
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    DestinationString->Length = static_cast<USHORT>(chars);
    DestinationString->MaximumLength = SourceString == nullptr ? 0 : static_cast<USHORT>(chars + 1);
}

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation) {
    sim::CheckIrql("RtlGetVersion", sim::kPassiveLevel);
    if (lpVersionInformation == nullptr) return STATUS_INVALID_PARAMETER;
    // The caller sets the size beforehand to tell which of the two structures it passes; any other
    // value is refused before anything is written.
    const ULONG size = lpVersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(RTL_OSVERSIONINFOW) && size != sizeof(RTL_OSVERSIONINFOEXW)) return STATUS_INVALID_PARAMETER;
    const auto& os = sim::CurrentMachine().State<sim::OsVersion>();
    lpVersionInformation->dwMajorVersion = os.major;
    lpVersionInformation->dwMinorVersion = os.minor;
    lpVersionInformation->dwBuildNumber = os.build;
    lpVersionInformation->dwPlatformId = os.platformId;
    const std::size_t capacity = RTL_NUMBER_OF(lpVersionInformation->szCSDVersion);
    std::size_t i = 0;
    // Stops one short of the array, so a long text is cut and the zero fill after it leaves a
    // terminator.
    for (; i + 1 < capacity && i < os.servicePack.size(); ++i)
        lpVersionInformation->szCSDVersion[i] = static_cast<UCHAR>(os.servicePack[i]);
    for (; i < capacity; ++i) lpVersionInformation->szCSDVersion[i] = 0;
    // Only the larger structure has these fields; writing them for the smaller size would run past
    // it.
    if (size == sizeof(RTL_OSVERSIONINFOEXW)) {
        auto* ex = reinterpret_cast<PRTL_OSVERSIONINFOEXW>(lpVersionInformation);
        ex->wServicePackMajor = os.servicePackMajor;
        ex->wServicePackMinor = os.servicePackMinor;
        ex->wSuiteMask = os.suiteMask;
        ex->wProductType = os.productType;
        ex->wReserved = 0;
    }
    return STATUS_SUCCESS;
}

ULONG DbgPrint(PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    std::string text = FormatText(Format, args);
    va_end(args);
    Print(std::move(text));
    return STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    std::string text = FormatText(Format, args);
    va_end(args);
    Print(std::move(text));
    return STATUS_SUCCESS;
}

}  // extern "C"
