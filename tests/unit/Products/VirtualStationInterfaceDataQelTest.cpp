// The product's VSI on an adapter whose hardware context runs against the
// device and firmware models: the VSI context by kind (worked out byte by
// byte from the context layout), the TC map words, add, update and free in
// the model's switch with the free-VSI count, the VF queue tables and
// vector registers, the VSI reset, the stops while the adapter resets, the
// queue count and the per-VSI statistics.
#include "VsiQelFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "AdapterStateMachine.h"
#include "HardwareLayer/qel_hw.h"
#include "HardwareLayer/qel_switch.h"
#include "Message.h"
#include "Products/SingleRootIoVirtualizationQel.h"
#include "Products/VirtualStationInterfaceDataQel.h"
#include "Products/VirtualStationInterfaceManagementQel.h"
#include "QueuePairMgmt.h"
#include "ReceiveData.h"
#include "Transmit.h"
#include "TxQ.h"
#include "VirtualStationInterfaceQueues.h"
#include "VsiTrafficClassMap.h"
#include "device/Device.h"
#include "device/faults/DeviceFaults.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/SwitchCommands.h"
#include "device/registers/VsiRegisters.h"
#include "sim/Memory.h"
#include "tests/unit/Framework/AdapterTestSupport.h"

namespace {

using namespace vsiqel;

// ---------------------------------------------------------------- the context

TEST_F(VsiQelTest, TheMainVsiAddsWithAContiguousMapAndThePfLookupTable)
{
    VirtualStationInterfaceDataQel* vsi = Enable(VsiType::Main, 4);
    ASSERT_NE(vsi, nullptr);
    ASSERT_EQ(vsi->GetIndex(), 0);
    // Byte 30 of the context is expected to hold this device queue index: a contiguous map is
    // described by its first queue and a count, not by one entry per queue.
    const USHORT first = static_cast<USHORT>(vsi->GetQueues()->GetFirstRxQueue()->m_hwQueueIndex);
    vsi->SetVlanPruning(TRUE);  // VM queues off
    const qel_vsi_ctx ctx = Context(vsi, TRUE);
    EXPECT_EQ(ctx.vsi_type, 2);
    EXPECT_EQ(ctx.number_from_pool, 1);
    Properties p;
    p[0] = 0xF5;  // switch, VLAN, both user-priority tables, queue map, queue options
    p[3] = 0xA0;  // source pruning and loopback (the switch is a VEB)
    p[4] = 0x11;  // LAN enable and receive VLAN pruning
    p[12] = 0x03;
    UpTables(p);
    Word(p, 30, first);
    Word(p, 32, 4);
    // The word holds the queue offset in its low 11 bits and the exponent of the queue count above
    // them: 4 queues are 2^2, so 2 << 11 = 0x1000, with offset 0 adding nothing.
    Word(p, 62, 0 + (2 << 11));  // class 0: 4 queues from offset 0
    // Set in the main VSI's expectation and left alone in the VPort and VF ones, which is where
    // the choice of lookup table shows.
    p[78] = 2;
    ExpectProperties(ctx, p);
    // With VM queues the main VSI does not prune: the security section is
    // sent with transmit pruning off.
    vsi->SetVlanPruning(FALSE);
    // The same expectation is reused and changed in two bytes: 0xF5 gains the security bit 0x02,
    // and 0x11 loses the receive pruning bit 0x01. The rest of the context must not move when
    // pruning is switched.
    p[0] = 0xF7;
    p[4] = 0x10;
    ExpectProperties(Context(vsi, TRUE), p);
}

TEST_F(VsiQelTest, AVPortAddsWithAScatteredMapAndItsOwnLookupTable)
{
    // The main VSI is enabled first so that it takes its pairs before the VPort does. The last
    // check, a device queue number other than 0, depends on this order.
    ASSERT_NE(Enable(VsiType::Main, 4), nullptr);
    VirtualStationInterfaceDataQel* vsi = Enable(VsiType::VPort, 2);
    ASSERT_NE(vsi, nullptr);
    ASSERT_EQ(vsi->GetQueues()->GetNumQueuePairs(), 2);
    const qel_vsi_ctx ctx = Context(vsi, TRUE);
    EXPECT_EQ(ctx.vsi_type, 1);
    Properties p;
    p[0] = 0xF5;
    p[3] = 0xA0;
    p[4] = 0x11;
    p[12] = 0x03;
    UpTables(p);
    // A VPort's queues are listed one by one, so the expected map is built from the VSI itself
    // instead of from a first index and a count.
    ScatteredMap(p, vsi);
    // Two pairs are 2^1, so the exponent 1 goes above the 11 offset bits and gives 0x0800.
    Word(p, 62, 1 << 11);
    ExpectProperties(ctx, p);
    EXPECT_NE(vsi->GetQueues()->GetDeviceQueueNumber(0), 0u) << "the pairs lie beyond the main VSI's";
}

TEST_F(VsiQelTest, AVfContextByPortVlanAndMonitorMode)
{
    // The context carries an absolute VF number, which is this base plus the VF's own id: 64 + 5 =
    // 69 below.
    adapter->m_hw.func_caps.vf_base_id = 64;
    struct Case {
        const char* name;
        USHORT portVlan;
        BOOLEAN monitor;
        std::uint8_t vlanFlags;
    } cases[] = {
        {"port VLAN 100", 100, FALSE, 0x15},
        {"no port VLAN", 0, FALSE, 0x03},
        {"monitor mode", 0, TRUE, 0x1B},
    };
    ASSERT_NE(Enable(VsiType::Main, 4), nullptr);
    VirtualStationInterfaceDataQel* vsi = Enable(VsiType::Vf, 2);
    ASSERT_NE(vsi, nullptr);
    ASSERT_EQ(vsi->GetQueues()->GetNumQueuePairs(), 2);
    vsi->SetVfId(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One VSI serves all three cases, so its port VLAN is cleared first. Otherwise the VLAN
        // 100 of the first case would still be in the context of the second.
        vsi->SetVfPortVlan(0, TRUE);
        if (c.portVlan != 0) {
            ASSERT_TRUE(vsi->SetVfPortVlan(c.portVlan, FALSE));
        }
        // Set in each case, also to FALSE, so that the VLAN flags depend on the row alone. Monitor
        // mode adds 0x18 to the plain 0x03, which gives 0x1B.
        vsi->SetMonitorMode(c.monitor);
        const qel_vsi_ctx ctx = Context(vsi, TRUE);
        EXPECT_EQ(ctx.vsi_type, 0);
        EXPECT_EQ(ctx.vf_number, 69) << "the absolute VF number";
        Properties p;
        // Bit 0x02 is set in all three cases, unlike for the VPort: a VF's context carries the
        // security section and its byte 6 even without a port VLAN.
        p[0] = 0xF7;  // and security
        p[3] = 0xA0;
        p[4] = 0x11;
        p[6] = 0x14;  // transmit VLAN pruning, MAC anti-spoofing
        p[12] = c.vlanFlags;
        // Bytes 8 and 9 hold the port VLAN, and stay 0 in the two cases that have none.
        Word(p, 8, c.portVlan);
        UpTables(p);
        ScatteredMap(p, vsi);
        Word(p, 62, 1 << 11);
        ExpectProperties(ctx, p);
    }
}

TEST_F(VsiQelTest, WithoutAVebTheSwitchFlagsLeaveLoopbackOut)
{
    adapter->m_hw.veb_mode = 0;
    VirtualStationInterfaceDataQel* vsi = Enable(VsiType::Main, 1);
    ASSERT_NE(vsi, nullptr);
    // 0x80 is source pruning alone. The loopback bit 0x20 joins it once veb_mode is set, which
    // makes 0xA0.
    EXPECT_EQ(Context(vsi, TRUE).properties[3], 0x80);
    adapter->m_hw.veb_mode = 1;
    // The VSI is not enabled again in between: building a context reads veb_mode afresh, so a
    // change of the switch mode shows in the next context.
    EXPECT_EQ(Context(vsi, TRUE).properties[3], 0xA0);
    // A VSI takes the switch's setting whatever it is asked.
    OnThread([&] { vsi->SetAllowLoopback(FALSE); });
    // The setter was asked for FALSE but veb_mode is 1, so the answer is TRUE. The second call
    // below shows the reverse, asking for TRUE with veb_mode 0.
    EXPECT_TRUE(vsi->IsLoopbackAllowed());
    adapter->m_hw.veb_mode = 0;
    OnThread([&] { vsi->SetAllowLoopback(TRUE); });
    EXPECT_FALSE(vsi->IsLoopbackAllowed());
}

TEST_F(VsiQelTest, AnUpdateNamesTheVsiAndLeavesOutTheSectionsNeverSent)
{
    ASSERT_NE(Enable(VsiType::Main, 4), nullptr);
    VirtualStationInterfaceDataQel* vsi = Enable(VsiType::VPort, 2);
    ASSERT_NE(vsi, nullptr);
    // Not added yet: no switch section, no queue map or options.
    const qel_vsi_ctx ctx = Context(vsi, FALSE);
    // An update addresses an existing VSI by its hardware number, while an add asks for one from
    // the pool. Hence number_from_pool is 0 here and 1 in the add contexts above.
    EXPECT_EQ(ctx.vsi_number, vsi->GetHwNumber());
    EXPECT_EQ(ctx.vsi_type, 0);
    EXPECT_EQ(ctx.number_from_pool, 0);
    Properties p;
    p[0] = 0x05;  // VLAN, and the switch bit of the pruning flags
    p[4] = 0x01;
    p[12] = 0x03;
    // The map bytes are filled in although the section byte 0x05 has neither 0x40 nor 0x80 set.
    // The bytes are therefore compared, but the context does not declare them valid.
    ScatteredMap(p, vsi);
    Word(p, 62, 1 << 11);
    ExpectProperties(ctx, p);
    // Once added, every update carries the sections.
    ASSERT_EQ(Do([&] { return vsi->AddToHardware(); }), STATUS_SUCCESS);
    const qel_vsi_ctx after = Context(vsi, FALSE);
    // 0xC5 is the earlier 0x05 plus 0xC0 for the queue map and queue options. Against the 0xF5 of
    // an add it lacks 0x30, the two user-priority tables, which an update leaves out.
    EXPECT_EQ(after.properties[0], 0xC5);
    // The switch flags were absent from the context before the add and are filled in now, as is
    // the 0x10 in byte 4.
    EXPECT_EQ(after.properties[3], 0xA0);
    EXPECT_EQ(after.properties[4], 0x11);
}

// The count is rounded down to a power of two and its exponent stored: 6 queues at offset 4 count
// as 4, giving 4 + (2 << 11), and 255 count as 128, giving 7 << 11. A count of 0 gives 0 without a
// logarithm being taken. Offset 0x7FF fills the 11 offset bits completely, so it shows that the
// exponent starts right above them.
TEST(VsiTcMapWord, TheClassUsesTheLargestPowerOfTwoOfItsQueues)
{
    struct Case {
        USHORT offset, count, word;
    } cases[] = {
        {8, 4, 8 + (2 << 11)}, {0, 1, 0},           {0, 0, 0},          {4, 6, 4 + (2 << 11)},
        {0, 3, 1 << 11},       {16, 8, 16 + (3 << 11)}, {0, 2, 1 << 11}, {0, 255, 7 << 11},
        {0x7FF, 16, 0x7FF + (4 << 11)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VirtualStationInterfaceDataQel::TcMapWord(c.offset, c.count), c.word)
            << c.count << " queues at " << c.offset;
    }
}

// ---------------------------------------------------------------- against the firmware model

TEST_F(VsiQelTest, TheMainVsiIsAddedUpdatedAndFreedInTheModelsSwitch)
{
    VirtualStationInterfaceDataQel* vsi = Enable(VsiType::Main, 4);
    ASSERT_NE(vsi, nullptr);
    EXPECT_EQ(vsi->GetHwNumber(), 769) << "invalid until added";
    ASSERT_EQ(Do([&] { return vsi->AddToHardware(); }), STATUS_SUCCESS);
    // The hardware number is read again after the add, because that is when the VSI receives a
    // valid one. The lookup would find nothing under the earlier 769.
    const device::fw::SwitchVsi* inSwitch = model->Vsi(vsi->GetHwNumber());
    ASSERT_NE(inSwitch, nullptr);
    EXPECT_EQ(inSwitch->type, 2);
    const auto& props = inSwitch->properties;
    EXPECT_EQ(qel_get_le16(&props[30]), vsi->GetQueues()->GetFirstRxQueue()->m_hwQueueIndex);
    EXPECT_EQ(qel_get_le16(&props[32]), 4);
    EXPECT_EQ(qel_get_le16(&props[62]), 2 << 11);
    EXPECT_EQ(props[78], 2);
    // One VSI of the 768 that the model has free when its switch is empty is now in use. The count
    // returns to 768 after the removal below.
    EXPECT_EQ(adapter->VsiMgmt->GetNumFreeVsis(), 767);

    vsi->SetMonitorMode(TRUE);
    // SetMonitorMode changes the driver's object; the switch keeps the old flags until this update
    // is sent. The check therefore reads byte 12 from the model and not from the VSI.
    ASSERT_EQ(Do([&] { return vsi->UpdateInHardware(); }), STATUS_SUCCESS);
    EXPECT_EQ(model->Vsi(vsi->GetHwNumber())->properties[12], 0x1B);

    ASSERT_EQ(Do([&] { return vsi->RemoveFromHardware(); }), STATUS_SUCCESS);
    EXPECT_TRUE(model->Vsis().empty());
    EXPECT_EQ(adapter->VsiMgmt->GetNumFreeVsis(), 768) << "from the free command's answer";
}

TEST_F(VsiQelTest, FirmwareRefusalsAreFailuresAndAFailedAddStillTakesTheBaseline)
{
    VirtualStationInterfaceDataQel* vsi = Enable(VsiType::Main, 1);
    ASSERT_NE(vsi, nullptr);
    // The fault is used up by one command, so the add fails here and the same call succeeds a few
    // lines later.
    device::DeviceFaults::Of(machine).FailNext(device::faults::FirmwareOpcode(0x0210));
    ASSERT_EQ(Do([&] { return vsi->AddToHardware(); }), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(model->Vsis().empty());
    // The add failed, yet the statistics header is already filled in. Callers can therefore read
    // the statistics of a VSI that never reached the switch.
    EXPECT_EQ(vsi->GetStatistics().Header.Size, 152) << "the baseline was taken";
    EXPECT_EQ(vsi->GetStatistics().SupportedStatistics, 0x83DFu);

    ASSERT_EQ(Do([&] { return vsi->AddToHardware(); }), STATUS_SUCCESS);
    ExpectFailedChecks();
    // Each refusal is armed right before the one call it is meant for: 0x0211 is the update,
    // 0x0212 the query of the free count and 0x0213 the free.
    device::DeviceFaults::Of(machine).FailNext(device::faults::FirmwareOpcode(0x0211));
    EXPECT_EQ(Do([&] { return vsi->UpdateInHardware(); }), STATUS_UNSUCCESSFUL);
    device::DeviceFaults::Of(machine).FailNext(device::faults::FirmwareOpcode(0x0212));
    EXPECT_EQ(Do([&] { return vsi->UpdateFreeVsiCount(); }), STATUS_UNSUCCESSFUL);
    device::DeviceFaults::Of(machine).FailNext(device::faults::FirmwareOpcode(0x0213));
    EXPECT_EQ(Do([&] { return vsi->RemoveFromHardware(); }), STATUS_UNSUCCESSFUL);
    // A refused free leaves the VSI in the switch, and the driver must keep enough state to try
    // again: the next removal sends the command anew and succeeds.
    EXPECT_EQ(model->Vsis().size(), 1u);
    EXPECT_EQ(Do([&] { return vsi->RemoveFromHardware(); }), STATUS_SUCCESS);
}

// ---------------------------------------------------------------- VF maps

TEST_F(VsiQelTest, AVfGetsAVectorRunOfItsPairsPlusOneAndAtLeastFive)
{
    // Three different bases are set so that a mix-up shows in the registers: 64 for absolute VF
    // numbers, 100 for the PF's device vectors, and PF number 2 in the owner words.
    adapter->m_hw.func_caps.vf_base_id = 64;
    adapter->m_hw.func_caps.common_cap.msix_first = 100;
    adapter->m_hw.pf_id = 2;
    TestSriov sriov(adapter);
    // Declared after sriov and so destroyed before it: the swap is undone while the object it put
    // into the adapter still exists.
    SlotSwap<SingleRootIoVirtualization> swap(adapter->SrIov, &sriov);
    ASSERT_NE(Enable(VsiType::Main, 1), nullptr);
    struct Case {
        USHORT pairs;
        ULONG vectors;
        ULONG vf;
    } cases[] = {{3, 5, 3}, {8, 9, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pairs) + " pairs");
        VirtualStationInterfaceDataQel* vsi = Enable(VsiType::Vf, c.pairs);
        ASSERT_NE(vsi, nullptr);
        ASSERT_EQ(vsi->GetQueues()->GetNumQueuePairs(), c.pairs);
        // The list of requests grows over the whole test, so it is emptied before the call in
        // order to compare it with exactly one request.
        sriov.map.asked.clear();
        OnThread([&] { vsi->AssignVfVectors(c.vf); });
        ASSERT_EQ(sriov.map.asked, std::vector<ULONG>{c.vectors});
        // first = run start 10 + first VF vector 64 + the PF's first device vector 100
        const std::uint32_t first = 174, last = 174 + c.vectors - 1;
        // The first vector sits in the low bits, the last from bit 12 and the valid mark in bit
        // 31. For 3 pairs the run is 174 to 178, which gives 0x800B20AE.
        const std::uint32_t run = first + (last << 12) + 0x80000000u;
        EXPECT_EQ(Peek(vsiregs::kVfVectorRunA + 4 * c.vf), run);
        EXPECT_EQ(Peek(vsiregs::kVfVectorRunB + 4 * c.vf), run);
        // The owner registers are indexed without the 100 of the device vectors, so the run starts
        // at 10 + 64 = 74. The owner word combines the absolute VF number with the PF number from
        // bit 12: VF 3 gives 67 + 0x2000 = 0x2043.
        for (std::uint32_t v = 74; v < 74 + c.vectors; ++v)
            EXPECT_EQ(Peek(vsiregs::kVectorOwner + 4 * v), (64 + c.vf) | (2u << 12)) << "vector " << v;
        // The vector right after the run must still belong to the PF, which catches a loop that
        // goes one too far.
        EXPECT_EQ(Peek(vsiregs::kVectorOwner + 4 * (74 + c.vectors)), vsiregs::kVectorOwnerPf);
        // This register is indexed by the absolute VF number, 67 for VF 3, whereas the two run
        // registers above take the VF's own number 3.
        EXPECT_EQ(Peek(vsiregs::kVfVectorEnable + 4 * (64 + c.vf)), 0x40000000u);
    }
}

TEST_F(VsiQelTest, NoVectorRunLogsTheShortageAndLeavesTheRegisters)
{
    adapter->m_hw.func_caps.num_vfs = 8;
    TestSriov sriov(adapter);
    // Four vectors are one fewer than the minimum of five that a VF with 2 pairs asks for, so no
    // run can be given.
    sriov.map.available = 4;
    SlotSwap<SingleRootIoVirtualization> swap(adapter->SrIov, &sriov);
    ASSERT_NE(Enable(VsiType::Main, 1), nullptr);
    VirtualStationInterfaceDataQel* vsi = Enable(VsiType::Vf, 2);
    ASSERT_NE(vsi, nullptr);
    // Enabling the VSIs may log events of its own, so the test counts from here and expects
    // exactly one more.
    const std::size_t before = EventIds().size();
    OnThread([&] { vsi->AssignVfVectors(1); });
    const std::vector<ULONG> ids = EventIds();
    ASSERT_EQ(ids.size(), before + 1);
    EXPECT_EQ(ids.back(), 0xA0040073u);
    const sim::EventLogRecord& record = machine.State<sim::Sinks>().EventLog().back();
    // The insertion strings follow the fixed part of the packet as UTF-16 text, each ended by a
    // null. The byte length is therefore halved, and the view keeps the nulls that separate "5"
    // from "8".
    std::u16string strings(reinterpret_cast<const char16_t*>(record.packet.data() + Message::kStringOffset),
                           (record.packet.size() - Message::kStringOffset) / 2);
    EXPECT_NE(strings.find(u"4"), std::u16string::npos);
    EXPECT_NE(strings.find(std::u16string(u"5") + u'\0' + u"8"), std::u16string::npos) << "5 per VF for 8 VFs";
    EXPECT_EQ(Peek(vsiregs::kVfVectorRunA + 4), 0u);
    EXPECT_EQ(Peek(vsiregs::kVfVectorEnable + 4), 0u);
}

// A VF VSI whose lists hold `pairs` pairs of the adapter, laid out by hand.
void LayOut(AdapterContext* adapter, VirtualStationInterfaceData* vsi, ULONG firstPair, ULONG pairs)
{
    // Receive and transmit queues form two parallel lists linked through m_nextInVsi. The last
    // pair gets a null link, which ends the walk, and m_numQueuePairs has to agree with the length
    // of the lists.
    VirtualStationInterfaceQueues* queues = vsi->GetQueues();
    QueuePairMgmt* qpm = adapter->QueuePairMgmt;
    queues->m_firstRxQueue = qpm->GetRxQueue(firstPair);
    queues->m_firstTxQueue = qpm->GetTxQueue(firstPair);
    for (ULONG i = firstPair; i < firstPair + pairs; ++i) {
        qpm->GetRxQueue(i)->m_nextInVsi = i + 1 < firstPair + pairs ? qpm->GetRxQueue(i + 1) : nullptr;
        qpm->GetTxQueue(i)->m_nextInVsi = i + 1 < firstPair + pairs ? qpm->GetTxQueue(i + 1) : nullptr;
    }
    queues->m_numQueuePairs = static_cast<USHORT>(pairs);
}

void Unlink(AdapterContext* adapter, VirtualStationInterfaceData* vsi, ULONG firstPair, ULONG pairs)
{
    // With a count of 0 this loop does nothing and only the VSI's heads and count are cleared. The
    // tests use that to detach the pairs from Enable before laying out others.
    for (ULONG i = firstPair; i < firstPair + pairs; ++i) {
        adapter->QueuePairMgmt->GetRxQueue(i)->m_nextInVsi = nullptr;
        adapter->QueuePairMgmt->GetTxQueue(i)->m_nextInVsi = nullptr;
    }
    vsi->GetQueues()->m_firstRxQueue = nullptr;
    vsi->GetQueues()->m_firstTxQueue = nullptr;
    vsi->GetQueues()->m_numQueuePairs = 0;
}

TEST_F(VsiQelTest, TheVfQueueTablesTakeAtMostSixteenPairsAndAreClearedOnRemoval)
{
    TestSriov sriov(adapter);
    SlotSwap<SingleRootIoVirtualization> swap(adapter->SrIov, &sriov);
    ASSERT_NE(Enable(VsiType::Main, 1), nullptr);
    VirtualStationInterfaceDataQel* vsi = Enable(VsiType::Vf, 1);
    ASSERT_NE(vsi, nullptr);
    const ULONG vf = 2;
    vsi->SetVfId(vf);
    // 20 pairs, 100 to 119: the tables' 16 slots per VF are all there is.
    const std::size_t unmapped = nic->Function(0).Registers().UnmappedAccesses().size();
    // Drops the one pair that Enable gave the VSI, so that the lists laid out next are all it has.
    Unlink(adapter, vsi, 0, 0);
    LayOut(adapter, vsi, 100, 20);
    OnThread([&] { vsi->MapVfQueueTable(vf); });
    EXPECT_EQ(Peek(vsiregs::kVfTableValidA + 4 * vf), 1u);
    EXPECT_EQ(Peek(vsiregs::kVfTableValidB + 4 * vf), 1u);
    // A slot is 0x800 bytes from the next and holds one 4-byte entry per VF, so slot 15 of VF 2
    // lies at 0x7800 + 8. Pairs 116 to 119 have no slot.
    for (std::uint32_t q = 0; q < 16; ++q) {
        EXPECT_EQ(Peek(vsiregs::kVfRxQueueTable + 0x800 * q + 4 * vf), 100 + q) << q;
        EXPECT_EQ(Peek(vsiregs::kVfTxQueueTable + 0x800 * q + 4 * vf), 100 + q) << q;
    }
    // Slot 16 of the receive table would be 0x1C8000 + 4 vf, slot 99 of
    // the transmit table a VSI reset trigger.
    EXPECT_EQ(nic->Function(0).Registers().UnmappedAccesses().size(), unmapped);
    EXPECT_EQ(Registers().ResetsStarted(0), 0u);

    // The VSI has to be in the switch for the removal to run its full course, so it is added with
    // the same 20 pairs still attached.
    ASSERT_EQ(Do([&] { return vsi->AddToHardware(); }), STATUS_SUCCESS);
    ASSERT_EQ(Do([&] { return vsi->RemoveFromHardware(); }), STATUS_SUCCESS);
    EXPECT_EQ(Peek(vsiregs::kVfTableValidA + 4 * vf), 0u);
    for (std::uint32_t q = 0; q < 16; ++q)
        EXPECT_EQ(Peek(vsiregs::kVfRxQueueTable + 0x800 * q + 4 * vf), 0x7FFu) << q;
    // The run register loses its valid mark together with the range, so the whole word reads 0.
    EXPECT_EQ(Peek(vsiregs::kVfVectorRunA + 4 * vf), 0u);
    EXPECT_EQ(sriov.configured, std::vector<ULONG>{vf});
    // The add gave back whatever the VSI still owned before it took its
    // run, the removal gave the run back.
    EXPECT_EQ(sriov.map.released.size(), 2u);
    // The vectors the VF had went back to the PF.
    for (std::uint32_t v = 74; v < 79; ++v) EXPECT_EQ(Peek(vsiregs::kVectorOwner + 4 * v) & 0x100FF, 0x10000u) << v;
    // Clearing must respect the 16 slots as mapping does: with 20 pairs still in the lists, the
    // removal touched no register outside the tables either.
    EXPECT_EQ(nic->Function(0).Registers().UnmappedAccesses().size(), unmapped);
    Unlink(adapter, vsi, 100, 20);
}

// ---------------------------------------------------------------- resets

class RecordingTransmit : public Transmit {
public:
    // Stands in for the adapter's transmit object and notes, for each stop, which queue it was and
    // how that queue was marked at that moment. The mark has to be captured here because it is
    // gone again once the reset returns.
    explicit RecordingTransmit(AdapterContext* adapter) : Transmit(adapter) {}
    void StopQueue(TxQ* queue) override
    {
        stopped.push_back(queue->m_queueIndex);
        // 0xFFFF stands for a queue that was stopped without the reset mark, so it cannot be
        // confused with the hardware number the test expects.
        marked.push_back(queue->m_stoppedForVsiReset ? queue->m_vsiResetHwNumber : 0xFFFF);
        queue->m_queueState = QueueState::Stopped;
    }
    std::vector<ULONG> stopped, marked;
};

TEST_F(VsiQelTest, AVsiResetStopsEveryRunningTransmitQueueAndWaitsForTheDevice)
{
    RecordingTransmit transmit(adapter);
    SlotSwap<Transmit> swap(adapter->Transmit, &transmit);
    ASSERT_NE(Enable(VsiType::Main, 1), nullptr);
    VirtualStationInterfaceDataQel* vsi = Enable(VsiType::VPort, 1);
    ASSERT_NE(vsi, nullptr);
    ASSERT_EQ(Do([&] { return vsi->AddToHardware(); }), STATUS_SUCCESS);
    Unlink(adapter, vsi, 0, 0);
    LayOut(adapter, vsi, 40, 3);
    QueuePairMgmt* qpm = adapter->QueuePairMgmt;
    // Running, stopped, running: the queue after the gap stops too.
    const ULONG states[3] = {QueueState::Running, QueueState::Stopped, QueueState::Running};
    // The queues are borrowed from the adapter, so their state is remembered and put back at the
    // end, before they are unlinked. Pair 40's state serves for all three.
    const ULONG original = qpm->GetTxQueue(40)->m_queueState;
    for (ULONG i = 0; i < 3; ++i) qpm->GetTxQueue(40 + i)->m_queueState = states[i];
    const USHORT hw = vsi->GetHwNumber();
    ASSERT_EQ(Do([&] { return vsi->ResetVsi(); }), STATUS_SUCCESS);
    // Queue 41 was already stopped and is skipped. A walk that ended at the first queue not
    // running would miss 42.
    EXPECT_EQ(transmit.stopped, (std::vector<ULONG>{40, 42}));
    EXPECT_EQ(transmit.marked, (std::vector<ULONG>{hw, hw}));
    EXPECT_FALSE(qpm->GetTxQueue(40)->m_stoppedForVsiReset) << "unmarked after the stop";
    EXPECT_EQ(Registers().ResetsStarted(hw), 1u);
    // The trigger stays set after a completed reset. Clearing it is a separate step that the
    // caller takes with ClearVsiResetTrigger.
    EXPECT_EQ(Peek(vsiregs::kResetTrigger + 4 * hw), 1u);
    OnThread([&] { vsi->ClearVsiResetTrigger(); });
    EXPECT_EQ(Peek(vsiregs::kResetTrigger + 4 * hw), 0u);

    // A reset that never completes.
    device::DeviceFaults::Of(machine).FailNext(vsiregs::kResetStuckFault);
    // The device never reports completion, so the wait has to end by itself and turn into a
    // failure instead of hanging.
    EXPECT_EQ(Do([&] { return vsi->ResetVsi(); }), STATUS_UNSUCCESSFUL);
    OnThread([&] { vsi->ClearVsiResetTrigger(); });
    for (ULONG i = 0; i < 3; ++i) qpm->GetTxQueue(40 + i)->m_queueState = original;
    Unlink(adapter, vsi, 40, 3);
}

TEST_F(VsiQelTest, WhileTheAdapterResetsRemovalAndVsiResetTouchNothing)
{
    TestSriov sriov(adapter);
    SlotSwap<SingleRootIoVirtualization> swap(adapter->SrIov, &sriov);
    ASSERT_NE(Enable(VsiType::Main, 1), nullptr);
    VirtualStationInterfaceDataQel* vf = Enable(VsiType::Vf, 1);
    VirtualStationInterfaceDataQel* vport = Enable(VsiType::VPort, 1);
    ASSERT_NE(vf, nullptr);
    ASSERT_NE(vport, nullptr);
    vf->SetVfId(1);
    ASSERT_EQ(Do([&] { return vf->AddToHardware(); }), STATUS_SUCCESS);
    ASSERT_EQ(Do([&] { return vport->AddToHardware(); }), STATUS_SUCCESS);
    // The three counts are taken after both adds and before the state changes, so whatever differs
    // later comes from the removal or the reset.
    const std::size_t frees = Sent(0x0213);
    const std::size_t writes = Registers().Writes().size();
    const std::size_t released = sriov.map.released.size();
    adapter->State->m_adapterState = AdapterState::Resetting;
    // Both calls report success although they send nothing, so a caller that tears down during an
    // adapter reset is not stopped by an error.
    EXPECT_EQ(Do([&] { return vf->RemoveFromHardware(); }), STATUS_SUCCESS);
    EXPECT_EQ(Do([&] { return vport->ResetVsi(); }), STATUS_SUCCESS);
    EXPECT_EQ(Sent(0x0213), frees);
    EXPECT_EQ(Registers().Writes().size(), writes) << "no VSI or VF register written";
    EXPECT_EQ(Peek(vsiregs::kVfTableValidA + 4), 1u);
    EXPECT_EQ(sriov.map.released.size(), released);
    // Left in the resetting state, later removals would skip the hardware as the two calls above
    // did.
    adapter->State->m_adapterState = AdapterState::Initializing;
}

// ---------------------------------------------------------------- queue count

TEST_F(VsiQelTest, AQueueCountIsRoundedUpToAPowerOfTwoAndZeroIsRefused)
{
    // The VF starts with one pair and must find more for its new count, so the main VSI's four are
    // taken first and stay out of its reach.
    ASSERT_NE(Enable(VsiType::Main, 4), nullptr);
    VirtualStationInterfaceDataQel* vsi = Enable(VsiType::Vf, 1);
    ASSERT_NE(vsi, nullptr);
    vsi->SetVfId(1);
    ASSERT_EQ(Do([&] { return vsi->AddToHardware(); }), STATUS_SUCCESS);
    vsi->SetNdisVPortId(3);
    // The VSI takes its new pairs over its traffic classes and starts them;
    // this bench has no interrupt vectors, so the vector mapping of the
    // restart is what answers.
    EXPECT_EQ(Do([&] { return vsi->ConfigureQueueCount(3); }), STATUS_UNSUCCESSFUL);
    // 3 is rounded up to 4. The new counts are in place even though the call reported a failure,
    // because that failure comes from the later restart.
    EXPECT_EQ(vsi->GetQueues()->GetRequestedQueuePairs(), 4);
    EXPECT_EQ(vsi->GetQueues()->GetMaxQueuePairs(), 4);
    EXPECT_EQ(vsi->GetQueues()->GetNumQueuePairs(), 4);
    EXPECT_FALSE(vsi->GetQueues()->IsSuspended()) << "transmit selection is back on the VSI";
    // Zero is refused before the VSI is changed, so its four pairs remain.
    EXPECT_EQ(Do([&] { return vsi->ConfigureQueueCount(0); }), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(vsi->GetQueues()->GetMaxQueuePairs(), 4) << "nothing changed";
}

// ---------------------------------------------------------------- statistics

TEST_F(VsiQelTest, StatisticsCountFromTheAddAndAddWhatEachCounterAdvanced)
{
    VirtualStationInterfaceDataQel* vsi = Enable(VsiType::Main, 1);
    ASSERT_NE(vsi, nullptr);
    ASSERT_EQ(Do([&] { return vsi->AddToHardware(); }), STATUS_SUCCESS);
    const USHORT hw = vsi->GetHwNumber();
    // Whatever the registers held: 0 right after the add.
    for (Counter c : {Counter::RxBytes, Counter::TxBroadcast, Counter::RxDiscards}) Registers().Set(hw, c, 1000);
    // Adding the VSI again takes a new baseline while the registers hold 1000, so the totals must
    // start at 0 and not at 1000.
    ASSERT_EQ(Do([&] { return vsi->RemoveFromHardware(); }), STATUS_SUCCESS);
    ASSERT_EQ(Do([&] { return vsi->AddToHardware(); }), STATUS_SUCCESS);
    // The counters were set for this hardware number; with another one the checks below would read
    // counters nobody had touched.
    ASSERT_EQ(vsi->GetHwNumber(), hw);
    // A reference, so the checks after each later update see the new totals without asking again.
    const NDIS_STATISTICS_INFO& s = vsi->GetStatistics();
    EXPECT_EQ(s.Header.Type, 0x80);
    EXPECT_EQ(s.Header.Revision, 1);
    EXPECT_EQ(s.Header.Size, 152);
    EXPECT_EQ(s.SupportedStatistics, 0x83DFu);
    EXPECT_EQ(s.ifHCInOctets, 0u);
    EXPECT_EQ(s.ifHCOutBroadcastPkts, 0u);
    EXPECT_EQ(s.ifInDiscards, 0u);

    // Ties a hardware counter to the total it must feed through a pointer to member. The amounts
    // all differ, so two counters that were swapped would show.
    struct Step {
        Counter counter;
        std::uint64_t by;
        ULONG64 NDIS_STATISTICS_INFO::*total;
    } steps[] = {
        {Counter::RxBytes, 1500, &NDIS_STATISTICS_INFO::ifHCInOctets},
        {Counter::RxUnicast, 3, &NDIS_STATISTICS_INFO::ifHCInUcastPkts},
        {Counter::RxMulticast, 4, &NDIS_STATISTICS_INFO::ifHCInMulticastPkts},
        {Counter::RxBroadcast, 5, &NDIS_STATISTICS_INFO::ifHCInBroadcastPkts},
        {Counter::TxBytes, 6000, &NDIS_STATISTICS_INFO::ifHCOutOctets},
        {Counter::TxUnicast, 7, &NDIS_STATISTICS_INFO::ifHCOutUcastPkts},
        {Counter::TxMulticast, 8, &NDIS_STATISTICS_INFO::ifHCOutMulticastPkts},
        {Counter::TxBroadcast, 9, &NDIS_STATISTICS_INFO::ifHCOutBroadcastPkts},
        {Counter::RxDiscards, 10, &NDIS_STATISTICS_INFO::ifInDiscards},
    };
    for (const Step& step : steps) Registers().Advance(hw, step.counter, step.by);
    OnThread([&] { vsi->UpdateStatistics(); });
    for (const Step& step : steps) EXPECT_EQ(s.*step.total, step.by) << static_cast<int>(step.counter);
    // No traffic: unchanged.
    OnThread([&] { vsi->UpdateStatistics(); });
    // Each update remembers the value it read and adds the difference, so a second one over
    // unchanged registers must add 0 and not count the same traffic twice.
    for (const Step& step : steps) EXPECT_EQ(s.*step.total, step.by) << static_cast<int>(step.counter);
    EXPECT_EQ(s.ifInErrors, 0u);
    EXPECT_EQ(s.ifOutDiscards, 0u);
    // Discards 10 -> 25 add 15.
    Registers().Set(hw, Counter::RxDiscards, 10);
    OnThread([&] { vsi->UpdateStatistics(); });
    // Setting the register back to a lower value looks like a wrap and adds a large amount. The
    // total is therefore taken after that update, and the difference alone is checked: 25 - 10 =
    // 15.
    const ULONG64 before = s.ifInDiscards;
    Registers().Set(hw, Counter::RxDiscards, 25);
    OnThread([&] { vsi->UpdateStatistics(); });
    EXPECT_EQ(s.ifInDiscards, before + 15);
}

TEST_F(VsiQelTest, TheDiscardCounterWrapsAtThirtyTwoBitsAndAGoneDeviceChangesNothing)
{
    VirtualStationInterfaceDataQel* vsi = Enable(VsiType::Main, 1);
    ASSERT_NE(vsi, nullptr);
    ASSERT_EQ(Do([&] { return vsi->AddToHardware(); }), STATUS_SUCCESS);
    const USHORT hw = vsi->GetHwNumber();
    // Sixteen below the 32-bit limit: adding 0x20 passes it and leaves 0x10. The driver must work
    // out 0x10 - 0xFFFFFFF0 modulo 2^32, which is 0x20 again.
    Registers().Set(hw, Counter::RxDiscards, 0xFFFFFFF0u);
    Registers().Set(hw, Counter::RxBytes, 0xFFFFFFFFull);
    // This update absorbs the jump to the values just set, so the totals saved next are a known
    // starting point.
    OnThread([&] { vsi->UpdateStatistics(); });
    const ULONG64 discards = vsi->GetStatistics().ifInDiscards;
    const ULONG64 bytes = vsi->GetStatistics().ifHCInOctets;
    Registers().Advance(hw, Counter::RxDiscards, 0x20);  // wraps to 0x10
    Registers().Advance(hw, Counter::RxBytes, 1);         // a 64-bit counter carries
    ASSERT_EQ(Registers().Value(hw, Counter::RxDiscards), 0x10u);
    OnThread([&] { vsi->UpdateStatistics(); });
    EXPECT_EQ(vsi->GetStatistics().ifInDiscards, discards + 0x20);
    EXPECT_EQ(vsi->GetStatistics().ifHCInOctets, bytes + 1);

    // A copy, not a reference, since it is compared byte for byte with the live structure after
    // the device is gone.
    const NDIS_STATISTICS_INFO before = vsi->GetStatistics();
    nic->SurpriseRemove();
    OnThread([&] { vsi->UpdateStatistics(); });
    // The second update matters: had the first stored all ones as the last value read, the error
    // could appear in the next difference.
    OnThread([&] { vsi->UpdateStatistics(); });
    EXPECT_EQ(std::memcmp(&before, &vsi->GetStatistics(), sizeof before), 0) << "all-ones reads add nothing";
}

}  // namespace
