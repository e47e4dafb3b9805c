// NDIS configuration access: the adapter's registry keywords, its subkeys and
// the network-address override, and the NDIS string and memory helpers that
// go with them.
#pragma once

#include "ndis_types.h"
#include "../km/ex.h"
#include "../km/rtl.h"

typedef UINT* PUINT;

#ifndef RTL_SIZEOF_THROUGH_FIELD
#define RTL_SIZEOF_THROUGH_FIELD(type, field) (FIELD_OFFSET(type, field) + RTL_FIELD_SIZE(type, field))
#endif

// ---------------------------------------------------------------- configuration object
#ifndef NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT
#define NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT 0xA3
#endif

// Opens the configuration of a filter module instead of the miniport's.
#define NDIS_CONFIG_FLAG_FILTER_INSTANCE_CONFIGURATION 0x00000001

typedef struct _NDIS_CONFIGURATION_OBJECT {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT
    NDIS_HANDLE NdisHandle;     // the miniport adapter handle (or the handle AddDevice got)
    ULONG Flags;
} NDIS_CONFIGURATION_OBJECT, *PNDIS_CONFIGURATION_OBJECT;

#define NDIS_CONFIGURATION_OBJECT_REVISION_1 1
#define NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1 RTL_SIZEOF_THROUGH_FIELD(NDIS_CONFIGURATION_OBJECT, Flags)

// ---------------------------------------------------------------- parameters
typedef enum _NDIS_PARAMETER_TYPE {
    NdisParameterInteger = 0,
    NdisParameterHexInteger = 1,
    NdisParameterString = 2,
    NdisParameterMultiString = 3,
    NdisParameterBinary = 4
} NDIS_PARAMETER_TYPE, *PNDIS_PARAMETER_TYPE;

typedef struct _BINARY_DATA {
    USHORT Length;  // bytes
    PVOID Buffer;
} BINARY_DATA;

typedef struct _NDIS_CONFIGURATION_PARAMETER {
    NDIS_PARAMETER_TYPE ParameterType;
    union {
        ULONG IntegerData;
        NDIS_STRING StringData;
        BINARY_DATA BinaryData;
    } ParameterData;
} NDIS_CONFIGURATION_PARAMETER, *PNDIS_CONFIGURATION_PARAMETER;

#ifdef __cplusplus
#define KORVU_NDIS_CONFIG_ASSERT static_assert
#else
#define KORVU_NDIS_CONFIG_ASSERT _Static_assert
#endif
KORVU_NDIS_CONFIG_ASSERT(NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1 == 20, "configuration object, revision 1");
KORVU_NDIS_CONFIG_ASSERT(sizeof(NDIS_CONFIGURATION_OBJECT) == 24, "configuration object");
KORVU_NDIS_CONFIG_ASSERT(FIELD_OFFSET(NDIS_CONFIGURATION_PARAMETER, ParameterData) == 8, "configuration parameter");
KORVU_NDIS_CONFIG_ASSERT(sizeof(NDIS_CONFIGURATION_PARAMETER) == 24, "configuration parameter size");
KORVU_NDIS_CONFIG_ASSERT(sizeof(BINARY_DATA) == 16, "binary data");
#undef KORVU_NDIS_CONFIG_ASSERT

// ---------------------------------------------------------------- strings and memory
#define NdisInitAnsiString(Destination, Source) RtlInitAnsiString((Destination), (Source))
#define NdisInitUnicodeString(Destination, Source) RtlInitUnicodeString((Destination), (Source))
// Frees a string that NdisInitializeString built.
#define NdisFreeString(String) NdisFreeMemory((String).Buffer, (String).MaximumLength, 0)

#ifndef NdisZeroMemory
#define NdisZeroMemory(Destination, Length) RtlZeroMemory((Destination), (Length))
#endif
#ifndef NdisMoveMemory
#define NdisMoveMemory(Destination, Source, Length) RtlCopyMemory((Destination), (Source), (Length))
#endif
#ifndef NdisEqualMemory
#define NdisEqualMemory(Source1, Source2, Length) RtlEqualMemory((Source1), (Source2), (Length))
#endif

KORVU_EXTERN_C_BEGIN

// Non-paged memory with the caller's tag; its contents are undefined. NULL
// when none is available. IRQL <= DISPATCH_LEVEL.
PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE NdisHandle, UINT Length, ULONG Tag, EX_POOL_PRIORITY Priority);
// Frees memory from NdisAllocateMemoryWithTagPriority or NdisInitializeString.
VOID NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags);

// Builds a counted wide string from an 8-bit NUL-terminated string; the
// buffer is NDIS memory that the caller frees with NdisFreeString. On
// failure the destination is left empty (Buffer NULL). IRQL <= DISPATCH_LEVEL.
VOID NdisInitializeString(PNDIS_STRING Destination, PUCHAR Source);

// Opens the registry configuration of the adapter or device behind
// ConfigurationObject->NdisHandle. PASSIVE_LEVEL.
NDIS_STATUS NdisOpenConfigurationEx(PNDIS_CONFIGURATION_OBJECT ConfigObject, PNDIS_HANDLE ConfigurationHandle);

// Reads one keyword. Integer and hexadecimal reads convert a string value
// (decimal or hexadecimal); the returned ParameterType tells what was found.
// The parameter belongs to the configuration handle and lives until
// NdisCloseConfiguration. PASSIVE_LEVEL.
VOID NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                           NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword, NDIS_PARAMETER_TYPE ParameterType);

// Opens an existing subkey (a relative path may name several levels) of an
// open configuration; the subkey handle is closed with NdisCloseConfiguration.
// PASSIVE_LEVEL.
VOID NdisOpenConfigurationKeyByName(PNDIS_STATUS Status, NDIS_HANDLE ConfigurationHandle, PNDIS_STRING SubKeyName,
                                    PNDIS_HANDLE SubKeyHandle);
// Opens the Index-th subkey (0-based) and returns its name, which belongs to
// the parent configuration handle. PASSIVE_LEVEL.
VOID NdisOpenConfigurationKeyByIndex(PNDIS_STATUS Status, NDIS_HANDLE ConfigurationHandle, ULONG Index,
                                     PNDIS_STRING KeyName, PNDIS_HANDLE KeyHandle);

// The "NetworkAddress" keyword as bytes (a string of hexadecimal digit
// pairs). The bytes belong to the configuration handle. PASSIVE_LEVEL.
VOID NdisReadNetworkAddress(PNDIS_STATUS Status, PVOID* NetworkAddress, PUINT NetworkAddressLength,
                            NDIS_HANDLE ConfigurationHandle);

// Closes a configuration or subkey handle and frees every parameter, name and
// address it handed out. PASSIVE_LEVEL.
VOID NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle);

KORVU_EXTERN_C_END
