// The completion-ring factory: each ring is an object of its own of the
// reported size, and no memory gives no ring.
#include <gtest/gtest.h>

#include "tests/unit/Framework/AdapterTestSupport.h"
#include "Products/CompletionRingQel.h"
#include "sim/FaultPlan.h"

namespace {

// Needs nothing beyond the adapter fixture, because the tests below reach the factory through the
// adapter they create.
class CompletionRingFactoryTest : public AdapterTest {};

TEST_F(CompletionRingFactoryTest, CreatesRingsOfTheReportedSizeOrNoneWithoutMemory) {
    AdapterContextQel* adapter = Create(AddPort());
    ASSERT_NE(adapter, nullptr);
    CompletionRingFactoryQel* factory = adapter->CompletionRingFactory;
    EXPECT_EQ(factory->GetObjectSize(), sizeof(CompletionRingQel));
    OnThread([&] {
        CompletionRingQel* first = factory->Create(nullptr);
        CompletionRingQel* second = factory->Create(nullptr);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_NE(first, second);
        // Setting one index and reading the other shows that the two rings share no storage.
        first->SetIndex(3);
        EXPECT_EQ(first->GetIndex(), 3u);
        EXPECT_EQ(second->GetIndex(), 0u) << "zero-filled";
        // The rings lie in pool memory, so each is destroyed by an explicit destructor call and
        // its memory is then given back through OsalFreePool.
        for (CompletionRing* ring : {static_cast<CompletionRing*>(first), static_cast<CompletionRing*>(second)}) {
            ring->~CompletionRing();
            OsalFreePool(ring);
        }
    });
    // Armed only now, so that the refused allocation is the third Create's and not one of the two
    // above.
    machine.State<sim::FaultPlan>().FailNext("pool:KvOb");
    OnThread([&] { EXPECT_EQ(factory->Create(nullptr), nullptr); });
    Release(adapter);
}

}  // namespace
