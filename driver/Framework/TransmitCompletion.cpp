// Completion of what the transmit queues sent: done descriptors or LAN
// completion ring entries, software packets released, lists back to NDIS.
//
// Not in the driver yet: a pass finds nothing done.
#include "Transmit.h"

#include "AdapterContext.h"
#include "NblQueue.h"
#include "Trace.h"
#include "TxQ.h"

BOOLEAN Transmit::ProcessVectorQueue(QueueData* queue, PVOID context, ULONG vector, BOOLEAN fromPoll) { return TRUE; }

void Transmit::ProcessCompletions(TxQ* txQ, TransmitCompletionBitmap* bitmap, ULONG vector) {}

void Transmit::CleanDoneDescriptors(TxQ* txQ, NblQueue* nblQueue) {}

void Transmit::ProcessLanCompletionQueue(TxQ* txQ, NblQueue* nblQueue) {}

void Transmit::SendPendingNetBuffers(TxQ* txQ) {}

void Transmit::UpdateAimStatistics(PNET_BUFFER netBuffer, TxQ* txQ) {}

void Transmit::SetLsoV1Completion(SwPacket* packet) {}

void Transmit::FreeSgList(PNET_BUFFER netBuffer, TxQ* txQ) {}

void Transmit::CollectCompletedNetBuffer(SwPacket* packet, TxQ* txQ, NblQueue* nblQueue) {}

void Transmit::ReleaseSwPackets(TxQ* txQ, ULONG firstIndex) {}
