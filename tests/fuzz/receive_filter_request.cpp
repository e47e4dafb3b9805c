// Fuzz target: the receive-filter and VM-queue requests the virtual switch
// sends (allocate queue, set filter, allocation complete as methods; free
// queue, queue parameters, clear and move filter as sets; the private
// VM-queue query), through the framework manager's OID entry, with VM
// queues and VLAN filtering on and the adapter running. Each buffer is an
// allocation of exactly its length (the address sanitizer catches a read
// or write outside it, an array offset or count that leads out of it
// included).
//
// Afterwards: the byte counts lie within the buffer, a buffer shorter than
// its record's fixed part answers NDIS_STATUS_INVALID_LENGTH with more
// bytes needed than it has, no failed check was reported and the request
// lock is free.
//
// The move goes to the handler as the request component hands it over (it
// passes a move on only beside a NIC switch from NDIS 6.30).
//
// Input: [request selector] [output length u16] [the rest: the buffer]
//   selector % 8: 0 allocate queue, 1 set filter, 2 allocation complete,
//   3 free queue, 4 queue parameters, 5 clear filter, 6 move filter,
//   7 query of 0xFF020188.
#include "ConfigSpaceBytes.h"
#include "FuzzDriverWorld.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <ndis.h>

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "FrameworkManager.h"
#include "Products/AdapterContextQel.h"
#include "Request.h"
#include "VirtualStationInterfaceManagement.h"
#include "VmdqOidHandler.h"
#include "ndis/AdapterRecords.h"
#include "ndis/MiniportHandle.h"
#include "ndis/PnpDevices.h"
#include "registry/Registry.h"
#include "sim/Sinks.h"

namespace {

#define CHECK(cond) FUZZ_CHECK("receive_filter_request", cond, #cond)

class ConfigSpace : public ConfigSpaceBytes {
public:
    std::size_t WriteConfig(std::uint32_t offset, const void*, std::size_t length) override
    {
        return Within(offset, length);
    }
};

struct RequestKind {
    NDIS_REQUEST_TYPE type;
    ULONG oid;
    ULONG fixedPart;  // the record's fixed part
};

const RequestKind kRequests[] = {
    {NdisRequestMethod, OID_RECEIVE_FILTER_ALLOCATE_QUEUE, NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_1},
    {NdisRequestMethod, OID_RECEIVE_FILTER_SET_FILTER, NDIS_SIZEOF_RECEIVE_FILTER_PARAMETERS_REVISION_1},
    {NdisRequestMethod, OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE,
     NDIS_SIZEOF_RECEIVE_QUEUE_ALLOCATION_COMPLETE_ARRAY_REVISION_1},
    {NdisRequestSetInformation, OID_RECEIVE_FILTER_FREE_QUEUE, NDIS_SIZEOF_RECEIVE_QUEUE_FREE_PARAMETERS_REVISION_1},
    {NdisRequestSetInformation, OID_RECEIVE_FILTER_QUEUE_PARAMETERS, NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_1},
    {NdisRequestSetInformation, OID_RECEIVE_FILTER_CLEAR_FILTER,
     NDIS_SIZEOF_RECEIVE_FILTER_CLEAR_PARAMETERS_REVISION_1},
    {NdisRequestSetInformation, OID_RECEIVE_FILTER_MOVE_FILTER,
     NDIS_SIZEOF_RECEIVE_FILTER_MOVE_FILTER_PARAMETERS_REVISION_1},
    {NdisRequestQueryInformation, 0xFF020188, 560},
};

struct World : fuzzsupport::DriverWorld {
    World() : DriverWorld("receive_filter_request") {}

    std::unique_ptr<sim::MiniportHandle> handle;
    ConfigSpace config;
    AdapterContextQel* adapter = nullptr;

    void Build()
    {
        EnterDriver();
        sim::Registry& registry = machine.State<sim::Registry>();
        registry.SetDword(kKey, "VMQSupported", 1);
        registry.SetDword(kKey, "*VMQ", 1);
        registry.SetDword(kKey, "*RssOrVmqPreference", 1);
        registry.SetDword(kKey, "*VMQVlanFiltering", 1);
        registry.SetDword(kKey, "MaxDelayInFreeVmqOID", 0);
        handle = std::make_unique<sim::MiniportHandle>(machine, kKey);
        machine.State<sim::PnpDevices>().Attach(handle->AsNdisHandle(), &config);
        AdapterContext* created = nullptr;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        Run([&] { status = CreateAdapter(handle->AsNdisHandle(), &created, 0, nullptr); }, "InitializeEx");
        CHECK(status == STATUS_SUCCESS && created != nullptr);
        adapter = static_cast<AdapterContextQel*>(created);
        // The VSI table without a device: lookups answer, slots stay free.
        Run([&] { (void)adapter->VsiMgmt->Initialize(); });
        adapter->State->m_adapterState = AdapterState::Running;
        adapter->State->m_ndisState = NdisState::Running;
    }

    size_t Traced(const char* text)
    {
        size_t n = 0;
        for (const sim::TraceRecord& t : machine.State<sim::Sinks>().Traces())
            if (t.text.find(text) != std::string::npos) ++n;
        return n;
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
    if (size < 3) return 0;
    const RequestKind& r = kRequests[data[0] % (sizeof(kRequests) / sizeof(kRequests[0]))];
    ULONG outputLength = 0;
    std::memcpy(&outputLength, data + 1, 2);
    outputLength &= 0x1FFF;
    const ULONG input = static_cast<ULONG>(size - 3);
    const ULONG length = r.type == NdisRequestMethod             ? std::max(input, outputLength)
                         : r.type == NdisRequestQueryInformation ? outputLength
                                                                 : input;
    std::unique_ptr<std::uint8_t[]> buffer;
    if (length != 0) {
        buffer.reset(new std::uint8_t[length]);
        std::memset(buffer.get(), 0, length);
        std::memcpy(buffer.get(), data + 3, std::min(input, length));
    }
    NDIS_OID_REQUEST request{};
    request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    request.Header.Revision = NDIS_OID_REQUEST_REVISION_2;
    request.Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_2;
    request.RequestType = r.type;
    request.RequestId = reinterpret_cast<PVOID>(0x100);
    if (r.type == NdisRequestMethod) {
        request.DATA.METHOD_INFORMATION.Oid = r.oid;
        request.DATA.METHOD_INFORMATION.InformationBuffer = buffer.get();
        request.DATA.METHOD_INFORMATION.InputBufferLength = input;
        request.DATA.METHOD_INFORMATION.OutputBufferLength = outputLength;
    } else {
        request.DATA.QUERY_INFORMATION.Oid = r.oid;
        request.DATA.QUERY_INFORMATION.InformationBuffer = buffer.get();
        request.DATA.QUERY_INFORMATION.InformationBufferLength = length;
    }

    w.machine.State<sim::Sinks>().Clear();
    AdapterContextQel* a = w.adapter;
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    if (r.oid == OID_RECEIVE_FILTER_MOVE_FILTER) {
        // From NDIS 6.30 the request component passes a move on only with a
        // NIC switch: the handler takes it as that request hands it over.
        UINT* read = &request.DATA.SET_INFORMATION.BytesRead;
        UINT* needed = &request.DATA.SET_INFORMATION.BytesNeeded;
        w.Run([&] { status = a->VmdqOidHandler->HandleSetOid(&request, buffer.get(), length, read, needed); },
              "HandleSetOid");
    } else {
        w.Run([&] { status = a->FrameworkManager->OidRequest(&request); }, "OidRequest", 30 * sim::kNsPerSec);
    }
    CHECK(status != NDIS_STATUS_PENDING);
    w.machine.State<sim::AdapterRecords>().TakeCompletedOids();

    const ULONG given = r.type == NdisRequestMethod ? input : length;
    switch (r.type) {
    case NdisRequestMethod:
        CHECK(request.DATA.METHOD_INFORMATION.BytesRead <= input);
        CHECK(request.DATA.METHOD_INFORMATION.BytesWritten <= outputLength);
        break;
    case NdisRequestSetInformation: CHECK(request.DATA.SET_INFORMATION.BytesRead <= length); break;
    default: CHECK(request.DATA.QUERY_INFORMATION.BytesWritten <= length); break;
    }
    if (given < r.fixedPart && !(r.oid == OID_RECEIVE_FILTER_QUEUE_PARAMETERS && r.type == NdisRequestMethod)) {
        CHECK(status == NDIS_STATUS_INVALID_LENGTH);
        const UINT needed = r.type == NdisRequestMethod           ? request.DATA.METHOD_INFORMATION.BytesNeeded
                            : r.type == NdisRequestSetInformation ? request.DATA.SET_INFORMATION.BytesNeeded
                                                                  : request.DATA.QUERY_INFORMATION.BytesNeeded;
        CHECK(needed > given);
    }
    bool lockHeld = true;
    w.Run([&] { lockHeld = a->m_requestLock.Check() != FALSE; });
    CHECK(!lockHeld);
    CHECK(w.Traced("Check failed") == 0);
    return 0;
}
