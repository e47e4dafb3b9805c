// The NIC switch of a running adapter: the budgets of VFs, vPorts and
// available VSIs from the device and the configuration; after device resets
// the default switch active again, every VSI in use added to the device once
// per reset, and the VSIs listed in the switch counted once however often
// the switch is rebuilt; a VM queue keeps its frames and its processor
// across the resets.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "AdapterBench.h"
#include "QueuePairMgmt.h"
#include "registry/Registry.h"
#include "Products/ResetAdapterQel.h"
#include "Products/SwitchMgmtQel.h"
#include "SwitchComp.h"
#include "SwitchMgmt.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "ReceiveData.h"
#include "Interrupt/Interrupt.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/SwitchCommands.h"
#include "device/wire/FrameBuilder.h"
#include "host/OidClient.h"
#include "host/ProtocolEdge.h"
#include "host/VmqScripts.h"

namespace {

// A test calls Bring before it touches Object() and ends with Pause and TakeDown; a device profile
// has to be set before Bring. Changes to the VSI table run inside host.CallOnNdisThread, while
// Listed and the two number sets are read directly between such calls.
class SwitchRebuildBench : public AdapterBench {
protected:
    device::fw::Firmware& Fw() { return *device::fw::Firmware::Find(host.Device()); }
    device::fw::SwitchModel& Switch() { return *device::fw::FindSwitchModel(Fw()); }
    SwitchComp& Comp() { return *Object()->SwitchMgmt->GetSwitchComp(0); }
    // Prepare comes first because the registry path is taken from pnp after it, and *NumVFs has to
    // be written before Initialize, since the switch computes its budgets when it is created. A
    // value written later would not reach them.
    void Bring(ULONG numVfs = 0)
    {
        keywords = {{"VMQSupported", 1}, {"*VMQ", 1}, {"*RssOrVmqPreference", 1}};
        Prepare();
        host.Machine().State<sim::Registry>().SetDword(sim::Registry::Join(pnp->RegistryPath(), "NicSwitches\\0"),
                                                       "*NumVFs", numVfs);
        ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
    }
    // The index leaves through a captured variable because ASSERT_* needs a function that returns
    // void, which the lambda is and AddVPort is not. If EnableVsi fails, the caller gets 0 and the
    // test runs on with the failure recorded.
    ULONG AddVPort()
    {
        ULONG index = 0;
        host.CallOnNdisThread("vPort", [&] {
            VirtualStationInterfaceManagement* table = Object()->VsiMgmt;
            // The result is signed, so it is checked before the cast to ULONG; a negative answer
            // would otherwise turn into a huge index. 0 is refused as well.
            const LONG taken = table->EnableVsi(1, 1, VsiType::VPort, 1);
            ASSERT_GT(taken, 0);
            index = static_cast<ULONG>(taken);
            ASSERT_EQ(table->AttachVsiToSwitch(index), STATUS_SUCCESS);
        });
        return index;
    }
    // The hardware VSI numbers the device holds for this function.
    std::set<std::uint16_t> DeviceVsis()
    {
        std::set<std::uint16_t> numbers;
        for (const auto& [number, vsi] : Switch().Vsis()) numbers.insert(number);
        return numbers;
    }
    // Translates table slots to hardware numbers so that the result can be compared with
    // DeviceVsis. Both are sets, so they show a missing or leftover VSI but not one added twice;
    // the tests count the add commands for that.
    std::set<std::uint16_t> TableVsis()
    {
        std::set<std::uint16_t> numbers;
        VirtualStationInterfaceManagement* table = Object()->VsiMgmt;
        for (ULONG i = 0; i < table->GetMaxVsiSupport(); ++i)
            if (table->IsVsiInUse(i)) numbers.insert(table->GetVsiByIndex(i)->GetHwNumber());
        return numbers;
    }
    // Resets the device under the running adapter and waits for the reset
    // to complete.
    void ResetDevice()
    {
        Fw().Options().coreResetTime = 2500 * sim::kNsPerMs;
        // The device enters its reset first and the driver is told of it second; the watch then
        // has to see exactly one completion. No completion would mean an unfinished reset, two a
        // reset reported twice. A failed ASSERT here leaves ResetDevice alone, not the calling
        // test.
        host.CallOnNdisThread("device reset", [&] { Fw().StartDeviceReset(device::fw::DeviceResetKind::Core); });
        static_cast<ResetAdapterQel*>(Object()->ResetAdapter)->SetHardwareResetDetected();
        const host::AdapterDriver::HangWatch watch = adapter->WatchForHangs(2);
        ASSERT_EQ(watch.completions.size(), 1u);
        ASSERT_EQ(watch.completions[0], NDIS_STATUS_SUCCESS);
        EXPECT_EQ(Object()->State->m_adapterState, static_cast<ULONG>(AdapterState::Running));
    }
    // Returns the positions of the nonzero entries, not their values, in ascending order whatever
    // order the VSIs were attached in. Comparing with {first, second} therefore also relies on the
    // second vPort getting the higher index.
    std::vector<ULONG> Listed()
    {
        std::vector<ULONG> listed;
        for (ULONG i = 0; i < SwitchComp::kMaxAttachedVsis; ++i)
            if (Comp().GetAttachedEntry(i) != 0) listed.push_back(i);
        return listed;
    }
};

TEST_F(SwitchRebuildBench, TheBudgetsFollowTheDeviceAndTheConfiguration)
{
    // The VF budget is the smaller of device and configuration in three rows: 64 for 64 and 100, 8
    // for 64 and 8. The row with 1024 and 800 gives 767, below both, so a further limit applies
    // there.
    struct Case {
        std::uint8_t ports;
        std::uint16_t deviceVfs;
        ULONG numVfs;
        ULONG maxVfs;
        ULONG maxVPorts;  // 0: the queue pairs (none assigned yet), fewer than the budget
    } cases[] = {
        {4, 64, 64, 64, 564},
        {4, 64, 100, 64, 564},
        {1, 1024, 800, 767, 0},
        {2, 64, 8, 8, 634},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.ports) << " ports, " << c.deviceVfs << " VFs, *NumVFs " << c.numVfs);
        host.Device().Profile().ports = c.ports;
        host.Device().Profile().vfsPerFunction = c.deviceVfs;
        // 700 queue pairs are more than the largest fixed vPort budget in the table, 634, so the
        // pairs do not become the limit in those rows.
        host.Device().Profile().queuesPerFunction = 700;
        Bring(c.numVfs);
        const ULONG freePairs = Object()->QueuePairMgmt->GetNumFreeQueuePairs();
        // With fewer free pairs than the expected budget, the vPort count would be cut to the
        // pairs and the row would test the wrong limit, so the precondition is asserted first.
        if (c.maxVPorts != 0) {
            ASSERT_GT(freePairs, c.maxVPorts);
        }
        EXPECT_EQ(Comp().GetMaxNumVfs(), c.maxVfs);
        // Computed when the switch is created, before the main VSI takes
        // its pairs.
        const ULONG pairs = Object()->QueuePairMgmt->GetNumQueuePairs();
        EXPECT_EQ(Comp().GetMaxNumVPorts(), c.maxVPorts != 0 ? c.maxVPorts : pairs);
        // The adapter is taken down in each round because the next one changes the device profile
        // and needs a switch created from it.
        ASSERT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS);
        TakeDown();
    }
}

// The device's free VSIs as the main VSI reads them back, and what is left
// of the port's share (256 / ports + 1 less the VSIs enabled).
TEST_F(SwitchRebuildBench, TheAvailableVsisAreTheDevicesFreeOnesAndTheRestOfThePortsShare)
{
    host.Device().Profile().ports = 2;
    Bring();
    std::vector<ULONG> taken;
    host.CallOnNdisThread("VSIs", [&] {
        VirtualStationInterfaceManagement* table = Object()->VsiMgmt;
        // Counts the VSIs already enabled by Bring, so the total is 10 whatever the start. The
        // ASSERT in the loop leaves the lambda when no VSI is to be had, which keeps the loop from
        // spinning.
        while (table->GetNumVsiEnabled() < 10) {
            const LONG index = table->EnableVsi(1, 1, VsiType::VPort, 1);
            ASSERT_GT(index, 0);
            taken.push_back(static_cast<ULONG>(index));
        }
    });
    // The capacity is set relative to what the device holds now, which leaves exactly 100 free
    // however many VSIs were added before.
    Switch().Options().vsiCapacity = static_cast<std::uint16_t>(Switch().Vsis().size() + 100);
    ULONG available = 0;
    host.CallOnNdisThread("available", [&] { available = Comp().GetNumAvailableVsis(); });
    // With two ports the share is 256 / 2 + 1 = 129; less the 10 enabled VSIs that leaves 119,
    // added to the device's 100 free ones.
    EXPECT_EQ(available, 100u + 119u);
    EXPECT_EQ(Object()->VsiMgmt->GetNumFreeVsis(), 100u);
    host.CallOnNdisThread("VSIs gone", [&] {
        for (ULONG index : taken) Object()->VsiMgmt->ReleaseVsi(index);
    });
    ASSERT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS);
    TakeDown();
}

TEST_F(SwitchRebuildBench, TwoDeviceResetsAddEveryVsiOnceAndKeepTheAttachedCountToTheList)
{
    Bring();
    EXPECT_TRUE(Object()->SwitchMgmt->IsSwitchActive(0));
    const ULONG first = AddVPort();
    const ULONG second = AddVPort();
    ASSERT_EQ(Listed(), (std::vector<ULONG>{first, second}));
    ASSERT_EQ(Comp().GetNumVsiAttached(), 2u);
    // The main VSI makes the third: the device holds it, but it is not in the attached list.
    ASSERT_EQ(DeviceVsis().size(), 3u);

    for (int reset = 1; reset <= 2; ++reset) {
        SCOPED_TRACE(testing::Message() << "device reset " << reset);
        std::size_t adds = 0;
        // The hook captures adds by reference, and adds lives for one round. It is removed right
        // after the watch and before the next ASSERT, so no exit from the loop leaves it pointing
        // at a dead counter.
        Fw().OnCommand(
            [&](const device::fw::CommandRecord& r) { adds += r.opcode == device::fw::op::kAddVsi ? 1 : 0; });
        Fw().Options().coreResetTime = 2500 * sim::kNsPerMs;
        host.CallOnNdisThread("device reset", [&] { Fw().StartDeviceReset(device::fw::DeviceResetKind::Core); });
        static_cast<ResetAdapterQel*>(Object()->ResetAdapter)->SetHardwareResetDetected();
        const host::AdapterDriver::HangWatch watch = adapter->WatchForHangs(2);
        Fw().OnCommand(nullptr);
        ASSERT_EQ(watch.completions.size(), 1u);
        ASSERT_EQ(watch.completions[0], NDIS_STATUS_SUCCESS);
        EXPECT_EQ(Object()->State->m_adapterState, static_cast<ULONG>(AdapterState::Running));

        EXPECT_EQ(adds, 3u) << "the main VSI and the two vPorts, each once";
        EXPECT_EQ(DeviceVsis(), TableVsis()) << "the device holds exactly the VSIs in use";
        EXPECT_EQ(Listed(), (std::vector<ULONG>{first, second}));
        EXPECT_EQ(Comp().GetNumVsiAttached(), 2u) << "counted from the list";
        EXPECT_TRUE(Object()->SwitchMgmt->IsSwitchActive(0)) << "the switch in use before is active again";
    }

    // The halt's deletion detaches both and finds the count at 0 (a failed
    // check otherwise).
    host.CallOnNdisThread("vPorts gone", [&] { ASSERT_EQ(Object()->VsiMgmt->FreeVsi(second), STATUS_SUCCESS); });
    // One vPort is left attached on purpose, so that the take-down still has an entry to detach.
    EXPECT_EQ(Comp().GetNumVsiAttached(), 1u);
    ASSERT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS);
    TakeDown();
}

TEST_F(SwitchRebuildBench, AVmQueueKeepsItsFramesAndProcessorAcrossDeviceResetsBesideAVPort)
{
    Bring();
    host::OidClient oids(host.Machine(), *adapter, Ndis(6, 85));
    host::VmqScripts vmq(oids);
    host::ProtocolEdge& edge = host.Machine().State<host::ProtocolEdge>();
    edge.SetReturnPolicy(host::ProtocolEdge::ReturnPolicy::AtOnce);
    const device::wire::MacAddress queueMac{0x02, 0x15, 0x5D, 0x00, 0x00, 0x01};
    host::VmqFilterSpec queueFilter;
    queueFilter.queueId = 1;
    queueFilter.filterId = 7;
    std::memcpy(queueFilter.mac.data(), queueMac.data(), 6);
    // The mask 0x2 has just bit 1 set, which is why the cases below expect processor 1. Filter id
    // 7 is needed again when the queue is deleted.
    ASSERT_EQ(vmq.CreateQueue(1, 0x2, queueFilter).completion, NDIS_STATUS_SUCCESS);

    const ULONG vPort = AddVPort();
    // The list is saved instead of spelled out because the VM queue's VSI may stand in it too. The
    // empty check protects back(), and the vPort comes last because Listed ascends.
    const std::vector<ULONG> listed = Listed();
    ASSERT_FALSE(listed.empty());
    ASSERT_EQ(listed.back(), vPort);

    struct Case {
        const char* name;
        device::wire::MacAddress destination;
        unsigned queue;
        ULONG processor;
    };
    const Case cases[] = {{"to the VM queue", queueMac, 1, 1}};
    // Sends one frame through the port per case and checks the delivery from both sides: the queue
    // id and processor in the indicated list, then the vector of the queue's first receive queue.
    // The lists received so far are counted first, so a frame from an earlier call cannot pass for
    // the new one.
    auto expectFrames = [&](const char* when) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << when << ", " << c.name);
            const std::size_t before = edge.Received().size();
            device::wire::FrameSpec spec;
            spec.destination = c.destination;
            spec.payload = 64;
            host.Device().Port(0).Arrive(device::wire::BuildFrame(spec));
            host.Sim().RunFor(50 * sim::kNsPerMs);
            ASSERT_EQ(edge.Received().size(), before + 1);
            const host::ReceivedList& list = edge.Received().back();
            // The queue id sits in the upper 16 bits: 0x00010007 shifted right by 16 gives 1.
            EXPECT_EQ((list.filteringInfo >> 16) & 0xFFFF, c.queue) << "the list's queue id";
            EXPECT_EQ(list.processor, c.processor) << "indicated on the queue's processor";
            const VirtualStationInterfaceData* vsi = Object()->VsiMgmt->FindVsiByVPortId(c.queue);
            ASSERT_NE(vsi, nullptr);
            const ReceiveData* rx = vsi->GetQueues()->GetFirstRxQueue();
            ASSERT_NE(rx, nullptr);
            // The vector is looked up afresh in each call, since a reset may give the receive
            // queue another one.
            const CpuNumber cpu = Object()->Interrupt->GetCpuOfVector(rx->m_queueVectorActive);
            EXPECT_TRUE(cpu.Defined() && cpu.Number() == c.processor) << "its vector on the queue's processor";
        }
    };
    expectFrames("before the resets");

    for (int reset = 1; reset <= 2; ++reset) {
        SCOPED_TRACE(testing::Message() << "device reset " << reset);
        std::size_t adds = 0;
        Fw().OnCommand(
            [&](const device::fw::CommandRecord& r) { adds += r.opcode == device::fw::op::kAddVsi ? 1 : 0; });
        // Traces from before this reset are skipped; otherwise the steering message of the queue's
        // creation or of the first reset could satisfy the check.
        const std::size_t fromTrace = host.Records().Traces().size();
        ResetDevice();
        Fw().OnCommand(nullptr);
        EXPECT_EQ(adds, 3u) << "the main VSI, the VM queue's and the vPort's, each once";
        EXPECT_EQ(DeviceVsis(), TableVsis());
        EXPECT_EQ(Listed(), listed);
        EXPECT_EQ(Comp().GetNumVsiAttached(), listed.size()) << "counted from the list";
        bool steered = false;
        for (std::size_t t = fromTrace; t < host.Records().Traces().size(); ++t)
            steered |= host.Records().Traces()[t].text.find("1 VM queues steered") != std::string::npos;
        EXPECT_TRUE(steered) << "the VM queue's receive queue steered back";
        expectFrames("after the reset");
    }

    EXPECT_EQ(vmq.DeleteQueue(1, {7}).status, NDIS_STATUS_SUCCESS);
    host.CallOnNdisThread("vPort gone", [&] { ASSERT_EQ(Object()->VsiMgmt->FreeVsi(vPort), STATUS_SUCCESS); });
    ASSERT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS);
    TakeDown();
}

}  // namespace
