/*
 * Checks which keyword values RdmaConfiguration accepts and how it hands them on. Each test stores
 * keywords through the ConfigurationTest fixture, builds the object from a configuration handle,
 * then reads its getters or a filled RdmaConfigParams. The handle reaches only the constructor, so
 * the tests call Build again after changing a keyword or the NDIS version.
 */
#include "RdmaConfiguration.h"

#include <cstring>
#include <optional>

#include "ConfigurationTestSupport.h"

namespace {

class RdmaConfigurationTest : public ConfigurationTest {
protected:
    // emplace destroys the previous object before constructing the next, so one test can build
    // several times, but a pointer into the old object must not be kept.
    void Build(BOOLEAN vfCapable = FALSE) {
        WithConfiguration([&](NDIS_HANDLE config) { rdma.emplace(&env, config, vfCapable); });
    }
    std::optional<RdmaConfiguration> rdma;
};

TEST_F(RdmaConfigurationTest, NetworkDirectKeywordsExistFromNdis630) {
    SetDword("*NetworkDirect", 1);
    SetDword("*NetworkDirectTechnology", 3);
    // Both keywords are stored already and stay stored, so the version alone decides: 6.20 reports
    // technology 0 although 3 is in the registry, 6.30 reports 3.
    env.ndisVersion = NdisVersion(6, 20);
    Build();
    EXPECT_FALSE(rdma->IsNetworkDirectEnabled());
    EXPECT_EQ(rdma->GetNetworkDirectTechnology(), 0u);
    EXPECT_FALSE(rdma->UsesDedicatedVectors());

    env.ndisVersion = NdisVersion(6, 30);
    Build();
    EXPECT_TRUE(rdma->IsNetworkDirectEnabled());
    EXPECT_EQ(rdma->GetNetworkDirectTechnology(), 3u);
    EXPECT_TRUE(rdma->UsesDedicatedVectors());
}

TEST_F(RdmaConfigurationTest, DedicatedVectorsByBinding) {
    // Dedicated vectors need their own keyword and one partner, and vfCapable picks the partner:
    // RdmaVfEnabled when TRUE, *NetworkDirect when FALSE. Row {TRUE, 1, 0, 1} is therefore false
    // although NetworkDirect is on.
    struct Case {
        BOOLEAN vfCapable;
        std::uint32_t dedicated, vfEnabled, networkDirect;
        bool expected;
    } cases[] = {
        {TRUE, 1, 1, 0, true},  {TRUE, 1, 0, 1, false}, {TRUE, 0, 1, 1, false},
        {FALSE, 1, 0, 1, true}, {FALSE, 1, 1, 0, false}, {FALSE, 0, 0, 1, false},
    };
    for (const Case& c : cases) {
        // Each row writes all three keywords, because values of the previous row remain in the
        // registry.
        SetDword("RdmaDedicatedVectors", c.dedicated);
        SetDword("RdmaVfEnabled", c.vfEnabled);
        SetDword("*NetworkDirect", c.networkDirect);
        Build(c.vfCapable);
        EXPECT_EQ(rdma->UsesDedicatedVectors() != 0, c.expected)
            << "vfCapable " << int(c.vfCapable) << " dedicated " << c.dedicated << " vf " << c.vfEnabled
            << " nd " << c.networkDirect;
    }
}

TEST_F(RdmaConfigurationTest, SetCeqCountReplacesTheWholeValue) {
    Build();
    EXPECT_EQ(rdma->GetCeqCount(), 64u);
    rdma->SetCeqCount(0xFFFF);
    EXPECT_EQ(rdma->GetCeqCount(), 0xFFFFu);
    // Going from 0xFFFF to 3 exposes a partial write: replacing just the low byte would leave
    // 0xFF03.
    rdma->SetCeqCount(3);
    EXPECT_EQ(rdma->GetCeqCount(), 3u);
    RdmaConfigParams params{};
    rdma->FillRdmaParameters(&params);
    EXPECT_EQ(params.ceqCount, 3u);
}

TEST_F(RdmaConfigurationTest, FillRdmaParametersCopiesEveryKeyword) {
    RdmaConfigParams params;
    // The pattern makes unwritten fields visible. dcqcnB is expected to be 0, which a zeroed
    // struct would show even if nothing had stored it.
    std::memset(&params, 0xA5, sizeof params);
    Build();
    EXPECT_EQ(rdma->FillRdmaParameters(&params), 0u);
    EXPECT_EQ(params.ceqCount, 64u);
    EXPECT_EQ(params.dedicatedVectors, 1);
    EXPECT_EQ(params.ceqsPerVf, 16);
    EXPECT_EQ(params.maxQps, 4096u);
    EXPECT_EQ(params.retransmitTime, 101);
    EXPECT_EQ(params.fragCnt, 13);
    EXPECT_EQ(params.dcqcnB, 0u);
    EXPECT_EQ(params.virtualizationActive, 0xA5) << "left to the RDMA registration";
    EXPECT_EQ(params.enabledPciFunctions, 0xA5) << "left to the RDMA registration";

    const struct {
        const char* keyword;
        std::uint32_t value;
    } values[] = {
        {"RdmaCEQueues", 100},         {"RdmaDedicatedVectors", 0},  {"RdmaMaxVfsEnabled", 31},
        {"RdmaVfPreferredResourceProfile", 1}, {"RdmaCEQsPerVf", 7}, {"RdmaMaxQps", 16384},
        {"RdmaDisableMode3", 1},       {"RdmaEnableIwarpOutOfOrder", 1}, {"RdmaRcvWndScaleOverride", 0xFFFFFFFF},
        {"RdmaRocev2WndOverride", 0x12345678}, {"RdmaRetransmitTime", 9}, {"RdmaEcnEnable", 1},
        {"RdmaFragCnt", 4},            {"RdmaCongestionControl", 3}, {"RdmaDcqcnCCCfgValid", 1},
        {"RdmaDcqcnMinDecFactor", 15}, {"RdmaDcqcnMinRate", 14},     {"RdmaDcqcnF", 7},
        {"RdmaDcqcnRaiFactor", 65535}, {"RdmaDcqcnHaiFactor", 1234}, {"RdmaDcqcnT", 4321},
        {"RdmaDcqcnB", 0x1FFFFFF},     {"RdmaDcqcnRReduceMPeriod", 65535},
    };
    for (const auto& v : values) SetDword(v.keyword, v.value);
    Build();
    // params still holds the defaults of the first fill, so a field that is skipped now would keep
    // its old value, such as 64 instead of 100 for ceqCount.
    EXPECT_EQ(rdma->FillRdmaParameters(&params), 65535u);
    EXPECT_EQ(params.ceqCount, 100u);
    EXPECT_EQ(params.dedicatedVectors, 0);
    EXPECT_EQ(params.maxVfsEnabled, 31);
    EXPECT_EQ(params.vfPreferredResourceProfile, 1);
    EXPECT_EQ(params.ceqsPerVf, 7);
    EXPECT_EQ(params.maxQps, 16384u);
    EXPECT_EQ(params.disableMode3, 1);
    EXPECT_EQ(params.enableIwarpOutOfOrder, 1);
    EXPECT_EQ(params.rcvWndScaleOverride, 0xFFFFFFFFu);
    EXPECT_EQ(params.rocev2WndOverride, 0x12345678u);
    EXPECT_EQ(params.retransmitTime, 9);
    EXPECT_EQ(params.ecnEnable, 1);
    EXPECT_EQ(params.fragCnt, 4);
    EXPECT_EQ(params.congestionControl, 3u);
    EXPECT_EQ(params.dcqcnCcCfgValid, 1);
    EXPECT_EQ(params.dcqcnMinDecFactor, 15);
    EXPECT_EQ(params.dcqcnMinRate, 14);
    EXPECT_EQ(params.dcqcnF, 7);
    EXPECT_EQ(params.dcqcnRaiFactor, 65535);
    EXPECT_EQ(params.dcqcnHaiFactor, 1234);
    EXPECT_EQ(params.dcqcnT, 4321);
    EXPECT_EQ(params.dcqcnB, 0x1FFFFFFu);
    EXPECT_EQ(params.dcqcnRReduceMPeriod, 65535u);

    // Out of range, without clamping: the defaults.
    SetDword("RdmaFragCnt", 3);
    SetDword("RdmaMaxQps", 127);
    SetDword("RdmaDcqcnB", 0x2000000);
    Build();
    rdma->FillRdmaParameters(&params);
    EXPECT_EQ(params.fragCnt, 13);
    EXPECT_EQ(params.maxQps, 4096u);
    EXPECT_EQ(params.dcqcnB, 0u);
}

}  // namespace
