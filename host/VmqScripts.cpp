/*
 * Turns receive-queue and receive-filter settings into the byte records NDIS defines and sends
 * them through an OidClient held by reference, which therefore has to outlive this object. The
 * static builders fill a zeroed structure, stamp its header and copy out the size of the chosen
 * revision. Allocating, setting a filter and completing go out as method requests whose output
 * length equals the input length; clearing, moving and freeing go out as sets. CreateQueue and
 * DeleteQueue chain these requests and remember nothing, so the caller keeps track of queue and
 * filter ids.
 */
#include "host/VmqScripts.h"

#include <algorithm>
#include <cstring>

namespace host {

namespace {

// Copies the smaller of `size` and the structure's own size. A shorter `size` cuts off the fields
// of later revisions; a longer one leaves the tail zero, since the vector starts zeroed. T has to
// be trivially copyable for the memcpy to be valid.
template <typename T>
std::vector<UCHAR> BytesOf(const T& record, std::size_t size = sizeof(T)) {
    std::vector<UCHAR> bytes(size);
    std::memcpy(bytes.data(), &record, size < sizeof(T) ? size : sizeof(T));
    return bytes;
}

// The size given here covers the fixed record alone: array elements appended behind it carry
// headers of their own.
void SetHeader(NDIS_OBJECT_HEADER& header, UCHAR revision, std::size_t size) {
    header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    header.Revision = revision;
    header.Size = static_cast<USHORT>(size);
}

}  // namespace

// The sign of `sqId` picks the revision, so 0 is a real id and selects revision 3. The same `size`
// goes into the header and to BytesOf, which keeps the announced and the actual length equal.
std::vector<UCHAR> VmqScripts::QueueParameters(ULONG queueId, KAFFINITY mask, USHORT group,
                                               const std::u16string& vmName, ULONG lookahead, ULONG flags, int sqId) {
    NDIS_RECEIVE_QUEUE_PARAMETERS p{};
    const bool revised = sqId >= 0;
    const std::size_t size =
        revised ? NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_3 : NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_1;
    SetHeader(p.Header, revised ? NDIS_RECEIVE_QUEUE_PARAMETERS_REVISION_3 : NDIS_RECEIVE_QUEUE_PARAMETERS_REVISION_1,
              size);
    p.Flags = flags;
    p.QueueType = NdisReceiveQueueTypeVMQueue;
    p.QueueId = queueId;
    p.ProcessorAffinity.Mask = mask;
    p.ProcessorAffinity.Group = group;
    p.LookaheadSize = lookahead;
    // A longer name is clipped rather than refused. Length counts bytes, not characters, and no
    // terminator: u"vm" gives 4.
    const std::size_t chars = std::min<std::size_t>(vmName.size(), NDIS_IF_MAX_STRING_SIZE);
    std::memcpy(p.VmName.String, vmName.data(), chars * sizeof(char16_t));
    p.VmName.Length = static_cast<USHORT>(chars * sizeof(char16_t));
    if (revised) p.QosSqId = static_cast<ULONG>(sqId);
    return BytesOf(p, size);
}

// The result is the fixed record followed by one field element, or two when `vlan` is 0 or more.
// The MAC test comes first and VLAN 0 still produces an element of its own.
std::vector<UCHAR> VmqScripts::FilterParameters(const VmqFilterSpec& filter) {
    NDIS_RECEIVE_FILTER_PARAMETERS p{};
    SetHeader(p.Header, NDIS_RECEIVE_FILTER_PARAMETERS_REVISION_2, NDIS_SIZEOF_RECEIVE_FILTER_PARAMETERS_REVISION_2);
    p.Flags = filter.flags;
    p.FilterType = NdisReceiveFilterTypeVMQueue;
    p.QueueId = filter.queueId;
    p.FilterId = filter.filterId;
    p.VPortId = filter.vPortId;
    std::vector<NDIS_RECEIVE_FILTER_FIELD_PARAMETERS> fields;
    NDIS_RECEIVE_FILTER_FIELD_PARAMETERS mac{};
    SetHeader(mac.Header, NDIS_RECEIVE_FILTER_FIELD_PARAMETERS_REVISION_1,
              NDIS_SIZEOF_RECEIVE_FILTER_FIELD_PARAMETERS_REVISION_1);
    mac.Flags = filter.untagged ? NDIS_RECEIVE_FILTER_FIELD_MAC_HEADER_VLAN_UNTAGGED_OR_ZERO : 0;
    mac.FrameHeader = NdisFrameHeaderMac;
    mac.ReceiveFilterTest = NdisReceiveFilterTestEqual;
    mac.HeaderField.MacHeaderField = NdisMacHeaderFieldDestinationAddress;
    std::memcpy(mac.FieldValue.FieldByteArrayValue, filter.mac.data(), 6);
    fields.push_back(mac);
    if (filter.vlan >= 0) {
        // Starting from the MAC element keeps its header, frame header and equality test; what
        // differs is reset below, including the untagged flag, which belongs to the address field.
        NDIS_RECEIVE_FILTER_FIELD_PARAMETERS vlan = mac;
        vlan.Flags = 0;
        vlan.HeaderField.MacHeaderField = NdisMacHeaderFieldVlanId;
        // FieldValue is a union that still holds the MAC. Without the clearing, the 16-bit VLAN id
        // would replace its first two bytes and leave the other four behind.
        std::memset(&vlan.FieldValue, 0, sizeof(vlan.FieldValue));
        vlan.FieldValue.FieldShortValue = static_cast<USHORT>(filter.vlan);
        fields.push_back(vlan);
    }
    // The offset counts from the start of the record and has to equal the number of bytes copied
    // from `p` below, because the elements are appended right there.
    p.FieldParametersArrayOffset = NDIS_SIZEOF_RECEIVE_FILTER_PARAMETERS_REVISION_2;
    p.FieldParametersArrayNumElements = static_cast<ULONG>(fields.size());
    p.FieldParametersArrayElementSize = sizeof(NDIS_RECEIVE_FILTER_FIELD_PARAMETERS);
    std::vector<UCHAR> bytes = BytesOf(p, NDIS_SIZEOF_RECEIVE_FILTER_PARAMETERS_REVISION_2);
    for (const auto& field : fields) {
        const std::vector<UCHAR> f = BytesOf(field);
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    return bytes;
}

// An empty id list yields the array header alone, with NumElements 0.
std::vector<UCHAR> VmqScripts::AllocationComplete(const std::vector<ULONG>& queueIds) {
    NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_ARRAY a{};
    SetHeader(a.Header, NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_ARRAY_REVISION_1,
              NDIS_SIZEOF_RECEIVE_QUEUE_ALLOCATION_COMPLETE_ARRAY_REVISION_1);
    a.FirstElementOffset = NDIS_SIZEOF_RECEIVE_QUEUE_ALLOCATION_COMPLETE_ARRAY_REVISION_1;
    a.NumElements = static_cast<ULONG>(queueIds.size());
    a.ElementSize = sizeof(NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_PARAMETERS);
    std::vector<UCHAR> bytes = BytesOf(a, NDIS_SIZEOF_RECEIVE_QUEUE_ALLOCATION_COMPLETE_ARRAY_REVISION_1);
    for (ULONG id : queueIds) {
        NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_PARAMETERS e{};
        SetHeader(e.Header, NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_PARAMETERS_REVISION_1, sizeof(e));
        e.QueueId = id;
        // A non-success starting value: an element that comes back unchanged cannot be mistaken
        // for a completed one.
        e.CompletionStatus = NDIS_STATUS_PENDING;
        const std::vector<UCHAR> b = BytesOf(e);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    return bytes;
}

// Finds the status at array header + i elements + field offset, using the layout
// AllocationComplete writes rather than the offsets in the answer. An answer too short for element
// `i` gives NDIS_STATUS_FAILURE, so index 1 of a one-element answer fails without reading past the
// data.
NDIS_STATUS VmqScripts::CompletionOf(const OidClient::Answer& answer, std::size_t i) {
    const std::size_t at = NDIS_SIZEOF_RECEIVE_QUEUE_ALLOCATION_COMPLETE_ARRAY_REVISION_1 +
                           i * sizeof(NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_PARAMETERS) +
                           FIELD_OFFSET(NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_PARAMETERS, CompletionStatus);
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    if (answer.data.size() >= at + sizeof(status)) std::memcpy(&status, answer.data.data() + at, sizeof(status));
    return status;
}

std::vector<UCHAR> VmqScripts::FreeQueueParameters(ULONG queueId) {
    NDIS_RECEIVE_QUEUE_FREE_PARAMETERS p{};
    SetHeader(p.Header, NDIS_RECEIVE_QUEUE_FREE_PARAMETERS_REVISION_1,
              NDIS_SIZEOF_RECEIVE_QUEUE_FREE_PARAMETERS_REVISION_1);
    p.QueueId = queueId;
    return BytesOf(p, NDIS_SIZEOF_RECEIVE_QUEUE_FREE_PARAMETERS_REVISION_1);
}

std::vector<UCHAR> VmqScripts::ClearFilterParameters(ULONG queueId, ULONG filterId) {
    NDIS_RECEIVE_FILTER_CLEAR_PARAMETERS p{};
    SetHeader(p.Header, NDIS_RECEIVE_FILTER_CLEAR_PARAMETERS_REVISION_1,
              NDIS_SIZEOF_RECEIVE_FILTER_CLEAR_PARAMETERS_REVISION_1);
    p.QueueId = queueId;
    p.FilterId = filterId;
    return BytesOf(p, NDIS_SIZEOF_RECEIVE_FILTER_CLEAR_PARAMETERS_REVISION_1);
}

std::vector<UCHAR> VmqScripts::MoveFilterParameters(ULONG filterId, ULONG destination) {
    NDIS_RECEIVE_FILTER_MOVE_FILTER_PARAMETERS p{};
    SetHeader(p.Header, NDIS_RECEIVE_FILTER_MOVE_FILTER_PARAMETERS_REVISION_1,
              NDIS_SIZEOF_RECEIVE_FILTER_MOVE_FILTER_PARAMETERS_REVISION_1);
    p.FilterId = filterId;
    p.DestQueueOrVPortId = destination;
    return BytesOf(p, NDIS_SIZEOF_RECEIVE_FILTER_MOVE_FILTER_PARAMETERS_REVISION_1);
}

// Passes processor group 0 and leaves the remaining defaults in place, so this path sends a
// revision 1 record.
OidClient::Answer VmqScripts::AllocateQueue(ULONG queueId, KAFFINITY mask, const std::u16string& vmName) {
    const std::vector<UCHAR> bytes = QueueParameters(queueId, mask, 0, vmName);
    return m_oids.Method(OID_RECEIVE_FILTER_ALLOCATE_QUEUE, bytes, static_cast<ULONG>(bytes.size()));
}

OidClient::Answer VmqScripts::SetFilter(const VmqFilterSpec& filter) {
    const std::vector<UCHAR> bytes = FilterParameters(filter);
    return m_oids.Method(OID_RECEIVE_FILTER_SET_FILTER, bytes, static_cast<ULONG>(bytes.size()));
}

OidClient::Answer VmqScripts::CompleteAllocation(const std::vector<ULONG>& queueIds) {
    const std::vector<UCHAR> bytes = AllocationComplete(queueIds);
    return m_oids.Method(OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE, bytes, static_cast<ULONG>(bytes.size()));
}

OidClient::Answer VmqScripts::ClearFilter(ULONG queueId, ULONG filterId) {
    return m_oids.Set(OID_RECEIVE_FILTER_CLEAR_FILTER, ClearFilterParameters(queueId, filterId));
}

OidClient::Answer VmqScripts::MoveFilter(ULONG filterId, ULONG destination) {
    return m_oids.Set(OID_RECEIVE_FILTER_MOVE_FILTER, MoveFilterParameters(filterId, destination));
}

OidClient::Answer VmqScripts::FreeQueue(ULONG queueId) {
    return m_oids.Set(OID_RECEIVE_FILTER_FREE_QUEUE, FreeQueueParameters(queueId));
}

// `filter` goes out as given: its own queueId, not the `queueId` argument, names the queue in the
// filter record. After a failure the later answers stay as constructed and `completion` stays
// NDIS_STATUS_FAILURE; no free is sent from here.
VmqQueue VmqScripts::CreateQueue(ULONG queueId, KAFFINITY mask, const VmqFilterSpec& filter) {
    VmqQueue q;
    q.allocate = AllocateQueue(queueId, mask);
    if (q.allocate.status != NDIS_STATUS_SUCCESS) return q;
    q.filter = SetFilter(filter);
    if (q.filter.status != NDIS_STATUS_SUCCESS) return q;
    q.complete = CompleteAllocation({queueId});
    // The request's status and the element's status are separate, so a caller needs to look at
    // both `complete.status` and `completion`.
    q.completion = CompletionOf(q.complete, 0);
    return q;
}

// With no filter ids this is a plain free. A failed clear returns before the free, leaving the
// queue and the remaining filters in place.
OidClient::Answer VmqScripts::DeleteQueue(ULONG queueId, const std::vector<ULONG>& filterIds) {
    for (ULONG id : filterIds) {
        OidClient::Answer a = ClearFilter(queueId, id);
        if (a.status != NDIS_STATUS_SUCCESS) return a;
    }
    return FreeQueue(queueId);
}

}  // namespace host
