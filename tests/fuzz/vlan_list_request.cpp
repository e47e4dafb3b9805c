// Fuzz target: the VLAN requests a user-mode caller sends the adapter - the
// private VLAN list (0xFF0201D4, set and query) and OID_GEN_VLAN_ID - through
// the framework manager's OID entry, with the adapter running and VLAN tags
// on. Each buffer lives in an allocation of exactly its length, so a read or
// write past it is caught by the address sanitizer. Afterwards the byte
// counts lie within the buffer, the configured list holds 1 to 64 ids of at
// most 4095, a well-formed list set is what the list holds, and a query
// answers the list as it stands.
//
// Input: [request selector] [the rest: the information buffer]
//   selector % 4: 0 set the VLAN list, 1 query it, 2 set the VLAN id, 3 query it.
#include "ConfigSpaceBytes.h"
#include "FuzzDriverWorld.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <ndis.h>

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "FrameworkManager.h"
#include "Products/AdapterContextQel.h"
#include "VlanConfiguration.h"
#include "ndis/AdapterRecords.h"
#include "ndis/MiniportHandle.h"
#include "ndis/PnpDevices.h"
#include "registry/Registry.h"

namespace {

#define CHECK(cond) FUZZ_CHECK("vlan_list_request", cond, #cond)

constexpr ULONG kVlanListOid = 0xFF0201D4;

struct World : fuzzsupport::DriverWorld {
    World() : DriverWorld("vlan_list_request") {}

    fuzzsupport::WritableConfigSpace config;

    void Build()
    {
        machine.State<sim::Registry>().SetDword(kKey, "*PriorityVLANTag", 2);
        EnterAndCreateAdapter(config);
        adapter->State->m_adapterState = AdapterState::Running;
        adapter->State->m_ndisState = NdisState::Running;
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
    const std::uint8_t selector = data[0] % 4;
    const ULONG oid = selector < 2 ? kVlanListOid : OID_GEN_VLAN_ID;
    const bool set = selector == 0 || selector == 2;
    const ULONG length = static_cast<ULONG>(size - 1);
    std::unique_ptr<std::uint8_t[]> buffer;
    if (length != 0) {
        buffer.reset(new std::uint8_t[length]);
        std::memcpy(buffer.get(), data + 1, length);
    }
    NDIS_OID_REQUEST request{};
    request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    request.Header.Revision = NDIS_OID_REQUEST_REVISION_2;
    request.Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_2;
    request.RequestType = set ? NdisRequestSetInformation : NdisRequestQueryInformation;
    request.RequestId = reinterpret_cast<PVOID>(0x100);
    request.DATA.QUERY_INFORMATION.Oid = oid;
    request.DATA.QUERY_INFORMATION.InformationBuffer = buffer.get();
    request.DATA.QUERY_INFORMATION.InformationBufferLength = length;

    AdapterContextQel* a = w.adapter;
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    w.Run([&] { status = a->FrameworkManager->OidRequest(&request); }, "OidRequest");
    CHECK(status != NDIS_STATUS_PENDING);
    w.machine.State<sim::AdapterRecords>().TakeCompletedOids();
    if (set)
        CHECK(request.DATA.SET_INFORMATION.BytesRead <= length);
    else
        CHECK(request.DATA.QUERY_INFORMATION.BytesWritten <= length);

    const VlanIdConfiguration& ids = a->Vlan->GetVlanIdConfiguration();
    CHECK(ids.GetCount() >= 1 && ids.GetCount() <= VlanIdConfiguration::kMaxVlans);
    for (ULONG i = 0; i < ids.GetCount(); ++i) CHECK(ids.GetList()[i] <= VlanIdConfiguration::kMaxVlanId);

    if (selector == 0 && length >= 6) {
        ULONG count = 0;
        std::memcpy(&count, data + 1, sizeof count);
        bool wellFormed = count >= 1 && count <= VlanIdConfiguration::kMaxVlans && length >= 4 + 2 * count;
        for (ULONG i = 0; wellFormed && i < count; ++i) {
            USHORT id = 0;
            std::memcpy(&id, data + 1 + 4 + 2 * i, sizeof id);
            wellFormed = id <= VlanIdConfiguration::kMaxVlanId;
        }
        if (wellFormed) {
            CHECK(ids.GetCount() == count);
            CHECK(std::memcmp(ids.GetList(), data + 1 + 4, 2 * count) == 0);
        } else {
            CHECK(status != NDIS_STATUS_SUCCESS);
        }
    }
    if (selector == 1 && status == NDIS_STATUS_SUCCESS) {
        const ULONG count = ids.GetCount();
        CHECK(request.DATA.QUERY_INFORMATION.BytesWritten == 4 + 2 * count);
        CHECK(std::memcmp(buffer.get(), &count, sizeof count) == 0);
        CHECK(std::memcmp(buffer.get() + 4, ids.GetList(), 2 * count) == 0);
    }
    if (selector == 2 && status == NDIS_STATUS_SUCCESS) {
        ULONG id = 0;
        std::memcpy(&id, data + 1, sizeof id);
        CHECK(ids.GetList()[0] == id);
    }
    return 0;
}
