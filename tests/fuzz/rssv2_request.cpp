// Fuzz target: the two RSSv2 requests as NDIS sends them, through the host's
// OID client into the OID dispatch of a running adapter (VM queues, RSS on
// host vPorts, eight processors, a NIC switch with PF vPort 1): the
// parameters set for vPort 0 or 1 and the indirection-entry method, at
// PASSIVE_LEVEL or at DISPATCH_LEVEL on a chosen processor (repeated at
// PASSIVE_LEVEL after NDIS_STATUS_NOT_ACCEPTED), each with any bytes and any
// length, so that the offsets, sizes and counts in them take every value.
// Each buffer is an allocation of exactly its length (the address sanitizer
// catches an access outside it).
//
// Afterwards each answer's byte counts lie within its buffer and the driver
// reported no failed check.
//
// Input: a list of requests, each [request u8] [length u16] [length bytes];
// request % 4: 0 parameters of vPort 0, 1 parameters of vPort 1, 2 entries at
// PASSIVE_LEVEL, 3 entries at DISPATCH_LEVEL on processor (request / 4) % 8.
#include "FirmwareFuzzWorld.h"
#include "FuzzReader.h"
#include "HostedAdapter.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Products/AdapterContextQel.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "device/firmware/Firmware.h"
#include "host/AdapterDriver.h"
#include "host/NdisHost.h"
#include "host/NicSwitchScripts.h"
#include "host/OidClient.h"
#include "host/PnpManager.h"
#include "registry/Registry.h"
#include "sim/Sinks.h"
#include "trace/TraceState.h"

namespace {

#define CHECK(cond) FUZZ_CHECK("rssv2_request", cond, #cond)

constexpr std::uint32_t kNdis685 = (6u << 16) | 85u;
constexpr ULONG kProcessors = 8;
constexpr std::size_t kMaxRequests = 16;
constexpr std::size_t kMaxLength = 4096;

struct World {
    host::NdisHost host{[] {
        host::HostOptions options;
        options.machine.topology.processorsPerGroup = kProcessors;
        return options;
    }()};
    std::unique_ptr<host::PnpManager> pnp;
    std::unique_ptr<host::AdapterDriver> adapter;
    std::unique_ptr<host::OidClient> oids;
    AdapterContextQel* a = nullptr;

    void Build()
    {
        CHECK(host.LoadDriver(kNdis685) == STATUS_SUCCESS);
        pnp = std::make_unique<host::PnpManager>(host.Machine(), host.Driver(), host.Device().Function(0));
        sim::Registry& registry = host.Machine().State<sim::Registry>();
        for (const auto& [name, value] : {std::pair<const char*, ULONG>{"*RSS", 1},
                                          {"*NumRssQueues", 4},
                                          {"*MaxRssProcessors", kProcessors},
                                          {"VMQSupported", 1},
                                          {"*VMQ", 1},
                                          {"*RssOrVmqPreference", 1},
                                          {"*RssOnHostVPorts", 1},
                                          {"RssV2", 1}}) {
            registry.SetDword(pnp->RegistryPath(), name, value);
        }
        CHECK(pnp->AddDevice() == NDIS_STATUS_SUCCESS);
        pnp->FilterResourceRequirements(pnp->DefaultRequirements());
        CHECK(pnp->GrantResources());
        CHECK(pnp->StartDevice() == NDIS_STATUS_SUCCESS);
        adapter = std::make_unique<host::AdapterDriver>(host.Machine(), host.Driver(), *pnp);
        CHECK(adapter->Initialize() == NDIS_STATUS_SUCCESS);
        CHECK(adapter->Restart() == NDIS_STATUS_SUCCESS);
        a = static_cast<AdapterContextQel*>(AdapterContext::FromHandle(adapter->Context()));
        oids = std::make_unique<host::OidClient>(host.Machine(), *adapter, kNdis685);
        host::NicSwitchScripts nic(*oids);
        CHECK(nic.CreateSwitch({}).status == NDIS_STATUS_SUCCESS);
        host::NicSwitchScripts::VPort v;
        v.id = 1;
        for (const host::OidClient::Answer& step : nic.BringUpPfVPort(v)) CHECK(step.status == NDIS_STATUS_SUCCESS);
    }

    std::size_t Traced(const char* text)
    {
        std::size_t n = 0;
        for (const sim::TraceRecord& t : host.Records().Traces())
            if (t.text.find(text) != std::string::npos) ++n;
        return n;
    }

    // The logs and the entries kept for vPorts whose RSS is off, so that an
    // input ends with no more heap blocks than it started with.
    void ClearLogs()
    {
        for (ULONG id : {0u, 1u}) {
            VirtualStationInterfaceData* vsi = a->VsiMgmt->FindVsiByVPortId(id);
            NDIS_RSS_SET_INDIRECTION_ENTRY entry;
            while (vsi != nullptr && vsi->TakePendingRssEntry(&entry)) {}
        }
        fuzzsupport::ClearHostLogs(host);
    }
};

World* g = nullptr;

void CheckCounts(const host::OidClient::Answer& answer, ULONG room)
{
    CHECK(answer.completed);
    CHECK(answer.bytesRead <= room);
    CHECK(answer.bytesWritten <= room);
    if (answer.status != NDIS_STATUS_SUCCESS) CHECK(answer.bytesRead == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g = new World();
    g->Build();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    World& w = *g;
    fuzzsupport::ScriptReader in{data, size};
    w.ClearLogs();
    for (std::size_t n = 0; n < kMaxRequests && in.left > 0; ++n) {
        const std::uint8_t request = in.U8();
        const std::size_t length = in.U16() % kMaxLength;
        std::vector<UCHAR> buffer = in.Padded(length);
        const ULONG room = static_cast<ULONG>(length);
        host::OidClient::Options options;
        switch (request % 4) {
        case 0:
        case 1:
            options.vPort = request % 4;
            CheckCounts(w.oids->Set(OID_GEN_RECEIVE_SCALE_PARAMETERS_V2, buffer, options), room);
            break;
        case 2:
            options.path = host::AdapterDriver::OidPath::Synchronous;
            CheckCounts(w.oids->Method(OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES, buffer, room, options), room);
            break;
        default: {
            const host::OidClient::EntryMove move =
                w.oids->SetIndirectionEntries(buffer, static_cast<std::int32_t>((request / 4) % kProcessors));
            CheckCounts(move.atDispatch, room);
            if (move.repeated) CheckCounts(move.atPassive, room);
            break;
        }
        }
    }
    CHECK(w.Traced("Check failed") == 0);
    w.ClearLogs();
    return 0;
}
