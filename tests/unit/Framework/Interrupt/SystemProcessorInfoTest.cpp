// The device's processor table: what it learns from NDIS on several
// topologies, how it falls back when routines or answers are missing, which
// failures it reports, and that it reads NDIS's answers only within them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Interrupt/SystemProcessorInfo.h"
#include "tests/unit/Framework/Interrupt/ProcessorFixture.h"

namespace {

// Checks the processor table that a SystemProcessorInfo builds from up to three NDIS routines.
// Each test first shapes the simulated machine, through its topology, its RSS processors, the
// routines present or an injected failure, and then queries and reads the table on a simulated
// thread. That order matters because the answers are gathered during the query. The tests cover
// the numbering of processors, the fallbacks between routines, the status and buffers after a
// failure, an RSS answer that overstates its table, and the choice of processors by core and
// affinity.
struct TopologyCase {
    const char* name;
    sim::Topology topology;
    std::uint32_t threadsPerCore;
    std::vector<std::uint32_t> rssProcessors;  // empty: all
    ULONG rssCount;
    ULONG cores;
};

class SystemProcessorInfoTopologyTest : public ProcessorFixture, public testing::WithParamInterface<TopologyCase> {
protected:
    // The topology goes in through the constructor because the machine is built in the base class,
    // before the test body can change anything.
    SystemProcessorInfoTopologyTest() : ProcessorFixture(GetParam().topology) {}
};

TEST_P(SystemProcessorInfoTopologyTest, ListsTheRssProcessorsInOrderWithTheirGroupsAndNodes)
{
    const TopologyCase& c = GetParam();
    settings().threadsPerCore = c.threadsPerCore;
    settings().rssProcessors = c.rssProcessors;
    const std::uint32_t perGroup = c.topology.processorsPerGroup;
    const std::uint32_t total = c.topology.groups * perGroup;
    OnThread([&] {
        SystemProcessorInfo info;
        ASSERT_EQ(info.Initialize(reinterpret_cast<NDIS_HANDLE>(0x10), 7), STATUS_SUCCESS);
        EXPECT_EQ(info.GetDeviceOrdinal(), 7u);
        EXPECT_EQ(info.GetActiveProcessorCount(), total);
        EXPECT_EQ(info.GetRssProcessorCount(), c.rssCount);
        EXPECT_EQ(info.GetCoreCount(), c.cores);
        for (ULONG i = 0; i < c.rssCount; ++i) {
            // With no list, every processor is an RSS processor and its position is its index;
            // otherwise the list maps position to index.
            const std::uint32_t index = c.rssProcessors.empty() ? i : c.rssProcessors[i];
            const CpuNumber cpu = info.GetCpuNumber(i);
            ASSERT_TRUE(cpu.Defined()) << i;
            // Indexes run through the groups in turn: with eight per group, index 9 is processor 1
            // of group 1.
            EXPECT_EQ(cpu.Group(), index / perGroup) << i;
            EXPECT_EQ(cpu.Number(), index % perGroup) << i;
            // Nodes split the processors evenly. With 8 processors on 2 nodes, index 5 gives 5 * 2
            // / 8 = 1; multiplying first keeps the integer division from losing the node.
            EXPECT_EQ(info.GetNumaNode(cpu), index * c.topology.numaNodes / total) << i;
        }
        EXPECT_FALSE(info.GetCpuNumber(c.rssCount).Defined());
    });
}

// In the last case eight processors with two threads each make 4 cores, and listing only three RSS
// processors does not lower that number. All three listed ones fall on node 1.
INSTANTIATE_TEST_SUITE_P(Topologies, SystemProcessorInfoTopologyTest,
                         testing::Values(TopologyCase{"OneGroupOfFour", {1, 4, 1}, 1, {}, 4, 4},
                                         TopologyCase{"TwoGroupsOfEight", {2, 8, 1}, 1, {}, 16, 16},
                                         TopologyCase{"TwoNumaNodesHyperThreaded", {1, 8, 2}, 2, {5, 6, 7}, 3, 4}),
                         [](const testing::TestParamInfo<TopologyCase>& info) { return std::string(info.param.name); });

class SystemProcessorInfoTest : public ProcessorFixture {
protected:
    SystemProcessorInfoTest() : ProcessorFixture({1, 8, 2}) {}
};

TEST_F(SystemProcessorInfoTest, TheRssProcessorCountFallsBackThroughTheAnswersPresent)
{
    // Three RSS processors out of eight, so the count shows which source it came from.
    settings().rssProcessors = {2, 3, 4};
    const struct {
        bool rss, extended, legacy;
        ULONG rssCount;
        bool cpusKnown;
    } cases[] = {
        {true, true, true, 3, true},
        {false, true, true, 3, false},  // the legacy summary's RSS processors
        {false, true, false, 8, false}, // the active processors
        {false, false, false, 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rss << c.extended << c.legacy);
        UseRoutines(c.rss, c.extended, c.legacy);
        OnThread([&] {
            SystemProcessorInfo info;
            ASSERT_EQ(info.QueryProcessorInformation(nullptr), STATUS_SUCCESS);
            EXPECT_EQ(info.GetRssProcessorCount(), c.rssCount);
            // Only the RSS routine's answer supplies the processor numbers; the fallbacks yield a
            // count alone.
            EXPECT_EQ(info.GetCpuNumber(0).Defined(), c.cpusKnown);
            EXPECT_EQ(info.GetProcessorInfoEx() != nullptr, c.extended);
            EXPECT_EQ(info.GetSystemProcessorInfo() != nullptr, c.legacy);
        });
    }
}

TEST_F(SystemProcessorInfoTest, AFailedQueryReportsItsStatusAndKeepsNoBuffer)
{
    // Each row fails the nth call at one site. The pool rows show the order of allocation: the
    // extended information's buffer comes first, the RSS buffer second. A failure drops only the
    // buffer it concerns and keeps the other, and the legacy query's failure costs neither.
    const struct {
        const char* site;
        std::uint64_t nth;
        NTSTATUS status;
        bool rssKept, extendedKept;
    } cases[] = {
        {"call:NdisGetRssProcessorInformation", 1, STATUS_UNSUCCESSFUL, false, true},
        {"call:NdisGetRssProcessorInformation", 2, NDIS_STATUS_BUFFER_TOO_SHORT, false, true},
        {"call:NdisGetProcessorInformationEx", 2, NDIS_STATUS_BUFFER_TOO_SHORT, true, false},
        {"call:NdisGetProcessorInformation", 1, NDIS_STATUS_FAILURE, true, true},
        {"pool:KvPi", 1, STATUS_INSUFFICIENT_RESOURCES, true, false},
        {"pool:KvPi", 2, STATUS_INSUFFICIENT_RESOURCES, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.site << " #" << c.nth);
        faults().FailNth(c.site, c.nth);
        OnThread([&] {
            SystemProcessorInfo info;
            EXPECT_EQ(info.QueryProcessorInformation(nullptr), c.status);
            EXPECT_EQ(info.GetRssProcessorInfo() != nullptr, c.rssKept);
            EXPECT_EQ(info.GetProcessorInfoEx() != nullptr, c.extendedKept);
            // The number of active processors is known whichever query fails.
            EXPECT_EQ(info.GetActiveProcessorCount(), 8u);
        });
        faults().ClearAll();
    }
}

// An RSS answer whose table claims more than the answer holds.
NDIS_STATUS LyingRssInformation(NDIS_HANDLE handle, struct _NDIS_RSS_PROCESSOR_INFO* info, PSIZE_T size)
{
    // Room for the header and exactly two table entries.
    const SIZE_T answer = NDIS_SIZEOF_RSS_PROCESSOR_INFO_REVISION_1 + 2 * sizeof(NDIS_RSS_PROCESSOR);
    // Follows the usual NDIS size query: a missing or short buffer gets the required size and this
    // status, and the caller comes back with enough room.
    if (info == nullptr || *size < answer) {
        *size = answer;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    // The real answer can be larger than the caller's buffer, so it is sized and fetched into a
    // scratch buffer first, and only the part that fits the shortened answer is copied out.
    NDIS_STATUS status = NdisGetRssProcessorInformation(handle, nullptr, size);
    std::vector<UCHAR> full(*size);
    status = NdisGetRssProcessorInformation(handle, reinterpret_cast<PNDIS_RSS_PROCESSOR_INFO>(full.data()), size);
    std::memcpy(info, full.data(), answer);
    info->RssProcessorCount = 1000;  // far beyond the two entries there are
    *size = answer;
    return status;
}

TEST_F(SystemProcessorInfoTest, ReadsTheRssTableOnlyWithinTheAnswer)
{
    g_driverGlobals.optionalNdisRoutines.ndisGetRssProcessorInformation = &LyingRssInformation;
    OnThread([&] {
        SystemProcessorInfo info;
        ASSERT_EQ(info.QueryProcessorInformation(nullptr), STATUS_SUCCESS);
        // The claimed count is reported as it stands, but lookups are limited by the size of the
        // answer: positions 0 and 1 exist, while 2 and 999 are undefined.
        EXPECT_EQ(info.GetRssProcessorCount(), 1000u);
        EXPECT_TRUE(info.GetCpuNumber(1).Defined());
        EXPECT_FALSE(info.GetCpuNumber(2).Defined());
        EXPECT_FALSE(info.GetCpuNumber(999).Defined());
    });
}

TEST_F(SystemProcessorInfoTest, CoresAndAffinitiesPreferRssProcessorsAndListedOnes)
{
    ExpectFailedChecks();
    settings().threadsPerCore = 2;
    settings().rssProcessors = {1, 3, 5, 7};  // the second thread of every core
    OnThread([&] {
        SystemProcessorInfo info;
        ASSERT_EQ(info.QueryProcessorInformation(nullptr), STATUS_SUCCESS);
        // Core n's first thread is no RSS processor; its sibling is.
        for (ULONG n = 0; n < 6; ++n) {
            // The core index wraps around the four cores: n = 5 means core 1, whose threads are
            // processors 2 and 3, and 3 is the RSS one.
            const CpuNumber cpu = info.GetCoreProcessor(8, n);
            ASSERT_TRUE(cpu.Defined());
            EXPECT_EQ(cpu.Number(), 2 * (n % 4) + 1) << n;
        }
        // A processor count of zero fails a check and gives an undefined processor.
        EXPECT_FALSE(info.GetCoreProcessor(0, 0).Defined());
        EXPECT_EQ(FailedChecks("NumActiveProcessors").size(), 1u);

        GROUP_AFFINITY one{};
        // Bit 3 alone stands for processor 3, which is on the RSS list.
        one.Mask = KAFFINITY(1) << 3;
        EXPECT_TRUE(info.IsValidAffinity(one));
        EXPECT_EQ(info.AffinityToCpuNumber(one).Number(), 3u);
        GROUP_AFFINITY two = one;
        // Adding bit 0 names two processors. They can be counted, but a single processor number
        // needs exactly one bit, so the conversion fails its check.
        two.Mask |= 1;
        EXPECT_EQ(info.CountAffinityProcessors(two), 2u);
        EXPECT_FALSE(info.AffinityToCpuNumber(two).Defined());
        EXPECT_EQ(FailedChecks("bits == 1").size(), 1u);
        GROUP_AFFINITY otherGroup = one;
        otherGroup.Group = 1;  // the machine has one group
        EXPECT_FALSE(info.IsValidAffinity(otherGroup));
    });
}

}  // namespace
