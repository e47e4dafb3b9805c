// Fuzz target: the general and statistics OIDs a caller sends the adapter -
// every query row with an arbitrary buffer length, the packet filter, the
// lookahead and the multicast list sets with arbitrary lengths and contents -
// through the framework manager's OID entry, and the host's WMI front over
// the same entry with arbitrary GUIDs, flags and sizes. Each buffer lives in
// an allocation of exactly its length, so a read or write past it is caught
// by the address sanitizer. Afterwards the byte counts lie within the buffer,
// the main VSI holds at most 128 multicast addresses, a successful multicast
// set is what the list holds, a statistics block that succeeded carries its
// header, and the WMI front sends nothing for a GUID it refuses.
//
// Input: [selector] [rest]
//   selector % 4: 0 a query: [OID index] [u16 length]
//                 1 a set:   [0 packet filter, 1 lookahead, 2 multicast list, else protocol options] [buffer]
//                 2 WMI query:  [GUID index, 0xFF: the rest's 16 bytes] [admin] [u16 length]
//                 3 WMI method: [GUID index] [admin] [u16 output length] [input]
#include "ConfigSpaceBytes.h"
#include "FuzzDriverWorld.h"
#include "FuzzReader.h"
#include "FirmwareFuzzWorld.h"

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
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VsiType.h"
#include "host/WmiFront.h"
#include "ndis/AdapterRecords.h"

namespace {

#define CHECK(cond) FUZZ_CHECK("general_oids", cond, #cond)

const ULONG kQueries[] = {
    OID_GEN_HARDWARE_STATUS,
    OID_GEN_MEDIA_SUPPORTED,
    OID_GEN_MEDIA_IN_USE,
    OID_GEN_MAXIMUM_LOOKAHEAD,
    OID_GEN_TRANSMIT_BLOCK_SIZE,
    OID_GEN_RECEIVE_BLOCK_SIZE,
    OID_GEN_CURRENT_LOOKAHEAD,
    OID_GEN_MAXIMUM_TOTAL_SIZE,
    OID_GEN_MAXIMUM_FRAME_SIZE,
    OID_GEN_LINK_SPEED,
    OID_GEN_TRANSMIT_BUFFER_SPACE,
    OID_GEN_RECEIVE_BUFFER_SPACE,
    OID_GEN_VENDOR_ID,
    OID_GEN_VENDOR_DESCRIPTION,
    OID_GEN_CURRENT_PACKET_FILTER,
    OID_GEN_MAC_OPTIONS,
    OID_GEN_MEDIA_CONNECT_STATUS,
    OID_GEN_MAXIMUM_SEND_PACKETS,
    OID_GEN_VENDOR_DRIVER_VERSION,
    OID_RECEIVE_FILTER_GLOBAL_PARAMETERS,
    OID_GEN_XMIT_ERROR,
    OID_GEN_STATISTICS,
    OID_GEN_DIRECTED_BYTES_XMIT,
    OID_GEN_MULTICAST_BYTES_XMIT,
    OID_GEN_BROADCAST_BYTES_XMIT,
    OID_GEN_DIRECTED_BYTES_RCV,
    OID_GEN_MULTICAST_BYTES_RCV,
    OID_GEN_BROADCAST_BYTES_RCV,
    OID_GEN_TRANSMIT_QUEUE_LENGTH,
    OID_GEN_RCV_DISCARDS,
    OID_GEN_XMIT_DISCARDS,
    OID_802_3_PERMANENT_ADDRESS,
    OID_802_3_CURRENT_ADDRESS,
    OID_802_3_MULTICAST_LIST,
    OID_802_3_MAXIMUM_LIST_SIZE,
    OID_802_3_RCV_ERROR_ALIGNMENT,
    OID_IP4_OFFLOAD_STATS,
    OID_IP6_OFFLOAD_STATS,
    0xFF020FFF,
};
const ULONG kSets[] = {OID_GEN_CURRENT_PACKET_FILTER, OID_GEN_CURRENT_LOOKAHEAD, OID_802_3_MULTICAST_LIST,
                       OID_GEN_PROTOCOL_OPTIONS};

struct World : fuzzsupport::DriverWorld {
    World() : DriverWorld("general_oids") {}

    fuzzsupport::WritableConfigSpace config;

    void Build()
    {
        EnterAndCreateAdapter(config);
        adapter->State->m_adapterState = AdapterState::Running;
        adapter->State->m_ndisState = NdisState::Running;
    }

    // One request with a buffer of exactly `bytes`; the byte counts checked.
    host::OidClient::Answer Send(NDIS_REQUEST_TYPE type, ULONG oid, const std::vector<std::uint8_t>& bytes,
                                 ULONG outputLength = 0)
    {
        const ULONG length =
            static_cast<ULONG>(type == NdisRequestMethod && outputLength > bytes.size() ? outputLength : bytes.size());
        std::unique_ptr<std::uint8_t[]> buffer;
        if (length != 0) {
            buffer.reset(new std::uint8_t[length]());
            if (!bytes.empty()) std::memcpy(buffer.get(), bytes.data(), bytes.size());
        }
        NDIS_OID_REQUEST request{};
        request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
        request.Header.Revision = NDIS_OID_REQUEST_REVISION_2;
        request.Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_2;
        request.RequestType = type;
        request.RequestId = reinterpret_cast<PVOID>(0x100);
        if (type == NdisRequestMethod) {
            request.DATA.METHOD_INFORMATION.Oid = oid;
            request.DATA.METHOD_INFORMATION.InformationBuffer = buffer.get();
            request.DATA.METHOD_INFORMATION.InputBufferLength = static_cast<ULONG>(bytes.size());
            request.DATA.METHOD_INFORMATION.OutputBufferLength = outputLength;
        } else {
            request.DATA.QUERY_INFORMATION.Oid = oid;
            request.DATA.QUERY_INFORMATION.InformationBuffer = buffer.get();
            request.DATA.QUERY_INFORMATION.InformationBufferLength = length;
        }
        NDIS_STATUS status = NDIS_STATUS_PENDING;
        AdapterContextQel* a = adapter;
        Run([&] { status = a->FrameworkManager->OidRequest(&request); }, "OidRequest");
        CHECK(status != NDIS_STATUS_PENDING);
        machine.State<sim::AdapterRecords>().TakeCompletedOids();
        host::OidClient::Answer answer;
        answer.status = status;
        switch (type) {
        case NdisRequestSetInformation:
            answer.bytesRead = request.DATA.SET_INFORMATION.BytesRead;
            answer.bytesNeeded = request.DATA.SET_INFORMATION.BytesNeeded;
            CHECK(answer.bytesRead <= length);
            break;
        case NdisRequestMethod:
            answer.bytesRead = request.DATA.METHOD_INFORMATION.BytesRead;
            answer.bytesWritten = request.DATA.METHOD_INFORMATION.BytesWritten;
            CHECK(answer.bytesRead <= bytes.size());
            CHECK(answer.bytesWritten <= outputLength);
            break;
        default:
            answer.bytesWritten = request.DATA.QUERY_INFORMATION.BytesWritten;
            answer.bytesNeeded = request.DATA.QUERY_INFORMATION.BytesNeeded;
            CHECK(answer.bytesWritten <= length);
            break;
        }
        answer.data.assign(buffer.get(), buffer.get() + answer.bytesWritten);
        return answer;
    }

    VirtualStationInterfaceData* MainVsi()
    {
        return adapter->VsiMgmt != NULL ? adapter->VsiMgmt->GetVsiByIndex(MAIN_VSI_ID) : NULL;
    }
};

World* g = nullptr;
host::WmiFront* g_wmi = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g = new World();
    g->Build();
    g_wmi = new host::WmiFront(
        [](NDIS_OID oid, ULONG length) {
            return g->Send(NdisRequestQueryInformation, oid, std::vector<std::uint8_t>(length));
        },
        [](NDIS_OID oid, const std::vector<UCHAR>& input, ULONG output) {
            return g->Send(NdisRequestMethod, oid, input, output);
        });
    if (g_wmi->Refresh() != NDIS_STATUS_SUCCESS || g_wmi->Guids().empty()) {
        fuzzsupport::Fail("general_oids", "the GUID list was not read");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    World& w = *g;
    fuzzsupport::ScriptReader in{data, size};
    if (!in.More()) return 0;
    const std::uint8_t selector = in.U8() % 4;
    switch (selector) {
    case 0: {
        const ULONG oid = kQueries[in.U8() % (sizeof(kQueries) / sizeof(kQueries[0]))];
        const ULONG length = in.U16() % 1024;
        const host::OidClient::Answer answer =
            w.Send(NdisRequestQueryInformation, oid, std::vector<std::uint8_t>(length, 0xA5));
        if (oid == OID_GEN_STATISTICS && answer.status == NDIS_STATUS_SUCCESS) {
            CHECK(answer.bytesWritten == 152);
            NDIS_STATISTICS_INFO info;
            std::memcpy(&info, answer.data.data(), sizeof info);
            CHECK(info.Header.Size == 152 && info.SupportedStatistics == 0x003F87FF);
        }
        if (answer.status == NDIS_STATUS_BUFFER_TOO_SHORT) CHECK(answer.bytesNeeded > length);
        break;
    }
    case 1: {
        const ULONG oid = kSets[in.U8() % (sizeof(kSets) / sizeof(kSets[0]))];
        const std::vector<std::uint8_t> bytes = in.Bytes(in.left);
        const host::OidClient::Answer answer = w.Send(NdisRequestSetInformation, oid, bytes);
        const VirtualStationInterfaceData* vsi = w.MainVsi();
        if (vsi != NULL) {
            CHECK(vsi->GetMulticastCount() <= 128);
            if (oid == OID_802_3_MULTICAST_LIST && answer.status == NDIS_STATUS_SUCCESS) {
                CHECK(bytes.size() % 6 == 0 && bytes.size() <= 768);
                CHECK(vsi->GetMulticastCount() == bytes.size() / 6);
                CHECK(bytes.empty() || std::memcmp(vsi->GetMulticastList(), bytes.data(), bytes.size()) == 0);
            }
        }
        if (answer.status != NDIS_STATUS_SUCCESS) CHECK(answer.bytesRead == 0);
        break;
    }
    default: {
        const std::vector<NDIS_GUID>& guids = g_wmi->Guids();
        const std::uint8_t pick = in.U8();
        GUID guid = guids[pick % guids.size()].Guid;
        if (pick == 0xFF) {
            const std::vector<std::uint8_t> raw = in.Bytes(sizeof(GUID));
            if (!raw.empty()) std::memcpy(&guid, raw.data(), std::min(raw.size(), sizeof(GUID)));
        }
        const host::WmiFront::Caller caller{(in.U8() & 1) != 0};
        const ULONG length = in.U16() % 2048;
        const host::WmiFront::Answer answer =
            selector == 2 ? g_wmi->Query(guid, caller, length) : g_wmi->Method(guid, in.Bytes(in.left), length, caller);
        if (answer.status == STATUS_ACCESS_DENIED || answer.status == STATUS_WMI_GUID_NOT_FOUND ||
            answer.status == STATUS_INVALID_DEVICE_REQUEST)
            CHECK(!answer.sent);
        if (answer.status == STATUS_ACCESS_DENIED) CHECK(!caller.administrator);
        break;
    }
    }
    return 0;
}
