#include "ReceiveSideScalingConfiguration.h"

#include <optional>

#include "ConfigurationTestSupport.h"

namespace {

class RssConfigurationTest : public ConfigurationTest {
protected:
    // Builds the VMQ (no SR-IOV) and RSS objects from the registry as it is.
    void Build() {
        WithConfiguration([&](NDIS_HANDLE config) {
            vmq.emplace(&env, config, nullptr);
            rss.emplace(&env, config, &*vmq);
        });
    }
    void EnableVmq() {
        SetDword("VMQSupported", 1);
        SetDword("*VMQ", 1);
        SetDword("*RssOrVmqPreference", 1);
    }

    std::optional<VmqConfiguration> vmq;
    std::optional<ReceiveSideScalingConfiguration> rss;
};

TEST_F(RssConfigurationTest, QueueCountKeywordDependsOnNdisVersion) {
    struct Case {
        ULONG version;
        const char* keyword;  // nullptr: none set
        std::uint32_t value;
        ULONG expected;
        RegKeyOutcome outcome;
    } cases[] = {
        {NdisVersion(6, 20), "NumRssQueues", 8, 8, RegKeyOutcome::Read},
        {NdisVersion(6, 20), nullptr, 0, 2, RegKeyOutcome::Absent},
        {NdisVersion(6, 20), "*NumRssQueues", 8, 2, RegKeyOutcome::Absent},
        {NdisVersion(6, 30), "*NumRssQueues", 8, 8, RegKeyOutcome::Read},
        {NdisVersion(6, 30), nullptr, 0, 1, RegKeyOutcome::Absent},
        {NdisVersion(6, 30), "NumRssQueues", 8, 1, RegKeyOutcome::Absent},
        {NdisVersion(6, 85), "*NumRssQueues", 0, 1, RegKeyOutcome::OutOfRange},
        {NdisVersion(6, 85), "*NumRssQueues", 65, 1, RegKeyOutcome::OutOfRange},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version >> 16) + "." + std::to_string(c.version & 0xFFFF) + " " +
                     (c.keyword ? c.keyword : "none"));
        registry().DeleteKey(kAdapterKey);
        if (c.keyword != nullptr) SetDword(c.keyword, c.value);
        env.ndisVersion = c.version;
        Build();
        EXPECT_EQ(rss->GetNumRssQueues(), c.expected);
        EXPECT_EQ(rss->GetNumRssQueuesValue().outcome, c.outcome);
    }
}

TEST_F(RssConfigurationTest, ComputeRssQueueCountTakesTheLargestPowerOfTwoAvailable) {
    struct Case {
        std::uint32_t rssKeyword;
        std::uint32_t requested;
        ULONG available;
        ULONG rssProcessors, activeProcessors;
        BOOLEAN tss;
        ULONG expected;
        bool locklessTxDisabled;
        bool tssInUse;
    } cases[] = {
        {1, 6, 8, 8, 8, TRUE, 4, false, true},
        {1, 64, 128, 64, 64, TRUE, 64, false, true},
        {1, 16, 6, 4, 4, TRUE, 4, false, true},
        {1, 8, 3, 2, 2, FALSE, 2, false, false},
        {1, 8, 0, 8, 8, TRUE, 1, true, false},  // no queue pair left: still one queue
        {1, 8, 8, 4, 8, FALSE, 8, true, false},  // fewer RSS processors than active ones
        {1, 8, 8, 16, 16, FALSE, 8, true, false},  // more RSS processors than queues
        {0, 8, 8, 8, 8, TRUE, 1, true, false},  // RSS off
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("requested " + std::to_string(c.requested) + " of " + std::to_string(c.available));
        env = FakeEnvironment{};
        env.rssProcessors = c.rssProcessors;
        env.activeProcessors = c.activeProcessors;
        env.tssEnabled = c.tss;
        SetDword("*RSS", c.rssKeyword);
        SetDword("*NumRssQueues", c.requested);
        Build();
        EXPECT_EQ(rss->ComputeRssQueueCount(c.available), c.expected);
        EXPECT_EQ(rss->GetRssQueueCount(), c.expected);
        EXPECT_EQ(env.locklessTxDisabled, c.locklessTxDisabled);
        EXPECT_EQ(env.tssInUse, c.tssInUse);
        EXPECT_EQ(rss->GetNumRssQueuesValue().configuredValue, c.requested) << "the registry's answer is kept";
    }
}

TEST_F(RssConfigurationTest, SingleQueueWithVmqButNoRssOnVPortsAndInLimitedMode) {
    SetDword("*RSS", 1);
    SetDword("*NumRssQueues", 8);
    EnableVmq();
    Build();
    EXPECT_EQ(rss->ComputeRssQueueCount(8), 1u);

    SetDword("*RssOnHostVPorts", 1);
    Build();
    EXPECT_EQ(rss->ComputeRssQueueCount(8), 8u);

    env.limitedMode = TRUE;
    EXPECT_EQ(rss->ComputeRssQueueCount(8), 1u);
}

TEST_F(RssConfigurationTest, RssOnHostVPortsAndRssV2NeedVmqAndTheirNdisVersions) {
    struct Case {
        ULONG version;
        bool vmq;
        std::uint32_t onVPorts, rssV2;
        bool expectVPorts, expectV2;
    } cases[] = {
        {NdisVersion(6, 85), true, 1, 1, true, true},
        {NdisVersion(6, 80), true, 1, 1, true, false},
        {NdisVersion(6, 50), true, 1, 1, false, false},
        {NdisVersion(6, 85), false, 1, 1, false, false},
        {NdisVersion(6, 85), true, 0, 1, false, false},
        {NdisVersion(6, 85), true, 1, 0, true, false},
    };
    for (const Case& c : cases) {
        registry().DeleteKey(kAdapterKey);
        if (c.vmq) EnableVmq();
        SetDword("*RssOnHostVPorts", c.onVPorts);
        SetDword("RssV2", c.rssV2);
        env.ndisVersion = c.version;
        Build();
        EXPECT_EQ(rss->IsRssOnHostVPorts() != 0, c.expectVPorts);
        EXPECT_EQ(rss->IsRssV2Enabled() != 0, c.expectV2);
    }
}

TEST_F(RssConfigurationTest, ValidateQueueCountsBoundsByProcessorsAndVectors) {
    SetDword("*RSS", 1);
    SetDword("*NumRssQueues", 16);
    SetDword("*MaxRssProcessors", 12);
    env.rssProcessors = 16;
    env.deviceQueueCapacity = 6;
    Build();
    rss->ValidateQueueCounts();
    EXPECT_EQ(rss->GetNumRssQueues(), 4u);  // min(16, 12, 6) = 6, then a power of two
    EXPECT_EQ(rss->GetMaxRssProcessors(), 6u);
    EXPECT_TRUE(rss->IsRssActive());
    EXPECT_FALSE(env.locklessTxDisabled);

    // A device record without vectors for RSS still leaves one queue.
    env.deviceQueueCapacity = 0;
    Build();
    rss->ValidateQueueCounts();
    EXPECT_EQ(rss->GetNumRssQueues(), 1u);

    env.qosEnabled = TRUE;
    rss->ValidateQueueCounts();
    EXPECT_TRUE(env.locklessTxDisabled);
}

TEST_F(RssConfigurationTest, ValidateQueueCountsTurnsRssOffUnderVmqWithoutVPortRss) {
    SetDword("*RSS", 1);
    SetDword("*NumRssQueues", 8);
    SetDword("*MaxRssProcessors", 8);
    EnableVmq();
    Build();
    rss->ValidateQueueCounts();
    EXPECT_FALSE(rss->IsRssEnabled());
    EXPECT_EQ(rss->GetNumRssQueues(), 1u);
    EXPECT_FALSE(rss->IsRssActive());
    EXPECT_EQ(rss->GetRssValue().configuredValue, 1);

    // RSS on vPorts keeps RSS, but the VMQ preference keeps it from being active.
    SetDword("*RssOnHostVPorts", 1);
    Build();
    rss->ValidateQueueCounts();
    EXPECT_TRUE(rss->IsRssEnabled());
    EXPECT_EQ(rss->GetNumRssQueues(), 8u);
    EXPECT_FALSE(rss->IsRssActive());
}

TEST_F(RssConfigurationTest, DefaultsAndOverrides) {
    Build();
    EXPECT_FALSE(rss->IsRssEnabled());
    EXPECT_EQ(rss->GetNumaNodeId(), 65535u);
    EXPECT_EQ(rss->GetReceiveScalingMode(), 2u);
    EXPECT_TRUE(rss->IsPreconfigRxHash());
    EXPECT_EQ(rss->GetMaxNumRssQueuesPerVPort(), 4u);
    EXPECT_EQ(rss->GetRssQueueCount(), 1u);

    SetDword("*RSS", 1);
    SetDword("*NumRssQueues", 8);
    SetDword("MaxNumRssQueuesPerVPort", 40);  // clamped
    SetDword("ReceiveScalingMode", 3);        // not clamped: default
    Build();
    EXPECT_EQ(rss->GetMaxNumRssQueuesPerVPort(), 16u);
    EXPECT_EQ(rss->GetReceiveScalingMode(), 2u);
    rss->SetReceiveScalingModeValue(1);
    EXPECT_EQ(rss->GetReceiveScalingMode(), 1u);
    rss->ForceSingleQueue();
    EXPECT_FALSE(rss->IsRssEnabled());
    EXPECT_EQ(rss->GetNumRssQueues(), 1u);
    EXPECT_EQ(rss->ComputeRssQueueCount(8), 1u);
}

}  // namespace
