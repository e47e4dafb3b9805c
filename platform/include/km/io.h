// Register access and scatter-gather descriptions of DMA memory.
#pragma once

#include "../ntdef.h"

// One physically contiguous piece of a DMA buffer.
typedef struct _SCATTER_GATHER_ELEMENT {
    PHYSICAL_ADDRESS Address;
    ULONG Length;
    ULONG_PTR Reserved;
} SCATTER_GATHER_ELEMENT, *PSCATTER_GATHER_ELEMENT;

typedef struct _SCATTER_GATHER_LIST {
    ULONG NumberOfElements;
    ULONG_PTR Reserved;
    SCATTER_GATHER_ELEMENT Elements[];
} SCATTER_GATHER_LIST, *PSCATTER_GATHER_LIST;

#ifdef __cplusplus
static_assert(sizeof(SCATTER_GATHER_ELEMENT) == 24, "SCATTER_GATHER_ELEMENT layout");
static_assert(sizeof(SCATTER_GATHER_LIST) == 16, "SCATTER_GATHER_LIST header layout");
#else
_Static_assert(sizeof(SCATTER_GATHER_ELEMENT) == 24, "SCATTER_GATHER_ELEMENT layout");
_Static_assert(sizeof(SCATTER_GATHER_LIST) == 16, "SCATTER_GATHER_LIST header layout");
#endif

// The system's object for one connected interrupt (a granted message).
struct _KINTERRUPT;
typedef struct _KINTERRUPT* PKINTERRUPT;
struct _GROUP_AFFINITY;

KORVU_EXTERN_C_BEGIN

// The group and processors the interrupt is delivered to.
NTSTATUS IoGetAffinityInterrupt(PKINTERRUPT InterruptObject, struct _GROUP_AFFINITY* GroupAffinity);

// Device register access through a mapping of I/O space (MmMapIoSpace).
// Every access reaches the device at once, in order.
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* Register);
USHORT READ_REGISTER_USHORT(volatile USHORT* Register);
ULONG READ_REGISTER_ULONG(volatile ULONG* Register);
ULONG64 READ_REGISTER_ULONG64(volatile ULONG64* Register);
VOID WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value);
VOID WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value);
VOID WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value);
VOID WRITE_REGISTER_ULONG64(volatile ULONG64* Register, ULONG64 Value);

KORVU_EXTERN_C_END
