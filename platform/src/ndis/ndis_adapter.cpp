// The adapter-side NDIS calls: registration attributes, status indications,
// send and OID completion, and the request to remove a miniport.
#include "ndis/ndis_adapter.h"

#include <cstring>

#include "memory/CallChecks.h"
#include "ndis/AdapterRecords.h"
#include "ndis/MiniportHandle.h"
#include "sim/FaultPlan.h"

namespace sim {
namespace {

bool IsMiniportHandle(NDIS_HANDLE handle, const char* call) {
    if (MiniportHandle::From(handle) != nullptr) return true;
    Report(Rule::Other, call, HexText(reinterpret_cast<std::uintptr_t>(handle)) + " is not a miniport handle");
    return false;
}

NDIS_STATUS SetRegistrationAttributes(AdapterRecord& record, const NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES& a) {
    if (a.Header.Revision < NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1 ||
        a.Header.Size < NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1)
        return NDIS_STATUS_INVALID_PARAMETER;
    if (a.MiniportAdapterContext == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    record.registered = true;
    record.context = a.MiniportAdapterContext;
    record.attributeFlags = a.AttributeFlags;
    record.checkForHangTimeInSeconds = a.CheckForHangTimeInSeconds;
    record.interfaceType = a.InterfaceType;
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

AdapterRecord* AdapterRecords::Find(const void* miniportAdapterHandle) {
    auto it = m_adapters.find(miniportAdapterHandle);
    return it == m_adapters.end() ? nullptr : &it->second;
}

NDIS_STATUS AdapterRecords::SetAdapterAttributes(NDIS_HANDLE miniportAdapterHandle,
                                                 const NDIS_OBJECT_HEADER* attributes) {
    if (attributes == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    switch (attributes->Type) {
        case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES:
            return SetRegistrationAttributes(
                Get(miniportAdapterHandle),
                *reinterpret_cast<const NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES*>(attributes));
        default:
            return NDIS_STATUS_NOT_SUPPORTED;
    }
}

std::vector<CompletedOid> AdapterRecords::TakeCompletedOids() {
    std::vector<CompletedOid> taken;
    taken.swap(m_completedOids);
    return taken;
}

void AdapterRecords::AddOutstandingSends(PNET_BUFFER_LIST lists) {
    for (PNET_BUFFER_LIST nbl = lists; nbl != nullptr; nbl = nbl->Next) m_outstandingSends.insert(nbl);
}

std::vector<CompletedSend> AdapterRecords::TakeCompletedSends() {
    std::vector<CompletedSend> taken;
    taken.swap(m_completedSends);
    return taken;
}

void AdapterRecords::CompleteOid(PNDIS_OID_REQUEST request, NDIS_STATUS status) {
    if (m_pendingOids.erase(request) == 0) {
        Report(Rule::DoubleCompletion, "NdisMOidRequestComplete",
               "request " + HexText(reinterpret_cast<std::uintptr_t>(request)) + " is not pending");
        return;
    }
    m_completedOids.push_back({request, status});
}

void AdapterRecords::CompleteSends(PNET_BUFFER_LIST lists, ULONG flags) {
    std::size_t guard = m_outstandingSends.size() + 1;
    for (PNET_BUFFER_LIST nbl = lists; nbl != nullptr; nbl = nbl->Next) {
        if (guard-- == 0) {
            Report(Rule::ListCorruption, "NdisMSendNetBufferListsComplete", "the chain of lists does not end");
            return;
        }
        if (m_outstandingSends.erase(nbl) == 0) {
            Report(Rule::DoubleCompletion, "NdisMSendNetBufferListsComplete",
                   "list " + HexText(reinterpret_cast<std::uintptr_t>(nbl)) + " is not outstanding");
            continue;
        }
        m_completedSends.push_back({nbl, nbl->Status, flags});
    }
}

NDIS_STATUS SetAdapterAttributes(NDIS_HANDLE miniportAdapterHandle, const NDIS_OBJECT_HEADER* attributes) {
    return CurrentMachine().State<AdapterRecords>().SetAdapterAttributes(miniportAdapterHandle, attributes);
}

}  // namespace sim

extern "C" {

VOID NdisMIndicateStatusEx(NDIS_HANDLE MiniportAdapterHandle, PNDIS_STATUS_INDICATION StatusIndication) {
    sim::CheckIrql("NdisMIndicateStatusEx", sim::kDispatchLevel);
    if (!sim::IsMiniportHandle(MiniportAdapterHandle, "NdisMIndicateStatusEx")) return;
    if (StatusIndication == nullptr || StatusIndication->Header.Type != NDIS_OBJECT_TYPE_STATUS_INDICATION) {
        sim::Report(sim::Rule::Other, "NdisMIndicateStatusEx", "not a status indication");
        return;
    }
    sim::StatusIndicationRecord record;
    record.when = sim::Now();
    record.code = StatusIndication->StatusCode;
    record.port = StatusIndication->PortNumber;
    if (StatusIndication->StatusBuffer != nullptr && StatusIndication->StatusBufferSize != 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(StatusIndication->StatusBuffer);
        record.buffer.assign(bytes, bytes + StatusIndication->StatusBufferSize);
    }
    sim::CurrentMachine().State<sim::AdapterRecords>().Get(MiniportAdapterHandle).indications.push_back(record);
}

VOID NdisMSendNetBufferListsComplete(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                     ULONG SendCompleteFlags) {
    sim::CheckIrql("NdisMSendNetBufferListsComplete", sim::kDispatchLevel);
    if (!sim::IsMiniportHandle(MiniportAdapterHandle, "NdisMSendNetBufferListsComplete")) return;
    const bool atDispatch = KeGetCurrentIrql() >= DISPATCH_LEVEL;
    if (((SendCompleteFlags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL) != 0) != atDispatch)
        sim::Report(sim::Rule::Other, "NdisMSendNetBufferListsComplete",
                    "the DISPATCH_LEVEL flag does not match the caller's IRQL");
    sim::CurrentMachine().State<sim::AdapterRecords>().CompleteSends(NetBufferLists, SendCompleteFlags);
}

VOID NdisMOidRequestComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_OID_REQUEST OidRequest, NDIS_STATUS Status) {
    sim::CheckIrql("NdisMOidRequestComplete", sim::kDispatchLevel);
    if (!sim::IsMiniportHandle(MiniportAdapterHandle, "NdisMOidRequestComplete")) return;
    sim::CurrentMachine().State<sim::AdapterRecords>().CompleteOid(OidRequest, Status);
}

NDIS_STATUS NdisMRemoveMiniport(NDIS_HANDLE MiniportAdapterHandle) {
    sim::CheckIrql("NdisMRemoveMiniport", sim::kDispatchLevel);
    if (!sim::IsMiniportHandle(MiniportAdapterHandle, "NdisMRemoveMiniport")) return NDIS_STATUS_INVALID_PARAMETER;
    sim::CurrentMachine().State<sim::AdapterRecords>().Get(MiniportAdapterHandle).removeRequests++;
    return NDIS_STATUS_SUCCESS;
}

}  // extern "C"
