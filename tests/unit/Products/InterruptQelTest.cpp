// The product's interrupt programming against the controller model: the
// dynamic-control words of enable, mask and software trigger, the cause
// controls of queues and event queues, the other-cause set-up, the static
// ITR, and what the model does with them.
#include <gtest/gtest.h>

#include "Products/InterruptQel.h"
#include "QueueData.h"
#include "RdmaVectorUsage.h"
#include "registry/Registry.h"
#include "tests/unit/Framework/Interrupt/InterruptBench.h"

using Value = DefinedValue<ULONG>;
namespace regs = device::registers::interrupts;

// Drives the product's interrupt object and compares three views of the result: the words written
// to the registers, the enable state the driver keeps for each vector, and what the controller
// model does with them. Five vectors, 0 to 4, are in use. The adapter is created after Plan, and
// product is its Interrupt object under the product's own type.
class InterruptQelTest : public InterruptBench {
protected:
    void SetUp() override
    {
        InterruptBench::SetUp();
        Plan(4);
        CreateAdapter();
        control().m_numInterruptVectors = 5;
        product = static_cast<InterruptQel*>(adapter->Interrupt);
    }
    // Runs fn at DISPATCH_LEVEL under the vector's vLock.
    template <class Fn>
    void UnderLock(ULONG vector, Fn fn)
    {
        OnThread([&] {
            // DisableVector checks that this lock is held, so tests that change a single vector
            // directly go through here.
            SpinLock* lock = control().GetVectorLock(vector);
            lock->Acquire();
            fn();
            lock->Release();
        });
    }
    // The driver's own record, 1 for enabled and 0 for masked. It can differ from the model's
    // Enabled, which a firing clears.
    ULONG State(ULONG vector) { return *control().GetVectorState(vector); }

    InterruptQel* product = nullptr;
};

TEST_F(InterruptQelTest, DynamicControlWords)
{
    // The rows run in order on vector 1, each starting from the state the one before left. In the
    // first word the interval sits above bit 5 in units of 8: 200 / 8 = 25, and 25 << 5 = 0x320,
    // with 0x3 added for the enable. The 0x18 in the mask and the plain enable is ITR index 3 in
    // bits 3 and 4, which loads no interval.
    struct Case {
        const char* what;
        std::function<void(InterruptQel*)> action;
        std::uint32_t written;
        ULONG state;  // the vector's enable state after
        bool modelEnabled;
    } cases[] = {
        {"enable with interval 200, ITR index 0",
         [](InterruptQel* p) { p->WriteVectorControl(1, 200, 0, TRUE, FALSE, TRUE); }, 0x323, 1, true},
        {"mask", [](InterruptQel* p) { p->MaskVector(1); }, 0x1A, 0, false},
        {"trigger without enable", [](InterruptQel* p) { p->TriggerSoftwareInterrupt(1, FALSE, FALSE); },
         0x8700001C, 0, false},
        {"enable", [](InterruptQel* p) { p->EnableVector(1); }, 0x3 | 0x18, 1, false /* it fires at once */},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UnderLock(1, [&] { c.action(product); });
        EXPECT_EQ(interrupts().LastControlWrite(1), c.written);
        EXPECT_EQ(State(1), c.state);
        // In the last row the two views part: the pending trigger fires at once and clears the
        // model's enable, while the driver's state stays 1.
        EXPECT_EQ(interrupts().Enabled(1), c.modelEnabled);
    }
    // The interval went into ITR0 in its 8-unit field: 200 >> 3.
    EXPECT_EQ(interrupts().Itr(0, 1), 25u);
    // The trigger on the masked vector waited for the enable, which then fired it.
    EXPECT_EQ(interrupts().Fired(1), 1u);
}

TEST_F(InterruptQelTest, NothingIsWrittenWhenTheVectorIsAlreadyInThatState)
{
    UnderLock(2, [&] { product->MaskVector(2); });
    // Counted after the first mask, so the comparisons below see only writes made from here on.
    const std::uint64_t writes = interrupts().ControlWrites(2);
    BOOLEAN wasEnabled = TRUE;
    // The return value is the state before the call: FALSE here, as the vector is already masked,
    // and TRUE further down after an enable.
    UnderLock(2, [&] { wasEnabled = product->DisableVector(2); });
    EXPECT_FALSE(wasEnabled);
    EXPECT_EQ(interrupts().ControlWrites(2), writes);
    UnderLock(2, [&] { product->EnableVector(2); });
    UnderLock(2, [&] { product->EnableVector(2); });
    // Two enables in a row add a single write, since the second finds the vector enabled.
    EXPECT_EQ(interrupts().ControlWrites(2), writes + 1);
    UnderLock(2, [&] { wasEnabled = product->DisableVector(2); });
    EXPECT_TRUE(wasEnabled);
    EXPECT_EQ(interrupts().LastControlWrite(2), 0x1Au);
}

TEST_F(InterruptQelTest, MaskingWithoutTheVLockIsAFailedCheck)
{
    // Enabled first, with the lock, so that the DisableVector below has a vector to mask.
    UnderLock(3, [&] { product->EnableVector(3); });
    ExpectFailedChecks();
    OnThread([&] { product->DisableVector(3); });
    EXPECT_EQ(FailedChecks("vLock->IsLockActive() == TRUE").size(), 1u);
}

TEST_F(InterruptQelTest, DisablingTheInterruptKeepsVectorZerosInterval)
{
    OnThread([&] { product->WriteVectorControl(0, 400, 0, TRUE, FALSE, TRUE); });
    // 400 >> 3 = 50 units.
    ASSERT_EQ(interrupts().Itr(0, 0), 50u);
    OnThread([&] { product->EnableInterrupt(); });
    EXPECT_TRUE(control().m_interruptEnabled);
    OnThread([&] { product->DisableInterrupt(); });
    EXPECT_FALSE(control().m_interruptEnabled);
    EXPECT_EQ(interrupts().LastControlWrite(0), 0x1Au);
    // Had the mask word named index 0, its empty interval field would have replaced the 50 by 0.
    EXPECT_EQ(interrupts().Itr(0, 0), 50u) << "the mask names ITR index 3";
    EXPECT_EQ(State(0), 0u);
}

TEST_F(InterruptQelTest, EnablingAllEnablesVectorZeroAndTheVectorsWithWork)
{
    // Vector 2 gets work through a queue in its map and vector 4 through RDMA use; 1 and 3 have
    // neither, and vector 0 is enabled without any.
    QueueData rx(QueueTypeReceive, 0);
    rx.m_queueVectorActive = Value(2);
    control().GetQueueMap(2)->AddQueue(&rx);
    control().GetQueueMap(4)->GetRdmaUsage()->rdmaUsed = 1;
    OnThread([&] { product->EnableVectors(Value::All(), FALSE); });
    for (ULONG v : {0u, 2u, 4u}) EXPECT_EQ(State(v), 1u) << v;
    for (ULONG v : {1u, 3u}) {
        EXPECT_EQ(State(v), 0u) << v;
        EXPECT_EQ(interrupts().ControlWrites(v), 0u) << v;
    }
    // rx is a local of this test, so it must leave the map before it goes out of scope; the
    // adapter outlives it.
    control().GetQueueMap(2)->RemoveQueue(&rx);
    control().GetQueueMap(4)->GetRdmaUsage()->rdmaUsed = 0;
}

TEST_F(InterruptQelTest, AVectorEnabledWithAPendingItrWritesItOnce)
{
    InterruptQueueMap* map = control().GetQueueMap(1);
    control().m_adaptiveModeration.m_aimActive = TRUE;
    map->m_itrPending = TRUE;
    map->m_itrValue = 525;
    OnThread([&] { product->EnableVectors(Value(1), FALSE); });
    // The low three bits are dropped before the shift: 525 & ~7 = 520, and 520 << 2 = 0x820, so
    // the word is 0x823. ITR0 then holds 525 >> 3 = 65 units.
    EXPECT_EQ(interrupts().LastControlWrite(1), 0x3u | ((525u & ~7u) << 2));
    EXPECT_EQ(interrupts().Itr(0, 1), 525u >> 3);
}

TEST_F(InterruptQelTest, CauseControlsOfQueuesAndEventQueues)
{
    // Each cause register takes 4 bytes, so receive queue 5 is at + 20. The vector is in the low
    // bits and the ITR index starts at bit 11: index 1 adds 0x800 and index 2 adds 0x1000. The
    // unmap rows rely on the map rows before them: queues and CEQs lose only the enable bit and
    // keep vector and index, while a VF AEQ register goes to 0.
    struct Case {
        const char* what;
        std::function<void(InterruptQel*)> action;
        std::uint32_t offset;
        std::uint32_t value;
    } cases[] = {
        {"receive", [](InterruptQel* p) { p->MapQueueToVector(Value(3), 5, 2); }, regs::kRxQueueCause + 20,
         0x40000003},
        {"transmit", [](InterruptQel* p) { p->MapQueueToVector(Value(2), 6, 1); }, regs::kTxQueueCause + 24,
         0x40000002},
        {"CEQ by type 0", [](InterruptQel* p) { p->MapQueueToVector(Value(4), 1, 0); }, regs::kCeqCause + 4,
         0x40000004},
        {"unmap keeps the vector", [](InterruptQel* p) { p->UnmapQueueFromVector(5, 2); },
         regs::kRxQueueCause + 20, 0x3},
        {"CEQ with ITR index 1", [](InterruptQel* p) { p->MapCeqToVector(7, 2, 1); }, regs::kCeqCause + 28,
         0x40000802},
        {"CEQ unmapped", [](InterruptQel* p) { p->UnmapCeqFromVector(7); }, regs::kCeqCause + 28, 0x802},
        {"VF AEQ", [](InterruptQel* p) { p->MapVfAeqToVector(9, 3, 2); }, regs::kVfAeqCause + 36, 0x40001003},
        {"VF AEQ unmapped", [](InterruptQel* p) { p->UnmapVfAeqFromVector(9); }, regs::kVfAeqCause + 36, 0},
    };
    for (const Case& c : cases) {
        OnThread([&] { c.action(product); });
        EXPECT_EQ(Peek(c.offset), c.value) << c.what;
    }
    // A VF beyond the 256 registers and an unknown queue type write nothing.
    OnThread([&] {
        product->MapVfAeqToVector(256, 3, 0);
        product->MapQueueToVector(Value(3), 5, 7);
    });
    // A write for VF 256 would fall outside the modelled registers and be recorded here.
    EXPECT_TRUE(nic->Function(0).Registers().UnmappedAccesses().empty());
    ExpectFailedChecks();
    // An undefined vector fails the check, and the register of receive queue 8, at 8 * 4 = 32,
    // stays 0.
    OnThread([&] { product->MapQueueToVector(Value(), 8, 2); });
    EXPECT_EQ(Peek(regs::kRxQueueCause + 32), 0u);
    EXPECT_EQ(FailedChecks("vector.Defined()").size(), 1u);
}

TEST_F(InterruptQelTest, SeveralVectorsBindTheOtherCausesAndTheQueuesOfEachVector)
{
    // Both queues name vector 2 and stand in its map; ConfigureVectors binds their causes from
    // there.
    QueueData rx(QueueTypeReceive, 3), tx(QueueTypeTransmit, 3);
    rx.m_queueVectorActive = Value(2);
    tx.m_queueVectorActive = Value(2);
    control().GetQueueMap(2)->AddQueue(&rx);
    control().GetQueueMap(2)->AddQueue(&tx);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    OnThread([&] { status = product->ConfigureVectors(); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(Peek(regs::kOtherCauseControl), regs::kCauseEnable);
    EXPECT_EQ(Peek(regs::kOtherCauseEnable), 0xA0190000u);
    // The driver keeps a copy of the mask it wrote, and the two must agree.
    EXPECT_EQ(control().m_otherCauseEnableMask, 0xA0190000u);
    // The enable bit with no vector bits set binds the admin and mailbox queues to vector 0.
    EXPECT_EQ(Peek(regs::kAdminQueueCause), regs::kCauseEnable);
    EXPECT_EQ(Peek(regs::kMailboxQueueCause), regs::kCauseEnable);
    // Queue 3 at 4 bytes a register gives the offset 12.
    EXPECT_EQ(Peek(regs::kRxQueueCause + 12), regs::kCauseEnable | 2u);  // vector 2
    EXPECT_EQ(Peek(regs::kTxQueueCause + 12), regs::kCauseEnable | 2u);

    // The model: a receive cause of queue 3 raises vector 2 once it is enabled.
    interrupts().RaiseQueueCause(device::registers::CauseKind::Receive, 3);
    // The cause comes before the enable, so the vector does not fire yet; the model keeps it
    // pending and fires it when EnableVectors writes the control word.
    EXPECT_EQ(interrupts().Fired(2), 0u);
    EXPECT_TRUE(interrupts().Pending(2));
    OnThread([&] { product->EnableVectors(Value(2), FALSE); });
    EXPECT_EQ(interrupts().Fired(2), 1u);
    EXPECT_FALSE(interrupts().Enabled(2)) << "firing clears the enable";
    // An admin-queue event raises the other-cause vector with bit 1.
    OnThread([&] { product->EnableVectors(Value(0), FALSE); });
    interrupts().RaiseControlQueueCause(device::registers::ControlQueue::Admin);
    EXPECT_EQ(interrupts().Fired(0), 1u);
    ULONG causes = 0;
    OnThread([&] { causes = product->ReadOtherCauses(); });
    EXPECT_EQ(causes & 0x2, 0x2u);
    EXPECT_EQ(interrupts().OtherCauses(), 0u) << "cleared by the read";
    // Both queues are locals and have to be out of the map before the test returns.
    control().GetQueueMap(2)->RemoveQueue(&rx);
    control().GetQueueMap(2)->RemoveQueue(&tx);
}

TEST_F(InterruptQelTest, OneVectorTakesQueueAndControlQueueCauses)
{
    // Set before ConfigureVectors, which chooses the set-up by this count. With one vector, queues
    // and control queues share vector 0 and are told apart only by the bits of the cause word.
    control().m_numInterruptVectors = 1;
    OnThread([&] { product->ConfigureVectors(); });
    EXPECT_EQ(interrupts().OtherCauses() & 0x2, 0x2u) << "a control-queue cause of its own";
    EXPECT_EQ(InterruptQel::GetQueueCauseBits(interrupts().OtherCauses()), 1u);
    // The read clears the causes found so far, so that bit 1 below can come only from the receive
    // cause raised after it.
    OnThread([&] { product->ReadOtherCauses(); });
    OnThread([&] { product->MapQueueToVector(Value(0), 1, 2); });
    interrupts().RaiseQueueCause(device::registers::CauseKind::Receive, 1);
    EXPECT_EQ(interrupts().OtherCauses() & 0x2, 0x2u) << "with one vector a queue cause sets bit 1";
}

TEST_F(InterruptQelTest, TheThrottleHoldsAFiringUntilItsIntervalPassed)
{
    // ITR0 = 50 units of 2 us: 100 us between firings.
    OnThread([&] { product->WriteVectorControl(1, 400, 0, TRUE, TRUE, TRUE); });
    EXPECT_EQ(interrupts().Fired(1), 1u);
    const sim::VTime first = interrupts().LastFired(1);
    // ITR index 3 leaves the 50 units in ITR0 as they are, so the second trigger comes within the
    // interval and has to wait.
    OnThread([&] { product->WriteVectorControl(1, 0, 3, FALSE, TRUE, TRUE); });
    EXPECT_EQ(interrupts().Fired(1), 1u) << "held by the throttle";
    OnThread([&] { KeStallExecutionProcessor(200); });
    EXPECT_EQ(interrupts().Fired(1), 2u);
    // The held firing comes exactly when the 100 us are over, not at the end of the 200 us stall.
    EXPECT_EQ(interrupts().LastFired(1) - first, 100 * sim::kNsPerUs);
}

TEST_F(InterruptQelTest, StaticItrGoesToEveryVectorInUse)
{
    AdaptiveModerationSettings& s = control().m_adaptiveModeration;
    s.interruptModeration.currentValue = 1;
    s.itr.currentValue = 200;
    OnThread([&] { product->ConfigureVectors(); });
    // 200 >> 3 = 25 in the five vectors in use; vector 5 lies beyond the count and stays 0.
    for (ULONG v = 0; v < 5; ++v) EXPECT_EQ(interrupts().Itr(0, v), 25u) << v;
    EXPECT_EQ(interrupts().Itr(0, 5), 0u);
    // Adaptive ("ITR" 65535) or moderation off: nothing is written.
    for (ULONG v = 0; v < 5; ++v) OnThread([&] { product->WriteVectorControl(v, 0, 0, TRUE, FALSE, FALSE); });
    // The loop above put ITR0 back to 0 in all five vectors, so a write by ProgramStaticItr would
    // show as a value other than 0.
    s.itr.currentValue = 65535;
    OnThread([&] { product->ProgramStaticItr(); });
    // Back to a static interval, so that the moderation switch alone has to stop the write.
    s.itr.currentValue = 200;
    s.interruptModeration.currentValue = 0;
    OnThread([&] { product->ProgramStaticItr(); });
    for (ULONG v = 0; v < 5; ++v) EXPECT_EQ(interrupts().Itr(0, v), 0u) << v;
}

// A vector that RDMA uses gets "RdmaIntModeration" once, as a pending value
// of level 2.
class RdmaModerationTest : public InterruptQelTest {
protected:
    void SetUp() override
    {
        // Calls the bench's SetUp and not that of InterruptQelTest, which would create the adapter
        // before the keyword is in the registry. The remaining steps repeat the parent's.
        InterruptBench::SetUp();
        machine.State<sim::Registry>().SetDword(port->handle.registryPath, "RdmaIntModeration", 300);
        Plan(4);
        CreateAdapter();
        control().m_numInterruptVectors = 5;
        product = static_cast<InterruptQel*>(adapter->Interrupt);
    }
};

TEST_F(RdmaModerationTest, TheIntervalIsWrittenOnceAsAPendingLevelTwoValue)
{
    InterruptQueueMap* map = control().GetQueueMap(4);
    map->GetRdmaUsage()->rdmaUsed = 1;
    OnThread([&] { product->EnableVectors(Value(4), FALSE); });
    // 300 & ~7 = 296, and 296 << 2 = 0x4A0, so the word is 0x4A3 and ITR0 holds 37 units. The map
    // below keeps the unrounded 300.
    EXPECT_EQ(interrupts().LastControlWrite(4), 0x3u | ((300u & ~7u) << 2));
    EXPECT_EQ(interrupts().Itr(0, 4), 300u >> 3);
    EXPECT_TRUE(map->m_itrPending);
    EXPECT_EQ(map->m_itrValue, 300u);
    EXPECT_EQ(map->m_levelToApply, 2u);
    EXPECT_TRUE(map->GetRdmaUsage()->moderationApplied);

    // Masked first, because enabling a vector that is already enabled writes nothing and would
    // prove nothing here.
    UnderLock(4, [&] { product->MaskVector(4); });
    OnThread([&] { product->EnableVectors(Value(4), FALSE); });
    EXPECT_EQ(interrupts().LastControlWrite(4), 0x1Bu) << "applied once: a plain enable";
    // A vector RDMA does not use is enabled without it.
    OnThread([&] { product->EnableVectors(Value(3), FALSE); });
    EXPECT_EQ(interrupts().LastControlWrite(3), 0x1Bu);
    EXPECT_FALSE(control().GetQueueMap(3)->m_itrPending);
    map->GetRdmaUsage()->rdmaUsed = 0;
}

// 2047 stands for no completion event queue, and the RDMA path and the direct map and unmap calls
// must each leave the registers alone for it.
TEST_F(InterruptQelTest, CompletionEventQueue2047IsNone)
{
    InterruptQueueMap* map = control().GetQueueMap(2);
    RdmaVectorUsage* rdma = map->GetRdmaUsage();
    rdma->rdmaUsed = 1;
    rdma->completionEventQueue = 2047;
    OnThread([&] {
        product->MapRdmaCeqToVector(2);
        product->MapCeqToVector(2047, 2, 0);
        product->UnmapCeqFromVector(2047);
    });
    // The model has no register there: any write would be an unmapped access.
    EXPECT_TRUE(nic->Function(0).Registers().UnmappedAccesses().empty());
    rdma->completionEventQueue = 1023;
    OnThread([&] { product->MapRdmaCeqToVector(2); });
    // Queue 1023 is a real one. 0x1800 is ITR index 3 at bit 11, and the low bits hold vector 2.
    EXPECT_EQ(Peek(regs::kCeqCause + 4 * 1023), 0x40001802u);
    rdma->rdmaUsed = 0;
}
