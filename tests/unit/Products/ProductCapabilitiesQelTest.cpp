// The product's capability answers: the queue-pair count from the
// function's queue counts (capped while still 32 bits wide) and whether UDP
// segmentation offload is offered, by NDIS version and keyword outcome.
#include <gtest/gtest.h>

#include "tests/unit/Framework/AdapterTestSupport.h"
#include "OffloadConfiguration.h"

namespace {

// Passes the NDIS version through the constructor, so that it is settled before SetUp runs; a
// derived fixture can give another than 6.85.
class ProductCapabilitiesTest : public OneAdapterTest {
protected:
    explicit ProductCapabilitiesTest(ULONG ndisVersion = NdisVersionOf(6, 85)) : OneAdapterTest(ndisVersion) {}
};

TEST_F(ProductCapabilitiesTest, MaxQueuePairsIsTheSmallerQueueCountAtMost2047) {
    // The counts above 16 bits show why the cap must come before the narrowing to USHORT: 0x10001
    // cut to 16 bits would give 1 and 65536 would give 0, where 2047 is right. The smaller count
    // still decides, so 65536 and 100 give 100, and a count of 0 gives no pairs.
    struct Case {
        ULONG rx, tx;
        USHORT pairs;
    } cases[] = {
        {64, 2048, 64},        {2048, 64, 64},      {4096, 4096, 2047},  {2046, 3000, 2046},
        {2047, 2047, 2047},    {2048, 2048, 2047},  {65536, 65536, 2047}, {65536, 100, 100},
        {0x10001, 0x10001, 2047}, {0xFFFFFFFF, 0xFFFFFFFF, 2047}, {0, 16, 0},
    };
    for (const Case& c : cases) {
        // Changed between calls on one adapter, so the answer has to be worked out from the
        // present counts each time.
        adapter->m_hw.func_caps.common_cap.num_rxq = c.rx;
        adapter->m_hw.func_caps.common_cap.num_txq = c.tx;
        EXPECT_EQ(adapter->ProductCapabilities->GetMaxQueuePairs(), c.pairs) << c.rx << " rx, " << c.tx << " tx";
    }
}

// The keyword holders as the offload component would have read them.
class OffloadKeywords : public OffloadConfiguration {
public:
    using OffloadConfiguration::OffloadConfiguration;
    // Sets only how the reading of each keyword ended, not the keyword's value, since the answer
    // under test depends on the outcome.
    void Set(RegKeyOutcome ipv4, RegKeyOutcome ipv6)
    {
        m_settings->usoIpv4.outcome = ipv4;
        m_settings->usoIpv6.outcome = ipv6;
    }
};

class UsoTest : public ProductCapabilitiesTest, public ::testing::WithParamInterface<ULONG> {
protected:
    UsoTest() : ProductCapabilitiesTest(GetParam()) {}
};

TEST_P(UsoTest, UsoIsRequestedWhenEitherKeywordIsPresentFromNdis683) {
    const bool ndis683 = GetParam() >= NdisVersionOf(6, 83);
    // Only Read counts as present; a value out of range is treated like a keyword that is absent
    // or was not read. Below NDIS 6.83 every row expects FALSE, whatever the outcomes.
    struct Case {
        RegKeyOutcome ipv4, ipv6;
        bool present;
    } cases[] = {
        {RegKeyOutcome::Read, RegKeyOutcome::Absent, true},
        {RegKeyOutcome::Absent, RegKeyOutcome::Read, true},
        {RegKeyOutcome::Absent, RegKeyOutcome::Absent, false},
        {RegKeyOutcome::OutOfRange, RegKeyOutcome::NotRead, false},
    };
    OffloadKeywords offload(adapter, adapter->ProductCapabilities);
    // IsUsoRequested finds the keywords through the adapter's slot. offload is declared first and
    // so outlives the swap that points to it.
    SlotSwap<OffloadConfiguration> swap(adapter->OffloadConfiguration, &offload);
    for (const Case& c : cases) {
        offload.Set(c.ipv4, c.ipv6);
        EXPECT_EQ(adapter->ProductCapabilities->IsUsoRequested() != FALSE, ndis683 && c.present)
            << int(c.ipv4) << " " << int(c.ipv6);
    }
}

// The last version without the offload and the first with it.
INSTANTIATE_TEST_SUITE_P(ByNdisVersion, UsoTest, ::testing::Values(NdisVersionOf(6, 82), NdisVersionOf(6, 83)));

}  // namespace
