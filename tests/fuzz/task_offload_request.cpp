// Fuzz target: the task-offload requests a protocol driver sends the adapter -
// OID_TCP_OFFLOAD_PARAMETERS and OID_OFFLOAD_ENCAPSULATION sets, and the
// encapsulation and hardware-capability queries - through the framework
// manager's OID entry, with the adapter running. Each buffer lives in an
// allocation of exactly its length, so a read or write past it is caught by
// the address sanitizer. Afterwards the byte counts lie within the buffer,
// the MAC header sizes are even and from 14 to 254, every checksum setting
// is 0-3 and every switch 0 or 1, and a refused encapsulation set changed
// nothing of the refused family.
//
// Input: [request selector] [the rest: the information buffer]
//   selector % 4: 0 set the offload parameters, 1 set the encapsulation,
//   2 query the encapsulation, 3 query the hardware capabilities.
#include "ConfigSpaceBytes.h"
#include "FuzzDriverWorld.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <ndis.h>

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "FrameworkManager.h"
#include "OffloadConfiguration.h"
#include "Products/AdapterContextQel.h"
#include "ndis/AdapterRecords.h"

namespace {

#define CHECK(cond) FUZZ_CHECK("task_offload_request", cond, #cond)

struct World : fuzzsupport::DriverWorld {
    World() : DriverWorld("task_offload_request") {}

    fuzzsupport::WritableConfigSpace config;

    void Build()
    {
        EnterAndCreateAdapter(config);
        adapter->OffloadConfiguration->ResetEncapsulation();
        adapter->State->m_adapterState = AdapterState::Running;
        adapter->State->m_ndisState = NdisState::Running;
    }
};

World* g = nullptr;

bool MacHeaderSizeValid(ULONG size) { return size >= 14 && size <= 254 && (size & 1) == 0; }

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
    if (size == 0) return 0;
    const std::uint8_t selector = data[0] % 4;
    static constexpr ULONG kOids[] = {OID_TCP_OFFLOAD_PARAMETERS, OID_OFFLOAD_ENCAPSULATION, OID_OFFLOAD_ENCAPSULATION,
                                      OID_TCP_OFFLOAD_HARDWARE_CAPABILITIES};
    const bool set = selector < 2;
    const ULONG length = static_cast<ULONG>(size - 1);
    std::unique_ptr<std::uint8_t[]> buffer;
    if (length != 0) {
        buffer.reset(new std::uint8_t[length]);
        std::memcpy(buffer.get(), data + 1, length);
    }
    NDIS_OID_REQUEST request = World::MakeOidRequest(set, kOids[selector], buffer.get(), length);

    AdapterContextQel* a = w.adapter;
    const OffloadSettings before = a->OffloadConfiguration->GetSettings();
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    w.Run([&] { status = a->FrameworkManager->OidRequest(&request); }, "OidRequest");
    CHECK(status != NDIS_STATUS_PENDING);
    w.machine.State<sim::AdapterRecords>().TakeCompletedOids();
    if (set)
        CHECK(request.DATA.SET_INFORMATION.BytesRead <= length);
    else
        CHECK(request.DATA.QUERY_INFORMATION.BytesWritten <= length);

    const OffloadSettings& s = a->OffloadConfiguration->GetSettings();
    CHECK(MacHeaderSizeValid(s.ipv4MacHeaderSize) && MacHeaderSizeValid(s.ipv6MacHeaderSize));
    for (ULONG v : {s.ipv4Checksum.currentValue, s.tcpIpv4Checksum.currentValue, s.udpIpv4Checksum.currentValue,
                    s.tcpIpv6Checksum.currentValue, s.udpIpv6Checksum.currentValue})
        CHECK(v <= 3);
    for (UCHAR v :
         {s.lsoV1Ipv4.currentValue, s.lsoV2Ipv4.currentValue, s.lsoV2Ipv6.currentValue, s.usoIpv4.currentValue,
          s.usoIpv6.currentValue, s.encapsulatedTaskOffload.currentValue, s.nvgre.currentValue, s.vxlan.currentValue})
        CHECK(v <= 1);
    if (selector == 1 && length >= 28) {
        NDIS_OFFLOAD_ENCAPSULATION e;
        std::memcpy(&e, data + 1, sizeof e);
        struct Family {
            ULONG enabled, type, headerSize;
            ULONG storedType, storedSize, beforeType, beforeSize;
        } const families[] = {
            {e.IPv4.Enabled, e.IPv4.EncapsulationType, e.IPv4.HeaderSize, s.ipv4EncapsulationType, s.ipv4MacHeaderSize,
             before.ipv4EncapsulationType, before.ipv4MacHeaderSize},
            {e.IPv6.Enabled, e.IPv6.EncapsulationType, e.IPv6.HeaderSize, s.ipv6EncapsulationType, s.ipv6MacHeaderSize,
             before.ipv6EncapsulationType, before.ipv6MacHeaderSize},
        };
        bool anyRefused = false;
        for (const Family& f : families) {
            if (f.enabled != NDIS_OFFLOAD_SET_ON) continue;
            const bool valid = (f.type == 2 || f.type == 4 || f.type == 8) && MacHeaderSizeValid(f.headerSize);
            if (valid && !anyRefused) {
                CHECK(f.storedType == f.type && f.storedSize == f.headerSize);
            } else if (!valid) {
                // A refused family keeps what it had.
                CHECK(f.storedType == f.beforeType && f.storedSize == f.beforeSize);
                anyRefused = true;
            }
        }
        CHECK((status == NDIS_STATUS_SUCCESS) == !anyRefused);
    }
    if (selector == 3 && status == NDIS_STATUS_SUCCESS) CHECK(request.DATA.QUERY_INFORMATION.BytesWritten == 216);
    return 0;
}
