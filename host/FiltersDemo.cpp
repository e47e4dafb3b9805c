/*
 * Runs two wired machines and shows what the first one's receive filters let through, before and
 * after a VLAN id is set by OID. RunFiltersDemo loads both drivers, connects the ports and starts
 * an adapter on each machine. Its show step then prints RuleLines, read from the firmware's switch
 * model, followed by the results of the wire probes. The devices and adapters vectors share the
 * machine index, and the teardown relies on that.
 */
#include "host/FiltersDemo.h"

#include <cstring>
#include <memory>
#include <vector>

#include "device/firmware/Firmware.h"
#include "device/firmware/SwitchCommands.h"
#include "host/AdapterDriver.h"
#include "host/DemoText.h"
#include "host/HostMachine.h"
#include "host/NdisHost.h"
#include "host/OidClient.h"
#include "host/PnpManager.h"
#include "host/WireProbe.h"
#include "registry/Registry.h"

namespace host {
namespace {

// Names what a recipe matches on. RuleText prints a match value only for recipes 0, 1, 2 and 4;
// the others show the name alone.
const char* Lookup(std::uint16_t recipe)
{
    switch (recipe) {
    case 0: return "EtherType";
    case 1: return "MAC";
    case 2: return "MAC and VLAN";
    case 3: return "promiscuous";
    case 4: return "VLAN";
    case 5: return "default";
    default: return "advanced";
    }
}

std::string RuleText(const device::fw::SwitchRule& r)
{
    const std::uint8_t* h = r.header.data();
    std::string match;
    // The cases below read up to h[15], the end of a VLAN tag, so a shorter header leaves the
    // match text empty.
    if (r.header.size() >= 16) {
        // Bytes 12 and 13 hold the EtherType in network order; 0x8100 marks an 802.1Q tag, whose
        // VLAN id is in the low 12 bits of bytes 14 and 15. Bytes 00 1E give VLAN 30.
        const unsigned tagged = (h[12] << 8 | h[13]) == 0x8100 ? 1 : 0;
        switch (r.recipe) {
        case 0: match = Format("0x%04X", h[12] << 8 | h[13]); break;
        case 1: match = Format("%02X-%02X-%02X-%02X-%02X-%02X", h[0], h[1], h[2], h[3], h[4], h[5]); break;
        case 2:
            match = Format("%02X-%02X-%02X-%02X-%02X-%02X VLAN %u", h[0], h[1], h[2], h[3], h[4], h[5],
                           tagged ? ((h[14] << 8 | h[15]) & 0xFFF) : 0);
            break;
        case 4: match = Format("%u", (h[14] << 8 | h[15]) & 0xFFF); break;
        default: break;
        }
    }
    std::string action;
    // The tests go from the most specific bits to the least, and the plain VSI is what remains, so
    // their order matters. Where a target is printed it is the ten-bit field from bit 4: 0x4050
    // has bit 14 set and (0x4050 >> 4) & 0x3FF = 5, so it reads "to VSI list 5".
    if ((r.action & 0x00060000u) == 0x00060000u)
        action = "drop";
    else if ((r.action & 0x00018002u) == 0x00018002u)
        action = Format("prune list %u", (r.action >> 4) & 0x3FF);
    else if ((r.action & 0x4000u) != 0)
        action = Format("to VSI list %u", (r.action >> 4) & 0x3FF);
    else
        action = Format("to VSI %u", (r.action >> 4) & 0x3FF);
    return Format("%s %s %s: %s", r.type == 0 ? "receive" : "transmit", Lookup(r.recipe), match.c_str(),
                  action.c_str());
}

std::vector<std::string> RuleLines(HostMachine& machine)
{
    std::vector<std::string> lines;
    // Without firmware or a switch model the result is an empty list, and the caller then prints
    // no rules.
    device::fw::Firmware* fw = device::fw::Firmware::Find(machine.Device());
    device::fw::SwitchModel* sw = fw != nullptr ? device::fw::FindSwitchModel(*fw) : nullptr;
    if (sw == nullptr) return lines;
    lines.push_back(machine.Name() + "'s switch holds, for function 0:");
    for (const auto& [number, vsi] : sw->Vsis())
        if (vsi.function == 0)
            lines.push_back(Format("  VSI %u: receive VLAN pruning %s", number,
                                   (vsi.properties[4] & 0x01) != 0 ? "on" : "off"));
    for (const auto& [index, r] : sw->Rules())
        if (r.function == 0) lines.push_back(Format("  rule %u: %s", index, RuleText(r).c_str()));
    for (const auto& [function, vsi] : sw->LldpFilters())
        if (function == 0) lines.push_back(Format("  LLDP filter control: the port's LLDP frames to VSI %u", vsi));
    return lines;
}

}  // namespace

int RunFiltersDemo(const FiltersDemoOptions& options, const std::function<void(const std::string&)>& say)
{
    HostOptions hostOptions = OneFunctionHostOptions(options);
    hostOptions.machines = 2;
    NdisHost host(hostOptions);
    int result = 0;
    // Reports a failed step and remembers it in result, but lets the run go on, so later steps and
    // the unload still happen. Failures that leave nothing to work with return 1 directly instead.
    const auto expect = [&](bool ok, const std::string& what) {
        if (!ok) {
            say("  unexpected: " + what);
            result = 1;
        }
    };
    HostMachine& a = host.On(0);
    HostMachine& b = host.On(1);
    for (HostMachine* m : {&a, &b}) {
        const NTSTATUS load = m->LoadDriver(options.ndisVersion);
        say(Format("%s: driver loaded: 0x%08X", m->Name().c_str(), static_cast<unsigned>(load)));
        if (!NT_SUCCESS(load)) return 1;
    }
    // Both drivers are loaded by now, but no adapter has been started; the cable is in place
    // before either one initializes.
    a.Device().Port(0).ConnectTo(b.Device().Port(0));
    say(a.Device().Port(0).Describe());

    // The managers are held by pointer because each AdapterDriver is given a reference to one;
    // growing the vector moves the pointers, not the objects.
    std::vector<std::unique_ptr<PnpManager>> devices;
    std::vector<std::unique_ptr<AdapterDriver>> adapters;
    for (HostMachine* m : {&a, &b}) {
        devices.push_back(std::make_unique<PnpManager>(m->Machine(), m->Driver(), m->Device().Function(0)));
        PnpManager& pnp = *devices.back();
        if (m == &a) {
            // VLAN tags on; no VLAN configured: untagged frames only.
            m->Machine().State<sim::Registry>().SetDword(pnp.RegistryPath(), "*PriorityVLANTag", 2);
        }
        expect(pnp.AddDevice() == NDIS_STATUS_SUCCESS, "AddDevice");
        pnp.FilterResourceRequirements(pnp.DefaultRequirements());
        expect(pnp.GrantResources(), "resources granted");
        expect(pnp.StartDevice() == NDIS_STATUS_SUCCESS, "StartDevice");
        adapters.push_back(std::make_unique<AdapterDriver>(m->Machine(), m->Driver(), pnp));
        AdapterDriver& adapter = *adapters.back();
        const NDIS_STATUS init = adapter.Initialize();
        // Restart runs only after a successful initialize. Otherwise restart repeats the first
        // status, so the line below prints a failure in both places.
        const NDIS_STATUS restart = init == NDIS_STATUS_SUCCESS ? adapter.Restart() : init;
        say(Format("%s: %s InitializeEx 0x%08X, Restart 0x%08X%s", m->Name().c_str(),
                   pnp.Function().Location().c_str(), static_cast<unsigned>(init), static_cast<unsigned>(restart),
                   m == &a ? " (\"*PriorityVLANTag\" 2)" : ""));
        if (init != NDIS_STATUS_SUCCESS || restart != NDIS_STATUS_SUCCESS) return 1;
    }

    // Called once before and once after the OID, so the two listings can be compared line by line.
    const auto show = [&] {
        for (const std::string& line : RuleLines(a)) say(line);
        for (const std::string& line : WireProbeLines(a, b)) say(line);
    };
    show();
    OidClient oids(a.Machine(), *adapters[0], options.ndisVersion);
    // The OID takes a 32-bit value in little-endian order, so setting the first byte of four zeros
    // to 30 gives 30.
    std::vector<UCHAR> id(4, 0);
    id[0] = 30;
    const OidClient::Answer set = oids.Set(OID_GEN_VLAN_ID, id);
    say(Format("%s: OID_GEN_VLAN_ID set 30: 0x%08X", a.Name().c_str(), static_cast<unsigned>(set.status)));
    expect(set.status == NDIS_STATUS_SUCCESS, "the VLAN id set");
    const OidClient::Answer query = oids.Query(OID_GEN_VLAN_ID, 4);
    ULONG now = 0;
    // Copied only when the answer is long enough; a short or failed query leaves now at 0, and the
    // check for 30 reports it.
    if (query.data.size() >= 4) std::memcpy(&now, query.data.data(), 4);
    say(Format("%s: OID_GEN_VLAN_ID: 0x%08X, %u", a.Name().c_str(), static_cast<unsigned>(query.status), now));
    expect(now == 30, "VLAN 30 configured");
    show();

    // Each machine is taken down in the reverse of its start: pause, halt, remove the device, then
    // unload. The leak count is taken last, when the adapter should have given everything back.
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        HostMachine& m = host.On(i);
        adapters[i]->Pause();
        adapters[i]->Halt();
        devices[i]->RemoveDevice();
        const std::size_t leaked = m.UnloadDriver();
        say(Format("%s: driver unloaded: %zu block(s) leaked", m.Name().c_str(), leaked));
        expect(leaked == 0, "nothing left behind");
    }
    return result;
}

}  // namespace host
