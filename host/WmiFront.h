// The WMI side of an adapter, as the system's WMI provider for NDIS serves a
// management application: each GUID of the adapter's GUID list
// (OID_GEN_SUPPORTED_GUIDS, read by Refresh) maps to its OID. A query of a
// GUID becomes a query of the OID with a buffer of the GUID's size (a
// variable-size GUID takes the caller's size); a method becomes a method
// request with the caller's input and output sizes. A GUID without
// fNDIS_GUID_ALLOW_READ (0x20) is queried, and one without
// fNDIS_GUID_ALLOW_WRITE (0x40) is called, for administrators only.
//
//   host::WmiFront wmi(oids);
//   wmi.Refresh();
//   host::WmiFront::Answer a = wmi.Query(guid, {.administrator = false});
//   // a.status == STATUS_ACCESS_DENIED for a GUID without the allow flags
#pragma once

#include <functional>
#include <vector>

#include "host/OidClient.h"
#include "ndis/ndis_oid.h"

namespace host {

class WmiFront {
public:
    struct Caller {
        bool administrator = false;
    };
    struct Answer {
        NTSTATUS status = STATUS_WMI_GUID_NOT_FOUND;
        NDIS_OID oid = 0;   // the OID the GUID maps to (0: none)
        bool sent = false;  // a request reached the adapter
        UINT bytesWritten = 0;
        UINT bytesNeeded = 0;
        std::vector<UCHAR> data;  // what the adapter answered
    };
    using QueryFn = std::function<OidClient::Answer(NDIS_OID oid, ULONG length)>;
    using MethodFn = std::function<OidClient::Answer(NDIS_OID oid, const std::vector<UCHAR>& input, ULONG output)>;

    // Requests through the client, at PASSIVE_LEVEL on the regular path.
    explicit WmiFront(OidClient& oids);
    // Requests through the given functions (a fuzz target's own path).
    WmiFront(QueryFn query, MethodFn method);

    // Reads the GUID list again; the query's status. A list whose length is
    // not a whole number of entries keeps its whole entries.
    NDIS_STATUS Refresh();
    const std::vector<NDIS_GUID>& Guids() const { return m_guids; }

    // `length` is the size of a variable-size GUID's buffer.
    Answer Query(const GUID& guid, const Caller& caller, ULONG length = 0);
    Answer Method(const GUID& guid, const std::vector<UCHAR>& input, ULONG outputLength, const Caller& caller);

private:
    const NDIS_GUID* Find(const GUID& guid) const;
    static Answer From(const OidClient::Answer& answer, NDIS_OID oid);

    QueryFn m_query;
    MethodFn m_method;
    std::vector<NDIS_GUID> m_guids;
};

}  // namespace host
