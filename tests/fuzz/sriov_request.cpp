// Fuzz target: the SR-IOV VF requests as the virtualisation stack sends them,
// through the host's OID client into a running adapter of the driver image
// (SR-IOV on, a NIC switch with 4 VFs, VF 0 allocated with a vPort): allocate
// VF, free VF, probed BARs, BAR resources, configuration-space read and
// write, VF identity and VF reset, each with any bytes and any length. Each
// buffer is an allocation of exactly its length (the address sanitizer
// catches an access outside it).
//
// Afterwards each answer's byte counts lie within its buffer, the VF use
// table agrees with the allocated-VF count, VF 0 keeps its vPort, and once
// every other VF is freed again only VF 0 is left.
//
// Input: a list of requests, each [request u8] [length u16] [length bytes]
#include "FirmwareFuzzWorld.h"
#include "FuzzReader.h"
#include "HostedAdapter.h"
#include "NicSwitchLimits.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Products/AdapterContextQel.h"
#include "SingleRootIoVirtualization.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "device/firmware/Firmware.h"
#include "host/AdapterDriver.h"
#include "host/NdisHost.h"
#include "host/NicSwitchScripts.h"
#include "host/OidClient.h"
#include "host/PnpManager.h"
#include "host/SriovScripts.h"
#include "registry/Registry.h"
#include "sim/Sinks.h"
#include "trace/TraceState.h"

namespace {

#define CHECK(cond) FUZZ_CHECK("sriov_request", cond, #cond)

constexpr std::uint32_t kNdis685 = (6u << 16) | 85u;
constexpr std::size_t kMaxRequests = 16;
constexpr ULONG kVfs = 4;

struct World {
    host::NdisHost host;
    std::unique_ptr<host::PnpManager> pnp;
    std::unique_ptr<host::AdapterDriver> adapter;
    std::unique_ptr<host::OidClient> oids;
    std::unique_ptr<host::NicSwitchScripts> nic;
    std::unique_ptr<host::SriovScripts> vfs;
    std::unique_ptr<testsupport::FixedLimitsSwitchMgmt> limits;
    AdapterContextQel* a = nullptr;

    void Build()
    {
        fuzzsupport::HostedAdapter h = fuzzsupport::StartSriovAdapter("sriov_request", host, kNdis685, 8);
        pnp = std::move(h.pnp);
        adapter = std::move(h.adapter);
        a = static_cast<AdapterContextQel*>(AdapterContext::FromHandle(adapter->Context()));
        limits = std::make_unique<testsupport::FixedLimitsSwitchMgmt>(a, 8, 32);
        a->SwitchMgmt = limits.get();
        oids = std::make_unique<host::OidClient>(host.Machine(), *adapter, kNdis685);
        nic = std::make_unique<host::NicSwitchScripts>(*oids);
        vfs = std::make_unique<host::SriovScripts>(*oids);
        host::NicSwitchScripts::Switch s;
        s.numVfs = kVfs;
        s.defaultVPortQueuePairs = a->VsiMgmt->GetVsiByIndex(MAIN_VSI_ID)->GetQueues()->GetNumQueuePairs();
        CHECK(nic->CreateSwitch(s).status == NDIS_STATUS_SUCCESS);
        CHECK(vfs->AllocateVf().status == NDIS_STATUS_SUCCESS);
        host::NicSwitchScripts::VPort v;
        v.id = 1;
        v.function = 0;
        v.queuePairs = 2;
        CHECK(nic->CreateVPort(v).status == NDIS_STATUS_SUCCESS);
    }

    void ClearLogs() { fuzzsupport::ClearHostLogs(host); }

    // Every VF the input allocated goes again.
    void CleanUp()
    {
        for (USHORT vf = 1; vf < SingleRootIoVirtualization::kMaxVfs; ++vf)
            if (a->SrIov->GetVfUse(vf) != SingleRootIoVirtualization::kVfFree)
                CHECK(vfs->FreeVf(vf).status == NDIS_STATUS_SUCCESS);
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
        switch (request % 8) {
        case 0: answer = w.oids->Method(OID_NIC_SWITCH_ALLOCATE_VF, buffer, room); break;
        case 1: answer = w.oids->Set(OID_NIC_SWITCH_FREE_VF, buffer); break;
        case 2: answer = w.oids->QueryWith(OID_SRIOV_PROBED_BARS, buffer, room); break;
        case 3: answer = w.oids->Method(OID_SRIOV_BAR_RESOURCES, buffer, room); break;
        case 4: answer = w.oids->Method(OID_SRIOV_READ_VF_CONFIG_SPACE, buffer, room); break;
        case 5: answer = w.oids->Set(OID_SRIOV_WRITE_VF_CONFIG_SPACE, buffer); break;
        case 6: answer = w.oids->Method(OID_SRIOV_VF_VENDOR_DEVICE_ID, buffer, room); break;
        default: answer = w.oids->Set(OID_SRIOV_RESET_VF, buffer); break;
        }
        CHECK(answer.completed);
        CHECK(answer.bytesRead <= room);
        CHECK(answer.bytesWritten <= room);
        if (answer.status != NDIS_STATUS_SUCCESS) CHECK(answer.bytesWritten == 0 || request % 8 == 2);
        ULONG inUse = 0;
        for (ULONG vf = 0; vf < SingleRootIoVirtualization::kMaxVfs; ++vf)
            inUse += w.a->SrIov->GetVfUse(vf) != SingleRootIoVirtualization::kVfFree ? 1 : 0;
        CHECK(inUse == w.a->SrIov->GetAllocatedVfCount());
        CHECK(inUse <= kVfs);
    }
    CHECK(w.a->SrIov->GetVfUse(0) == SingleRootIoVirtualization::kVfAttached);
    w.CleanUp();
    CHECK(w.a->SrIov->GetAllocatedVfCount() == 1);
    w.ClearLogs();
    return 0;
}
