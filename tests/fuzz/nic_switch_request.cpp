// Fuzz target: the NIC-switch and vPort requests as the virtual switch sends
// them, through the host's OID client into a running adapter of the driver
// image (VM queues and SR-IOV on, "*NumVFs" 8; the switch's limits are
// those the product derives from the device and the keywords): create switch, switch parameters, create vPort, vPort parameters,
// delete vPort and delete switch, each with any bytes and any length. Each
// buffer is an allocation of exactly its length (the address sanitizer
// catches an access outside it).
//
// Afterwards each answer's byte counts lie within its buffer, the driver
// reported no failed check, and once every vPort and the switch are deleted
// again the main VSI is the only VSI left, in the table and in the device.
//
// Input: a list of requests, each [request u8] [length u16] [length bytes]
#include "FirmwareFuzzWorld.h"
#include "FuzzReader.h"
#include "HostedAdapter.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Products/AdapterContextQel.h"
#include "SingleRootIoVirtualization.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/SwitchCommands.h"
#include "host/AdapterDriver.h"
#include "host/NdisHost.h"
#include "host/NicSwitchScripts.h"
#include "host/OidClient.h"
#include "host/PnpManager.h"
#include "registry/Registry.h"
#include "sim/Sinks.h"
#include "trace/TraceState.h"

namespace {

#define CHECK(cond) FUZZ_CHECK("nic_switch_request", cond, #cond)

constexpr std::uint32_t kNdis685 = (6u << 16) | 85u;
constexpr std::size_t kMaxRequests = 16;

struct World {
    host::NdisHost host;
    std::unique_ptr<host::PnpManager> pnp;
    std::unique_ptr<host::AdapterDriver> adapter;
    std::unique_ptr<host::OidClient> oids;
    std::unique_ptr<host::NicSwitchScripts> nic;
    AdapterContextQel* a = nullptr;

    void Build()
    {
        fuzzsupport::HostedAdapter h = fuzzsupport::StartSriovAdapter("nic_switch_request", host, kNdis685, 8);
        pnp = std::move(h.pnp);
        adapter = std::move(h.adapter);
        a = static_cast<AdapterContextQel*>(AdapterContext::FromHandle(adapter->Context()));
        oids = std::make_unique<host::OidClient>(host.Machine(), *adapter, kNdis685);
        nic = std::make_unique<host::NicSwitchScripts>(*oids);
    }

    std::size_t Traced(const char* text)
    {
        std::size_t n = 0;
        for (const sim::TraceRecord& t : host.Records().Traces())
            if (t.text.find(text) != std::string::npos) ++n;
        return n;
    }

    void ClearLogs() { fuzzsupport::ClearHostLogs(host); }

    // Every vPort the input left, then the switch.
    void CleanUp()
    {
        VirtualStationInterfaceManagement* table = a->VsiMgmt;
        for (ULONG slot = 1; slot < table->GetMaxVsiSupport(); ++slot) {
            if (!table->IsVsiInUse(slot)) continue;
            const ULONG id = table->GetVsiVPortId(slot);
            CHECK(nic->DeleteVPort(id).status == NDIS_STATUS_SUCCESS);
        }
        if (a->SrIov->IsSwitchCreated()) CHECK(nic->DeleteSwitch().status == NDIS_STATUS_SUCCESS);
    }
};

World* g = nullptr;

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
    // What the machine logs is emptied before and after each input, so that
    // an input ends with no more heap blocks than it started with (a count
    // libFuzzer answers with a full leak scan of the world).
    w.ClearLogs();
    for (std::size_t n = 0; n < kMaxRequests && in.left > 0; ++n) {
        const std::uint8_t request = in.U8();
        const std::size_t length = in.U16() % 2048;
        std::vector<UCHAR> buffer = in.Padded(length);
        const ULONG room = static_cast<ULONG>(length);
        host::OidClient::Answer answer;
        switch (request % 6) {
        case 0: answer = w.oids->Method(OID_NIC_SWITCH_CREATE_SWITCH, buffer, room); break;
        case 1: answer = w.oids->Set(OID_NIC_SWITCH_PARAMETERS, buffer); break;
        case 2: answer = w.oids->Method(OID_NIC_SWITCH_CREATE_VPORT, buffer, room); break;
        case 3: answer = w.oids->Set(OID_NIC_SWITCH_VPORT_PARAMETERS, buffer); break;
        case 4: answer = w.oids->Set(OID_NIC_SWITCH_DELETE_VPORT, buffer); break;
        default: answer = w.oids->Set(OID_NIC_SWITCH_DELETE_SWITCH, buffer); break;
        }
        CHECK(answer.completed);
        CHECK(answer.bytesRead <= room);
        CHECK(answer.bytesWritten <= room);
        if (answer.status != NDIS_STATUS_SUCCESS) CHECK(answer.bytesRead == 0);
    }
    w.CleanUp();
    CHECK(w.a->VsiMgmt->GetNumVsiEnabled() == 1);
    CHECK(w.a->VsiMgmt->GetVsiState(MAIN_VSI_ID) == VsiState::QueuesStarted);
    CHECK(device::fw::FindSwitchModel(*device::fw::Firmware::Find(w.host.Device()))->Vsis().size() == 1);
    CHECK(!w.a->SrIov->IsSwitchCreated());
    CHECK(w.Traced("Check failed") == 0);
    w.ClearLogs();
    return 0;
}
