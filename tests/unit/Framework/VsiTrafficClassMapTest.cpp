// The traffic-class map of a VSI: the class bitmap, count and first class,
// the user-priority table under its 2000-ms lock, the reconfiguration state
// word, and the product's choice on a DCB change (main VSI: every enabled
// class and the port's priority table; any other VSI: one class).
#include <gtest/gtest.h>

#include <array>

#include "AdapterTestSupport.h"
#include "DataCenterBridging.h"
#include "Products/VirtualStationInterfaceDataQel.h"
#include "Products/VirtualStationInterfaceTrafficClassQel.h"
#include "VirtualStationInterfaceFilters.h"
#include "VirtualStationInterfaceQueues.h"
#include "VsiTrafficClassMap.h"

namespace {

using Table = std::array<UCHAR, 8>;

// Reads the table back through the public getter, one priority at a time, so that a test can
// compare all eight entries at once.
Table UpTable(const VsiTrafficClassMap& map)
{
    Table table{};
    for (ULONG p = 0; p < 8; ++p) table[p] = map.GetTcForPriority(p);
    return table;
}

// A DCB component with a fixed answer.
class FixedDcb : public DataCenterBridging {
public:
    // The answers are fixed at construction; the two overrides below hand them out in place of the
    // base class's own, so the test decides what the map sees on a DCB change.
    FixedDcb(AdapterContext* adapter, UCHAR bitmap, Table table)
        : DataCenterBridging(adapter, nullptr), bitmap(bitmap), table(table)
    {
    }
    UCHAR GetEnabledTcBitmap() override { return bitmap; }
    void GetLocalPriorityTable(UCHAR out[kMaxUserPriorities]) override
    {
        for (ULONG p = 0; p < kMaxUserPriorities; ++p) out[p] = table[p];
    }
    UCHAR bitmap;
    Table table;
};

class VsiTrafficClassMapTest : public AdapterTest {};

// Example: 0b10100000 has classes 5 and 7. The main VSI keeps both, with count 2 and first class
// 5, while any other VSI keeps 0b00100000, the lowest set bit.
struct BitmapCase {
    UCHAR given;
    // main VSI (every class of the bitmap)
    UCHAR mainBitmap;
    USHORT mainCount;
    UCHAR mainFirst;
    // any other VSI (a single class)
    UCHAR singleBitmap;
};

TEST_F(VsiTrafficClassMapTest, BitmapGivesCountFirstClassAndTheSingleClassOfOtherVsis)
{
    const BitmapCase cases[] = {
        {0b00001100, 0b00001100, 2, 2, 0b00000100},
        {0b00000001, 0b00000001, 1, 0, 0b00000001},
        {0b10000000, 0b10000000, 1, 7, 0b10000000},
        {0b11111111, 0b11111111, 8, 0, 0b00000001},
        {0b10100000, 0b10100000, 2, 5, 0b00100000},
    };
    OnThread([&] {
        for (const BitmapCase& c : cases) {
            SCOPED_TRACE(testing::Message() << "bitmap 0x" << std::hex << unsigned(c.given));
            VsiTrafficClassMap main(nullptr);
            main.SetTcBitmap(c.given);
            EXPECT_EQ(main.GetTcBitmap(), c.mainBitmap);
            EXPECT_EQ(main.GetTcCount(), c.mainCount);
            EXPECT_EQ(main.GetFirstTc(), c.mainFirst);

            VsiTrafficClassMap other(nullptr);
            other.SetSingleTc(c.given);
            EXPECT_EQ(other.GetTcBitmap(), c.singleBitmap);
            EXPECT_EQ(other.GetTcCount(), 1);
            // mainFirst serves both kinds of VSI because the single class is the lowest one of the
            // given bitmap.
            EXPECT_EQ(other.GetFirstTc(), c.mainFirst);
            Table every{};
            every.fill(c.mainFirst);
            EXPECT_EQ(UpTable(other), every) << "every priority on the single class";

            // For 0b10100000 class 5 must be the only one enabled afterwards: class 7 was given
            // too, but SetSingleTc dropped it.
            other.SetTcEnableWords();
            for (ULONG tc = 0; tc < 8; ++tc)
                EXPECT_EQ(other.IsTcEnabled(tc), (c.singleBitmap >> tc & 1) != 0) << "class " << tc;
        }
    });
}

TEST_F(VsiTrafficClassMapTest, AnEmptyBitmapChangesNothingAndAnEmptySingleClassClearsThePriorities)
{
    OnThread([&] {
        VsiTrafficClassMap map(nullptr);
        map.SetTcBitmap(0b0110);
        // An empty bitmap has no first class, so the call is ignored and bitmap, count and first
        // class keep describing 0b0110.
        map.SetTcBitmap(0);
        EXPECT_EQ(map.GetTcBitmap(), 0b0110);
        EXPECT_EQ(map.GetTcCount(), 2);
        EXPECT_EQ(map.GetFirstTc(), 1);

        const Table given = {1, 2, 1, 2, 1, 2, 1, 2};
        map.UpdateUpTable(given.data());
        // The table is cleared before the lowest class is looked for. With no class to find, the
        // call stops there, so the priorities are zero while the bitmap is still the old one.
        map.SetSingleTc(0);
        EXPECT_EQ(UpTable(map), Table{}) << "the priorities are cleared";
        EXPECT_EQ(map.GetTcBitmap(), 0b0110) << "the classes stay";
    });
}

TEST_F(VsiTrafficClassMapTest, PriorityTableIsTakenInThePriorityOrderAndSingleEntriesAreBounded)
{
    OnThread([&] {
        VsiTrafficClassMap map(nullptr);
        EXPECT_EQ(UpTable(map), Table{}) << "all zero after construction";
        const Table given = {0, 1, 2, 3, 4, 5, 6, 7};
        map.UpdateUpTable(given.data());
        EXPECT_EQ(UpTable(map), given);

        // The arguments are priority, then class: priority 3 moves to class 6 and the other seven
        // entries stay.
        map.SetUpTc(3, 6);
        EXPECT_EQ(map.GetTcForPriority(3), 6);
        // Both arguments must be below 8. The first call has a bad priority, the second a bad
        // class.
        map.SetUpTc(8, 1);
        map.SetUpTc(1, 8);
        EXPECT_EQ(UpTable(map), (Table{0, 1, 2, 6, 4, 5, 6, 7})) << "(8, 1) and (1, 8) change nothing";
        EXPECT_EQ(map.GetTcForPriority(8), 0) << "a priority beyond 7 reads class 0";
        // A null table is ignored rather than read as zeros, so the entry set above survives.
        map.UpdateUpTable(nullptr);
        EXPECT_EQ(map.GetTcForPriority(3), 6);
    });
}

TEST_F(VsiTrafficClassMapTest, ClassesBeyondEightInAGivenTableGoToTheFirstClass)
{
    OnThread([&] {
        VsiTrafficClassMap map(nullptr);
        // Must come before the table, since its first class, 2, is the replacement for entries
        // that are out of range.
        map.SetTcBitmap(0b0100);
        const Table given = {0, 15, 2, 8, 2, 255, 1, 7};
        map.UpdateUpTable(given.data());
        // 15, 8 and 255 become 2. Classes 0, 1 and 7 stay although the bitmap lacks them: the
        // check is against eight classes, not against the enabled ones.
        EXPECT_EQ(UpTable(map), (Table{0, 2, 2, 2, 2, 2, 1, 7}));
    });
}

TEST_F(VsiTrafficClassMapTest, AHeldLockLeavesThePriorityTableUnchangedAfterTwoSeconds)
{
    OnThread([&] {
        VsiTrafficClassMap map(nullptr);
        const Table before = {1, 1, 1, 1, 2, 2, 2, 2};
        map.UpdateUpTable(before.data());
        // The same thread holds the lock and then calls UpdateUpTable, which still has to wait:
        // the lock cannot be taken twice by its holder.
        ASSERT_TRUE(map.GetLock()->TryAcquire(0));
        const sim::VTime start = Now();
        const Table after = {3, 3, 3, 3, 3, 3, 3, 3};
        map.UpdateUpTable(after.data());
        // Virtual time counts nanoseconds, so 2000 ms is 2000 * 1000 * 1000. The wait must run its
        // full length before the update is given up.
        EXPECT_GE(Now() - start, sim::VTime(2000) * 1000 * 1000) << "waited the 2000 ms";
        map.SetUpTc(0, 5);
        // Clearing the table and setting the bitmap do not depend on the lock; filling the table
        // does. The call therefore leaves bitmap 0b1000 with every priority on class 0 instead of
        // 3.
        map.SetSingleTc(0b1000);
        map.GetLock()->Release();
        EXPECT_EQ(UpTable(map), (Table{0, 0, 0, 0, 0, 0, 0, 0}))
            << "the single class cleared the table but could not fill it";
        EXPECT_EQ(map.GetTcBitmap(), 0b1000);
        map.UpdateUpTable(after.data());
        EXPECT_EQ(UpTable(map), after) << "free again";
    });
}

// The word reads 0 when idle, 2 when pending and 3 when applying. AdvanceReconfigState returns the
// value from before the call, so a caller that gets 2 is the one that moved it to 3.
TEST_F(VsiTrafficClassMapTest, ReconfigurationStateAdvancesPendingToApplyingAndRestartedToIdle)
{
    VsiTrafficClassMap map(nullptr);
    EXPECT_EQ(map.GetReconfigState(), 0u);
    EXPECT_EQ(map.AdvanceReconfigState(), 0u);
    EXPECT_EQ(map.GetReconfigState(), 0u) << "idle stays idle";
    map.MarkReconfigPending();
    EXPECT_EQ(map.GetReconfigState(), 2u);
    EXPECT_EQ(map.AdvanceReconfigState(), 2u);
    EXPECT_EQ(map.GetReconfigState(), 3u);
    // A repeated call reports 3 and moves nothing; here it takes ClearReconfigState to get back to
    // 0.
    EXPECT_EQ(map.AdvanceReconfigState(), 3u);
    EXPECT_EQ(map.GetReconfigState(), 3u) << "applying stays";
    map.ClearReconfigState();
    EXPECT_EQ(map.GetReconfigState(), 0u);
}

// The product map of a VSI of one kind, with its DCB component answering.
class ProductMapTest : public VsiTrafficClassMapTest {
protected:
    // The member order matters: filters, queues and map are built before vsi, which takes their
    // addresses, and are destroyed after it.
    struct Vsi {
        explicit Vsi(AdapterContext* adapter)
            : filters(adapter), queues(adapter), map(adapter), vsi(adapter, &filters, &queues, &map)
        {
            // Map and VSI point at each other, so this half of the link is made in the body, once
            // vsi exists.
            map.SetOwner(&vsi);
        }
        VirtualStationInterfaceFilters filters;
        VirtualStationInterfaceQueues queues;
        VirtualStationInterfaceTrafficClassQel map;
        VirtualStationInterfaceDataQel vsi;
    };
};

TEST_F(ProductMapTest, MainVsiTakesEveryEnabledClassAndThePortTableAnyOtherOneClass)
{
    Port& port = AddPort();
    AdapterContextQel* adapter = Create(port);
    ASSERT_NE(adapter, nullptr);
    // Uses only classes 2 and 3, the two that the bitmap 0b00001100 enables.
    const Table portTable = {2, 2, 3, 3, 2, 3, 2, 3};
    FixedDcb dcb(adapter, 0b00001100, portTable);
    {
        // dcb lives on this stack frame, so the inner block ends the swap before the adapter is
        // released.
        SlotSwap<DataCenterBridging> swap(adapter->Dcb, &dcb);
        OnThread([&] {
            Vsi main(adapter);
            main.vsi.Initialize(0);
            // The type must be set before OnTcMapChange, which chooses by it between all enabled
            // classes and one.
            main.vsi.SetType(VsiType::Main);
            main.map.OnTcMapChange();
            EXPECT_EQ(main.map.GetTcBitmap(), 0b00001100);
            EXPECT_EQ(main.map.GetTcCount(), 2);
            EXPECT_EQ(main.map.GetFirstTc(), 2);
            EXPECT_EQ(UpTable(main.map), portTable);
            // A handle is the VSI number given to Initialize times 8 plus the class: 0 * 8 + 2
            // here, and 5 * 8 + 2 = 42 for the VF below.
            EXPECT_EQ(main.vsi.GetTcQsHandle(2), 2);
            EXPECT_EQ(main.vsi.GetTcQsHandle(3), 3);
            EXPECT_EQ(main.vsi.GetTcQsHandle(0), 0) << "a class not enabled keeps its handle";

            Vsi vf(adapter);
            vf.vsi.Initialize(5);
            vf.vsi.SetType(VsiType::Vf);
            vf.map.OnTcMapChange();
            EXPECT_EQ(vf.map.GetTcBitmap(), 0b00000100);
            EXPECT_EQ(vf.map.GetTcCount(), 1);
            EXPECT_EQ(vf.map.GetFirstTc(), 2);
            EXPECT_EQ(UpTable(vf.map), (Table{2, 2, 2, 2, 2, 2, 2, 2}));
            EXPECT_EQ(vf.vsi.GetTcQsHandle(2), 5 * 8 + 2);
            // Class 3 is not in this VSI's own map, yet it has its handle: the handles follow the
            // classes DCB enables, not the single class chosen.
            EXPECT_EQ(vf.vsi.GetTcQsHandle(3), 5 * 8 + 3);

            // The framework map takes the lowest enabled class.
            VsiTrafficClassMap framework(adapter);
            // This map is given no owner, so its choice cannot depend on a VSI type.
            framework.OnTcMapChange();
            EXPECT_EQ(framework.GetTcBitmap(), 0b00000100);
            EXPECT_EQ(UpTable(framework), (Table{2, 2, 2, 2, 2, 2, 2, 2}));
        });
    }
    Release(adapter);
}

}  // namespace
