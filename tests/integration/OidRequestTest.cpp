// OID requests through the host as NDIS and a protocol driver make them:
// the lists at the negotiated NDIS version (revision-1 records before NDIS
// 6.30), moderation, a request left pending and cancelled through either
// cancel handler, and halt with a request still pending.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "AdapterBench.h"
#include "DataCenterBridging.h"
#include "Request.h"
#include "host/OidClient.h"
#include "ndis/AdapterRecords.h"

namespace {

// The DCB side of OID_QOS_PARAMETERS keeps every request pending.
class PendingQos : public DataCenterBridging {
public:
    explicit PendingQos(AdapterContext* adapter) : DataCenterBridging(adapter, nullptr) {}
    NDIS_STATUS HandleQosOid(PNDIS_OID_REQUEST, PVOID, ULONG, UINT&, UINT&) override { return NDIS_STATUS_PENDING; }
};

class OidRequestTest : public AdapterBench {
protected:
    void Start(std::uint32_t ndisVersion = Ndis(6, 85))
    {
        Prepare(ndisVersion);
        ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
        oids = std::make_unique<host::OidClient>(host.Machine(), *adapter, ndisVersion);
    }
    void Finish()
    {
        oids.reset();
        if (Object() != nullptr && Object()->State->m_ndisState == NdisState::Running) adapter->Pause();
        TakeDown();
    }
    std::unique_ptr<host::OidClient> oids;
};

TEST_F(OidRequestTest, TheListsAnswerAtTheNegotiatedVersion)
{
    struct Case {
        std::uint32_t version;
        UINT listBytes;
    } cases[] = {{Ndis(6, 20), 788}, {Ndis(6, 85), 920}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        Start(c.version);
        host::OidClient::Answer answer = oids->Query(OID_GEN_SUPPORTED_LIST, 4);
        EXPECT_EQ(answer.status, NDIS_STATUS_BUFFER_TOO_SHORT);
        EXPECT_EQ(answer.bytesNeeded, c.listBytes);
        answer = oids->Query(OID_GEN_SUPPORTED_LIST, answer.bytesNeeded);
        EXPECT_EQ(answer.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(answer.bytesWritten, c.listBytes);
        answer = oids->QueryStatistics(OID_GEN_SUPPORTED_GUIDS, 1024);
        EXPECT_EQ(answer.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(answer.bytesWritten, 840u);
        Finish();
    }
}

TEST_F(OidRequestTest, ModerationIsSetOffThroughTheDirectPathAtDispatchLevel)
{
    Start();
    NDIS_INTERRUPT_MODERATION_PARAMETERS p{};
    p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    p.Header.Revision = 1;
    p.Header.Size = 12;
    p.InterruptModeration = NdisInterruptModerationDisabled;
    std::vector<UCHAR> bytes(sizeof p);
    std::memcpy(bytes.data(), &p, sizeof p);
    host::OidClient::Options direct;
    direct.path = host::AdapterDriver::OidPath::Direct;
    direct.atDispatch = true;
    host::OidClient::Answer answer = oids->Set(OID_GEN_INTERRUPT_MODERATION, bytes, direct);
    EXPECT_EQ(answer.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(answer.bytesRead, 12u);
    answer = oids->Query(OID_GEN_INTERRUPT_MODERATION, 12);
    ASSERT_EQ(answer.data.size(), 12u);
    NDIS_INTERRUPT_MODERATION_PARAMETERS now{};
    std::memcpy(&now, answer.data.data(), sizeof now);
    EXPECT_EQ(now.InterruptModeration, NdisInterruptModerationDisabled);
    bytes.pop_back();
    answer = oids->Set(OID_GEN_INTERRUPT_MODERATION, bytes);
    EXPECT_EQ(answer.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(answer.bytesNeeded, 12u);
    Finish();
}

TEST_F(OidRequestTest, APendingRequestIsCancelledOrTakenBackByHalt)
{
    Start();
    PendingQos qos(Object());
    DataCenterBridging* original = Object()->Dcb;
    Object()->Dcb = &qos;
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct cancel" : "cancel");
        host::OidClient::Options options;
        options.requestId = reinterpret_cast<PVOID>(0x51);
        options.awaitPending = false;
        host::OidClient::Answer answer = oids->Method(OID_QOS_PARAMETERS, std::vector<UCHAR>(16), 32, options);
        ASSERT_TRUE(answer.pended);
        EXPECT_FALSE(answer.completed);
        oids->Cancel(reinterpret_cast<PVOID>(0x77), direct);  // not this one
        EXPECT_EQ(Object()->Request->GetPendedRequest() != nullptr, true);
        oids->Cancel(reinterpret_cast<PVOID>(0x51), direct);
        answer = oids->Await(oids->Pending());
        EXPECT_TRUE(answer.completed);
        EXPECT_EQ(answer.status, NDIS_STATUS_REQUEST_ABORTED);
    }
    // One left pending when the adapter halts comes back aborted.
    host::OidClient::Options options;
    options.awaitPending = false;
    ASSERT_TRUE(oids->Method(OID_QOS_PARAMETERS, std::vector<UCHAR>(16), 16, options).pended);
    host::OidClient::InFlight* pending = oids->Pending();
    Object()->Dcb = original;
    adapter->Pause();
    adapter->Halt();
    const host::OidClient::Answer answer = oids->Await(pending);
    EXPECT_TRUE(answer.completed);
    EXPECT_EQ(answer.status, NDIS_STATUS_REQUEST_ABORTED);
    oids.reset();
    TakeDown();
}

}  // namespace
