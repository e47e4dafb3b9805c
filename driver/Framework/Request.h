// The adapter's OID request component. Every request of the adapter (query,
// query-statistics, set and method, through the regular, the direct or the
// synchronous handler) enters here: the adapter state decides whether it is
// served, OIDs the firmware cannot serve in recovery mode are refused, sets
// and methods hold the adapter's request lock, the product hook answers
// first and the framework's own handler runs when the hook answers
// NDIS_STATUS_INVALID_OID; then the byte counts are settled and a query's
// answer is copied into the caller's buffer.
//
// Handlers see the caller's buffer and its length only (a missing buffer
// has length 0); a handler that claims more bytes than the buffer holds is a
// fault of the driver, and the request fails with NDIS_STATUS_FAILURE.
//
// Direct and synchronous requests may arrive at DISPATCH_LEVEL, where
// nothing waits: the request lock is tried once (NDIS_STATUS_NOT_ACCEPTED
// when it is taken) and the clear-filter set that would wait for a reset is
// answered NDIS_STATUS_RESET_IN_PROGRESS.
//
// At most one request stays pending (a QoS parameters request); the DCB
// code completes it, or a cancel naming it, or halt (both with
// NDIS_STATUS_REQUEST_ABORTED): whichever takes it from its slot first.
//
// Of the framework's handlers the power OIDs (PowerRequest), interrupt
// moderation and the two lists are part of the driver; every other row of
// the routing tables is a stand-in that says so and answers what the OID
// answers with its feature off, never success.
#pragma once

#include <ndis.h>
#include <ndis/ndis_attributes.h>
#include <ndis/ndis_oid.h>

#include "DefinedValue.h"
#include "OidMethodContext.h"
#include "OidQueryContext.h"
#include "OidSetContext.h"
#include "OsalMemory.h"
#include "ProductRequest.h"

class AdapterContext;

class Request {
public:
    // Longest wait of the clear-filter set for a reset in progress, and of a
    // set or method for the request lock, below DISPATCH_LEVEL.
    static constexpr ULONG kResetWaitMs = 10000;
    static constexpr ULONG kRequestLockTimeoutMs = 5000;
    static constexpr ULONG kDiagnosticParameterSize = 1024;
    static constexpr ULONG kDiagnosticBufferSize = 8192;
    // The framework's part of the lists.
    static constexpr ULONG kFrameworkGuidCount = 18;
    static constexpr ULONG kNoVPort = 0xFFFFFFFF;
    static constexpr ULONG kOidListTag = OsalMakeTag('K', 'v', 'O', 'l');
    static constexpr ULONG kGuidListTag = OsalMakeTag('K', 'v', 'G', 'l');

    Request(AdapterContext* adapter, ProductRequest* productRequest);
    // Frees the two lists.
    virtual ~Request() { FreeLists(); }

    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // The three paths the framework manager dispatches to by request type;
    // each returns an NDIS status, NDIS_STATUS_PENDING allowed.
    // (Every virtual operation is inline: the class has no key function, so
    // that code built with type information can derive from it.)
    virtual NDIS_STATUS HandleQueryRequest(PNDIS_OID_REQUEST request) { return QueryPath(request); }
    virtual NDIS_STATUS HandleSetRequest(PNDIS_OID_REQUEST request) { return SetPath(request); }
    virtual NDIS_STATUS HandleMethodRequest(PNDIS_OID_REQUEST request) { return MethodPath(request); }

    // The OID of a query, query-statistics, set or method request, else 0.
    static ULONG GetOid(const NDIS_OID_REQUEST* request);
    // The vPort a revision-2 request names (flag set), else kNoVPort.
    static ULONG GetVPortId(const NDIS_OID_REQUEST* request);
    // Whether the OID is refused while the firmware is in recovery mode.
    static BOOLEAN IsOidBlockedInRecovery(ULONG oid);

    // A query of the OID through the whole query path, into 8 bytes (zeroed
    // first: a 4-byte answer fills the low half).
    NDIS_STATUS QueryStatisticsCounter(ULONG oid, ULONG64* destination);
    // Completes the pending request with the data (the DCB code).
    void CompletePendedRequest(const VOID* data, ULONG bytesNeeded, ULONG dataLength, NDIS_STATUS status);
    // NDIS cancels a request: the pending one when it is named, completed
    // NDIS_STATUS_REQUEST_ABORTED; any other is not the miniport's.
    void CancelRequest(PVOID requestId);
    // Halt: the pending request, if any, completes NDIS_STATUS_REQUEST_ABORTED.
    void AbortPendedRequest();
    PNDIS_OID_REQUEST GetPendedRequest() const { return m_pendedRequest; }

    // ---- the supported-OID and GUID lists
    // Built on the first call, kept afterwards; null when the allocation
    // failed (the next call tries again). The length in bytes is returned on
    // every call.
    const NDIS_OID* BuildOidList(PULONG length);
    const NDIS_GUID* BuildGuidList(PULONG length);
    // The general attributes take the list from BuildOidList.
    NTSTATUS GetSupportedOidList(PVOID generalAttributes) { return STATUS_NOT_SUPPORTED; }

    ProductRequest* GetProductRequest() const { return m_productRequest; }

protected:
    // The framework's per-OID switches: NDIS_STATUS_INVALID_OID for an OID
    // they do not serve.
    virtual NDIS_STATUS QueryOid(OidQueryContext& context) { return RouteQuery(context); }
    virtual NDIS_STATUS SetOid(OidSetContext& context) { return RouteSet(context); }
    virtual NDIS_STATUS MethodOid(OidMethodContext& context) { return RouteMethod(context); }
    NDIS_STATUS QueryPath(PNDIS_OID_REQUEST request);
    NDIS_STATUS SetPath(PNDIS_OID_REQUEST request);
    NDIS_STATUS MethodPath(PNDIS_OID_REQUEST request);
    NDIS_STATUS RouteQuery(OidQueryContext& context);
    NDIS_STATUS RouteSet(OidSetContext& context);
    NDIS_STATUS RouteMethod(OidMethodContext& context);

    // NDIS_STATUS_SUCCESS when the adapter's state serves the request of
    // the path, else NDIS_STATUS_NOT_ACCEPTED.
    enum class Path { Query, Set, Method };
    NDIS_STATUS CheckState(Path path, ULONG oid) const;
    // STATUS_NOT_SUPPORTED for an OID refused in recovery mode, else success.
    NDIS_STATUS CheckRecovery(ULONG oid) const;
    // The clear-filter set during a reset: TRUE when the reset ended in
    // time; otherwise the status to answer.
    BOOLEAN WaitForResetEnd(NDIS_STATUS* status);
    // Takes the request lock for the holder (once at DISPATCH_LEVEL).
    BOOLEAN AcquireRequestLock(class TimedLockHolder* holder) const;
    // The pending slot takes the request; a request already there stays.
    void PendRequest(PNDIS_OID_REQUEST request);
    void CompleteTaken(PNDIS_OID_REQUEST request, const VOID* data, ULONG bytesNeeded, ULONG dataLength,
                       NDIS_STATUS status);
    // Settles a query's answer: steps after a successful handler.
    NDIS_STATUS CopyOut(OidQueryContext& context);
    NDIS_STATUS StandIn(const char* handler, NDIS_STATUS status) const;
    NDIS_STATUS QueryPower(OidQueryContext& context);
    NDIS_STATUS SetPower(OidSetContext& context);
    void FreeLists();

public:
    // ---- the framework's handlers (also reached by the routing tables)
    NDIS_STATUS QueryUnsupportedOid(OidQueryContext& context);
    NDIS_STATUS QuerySupportedList(OidQueryContext& context);
    NDIS_STATUS QuerySupportedGuids(OidQueryContext& context);
    NDIS_STATUS QueryInterruptModeration(OidQueryContext& context);
    NDIS_STATUS SetInterruptModeration(OidSetContext& context);
    NDIS_STATUS HandleQosParameters(OidMethodContext& context);
    // The VLAN id (OID_GEN_VLAN_ID) and the private VLAN list.
    NDIS_STATUS QueryVlanId(OidQueryContext& context);
    NDIS_STATUS SetVlanId(OidSetContext& context);
    NDIS_STATUS QueryVlanList(OidQueryContext& context);
    NDIS_STATUS SetVlanList(OidSetContext& context);
    // The VM-queue and receive-filter OIDs, served by VmdqOidHandler.
    NDIS_STATUS MethodReceiveFilterQueue(OidMethodContext& context);
    NDIS_STATUS MethodReceiveFilterSetFilter(OidMethodContext& context);
    NDIS_STATUS SetReceiveFilterOid(OidSetContext& context);
    NDIS_STATUS QueryVsiQueueDump(OidQueryContext& context);
    // The power OIDs, served by PowerRequest.
    NDIS_STATUS QueryPnpCapabilities(OidQueryContext& context) { return QueryPower(context); }
    NDIS_STATUS QueryPnpQueryPower(OidQueryContext& context) { return QueryPower(context); }
    NDIS_STATUS QueryPmParameters(OidQueryContext& context) { return QueryPower(context); }
    NDIS_STATUS SetPnpPower(OidSetContext& context) { return SetPower(context); }
    NDIS_STATUS SetPmParameters(OidSetContext& context) { return SetPower(context); }
    NDIS_STATUS SetPmAddWolPattern(OidSetContext& context) { return SetPower(context); }
    NDIS_STATUS SetPmRemoveWolPattern(OidSetContext& context) { return SetPower(context); }
    NDIS_STATUS SetPmAddProtocolOffload(OidSetContext& context) { return SetPower(context); }
    NDIS_STATUS SetPmRemoveProtocolOffload(OidSetContext& context) { return SetPower(context); }
    NDIS_STATUS SetWithoutTrace(OidSetContext& context) { return NDIS_STATUS_INVALID_OID; }
    // OID_GEN_CURRENT_PACKET_FILTER: the u32 filter to the receive filter.
    NDIS_STATUS SetCurrentPacketFilter(OidSetContext& context);
    // The NIC switch and its vPorts, served by the SR-IOV component.
    NDIS_STATUS MethodNicSwitchCreate(OidMethodContext& context);
    NDIS_STATUS SetNicSwitchOid(OidSetContext& context);
    // ---- the SR-IOV VF requests (RequestSriov.cpp)
    NDIS_STATUS MethodSriovOid(OidMethodContext& context);
    NDIS_STATUS SetSriovOid(OidSetContext& context);
    NDIS_STATUS QuerySriovProbedBars(OidQueryContext& context);

    // ---- the RSS and receive-hash requests (RequestRss.cpp)
    // From NDIS 6.50 the vPort a request names; otherwise the default vPort
    // (undefined).
    static DefinedValue<ULONG> SelectRssVPort(const NDIS_OID_REQUEST* request);
    static BOOLEAN NamesVPort(const NDIS_OID_REQUEST* request);
    // A query answered in the caller's buffer: `size` needed when short.
    static NDIS_STATUS AnswerInPlace(OidQueryContext& context, ULONG size, NDIS_STATUS status, ULONG written);
    NDIS_STATUS QueryReceiveScaleCapabilities(OidQueryContext& context);
    NDIS_STATUS QueryReceiveScaleParameters(OidQueryContext& context);
    NDIS_STATUS QueryReceiveHash(OidQueryContext& context);
    NDIS_STATUS SetReceiveScaleParameters(OidSetContext& context);
    NDIS_STATUS SetReceiveHash(OidSetContext& context);
    // RSSv2: the per-vPort parameters set, the indirection-entry method
    // (served without the request lock) and the RSS table counter.
    NDIS_STATUS SetReceiveScaleParametersV2(OidSetContext& context);
    NDIS_STATUS MethodRssSetIndirectionEntries(OidMethodContext& context);
    NDIS_STATUS QueryIndirectionTableCount(OidQueryContext& context);

    // Header-data split and receive segment coalescing.
    // OID_GEN_HD_SPLIT_PARAMETERS: at least the 8-byte NDIS_HD_SPLIT_PARAMETERS.
    NDIS_STATUS SetHdSplitParameters(OidSetContext& context);
    // Stores the combine flags, turns split delivery of the main VSI's
    // queues off (all headers combined) or on, and indicates the current
    // configuration.
    NDIS_STATUS ApplyHeaderDataSplit(const NDIS_HD_SPLIT_PARAMETERS* parameters);
    // OID_TCP_RSC_STATISTICS: the 40-byte NDIS_RSC_STATISTICS_INFO.
    NDIS_STATUS QueryRscStatistics(OidQueryContext& context);

    // ---- the task-offload requests (RequestOffload.cpp)
    // OID_OFFLOAD_ENCAPSULATION: the 28-byte record in force; the set needs
    // at least 28 bytes.
    NDIS_STATUS QueryOffloadEncapsulation(OidQueryContext& context);
    NDIS_STATUS SetOffloadEncapsulation(OidSetContext& context);
    // OID_TCP_OFFLOAD_HARDWARE_CAPABILITIES: the 216-byte NDIS_OFFLOAD.
    NDIS_STATUS QueryTcpOffloadHardwareCapabilities(OidQueryContext& context);
    // OID_TCP_OFFLOAD_PARAMETERS: at least 20 bytes.
    NDIS_STATUS SetTcpOffloadParameters(OidSetContext& context);

    // ---- the general and statistics OIDs (RequestGeneral.cpp)
    static constexpr ULONG kStatisticsInfoSize = NDIS_SIZEOF_STATISTICS_INFO_REVISION_1;
    static constexpr ULONG kStatisticsSupported = 0x003F87FF;
    static constexpr ULONG kDriverVersion = 0x0001000B;  // 1.11
    static constexpr ULONG kMaximumMulticastAddresses = 128;
    static constexpr ULONG kEthernetHeaderSize = 14;
    NDIS_STATUS QueryHardwareStatus(OidQueryContext& context);
    NDIS_STATUS QueryMedium(OidQueryContext& context);
    NDIS_STATUS QueryFrameSizes(OidQueryContext& context);
    NDIS_STATUS QueryMaximumFrameSize(OidQueryContext& context);
    NDIS_STATUS QueryLinkSpeed(OidQueryContext& context);
    NDIS_STATUS QueryTransmitBufferSpace(OidQueryContext& context);
    NDIS_STATUS QueryReceiveBufferSpace(OidQueryContext& context);
    NDIS_STATUS QueryVendorId(OidQueryContext& context);
    NDIS_STATUS QueryVendorDescription(OidQueryContext& context);
    NDIS_STATUS QueryCurrentPacketFilter(OidQueryContext& context);
    NDIS_STATUS QueryMacOptions(OidQueryContext& context);
    NDIS_STATUS QueryMediaConnectStatus(OidQueryContext& context);
    NDIS_STATUS QueryMaximumSendPackets(OidQueryContext& context);
    NDIS_STATUS QueryVendorDriverVersion(OidQueryContext& context);
    NDIS_STATUS QueryReceiveFilterGlobalParameters(OidQueryContext& context);
    NDIS_STATUS QueryTransmitErrors(OidQueryContext& context);
    // OID_GEN_STATISTICS: the 152-byte block, built in the caller's buffer.
    NDIS_STATUS QueryStatistics(OidQueryContext& context);
    // The byte counters by destination type, summed over the active queues.
    NDIS_STATUS QueryTransmitByteCounter(OidQueryContext& context);
    NDIS_STATUS QueryReceiveByteCounter(OidQueryContext& context);
    NDIS_STATUS QueryTransmitQueueLength(OidQueryContext& context);
    NDIS_STATUS QueryReceiveDiscards(OidQueryContext& context);
    NDIS_STATUS QueryTransmitDiscards(OidQueryContext& context);
    NDIS_STATUS QueryMacAddress(OidQueryContext& context);
    NDIS_STATUS QueryMulticastList(OidQueryContext& context);
    NDIS_STATUS QueryMaximumListSize(OidQueryContext& context);
    NDIS_STATUS QueryReceiveErrorAlignment(OidQueryContext& context);
    NDIS_STATUS QueryPrivateNoOperation(OidQueryContext& context);
    NDIS_STATUS SetCurrentLookahead(OidSetContext& context);
    NDIS_STATUS SetMulticastList(OidSetContext& context);
    // Fills the block in place: every member through QueryStatisticsCounter
    // (a failing member stays 0).
    void BuildStatisticsInfo(NDIS_STATISTICS_INFO* info);
    // The main VSI's hardware filters follow the new list: while Running
    // with multicast reception on, stale addresses go, new ones come. The
    // first failing filter operation's status, else success.
    NTSTATUS ApplyMulticastList(const UCHAR* addresses, ULONG count);
    ULONG RemoveStaleMulticastAddresses(const UCHAR* addresses, ULONG count, NTSTATUS* status);
    ULONG AddNewMulticastAddresses(const UCHAR* addresses, ULONG count, NTSTATUS* status);

    // Stand-ins of the handlers not in the driver yet.
#define KORVU_REQUEST_QUERY_STAND_IN(name, status) NDIS_STATUS name(OidQueryContext& context);
#define KORVU_REQUEST_SET_STAND_IN(name, status) NDIS_STATUS name(OidSetContext& context);
#define KORVU_REQUEST_METHOD_STAND_IN(name, status) NDIS_STATUS name(OidMethodContext& context);
#include "RequestStandIns.h"
#undef KORVU_REQUEST_QUERY_STAND_IN
#undef KORVU_REQUEST_SET_STAND_IN
#undef KORVU_REQUEST_METHOD_STAND_IN

protected:
    // ---- members, in their order
    PNDIS_OID_REQUEST volatile m_pendedRequest;
    UCHAR m_diagnosticParameters[kDiagnosticParameterSize];
    AdapterContext* m_adapterContext;
    ProductRequest* m_productRequest;
    ULONG m_diagnosticDataLength;
    UCHAR m_diagnosticBuffer[kDiagnosticBufferSize];
    NDIS_OID* m_oidList;
    ULONG m_oidListLength;
    NDIS_GUID* m_guidList;
    ULONG m_guidListLength;
    struct StoredCommand {
        ULONG code;  // 0: none
        ULONG version;
        ULONG sequence;
    } m_storedCommand;
};
