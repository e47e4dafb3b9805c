// Fuzz target: the power-management OID buffers a user-mode caller hands
// the adapter through NDIS (protocol offloads linked by their offsets, wake
// patterns, PM parameters, the removal ids), through the request
// component's set path. Each buffer lives in an allocation of exactly its
// length, so a read past it is caught by the address sanitizer. Afterwards
// the offloads held stay within their capacities, and everything the input
// added is removed again.
//
// Input: [OID selector] [the rest: the information buffer]
//   selector % 5: 0 add protocol offload, 1 add wake pattern, 2 remove wake
//   pattern, 3 remove protocol offload, 4 set PM parameters.
#include "ConfigSpaceBytes.h"
#include "FuzzDriverWorld.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <ndis.h>
#include <wpp/wpp_trace.h>

#include "AdapterContext.h"
#include "DriverGlobals.h"
#include "OsalRoutines.h"
#include "Power.h"
#include "Products/AdapterContextQel.h"
#include "Products/WakeOnLanConfigurationQel.h"
#include "Request.h"
#include "memory/NdisSettings.h"
#include "ndis/MiniportHandle.h"
#include "ndis/PnpDevices.h"
#include "registry/Registry.h"
#include "sim/Sim.h"

namespace {

#define CHECK(cond) FUZZ_CHECK("pm_oid", cond, #cond)

constexpr ULONG kOids[] = {OID_PM_ADD_PROTOCOL_OFFLOAD, OID_PM_ADD_WOL_PATTERN, OID_PM_REMOVE_WOL_PATTERN,
                           OID_PM_REMOVE_PROTOCOL_OFFLOAD, OID_PM_PARAMETERS};

// A configuration space of zeros that takes writes without keeping them.
struct World : fuzzsupport::DriverWorld {
    World() : DriverWorld("pm_oid") {}

    fuzzsupport::WritableConfigSpace config;

    void Build()
    {
        sim::Registry& registry = machine.State<sim::Registry>();
        for (const char* name : {"*PMARPOffload", "*PMNSOffload", "*WakeOnMagicPacket", "*WakeOnPattern"})
            registry.SetDword(kKey, name, 1);
        EnterAndCreateAdapter(config);
        adapter->m_pciPowerWords.pmc = 0xC803;
        Run([&] {
            NDIS_PM_CAPABILITIES capabilities;
            adapter->Pwr->FillPmCapabilities(&capabilities);
            adapter->WoL->InitPatternList();
        });
    }

    NDIS_STATUS Set(ULONG oid, void* buffer, ULONG length, NDIS_OID_REQUEST* out = nullptr)
    {
        NDIS_OID_REQUEST request{};
        request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
        request.Header.Revision = NDIS_OID_REQUEST_REVISION_2;
        request.Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_2;
        request.RequestType = NdisRequestSetInformation;
        request.DATA.SET_INFORMATION.Oid = oid;
        request.DATA.SET_INFORMATION.InformationBuffer = buffer;
        request.DATA.SET_INFORMATION.InformationBufferLength = length;
        NDIS_STATUS status = NDIS_STATUS_PENDING;
        Run([&] { status = adapter->Request->HandleSetRequest(&request); }, "OidRequest");
        if (out != nullptr) *out = request;
        return status;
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
    if (size == 0) return 0;
    const ULONG oid = kOids[data[0] % (sizeof kOids / sizeof kOids[0])];
    const std::size_t length = size - 1;
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[length == 0 ? 1 : length]);
    std::memcpy(buffer.get(), data + 1, length);
    NDIS_OID_REQUEST request{};
    const NDIS_STATUS status =
        w.Set(oid, length == 0 ? nullptr : buffer.get(), static_cast<ULONG>(length), &request);
    CHECK(status != NDIS_STATUS_PENDING);
    CHECK(request.DATA.SET_INFORMATION.BytesRead <= length);

    Power* power = w.adapter->Pwr;
    CHECK(power->GetArpOffloadsInUse() <= Power::kArpOffloadCapacity);
    CHECK(power->GetNsOffloadsInUse() <= Power::kNsOffloadCapacity);
    // Back to where the input started.
    for (ULONG i = 0; i < Power::kSavedOffloads; ++i) {
        const SavedProtocolOffload& saved = power->GetSavedOffload(i);
        if (!saved.inUse) continue;
        ULONG id = saved.offloadId;
        CHECK(w.Set(OID_PM_REMOVE_PROTOCOL_OFFLOAD, &id, sizeof id) == NDIS_STATUS_SUCCESS);
    }
    CHECK(power->GetArpOffloadsInUse() + power->GetNsOffloadsInUse() == 0);
    auto* wol = static_cast<WakeOnLanConfigurationQel*>(w.adapter->WoL);
    if (wol->IsMagicPacketArmed()) {
        ULONG id = wol->GetMagicPacketId();
        CHECK(w.Set(OID_PM_REMOVE_WOL_PATTERN, &id, sizeof id) == NDIS_STATUS_SUCCESS);
    }
    return 0;
}
