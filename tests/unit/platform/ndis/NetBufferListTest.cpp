// Net buffer list pools and lists: what a pool accepts, what a list
// describes, failures on demand, and misuse of pools and lists.
#include <gtest/gtest.h>

#include "memory/PoolState.h"
#include "ndis/ndis_nbl.h"
#include "sim/FaultPlan.h"
#include "tests/unit/platform/memory/MachineTest.h"

namespace memtest {
namespace {

// Allocates net buffer list pools and lists, then compares the list fields, the accounting in
// PoolState and the verifier's reports with what each case expects. The normal order is pool,
// lists, lists freed, pool freed; the misuse test breaks it on purpose. PoolState is asked in two
// ways: by tag for the memory of the lists, and by owner for the pools themselves. The owner is
// kAdapter, a fixed handle value that serves as a key. FaultPlan makes a chosen allocation fail at
// a named site.
NDIS_HANDLE const kAdapter = reinterpret_cast<NDIS_HANDLE>(0x1000);
// The characters are stored lowest byte first. The closing zero byte is written as a dot in the
// fault site "pool:QEL." further down.
constexpr ULONG kQel = 0x004C4551u;  // "QEL" and a zero byte

// Parameters that are accepted as they stand, so a case can change one field and know the result
// comes from it. fAllocateNetBuffer is set because the tests allocate each list together with its
// net buffer.
NET_BUFFER_LIST_POOL_PARAMETERS PoolParameters() {
    NET_BUFFER_LIST_POOL_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
    p.fAllocateNetBuffer = TRUE;
    p.PoolTag = kQel;
    return p;
}

class NetBufferListTest : public MachineTest {
protected:
    // The references are bound once, which works because machine belongs to the base class and is
    // built before these members.
    sim::PoolState& pool = machine.State<sim::PoolState>();
    sim::FaultPlan& faults = machine.State<sim::FaultPlan>();
    // Backs an MDL of 1000 bytes and one of 2000, so a chain of both covers exactly this array.
    alignas(8) UCHAR data[3000] = {};
};

TEST_F(NetBufferListTest, PoolParametersAreCheckedAndThePoolIsAnObjectOfItsOwner) {
    // Each edit starts from PoolParameters. A context size of 16 is accepted and 12 is not,
    // because the size has to respect the allocation alignment.
    struct Case {
        const char* name;
        void (*edit)(NET_BUFFER_LIST_POOL_PARAMETERS&);
        bool accepted;
    } cases[] = {
        {"as the receive path asks", [](NET_BUFFER_LIST_POOL_PARAMETERS&) {}, true},
        {"a context area", [](NET_BUFFER_LIST_POOL_PARAMETERS& p) { p.ContextSize = 16; }, true},
        {"unaligned context", [](NET_BUFFER_LIST_POOL_PARAMETERS& p) { p.ContextSize = 12; }, false},
        {"wrong type", [](NET_BUFFER_LIST_POOL_PARAMETERS& p) { p.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST; }, false},
        {"short", [](NET_BUFFER_LIST_POOL_PARAMETERS& p) { p.Header.Size = 15; }, false},
        {"revision 0", [](NET_BUFFER_LIST_POOL_PARAMETERS& p) { p.Header.Revision = 0; }, false},
        {"data with the lists", [](NET_BUFFER_LIST_POOL_PARAMETERS& p) { p.DataSize = 256; }, false},
    };
    verifier.Expect(sim::Rule::Other);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NET_BUFFER_LIST_POOL_PARAMETERS p = PoolParameters();
        c.edit(p);
        // Reports add up over the cases, so each case compares with the count just before its own
        // call: one more if refused, the same if accepted.
        const std::size_t reports = verifier.Count(sim::Rule::Other);
        NDIS_HANDLE handle = NdisAllocateNetBufferListPool(kAdapter, &p);
        EXPECT_EQ(handle != nullptr, c.accepted);
        EXPECT_EQ(verifier.Count(sim::Rule::Other), reports + (c.accepted ? 0 : 1));
        if (handle == nullptr) continue;
        // The pool is listed under its owner with a descriptive name; at() throws if that entry is
        // absent, which also fails the test.
        EXPECT_EQ(pool.LiveObjectsOf(kAdapter).at("NDIS net buffer list pool"), 1u);
        NdisFreeNetBufferListPool(handle);
        EXPECT_TRUE(pool.LiveObjectsOf(kAdapter).empty());
    }
}

TEST_F(NetBufferListTest, ListDescribesTheMdlChainFromItsDataOffset) {
    NET_BUFFER_LIST_POOL_PARAMETERS p = PoolParameters();
    NDIS_HANDLE handle = NdisAllocateNetBufferListPool(kAdapter, &p);
    ASSERT_NE(handle, nullptr);
    PMDL first = NdisAllocateMdl(kAdapter, data, 1000);
    PMDL second = NdisAllocateMdl(kAdapter, data + 1000, 2000);
    ASSERT_TRUE(first != nullptr && second != nullptr);
    first->Next = second;

    // Offset and length count from the start of the chain; current and currentOffset say where
    // that lands. Offset 1500 passes the first MDL's 1000 bytes and lands at 500 in the second.
    // Offset 999 with length 2001 ends exactly at 3000 and fits, while length 3001 from offset 0
    // is one byte too long.
    struct Case {
        PMDL chain;
        ULONG offset;
        SIZE_T length;
        PMDL current;  // nullptr with `fits` false: refused
        ULONG currentOffset;
        bool fits;
    } cases[] = {
        {first, 0, 0, first, 0, true},        // the receive path's form
        {first, 999, 2001, first, 999, true},
        {first, 1000, 2000, second, 0, true},  // at an MDL boundary: the next MDL
        {first, 1500, 100, second, 500, true},
        {first, 0, 3001, nullptr, 0, false},   // beyond the chain
        {first, 3001, 0, nullptr, 0, false},
        {nullptr, 0, 0, nullptr, 0, true},     // no data yet
        {nullptr, 0, 1, nullptr, 0, false},
    };
    verifier.Expect(sim::Rule::Other);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(handle, 0, 0, c.chain, c.offset, c.length);
        ASSERT_EQ(nbl != nullptr, c.fits);
        if (nbl == nullptr) continue;
        PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
        ASSERT_NE(nb, nullptr);
        EXPECT_EQ(nb->Next, nullptr);
        // The first MDL stays the head of the chain even when the data begins in the second one;
        // only the current MDL moves.
        EXPECT_EQ(NET_BUFFER_FIRST_MDL(nb), c.chain);
        EXPECT_EQ(NET_BUFFER_CURRENT_MDL(nb), c.current);
        EXPECT_EQ(NET_BUFFER_CURRENT_MDL_OFFSET(nb), c.currentOffset);
        EXPECT_EQ(NET_BUFFER_DATA_OFFSET(nb), c.offset);
        EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), c.length);
        EXPECT_EQ(NdisGetPoolFromNetBufferList(nbl), handle);
        EXPECT_EQ(nbl->Next, nullptr);
        // Neither the pool nor this call asks for context space, so there is none.
        EXPECT_EQ(nbl->Context, nullptr);
        EXPECT_EQ(pool.Usage(kQel).liveCount, 1u);  // the list is the pool's memory, under its tag
        NdisFreeNetBufferList(nbl);
        EXPECT_EQ(pool.Usage(kQel).liveCount, 0u);
    }
    // One report for each refused row: the length beyond the chain, the offset beyond the chain,
    // and a length without a chain.
    EXPECT_EQ(verifier.Count(sim::Rule::Other), 3u);

    // A context area of the pool's size plus the list's, with the list's
    // part after its back-fill.
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(handle, 16, 8, nullptr, 0, 0);
    ASSERT_NE(nbl, nullptr);
    ASSERT_NE(nbl->Context, nullptr);
    // The pool's own context size is 0 here, so the total is 0 + 16. The back-fill of 8 moves the
    // start and leaves 8 bytes for data.
    EXPECT_EQ(NET_BUFFER_LIST_CONTEXT_DATA_SIZE(nbl), 16u);
    EXPECT_EQ(NET_BUFFER_LIST_CONTEXT_DATA_START(nbl), nbl->Context->ContextData + 8);
    NdisFreeNetBufferList(nbl);

    // The MDLs go last because the net buffers only point at them.
    NdisFreeMdl(second);
    NdisFreeMdl(first);
    NdisFreeNetBufferListPool(handle);
}

TEST_F(NetBufferListTest, InjectedFailuresGiveNoPoolOrListAndTheNextSucceeds) {
    NET_BUFFER_LIST_POOL_PARAMETERS p = PoolParameters();
    // Fails the first call only; the same call right after it succeeds.
    faults.FailNth("call:NdisAllocateNetBufferListPool", 1);
    EXPECT_EQ(NdisAllocateNetBufferListPool(kAdapter, &p), nullptr);
    EXPECT_TRUE(pool.LiveObjectsOf(kAdapter).empty());
    NDIS_HANDLE handle = NdisAllocateNetBufferListPool(kAdapter, &p);
    ASSERT_NE(handle, nullptr);

    // The same failure is provoked at three depths: the call itself, pool memory with this tag,
    // and pool memory with any tag.
    struct Case {
        const char* site;
    } cases[] = {{"call:NdisAllocateNetBufferAndNetBufferList"}, {"pool:QEL."}, {sim::PoolState::kAnyTagSite}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.site);
        faults.FailNth(c.site, 2);  // the second list of three
        PNET_BUFFER_LIST lists[3];
        // The lists are allocated before any check, so the failure falls between two successes and
        // must not disturb either of them.
        for (auto& nbl : lists) nbl = NdisAllocateNetBufferAndNetBufferList(handle, 0, 0, nullptr, 0, 0);
        EXPECT_NE(lists[0], nullptr);
        EXPECT_EQ(lists[1], nullptr);
        EXPECT_NE(lists[2], nullptr);
        EXPECT_EQ(pool.Usage(kQel).liveCount, 2u);
        for (auto nbl : lists)
            if (nbl != nullptr) NdisFreeNetBufferList(nbl);
        // Removes the plan so that it cannot reach into the next case, which uses another site but
        // the same calls.
        faults.Clear(c.site);
    }
    NdisFreeNetBufferListPool(handle);
    EXPECT_EQ(pool.CheckLeaks("end"), 0u);
}

TEST_F(NetBufferListTest, MisusedPoolsAndListsAreCaught) {
    NET_BUFFER_LIST_POOL_PARAMETERS p = PoolParameters();
    NDIS_HANDLE handle = NdisAllocateNetBufferListPool(kAdapter, &p);
    ASSERT_NE(handle, nullptr);
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(handle, 0, 0, nullptr, 0, 0);
    ASSERT_NE(nbl, nullptr);

    // A pool freed before its lists: reported; the list stays the driver's
    // memory, found at unload under the pool's tag.
    verifier.Expect(sim::Rule::Other);
    NdisFreeNetBufferListPool(handle);
    ASSERT_EQ(Details(sim::Rule::Other).size(), 1u);
    EXPECT_NE(Details(sim::Rule::Other)[0].find("1 list(s) of the pool are still allocated"), std::string::npos);
    verifier.Expect(sim::Rule::PoolLeak);
    EXPECT_EQ(pool.CheckLeaks("unload"), 1u);
    EXPECT_NE(Details(sim::Rule::PoolLeak)[0].find("NdisAllocateNetBufferAndNetBufferList"), std::string::npos);
    // The list's pool is already gone, so its memory is returned directly to PoolState under the
    // tag it was allocated with.
    pool.Free(nbl, kQel, "cleanup");

    verifier.Expect(sim::Rule::DoubleFree);
    NdisFreeNetBufferListPool(handle);  // freed already
    // Zeroed and on the stack, so no pool has ever handed it out; it is reported under the same
    // rule as the second free.
    NET_BUFFER_LIST stranger{};
    NdisFreeNetBufferList(&stranger);  // not from a pool
    EXPECT_EQ(verifier.Count(sim::Rule::DoubleFree), 2u);

    // A pool left allocated is an object of its owner at unload.
    handle = NdisAllocateNetBufferListPool(kAdapter, &p);
    // The check only counts and reports. The pool is still usable afterwards and is freed below.
    EXPECT_EQ(pool.CheckLeaks("unload"), 1u);
    EXPECT_NE(Details(sim::Rule::PoolLeak).back().find("NDIS net buffer list pool: 1 still allocated"),
              std::string::npos);
    NdisFreeNetBufferListPool(handle);

    // Above DISPATCH_LEVEL nothing is handed out.
    verifier.Expect(sim::Rule::IrqlTooHigh);
    // The pointer has to be null and the call has to be reported; a null result alone would look
    // like lack of memory.
    AtIrql(HIGH_LEVEL, [&] { EXPECT_EQ(NdisAllocateNetBufferListPool(kAdapter, &p), nullptr); });
    EXPECT_EQ(verifier.Count(sim::Rule::IrqlTooHigh), 1u);
}

}  // namespace
}  // namespace memtest
