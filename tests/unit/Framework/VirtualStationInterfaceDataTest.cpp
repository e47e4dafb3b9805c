// The VSI object's framework part: the per-queue processor table (growth
// repeating the old pattern, its limit, refused memory, its guard against a
// DISPATCH_LEVEL writer), the processor records, the processor affinity the
// VSI hands its queues by OID and IRQL, the pending RSS list and what the
// slot's release frees, the receive-queue state indication, the receive-queue parameters
// taken once with the VM name bounded by its field, the port VLAN of a VF
// and the scheduler-queue membership.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "AdapterTestSupport.h"
#include "CpuNumber.h"
#include "DeviceResourceContext.h"
#include "EntryPoints/NdisEntryPoint/NdisEntryPoint.h"
#include "Interrupt/SystemProcessorInfo.h"
#include "ReceiveSideScaling.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "ndis/ProcessorInfo.h"
#include "Products/ProductHwQualityOfServiceQel.h"
#include "SchedulerQueue.h"
#include "VirtualStationInterfaceData.h"
#include "ndis/AdapterRecords.h"
#include "sim/FaultPlan.h"

namespace {

// Gives each test an adapter and one VSI object built directly on it. The other three constructor
// arguments are null, so these tests stay with what the VSI does by itself or through the adapter.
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
        // The VSI holds a pointer to the adapter, so it has to end before the adapter is released.
        vsi.reset();
        // TearDown also runs after a failed assertion in SetUp, when there may be no adapter to
        // release.
        if (adapter != nullptr) Release(adapter);
        AdapterTest::TearDown();
    }
    // Returns the simulated machine's own list for this adapter, by reference, so a test sees what
    // was indicated up to the moment it looks.
    std::vector<sim::StatusIndicationRecord>& Indications()
    {
        return machine.State<sim::AdapterRecords>().Get(adapter->m_miniportAdapterHandle).indications;
    }

    AdapterContextQel* adapter = nullptr;
    std::unique_ptr<VirtualStationInterfaceData> vsi;
};

CpuNumber Cpu(USHORT group, UCHAR number) { return CpuNumber(group, number); }

// Storing at indexes 0 to 3 grows the table to 4 entries. Covering index 5 then needs 8, and the
// new entries 4 to 7 copy 0 to 3, so queue 6 answers with the processor of queue 2, group 1 number
// 3.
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
    // An ASSERT inside the lambda returns from the lambda only; the test body goes on, so the
    // table size is asserted again outside.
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
    // The argument is an index to be covered, not a count: index 2 needs three entries, which
    // round up to 4, and index 63 gives exactly 64.
    OnThread([&] { ASSERT_TRUE(vsi->EnsureProcessorTable(2)); });
    EXPECT_EQ(vsi->GetProcessorTableCount(), 4u);
    for (ULONG i = 0; i < 4; ++i) EXPECT_FALSE(vsi->GetQueueProcessor(i).Defined());

    OnThread([&] { ASSERT_TRUE(vsi->EnsureProcessorTable(63)); });
    EXPECT_EQ(vsi->GetProcessorTableCount(), 64u);
    // 64 entries may still grow, to 128 for an index of 64..127.
    OnThread([&] { ASSERT_TRUE(vsi->EnsureProcessorTable(100)); });
    EXPECT_EQ(vsi->GetProcessorTableCount(), 128u);
    OnThread([&] {
        // Index 127 is the last one a table can cover. The call for 128 answers FALSE, and the
        // store at 200 is dropped without any change to the table.
        EXPECT_FALSE(vsi->EnsureProcessorTable(128));
        vsi->SetQueueProcessor(200, Cpu(0, 5));
    });
    EXPECT_EQ(vsi->GetProcessorTableCount(), 128u);
    EXPECT_FALSE(vsi->GetQueueProcessor(200).Defined());
}

// An index sizes no table beyond the 128 entries of an indirection table,
// however small the table it would grow.
TEST_F(VsiDataTest, AnIndexOf128OrMoreIsRefusedWhateverTheTableHolds)
{
    // One row per starting size and index; `after` is the size expected once the call has
    // answered. The index 0xFFFFFFFF is the one for which index + 1 wraps to 0 in 32 bits, so a
    // size worked out from that sum would look small enough.
    struct Case {
        ULONG before;  // entries of the table first (0: none)
        ULONG index;
        bool covered;
        ULONG after;
    } cases[] = {
        {0, 127, true, 128}, {0, 128, false, 0}, {4, 128, false, 4}, {4, 1000, false, 4}, {4, 0xFFFFFFFF, false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " entries, index " << c.index);
        OnThread([&] {
            // Drops the table of the previous row; a larger one left over would already cover the
            // smaller indexes.
            vsi->Clear();
            if (c.before != 0) {
                // The highest index of a table with `before` entries is one less: 4 entries are
                // asked for with index 3.
                ASSERT_TRUE(vsi->EnsureProcessorTable(c.before - 1));
            }
            EXPECT_EQ(vsi->EnsureProcessorTable(c.index), c.covered ? TRUE : FALSE);
        });
        EXPECT_EQ(vsi->GetProcessorTableCount(), c.after);
    }
    OnThread([&] { vsi->Clear(); });
}

// The pending RSS list keeps its entries in order while the slot is taken;
// the slot's release frees what is left, the processor table and the RSS
// block's buffers, and refuses further entries until the slot is taken again.
TEST_F(VsiDataTest, ThePendingRssListLivesFromTheTakeToTheReleaseOfTheSlot)
{
    // Builds an entry recognisable by two fields: index 0 carries processor number 1, index 7
    // number 8. A mix-up of entries or a partial copy would show in the checks.
    auto entry = [](USHORT index) {
        NDIS_RSS_SET_INDIRECTION_ENTRY e{};
        e.VPortId = 3;
        e.IndirectionTableIndex = index;
        e.TargetProcessorNumber.Number = static_cast<UCHAR>(index + 1);
        return e;
    };
    EXPECT_FALSE(vsi->IsPendingRssListValid()) << "not before the slot is taken";
    OnThread([&] {
        vsi->Initialize(5);
        ASSERT_TRUE(vsi->IsPendingRssListValid());
        // Three entries go in and one is taken out, which leaves two for Clear() to free.
        for (USHORT i = 0; i < 3; ++i) ASSERT_TRUE(vsi->QueuePendingRssEntry(entry(i)));
        NDIS_RSS_SET_INDIRECTION_ENTRY taken{};
        ASSERT_TRUE(vsi->TakePendingRssEntry(&taken));
        EXPECT_EQ(taken.IndirectionTableIndex, 0) << "oldest first";
        EXPECT_EQ(taken.TargetProcessorNumber.Number, 1);
        EXPECT_EQ(taken.VPortId, 3u);
        vsi->SetQueueProcessor(3, Cpu(0, 1));
        // Allocates the RSS block's tables, so that the null pointers checked after Clear() show a
        // release and not buffers that were never there.
        ASSERT_TRUE(adapter->Rss->EnsureTableBuffers(vsi->GetRssParameters(), 128));
        vsi->Clear();
    });
    EXPECT_FALSE(vsi->IsPendingRssListValid());
    // Counts the live pool allocations under the tag of the pending entries, so an entry that was
    // unlinked but not freed would still be seen here.
    EXPECT_EQ(machine.State<sim::PoolState>().Usage(VirtualStationInterfaceData::kPendingRssEntryTag).liveCount, 0u)
        << "the two entries left were freed";
    EXPECT_EQ(vsi->GetProcessorTableCount(), 0u);
    EXPECT_EQ(vsi->GetRssParameters()->CpuToQueueTable, nullptr);
    EXPECT_EQ(vsi->GetRssParameters()->HashToCpuTable, nullptr);
    EXPECT_FALSE(vsi->GetRssParameters()->IndirectionTableInitialized);
    OnThread([&] {
        EXPECT_FALSE(vsi->QueuePendingRssEntry(entry(7))) << "no entry for a released slot";
        NDIS_RSS_SET_INDIRECTION_ENTRY taken{};
        EXPECT_FALSE(vsi->TakePendingRssEntry(&taken));
        // Taking the slot again makes the list usable. The entry queued next is left in it on
        // purpose, for the destructor to free.
        vsi->Initialize(5);
        EXPECT_TRUE(vsi->QueuePendingRssEntry(entry(8)));
    });
    // The VSI object's end frees what the slot still holds (the fixture's
    // pool check finds nothing left).
}

TEST_F(VsiDataTest, RefusedMemoryLeavesTheTableAndStoresNothing)
{
    // Index 1 makes a table of 2 entries, so the later store at index 5 has to allocate a larger
    // one.
    OnThread([&] { vsi->SetQueueProcessor(1, Cpu(0, 7)); });
    ASSERT_EQ(vsi->GetProcessorTableCount(), 2u);
    // Makes the next pool allocation under this key fail, which is the one for the grown table.
    // The old table must stay in place, with its entry at index 1 still readable.
    machine.State<sim::FaultPlan>().FailNext("pool:A010");
    OnThread([&] { vsi->SetQueueProcessor(5, Cpu(0, 9)); });
    EXPECT_EQ(vsi->GetProcessorTableCount(), 2u);
    EXPECT_TRUE(vsi->GetQueueProcessor(1) == Cpu(0, 7));
    EXPECT_FALSE(vsi->GetQueueProcessor(5).Defined());
}

// Clear() and Initialize() each have to leave an empty table, which is why a processor is stored
// again between them. The default processor is set once, before both calls, and must outlive both,
// while the VMMQ flag must be off at the end.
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

// The buffer is compared byte by byte, so a field at the wrong offset, a wrong size in the header
// or a byte left uninitialised fails the test.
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

// Builds a request whose header stays zero, so that a header found in the kept copy must have been
// written by the VSI. The name's length is given in bytes and is independent of the characters
// filled in.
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
    // The loop runs one past the longest name, so the place of the terminator holds a letter too.
    // A zero found there later was written by the VSI and not copied.
    for (ULONG i = 0; i <= NDIS_IF_MAX_STRING_SIZE; ++i) params.VmName.String[i] = static_cast<WCHAR>('a' + i % 26);
    params.VmName.Length = nameBytes;
    return params;
}

// The second call must change nothing: queue id 5 stays, not 9. The lookahead is rounded up to a
// multiple of 64, so 130 becomes 192.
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
    // Six bytes are three characters. The kept name therefore ends with 'c' at index 2, and index
    // 3 is 0 although the caller's buffer has a 'd' there.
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
    // The 600 bytes asked for are 300 characters; the field takes 256, which are 512 bytes, and
    // the kept length names what was stored.
    EXPECT_EQ(kept.VmName.Length, 512);
    // The last character is still the caller's: 255 % 26 is 21, which is 'v'. The terminator goes
    // to index 256, where the caller's buffer holds a 'w'.
    EXPECT_EQ(kept.VmName.String[255], static_cast<WCHAR>('a' + 255 % 26));
    EXPECT_EQ(kept.VmName.String[256], 0);
    EXPECT_EQ(kept.VmFriendlyName.Length, 0) << "nothing written past the name";
    // The one failed check is the report of the excessive length; cutting the name is not silent.
    EXPECT_EQ(FailedChecks().size(), 1u);
}

TEST_F(VsiDataTest, APortVlanIsKeptOnlyByAVfVsi)
{
    // `present` is the VLAN id before the call, `stored` the expected answer and `after` the id
    // that must remain. For a VF, id 0 without the clear flag is refused and leaves 100 in place;
    // with the flag it removes 100, but answers FALSE when there is nothing to remove.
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
        // Only a VF accepts a port VLAN, so the object is made one while the starting state is
        // prepared. The type under test is set last, just before the call that is checked.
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

// Notes each join and leave in a log shared with the QoS hook, so one vector shows the order of
// both. The member count follows the calls, which lets the VSI's capacity check see a changing
// number. `programmed` changes only when a test sets it.
class RecordingSq : public SchedulerQueue {
public:
    RecordingSq(Log* log, ULONG id) : log(log), id(id) {}
    ULONG GetSqId() const override { return id; }
    BOOLEAN GetProgrammed() const override { return programmed; }
    USHORT GetVsiCount() const override { return members; }
    ULONG GetActiveMemberLimit() const override { return limit; }
    NTSTATUS AddVsi(VirtualStationInterfaceData*, ULONG memberId) override
    {
        log->push_back("add " + std::to_string(id) + "/" + std::to_string(memberId));
        ++members;
        return STATUS_SUCCESS;
    }
    NTSTATUS RemoveVsi(ULONG memberId) override
    {
        log->push_back("remove " + std::to_string(id) + "/" + std::to_string(memberId));
        --members;
        return STATUS_SUCCESS;
    }
    Log* log;
    ULONG id;
    BOOLEAN programmed = FALSE;
    USHORT members = 0;
    // 0 names no limit; the VSI then applies its own limit of 8 members.
    ULONG limit = 0;
};

// Takes the place of the adapter's hardware QoS object, logs the calls and answers with a status
// the test can change between joins. It does not mark the queue as programmed.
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
    // The hook is put into the adapter's slot for this scope. The swap is declared after the hook
    // and so ends before it.
    SlotSwap<ProductHwQualityOfServiceQel> swap(adapter->ProductHwQos, &hook);
    RecordingSq first(&log, 1), second(&log, 2);
    // Only the first queue still has to be created in hardware; the log must show no create for
    // the second.
    second.programmed = TRUE;
    // Both start as failures, so a join that never ran cannot pass for a success.
    NTSTATUS a = STATUS_UNSUCCESSFUL, b = STATUS_UNSUCCESSFUL;
    OnThread([&] {
        a = vsi->JoinSchedulerQueue(&first, 4, 1);
        b = vsi->JoinSchedulerQueue(&second, 4, 2);
    });
    EXPECT_EQ(a, STATUS_SUCCESS);
    EXPECT_EQ(b, STATUS_SUCCESS);
    // The hardware is updated before any membership changes, and the VSI leaves queue 1 before it
    // enters queue 2. A failing update can therefore still leave the VSI where it was.
    EXPECT_EQ(log, (Log{"create 1 tc 0", "update 1", "add 1/4", "update 2", "remove 1/4", "add 2/4"}));
    EXPECT_EQ(vsi->GetSchedulerQueue(), &second);
    EXPECT_EQ(vsi->GetQosSqId(), 2u);
}

// Each refusal is tried while the VSI is a member of the first queue, and the final pointer check
// shows that none of them moved it.
TEST_F(VsiDataTest, AFullSchedulerQueueOrAHardwareFailureLeavesTheVsiInItsOldQueue)
{
    Log log;
    RecordingQosHook hook(adapter, &log);
    SlotSwap<ProductHwQualityOfServiceQel> swap(adapter->ProductHwQos, &hook);
    RecordingSq old(&log, 1), full(&log, 2), named(&log, 3);
    old.programmed = full.programmed = named.programmed = TRUE;
    full.members = 8;         // no limit named: 8 members
    // A limit of its own replaces the 8: with two members of two this queue is full as well.
    named.limit = 2;
    named.members = 2;
    NTSTATUS joined = STATUS_UNSUCCESSFUL, toFull = 0, toNamed = 0, failed = 0, idZero = STATUS_UNSUCCESSFUL;
    OnThread([&] {
        joined = vsi->JoinSchedulerQueue(&old, 4, 1);
        toFull = vsi->JoinSchedulerQueue(&full, 4, 2);
        toNamed = vsi->JoinSchedulerQueue(&named, 4, 3);
        // The two refusals before this came from the member count. The next join uses id 0, which
        // skips that count, so it gets as far as the hardware update and returns its error.
        hook.updateStatus = STATUS_DEVICE_NOT_READY;
        failed = vsi->JoinSchedulerQueue(&full, 4, 0);
    });
    EXPECT_EQ(joined, STATUS_SUCCESS);
    EXPECT_EQ(toFull, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(toNamed, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(failed, STATUS_DEVICE_NOT_READY) << "id 0 is not counted; the hardware answer is returned";
    EXPECT_EQ(vsi->GetSchedulerQueue(), &old);
    hook.updateStatus = STATUS_SUCCESS;
    // The same join again with a working update: the failure before must not have left anything
    // that blocks it.
    OnThread([&] { idZero = vsi->JoinSchedulerQueue(&full, 4, 0); });
    EXPECT_EQ(idZero, STATUS_SUCCESS) << "a full queue still takes a VSI without an id";
}

// ---------------------------------------------------------------- processor affinity

// A VSI with queues of its own (no pairs: the vector mapping after a handed
// affinity maps nothing and the VSI answers success anyway) and a VM queue's
// parameters, on an adapter whose device record names RSS base processor 2.
class VsiAffinityTest : public AdapterTest {
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        // The base processor is set before the processor information is queried in this setup, so
        // that the query can pick it up.
        machine.State<sim::ProcessorInfoSettings>().rssBaseProcessor = 2;
        adapter = Create(AddPort());
        ASSERT_NE(adapter, nullptr);
        OnThread([&] {
            // The processor routines as driver entry looks them up.
            ResolveOptionalNdisRoutines(g_driverGlobals.ndisVersion);
            ASSERT_EQ(device.GetSystemProcessorInfo().QueryProcessorInformation(adapter->m_miniportAdapterHandle),
                      STATUS_SUCCESS);
        });
        // The device record goes into the adapter only after its processor information has been
        // read successfully.
        deviceSwap = std::make_unique<SlotSwap<DeviceResourceContext>>(adapter->m_deviceResourceContext, &device);
    }
    void TearDown() override
    {
        // The VSI points to its queues and goes first. The adapter's own device record is put back
        // before the adapter is released, so the release does not meet the test's record.
        vsi.reset();
        queues.reset();
        deviceSwap.reset();
        OnThread([&] { device.GetSystemProcessorInfo().Release(); });
        if (adapter != nullptr) Release(adapter);
        AdapterTest::TearDown();
    }
    // A fresh VSI; `processor` (when defined) is its default processor.
    void NewVsi(const CpuNumber& processor = CpuNumber())
    {
        // The old VSI must go before its queues are replaced in the next statement, because that
        // assignment destroys the queues it points to.
        vsi.reset();
        queues = std::make_unique<VirtualStationInterfaceQueues>(adapter);
        vsi = std::make_unique<VirtualStationInterfaceData>(adapter, nullptr, queues.get(), nullptr);
        // The two objects refer to each other, so the owner can be set only once the VSI exists.
        queues->SetOwner(vsi.get());
        NDIS_RECEIVE_QUEUE_PARAMETERS params{};
        params.QueueType = NdisReceiveQueueTypeVMQueue;
        params.QueueId = 4;
        OnThread([&] {
            vsi->Initialize(4);
            vsi->SetReceiveQueueParameters(&params);
        });
        if (processor.Defined()) vsi->SetDefaultProcessor(processor);
    }
    // Sends one set request at the given IRQL and returns the answer. The status starts with a
    // marker that none of the tests expects, so a call that never ran is noticed.
    NDIS_STATUS Apply(ULONG oid, KIRQL irql, const CpuNumber& processor, BOOLEAN vmmq)
    {
        NDIS_OID_REQUEST request{};
        request.RequestType = NdisRequestSetInformation;
        request.DATA.SET_INFORMATION.Oid = oid;
        NDIS_STATUS status = 0x12345678;
        auto call = [&] { status = vsi->ApplyProcessorAffinity(&request, processor, vmmq); };
        if (irql == DISPATCH_LEVEL) {
            AtDispatch(call);
        } else {
            OnThread(call);
        }
        return status;
    }
    // Tells whether the queues hold exactly the affinity of this processor: for group 0, number 3
    // that is mask 0x8 in group 0. It compares the present state, so an affinity left by an
    // earlier request would count as handed too.
    bool Handed(const CpuNumber& processor)
    {
        const GROUP_AFFINITY expected = VirtualStationInterfaceData::MakeGroupAffinity(processor);
        const GROUP_AFFINITY& got = queues->GetProcessorAffinity();
        return got.Mask == expected.Mask && got.Group == expected.Group;
    }

    AdapterContextQel* adapter = nullptr;
    DeviceResourceContext device{nullptr, nullptr, nullptr, nullptr, nullptr};
    std::unique_ptr<SlotSwap<DeviceResourceContext>> deviceSwap;
    std::unique_ptr<VirtualStationInterfaceQueues> queues;
    std::unique_ptr<VirtualStationInterfaceData> vsi;
};

// Which requests hand the VSI's default processor to its queues, by OID,
// IRQL, NDIS version and VMMQ; the others are answered success unchanged,
// but for the RSSv2 parameters with VMMQ on, which are invalid data.
TEST_F(VsiAffinityTest, TheQueuesTakeTheAffinityOnlyForTheRequestsAndIrqlsThatMayMoveThem)
{
    constexpr ULONG kV1 = OID_GEN_RECEIVE_SCALE_PARAMETERS;
    constexpr ULONG kV2 = OID_GEN_RECEIVE_SCALE_PARAMETERS_V2;
    constexpr ULONG kEntries = OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES;
    constexpr ULONG kSwitch = OID_NIC_SWITCH_CREATE_SWITCH;
    constexpr ULONG k680 = NdisVersionOf(6, 80);
    constexpr ULONG k685 = NdisVersionOf(6, 85);
    // The rows pair requests that differ in one condition. The scale parameters and the switch
    // creation hand over at PASSIVE_LEVEL; the indirection entries do so only at DISPATCH_LEVEL,
    // with NDIS 6.85 and VMMQ off, and each of these three conditions is broken once by itself.
    struct Case {
        ULONG oid;
        KIRQL irql;
        ULONG ndis;
        BOOLEAN vmmq;
        NDIS_STATUS status;
        bool handed;
    } cases[] = {
        {kV1, PASSIVE_LEVEL, k685, FALSE, NDIS_STATUS_SUCCESS, true},
        {kV1, PASSIVE_LEVEL, k685, TRUE, NDIS_STATUS_SUCCESS, true},
        {kV1, DISPATCH_LEVEL, k685, FALSE, NDIS_STATUS_SUCCESS, false},
        {kV2, PASSIVE_LEVEL, k685, FALSE, NDIS_STATUS_SUCCESS, true},
        {kV2, PASSIVE_LEVEL, k685, TRUE, NDIS_STATUS_INVALID_DATA, false},
        {kV2, DISPATCH_LEVEL, k685, FALSE, NDIS_STATUS_SUCCESS, false},
        {kEntries, DISPATCH_LEVEL, k685, FALSE, NDIS_STATUS_SUCCESS, true},
        {kEntries, DISPATCH_LEVEL, k685, TRUE, NDIS_STATUS_SUCCESS, false},
        {kEntries, PASSIVE_LEVEL, k685, FALSE, NDIS_STATUS_SUCCESS, false},
        {kEntries, DISPATCH_LEVEL, k680, FALSE, NDIS_STATUS_SUCCESS, false},
        {kEntries, PASSIVE_LEVEL, k680, FALSE, NDIS_STATUS_SUCCESS, false},
        {kSwitch, PASSIVE_LEVEL, k685, FALSE, NDIS_STATUS_SUCCESS, true},
        {kSwitch, DISPATCH_LEVEL, k685, FALSE, NDIS_STATUS_SUCCESS, false},
        {OID_GEN_VLAN_ID, PASSIVE_LEVEL, k685, FALSE, NDIS_STATUS_SUCCESS, false},
    };
    // The NDIS version is global to the driver, so it is changed around the one call and restored
    // at once; building the next VSI and the teardown run with the fixture's version.
    const ULONG version = g_driverGlobals.ndisVersion;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "OID 0x" << c.oid << std::dec << " IRQL " << int(c.irql)
                                        << " NDIS 0x" << std::hex << c.ndis << " VMMQ " << int(c.vmmq));
        // A new VSI and new queues for each row, as the affinity handed in one row would otherwise
        // make the next look handed.
        NewVsi();
        const CpuNumber processor(static_cast<USHORT>(0), static_cast<UCHAR>(3));
        g_driverGlobals.ndisVersion = c.ndis;
        EXPECT_EQ(Apply(c.oid, c.irql, processor, c.vmmq), c.status);
        g_driverGlobals.ndisVersion = version;
        EXPECT_TRUE(vsi->GetDefaultProcessor() == processor) << "a given processor is the VSI's in any case";
        EXPECT_EQ(Handed(processor), c.handed);
    }
}

// Without a processor of its own a VSI takes the main VSI's RSS default
// processor, or else NDIS's RSS base processor; the NIC switch's creation
// then makes the main VSI's queues a VM queue and hands the affinity without
// the RSS flag, so that queue 0 follows the processor too.
TEST_F(VsiAffinityTest, AVsiWithoutAProcessorTakesTheMainVsisOrTheRssBaseProcessor)
{
    // A VSI table with a single entry: index 0 answers the main VSI and any other index null.
    class MainOnly : public VirtualStationInterfaceManagement {
    public:
        MainOnly(AdapterContext* adapter, VirtualStationInterfaceData* main)
            : VirtualStationInterfaceManagement(adapter), main(main)
        {
        }
        VirtualStationInterfaceData* GetVsi(ULONG index) override { return index == 0 ? main : nullptr; }
        VirtualStationInterfaceData* main;
    };
    const CpuNumber base(static_cast<USHORT>(0), static_cast<UCHAR>(2));
    NewVsi();
    // The undefined processor makes the VSI look for one itself. No main VSI with an RSS default
    // processor has been set up yet, so the search ends at the base processor, number 2.
    EXPECT_EQ(Apply(OID_GEN_RECEIVE_SCALE_PARAMETERS, PASSIVE_LEVEL, CpuNumber(), FALSE), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(vsi->GetDefaultProcessor() == base) << "NDIS's RSS base processor";
    EXPECT_TRUE(Handed(base));
    EXPECT_FALSE(vsi->GetRssDefaultProcessor().Defined()) << "with the RSS flag only the default processor moves";

    VirtualStationInterfaceData main(adapter, nullptr, nullptr, nullptr);
    // Number 1 differs from the base processor's 2, so the result shows which of the two sources
    // was used.
    main.SetRssDefaultProcessor(CpuNumber(static_cast<USHORT>(0), static_cast<UCHAR>(1)));
    // The table and the swap are declared after the main VSI and so end before it; the adapter
    // never keeps a pointer to a VSI that is gone.
    MainOnly table(adapter, &main);
    SlotSwap<VirtualStationInterfaceManagement> swap(adapter->VsiMgmt, &table);
    // The earlier VSI already has processor 2 as its default and would not look any further.
    NewVsi();
    EXPECT_EQ(Apply(OID_GEN_RECEIVE_SCALE_PARAMETERS, PASSIVE_LEVEL, CpuNumber(), FALSE), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(vsi->GetDefaultProcessor() == main.GetRssDefaultProcessor()) << "the main VSI's RSS default processor";

    // The NIC switch on a VSI that is not the default vPort's: the failed
    // check says so, and the switch's hand-over still runs.
    ExpectFailedChecks();
    NewVsi();
    EXPECT_EQ(Apply(OID_NIC_SWITCH_CREATE_SWITCH, PASSIVE_LEVEL, CpuNumber(), FALSE), NDIS_STATUS_SUCCESS);
    // The VSI under test is not the one the table answers for index 0, so this condition fails. It
    // is reported once and does not stop the request.
    EXPECT_EQ(FailedChecks("this == m_adapterContext->VsiMgmt->GetVsiFromVmVPortId(NDIS_DEFAULT_VPORT_ID) && "
                           "m_vmmqEnabled == FALSE && OsalGetCurrentIrql() == PASSIVE_LEVEL")
                  .size(),
              1u);
    EXPECT_EQ(vsi->GetQueueParameters().QueueType, NdisReceiveQueueTypeVMQueue);
    // NewVsi() set queue id 4; the switch's creation has replaced it with 0.
    EXPECT_EQ(vsi->GetQueueParameters().QueueId, 0u);
    EXPECT_TRUE(Handed(main.GetRssDefaultProcessor()));
    // Here the queue's own table entry is set as well, which the affinity check alone would not
    // show.
    OnThread(
        [&] { EXPECT_TRUE(vsi->GetQueueProcessor(0) == main.GetRssDefaultProcessor()) << "without the RSS flag"; });
    EXPECT_TRUE(vsi->GetRssDefaultProcessor() == main.GetRssDefaultProcessor());
}

// Number 63 is the highest bit of the 64-bit mask, and the 1 is widened before the shift because
// an int has no such bit. No processor also gives group 0, so only the empty mask tells it from a
// processor of group 0.
TEST(VsiGroupAffinityTest, OneProcessorIsOneBitOfItsGroupAndNoneIsAllZero)
{
    const GROUP_AFFINITY none = VirtualStationInterfaceData::MakeGroupAffinity(CpuNumber());
    EXPECT_EQ(none.Mask, 0u);
    EXPECT_EQ(none.Group, 0);
    const GROUP_AFFINITY one =
        VirtualStationInterfaceData::MakeGroupAffinity(CpuNumber(static_cast<USHORT>(1), static_cast<UCHAR>(63)));
    EXPECT_EQ(one.Mask, static_cast<KAFFINITY>(1) << 63);
    EXPECT_EQ(one.Group, 1);
}

// ---------------------------------------------------------------- the table against a DISPATCH_LEVEL writer

// The RSSv2 indirection-entry request sets queue processors at
// DISPATCH_LEVEL without the request lock while the slot is released and
// taken again and the table grows: under seeded preemption at every lock
// release and interlocked operation, no table is used after it was freed
// or freed twice (the sanitizer build and the pool's double-free rule see
// it), and what the writer stores lands in a live table or nowhere.
class VsiProcessorTableRaceTest : public AdapterTest, public testing::WithParamInterface<std::uint64_t> {
protected:
    // Static because the constructor calls it for the base class argument, before the object
    // exists. The test parameter becomes the seed, which gives each instance its own run of
    // preemptions.
    static sim::SimulationOptions Options()
    {
        sim::SimulationOptions options;
        options.seed = GetParam();
        options.preemptionOneIn = 2;
        return options;
    }
    VsiProcessorTableRaceTest() : AdapterTest(NdisVersionOf(6, 85), Options()) {}
};

// One context stores processors without a pause while another releases, takes and grows the same
// table. Single stores may be lost to a release in between; only the state at the end and the
// memory rules are checked.
TEST_P(VsiProcessorTableRaceTest, SetQueueProcessorAtDispatchAgainstClearAndGrowth)
{
    AdapterContextQel* adapter = Create(AddPort());
    ASSERT_NE(adapter, nullptr);
    {
        // The VSI lives in an inner scope so that it is destroyed before the adapter is released
        // below.
        VirtualStationInterfaceData vsi(adapter, nullptr, nullptr, nullptr);
        OnThread([&] { vsi.Initialize(3); });
        constexpr ULONG kRounds = 200;
        ULONG stored = 0;
        sim::Context* writer = Start(
            [&] {
                KIRQL old;
                // The level is raised once for the whole loop, so each store and each read back
                // happens at DISPATCH_LEVEL.
                KeRaiseIrql(DISPATCH_LEVEL, &old);
                for (ULONG i = 0; i < kRounds; ++i) {
                    // 7 and 96 share no factor, so 96 rounds visit each index from 0 to 95 once,
                    // in jumps: round 13 uses 91, round 14 uses 2. The 200 rounds cover the range
                    // more than twice and keep asking for tables of different sizes.
                    const ULONG index = (i * 7) % 96;
                    vsi.SetQueueProcessor(index, CpuNumber(static_cast<USHORT>(0), static_cast<UCHAR>(index % 4)));
                    // The entry may be gone again by now, as the other context can release the
                    // table between the store and this read; such a round is simply not counted.
                    stored += vsi.GetQueueProcessor(index).Defined() ? 1 : 0;
                }
                KeLowerIrql(old);
            },
            "indirection-entries");
        sim::Context* owner = Start(
            [&] {
                // Each of the 50 rounds releases the table, takes the slot again and asks for
                // another size: index 13 in round 1 needs 16 entries, index 117 in round 9 needs
                // 128, index 2 in round 10 only 4.
                for (ULONG i = 0; i < kRounds / 4; ++i) {
                    vsi.Clear();
                    vsi.Initialize(3);
                    (void)vsi.EnsureProcessorTable((i * 13) % 128);
                }
            },
            "release-and-growth");
        // Both contexts use locals of this test by reference, so they must have ended before the
        // counts are read and the VSI goes out of scope.
        sim.Join(writer);
        sim.Join(owner);
        const ULONG count = vsi.GetProcessorTableCount();
        // A power of two shares no bit with the number below it: 64 & 63 is 0, while 96 & 95 is
        // 64. An empty table is allowed too, since the owner may have released it last.
        EXPECT_TRUE(count == 0 || (count & (count - 1)) == 0) << count;
        EXPECT_LE(count, VirtualStationInterfaceData::kMaxProcessorTableEntries);
        // Makes sure the run was not empty: at least one store was read back from a live table.
        EXPECT_GT(stored, 0u);
        OnThread([&] { vsi.Clear(); });
    }
    Release(adapter);
}

// Each seed runs as a test of its own, so a failure names the seed that has to be run again.
INSTANTIATE_TEST_SUITE_P(Seeds, VsiProcessorTableRaceTest, testing::Values(1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u));

}  // namespace
