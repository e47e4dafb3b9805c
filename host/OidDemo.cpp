/*
 * Drives one driver through its life on a simulated machine and reports each step as text through
 * `say`. RunOidDemo brings the device up in the order load, AddDevice, filter, grant, StartDevice,
 * initialise, restart, sends its requests through one OidClient, then pauses, halts, removes and
 * unloads. A missed expectation adds a line and makes the result 1 without stopping the run, while
 * a failed load, initialise or restart returns at once, since later steps need a running adapter.
 * The helpers in the unnamed namespace convert between NDIS records, bytes and printable text.
 */
#include "host/OidDemo.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "device/DeviceProfile.h"
#include "host/AdapterDriver.h"
#include "host/DemoText.h"
#include "host/NdisHost.h"
#include "host/OidClient.h"
#include "host/PnpManager.h"
#include "ndis/AdapterRecords.h"
#include "ndis/ndis_interrupt.h"
#include "sim/Sinks.h"

namespace host {
namespace {

// The bands of the supported-OID list in their order, with the NDIS level
// from which each is present and its number of entries.
struct Band {
    const char* name;
    // Compared directly with options.ndisVersion, so it has the same form: major version in the
    // high 16 bits, minor in the low 16. 0x6001E is 6.30, as 0x1E is 30.
    std::uint32_t from;
    // Counts positions in the list, not distinct OIDs. It must be at least 1, because the last OID
    // of a band is read at entries - 1.
    std::size_t entries;
};
// The order matters: RunOidDemo finds each band by adding up the entries before it. At the default
// NDIS 6.85 every band is present and they add up to 230 OIDs, or 920 bytes at 4 bytes each.
const Band kBands[] = {
    {"framework base", 0, 173},          {"product base", 0, 24},
    {"framework 6.30", 0x6001E, 20},     {"product 6.30", 0x6001E, 6},
    {"framework 6.50", 0x60032, 1},      {"product 6.50", 0x60032, 1},
    {"framework 6.60", 0x6003C, 1},      {"product 6.60", 0x6003C, 1},
    {"framework 6.82", 0x60052, 2},      {"product 6.82", 0x60052, 1},
};

std::string GuidText(const GUID& g) {
    return Format("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1), g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
}

std::vector<UCHAR> ModerationBytes(NDIS_INTERRUPT_MODERATION value) {
    NDIS_INTERRUPT_MODERATION_PARAMETERS p{};
    // The header names type, revision and size, from which a receiver can tell the layout it was
    // given.
    p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    p.Header.Revision = NDIS_INTERRUPT_MODERATION_PARAMETERS_REVISION_1;
    p.Header.Size = NDIS_SIZEOF_INTERRUPT_MODERATION_PARAMETERS_REVISION_1;
    p.InterruptModeration = value;
    std::vector<UCHAR> bytes(sizeof p);
    std::memcpy(bytes.data(), &p, sizeof p);
    return bytes;
}

// Works on bytes, so it serves a query's answer as well as the bytes just built for a set. Data
// shorter than the structure gives "?" instead of a read past its end.
const char* ModerationName(const std::vector<UCHAR>& data) {
    NDIS_INTERRUPT_MODERATION_PARAMETERS p{};
    if (data.size() < sizeof p) return "?";
    std::memcpy(&p, data.data(), sizeof p);
    switch (p.InterruptModeration) {
        case NdisInterruptModerationNotSupported: return "not supported";
        case NdisInterruptModerationEnabled: return "enabled";
        case NdisInterruptModerationDisabled: return "disabled";
        default: return "?";
    }
}

}  // namespace

HostOptions OneFunctionHostOptions(const OidDemoOptions& options) {
    HostOptions hostOptions;
    hostOptions.simulation.seed = options.seed;
    hostOptions.devices[0].functions = 1;
    // An unknown profile name is no error: the device then keeps the profile that HostOptions
    // starts with.
    if (auto profile = device::FindProfile(options.profile)) hostOptions.devices[0].profile = *profile;
    return hostOptions;
}

int RunOidDemo(const OidDemoOptions& options, const std::function<void(const std::string&)>& say) {
    // Declared before pnp and oids, and so destroyed after them: both keep a reference to its
    // machine.
    NdisHost host(OneFunctionHostOptions(options));
    int result = 0;
    const auto expect = [&](bool ok, const std::string& what) {
        if (!ok) {
            say("  unexpected: " + what);
            // Nothing sets this back to 0, so a later success cannot hide an earlier failure.
            result = 1;
        }
    };

    const NTSTATUS load = host.LoadDriver(options.ndisVersion);
    say(Format("%s driver loaded: 0x%08X", At(host).c_str(), static_cast<unsigned>(load)));
    if (!NT_SUCCESS(load)) return 1;
    PnpManager pnp(host.Machine(), host.Driver(), host.Device().Function(0));
    expect(pnp.AddDevice() == NDIS_STATUS_SUCCESS, "AddDevice");
    // The filtered list is kept inside pnp and GrantResources works from it, so without this call
    // the grant would return false.
    pnp.FilterResourceRequirements(pnp.DefaultRequirements());
    expect(pnp.GrantResources(), "resources granted");
    expect(pnp.StartDevice() == NDIS_STATUS_SUCCESS, "StartDevice");
    AdapterDriver adapter(host.Machine(), host.Driver(), pnp);
    const NDIS_STATUS init = adapter.Initialize();
    // Restart is tried only on an initialised adapter. Otherwise the init status is repeated, so
    // both values in the next line of text are defined.
    const NDIS_STATUS restart = init == NDIS_STATUS_SUCCESS ? adapter.Restart() : init;
    say(Format("%s %s InitializeEx 0x%08X, Restart 0x%08X", At(host).c_str(), pnp.Function().Location().c_str(),
               static_cast<unsigned>(init), static_cast<unsigned>(restart)));
    if (init != NDIS_STATUS_SUCCESS || restart != NDIS_STATUS_SUCCESS) return 1;
    OidClient oids(host.Machine(), adapter, options.ndisVersion);

    // The supported-OID list: too short a buffer, then the whole list.
    OidClient::Answer answer = oids.Query(OID_GEN_SUPPORTED_LIST, 4);
    say(Format("%s OID_GEN_SUPPORTED_LIST with 4 bytes: 0x%08X, BytesNeeded %u", At(host).c_str(),
               static_cast<unsigned>(answer.status), answer.bytesNeeded));
    expect(answer.status == NDIS_STATUS_BUFFER_TOO_SHORT, "too short a buffer");
    // The length is the driver's own BytesNeeded from the first answer, so a wrong figure there
    // shows up here as a failed or partial list.
    answer = oids.Query(OID_GEN_SUPPORTED_LIST, answer.bytesNeeded);
    const std::size_t count = answer.bytesWritten / sizeof(NDIS_OID);
    std::vector<NDIS_OID> list(count);
    // With no OIDs both data() pointers may be null, which memcpy must not be given.
    if (count != 0) std::memcpy(list.data(), answer.data.data(), count * sizeof(NDIS_OID));
    say(Format("%s OID_GEN_SUPPORTED_LIST with %u bytes: 0x%08X, %zu OIDs (OID_GEN_SUPPORTED_LIST %zu times)",
               At(host).c_str(), answer.bytesNeeded == 0 ? answer.bytesWritten : answer.bytesNeeded,
               static_cast<unsigned>(answer.status), count,
               static_cast<std::size_t>(std::count(list.begin(), list.end(), OID_GEN_SUPPORTED_LIST))));
    expect(answer.status == NDIS_STATUS_SUCCESS, "the whole list");
    std::size_t at = 0;
    for (const Band& band : kBands) {
        // An absent band takes no room in the list, so `at` stays where it is: for NDIS 6.30 the
        // walk covers 173 + 24 + 20 + 6 = 223 OIDs.
        if (options.ndisVersion < band.from) {
            say(Format("  %-15s band: absent below NDIS %u.%u", band.name, band.from >> 16, band.from & 0xFFFF));
            continue;
        }
        // Checked before the band's first and last OID are read, since a short list would put them
        // past its end.
        if (at + band.entries > list.size()) {
            expect(false, Format("the %s band within the list", band.name));
            break;
        }
        say(Format("  %-15s band: %3zu OIDs, 0x%08X .. 0x%08X", band.name, band.entries,
                   static_cast<unsigned>(list[at]), static_cast<unsigned>(list[at + band.entries - 1])));
        at += band.entries;
    }
    // Catches surplus entries too: one OID more than the bands account for leaves `at` below
    // list.size().
    expect(at == list.size(), "the bands make the list");

    // The GUID list.
    answer = oids.Query(OID_GEN_SUPPORTED_GUIDS, 1024);
    say(Format("%s OID_GEN_SUPPORTED_GUIDS: 0x%08X, %u bytes", At(host).c_str(), static_cast<unsigned>(answer.status),
               answer.bytesWritten));
    // 840 bytes are 30 NDIS_GUID records of 28 bytes each.
    expect(answer.status == NDIS_STATUS_SUCCESS && answer.bytesWritten == 840, "840 bytes of GUIDs");
    // The bound leaves out a partial record at the end and makes no pass over an empty answer.
    for (std::size_t i = 0; i + sizeof(NDIS_GUID) <= answer.data.size(); i += sizeof(NDIS_GUID)) {
        NDIS_GUID g{};
        std::memcpy(&g, answer.data.data() + i, sizeof g);
        const std::string size = g.Size == 0xFFFFFFFFu ? std::string("variable") : Format("%u bytes", g.Size);
        say(Format("  %2zu %s OID 0x%08X %-6s %s", i / sizeof(NDIS_GUID) + 1, GuidText(g.Guid).c_str(),
                   static_cast<unsigned>(g.Oid), (g.Flags & fNDIS_GUID_METHOD) != 0 ? "method" : "query", size.c_str()));
    }

    // Interrupt moderation.
    answer = oids.Query(OID_GEN_INTERRUPT_MODERATION, 12);
    say(Format("%s OID_GEN_INTERRUPT_MODERATION: 0x%08X, %s", At(host).c_str(), static_cast<unsigned>(answer.status),
               ModerationName(answer.data)));
    // Each value is read back after its set, so the text shows what the driver now reports. Only
    // the status of the set is held against an expectation.
    for (NDIS_INTERRUPT_MODERATION value : {NdisInterruptModerationEnabled, NdisInterruptModerationDisabled}) {
        const std::vector<UCHAR> bytes = ModerationBytes(value);
        answer = oids.Set(OID_GEN_INTERRUPT_MODERATION, bytes);
        say(Format("%s OID_GEN_INTERRUPT_MODERATION set %s: 0x%08X, BytesRead %u", At(host).c_str(),
                   ModerationName(bytes), static_cast<unsigned>(answer.status), answer.bytesRead));
        expect(answer.status == NDIS_STATUS_SUCCESS, "moderation set");
        answer = oids.Query(OID_GEN_INTERRUPT_MODERATION, 12);
        say(Format("%s OID_GEN_INTERRUPT_MODERATION: 0x%08X, %s", At(host).c_str(),
                   static_cast<unsigned>(answer.status), ModerationName(answer.data)));
    }

    // VLAN tags are off ("*PriorityVLANTag" 0): the VLAN id is refused.
    answer = oids.Set(OID_GEN_VLAN_ID, std::vector<UCHAR>(4));
    say(Format("%s OID_GEN_VLAN_ID set: 0x%08X", At(host).c_str(), static_cast<unsigned>(answer.status)));
    expect(answer.status == STATUS_NOT_SUPPORTED, "no VLAN id without VLAN tags");
    // A stand-in and an OID nobody serves.
    const std::size_t fromTrace = host.Records().Traces().size();
    answer = oids.Query(OID_TIMESTAMP_CAPABILITY, 64);
    say(Format("%s query of OID_TIMESTAMP_CAPABILITY: 0x%08X", At(host).c_str(), static_cast<unsigned>(answer.status)));
    // Starts at the count taken before the query, so traces of earlier requests are not shown.
    for (std::size_t t = fromTrace; t < host.Records().Traces().size(); ++t)
        if (host.Records().Traces()[t].text.find("stand-in") != std::string::npos)
            say("  trace: " + host.Records().Traces()[t].text);
    expect(answer.status != NDIS_STATUS_SUCCESS, "a stand-in never succeeds");
    answer = oids.Query(0x0ABCDEF0, 16);
    say(Format("%s query of OID 0x0ABCDEF0: 0x%08X", At(host).c_str(), static_cast<unsigned>(answer.status)));
    expect(answer.status == NDIS_STATUS_INVALID_OID, "an unknown OID");

    // Sets during a reset.
    const NDIS_STATUS reset = adapter.Reset();
    // The adapter may have no record, in which case 0 pending resets are shown.
    say(Format("%s ResetEx: 0x%08X, %u reset(s) pending with NDIS", At(host).c_str(), static_cast<unsigned>(reset),
               adapter.Record() == nullptr ? 0u : static_cast<unsigned>(adapter.Record()->resetsPending)));
    // This is the simulation's clock, so the times shown are virtual milliseconds, cut to whole
    // ones by the division.
    const sim::VTime before = host.Sim().Now();
    answer = oids.Set(OID_GEN_VLAN_ID, std::vector<UCHAR>(4));
    say(Format("%s OID_GEN_VLAN_ID set during the reset: 0x%08X after %llu ms", At(host).c_str(),
               static_cast<unsigned>(answer.status),
               static_cast<unsigned long long>((host.Sim().Now() - before) / sim::kNsPerMs)));
    const sim::VTime clearStart = host.Sim().Now();
    // With default options Set returns once the request completes or its wait of 60 virtual
    // seconds runs out, so the time measured includes the wait for the reset.
    answer = oids.Set(OID_RECEIVE_FILTER_CLEAR_FILTER, std::vector<UCHAR>(16));
    say(Format("%s OID_RECEIVE_FILTER_CLEAR_FILTER set during the reset: 0x%08X after %llu ms (waits for the reset)",
               At(host).c_str(), static_cast<unsigned>(answer.status),
               static_cast<unsigned long long>((host.Sim().Now() - clearStart) / sim::kNsPerMs)));
    // A reset that was answered at once leaves nothing to wait for. The bound of 600 virtual
    // seconds turns a reset that does not end into a failed expectation instead of an endless run.
    if (reset == NDIS_STATUS_PENDING) {
        const bool done = host.Sim().RunUntil(
            [&] {
                const sim::AdapterRecord* record = adapter.Record();
                return record == nullptr || record->resetsPending == 0;
            },
            600 * sim::kNsPerSec);
        expect(done, "the reset completed");
    }
    const sim::AdapterRecord* record = adapter.Record();
    // A pending reset's final status is the last recorded completion. With none recorded, the
    // value Reset returned is shown.
    const NDIS_STATUS completion =
        record == nullptr || record->resetCompletions.empty() ? reset : record->resetCompletions.back();
    say(Format("%s reset done: 0x%08X", At(host).c_str(), static_cast<unsigned>(completion)));

    // NDIS halts an adapter from its paused state, so Pause comes first. The unload comes last, so
    // that its leak count covers what halt and removal should have freed.
    expect(adapter.Pause() == NDIS_STATUS_SUCCESS, "Pause");
    adapter.Halt();
    pnp.RemoveDevice();
    const std::size_t leaked = host.UnloadDriver();
    // Read after the unload, so violations raised during the teardown are counted as well.
    const std::size_t violations = host.Machine().Verify().Violations().size();
    say(Format("%s driver unloaded: %zu block(s) leaked, %zu verifier violation(s)", At(host).c_str(), leaked,
               violations));
    expect(leaked == 0 && violations == 0, "nothing left behind");
    return result;
}

}  // namespace host
