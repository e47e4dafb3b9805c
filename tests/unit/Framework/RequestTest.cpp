// Set and method requests wait for a reset in progress and for the request
// lock below DISPATCH_LEVEL; a direct or synchronous request at
// DISPATCH_LEVEL waits for neither and is answered at once (the verifier
// fails the test on any blocking call at that level).
#include <gtest/gtest.h>

#include "AdapterTestSupport.h"
#include "EntryPoints/NdisEntryPoint/NdisEntryPoint.h"

namespace {

class RequestTest : public OneAdapterTest {
protected:
    // The request through the OID handler, at DISPATCH_LEVEL when asked; its
    // status and the virtual time it took.
    NDIS_STATUS Send(NDIS_REQUEST_TYPE type, bool atDispatch, sim::VTime* took)
    {
        NDIS_OID_REQUEST request{};
        request.RequestType = type;
        request.DATA.SET_INFORMATION.Oid = 0x0001010E;  // OID_GEN_CURRENT_PACKET_FILTER
        NDIS_STATUS status = NDIS_STATUS_PENDING;
        const sim::VTime start = Now();
        const auto call = [&] { status = MiniportOidRequest(adapter, &request); };
        if (atDispatch) {
            AtDispatch(call, "DirectOidRequest");
        } else {
            OnThread(call, "OidRequest");
        }
        *took = Now() - start;
        return status;
    }
};

TEST_F(RequestTest, AtDispatchLevelABusyOrResettingAdapterAnswersAtOnce) {
    struct Case {
        const char* name;
        bool resetting;
        bool lockTaken;
        NDIS_STATUS status;
    } cases[] = {
        {"reset in progress", true, false, NDIS_STATUS_RESET_IN_PROGRESS},
        {"request lock taken", false, true, NDIS_STATUS_NOT_ACCEPTED},
        {"both", true, true, NDIS_STATUS_RESET_IN_PROGRESS},
    };
    for (const Case& c : cases) {
        for (NDIS_REQUEST_TYPE type : {NdisRequestSetInformation, NdisRequestMethod}) {
            SCOPED_TRACE(std::string(c.name) + (type == NdisRequestMethod ? ", method" : ", set"));
            OnThread([&] {
                if (c.resetting) NdisResetEvent(&adapter->m_resetDoneEvent);
                if (c.lockTaken) {
                    ASSERT_TRUE(adapter->m_requestLock.TryAcquire(0));
                }
            });
            sim::VTime took = 0;
            EXPECT_EQ(Send(type, true, &took), c.status);
            EXPECT_EQ(took, 0u) << "nothing waited";
            OnThread([&] {
                NdisSetEvent(&adapter->m_resetDoneEvent);
                if (c.lockTaken) adapter->m_requestLock.Release();
            });
        }
    }
    // The request lock is free again: a request at DISPATCH_LEVEL that has
    // nothing to wait for runs (no handler serves the OID yet).
    sim::VTime took = 0;
    EXPECT_EQ(Send(NdisRequestSetInformation, true, &took), NDIS_STATUS_INVALID_OID);
    OnThread([&] { EXPECT_FALSE(adapter->m_requestLock.Check()) << "released on the way out"; });
}

TEST_F(RequestTest, BelowDispatchLevelASetWaitsForTheResetToEnd) {
    OnThread([&] { NdisResetEvent(&adapter->m_resetDoneEvent); });
    sim::Context* reset = Start(
        [&] {
            NdisMSleep(1000 * 1000);
            NdisSetEvent(&adapter->m_resetDoneEvent);
        },
        "reset-work-item");
    sim::VTime took = 0;
    EXPECT_EQ(Send(NdisRequestSetInformation, false, &took), NDIS_STATUS_INVALID_OID);
    sim.Join(reset);
    EXPECT_GE(took, 1000 * sim::kNsPerMs);
}

}  // namespace
