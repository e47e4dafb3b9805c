// OID requests as NDIS and a protocol driver make them, over the adapter's
// OID handlers: queries, query-statistics requests, sets and methods (input
// and output lengths apart), through the regular handler (one request at a
// time, at PASSIVE_LEVEL: a new one waits for the one still pending) or the
// direct and synchronous handlers (beside it, at PASSIVE or DISPATCH_LEVEL).
// The record has revision 1 before NDIS 6.30 and revision 2 from it; from
// NDIS 6.50 a request that names a vPort carries the switch, the vPort and
// the vPort-valid flag. Each buffer is an allocation of exactly its length
// (none for length 0), so that a driver reading or writing past it is caught
// by the sanitizer. A pending answer is awaited until NdisMOidRequestComplete,
// bounded in virtual time; a request may be left pending and cancelled
// through the regular or the direct cancel handler.
//
//   host::OidClient oids(machine, adapter, ndisVersion);
//   host::OidClient::Answer list = oids.Query(OID_GEN_SUPPORTED_LIST, 4);
//   // list.status == NDIS_STATUS_BUFFER_TOO_SHORT, list.bytesNeeded == 920
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "host/AdapterDriver.h"
#include "ndis/ndis_oid.h"
#include "sim/Sim.h"

namespace host {

// How one request is sent.
struct OidOptions {
    AdapterDriver::OidPath path = AdapterDriver::OidPath::Regular;
    bool atDispatch = false;           // direct and synchronous only
    std::optional<ULONG> vPort;        // named from NDIS 6.50
    ULONG switchId = 0;
    PVOID requestId = nullptr;
    UINT timeout = 0;                  // seconds
    sim::VTime pendingWait = 60 * sim::kNsPerSec;
    bool awaitPending = true;          // false: leave it pending (Await, Cancel)
    std::int32_t processor = -1;       // the processor it is made on (-1: any)
};

class OidClient {
public:
    using Options = OidOptions;
    struct Answer {
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        bool pended = false;     // answered NDIS_STATUS_PENDING first
        bool completed = true;   // false: still pending (awaitPending false, or lost)
        UINT bytesWritten = 0;
        UINT bytesRead = 0;
        UINT bytesNeeded = 0;
        std::vector<UCHAR> data;  // the buffer afterwards (BytesWritten bytes of it for a query)
    };
    // A request in flight; the record and the buffer stay until it is done.
    struct InFlight;

    OidClient(sim::Machine& machine, AdapterDriver& adapter, ULONG ndisVersion);
    ~OidClient();
    OidClient(const OidClient&) = delete;
    OidClient& operator=(const OidClient&) = delete;

    Answer Query(NDIS_OID oid, ULONG length, const Options& options = {});
    Answer QueryStatistics(NDIS_OID oid, ULONG length, const Options& options = {});
    // A query whose buffer carries a record in (OID_SRIOV_PROBED_BARS).
    Answer QueryWith(NDIS_OID oid, const std::vector<UCHAR>& input, ULONG length, const Options& options = {});
    // A set of the bytes; `length` above their size leaves the rest zero.
    Answer Set(NDIS_OID oid, const std::vector<UCHAR>& bytes, const Options& options = {});
    // A method whose buffer holds max(input, output) bytes, the input first.
    Answer Method(NDIS_OID oid, const std::vector<UCHAR>& input, ULONG outputLength, const Options& options = {});

    // OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES as NDIS makes it: through the
    // synchronous path at DISPATCH_LEVEL on `processor`, and once more at
    // PASSIVE_LEVEL when the driver answered NDIS_STATUS_NOT_ACCEPTED in an
    // entry. `repeated` tells whether the second request was made.
    struct EntryMove {
        Answer atDispatch;
        Answer atPassive;
        bool repeated = false;
        const Answer& Last() const { return repeated ? atPassive : atDispatch; }
    };
    EntryMove SetIndirectionEntries(const std::vector<UCHAR>& input, std::int32_t processor,
                                    const Options& options = {});

    // The request sent last with awaitPending false, while it pends.
    InFlight* Pending() const { return m_lastLeftPending; }
    // Waits for the request's completion (bounded by its options).
    Answer Await(InFlight* request);
    // NdisCancelOidRequest / NdisCancelDirectOidRequest of the request id.
    void Cancel(PVOID requestId, bool direct = false);

    // The record as the client would send it, for scripts that build their own.
    NDIS_OID_REQUEST Make(NDIS_REQUEST_TYPE type, NDIS_OID oid, void* buffer, ULONG length,
                          const Options& options) const;

private:
    Answer Send(NDIS_REQUEST_TYPE type, NDIS_OID oid, const std::vector<UCHAR>& input, ULONG length,
                ULONG outputLength, const Options& options);
    Answer Result(InFlight& request) const;
    void CollectCompletions();
    bool WaitFor(InFlight& request);

    sim::Machine& m_machine;
    AdapterDriver& m_adapter;
    ULONG m_ndisVersion;
    std::vector<std::unique_ptr<InFlight>> m_inFlight;
    std::map<const NDIS_OID_REQUEST*, NDIS_STATUS> m_completed;
    InFlight* m_regularPending = nullptr;
    InFlight* m_lastLeftPending = nullptr;
};

}  // namespace host
