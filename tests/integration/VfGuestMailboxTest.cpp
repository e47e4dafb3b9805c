// VF drivers of the host on the device's VF mailbox queues, with the real
// driver as their PF: what a VF posts reaches the PF's mailbox run, and a VF
// that floods the PF's ring is reported once.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "AdapterBench.h"
#include "KorvuMessages.h"
#include "NicSwitchLimits.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "device/DmaRemapping.h"
#include "device/firmware/Firmware.h"
#include "host/NicSwitchScripts.h"
#include "host/OidClient.h"
#include "host/SriovScripts.h"
#include "host/VfDriver.h"

namespace {

using Scripts = host::NicSwitchScripts;

class VfGuestMailboxTest : public AdapterBench {
protected:
    void Start()
    {
        keywords = {
            {"VMQSupported", 1}, {"*VMQ", 1}, {"*RssOrVmqPreference", 1}, {"*Sriov", 1}, {"*SriovPreferred", 1}};
        subkeyKeywords["NicSwitches\\0"] = {{"*NumVFs", 4}};
        Prepare();
        ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
        a = Object();
        own = a->SwitchMgmt;
        limits = std::make_unique<testsupport::FixedLimitsSwitchMgmt>(a, 4, 16);
        a->SwitchMgmt = limits.get();
        oids = std::make_unique<host::OidClient>(host.Machine(), *adapter, Ndis(6, 85));
        nic = std::make_unique<Scripts>(*oids);
        vfs = std::make_unique<host::SriovScripts>(*oids);
        Scripts::Switch s;
        s.numVfs = 4;
        s.defaultVPortQueuePairs = a->VsiMgmt->GetVsiByIndex(MAIN_VSI_ID)->GetQueues()->GetNumQueuePairs();
        ASSERT_EQ(nic->CreateSwitch(s).status, NDIS_STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (a == nullptr) return;
        drivers.clear();
        vfs.reset();
        nic.reset();
        oids.reset();
        a->SwitchMgmt = own;
        if (a->State->m_ndisState == NdisState::Running) adapter->Pause();
        TakeDown();
    }
    // A VF with its vPort, and its guest's driver on it.
    host::VfDriver& AttachedVf(ULONG vPortId, std::uint16_t sendEntries = host::VfDriver::kRingEntries)
    {
        const auto allocated = vfs->AllocateVf();
        EXPECT_EQ(allocated.status, NDIS_STATUS_SUCCESS);
        const USHORT vf = host::SriovScripts::AllocatedVf(allocated);
        Scripts::VPort v;
        v.id = vPortId;
        v.function = vf;
        v.queuePairs = 2;
        EXPECT_EQ(nic->CreateVPort(v).status, NDIS_STATUS_SUCCESS);
        drivers.push_back(std::make_unique<host::VfDriver>(host.Machine(), host.Device(), 0, vf, sendEntries));
        EXPECT_TRUE(drivers.back()->Start());
        return *drivers.back();
    }
    std::size_t EventsWith(ULONG id)
    {
        std::size_t n = 0;
        for (ULONG e : EventIds()) n += e == id ? 1 : 0;
        return n;
    }
    device::fw::Firmware& Fw() { return *device::fw::Firmware::Find(host.Device()); }

    AdapterContextQel* a = nullptr;
    SwitchMgmt* own = nullptr;
    std::unique_ptr<testsupport::FixedLimitsSwitchMgmt> limits;
    std::unique_ptr<host::OidClient> oids;
    std::unique_ptr<Scripts> nic;
    std::unique_ptr<host::SriovScripts> vfs;
    std::vector<std::unique_ptr<host::VfDriver>> drivers;
};

// A VF posting faster than the PF takes: its 200 messages are in the PF's
// ring when the mailbox run starts, so the run's snapshot counts them and
// the VF is reported once; a second flood reports nothing new, and the
// quiet VF beside it is never reported.
TEST_F(VfGuestMailboxTest, AFloodingVfIsReportedOnce)
{
    Start();
    host::VfDriver& quiet = AttachedVf(1);
    host::VfDriver& loud = AttachedVf(2, 256);
    ASSERT_TRUE(quiet.SendRaw(host::vfmsg::kVersion, host::VfDriver::EncodeVersion(1, 1)));
    host.Sim().RunFor(50 * sim::kNsPerMs);
    EXPECT_EQ(EventsWith(EVENT_VF_MAILBOX_FLOOD), 0u);
    EXPECT_EQ(quiet.SendHead(), 1u) << "taken off the VF's ring";

    for (int flood = 0; flood < 2; ++flood) {
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(loud.SendRaw(host::vfmsg::kGetStats, {})) << i;
        host.Sim().RunFor(200 * sim::kNsPerMs);
        EXPECT_EQ(Fw().Queue(0, device::fw::QueueKind::Mailbox).Backlog(), 0u) << "the PF drained its ring";
        EXPECT_EQ(EventsWith(EVENT_VF_MAILBOX_FLOOD), 1u) << "flood " << flood;
    }
    EXPECT_TRUE(host.Machine().State<device::DmaRemapping>().Violations().empty());
}

}  // namespace
