#include "Transmit.h"

#include <ndis/ndis_adapter.h>

#include "AdapterContext.h"
#include "OsalMemory.h"
#include "Trace.h"
#include "TxQ.h"

Transmit::Transmit(AdapterContext* adapter) : m_adapter(adapter), m_oversizedFragmentCount(0), m_transmitLock() {}

void Transmit::SendChain(PNET_BUFFER_LIST netBufferLists, NDIS_PORT_NUMBER portNumber, ULONG sendFlags)
{
    if (netBufferLists == NULL) {
        return;
    }
    CompleteNetBufferLists(netBufferLists, (sendFlags & NDIS_SEND_FLAGS_DISPATCH_LEVEL) != 0 ? TRUE : FALSE,
                           NDIS_STATUS_FAILURE);
}

void Transmit::SendMapped(struct _SCATTER_GATHER_LIST* scatterGatherList, PNET_BUFFER netBuffer) {}

NDIS_STATUS Transmit::ValidateSendList(PNET_BUFFER_LIST netBufferLists) { return NDIS_STATUS_FAILURE; }

NDIS_STATUS Transmit::CheckAdapterCanSend() { return NDIS_STATUS_FAILURE; }

BOOLEAN Transmit::IsChecksumRequestUnsupported(PNET_BUFFER_LIST netBufferList) { return TRUE; }

BOOLEAN Transmit::IsLsoRequestUnsupported(PNET_BUFFER_LIST netBufferList) { return TRUE; }

BOOLEAN Transmit::IsUsoRequestUnsupported(PNET_BUFFER_LIST netBufferList) { return TRUE; }

NDIS_STATUS Transmit::MapNetBuffer(PNET_BUFFER netBuffer, PNET_BUFFER_LIST netBufferList)
{
    return NDIS_STATUS_FAILURE;
}

NTSTATUS Transmit::ClearOuterIpv4Checksum(PNET_BUFFER netBuffer, PNET_BUFFER_LIST netBufferList)
{
    return STATUS_UNSUCCESSFUL;
}

ULONG Transmit::SelectTxQueue(PNET_BUFFER netBuffer, PNET_BUFFER_LIST netBufferList) { return 0; }

ULONG Transmit::FindVsiIndexForVPort(PNET_BUFFER_LIST netBufferList) { return 0; }

VirtualStationInterfaceData* Transmit::GetSendVsi(ULONG vsiIndex) { return NULL; }

ULONG Transmit::SelectTrafficClass(VirtualStationInterfaceData* vsi, PNET_BUFFER netBuffer,
                                   PNET_BUFFER_LIST netBufferList)
{
    return 0;
}

ULONG Transmit::GetTcTxQueueNumber(VirtualStationInterfaceData* vsi, ULONG trafficClass, ULONG localIndex) { return 0; }

ULONG Transmit::ComputeQueueHash(PNET_BUFFER_LIST netBufferList, ULONG queueCount, VirtualStationInterfaceData* vsi)
{
    return 0;
}

BOOLEAN Transmit::IsQueueBlocked(TxQ* txQ) { return TRUE; }

NDIS_STATUS Transmit::CoalesceUnderLock(PNET_BUFFER netBuffer, TxQ* txQ) { return NDIS_STATUS_RESOURCES; }

ULONG Transmit::TrySendPending(TxQ* txQ) { return 0; }

ULONG Transmit::DrainPendingQueue(TxQ* txQ) { return 0; }

void Transmit::CompleteNetBufferLists(PNET_BUFFER_LIST netBufferLists, BOOLEAN dispatchLevel, NDIS_STATUS status)
{
    if (!QEL_CHECK(netBufferLists != NULL)) {
        return;
    }
    for (PNET_BUFFER_LIST nbl = netBufferLists; nbl != NULL; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
        NET_BUFFER_LIST_STATUS(nbl) = status;
    }
    NdisMSendNetBufferListsComplete(m_adapter->m_miniportAdapterHandle, netBufferLists,
                                    dispatchLevel ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0);
}

void Transmit::CompleteNetBuffer(PNET_BUFFER netBuffer, NDIS_STATUS status) {}

void Transmit::CompleteCoalescedNetBuffer(PNET_BUFFER netBuffer, TxQ* txQ, NDIS_STATUS status) {}

void Transmit::FailNetBufferQueueStopped(PNET_BUFFER netBuffer, TxQ* txQ, ULONG queueNumber) {}

void Transmit::LockTxQueue(TxQ* txQ) {}

void Transmit::UnlockTxQueue(TxQ* txQ) {}

BOOLEAN Transmit::IsLocklessTx() const { return FALSE; }

NDIS_STATUS Transmit::RequestSgList(PNET_BUFFER netBuffer) { return NDIS_STATUS_FAILURE; }

void Transmit::FinishUnmappedNetBuffer(PNET_BUFFER netBuffer, NDIS_STATUS status) {}

BOOLEAN Transmit::ReleaseNetBufferReference(PNET_BUFFER_LIST netBufferList) { return FALSE; }

void Transmit::RecordNetBufferStatus(PNET_BUFFER_LIST netBufferList, NDIS_STATUS status) {}

void Transmit::CleanUpWithoutInterrupt(TxQ* txQ) {}
