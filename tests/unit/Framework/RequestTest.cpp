// The OID request paths through the miniport's OID handler: the state gate,
// the recovery filter, the request lock (tried once at DISPATCH_LEVEL), the
// clear-filter wait for a reset, the copy of a query's answer and the byte
// counts of every path, the one pending request (completed by the DCB code,
// a cancel or halt, exactly once), the supported-OID and GUID lists,
// interrupt moderation and the stand-ins of the handlers not built yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AdapterStateMachine.h"
#include "AdapterTestSupport.h"
#include "DataCenterBridging.h"
#include "EntryPoints/NdisEntryPoint/NdisEntryPoint.h"
#include "Request.h"
#include "host/AdapterDriver.h"
#include "ndis/AdapterRecords.h"
#include "sim/FaultPlan.h"

namespace {

// Sends OID requests to a Request object placed in a simulated adapter and checks what comes back:
// status, byte counts, buffer bytes, virtual time and traces. The fixture swaps that object into
// the adapter's Request slot, so the OID handler, the cancel entry and direct calls reach one
// instance. A test first scripts the answers in HookAnswers or QosAnswers, sets the adapter and
// NDIS states, then sends through Send or Query. Send records a request that pends, and the test
// has to complete, cancel or abort it before its NDIS_OID_REQUEST goes out of scope.
constexpr ULONG kClearFilter = OID_RECEIVE_FILTER_CLEAR_FILTER;
// Sent both as a set and as a method in the lock tests, because the request type and the NDIS
// version together decide whether the request lock is taken for it.
constexpr ULONG kRssV2Entries = 0x000102C0;

// The product hook answers as the test says; INVALID_OID by default.
class HookAnswers : public ProductRequestQel {
public:
    using ProductRequestQel::ProductRequestQel;
    NDIS_STATUS QueryOid(OidQueryContext& context) override
    {
        // An empty std::function throws when called, so it is tested first. Assigning nullptr to
        // the member brings the default answer back.
        return query ? query(context) : NDIS_STATUS_INVALID_OID;
    }
    NDIS_STATUS SetOid(PNDIS_OID_REQUEST request, PVOID buffer, ULONG length, UINT& bytesRead,
                       UINT& bytesNeeded) override
    {
        // The lambda gets the two counters by reference but not the request, so a scripted set can
        // influence the request's byte counts only through what the framework makes of these
        // counters.
        return set ? set(buffer, length, bytesRead, bytesNeeded) : NDIS_STATUS_INVALID_OID;
    }
    NDIS_STATUS MethodOid(PNDIS_OID_REQUEST request) override
    {
        // Unlike a set, a scripted method gets the request itself and writes its counts straight
        // into METHOD_INFORMATION.
        return method ? method(request) : NDIS_STATUS_INVALID_OID;
    }
    // The lambdas stored here often capture locals of a test by reference. Replace or clear one
    // before sending again once the scope it captured has ended.
    std::function<NDIS_STATUS(OidQueryContext&)> query;
    std::function<NDIS_STATUS(PVOID, ULONG, UINT&, UINT&)> set;
    std::function<NDIS_STATUS(PNDIS_OID_REQUEST)> method;
};

// The DCB side of OID_QOS_PARAMETERS answers as the test says.
class QosAnswers : public DataCenterBridging {
public:
    QosAnswers(AdapterContext* adapter) : DataCenterBridging(adapter, nullptr) {}
    // Touches neither the buffer nor bytesNeeded. Whatever a test finds changed there after a QoS
    // request was therefore done by the framework around this call.
    NDIS_STATUS HandleQosOid(PNDIS_OID_REQUEST request, PVOID buffer, ULONG inputLength, UINT& bytesRead,
                             UINT& bytesNeeded) override
    {
        bytesRead = read;
        return status;
    }
    // Pending is the default, and the pending-request test relies on it: it never sets the status
    // and gets its method requests pended this way.
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    UINT read = 0;
};

class RequestTest : public AdapterTest {
protected:
    // The NDIS version has to be known before SetUp creates the adapter, so derived fixtures
    // choose it through this constructor and not in the test body.
    explicit RequestTest(ULONG ndisVersion = NdisVersionOf(6, 85)) : AdapterTest(ndisVersion) {}

    void SetUp() override
    {
        AdapterTest::SetUp();
        adapter = Create(AddPort());
        // A fatal failure here leaves SetUp at once and the test body is skipped, but TearDown
        // still runs. The smart pointers are then empty, which is why TearDown has to test only
        // the raw adapter pointer.
        ASSERT_NE(adapter, nullptr);
        hook = std::make_unique<HookAnswers>(adapter);
        OnThread([&] { request = std::make_unique<Request>(adapter, hook.get()); });
        // From here on the adapter's Request slot holds the object under test, so requests sent
        // through the miniport entry points and calls made on `request` work on the same pended
        // request and the same lists.
        swap = std::make_unique<SlotSwap<Request>>(adapter->Request, request.get());
        // Both states must be Running for the gate to let ordinary requests through. Tests of the
        // gate or of a reset overwrite them afterwards.
        SetState(AdapterState::Running, NdisState::Running);
    }
    void TearDown() override
    {
        // The order matters: the slot is put back first so that the adapter does not point at a
        // destroyed Request, then the Request goes while its adapter and hook still exist, and the
        // adapter is released last.
        swap.reset();
        OnThread([&] { request.reset(); });
        if (adapter != nullptr) Release(adapter);
        AdapterTest::TearDown();
    }

    // Writes the two states directly, without any transition. The reset event is not touched, so a
    // test that sets Resetting has to clear and signal m_resetDoneEvent itself.
    void SetState(ULONG adapterState, ULONG ndisState)
    {
        adapter->State->m_adapterState = adapterState;
        adapter->State->m_ndisState = ndisState;
    }
    // The result is a value, but once sent, a request is known by its address: GetPendedRequest is
    // compared with &r. Keep the variable in place until a pending request has been completed.
    static NDIS_OID_REQUEST Make(NDIS_REQUEST_TYPE type, ULONG oid, void* buffer, ULONG length)
    {
        return host::AdapterDriver::MakeRequest(type, oid, buffer, length);
    }
    // The request through the OID handler, at DISPATCH_LEVEL when asked; the
    // virtual time it took into `took`.
    NDIS_STATUS Send(NDIS_OID_REQUEST& r, bool atDispatch = false, sim::VTime* took = nullptr)
    {
        // Starts as a failure so that a call that did not run cannot pass for a success.
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        // This is the simulation's clock, so a request that does not wait takes exactly 0 and the
        // tests can compare durations for equality.
        const sim::VTime start = Now();
        // Captures the local status by reference, which works because OnThread and AtDispatch have
        // run the call by the time Send reads the result.
        const auto call = [&] { status = MiniportOidRequest(adapter, &r); };
        if (atDispatch) {
            AtDispatch(call, "DirectOidRequest");
        } else {
            OnThread(call, "OidRequest");
        }
        if (took != nullptr) *took = Now() - start;
        // The records keep a pending request until its completion arrives. After
        // CompletePendedRequest the byte-count test expects PendingOidCount to be 0 again.
        if (status == NDIS_STATUS_PENDING) Records().AddPendingOid(&r, adapter->m_miniportAdapterHandle);
        return status;
    }
    // The request is a local that ends with this function and `out` receives only a copy, taken
    // after the handler returned. Use Query for requests that finish at once; one that may pend
    // needs Make and Send with a variable of the test's own.
    NDIS_STATUS Query(ULONG oid, void* buffer, ULONG length, NDIS_OID_REQUEST* out = nullptr)
    {
        NDIS_OID_REQUEST r = Make(NdisRequestQueryInformation, oid, buffer, length);
        const NDIS_STATUS status = Send(r);
        if (out != nullptr) *out = r;
        return status;
    }
    sim::AdapterRecords& Records() { return machine.State<sim::AdapterRecords>(); }
    // The request lock taken by a thread of the test until Unlock.
    void Lock()
    {
        // A time-out of 0 means one try without waiting, so the lock has to be free when a test
        // calls this. The ASSERT inside the lambda leaves only the lambda, not the test.
        OnThread([&] { ASSERT_TRUE(adapter->m_requestLock.TryAcquire(0)); });
    }
    void Unlock()
    {
        OnThread([&] { adapter->m_requestLock.Release(); });
    }
    bool LockFree()
    {
        // Starts as held, so that LockFree reports false unless the check really ran and found the
        // lock free.
        bool held = true;
        OnThread([&] { held = adapter->m_requestLock.Check() != FALSE; });
        return !held;
    }
    // Counts over the traces gathered so far, including those of earlier requests in the same
    // test. Callers therefore take the number before a request and compare it afterwards.
    size_t TracesWith(const std::string& text)
    {
        size_t n = 0;
        for (const sim::TraceRecord& t : machine.State<sim::Sinks>().Traces())
            if (t.text.find(text) != std::string::npos) ++n;
        return n;
    }

    // A raw pointer that TearDown hands to Release. Among the members below, `swap` comes last and
    // so would be destroyed first, which keeps the same order as TearDown: slot, Request, hook.
    AdapterContextQel* adapter = nullptr;
    std::unique_ptr<HookAnswers> hook;
    std::unique_ptr<Request> request;
    std::unique_ptr<SlotSwap<Request>> swap;
};

// ---------------------------------------------------------------- the query's answer

TEST_F(RequestTest, AQueryAnswerIsCopiedWhenItFitsAndOnlyThe4Of8CaseCutsIt) {
    // A strict answer must fit whole. A lax one may be cut, but only when 8 bytes meet room for 4:
    // the request then succeeds with 4 written and 8 needed. With room for 3 even the lax answer
    // is too short, writes nothing and asks for 8.
    struct Case {
        ULONG room;  // 0: no buffer
        ULONG answer;
        bool strict;
        NDIS_STATUS status;
        UINT written, needed;
    } cases[] = {
        {0, 4, true, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 4},   {0, 8, false, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 8},
        {3, 4, true, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 4},   {3, 8, false, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 8},
        {4, 4, true, NDIS_STATUS_SUCCESS, 4, 0},            {4, 4, false, NDIS_STATUS_SUCCESS, 4, 0},
        {4, 8, true, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 8},   {4, 8, false, NDIS_STATUS_SUCCESS, 4, 8},
        {8, 4, true, NDIS_STATUS_SUCCESS, 4, 0},            {8, 8, true, NDIS_STATUS_SUCCESS, 8, 0},
        {8, 8, false, NDIS_STATUS_SUCCESS, 8, 0},           {16, 8, true, NDIS_STATUS_SUCCESS, 8, 0},
        {16, 4, false, NDIS_STATUS_SUCCESS, 4, 0},          {3, 8, true, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 8},
    };
    // Eight different bytes, so a copy from the wrong end would show. On a little-endian machine
    // the first four in memory are 88 77 66 55, the low half, which is what a cut answer must
    // deliver.
    const ULONG64 value = 0x1122334455667788ull;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "room " << c.room << " answer " << c.answer << " strict " << c.strict);
        hook->query = [&](OidQueryContext& context) {
            context.Result.SetValue(&value, c.answer);
            context.Strict = c.strict ? TRUE : FALSE;
            return NDIS_STATUS_SUCCESS;
        };
        // Four guard bytes lie behind the room that the request is told about. They also keep
        // data() usable for the comparison below when the room is 0.
        std::vector<UCHAR> buffer(c.room + 4, 0xEE);
        NDIS_OID_REQUEST r{};
        // With room 0 the request carries a null buffer, not merely a length of 0.
        EXPECT_EQ(Query(0xFF0201EE, c.room != 0 ? buffer.data() : nullptr, c.room, &r), c.status);
        EXPECT_EQ(r.DATA.QUERY_INFORMATION.BytesWritten, c.written);
        EXPECT_EQ(r.DATA.QUERY_INFORMATION.BytesNeeded, c.needed);
        EXPECT_EQ(std::memcmp(buffer.data(), &value, c.written), 0) << "the low bytes";
        // Covers the unused rest of the room and the guard bytes. For room 16 and answer 4 that is
        // bytes 4 to 19.
        for (size_t i = c.written; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << "byte " << i << " untouched";
    }
}

TEST_F(RequestTest, AHandlerThatAnswersInTheCallersBufferIsNotCopiedOntoItself) {
    hook->query = [&](OidQueryContext& context) {
        std::memcpy(context.InformationBuffer, "abcdef", 6);
        // The result points into the caller's buffer. The framework has to notice that source and
        // destination are the same and still report the 6 bytes as written.
        context.Result.SetData(context.InformationBuffer, 6);
        return NDIS_STATUS_SUCCESS;
    };
    char buffer[8] = {};
    NDIS_OID_REQUEST r{};
    EXPECT_EQ(Query(0xFF0201EE, buffer, sizeof buffer, &r), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.DATA.QUERY_INFORMATION.BytesWritten, 6u);
    EXPECT_EQ(std::string(buffer, 6), "abcdef");
}

TEST_F(RequestTest, AHandlerClaimingMoreThanTheBufferFailsTheRequest) {
    // The answers below make a check in the driver fail on purpose; this announces it to the
    // fixture before the first one.
    ExpectFailedChecks();
    struct Case {
        const char* name;
        // Three ways to claim too much for the 8-byte buffer: a count of 9 set by the handler, a
        // 9-byte result that already lies in the buffer, and a result length of 40 with no data
        // behind it.
        std::function<void(OidQueryContext&)> answer;
    } cases[] = {
        {"bytes written above the buffer", [](OidQueryContext& c) { c.BytesWritten = c.InformationBufferLength + 1; }},
        {"in place, longer than the buffer", [](OidQueryContext& c) { c.Result.SetData(c.InformationBuffer, 9); }},
        {"inline, longer than the inline data", [](OidQueryContext& c) { c.Result.Length = 40; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hook->query = [&](OidQueryContext& context) {
            c.answer(context);
            return NDIS_STATUS_SUCCESS;
        };
        UCHAR buffer[8] = {};
        NDIS_OID_REQUEST r{};
        // The failed checks add up over the cases, so each case is measured against the count
        // before it and must add exactly one.
        const size_t before = FailedChecks().size();
        EXPECT_EQ(Query(0xFF0201EE, buffer, sizeof buffer, &r), NDIS_STATUS_FAILURE);
        // The excessive count must not reach the caller, who might otherwise read behind the
        // buffer on the strength of it.
        EXPECT_EQ(r.DATA.QUERY_INFORMATION.BytesWritten, 0u);
        EXPECT_EQ(FailedChecks().size(), before + 1);
    }
    // A set and a method likewise.
    hook->set = [](PVOID, ULONG length, UINT& read, UINT&) {
        // Claims 9 bytes read of the 8 that were passed in.
        read = length + 1;
        return NDIS_STATUS_SUCCESS;
    };
    UCHAR buffer[8] = {};
    NDIS_OID_REQUEST set = Make(NdisRequestSetInformation, 0xFF0201EE, buffer, sizeof buffer);
    EXPECT_EQ(Send(set), NDIS_STATUS_FAILURE);
    EXPECT_EQ(set.DATA.SET_INFORMATION.BytesRead, 0u);
    hook->method = [](PNDIS_OID_REQUEST r) {
        // Written into the request itself, so the framework has to check the count after the hook
        // returns and reset it to 0.
        r->DATA.METHOD_INFORMATION.BytesWritten = r->DATA.METHOD_INFORMATION.OutputBufferLength + 1;
        return NDIS_STATUS_SUCCESS;
    };
    NDIS_OID_REQUEST method = Make(NdisRequestMethod, 0xFF0201EE, buffer, sizeof buffer);
    EXPECT_EQ(Send(method), NDIS_STATUS_FAILURE);
    EXPECT_EQ(method.DATA.METHOD_INFORMATION.BytesWritten, 0u);
}

TEST_F(RequestTest, AHandlerSeesNoLengthWithoutABuffer) {
    // Starts at 99, so the 0 expected below can come only from the hook having run and seen a
    // length of 0.
    ULONG seen = 99;
    hook->query = [&](OidQueryContext& context) {
        seen = context.InformationBufferLength;
        return NDIS_STATUS_INVALID_OID;
    };
    // The request names 64 bytes but has a null buffer. Passing that length on would invite a
    // handler to write through the null pointer, so it must arrive as 0.
    EXPECT_EQ(Query(0xFF0201EE, nullptr, 64), NDIS_STATUS_INVALID_OID);
    EXPECT_EQ(seen, 0u);
    hook->set = [&](PVOID, ULONG length, UINT&, UINT&) {
        seen = length;
        return NDIS_STATUS_INVALID_OID;
    };
    NDIS_OID_REQUEST set = Make(NdisRequestSetInformation, OID_PNP_SET_POWER, nullptr, 64);
    EXPECT_EQ(Send(set), NDIS_STATUS_INVALID_LENGTH) << "the power handler sees no buffer either";
    EXPECT_EQ(seen, 0u);
}

// ---------------------------------------------------------------- the gates

TEST_F(RequestTest, TheAdapterStateDecidesWhichRequestsAreServed) {
    // The gate looks at both states and at the request type. Paused still serves while
    // Initializing on either side refuses; Removed lets a method through but no query or set. When
    // Stopped the short list differs per path: 0xFF0201B0 may be queried but not set.
    struct Case {
        ULONG adapterState, ndisState;
        NDIS_REQUEST_TYPE type;
        ULONG oid;
        bool served;
    } cases[] = {
        {AdapterState::Running, NdisState::Running, NdisRequestQueryInformation, OID_GEN_LINK_SPEED, true},
        {AdapterState::Running, NdisState::Paused, NdisRequestSetInformation, OID_GEN_VLAN_ID, true},
        {AdapterState::ResetRequested, NdisState::Running, NdisRequestMethod, 0xFF020145, true},
        {AdapterState::Running, NdisState::Initializing, NdisRequestQueryInformation, OID_GEN_LINK_SPEED, false},
        {AdapterState::Running, NdisState::Initializing, NdisRequestMethod, 0xFF020145, false},
        {AdapterState::Removed, NdisState::Running, NdisRequestQueryInformation, OID_GEN_LINK_SPEED, false},
        {AdapterState::Removed, NdisState::Running, NdisRequestSetInformation, OID_GEN_VLAN_ID, false},
        {AdapterState::Removed, NdisState::Running, NdisRequestMethod, 0xFF020145, true},
        {AdapterState::StartFailed, NdisState::Running, NdisRequestQueryInformation, OID_GEN_LINK_SPEED, false},
        {AdapterState::Failed, NdisState::Running, NdisRequestMethod, 0xFF020145, false},
        {AdapterState::Resetting, NdisState::Running, NdisRequestSetInformation, OID_GEN_VLAN_ID, false},
        {AdapterState::Initializing, NdisState::Running, NdisRequestQueryStatistics, OID_GEN_LINK_SPEED, false},
        // a stopped adapter serves a few OIDs per path
        {AdapterState::Stopped, NdisState::Running, NdisRequestQueryInformation, OID_GEN_CURRENT_PACKET_FILTER, true},
        {AdapterState::Stopped, NdisState::Running, NdisRequestQueryInformation, 0xFF0201F5, true},
        {AdapterState::Stopped, NdisState::Running, NdisRequestQueryInformation, 0xFF0201B0, true},
        {AdapterState::Stopped, NdisState::Running, NdisRequestQueryInformation, 0xFF0201A9, true},
        {AdapterState::Stopped, NdisState::Running, NdisRequestQueryInformation, OID_GEN_LINK_SPEED, false},
        {AdapterState::Stopped, NdisState::Running, NdisRequestSetInformation, OID_GEN_CURRENT_PACKET_FILTER, true},
        {AdapterState::Stopped, NdisState::Running, NdisRequestSetInformation, 0xFF0201F5, true},
        {AdapterState::Stopped, NdisState::Running, NdisRequestSetInformation, 0xFF0201B0, false},
        {AdapterState::Stopped, NdisState::Running, NdisRequestMethod, 0xFF020167, true},
        {AdapterState::Stopped, NdisState::Running, NdisRequestMethod, 0xFF020166, true},
        {AdapterState::Stopped, NdisState::Running, NdisRequestMethod, OID_SRIOV_READ_VF_CONFIG_SPACE, true},
        {AdapterState::Stopped, NdisState::Running, NdisRequestMethod, OID_GEN_CURRENT_PACKET_FILTER, true},
        {AdapterState::Stopped, NdisState::Running, NdisRequestMethod, 0xFF020145, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "adapter " << c.adapterState << " NDIS " << c.ndisState << " type "
                                          << c.type << " OID " << std::hex << c.oid);
        SetState(c.adapterState, c.ndisState);
        UCHAR buffer[16] = {};
        NDIS_OID_REQUEST r = Make(c.type, c.oid, buffer, sizeof buffer);
        // A refusal writes nothing (a set's BytesRead lies where a query's
        // BytesWritten does; a method's lies past its two lengths).
        auto& written = c.type == NdisRequestMethod ? r.DATA.METHOD_INFORMATION.BytesWritten
                                                    : r.DATA.QUERY_INFORMATION.BytesWritten;
        // A marker that survives only if the refusal leaves the count alone; the OID handler must
        // not even clear it.
        written = 77;
        const NDIS_STATUS status = Send(r);
        if (c.served) {
            // Served means only that the gate let the request pass. The handler behind it may
            // still fail it with another status, so the test excludes NOT_ACCEPTED and demands no
            // success.
            EXPECT_NE(status, NDIS_STATUS_NOT_ACCEPTED);
        } else {
            EXPECT_EQ(status, NDIS_STATUS_NOT_ACCEPTED);
            EXPECT_EQ(written, 77u);
        }
    }
}

class RecoveryAnswer : public ProductGeneralQel {
public:
    using ProductGeneralQel::ProductGeneralQel;
    // Gives the same answer whether or not the caller is willing to wait for a reset, so the
    // filter is tested on the mode alone.
    BOOLEAN IsFwRecoveryMode(BOOLEAN waitForReset) override { return recovery; }
    BOOLEAN recovery = TRUE;
};

TEST_F(RequestTest, InRecoveryModeTheListedOidsAreRefusedOnEveryPath) {
    RecoveryAnswer firmware(adapter);
    // Declared after `firmware`, so it is undone first and the adapter does not keep a pointer to
    // a destroyed object.
    SlotSwap<ProductGeneralQel> product(adapter->ProductGeneral, &firmware);
    struct Case {
        NDIS_REQUEST_TYPE type;
        ULONG oid;
        bool blocked;
    } cases[] = {
        {NdisRequestQueryInformation, OID_PNP_QUERY_POWER, true},
        {NdisRequestQueryStatistics, OID_GEN_RECEIVE_BUFFER_SPACE, true},
        {NdisRequestSetInformation, OID_PNP_SET_POWER, true},
        {NdisRequestSetInformation, kClearFilter, true},
        {NdisRequestSetInformation, 0xFF02015D, true},
        {NdisRequestMethod, OID_NIC_SWITCH_CREATE_VPORT, true},
        {NdisRequestQueryInformation, OID_GEN_SUPPORTED_LIST, false},
        {NdisRequestSetInformation, OID_GEN_VLAN_ID, false},
        {NdisRequestMethod, OID_NIC_SWITCH_ALLOCATE_VF, false},
    };
    // The second round sends the same requests with recovery off. None may then be refused by the
    // filter, whatever status its handler gives.
    for (BOOLEAN recovery : {TRUE, FALSE}) {
        firmware.recovery = recovery;
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "recovery " << int(recovery) << " OID " << std::hex << c.oid);
            // Large enough for the longest answer in the table, the supported list, which has 230
            // entries of 4 bytes, 920 in all, at this NDIS version.
            UCHAR buffer[1024] = {};
            NDIS_OID_REQUEST r = Make(c.type, c.oid, buffer, sizeof buffer);
            const size_t before = TracesWith("not served in firmware recovery mode");
            const NDIS_STATUS status = Send(r);
            const bool refused = TracesWith("not served in firmware recovery mode") > before;
            EXPECT_EQ(refused, recovery && c.blocked);
            if (refused) {
                EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
            }
        }
    }
    // The filter goes by the exact OID: setting up or listing protocol offloads and reading one
    // back have similar names but fall on different sides.
    EXPECT_TRUE(Request::IsOidBlockedInRecovery(OID_PM_PROTOCOL_OFFLOAD_LIST));
    EXPECT_FALSE(Request::IsOidBlockedInRecovery(OID_PM_GET_PROTOCOL_OFFLOAD));
}

// ---------------------------------------------------------------- byte counts

TEST_F(RequestTest, TheByteCountsOfSetsAndMethodsFollowTheirStatus) {
    UCHAR buffer[16];
    // The hook reports 12 read and 7 needed in each case, and the status decides which number
    // survives. Success and pending keep the 12 and clear the needed count; a failure keeps the 7
    // and clears the bytes read.
    struct SetCase {
        NDIS_STATUS status;
        UINT read, needed;
    } sets[] = {
        {NDIS_STATUS_SUCCESS, 12, 0},
        {NDIS_STATUS_PENDING, 12, 0},
        {NDIS_STATUS_INVALID_LENGTH, 0, 7},
    };
    for (const SetCase& c : sets) {
        SCOPED_TRACE(::testing::Message() << "set answered " << std::hex << c.status);
        hook->set = [&](PVOID, ULONG, UINT& read, UINT& needed) {
            read = 12;
            needed = 7;
            return c.status;
        };
        NDIS_OID_REQUEST r = Make(NdisRequestSetInformation, 0xFF0207FF, buffer, sizeof buffer);
        EXPECT_EQ(Send(r), c.status);
        EXPECT_EQ(r.DATA.SET_INFORMATION.BytesRead, c.read);
        EXPECT_EQ(r.DATA.SET_INFORMATION.BytesNeeded, c.needed);
        if (c.status == NDIS_STATUS_PENDING) {
            // A pended set has to be the very request that was sent, recognised by its address.
            EXPECT_EQ(request->GetPendedRequest(), &r);
            // Completed inside the round, because `r` ends with it and the one pending place must
            // be free again.
            OnThread([&] { request->CompletePendedRequest(nullptr, 0, 0, NDIS_STATUS_SUCCESS); });
            EXPECT_EQ(Records().PendingOidCount(), 0u);
        }
    }
    // The stored lambda refers to the loop variable, which no longer exists here.
    hook->set = nullptr;

    // Methods: the framework's handler (the QoS parameters) succeeding,
    // pending or failing; the output beyond the input is zeroed first.
    QosAnswers qos(adapter);
    // Comes after `qos` for the same reason as above: the adapter's Dcb slot must be restored
    // before the object it points to is gone.
    SlotSwap<DataCenterBridging> dcb(adapter->Dcb, &qos);
    // On success and pending, the written count is the full 16 bytes of the buffer although only 4
    // were input. On failure both counts are 0.
    struct MethodCase {
        NDIS_STATUS status;
        UINT read, written;
    } methods[] = {
        {NDIS_STATUS_SUCCESS, 4, 16},
        {NDIS_STATUS_PENDING, 4, 16},
        {STATUS_NOT_SUPPORTED, 0, 0},
    };
    for (const MethodCase& c : methods) {
        SCOPED_TRACE(::testing::Message() << "method answered " << std::hex << c.status);
        qos.status = c.status;
        qos.read = 4;
        std::memset(buffer, 0xEE, sizeof buffer);
        NDIS_OID_REQUEST r = Make(NdisRequestMethod, OID_QOS_PARAMETERS, buffer, sizeof buffer);
        // Input and output share one buffer. With only 4 of the 16 bytes declared as input, bytes
        // 4 to 15 are pure output.
        r.DATA.METHOD_INFORMATION.InputBufferLength = 4;
        // A stale value that has to be cleared whatever the framework's handler answers.
        r.DATA.METHOD_INFORMATION.BytesNeeded = 5;
        EXPECT_EQ(Send(r), c.status);
        EXPECT_EQ(r.DATA.METHOD_INFORMATION.BytesRead, c.read);
        EXPECT_EQ(r.DATA.METHOD_INFORMATION.BytesWritten, c.written);
        EXPECT_EQ(r.DATA.METHOD_INFORMATION.BytesNeeded, 0u);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(buffer[i], 0xEE) << "input byte " << i;
        // Checked for the failing case too, and QosAnswers does not write to the buffer. The
        // zeroing therefore happens before the handler's status is known, and keeps old memory
        // contents from returning as output.
        for (int i = 4; i < 16; ++i) EXPECT_EQ(buffer[i], 0) << "output byte " << i << " zeroed";
        if (c.status == NDIS_STATUS_PENDING) {
            OnThread([&] { request->CompletePendedRequest(nullptr, 0, 4, NDIS_STATUS_SUCCESS); });
        }
    }
    // The product hook's answer of a method stands as it is.
    hook->method = [](PNDIS_OID_REQUEST r) {
        // For a framework method the needed count came back as 0; here the 3 has to reach the
        // caller unchanged.
        r->DATA.METHOD_INFORMATION.BytesNeeded = 3;
        return NDIS_STATUS_INVALID_LENGTH;
    };
    NDIS_OID_REQUEST r = Make(NdisRequestMethod, 0xFF02014B, buffer, sizeof buffer);
    EXPECT_EQ(Send(r), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(r.DATA.METHOD_INFORMATION.BytesNeeded, 3u);
    EXPECT_TRUE(LockFree());
}

// ---------------------------------------------------------------- reset and lock

TEST_F(RequestTest, TheClearFilterSetWaitsForAResetOtherSetsAreRefused) {
    // A reset that ends after 9 s lets the waiting request go on to its handler, which answers
    // STATUS_NOT_SUPPORTED. Without an end the wait gives up after 10 s and the request succeeds
    // while the adapter is still resetting.
    struct Case {
        const char* name;
        sim::VTime resetEndsAfter;  // 0: never
        NDIS_STATUS status;
        sim::VTime took;
    } cases[] = {
        {"reset ends at 9 s", 9 * sim::kNsPerSec, STATUS_NOT_SUPPORTED, 9 * sim::kNsPerSec},
        {"reset never ends", 0, NDIS_STATUS_SUCCESS, 10 * sim::kNsPerSec},
    };
    UCHAR buffer[64] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetState(AdapterState::Resetting, NdisState::Running);
        // A waiter blocks only while the event is cleared. The previous round left it signalled,
        // so it is cleared again before anything is sent.
        OnThread([&] { NdisResetEvent(&adapter->m_resetDoneEvent); });
        sim::Context* reset = nullptr;
        if (c.resetEndsAfter != 0) {
            reset = Start(
                [&] {
                    // NdisMSleep counts in microseconds while the virtual time is in nanoseconds:
                    // 9 s becomes 9,000,000.
                    NdisMSleep(static_cast<ULONG>(c.resetEndsAfter / 1000));
                    // The state changes before the event is signalled, so the request that wakes
                    // up already finds the adapter running.
                    adapter->State->m_adapterState = AdapterState::Running;
                    NdisSetEvent(&adapter->m_resetDoneEvent);
                },
                "reset-work-item");
        }
        // Another set is refused at once.
        sim::VTime took = 1;
        NDIS_OID_REQUEST other = Make(NdisRequestSetInformation, OID_GEN_VLAN_ID, buffer, 4);
        // This request has to take no time at all. The exact 9 s expected further down would be
        // shorter if it had used up part of the reset.
        EXPECT_EQ(Send(other, false, &took), NDIS_STATUS_NOT_ACCEPTED);
        EXPECT_EQ(took, 0u);
        NDIS_OID_REQUEST r = Make(NdisRequestSetInformation, kClearFilter, buffer, sizeof buffer);
        // Left over on purpose: the count must be 0 afterwards, both when the handler fails the
        // request and when the wait runs out.
        r.DATA.SET_INFORMATION.BytesNeeded = 9;
        EXPECT_EQ(Send(r, false, &took), c.status);
        EXPECT_EQ(took, c.took);
        EXPECT_EQ(r.DATA.SET_INFORMATION.BytesNeeded, 0u);
        // The reset thread refers to the loop variable, so it has to finish before the round ends.
        if (reset != nullptr) sim.Join(reset);
        OnThread([&] { NdisSetEvent(&adapter->m_resetDoneEvent); });
    }
    // At DISPATCH_LEVEL nothing waits.
    SetState(AdapterState::Resetting, NdisState::Running);
    OnThread([&] { NdisResetEvent(&adapter->m_resetDoneEvent); });
    sim::VTime took = 1;
    NDIS_OID_REQUEST r = Make(NdisRequestSetInformation, kClearFilter, buffer, sizeof buffer);
    // Waiting is not allowed at this IRQL, so the answer comes at once, with a status of its own
    // that differs from the NOT_ACCEPTED given to other sets during a reset.
    EXPECT_EQ(Send(r, true, &took), NDIS_STATUS_RESET_IN_PROGRESS);
    EXPECT_EQ(took, 0u);
    OnThread([&] { NdisSetEvent(&adapter->m_resetDoneEvent); });
}

TEST_F(RequestTest, SetsAndMethodsWaitForTheRequestLockOnlyBelowDispatchLevel) {
    UCHAR buffer[64] = {};
    // Held through the whole loop, so a request that is answered with anything but NOT_ACCEPTED
    // got to its handler without the lock.
    Lock();
    // Below DISPATCH_LEVEL a locked-out request gives up after 5 s; at DISPATCH_LEVEL the single
    // try fails in no time. The RSSv2 method takes no lock at either level, nor does its set at
    // this fixture's version.
    struct Case {
        const char* name;
        NDIS_REQUEST_TYPE type;
        ULONG oid;
        bool atDispatch;
        NDIS_STATUS status;
        sim::VTime took;
    } cases[] = {
        {"set, time-out", NdisRequestSetInformation, OID_GEN_VLAN_ID, false, NDIS_STATUS_NOT_ACCEPTED,
         5 * sim::kNsPerSec},
        {"method, time-out", NdisRequestMethod, 0xFF020145, false, NDIS_STATUS_NOT_ACCEPTED, 5 * sim::kNsPerSec},
        {"direct set at DISPATCH_LEVEL", NdisRequestSetInformation, OID_GEN_VLAN_ID, true, NDIS_STATUS_NOT_ACCEPTED,
         0},
        {"direct method at DISPATCH_LEVEL", NdisRequestMethod, 0xFF020145, true, NDIS_STATUS_NOT_ACCEPTED, 0},
        {"RSSv2 entries (method) at DISPATCH_LEVEL", NdisRequestMethod, kRssV2Entries, true, STATUS_NOT_SUPPORTED, 0},
        {"RSSv2 entries (method)", NdisRequestMethod, kRssV2Entries, false, STATUS_NOT_SUPPORTED, 0},
        {"RSSv2 entries (set) from NDIS 6.82", NdisRequestSetInformation, kRssV2Entries, true,
         NDIS_STATUS_INVALID_OID, 0},
        {"queries take no lock", NdisRequestQueryInformation, OID_GEN_SUPPORTED_LIST, true, NDIS_STATUS_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::VTime took = 1;
        NDIS_OID_REQUEST r = Make(c.type, c.oid, buffer, c.type == NdisRequestQueryInformation ? 1024 : 64);
        // The supported list takes 920 bytes and would not fit into the 64-byte buffer, so the
        // query is redirected to this one before it is sent.
        std::vector<UCHAR> big(1024);
        if (c.type == NdisRequestQueryInformation) r.DATA.QUERY_INFORMATION.InformationBuffer = big.data();
        EXPECT_EQ(Send(r, c.atDispatch, &took), c.status);
        // The lock is tried in steps: the time-out ends within one of them.
        EXPECT_GE(took, c.took);
        // Allows the last step of the lock's retry loop to run over by less than 20 ms.
        EXPECT_LT(took, c.took + 20 * sim::kNsPerMs);
        if (c.took == 0) {
            // The range check alone would accept a short wait. Requests that must not wait are
            // held to exactly 0.
            EXPECT_EQ(took, 0u);
        }
    }
    Unlock();
    NDIS_OID_REQUEST r = Make(NdisRequestSetInformation, OID_GEN_VLAN_ID, buffer, 4);
    // STATUS_NOT_SUPPORTED comes from the handler, so the single try at DISPATCH_LEVEL got the
    // lock this time.
    EXPECT_EQ(Send(r, true), STATUS_NOT_SUPPORTED) << "served once the lock is free";
    EXPECT_TRUE(LockFree()) << "released on the way out";
}

// The same fixture below the version at which the RSSv2 entries set stops taking the request lock.
class RequestTestAt680 : public RequestTest {
protected:
    RequestTestAt680() : RequestTest(NdisVersionOf(6, 80)) {}
};

TEST_F(RequestTestAt680, TheRssV2EntriesSetTakesTheLockBeforeNdis682) {
    UCHAR buffer[64] = {};
    Lock();
    NDIS_OID_REQUEST r = Make(NdisRequestSetInformation, kRssV2Entries, buffer, sizeof buffer);
    // The same request at 6.85 got INVALID_OID from its handler while the lock was held.
    // NOT_ACCEPTED here shows that the lock was tried first.
    EXPECT_EQ(Send(r, true), NDIS_STATUS_NOT_ACCEPTED);
    Unlock();
}

// ---------------------------------------------------------------- the pending request

TEST_F(RequestTest, APendingRequestIsCompletedOnceByWhoeverTakesItFirst) {
    QosAnswers qos(adapter);
    SlotSwap<DataCenterBridging> dcb(adapter->Dcb, &qos);
    UCHAR buffer[16];
    const UCHAR data[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    // The completion is given 9 as the needed count. Success turns it into 0 and a failure passes
    // it on, but 20 bytes of data for the 16-byte buffer turn a given success into
    // BUFFER_TOO_SHORT, with 20 needed and nothing written.
    struct Case {
        const char* name;
        NDIS_REQUEST_TYPE type;
        ULONG dataLength;
        NDIS_STATUS given, completed;
        UINT count, needed;  // BytesWritten (query) or BytesRead, and BytesNeeded
    } cases[] = {
        {"query, data fits", NdisRequestQueryInformation, 8, NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS, 8, 0},
        {"query, data above the buffer", NdisRequestQueryInformation, 20, NDIS_STATUS_SUCCESS,
         NDIS_STATUS_BUFFER_TOO_SHORT, 0, 20},
        {"query, failure", NdisRequestQueryInformation, 0, NDIS_STATUS_FAILURE, NDIS_STATUS_FAILURE, 0, 9},
        {"set, success", NdisRequestSetInformation, 6, NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS, 6, 0},
        {"set, failure", NdisRequestSetInformation, 6, NDIS_STATUS_FAILURE, NDIS_STATUS_FAILURE, 0, 9},
        {"method, success", NdisRequestMethod, 6, NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS, 6, 0},
        {"method, failure", NdisRequestMethod, 6, NDIS_STATUS_FAILURE, NDIS_STATUS_FAILURE, 0, 9},
    };
    // Queries and sets pend through the hook; the methods use the QoS OID and pend through `qos`.
    hook->query = [](OidQueryContext&) { return NDIS_STATUS_PENDING; };
    hook->set = [](PVOID, ULONG, UINT&, UINT&) { return NDIS_STATUS_PENDING; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(buffer, 0xEE, sizeof buffer);
        NDIS_OID_REQUEST r =
            Make(c.type, c.type == NdisRequestMethod ? OID_QOS_PARAMETERS : 0xFF0207FF, buffer, sizeof buffer);
        ASSERT_EQ(Send(r), NDIS_STATUS_PENDING);
        ASSERT_EQ(request->GetPendedRequest(), &r);
        OnThread([&] { request->CompletePendedRequest(data, 9, c.dataLength, c.given); });
        // Taking the completions also empties the list, so the size of 1 counts this request alone
        // and shows that it was completed once.
        std::vector<sim::CompletedOid> done = Records().TakeCompletedOids();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status, c.completed);
        // The place must be free again, or the next round's request could not pend.
        EXPECT_EQ(request->GetPendedRequest(), nullptr);
        if (c.type == NdisRequestQueryInformation) {
            EXPECT_EQ(r.DATA.QUERY_INFORMATION.BytesWritten, c.count);
            EXPECT_EQ(r.DATA.QUERY_INFORMATION.BytesNeeded, c.needed);
            EXPECT_EQ(std::memcmp(buffer, data, c.count), 0);
            // For data that did not fit the count is 0, so the whole buffer has to keep its fill:
            // no partial copy is made.
            for (size_t i = c.count; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0xEE) << "byte " << i;
        } else if (c.type == NdisRequestSetInformation) {
            EXPECT_EQ(r.DATA.SET_INFORMATION.BytesRead, c.count);
            EXPECT_EQ(r.DATA.SET_INFORMATION.BytesNeeded, c.needed);
        } else {
            // For a method the length given at completion is reported as bytes read, as for a set,
            // and not as bytes written.
            EXPECT_EQ(r.DATA.METHOD_INFORMATION.BytesRead, c.count);
            EXPECT_EQ(r.DATA.METHOD_INFORMATION.BytesNeeded, c.needed);
        }
    }

    // A cancel of another request changes nothing; a cancel naming the
    // pending one completes it aborted, and a late completion only traces.
    NDIS_OID_REQUEST r = Make(NdisRequestMethod, OID_QOS_PARAMETERS, buffer, sizeof buffer);
    // An arbitrary number is enough, since the identifier is only matched against the one that the
    // cancel names.
    r.RequestId = reinterpret_cast<PVOID>(0x1234);
    ASSERT_EQ(Send(r), NDIS_STATUS_PENDING);
    OnThread([&] { MiniportCancelOidRequest(adapter, reinterpret_cast<PVOID>(0x99)); });
    EXPECT_EQ(request->GetPendedRequest(), &r);
    EXPECT_TRUE(Records().TakeCompletedOids().empty());
    OnThread([&] { MiniportCancelOidRequest(adapter, reinterpret_cast<PVOID>(0x1234)); });
    std::vector<sim::CompletedOid> done = Records().TakeCompletedOids();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, NDIS_STATUS_REQUEST_ABORTED);
    const size_t before = TracesWith("No pending request");
    // The cancel has already taken the request, so the DCB code's completion finds nothing. A
    // second completion to NDIS of the same request would be an error.
    OnThread([&] { request->CompletePendedRequest(data, 0, 4, NDIS_STATUS_SUCCESS); });
    EXPECT_TRUE(Records().TakeCompletedOids().empty());
    EXPECT_EQ(TracesWith("No pending request"), before + 1);

    // Halt takes a pending request back.
    ASSERT_EQ(Send(r), NDIS_STATUS_PENDING);
    OnThread([&] { request->AbortPendedRequest(); });
    done = Records().TakeCompletedOids();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_TRUE(LockFree());
}

// ---------------------------------------------------------------- request fields

TEST_F(RequestTest, AVPortIsNamedOnlyByAWholeRevision2RequestWithTheFlag) {
    // Three conditions must hold together: revision 2 or later, a size that covers the port field,
    // and the lowest flag bit. The row with size 236 fails on the size alone; the last row shows
    // that a later revision and further flags do no harm.
    struct Case {
        UCHAR revision;
        USHORT size;
        ULONG flags;
        ULONG vPort;
    } cases[] = {
        {2, 248, 1, 7},
        {1, 248, 1, Request::kNoVPort},
        {2, 236, 1, Request::kNoVPort},
        {2, 248, 0, Request::kNoVPort},
        {3, 256, 3, 7},
    };
    for (const Case& c : cases) {
        NDIS_OID_REQUEST r = Make(NdisRequestSetInformation, OID_GEN_VLAN_ID, nullptr, 0);
        r.Header.Revision = c.revision;
        r.Header.Size = c.size;
        r.Flags = c.flags;
        // Set in each row, so a result of kNoVPort means the field was judged absent and not that
        // it was empty.
        r.VPortId = 7;
        EXPECT_EQ(Request::GetVPortId(&r), c.vPort) << "revision " << int(c.revision) << " size " << c.size;
    }
    NDIS_OID_REQUEST r = Make(NdisRequestMethod, 0xFF020145, nullptr, 0);
    EXPECT_EQ(Request::GetOid(&r), 0xFF020145u);
    // A reset request carries no OID, so GetOid has to answer 0 and must not read one from the
    // union.
    r.RequestType = NdisRequestReset;
    OnThread([&] { EXPECT_EQ(Request::GetOid(&r), 0u); });
}

TEST_F(RequestTest, AStatisticsCounterOfFourBytesLeavesTheUpperHalfZero) {
    hook->query = [](OidQueryContext& context) {
        context.Result.SetUlong(0x01020304);
        return NDIS_STATUS_SUCCESS;
    };
    // Starts with all bits set. The hook supplies only 4 bytes, so the upper half can be zero only
    // if the function clears or widens the counter itself.
    ULONG64 counter = ~0ull;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    OnThread([&] { status = request->QueryStatisticsCounter(OID_GEN_RCV_ERROR, &counter); });
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(counter, 0x01020304ull);
    // The state gate applies.
    SetState(AdapterState::Stopped, NdisState::Running);
    counter = ~0ull;
    OnThread([&] { status = request->QueryStatisticsCounter(OID_GEN_RCV_ERROR, &counter); });
    EXPECT_EQ(status, NDIS_STATUS_NOT_ACCEPTED);
    // A refused query must clear the counter too, so a caller that ignores the status adds nothing
    // to its statistics.
    EXPECT_EQ(counter, 0u);
}

// ---------------------------------------------------------------- moderation

TEST_F(RequestTest, InterruptModerationIsQueriedAndSet) {
    // The structure takes 12 bytes. A length of 11 fails and names 12 as needed, while a missing
    // buffer fails without naming a size. A longer buffer is accepted and counted in full, 16 and
    // not 12. The value 4 is rejected although the length is right.
    struct Case {
        ULONG length;
        bool buffer;
        ULONG value;
        NDIS_STATUS status;
        UINT read, needed;
    } cases[] = {
        {11, true, 3, NDIS_STATUS_INVALID_LENGTH, 0, 12},
        {12, false, 3, NDIS_STATUS_INVALID_LENGTH, 0, 0},
        {12, true, 3, NDIS_STATUS_SUCCESS, 12, 0},
        {16, true, 2, NDIS_STATUS_SUCCESS, 16, 0},
        {12, true, 4, STATUS_INVALID_PARAMETER, 0, 0},
    };
    // Reads the setting back through the whole query path, so the comparisons below see what a
    // caller would see and not a member of the Request.
    const auto current = [&] {
        NDIS_INTERRUPT_MODERATION_PARAMETERS p{};
        NDIS_OID_REQUEST q{};
        EXPECT_EQ(Query(OID_GEN_INTERRUPT_MODERATION, &p, sizeof p, &q), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(q.DATA.QUERY_INFORMATION.BytesWritten, 12u);
        EXPECT_EQ(p.Header.Size, 12u);
        return static_cast<ULONG>(p.InterruptModeration);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "length " << c.length << " value " << c.value);
        const ULONG before = current();
        UCHAR buffer[16] = {};
        NDIS_INTERRUPT_MODERATION_PARAMETERS p{};
        p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        p.Header.Revision = 1;
        p.Header.Size = 12;
        p.InterruptModeration = static_cast<NDIS_INTERRUPT_MODERATION>(c.value);
        std::memcpy(buffer, &p, sizeof p);
        NDIS_OID_REQUEST r =
            Make(NdisRequestSetInformation, OID_GEN_INTERRUPT_MODERATION, c.buffer ? buffer : nullptr, c.length);
        EXPECT_EQ(Send(r), c.status);
        EXPECT_EQ(r.DATA.SET_INFORMATION.BytesRead, c.read);
        EXPECT_EQ(r.DATA.SET_INFORMATION.BytesNeeded, c.needed);
        // A rejected set must leave the earlier value in force. The successful rows change it from
        // 3 to 2, so the last row compares against 2.
        EXPECT_EQ(current(), c.status == NDIS_STATUS_SUCCESS ? c.value : before);
    }
}

// ---------------------------------------------------------------- stand-ins

TEST_F(RequestTest, EveryRowNotBuiltYetSaysSoAndNeverSucceeds) {
    // Every OID of the supported list and the routed OIDs that are not in
    // it, on every path, with a large zeroed buffer.
    ULONG length = 0;
    const NDIS_OID* list = nullptr;
    OnThread([&] { list = request->BuildOidList(&length); });
    ASSERT_NE(list, nullptr);
    // The length is in bytes, hence the division. The set also drops duplicates: the supported
    // list names some OIDs several times.
    std::set<ULONG> oids(list, list + length / sizeof(NDIS_OID));
    for (ULONG oid : {0x00010112u, 0x00010118u, 0x0001021Au, 0x00010268u, 0x00010601u, 0x00010602u, 0x00010603u,
                      0x00010604u, 0x00010605u, 0x00010606u, 0x00010607u, 0xFF0201D8u, 0xFF02013Eu, 0xFF020158u})
        oids.insert(oid);
    // What is built: the two lists, interrupt moderation, header-data split,
    // coalescing statistics, the VLAN OIDs, the power OIDs and the general and
    // statistics OIDs, the RSS and receive-hash OIDs.
    const std::set<ULONG> built = {
        OID_GEN_RECEIVE_SCALE_CAPABILITIES, OID_GEN_RECEIVE_SCALE_PARAMETERS, OID_GEN_RECEIVE_HASH,
        OID_GEN_SUPPORTED_LIST, OID_GEN_SUPPORTED_GUIDS, OID_GEN_INTERRUPT_MODERATION, OID_GEN_HD_SPLIT_PARAMETERS,
        OID_TCP_RSC_STATISTICS, OID_GEN_VLAN_ID, 0xFF0201D4, OID_PNP_CAPABILITIES, OID_PNP_QUERY_POWER,
        OID_PNP_SET_POWER, OID_PM_PARAMETERS, OID_PM_ADD_WOL_PATTERN, OID_PM_REMOVE_WOL_PATTERN,
        OID_PM_ADD_PROTOCOL_OFFLOAD, OID_PM_REMOVE_PROTOCOL_OFFLOAD,
        // the task-offload OIDs
        OID_OFFLOAD_ENCAPSULATION, OID_TCP_OFFLOAD_HARDWARE_CAPABILITIES, OID_TCP_OFFLOAD_PARAMETERS,
        // the general and statistics OIDs
        OID_GEN_HARDWARE_STATUS, OID_GEN_MEDIA_SUPPORTED, OID_GEN_MEDIA_IN_USE, OID_GEN_MAXIMUM_LOOKAHEAD,
        OID_GEN_TRANSMIT_BLOCK_SIZE, OID_GEN_RECEIVE_BLOCK_SIZE, OID_GEN_CURRENT_LOOKAHEAD, OID_GEN_PROTOCOL_OPTIONS,
        OID_GEN_MAXIMUM_TOTAL_SIZE, OID_GEN_MAXIMUM_FRAME_SIZE, OID_GEN_LINK_SPEED, OID_GEN_TRANSMIT_BUFFER_SPACE,
        OID_GEN_RECEIVE_BUFFER_SPACE, OID_GEN_VENDOR_ID, OID_GEN_VENDOR_DESCRIPTION, OID_GEN_CURRENT_PACKET_FILTER,
        OID_GEN_MAC_OPTIONS, OID_GEN_MEDIA_CONNECT_STATUS, OID_GEN_MAXIMUM_SEND_PACKETS, OID_GEN_VENDOR_DRIVER_VERSION,
        OID_RECEIVE_FILTER_GLOBAL_PARAMETERS, OID_GEN_XMIT_ERROR, OID_GEN_STATISTICS, OID_GEN_DIRECTED_BYTES_XMIT,
        OID_GEN_MULTICAST_BYTES_XMIT, OID_GEN_BROADCAST_BYTES_XMIT, OID_GEN_DIRECTED_BYTES_RCV,
        OID_GEN_MULTICAST_BYTES_RCV, OID_GEN_BROADCAST_BYTES_RCV, OID_GEN_TRANSMIT_QUEUE_LENGTH, OID_GEN_XMIT_DISCARDS,
        OID_802_3_PERMANENT_ADDRESS, OID_802_3_CURRENT_ADDRESS, OID_802_3_MULTICAST_LIST, OID_802_3_MAXIMUM_LIST_SIZE,
        OID_802_3_RCV_ERROR_ALIGNMENT, 0xFF020FFF,
        // the RSSv2 requests and the RSS table counter
        OID_GEN_RECEIVE_SCALE_PARAMETERS_V2, OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES, 0xFF02018F};
    size_t standIns = 0;
    for (ULONG oid : oids) {
        if (built.count(oid) != 0) continue;
        for (NDIS_REQUEST_TYPE type : {NdisRequestQueryInformation, NdisRequestSetInformation, NdisRequestMethod}) {
            // The packet filter's set applies directed reception (its stand-in
            // succeeds, as NDIS needs it to).
            if (oid == OID_GEN_CURRENT_PACKET_FILTER && type == NdisRequestSetInformation) continue;
            SCOPED_TRACE(::testing::Message() << "OID " << std::hex << oid << " type " << std::dec << type);
            // Zeroed and larger than the requests need, so that a length check is not what keeps a
            // handler from succeeding.
            std::vector<UCHAR> buffer(2048, 0);
            NDIS_OID_REQUEST r = Make(type, oid, buffer.data(), static_cast<ULONG>(buffer.size()));
            const size_t before = TracesWith(": stand-in");
            const NDIS_STATUS status = Send(r);
            EXPECT_NE(status, NDIS_STATUS_SUCCESS);
            // Pending is ruled out as well: `r` ends with the round, and a request left pending
            // would block the one place for later ones.
            EXPECT_NE(status, NDIS_STATUS_PENDING);
            if (type == NdisRequestQueryInformation) {
                EXPECT_EQ(r.DATA.QUERY_INFORMATION.BytesWritten, 0u);
            } else if (type == NdisRequestSetInformation) {
                EXPECT_EQ(r.DATA.SET_INFORMATION.BytesRead, 0u);
            } else {
                EXPECT_EQ(r.DATA.METHOD_INFORMATION.BytesRead, 0u);
                EXPECT_EQ(r.DATA.METHOD_INFORMATION.BytesWritten, 0u);
            }
            if (TracesWith(": stand-in") > before) {
                ++standIns;
                EXPECT_TRUE(status == STATUS_NOT_SUPPORTED || status == NDIS_STATUS_INVALID_OID) << std::hex << status;
            }
        }
    }
    EXPECT_GT(standIns, 0u) << "the loop reaches the rows that still stand in";
    // Stand-ins of the receive and virtualisation handlers answer as with
    // the feature off, those of general handlers as an unserved OID.
    UCHAR buffer[64] = {};
    NDIS_OID_REQUEST stamps = Make(NdisRequestQueryInformation, OID_TIMESTAMP_CAPABILITY, buffer, 4);
    EXPECT_EQ(Send(stamps), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(TracesWith("Request::QueryTimestampCapability: stand-in"), 2u) << "the loop's and this one";
    // The hardware counters are the product hook's: the framework stands in.
    const size_t counterStandIns = TracesWith("Request::QueryProductCounter: stand-in");
    NDIS_OID_REQUEST bytes = Make(NdisRequestQueryInformation, OID_GEN_BYTES_RCV, buffer, 8);
    EXPECT_EQ(Send(bytes), NDIS_STATUS_INVALID_OID);
    EXPECT_EQ(TracesWith("Request::QueryProductCounter: stand-in"), counterStandIns + 1);
    // Not in the supported list, so it shows how an OID without a row ends: INVALID_OID and a
    // trace that names it.
    NDIS_OID_REQUEST unknown = Make(NdisRequestQueryInformation, 0x0ABCDEF0, buffer, 4);
    EXPECT_EQ(Send(unknown), NDIS_STATUS_INVALID_OID);
    EXPECT_GE(TracesWith("Query of OID 0x0ABCDEF0: not served"), 1u);
    EXPECT_TRUE(LockFree());
}

// ---------------------------------------------------------------- the lists

struct ListCase {
    // The entry count includes repeats, because the bands of the versions are joined without
    // removing them. At 6.82, 7 of the 230 entries are OID_GEN_SUPPORTED_LIST.
    ULONG version;
    size_t entries;
    size_t supportedListTimes;
};

// GoogleTest sets the parameter before it constructs the fixture, so the constructor can already
// pass the version on.
class RequestListTest : public RequestTest, public ::testing::WithParamInterface<ListCase> {
protected:
    RequestListTest() : RequestTest(GetParam().version) {}
};

TEST_P(RequestListTest, TheListHoldsTheBandsOfTheNdisVersion) {
    const ListCase& c = GetParam();
    UCHAR shortBuffer[4] = {};
    NDIS_OID_REQUEST r{};
    // The usual way to learn the size: a buffer that is too short fails, but names the bytes
    // needed, 197 * 4 = 788 for NDIS 6.20.
    EXPECT_EQ(Query(OID_GEN_SUPPORTED_LIST, shortBuffer, sizeof shortBuffer, &r), NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(r.DATA.QUERY_INFORMATION.BytesNeeded, c.entries * 4);
    // Room for four entries more than expected, so a list that grew would show in BytesWritten and
    // not be hidden by a short buffer.
    std::vector<NDIS_OID> list(c.entries + 4, 0);
    EXPECT_EQ(Query(OID_GEN_SUPPORTED_LIST, list.data(), static_cast<ULONG>(list.size() * 4), &r),
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(r.DATA.QUERY_INFORMATION.BytesWritten, c.entries * 4);
    list.resize(c.entries);
    EXPECT_EQ(static_cast<size_t>(std::count(list.begin(), list.end(), OID_GEN_SUPPORTED_LIST)),
              c.supportedListTimes);
    // The framework's base band, then the product's.
    EXPECT_EQ(list[0], OID_GEN_CURRENT_LOOKAHEAD);
    // The framework's base band ends at index 172 and the product's runs from 173 to 196, which
    // gives the 197 entries of NDIS 6.20.
    EXPECT_EQ(list[172], 0xFF02013Cu);
    EXPECT_EQ(list[173], 0xFF0207FFu);
    EXPECT_EQ(list[196], 0xFF02013Au);
    if (c.entries > 197) {
        EXPECT_EQ(list[197], OID_NIC_SWITCH_CREATE_SWITCH);
        EXPECT_EQ(list[217], OID_GEN_SUPPORTED_LIST) << "the product's 6.30 band";
    }
    // Up to 6.60 there are 227 entries, so the band of 6.82 takes indexes 227 to 229: two from the
    // framework, then the product's.
    if (c.entries >= 230) {
        EXPECT_EQ(list[227], 0x00010214u);
        EXPECT_EQ(list[228], kRssV2Entries);
        EXPECT_EQ(list[229], OID_GEN_SUPPORTED_LIST);
    }
    // The general attributes get the same list, kept once.
    ULONG length = 0;
    const NDIS_OID* kept = nullptr;
    OnThread([&] { kept = request->BuildOidList(&length); });
    // The length is in bytes here as well, and the contents must equal what the query delivered.
    EXPECT_EQ(length, c.entries * 4);
    EXPECT_EQ(std::memcmp(kept, list.data(), length), 0);
}

// Each new band lengthens the list: 197, 223, 225, 227, 230. Version 6.85 adds none and must give
// the same result as 6.82. An OID added to a band changes these numbers and the fixed indexes in
// the test above.
INSTANTIATE_TEST_SUITE_P(Versions, RequestListTest,
                         ::testing::Values(ListCase{NdisVersionOf(6, 20), 197, 1}, ListCase{NdisVersionOf(6, 30), 223, 2},
                                           ListCase{NdisVersionOf(6, 50), 225, 4}, ListCase{NdisVersionOf(6, 60), 227, 6},
                                           ListCase{NdisVersionOf(6, 82), 230, 7}, ListCase{NdisVersionOf(6, 85), 230, 7}));

TEST_F(RequestTest, TheGuidListHoldsThirtyEntriesOfTheirOwn) {
    // Two more slots than the list fills, so a longer list would be noticed. One entry takes 28
    // bytes, 16 for the GUID and three ULONGs, so 30 entries make 840.
    std::vector<NDIS_GUID> guids(32);
    NDIS_OID_REQUEST r{};
    EXPECT_EQ(Query(OID_GEN_SUPPORTED_GUIDS, guids.data(), static_cast<ULONG>(guids.size() * sizeof(NDIS_GUID)), &r),
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(r.DATA.QUERY_INFORMATION.BytesWritten, 840u);
    guids.resize(30);
    EXPECT_EQ(guids[0].Oid, 0xFF02019Bu);
    EXPECT_EQ(guids[7].Size, 1048u);
    EXPECT_EQ(guids[14].Oid, 0xFF020158u);
    EXPECT_EQ(guids[14].Flags, static_cast<ULONG>(fNDIS_GUID_METHOD));
    EXPECT_EQ(guids[14].Size, 0xFFFFFFFFu);
    EXPECT_EQ(guids[18].Oid, 0xFF0201EBu) << "the product's entries follow the framework's";
    EXPECT_EQ(guids[29].Oid, 0xFF020160u);
    // Compares the raw 16 bytes of the GUIDs, because a copied entry whose OID was changed but
    // whose GUID was not would make two OIDs share one identity.
    std::set<std::string> distinct;
    for (const NDIS_GUID& g : guids) distinct.insert(std::string(reinterpret_cast<const char*>(&g.Guid), sizeof g.Guid));
    EXPECT_EQ(distinct.size(), 30u);
    // Listed, yet served by no one; neither are the methods next to it.
    for (ULONG oid : {0xFF020158u, 0xFF020162u, 0xFF020163u, 0xFF020164u}) {
        UCHAR buffer[16] = {};
        NDIS_OID_REQUEST method = Make(NdisRequestMethod, oid, buffer, sizeof buffer);
        EXPECT_EQ(Send(method), NDIS_STATUS_INVALID_OID) << std::hex << oid;
    }
}

TEST_F(RequestTest, AListThatCannotBeAllocatedAbortsTheQueryAndIsTriedAgain) {
    for (ULONG tag : {Request::kOidListTag, Request::kGuidListTag}) {
        const ULONG oid = tag == Request::kOidListTag ? OID_GEN_SUPPORTED_LIST : OID_GEN_SUPPORTED_GUIDS;
        SCOPED_TRACE(::testing::Message() << std::hex << oid);
        // Only the next allocation with this tag fails, so the second query below can get its
        // memory.
        machine.State<sim::FaultPlan>().FailNext(sim::PoolState::FaultSite(tag));
        std::vector<UCHAR> buffer(2048);
        NDIS_OID_REQUEST r{};
        EXPECT_EQ(Query(oid, buffer.data(), static_cast<ULONG>(buffer.size()), &r), NDIS_STATUS_REQUEST_ABORTED);
        EXPECT_EQ(r.DATA.QUERY_INFORMATION.BytesWritten, 0u);
        // The failure must not be remembered: the list is built anew and delivered whole, 920
        // bytes for the OIDs or 840 for the GUIDs.
        EXPECT_EQ(Query(oid, buffer.data(), static_cast<ULONG>(buffer.size()), &r), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(r.DATA.QUERY_INFORMATION.BytesWritten, tag == Request::kOidListTag ? 920u : 840u);
    }
}

TEST_F(RequestTest, TheGeneralAttributesCarryTheListOrInitialisationFails) {
    // The list of the adapter's own request component (the one halt frees).
    swap.reset();
    // With the swap undone, the step below works on the adapter's own component. TearDown resets
    // the empty pointer again, which does nothing.
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES attributes{};
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    machine.State<sim::FaultPlan>().FailNext(sim::PoolState::FaultSite(Request::kOidListTag));
    OnThread([&] {
        // The lifecycle step takes its argument as an integer, so the address of the attributes is
        // passed as one.
        status = AdapterSubsystems::Default()->Run(adapter, LifecycleStep::FillSupportedOidList,
                                                   reinterpret_cast<ULONG_PTR>(&attributes));
    });
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    // After a failure the attributes must not carry a pointer, since there is no list behind it.
    EXPECT_EQ(attributes.SupportedOidList, nullptr);
    OnThread([&] {
        status = AdapterSubsystems::Default()->Run(adapter, LifecycleStep::FillSupportedOidList,
                                                   reinterpret_cast<ULONG_PTR>(&attributes));
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
    ASSERT_NE(attributes.SupportedOidList, nullptr);
    EXPECT_EQ(attributes.SupportedOidListLength, 920u);
    EXPECT_EQ(attributes.SupportedOidList[0], OID_GEN_CURRENT_LOOKAHEAD);
    NTSTATUS stub = STATUS_SUCCESS;
    // Called directly, this method answers only STATUS_NOT_SUPPORTED. The list reaches the
    // attributes through the lifecycle step above, so its success does not depend on this call.
    OnThread([&] { stub = adapter->Request->GetSupportedOidList(&attributes); });
    EXPECT_EQ(stub, STATUS_NOT_SUPPORTED);
}

}  // namespace
