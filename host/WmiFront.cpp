/*
 * Maps GUIDs to OID requests, using a table that Refresh fills from the adapter. Until Refresh
 * succeeds the table is empty and requests end as "GUID not found". Query and Method check the
 * entry's kind first and the caller's rights second, and only then reach the adapter through the
 * two stored functions.
 */
#include "host/WmiFront.h"

#include <cstring>

namespace host {

namespace {
// The Size value that marks an entry as having no fixed length.
constexpr ULONG kVariableSize = 0xFFFFFFFFu;
// The largest GUID list the front reads.
constexpr ULONG kGuidListRoom = 64 * 1024;
}  // namespace

// The lambdas hold `oids` by reference, so the client has to outlive this object.
WmiFront::WmiFront(OidClient& oids)
    : m_query([&oids](NDIS_OID oid, ULONG length) { return oids.Query(oid, length); }),
      m_method([&oids](NDIS_OID oid, const std::vector<UCHAR>& input, ULONG output) {
          return oids.Method(oid, input, output);
      }) {}

WmiFront::WmiFront(QueryFn query, MethodFn method) : m_query(std::move(query)), m_method(std::move(method)) {}

// The first query has no buffer, to learn the needed length; the second uses it unless it is 0 or
// above kGuidListRoom. The old table is dropped first, so a failure leaves it empty.
NDIS_STATUS WmiFront::Refresh() {
    m_guids.clear();
    OidClient::Answer answer = m_query(OID_GEN_SUPPORTED_GUIDS, 0);
    if (answer.status == NDIS_STATUS_BUFFER_TOO_SHORT && answer.bytesNeeded != 0 && answer.bytesNeeded <= kGuidListRoom)
        answer = m_query(OID_GEN_SUPPORTED_GUIDS, answer.bytesNeeded);
    if (answer.status != NDIS_STATUS_SUCCESS) return answer.status;
    // Bounded by both the reported count and the data actually present.
    const std::size_t bytes = std::min<std::size_t>(answer.bytesWritten, answer.data.size());
    for (std::size_t at = 0; at + sizeof(NDIS_GUID) <= bytes; at += sizeof(NDIS_GUID)) {
        NDIS_GUID entry;
        std::memcpy(&entry, answer.data.data() + at, sizeof entry);
        m_guids.push_back(entry);
    }
    return NDIS_STATUS_SUCCESS;
}

const NDIS_GUID* WmiFront::Find(const GUID& guid) const {
    for (const NDIS_GUID& entry : m_guids)
        if (std::memcmp(&entry.Guid, &guid, sizeof(GUID)) == 0) return &entry;
    return nullptr;
}

// Sets `sent`, which stays false in answers refused before a request is made.
WmiFront::Answer WmiFront::From(const OidClient::Answer& answer, NDIS_OID oid) {
    Answer out;
    out.status = answer.status;
    out.oid = oid;
    out.sent = true;
    out.bytesWritten = answer.bytesWritten;
    out.bytesNeeded = answer.bytesNeeded;
    out.data = answer.data;
    return out;
}

WmiFront::Answer WmiFront::Query(const GUID& guid, const Caller& caller, ULONG length) {
    Answer answer;
    const NDIS_GUID* entry = Find(guid);
    if (entry == nullptr) return answer;
    answer.oid = entry->Oid;
    if ((entry->Flags & fNDIS_GUID_METHOD) != 0) {
        answer.status = STATUS_INVALID_DEVICE_REQUEST;
        return answer;
    }
    // Only a GUID that maps to an OID is served here.
    if ((entry->Flags & fNDIS_GUID_TO_OID) == 0) {
        answer.oid = 0;
        return answer;
    }
    // Administrators skip the flag test.
    if (!caller.administrator && (entry->Flags & fNDIS_GUID_ALLOW_READ) == 0) {
        answer.status = STATUS_ACCESS_DENIED;
        return answer;
    }
    return From(m_query(entry->Oid, entry->Size == kVariableSize ? length : entry->Size), entry->Oid);
}

// Mirrors Query, but takes method GUIDs alone and tests the write flag.
WmiFront::Answer WmiFront::Method(const GUID& guid, const std::vector<UCHAR>& input, ULONG outputLength,
                                  const Caller& caller) {
    Answer answer;
    const NDIS_GUID* entry = Find(guid);
    if (entry == nullptr) return answer;
    answer.oid = entry->Oid;
    if ((entry->Flags & fNDIS_GUID_METHOD) == 0) {
        answer.status = STATUS_INVALID_DEVICE_REQUEST;
        return answer;
    }
    if (!caller.administrator && (entry->Flags & fNDIS_GUID_ALLOW_WRITE) == 0) {
        answer.status = STATUS_ACCESS_DENIED;
        return answer;
    }
    return From(m_method(entry->Oid, input, outputLength), entry->Oid);
}

}  // namespace host
