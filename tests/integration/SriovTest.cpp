// The SR-IOV physical function through the host's OID client and the device:
// VFs allocated and freed on the VF use table (0 -> 1 -> 2 -> 1 -> 0, a free
// refused at 0 and at 2), their vPorts reset in the device and marked
// active by the VF-reset work item, probed BARs and BAR resources with
// hostile offsets, the emulated configuration space (identity, BARs, MAC,
// queue pairs, bounds, a short bus read), OID resets (waited, and a VF that
// never finishes), resets without a wait completed by the work item, a VF
// stuck in its reset left pending while the next completes, malicious-
// driver events reported once per watchdog tick (and the auto-reset), and
// each VF's vectors moderated in its own run.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "AdapterBench.h"
#include "KorvuMessages.h"
#include "NicSwitchLimits.h"
#include "Products/ResetAdapterQel.h"
#include "Products/SingleRootIoVirtualizationQel.h"
#include "Products/VirtualStationInterfaceManagementQel.h"
#include "SingleRootIoVirtualization.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "device/faults/DeviceFaults.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/SwitchCommands.h"
#include "device/pci/ConfigLayout.h"
#include "device/registers/VfRegisters.h"
#include "host/NicSwitchScripts.h"
#include "host/OidClient.h"
#include "host/SriovScripts.h"

namespace {

using Scripts = host::NicSwitchScripts;
using Answer = host::OidClient::Answer;
namespace vfregs = device::registers::vf;

// The same limit goes to the driver twice, as the "*NumVFs" keyword of the switch subkey and as
// the fixed limit of the replaced switch management, so the two must stay equal. Tests that ask
// for a switch of 4 or 2 VFs stay below it.
constexpr ULONG kVfs = 8;
constexpr ULONG kVPorts = 32;

// Each test calls Start itself, not a SetUp, so that it can add keywords before the adapter
// initializes. Time in the simulation passes through Run, so a check made without a Run before it
// sees the state the last call left.
class SriovTest : public AdapterBench {
protected:
    void Start(const std::map<std::string, std::uint32_t>& more = {})
    {
        // Defaults come first and the caller's entries are written over them, so a test can both
        // add a keyword and change one of these.
        keywords = {
            {"VMQSupported", 1}, {"*VMQ", 1}, {"*RssOrVmqPreference", 1}, {"*Sriov", 1}, {"*SriovPreferred", 1}};
        for (const auto& [name, value] : more) keywords[name] = value;
        subkeyKeywords["NicSwitches\\0"] = {{"*NumVFs", kVfs}};
        Prepare();
        ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
        a = Object();
        // The adapter's own switch management is kept aside and replaced only after Initialize and
        // Restart, which therefore ran with the original object. Both pointers are needed later:
        // limits stays owned by the fixture, and own goes back in TearDown.
        own = a->SwitchMgmt;
        limits = std::make_unique<testsupport::FixedLimitsSwitchMgmt>(a, kVfs, kVPorts);
        a->SwitchMgmt = limits.get();
        // The switch and VF scripts are both built on this client, so it has to exist before them
        // and outlive them.
        oids = std::make_unique<host::OidClient>(host.Machine(), *adapter, Ndis(6, 85));
        nic = std::make_unique<Scripts>(*oids);
        vfs = std::make_unique<host::SriovScripts>(*oids);
    }
    void TearDown() override
    {
        // The pointer is still null when Start stopped before it reached the adapter object; no
        // pointer has been swapped then and there is none to put back.
        if (a == nullptr) return;
        // A fault armed with FailNext but not yet used up would otherwise strike during the pause
        // and the take-down.
        device::DeviceFaults::Of(host.Machine()).ClearAll();
        vfs.reset();
        nic.reset();
        oids.reset();
        // The adapter must have its own object back before it pauses and is taken down, because
        // the replacement belongs to the fixture and not to the driver.
        a->SwitchMgmt = own;
        if (a->State->m_ndisState == NdisState::Running) adapter->Pause();
        TakeDown();
    }
    device::registers::VfRegisters& Vfs() { return host.Device().Vfs(0); }
    // The cast is unchecked: it relies on the adapter having built the Qel variant of its SR-IOV
    // object.
    SingleRootIoVirtualizationQel* Sriov() { return static_cast<SingleRootIoVirtualizationQel*>(a->SrIov); }
    Scripts::Switch SwitchOf(ULONG numVfs)
    {
        Scripts::Switch s;
        s.numVfs = numVfs;
        // The default vPort asks for exactly as many queue pairs as the main VSI has at this
        // moment, so the request follows the adapter's configuration instead of a fixed number.
        s.defaultVPortQueuePairs = a->VsiMgmt->GetVsiByIndex(MAIN_VSI_ID)->GetQueues()->GetNumQueuePairs();
        return s;
    }
    // A VF allocated and given a vPort with `pairs` queue pairs.
    USHORT AttachedVf(ULONG vPortId, ULONG pairs = 2)
    {
        // On return the VF's use count is 2: one for the allocation, one for the attached vPort.
        // Attaching also starts a reset of the VF, so tests that count resets take a baseline
        // after this call. The checks are EXPECT because gtest's ASSERT macros cannot be used in a
        // function that returns a value.
        const Answer allocated = vfs->AllocateVf();
        EXPECT_EQ(allocated.status, NDIS_STATUS_SUCCESS);
        const USHORT vf = host::SriovScripts::AllocatedVf(allocated);
        Scripts::VPort v;
        v.id = vPortId;
        v.function = vf;
        v.queuePairs = pairs;
        EXPECT_EQ(nic->CreateVPort(v).status, NDIS_STATUS_SUCCESS);
        return vf;
    }
    std::size_t EventsWith(ULONG id)
    {
        // Counts over the whole log, and reading does not empty it, so a test compares with an
        // earlier count to see what one step added.
        std::size_t n = 0;
        for (ULONG e : EventIds()) n += e == id ? 1 : 0;
        return n;
    }
    std::uint32_t Reg(std::uint32_t offset) { return host.Device().Function(0).Registers().Peek(offset); }
    device::fw::Firmware& Fw() { return *device::fw::Firmware::Find(host.Device()); }
    // Resets the device under the running adapter; the reset must complete
    // at its first attempt.
    void ResetDevice()
    {
        // The firmware's reset is started first and then flagged to the driver by hand. The watch
        // must see exactly one completion, with success, and leave the adapter Running.
        Fw().Options().coreResetTime = 2500 * sim::kNsPerMs;
        host.CallOnNdisThread("device reset", [&] { Fw().StartDeviceReset(device::fw::DeviceResetKind::Core); });
        static_cast<ResetAdapterQel*>(a->ResetAdapter)->SetHardwareResetDetected();
        const host::AdapterDriver::HangWatch watch = adapter->WatchForHangs(2);
        ASSERT_EQ(watch.completions.size(), 1u);
        EXPECT_EQ(watch.completions[0], NDIS_STATUS_SUCCESS);
        EXPECT_EQ(a->State->m_adapterState, static_cast<ULONG>(AdapterState::Running));
    }
    void Run(sim::VTime ns) { host.Sim().RunFor(ns); }

    // Null until Start has restarted the adapter; TearDown uses that as its sign that there is
    // something to undo.
    AdapterContextQel* a = nullptr;
    SwitchMgmt* own = nullptr;
    std::unique_ptr<testsupport::FixedLimitsSwitchMgmt> limits;
    std::unique_ptr<host::OidClient> oids;
    std::unique_ptr<Scripts> nic;
    std::unique_ptr<host::SriovScripts> vfs;
};

// The count tells who still holds the VF: 0 is free, 1 allocated, 2 allocated with a vPort
// attached. A free is accepted at 1 alone, so the vPort has to be deleted first.
TEST_F(SriovTest, AVfMovesThroughItsUseTableAndAFreeIsRefusedAtZeroAndTwo)
{
    Start();
    EXPECT_EQ(vfs->AllocateVf().status, STATUS_INVALID_PARAMETER) << "no switch yet";
    ASSERT_EQ(nic->CreateSwitch(SwitchOf(4)).status, NDIS_STATUS_SUCCESS);
    const Answer first = vfs->AllocateVf();
    ASSERT_EQ(first.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(first.bytesWritten, sizeof(NDIS_NIC_SWITCH_VF_PARAMETERS));
    EXPECT_EQ(host::SriovScripts::AllocatedVf(first), 0u);
    std::uint16_t routing = 0;
    ASSERT_TRUE(Vfs().RoutingId(0, &routing));
    // The expected id keeps the bus byte and the low three function bits of the routing id and
    // drops the bits between them. A routing id of 0x0123 gives 0x0103.
    EXPECT_EQ(host::SriovScripts::RequesterId(first), static_cast<ULONG>((routing & 0xFF00) | (routing & 0x7)));
    EXPECT_EQ(a->SrIov->GetVfUse(0), 1u);
    EXPECT_EQ(vfs->FreeVf(1).status, STATUS_INVALID_PARAMETER) << "never allocated: the count must not wrap";
    // 256 cut to eight bits would be 0, a VF that is allocated at this point, so a narrowed index
    // would wrongly free it.
    EXPECT_EQ(vfs->FreeVf(256).status, STATUS_INVALID_PARAMETER);

    Scripts::VPort v;
    v.id = 3;
    v.function = 0;
    v.queuePairs = 2;
    ASSERT_EQ(nic->CreateVPort(v).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a->SrIov->GetVfUse(0), 2u);
    EXPECT_EQ(Vfs().ResetsStarted(0), 1u) << "the VF's driver learns of its VSI through a reset";
    EXPECT_TRUE(Vfs().Active(0)) << "the VF-reset work item ended it";
    EXPECT_EQ(vfs->FreeVf(0).status, STATUS_INVALID_PARAMETER) << "its vPort is still attached";
    // Deleting the vPort takes the count from 2 back to 1, which is what lets the same free that
    // was just refused go through.
    ASSERT_EQ(nic->DeleteVPort(3).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a->SrIov->GetVfUse(0), 1u);
    EXPECT_EQ(vfs->FreeVf(0).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a->SrIov->GetVfUse(0), 0u);
    EXPECT_EQ(a->SrIov->GetAllocatedVfCount(), 0u);
    EXPECT_EQ(vfs->FreeVf(0).status, STATUS_INVALID_PARAMETER);

    // Three VFs, the first freed: the next allocation takes index 0 again;
    // with the switch's four in use one more fails.
    for (USHORT expected : {0, 1, 2}) EXPECT_EQ(host::SriovScripts::AllocatedVf(vfs->AllocateVf()), expected);
    // The lowest free index is taken. With 0, 1 and 2 in use, freeing 0 leaves 1 and 2; the next
    // two allocations give 0 and then 3. The fifth request fails on the switch's limit of 4
    // although the adapter allows 8.
    ASSERT_EQ(vfs->FreeVf(0).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(host::SriovScripts::AllocatedVf(vfs->AllocateVf()), 0u);
    EXPECT_EQ(host::SriovScripts::AllocatedVf(vfs->AllocateVf()), 3u);
    ExpectFailedChecks();
    EXPECT_EQ(vfs->AllocateVf().status, STATUS_UNSUCCESSFUL);
    // The refused allocation must not have been counted.
    EXPECT_EQ(a->SrIov->GetAllocatedVfCount(), 4u);
}

TEST_F(SriovTest, ProbedBarsMustFitTheBufferAtTheirOffset)
{
    Start();
    // The answer holds six 4-byte BARs, so the need is offset + 24: offset 8 needs 32, and 41
    // needs 65, one more than the 64 given. A buffer of only 4 bytes is told 8. Offset 0xFFFFFFF0
    // + 24 would wrap to 8 in 32 bits and seem to fit 64 bytes; the reported need stops at
    // 0xFFFFFFFF instead.
    struct Case {
        ULONG length;
        ULONG offset;
        NDIS_STATUS status;
        UINT needed;
    } cases[] = {
        {4, 8, NDIS_STATUS_BUFFER_TOO_SHORT, 8},
        {8, 8, NDIS_STATUS_BUFFER_TOO_SHORT, 32},
        {23, 8, NDIS_STATUS_BUFFER_TOO_SHORT, 32},
        {24, 8, NDIS_STATUS_BUFFER_TOO_SHORT, 32},
        {32, 8, NDIS_STATUS_SUCCESS, 0},
        {24, 0, NDIS_STATUS_SUCCESS, 0},
        {64, 0xFFFFFFF0u, NDIS_STATUS_BUFFER_TOO_SHORT, 0xFFFFFFFFu},
        {64, 41, NDIS_STATUS_BUFFER_TOO_SHORT, 65},
    };
    device::PciFunction& f = host.Device().Function(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes, offset " << c.offset);
        const Answer answer = vfs->ProbedBars(c.length, c.offset);
        EXPECT_EQ(answer.status, c.status);
        if (c.status != NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(answer.bytesNeeded, c.needed);
            EXPECT_EQ(answer.bytesWritten, 0u);
            continue;
        }
        // The written count runs from the start of the buffer, so it includes the bytes skipped by
        // the offset: 8 + 24 = 32.
        EXPECT_EQ(answer.bytesWritten, c.offset + 24);
        // A probed BAR reads back with the address bits below its size at zero, so a size of
        // 0x10000 gives 0xFFFF0000. The low four bits of a memory BAR are type flags, not address,
        // and are masked off on both sides.
        EXPECT_EQ(host::SriovScripts::ProbedBar(answer, 0, c.offset) & ~0xFu,
                  static_cast<ULONG>(~(f.BarSize(0) - 1)) & ~0xFu);
        EXPECT_EQ(host::SriovScripts::ProbedBar(answer, 3, c.offset) & ~0xFu,
                  static_cast<ULONG>(~(f.BarSize(3) - 1)) & ~0xFu);
        EXPECT_EQ(host::SriovScripts::ProbedBar(answer, 2, c.offset), 0u);
    }
}

TEST_F(SriovTest, BarResourcesAndTheConfigurationSpaceOfAVf)
{
    Start();
    ASSERT_EQ(nic->CreateSwitch(SwitchOf(4)).status, NDIS_STATUS_SUCCESS);
    const USHORT vf0 = AttachedVf(3, 2);
    // The answer is dropped on purpose: this VF only takes index 1, so that the next gets 2 and
    // the BAR checks below multiply by something other than 0 or 1.
    vfs->AllocateVf();
    const USHORT vf2 = host::SriovScripts::AllocatedVf(vfs->AllocateVf());
    ASSERT_EQ(vf2, 2u);

    // BAR resources: BAR 1 (the upper half of BAR 0) reports 0, BAR 3 of
    // VF 2 the VF MSI-X base plus 2 x 16 KB.
    device::PciFunction& f = host.Device().Function(0);
    EXPECT_EQ(host::SriovScripts::ResourceStart(vfs->BarResources(vf2, 1)), 0u);
    EXPECT_EQ(host::SriovScripts::ResourceStart(vfs->BarResources(vf2, 3)), f.VfBarAddress(3) + 2 * 0x4000);
    // The VFs' BARs lie one after another from a common base, so VF 2 starts two VF BAR sizes in.
    EXPECT_EQ(host::SriovScripts::ResourceStart(vfs->BarResources(vf2, 0)), f.VfBarAddress(0) + 2 * f.VfBarSize(0));
    EXPECT_EQ(vfs->BarResources(5, 0).status, STATUS_INVALID_PARAMETER) << "not allocated";
    EXPECT_EQ(vfs->BarResources(300, 0).status, STATUS_INVALID_PARAMETER);
    // 0xFFFFFFF8 + 20 wraps to 12 in 32 bits, which would pass for a fit in the 32-byte buffer.
    const Answer hostile = vfs->BarResources(vf2, 0, 32, 0xFFFFFFF8u);
    EXPECT_EQ(hostile.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(vfs->BarResources(vf2, 0, 32, 13).status, NDIS_STATUS_BUFFER_TOO_SHORT) << "13 + 20 > 32";

    // The data follows 20 bytes of request parameters, and the written count covers both. The
    // lambda strips the parameters and returns the configuration bytes alone.
    auto bytes = [&](USHORT vf, ULONG offset, ULONG length) {
        const Answer answer = vfs->ReadConfig(vf, offset, length);
        EXPECT_EQ(answer.status, NDIS_STATUS_SUCCESS) << offset;
        EXPECT_EQ(answer.bytesWritten, 20 + length);
        return host::SriovScripts::ConfigBytes(answer, length);
    };
    // Configuration space is little-endian: the bytes read as vendor 0x4B56 and device 0x0AF0.
    EXPECT_EQ(bytes(vf0, 0, 4), (std::vector<UCHAR>{0x56, 0x4B, 0xF0, 0x0A})) << "vendor and VF device id";
    std::uint64_t bar0 = 0;
    // Offsets 16 to 23 are BAR 0 and BAR 1, which together hold one 64-bit address, hence a single
    // read of 8 bytes.
    const std::vector<UCHAR> bar = bytes(vf0, 16, 8);
    std::memcpy(&bar0, bar.data(), 8);
    EXPECT_EQ(bar0, Vfs().BarAddress(vf0, 0));
    // Offsets 24 and 36 are the registers of BAR 2 and BAR 5, which must read as zero.
    EXPECT_EQ(bytes(vf0, 24, 4), std::vector<UCHAR>(4, 0));
    EXPECT_EQ(bytes(vf0, 36, 4), std::vector<UCHAR>(4, 0));
    std::uint8_t real[2] = {};
    // A read of 4 bytes at 14 crosses from the device's real space into the emulated BARs: bytes
    // 14 and 15 must match the device, 16 and 17 the start of BAR 0. Serving the whole read from
    // one source would get half of it wrong.
    Vfs().ReadConfig(vf0, 14, real, 2);
    const std::vector<UCHAR> across = bytes(vf0, 14, 4);
    EXPECT_EQ(across[0], real[0]);
    EXPECT_EQ(across[1], real[1]);
    EXPECT_EQ(across[2], bar[0]);
    EXPECT_EQ(across[3], bar[1]);
    // The six MAC bytes take offsets 513 to 518, and the queue-pair count follows at 519 as a
    // little-endian 16-bit value, here the 2 pairs the VF was attached with.
    EXPECT_EQ(bytes(vf0, 513, 6), (std::vector<UCHAR>{0x02, 0x4B, 0x56, 0x00, 0x00, 0x01}));
    EXPECT_EQ(bytes(vf0, 519, 2), (std::vector<UCHAR>{2, 0}));
    // The last byte of the 4096-byte space is still readable: 4095 + 1 just reaches the end.
    bytes(vf0, 4095, 1);

    // A bad VF, offset or length answers STATUS_INVALID_PARAMETER, a buffer that cannot hold the
    // data BUFFER_TOO_SHORT. 4095 + 2 passes 4096 by one. The buffer offset 0xFFFFFFFE + 4 wraps
    // to 2 and would seem to fit, while 20 + 8 = 28 plainly exceeds 24.
    struct Refused {
        USHORT vf;
        ULONG offset, length, bufferOffset, bufferLength;
        NDIS_STATUS status;
    } refused[] = {
        {vf0, 4095, 2, 20, 22, STATUS_INVALID_PARAMETER},
        {vf0, 0xFFFFFFFFu, 2, 20, 22, STATUS_INVALID_PARAMETER},  // wraps in 32 bits
        {vf0, 0, 0, 20, 22, STATUS_INVALID_PARAMETER},
        {300, 0, 4, 20, 24, STATUS_INVALID_PARAMETER},
        {5, 0, 4, 20, 24, STATUS_INVALID_PARAMETER},
        {vf0, 0, 4, 0xFFFFFFFEu, 24, NDIS_STATUS_BUFFER_TOO_SHORT},
        {vf0, 0, 8, 20, 24, NDIS_STATUS_BUFFER_TOO_SHORT},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(testing::Message() << "VF " << r.vf << " offset " << r.offset << " length " << r.length);
        EXPECT_EQ(vfs->ReadConfigRaw(r.vf, r.offset, r.length, r.bufferOffset, r.bufferLength).status, r.status);
    }
    // A VF without a VSI has no queue-pair count.
    EXPECT_EQ(vfs->ReadConfig(vf2, 519, 2).status, STATUS_UNSUCCESSFUL);
    // A short read of the real space.
    ExpectFailedChecks();
    // The fault strikes the next read that reaches the device, so the read after it uses offset 4,
    // which is served from the VF's real space.
    device::DeviceFaults::Of(host.Machine()).FailNext(vfregs::kShortConfigReadFault);
    EXPECT_EQ(vfs->ReadConfig(vf0, 4, 4).status, STATUS_INVALID_DEVICE_REQUEST);

    // Writes reach the VF's real space; out of range ones are refused.
    EXPECT_EQ(vfs->WriteConfig(vf0, 4, {0x06, 0x00}).status, NDIS_STATUS_SUCCESS);
    // Read back from the device model and not through an OID, so the check proves the write
    // arrived there.
    std::uint8_t command[2] = {};
    Vfs().ReadConfig(vf0, 4, command, 2);
    EXPECT_EQ(command[0], 0x06);
    EXPECT_EQ(vfs->WriteConfig(vf0, 4095, {1, 2}).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(vfs->WriteConfig(5, 4, {1}).status, STATUS_INVALID_PARAMETER);
    const Answer id = vfs->VendorDeviceId(vf0);
    EXPECT_EQ(id.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(id.bytesWritten, 10u);
}

TEST_F(SriovTest, AnOidResetWaitsForTheVfAndAVfThatNeverFinishesFails)
{
    Start();
    ASSERT_EQ(nic->CreateSwitch(SwitchOf(4)).status, NDIS_STATUS_SUCCESS);
    const USHORT vf = AttachedVf(3);
    // Attaching the vPort already started a reset, so the test compares with this count and not
    // with zero.
    const std::uint32_t before = Vfs().ResetsStarted(vf);
    EXPECT_EQ(vfs->ResetVf(vf).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Vfs().ResetsStarted(vf), before + 1);
    // No simulated time is run between the request and this check: the OID returned only after the
    // VF was active again.
    EXPECT_TRUE(Vfs().Active(vf));
    EXPECT_EQ(vfs->ResetVf(6).status, STATUS_INVALID_PARAMETER) << "not allocated";

    ExpectFailedChecks();
    // With the VF never reporting its reset done, the wait has to end by itself with an error, and
    // the VF must not be marked active.
    device::DeviceFaults::Of(host.Machine()).FailNext(vfregs::kResetDoneStuckFault);
    EXPECT_EQ(vfs->ResetVf(vf).status, STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(Vfs().Active(vf));
}

TEST_F(SriovTest, AResetWithoutWaitIsEndedByTheWorkItemAndAStuckVfStaysPendingWhileTheNextCompletes)
{
    Start();
    ASSERT_EQ(nic->CreateSwitch(SwitchOf(4)).status, NDIS_STATUS_SUCCESS);
    const USHORT first = AttachedVf(3);
    const USHORT second = AttachedVf(4);
    // The mailbox path holds the VF's mutex: its reset only starts.
    NTSTATUS started = STATUS_UNSUCCESSFUL;
    const std::uint32_t resets = Vfs().ResetsStarted(first);
    // The caller holds the VF's mutex across the call and passes FALSE for the wait, so ResetVf
    // has to return with the reset still going on. Ending it is left to the work item, which gets
    // its chance in the Run below.
    host.CallOnNdisThread("reset without wait", [&] {
        GuardedMutex* mutex = a->VsiMgmt->GetVfMutex(first);
        mutex->Acquire();
        started = a->SrIov->ResetVf(first, FALSE);
        mutex->Release();
    });
    EXPECT_EQ(started, STATUS_PENDING);
    EXPECT_EQ(Vfs().ResetsStarted(first), resets + 1);
    EXPECT_FALSE(Vfs().Active(first)) << "it is still in its reset";
    Run(sim::kNsPerSec);
    EXPECT_TRUE(Vfs().Active(first)) << "the VF-reset work item ended it";
    // Each VF's vectors are moderated in its own run, the second's after
    // the first's.
    auto run = [&](USHORT vf) {
        // One register per VF holds its run of vectors: the first in bits 0 to 10, the last in
        // bits 12 to 22, both counted across the device. Subtracting the physical function's first
        // vector makes them relative to it. With that at 0, 0x45040 gives 64 and 69.
        const std::uint32_t word = Reg(0x1D1000 + 4 * vf);
        const std::uint32_t pfFirst = a->m_hw.func_caps.common_cap.msix_first;
        return std::make_pair((word & 0x7FF) - pfFirst, ((word >> 12) & 0x7FF) - pfFirst);
    };
    const auto [firstLow, firstHigh] = run(first);
    const auto [secondLow, secondHigh] = run(second);
    EXPECT_EQ(firstLow, 64u);
    EXPECT_EQ(secondLow, firstHigh + 1) << "the runs are disjoint";
    // The runs adjoin, so one loop covers both. The vector just past the second run must still be
    // 0, which shows that moderation was not written beyond the VFs' own vectors.
    for (std::uint32_t v = firstLow; v <= secondHigh; ++v) EXPECT_NE(Reg(vfregs::kVectorModeration + 4 * v), 0u) << v;
    EXPECT_EQ(Reg(vfregs::kVectorModeration + 4 * (secondHigh + 1)), 0u);

    ExpectFailedChecks();
    // The fault is used up by the first reset that meets it, so the order of the two resets below
    // decides that the first VF sticks and the second finishes. They are started on the device
    // itself and not through the driver, which has to notice them.
    device::DeviceFaults::Of(host.Machine()).FailNext(vfregs::kResetDoneStuckFault);
    host.CallOnNdisThread("host resets", [&] {
        Vfs().FunctionLevelReset(first);
        Vfs().FunctionLevelReset(second);
    });
    Run(2 * sim::kNsPerSec);
    auto* table = static_cast<VirtualStationInterfaceManagementQel*>(a->VsiMgmt);
    EXPECT_FALSE(Vfs().Active(first));
    EXPECT_TRUE(table->IsVflrPending(first)) << "left for a later pass";
    EXPECT_TRUE(Vfs().Active(second)) << "the VF after it was still served";
    EXPECT_FALSE(table->IsVflrPending(second));
}

TEST_F(SriovTest, MaliciousDriverEventsAreReportedOncePerWatchdogTickAndMayResetTheVf)
{
    Start({{"MDDAutoResetVFs", 1}});
    ASSERT_EQ(nic->CreateSwitch(SwitchOf(4)).status, NDIS_STATUS_SUCCESS);
    const USHORT vf = AttachedVf(3);
    Run(1500 * sim::kNsPerMs);  // a watchdog tick permits one report
    // Later checks compare with this count, so transmit events logged before the injection do not
    // matter.
    const std::size_t tx = EventsWith(static_cast<ULONG>(EVENT_MDD_TX_DETECTED));
    host.CallOnNdisThread("mdd", [&] { Vfs().InjectMdd(0, vf, 5, 2); });
    Run(10 * sim::kNsPerMs);
    EXPECT_EQ(EventsWith(static_cast<ULONG>(EVENT_MDD_TX_DETECTED)), tx + 1);
    EXPECT_EQ(Reg(vfregs::kMddRecords[0]) & vfregs::kMddValid, 0u) << "the record was cleared";
    // Within the same tick: counted, not logged.
    host.CallOnNdisThread("mdd", [&] { Vfs().InjectMdd(2, vf, 5, 2); });
    Run(10 * sim::kNsPerMs);
    EXPECT_EQ(EventsWith(static_cast<ULONG>(EVENT_MDD_TX_DETECTED)), tx + 1);
    // Both injections count here although one was logged: the limit of one report per tick applies
    // to the log, not to the VF's counter.
    EXPECT_EQ(Sriov()->GetVfRecord(vf)->m_txMddEvents, 2u);
    // After the next tick the receive event is logged and resets the VF.
    Run(1000 * sim::kNsPerMs);
    // Taken after the transmit events, so the comparison below covers just the reset that the
    // receive event causes.
    const std::uint32_t resets = Vfs().ResetsStarted(vf);
    host.CallOnNdisThread("mdd", [&] { Vfs().InjectMdd(1, vf, 7, 1); });
    Run(2 * sim::kNsPerSec);
    EXPECT_EQ(EventsWith(static_cast<ULONG>(EVENT_MDD_RX_DETECTED)), 1u);
    EXPECT_EQ(Vfs().ResetsStarted(vf), resets + 1) << "MDDAutoResetVFs";
    EXPECT_TRUE(Vfs().Active(vf));
}

TEST_F(SriovTest, AVfWithTwoMaliciousDriverFlagsHasOneEventCountedPerPass)
{
    Start();
    ASSERT_EQ(nic->CreateSwitch(SwitchOf(4)).status, NDIS_STATUS_SUCCESS);
    const USHORT vf = AttachedVf(3);
    // Both flags are raised in one call, the receive one first, so that a single pass finds the
    // two together. That the transmit event is counted all the same shows the order is the
    // driver's and not that of arrival.
    host.CallOnNdisThread("mdd", [&] {
        Vfs().InjectMdd(1, vf, 7, 1);
        Vfs().InjectMdd(0, vf, 5, 2);
    });
    Run(10 * sim::kNsPerMs);
    VfDataQel* record = Sriov()->GetVfRecord(vf);
    EXPECT_EQ(record->m_txMddEvents, 1u) << "the first transmit checker is looked at first";
    EXPECT_EQ(record->m_rxMddEvents, 0u);
    EXPECT_EQ(Reg(vfregs::kMddVfFlags[1] + 4 * vf) & 1u, 1u) << "left for the next pass";
    // The event of VF 9 merely makes the driver look again; that second pass picks up the receive
    // flag left over for the first VF and clears it.
    host.CallOnNdisThread("mdd", [&] { Vfs().InjectMdd(3, 9, 1, 1); });  // another VF's: a pass
    Run(10 * sim::kNsPerMs);
    EXPECT_EQ(record->m_rxMddEvents, 1u);
    EXPECT_EQ(Reg(vfregs::kMddVfFlags[1] + 4 * vf) & 1u, 0u);
}

TEST_F(SriovTest, TheHardwareAssistAttributesCarryTheSriovCapabilitiesOfAPhysicalFunction)
{
    Start();
    const sim::AdapterRecord* record = adapter->Record();
    ASSERT_NE(record, nullptr);
    NDIS_SRIOV_CAPABILITIES hardware{};
    NDIS_SRIOV_CAPABILITIES current{};
    // The sizes are checked with ASSERT because the copies below read that many bytes from the
    // records.
    ASSERT_EQ(record->sriovHardware.size(), sizeof hardware);
    ASSERT_EQ(record->sriovCurrent.size(), sizeof current);
    std::memcpy(&hardware, record->sriovHardware.data(), sizeof hardware);
    std::memcpy(&current, record->sriovCurrent.data(), sizeof current);
    EXPECT_EQ(hardware.Header.Size, NDIS_SIZEOF_SRIOV_CAPABILITIES_REVISION_1);
    // Equality, not a bit test: no further capability may be claimed.
    EXPECT_EQ(hardware.SriovCapabilities,
              static_cast<ULONG>(NDIS_SRIOV_CAPS_SRIOV_SUPPORTED | NDIS_SRIOV_CAPS_PF_MINIPORT));
    EXPECT_EQ(current.SriovCapabilities, hardware.SriovCapabilities) << "SR-IOV is in use";
}

// The NIC switch of the SR-IOV mode (created by the request, VM queues off)
// through two device resets, rebuilt by the product's switch management: each
// VSI in use added once, both VFs active again, each VF in one run of
// vectors.
TEST_F(SriovTest, TwoDeviceResetsWithTwoVfsAddEveryVsiOnceAndLeaveBothVfsActiveInOneRunEach)
{
    Start();
    ASSERT_EQ(nic->CreateSwitch(SwitchOf(2)).status, NDIS_STATUS_SUCCESS);
    const USHORT first = AttachedVf(1);
    const USHORT second = AttachedVf(2);
    // The indices are asserted because the lookup below derives each vPort id from them: VF 0 has
    // vPort 1, VF 1 has vPort 2.
    ASSERT_EQ(first, 0u);
    ASSERT_EQ(second, 1u);
    InterruptToVfMap* map = Sriov()->GetVfVectorMap();
    // A VF's vPort id is 1 + its index.
    auto runOf = [&](USHORT vf) {
        ULONG low = 0, high = 0;
        const VirtualStationInterfaceData* vsi = a->VsiMgmt->FindVsiByVPortId(1u + vf);
        EXPECT_NE(vsi, nullptr);
        if (vsi != nullptr) map->GetVectorRange(vsi->GetIndex(), &low, &high);
        return std::make_pair(low, high);
    };
    auto inUse = [&] {
        ULONG n = 0;
        for (ULONG i = 0; i < map->GetCount(); ++i) n += map->IsInUse(i) ? 1 : 0;
        return n;
    };
    const auto firstRun = runOf(first);
    const auto secondRun = runOf(second);
    const ULONG taken = inUse();
    // Both ends of a run belong to it, so 64 to 69 is 6 vectors. The sum matching the vectors in
    // use shows that the runs do not overlap and that nothing else holds a vector in the map.
    ASSERT_EQ(taken, (firstRun.second - firstRun.first + 1) + (secondRun.second - secondRun.first + 1));
    auto& sw = *device::fw::FindSwitchModel(Fw());
    ASSERT_EQ(sw.Vsis().size(), 3u);

    // The second round starts from what the first left behind, so a VSI listed twice or a run not
    // given back shows up there even if one reset looks right.
    for (int reset = 1; reset <= 2; ++reset) {
        SCOPED_TRACE(testing::Message() << "device reset " << reset);
        std::size_t adds = 0;
        bool activeDuring = false;
        // The callback sees each firmware command as it comes and samples both VFs at the moment a
        // VSI is added, which a check after the reset could not do. It holds references to this
        // round's locals, so it is removed before they go out of scope.
        Fw().OnCommand([&](const device::fw::CommandRecord& r) {
            if (r.opcode != device::fw::op::kAddVsi) return;
            ++adds;
            activeDuring |= Vfs().Active(first) || Vfs().Active(second);
        });
        ResetDevice();
        Fw().OnCommand(nullptr);
        EXPECT_EQ(adds, 3u) << "the main VSI and the two VFs' VSIs, each once";
        EXPECT_FALSE(activeDuring) << "neither VF is active while its VSI is added again";
        EXPECT_EQ(sw.Vsis().size(), 3u);
        EXPECT_TRUE(Vfs().Active(first));
        EXPECT_TRUE(Vfs().Active(second));
        // Still 2: the rebuild must neither drop the allocation and attachment nor count them a
        // second time.
        EXPECT_EQ(a->SrIov->GetVfUse(first), 2u);
        EXPECT_EQ(a->SrIov->GetVfUse(second), 2u);
        EXPECT_EQ(limits->comp.GetNumVsiAttached(), 2u) << "both VFs' VSIs listed once in the switch";
        EXPECT_EQ(inUse(), taken) << "no run leaked";
        EXPECT_EQ(runOf(first), firstRun);
        EXPECT_EQ(runOf(second), secondRun);
    }
    EXPECT_EQ(nic->DeleteVPort(1).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nic->DeleteVPort(2).status, NDIS_STATUS_SUCCESS);
    // Deleting the vPorts gives back every vector although the VFs themselves are still allocated:
    // a run is held by the vPort's VSI.
    EXPECT_EQ(inUse(), 0u);
}

}  // namespace
