// Fuzz target: the RSS capabilities query, the RSS parameters query and set
// and the receive-hash query and set, as a protocol driver sends them,
// through the host's OID client into two running adapters of the driver
// image (eight processors, four RSS queues): one in RSS mode, one in
// receive-hash mode ("ReceiveScalingMode" 1), with any bytes and any length:
// every revision, header size, flag, table and key offset and size a buffer
// can carry. Each buffer is an allocation of exactly its length (the address
// sanitizer catches an access outside it).
//
// Afterwards each answer's byte counts lie within its buffer, a refused set
// read nothing, a query's answer names a table and key inside what it wrote,
// a short query asks for more than it had, a set shorter than its record's
// fixed part answers NDIS_STATUS_INVALID_LENGTH with more bytes needed than
// it had (a set without a buffer names none), the driver reported no failed
// check and the request locks are free. Each input ends with RSS and
// receive hashing turned off again (hash function 0), which must succeed.
//
// Input: a list of requests, each [request u8] [length u16] [length bytes]
//   request % 5: 0 capabilities query, 1 parameters query, 2 parameters
//   set (these three to the RSS adapter), 3 receive-hash query, 4
//   receive-hash set (to the receive-hash adapter); with bit 7 set, to the
//   other adapter.
#include "FirmwareFuzzWorld.h"
#include "FuzzReader.h"
#include "HostedAdapter.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AdapterContext.h"
#include "Products/AdapterContextQel.h"
#include "device/firmware/Firmware.h"
#include "host/AdapterDriver.h"
#include "host/NdisHost.h"
#include "host/OidClient.h"
#include "host/PnpManager.h"
#include "registry/Registry.h"
#include "sim/Sinks.h"
#include "trace/TraceState.h"

namespace {

#define CHECK(cond) FUZZ_CHECK("rss_request", cond, #cond)

constexpr std::uint32_t kNdis685 = (6u << 16) | 85u;
constexpr std::size_t kMaxRequests = 12;
// The revision 1 parameters: the fields up to the key offset.
constexpr ULONG kParametersFixedPart = FIELD_OFFSET(NDIS_RECEIVE_SCALE_PARAMETERS, ProcessorMasksOffset);

host::HostOptions EightProcessors()
{
    host::HostOptions options;
    options.machine.topology.processorsPerGroup = 8;
    options.devices[0].functions = 2;
    return options;
}

// One adapter of the world: its function, its keywords and its OID client.
struct Station {
    std::unique_ptr<host::PnpManager> pnp;
    std::unique_ptr<host::AdapterDriver> adapter;
    std::unique_ptr<host::OidClient> oids;
    AdapterContextQel* a = nullptr;
};

struct World {
    host::NdisHost host{EightProcessors()};
    Station rss;          // function 0: RSS ("ReceiveScalingMode" 2)
    Station receiveHash;  // function 1: receive hashing ("ReceiveScalingMode" 1)

    void Start(Station& s, std::size_t function, ULONG receiveScalingMode)
    {
        s.pnp = std::make_unique<host::PnpManager>(host.Machine(), host.Driver(), host.Device().Function(function));
        sim::Registry& registry = host.Machine().State<sim::Registry>();
        registry.SetDword(s.pnp->RegistryPath(), "*RSS", 1);
        registry.SetDword(s.pnp->RegistryPath(), "*NumRssQueues", 4);
        registry.SetDword(s.pnp->RegistryPath(), "*MaxRssProcessors", 8);
        registry.SetDword(s.pnp->RegistryPath(), "ReceiveScalingMode", receiveScalingMode);
        registry.SetDword(s.pnp->RegistryPath(), "PreconfigRxHash", 0);
        CHECK(s.pnp->AddDevice() == NDIS_STATUS_SUCCESS);
        s.pnp->FilterResourceRequirements(s.pnp->DefaultRequirements());
        CHECK(s.pnp->GrantResources());
        CHECK(s.pnp->StartDevice() == NDIS_STATUS_SUCCESS);
        s.adapter = std::make_unique<host::AdapterDriver>(host.Machine(), host.Driver(), *s.pnp);
        CHECK(s.adapter->Initialize() == NDIS_STATUS_SUCCESS);
        CHECK(s.adapter->Restart() == NDIS_STATUS_SUCCESS);
        s.a = static_cast<AdapterContextQel*>(AdapterContext::FromHandle(s.adapter->Context()));
        s.oids = std::make_unique<host::OidClient>(host.Machine(), *s.adapter, kNdis685);
    }

    void Build()
    {
        CHECK(host.LoadDriver(kNdis685) == STATUS_SUCCESS);
        Start(rss, 0, 2);
        Start(receiveHash, 1, 1);
    }

    // The traces holding `text`, each written to stderr.
    std::size_t Traced(const char* text)
    {
        std::size_t n = 0;
        for (const sim::TraceRecord& t : host.Records().Traces()) {
            if (t.text.find(text) == std::string::npos) continue;
            std::fprintf(stderr, "%s\n", t.text.c_str());
            ++n;
        }
        return n;
    }

    void ClearLogs() { fuzzsupport::ClearHostLogs(host); }

    // Whatever the input left: RSS off (hash function 0, table and key
    // kept), receive hashing off (hash function 0).
    void TurnScalingOff()
    {
        NDIS_RECEIVE_SCALE_PARAMETERS p{};
        p.Header = {NDIS_OBJECT_TYPE_RSS_PARAMETERS, NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_3, sizeof(p)};
        p.Flags = NDIS_RSS_PARAM_FLAG_ITABLE_UNCHANGED | NDIS_RSS_PARAM_FLAG_HASH_KEY_UNCHANGED;
        std::vector<UCHAR> bytes(sizeof(p));
        std::memcpy(bytes.data(), &p, bytes.size());
        host::OidClient::Answer answer = rss.oids->Set(OID_GEN_RECEIVE_SCALE_PARAMETERS, bytes);
        CHECK(answer.completed && answer.status == NDIS_STATUS_SUCCESS);
        NDIS_RECEIVE_HASH_PARAMETERS h{};
        h.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(h)};
        bytes.assign(sizeof(h), 0);
        std::memcpy(bytes.data(), &h, bytes.size());
        answer = receiveHash.oids->Set(OID_GEN_RECEIVE_HASH, bytes);
        CHECK(answer.completed && answer.status == NDIS_STATUS_SUCCESS);
    }

    bool LockHeld(Station& s)
    {
        bool held = true;
        host.CallOnNdisThread("rss_request", [&] { held = s.a->m_requestLock.Check() != FALSE; });
        return held;
    }
};

World* g = nullptr;

// A query's record names its table and key within the bytes it wrote.
void CheckParametersAnswer(const host::OidClient::Answer& answer)
{
    if (answer.status != NDIS_STATUS_SUCCESS || answer.bytesWritten == 0) return;
    CHECK(answer.data.size() >= answer.bytesWritten);
    CHECK(answer.bytesWritten >= kParametersFixedPart);
    NDIS_RECEIVE_SCALE_PARAMETERS p{};
    std::memcpy(&p, answer.data.data(), kParametersFixedPart);
    const std::uint64_t written = answer.bytesWritten;
    CHECK(std::uint64_t(p.IndirectionTableOffset) + p.IndirectionTableSize <= written);
    CHECK(std::uint64_t(p.HashSecretKeyOffset) + p.HashSecretKeySize <= written);
}

void CheckReceiveHashAnswer(const host::OidClient::Answer& answer)
{
    if (answer.status != NDIS_STATUS_SUCCESS || answer.bytesWritten == 0) return;
    CHECK(answer.bytesWritten >= sizeof(NDIS_RECEIVE_HASH_PARAMETERS));
    NDIS_RECEIVE_HASH_PARAMETERS p{};
    std::memcpy(&p, answer.data.data(), sizeof(p));
    CHECK(std::uint64_t(p.HashSecretKeyOffset) + p.HashSecretKeySize <= answer.bytesWritten);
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
    // What the machine logs is emptied before and after each input, so that
    // an input ends with no more heap blocks than it started with.
    w.ClearLogs();
    for (std::size_t n = 0; n < kMaxRequests && in.left > 0; ++n) {
        const std::uint8_t request = in.U8();
        const std::size_t length = in.U16() % 4096;
        std::vector<UCHAR> buffer = in.Padded(length);
        const ULONG room = static_cast<ULONG>(length);
        host::OidClient::Answer answer;
        // Bit 7 sends the request to the other adapter, where it meets the
        // scaling mode that does not serve it.
        const bool other = (request & 0x80) != 0;
        host::OidClient& rss = *(other ? w.receiveHash : w.rss).oids;
        host::OidClient& receiveHash = *(other ? w.rss : w.receiveHash).oids;
        switch (request % 5) {
        case 0: answer = rss.Query(OID_GEN_RECEIVE_SCALE_CAPABILITIES, room); break;
        case 1:
            answer = rss.Query(OID_GEN_RECEIVE_SCALE_PARAMETERS, room);
            CheckParametersAnswer(answer);
            break;
        case 2: answer = rss.Set(OID_GEN_RECEIVE_SCALE_PARAMETERS, buffer); break;
        case 3:
            answer = receiveHash.Query(OID_GEN_RECEIVE_HASH, room);
            CheckReceiveHashAnswer(answer);
            break;
        default: answer = receiveHash.Set(OID_GEN_RECEIVE_HASH, buffer); break;
        }
        if (std::getenv("RSS_REQUEST_VERBOSE") != nullptr)
            std::fprintf(stderr, "request %u, %u bytes: status 0x%08x, read %u, written %u, needed %u\n",
                         unsigned(request % 5), unsigned(room), unsigned(answer.status), answer.bytesRead,
                         answer.bytesWritten, answer.bytesNeeded);
        CHECK(answer.completed);
        CHECK(answer.bytesRead <= room);
        CHECK(answer.bytesWritten <= room);
        if (answer.status == NDIS_STATUS_BUFFER_TOO_SHORT) CHECK(answer.bytesNeeded > room);
        const bool set = request % 5 == 2 || request % 5 == 4;
        // A set shorter than its record's fixed part: INVALID_LENGTH, and
        // more bytes needed than it had (none named without a buffer).
        const ULONG fixedPart = request % 5 == 2 ? kParametersFixedPart : sizeof(NDIS_RECEIVE_HASH_PARAMETERS);
        if (set && room < fixedPart && !other) {
            CHECK(answer.status == NDIS_STATUS_INVALID_LENGTH);
            CHECK(room == 0 || answer.bytesNeeded > room);
        }
        if (set && answer.status != NDIS_STATUS_SUCCESS) CHECK(answer.bytesRead == 0);
    }
    w.TurnScalingOff();
    CHECK(!w.LockHeld(w.rss));
    CHECK(!w.LockHeld(w.receiveHash));
    CHECK(w.Traced("Check failed") == 0);
    w.ClearLogs();
    return 0;
}
