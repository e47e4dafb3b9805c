// The hardware context: MAC type, the three resets with their register
// polls, the firmware mode, and qel_init_hw with the unwinding of each of
// its steps.
#include <cstring>
#include <string>

#include "HardwareLayer/qel_caps.h"
#include "HardwareLayer/qel_nvm.h"
#include "HwFixture.h"
#include "device/firmware/SchedulerCommands.h"

namespace hwtest {
namespace {

using device::FaultAction;
using device::fw::FirmwareOptions;

// Shared base of the hardware-context tests. SetUp has already built a one-function machine; a
// case that needs other firmware options or more functions calls Build again, which tears down the
// old contexts first. References taken from Hw(), Fn() or Fw() before such a Build are dangling
// after it.
class HwTest : public HwFixture {
protected:
    // The start value -999 shows a body that never ran as a failure, where 0 would pass for
    // success.
    template <class F>
    int Run(F&& f)
    {
        int ret = -999;
        OnThread([&] { ret = f(); });
        return ret;
    }
    // The count only grows while a machine is in use, so a single reading means little. Callers
    // take one before and one after a call, and the difference is the number of hardware-layer
    // allocations the call asked for.
    std::uint64_t PoolUses() { return machine.State<sim::FaultPlan>().Uses(kPoolSite); }
};

// The context is a bare local without a register view or OS record, so the type has to come from
// the PCI identity alone. The preset 99 tells a type that was written from one left alone: a
// foreign vendor is refused and leaves 99, while an unknown device of the right vendor succeeds
// with type 0. The VF device also gets type 0 and differs only in the VF query.
TEST_F(HwTest, MacTypeFromThePciIds)
{
    struct Case {
        std::uint16_t vendor;
        std::uint16_t device;
        int result;
        std::uint32_t macType;
        bool vf;
    };
    const Case cases[] = {
        {0x1234, QEL_DEV_ID_100G, QEL_ERR_DEVICE_NOT_SUPPORTED, 99, false},
        {QEL_VENDOR_ID, QEL_DEV_ID_100G, 0, 2, false},
        {QEL_VENDOR_ID, QEL_DEV_ID_25G, 0, 2, false},
        {QEL_VENDOR_ID, QEL_DEV_ID_10G, 0, 2, false},
        {QEL_VENDOR_ID, QEL_DEV_ID_1G, 0, 2, false},
        {QEL_VENDOR_ID, QEL_DEV_ID_100G_BACKPLANE, 0, 2, false},
        {QEL_VENDOR_ID, QEL_DEV_ID_25G_SFP, 0, 2, false},
        {QEL_VENDOR_ID, 0x0B00, 0, 0, false},
        {QEL_VENDOR_ID, QEL_DEV_ID_VF, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        qel_hw hw = {};
        hw.vendor_id = c.vendor;
        hw.device_id = c.device;
        hw.mac_type = 99;
        EXPECT_EQ(qel_set_mac_type(&hw), c.result);
        EXPECT_EQ(hw.mac_type, c.macType);
        EXPECT_EQ(qel_is_mac_type_2(&hw), c.macType == 2);
        EXPECT_FALSE(qel_is_mac_type_3(&hw));
        EXPECT_EQ(qel_is_vf_device(&hw), c.vf);
    }
}

// The mode bits can be set together, and the cases pin their precedence: debug before recovery
// before rollback. Bits 6 are 2 and 4, giving recovery; bits 7 add 1, giving debug. The options
// are changed on the attached firmware without a new Build, so the mode must be read from the
// device at every call.
TEST_F(HwTest, FirmwareMode)
{
    const std::pair<std::uint32_t, qel_fw_mode> cases[] = {
        {0, QEL_FW_MODE_NORMAL},   {1, QEL_FW_MODE_DEBUG},    {2, QEL_FW_MODE_RECOVERY},
        {4, QEL_FW_MODE_ROLLBACK}, {6, QEL_FW_MODE_RECOVERY}, {7, QEL_FW_MODE_DEBUG},
    };
    for (const auto& [bits, mode] : cases) {
        SCOPED_TRACE(bits);
        Fw().Options().modeBits = bits;
        qel_fw_mode got = QEL_FW_MODE_NORMAL;
        OnThread([&] { got = qel_get_fw_mode(&Hw()); });
        EXPECT_EQ(got, mode);
    }
}

TEST_F(HwTest, UnknownResetKindTouchesNothing)
{
    for (int kind : {0, 3, 5, 8}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(Run([&] { return qel_reset_hw(&Hw(), static_cast<qel_reset_kind>(kind)); }), QEL_ERR_PARAM);
    }
    // A reset is carried out over simulated time and a PF reset is counted when it completes.
    // Checking the counters at once would miss one that had been started, so a second is allowed
    // to pass.
    sim.RunFor(sim::kNsPerSec);
    EXPECT_EQ(Fw().Shared().coreResets + Fw().Shared().globalResets, 0u);
    EXPECT_EQ(Fw().State(0).pfResets, 0u);
}

// The two cases give the wait as 100 ms per poll: 10 polls make 1 s with no extra ones, and 10 + 8
// = 18 polls make 1.8 s. The upper bound leaves 50 ms, half a poll, so one poll too many fails the
// test.
TEST_F(HwTest, DeviceResetWaitIsBoundedByTheResetControlRegister)
{
    struct Case {
        std::uint8_t extraPolls;
        sim::VTime waited;
    };
    const Case cases[] = {{0, sim::kNsPerSec}, {8, 1800 * sim::kNsPerMs}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.extraPolls));
        FirmwareOptions o;
        o.resetExtraPolls = c.extraPolls;
        o.coreResetTime = 100 * sim::kNsPerSec;  // never ends within the wait
        Build(1, o);
        const sim::VTime start = sim::Now();
        EXPECT_EQ(Run([&] { return qel_reset_hw(&Hw(), QEL_RESET_CORE); }), QEL_ERR_RESET_FAILED);
        EXPECT_GE(sim::Now() - start, c.waited);
        EXPECT_LT(sim::Now() - start, c.waited + 50 * sim::kNsPerMs);
        // The core reset of 100 s is still running when the driver gives up. It is run to its end
        // before the next Build destroys the device.
        sim.RunFor(100 * sim::kNsPerSec);
    }
}

// After a reset the driver waits for the firmware parts its function needs. A missing RDMA part
// matters only to a function that has the RDMA capability; that function uses up its polls and
// fails.
TEST_F(HwTest, FirmwareLoadedBitsAfterAReset)
{
    struct Case {
        const char* name;
        bool rdmaCapability;
        bool rdmaLoads;
        int result;
    };
    const Case cases[] = {
        {"no RDMA capability, no RDMA firmware", false, false, 0},
        {"RDMA capability, RDMA firmware", true, true, 0},
        {"RDMA capability, no RDMA firmware", true, false, QEL_ERR_RESET_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FirmwareOptions o;
        o.rdma = c.rdmaLoads;
        Build(1, o);
        // Set after Build, because Build creates new contexts whose capabilities are zero.
        Hw().func_caps.common_cap.rdma = c.rdmaCapability;
        const sim::VTime start = sim::Now();
        EXPECT_EQ(Run([&] { return qel_reset_hw(&Hw(), QEL_RESET_GLOBAL); }), c.result);
        if (c.result != 0) {
            // The lower bound is 400 ms of reset plus 300 * 10 ms = 3 s of polling, 3.4 s in all.
            EXPECT_GE(sim::Now() - start, 400 * sim::kNsPerMs + 300 * 10 * sim::kNsPerMs);  // 300 reads, 10 ms apart
        } else {
            // The firmware loads 100 ms after the 400-ms reset, its RDMA part
            // 200 ms after that: only a function with RDMA waits for it.
            const sim::VTime rdmaLoaded = 700 * sim::kNsPerMs;
            if (c.rdmaCapability) {
                EXPECT_GE(sim::Now() - start, rdmaLoaded);
            } else {
                // Without RDMA the wait can end once the firmware is loaded, at about 500 ms, well
                // short of the 700 ms of the RDMA part.
                EXPECT_LT(sim::Now() - start, rdmaLoaded);
            }
        }
        // One reset in the failing case too: the reset itself went through, only the wait for the
        // firmware after it ran out.
        EXPECT_EQ(Fw().Shared().globalResets, 1u);
    }
}

// 3250 ms is just inside the polling time and 5 s is beyond it. A reset that outlasts the polls
// has not been counted by the firmware yet, and its bit is still set in the register when the
// driver returns.
TEST_F(HwTest, PfResetPollsItsBitFor3300Milliseconds)
{
    struct Case {
        sim::VTime resetTime;
        int result;
    };
    const Case cases[] = {
        {5 * sim::kNsPerMs, 0},
        {3250 * sim::kNsPerMs, 0},
        {5 * sim::kNsPerSec, QEL_ERR_RESET_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resetTime);
        FirmwareOptions o;
        o.pfResetTime = c.resetTime;
        Build(1, o);
        EXPECT_EQ(Run([&] { return qel_reset_hw(&Hw(), QEL_RESET_PF); }), c.result);
        EXPECT_EQ(Fw().State(0).pfResets, c.result == 0 ? 1u : 0u);
        EXPECT_EQ(Peek(QEL_PF_RESET_REG) & 1, c.result == 0 ? 0u : 1u);
        // Lets the 5-s reset of the last case finish before the device is replaced.
        sim.RunFor(5 * sim::kNsPerSec);
    }
}

// A PF reset requested during a device reset must not start its own: the device reset covers the
// function already. The driver waits for the reset and the firmware load to end and reports
// success.
TEST_F(HwTest, PfResetDefersToARunningDeviceReset)
{
    struct Case {
        const char* name;
        sim::VTime after;  // from the start of the core reset
    };
    // The core reset takes 300 ms, reloading the firmware 100 ms more.
    const Case cases[] = {{"while the core reset runs", 50 * sim::kNsPerMs},
                          {"while the firmware loads", 350 * sim::kNsPerMs}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build(2);
        // Written straight to the trigger register, so that nobody waits for the reset and
        // function 1 meets it halfway: at 50 ms the reset has 250 ms to go, at 350 ms it is over
        // but the firmware needs 50 ms more.
        OnThread([&] { qel_reg_write32(&Hw(0), QEL_DEV_RESET_TRIGGER_REG, 0x1); });
        sim.RunFor(c.after);
        EXPECT_EQ(Run([&] { return qel_pf_reset(&Hw(1)); }), 0);
        EXPECT_EQ(Fw().State(1).pfResets, 0u);  // the PF reset register was never written
        EXPECT_EQ(Fw().Shared().coreResets, 1u);
        // All bits are there on return, which shows that the call waited for the firmware and did
        // not merely skip the reset.
        EXPECT_EQ(Fw().Shared().loadedBits & QEL_FW_LOADED_MASK, QEL_FW_LOADED_MASK);
    }
}

// Function 0 asks for the reset, yet function 1 loses its queues and its address as well. Both are
// checked in the same way, then brought up again.
TEST_F(HwTest, CoreAndGlobalResetsReachEveryFunction)
{
    for (qel_reset_kind kind : {QEL_RESET_CORE, QEL_RESET_GLOBAL}) {
        SCOPED_TRACE(kind);
        Build(2);
        BringUp(0);
        BringUp(1);
        // A marker in the firmware's copy of the address. If it is gone afterwards, the reset
        // restored the state of a function that did not ask for it.
        Fw().State(1).lanAddress[5] = 0x77;  // written by the driver before the reset
        const sim::VTime start = sim::Now();
        EXPECT_EQ(Run([&] { return qel_reset_hw(&Hw(0), kind); }), 0);
        const sim::VTime resetTime = kind == QEL_RESET_CORE ? 300 * sim::kNsPerMs : 400 * sim::kNsPerMs;
        // The call returns only after the firmware load that follows the reset: 300 + 100 ms for a
        // core reset, 400 + 100 ms for a global one.
        EXPECT_GE(sim::Now() - start, resetTime + 100 * sim::kNsPerMs);
        EXPECT_EQ(Fw().Shared().coreResets, kind == QEL_RESET_CORE ? 1u : 0u);
        EXPECT_EQ(Fw().Shared().globalResets, kind == QEL_RESET_GLOBAL ? 1u : 0u);
        for (std::size_t f = 0; f < 2; ++f) {
            SCOPED_TRACE(f);
            bool alive = true;
            // The flag starts as true, so the expectation below holds only if the call really
            // reported a dead queue.
            OnThread([&] { alive = qel_ctrlq_sq_alive(&Hw(f), &Hw(f).adminq); });
            EXPECT_FALSE(alive);
            EXPECT_EQ(Peek(QEL_MBX_SQ_LEN, f), 0u);
            EXPECT_NE(Fw().State(f).lanAddress[5], 0x77);
            // The function's queues come up again.
            OnThread([&] { qel_ctrlq_destroy_all(&Hw(f)); });
            BringUp(f);
        }
    }
}

// Function 1 is used rather than 0, so that a function number which was never filled in shows up
// in pf_id, in the MAC address and in the per-function firmware state. The deinit at the end is
// followed by another in TearDown, and function 0 is torn down without having been initialized:
// qel_deinit_hw has to accept both.
TEST_F(HwTest, InitHwBringsTheLayerUpAndDeinitReleasesIt)
{
    FirmwareOptions o;
    o.modeBits = 4;  // rollback: the versions are traced
    Build(2, o);
    qel_hw& hw = Hw(1);
    hw.debug_mask = 1ull << QEL_DBG_INIT;
    // The flash versions are put in by hand and have to survive qel_init_hw up to the trace. The
    // NVM minor is printed in hexadecimal, 0x10 as "10", the option ROM as major.build.patch in
    // decimal.
    hw.flash.nvm.major = 4;
    hw.flash.nvm.minor = 0x10;
    hw.flash.nvm.etrack = 0x8000ABCD;
    hw.flash.orom.major = 1;
    hw.flash.orom.build = 3096;
    hw.flash.orom.patch = 2;
    EXPECT_EQ(Run([&] { return qel_init_hw(&hw); }), 0);
    EXPECT_EQ(hw.pf_id, 1);
    EXPECT_EQ(hw.mac_type, 2u);
    EXPECT_EQ(hw.intr_rl_granularity, 4);
    EXPECT_EQ(hw.veb_mode, 1);
    EXPECT_EQ(hw.fw_version.major, 4);
    EXPECT_EQ(hw.api_version.minor, 7);
    ASSERT_NE(hw.port_info, nullptr);
    EXPECT_EQ(hw.port_info->hw, &hw);
    const std::uint8_t mac[6] = {0x02, 0x4B, 0x56, 0x00, 0x10, 0x01};
    EXPECT_EQ(std::memcmp(hw.port_info->lan_addr, mac, 6), 0);
    EXPECT_EQ(std::memcmp(hw.port_info->perm_addr, mac, 6), 0);
    ASSERT_NE(hw.switch_info, nullptr);
    EXPECT_TRUE(qel_list_empty(&hw.switch_info->vsi_list_map_head));
    EXPECT_TRUE(qel_list_empty(&hw.vsi_group_list));
    for (const qel_block_tables& b : hw.blk) EXPECT_TRUE(b.is_list_init);
    EXPECT_EQ(hw.blk[QEL_BLK_B4].prof.count, 64u);
    EXPECT_EQ(Fw().State(1).pfResets, 1u);
    EXPECT_EQ(Fw().State(1).pfConfigClears, 1u);
    EXPECT_TRUE(Fw().State(1).pxeCleared);
    // Bringing up function 1 uses a PF reset, which must leave its neighbour alone.
    EXPECT_EQ(Fw().State(0).pfResets, 0u);
    EXPECT_EQ(TracesWith("firmware 4.20, NVM 4.10 0x8000abcd 1.3096.2").size(), 1u);

    OnThread([&] { qel_deinit_hw(&hw); });
    EXPECT_EQ(hw.port_info, nullptr);
    EXPECT_EQ(hw.switch_info, nullptr);
    for (const qel_block_tables& b : hw.blk) EXPECT_FALSE(b.is_list_init);
    EXPECT_EQ(hw.adminq.sq.count, 0);
    EXPECT_EQ(Peek(QEL_ADMIN_SQ_LEN, 1), 0u);
    EXPECT_EQ(LiveQelBlocks(), 0u);
    EXPECT_EQ(LiveSharedMemory(), 0u);
}

// Only code 3 selects a granularity of 8; the codes 0 to 2 all give 4.
TEST_F(HwTest, InterruptRateLimitGranularity)
{
    for (std::uint8_t code : {0, 1, 2, 3}) {
        SCOPED_TRACE(int(code));
        FirmwareOptions o;
        o.interruptGranularityCode = code;
        Build(1, o);
        EXPECT_EQ(Run([&] { return qel_init_hw(&Hw()); }), 0);
        EXPECT_EQ(Hw().intr_rl_granularity, code == 3 ? 8 : 4);
    }
}

// Measures how many allocations a good bring-up makes, then fails the steps one at a time and
// expects the context to end as after a deinit. Allocations are addressed by their distance from
// the last one, so a change in the order or number of allocations in qel_init_hw moves the
// positions in the table below.
TEST_F(HwTest, InitHwUnwindsEveryStepThatFails)
{
    // The hardware-layer allocations of a whole bring-up; its last ones are
    // the port record, the PHY capability buffer, the switch record, the
    // MAC-address buffer and the block tables (five blocks of eleven tables).
    EXPECT_EQ(Run([&] { return qel_init_hw(&Hw()); }), 0);
    OnThread([&] { qel_deinit_hw(&Hw()); });
    Build();
    const std::uint64_t before = PoolUses();
    EXPECT_EQ(Run([&] { return qel_init_hw(&Hw()); }), 0);
    const std::uint64_t total = PoolUses() - before;
    constexpr std::uint64_t kBlockTables = 5 * 11;
    // The positions are unsigned differences. With too small a total they would wrap to huge
    // numbers and the failure would never strike.
    ASSERT_GT(total, 4u + kBlockTables);
    // Between the port record and the PHY capability buffer: the scheduler
    // resources and tree of steps 15 and 16.
    std::uint64_t sched = 0;
    device::fw::FindSchedulerModel(Fw())->PortReset(0);  // the default tree again
    // The scheduler is released and set up again on the live context, so that the difference holds
    // the allocations of these two calls alone.
    OnThread([&] {
        qel_sched_cleanup(&Hw());
        const std::uint64_t from = PoolUses();
        EXPECT_EQ(qel_aq_query_sched_res(&Hw()), 0);
        EXPECT_EQ(qel_sched_init_port(Hw().port_info), 0);
        sched = PoolUses() - from;
    });
    // More than 3 keeps the position of the topology buffer below that of the last tree node, so
    // those two cases hit different allocations.
    ASSERT_GT(sched, 3u);
    Build();

    // arrange is run after Build, and its Hw() and Fw() are looked up at that moment. It therefore
    // acts on the new machine, not on the one that existed when the table was written.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int result;
        bool allocatesNothing;
    };
    // The opcode and status are captured by value because the returned function outlives this
    // call. Only the next command with that opcode is answered with the status.
    auto firmwareAnswers = [this](std::uint16_t opcode, std::uint32_t status) {
        return [=, this] {
            Faults().FailNext(device::faults::FirmwareOpcode(opcode), 1, FaultAction::WithStatus(status));
        };
    };
    // Here k counts from the start of the bring-up, beginning at 1, just as total was measured.
    auto nthAllocationFails = [this](std::uint64_t k) {
        return [=, this] { machine.State<sim::FaultPlan>().FailNth(kPoolSite, k); };
    };
    // Were total 100, the 55 block tables would be allocations 46 to 100, the MAC-address buffer
    // 45, the switch record 44, the PHY capability buffer 43 and the last tree node 42. Both
    // failures of the scheduler resource query come back as QEL_ERR_CFG, even the lack of memory,
    // where the other steps keep their own error.
    const Case cases[] = {
        {"1 PCI vendor", [this] { Hw().vendor_id = 0x1234; }, QEL_ERR_DEVICE_NOT_SUPPORTED, true},
        {"3 PF reset", [this] { Fw().Options().pfResetTime = 10 * sim::kNsPerSec; }, QEL_ERR_RESET_FAILED,
         true},
        {"5 control queues", firmwareAnswers(QEL_AQC_GET_VER, 5), QEL_ERR_AQ_ERROR, false},
        {"5 control-queue memory", nthAllocationFails(3), QEL_ERR_NO_MEMORY, false},
        {"7 NVM read", firmwareAnswers(QEL_AQC_NVM_READ, 5), QEL_ERR_AQ_ERROR, false},
        {"7 NVM resource", firmwareAnswers(QEL_AQC_REQ_RES, 5), QEL_ERR_AQ_ERROR, false},
        {"9 clear PF configuration", firmwareAnswers(QEL_AQC_CLEAR_PF_CFG, 1), QEL_ERR_AQ_ERROR, false},
        {"11 device capabilities", firmwareAnswers(QEL_AQC_LIST_DEV_CAPS, 5), QEL_ERR_AQ_ERROR, false},
        {"11 function capabilities", firmwareAnswers(QEL_AQC_LIST_FUNC_CAPS, 5), QEL_ERR_AQ_ERROR, false},
        {"12 port record", nthAllocationFails(total - kBlockTables - 4 - sched), QEL_ERR_NO_MEMORY, false},
        {"15 scheduler resources", firmwareAnswers(QEL_AQC_QUERY_SCHED_RES, 5), QEL_ERR_CFG, false},
        {"15 scheduler resource buffer", nthAllocationFails(total - kBlockTables - 3 - sched), QEL_ERR_CFG, false},
        {"16 default topology", firmwareAnswers(QEL_AQC_GET_DFLT_TOPO, 5), QEL_ERR_AQ_ERROR, false},
        {"16 element query", firmwareAnswers(QEL_AQC_GET_SCHED_ELEMS, 5), QEL_ERR_AQ_ERROR, false},
        {"16 topology buffer", nthAllocationFails(total - kBlockTables - 1 - sched), QEL_ERR_NO_MEMORY, false},
        {"16 last tree node", nthAllocationFails(total - kBlockTables - 3), QEL_ERR_NO_MEMORY, false},
        {"19 no entry layer",
         [this] { device::fw::InstallSchedulerCommands(Fw()).Options().entryLayer = 0; }, QEL_ERR_CFG, false},
        {"17 PHY capability buffer", nthAllocationFails(total - kBlockTables - 2), QEL_ERR_NO_MEMORY, false},
        {"18 link status", firmwareAnswers(0x0607, 5), QEL_ERR_AQ_ERROR, false},
        {"22 switch record", nthAllocationFails(total - kBlockTables - 1), QEL_ERR_NO_MEMORY, false},
        {"23 MAC-address buffer", nthAllocationFails(total - kBlockTables), QEL_ERR_NO_MEMORY, false},
        {"25 first block table", nthAllocationFails(total - kBlockTables + 1), QEL_ERR_NO_MEMORY, false},
        {"25 last block table", nthAllocationFails(total), QEL_ERR_NO_MEMORY, false},
        {"23 MAC addresses", firmwareAnswers(QEL_AQC_MAC_READ, 5), QEL_ERR_AQ_ERROR, false},
        {"24 MAC configuration", firmwareAnswers(0x0603, 14), QEL_ERR_AQ_ERROR, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build();
        c.arrange();
        const std::uint64_t uses = PoolUses();
        EXPECT_EQ(Run([&] { return qel_init_hw(&Hw()); }), c.result);
        // A position that was not reached would stay armed and strike an allocation of a later
        // case.
        machine.State<sim::FaultPlan>().Clear(kPoolSite);
        // Checked both ways: the vendor check and the PF reset come before the first allocation,
        // and every other case must have allocated something before it failed.
        EXPECT_EQ(PoolUses() == uses, c.allocatesNothing);
        // The two early failures leave the counter at 0, one because the reset was never
        // requested, the other because it is still running. Every later step fails after exactly
        // one completed reset.
        EXPECT_EQ(Fw().State(0).pfResets, c.result == QEL_ERR_DEVICE_NOT_SUPPORTED || c.result == QEL_ERR_RESET_FAILED
                                              ? 0u
                                              : 1u);
        EXPECT_EQ(Hw().port_info, nullptr);
        EXPECT_EQ(Hw().switch_info, nullptr);
        for (const qel_block_tables& b : Hw().blk) EXPECT_FALSE(b.is_list_init);
        EXPECT_EQ(Hw().adminq.sq.count, 0);
        EXPECT_EQ(Hw().mailboxq.sq.count, 0);
        EXPECT_EQ(Peek(QEL_ADMIN_SQ_LEN), 0u);
        EXPECT_EQ(Peek(QEL_MBX_SQ_LEN), 0u);
        EXPECT_EQ(LiveQelBlocks(), 0u);
        EXPECT_EQ(LiveSharedMemory(), 0u);
        // Longer than the 10-s PF reset of case 3, which would otherwise still be pending at the
        // next Build.
        sim.RunFor(11 * sim::kNsPerSec);
    }
}

}  // namespace
}  // namespace hwtest
