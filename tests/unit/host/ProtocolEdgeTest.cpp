// The host's protocol edge: what it records of each indicated list (the
// frame across its MDLs from the current offset, the per-packet information,
// flags and status), and when it gives lists back by its policy; lists of a
// resources indication are never kept.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "SimFixture.h"
#include "host/ProtocolEdge.h"
#include "km/ke.h"
#include "ndis/ndis_adapter.h"

namespace {

int g_miniportToken;
const NDIS_HANDLE kMiniport = &g_miniportToken;
constexpr ULONG kResourcesFlag = 0x2;

// A list of one net buffer over two MDLs of one frame.
struct TestList {
    explicit TestList(std::uint8_t seed)
    {
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
        MmInitializeMdl(&mdl[0], bytes.data(), 40);
        MmInitializeMdl(&mdl[1], bytes.data() + 40, 60);
        mdl[0].Next = &mdl[1];
        nb.MdlChain = &mdl[0];
        nb.CurrentMdl = &mdl[0];
        nb.CurrentMdlOffset = 10;  // the frame starts 10 bytes into the first MDL
        nb.DataLength = 80;
        nbl.FirstNetBuffer = &nb;
    }
    std::array<std::uint8_t, 100> bytes{};
    MDL mdl[2]{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST nbl{};
};

std::vector<PNET_BUFFER_LIST> g_returned;
std::vector<std::size_t> g_returnCalls;
ULONG g_lastReturnFlags = 0;

void RecordReturn(sim::Machine&, NDIS_HANDLE, PNET_BUFFER_LIST lists, ULONG flags)
{
    std::size_t n = 0;
    for (PNET_BUFFER_LIST l = lists; l != nullptr; l = l->Next, ++n) g_returned.push_back(l);
    g_returnCalls.push_back(n);
    g_lastReturnFlags = flags;
}

class ProtocolEdgeTest : public SimFixture {
protected:
    ProtocolEdgeTest()
    {
        g_returned.clear();
        g_returnCalls.clear();
        edge.SetReturnRoutine(&RecordReturn);
    }
    // Indicates the lists as one chain from a DISPATCH_LEVEL context.
    void Indicate(std::vector<TestList*> lists, ULONG flags = 0x801)
    {
        for (std::size_t i = 0; i < lists.size(); ++i)
            lists[i]->nbl.Next = i + 1 < lists.size() ? &lists[i + 1]->nbl : nullptr;
        AtDispatch([&] { edge.Indicate(kMiniport, &lists[0]->nbl, 0, ULONG(lists.size()), flags); });
    }
    host::ProtocolEdge& edge = machine.State<host::ProtocolEdge>();
};

TEST_F(ProtocolEdgeTest, RecordsTheFrameFromItsOffsetAcrossMdlsAndThePerPacketInformation)
{
    TestList a(1);
    a.nbl.NblFlags = 0xA00;
    a.nbl.Status = NDIS_STATUS_SUCCESS;
    NET_BUFFER_LIST_INFO(&a.nbl, TcpIpChecksumNetBufferListInfo) = reinterpret_cast<PVOID>(0x28);
    NET_BUFFER_LIST_INFO(&a.nbl, Ieee8021QNetBufferListInfo) = reinterpret_cast<PVOID>((291u << 4) | 3u);
    NET_BUFFER_LIST_INFO(&a.nbl, NetBufferListFilteringInfo) = reinterpret_cast<PVOID>(0x00050000);
    Indicate({&a});
    ASSERT_EQ(edge.Received().size(), 1u);
    const host::ReceivedList& r = edge.Received()[0];
    ASSERT_EQ(r.frame.size(), 80u);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.mdls, 2u);
    for (std::size_t i = 0; i < r.frame.size(); ++i) ASSERT_EQ(r.frame[i], a.bytes[10 + i]) << "byte " << i;
    EXPECT_EQ(r.nblFlags, 0xA00u);
    EXPECT_EQ(r.checksumInfo, 0x28u);
    EXPECT_EQ(r.ieee8021q, (291u << 4) | 3u);
    EXPECT_EQ(r.filteringInfo, 0x50000u);
    EXPECT_EQ(r.receiveFlags, 0x801u);
    EXPECT_EQ(r.listsInIndication, 1u);
    EXPECT_EQ(r.miniportAdapterHandle, kMiniport);
}

TEST_F(ProtocolEdgeTest, AShortMdlChainIsRecordedAsFarAsItGoes)
{
    TestList a(7);
    a.nb.DataLength = 200;  // more than the two MDLs hold after the offset
    machine.Verify().Expect(sim::Rule::Other);
    Indicate({&a});
    ASSERT_EQ(edge.Received().size(), 1u);
    EXPECT_FALSE(edge.Received()[0].complete);
    EXPECT_EQ(edge.Received()[0].frame.size(), 90u);
    EXPECT_EQ(machine.Verify().Count(sim::Rule::Other), 1u) << "a length beyond the chain is reported";
}

struct PolicyCase {
    const char* name;
    host::ProtocolEdge::ReturnPolicy policy;
    std::size_t k;
    // Return calls after three single-list indications, and lists held then.
    std::vector<std::size_t> calls;
    std::size_t held;
};

class ProtocolEdgePolicyTest : public ProtocolEdgeTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(ProtocolEdgePolicyTest, ReturnsByPolicyInIndicationOrderAtDispatchLevel)
{
    const PolicyCase& c = GetParam();
    edge.SetReturnPolicy(c.policy, c.k);
    TestList a(1), b(2), d(3);
    Indicate({&a});
    Indicate({&b});
    Indicate({&d});
    EXPECT_EQ(g_returnCalls, c.calls);
    EXPECT_EQ(edge.Held(), c.held);
    EXPECT_EQ(edge.Held(kMiniport), c.held);
    AtDispatch([&] { edge.ReturnHeld(); });
    EXPECT_EQ(edge.Held(), 0u);
    ASSERT_EQ(g_returned.size(), 3u);
    EXPECT_EQ(g_returned[0], &a.nbl);
    EXPECT_EQ(g_returned[1], &b.nbl);
    EXPECT_EQ(g_returned[2], &d.nbl);
    EXPECT_EQ(g_lastReturnFlags, NDIS_RETURN_FLAGS_DISPATCH_LEVEL);
    EXPECT_EQ(edge.ListsReturned(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, ProtocolEdgePolicyTest,
    ::testing::Values(PolicyCase{"AtOnce", host::ProtocolEdge::ReturnPolicy::AtOnce, 1, {1, 1, 1}, 0},
                      PolicyCase{"AfterTwo", host::ProtocolEdge::ReturnPolicy::AfterCount, 2, {2}, 1},
                      PolicyCase{"Hold", host::ProtocolEdge::ReturnPolicy::Hold, 1, {}, 3}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

TEST_F(ProtocolEdgeTest, ResourcesListsAreRecordedButNeverHeldOrReturned)
{
    edge.SetReturnPolicy(host::ProtocolEdge::ReturnPolicy::Hold);
    TestList a(1), b(2);
    Indicate({&a, &b}, 0x803);
    EXPECT_EQ(edge.Received().size(), 2u);
    EXPECT_EQ(edge.Held(), 0u);
    edge.SetReturnPolicy(host::ProtocolEdge::ReturnPolicy::AtOnce);
    Indicate({&a}, 0x801 | kResourcesFlag);
    EXPECT_TRUE(g_returnCalls.empty());
}

}  // namespace
