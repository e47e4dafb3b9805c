// The NIC switch after device resets: the default switch active again, every
// VSI in use added to the device once per reset, and the VSIs listed in the
// switch counted once however often the switch is rebuilt.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "AdapterBench.h"
#include "Products/ResetAdapterQel.h"
#include "Products/SwitchMgmtQel.h"
#include "SwitchComp.h"
#include "SwitchMgmt.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/SwitchCommands.h"

namespace {

class SwitchRebuildBench : public AdapterBench {
protected:
    device::fw::Firmware& Fw() { return *device::fw::Firmware::Find(host.Device()); }
    device::fw::SwitchModel& Switch() { return *device::fw::FindSwitchModel(Fw()); }
    SwitchComp& Comp() { return *Object()->SwitchMgmt->GetSwitchComp(0); }
    void Bring()
    {
        keywords = {{"VMQSupported", 1}, {"*VMQ", 1}, {"*RssOrVmqPreference", 1}};
        Prepare();
        ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
    }
    ULONG AddVPort()
    {
        ULONG index = 0;
        host.CallOnNdisThread("vPort", [&] {
            VirtualStationInterfaceManagement* table = Object()->VsiMgmt;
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
    std::set<std::uint16_t> TableVsis()
    {
        std::set<std::uint16_t> numbers;
        VirtualStationInterfaceManagement* table = Object()->VsiMgmt;
        for (ULONG i = 0; i < table->GetMaxVsiSupport(); ++i)
            if (table->IsVsiInUse(i)) numbers.insert(table->GetVsiByIndex(i)->GetHwNumber());
        return numbers;
    }
    std::vector<ULONG> Listed()
    {
        std::vector<ULONG> listed;
        for (ULONG i = 0; i < SwitchComp::kMaxAttachedVsis; ++i)
            if (Comp().GetAttachedEntry(i) != 0) listed.push_back(i);
        return listed;
    }
};

TEST_F(SwitchRebuildBench, TwoDeviceResetsAddEveryVsiOnceAndKeepTheAttachedCountToTheList)
{
    Bring();
    EXPECT_TRUE(Object()->SwitchMgmt->IsSwitchActive(0));
    const ULONG first = AddVPort();
    const ULONG second = AddVPort();
    ASSERT_EQ(Listed(), (std::vector<ULONG>{first, second}));
    ASSERT_EQ(Comp().GetNumVsiAttached(), 2u);
    ASSERT_EQ(DeviceVsis().size(), 3u);

    for (int reset = 1; reset <= 2; ++reset) {
        SCOPED_TRACE(testing::Message() << "device reset " << reset);
        std::size_t adds = 0;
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
    EXPECT_EQ(Comp().GetNumVsiAttached(), 1u);
    ASSERT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS);
    TakeDown();
}

}  // namespace
