// Processor information NDIS offers a miniport: the processor counts and
// the current processor, the RSS processor set of a device, the processors
// with their socket, core, hyper-thread and NUMA node, and the legacy
// summary of the first processor group.
#pragma once

#include "ndis_types.h"
#include "../km/ke.h"

#ifndef RTL_SIZEOF_THROUGH_FIELD
#define RTL_SIZEOF_THROUGH_FIELD(type, field) (FIELD_OFFSET(type, field) + RTL_FIELD_SIZE(type, field))
#endif

#ifndef NDIS_OBJECT_TYPE_RSS_PROCESSOR_INFO
#define NDIS_OBJECT_TYPE_RSS_PROCESSOR_INFO 0xAD
#endif

#define MAXIMUM_PROC_PER_GROUP 64

typedef ULONG NDIS_PROCESSOR_VENDOR;
#define NdisProcessorVendorUnknown 0

// ---------------------------------------------------------------- RSS processors
typedef struct _NDIS_RSS_PROCESSOR {
    PROCESSOR_NUMBER ProcNum;
    USHORT PreferenceIndex;
    USHORT Reserved;
} NDIS_RSS_PROCESSOR, *PNDIS_RSS_PROCESSOR;

// RssProcessorCount entries of RssProcessorEntrySize bytes start
// RssProcessorArrayOffset bytes from the start of the record.
typedef struct _NDIS_RSS_PROCESSOR_INFO {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_RSS_PROCESSOR_INFO
    ULONG Flags;
    PROCESSOR_NUMBER RssBaseProcessor;
    ULONG MaxNumRssProcessors;
    USHORT PreferredNumaNode;
    ULONG RssProcessorArrayOffset;
    ULONG RssProcessorCount;
    ULONG RssProcessorEntrySize;
} NDIS_RSS_PROCESSOR_INFO, *PNDIS_RSS_PROCESSOR_INFO;

#define NDIS_RSS_PROCESSOR_INFO_REVISION_1 1
#define NDIS_SIZEOF_RSS_PROCESSOR_INFO_REVISION_1 RTL_SIZEOF_THROUGH_FIELD(NDIS_RSS_PROCESSOR_INFO, RssProcessorEntrySize)

// ---------------------------------------------------------------- processors of the system
typedef struct _NDIS_PROCESSOR_INFO_EX {
    PROCESSOR_NUMBER ProcNum;
    ULONG SocketId;
    ULONG CoreId;
    ULONG HyperThreadId;
    USHORT NodeId;
    USHORT NodeDistance;
} NDIS_PROCESSOR_INFO_EX, *PNDIS_PROCESSOR_INFO_EX;

// NumberOfProcessors entries of ProcessorInfoEntrySize bytes start
// ProcessorInfoOffset bytes from the start of the record.
typedef struct _NDIS_SYSTEM_PROCESSOR_INFO_EX {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    ULONG Flags;
    NDIS_PROCESSOR_VENDOR ProcessorVendor;
    ULONG NumSockets;
    ULONG NumCores;
    ULONG NumCoresPerSocket;
    ULONG MaxHyperThreadingProcsPerCore;
    ULONG ProcessorInfoOffset;
    ULONG NumberOfProcessors;
    ULONG ProcessorInfoEntrySize;
} NDIS_SYSTEM_PROCESSOR_INFO_EX, *PNDIS_SYSTEM_PROCESSOR_INFO_EX;

#define NDIS_SYSTEM_PROCESSOR_INFO_EX_REVISION_1 1
#define NDIS_SIZEOF_SYSTEM_PROCESSOR_INFO_EX_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_SYSTEM_PROCESSOR_INFO_EX, ProcessorInfoEntrySize)

// ---------------------------------------------------------------- legacy summary (first group)
typedef struct _NDIS_PROCESSOR_INFO {
    ULONG CpuNumber;
    ULONG PhysicalPackageId;
    ULONG CoreId;
    ULONG HyperThreadID;
} NDIS_PROCESSOR_INFO, *PNDIS_PROCESSOR_INFO;

// The caller fills the header and points RssProcessors at RssCpuCount bytes
// (at most MAXIMUM_PROC_PER_GROUP) that receive the RSS processor numbers.
typedef struct _NDIS_SYSTEM_PROCESSOR_INFO {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    ULONG Flags;
    NDIS_PROCESSOR_VENDOR ProcessorVendor;
    ULONG NumSockets;
    ULONG NumCores;
    ULONG NumCoresPerSocket;
    ULONG MaxHyperThreadingCpusPerCore;
    ULONG RssBaseCpu;
    ULONG RssCpuCount;
    PUCHAR RssProcessors;
    NDIS_PROCESSOR_INFO CpuInfo[MAXIMUM_PROC_PER_GROUP];
} NDIS_SYSTEM_PROCESSOR_INFO, *PNDIS_SYSTEM_PROCESSOR_INFO;

#define NDIS_SYSTEM_PROCESSOR_INFO_REVISION_1 1
#define NDIS_SIZEOF_SYSTEM_PROCESSOR_INFO_REVISION_1 sizeof(NDIS_SYSTEM_PROCESSOR_INFO)

#ifdef __cplusplus
#define KORVU_NDIS_PROCESSOR_ASSERT static_assert
#else
#define KORVU_NDIS_PROCESSOR_ASSERT _Static_assert
#endif
KORVU_NDIS_PROCESSOR_ASSERT(sizeof(NDIS_RSS_PROCESSOR) == 8, "NDIS_RSS_PROCESSOR");
KORVU_NDIS_PROCESSOR_ASSERT(NDIS_SIZEOF_RSS_PROCESSOR_INFO_REVISION_1 == 32, "NDIS_RSS_PROCESSOR_INFO");
KORVU_NDIS_PROCESSOR_ASSERT(sizeof(NDIS_PROCESSOR_INFO_EX) == 20, "NDIS_PROCESSOR_INFO_EX");
KORVU_NDIS_PROCESSOR_ASSERT(NDIS_SIZEOF_SYSTEM_PROCESSOR_INFO_EX_REVISION_1 == 40, "NDIS_SYSTEM_PROCESSOR_INFO_EX");
KORVU_NDIS_PROCESSOR_ASSERT(FIELD_OFFSET(NDIS_SYSTEM_PROCESSOR_INFO, RssProcessors) == 40,
                            "NDIS_SYSTEM_PROCESSOR_INFO.RssProcessors");
KORVU_NDIS_PROCESSOR_ASSERT(sizeof(NDIS_SYSTEM_PROCESSOR_INFO) == 1072, "NDIS_SYSTEM_PROCESSOR_INFO");
#undef KORVU_NDIS_PROCESSOR_ASSERT

KORVU_EXTERN_C_BEGIN

// Processors of the first group (legacy).
CCHAR NdisSystemProcessorCount(VOID);
ULONG NdisSystemActiveProcessorCount(PKAFFINITY ActiveProcessors);
// Processors of a group, or of all groups for ALL_PROCESSOR_GROUPS.
ULONG NdisGroupActiveProcessorCount(USHORT Group);
ULONG NdisGroupMaxProcessorCount(USHORT Group);
KAFFINITY NdisGroupActiveProcessorMask(USHORT Group);
USHORT NdisActiveGroupCount(VOID);
USHORT NdisMaxGroupCount(VOID);
// The system-wide index of the processor the caller runs on.
ULONG NdisCurrentProcessorIndex(VOID);
PROCESSOR_NUMBER NdisCurrentGroupAndProcessor(VOID);

// The RSS processors of the device behind NdisHandle. *Size is the room of
// the buffer on entry and the size of the answer on return; a buffer that is
// missing or too small gets NDIS_STATUS_BUFFER_TOO_SHORT. IRQL <= DISPATCH_LEVEL.
NDIS_STATUS NdisGetRssProcessorInformation(NDIS_HANDLE NdisHandle, PNDIS_RSS_PROCESSOR_INFO RssProcessorInfo,
                                           PSIZE_T Size);
// Every processor of the system. *OutputSize receives the size of the
// answer; a buffer that is missing or smaller gets NDIS_STATUS_BUFFER_TOO_SHORT.
// IRQL <= DISPATCH_LEVEL.
NDIS_STATUS NdisGetProcessorInformationEx(NDIS_HANDLE NdisHandle, PNDIS_SYSTEM_PROCESSOR_INFO_EX SystemProcessorInfo,
                                          SIZE_T BufferSize, PSIZE_T OutputSize);
// The summary of the first group into the caller's record (header type
// NDIS_OBJECT_TYPE_DEFAULT, size at least NDIS_SIZEOF_SYSTEM_PROCESSOR_INFO_REVISION_1).
// IRQL <= DISPATCH_LEVEL.
NDIS_STATUS NdisGetProcessorInformation(PNDIS_SYSTEM_PROCESSOR_INFO SystemProcessorInfo);

KORVU_EXTERN_C_END
