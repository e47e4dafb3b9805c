// The adapter-side NDIS calls: registration attributes, status indications,
// send and OID completion, and the request to remove a miniport.
#include "ndis/ndis_adapter.h"
#include "ndis/ndis_pm.h"
#include "ndis/ndis_sriov.h"

#include <cstring>

#include "memory/CallChecks.h"
#include "ndis/AdapterRecords.h"
#include "memory/NdisSettings.h"
#include "ndis/MiniportHandle.h"
#include "ndis/ReceiveIndications.h"
#include "ndis/SendScatterGather.h"
#include "sim/FaultPlan.h"

namespace sim {
namespace {

// Reports the bad handle itself, so callers just leave when it answers false.
bool IsMiniportHandle(NDIS_HANDLE handle, const char* call) {
    if (MiniportHandle::From(handle) != nullptr) return true;
    Report(Rule::Other, call, HexText(reinterpret_cast<std::uintptr_t>(handle)) + " is not a miniport handle");
    return false;
}

// The checks come before the first write, so a rejected call leaves the record as it was. The type
// is not checked here because SetAdapterAttributes has already chosen this function by it.
NDIS_STATUS SetRegistrationAttributes(AdapterRecord& record, const NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES& a) {
    if (a.Header.Revision < NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1 ||
        a.Header.Size < NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1)
        return NDIS_STATUS_INVALID_PARAMETER;
    // The context is what the miniport's handlers are called with; ReceiveIndications::Return
    // refuses to hand lists back to an adapter whose context is null.
    if (a.MiniportAdapterContext == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    // Opens the way for the general and hardware-assist attributes, which fail while this is
    // false.
    record.registered = true;
    record.context = a.MiniportAdapterContext;
    record.attributeFlags = a.AttributeFlags;
    record.checkForHangTimeInSeconds = a.CheckForHangTimeInSeconds;
    record.interfaceType = a.InterfaceType;
    return NDIS_STATUS_SUCCESS;
}

// The major version is in the upper 16 bits and the minor in the lower ones, so 6.30 is (6 << 16)
// | 30 = 0x6001E and versions compare as plain integers.
std::uint32_t RunningNdisVersion() { return CurrentMachine().State<NdisSettings>().ndisVersion; }

// A header of `type` whose (revision, size) is at least the first pair and,
// among the pairs this NDIS knows (up to maxRevision), one NDIS accepts.
bool HeaderAccepted(const NDIS_OBJECT_HEADER& h, UCHAR type, UCHAR minRevision, USHORT minSize, UCHAR maxRevision) {
    // Revision is limited on both sides, size only from below. For the general attributes both
    // revision limits are 2, so revisions 1 and 3 are refused.
    return h.Type == type && h.Revision >= minRevision && h.Revision <= maxRevision && h.Size >= minSize;
}

// Takes a snapshot, so the record does not depend on the driver's structure after the call. It is
// shallow: pointers inside the copied bytes still point at the driver's memory. The caller must
// make sure that `n` bytes can be read at `p`.
std::vector<std::uint8_t> Copy(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return std::vector<std::uint8_t>(b, b + n);
}

// Works on locals until the last check has passed, so a rejected call keeps the attributes stored
// earlier.
NDIS_STATUS SetGeneralAttributes(AdapterRecord& record, const NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES& a) {
    if (!record.registered) return NDIS_STATUS_FAILURE;  // registration attributes come first
    if (!HeaderAccepted(a.Header, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES,
                        NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2,
                        NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2, 2))
        return NDIS_STATUS_INVALID_PARAMETER;
    // The length describes how much of the fixed address array is in use, so it may not exceed
    // that array.
    if (a.MacAddressLength > sizeof a.PermanentMacAddress) return NDIS_STATUS_INVALID_PARAMETER;
    // Stays empty when the driver gives no power management capabilities, and then replaces
    // whatever an earlier call stored.
    std::vector<std::uint8_t> pm;
    if (a.PowerManagementCapabilitiesEx != nullptr) {
        const auto* caps = static_cast<const NDIS_PM_CAPABILITIES*>(a.PowerManagementCapabilitiesEx);
        // The highest revision accepted follows the running version: 2 from NDIS 6.30 on, 1 before
        // that.
        const UCHAR maxRevision = RunningNdisVersion() >= ((6u << 16) | 30u) ? NDIS_PM_CAPABILITIES_REVISION_2
                                                                             : NDIS_PM_CAPABILITIES_REVISION_1;
        if (!HeaderAccepted(caps->Header, NDIS_OBJECT_TYPE_DEFAULT, NDIS_PM_CAPABILITIES_REVISION_1,
                            NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_1, maxRevision))
            return NDIS_STATUS_INVALID_PARAMETER;
        // Copies the smaller of the size the header states and the structure known here, so a
        // shorter revision 1 block is not read past its end and a larger one is cut.
        pm = Copy(caps, caps->Header.Size < sizeof *caps ? caps->Header.Size : sizeof *caps);
    }
    // A non-empty copy is also the sign SetOffloadAttributes looks for to know that the general
    // attributes were set.
    record.generalAttributes = Copy(&a, sizeof a);
    record.pmCapabilities = std::move(pm);
    return NDIS_STATUS_SUCCESS;
}

UCHAR MaxOffloadRevision() {
    const std::uint32_t v = RunningNdisVersion();
    if (v >= ((6u << 16) | 83u)) return NDIS_OFFLOAD_REVISION_6;
    if (v >= ((6u << 16) | 50u)) return NDIS_OFFLOAD_REVISION_4;
    if (v >= ((6u << 16) | 30u)) return NDIS_OFFLOAD_REVISION_3;
    return NDIS_OFFLOAD_REVISION_2;
}

// A missing block is refused here, unlike in BlockAccepted, where null is a valid answer.
bool OffloadAccepted(const NDIS_OFFLOAD* o) {
    return o != nullptr && HeaderAccepted(o->Header, NDIS_OBJECT_TYPE_OFFLOAD, NDIS_OFFLOAD_REVISION_2,
                                          NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_2, MaxOffloadRevision());
}

NDIS_STATUS SetOffloadAttributes(AdapterRecord& record, const NDIS_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES& a) {
    // The general attributes themselves need the registration attributes, so this one test
    // enforces the order registration, general, offload.
    if (record.generalAttributes.empty()) return NDIS_STATUS_FAILURE;
    if (!HeaderAccepted(a.Header, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES,
                        NDIS_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES_REVISION_1,
                        NDIS_SIZEOF_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES_REVISION_1, 1))
        return NDIS_STATUS_INVALID_PARAMETER;
    // Both blocks are checked before either is stored, so the current and hardware copies change
    // together.
    if (!OffloadAccepted(a.DefaultOffloadConfiguration) || !OffloadAccepted(a.HardwareOffloadCapabilities))
        return NDIS_STATUS_INVALID_PARAMETER;
    record.offloadCurrent = Copy(a.DefaultOffloadConfiguration, a.DefaultOffloadConfiguration->Header.Size);
    record.offloadHardware = Copy(a.HardwareOffloadCapabilities, a.HardwareOffloadCapabilities->Header.Size);
    return NDIS_STATUS_SUCCESS;
}

// A capability block: absent, or a default-type header of a known revision.
template <class T>
bool BlockAccepted(const T* block, UCHAR minRevision, USHORT minSize, UCHAR maxRevision, std::vector<std::uint8_t>& out) {
    // `out` is left untouched, so in the caller's fresh scratch record an absent capability shows
    // as an empty vector.
    if (block == nullptr) return true;
    if (!HeaderAccepted(block->Header, NDIS_OBJECT_TYPE_DEFAULT, minRevision, minSize, maxRevision)) return false;
    // As with the power management block, the copy is limited to the smaller of the stated size
    // and the known structure.
    out = Copy(block, block->Header.Size < sizeof(T) ? block->Header.Size : sizeof(T));
    return true;
}

NDIS_STATUS SetHardwareAssistAttributes(AdapterRecord& record, const NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES& a) {
    // Needs the registration attributes but not the general ones, so it may come before or after
    // those.
    if (!record.registered) return NDIS_STATUS_FAILURE;
    const bool ndis630 = RunningNdisVersion() >= ((6u << 16) | 30u);
    const bool ndis660 = RunningNdisVersion() >= ((6u << 16) | 60u);
    if (!HeaderAccepted(a.Header, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES,
                        NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES_REVISION_2,
                        NDIS_SIZEOF_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES_REVISION_2, ndis630 ? 3 : 2))
        return NDIS_STATUS_INVALID_PARAMETER;
    // The copies are gathered in a throwaway record. If a later block is refused, the earlier ones
    // have not yet reached the real record, which keeps its previous set.
    AdapterRecord scratch;
    // The limits rise with the version: on 6.20 filter and switch blocks stop at revision 1, on
    // 6.30 both at 2, and on 6.60 the switch goes to 3 while the filter stays at 2.
    if (!BlockAccepted(a.HardwareReceiveFilterCapabilities, 1, NDIS_SIZEOF_RECEIVE_FILTER_CAPABILITIES_REVISION_1,
                       ndis630 ? 2 : 1, scratch.receiveFilterHardware) ||
        !BlockAccepted(a.CurrentReceiveFilterCapabilities, 1, NDIS_SIZEOF_RECEIVE_FILTER_CAPABILITIES_REVISION_1,
                       ndis630 ? 2 : 1, scratch.receiveFilterCurrent) ||
        !BlockAccepted(a.HardwareNicSwitchCapabilities, 1, NDIS_SIZEOF_NIC_SWITCH_CAPABILITIES_REVISION_1,
                       ndis660 ? 3 : ndis630 ? 2 : 1, scratch.nicSwitchHardware) ||
        !BlockAccepted(a.CurrentNicSwitchCapabilities, 1, NDIS_SIZEOF_NIC_SWITCH_CAPABILITIES_REVISION_1,
                       ndis660 ? 3 : ndis630 ? 2 : 1, scratch.nicSwitchCurrent))
        return NDIS_STATUS_INVALID_PARAMETER;
    // The SR-IOV capabilities exist from revision 3 (NDIS 6.30) on.
    if (a.Header.Revision >= NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES_REVISION_3 &&
        (!BlockAccepted(static_cast<const NDIS_SRIOV_CAPABILITIES*>(a.HardwareSriovCapabilities), 1,
                        NDIS_SIZEOF_SRIOV_CAPABILITIES_REVISION_1, 1, scratch.sriovHardware) ||
         !BlockAccepted(static_cast<const NDIS_SRIOV_CAPABILITIES*>(a.CurrentSriovCapabilities), 1,
                        NDIS_SIZEOF_SRIOV_CAPABILITIES_REVISION_1, 1, scratch.sriovCurrent)))
        return NDIS_STATUS_INVALID_PARAMETER;
    record.hardwareAssist = Copy(&a, a.Header.Size);
    // The whole set is replaced, including blocks the driver left out this time. After a revision
    // 2 header the SR-IOV copies are empty, because they were never looked at.
    record.receiveFilterHardware = scratch.receiveFilterHardware;
    record.receiveFilterCurrent = scratch.receiveFilterCurrent;
    record.nicSwitchHardware = scratch.nicSwitchHardware;
    record.nicSwitchCurrent = scratch.nicSwitchCurrent;
    record.sriovHardware = scratch.sriovHardware;
    record.sriovCurrent = scratch.sriovCurrent;
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Answers null for a handle without a record, which callers such as
// NdisMDeregisterScatterGatherDma use to detect an unknown handle.
AdapterRecord* AdapterRecords::Find(const void* miniportAdapterHandle) {
    auto it = m_adapters.find(miniportAdapterHandle);
    return it == m_adapters.end() ? nullptr : &it->second;
}

// Picks the handler by the type in the header, which the attribute structures begin with; that is
// what makes the casts below valid. The size and revision are then checked by the chosen function.
NDIS_STATUS AdapterRecords::SetAdapterAttributes(NDIS_HANDLE miniportAdapterHandle,
                                                 const NDIS_OBJECT_HEADER* attributes) {
    if (attributes == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    AdapterRecord& record = Get(miniportAdapterHandle);
    // Remains the answer for a type the switch does not know, and nothing is recorded for it.
    NDIS_STATUS status = NDIS_STATUS_NOT_SUPPORTED;
    switch (attributes->Type) {
        case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES:
            status = SetRegistrationAttributes(
                record, *reinterpret_cast<const NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES*>(attributes));
            break;
        case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES:
            status = SetGeneralAttributes(
                record, *reinterpret_cast<const NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES*>(attributes));
            break;
        case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES:
            status = SetOffloadAttributes(
                record, *reinterpret_cast<const NDIS_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES*>(attributes));
            break;
        case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES:
            status = SetHardwareAssistAttributes(
                record, *reinterpret_cast<const NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES*>(attributes));
            break;
        default:
            break;
    }
    // Refused calls leave no trace here. A type set twice with success appears twice, so the
    // vector shows the real sequence of accepted calls.
    if (status == NDIS_STATUS_SUCCESS) record.attributeOrder.push_back(attributes->Type);
    return status;
}

// Swapping empties the member, so a completion is handed out once and the next call starts with
// those that arrived since.
std::vector<CompletedOid> AdapterRecords::TakeCompletedOids() {
    std::vector<CompletedOid> taken;
    taken.swap(m_completedOids);
    return taken;
}

// Notes which adapter has to complete each list. CompleteSends removes the entries again, and
// CheckSends reports those left over.
void AdapterRecords::AddOutstandingSends(PNET_BUFFER_LIST lists, const void* miniportAdapterHandle) {
    // Stops after 1,048,576 lists, so a looped chain ends the walk without a report; the lists
    // seen until then are recorded.
    std::size_t guard = 1u << 20;
    for (PNET_BUFFER_LIST nbl = lists; nbl != nullptr && guard-- != 0; nbl = nbl->Next)
        m_outstandingSends[nbl] = miniportAdapterHandle;
}

// Also forgets the lists it counts, so a second check for the same adapter does not report them
// again. Lists sent to other adapters stay outstanding.
std::size_t AdapterRecords::CheckSends(const void* miniportAdapterHandle, const char* call) {
    std::size_t missing = 0;
    PNET_BUFFER_LIST first = nullptr;
    for (auto it = m_outstandingSends.begin(); it != m_outstandingSends.end();) {
        if (it->second != miniportAdapterHandle) {
            ++it;
            continue;
        }
        if (first == nullptr) first = it->first;
        it = m_outstandingSends.erase(it);
        ++missing;
    }
    if (missing != 0)
        Report(Rule::MissingCompletion, call,
               std::to_string(missing) + " sent list(s) (the first " + HexText(reinterpret_cast<std::uintptr_t>(first)) +
                   ") never completed with NdisMSendNetBufferListsComplete");
    return missing;
}

// Empties the member in the same way as TakeCompletedOids.
std::vector<CompletedSend> AdapterRecords::TakeCompletedSends() {
    std::vector<CompletedSend> taken;
    taken.swap(m_completedSends);
    return taken;
}

void AdapterRecords::CompleteOid(PNDIS_OID_REQUEST request, NDIS_STATUS status) {
    // The erase is both the test and the removal. When a request is completed twice, the second
    // call erases nothing, is reported and adds no second completion.
    if (m_pendingOids.erase(request) == 0) {
        Report(Rule::DoubleCompletion, "NdisMOidRequestComplete",
               "request " + HexText(reinterpret_cast<std::uintptr_t>(request)) + " is not pending");
        return;
    }
    m_completedOids.push_back({request, status});
}

// Adds up what the adapter still owes: pending OID requests, resets, sends, scatter-gather lists
// and received lists. One OID request, two resets and three sends with nothing else open give 6.
// What is counted is also forgotten.
std::size_t AdapterRecords::CheckCompletions(const void* miniportAdapterHandle, const char* call) {
    std::size_t missing = 0;
    for (auto it = m_pendingOids.begin(); it != m_pendingOids.end();) {
        if (it->second != miniportAdapterHandle) {
            ++it;
            continue;
        }
        // Reads the OID out of the request itself, so the request's memory must still be valid
        // when this check runs.
        Report(Rule::MissingCompletion, call,
               "OID request " + HexText(reinterpret_cast<std::uintptr_t>(it->first)) + " (OID " +
                   HexText(it->first->DATA.QUERY_INFORMATION.Oid) + ") was returned pending and never completed");
        it = m_pendingOids.erase(it);
        ++missing;
    }
    // One report covers all open resets, but the result grows by their number. The count is then
    // cleared so that the next check starts from zero.
    if (AdapterRecord* record = Find(miniportAdapterHandle); record != nullptr && record->resetsPending != 0) {
        Report(Rule::MissingCompletion, call,
               std::to_string(record->resetsPending) + " reset(s) returned pending and never completed with NdisMResetComplete");
        missing += record->resetsPending;
        record->resetsPending = 0;
    }
    missing += CheckSends(miniportAdapterHandle, call);
    // FindState gives null when the machine has no such state; no list was then handed out and
    // there is nothing to add.
    if (auto* sendLists = m_machine.FindState<SendScatterGather>())
        missing += sendLists->CheckFreed(miniportAdapterHandle, call);
    if (auto* receive = m_machine.FindState<ReceiveIndications>())
        missing += receive->CheckReturned(miniportAdapterHandle, call);
    return missing;
}

void AdapterRecords::CompleteSends(PNET_BUFFER_LIST lists, ULONG flags) {
    // Allows one step more than there are outstanding lists. With two outstanding, three lists are
    // looked at and a fourth ends the walk with a report; completions recorded before that remain.
    std::size_t guard = m_outstandingSends.size() + 1;
    for (PNET_BUFFER_LIST nbl = lists; nbl != nullptr; nbl = nbl->Next) {
        if (guard-- == 0) {
            Report(Rule::ListCorruption, "NdisMSendNetBufferListsComplete", "the chain of lists does not end");
            return;
        }
        if (m_outstandingSends.erase(nbl) == 0) {
            Report(Rule::DoubleCompletion, "NdisMSendNetBufferListsComplete",
                   "list " + HexText(reinterpret_cast<std::uintptr_t>(nbl)) + " is not outstanding");
            // A list that is not outstanding is skipped, and the rest of the chain is still
            // completed.
            continue;
        }
        // The status is read at the moment of completion, so later changes to the list do not
        // alter the record.
        m_completedSends.push_back({nbl, nbl->Status, flags});
    }
}

NDIS_STATUS SetAdapterAttributes(NDIS_HANDLE miniportAdapterHandle, const NDIS_OBJECT_HEADER* attributes) {
    return CurrentMachine().State<AdapterRecords>().SetAdapterAttributes(miniportAdapterHandle, attributes);
}

}  // namespace sim

extern "C" {

VOID NdisMIndicateStatusEx(NDIS_HANDLE MiniportAdapterHandle, PNDIS_STATUS_INDICATION StatusIndication) {
    // The result is not used: unlike the receive indication, this call goes on whatever the IRQL
    // check answers.
    sim::CheckIrql("NdisMIndicateStatusEx", sim::kDispatchLevel);
    if (!sim::IsMiniportHandle(MiniportAdapterHandle, "NdisMIndicateStatusEx")) return;
    if (StatusIndication == nullptr || StatusIndication->Header.Type != NDIS_OBJECT_TYPE_STATUS_INDICATION) {
        sim::Report(sim::Rule::Other, "NdisMIndicateStatusEx", "not a status indication");
        return;
    }
    // Revision and size must match exactly here, where the attribute structures may be larger than
    // the minimum.
    if (StatusIndication->Header.Revision != NDIS_STATUS_INDICATION_REVISION_1 ||
        StatusIndication->Header.Size != NDIS_SIZEOF_STATUS_INDICATION_REVISION_1) {
        sim::Report(sim::Rule::Other, "NdisMIndicateStatusEx",
                    "a status indication header of a wrong revision or size");
        return;
    }
    sim::StatusIndicationRecord record;
    record.when = sim::Now();
    record.code = StatusIndication->StatusCode;
    record.port = StatusIndication->PortNumber;
    // The bytes are copied because the buffer is the miniport's and may be gone once the call
    // returns. A null buffer or a size of 0 leaves the recorded buffer empty.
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
    // Compares both ways, so a flag set below DISPATCH_LEVEL and a flag missing at it are both
    // reported; the lists are completed regardless.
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
    // The request is just counted on the adapter's record; no removal takes place inside this
    // call.
    sim::CurrentMachine().State<sim::AdapterRecords>().Get(MiniportAdapterHandle).removeRequests++;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NdisMRegisterScatterGatherDma(NDIS_HANDLE MiniportAdapterHandle, PNDIS_SG_DMA_DESCRIPTION DmaDescription,
                                          PNDIS_HANDLE NdisMiniportDmaHandle) {
    sim::CheckIrql("NdisMRegisterScatterGatherDma", sim::kPassiveLevel);
    if (!sim::IsMiniportHandle(MiniportAdapterHandle, "NdisMRegisterScatterGatherDma")) return NDIS_STATUS_INVALID_PARAMETER;
    if (DmaDescription == nullptr || NdisMiniportDmaHandle == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    const NDIS_OBJECT_HEADER& h = DmaDescription->Header;
    // The handler is required, since it is the one that receives the scatter-gather lists built
    // for this adapter.
    if (h.Type != NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION || h.Revision < NDIS_SG_DMA_DESCRIPTION_REVISION_1 ||
        h.Size < NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1 || DmaDescription->ProcessSGListHandler == nullptr)
        return NDIS_STATUS_INVALID_PARAMETER;
    // Asked after the parameters are checked, so a malformed call does not use the fault site. A
    // failure here leaves the record unregistered, and the driver may try again.
    if (sim::ShouldFail("call:NdisMRegisterScatterGatherDma")) return NDIS_STATUS_RESOURCES;
    sim::AdapterRecord& record = sim::CurrentMachine().State<sim::AdapterRecords>().Get(MiniportAdapterHandle);
    // An adapter holds one registration at a time; a second one fails until
    // NdisMDeregisterScatterGatherDma has cleared the first.
    if (record.scatterGatherRegistrations != 0) {
        sim::Report(sim::Rule::Other, "NdisMRegisterScatterGatherDma", "the adapter is registered already");
        return NDIS_STATUS_FAILURE;
    }
    record.scatterGatherRegistrations = 1;
    record.scatterGatherFlags = DmaDescription->Flags;
    // This value also sets the list size reported back below: a mapping of 65536 bytes gives (16 +
    // 2) * 24 + 16 = 448 bytes.
    record.maximumPhysicalMapping = DmaDescription->MaximumPhysicalMapping;
    record.processSgList = DmaDescription->ProcessSGListHandler;
    // One element per page of the largest mapping, and the list header.
    DmaDescription->ScatterGatherListSize = (DmaDescription->MaximumPhysicalMapping / 4096 + 2) * 24 + 16;
    *NdisMiniportDmaHandle = MiniportAdapterHandle;
    return NDIS_STATUS_SUCCESS;
}

VOID NdisMDeregisterScatterGatherDma(NDIS_HANDLE NdisMiniportDmaHandle) {
    sim::CheckIrql("NdisMDeregisterScatterGatherDma", sim::kPassiveLevel);
    // The DMA handle given out at registration is the adapter handle itself, so it finds the
    // adapter's record directly.
    sim::AdapterRecord* record = sim::CurrentMachine().State<sim::AdapterRecords>().Find(NdisMiniportDmaHandle);
    // A second deregistration finds the count at 0 and ends here with a report.
    if (record == nullptr || record->scatterGatherRegistrations != 1) {
        sim::Report(sim::Rule::Other, "NdisMDeregisterScatterGatherDma", "not a registered scatter-gather DMA handle");
        return;
    }
    // Clears the count alone; the flags, mapping size and handler stay in the record until the
    // next registration overwrites them.
    record->scatterGatherRegistrations = 0;
}

VOID NdisMResetComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status, BOOLEAN AddressingReset) {
    sim::CheckIrql("NdisMResetComplete", sim::kDispatchLevel);
    if (!sim::IsMiniportHandle(MiniportAdapterHandle, "NdisMResetComplete")) return;
    sim::AdapterRecord& record = sim::CurrentMachine().State<sim::AdapterRecords>().Get(MiniportAdapterHandle);
    // The status is kept even when no reset is pending, so the vector may hold more entries than
    // there were pending resets.
    record.resetCompletions.push_back(Status);
    // The test keeps the count from going below zero. A reset that is never completed leaves it
    // above zero, which CheckCompletions reports.
    if (record.resetsPending != 0) --record.resetsPending;
}

}  // extern "C"
