// What the machine's NDIS keeps of the adapters a miniport initialised, by
// their miniport adapter handle: the registration attributes (the adapter
// context NDIS passes to every adapter handler), the status indications, the
// requests to remove the miniport; and, machine-wide, the OID requests and
// sent lists that NDIS handed to a miniport and that the miniport still has
// to complete.
//
// The host marks what it hands out and reads what came back:
//   sim::AdapterRecords& records = machine.State<sim::AdapterRecords>();
//   records.AddPendingOid(request, handle);  // the handler answered PENDING
//   ... NdisMOidRequestComplete ...  records.TakeCompletedOids()
//   records.AddOutstandingSends(lists);      // before SendNetBufferLists
//   ... NdisMSendNetBufferListsComplete ...  records.TakeCompletedSends()
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ndis/ndis_adapter.h"
#include "ndis/ndis_attributes.h"
#include "ndis/ndis_oid.h"
#include "sim/Sim.h"

namespace sim {

struct StatusIndicationRecord {
    VTime when;
    NDIS_STATUS code;
    NDIS_PORT_NUMBER port;
    std::vector<std::uint8_t> buffer;  // a copy of the status buffer
};

struct AdapterRecord {
    bool registered = false;  // registration attributes were set
    NDIS_HANDLE context = nullptr;
    ULONG attributeFlags = 0;
    UINT checkForHangTimeInSeconds = 0;
    NDIS_INTERFACE_TYPE interfaceType = InterfaceTypeUndefined;
    std::vector<StatusIndicationRecord> indications;
    std::uint32_t removeRequests = 0;
    // The attribute records after registration, as the miniport gave them
    // (headers checked; pointers inside are not kept).
    std::vector<std::uint8_t> generalAttributes;
    std::vector<std::uint8_t> pmCapabilities;                   // NDIS_PM_CAPABILITIES of its header's size, when given
    std::vector<std::uint8_t> offloadCurrent, offloadHardware;  // the two NDIS_OFFLOAD records
    std::vector<std::uint8_t> hardwareAssist;
    // The SR-IOV capabilities of the hardware-assist attributes (empty: none).
    std::vector<std::uint8_t> sriovHardware;
    std::vector<std::uint8_t> sriovCurrent;
    std::vector<std::uint8_t> receiveFilterHardware, receiveFilterCurrent;
    std::vector<std::uint8_t> nicSwitchHardware, nicSwitchCurrent;
    // The order the attribute kinds were set in (their header types).
    std::vector<std::uint8_t> attributeOrder;
    // Scatter-gather DMA: registrations minus deregistrations.
    int scatterGatherRegistrations = 0;
    ULONG scatterGatherFlags = 0;
    ULONG maximumPhysicalMapping = 0;
    MINIPORT_PROCESS_SG_LIST_HANDLER processSgList = nullptr;  // the registered handler
    std::vector<NDIS_STATUS> resetCompletions;
    // Resets the handler answered PENDING for, not yet completed.
    std::uint32_t resetsPending = 0;
};

struct CompletedOid {
    PNDIS_OID_REQUEST request;
    NDIS_STATUS status;
};

struct CompletedSend {
    PNET_BUFFER_LIST list;
    NDIS_STATUS status;
    ULONG flags;
};

class AdapterRecords {
public:
    explicit AdapterRecords(Machine& machine) : m_machine(machine) {}

    // nullptr when the handle has no record.
    AdapterRecord* Find(const void* miniportAdapterHandle);
    AdapterRecord& Get(const void* miniportAdapterHandle) { return m_adapters[miniportAdapterHandle]; }
    void Forget(const void* miniportAdapterHandle) { m_adapters.erase(miniportAdapterHandle); }
    // Scatter-gather registrations still held, over every adapter.
    int ScatterGatherRegistrations() const {
        int n = 0;
        for (const auto& [handle, record] : m_adapters) n += record.scatterGatherRegistrations;
        return n;
    }

    // The adapter attributes given during InitializeEx (by their header
    // type); NDIS_STATUS_NOT_SUPPORTED for a record this NDIS does not know.
    NDIS_STATUS SetAdapterAttributes(NDIS_HANDLE miniportAdapterHandle, const NDIS_OBJECT_HEADER* attributes);

    void AddPendingOid(PNDIS_OID_REQUEST request, const void* miniportAdapterHandle = nullptr) {
        m_pendingOids[request] = miniportAdapterHandle;
    }
    bool IsOidPending(PNDIS_OID_REQUEST request) const { return m_pendingOids.count(request) != 0; }
    std::size_t PendingOidCount() const { return m_pendingOids.size(); }
    std::vector<CompletedOid> TakeCompletedOids();

    // Every list of the chain, sent to the adapter of the handle.
    void AddOutstandingSends(PNET_BUFFER_LIST lists, const void* miniportAdapterHandle = nullptr);
    std::size_t OutstandingSendCount() const { return m_outstandingSends.size(); }
    std::vector<CompletedSend> TakeCompletedSends();

    // What NDIS checks when `call` (HaltEx) returned for the adapter: every
    // OID request it returned pending, every pending reset and every list
    // sent to it must have been completed (Rule::MissingCompletion), and
    // every list it indicated must have come back (Rule::MissingReturn,
    // ReceiveIndications::CheckReturned). Each one that was not is reported
    // and forgotten; the number reported.
    std::size_t CheckCompletions(const void* miniportAdapterHandle, const char* call);
    // What NDIS checks when a Pause completed: every list sent to the adapter
    // was completed. Reports the lists still outstanding (and forgets them);
    // their number.
    std::size_t CheckSends(const void* miniportAdapterHandle, const char* call);

    // ---- for the platform calls
    void CompleteOid(PNDIS_OID_REQUEST request, NDIS_STATUS status);
    void CompleteSends(PNET_BUFFER_LIST lists, ULONG flags);

private:
    Machine& m_machine;
    std::map<const void*, AdapterRecord> m_adapters;
    std::map<PNDIS_OID_REQUEST, const void*> m_pendingOids;  // the adapter handle of each
    std::vector<CompletedOid> m_completedOids;
    std::map<PNET_BUFFER_LIST, const void*> m_outstandingSends;  // the adapter handle of each
    std::vector<CompletedSend> m_completedSends;
};

// The adapter attributes of InitializeEx on the current machine (the
// registration attributes), for NdisMSetMiniportAttributes to pass on.
NDIS_STATUS SetAdapterAttributes(NDIS_HANDLE miniportAdapterHandle, const NDIS_OBJECT_HEADER* attributes);

}  // namespace sim
