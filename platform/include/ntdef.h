// Base types of the kernel interface, declared for this project's platform stand-in.
// Sizes follow the 64-bit Windows data model (LLP64): LONG and ULONG are 32 bits.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
// Gives kernel-style code its Windows type names, helper macros and basic structures on top of the
// standard C headers, for both C and C++. The linkage macros expand to nothing in C, so one
// declaration serves both languages.
#define KORVU_EXTERN_C extern "C"
#define KORVU_EXTERN_C_BEGIN extern "C" {
#define KORVU_EXTERN_C_END }
#else
#define KORVU_EXTERN_C
#define KORVU_EXTERN_C_BEGIN
#define KORVU_EXTERN_C_END
#endif

#define VOID void
typedef void* PVOID;
typedef char CHAR;
typedef unsigned char UCHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
// Built on a fixed-width type because plain long is 64 bits on LP64 targets, which would change
// the layout of structures that use it.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef uint64_t DWORD64;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef uint32_t ULONG32;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef size_t SIZE_T;
typedef SIZE_T* PSIZE_T;
typedef ULONG_PTR KAFFINITY;
// One byte wide, so a flag test must be compared before it is stored: 0x100 assigned directly
// becomes 0, which is FALSE.
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef int32_t BOOL;
// A plain 16-bit integer, not wchar_t, so in C++ an L"" literal does not convert to PCWSTR.
typedef uint16_t WCHAR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;
typedef UCHAR* PUCHAR;
typedef USHORT* PUSHORT;
typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef ULONG64* PULONG64;
typedef LONG64* PLONG64;
typedef ULONGLONG* PULONGLONG;
typedef LONGLONG* PLONGLONG;
typedef const void* PCVOID;
typedef PVOID HANDLE;
typedef HANDLE* PHANDLE;

typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL 0
#endif

// Tests the sign bit only: 0x00000103 (pending) counts as success, while warnings such as
// 0x80000005 fail along with errors.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)

#define IN
#define OUT
#define OPTIONAL
#define NTAPI
#define NTKERNELAPI
#define NTHALAPI
#define NTSYSAPI
#define FASTCALL
#define DECLSPEC_ALIGN(x) __attribute__((aligned(x)))
#define FORCEINLINE inline __attribute__((always_inline))
#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#define RTL_FIELD_SIZE(type, field) (sizeof(((type*)0)->field))
// Needs a real array. Given a PWSTR it compiles and yields 8 / 2 = 4 on a 64-bit target, whatever
// the buffer holds.
#define RTL_NUMBER_OF(a) (sizeof(a) / sizeof((a)[0]))
#define ARRAYSIZE(a) RTL_NUMBER_OF(a)
// Steps back from a member to its enclosing structure: a field at offset 16 with address 0x1010
// gives 0x1000. The type and field are not checked against the address.
#define CONTAINING_RECORD(address, type, field) \
    ((type*)((PCHAR)(address) - (ULONG_PTR)offsetof(type, field)))
#define C_ASSERT(e) _Static_assert(e, #e)

// The views overlay the same eight bytes, low half first, which matches QuadPart on little-endian
// targets: 0x100000002 reads as LowPart 2 and HighPart 1. The sign lives in HighPart.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    };
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

// Since Length counts bytes, the number of characters is Length / 2: "abc" has Length 6 and needs
// a MaximumLength of 8 to hold a NUL as well. Code must not rely on that NUL being there.
typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without a terminating NUL
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID;
typedef const GUID* LPCGUID;

typedef enum _MODE { KernelMode = 0, UserMode = 1, MaximumMode } MODE;
// Holds a MODE value in a single byte, narrower than the enum itself.
typedef CHAR KPROCESSOR_MODE;
