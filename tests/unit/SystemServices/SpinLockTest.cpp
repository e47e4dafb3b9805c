// SpinLock: the entry IRQL decides how the lock is released, the active flag
// tracks Acquire/Release only, and misuse is reported as a failed check with
// its expression, file and line, after which the call goes on.
#include <gtest/gtest.h>

#include <algorithm>

#include "AtomicCounter.h"
#include "AtomicFlag.h"
#include "GuardedMutex.h"
#include "SpinLock.h"
#include "tests/unit/SystemServices/ServicesFixture.h"

namespace {

class SpinLockTest : public ServicesFixture {};

TEST_F(SpinLockTest, AcquireRestoresTheEntryIrql)
{
    SpinLock lock;
    OnThread([&] {
        lock.Acquire();
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        EXPECT_TRUE(lock.IsLockActive());
        lock.Release();
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        EXPECT_FALSE(lock.IsLockActive());

        // Lock/Unlock raise and restore but leave the active flag alone.
        lock.Lock();
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        EXPECT_FALSE(lock.IsLockActive());
        lock.Unlock();
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    });
    AtDispatch([&] {
        lock.Acquire();
        EXPECT_TRUE(lock.IsLockActive());
        lock.Release();
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        lock.Lock();
        lock.Unlock();
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    });
    EXPECT_TRUE(FailedChecks().empty());
}

TEST_F(SpinLockTest, MisuseIsReportedAndTheCallGoesOn)
{
    ExpectFailedChecks();
    SpinLock lock;
    OnThread([&] {
        // Acquire, then the Unlock that does not clear the flag: the next
        // Acquire finds the lock active.
        lock.Acquire();
        lock.Unlock();
        lock.Acquire();
        EXPECT_TRUE(lock.IsLockActive());
        lock.Release();
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    });
    const auto active = FailedChecks("m_lockActive == FALSE");
    ASSERT_EQ(active.size(), 1u);
    EXPECT_NE(active[0].find("SpinLock.cpp(87)"), std::string::npos) << active[0];

    // A Release without an Acquire is reported, then released as asked
    // (which the platform reports in turn).
    verifier().Expect(sim::Rule::SpinLockNotHeld);
    verifier().Expect(sim::Rule::SpinLockWrongIrql);
    OnThread([&] { lock.Release(); });
    const auto inactive = FailedChecks("m_lockActive");
    ASSERT_EQ(inactive.size(), 1u);
    EXPECT_NE(inactive[0].find("SpinLock.cpp(99)"), std::string::npos) << inactive[0];
}

TEST_F(SpinLockTest, ExcludesAcrossProcessors)
{
    SpinLock lock;
    AtomicCounter inside;
    int maxInside = 0;
    const auto worker = [&] {
        for (int i = 0; i < 20; ++i) {
            lock.Acquire();
            inside.Increment();
            maxInside = std::max(maxInside, static_cast<int>(inside.Value()));
            KeStallExecutionProcessor(10);
            inside.Decrement();
            lock.Release();
        }
    };
    sim::Context* a = Start(worker, "a");
    sim::Context* b = Start(worker, "b");
    sim.Join(a);
    sim.Join(b);
    EXPECT_EQ(maxInside, 1);
}

TEST_F(SpinLockTest, GuardedMutexHolderHoldsOneMutex)
{
    GuardedMutex first;
    GuardedMutex second;
    bool otherGotIt = false;
    OnThread([&] {
        {
            GuardedMutexHolder holder;
            EXPECT_TRUE(holder.Acquire(&first));
            EXPECT_FALSE(holder.Acquire(&second));  // already holds one: no wait
            EXPECT_TRUE(holder.IsHolding());
            sim::Context* other = Start(
                [&] {
                    first.Acquire();
                    otherGotIt = true;
                    first.Release();
                },
                "other");
            NdisMSleep(10'000);
            EXPECT_FALSE(otherGotIt);
            holder.Release();
            sim.Join(other);
            EXPECT_TRUE(otherGotIt);
        }
        // The destructor of a holder that holds nothing releases nothing.
        second.Acquire();
        second.Release();
    });
}

TEST(AtomicFlagAndCounter, AnswerThePreviousState)
{
    AtomicFlag flag;
    EXPECT_FALSE(flag.Check());
    EXPECT_FALSE(flag.TestAndSet());
    EXPECT_TRUE(flag.TestAndSet());
    EXPECT_TRUE(flag.Check());
    EXPECT_TRUE(flag.TestAndClear());
    EXPECT_FALSE(flag.TestAndClear());
    flag.TestAndSet();
    EXPECT_EQ(flag.Clear(), 1);
    EXPECT_EQ(flag.Clear(), 0);

    AtomicCounter counter;
    EXPECT_TRUE(counter.Increment());   // was 0
    EXPECT_FALSE(counter.Increment());
    EXPECT_FALSE(counter.Decrement());
    EXPECT_TRUE(counter.Decrement());   // reached 0
    EXPECT_FALSE(counter.Decrement());  // -1
    EXPECT_FALSE(counter.Increment());  // from -1
    EXPECT_EQ(counter.Value(), 0);
}

}  // namespace
