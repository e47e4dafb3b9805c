// Fuzz target: OID requests as protocol drivers and user mode send them,
// through the framework manager's OID entry: any request type, at PASSIVE
// or DISPATCH_LEVEL, any OID (half of them from the supported list and the
// routing tables), any header revision, size, flags and vPort, any lengths
// and bytes, in any adapter and NDIS state, in firmware recovery mode or
// not, with a reset in progress or not, and with the DCB side keeping a QoS
// request pending, which the input then completes, cancels or halt-aborts.
// Each buffer is an allocation of exactly its length (the address sanitizer
// catches an access outside it).
//
// Afterwards: the byte counts lie within the buffer, no stand-in answered
// success (the packet filter's apart: it applies directed reception), the
// driver reported no failed check, the request lock is free,
// and a pending request was completed exactly once.
//
// Input: [type] [flags] [adapter state] [NDIS state] [OID selector u16]
//        [OID u32] [revision] [size u16] [request flags] [vPort u32]
//        [length u16] [output length u16] [pending action] [data length]
//        [the rest: the buffer's bytes]
#include "ConfigSpaceBytes.h"
#include "FuzzDriverWorld.h"
#include "FuzzReader.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <ndis.h>

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "DataCenterBridging.h"
#include "FrameworkManager.h"
#include "Products/AdapterContextQel.h"
#include "Products/ProductGeneralQel.h"
#include "Request.h"
#include "ndis/AdapterRecords.h"
#include "ndis/MiniportHandle.h"
#include "ndis/PnpDevices.h"
#include "sim/Sinks.h"

namespace {

#define CHECK(cond) FUZZ_CHECK("oid_dispatch", cond, #cond)

// Routed OIDs that are not in the supported list.
constexpr ULONG kExtraOids[] = {0x00010112, 0x00010118, 0x0001021A, 0x00010268, 0x00010601, 0x00010602,
                                0x00010603, 0x00010604, 0x00010605, 0x00010606, 0x00010607, 0xFF0201D8,
                                0xFF02013E, 0xFF020158, 0xFF0201F5, 0xFF0201B0, 0xFF0201A9, 0x00010298};

class RecoveryAnswer : public ProductGeneralQel {
public:
    using ProductGeneralQel::ProductGeneralQel;
    BOOLEAN IsFwRecoveryMode(BOOLEAN) override { return recovery; }
    BOOLEAN recovery = FALSE;
};

class PendingQos : public DataCenterBridging {
public:
    explicit PendingQos(AdapterContext* adapter) : DataCenterBridging(adapter, nullptr) {}
    NDIS_STATUS HandleQosOid(PNDIS_OID_REQUEST, PVOID, ULONG, UINT&, UINT&) override { return NDIS_STATUS_PENDING; }
};

struct World : fuzzsupport::DriverWorld {
    World() : DriverWorld("oid_dispatch") {}

    fuzzsupport::WritableConfigSpace config;
    qel_port_info port{};
    std::unique_ptr<RecoveryAnswer> firmware;
    std::unique_ptr<PendingQos> qos;
    std::vector<ULONG> oids;

    void Build()
    {
        EnterAndCreateAdapter(config);
        // The port's addresses, as the bring-up reads them before NDIS may
        // send a request.
        static const std::uint8_t kMac[QEL_MAC_ADDR_LEN] = {0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x0C};
        std::memcpy(port.lan_addr, kMac, sizeof kMac);
        std::memcpy(port.perm_addr, kMac, sizeof kMac);
        if (adapter->m_hw.port_info == nullptr) adapter->m_hw.port_info = &port;
        firmware = std::make_unique<RecoveryAnswer>(adapter);
        qos = std::make_unique<PendingQos>(adapter);
        Run([&] {
            ULONG length = 0;
            const NDIS_OID* list = adapter->Request->BuildOidList(&length);
            CHECK(list != nullptr);
            oids.assign(list, list + length / sizeof(NDIS_OID));
        });
        oids.insert(oids.end(), std::begin(kExtraOids), std::end(kExtraOids));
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
    AdapterContextQel* a = w.adapter;
    fuzzsupport::ScriptReader in{data, size};
    const std::uint8_t typeSelector = in.U8();
    const std::uint8_t flags = in.U8();
    const ULONG adapterState = in.U8() % 8;
    const ULONG ndisState = in.U8() % 7;
    const std::uint16_t oidSelector = in.U16();
    const ULONG anyOid = in.U32();
    const UCHAR revision = in.U8();
    const USHORT headerSize = in.U16();
    const ULONG requestFlags = in.U8();
    const ULONG vPort = in.U32();
    const ULONG length = in.U16() % 4096;
    const ULONG outputLength = in.U16() % 4096;
    const std::uint8_t pendingAction = in.U8();
    const ULONG dataLength = in.U8();
    const std::vector<std::uint8_t> rest = in.Bytes(in.left);

    static const NDIS_REQUEST_TYPE kTypes[] = {NdisRequestQueryInformation, NdisRequestSetInformation,
                                               NdisRequestQueryStatistics, NdisRequestMethod, NdisRequestReset};
    const NDIS_REQUEST_TYPE type = kTypes[typeSelector % 5];
    const ULONG oid = (oidSelector & 1) != 0 ? w.oids[(oidSelector >> 1) % w.oids.size()] : anyOid;
    const bool atDispatch = (flags & 0x01) != 0;
    const bool recovery = (flags & 0x02) != 0;
    const bool resetting = (flags & 0x04) != 0;
    const bool keepPending = (flags & 0x08) != 0;
    const bool noBuffer = (flags & 0x10) != 0;
    const ULONG methodInput = length;
    const ULONG bufferLength = type == NdisRequestMethod ? std::max(methodInput, outputLength) : length;

    std::unique_ptr<std::uint8_t[]> buffer;
    if (!noBuffer && bufferLength != 0) {
        buffer.reset(new std::uint8_t[bufferLength]);
        std::memset(buffer.get(), 0xA5, bufferLength);
        if (!rest.empty()) std::memcpy(buffer.get(), rest.data(), std::min<std::size_t>(rest.size(), bufferLength));
    }
    NDIS_OID_REQUEST request{};
    request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    request.Header.Revision = revision;
    request.Header.Size = headerSize;
    request.RequestType = type;
    request.RequestId = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(0x100 + (vPort & 0xFF)));
    request.Flags = requestFlags;
    request.VPortId = vPort;
    if (type == NdisRequestMethod) {
        request.DATA.METHOD_INFORMATION.Oid = oid;
        request.DATA.METHOD_INFORMATION.InformationBuffer = buffer.get();
        request.DATA.METHOD_INFORMATION.InputBufferLength = methodInput;
        request.DATA.METHOD_INFORMATION.OutputBufferLength = outputLength;
    } else {
        request.DATA.QUERY_INFORMATION.Oid = oid;
        request.DATA.QUERY_INFORMATION.InformationBuffer = buffer.get();
        request.DATA.QUERY_INFORMATION.InformationBufferLength = length;
    }

    w.machine.State<sim::Sinks>().Clear();
    a->State->m_adapterState = adapterState;
    a->State->m_ndisState = ndisState;
    w.firmware->recovery = recovery ? TRUE : FALSE;
    ProductGeneralQel* product = a->ProductGeneral;
    DataCenterBridging* dcb = a->Dcb;
    a->ProductGeneral = w.firmware.get();
    if (keepPending) a->Dcb = w.qos.get();
    if (resetting) w.Run([&] { NdisResetEvent(&a->m_resetDoneEvent); });

    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    // The bound lies above the longest wait (10 s for a reset).
    w.Run(
        [&] {
            KIRQL old = PASSIVE_LEVEL;
            if (atDispatch) KeRaiseIrql(DISPATCH_LEVEL, &old);
            status = a->FrameworkManager->OidRequest(&request);
            if (atDispatch) KeLowerIrql(old);
        },
        "OidRequest", 30 * sim::kNsPerSec);

    a->ProductGeneral = product;
    a->Dcb = dcb;
    if (resetting) w.Run([&] { NdisSetEvent(&a->m_resetDoneEvent); });

    const ULONG room = buffer ? bufferLength : 0;
    if (status != NDIS_STATUS_PENDING) {
        switch (type) {
        case NdisRequestQueryInformation:
        case NdisRequestQueryStatistics:
            CHECK(request.DATA.QUERY_INFORMATION.BytesWritten <= room);
            break;
        case NdisRequestSetInformation:
            CHECK(request.DATA.SET_INFORMATION.BytesRead <= room);
            break;
        case NdisRequestMethod:
            CHECK(request.DATA.METHOD_INFORMATION.BytesRead <= (buffer ? methodInput : 0));
            CHECK(request.DATA.METHOD_INFORMATION.BytesWritten <= (buffer ? outputLength : 0));
            break;
        default:
            CHECK(status == NDIS_STATUS_INVALID_DATA);
            break;
        }
    }
    // The packet filter's stand-in applies directed reception, which NDIS
    // needs to succeed; every other stand-in answers as its feature off.
    const bool packetFilterSet = type == NdisRequestSetInformation && oid == OID_GEN_CURRENT_PACKET_FILTER;
    // The statistics record leaves a member 0 when its counter's stand-in
    // refuses, and answers the rest.
    if (status == NDIS_STATUS_SUCCESS && !packetFilterSet)
        CHECK(w.Traced(": stand-in") == w.Traced("QueryProductCounter: stand-in") || w.TracedShown(": stand-in") == 0);
    bool lockHeld = true;
    w.Run([&] { lockHeld = a->m_requestLock.Check() != FALSE; });
    CHECK(!lockHeld);

    // A pending request: completed, cancelled (by its id or another) or
    // taken back by halt; exactly one completion in the end.
    sim::AdapterRecords& records = w.machine.State<sim::AdapterRecords>();
    records.TakeCompletedOids();
    if (status == NDIS_STATUS_PENDING) {
        CHECK(a->Request->GetPendedRequest() == &request);
        records.AddPendingOid(&request, a->m_miniportAdapterHandle);
        const std::vector<std::uint8_t> answer(dataLength, 0x5A);
        w.Run([&] {
            switch (pendingAction % 4) {
            case 0:
                a->Request->CompletePendedRequest(answer.data(), dataLength, dataLength, NDIS_STATUS_SUCCESS);
                break;
            case 1:
                a->FrameworkManager->CancelOidRequest(request.RequestId);
                break;
            case 2:
                a->FrameworkManager->CancelOidRequest(reinterpret_cast<PVOID>(0x1));
                break;
            default:
                break;
            }
            // Whatever is left goes as at halt; a late completion only traces.
            a->Request->AbortPendedRequest();
            a->Request->CompletePendedRequest(answer.data(), 0, dataLength, NDIS_STATUS_SUCCESS);
        });
        CHECK(!records.IsOidPending(&request));
        CHECK(records.TakeCompletedOids().size() == 1);
        if (type == NdisRequestQueryInformation || type == NdisRequestQueryStatistics)
            CHECK(request.DATA.QUERY_INFORMATION.BytesWritten <= room);
    }
    CHECK(a->Request->GetPendedRequest() == nullptr);
    CHECK(w.TracedShown("Check failed") == 0);
    return 0;
}
