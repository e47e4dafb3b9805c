// The firmware recovery questions: every combination of the firmware's
// answer, the latched flag and the package's safe mode; the latch outliving
// the firmware's recovery state; and that the firmware is asked again each
// time, with the caller's wait passed on.
#include <gtest/gtest.h>

#include "AdapterTestSupport.h"
#include "FirmwareRecoveryMode.h"

namespace {

// Swaps the adapter's product component for one whose firmware answer and safe mode are plain
// fields, then compares what FirmwareRecoveryMode concludes from them. The double counts its
// calls, which lets a test tell a fresh question from a remembered answer. One test builds a new
// mode object for each row of a table; the other uses the adapter's own and changes the firmware's
// answer after latching.
class FirmwareAnswers : public ProductGeneralQel {
public:
    using ProductGeneralQel::ProductGeneralQel;
    BOOLEAN IsFwRecoveryMode(BOOLEAN waitForReset) override
    {
        ++asked;
        waits += waitForReset ? 1 : 0;
        return recovery;
    }
    BOOLEAN IsSafeMode() override { return safeMode; }
    BOOLEAN recovery = FALSE;
    BOOLEAN safeMode = FALSE;
    int asked = 0;
    int waits = 0;
};

class FirmwareRecoveryModeTest : public OneAdapterTest {};

TEST_F(FirmwareRecoveryModeTest, AnswersForEveryCombination) {
    // Recovery is firmware or latch, latched recovery is firmware and latch, and limited is
    // firmware or safe mode. The third row shows that a latch alone gives recovery but does not
    // limit the adapter.
    struct Case {
        BOOLEAN firmware, latched, safeMode;
        BOOLEAN inRecovery, recovery, latchedRecovery, limited;
    } cases[] = {
        {FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE}, {TRUE, FALSE, FALSE, TRUE, TRUE, FALSE, TRUE},
        {FALSE, TRUE, FALSE, FALSE, TRUE, FALSE, FALSE},   {TRUE, TRUE, FALSE, TRUE, TRUE, TRUE, TRUE},
        {FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, TRUE},   {TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "firmware " << int(c.firmware) << " latched " << int(c.latched)
                                          << " safe " << int(c.safeMode));
        FirmwareAnswers product(adapter);
        product.recovery = c.firmware;
        product.safeMode = c.safeMode;
        // Declared after the product, so the swap ends while the product still exists.
        SlotSwap<ProductGeneralQel> p(adapter->ProductGeneral, &product);
        // A new object per row, because a latch set in one row would otherwise carry over into the
        // next.
        FirmwareRecoveryMode mode(adapter);
        if (c.latched) mode.LatchRecoveryMode();
        EXPECT_EQ(mode.IsFirmwareInRecoveryMode(FALSE), c.inRecovery);
        EXPECT_EQ(mode.IsRecoveryMode(FALSE), c.recovery);
        EXPECT_EQ(mode.IsLatchedRecoveryMode(FALSE), c.latchedRecovery);
        EXPECT_EQ(mode.IsLimitedMode(), c.limited);
        EXPECT_EQ(mode.IsRecoveryModeLatched(), c.latched);
        // The function reports no queues here: only limited mode gives one.
        EXPECT_EQ(adapter->ProductCapabilities->GetMaxQueuePairs(), c.limited ? 1 : 0);
    }
}

TEST_F(FirmwareRecoveryModeTest, LatchOutlivesTheFirmwaresRecoveryState) {
    FirmwareAnswers product(adapter);
    SlotSwap<ProductGeneralQel> p(adapter->ProductGeneral, &product);
    FirmwareRecoveryMode* mode = adapter->FirmwareRecoveryMode;

    product.recovery = TRUE;
    EXPECT_TRUE(mode->IsFirmwareInRecoveryMode(TRUE)) << "initialisation takes the recovery bring-up";
    EXPECT_EQ(product.waits, 1) << "the wait is passed on";
    mode->LatchRecoveryMode();

    product.recovery = FALSE;  // the firmware leaves recovery mode
    const int asked = product.asked;
    EXPECT_TRUE(mode->IsRecoveryMode(FALSE));
    EXPECT_FALSE(mode->IsLatchedRecoveryMode(FALSE));
    EXPECT_FALSE(mode->IsFirmwareInRecoveryMode(FALSE));
    EXPECT_TRUE(mode->IsRecoveryModeLatched());
    // Four questions but three asks: IsRecoveryModeLatched reads the flag alone, while
    // IsRecoveryMode asks the firmware even though the latch already settles its answer.
    EXPECT_EQ(product.asked, asked + 3) << "nothing is cached";
    EXPECT_EQ(product.waits, 1);
}

}  // namespace
