// The RSSv2 requests through the OID client on a running adapter with VM
// queues, RSS on host vPorts and eight processors: the per-vPort parameters
// set (queue count, entry growth, refusals that leave the vPort as it was)
// and the indirection-entry method (entry statuses, deferred entries, moves
// refused at DISPATCH_LEVEL and repeated at PASSIVE_LEVEL, the processor
// rules), and the method at DISPATCH_LEVEL racing a parameters set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "RssBench.h"
#include "Interrupt/Interrupt.h"
#include "Interrupt/InterruptCtrl.h"
#include "Interrupt/InterruptQueueMap.h"
#include "ReceiveData.h"
#include "ReceiveSideScaling.h"
#include "VirtualStationInterfaceQueues.h"
#include "host/NicSwitchScripts.h"
#include "host/OidClient.h"
#include "sim/FaultPlan.h"

namespace {

using Entry = NDIS_RSS_SET_INDIRECTION_ENTRY;
using rssbench::Value;
constexpr ULONG kToeplitzTcp4 = NdisHashFunctionToeplitz | NDIS_HASH_IPV4 | NDIS_HASH_TCP_IPV4;
constexpr ULONG kEnable = NDIS_RECEIVE_SCALE_PARAM_ENABLE_RSS;
constexpr ULONG kHashChanged = NDIS_RECEIVE_SCALE_PARAM_HASH_INFO_CHANGED;
constexpr ULONG kKeyChanged = NDIS_RECEIVE_SCALE_PARAM_HASH_KEY_CHANGED;
constexpr ULONG kQueuesChanged = NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_QUEUES_CHANGED;
constexpr ULONG kEntriesChanged = NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_ENTRIES_CHANGED;
constexpr ULONG kPrimary = NDIS_RSS_SET_INDIRECTION_ENTRY_FLAG_PRIMARY_PROCESSOR;
constexpr ULONG kDefault = NDIS_RSS_SET_INDIRECTION_ENTRY_FLAG_DEFAULT_PROCESSOR;
// A processor the machine does not have: outside the RSS processor set.
constexpr UCHAR kNoSuchProcessor = 40;

// An NDIS_RECEIVE_SCALE_PARAMETERS_V2 buffer: the record, then the key.
struct V2 {
    ULONG flags = kEnable | kHashChanged | kKeyChanged;
    ULONG hashInformation = kToeplitzTcp4;
    ULONG queues = 2;
    ULONG entries = 2;
    std::vector<UCHAR> key = std::vector<UCHAR>(40, 0x6B);

    std::vector<UCHAR> Bytes() const
    {
        NDIS_RECEIVE_SCALE_PARAMETERS_V2 p{};
        p.Header = {NDIS_OBJECT_TYPE_RSS_PARAMETERS_V2, 1, sizeof(p)};
        p.Flags = flags;
        p.HashInformation = hashInformation;
        p.HashSecretKeySize = static_cast<USHORT>(key.size());
        p.HashSecretKeyOffset = sizeof(p);
        p.NumberOfQueues = queues;
        p.NumberOfIndirectionTableEntries = entries;
        std::vector<UCHAR> bytes(sizeof(p) + key.size());
        std::memcpy(bytes.data(), &p, sizeof(p));
        if (!key.empty()) std::memcpy(bytes.data() + sizeof(p), key.data(), key.size());
        return bytes;
    }
};

Entry MakeEntry(ULONG vPort, USHORT index, UCHAR processor, ULONG flags = 0)
{
    Entry e{};
    e.VPortId = vPort;
    e.Flags = flags;
    e.IndirectionTableIndex = index;
    e.TargetProcessorNumber = PROCESSOR_NUMBER{0, processor, 0};
    e.EntryStatus = 0x5A5A5A5A;  // the driver writes every entry's status
    return e;
}

std::vector<UCHAR> EntriesBytes(const std::vector<Entry>& entries)
{
    NDIS_RSS_SET_INDIRECTION_ENTRIES h{};
    h.Header = {NDIS_OBJECT_TYPE_RSS_SET_INDIRECTION_ENTRIES, 1, sizeof(h)};
    h.RssEntrySize = sizeof(Entry);
    h.RssEntryTableOffset = sizeof(h);
    h.NumberOfRssEntries = static_cast<ULONG>(entries.size());
    std::vector<UCHAR> bytes(sizeof(h) + entries.size() * sizeof(Entry));
    std::memcpy(bytes.data(), &h, sizeof(h));
    if (!entries.empty()) std::memcpy(bytes.data() + sizeof(h), entries.data(), entries.size() * sizeof(Entry));
    return bytes;
}

std::vector<NDIS_STATUS> Statuses(const host::OidClient::Answer& answer)
{
    std::vector<NDIS_STATUS> statuses;
    const std::size_t header = sizeof(NDIS_RSS_SET_INDIRECTION_ENTRIES);
    for (std::size_t at = header; at + sizeof(Entry) <= answer.data.size(); at += sizeof(Entry)) {
        Entry e;
        std::memcpy(&e, answer.data.data() + at, sizeof(e));
        statuses.push_back(e.EntryStatus);
    }
    return statuses;
}

class RssV2RequestTest : public rssbench::RssBench {
public:
    explicit RssV2RequestTest(host::HostOptions options = Options()) : RssBench(std::move(options))
    {
        keywords["VMQSupported"] = 1;
        keywords["*VMQ"] = 1;
        keywords["*RssOrVmqPreference"] = 1;
        keywords["*RssOnHostVPorts"] = 1;
        keywords["RssV2"] = 1;
    }
    // `messages`: the message interrupts the bus offers (0: as many as asked).
    void Start(std::uint32_t messages = 0)
    {
        ASSERT_NO_FATAL_FAILURE(RssBench::Start(Ndis(6, 85), messages));
        ASSERT_TRUE(a->RssConfiguration->IsRssV2Enabled());
        oids = std::make_unique<host::OidClient>(host.Machine(), *adapter, Ndis(6, 85));
        // RSS on host vPorts runs on the NIC switch's default vPort.
        host::NicSwitchScripts nic(*oids);
        host::NicSwitchScripts::Switch s;
        s.defaultVPortQueuePairs = 1;
        ASSERT_EQ(nic.CreateSwitch(s).status, NDIS_STATUS_SUCCESS);
    }
    void TearDown() override
    {
        oids.reset();
        Stop();
    }
    host::OidClient::Answer SetV2(const std::vector<UCHAR>& bytes, ULONG vPort = 0)
    {
        host::OidClient::Options options;
        options.vPort = vPort;
        return oids->Set(OID_GEN_RECEIVE_SCALE_PARAMETERS_V2, bytes, options);
    }
    // The method at PASSIVE_LEVEL through the synchronous path.
    host::OidClient::Answer Move(const std::vector<Entry>& entries)
    {
        host::OidClient::Options options;
        options.path = host::AdapterDriver::OidPath::Synchronous;
        const std::vector<UCHAR> bytes = EntriesBytes(entries);
        return oids->Method(OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES, bytes, static_cast<ULONG>(bytes.size()),
                            options);
    }
    ULONG MainPairs() { return MainVsi()->GetQueues()->GetNumQueuePairs(); }
    // RSS on the default vPort with 4 queues and 4 indirection entries.
    void RssOnWithFourQueues()
    {
        V2 on;
        on.queues = 4;
        on.entries = 4;
        on.flags |= kEntriesChanged;
        ASSERT_EQ(SetV2(on.Bytes()).status, NDIS_STATUS_SUCCESS);
    }
    // vPort 1 with one queue pair, created and activated.
    VirtualStationInterfaceData* OneQueueVPort()
    {
        host::NicSwitchScripts nic(*oids);
        host::NicSwitchScripts::VPort v;
        v.id = 1;
        v.queuePairs = 1;
        for (const host::OidClient::Answer& step : nic.BringUpPfVPort(v)) {
            EXPECT_EQ(step.status, NDIS_STATUS_SUCCESS);
        }
        VirtualStationInterfaceData* vsi = a->VsiMgmt->FindVsiByVPortId(1);
        EXPECT_NE(vsi, nullptr);
        if (vsi != nullptr) {
            EXPECT_EQ(vsi->GetQueues()->GetNumQueuePairs(), 1u);
        }
        return vsi;
    }
    CpuNumber VectorCpuOfQueue(VirtualStationInterfaceData* vsi, ULONG index)
    {
        const ReceiveData* queue = vsi->GetQueues()->GetRxQueueAt(index);
        return queue != nullptr ? a->Interrupt->GetCpuOfVector(queue->m_queueVectorActive) : CpuNumber();
    }

    // A processor other than `other` with a queue message that serves a
    // vector (or, with `freeMessage`, serves none); kProcessors when none.
    UCHAR ProcessorWithQueueMessage(bool freeMessage, const CpuNumber& other)
    {
        MsixAffinityMgmt& affinity = a->InterruptCtrl.m_msixAffinityManagement;
        UCHAR target = 0;
        for (; target < rssbench::kProcessors; ++target) {
            const Value message = affinity.FindMessage(FindMessageExactCpu, CpuNumber(0, target),
                                                       InterruptMappingType::Queues, FindMessageAnyUse);
            if (CpuNumber(0, target) != other && message.Defined() &&
                (affinity.IsMessageInUse(message) ? !freeMessage : freeMessage)) {
                break;
            }
        }
        return target;
    }
    // A one-entry move at DISPATCH_LEVEL: accepted there, or not accepted
    // and then made when repeated at PASSIVE_LEVEL.
    void ExpectOneEntryMove(const host::OidClient::EntryMove& move, bool repeated)
    {
        EXPECT_EQ(move.atDispatch.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(Statuses(move.atDispatch),
                  (std::vector<NDIS_STATUS>{repeated ? NDIS_STATUS_NOT_ACCEPTED : NDIS_STATUS_SUCCESS}));
        ASSERT_EQ(move.repeated, repeated);
        if (repeated) {
            EXPECT_EQ(move.atPassive.status, NDIS_STATUS_SUCCESS);
            EXPECT_EQ(Statuses(move.atPassive), (std::vector<NDIS_STATUS>{0}));
        }
    }

    std::unique_ptr<host::OidClient> oids;
};

TEST_F(RssV2RequestTest, FirstRequestOfTheDefaultVPortSetsTheQueueCount)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    V2 p;
    p.flags = kEnable | kHashChanged | kKeyChanged;  // no NUMBER_OF_QUEUES_CHANGED
    p.queues = 2;
    ASSERT_EQ(SetV2(p.Bytes()).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(MainVsi()->GetNumRssQueues(), 2u);
    EXPECT_TRUE(MainVsi()->IsRssEnabled());
    EXPECT_EQ(a->Rss->GetScalingMode(), RxScalingMode::Rss);
    EXPECT_EQ(MainVsi()->GetRssParameters()->ParametersV2.HashInformation, kToeplitzTcp4);

    p.queues = 3;
    ASSERT_EQ(SetV2(p.Bytes()).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(MainVsi()->GetNumRssQueues(), 2u) << "the second request keeps the count without the flag";

    EXPECT_EQ(oids->Set(OID_GEN_RECEIVE_SCALE_PARAMETERS, std::vector<UCHAR>(44)).status, STATUS_NOT_SUPPORTED)
        << "the first RSS version is off while RSSv2 is in force";
}

TEST_F(RssV2RequestTest, RefusedParametersLeaveTheVPortAsItWas)
{
    struct Case {
        const char* name;
        void (*params)(V2&);
        void (*bytes)(std::vector<UCHAR>&);
        NDIS_STATUS status;
        UINT bytesNeeded;
    };
    const Case cases[] = {
        {"2 queues for 4 entries", [](V2& p) { p.entries = 4; }, nullptr, NDIS_STATUS_NO_QUEUES, 0},
        {"hash function 2", [](V2& p) { p.hashInformation = 2 | NDIS_HASH_IPV4; }, nullptr, NDIS_STATUS_INVALID_DATA,
         0},
        {"IPv6 extension headers alone", [](V2& p) { p.hashInformation = 1 | NDIS_HASH_IPV6_EX; }, nullptr,
         NDIS_STATUS_INVALID_DATA, 0},
        {"key past the end", nullptr,
         [](std::vector<UCHAR>& b) {
             reinterpret_cast<NDIS_RECEIVE_SCALE_PARAMETERS_V2*>(b.data())->HashSecretKeyOffset = 29;
         },
         NDIS_STATUS_INVALID_DATA, 0},
        {"key offset wraps", nullptr,
         [](std::vector<UCHAR>& b) {
             reinterpret_cast<NDIS_RECEIVE_SCALE_PARAMETERS_V2*>(b.data())->HashSecretKeyOffset = 0xFFFFFFF0u;
         },
         NDIS_STATUS_INVALID_DATA, 0},
        {"41-byte key", [](V2& p) { p.key.resize(41); }, nullptr, STATUS_INVALID_PARAMETER, 0},
        {"header type", nullptr, [](std::vector<UCHAR>& b) { b[0] = NDIS_OBJECT_TYPE_RSS_PARAMETERS; },
         STATUS_INVALID_PARAMETER, 0},
        {"zero entries",
         [](V2& p) {
             p.entries = 0;
             p.flags |= kEntriesChanged;
         },
         nullptr, NDIS_STATUS_INVALID_DATA, 0},
        {"27 bytes", nullptr, [](std::vector<UCHAR>& b) { b.resize(27); }, NDIS_STATUS_INVALID_LENGTH, 28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Start());
        // The first request took its queue count; RSS is off again after it.
        V2 first;
        ASSERT_EQ(SetV2(first.Bytes()).status, NDIS_STATUS_SUCCESS);
        V2 off;
        off.flags = 0;
        ASSERT_EQ(SetV2(off.Bytes()).status, NDIS_STATUS_SUCCESS);
        ASSERT_FALSE(MainVsi()->IsRssEnabled());
        const ULONG tableCount = a->InterruptCtrl.m_rssTableCount;

        V2 p;
        p.flags |= kQueuesChanged;
        p.queues = 3;
        if (c.params != nullptr) c.params(p);
        std::vector<UCHAR> bytes = p.Bytes();
        if (c.bytes != nullptr) c.bytes(bytes);
        const host::OidClient::Answer answer = SetV2(bytes);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.bytesNeeded, c.bytesNeeded);
        EXPECT_FALSE(MainVsi()->IsRssEnabled());
        EXPECT_EQ(MainVsi()->GetNumRssQueues(), 2u);
        EXPECT_EQ(a->InterruptCtrl.m_rssTableCount, tableCount);
        TearDown();
    }
}

TEST_F(RssV2RequestTest, EntriesCarryTheirOutcome)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(RssOnWithFourQueues());
    ASSERT_EQ(MainPairs(), 4u);
    ASSERT_EQ(MainVsi()->GetNumIndirectionEntries(), 4u);
    const CpuNumber before = MainVsi()->GetRssPrimaryProcessor();

    struct Case {
        const char* name;
        std::vector<Entry> entries;
        NDIS_STATUS every;  // each entry's status
    };
    std::vector<Entry> many(300, MakeEntry(0, 2, 5));
    many[0] = MakeEntry(7, 2, 5);
    const Case cases[] = {
        {"an unknown vPort", {MakeEntry(0, 0, 3, kPrimary), MakeEntry(9, 1, 3)}, NDIS_STATUS_INVALID_PORT},
        {"index 128", {MakeEntry(0, 128, 3)}, STATUS_INVALID_PARAMETER},
        {"index beyond the entries", {MakeEntry(0, 2, 3), MakeEntry(0, 4, 3)}, STATUS_INVALID_PARAMETER},
        {"300 entries, the first invalid", many, NDIS_STATUS_INVALID_PORT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const host::OidClient::Answer answer = Move(c.entries);
        ASSERT_EQ(answer.status, NDIS_STATUS_SUCCESS);
        const std::vector<NDIS_STATUS> statuses = Statuses(answer);
        ASSERT_EQ(statuses.size(), c.entries.size());
        for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], c.every) << "entry " << i;
        EXPECT_EQ(MainVsi()->GetRssPrimaryProcessor(), before) << "no entry applied";
    }

    // A valid move: queue 2's interrupt on processor 5, the processor noted.
    const host::OidClient::Answer moved = Move({MakeEntry(0, 2, 5), MakeEntry(0, 0, 4, kPrimary)});
    ASSERT_EQ(moved.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Statuses(moved), (std::vector<NDIS_STATUS>{0, 0}));
    EXPECT_EQ(VectorCpuOfQueue(MainVsi(), 2), CpuNumber(0, 5));
    EXPECT_EQ(MainVsi()->GetQueueProcessor(2), CpuNumber(0, 5));
    EXPECT_EQ(MainVsi()->GetRssPrimaryProcessor(), CpuNumber(0, 4));

    // The RSS table counter of the private query.
    const host::OidClient::Answer count = oids->Query(0xFF02018F, 4);
    ASSERT_EQ(count.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(count.bytesWritten, 4u);
    ULONG value = 0;
    std::memcpy(&value, count.data.data(), sizeof(value));
    EXPECT_EQ(value, a->InterruptCtrl.m_rssTableCount);
}

TEST_F(RssV2RequestTest, FailingProcessorSetLookupRefusesEveryEntry)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const CpuNumber before = MainVsi()->GetRssPrimaryProcessor();
    host.Machine().State<sim::FaultPlan>().FailNext("call:NdisGetRssProcessorInformation");
    const host::OidClient::Answer answer = Move({MakeEntry(0, 0, 3, kPrimary), MakeEntry(0, 0, 3)});
    EXPECT_EQ(answer.status, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(Statuses(answer), (std::vector<NDIS_STATUS>{NDIS_STATUS_RESOURCES, NDIS_STATUS_RESOURCES}));
    EXPECT_EQ(MainVsi()->GetRssPrimaryProcessor(), before);
    EXPECT_FALSE(MainVsi()->GetRssEntry0Processor().Defined());

    // The parameters set likewise.
    host.Machine().State<sim::FaultPlan>().FailNext("call:NdisGetRssProcessorInformation");
    EXPECT_EQ(SetV2(V2().Bytes()).status, NDIS_STATUS_RESOURCES);
    EXPECT_FALSE(MainVsi()->IsRssEnabled());
}

TEST_F(RssV2RequestTest, EntryForAVPortWithRssOffIsDeferredUntilRssComesOn)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    V2 off;
    off.flags = 0;
    off.queues = 4;
    ASSERT_EQ(SetV2(off.Bytes()).status, NDIS_STATUS_SUCCESS);  // the first: 4 queues, RSS off
    ASSERT_EQ(MainPairs(), 4u);
    const CpuNumber was = VectorCpuOfQueue(MainVsi(), 3);
    const UCHAR target = was == CpuNumber(0, 6) ? 7 : 6;
    const host::OidClient::Answer answer = Move({MakeEntry(0, 3, target)});
    ASSERT_EQ(answer.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Statuses(answer), (std::vector<NDIS_STATUS>{0}));
    EXPECT_EQ(VectorCpuOfQueue(MainVsi(), 3), was) << "nothing moves while RSS is off";

    ASSERT_NO_FATAL_FAILURE(RssOnWithFourQueues());
    EXPECT_EQ(VectorCpuOfQueue(MainVsi(), 3), CpuNumber(0, target)) << "applied when RSS came on";
    NDIS_RSS_SET_INDIRECTION_ENTRY left;
    EXPECT_FALSE(MainVsi()->TakePendingRssEntry(&left));
}

TEST_F(RssV2RequestTest, MovesAtDispatchLevelNeedTheServingProcessor)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(RssOnWithFourQueues());
    const CpuNumber serving = VectorCpuOfQueue(MainVsi(), 1);
    ASSERT_TRUE(serving.Defined());
    UCHAR target = 0;
    UCHAR elsewhere = 0;
    for (UCHAR p = 0; p < rssbench::kProcessors; ++p) {
        if (CpuNumber(0, p) == serving) continue;
        if (target == elsewhere) {
            target = p;
        } else if (p != target) {
            elsewhere = p;
            break;
        }
    }
    ASSERT_NE(target, elsewhere);

    // On neither the target nor the serving processor: every entry not
    // accepted, the request a success; NDIS repeats it at PASSIVE_LEVEL.
    const std::vector<UCHAR> bytes = EntriesBytes({MakeEntry(0, 1, target), MakeEntry(0, 0, target, kPrimary)});
    const host::OidClient::EntryMove move = oids->SetIndirectionEntries(bytes, elsewhere);
    EXPECT_EQ(move.atDispatch.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Statuses(move.atDispatch),
              (std::vector<NDIS_STATUS>{NDIS_STATUS_NOT_ACCEPTED, NDIS_STATUS_NOT_ACCEPTED}));
    ASSERT_TRUE(move.repeated);
    EXPECT_EQ(move.atPassive.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Statuses(move.atPassive), (std::vector<NDIS_STATUS>{0, 0}));
    EXPECT_EQ(VectorCpuOfQueue(MainVsi(), 1), CpuNumber(0, target));
}

// On the processor that serves the entry's queue, a move onto a processor
// that another queue vector serves is made at once; a move to a processor
// whose queue message serves no vector re-points a vector at it, which only
// that vector's DPC commits: not accepted at DISPATCH_LEVEL, made when NDIS
// repeats it at PASSIVE_LEVEL. The bus offers five message interrupts, so
// that a granted queue message is left free.
TEST_F(RssV2RequestTest, MovesOnTheServingProcessor)
{
    struct Case {
        const char* name;
        bool freeMessage;  // the target's queue message serves no vector
        bool repeated;
    };
    const Case cases[] = {
        {"onto another queue vector", false, false},
        {"to a free queue message", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Start(5));
        ASSERT_NO_FATAL_FAILURE(RssOnWithFourQueues());
        MsixAffinityMgmt& affinity = a->InterruptCtrl.m_msixAffinityManagement;
        const CpuNumber serving = VectorCpuOfQueue(MainVsi(), 1);
        ASSERT_TRUE(serving.Defined());
        const UCHAR target = ProcessorWithQueueMessage(c.freeMessage, serving);
        ASSERT_LT(target, rssbench::kProcessors) << "no such processor";
        ASSERT_NO_FATAL_FAILURE(ExpectOneEntryMove(
            oids->SetIndirectionEntries(EntriesBytes({MakeEntry(0, 1, target)}), serving.Number()), c.repeated));
        EXPECT_EQ(VectorCpuOfQueue(MainVsi(), 1), CpuNumber(0, target));
        EXPECT_EQ(MainVsi()->GetQueueProcessor(1), CpuNumber(0, target));
        EXPECT_FALSE(affinity.m_remapTimedOut);
        TearDown();
    }
}

// With the vPort's RSS off, a primary-processor entry hands its processor to
// the vPort's queues at DISPATCH_LEVEL. A hand-off that needs a table-entry
// move (the target's queue message serves no vector) is not accepted there,
// and is made when NDIS repeats the request at PASSIVE_LEVEL; one onto a
// processor that another queue vector serves is made at once. A primary entry
// asked at PASSIVE_LEVEL without such a refusal before it moves nothing.
TEST_F(RssV2RequestTest, PrimaryProcessorMovesTheQueuesOfAVPortWithRssOff)
{
    struct Case {
        const char* name;
        bool freeMessage;  // the target's queue message serves no vector
        bool atDispatch;
        bool repeated;
    };
    const Case cases[] = {
        {"onto another queue vector", false, true, false},
        {"to a free queue message", true, true, true},
        {"to a free queue message, at PASSIVE_LEVEL only", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Start(5));
        V2 off;
        off.flags = 0;
        off.queues = 4;
        ASSERT_EQ(SetV2(off.Bytes()).status, NDIS_STATUS_SUCCESS);  // the first: 4 queues, RSS off
        ASSERT_EQ(MainPairs(), 4u);
        ASSERT_FALSE(MainVsi()->IsRssEnabled());
        std::vector<CpuNumber> before;
        for (ULONG q = 0; q < 4; ++q) before.push_back(VectorCpuOfQueue(MainVsi(), q));
        const UCHAR target = ProcessorWithQueueMessage(c.freeMessage, before[0]);
        ASSERT_LT(target, rssbench::kProcessors) << "no such processor";
        if (c.atDispatch) {
            ASSERT_NO_FATAL_FAILURE(ExpectOneEntryMove(
                oids->SetIndirectionEntries(EntriesBytes({MakeEntry(0, 0, target, kPrimary)}), before[0].Number()),
                c.repeated));
            for (ULONG q = 0; q < 4; ++q) EXPECT_EQ(VectorCpuOfQueue(MainVsi(), q), CpuNumber(0, target)) << q;
            EXPECT_EQ(MainVsi()->GetDefaultProcessor(), CpuNumber(0, target));
        } else {
            const host::OidClient::Answer answer = Move({MakeEntry(0, 0, target, kPrimary)});
            EXPECT_EQ(answer.status, NDIS_STATUS_SUCCESS);
            EXPECT_EQ(Statuses(answer), (std::vector<NDIS_STATUS>{0}));
            for (ULONG q = 0; q < 4; ++q) EXPECT_EQ(VectorCpuOfQueue(MainVsi(), q), before[q]) << q;
        }
        EXPECT_EQ(MainVsi()->GetRssPrimaryProcessor(), CpuNumber(0, target));
        EXPECT_FALSE(a->InterruptCtrl.m_msixAffinityManagement.m_remapTimedOut);
        TearDown();
    }
}

TEST_F(RssV2RequestTest, NonDefaultVPortGrowsToFourEntriesAtMost)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    VirtualStationInterfaceData* vsi = OneQueueVPort();
    ASSERT_NE(vsi, nullptr);
    ASSERT_EQ(vsi->GetNumIndirectionEntries(), 1u);
    V2 p;
    p.flags |= kEntriesChanged;
    p.queues = 8;
    p.entries = 5;
    p.hashInformation = NdisHashFunctionToeplitz | NDIS_HASH_IPV6;
    EXPECT_EQ(SetV2(p.Bytes(), 1).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(vsi->GetNumIndirectionEntries(), 1u);
    EXPECT_FALSE(vsi->IsRssEnabled()) << "nothing committed";
    EXPECT_NE(vsi->GetRssParameters()->ParametersV2.HashInformation, p.hashInformation);

    p.entries = 4;
    ASSERT_EQ(SetV2(p.Bytes(), 1).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(vsi->GetNumIndirectionEntries(), 4u);
    EXPECT_TRUE(vsi->IsRssEnabled());
    EXPECT_EQ(vsi->GetRssParameters()->ParametersV2.HashInformation, p.hashInformation);
    EXPECT_GE(vsi->GetProcessorTableCount(), 4u);

    p.entries = 2;
    ASSERT_EQ(SetV2(p.Bytes(), 1).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(vsi->GetNumIndirectionEntries(), 4u) << "a smaller count keeps the entries";

    V2 none;
    EXPECT_EQ(SetV2(none.Bytes(), 9).status, STATUS_UNSUCCESSFUL) << "no VSI of vPort 9";
}

TEST_F(RssV2RequestTest, ProcessorRules)
{
    struct Case {
        const char* name;
        bool rssOn;
        ULONG entries;       // the vPort's indirection entries
        ULONG requestCount;  // entries in the request (the first is checked, the others copies)
        Entry entry;
        CpuNumber defaultProcessor, entryZero, primary;
        NDIS_STATUS status;
    };
    const CpuNumber p2(0, 2), p3(0, 3);
    const Case cases[] = {
        {"primary, RSS off, outside the set",
         false,
         1,
         1,
         MakeEntry(0, 0, kNoSuchProcessor, kPrimary),
         {},
         {},
         {},
         NDIS_STATUS_INVALID_DATA},
        {"primary, RSS off, in the set", false, 1, 1, MakeEntry(0, 0, 3, kPrimary), {}, {}, {}, 0},
        {"default, one entry, outside the set",
         true,
         1,
         1,
         MakeEntry(0, 0, kNoSuchProcessor, kDefault),
         p2,
         p2,
         {},
         NDIS_STATUS_INVALID_DATA},
        {"default, one entry, not entry 0's",
         true,
         1,
         1,
         MakeEntry(0, 0, 3, kDefault),
         p2,
         p2,
         {},
         NDIS_STATUS_NO_QUEUES},
        {"default, one entry, entry 0's", true, 1, 1, MakeEntry(0, 0, 2, kDefault), p2, p2, {}, 0},
        {"default, two entries, outside, same",
         true,
         1,
         2,
         MakeEntry(0, 0, kNoSuchProcessor, kDefault),
         p2,
         p2,
         {},
         NDIS_STATUS_INVALID_DATA},
        {"default, two entries, outside, differ",
         true,
         1,
         2,
         MakeEntry(0, 0, kNoSuchProcessor, kDefault),
         p2,
         p3,
         {},
         NDIS_STATUS_NO_QUEUES},
        {"default, three entries, outside",
         true,
         1,
         3,
         MakeEntry(0, 0, kNoSuchProcessor, kDefault),
         p2,
         p3,
         {},
         NDIS_STATUS_INVALID_DATA},
        {"entry 0 to the default, one entry", true, 1, 1, MakeEntry(0, 0, 2), p2, p3, {}, NDIS_STATUS_NO_QUEUES},
        {"entry 0 off the default, one entry", true, 1, 1, MakeEntry(0, 0, 4), p2, p3, {}, NDIS_STATUS_NO_QUEUES},
        {"entry 0 to the primary", true, 1, 2, MakeEntry(0, 0, 3), p2, p2, p3, NDIS_STATUS_NO_QUEUES},
        {"entry 0 off the default, two entries", true, 1, 2, MakeEntry(0, 0, 4), p2, p2, {}, 0},
        {"entry 1, RSS off, not the default", false, 1, 1, MakeEntry(0, 1, 4), p2, p2, {}, STATUS_INVALID_PARAMETER},
        {"entry 1, RSS off, the default", false, 1, 1, MakeEntry(0, 1, 2), p2, p2, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Start());
        VirtualStationInterfaceData* vsi = nullptr;
        ASSERT_NO_FATAL_FAILURE(vsi = OneQueueVPort());
        V2 one;
        one.queues = 1;
        one.entries = 1;
        one.flags = c.rssOn ? kEnable | kHashChanged | kKeyChanged : 0;
        ASSERT_EQ(SetV2(one.Bytes(), 1).status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(vsi->IsRssEnabled(), c.rssOn ? TRUE : FALSE);
        vsi->SetNumIndirectionEntries(c.entries);
        vsi->SetRssDefaultProcessor(c.defaultProcessor);
        vsi->SetRssEntry0Processor(c.entryZero);
        vsi->SetRssPrimaryProcessor(c.primary);
        Entry entry = c.entry;
        entry.VPortId = 1;
        const host::OidClient::Answer answer = Move(std::vector<Entry>(c.requestCount, entry));
        ASSERT_EQ(answer.status, NDIS_STATUS_SUCCESS);
        const std::vector<NDIS_STATUS> statuses = Statuses(answer);
        ASSERT_EQ(statuses.size(), c.requestCount);
        EXPECT_EQ(statuses[0], c.status);
        TearDown();
    }
}

// The method at DISPATCH_LEVEL on processor 3 while parameters sets change
// the default vPort's hash types, with random preemption at every lock
// release and interlocked operation: the vPort's fields stay consistent and
// the verifier reports nothing (the bench checks it at teardown).
class RssV2RaceTest : public RssV2RequestTest {
public:
    RssV2RaceTest() : RssV2RequestTest(RaceOptions()) {}
    static host::HostOptions RaceOptions()
    {
        host::HostOptions options = Options();
        options.simulation.seed = 5;
        options.simulation.preemptionOneIn = 2;
        return options;
    }
};

TEST_F(RssV2RaceTest, EntryMethodAtDispatchRacesAParametersSet)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    V2 first;
    first.queues = 4;
    ASSERT_EQ(SetV2(first.Bytes()).status, NDIS_STATUS_SUCCESS);
    constexpr int kRounds = 12;
    bool setsDone = false;
    bool movesDone = false;
    std::vector<UCHAR> lastSet;
    host.Sim().Spawn(host.Machine(), sim::ContextKind::Thread, "parameters", [&] {
        for (int i = 0; i < kRounds; ++i) {
            V2 p;
            p.queues = 4;
            p.hashInformation = NdisHashFunctionToeplitz | ((i % 2) == 0 ? NDIS_HASH_IPV6 : NDIS_HASH_IPV4);
            std::vector<UCHAR> bytes = p.Bytes();
            NDIS_OID_REQUEST request =
                oids->Make(NdisRequestSetInformation, OID_GEN_RECEIVE_SCALE_PARAMETERS_V2, bytes.data(),
                           static_cast<ULONG>(bytes.size()), host::OidClient::Options{.vPort = 0});
            EXPECT_EQ(adapter->Oid(request), NDIS_STATUS_SUCCESS);
        }
        setsDone = true;
    });
    host.Sim().Spawn(host.Machine(), sim::ContextKind::Thread, "entries", [&] {
        for (int i = 0; i < kRounds; ++i) {
            std::vector<UCHAR> bytes =
                EntriesBytes({MakeEntry(0, 0, static_cast<UCHAR>(2 + i % 2), kPrimary), MakeEntry(0, 0, 6, kDefault)});
            NDIS_OID_REQUEST request = oids->Make(NdisRequestMethod, OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES,
                                                  bytes.data(), static_cast<ULONG>(bytes.size()), {});
            request.DATA.METHOD_INFORMATION.InputBufferLength = static_cast<ULONG>(bytes.size());
            request.DATA.METHOD_INFORMATION.OutputBufferLength = static_cast<ULONG>(bytes.size());
            EXPECT_EQ(adapter->OidOnProcessor(request, host::AdapterDriver::OidPath::Synchronous, true, 3),
                      NDIS_STATUS_SUCCESS);
        }
        movesDone = true;
    });
    ASSERT_TRUE(host.Sim().RunUntil([&] { return setsDone && movesDone; }, 60 * sim::kNsPerSec));
    // RSS stayed on; the last moves named processors 3 and 6.
    EXPECT_TRUE(MainVsi()->IsRssEnabled());
    EXPECT_EQ(MainVsi()->GetRssParameters()->ParametersV2.HashInformation, NdisHashFunctionToeplitz | NDIS_HASH_IPV4);
    EXPECT_EQ(MainVsi()->GetNumRssQueues(), 4u);
    EXPECT_EQ(MainVsi()->GetRssPrimaryProcessor(), CpuNumber(0, 3));
    EXPECT_EQ(MainVsi()->GetRssDefaultProcessor(), CpuNumber(0, 6));
}

// RSS turned off and on by parameters sets while the method, at
// DISPATCH_LEVEL on processor 3 and repeated at PASSIVE_LEVEL where NDIS
// would repeat it, names the default vPort's primary processor (handed to
// its queues while RSS is off) and moves its entries: both paths map the
// same queue pairs to vectors. With random preemption at every lock release
// and interlocked operation, every queue stays on exactly one vector's list,
// the one it names, and the driver reports no failed check.
class RssToggleRaceTest : public RssV2RequestTest,
                          public testing::WithParamInterface<std::pair<std::uint64_t, std::uint32_t>> {
public:
    RssToggleRaceTest() : RssV2RequestTest(ToggleOptions(GetParam())) {}
    // A seed and a preemption rate ($KORVU_SEED and $KORVU_PREEMPT choose
    // others).
    static host::HostOptions ToggleOptions(std::pair<std::uint64_t, std::uint32_t> run)
    {
        host::HostOptions options = Options();
        options.simulation.seed = run.first;
        options.simulation.preemptionOneIn = std::getenv("KORVU_PREEMPT") != nullptr ? 0 : run.second;
        return options;
    }
    // The method at DISPATCH_LEVEL on the processor; repeated at
    // PASSIVE_LEVEL when an entry was not accepted, as NDIS does.
    void MoveAtDispatch(const std::vector<Entry>& entries, std::int32_t processor)
    {
        std::vector<UCHAR> bytes = EntriesBytes(entries);
        for (bool atDispatch : {true, false}) {
            NDIS_OID_REQUEST request = oids->Make(NdisRequestMethod, OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES,
                                                  bytes.data(), static_cast<ULONG>(bytes.size()), {});
            request.DATA.METHOD_INFORMATION.InputBufferLength = static_cast<ULONG>(bytes.size());
            request.DATA.METHOD_INFORMATION.OutputBufferLength = static_cast<ULONG>(bytes.size());
            EXPECT_EQ(
                adapter->OidOnProcessor(request, host::AdapterDriver::OidPath::Synchronous, atDispatch, processor),
                NDIS_STATUS_SUCCESS);
            bool repeat = false;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                Entry e;
                std::memcpy(&e, bytes.data() + sizeof(NDIS_RSS_SET_INDIRECTION_ENTRIES) + i * sizeof(Entry), sizeof(e));
                repeat = repeat || e.EntryStatus == NDIS_STATUS_NOT_ACCEPTED;
            }
            if (!repeat) return;
        }
    }
    // Every queue of every vector's list names that vector, every list holds
    // as many queues as it counts, and each receive queue of the main VSI is
    // on exactly one list.
    void ExpectConsistentQueueMaps()
    {
        std::map<const QueueData*, int> seen;
        for (ULONG v = 0; v < a->InterruptCtrl.m_numInterruptVectors; ++v) {
            const InterruptQueueMap* map = a->InterruptCtrl.GetQueueMap(v);
            if (map == nullptr) continue;
            ULONG count = 0;
            for (const QueueData* q = map->GetFirstQueue();
                 q != nullptr && count <= 2 * VirtualStationInterfaceQueues::kMaxQueuePairsPerAdapter;
                 q = q->m_nextOnVector, ++count) {
                EXPECT_TRUE(q->m_queueVectorActive.Defined() && q->m_queueVectorActive.Value() == v)
                    << "queue " << q->m_queueIndex << " (type " << q->m_queueType << ") on vector " << v;
                ++seen[q];
            }
            EXPECT_EQ(count, map->GetNumQsActive()) << "vector " << v;
        }
        const VirtualStationInterfaceQueues* queues = MainVsi()->GetQueues();
        for (const ReceiveData* rx = queues->GetFirstRxQueue(); rx != nullptr; rx = queues->GetNextRxQueue(rx)) {
            EXPECT_EQ(seen[rx], 1) << "receive queue " << rx->m_queueIndex;
        }
    }
};

TEST_P(RssToggleRaceTest, EntryMethodAtDispatchRacesRssTurnedOffAndOn)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    V2 first;
    first.queues = 4;
    ASSERT_EQ(SetV2(first.Bytes()).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(MainPairs(), 4u);
    constexpr int kRounds = 12;
    bool setsDone = false;
    bool movesDone = false;
    host.Sim().Spawn(host.Machine(), sim::ContextKind::Thread, "parameters", [&] {
        for (int i = 0; i < kRounds; ++i) {
            V2 p;
            p.queues = 4;
            p.flags = (i % 2) == 0 ? 0 : kEnable | kHashChanged | kKeyChanged;
            std::vector<UCHAR> bytes = p.Bytes();
            NDIS_OID_REQUEST request =
                oids->Make(NdisRequestSetInformation, OID_GEN_RECEIVE_SCALE_PARAMETERS_V2, bytes.data(),
                           static_cast<ULONG>(bytes.size()), host::OidClient::Options{.vPort = 0});
            EXPECT_EQ(adapter->Oid(request), NDIS_STATUS_SUCCESS) << "round " << i;
        }
        setsDone = true;
    });
    host.Sim().Spawn(host.Machine(), sim::ContextKind::Thread, "entries", [&] {
        for (int i = 0; i < 2 * kRounds; ++i) {
            const UCHAR target = static_cast<UCHAR>(1 + (i * 3) % (rssbench::kProcessors - 1));
            if ((i % 2) == 0) {
                MoveAtDispatch({MakeEntry(0, 0, target, kPrimary)}, 3);
            } else {
                MoveAtDispatch({MakeEntry(0, 1, target), MakeEntry(0, 2, static_cast<UCHAR>(7 - target % 7))}, 3);
            }
        }
        movesDone = true;
    });
    ASSERT_TRUE(host.Sim().RunUntil([&] { return setsDone && movesDone; }, 120 * sim::kNsPerSec));
    EXPECT_TRUE(MainVsi()->IsRssEnabled()) << "the last set turned RSS on";
    ExpectConsistentQueueMaps();
    // RSS on once more: every queue is mapped from the lists as they are.
    V2 on;
    on.queues = 4;
    ASSERT_EQ(SetV2(on.Bytes()).status, NDIS_STATUS_SUCCESS);
    ExpectConsistentQueueMaps();
}

INSTANTIATE_TEST_SUITE_P(Seeds, RssToggleRaceTest,
                         testing::Values(std::make_pair(3ull, 3u), std::make_pair(1009ull, 1009u),
                                         std::make_pair(65537ull, 3u)));

}  // namespace
