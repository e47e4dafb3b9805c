// Kernel performance-counter library: counter sets, their instances and the
// callback through which a consumer asks for them.
#pragma once

#include "../ntdef.h"
#include "../ntstatus.h"

typedef struct _PCW_INSTANCE* PPCW_INSTANCE;
typedef struct _PCW_REGISTRATION* PPCW_REGISTRATION;
typedef struct _PCW_BUFFER* PPCW_BUFFER;
struct _KEVENT;

// Where counter Id lives: in the StructIndex-th data block of an instance, at
// Offset, Size bytes long.
typedef struct _PCW_COUNTER_DESCRIPTOR {
    USHORT Id;
    USHORT StructIndex;
    USHORT Offset;
    USHORT Size;
} PCW_COUNTER_DESCRIPTOR, *PPCW_COUNTER_DESCRIPTOR;

// One data block of an instance.
typedef struct _PCW_DATA {
    const VOID* Data;
    ULONG Size;
} PCW_DATA, *PPCW_DATA;

typedef struct _PCW_COUNTER_INFORMATION {
    ULONG64 CounterMask;
    PCUNICODE_STRING InstanceMask;
} PCW_COUNTER_INFORMATION, *PPCW_COUNTER_INFORMATION;

typedef struct _PCW_MASK_INFORMATION {
    ULONG64 CounterMask;
    PCUNICODE_STRING InstanceMask;
    ULONG InstanceId;
    BOOLEAN CollectMultiple;
    PPCW_BUFFER Buffer;  // for PcwAddInstance
    struct _KEVENT* CancelEvent;
} PCW_MASK_INFORMATION, *PPCW_MASK_INFORMATION;

typedef union _PCW_CALLBACK_INFORMATION {
    PCW_COUNTER_INFORMATION AddCounter;
    PCW_COUNTER_INFORMATION RemoveCounter;
    PCW_MASK_INFORMATION EnumerateInstances;
    PCW_MASK_INFORMATION CollectData;
} PCW_CALLBACK_INFORMATION, *PPCW_CALLBACK_INFORMATION;

typedef enum _PCW_CALLBACK_TYPE {
    PcwCallbackAddCounter = 0,
    PcwCallbackRemoveCounter,
    PcwCallbackEnumerateInstances,
    PcwCallbackCollectData
} PCW_CALLBACK_TYPE, *PPCW_CALLBACK_TYPE;

typedef NTSTATUS(NTAPI PCW_CALLBACK)(PCW_CALLBACK_TYPE Type, PPCW_CALLBACK_INFORMATION Info, PVOID Context);
typedef PCW_CALLBACK* PPCW_CALLBACK;

#define PCW_VERSION_1 0x0100
#define PCW_CURRENT_VERSION PCW_VERSION_1

typedef struct _PCW_REGISTRATION_INFORMATION {
    ULONG Version;  // PCW_VERSION_1
    PCUNICODE_STRING Name;
    ULONG CounterCount;
    PPCW_COUNTER_DESCRIPTOR Counters;
    PPCW_CALLBACK Callback;  // may be NULL
    PVOID CallbackContext;
} PCW_REGISTRATION_INFORMATION, *PPCW_REGISTRATION_INFORMATION;

KORVU_EXTERN_C_BEGIN

// Registers a counter set. PASSIVE_LEVEL.
NTSTATUS PcwRegister(PPCW_REGISTRATION* Registration, PPCW_REGISTRATION_INFORMATION Info);
// Ends a counter set; its instances are gone with it.
VOID PcwUnregister(PPCW_REGISTRATION Registration);
// A standing instance whose data blocks the consumer reads when it collects.
NTSTATUS PcwCreateInstance(PPCW_INSTANCE* Instance, PPCW_REGISTRATION Registration, PCUNICODE_STRING Name,
                           ULONG Count, PPCW_DATA Data);
VOID PcwCloseInstance(PPCW_INSTANCE Instance);
// From inside the callback (enumerate or collect): adds one instance to the
// consumer's buffer; the data is copied.
NTSTATUS PcwAddInstance(PPCW_BUFFER Buffer, PCUNICODE_STRING Name, ULONG Id, ULONG Count, PPCW_DATA Data);

KORVU_EXTERN_C_END
