// The receive keywords, their bounds and the cross-check of ring size,
// tail-write batch and indication counts.
#include <gtest/gtest.h>

#include "ReceiveConfiguration.h"
#include "tests/unit/Framework/ConfigurationTestSupport.h"

namespace {

// Gives each test a validated ReceiveConfiguration. The object lives only inside the callback of
// Read, so a check must do its comparisons there and keep no reference to it.
class ReceiveConfigurationTest : public ConfigurationTest {
protected:
    // The configuration read from the keywords set so far, validated.
    template <class Check>
    void Read(Check check)
    {
        WithConfiguration([&](NDIS_HANDLE config) {
            ReceiveConfiguration receive(&env, config);
            // The checks see values after the cross-check. Ring size, tail-write batch and
            // indication count depend on one another, so a row such as a batch of 32 becoming 16
            // relies on this call coming first.
            receive.Validate();
            check(receive);
        });
    }
};

TEST_F(ReceiveConfigurationTest, NoKeywordsGiveTheDefaults)
{
    Read([](const ReceiveConfiguration& r) {
        // The ring size and the buffer count are the same number here, and the table below expects
        // them to stay equal after rounding and clamping.
        EXPECT_EQ(r.GetRingSize(), 512u);
        EXPECT_EQ(r.GetReceiveBuffers(), 512u);
        EXPECT_EQ(r.GetRxDescriptorCountPerTailWrite(), 8u);
        EXPECT_EQ(r.GetMinHardwareOwnedPacketCount(), 32u);
        EXPECT_EQ(r.GetMaxPacketCountPerDpc(), 256u);
        EXPECT_EQ(r.GetMaxPacketCountPerIndicate(), 64u);
        EXPECT_EQ(r.GetRxBufferPad(), 10u);
        EXPECT_TRUE(r.IsRegKeyEnableAdaptiveQueuing());
        EXPECT_EQ(r.GetAdaptiveQSize(), 128u);
        EXPECT_EQ(r.GetAdaptiveQWorkSet(), 96u);
        EXPECT_EQ(r.GetAdaptiveQHysteresis(), 64u);
        EXPECT_FALSE(r.IsRegKeyStoreBadPackets());
        EXPECT_FALSE(r.IsPadReceiveBuffer());
        EXPECT_TRUE(r.IsRxDescriptorChainingEnabled());
        EXPECT_FALSE(r.IsRxPathSerializationForced());
        EXPECT_TRUE(r.IsReceiveBuffersOverride());
    });
}

TEST_F(ReceiveConfigurationTest, ValidationTable)
{
    // Expected results after clamping and cross-checking. Ring sizes round down to a power of two;
    // 1000 gives 512, which is also the default, so 3000 giving 2048 is the row that tells
    // rounding from falling back. The batch must stay below the minimum of 32 hardware-owned
    // packets: 31 is kept, 32 is halved to 16. The count per indication is capped by the count per
    // DPC after that one is clamped: 2 becomes 8, so 500 becomes 8 too.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::uint32_t>> keywords;
        ULONG ring, tailWrite, perDpc, perIndicate, pad;
    } cases[] = {
        {"1000 rounds down", {{"*ReceiveBuffers", 1000}}, 512, 8, 256, 64, 10},
        {"3000 rounds down", {{"*ReceiveBuffers", 3000}}, 2048, 8, 256, 64, 10},
        {"100 is clamped", {{"*ReceiveBuffers", 100}}, 128, 8, 256, 64, 10},
        {"5000 is clamped", {{"*ReceiveBuffers", 5000}}, 4096, 8, 256, 64, 10},
        // 256 on a ring of 128: 64, then at least the minimum of 32: 16.
        {"batch above the ring",
         {{"*ReceiveBuffers", 128}, {"RxDescriptorCountPerTailWrite", 256}},
         128,
         16,
         256,
         64,
         10},
        {"batch at the minimum", {{"RxDescriptorCountPerTailWrite", 32}}, 512, 16, 256, 64, 10},
        {"batch below the minimum", {{"RxDescriptorCountPerTailWrite", 31}}, 512, 31, 256, 64, 10},
        {"per indication above per DPC", {{"MaxPacketCountPerIndicate", 500}}, 512, 8, 256, 256, 10},
        {"per indication at per DPC", {{"MaxPacketCountPerIndicate", 256}}, 512, 8, 256, 256, 10},
        {"per DPC clamped", {{"MaxPacketCountPerDPC", 2}, {"MaxPacketCountPerIndicate", 500}}, 512, 8, 8, 8, 10},
        {"pad clamped", {{"RxBufferPad", 64}}, 512, 8, 256, 64, 63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows set different keywords, so the whole key goes. A leftover *ReceiveBuffers of 5000
        // would give the next rows a ring of 4096.
        registry().DeleteKey(kAdapterKey);
        for (const auto& [keyword, value] : c.keywords) SetDword(keyword, value);
        Read([&](const ReceiveConfiguration& r) {
            EXPECT_EQ(r.GetRingSize(), c.ring);
            EXPECT_EQ(r.GetReceiveBuffers(), c.ring);
            EXPECT_EQ(r.GetRxDescriptorCountPerTailWrite(), c.tailWrite);
            EXPECT_EQ(r.GetMaxPacketCountPerDpc(), c.perDpc);
            EXPECT_EQ(r.GetMaxPacketCountPerIndicate(), c.perIndicate);
            EXPECT_EQ(r.GetRxBufferPad(), c.pad);
        });
    }
}

TEST_F(ReceiveConfigurationTest, OutOfRangeSwitchesAndAdaptiveSizesTakeTheirDefaults)
{
    SetDword("EnableRxDescriptorChaining", 2);
    SetDword("EnableAdaptiveQueuing", 7);
    // These three sizes lie outside their bounds and are not clamped: 63, 8193 and 15 become the
    // defaults 128, 96 and 64.
    SetDword("AdaptiveQSize", 63);
    SetDword("AdaptiveQWorkSet", 8193);
    SetDword("AdaptiveQHysteresis", 15);
    SetDword("MinHardwareOwnedPacketCount", 5000);  // clamped
    // This switch and the next are off by default, so reading them as TRUE shows that the stored 1
    // was used.
    SetDword("StoreBadPackets", 1);
    SetDword("RegForceRxPathSerialization", 1);
    Read([](const ReceiveConfiguration& r) {
        EXPECT_TRUE(r.IsRxDescriptorChainingEnabled());
        EXPECT_TRUE(r.IsRegKeyEnableAdaptiveQueuing());
        EXPECT_EQ(r.GetAdaptiveQSize(), 128u);
        EXPECT_EQ(r.GetAdaptiveQWorkSet(), 96u);
        EXPECT_EQ(r.GetAdaptiveQHysteresis(), 64u);
        EXPECT_EQ(r.GetMinHardwareOwnedPacketCount(), 4096u);
        EXPECT_TRUE(r.IsRegKeyStoreBadPackets());
        EXPECT_TRUE(r.IsRxPathSerializationForced());
    });
}

}  // namespace
