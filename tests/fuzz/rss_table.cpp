// Fuzz target: the RSS indirection tables NDIS hands the adapter (stored as
// the RSS requests store them) through the processor-to-queue assignment and
// the steering of the queues, on a running adapter of the driver image with
// eight processors and four RSS queues; then written-back receive
// descriptors through the product's hash decoding.
//
// Afterwards an assignment either changed nothing (a refusal) or left every
// CPU-to-queue byte "none" or a final assignment of one of the main VSI's
// queues, every hash-to-queue byte a queue the VSI has, and every table entry
// an active processor; a write-back gives a hash only in format 2 with the
// valid bit, with one of the hash types the flags name.
//
// Input: [form u8: bit 0 PROCESSOR_NUMBER entries, bit 1 the vPort id 0]
//        [entries u8] [entries x 1 or 4 bytes]
//        then write-backs, each [32 bytes] [parse flags u32]
#include "FirmwareFuzzWorld.h"
#include "FuzzReader.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Products/AdapterContextQel.h"
#include "Products/ReceiveSideScalingQel.h"
#include "ReceiveSideScaling.h"
#include "RssParameters.h"
#include "RxBuffer.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "host/AdapterDriver.h"
#include "host/NdisHost.h"
#include "host/PnpManager.h"
#include "registry/Registry.h"

namespace {

#define CHECK(cond) FUZZ_CHECK("rss_table", cond, #cond)

constexpr std::uint32_t kNdis685 = (6u << 16) | 85u;
constexpr ULONG kProcessors = 8;
constexpr std::size_t kMaxWriteBacks = 64;

struct World {
    host::NdisHost host{[] {
        host::HostOptions options;
        options.machine.topology.processorsPerGroup = kProcessors;
        return options;
    }()};
    std::unique_ptr<host::PnpManager> pnp;
    std::unique_ptr<host::AdapterDriver> adapter;
    AdapterContextQel* a = nullptr;
    ReceiveSideScalingQel* rss = nullptr;

    void Build()
    {
        CHECK(host.LoadDriver(kNdis685) == STATUS_SUCCESS);
        pnp = std::make_unique<host::PnpManager>(host.Machine(), host.Driver(), host.Device().Function(0));
        sim::Registry& registry = host.Machine().State<sim::Registry>();
        registry.SetDword(pnp->RegistryPath(), "*RSS", 1);
        registry.SetDword(pnp->RegistryPath(), "*NumRssQueues", 4);
        registry.SetDword(pnp->RegistryPath(), "*MaxRssProcessors", kProcessors);
        CHECK(pnp->AddDevice() == NDIS_STATUS_SUCCESS);
        pnp->FilterResourceRequirements(pnp->DefaultRequirements());
        CHECK(pnp->GrantResources());
        CHECK(pnp->StartDevice() == NDIS_STATUS_SUCCESS);
        adapter = std::make_unique<host::AdapterDriver>(host.Machine(), host.Driver(), *pnp);
        CHECK(adapter->Initialize() == NDIS_STATUS_SUCCESS);
        CHECK(adapter->Restart() == NDIS_STATUS_SUCCESS);
        a = static_cast<AdapterContextQel*>(AdapterContext::FromHandle(adapter->Context()));
        rss = static_cast<ReceiveSideScalingQel*>(a->Rss);
    }
};

World* g = nullptr;

bool KnownType(ULONG type)
{
    return type == NDIS_HASH_IPV4 || type == NDIS_HASH_IPV6 || type == NDIS_HASH_TCP_IPV4 ||
           type == NDIS_HASH_TCP_IPV6 || type == NDIS_HASH_UDP_IPV4 || type == NDIS_HASH_UDP_IPV6;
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
    w.host.Records().Clear();
    const std::uint8_t form = in.U8();
    const bool numbers = (form & 1) != 0;
    const ULONG entries = in.U8();
    const ULONG entryBytes = numbers ? sizeof(PROCESSOR_NUMBER) : 1u;
    RssParameters* params = w.rss->GetRssParams(DefinedValue<ULONG>());
    CHECK(w.rss->EnsureTableBuffers(params, entries * entryBytes + 1));
    const std::vector<std::uint8_t> table = in.Bytes(entries * entryBytes);
    std::memset(params->HashToCpuTable, 0, params->TableBufferBytes / 2u);
    if (!table.empty()) std::memcpy(params->HashToCpuTable, table.data(), table.size());
    params->IndirectionTableEntries = static_cast<USHORT>(entries);
    params->ParametersV1.Header.Revision =
        numbers ? NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_2 : NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_1;
    const ULONG processors = w.rss->GetNumActiveProcessors();
    const std::vector<UCHAR> before(params->CpuToQueueTable, params->CpuToQueueTable + processors);

    const DefinedValue<ULONG> vPort = (form & 2) != 0 ? DefinedValue<ULONG>(0) : DefinedValue<ULONG>();
    NTSTATUS status = STATUS_PENDING;
    w.host.CallOnNdisThread("rss", [&] { status = w.rss->ApplyIndirectionTable(vPort); });
    CHECK(status == STATUS_SUCCESS || status == STATUS_UNSUCCESSFUL || status == NDIS_STATUS_INVALID_DATA);
    const ULONG vsiQueues = w.a->VsiMgmt->GetVsiByIndex(MAIN_VSI_ID)->GetQueues()->GetNumQueuePairs();
    if (status != STATUS_SUCCESS) {
        CHECK(std::memcmp(before.data(), params->CpuToQueueTable, processors) == 0);
    } else {
        for (ULONG i = 0; i < processors; ++i) {
            const UCHAR byte = params->CpuToQueueTable[i];
            CHECK(byte == RssParameters::kNoQueue || ((byte & 0x80) != 0 && (byte & 0x7F) < vsiQueues));
        }
        for (ULONG i = 0; i < entries; ++i) {
            CHECK(params->HashToQueueTable[i] < vsiQueues);
            // One group of eight: a processor's index is its number.
            const PROCESSOR_NUMBER* named = reinterpret_cast<PROCESSOR_NUMBER*>(params->HashToCpuTable) + i;
            const ULONG index = numbers ? (named->Group == 0 ? named->Number : 0xFFFFu) : params->HashToCpuTable[i];
            CHECK(index < processors);
        }
    }
    // An application that got as far as the steering leaves the commits free.
    CHECK(status != STATUS_SUCCESS || w.a->InterruptCtrl.m_msixAffinityManagement.AreCommitsAllowed());

    for (std::size_t n = 0; n < kMaxWriteBacks && in.left > 0; ++n) {
        RxBuffer buffer = {};
        const std::vector<std::uint8_t> wb = in.Bytes(RxBuffer::kWriteBackBytes);
        std::memcpy(buffer.WriteBack, wb.data(), wb.size());
        buffer.ParseFlags = in.U32();
        ULONG value = 0;
        ULONG second = 0x5A5A5A5A;
        ULONG type = 0;
        const BOOLEAN hashed = w.rss->GetPacketHash(&buffer, &value, &second, &type);
        const bool valid = buffer.WriteBack[0] == 2 && (buffer.WriteBack[9] & 0x10) != 0;
        CHECK(!hashed || (valid && KnownType(type)));
        CHECK(second == 0x5A5A5A5A);
    }
    return 0;
}
