// The mailbox-flood counters of a function with VFs: one per VF from the
// bring-up, gone with the hardware at halt.
#include <gtest/gtest.h>

#include "AdapterBench.h"
#include "HardwareLayer/qel_hw.h"

namespace {

class MailboxFloodCountersTest : public AdapterBench {};

TEST_F(MailboxFloodCountersTest, TheBringUpCountsEveryVfOfTheFunction) {
    Prepare();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    const qel_hw& hw = Object()->m_hw;
    ASSERT_EQ(hw.func_caps.num_vfs, 64u) << "the device's VFs per function";
    EXPECT_NE(hw.mbx_snapshot.counters, nullptr);
    EXPECT_EQ(hw.mbx_snapshot.counter_count, 64u);
    TakeDown();
}

}  // namespace
