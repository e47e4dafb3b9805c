// Interrupt moderation: its keywords, the fixed ITR, the levels of adaptive
// moderation by link speed and DPC pass, the ITR of each level, and the
// interrupt-moderation OID.
#include <gtest/gtest.h>

#include "ReceiveSideCoalescing.h"

#include "Interrupt/Interrupt.h"
#include "Products/InterruptQel.h"
#include "ReceiveSideScalingConfiguration.h"
#include "registry/Registry.h"
#include "tests/unit/Framework/Interrupt/InterruptBench.h"

using Value = DefinedValue<ULONG>;

namespace {

// Link speeds are in bits per second and need 64 bits: 100 Gb/s is 100,000,000,000, beyond the
// range of a ULONG.
constexpr ULONG64 kMbps = 1000000ull;
constexpr ULONG64 kGbps = 1000 * kMbps;

}  // namespace

// The tests share one order: keywords go into the registry first, then Plan and CreateAdapter,
// then ReadKeywords. Values that a test changes through settings() or control() must be set after
// ReadKeywords, which would otherwise read over them.
class ModerationTest : public InterruptBench {
protected:
    void SetKeyword(const char* keyword, ULONG value)
    {
        machine.State<sim::Registry>().SetDword(port->handle.registryPath, keyword, value);
    }
    void ReadKeywords()
    {
        OnThread([&] { adapter->Interrupt->ReadModerationRegistry(); });
    }
    // Changes the queue count of a live adapter by writing the keyword's value and having the
    // count computed again. The assertion catches an n that the computation would reduce; it ends
    // only this helper, not the calling test.
    void UseRssQueues(ULONG n)
    {
        ReceiveSideScalingConfiguration* rss = adapter->RssConfiguration;
        const_cast<RegKeyValueU32&>(rss->GetNumRssQueuesValue()).currentValue = n;
        OnThread([&] { rss->ComputeRssQueueCount(16); });
        ASSERT_EQ(rss->GetRssQueueCount(), n);
    }
    // A reference to the adapter's live settings, so writing through it changes what the next call
    // sees.
    AdaptiveModerationSettings& settings() { return control().m_adaptiveModeration; }
};

// Shows both ways of treating a value out of range: 5 falls back to the default 0, while 70000
// becomes the upper bound 65535 and 10 the lower bound 64. Settings whose keyword is not written
// here are expected at their defaults.
TEST_F(ModerationTest, KeywordsAreReadWithTheirBounds)
{
    SetKeyword("*InterruptModeration", 5);  // out of range, not clamped: the default
    SetKeyword("ITR", 70000);               // clamped
    SetKeyword("AIMPingPongSize", 10);      // clamped up
    SetKeyword("AIMBulkPacketSize", 1400);
    SetKeyword("EnableEIAM", 0);
    SetKeyword("Ndis61MsixConfig", 0);
    Plan(4);
    CreateAdapter();
    ReadKeywords();
    EXPECT_EQ(settings().interruptModeration.currentValue, 0);
    EXPECT_EQ(settings().itr.currentValue, 65535u);
    EXPECT_EQ(settings().pingPongSize.currentValue, 64u);
    EXPECT_EQ(settings().bulkPacketSize.currentValue, 1400u);
    EXPECT_EQ(settings().smallPacketSize.currentValue, 500u);
    EXPECT_EQ(settings().advancedDynamicItr.currentValue, 1);
    EXPECT_EQ(settings().lowestLatency.currentValue, 1);
    EXPECT_EQ(settings().vmqLowLatency.currentValue, 0);
    EXPECT_EQ(control().m_enableEiam.currentValue, 0);
    EXPECT_FALSE(settings().msixConfigEffective);
}

// Feeds the counters of one receive pass to the update and follows the result from level to ITR.
// It then repeats the same pass to show that an unchanged level leaves nothing pending.
TEST_F(ModerationTest, AdaptiveLevelsAndTheirItr)
{
    SetKeyword("*VMQ", 0);
    SetKeyword("*RSS", 1);
    SetKeyword("*InterruptModeration", 1);
    Plan(8);
    CreateAdapter();
    ReadKeywords();
    control().m_numInterruptVectors = 9;
    OnThread([&] { adapter->Interrupt->SetAimDefaults(); });
    ASSERT_TRUE(settings().m_aimActive);
    // At 10 Gb/s, 150000 bytes in 100 packets average 1500, which is bulk: level 3, ITR 525. With
    // 2 queues the same pass ends at level 2, though ComputeAimLevel alone rates such an average
    // as 3, so the update itself holds the level down. At 1 Gb/s the last level counts too: two
    // small packets bring level 3 down only to 2. At 100 Mb/s even a single 64-byte packet gives
    // level 3.
    struct Case {
        const char* what;
        ULONG64 speed;
        ULONG rssQueues;
        ULONG lastLevel;
        ULONG bytes, packets;  // of one receive pass
        ULONG level, itr;
    } cases[] = {
        {"10 Gb/s, 100 x 1500 B", 10 * kGbps, 8, 0, 150000, 100, 3, 525},
        {"100 Gb/s, 100 x 1500 B", 100 * kGbps, 8, 0, 150000, 100, 3, 525},
        {"10 Gb/s, fewer than 4 queues", 10 * kGbps, 2, 0, 150000, 100, 2, 488},
        {"10 Gb/s, 4 queues", 10 * kGbps, 4, 0, 150000, 100, 3, 525},
        {"10 Gb/s, 1 x 64 B", 10 * kGbps, 8, 2, 64, 1, 0, 0},
        {"10 Gb/s, idle after level 1", 10 * kGbps, 8, 1, 0, 0, 0, 0},
        {"1 Gb/s, 20 x 64 B from level 0", 1 * kGbps, 1, 0, 1280, 20, 1, 200},
        {"1 Gb/s, 20 x 1500 B from level 2", 1 * kGbps, 1, 2, 30000, 20, 3, 1300},
        {"1 Gb/s, 2 x 64 B from level 3", 1 * kGbps, 1, 3, 128, 2, 2, 488},
        {"100 Mb/s", 100 * kMbps, 1, 0, 64, 1, 3, 1300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        adapter->m_linkState.speed = c.speed;
        UseRssQueues(c.rssQueues);
        InterruptQueueMap* map = control().GetQueueMap(1);
        // The map is reused by all cases, so counters and last levels have to be set again or the
        // previous case would leak into this one.
        map->ClearAimCounters();
        map->SetLastAimLevel(AimDirectionReceive, c.lastLevel);
        // Transmit starts at level 0 and gets no traffic, which leaves the receive pass to decide
        // the applied level.
        map->SetLastAimLevel(AimDirectionTransmit, 0);
        // No case yields level 99, so the first update has to see a change and mark the ITR as
        // pending.
        map->m_appliedLevel = 99;
        map->AddAimBytes(AimDirectionReceive, c.bytes);
        map->AddAimPackets(AimDirectionReceive, c.packets);
        OnThread([&] { adapter->Interrupt->UpdateAdaptiveModeration(1); });
        EXPECT_EQ(map->GetLastAimLevel(AimDirectionReceive), c.level);
        EXPECT_EQ(map->m_appliedLevel, c.level);
        EXPECT_EQ(map->m_itrValue, c.itr);
        EXPECT_TRUE(map->m_itrPending);
        // The same level again: nothing left to apply.
        map->ClearAimCounters();
        map->AddAimBytes(AimDirectionReceive, c.bytes);
        map->AddAimPackets(AimDirectionReceive, c.packets);
        // The first update stored its own result as the last level. Without putting the old one
        // back, a case that depends on it, such as 1 Gb/s from level 3, could come out
        // differently.
        map->SetLastAimLevel(AimDirectionReceive, c.lastLevel);
        OnThread([&] { adapter->Interrupt->UpdateAdaptiveModeration(1); });
        // Nothing here cleared the flag after the first update, so the second one must have reset
        // it when it found the level already applied.
        EXPECT_FALSE(map->m_itrPending);
    }
}

// Takes a load that the RSS test also uses: 1280 bytes in 20 packets at 1 Gb/s, level 1, ITR 200.
// With VM queues the value written must be 320 instead.
TEST_F(ModerationTest, VmQueuesKeepTheItrOutOfTheLowValues)
{
    SetKeyword("*InterruptModeration", 1);
    SetKeyword("*VMQ", 1);
    SetKeyword("*RssOrVmqPreference", 1);
    SetKeyword("VMQSupported", 1);
    Plan(4);
    CreateAdapter();
    ReadKeywords();
    control().m_numInterruptVectors = 5;
    // Guards the setup: with VMQ off the test would measure the values of the RSS case.
    ASSERT_TRUE(adapter->VmqConfiguration->IsVmqEnabled());
    OnThread([&] { adapter->Interrupt->SetAimDefaults(); });
    adapter->m_linkState.speed = 1 * kGbps;
    InterruptQueueMap* map = control().GetQueueMap(1);
    map->m_appliedLevel = 99;
    map->AddAimBytes(AimDirectionReceive, 1280);
    map->AddAimPackets(AimDirectionReceive, 20);
    OnThread([&] { adapter->Interrupt->UpdateAdaptiveModeration(1); });
    EXPECT_EQ(map->m_itrValue, 320u);
}

TEST_F(ModerationTest, VmQueuesMoveTheSmallAndBulkSizes)
{
    SetKeyword("*VMQ", 1);
    SetKeyword("*RssOrVmqPreference", 1);
    SetKeyword("VMQSupported", 1);
    Plan(4);
    CreateAdapter();
    ReadKeywords();
    ASSERT_TRUE(adapter->VmqConfiguration->IsVmqEnabled());
    // With VM queues a pass is small up to 1380 bytes a packet and bulk above 1440.
    struct Case {
        // The sizes sit on both sides of each limit. The last pass has 41 packets like the two
        // before it and still gets level 1, so it is the size and not the count that keeps it
        // there.
        ULONG average, packets, level;
    } cases[] = {{1441, 1, 3}, {1440, 41, 2}, {1381, 41, 2}, {1380, 41, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.average << " B x " << c.packets);
        ULONG level = 99;
        // The method takes total bytes; average times packets divides back without a remainder, so
        // the limits are hit exactly.
        OnThread([&] { level = adapter->Interrupt->ComputeAimLevel(c.average * c.packets, c.packets, 0); });
        EXPECT_EQ(level, c.level);
    }
}

// A nonzero ITR keyword wins over adaptive moderation even though moderation is enabled.
TEST_F(ModerationTest, AFixedItrTurnsAdaptiveModerationOff)
{
    SetKeyword("*InterruptModeration", 1);
    SetKeyword("ITR", 200);
    Plan(4);
    CreateAdapter();
    ReadKeywords();
    control().m_numInterruptVectors = 5;
    OnThread([&] { adapter->Interrupt->SetAimDefaults(); });
    EXPECT_FALSE(settings().m_aimActive);
    OnThread([&] { adapter->Interrupt->ConfigureVectors(); });
    // The register holds the ITR divided by 8: 200 / 8 = 25, on each of the five vectors.
    for (ULONG v = 0; v < 5; ++v) EXPECT_EQ(interrupts().Itr(0, v), 25u) << v;
}

// Asks the base class and the product's class for the same levels. They differ only at level 3 on
// the fast links: 525 for the product against 650 up to 40 Gb/s and 1300 from 50 Gb/s.
TEST_F(ModerationTest, LevelTablesOfTheFrameworkAndTheProduct)
{
    Plan(4);
    CreateAdapter();
    ReadKeywords();
    // A second, plain object on the same adapter. It follows the same link speed and lowestLatency
    // setting as the adapter's own, which the two level 0 cases show (0 and 200).
    Interrupt framework(adapter);
    // 20 Gb/s is not among the fast links and gets 1300 from both, like 1 Gb/s. Level 4 is past
    // the last level and gives 0.
    struct Case {
        ULONG64 speed;
        ULONG level;
        UCHAR lowestLatency;
        ULONG frameworkItr, productItr;
    } cases[] = {
        {10 * kGbps, 0, 1, 0, 0},        {10 * kGbps, 0, 0, 200, 200},     {10 * kGbps, 1, 1, 200, 200},
        {10 * kGbps, 2, 1, 488, 488},     {10 * kGbps, 3, 1, 650, 525},     {25 * kGbps, 3, 1, 650, 525},
        {40 * kGbps, 3, 1, 650, 525},     {50 * kGbps, 3, 1, 1300, 525},    {100 * kGbps, 3, 1, 1300, 525},
        {1 * kGbps, 3, 1, 1300, 1300},    {20 * kGbps, 3, 1, 1300, 1300},   {1 * kGbps, 4, 1, 0, 0},
    };
    for (const Case& c : cases) {
        adapter->m_linkState.speed = c.speed;
        settings().lowestLatency.currentValue = c.lowestLatency;
        EXPECT_EQ(framework.GetDefaultModeration(c.level), c.frameworkItr) << c.speed << " " << c.level;
        EXPECT_EQ(adapter->Interrupt->GetDefaultModeration(c.level), c.productItr) << c.speed << " " << c.level;
    }
}

// Follows the parameters through a query, rejected and accepted sets, and a query after each set.
TEST_F(ModerationTest, TheModerationOid)
{
    Plan(4);
    CreateAdapter();
    ReadKeywords();
    control().m_numInterruptVectors = 5;
    settings().itr.currentValue = 200;
    NDIS_INTERRUPT_MODERATION_PARAMETERS answer;
    ULONG written = 0;
    ASSERT_EQ(adapter->Interrupt->QueryModerationParameters(&answer, &written), STATUS_SUCCESS);
    // Four bytes of object header, four of flags and four of the moderation value.
    EXPECT_EQ(written, 12u);
    EXPECT_EQ(answer.Header.Type, 0x80);
    EXPECT_EQ(answer.Header.Revision, 1);
    EXPECT_EQ(answer.Header.Size, 12);
    EXPECT_EQ(answer.Flags, 0u);
    EXPECT_EQ(answer.InterruptModeration, NdisInterruptModerationDisabled);

    // The order of the cases matters, since each starts from the state the one before left. The
    // two rejected values change neither the setting nor the register. Enabling writes 200 / 8 =
    // 25, and disabling afterwards leaves that 25 in place.
    struct Case {
        NDIS_INTERRUPT_MODERATION value;
        NTSTATUS status;
        NDIS_INTERRUPT_MODERATION after;
        std::uint32_t itr0;  // of vector 0 afterwards
    } cases[] = {
        {NdisInterruptModerationNotSupported, STATUS_INVALID_PARAMETER, NdisInterruptModerationDisabled, 0},
        {NdisInterruptModerationUnknown, STATUS_INVALID_PARAMETER, NdisInterruptModerationDisabled, 0},
        {NdisInterruptModerationEnabled, STATUS_SUCCESS, NdisInterruptModerationEnabled, 25},
        {NdisInterruptModerationDisabled, STATUS_SUCCESS, NdisInterruptModerationDisabled, 25},
    };
    for (const Case& c : cases) {
        // Starts from the last answer, so the header is valid and only the moderation value
        // varies.
        NDIS_INTERRUPT_MODERATION_PARAMETERS set = answer;
        set.InterruptModeration = c.value;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        OnThread([&] { status = adapter->Interrupt->SetModerationParameters(&set); });
        EXPECT_EQ(status, c.status) << c.value;
        adapter->Interrupt->QueryModerationParameters(&answer, &written);
        EXPECT_EQ(answer.InterruptModeration, c.after) << c.value;
        EXPECT_EQ(interrupts().Itr(0, 0), c.itr0) << c.value;
    }
}

// Each limit is tried at its value and just above it. With 8 queues, more than 1350 bytes a packet
// is level 3, more than 500 needs 5 packets for level 2, and a single packet of up to 128 bytes is
// level 0. With 2 queues the limits become 1200 and 550, and level 2 needs more than 40 packets.
TEST_F(ModerationTest, LevelOfOnePassByAveragePacketSizeAndCount)
{
    SetKeyword("*VMQ", 0);
    SetKeyword("*RSS", 1);
    Plan(8);
    CreateAdapter();
    ReadKeywords();
    // Keyword defaults: ping-pong 128, small 500, bulk 1350, lowest latency on.
    struct Case {
        const char* what;
        ULONG rssQueues;
        UCHAR lowestLatency;
        ULONG average, packets, lastLevel;
        ULONG level;
    } cases[] = {
        {"above bulk", 8, 1, 1351, 1, 0, 3},
        {"at bulk, many packets", 8, 1, 1350, 10, 0, 2},
        {"above small, 5 packets", 8, 1, 501, 5, 0, 2},
        {"above small, 4 packets", 8, 1, 501, 4, 0, 1},
        {"at small, 5 packets", 8, 1, 500, 5, 0, 1},
        {"above ping-pong, 1 packet", 8, 1, 129, 1, 3, 1},
        {"small, 2 packets", 8, 1, 64, 2, 3, 1},
        {"ping-pong, lowest latency", 8, 1, 128, 1, 3, 0},
        {"ping-pong, no lowest latency", 8, 0, 128, 1, 2, 2},
        {"2 queues: above 1200", 2, 1, 1201, 1, 0, 3},
        {"2 queues: at 1200, 41 packets", 2, 1, 1200, 41, 0, 2},
        {"2 queues: at 1200, 40 packets", 2, 1, 1200, 40, 0, 1},
        {"2 queues: above 550, 41 packets", 2, 1, 551, 41, 0, 2},
        {"2 queues: at 550, 41 packets", 2, 1, 550, 41, 0, 1},
        {"2 queues: small, 3 packets", 2, 1, 64, 3, 2, 1},
        {"2 queues: small, 2 packets", 2, 1, 64, 2, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UseRssQueues(c.rssQueues);
        // Written for each case because the setting outlives it. With it off, the single 128-byte
        // packet after level 2 gives 2 instead of 0.
        settings().lowestLatency.currentValue = c.lowestLatency;
        // No case expects 99, so a call that did not run would be noticed.
        ULONG level = 99;
        OnThread([&] { level = adapter->Interrupt->ComputeAimLevel(c.average * c.packets, c.packets, c.lastLevel); });
        EXPECT_EQ(level, c.level);
    }
}

// With receive segment coalescing on, a pass of more than 3 packets is bulk
// only above 2030 bytes a packet (coalesced lists are long).
TEST_F(ModerationTest, CoalescingRaisesTheBulkSizeOfLongPasses)
{
    SetKeyword("*VMQ", 0);
    SetKeyword("*RSS", 1);
    Plan(8);
    CreateAdapter();
    ReadKeywords();
    UseRssQueues(8);
    // The same 2000-byte average is used with 5 and with 3 packets: with coalescing on, the first
    // falls to level 2 while the second stays at 3.
    struct Case {
        bool coalescing;
        ULONG average, packets;
        ULONG level;
    } cases[] = {
        {false, 2000, 5, 3},
        {true, 2000, 5, 2},
        {true, 2031, 5, 3},
        {true, 2000, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.coalescing << " " << c.average << " x " << c.packets);
        NDIS_TCP_RECV_SEG_COALESCE_OFFLOAD current{};
        ULONG level = 99;
        OnThread([&] {
            // The second argument switches coalescing: 2 is on, 1 is off. It is set in each case,
            // before the level is computed, because the state would carry over from the previous
            // case.
            adapter->Rsc->SetOffloadParameters(3, c.coalescing ? 2 : 1, 1, &current);
            level = adapter->Interrupt->ComputeAimLevel(c.average * c.packets, c.packets, 0);
        });
        EXPECT_EQ(level, c.level);
    }
}
