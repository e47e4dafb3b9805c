// The NIC switch management's states and its component's records: the
// transitions of a switch, the failures of its creation, deletion done once,
// and a create-switch request's VF count held to the device's maximum.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AdapterTestSupport.h"
#include "DataCenterBridging.h"
#include "Products/SwitchMgmtQel.h"
#include "SwitchComp.h"
#include "SwitchMgmt.h"
#include "sim/FaultPlan.h"

namespace {

using Log = std::vector<std::string>;

// Runs the switch management over components that log their calls, so a test can check which steps
// ran and in what order. Initialize reads configuration and resources, then allocates switch 0;
// ActivateSwitch creates the hardware switch and then tells the component; DeleteSwitch calls the
// component and updates the state. The overrides return statuses that a test sets beforehand,
// while the state changes stay with the base class. The management and both components write to
// the fixture's one log, which tests clear between phases.
class RecordingComp : public SwitchComp {
public:
    RecordingComp(AdapterContext* adapter, Log* log) : SwitchComp(adapter), log(log) {}
    void ComputeMaxNumVfs() override
    {
        log->push_back("vfs");
        // Both maxima start equal; a later request may lower the first, while the second stays as
        // the bound for further requests.
        m_maxNumVfs = m_deviceMaxNumVfs = 64;
    }
    void ComputeMaxNumVPorts() override { log->push_back("vports"); }
    NTSTATUS DeleteSwitch() override
    {
        log->push_back("delete");
        return deleteStatus;
    }
    NTSTATUS OnActivate(ULONG active) override
    {
        log->push_back("activated " + std::to_string(active));
        return STATUS_SUCCESS;
    }
    Log* log;
    // Set by a test to make this component's deletion fail; the call is logged either way.
    NTSTATUS deleteStatus = STATUS_SUCCESS;
};

// The framework's management over two switches with recording components.
class RecordingMgmt : public SwitchMgmt {
public:
    // The components get the same log pointer as the management, so their entries interleave in
    // true call order. The log must outlive this object.
    RecordingMgmt(AdapterContext* adapter, Log* log)
        : SwitchMgmt(adapter), log(log), comps{{adapter, log}, {adapter, log}}
    {
    }
    // Null past the second component, in line with the maximum of two reported below.
    SwitchComp* GetSwitchComp(ULONG index) override { return index < 2 ? &comps[index] : nullptr; }
    ULONG GetMaxNumSwitchesSupported() override { return 2; }
    BOOLEAN IsNicSwitchSupported() override { return supported; }
    NTSTATUS ReadSwitchConfig() override
    {
        log->push_back("config");
        return configStatus;
    }
    NTSTATUS ReadSwitchResources() override
    {
        log->push_back("resources");
        return resourceStatus;
    }
    NTSTATUS CreateHwSwitch(ULONG type, ULONG index) override
    {
        // The text has the type before the index, as in the parameters: "hw 0/0" is type 0 at
        // index 0.
        log->push_back("hw " + std::to_string(type) + "/" + std::to_string(index));
        return hwStatus;
    }
    NTSTATUS CreateHwBridgeSwitch(ULONG index) override
    {
        log->push_back("bridge " + std::to_string(index));
        return hwStatus;
    }
    void OnReset() override { log->push_back("reset"); }
    Log* log;
    RecordingComp comps[2];
    BOOLEAN supported = TRUE;
    NTSTATUS configStatus = STATUS_SUCCESS;
    NTSTATUS resourceStatus = STATUS_SUCCESS;
    // Shared by both kinds of hardware creation, so a change affects whichever switch is activated
    // next.
    NTSTATUS hwStatus = STATUS_SUCCESS;
};

// Supplies a fixed traffic class bitmap in place of the adapter's own source; 0x05 enables classes
// 0 and 2.
class FixedDcb : public DataCenterBridging {
public:
    FixedDcb(AdapterContext* adapter, UCHAR bitmap) : DataCenterBridging(adapter, nullptr), bitmap(bitmap) {}
    UCHAR GetEnabledTcBitmap() override { return bitmap; }
    UCHAR bitmap;
};

class SwitchMgmtTest : public OneAdapterTest {
protected:
    // Runs the call on a simulated thread and hands back its status. Starting from STATUS_PENDING
    // keeps a call that did not run from passing as a success.
    NTSTATUS Run(const std::function<NTSTATUS()>& fn)
    {
        NTSTATUS status = STATUS_PENDING;
        OnThread([&] { status = fn(); });
        return status;
    }
    Log log;
};

TEST_F(SwitchMgmtTest, ASwitchGoesFromAllocatedToActiveToFreeOrPendingRecreate)
{
    FixedDcb dcb(adapter, 0x05);
    // Must be in place before Initialize, which takes the bitmap from the adapter's slot. Declared
    // after dcb, the swap ends while dcb still exists.
    SlotSwap<DataCenterBridging> swap(adapter->Dcb, &dcb);
    RecordingMgmt mgmt(adapter, &log);
    ASSERT_EQ(Run([&] { return mgmt.Initialize(); }), STATUS_SUCCESS);
    EXPECT_EQ(log, (Log{"config", "resources", "vfs", "vports"}));
    EXPECT_EQ(mgmt.GetSwitchState(0), SwitchState::Allocated);
    EXPECT_EQ(mgmt.GetSwitchState(1), SwitchState::Free);
    EXPECT_EQ(mgmt.comps[0].GetTcBitmap(), 0x05);
    EXPECT_EQ(mgmt.comps[0].GetEnabledTcBitmap(), 0x05);
    // 0x05 is binary 101, so class 2 has its enable word set and class 1 has not.
    EXPECT_EQ(mgmt.comps[0].GetTcEnabled(2), 1u);
    EXPECT_EQ(mgmt.comps[0].GetTcEnabled(1), 0u);

    log.clear();
    // Switch 0 was allocated as type 0. Both refusals come before any hardware call, which the
    // empty log confirms.
    EXPECT_EQ(Run([&] { return mgmt.ActivateSwitch(1, 0); }), STATUS_UNSUCCESSFUL) << "not a switch of that type";
    EXPECT_EQ(Run([&] { return mgmt.ActivateSwitch(0, 3); }), STATUS_UNSUCCESSFUL) << "no such switch";
    EXPECT_EQ(log, Log{});
    EXPECT_FALSE(mgmt.IsSwitchActive(0));
    ASSERT_EQ(Run([&] { return mgmt.ActivateSwitch(0, 0); }), STATUS_SUCCESS);
    EXPECT_EQ(log, (Log{"hw 0/0", "activated 1"}));
    EXPECT_TRUE(mgmt.IsSwitchActive(0));

    // Deleting keeps the switch for re-creation only when asked to; a
    // switch that is not Active is not deleted again.
    log.clear();
    EXPECT_EQ(Run([&] { return mgmt.DeleteSwitch(0, TRUE); }), STATUS_SUCCESS);
    EXPECT_TRUE(mgmt.IsSwitchPendingRecreate(0));
    // The switch is already pending, so this call succeeds without reaching the component, and its
    // FALSE does not undo the pending state.
    EXPECT_EQ(Run([&] { return mgmt.DeleteSwitch(0, FALSE); }), STATUS_SUCCESS);
    EXPECT_EQ(log, Log{"delete"});
    EXPECT_TRUE(mgmt.IsSwitchPendingRecreate(0));

    log.clear();
    mgmt.comps[0].deleteStatus = STATUS_UNSUCCESSFUL;
    // CreateSwitch takes the index before the type, while ActivateSwitch takes the type first.
    // Creating a pending switch makes it Allocated, so it can be activated again.
    OnThread([&] { mgmt.CreateSwitch(0, 0, 1); });
    EXPECT_EQ(log, Log{"vports"}) << "the VF maximum is computed once";
    ASSERT_EQ(Run([&] { return mgmt.ActivateSwitch(0, 0); }), STATUS_SUCCESS);
    EXPECT_EQ(Run([&] { return mgmt.DeleteSwitch(0, FALSE); }), STATUS_UNSUCCESSFUL);
    // The component's error reaches the caller, yet the switch does not stay Active; a retry finds
    // it Free and has nothing to delete.
    EXPECT_EQ(mgmt.GetSwitchState(0), SwitchState::Free) << "a failed deletion still frees the state";
    EXPECT_EQ(Run([&] { return mgmt.DeleteSwitch(0, FALSE); }), STATUS_SUCCESS) << "the second call does nothing";
    EXPECT_EQ(log, (Log{"vports", "hw 0/0", "activated 1", "delete"}));

    // A bridge switch has its own hardware creation; a failed one stays
    // Allocated.
    log.clear();
    OnThread([&] { mgmt.CreateSwitch(1, SwitchMgmt::kBridgeSwitchType, 1); });
    // Set after the creation, so only the activation fails. "activated" is missing from the log
    // below because the component is not told of a failed hardware creation.
    mgmt.hwStatus = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(Run([&] { return mgmt.ActivateSwitch(SwitchMgmt::kBridgeSwitchType, 1); }), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(mgmt.GetSwitchState(1), SwitchState::Allocated);
    EXPECT_EQ(log, (Log{"vfs", "vports", "bridge 1"})) << "a component of its own";

    log.clear();
    OnThread([&] { mgmt.Reset(); });
    // Reset frees an Allocated switch without asking its component to delete anything; only
    // "reset" is logged.
    EXPECT_EQ(mgmt.GetSwitchState(1), SwitchState::Free);
    EXPECT_EQ(log, Log{"reset"});
}

TEST_F(SwitchMgmtTest, InitializationReturnsItsFirstFailure)
{
    // The steps are the log up to the point where Initialize stops: a refused configuration leaves
    // just "config", and a zero bitmap stops it after "resources". Missing switch support is not
    // an error, but no switch is allocated.
    struct Case {
        const char* what;
        NTSTATUS config, resources;
        BOOLEAN supported;
        UCHAR tcBitmap;
        const char* poolFailure;
        NTSTATUS expected;
        Log steps;
        SwitchState state;
    } cases[] = {
        {"no memory for the states",
         STATUS_SUCCESS,
         STATUS_SUCCESS,
         TRUE,
         1,
         "pool:KvSw",
         STATUS_INSUFFICIENT_RESOURCES,
         {},
         SwitchState::Free},
        {"configuration refused",
         STATUS_DEVICE_NOT_READY,
         STATUS_SUCCESS,
         TRUE,
         1,
         nullptr,
         STATUS_DEVICE_NOT_READY,
         {"config"},
         SwitchState::Free},
        {"resources refused",
         STATUS_SUCCESS,
         STATUS_UNSUCCESSFUL,
         TRUE,
         1,
         nullptr,
         STATUS_UNSUCCESSFUL,
         {"config", "resources"},
         SwitchState::Free},
        {"no traffic class",
         STATUS_SUCCESS,
         STATUS_SUCCESS,
         TRUE,
         0,
         nullptr,
         STATUS_UNSUCCESSFUL,
         {"config", "resources"},
         SwitchState::Free},
        {"no NIC switch support",
         STATUS_SUCCESS,
         STATUS_SUCCESS,
         FALSE,
         1,
         nullptr,
         STATUS_SUCCESS,
         {"config", "resources"},
         SwitchState::Free},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        FixedDcb dcb(adapter, c.tcBitmap);
        SlotSwap<DataCenterBridging> swap(adapter->Dcb, &dcb);
        RecordingMgmt mgmt(adapter, &log);
        mgmt.configStatus = c.config;
        mgmt.resourceStatus = c.resources;
        mgmt.supported = c.supported;
        machine.State<sim::FaultPlan>().ClearAll();
        // Armed once the management object exists, so the failure strikes inside Initialize.
        // Clearing first makes the count start afresh for each case.
        if (c.poolFailure != nullptr) machine.State<sim::FaultPlan>().FailNth(c.poolFailure, 1);
        EXPECT_EQ(Run([&] { return mgmt.Initialize(); }), c.expected);
        EXPECT_EQ(log, c.steps);
        EXPECT_EQ(mgmt.GetSwitchState(0), c.state);
        // A fault that was not used up must not reach the next case or the tear-down.
        machine.State<sim::FaultPlan>().ClearAll();
    }
}

TEST_F(SwitchMgmtTest, NoFreeIndexLeavesTheSwitchesAsTheyAre)
{
    FixedDcb dcb(adapter, 1);
    SlotSwap<DataCenterBridging> swap(adapter->Dcb, &dcb);
    RecordingMgmt mgmt(adapter, &log);
    ASSERT_EQ(Run([&] { return mgmt.Initialize(); }), STATUS_SUCCESS);
    // 99 is outside the two valid indexes, so the 1 below must have been written by the call.
    ULONG index = 99;
    EXPECT_EQ(Run([&] { return mgmt.CreateDefaultSwitch(0, &index); }), STATUS_SUCCESS);
    EXPECT_EQ(index, 1u);
    // Initialize took index 0 and the call above index 1, so none is free; the caller's index is
    // left alone on failure.
    EXPECT_EQ(Run([&] { return mgmt.CreateDefaultSwitch(0, &index); }), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(index, 1u);
}

// NDIS may create the switch for fewer VFs than the device allows and a
// later switch for more again; never for more than the device allows.
TEST_F(SwitchMgmtTest, ARequestedVfCountIsHeldToTheDeviceMaximumNotToTheLastRequest)
{
    RecordingComp comp(adapter, &log);
    // Called directly because no management object drives this component; it sets the bound of 64.
    comp.ComputeMaxNumVfs();
    // The steps share one component, so their order matters. Asking for 32 after 8 would fail if
    // the bound were the last request, and so would 64 after 0. The refused 65 leaves the maximum
    // at 64.
    struct Step {
        ULONG asked;
        NTSTATUS status;
        ULONG maximum;
    } steps[] = {
        {8, STATUS_SUCCESS, 8}, {32, STATUS_SUCCESS, 32}, {64, STATUS_SUCCESS, 64}, {65, STATUS_INVALID_PARAMETER, 64},
        {0, STATUS_SUCCESS, 0}, {64, STATUS_SUCCESS, 64},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.asked << " VFs");
        EXPECT_EQ(comp.SetRequestedNumVfs(s.asked), s.status);
        EXPECT_EQ(comp.GetMaxNumVfs(), s.maximum);
        EXPECT_EQ(comp.GetDeviceMaxNumVfs(), 64u);
    }
}

TEST_F(SwitchMgmtTest, TheProductOffersOneNicSwitchWithItsCapabilities)
{
    // The adapter's own management object, not a recording one; it reports support before any
    // switch has been created.
    SwitchMgmt* mgmt = adapter->SwitchMgmt;
    EXPECT_EQ(mgmt->GetNicSwitchCapabilities(), 0x1Du);
    EXPECT_TRUE(mgmt->IsNicSwitchSupported());
    EXPECT_EQ(mgmt->GetMaxNumSwitchesSupported(), 1u);
    EXPECT_NE(mgmt->GetSwitchComp(0), nullptr);
    EXPECT_FALSE(mgmt->IsNicSwitchCreated());
    // The base class by itself offers no switch and has no component, so a product must override
    // these calls to provide one.
    SwitchMgmt framework(adapter);
    EXPECT_EQ(framework.GetNicSwitchCapabilities(), 0u);
    EXPECT_FALSE(framework.IsNicSwitchSupported());
    EXPECT_EQ(framework.GetSwitchComp(0), nullptr);
}

}  // namespace
