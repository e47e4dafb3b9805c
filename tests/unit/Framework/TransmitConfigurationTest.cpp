// The transmit keywords, their bounds and the cross-check of ring size,
// coalesce chunks and UDP transmit scaling.
#include <gtest/gtest.h>

#include "TransmitConfiguration.h"
#include "tests/unit/Framework/ConfigurationTestSupport.h"

namespace {

class TransmitConfigurationTest : public ConfigurationTest {
protected:
    // The configuration read from the keywords set so far, validated.
    template <class Check>
    void Read(Check check)
    {
        WithConfiguration([&](NDIS_HANDLE config) {
            TransmitConfiguration transmit(&env, config);
            transmit.Validate();
            check(transmit);
        });
    }
};

TEST_F(TransmitConfigurationTest, NoKeywordsGiveTheDefaults)
{
    env.ndisVersion = NDIS_RUNTIME_VERSION_685 - 0x10;  // below 6.80: UDP scaling stays
    Read([](const TransmitConfiguration& t) {
        EXPECT_EQ(t.GetTransmitBuffers(), 512u);
        EXPECT_EQ(t.GetCoalesceChunkCount(), 64u);
        EXPECT_EQ(t.GetLanCompletionQueueDescriptorCount(), 1280u);
        EXPECT_EQ(t.GetTxCleanupInterval(), 8u);
        EXPECT_EQ(t.GetMaxTxPacketsToFlush(), 512u);
        EXPECT_EQ(t.GetRsInterval(), 1u);
        EXPECT_EQ(t.GetEnableTss(), 1u);
        EXPECT_TRUE(t.IsRegKeyEnableUdpTxScaling());
        EXPECT_FALSE(t.IsRegKeyEnableLocklessTx());
        EXPECT_FALSE(t.IsRegKeyMallocCoalesceSGList());
        EXPECT_FALSE(t.IsRegKeyAllowFlowControlFrames());
        EXPECT_FALSE(t.IsRegKeyEnableIntlessTxCleanup());
        EXPECT_FALSE(t.IsRegKeyEnableLanCompletionQueues());
    });
}

TEST_F(TransmitConfigurationTest, ValidationTable)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::uint32_t>> keywords;
        ULONG ndisVersion;
        ULONG ring, chunks, rsInterval, cleanup, flush;
        bool udpScaling;
    } cases[] = {
        {"1000 buffers round down", {{"*TransmitBuffers", 1000}}, 0x00060050, 512, 64, 1, 8, 512, false},
        {"5000 buffers are clamped", {{"*TransmitBuffers", 5000}}, 0x00060050, 4096, 64, 1, 8, 512, false},
        {"100 buffers are clamped", {{"*TransmitBuffers", 100}}, 0x00060050, 128, 64, 1, 8, 512, false},
        {"100 chunks give 64", {{"CoalesceChunkCount", 100}}, 0x00060050, 512, 64, 1, 8, 512, false},
        {"200 chunks give 192", {{"CoalesceChunkCount", 200}}, 0x00060050, 512, 192, 1, 8, 512, false},
        {"600 chunks are clamped", {{"CoalesceChunkCount", 600}}, 0x00060050, 512, 512, 1, 8, 512, false},
        {"RsInterval 0 is clamped", {{"RsInterval", 0}}, 0x00060050, 512, 64, 1, 8, 512, false},
        {"RsInterval 40 is clamped", {{"RsInterval", 40}}, 0x00060050, 512, 64, 32, 8, 512, false},
        {"RsInterval 4", {{"RsInterval", 4}}, 0x00060050, 512, 64, 4, 8, 512, false},
        {"cleanup interval clamped", {{"TxCleanupInterval", 65}}, 0x00060050, 512, 64, 1, 64, 512, false},
        {"flush count clamped", {{"MaxTxPacketsToFlush", 5}}, 0x00060050, 512, 64, 1, 8, 10, false},
        {"UDP scaling on below 6.80", {{"EnableUdpTxScaling", 1}}, 0x0006004F, 512, 64, 1, 8, 512, true},
        {"UDP scaling forced off from 6.80", {{"EnableUdpTxScaling", 1}}, 0x00060050, 512, 64, 1, 8, 512, false},
        {"UDP scaling off by keyword", {{"EnableUdpTxScaling", 0}}, 0x0006004F, 512, 64, 1, 8, 512, false},
        {"UDP scaling out of range: default", {{"EnableUdpTxScaling", 2}}, 0x0006004F, 512, 64, 1, 8, 512, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        registry().DeleteKey(kAdapterKey);
        for (const auto& [keyword, value] : c.keywords) SetDword(keyword, value);
        env.ndisVersion = c.ndisVersion;
        Read([&](const TransmitConfiguration& t) {
            EXPECT_EQ(t.GetTransmitBuffers(), c.ring);
            EXPECT_EQ(t.GetCoalesceChunkCount(), c.chunks);
            EXPECT_EQ(t.GetRsInterval(), c.rsInterval);
            EXPECT_EQ(t.GetTxCleanupInterval(), c.cleanup);
            EXPECT_EQ(t.GetMaxTxPacketsToFlush(), c.flush);
            EXPECT_EQ(t.IsRegKeyEnableUdpTxScaling() != 0, c.udpScaling);
        });
    }
}

TEST_F(TransmitConfigurationTest, SwitchesOutOfRangeTakeTheirDefaultsAndLocklessCanBeTurnedOff)
{
    SetDword("EnableTss", 3);
    SetDword("EnableLocklessTx", 1);
    SetDword("EnableLanCompletionQueues", 2);
    SetDword("LanCompletionQueueDescriptorCount", 64);  // clamped
    SetDword("AllowFlowControlFrames", 1);
    WithConfiguration([&](NDIS_HANDLE config) {
        TransmitConfiguration t(&env, config);
        t.Validate();
        EXPECT_EQ(t.GetEnableTss(), 1u);
        EXPECT_FALSE(t.IsRegKeyEnableLanCompletionQueues());
        EXPECT_EQ(t.GetLanCompletionQueueDescriptorCount(), 128u);
        EXPECT_TRUE(t.IsRegKeyAllowFlowControlFrames());
        EXPECT_TRUE(t.IsRegKeyEnableLocklessTx());
        t.DisableLocklessTx();
        EXPECT_FALSE(t.IsRegKeyEnableLocklessTx());
    });
}

}  // namespace
