// The MSI-X affinity manager: its records, the message search by processor,
// purpose and use, the lookups' special cases, the first mapping of table
// entries to messages and processors, and what a table entry serves.
#include <gtest/gtest.h>

#include "Interrupt/Interrupt.h"
#include "Interrupt/InterruptCause.h"
#include "RdmaConfiguration.h"
#include "ReceiveSideScaling.h"
#include "ReceiveSideScalingConfiguration.h"
#include "registry/Registry.h"
#include "tests/unit/Framework/Interrupt/InterruptBench.h"

using Value = DefinedValue<ULONG>;

// Exercises the MSI-X affinity manager on a simulated adapter. A test plans the table, creates the
// adapter and records which processor each message was granted on; it then either records mappings
// by hand or runs MapMessagesToCpus on a simulated thread. Results are read back from three
// places: the manager's own records, the table entries programmed through NDIS, and the RSS
// processor-to-queue table. Registry values have to be set before the adapter is created, while
// RSS queue counts, grants and vector counts have to be set after it and before mapping. The last
// tests use the same records to decide which cause a table entry stands for.
class MsixAffinityMgmtTest : public InterruptBench {
protected:
    explicit MsixAffinityMgmtTest(ULONG ndisVersion = NdisVersionOf(6, 85)) : InterruptBench(ndisVersion) {}
    // Four queue entries: the grant of message i (other causes on 0, queue
    // messages 1 to 4, a further queue message 5 when the plan has five).
    void GrantAsAsked(ULONG queues)
    {
        Grant(0, 0);
        for (ULONG q = 0; q < queues; ++q) Grant(1 + q, q);
        // GrantAsAsked(4) gives 5: one message for the other causes and four for queues. Tests
        // that need another count overwrite this afterwards.
        control().m_numInterruptVectors = 1 + queues;
    }
    void MapOnThread()
    {
        OnThread([this] { adapter->Interrupt->MapMessagesToCpus(); });
    }
    // RSS on, no VM queues (before the adapter exists).
    void UseRss()
    {
        machine.State<sim::Registry>().SetDword(port->handle.registryPath, "*VMQ", 0);
        machine.State<sim::Registry>().SetDword(port->handle.registryPath, "*RSS", 1);
    }
    // n RSS queues in effect, as the queue plan leaves them (the bench's
    // device record has no RSS configuration to bound them by).
    void UseRssQueues(ULONG n)
    {
        ReceiveSideScalingConfiguration* rss = adapter->RssConfiguration;
        // The getter hands out a const reference, so the cast is needed to put n in the setting.
        // ComputeRssQueueCount must run after it, because the count in effect is derived from the
        // setting and does not follow it by itself.
        const_cast<RegKeyValueU32&>(rss->GetNumRssQueuesValue()).currentValue = n;
        OnThread([&] { rss->ComputeRssQueueCount(16); });
        ASSERT_EQ(rss->GetRssQueueCount(), n);
    }
};

TEST_F(MsixAffinityMgmtTest, RecordsAreSizedByThePlanAndStartUndefined)
{
    // Four queues plus one entry for the other causes give the five messages and five table
    // entries expected below.
    Plan(4);
    CreateAdapter();
    EXPECT_EQ(affinity().GetMessageCount(), 5u);
    EXPECT_EQ(affinity().GetTableEntryCount(), 5u);
    EXPECT_TRUE(affinity().m_commitsRestricted);
    for (ULONG m = 0; m < 5; ++m) {
        const MsixMessageStatus* s = affinity().GetMessageStatus(m);
        ASSERT_NE(s, nullptr);
        EXPECT_FALSE(s->valid);
        EXPECT_FALSE(s->currentTableEntry.Defined());
        // 0xFFFF is the node of a record that no grant has filled yet.
        EXPECT_EQ(s->numaNode, 0xFFFF);
    }
    // Messages run from 0 to 4, so 5 is the first index without a record and yields null.
    EXPECT_EQ(affinity().GetMessageStatus(5), nullptr);
    Grant(3, 5);
    const MsixMessageStatus* s = affinity().GetMessageStatus(3);
    EXPECT_TRUE(s->valid);
    EXPECT_EQ(s->processor, 5);
    EXPECT_EQ(s->mappingType, InterruptMappingType::Queues);
    // Only message 3 was granted, yet four records count as in use: the figure covers messages 0
    // to 3, not just the valid ones.
    EXPECT_EQ(affinity().GetRecordsInUse(), 4u);
    // A message beyond the count is not recorded.
    Grant(7, 1);
    EXPECT_EQ(affinity().GetRecordsInUse(), 4u);
}

TEST_F(MsixAffinityMgmtTest, StatusArraysThatCannotBeAllocatedFailInitialisation)
{
    Plan(4);
    CreateAdapter();
    // Initialize makes two allocations under this pool tag, and each is made to fail in turn. When
    // the second fails, the first has to be given back too, which the HasTables check below
    // confirms.
    for (ULONG nth : {1u, 2u}) {
        SCOPED_TRACE(nth);
        // Creating the adapter already set up the tables, so they are freed before Initialize runs
        // again.
        affinity().FreeTables();
        faults().FailNth("pool:KvAs", nth);
        NTSTATUS status = STATUS_SUCCESS;
        OnThread([&] { status = affinity().Initialize(adapter); });
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_FALSE(affinity().HasTables());
        faults().ClearAll();
    }
    // With the faults cleared, Initialize succeeds on the same object, so the failed attempts left
    // nothing behind that blocks a later one. The status starts as a failure so that only the call
    // can turn it into success.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    OnThread([&] { status = affinity().Initialize(adapter); });
    EXPECT_EQ(status, STATUS_SUCCESS);
}

TEST_F(MsixAffinityMgmtTest, FindMessageByModeProcessorPurposeAndUse)
{
    Plan(5);
    CreateAdapter();
    Grant(0, 1);  // other causes on processor 1
    // Messages 0 and 1 share processor 1, so only the purpose tells them apart. Messages 2 and 3
    // share processor 2 and a purpose, so only their use does.
    Grant(1, 1);
    Grant(2, 2);
    Grant(3, 2);
    Grant(4, 3);
    Grant(5, 4);
    affinity().RecordMapping(Value(2), Value(2));  // message 2 in use
    const CpuNumber none;
    // One search and its answer, where an undefined expected value means that no message fits. On
    // processor 2 the search for any use stops at message 2, the lowest match, while the search
    // for a free one passes over it and finds 3. Processor 2 of group 1 finds nothing, so the
    // group is compared as well as the number.
    struct Case {
        ULONG mode;
        CpuNumber cpu;
        InterruptMappingType purpose;
        ULONG use;
        Value expected;
    } cases[] = {
        {FindMessageExactCpu, CpuNumber(0, 1), InterruptMappingType::Queues, FindMessageAnyUse, Value(1)},
        {FindMessageExactCpu, CpuNumber(0, 1), InterruptMappingType::OtherCauses, FindMessageAnyUse, Value(0)},
        {FindMessageExactCpu, CpuNumber(0, 2), InterruptMappingType::Queues, FindMessageAnyUse, Value(2)},
        {FindMessageExactCpu, CpuNumber(0, 2), InterruptMappingType::Queues, FindMessageFree, Value(3)},
        {FindMessageExactCpu, CpuNumber(0, 2), InterruptMappingType::Queues, FindMessageInUse, Value(2)},
        {FindMessageExactCpu, CpuNumber(0, 3), InterruptMappingType::Queues, FindMessageInUse, Value()},
        {FindMessageExactCpu, CpuNumber(0, 7), InterruptMappingType::Queues, FindMessageAnyUse, Value()},
        {FindMessageExactCpu, CpuNumber(1, 2), InterruptMappingType::Queues, FindMessageAnyUse, Value()},
        {FindMessageAnyCpu, none, InterruptMappingType::Queues, FindMessageAnyUse, Value(1)},
        {FindMessageAnyCpu, none, InterruptMappingType::Queues, FindMessageInUse, Value(2)},
        {FindMessageAnyCpu, none, InterruptMappingType::Rdma, FindMessageAnyUse, Value()},
    };
    for (const Case& c : cases) {
        const Value found = affinity().FindMessage(c.mode, c.cpu, c.purpose, c.use);
        // Definedness is compared first and ends the test on a mismatch, so the value is only read
        // when there is one.
        ASSERT_EQ(found.Defined(), c.expected.Defined())
            << c.mode << " " << c.cpu.Packed() << " " << static_cast<ULONG>(c.purpose) << " " << c.use;
        if (found.Defined()) {
            EXPECT_EQ(found.Value(), c.expected.Value());
        }
    }
    // An exact search needs a processor.
    ExpectFailedChecks();
    // The same undefined processor was accepted above with FindMessageAnyCpu; in exact mode it
    // fails a check and the search returns undefined.
    EXPECT_FALSE(affinity().FindMessage(FindMessageExactCpu, none, InterruptMappingType::Queues, 0).Defined());
    EXPECT_EQ(FailedChecks("cpu.Defined()").size(), 1u);
}

TEST_F(MsixAffinityMgmtTest, LookupsOfAllUndefinedAndOutOfRangeArguments)
{
    Plan(4);
    CreateAdapter();
    GrantAsAsked(4);
    // The arguments are table entry, then message. Entry 3 and message 2 differ on purpose here,
    // so a lookup in the wrong direction would show.
    affinity().RecordMapping(Value(3), Value(2));
    EXPECT_EQ(affinity().GetTableEntryOfMessage(Value(2)).Value(), 3u);
    EXPECT_TRUE(affinity().GetTableEntryOfMessage(Value::All()).IsAll());
    EXPECT_FALSE(affinity().GetTableEntryOfMessage(Value()).Defined());
    EXPECT_FALSE(affinity().GetTableEntryOfMessage(Value(9)).Defined());
    EXPECT_EQ(affinity().GetMessageOfTableEntry(Value(3)).Value(), 2u);
    EXPECT_FALSE(affinity().GetMessageOfTableEntry(Value(4)).Defined());  // no message serves it
    // Asking for all entries, or for one beyond the table, falls back to message 0. Entry 4 above
    // is within the table but unserved, and that gives undefined instead.
    EXPECT_EQ(affinity().GetMessageOfTableEntry(Value::All()).Value(), 0u);
    EXPECT_EQ(affinity().GetMessageOfTableEntry(Value(9)).Value(), 0u);
    EXPECT_EQ(affinity().TableEntryToCpu(Value(3)).Number(), 1);  // message 2 is on processor 1
    EXPECT_EQ(affinity().TableEntryToCpu(Value(9)).Number(), 0);  // message 0's processor
    EXPECT_FALSE(affinity().TableEntryToCpu(Value(4)).Defined());
    EXPECT_EQ(affinity().GetPendingOrCurrentMessage(Value(3)).Value(), 2u);
    EXPECT_TRUE(affinity().IsMessageInUse(Value(2)));
    EXPECT_FALSE(affinity().IsMessageInUse(Value(3)));
    EXPECT_TRUE(affinity().IsMessageOfPurpose(Value(2), InterruptMappingType::Queues));
    // An undefined message matches no purpose, not even Undefined, whereas a defined number beyond
    // the records, such as 9, does count as Undefined.
    EXPECT_FALSE(affinity().IsMessageOfPurpose(Value(), InterruptMappingType::Undefined));
    EXPECT_TRUE(affinity().IsMessageOfPurpose(Value(9), InterruptMappingType::Undefined));
    EXPECT_FALSE(affinity().IsMessageOfPurpose(Value(9), InterruptMappingType::Queues));
    EXPECT_FALSE(affinity().MessageIdToCpu(Value(9)).Defined());
    // Mapped again: the previous entry is kept.
    affinity().RecordMapping(Value(4), Value(2));
    // Message 2 moved from entry 3 to entry 4, so 3 is now its previous entry.
    EXPECT_EQ(affinity().GetPreviousTableEntryOfMessage(Value(2)).Value(), 3u);
    EXPECT_EQ(affinity().GetTableEntryStatus(4)->currentMessage.Value(), 2u);
    // The entry takes over the purpose of the message that serves it.
    EXPECT_EQ(affinity().GetTableEntryStatus(4)->mappingType, InterruptMappingType::Queues);
}

TEST_F(MsixAffinityMgmtTest, FourQueueEntriesOnEightRssProcessors)
{
    UseRss();
    Plan(4);
    CreateAdapter();
    UseRssQueues(4);
    GrantAsAsked(4);
    MapOnThread();
    for (ULONG i = 0; i < 4; ++i) {
        // Entry 0 belongs to the other causes, so queue i uses entry 1 + i, served by message 1 +
        // i on processor i. The manager's record and the entry programmed through NDIS have to
        // agree.
        EXPECT_EQ(affinity().GetMessageOfTableEntry(Value(1 + i)).Value(), 1 + i) << i;
        EXPECT_EQ(adapter->Interrupt->GetCpuOfVector(Value(1 + i)).Number(), i) << i;
        EXPECT_EQ(tableConfig().MessageOf(port->handle.AsNdisHandle(), 1 + i), 1 + i) << i;
    }
    EXPECT_EQ(affinity().GetMessageOfTableEntry(Value(0)).Value(), 0u);
    EXPECT_EQ(tableConfig().MessageOf(port->handle.AsNdisHandle(), 0), 0);
    const RssParameters* rss = adapter->Rss->GetRssParams(Value());
    ASSERT_EQ(adapter->Rss->GetNumActiveProcessors(), 8u);
    // Four queues cover only the first four of the eight RSS processors. Processor 2 holds queue 2
    // as 0x82, and processors 4 to 7, which have no queue of their own, hold 0x7F.
    for (ULONG p = 0; p < 8; ++p)
        EXPECT_EQ(rss->CpuToQueueTable[p], p < 4 ? (p | 0x80) : 0x7F) << p;
    EXPECT_TRUE(rss->IndirectionTableInitialized);
    EXPECT_EQ(device->GetSystemProcessorInfo().QueueVectorCount().Value(), 4u);
}

TEST_F(MsixAffinityMgmtTest, AQueueMessageGrantedElsewhereTakesTheFirstFreeOne)
{
    UseRss();
    Plan(4);
    CreateAdapter();
    UseRssQueues(4);
    GrantAsAsked(4);
    // Replaces the grant that GrantAsAsked made for message 3, so no queue message is left on
    // processor 2.
    Grant(3, 7);  // asked for processor 2, granted on 7
    ExpectFailedChecks();
    MapOnThread();
    // Only queue 2 misses its exact match, hence one failed check. Messages 1 and 2 are taken by
    // then, which makes message 3 the first free one.
    EXPECT_EQ(FailedChecks("messageId.Defined()").size(), 1u);
    EXPECT_EQ(affinity().GetMessageOfTableEntry(Value(3)).Value(), 3u);  // entry 1 + 2
    EXPECT_EQ(adapter->Interrupt->GetCpuOfVector(Value(3)).Number(), 7);
    EXPECT_EQ(affinity().GetMessageOfTableEntry(Value(4)).Value(), 4u);
    const RssParameters* rss = adapter->Rss->GetRssParams(Value());
    // The queue follows its message: processor 7 gets queue 2, and processor 2 is left without
    // one.
    EXPECT_EQ(rss->CpuToQueueTable[7], 2 | 0x80);
    EXPECT_EQ(rss->CpuToQueueTable[2], 0x7F);
}

TEST_F(MsixAffinityMgmtTest, OneVectorMapsNothing)
{
    Plan(4);
    CreateAdapter();
    GrantAsAsked(4);
    // Has to follow GrantAsAsked, which set the count to 5.
    control().m_numInterruptVectors = 1;
    // m_aimActive has to stay false even with this value at 1.
    control().m_adaptiveModeration.interruptModeration.currentValue = 1;
    MapOnThread();
    EXPECT_TRUE(tableConfig().calls.empty());
    EXPECT_FALSE(affinity().GetMessageOfTableEntry(Value(1)).Defined());
    EXPECT_FALSE(control().m_adaptiveModeration.m_aimActive);
}

TEST_F(MsixAffinityMgmtTest, WithoutTheNdisRoutineTheMappingIsStillRecorded)
{
    Plan(4);
    CreateAdapter();
    GrantAsAsked(4);
    g_driverGlobals.optionalNdisRoutines.ndisMConfigMSIXTableEntry = nullptr;
    ExpectFailedChecks();
    NTSTATUS status = STATUS_SUCCESS;
    // The direct call reports the missing routine through its status, which starts as success so
    // that a call without effect would be noticed.
    OnThread([&] { status = adapter->Interrupt->ConfigMsixTableEntry(0, Value(2), Value(2)); });
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    // A failed configuration does not stop the mapping: all five entries are still attempted and
    // recorded, though NDIS is never called.
    MapOnThread();
    EXPECT_EQ(affinity().GetMessageOfTableEntry(Value(2)).Value(), 2u);
    EXPECT_TRUE(tableConfig().calls.empty());
    EXPECT_EQ(FailedChecks("configure != NULL").size(), 6u);  // the call above and five mappings
}

// The RDMA entries are mapped from NDIS 6.30 on, that version included.
class RdmaMappingByVersionTest : public MsixAffinityMgmtTest, public ::testing::WithParamInterface<ULONG> {
protected:
    RdmaMappingByVersionTest() : MsixAffinityMgmtTest(GetParam()) {}
};

TEST_P(RdmaMappingByVersionTest, DedicatedRdmaEntriesGoToRdmaMessagesOnTheRssProcessors)
{
    // Set before CreateAdapter, like the RSS values in UseRss.
    machine.State<sim::Registry>().SetDword(port->handle.registryPath, "*NetworkDirect", 1);
    // Two queues and two RDMA entries: message 0 serves the other causes, 1 and 2 the queues, 3
    // and 4 RDMA. The RDMA messages are granted on processors 0 and 1, the same ones as the queue
    // messages.
    Plan(2, 2);
    CreateAdapter();
    GrantAsAsked(2);
    Grant(3, 0);
    Grant(4, 1);
    // GrantAsAsked(2) counted only 3 vectors; the two RDMA messages bring the total to 5.
    control().m_numInterruptVectors = 5;
    ASSERT_TRUE(adapter->RdmaConfiguration->UsesDedicatedVectors());
    adapter->RdmaMgmt->SetVectorUsage(2, RdmaVectorUsageDedicated);
    MapOnThread();
    EXPECT_EQ(affinity().GetMessageOfTableEntry(Value(3)).Value(), 3u);
    EXPECT_EQ(affinity().GetMessageOfTableEntry(Value(4)).Value(), 4u);
    EXPECT_EQ(affinity().GetTableEntryStatus(3)->mappingType, InterruptMappingType::Rdma);
    EXPECT_EQ(adapter->Interrupt->GetCpuOfVector(Value(4)).Number(), 1);
}

INSTANTIATE_TEST_SUITE_P(Ndis, RdmaMappingByVersionTest,
                         ::testing::Values(NdisVersionOf(6, 30), NdisVersionOf(6, 85)));

class InterruptCauseTest : public InterruptBench {};

TEST_F(InterruptCauseTest, AnRdmaEntryIsAQueueInterruptOnlyBeforeNdis630)
{
    Plan(2, 1);
    CreateAdapter();
    Grant(0, 0);
    Grant(1, 0);
    Grant(2, 1);
    Grant(3, 2);
    // Each entry is served by the message of the same number; entry 3 is the single RDMA entry,
    // after the other causes and two queues.
    for (ULONG e = 0; e < 4; ++e) affinity().RecordMapping(Value(e), Value(e));
    const InterruptCause cause(adapter);
    struct Case {
        ULONG ndisVersion;
        bool rdmaIsQueue;
    } cases[] = {{NdisVersionOf(6, 20), true}, {NdisVersionOf(6, 30), false}, {NdisVersionOf(6, 85), false}};
    const ULONG saved = g_driverGlobals.ndisVersion;
    for (const Case& c : cases) {
        // The one cause object answers differently as this global changes, so the version is
        // looked up at each call and not kept from construction.
        g_driverGlobals.ndisVersion = c.ndisVersion;
        EXPECT_EQ(cause.IsQueueInterrupt(Value(3)) != FALSE, c.rdmaIsQueue) << c.ndisVersion;
        EXPECT_TRUE(cause.IsRdmaInterrupt(Value(3)));
        EXPECT_TRUE(cause.IsQueueInterrupt(Value(1)));
        EXPECT_FALSE(cause.IsQueueInterrupt(Value(0)));
        EXPECT_TRUE(cause.IsOtherCauseInterrupt(Value(0)));
    }
    // The version is shared by the whole driver, so it is put back. The loop uses only non-fatal
    // expectations, which ensures that this line is reached.
    g_driverGlobals.ndisVersion = saved;
    EXPECT_FALSE(cause.IsOtherCauseInterrupt(Value()));
    EXPECT_FALSE(cause.IsRdmaInterrupt(Value(9)));
    EXPECT_EQ(cause.GetOtherCauseTableEntry().Value(), 0u);
    // RDMA entries are counted from the start of their own range: index 0 is entry 3, and index 1
    // lies past the only one planned.
    EXPECT_EQ(cause.GetRdmaTableEntry(0).Value(), 3u);
    EXPECT_FALSE(cause.GetRdmaTableEntry(1).Defined());
}

TEST_F(InterruptCauseTest, TheOtherCauseEntryIsTheFirstOfItsOwnRange)
{
    Plan(2);
    CreateAdapter();
    // A layout with the other causes after a block of another purpose.
    InterruptRanges& ranges = adapter->m_deviceResourceContext->GetInterruptRanges();
    // The arguments after the purpose are the first entry and the count: entries 0 and 1 have no
    // purpose, and entry 2 alone serves the other causes. The answer 2 shows that the start of the
    // range is used, not a fixed entry 0.
    ranges.SetTableEntryRange(InterruptPurposeNone, 0, 2);
    ranges.SetTableEntryRange(InterruptPurposeOtherCauses, 2, 1);
    const InterruptCause cause(adapter);
    EXPECT_EQ(cause.GetOtherCauseTableEntry().Value(), 2u);
}
