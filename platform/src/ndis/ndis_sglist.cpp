// The send path's scatter-gather calls: only the free, which gives nothing
// back yet (no list is handed out by this platform so far).
#include <ndis.h>

extern "C" VOID NdisMFreeNetBufferSGList(NDIS_HANDLE NdisMiniportDmaHandle, PSCATTER_GATHER_LIST ScatterGatherList,
                                         PNET_BUFFER NetBuffer) {}
