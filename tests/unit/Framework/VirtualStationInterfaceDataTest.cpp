// The VSI object's framework part: the per-queue processor table (growth
// repeating the old pattern, its limit, refused memory), the processor
// records, the receive-queue state indication, the receive-queue parameters
// taken once with the VM name bounded by its field, the port VLAN of a VF
// and the scheduler-queue membership.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "AdapterTestSupport.h"
#include "CpuNumber.h"
#include "Products/ProductHwQualityOfServiceQel.h"
#include "SchedulerQueue.h"
#include "VirtualStationInterfaceData.h"
#include "ndis/AdapterRecords.h"
#include "sim/FaultPlan.h"

namespace {

class VsiDataTest : public AdapterTest {
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        adapter = Create(AddPort());
        ASSERT_NE(adapter, nullptr);
        vsi = std::make_unique<VirtualStationInterfaceData>(adapter, nullptr, nullptr, nullptr);
    }
    void TearDown() override
    {
        vsi.reset();
        if (adapter != nullptr) Release(adapter);
        AdapterTest::TearDown();
    }
    std::vector<sim::StatusIndicationRecord>& Indications()
    {
        return machine.State<sim::AdapterRecords>().Get(adapter->m_miniportAdapterHandle).indications;
    }

    AdapterContextQel* adapter = nullptr;
    std::unique_ptr<VirtualStationInterfaceData> vsi;
};

CpuNumber Cpu(USHORT group, UCHAR number) { return CpuNumber(group, number); }

TEST_F(VsiDataTest, TheProcessorTableGrowsToAPowerOfTwoRepeatingItsOldPattern)
{
    EXPECT_FALSE(vsi->GetQueueProcessor(0).Defined()) << "no table yet";
    OnThread([&] {
        vsi->SetQueueProcessor(0, Cpu(0, 1));
        vsi->SetQueueProcessor(1, Cpu(0, 2));
        vsi->SetQueueProcessor(2, Cpu(1, 3));
        vsi->SetQueueProcessor(3, Cpu(1, 4));
    });
    ASSERT_EQ(vsi->GetProcessorTableCount(), 4u);
    OnThread([&] { ASSERT_TRUE(vsi->EnsureProcessorTable(5)); });
    ASSERT_EQ(vsi->GetProcessorTableCount(), 8u);
    const CpuNumber expected[] = {Cpu(0, 1), Cpu(0, 2), Cpu(1, 3), Cpu(1, 4)};
    for (ULONG i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(vsi->GetQueueProcessor(i) == expected[i % 4]);
    }
    EXPECT_FALSE(vsi->GetQueueProcessor(8).Defined()) << "beyond the table";
}

TEST_F(VsiDataTest, ANewTableIsUndefinedAndAFullOneCannotGrow)
{
    OnThread([&] { ASSERT_TRUE(vsi->EnsureProcessorTable(2)); });
    EXPECT_EQ(vsi->GetProcessorTableCount(), 4u);
    for (ULONG i = 0; i < 4; ++i) EXPECT_FALSE(vsi->GetQueueProcessor(i).Defined());

    OnThread([&] { ASSERT_TRUE(vsi->EnsureProcessorTable(63)); });
    EXPECT_EQ(vsi->GetProcessorTableCount(), 64u);
    // 64 entries may still grow, to 128 for an index of 64..127.
    OnThread([&] { ASSERT_TRUE(vsi->EnsureProcessorTable(100)); });
    EXPECT_EQ(vsi->GetProcessorTableCount(), 128u);
    OnThread([&] {
        EXPECT_FALSE(vsi->EnsureProcessorTable(128));
        vsi->SetQueueProcessor(200, Cpu(0, 5));
    });
    EXPECT_EQ(vsi->GetProcessorTableCount(), 128u);
    EXPECT_FALSE(vsi->GetQueueProcessor(200).Defined());
}

TEST_F(VsiDataTest, RefusedMemoryLeavesTheTableAndStoresNothing)
{
    OnThread([&] { vsi->SetQueueProcessor(1, Cpu(0, 7)); });
    ASSERT_EQ(vsi->GetProcessorTableCount(), 2u);
    machine.State<sim::FaultPlan>().FailNext("pool:A010");
    OnThread([&] { vsi->SetQueueProcessor(5, Cpu(0, 9)); });
    EXPECT_EQ(vsi->GetProcessorTableCount(), 2u);
    EXPECT_TRUE(vsi->GetQueueProcessor(1) == Cpu(0, 7));
    EXPECT_FALSE(vsi->GetQueueProcessor(5).Defined());
}

TEST_F(VsiDataTest, TakingAndReleasingTheSlotEmptyTheTableButKeepTheProcessorRecords)
{
    EXPECT_FALSE(vsi->GetDefaultProcessor().Defined());
    EXPECT_FALSE(vsi->GetRssDefaultProcessor().Defined());
    EXPECT_FALSE(vsi->GetRssProcessor().Defined());
    OnThread([&] {
        vsi->SetQueueProcessor(3, Cpu(0, 2));
        vsi->SetDefaultProcessor(Cpu(0, 3));
        vsi->SetVmmqEnabled(TRUE);
        vsi->Clear();
    });
    EXPECT_EQ(vsi->GetProcessorTableCount(), 0u);
    OnThread([&] {
        vsi->SetQueueProcessor(1, Cpu(0, 2));
        vsi->Initialize(4);
    });
    EXPECT_EQ(vsi->GetProcessorTableCount(), 0u);
    EXPECT_FALSE(vsi->IsVmmqEnabled());
    EXPECT_TRUE(vsi->GetDefaultProcessor() == Cpu(0, 3)) << "kept for the next user of the slot";
}

TEST_F(VsiDataTest, AReceiveQueueStateIsIndicatedWithItsSixteenByteRecord)
{
    OnThread([&] { vsi->IndicateReceiveQueueState(7, NdisReceiveQueueOperationalStateDmaStopped); },
             "queue-release");
    ASSERT_EQ(Indications().size(), 1u);
    const sim::StatusIndicationRecord& record = Indications()[0];
    EXPECT_EQ(record.code, static_cast<NDIS_STATUS>(0x4002000D));
    ASSERT_EQ(record.buffer.size(), 16u);
    const std::vector<std::uint8_t> expected = {0x80, 1, 16, 0, 0, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(record.buffer, expected);
}

NDIS_RECEIVE_QUEUE_PARAMETERS Parameters(ULONG queueId, ULONG lookahead, USHORT nameBytes)
{
    NDIS_RECEIVE_QUEUE_PARAMETERS params{};
    params.Flags = 0x2;
    params.QueueType = NdisReceiveQueueTypeVMQueue;
    params.QueueId = queueId;
    params.LookaheadSize = lookahead;
    params.NumSuggestedReceiveBuffers = 300;
    params.ProcessorAffinity.Mask = 0x10;
    params.ProcessorAffinity.Group = 1;
    for (ULONG i = 0; i <= NDIS_IF_MAX_STRING_SIZE; ++i) params.VmName.String[i] = static_cast<WCHAR>('a' + i % 26);
    params.VmName.Length = nameBytes;
    return params;
}

TEST_F(VsiDataTest, ReceiveQueueParametersAreTakenOnceWithTheirLookaheadRounded)
{
    NDIS_RECEIVE_QUEUE_PARAMETERS first = Parameters(5, 130, 6);
    NDIS_RECEIVE_QUEUE_PARAMETERS second = Parameters(9, 64, 2);
    OnThread([&] {
        vsi->SetReceiveQueueParameters(&first);
        vsi->SetReceiveQueueParameters(&second);
    });
    const NDIS_RECEIVE_QUEUE_PARAMETERS& kept = vsi->GetQueueParameters();
    EXPECT_EQ(vsi->GetQueueId(), 5u);
    EXPECT_EQ(kept.Header.Type, 0x80);
    EXPECT_EQ(kept.Header.Revision, 1);
    EXPECT_EQ(kept.Header.Size, 1084);
    EXPECT_EQ(kept.QueueId, 5u);
    EXPECT_EQ(kept.QueueType, NdisReceiveQueueTypeVMQueue);
    EXPECT_EQ(kept.Flags, 0x2u);
    EXPECT_EQ(kept.LookaheadSize, 192u);
    EXPECT_EQ(kept.NumSuggestedReceiveBuffers, 300u);
    EXPECT_EQ(kept.ProcessorAffinity.Mask, 0x10u);
    EXPECT_EQ(kept.ProcessorAffinity.Group, 1);
    EXPECT_EQ(kept.VmName.Length, 6);
    EXPECT_EQ(kept.VmName.String[2], 'c');
    EXPECT_EQ(kept.VmName.String[3], 0);
}

TEST_F(VsiDataTest, AVmNameLongerThanItsFieldIsCutAtTheFieldWithItsTerminatorKept)
{
    // The caller's length says 600 bytes; the field holds 256 characters.
    NDIS_RECEIVE_QUEUE_PARAMETERS params = Parameters(5, 0, 600);
    ExpectFailedChecks();
    OnThread([&] { vsi->SetReceiveQueueParameters(&params); });
    const NDIS_RECEIVE_QUEUE_PARAMETERS& kept = vsi->GetQueueParameters();
    EXPECT_EQ(kept.VmName.Length, 512);
    EXPECT_EQ(kept.VmName.String[255], static_cast<WCHAR>('a' + 255 % 26));
    EXPECT_EQ(kept.VmName.String[256], 0);
    EXPECT_EQ(kept.VmFriendlyName.Length, 0) << "nothing written past the name";
    EXPECT_EQ(FailedChecks().size(), 1u);
}

TEST_F(VsiDataTest, APortVlanIsKeptOnlyByAVfVsi)
{
    struct Case {
        VsiType type;
        USHORT present;
        USHORT id;
        BOOLEAN clear;
        BOOLEAN stored;
        USHORT after;
    } cases[] = {
        {VsiType::VPort, 0, 100, FALSE, FALSE, 0}, {VsiType::Main, 0, 100, FALSE, FALSE, 0},
        {VsiType::Vf, 0, 100, FALSE, TRUE, 100},   {VsiType::Vf, 100, 100, FALSE, TRUE, 100},
        {VsiType::Vf, 100, 0, FALSE, FALSE, 100},  {VsiType::Vf, 100, 0, TRUE, TRUE, 0},
        {VsiType::Vf, 0, 0, TRUE, FALSE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.type)) + " " + std::to_string(c.present) + " -> " +
                     std::to_string(c.id) + (c.clear ? " clear" : ""));
        vsi->SetType(VsiType::Vf);
        vsi->SetVfPortVlan(0, TRUE);
        if (c.present != 0) vsi->SetVfPortVlan(c.present, FALSE);
        vsi->SetType(c.type);
        EXPECT_EQ(vsi->SetVfPortVlan(c.id, c.clear), c.stored);
        EXPECT_EQ(vsi->GetPortVlanId(), c.after);
    }
}

// ---------------------------------------------------------------- scheduler queues

using Log = std::vector<std::string>;

class RecordingSq : public SchedulerQueue {
public:
    RecordingSq(Log* log, ULONG id) : log(log), id(id) {}
    ULONG GetSqId() const override { return id; }
    BOOLEAN IsProgrammed() const override { return programmed; }
    ULONG GetNumVsis() const override { return members; }
    ULONG GetActiveMemberLimit() const override { return limit; }
    void AddVsi(VirtualStationInterfaceData*, ULONG memberId) override
    {
        log->push_back("add " + std::to_string(id) + "/" + std::to_string(memberId));
        ++members;
    }
    void RemoveVsi(ULONG memberId) override
    {
        log->push_back("remove " + std::to_string(id) + "/" + std::to_string(memberId));
        --members;
    }
    Log* log;
    ULONG id;
    BOOLEAN programmed = FALSE;
    ULONG members = 0;
    ULONG limit = 0;
};

class RecordingQosHook : public ProductHwQualityOfServiceQel {
public:
    RecordingQosHook(AdapterContext* adapter, Log* log) : ProductHwQualityOfServiceQel(adapter), log(log) {}
    NTSTATUS CreateSq(SchedulerQueue* queue, ULONG, UCHAR tc) override
    {
        log->push_back("create " + std::to_string(queue->GetSqId()) + " tc " + std::to_string(tc));
        return createStatus;
    }
    NTSTATUS UpdateSq(SchedulerQueue* queue, VirtualStationInterfaceData*) override
    {
        log->push_back("update " + std::to_string(queue->GetSqId()));
        return updateStatus;
    }
    Log* log;
    NTSTATUS createStatus = STATUS_SUCCESS;
    NTSTATUS updateStatus = STATUS_SUCCESS;
};

TEST_F(VsiDataTest, JoiningASchedulerQueueCreatesProgramsThenMovesTheVsi)
{
    Log log;
    RecordingQosHook hook(adapter, &log);
    SlotSwap<ProductHwQualityOfServiceQel> swap(adapter->ProductHwQos, &hook);
    RecordingSq first(&log, 1), second(&log, 2);
    second.programmed = TRUE;
    NTSTATUS a = STATUS_UNSUCCESSFUL, b = STATUS_UNSUCCESSFUL;
    OnThread([&] {
        a = vsi->JoinSchedulerQueue(&first, 4, 1);
        b = vsi->JoinSchedulerQueue(&second, 4, 2);
    });
    EXPECT_EQ(a, STATUS_SUCCESS);
    EXPECT_EQ(b, STATUS_SUCCESS);
    EXPECT_EQ(log, (Log{"create 1 tc 0", "update 1", "add 1/4", "update 2", "remove 1/4", "add 2/4"}));
    EXPECT_EQ(vsi->GetSchedulerQueue(), &second);
    EXPECT_EQ(vsi->GetQosSqId(), 2u);
}

TEST_F(VsiDataTest, AFullSchedulerQueueOrAHardwareFailureLeavesTheVsiInItsOldQueue)
{
    Log log;
    RecordingQosHook hook(adapter, &log);
    SlotSwap<ProductHwQualityOfServiceQel> swap(adapter->ProductHwQos, &hook);
    RecordingSq old(&log, 1), full(&log, 2), named(&log, 3);
    old.programmed = full.programmed = named.programmed = TRUE;
    full.members = 8;         // no limit named: 8 members
    named.limit = 2;
    named.members = 2;
    NTSTATUS joined = STATUS_UNSUCCESSFUL, toFull = 0, toNamed = 0, failed = 0, idZero = STATUS_UNSUCCESSFUL;
    OnThread([&] {
        joined = vsi->JoinSchedulerQueue(&old, 4, 1);
        toFull = vsi->JoinSchedulerQueue(&full, 4, 2);
        toNamed = vsi->JoinSchedulerQueue(&named, 4, 3);
        hook.updateStatus = STATUS_DEVICE_NOT_READY;
        failed = vsi->JoinSchedulerQueue(&full, 4, 0);
    });
    EXPECT_EQ(joined, STATUS_SUCCESS);
    EXPECT_EQ(toFull, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(toNamed, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(failed, STATUS_DEVICE_NOT_READY) << "id 0 is not counted; the hardware answer is returned";
    EXPECT_EQ(vsi->GetSchedulerQueue(), &old);
    hook.updateStatus = STATUS_SUCCESS;
    OnThread([&] { idZero = vsi->JoinSchedulerQueue(&full, 4, 0); });
    EXPECT_EQ(idZero, STATUS_SUCCESS) << "a full queue still takes a VSI without an id";
}

}  // namespace
