// The RSS and receive-hash requests through the OID client on a running
// adapter with eight processors and four RSS queues: what a set leaves in the
// driver's stored state and the device, what the queries answer, and the
// refusals of buffers whose fields do not fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "RssBench.h"
#include "Interrupt/InterruptCtrl.h"
#include "ReceiveSideScaling.h"
#include "RssParameters.h"
#include "host/OidClient.h"
#include "ndis/AdapterRecords.h"

namespace {

constexpr ULONG kToeplitzTcp4 = NdisHashFunctionToeplitz | NDIS_HASH_IPV4 | NDIS_HASH_TCP_IPV4;

// An NDIS_RECEIVE_SCALE_PARAMETERS buffer: the header of its revision, then
// the table, then the key.
struct ScaleParameters {
    UCHAR revision = NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_2;
    USHORT flags = 0;
    ULONG hashInformation = kToeplitzTcp4;
    std::vector<UCHAR> processors = {0, 1, 2, 3, 4, 5, 6, 7};
    std::vector<UCHAR> key = std::vector<UCHAR>(40, 0x5A);
    std::size_t extra = 0;  // bytes after the key

    ULONG HeaderSize() const { return ReceiveSideScaling::ParametersHeaderSize(revision); }
    std::vector<UCHAR> Table() const
    {
        std::vector<UCHAR> table;
        for (UCHAR p : processors) {
            if (revision == NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_1) {
                table.push_back(p);
            } else {
                PROCESSOR_NUMBER n{0, p, 0};
                const auto* b = reinterpret_cast<const UCHAR*>(&n);
                table.insert(table.end(), b, b + sizeof(n));
            }
        }
        return table;
    }
    std::vector<UCHAR> Bytes() const
    {
        const std::vector<UCHAR> table = Table();
        std::vector<UCHAR> bytes(HeaderSize() + table.size() + key.size() + extra);
        NDIS_RECEIVE_SCALE_PARAMETERS p{};
        p.Header = {NDIS_OBJECT_TYPE_RSS_PARAMETERS, revision, static_cast<USHORT>(HeaderSize())};
        p.Flags = flags;
        p.HashInformation = hashInformation;
        p.IndirectionTableSize = static_cast<USHORT>(table.size());
        p.IndirectionTableOffset = HeaderSize();
        p.HashSecretKeySize = static_cast<USHORT>(key.size());
        p.HashSecretKeyOffset = HeaderSize() + static_cast<ULONG>(table.size());
        std::memcpy(bytes.data(), &p, HeaderSize());
        std::copy(table.begin(), table.end(), bytes.begin() + HeaderSize());
        std::copy(key.begin(), key.end(), bytes.begin() + HeaderSize() + table.size());
        return bytes;
    }
};

std::vector<UCHAR> ReceiveHash(ULONG flags, ULONG hashInformation, const std::vector<UCHAR>& key)
{
    NDIS_RECEIVE_HASH_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(p)};
    p.Flags = flags;
    p.HashInformation = hashInformation;
    p.HashSecretKeySize = static_cast<USHORT>(key.size());
    p.HashSecretKeyOffset = sizeof(p);
    std::vector<UCHAR> bytes(sizeof(p) + key.size());
    std::memcpy(bytes.data(), &p, sizeof(p));
    std::copy(key.begin(), key.end(), bytes.begin() + sizeof(p));
    return bytes;
}

template <class T>
T& At(std::vector<UCHAR>& bytes, std::size_t offset)
{
    return *reinterpret_cast<T*>(bytes.data() + offset);
}

class RssRequestTest : public rssbench::RssBench {
public:
    void Start(std::uint32_t ndisVersion = Ndis(6, 85))
    {
        ASSERT_NO_FATAL_FAILURE(RssBench::Start(ndisVersion));
        oids = std::make_unique<host::OidClient>(host.Machine(), *adapter, ndisVersion);
    }
    void TearDown() override
    {
        oids.reset();
        Stop();
    }
    NDIS_STATUS Set(const std::vector<UCHAR>& bytes)
    {
        return oids->Set(OID_GEN_RECEIVE_SCALE_PARAMETERS, bytes).status;
    }

    std::unique_ptr<host::OidClient> oids;
};

TEST_F(RssRequestTest, ParametersSetAndQueryRoundTrip)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(oids->Query(OID_GEN_RECEIVE_SCALE_PARAMETERS, 512).status, NDIS_STATUS_NOT_SUPPORTED)
        << "a query before any set";

    ScaleParameters p;
    p.processors = {1, 3, 5, 7, 1, 3, 5, 7};
    ASSERT_EQ(Set(p.Bytes()), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a->Rss->GetScalingMode(), RxScalingMode::Rss);
    EXPECT_EQ(a->InterruptCtrl.m_rssTableCount, 1u);

    const ULONG size = 40 + 8 * 4 + 40;
    host::OidClient::Answer shortAnswer = oids->Query(OID_GEN_RECEIVE_SCALE_PARAMETERS, size - 1);
    EXPECT_EQ(shortAnswer.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(shortAnswer.bytesNeeded, size);

    host::OidClient::Answer answer = oids->Query(OID_GEN_RECEIVE_SCALE_PARAMETERS, size);
    ASSERT_EQ(answer.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(answer.bytesWritten, size);
    const auto& q = At<NDIS_RECEIVE_SCALE_PARAMETERS>(answer.data, 0);
    EXPECT_EQ(q.Flags, 0);
    EXPECT_EQ(q.HashInformation, kToeplitzTcp4);
    EXPECT_EQ(q.IndirectionTableOffset, 40u);
    EXPECT_EQ(q.HashSecretKeyOffset, 72u);
    const std::vector<UCHAR> table = p.Table();
    EXPECT_EQ(std::vector<UCHAR>(answer.data.begin() + 40, answer.data.begin() + 72), table);
    EXPECT_EQ(std::vector<UCHAR>(answer.data.begin() + 72, answer.data.end()), p.key);

    // A second set keeping table and key changes the hash types alone: no
    // new table applied, the stored table and key stand.
    ScaleParameters second;
    second.flags = NDIS_RSS_PARAM_FLAG_ITABLE_UNCHANGED | NDIS_RSS_PARAM_FLAG_HASH_KEY_UNCHANGED;
    second.hashInformation = NdisHashFunctionToeplitz | NDIS_HASH_IPV6 | NDIS_HASH_TCP_IPV6;
    second.processors = {0, 0};
    second.key = std::vector<UCHAR>(16, 0x11);
    ASSERT_EQ(Set(second.Bytes()), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a->InterruptCtrl.m_rssTableCount, 1u);
    answer = oids->Query(OID_GEN_RECEIVE_SCALE_PARAMETERS, size);
    ASSERT_EQ(answer.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(At<NDIS_RECEIVE_SCALE_PARAMETERS>(answer.data, 0).HashInformation, second.hashInformation);
    EXPECT_EQ(At<NDIS_RECEIVE_SCALE_PARAMETERS>(answer.data, 0).Flags, 0) << "the stored flags stay inside";
    EXPECT_EQ(std::vector<UCHAR>(answer.data.begin() + 40, answer.data.begin() + 72), table);
    EXPECT_EQ(std::vector<UCHAR>(answer.data.begin() + 72, answer.data.end()), p.key);

    // Table size 0 and flags 0 clears the device's table and key, the mode
    // and the stored state stay.
    ScaleParameters clear;
    clear.processors.clear();
    clear.key.clear();
    clear.hashInformation = 0;
    ASSERT_EQ(Set(clear.Bytes()), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a->Rss->GetScalingMode(), RxScalingMode::Rss);

    // Hash function 0 without DISABLE_RSS disables.
    ScaleParameters off;
    off.hashInformation = NDIS_HASH_IPV4;
    ASSERT_EQ(Set(off.Bytes()), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a->Rss->GetScalingMode(), RxScalingMode::NotConfigured);
    EXPECT_EQ(a->InterruptCtrl.m_rssTableCount, 1u);
}

struct Refusal {
    const char* name;
    std::uint32_t ndis;
    void (*params)(ScaleParameters&);
    void (*bytes)(std::vector<UCHAR>&);
    NDIS_STATUS status;
    UINT bytesNeeded;
};

TEST_F(RssRequestTest, ParametersSetChecksEveryField)
{
    const Refusal cases[] = {
        {"IPv6 extension headers alone", Ndis(6, 85),
         [](ScaleParameters& p) { p.hashInformation = 1 | NDIS_HASH_IPV6_EX; }, nullptr, NDIS_STATUS_INVALID_DATA, 0},
        {"UDP/IPv4 below 6.80", Ndis(6, 70), [](ScaleParameters& p) { p.hashInformation = 1 | NDIS_HASH_UDP_IPV4; },
         nullptr, NDIS_STATUS_INVALID_DATA, 0},
        {"UDP/IPv4 from 6.80", Ndis(6, 80), [](ScaleParameters& p) { p.hashInformation = 1 | NDIS_HASH_UDP_IPV4; },
         nullptr, NDIS_STATUS_SUCCESS, 0},
        {"no hash types", Ndis(6, 85), [](ScaleParameters& p) { p.hashInformation = 1; }, nullptr,
         NDIS_STATUS_INVALID_DATA, 0},
        {"hash function 2", Ndis(6, 85), [](ScaleParameters& p) { p.hashInformation = 2 | NDIS_HASH_IPV4; }, nullptr,
         NDIS_STATUS_INVALID_DATA, 0},
        {"41-byte key", Ndis(6, 85), [](ScaleParameters& p) { p.key.resize(41); }, nullptr, NDIS_STATUS_INVALID_DATA,
         0},
        {"table offset wraps", Ndis(6, 85), nullptr,
         [](std::vector<UCHAR>& b) { At<NDIS_RECEIVE_SCALE_PARAMETERS>(b, 0).IndirectionTableOffset = 0xFFFFFFF0u; },
         NDIS_STATUS_INVALID_DATA, 0},
        {"key past the end", Ndis(6, 85), nullptr,
         [](std::vector<UCHAR>& b) { At<NDIS_RECEIVE_SCALE_PARAMETERS>(b, 0).HashSecretKeyOffset += 1; },
         NDIS_STATUS_INVALID_DATA, 0},
        {"key offset wraps", Ndis(6, 85), nullptr,
         [](std::vector<UCHAR>& b) { At<NDIS_RECEIVE_SCALE_PARAMETERS>(b, 0).HashSecretKeyOffset = 0xFFFFFFFFu; },
         NDIS_STATUS_INVALID_DATA, 0},
        {"sizes beyond the buffer", Ndis(6, 85), nullptr, [](std::vector<UCHAR>& b) { b.resize(b.size() - 1); },
         NDIS_STATUS_INVALID_DATA, 0},
        {"header size below its revision's", Ndis(6, 85), nullptr,
         [](std::vector<UCHAR>& b) { At<NDIS_OBJECT_HEADER>(b, 0).Size = 28; }, NDIS_STATUS_INVALID_DATA, 0},
        {"buffer shorter than the revision 3 header", Ndis(6, 85), nullptr,
         [](std::vector<UCHAR>& b) {
             At<NDIS_OBJECT_HEADER>(b, 0).Revision = 3;
             b.resize(40);
         },
         NDIS_STATUS_INVALID_LENGTH, 44},
        {"three bytes", Ndis(6, 85), nullptr, [](std::vector<UCHAR>& b) { b.resize(3); }, NDIS_STATUS_INVALID_LENGTH,
         4},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Start(c.ndis));
        ScaleParameters p;
        if (c.params != nullptr) c.params(p);
        std::vector<UCHAR> bytes = p.Bytes();
        if (c.bytes != nullptr) c.bytes(bytes);
        host::OidClient::Answer answer = oids->Set(OID_GEN_RECEIVE_SCALE_PARAMETERS, bytes);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.bytesNeeded, c.bytesNeeded);
        EXPECT_EQ(a->Rss->GetScalingMode(),
                  c.status == NDIS_STATUS_SUCCESS ? RxScalingMode::Rss : RxScalingMode::NotConfigured);
        EXPECT_EQ(a->InterruptCtrl.m_rssTableCount, c.status == NDIS_STATUS_SUCCESS ? 1u : 0u);
        TearDown();
    }
}

TEST_F(RssRequestTest, CapabilitiesAnswerTwentyBytes)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    host::OidClient::Answer answer = oids->Query(OID_GEN_RECEIVE_SCALE_CAPABILITIES, 64);
    ASSERT_EQ(answer.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(answer.bytesWritten, 20u);
    EXPECT_EQ(At<NDIS_OBJECT_HEADER>(answer.data, 0).Type, NDIS_OBJECT_TYPE_RSS_CAPABILITIES);
}

TEST_F(RssRequestTest, RevisionOneTableEntryZeroIsAProcessorIndex)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ScaleParameters p;
    p.revision = NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_1;
    p.processors = {6, 2, 4, 1};
    ASSERT_EQ(Set(p.Bytes()), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Default()->IndirectionTableEntries, 4u);
    const CpuNumber zero = ReceiveSideScaling::TableEntryZeroProcessor(*Default());
    ASSERT_TRUE(zero.Defined());
    EXPECT_EQ(zero.Number(), 6u);
    EXPECT_EQ(zero.Group(), 0u);
}

class ReceiveHashRequestTest : public RssRequestTest {
public:
    ReceiveHashRequestTest()
    {
        keywords["ReceiveScalingMode"] = 1;
        keywords["PreconfigRxHash"] = 0;
    }
};

TEST_F(ReceiveHashRequestTest, PreconfiguredHashKeepsWhatASetLeavesUnchanged)
{
    keywords["PreconfigRxHash"] = 1;
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::vector<UCHAR> key(24, 0x77);
    ASSERT_EQ(oids->Set(OID_GEN_RECEIVE_HASH, ReceiveHash(0, kToeplitzTcp4, key)).status, NDIS_STATUS_SUCCESS);
    // A second set keeping the key changes the saved hash information alone.
    const ULONG v6 = NdisHashFunctionToeplitz | NDIS_HASH_IPV6;
    ASSERT_EQ(oids->Set(OID_GEN_RECEIVE_HASH, ReceiveHash(NDIS_RECEIVE_HASH_FLAG_HASH_KEY_UNCHANGED, v6, {})).status,
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(g_savedReceiveHash.HashInformation, v6);
    ASSERT_EQ(g_savedReceiveHash.HashSecretKeySize, key.size());
    EXPECT_EQ(std::vector<UCHAR>(g_savedReceiveHash.HashSecretKey, g_savedReceiveHash.HashSecretKey + key.size()), key);
    host::OidClient::Answer answer = oids->Query(OID_GEN_RECEIVE_HASH, 64);
    ASSERT_EQ(answer.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(answer.bytesWritten, 20u + key.size());
    EXPECT_EQ(At<NDIS_RECEIVE_HASH_PARAMETERS>(answer.data, 0).Flags, 0u);
    // The copy outlives the adapter: the next test starts without it.
    std::memset(static_cast<void*>(&g_savedReceiveHash), 0, sizeof(g_savedReceiveHash));
}

TEST_F(ReceiveHashRequestTest, RssRequestsNotSupportedInReceiveHashMode)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(oids->Query(OID_GEN_RECEIVE_SCALE_CAPABILITIES, 64).status, NDIS_STATUS_NOT_SUPPORTED);
    ScaleParameters p;
    EXPECT_EQ(Set(p.Bytes()), NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(oids->Query(OID_GEN_RECEIVE_SCALE_PARAMETERS, 512).status, NDIS_STATUS_NOT_SUPPORTED);
}

TEST_F(RssRequestTest, ReceiveHashNotSupportedInRssMode)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(oids->Set(OID_GEN_RECEIVE_HASH, ReceiveHash(0, kToeplitzTcp4, {})).status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(oids->Query(OID_GEN_RECEIVE_HASH, 64).status, NDIS_STATUS_NOT_SUPPORTED);
}

TEST_F(ReceiveHashRequestTest, SetAndQuery)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(oids->Query(OID_GEN_RECEIVE_HASH, 64).status, NDIS_STATUS_NOT_SUPPORTED);
    const std::vector<UCHAR> key(40, 0x3C);
    // ENABLE_HASH clear, hash function 1: receive hashing on all the same.
    ASSERT_EQ(oids->Set(OID_GEN_RECEIVE_HASH, ReceiveHash(0, kToeplitzTcp4, key)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a->Rss->GetScalingMode(), RxScalingMode::RxHash);

    host::OidClient::Answer shortAnswer = oids->Query(OID_GEN_RECEIVE_HASH, 59);
    EXPECT_EQ(shortAnswer.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(shortAnswer.bytesNeeded, 60u);
    host::OidClient::Answer answer = oids->Query(OID_GEN_RECEIVE_HASH, 60);
    ASSERT_EQ(answer.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(answer.bytesWritten, 60u);
    const auto& q = At<NDIS_RECEIVE_HASH_PARAMETERS>(answer.data, 0);
    EXPECT_EQ(q.HashInformation, kToeplitzTcp4);
    EXPECT_EQ(q.HashSecretKeyOffset, 20u);
    EXPECT_EQ(q.HashSecretKeySize, 40u);
    EXPECT_EQ(std::vector<UCHAR>(answer.data.begin() + 20, answer.data.end()), key);

    host::OidClient::Options vPort;
    vPort.vPort = 0;
    EXPECT_EQ(oids->Query(OID_GEN_RECEIVE_HASH, 60, vPort).status, NDIS_STATUS_INVALID_OID);

    // Hash function 0 turns receive hashing off.
    ASSERT_EQ(oids->Set(OID_GEN_RECEIVE_HASH, ReceiveHash(0, NDIS_HASH_IPV4, {})).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a->Rss->GetScalingMode(), RxScalingMode::NotConfigured);
}

TEST_F(ReceiveHashRequestTest, SetRefusals)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        const char* name;
        std::vector<UCHAR> bytes;
        NDIS_STATUS status;
    };
    std::vector<Case> cases = {
        {"41-byte key", ReceiveHash(0, kToeplitzTcp4, std::vector<UCHAR>(41)), NDIS_STATUS_INVALID_LENGTH},
        {"hash function 2", ReceiveHash(0, 2 | NDIS_HASH_IPV4, {}), NDIS_STATUS_INVALID_DATA},
        {"extension headers", ReceiveHash(0, 1 | NDIS_HASH_TCP_IPV6_EX, {}), NDIS_STATUS_INVALID_DATA},
        {"19 bytes", std::vector<UCHAR>(19), NDIS_STATUS_INVALID_LENGTH},
    };
    std::vector<UCHAR> past = ReceiveHash(0, kToeplitzTcp4, std::vector<UCHAR>(16));
    At<NDIS_RECEIVE_HASH_PARAMETERS>(past, 0).HashSecretKeyOffset = 0xFFFFFFF8u;
    cases.push_back({"key offset wraps", past, NDIS_STATUS_INVALID_LENGTH});
    std::vector<UCHAR> small = ReceiveHash(0, kToeplitzTcp4, {});
    At<NDIS_OBJECT_HEADER>(small, 0).Size = 12;
    cases.push_back({"header size 12", small, NDIS_STATUS_INVALID_LENGTH});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(oids->Set(OID_GEN_RECEIVE_HASH, c.bytes).status, c.status);
        EXPECT_EQ(a->Rss->GetScalingMode(), RxScalingMode::NotConfigured);
    }
}

}  // namespace
