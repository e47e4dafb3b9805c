/*
 * Sends OID requests to a miniport adapter in a simulated machine and turns each outcome into an
 * Answer. The public request calls funnel into Send, which builds a request with its own buffer,
 * hands it to the adapter and either answers at once or keeps the record in m_inFlight. For a
 * pended request, WaitFor runs the simulation until the machine's AdapterRecords stop listing it,
 * then picks up its final status. A caller that chose not to wait gets a provisional answer first
 * and the final one through Await, which also releases the record.
 */
#include "host/OidClient.h"

#include <algorithm>
#include <cstring>

#include "ndis/AdapterRecords.h"
#include "ndis/ndis_rss.h"

namespace host {

namespace {

// The major version is in the high word and the minor in the low one: 0x001E is 30, so this is
// 6.30.
constexpr ULONG kNdis630 = 0x0006001E;
constexpr ULONG kNdis650 = 0x00060032;

}  // namespace

// One request and all it needs until completion. The address of `request` identifies it in the
// pending and completed records, so the record lives on the heap and must not move or be freed
// while the request is pending.
struct OidClient::InFlight {
    NDIS_OID_REQUEST request{};
    std::unique_ptr<UCHAR[]> buffer;  // exactly `length` bytes; none for 0
    ULONG length = 0;
    Options options;
    bool pended = false;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    bool done = false;
};

OidClient::OidClient(sim::Machine& machine, AdapterDriver& adapter, ULONG ndisVersion)
    : m_machine(machine), m_adapter(adapter), m_ndisVersion(ndisVersion) {}

// Defined here because destroying the owned records needs the complete InFlight type.
OidClient::~OidClient() = default;

NDIS_OID_REQUEST OidClient::Make(NDIS_REQUEST_TYPE type, NDIS_OID oid, void* buffer, ULONG length,
                                 const Options& options) const {
    NDIS_OID_REQUEST request = AdapterDriver::MakeRequest(type, oid, buffer, length);
    // Before 6.30 the request is presented as revision 1, with that revision's size.
    if (m_ndisVersion < kNdis630) {
        request.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
        request.Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_1;
    }
    request.RequestId = options.requestId;
    request.Timeout = options.timeout;
    // The VPort fields are filled in only from 6.50 on; for a lower version a VPort in the options
    // is silently ignored.
    if (m_ndisVersion >= kNdis650 && options.vPort.has_value()) {
        request.SwitchId = options.switchId;
        request.VPortId = *options.vPort;
        request.Flags |= NDIS_OID_REQUEST_FLAGS_VPORT_ID_VALID;
    }
    return request;
}

OidClient::Answer OidClient::Query(NDIS_OID oid, ULONG length, const Options& options) {
    return Send(NdisRequestQueryInformation, oid, {}, length, length, options);
}

OidClient::Answer OidClient::QueryStatistics(NDIS_OID oid, ULONG length, const Options& options) {
    return Send(NdisRequestQueryStatistics, oid, {}, length, length, options);
}

OidClient::Answer OidClient::QueryWith(NDIS_OID oid, const std::vector<UCHAR>& input, ULONG length,
                                       const Options& options) {
    return Send(NdisRequestQueryInformation, oid, input, length, length, options);
}

OidClient::Answer OidClient::Set(NDIS_OID oid, const std::vector<UCHAR>& bytes, const Options& options) {
    const ULONG length = static_cast<ULONG>(bytes.size());
    return Send(NdisRequestSetInformation, oid, bytes, length, length, options);
}

OidClient::Answer OidClient::Method(NDIS_OID oid, const std::vector<UCHAR>& input, ULONG outputLength,
                                    const Options& options) {
    // One buffer serves both directions, so it takes the larger length: 20 bytes in and 8 out give
    // a 20-byte buffer, with 20 and 8 still reported separately in the request.
    const ULONG length = std::max(static_cast<ULONG>(input.size()), outputLength);
    return Send(NdisRequestMethod, oid, input, length, outputLength, options);
}

OidClient::Answer OidClient::Send(NDIS_REQUEST_TYPE type, NDIS_OID oid, const std::vector<UCHAR>& input,
                                  ULONG length, ULONG outputLength, const Options& options) {
    // NDIS hands the miniport one regular request at a time.
    if (options.path == AdapterDriver::OidPath::Regular && m_regularPending != nullptr) WaitFor(*m_regularPending);
    auto flight = std::make_unique<InFlight>();
    InFlight& f = *flight;
    f.options = options;
    f.length = length;
    if (length != 0) {
        // Allocated at exactly the requested length, with no slack, and zeroed so that bytes
        // beyond the input are defined. Input longer than the buffer is cut to fit.
        f.buffer.reset(new UCHAR[length]);
        std::memset(f.buffer.get(), 0, length);
        if (!input.empty()) std::memcpy(f.buffer.get(), input.data(), std::min<std::size_t>(input.size(), length));
    }
    f.request = Make(type, oid, f.buffer.get(), length, options);
    if (type == NdisRequestMethod) {
        f.request.DATA.METHOD_INFORMATION.InputBufferLength = static_cast<ULONG>(input.size());
        f.request.DATA.METHOD_INFORMATION.OutputBufferLength = outputLength;
    }
    // Ownership moves to the list before the call, yet `f` stays valid because only the pointer
    // moves, not the record.
    m_inFlight.push_back(std::move(flight));
    f.status = m_adapter.OidOnProcessor(f.request, options.path, options.atDispatch, options.processor);
    if (f.status != NDIS_STATUS_PENDING) {
        f.done = true;
        Answer answer = Result(f);
        m_inFlight.pop_back();
        return answer;
    }
    f.pended = true;
    if (options.path == AdapterDriver::OidPath::Regular) m_regularPending = &f;
    // The record stays in flight with its buffer, and this answer has pended set and completed
    // clear; Await fetches the final one.
    if (!options.awaitPending) {
        m_lastLeftPending = &f;
        return Result(f);
    }
    return Await(&f);
}

// Tries the whole table update at dispatch level first. If any returned entry has the status
// NDIS_STATUS_NOT_ACCEPTED, the same input is sent once more, whole, at passive level; both
// answers are kept in the result.
OidClient::EntryMove OidClient::SetIndirectionEntries(const std::vector<UCHAR>& input, std::int32_t processor,
                                                      const Options& options) {
    const auto send = [&](bool atDispatch) {
        Options at = options;
        at.path = AdapterDriver::OidPath::Synchronous;
        at.atDispatch = atDispatch;
        at.processor = processor;
        return Method(OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES, input, static_cast<ULONG>(input.size()), at);
    };
    EntryMove move;
    move.atDispatch = send(true);
    // The entries follow the 20-byte header at the offset it gives.
    const std::vector<UCHAR>& out = move.atDispatch.data;
    if (move.atDispatch.status != NDIS_STATUS_SUCCESS || out.size() < sizeof(NDIS_RSS_SET_INDIRECTION_ENTRIES))
        return move;
    NDIS_RSS_SET_INDIRECTION_ENTRIES header;
    std::memcpy(&header, out.data(), sizeof(header));
    const std::size_t size = sizeof(NDIS_RSS_SET_INDIRECTION_ENTRY);
    for (std::size_t i = 0; i < header.NumberOfRssEntries; ++i) {
        const std::size_t at = static_cast<std::size_t>(header.RssEntryTableOffset) + i * size;
        // The first test keeps the subtraction from wrapping: with 50 bytes returned and an entry
        // at 60, 50 - 60 would be a huge unsigned value and pass the second test.
        if (at > out.size() || out.size() - at < size) break;
        NDIS_RSS_SET_INDIRECTION_ENTRY entry;
        std::memcpy(&entry, out.data() + at, size);
        if (entry.EntryStatus == NDIS_STATUS_NOT_ACCEPTED) {
            move.repeated = true;
            break;
        }
    }
    if (!move.repeated) return move;
    move.atPassive = send(false);
    return move;
}

// Collects completions of all requests, not just the one being waited for, and stores them by
// request address so that a later wait can still find its own.
void OidClient::CollectCompletions() {
    for (const sim::CompletedOid& c : m_machine.State<sim::AdapterRecords>().TakeCompletedOids())
        m_completed[c.request] = c.status;
}

// Waits at most the request's own pendingWait and returns false if no completion turned up,
// leaving the record pending. A finished record returns at once, since its completion entry is
// already used up.
bool OidClient::WaitFor(InFlight& f) {
    if (f.done) return true;
    sim::AdapterRecords& records = m_machine.State<sim::AdapterRecords>();
    m_machine.Sim().RunUntil([&] { return !records.IsOidPending(&f.request); }, f.options.pendingWait);
    CollectCompletions();
    auto it = m_completed.find(&f.request);
    if (it == m_completed.end()) return false;
    f.status = it->second;
    f.done = true;
    // Must go, because a later request could be allocated at the same address and would match this
    // old status.
    m_completed.erase(it);
    if (m_regularPending == &f) m_regularPending = nullptr;
    return true;
}

// The pointer is only compared until it is found in the list, so an unknown one yields a default
// Answer. A request still pending after the wait keeps its record and can be awaited again.
OidClient::Answer OidClient::Await(InFlight* request) {
    auto it = std::find_if(m_inFlight.begin(), m_inFlight.end(), [&](const auto& f) { return f.get() == request; });
    if (it == m_inFlight.end()) return Answer{};
    WaitFor(**it);
    Answer answer = Result(**it);
    if ((*it)->done) {
        if (m_lastLeftPending == request) m_lastLeftPending = nullptr;
        m_inFlight.erase(it);
    }
    return answer;
}

// Only passes the cancellation on; the in-flight record is untouched, and Await still has to
// collect the outcome.
void OidClient::Cancel(PVOID requestId, bool direct) { m_adapter.CancelOid(requestId, direct); }

OidClient::Answer OidClient::Result(InFlight& f) const {
    Answer answer;
    answer.status = f.status;
    answer.pended = f.pended;
    answer.completed = f.done;
    const auto& data = f.request.DATA;
    switch (f.request.RequestType) {
        case NdisRequestSetInformation:
            answer.bytesRead = data.SET_INFORMATION.BytesRead;
            answer.bytesNeeded = data.SET_INFORMATION.BytesNeeded;
            break;
        case NdisRequestMethod:
            answer.bytesRead = data.METHOD_INFORMATION.BytesRead;
            answer.bytesWritten = data.METHOD_INFORMATION.BytesWritten;
            answer.bytesNeeded = data.METHOD_INFORMATION.BytesNeeded;
            break;
        default:
            answer.bytesWritten = data.QUERY_INFORMATION.BytesWritten;
            answer.bytesNeeded = data.QUERY_INFORMATION.BytesNeeded;
            break;
    }
    if (f.length != 0) {
        ULONG keep = f.length;
        // A query keeps just the bytes reported written, capped at the buffer: of 64 bytes, 8
        // written keeps 8, and a reported 100 keeps 64. Sets and methods keep the whole buffer,
        // which SetIndirectionEntries relies on to read entry statuses.
        if (f.request.RequestType == NdisRequestQueryInformation ||
            f.request.RequestType == NdisRequestQueryStatistics)
            keep = std::min<ULONG>(answer.bytesWritten, f.length);
        answer.data.assign(f.buffer.get(), f.buffer.get() + keep);
    }
    return answer;
}

}  // namespace host
