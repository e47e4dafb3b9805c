/*
 * Takes a simulated adapter with SR-IOV on from driver load to unload and checks each stage.
 * Requests go through NicSwitchScripts and SriovScripts, which share one OidClient, and their
 * effects are compared with what the device model and its firmware hold. The steps build on each
 * other: the VFs and vPorts made in the loop are the ones later read, reset and deleted. Simulated
 * time is moved on explicitly with RunFor where the device or driver needs it.
 */
#include "host/SriovDemo.h"

#include <cstring>
#include <memory>
#include <vector>

#include "device/firmware/Firmware.h"
#include "device/firmware/SwitchCommands.h"
#include "device/registers/VfRegisters.h"
#include "host/AdapterDemo.h"
#include "host/AdapterDriver.h"
#include "host/DemoText.h"
#include "host/NdisHost.h"
#include "host/NicSwitchScripts.h"
#include "host/OidClient.h"
#include "host/PnpManager.h"
#include "host/SriovScripts.h"
#include "registry/Registry.h"
#include "sim/Sinks.h"

namespace host {

namespace vfregs = device::registers::vf;

int RunSriovDemo(const OidDemoOptions& options, const std::function<void(const std::string&)>& say) {
    NdisHost host(OneFunctionHostOptions(options));
    int result = 0;
    // A failed expectation is printed and sets the result to 1 for good, but the run goes on; only
    // a failed driver load, InitializeEx or Restart ends it early.
    const auto expect = [&](bool ok, const std::string& what) {
        if (!ok) {
            say("  unexpected: " + what);
            result = 1;
        }
    };
    const NTSTATUS load = host.LoadDriver(options.ndisVersion);
    say(Format("%s driver loaded: 0x%08X", At(host).c_str(), static_cast<unsigned>(load)));
    if (!NT_SUCCESS(load)) return 1;
    PnpManager pnp(host.Machine(), host.Driver(), host.Device().Function(0));
    // Written before AddDevice, so the keywords are in the registry before the driver is given the
    // device.
    WriteSriovKeywords(host.Machine().State<sim::Registry>(), pnp.RegistryPath(), 8);
    say(Format("%s \"*Sriov\" 1, \"*SriovPreferred\" 1, \"*NumVFs\" 8", At(host).c_str()));
    expect(pnp.AddDevice() == NDIS_STATUS_SUCCESS, "AddDevice");
    pnp.FilterResourceRequirements(pnp.DefaultRequirements());
    expect(pnp.GrantResources(), "resources granted");
    expect(pnp.StartDevice() == NDIS_STATUS_SUCCESS, "StartDevice");
    AdapterDriver adapter(host.Machine(), host.Driver(), pnp);
    const NDIS_STATUS init = adapter.Initialize();
    // Restart is tried only after a good InitializeEx; otherwise it takes over init's status, and
    // the line printed below shows the same code twice.
    const NDIS_STATUS restart = init == NDIS_STATUS_SUCCESS ? adapter.Restart() : init;
    say(Format("%s %s InitializeEx 0x%08X, Restart 0x%08X", At(host).c_str(), pnp.Function().Location().c_str(),
               static_cast<unsigned>(init), static_cast<unsigned>(restart)));
    if (init != NDIS_STATUS_SUCCESS || restart != NDIS_STATUS_SUCCESS) return 1;
    OidClient oids(host.Machine(), adapter, options.ndisVersion);
    NicSwitchScripts nic(oids);
    SriovScripts vfs(oids);
    device::registers::VfRegisters& model = host.Device().Vfs(0);
    device::registers::RegisterFile& registers = host.Device().Function(0).Registers();

    NicSwitchScripts::Switch s;
    s.numVfs = 2;
    OidClient::Answer answer = nic.CreateSwitch(s);
    say(Format("%s OID_NIC_SWITCH_CREATE_SWITCH (2 VFs): 0x%08X; VF Enable %s, NumVFs %u", At(host).c_str(),
               static_cast<unsigned>(answer.status), pnp.Function().VfEnabled() ? "set" : "clear",
               static_cast<unsigned>(pnp.Function().NumVfs())));
    expect(answer.status == NDIS_STATUS_SUCCESS, "the switch");
    for (USHORT n = 0; n < 2; ++n) {
        answer = vfs.AllocateVf();
        const USHORT vf = SriovScripts::AllocatedVf(answer);
        say(Format("%s OID_NIC_SWITCH_ALLOCATE_VF: 0x%08X, VF %u, requester id 0x%04X", At(host).c_str(),
                   static_cast<unsigned>(answer.status), vf, SriovScripts::RequesterId(answer)));
        expect(answer.status == NDIS_STATUS_SUCCESS && vf == n, "VF allocated");
        NicSwitchScripts::VPort v;
        // VF 0 gets vPort 1 and VF 1 gets vPort 2, the ids deleted at the end; 0 is the default
        // vPort of NDIS.
        v.id = 1u + n;
        v.function = vf;
        v.queuePairs = 2;
        answer = nic.CreateVPort(v);
        // One 4-byte register per VF. The low 11 bits are printed as the start of the run and the
        // 11 bits from bit 12 as its end: 0x45040 would show as 64-69.
        const std::uint32_t run = registers.Peek(0x1D1000 + 4u * vf);
        say(
            Format("%s OID_NIC_SWITCH_CREATE_VPORT (vPort %u on VF %u): 0x%08X; the device reset the VF %u time(s), "
                   "reset status %u, vector run %u-%u",
                   At(host).c_str(), v.id, vf, static_cast<unsigned>(answer.status), model.ResetsStarted(vf),
                   registers.Peek(vfregs::kResetStatus + 4u * vf) & 3u, run & 0x7FF, (run >> 12) & 0x7FF));
        expect(answer.status == NDIS_STATUS_SUCCESS && model.Active(vf), "the VF's vPort, the VF active");
    }
    const auto* sw = device::fw::FindSwitchModel(*device::fw::Firmware::Find(host.Device()));
    say(Format("  the device's switch holds %zu VSIs (the main VSI and the two VFs')", sw->Vsis().size()));
    expect(sw->Vsis().size() == 3, "three VSIs in the switch");

    answer = vfs.ReadConfig(0, 0, 4);
    // ConfigBytes gives four bytes or none, hence the size tests below. The ids are little-endian:
    // bytes 34 12 print as 0x1234.
    const std::vector<UCHAR> ids = SriovScripts::ConfigBytes(answer, 4);
    say(Format("%s OID_SRIOV_READ_VF_CONFIG_SPACE VF 0, 4 bytes at 0: 0x%08X, vendor 0x%02X%02X device 0x%02X%02X",
               At(host).c_str(), static_cast<unsigned>(answer.status), ids.size() == 4 ? ids[1] : 0,
               ids.size() == 4 ? ids[0] : 0, ids.size() == 4 ? ids[3] : 0, ids.size() == 4 ? ids[2] : 0));
    // A 64-bit BAR fills two 4-byte slots, hence 8 bytes from offset 16. On a short answer bar0
    // stays 0.
    answer = vfs.ReadConfig(0, 16, 8);
    std::uint64_t bar0 = 0;
    const std::vector<UCHAR> bar = SriovScripts::ConfigBytes(answer, 8);
    if (bar.size() == 8) std::memcpy(&bar0, bar.data(), 8);
    say(Format("%s OID_SRIOV_READ_VF_CONFIG_SPACE VF 0, BAR 0: 0x%08X, 0x%016llX (the device's VF 0 slice 0x%016llX)",
               At(host).c_str(), static_cast<unsigned>(answer.status), static_cast<unsigned long long>(bar0),
               static_cast<unsigned long long>(model.BarAddress(0, 0))));
    expect(bar0 == model.BarAddress(0, 0), "VF 0's BAR 0");

    // The length of the log before the injections, handed to DecodedEventLines below to leave out
    // earlier entries.
    const std::size_t events = host.Records().EventLog().size();
    host.CallOnNdisThread("mdd", [&] { model.InjectMdd(0, 1, 3, 2); });
    // These 1.5 simulated seconds put a watchdog tick between the two events. The 100 ms after the
    // second need not include another, so one logged line and two both pass below.
    host.Sim().RunFor(1500 * sim::kNsPerMs);
    host.CallOnNdisThread("mdd", [&] { model.InjectMdd(0, 1, 3, 2); });
    host.Sim().RunFor(100 * sim::kNsPerMs);
    say(Format("%s two malicious-driver events against VF 1, a watchdog tick between them:", At(host).c_str()));
    std::size_t logged = 0;
    for (const std::string& line : DecodedEventLines(host.Machine(), events)) {
        if (line.find("Malicious Driver") == std::string::npos) continue;
        ++logged;
        say(line);
    }
    expect(logged >= 1 && logged <= 2, "at most one report per tick");

    // VF 0 was already reset when its vPort was made, so only the difference belongs to this
    // request: 1 before and 2 after prints 1.
    const std::uint32_t before = model.ResetsStarted(0);
    answer = vfs.ResetVf(0);
    say(Format("%s OID_SRIOV_RESET_VF VF 0: 0x%08X; reset %u time(s) more, active %s", At(host).c_str(),
               static_cast<unsigned>(answer.status), model.ResetsStarted(0) - before, model.Active(0) ? "yes" : "no"));
    expect(answer.status == NDIS_STATUS_SUCCESS && model.Active(0), "VF 0 rebuilt");

    // A core reset of the device under the adapter: the device forgets its
    // VSIs and both VFs wait in their reset until the adapter's reset adds
    // their VSIs back.
    device::fw::Firmware* fw = device::fw::Firmware::Find(host.Device());
    const std::size_t vsiAdds = sw->Vsis().size();
    bool activeDuring = false;
    std::size_t adds = 0;
    // Counts the add-VSI commands and notes whether a VF was active at any of them; |= keeps a
    // single sighting to the end. The callback holds references to locals of this function, so it
    // is taken out again after the watch.
    fw->OnCommand([&](const device::fw::CommandRecord& r) {
        if (r.opcode != device::fw::op::kAddVsi) return;
        ++adds;
        activeDuring |= model.Active(0) || model.Active(1);
    });
    host.CallOnNdisThread("device reset", [&] { fw->StartDeviceReset(device::fw::DeviceResetKind::Core); });
    host.Sim().RunFor(sim::kNsPerSec);
    say(Format("%s the device resets under the adapter (its VSIs forgotten): VF 0 active %s, VF 1 active %s",
               At(host).c_str(), model.Active(0) ? "yes" : "no", model.Active(1) ? "yes" : "no"));
    // Checked before WatchForHangs, because the adapter's reset, which brings the VFs back, is
    // awaited in that call.
    expect(!model.Active(0) && !model.Active(1), "both VFs in their reset");
    const AdapterDriver::HangWatch watch = adapter.WatchForHangs(2);
    fw->OnCommand(nullptr);
    say(Format(
        "%s ResetEx completed %s; %zu VSI(s) added again, VF 0 active %s, VF 1 active %s", At(host).c_str(),
        watch.completions.empty() ? "never" : Format("0x%08X", static_cast<unsigned>(watch.completions[0])).c_str(),
        adds, model.Active(0) ? "yes" : "no", model.Active(1) ? "yes" : "no"));
    expect(watch.completions.size() == 1 && watch.completions[0] == NDIS_STATUS_SUCCESS, "the reset completes");
    // Both tests are needed: the number of commands alone would miss a VSI that was not kept, and
    // the switch's size alone would miss a repeated add.
    expect(adds == vsiAdds && sw->Vsis().size() == vsiAdds, "every VSI added once");
    expect(!activeDuring && model.Active(0) && model.Active(1), "both VFs active after the reset");

    // Teardown runs in the reverse order of creation: vPorts, then the VFs they sit on, then the
    // switch.
    for (ULONG id : {1u, 2u}) expect(nic.DeleteVPort(id).status == NDIS_STATUS_SUCCESS, "vPort deleted");
    for (USHORT vf : {0, 1}) expect(vfs.FreeVf(vf).status == NDIS_STATUS_SUCCESS, "VF freed");
    answer = nic.DeleteSwitch();
    say(Format("%s vPorts deleted, VFs freed, OID_NIC_SWITCH_DELETE_SWITCH: 0x%08X", At(host).c_str(),
               static_cast<unsigned>(answer.status)));
    expect(answer.status == NDIS_STATUS_SUCCESS, "the switch deleted");
    expect(adapter.Pause() == NDIS_STATUS_SUCCESS, "Pause");
    adapter.Halt();
    pnp.RemoveDevice();
    // Counted after Halt and RemoveDevice, so that memory the driver frees in them is not taken
    // for a leak.
    const std::size_t leaked = host.UnloadDriver();
    const std::size_t violations = host.Machine().Verify().Violations().size();
    say(Format("%s driver unloaded: %zu block(s) leaked, %zu verifier violation(s)", At(host).c_str(), leaked,
               violations));
    expect(leaked == 0 && violations == 0, "nothing left behind");
    return result;
}

}  // namespace host
