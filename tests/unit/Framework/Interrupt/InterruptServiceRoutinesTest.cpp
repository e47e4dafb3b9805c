// The interrupt service routines and DPCs on the real interrupt component
// and the controller model: the line ISR's DPC targets, the last of several
// line DPCs re-enabling, one message taking the line path, the message DPC's
// re-enable by the work its queues left, MoreNblsPending, orphan messages,
// the RDMA detach acknowledgement and the other-cause dispatch with its
// work counters and run-down gate.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "AdapterStateMachine.h"
#include "Products/AdapterContextQel.h"
#include "Products/InterruptQel.h"
#include "QueueData.h"
#include "Receive.h"
#include "RunDownGate.h"
#include "registry/Registry.h"
#include "sim/Sinks.h"
#include "tests/unit/Framework/Interrupt/InterruptBench.h"

using Value = DefinedValue<ULONG>;

namespace {

// A receive component whose queue pass answers what the test says.
class ScriptedReceive : public Receive {
public:
    explicit ScriptedReceive(AdapterContext* adapter) : Receive(adapter) {}
    BOOLEAN ProcessRxQueue(QueueData* queue, PNDIS_RECEIVE_THROTTLE_PARAMETERS throttle, ULONG vector) override
    {
        ++passes;
        lastVector = vector;
        if (throttle != NULL && leaveNblsPending) throttle->MoreNblsPending = 1;
        return done;
    }
    BOOLEAN done = TRUE;
    bool leaveNblsPending = false;
    int passes = 0;
    ULONG lastVector = 0xFFFFFFFF;
};

constexpr std::uint32_t kEnable = 0x3;
constexpr std::uint32_t kSoftwareTrigger = 0x07000004;
constexpr std::uint32_t kMask = 0x1A;

}  // namespace

class InterruptServiceRoutinesTest : public InterruptBench {
protected:
    void SetUp() override
    {
        InterruptBench::SetUp();
        // NDK is then on once the function reports RDMA (ForceNdk).
        machine.State<sim::Registry>().SetDword(port->handle.registryPath, "*NetworkDirect", 1);
        Plan(4);
        CreateAdapter();
        interrupt = adapter->Interrupt;
        adapter->State->m_adapterState = AdapterState::Running;
        receive = std::make_unique<ScriptedReceive>(adapter);
        savedReceive = adapter->Receive;
        adapter->Receive = receive.get();
    }
    void TearDown() override
    {
        if (adapter != nullptr) adapter->Receive = savedReceive;
        for (auto& [map, queue] : attached) map->RemoveQueue(queue);
        InterruptBench::TearDown();
    }

    // Five messages, each on processor m and serving table entry m.
    void MessageBased()
    {
        control().m_numInterruptVectors = 5;
        control().m_enableEiam.currentValue = 1;
        control().m_adaptiveModeration.msixConfigEffective = TRUE;
        adapter->m_interruptType = NDIS_CONNECT_MESSAGE_BASED;
        for (ULONG m = 0; m < 5; ++m) {
            Grant(m, m);
            affinity().RecordMapping(Value(m), Value(m));
        }
    }
    // One vector: the ISR masks it itself.
    void OneVector()
    {
        control().m_numInterruptVectors = 1;
        control().m_enableEiam.currentValue = 0;
        control().m_interruptEnabled = TRUE;
        control().m_adaptiveModeration.msixConfigEffective = FALSE;  // as registration leaves one vector
    }
    void Attach(ULONG vector, QueueData& queue)
    {
        queue.m_queueVectorActive = Value(vector);
        queue.m_queueState = QueueStateRunning;
        control().GetQueueMap(vector)->AddQueue(&queue);
        attached.emplace_back(control().GetQueueMap(vector), &queue);
    }

    // The ISR at the device IRQL, as NDIS calls it.
    BOOLEAN LineIsr(BOOLEAN* queueDefault, ULONG* targets)
    {
        BOOLEAN claimed = FALSE;
        OnThread([&] {
            KIRQL old;
            KeRaiseIrql(sim::kDeviceLevel, &old);
            claimed = interrupt->LineIsr(queueDefault, targets);
            KeLowerIrql(old);
        });
        return claimed;
    }
    BOOLEAN MessageIsr(ULONG message, BOOLEAN* queueDefault, ULONG* targets)
    {
        BOOLEAN claimed = FALSE;
        OnThread([&] {
            KIRQL old;
            KeRaiseIrql(sim::kDeviceLevel, &old);
            claimed = interrupt->MessageIsr(message, queueDefault, targets);
            KeLowerIrql(old);
        });
        return claimed;
    }
    // A DPC at DISPATCH_LEVEL with NDIS's throttle parameters.
    void LineDpc(NDIS_RECEIVE_THROTTLE_PARAMETERS* throttle = nullptr)
    {
        NDIS_RECEIVE_THROTTLE_PARAMETERS local{};
        local.MaxNblsToIndicate = NDIS_INDICATE_ALL_NBLS;
        OnThread([&] {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            interrupt->LineDpc(nullptr, throttle != nullptr ? throttle : &local, nullptr);
            KeLowerIrql(old);
        });
    }
    void MessageDpc(ULONG message, NDIS_RECEIVE_THROTTLE_PARAMETERS* throttle = nullptr)
    {
        NDIS_RECEIVE_THROTTLE_PARAMETERS local{};
        local.MaxNblsToIndicate = NDIS_INDICATE_ALL_NBLS;
        OnThread([&] {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            interrupt->MessageDpc(message, nullptr, throttle != nullptr ? throttle : &local, nullptr);
            KeLowerIrql(old);
        });
    }

    void Delay(sim::VTime ns)
    {
        OnThread([&] {
            LARGE_INTEGER interval;
            interval.QuadPart = -static_cast<LONGLONG>(ns / 100);
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        });
    }
    void ForceNdk(bool on) { adapter->m_hw.func_caps.common_cap.rdma = on ? 1 : 0; }
    template <class Fn>
    void UnderVectorLock(ULONG vector, Fn fn)
    {
        OnThread([&] {
            SpinLock* lock = control().GetVectorLock(vector);
            lock->Acquire();
            fn();
            lock->Release();
        });
    }

    Interrupt* interrupt = nullptr;
    std::unique_ptr<ScriptedReceive> receive;
    Receive* savedReceive = nullptr;
    std::vector<std::pair<InterruptQueueMap*, QueueData*>> attached;
    // Queues live as long as the fixture: TearDown takes them off their maps.
    std::vector<std::unique_ptr<QueueData>> queues;
    QueueData& NewQueue(ULONG type, ULONG index)
    {
        queues.push_back(std::make_unique<QueueData>(type, index));
        return *queues.back();
    }
};

TEST_F(InterruptServiceRoutinesTest, TheLineIsrChoosesItsDpcs)
{
    struct Case {
        const char* what;
        bool enabled;
        ULONG adapterState;
        RxScalingMode rss;
        std::uint32_t causes;  // in the other-cause register when the ISR reads it
        BOOLEAN claimed;
        BOOLEAN queueDefault;
        ULONG targets;  // 0xFFFF: left as NDIS passed it
        LONG pendingDpcs;
    } cases[] = {
        {"interrupt disabled", false, AdapterState::Running, RxScalingMode::NotConfigured, 0x2, FALSE, FALSE, 0xFFFF,
         0},
        {"adapter stopped", true, AdapterState::Stopped, RxScalingMode::NotConfigured, 0x2, FALSE, FALSE, 0xFFFF, 0},
        {"no RSS nor DCB: one DPC here", true, AdapterState::Running, RxScalingMode::NotConfigured, 0x2, TRUE, TRUE,
         0xFFFF, 1},
        {"RSS with the queue cause bit", true, AdapterState::Running, RxScalingMode::Rss, 0x2, TRUE, FALSE, 1u << 3, 1},
        {"RSS, empty mask: map 0's processor", true, AdapterState::Running, RxScalingMode::Rss, 0x0, TRUE, FALSE,
         1u << 3, 1},
    };
    OneVector();
    control().GetQueueMap(0)->SetCpuNumber(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        control().m_interruptEnabled = c.enabled ? TRUE : FALSE;
        control().m_pendingLineDpcs = 0;
        adapter->State->m_adapterState = c.adapterState;
        adapter->Rss->m_rxScalingActive = c.rss;
        OnThread([&] { interrupt->ReadOtherCauses(); });  // cleared by the read
        if (c.causes != 0) interrupts().RaiseOtherCause(c.causes);
        const std::uint64_t writes = interrupts().ControlWrites(0);
        BOOLEAN queueDefault = FALSE;
        ULONG targets = 0xFFFF;
        EXPECT_EQ(LineIsr(&queueDefault, &targets), c.claimed);
        EXPECT_EQ(queueDefault, c.queueDefault);
        EXPECT_EQ(targets, c.targets);
        EXPECT_EQ(control().m_pendingLineDpcs, c.pendingDpcs);
        if (c.claimed) {
            EXPECT_EQ(interrupts().LastControlWrite(0), kMask) << "the ISR masks the one vector";
            EXPECT_FALSE(control().m_interruptEnabled);
            EXPECT_EQ(control().m_latchedCauses, c.causes);
        } else {
            EXPECT_EQ(interrupts().ControlWrites(0), writes) << "not claimed: nothing written";
        }
    }
    adapter->Rss->m_rxScalingActive = RxScalingMode::NotConfigured;
}

TEST_F(InterruptServiceRoutinesTest, OfTwoLineDpcsOnlyTheLastHandlesCausesAndEnables)
{
    OneVector();
    control().m_interruptEnabled = FALSE;
    control().m_pendingLineDpcs = 2;
    control().m_latchedCauses = 0;
    const std::uint64_t writes = interrupts().ControlWrites(0);
    LineDpc();
    EXPECT_EQ(control().m_pendingLineDpcs, 1);
    EXPECT_EQ(interrupts().ControlWrites(0), writes) << "the first DPC leaves the interrupt masked";
    EXPECT_FALSE(control().m_interruptEnabled);
    LineDpc();
    EXPECT_EQ(control().m_pendingLineDpcs, 0);
    EXPECT_TRUE(control().m_interruptEnabled);
    EXPECT_EQ(interrupts().LastControlWrite(0) & kEnable, kEnable) << "the second enables it";
}

TEST_F(InterruptServiceRoutinesTest, OneGrantedMessageTakesTheLinePath)
{
    OneVector();
    adapter->m_interruptType = NDIS_CONNECT_MESSAGE_BASED;
    BOOLEAN queueDefault = FALSE;
    ULONG targets = 0;
    EXPECT_TRUE(MessageIsr(0, &queueDefault, &targets));
    EXPECT_TRUE(queueDefault) << "one DPC on this processor, as the line ISR queues";
    EXPECT_EQ(control().m_pendingLineDpcs, 1);
    EXPECT_EQ(interrupts().LastControlWrite(0), kMask);
    MessageDpc(0);
    EXPECT_EQ(control().m_pendingLineDpcs, 0);
    EXPECT_TRUE(control().m_interruptEnabled);
    EXPECT_EQ(interrupts().LastControlWrite(0) & kEnable, kEnable);
}

// The queue pass says whether work remains; the re-enable raises the vector
// again at once when it does, and NDIS's MoreNblsPending keeps it masked.
TEST_F(InterruptServiceRoutinesTest, TheMessageDpcReEnablesByTheWorkItsQueuesLeft)
{
    struct Case {
        const char* what;
        BOOLEAN queueDone;
        bool nblsPending;
        bool reEnabled;
        bool triggered;
    } cases[] = {
        {"all done", TRUE, false, true, false},
        {"the receive budget ran out", FALSE, false, true, true},
        {"NDIS holds lists back", FALSE, true, false, false},
    };
    MessageBased();
    QueueData& rx = NewQueue(QueueTypeReceive, 7);
    Attach(2, rx);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        receive->done = c.queueDone;
        receive->leaveNblsPending = c.nblsPending;
        UnderVectorLock(2, [&] { static_cast<InterruptQel*>(interrupt)->MaskVector(2); });
        const std::uint64_t writes = interrupts().ControlWrites(2);
        const int passes = receive->passes;
        NDIS_RECEIVE_THROTTLE_PARAMETERS throttle{};
        throttle.MaxNblsToIndicate = NDIS_INDICATE_ALL_NBLS;
        MessageDpc(2, &throttle);
        EXPECT_EQ(receive->passes, passes + 1);
        EXPECT_EQ(receive->lastVector, 2u);
        if (!c.reEnabled) {
            EXPECT_EQ(interrupts().ControlWrites(2), writes) << "left masked for NDIS's next run";
            continue;
        }
        ASSERT_EQ(interrupts().ControlWrites(2), writes + 1);
        EXPECT_EQ(interrupts().LastControlWrite(2) & kEnable, kEnable);
        EXPECT_EQ((interrupts().LastControlWrite(2) & kSoftwareTrigger) == kSoftwareTrigger, c.triggered);
    }
}

// A queue that is not running is skipped by the message pass.
TEST_F(InterruptServiceRoutinesTest, TheMessagePassSkipsQueuesThatAreNotRunning)
{
    MessageBased();
    QueueData& rx = NewQueue(QueueTypeReceive, 3);
    Attach(1, rx);
    rx.m_queueState = QueueStateStopped;
    MessageDpc(1);
    EXPECT_EQ(receive->passes, 0);
    rx.m_queueState = QueueStateRunning;
    MessageDpc(1);
    EXPECT_EQ(receive->passes, 1);
}

TEST_F(InterruptServiceRoutinesTest, AnOrphanMessageIsReportedOnlyLongAfterItsEntryMoved)
{
    const auto OrphanReports = [&] {
        std::size_t n = 0;
        for (const auto& t : machine.State<sim::Sinks>().Traces())
            n += t.text.find("after table entry") != std::string::npos ? 1 : 0;
        return n;
    };
    ExpectFailedChecks();  // the report at 1.5 s is a failed check
    MessageBased();
    // Message 3 loses entry 3 (as a committed move leaves it): it serves
    // nothing. (A stamp of 0 means none: the move comes after time 0.)
    Delay(sim::kNsPerMs);
    affinity().RecordMapping(Value(), Value(3));
    ASSERT_TRUE(affinity().GetPreviousTableEntryOfMessage(Value(3)).Defined());
    ASSERT_FALSE(affinity().GetTableEntryOfMessage(Value(3)).Defined());
    struct Case {
        const char* what;
        sim::VTime after;
        bool reported;
    } cases[] = {{"0.5 s after the move", 500 * sim::kNsPerMs, false}, {"1.5 s after", 1000 * sim::kNsPerMs, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Delay(c.after);
        const std::size_t checks = FailedChecks("nsec < 1000 * 1000 * 1000").size();
        const std::size_t reports = OrphanReports();
        BOOLEAN queueDefault = TRUE;
        ULONG targets = 0xFF;
        EXPECT_TRUE(MessageIsr(3, &queueDefault, &targets)) << "claimed";
        EXPECT_FALSE(queueDefault) << "no DPC";
        EXPECT_EQ(targets, 0u);
        EXPECT_EQ(FailedChecks("nsec < 1000 * 1000 * 1000").size() > checks, c.reported);
        EXPECT_EQ(OrphanReports() > reports, c.reported) << "the error trace";
    }
}

TEST_F(InterruptServiceRoutinesTest, AnRdmaDetachRequestIsAcknowledgedOnce)
{
    MessageBased();
    adapter->RdmaMgmt->SetVectorUsage(4, RdmaVectorUsageSharedWithLan);
    ForceNdk(TRUE);
    InterruptQueueMap* map = control().GetQueueMap(1);
    map->SetRdmaUsage(RdmaVectorUsageSharedWithLan, 5);
    InterlockedExchange(&map->GetRdmaUsage()->releaseRequested, 1);
    MessageDpc(1);
    EXPECT_EQ(map->GetRdmaUsage()->rdmaUsed, 0) << "let go of";
    EXPECT_EQ(map->GetRdmaUsage()->acknowledgements, 1);
    MessageDpc(1);
    EXPECT_EQ(map->GetRdmaUsage()->acknowledgements, 1) << "exactly once";
    ForceNdk(FALSE);
}

// Bit 1 of the causes queues the admin-queue work item once while one is
// queued; a closed gate gives the count back so that the next event queues it.
TEST_F(InterruptServiceRoutinesTest, AdminEventsQueueOneWorkItemAndAClosedGateRestoresTheCounter)
{
    auto* product = static_cast<AdapterContextQel*>(adapter);
    product->m_adminQueueWorkCount.Set(0);
    // Hold the admin-queue purpose as a queued work item would, so that a
    // second queueing would be refused and visible.
    control().m_latchedCauses = 0x2;
    OnThread([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ASSERT_TRUE(adapter->m_runDownGate.Enter(RunDownGate::PurposeAdminQueue, 0));
        product->m_adminQueueWorkCount.Increment();  // the first event's item is queued
        interrupt->HandleOtherCauses();              // a second event
        KeLowerIrql(old);
    });
    EXPECT_EQ(product->m_adminQueueWorkCount.Value(), 2) << "counted, not queued again";
    OnThread([&] { adapter->m_runDownGate.Leave(RunDownGate::PurposeAdminQueue); });

    product->m_adminQueueWorkCount.Set(0);
    OnThread([&] { ASSERT_TRUE(adapter->m_runDownGate.AcquireExclusive(0, TRUE)); });  // the gate stays closed
    OnThread([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        interrupt->HandleOtherCauses();
        KeLowerIrql(old);
    });
    EXPECT_EQ(product->m_adminQueueWorkCount.Value(), 0) << "refused by the gate: the counter goes back";
    OnThread([&] { adapter->m_runDownGate.ReleaseExclusive(); });

    // Not Running: nothing counted.
    adapter->State->m_adapterState = AdapterState::Initializing;
    OnThread([&] { interrupt->HandleOtherCauses(); });
    EXPECT_EQ(product->m_adminQueueWorkCount.Value(), 0);
}

TEST_F(InterruptServiceRoutinesTest, ResetAndVfCausesTakeTheirPaths)
{
    auto* product = static_cast<AdapterContextQel*>(adapter);
    control().m_latchedCauses = (1u << 20) | (1u << 29) | (1u << 19) | (1u << 11);
    product->m_vfResetWorkCount.Set(0);
    OnThread([&] { interrupt->HandleOtherCauses(); });
    EXPECT_TRUE(adapter->ResetAdapter->IsHardwareResetSeen()) << "bit 20";
    EXPECT_EQ(product->m_vfResetWorkCount.Value(), 0) << "the VF-reset stand-in gave its count back";
    // Both stand-ins left their gate purposes: a quiesce gets the gate at once.
    bool quiesced = false;
    OnThread([&] { quiesced = adapter->m_runDownGate.AcquireExclusive(0, FALSE) != FALSE; });
    EXPECT_TRUE(quiesced);
    if (quiesced) OnThread([&] { adapter->m_runDownGate.ReleaseExclusive(); });
}
