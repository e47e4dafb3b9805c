// Fuzz target: packet filter values as NDIS sets them
// (OID_GEN_CURRENT_PACKET_FILTER, a buffer of any length up to 8 bytes) on a
// running adapter of the driver image with a multicast list, some of them
// while a reset is requested or under way, each followed now and then by
// the data path bring-up's re-apply.
//
// Afterwards: a value with bits outside the supported types is refused with
// NDIS_STATUS_NOT_SUPPORTED and changes nothing; a success stores the value
// (a set outside the data path only stores it); a failure leaves the stored
// filter as it was; the query answers the stored filter; a frame for
// another address reaches the protocol edge only with the promiscuous bit
// stored; no failed check was reported.
//
// Input: steps of [selector u8] [length u8] [length bytes, at most 8]
//   selector % 4: 0 Running, 1 Resetting, 2 ResetRequested, 3 Running then
//   the re-apply as the bring-up runs it (state Initializing)
#include "FirmwareFuzzWorld.h"
#include "FuzzReader.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AdapterStateMachine.h"
#include "AdapterContext.h"
#include "ReceiveFilter.h"
#include "device/wire/FrameBuilder.h"
#include "host/NdisHost.h"
#include "host/OidClient.h"
#include "host/ProtocolEdge.h"
#include "host/ReceiveBench.h"
#include "sim/Sinks.h"

namespace {

#define CHECK(cond) FUZZ_CHECK("packet_filter", cond, #cond)

constexpr std::uint32_t kNdis685 = (6u << 16) | 85u;
constexpr std::size_t kMaxSteps = 16;

struct World {
    host::NdisHost host;
    host::ReceiveBench bench{host.On(0)};
    std::unique_ptr<host::OidClient> oids;
    AdapterContext* a = nullptr;

    void Build()
    {
        CHECK(host.LoadDriver(kNdis685) == STATUS_SUCCESS);
        std::string why;
        CHECK(bench.Start(&why));
        a = AdapterContext::FromHandle(bench.Adapter().Context());
        oids = std::make_unique<host::OidClient>(host.Machine(), bench.Adapter(), kNdis685);
        const std::vector<UCHAR> list = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
        CHECK(oids->Set(OID_802_3_MULTICAST_LIST, list).status == NDIS_STATUS_SUCCESS);
    }
    ULONG Stored() const { return a->ReceiveFilter->GetCurrentPacketFilter(); }
    bool OtherAddressReaches()
    {
        device::wire::FrameSpec spec;
        spec.destination = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        host::ProtocolEdge& edge = bench.Edge();
        edge.ClearReceived();
        host.Device().Port(0).Arrive(device::wire::BuildFrame(spec));
        host.Sim().RunFor(sim::kNsPerMs);
        const bool reached = !edge.Received().empty();
        edge.ClearReceived();
        return reached;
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
    for (std::size_t step = 0; step < kMaxSteps && in.left > 0; ++step) {
        w.host.Records().Clear();
        w.host.Machine().State<sim::Sinks>().Clear();
        const std::uint8_t selector = in.U8();
        const std::vector<std::uint8_t> bytes = in.Bytes(in.U8() % 9u);
        ULONG filter = 0;
        if (!bytes.empty())
            std::memcpy(&filter, bytes.data(), bytes.size() < sizeof(filter) ? bytes.size() : sizeof(filter));
        const ULONG before = w.Stored();
        const ULONG state = selector % 4 == 1   ? AdapterState::Resetting
                            : selector % 4 == 2 ? AdapterState::ResetRequested
                                                : AdapterState::Running;
        w.a->State->m_adapterState = state;
        const NDIS_STATUS status = w.oids->Set(OID_GEN_CURRENT_PACKET_FILTER, bytes).status;
        if (state != AdapterState::Running) {
            // Sets and methods while resetting are refused at the dispatch;
            // the component itself only stores.
            NTSTATUS direct = STATUS_PENDING;
            w.host.CallOnNdisThread("filter", [&] { direct = w.a->ReceiveFilter->SetPacketFilter(filter); });
            CHECK(direct == ((filter & ~ReceiveFilter::kSupportedFilters) != 0 ? NDIS_STATUS_NOT_SUPPORTED
                                                                               : NDIS_STATUS_SUCCESS));
            CHECK(direct != NDIS_STATUS_SUCCESS || w.Stored() == filter);
            w.a->State->m_adapterState = AdapterState::Initializing;
            NTSTATUS reapplied = STATUS_PENDING;
            w.host.CallOnNdisThread("re-apply", [&] { reapplied = w.a->ReceiveFilter->ReapplyPacketFilter(); });
            w.a->State->m_adapterState = AdapterState::Running;
            CHECK(reapplied == STATUS_SUCCESS);
        } else if (bytes.size() < sizeof(ULONG)) {
            CHECK(status == NDIS_STATUS_INVALID_LENGTH);
            CHECK(w.Stored() == before);
        } else if ((filter & ~ReceiveFilter::kSupportedFilters) != 0) {
            CHECK(status == NDIS_STATUS_NOT_SUPPORTED);
            CHECK(w.Stored() == before);
        } else {
            CHECK(status == NDIS_STATUS_SUCCESS ? w.Stored() == filter : w.Stored() == before);
        }
        if (selector % 4 == 3) {
            const ULONG kept = w.Stored();
            w.a->State->m_adapterState = AdapterState::Initializing;
            NTSTATUS reapplied = STATUS_PENDING;
            w.host.CallOnNdisThread("re-apply", [&] { reapplied = w.a->ReceiveFilter->ReapplyPacketFilter(); });
            w.a->State->m_adapterState = AdapterState::Running;
            CHECK(reapplied == STATUS_SUCCESS);
            CHECK(w.Stored() == kept);
        }
        const host::OidClient::Answer query = w.oids->Query(OID_GEN_CURRENT_PACKET_FILTER, sizeof(ULONG));
        ULONG answered = ~0u;
        CHECK(query.data.size() >= sizeof(ULONG));
        if (query.data.size() >= sizeof(ULONG)) std::memcpy(&answered, query.data.data(), sizeof(answered));
        CHECK(answered == w.Stored());
        CHECK(w.OtherAddressReaches() == ((w.Stored() & NDIS_PACKET_TYPE_PROMISCUOUS) != 0));
        std::size_t failedChecks = 0;
        for (const sim::TraceRecord& t : w.host.Machine().State<sim::Sinks>().Traces())
            if (t.text.find("Check failed") != std::string::npos) ++failedChecks;
        CHECK(failedChecks == 0);
    }
    return 0;
}
