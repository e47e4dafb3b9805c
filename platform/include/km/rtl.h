// Run-time library: memory and string helpers, the system version, debug output.
#pragma once

#include "../ntdef.h"
#include "../ntstatus.h"

#ifndef RTL_SIZEOF_THROUGH_FIELD
// Counts from the start of the type to the end of the field and leaves out padding after it. For
// RTL_OSVERSIONINFOW through dwBuildNumber that is offset 12 plus 4, so 16.
#define RTL_SIZEOF_THROUGH_FIELD(type, field) (FIELD_OFFSET(type, field) + RTL_FIELD_SIZE(type, field))
#endif
#ifndef RTL_CONTAINS_FIELD
// Compares end addresses without reading the field, so it can be asked of a record that is too
// short to hold it. With Size 276, wServicePackMajor ends at byte 278 and the answer is false;
// with 284 it is true.
#define RTL_CONTAINS_FIELD(Struct, Size, Field) \
    ((((PCHAR)(&(Struct)->Field)) + sizeof((Struct)->Field)) <= (((PCHAR)(Struct)) + (Size)))
#endif

// A counted string over a literal: RTL_CONSTANT_STRING(u"Name").
#define RTL_CONSTANT_STRING(s) {(USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), (PWSTR)(s)}

typedef const CHAR* PCSZ;

// The caller must set dwOSVersionInfoSize before calling RtlGetVersion, since that value tells the
// routine how much it may write. Five ULONGs and 128 two-byte characters give 20 + 256 = 276
// bytes.
typedef struct _OSVERSIONINFOW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;

// Repeats the six fields of the short record at the same offsets, which is what lets a pointer to
// it be cast to PRTL_OSVERSIONINFOW for RtlGetVersion. The tail adds 8 bytes: 276 + 8 = 284.
typedef struct _OSVERSIONINFOEXW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
    USHORT wServicePackMajor;
    USHORT wServicePackMinor;
    USHORT wSuiteMask;
    UCHAR wProductType;
    UCHAR wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, RTL_OSVERSIONINFOEXW, *PRTL_OSVERSIONINFOEXW;

#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 0x0000001
#define VER_NT_DOMAIN_CONTROLLER 0x0000002
#define VER_NT_SERVER 0x0000003

// DbgPrintEx components and levels.
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_IHVNETWORK_ID 80
#define DPFLTR_DEFAULT_ID 101
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3
#define DPFLTR_MASK 0x80000000

KORVU_EXTERN_C_BEGIN

VOID RtlZeroMemory(PVOID Destination, SIZE_T Length);
VOID RtlFillMemory(PVOID Destination, SIZE_T Length, UCHAR Fill);
// The ranges must not overlap.
VOID RtlCopyMemory(PVOID Destination, const VOID* Source, SIZE_T Length);
// The ranges may overlap.
VOID RtlMoveMemory(PVOID Destination, const VOID* Source, SIZE_T Length);
// Number of leading bytes that match.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);
BOOLEAN RtlEqualMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);

// Stores the source pointer and its length without copying text, so the source must outlive the
// counted string.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString);

// Fills an RTL_OSVERSIONINFOW or RTL_OSVERSIONINFOEXW, chosen by its
// dwOSVersionInfoSize.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation);

// printf-style debug output.
ULONG DbgPrint(PCSTR Format, ...);
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);

KORVU_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(RTL_OSVERSIONINFOW) == 276, "RTL_OSVERSIONINFOW layout");
static_assert(sizeof(RTL_OSVERSIONINFOEXW) == 284, "RTL_OSVERSIONINFOEXW layout");
#else
_Static_assert(sizeof(RTL_OSVERSIONINFOW) == 276, "RTL_OSVERSIONINFOW layout");
_Static_assert(sizeof(RTL_OSVERSIONINFOEXW) == 284, "RTL_OSVERSIONINFOEXW layout");
#endif
