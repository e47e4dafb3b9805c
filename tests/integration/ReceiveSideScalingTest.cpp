// Receive-side scaling on a running adapter with eight processors and four
// RSS queues: the stored parameters set as the RSS requests leave them, then
// the component's sequences run on the NDIS thread. What the device holds is
// read from its firmware model (the key and lookup tables) and the driver's
// hardware layer (the hash configurations it added).
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <set>
#include <utility>
#include <vector>

#include "AdapterBench.h"
#include "RssBench.h"
#include "NicSwitchLimits.h"
#include "DeviceResourceContext.h"
#include "HardwareLayer/qel_flow.h"
#include "Interrupt/Interrupt.h"
#include "Interrupt/InterruptCtrl.h"
#include "Interrupt/InterruptQueueMap.h"
#include "Products/ReceiveSideScalingQel.h"
#include "ReceiveSideScaling.h"
#include "ReceiveSideScalingConfiguration.h"
#include "RssParameters.h"
#include "RxBuffer.h"
#include "Transmit.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/RssCommands.h"
#include "device/firmware/SwitchDelivery.h"
#include "device/lan/RssHash.h"
#include "device/wire/FrameBuilder.h"
#include "host/NicSwitchScripts.h"
#include "host/OidClient.h"
#include "host/ProtocolEdge.h"
#include "ndis/AdapterRecords.h"

namespace {

using rssbench::kProcessors;
using rssbench::kQueues;
using rssbench::RssBench;
using rssbench::Value;

// ---------------------------------------------------------------- state

TEST_F(RssBench, TheReceiveHashFollowsTheModeTheWriteBackAndTheFlowType)
{
    // A row gives the write-back and parse flags that go in, and the hash information and count
    // that must come out. The expected information is the hash type with the Toeplitz function bit
    // added: TCP/IPv4 is 0x200, so the list must carry 0x201.
    struct Case {
        const char* name;
        std::uint32_t ndis;
        RxScalingMode mode;
        UCHAR format;
        USHORT status;
        ULONG flags;
        ULONG info;  // expected hash information; 0: none
        // Growth expected in the no-hash count. A list can go without a hash and still not be
        // counted: the "not configured" row expects no information and a growth of 0, while
        // "format 1" expects no information and 1.
        ULONG64 noHash;
    };
    constexpr ULONG kV4Tcp = RxParseFlags::Ipv4 | RxParseFlags::Tcp;
    constexpr ULONG kV4Udp = RxParseFlags::Ipv4 | RxParseFlags::Udp;
    constexpr ULONG kV6Udp = RxParseFlags::Ipv6 | RxParseFlags::Udp;
    // The last three rows each spoil one condition of a hash that would otherwise be given: the
    // format is 1 instead of 2, the status lacks bit 0x1000, or the frame has no IP flags. The
    // 0x1003 row shows that low status bits beside 0x1000 do not disturb the result.
    const Case cases[] = {
        {"not configured", Ndis(6, 85), RxScalingMode::NotConfigured, 2, 0x1000, kV4Tcp, 0, 0},
        {"TCP/IPv4", Ndis(6, 85), RxScalingMode::Rss, 2, 0x1003, kV4Tcp, 0x201, 0},
        {"IPv6", Ndis(6, 85), RxScalingMode::RxHash, 2, 0x1000, RxParseFlags::Ipv6, 0x401, 0},
        {"TCP/IPv6", Ndis(6, 85), RxScalingMode::Rss, 2, 0x1000, RxParseFlags::Ipv6 | RxParseFlags::Tcp, 0x1001, 0},
        {"UDP/IPv4 from 6.80", Ndis(6, 85), RxScalingMode::Rss, 2, 0x1000, kV4Udp, 0x4001, 0},
        {"UDP/IPv6 from 6.80", Ndis(6, 85), RxScalingMode::Rss, 2, 0x1000, kV6Udp, 0x8001, 0},
        {"UDP/IPv4 below 6.80", Ndis(6, 60), RxScalingMode::Rss, 2, 0x1000, kV4Udp, 0, 1},
        {"format 1", Ndis(6, 85), RxScalingMode::Rss, 1, 0x1000, kV4Tcp, 0, 1},
        {"no valid bit", Ndis(6, 85), RxScalingMode::Rss, 2, 0x0003, kV4Tcp, 0, 1},
        {"layer 2", Ndis(6, 85), RxScalingMode::Rss, 2, 0x1000, 0, 0, 1},
    };
    // Zero matches no version, so the first row starts an adapter. After that a restart happens
    // where the version changes: six rows run on 6.85, one on 6.60, and the last three on 6.85
    // again, which makes three starts.
    std::uint32_t running = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (running != c.ndis) {
            Stop();
            Start(c.ndis);
            running = c.ndis;
        }
        RxBuffer buffer = {};
        buffer.WriteBack[0] = c.format;
        // The status word lies little-endian in bytes 8 and 9: 0x1003 becomes 0x03 then 0x10. The
        // hash follows at byte 12.
        buffer.WriteBack[8] = static_cast<UCHAR>(c.status);
        buffer.WriteBack[9] = static_cast<UCHAR>(c.status >> 8);
        const ULONG hash = 0xA1B2C3D4;
        std::memcpy(buffer.WriteBack + 12, &hash, sizeof(hash));
        buffer.ParseFlags = c.flags;
        NET_BUFFER_LIST nbl = {};
        // Both fields start with leftovers, so a row without a hash passes only if FillReceiveHash
        // clears them. A function that merely returned early would leave 0x55 behind and fail.
        NET_BUFFER_LIST_INFO(&nbl, NetBufferListHashValue) = reinterpret_cast<PVOID>(0x55);
        NET_BUFFER_LIST_INFO(&nbl, NetBufferListHashInfo) = reinterpret_cast<PVOID>(0x55);
        const RxScalingMode saved = rss->GetScalingMode();
        // The count runs on across the rows that share an adapter, so the growth is compared, not
        // the total.
        const ULONG64 before = rss->GetNoHashPackets();
        rss->SetScalingMode(c.mode);
        OnNdis([&] { rss->FillReceiveHash(&buffer, &nbl); });
        // The mode is put back before the checks, so neither the next row nor the stop of the
        // adapter sees the mode forced for this call.
        rss->SetScalingMode(saved);
        const auto info = reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_INFO(&nbl, NetBufferListHashInfo));
        const auto value = reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_INFO(&nbl, NetBufferListHashValue));
        EXPECT_EQ(info, c.info);
        EXPECT_EQ(value, c.info != 0 ? hash : 0u);
        EXPECT_EQ(rss->GetNoHashPackets() - before, c.noHash);
    }
}

TEST_F(RssBench, TheVPortBlockIsTheVsisFromNdis660AndTheDefaultOneBelow)
{
    // Below 6.60 the vPort number does not matter: 0 and 7 both give the default block.
    Start(Ndis(6, 50));
    EXPECT_EQ(rss->GetRssParams(Value(0)), Default());
    EXPECT_EQ(rss->GetRssParams(Value(7)), Default());
    Stop();
    Start(Ndis(6, 60));
    EXPECT_EQ(rss->GetRssParams(Value(0)), MainVsi()->GetRssParameters());
    // No VSI has vPort 7: the main VSI's block answers.
    EXPECT_EQ(rss->GetRssParams(Value(7)), MainVsi()->GetRssParameters());
    // A Value without a number stands for no vPort. Even from 6.60 it does not lead to the main
    // VSI's block, so requests without a vPort and those for vPort 0 work on different tables.
    EXPECT_NE(rss->GetRssParams(Value()), MainVsi()->GetRssParameters());
}

TEST_F(RssBench, TableBuffersGrowOnlyKeepTheOldTableReadableAndGoWithTheBlock)
{
    Start();
    RssParameters* params = Default();
    ASSERT_NE(params->CpuToQueueTable, nullptr);
    ASSERT_TRUE(rss->EnsureTableBuffers(params, 16));
    // The send path indexes the queue half with a byte: 256 bytes at least.
    EXPECT_EQ(params->TableBufferBytes, 512u);
    // One allocation holds both tables: the processors fill the first half and the queues the
    // second. The queue pointer therefore has to move together with the processor pointer.
    EXPECT_EQ(params->HashToQueueTable, params->HashToCpuTable + 256);
    PUCHAR first = params->HashToCpuTable;
    // A mark in the last byte of the 256-byte half. It shows below whether a growth copies the
    // full old table or just its beginning.
    params->HashToQueueTable[255] = 3;
    ASSERT_TRUE(rss->EnsureTableBuffers(params, 256));
    EXPECT_EQ(params->HashToCpuTable, first) << "a capacity the half holds keeps the buffer";

    PUCHAR oldQueues = params->HashToQueueTable;
    // 512 entries exceed the half of 256, so a new buffer of 1024 bytes is made. The old one is
    // kept as superseded instead of being freed, because senders read the table without a lock.
    ASSERT_TRUE(rss->EnsureTableBuffers(params, 512));
    EXPECT_NE(params->HashToCpuTable, first);
    EXPECT_EQ(params->TableBufferBytes, 1024u);
    EXPECT_EQ(params->HashToQueueTable, params->HashToCpuTable + 512);
    EXPECT_EQ(params->HashToQueueTable[255], 3) << "the new table starts as the old one";
    // A sender that read the old pointer still reads live memory.
    EXPECT_EQ(oldQueues[255], 3);
    EXPECT_EQ(params->SupersededCount, 1u);

    // A count other than zero, so that the reset checked below can be seen.
    params->IndirectionTableEntries = 64;
    // This releases the current buffer and the superseded ones together. From here on first and
    // oldQueues point to freed memory and must not be read.
    rss->FreeRssParams(params);
    EXPECT_EQ(params->CpuToQueueTable, nullptr);
    EXPECT_EQ(params->HashToCpuTable, nullptr);
    EXPECT_EQ(params->HashToQueueTable, nullptr);
    EXPECT_EQ(params->TableBufferBytes, 0u);
    EXPECT_EQ(params->IndirectionTableEntries, 0u);
    EXPECT_FALSE(params->IndirectionTableInitialized);
    EXPECT_EQ(params->SupersededCount, 0u);
    // The running adapter's default block was just emptied, so it is set up again before the bench
    // stops the adapter.
    ASSERT_EQ(rss->Initialize(), STATUS_SUCCESS);
}

TEST_F(RssBench, ReceiveHashModeWithSeveralVectorsKeepsTheBytesAndSpreadsThePortTable)
{
    Start();
    ASSERT_GT(a->InterruptCtrl.m_numInterruptVectors, 1u);
    // Bit 7 of a CPU-to-queue byte marks an assignment in force and the low seven bits name the
    // queue, so 0x81 gives processor 5 queue 1. The mark shows whether entering the mode rewrites
    // the bytes.
    Default()->CpuToQueueTable[5] = 0x81;
    const std::vector<UCHAR> before = CpuToQueue();
    NTSTATUS status = STATUS_PENDING;
    OnNdis([&] { status = rss->EnterReceiveHashMode(); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(rss->GetScalingMode(), RxScalingMode::RxHash);
    EXPECT_EQ(CpuToQueue(), before);
    // With 1 as the second argument the bench reads the PF lookup table, which has 128 entries
    // here. With 0 it reads the VSI's own table, which has 64 entries in the vPort test.
    const std::vector<std::uint8_t> lut = DeviceLut(MainVsi(), 1);
    ASSERT_EQ(lut.size(), 128u);
    // The queues take turns over the entries: entry 5 holds 5 % 4 = 1.
    for (std::size_t i = 0; i < lut.size(); ++i) EXPECT_EQ(lut[i], i % kQueues) << i;
}

TEST(SavedReceiveHashTest, ABusyRecordIsLeftUnchanged)
{
    SavedReceiveHash saved = {};
    const UCHAR key[4] = {1, 2, 3, 4};
    ASSERT_TRUE(saved.TryStore(0x301, key, sizeof(key)));
    // Stands for another party in the middle of using the record. TryStore and TryLoad both have
    // to give up at once, not wait.
    saved.Busy = 1;
    // Key, length and hash information all differ from the stored ones, so even a partial write
    // would show in the checks.
    const UCHAR other[2] = {9, 9};
    EXPECT_FALSE(saved.TryStore(0x100, other, sizeof(other)));
    EXPECT_EQ(saved.HashInformation, 0x301u);
    EXPECT_EQ(saved.HashSecretKeySize, 4u);
    EXPECT_EQ(saved.HashSecretKey[0], 1);
    EXPECT_EQ(saved.Busy, 1) << "the holder releases it";
    RssParameters params;
    EXPECT_FALSE(saved.TryLoad(&params));
    saved.Busy = 0;
    ASSERT_TRUE(saved.TryLoad(&params));
    // Once the record is free, loading also sets the flag of the receive-hash parameters. The key
    // arrives with a zero in byte 4, the first one behind the four stored bytes.
    EXPECT_EQ(params.ReceiveHash.Flags, 1u);
    EXPECT_EQ(params.ReceiveHash.HashInformation, 0x301u);
    EXPECT_EQ(params.HashSecretKey[3], 4);
    EXPECT_EQ(params.HashSecretKey[4], 0);
}

TEST_F(RssBench, CapabilitiesFollowTheNdisVersion)
{
    struct Case {
        std::uint32_t ndis;
        UCHAR revision;
        USHORT size;
        ULONG flags;
        USHORT entries;
    };
    // Revision and size grow with the NDIS version, and the table size is reported from revision 2
    // on. From 6.80 the flags gain 0x1800: 0x03000301 becomes 0x03001B01.
    const Case cases[] = {
        {Ndis(6, 20), 1, 16, 0x03000301, 0},
        {Ndis(6, 30), 2, 18, 0x03000301, 128},
        {Ndis(6, 60), 3, 18, 0x03000301, 128},
        {Ndis(6, 80), 3, 18, 0x03001B01, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.ndis);
        Stop();
        Start(c.ndis);
        NDIS_RECEIVE_SCALE_CAPABILITIES caps;
        // The fill makes a field left unwritten show as 0xEE. In the 6.20 row the entry count must
        // therefore have been set to 0 explicitly, although the reported 16 bytes end before that
        // field.
        std::memset(&caps, 0xEE, sizeof(caps));
        ASSERT_TRUE(rss->FillCapabilities(&caps));
        EXPECT_EQ(caps.Header.Type, NDIS_OBJECT_TYPE_RSS_CAPABILITIES);
        EXPECT_EQ(caps.Header.Revision, c.revision);
        EXPECT_EQ(caps.Header.Size, c.size);
        EXPECT_EQ(caps.CapabilitiesFlags, c.flags);
        // The queue and message counts are compared with the components that own them, since they
        // depend on the adapter's setup and not on the NDIS version.
        EXPECT_EQ(caps.NumberOfReceiveQueues, a->RssConfiguration->GetRssQueueCount());
        EXPECT_EQ(caps.NumberOfInterruptMessages, a->m_deviceResourceContext->GetNumRssQueues());
        EXPECT_EQ(caps.NumberOfIndirectionTableEntries, c.entries);
    }
}

TEST_F(RssBench, RssV2AddsIndependentEntryMoves)
{
    // The keywords are set before Start because the adapter takes its configuration from them
    // while it comes up. RssV2 is set together with VM queues and RSS on host vPorts, and the
    // assertion below confirms that the combination enabled it.
    keywords["VMQSupported"] = 1;
    keywords["*VMQ"] = 1;
    keywords["*RssOnHostVPorts"] = 1;
    keywords["RssV2"] = 1;
    keywords["*RssOrVmqPreference"] = 1;
    Start();
    ASSERT_TRUE(a->RssConfiguration->IsRssV2Enabled());
    NDIS_RECEIVE_SCALE_CAPABILITIES caps = {};
    ASSERT_TRUE(rss->FillCapabilities(&caps));
    // The value for 6.80 and later, 0x03001B01, with 0x40000000 added.
    EXPECT_EQ(caps.CapabilitiesFlags, 0x43001B01u);
}

// ---------------------------------------------------------------- device programming

TEST_F(RssBench, HashTypesAddTheirFieldSetsByNdisVersion)
{
    struct Case {
        std::uint32_t ndis;
        ULONG info;
        std::set<ULONG64> sets;
    };
    // IPV4 stands for the fields 0x1800 and IPV6 for 0x6000. TCP adds 0x18000 to them (0x19800,
    // 0x1E000) and UDP adds 0x60000 (0x61800, 0x66000). Below 6.80 a TCP type brings the UDP set
    // of its IP version along and the UDP types count for nothing: the third row asks for UDP_IPV4
    // yet 0x61800 is absent, while TCP_IPV6 yields 0x66000. From 6.80 each type adds just its own
    // set.
    const Case cases[] = {
        {Ndis(6, 60), NDIS_HASH_TCP_IPV4, {0x19800, 0x61800}},
        {Ndis(6, 85), NDIS_HASH_TCP_IPV4, {0x19800}},
        {Ndis(6, 60), NDIS_HASH_IPV6 | NDIS_HASH_TCP_IPV6 | NDIS_HASH_UDP_IPV4, {0x6000, 0x1E000, 0x66000}},
        {Ndis(6, 85), NDIS_HASH_IPV4 | NDIS_HASH_UDP_IPV4 | NDIS_HASH_UDP_IPV6, {0x1800, 0x61800, 0x66000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.ndis << " " << c.info);
        Stop();
        Start(c.ndis);
        // Starting the adapter may already have added configurations. They are taken out of the
        // comparison, so the expected sets name what this one call adds.
        const std::set<ULONG64> before = HashConfigurations(MainVsi());
        OnNdis([&] { rss->SetHashTypes(c.info, TRUE, Value()); });
        std::set<ULONG64> added;
        for (ULONG64 set : HashConfigurations(MainVsi()))
            if (before.count(set) == 0) added.insert(set);
        EXPECT_EQ(added, c.sets);
    }
}

TEST_F(RssBench, AShortTableRepeatsOverThePfLookupTableAndTheKeyGoesWithZerosBehind)
{
    Start();
    RssParameters* params = Default();
    ASSERT_TRUE(rss->EnsureTableBuffers(params, 4));
    // This order differs from the even spread 0, 1, 2, 3, so a device still holding a default
    // table would fail at entry 0.
    const UCHAR queues[4] = {3, 1, 2, 0};
    std::memcpy(params->HashToQueueTable, queues, sizeof(queues));
    params->IndirectionTableEntries = 4;
    // No key byte is zero, so the zeros expected behind the key in the device cannot be mistaken
    // for key bytes.
    for (ULONG i = 0; i < RssParameters::kSecretKeySize; ++i) params->HashSecretKey[i] = static_cast<UCHAR>(i + 1);
    // A value SetHashKey is not expected to return. It stays in place, and fails the check, if the
    // call did not run.
    NTSTATUS keyStatus = STATUS_PENDING;
    OnNdis([&] {
        rss->ProgramIndirectionTable(Value());
        keyStatus = rss->SetHashKey(TRUE, Value());
    });
    const std::vector<std::uint8_t> lut = DeviceLut(MainVsi(), 1);
    ASSERT_EQ(lut.size(), 128u);
    // The four entries fill the 128 by repeating: entry 5 takes queues[1], which is 1.
    for (std::size_t i = 0; i < lut.size(); ++i) ASSERT_EQ(lut[i], queues[i % 4]) << i;
    EXPECT_EQ(keyStatus, STATUS_SUCCESS);
    // The firmware model files its state under the VSI's hardware number, which is a different
    // value from the driver's index for it.
    const device::fw::VsiRss* state =
        device::fw::FindRssModel(*device::fw::Firmware::Find(host.Device()))->Vsi(MainVsi()->GetHwNumber());
    ASSERT_TRUE(state != nullptr && state->key.has_value());
    // The device's key is 52 bytes long and the driver's 40: bytes 0 to 39 hold 1 to 40, and the
    // last 12 must be zero.
    for (std::size_t i = 0; i < 52; ++i) EXPECT_EQ((*state->key)[i], i < 40 ? i + 1 : 0u) << i;
}

// ---------------------------------------------------------------- assignment

TEST_F(RssBench, TheSameProcessorsKeepTheirQueues)
{
    Start();
    StoreTable({0, 1, 2, 3, 0, 1, 2, 3});
    ASSERT_EQ(Apply(), STATUS_SUCCESS);
    const std::vector<UCHAR> first = CpuToQueue();
    for (ULONG cpu = 0; cpu < kQueues; ++cpu) EXPECT_EQ(first[cpu] & 0x80, 0x80) << cpu;
    // Which processor gets which queue is left open. Sorting the ordinals checks just that the
    // four processors share the four queues without a duplicate.
    std::vector<UCHAR> queueOf(kQueues);
    for (ULONG cpu = 0; cpu < kQueues; ++cpu) queueOf[cpu] = first[cpu] & 0x7F;
    std::sort(queueOf.begin(), queueOf.end());
    EXPECT_EQ(queueOf, (std::vector<UCHAR>{0, 1, 2, 3}));
    // The same four processors in reverse order. Their queues must stay where they are, so only
    // the hash-to-queue table changes.
    StoreTable({3, 2, 1, 0, 3, 2, 1, 0});
    ASSERT_EQ(Apply(), STATUS_SUCCESS);
    EXPECT_EQ(CpuToQueue(), first);
    const std::vector<UCHAR> queues = HashToQueue();
    // The table now counts down from 3: entry 5 names processor 3 - 5 % 4 = 2, so it must hold the
    // queue processor 2 had after the first request.
    for (std::size_t i = 0; i < queues.size(); ++i) EXPECT_EQ(queues[i], first[3 - i % 4] & 0x7F) << i;
    EXPECT_TRUE(a->InterruptCtrl.m_msixAffinityManagement.AreCommitsAllowed()) << "commits free after it";
    // The steering mark belongs to the time of the request. Left set, it would tell the rest of
    // the driver that a move is still going on.
    EXPECT_FALSE(a->m_rssSteering);
}

TEST_F(RssBench, MoreProcessorsThanQueuesFoldOntoTheFirstOnes)
{
    Start();
    StoreTable({0, 1, 2, 3, 4, 5, 6, 7});
    ASSERT_EQ(Apply(), STATUS_SUCCESS);
    // The stored processor table is rewritten, not just the queue table: with four queues, entry 5
    // named processor 5 and now names processor 1.
    EXPECT_EQ(HashToCpu(), (std::vector<UCHAR>{0, 1, 2, 3, 0, 1, 2, 3}));
    for (UCHAR q : HashToQueue()) EXPECT_LT(q, kQueues);
    const std::vector<UCHAR> bytes = CpuToQueue();
    // 0x7F is the byte of a processor without a queue. Bit 7 is clear and the low seven bits name
    // no queue in use.
    for (ULONG cpu = kQueues; cpu < kProcessors; ++cpu) EXPECT_EQ(bytes[cpu], 0x7F) << cpu;
}

TEST_F(RssBench, FewerProcessorsThanQueuesAreCompletedInSystemOrder)
{
    Start();
    StoreTable({4, 6, 4, 6});
    ASSERT_EQ(Apply(), STATUS_SUCCESS);
    const std::vector<UCHAR> bytes = CpuToQueue();
    // Processors 4 and 6 from the table, 0 and 1 first in the system's order.
    std::set<UCHAR> queues;
    // The table fills two of the four queues. The other two are given out as well, so no queue
    // stays without a processor, and the four ordinals must differ.
    for (ULONG cpu : {0u, 1u, 4u, 6u}) {
        EXPECT_EQ(bytes[cpu] & 0x80, 0x80) << cpu;
        queues.insert(bytes[cpu] & 0x7F);
    }
    EXPECT_EQ(queues, (std::set<UCHAR>{0, 1, 2, 3}));
    EXPECT_EQ(HashToCpu(), (std::vector<UCHAR>{4, 6, 4, 6})) << "the table names only its two";
}

TEST_F(RssBench, AProcessorFallingOutLosesItsQueueToTheFirstFreeOne)
{
    Start();
    StoreTable({0, 1, 2, 3});
    ASSERT_EQ(Apply(), STATUS_SUCCESS);
    std::vector<UCHAR> bytes = CpuToQueue();
    ASSERT_EQ(bytes[3] & 0x80, 0x80);
    const UCHAR queueOf3 = bytes[3] & 0x7F;
    // Five processors for four queues, with 3 gone. Processors 0, 1 and 2 keep their queues, 4
    // takes the one that 3 gave up, and 5 comes too late and gets none.
    StoreTable({0, 1, 2, 4, 5});
    ASSERT_EQ(Apply(), STATUS_SUCCESS);
    bytes = CpuToQueue();
    EXPECT_EQ(bytes[3], 0x7F);
    EXPECT_EQ(bytes[4], queueOf3 | 0x80);
    EXPECT_EQ(bytes[5], 0x7F);
}

TEST_F(RssBench, AfterTheQueuesShrinkNoOrdinalBeyondThemIsKept)
{
    Start();
    const ULONG rssCpus[4] = {0, 1, 2, 3};
    // State from a time with four queues: processors 0 to 3 hold queues 0 to 3, all in force. The
    // last argument of the call below says that two queues remain.
    const UCHAR old[kProcessors] = {0x80, 0x81, 0x82, 0x83, 0x7F, 0x7F, 0x7F, 0x7F};
    UCHAR bytes[kProcessors];
    std::memset(bytes, 0x7F, sizeof(bytes));
    rss->KeepReusableAssignments(rssCpus, 4, 4, old, bytes, 2);
    // Ordinals 0 and 1 are below the new count and stay, while 2 and 3 are dropped to 0x7F. The
    // kept bytes come back without bit 7: at this step they are reservations, not yet assignments
    // in force.
    EXPECT_EQ(std::vector<UCHAR>(bytes, bytes + kProcessors),
              (std::vector<UCHAR>{0, 1, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F}));
}

TEST_F(RssBench, TablesNamingNoActiveProcessorNoEntriesOrNoBuffersChangeNothing)
{
    Start();
    StoreTable({0, 1, 2, 3});
    ASSERT_EQ(Apply(), STATUS_SUCCESS);
    const std::vector<UCHAR> bytes = CpuToQueue();
    const std::vector<UCHAR> queues = HashToQueue();

    // The machine's processors are 0 to 7, so 8 is not there. One bad entry refuses the whole
    // table, although the other three are good, and the assignment made before stays in force.
    StoreTable({0, 1, 8, 3});
    EXPECT_EQ(Apply(), NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(CpuToQueue(), bytes);
    EXPECT_EQ(HashToQueue(), queues);
    // A refused request has to let go of the affinity commits too, or later changes of interrupt
    // affinity would stay blocked.
    EXPECT_TRUE(a->InterruptCtrl.m_msixAffinityManagement.AreCommitsAllowed());

    StoreTable({0xFF});
    EXPECT_EQ(Apply(), NDIS_STATUS_INVALID_DATA);
    // The two failures have different codes: a bad processor in the table gives
    // NDIS_STATUS_INVALID_DATA, while a block whose size cannot be used gives STATUS_UNSUCCESSFUL.
    Default()->IndirectionTableEntries = 0;
    EXPECT_EQ(Apply(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(CpuToQueue(), bytes);
    // A stored size beyond the buffer's half is refused, not read.
    Default()->IndirectionTableEntries = static_cast<USHORT>(Default()->TableBufferBytes / 2 + 1);
    EXPECT_EQ(Apply(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(CpuToQueue(), bytes);
}

TEST_F(RssBench, ProcessorNumberTablesOfTheDefaultVPortAreChecked)
{
    Start();
    StoreNumbers({2, 3, 2, 3}, Default());
    ASSERT_EQ(Apply(), STATUS_SUCCESS);
    EXPECT_EQ(CpuToQueue()[2] & 0x80, 0x80);
    // The buffer that otherwise holds one byte per entry now holds PROCESSOR_NUMBER records of
    // four bytes, so a write to table[1] changes bytes 4 to 7. How the buffer is read depends on
    // the stored parameters, not on the buffer.
    auto* table = reinterpret_cast<PROCESSOR_NUMBER*>(Default()->HashToCpuTable);
    table[1] = PROCESSOR_NUMBER{1, 0, 0};  // no group 1
    const std::vector<UCHAR> bytes = CpuToQueue();
    EXPECT_EQ(Apply(), NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(CpuToQueue(), bytes);
    // A group of the caller's beyond any the trace can name: refused the
    // same way, traced, no failed check of ours.
    table[1] = PROCESSOR_NUMBER{1000, 0, 0};
    EXPECT_EQ(Apply(), NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(CpuToQueue(), bytes);
    bool traced = false;
    for (const sim::TraceRecord& t : host.Records().Traces())
        traced = traced || t.text.find("names a processor group of 1000 or more") != std::string::npos;
    EXPECT_TRUE(traced);
    // Without VM queues a vPort's table has no place.
    EXPECT_EQ(Apply(Value(0)), STATUS_UNSUCCESSFUL);
}

TEST_F(RssBench, RevisionOneActsOnTheDefaultVPort)
{
    // From 6.60 the main VSI has a block of its own, so the test can put different tables into the
    // two blocks and see which one the request uses.
    Start(Ndis(6, 60));
    RssParameters* vsiBlock = MainVsi()->GetRssParameters();
    ASSERT_NE(vsiBlock, Default());
    ASSERT_TRUE(rss->EnsureTableBuffers(vsiBlock, 4));
    vsiBlock->ParametersV1.Header.Revision = NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_1;
    vsiBlock->IndirectionTableEntries = 4;
    // The VSI's block names processors 4 to 7 and the default block names 0 to 3. The request is
    // made for vPort 0, but its revision 1 header sends it to the default block, so processors 0
    // to 3 must end up with the queues.
    std::memcpy(vsiBlock->HashToCpuTable, "\x04\x05\x06\x07", 4);
    StoreTable({0, 1, 2, 3});
    const std::vector<UCHAR> vsiBytes = CpuToQueue(vsiBlock);
    ASSERT_EQ(Apply(Value(0)), STATUS_SUCCESS);
    EXPECT_EQ(CpuToQueue(vsiBlock), vsiBytes);
    for (ULONG cpu = 0; cpu < kQueues; ++cpu) EXPECT_EQ(CpuToQueue()[cpu] & 0x80, 0x80) << cpu;
}

// The queues of an applied table are steered to the processors that serve
// them: each receive queue's vector ends on its processor.
TEST_F(RssBench, EveryQueueIsSteeredToTheProcessorThatServesIt)
{
    Start();
    // Processors 4 to 7 differ from the queue ordinals 0 to 3, so a vector left on the processor
    // with its queue's number would not pass.
    StoreTable({4, 5, 6, 7});
    ASSERT_EQ(Apply(), STATUS_SUCCESS);
    const std::vector<UCHAR> bytes = CpuToQueue();
    VirtualStationInterfaceQueues* queues = MainVsi()->GetQueues();
    for (ULONG cpu = 4; cpu < kProcessors; ++cpu) {
        ASSERT_EQ(bytes[cpu] & 0x80, 0x80);
        ReceiveData* rx = queues->GetRxQueueAt(bytes[cpu] & 0x7F);
        ASSERT_NE(rx, nullptr);
        // The way from processor to interrupt: the CPU-to-queue byte gives the queue, the queue
        // gives its vector, and the vector's processor must be the one the search began with.
        const Value vector = a->InterruptCtrl.FindVectorOfQueuePair(rx);
        ASSERT_TRUE(vector.Defined());
        const CpuNumber on = a->Interrupt->GetCpuOfVector(vector);
        ASSERT_TRUE(on.Defined());
        EXPECT_EQ(on.Number(), cpu) << "queue " << (bytes[cpu] & 0x7F);
    }
}

// ---------------------------------------------------------------- end to end

std::uint16_t Fold(std::uint32_t sum)
{
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // The carries have been added back in until the sum fits 16 bits, as the Internet checksum
    // needs: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF, whose complement is 0.
    return static_cast<std::uint16_t>(~sum);
}

// A TCP or UDP frame of IPv4 with its ports and checksums set.
std::vector<std::uint8_t> FlowFrame(const device::wire::MacAddress& to, bool tcp, std::uint16_t sourcePort,
                                    std::uint16_t destinationPort, bool ipv6 = false)
{
    device::wire::FrameSpec spec;
    spec.destination = to;
    spec.transport = tcp ? device::wire::FrameSpec::Transport::Tcp : device::wire::FrameSpec::Transport::Udp;
    // The transport header is found from the ipv6 argument and not from the built frame, so the
    // Ethernet type has to be set in the spec before the frame is built.
    if (ipv6) spec.etherType = 0x86DD;
    std::vector<std::uint8_t> f = device::wire::BuildFrame(spec);
    std::uint8_t* ip = f.data() + 14;
    // IPv4 states its header length in 32-bit words in the low half of the first byte: 0x45 gives
    // 5 * 4 = 20 bytes. The IPv6 header is fixed at 40.
    const std::size_t ipHeader = ipv6 ? 40 : std::size_t(ip[0] & 0xF) * 4;
    std::uint8_t* l4 = ip + ipHeader;
    l4[0] = std::uint8_t(sourcePort >> 8);
    l4[1] = std::uint8_t(sourcePort);
    l4[2] = std::uint8_t(destinationPort >> 8);
    l4[3] = std::uint8_t(destinationPort);
    // What follows the IP header up to the end of the frame counts as the transport segment, both
    // in the pseudo-header's length and in the sum.
    const std::size_t length = f.size() - 14 - ipHeader;
    std::uint8_t* check = l4 + (tcp ? 16 : 6);
    // The checksum field lies inside the range summed below, so it has to be zero while the sum is
    // formed.
    check[0] = check[1] = 0;
    // The pseudo-header: the addresses, the protocol and the length.
    std::uint32_t sum = 0;
    // The two addresses end the header in both versions: bytes 12 to 19 in IPv4 and bytes 8 to 39
    // in IPv6. One loop therefore covers source and destination.
    const std::size_t addresses = ipv6 ? 8 : 12;
    for (std::size_t i = addresses; i < (ipv6 ? 40u : 20u); i += 2) sum += std::uint32_t(ip[i] << 8 | ip[i + 1]);
    // The protocol number is byte 9 of an IPv4 header and byte 6, the next header, of an IPv6 one.
    sum += ipv6 ? ip[6] : ip[9];
    sum += std::uint32_t(length);
    // The words are big-endian. An odd last byte counts as the high half of a word whose low half
    // is zero.
    for (std::size_t i = 0; i < length; i += 2) sum += std::uint32_t(l4[i] << 8 | (i + 1 < length ? l4[i + 1] : 0));
    const std::uint16_t folded = Fold(sum);
    check[0] = std::uint8_t(folded >> 8);
    check[1] = std::uint8_t(folded);
    return f;
}

// TCP and UDP flows from the wire spread over the RSS queues by the device's
// hash: every flow lands on the queue the table names for its hash, its
// indication runs on the processor that queue was steered to, and each list
// carries the hash and its type.
TEST_F(RssBench, FlowsLandOnTheQueueTheTableNamesAndItsProcessorIndicatesThem)
{
    Start();
    static constexpr UCHAR kKey[40] = {0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67,
                                       0x25, 0x3d, 0x43, 0xa3, 0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb,
                                       0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3, 0x80, 0x30,
                                       0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};
    // The driver programs this key into the device and the test hashes with the same bytes further
    // down, so the expected hash is worked out from the frame and not taken from the driver.
    std::memcpy(Default()->HashSecretKey, kKey, sizeof(kKey));
    Default()->ParametersV1.HashInformation = NDIS_HASH_IPV4 | NDIS_HASH_TCP_IPV4 | NDIS_HASH_UDP_IPV4;
    StoreTable({4, 5, 6, 7, 7, 6, 5, 4});
    ASSERT_EQ(Apply(), STATUS_SUCCESS);
    // Apply comes first because it fills the hash-to-queue table that ProgramHardware then writes
    // to the device. The mode is needed as well: without it the lists would be indicated without a
    // hash.
    OnNdis([&] {
        rss->ProgramHardware(FALSE, FALSE, Value());
        rss->SetScalingMode(RxScalingMode::Rss);
    });
    const std::vector<UCHAR> bytes = CpuToQueue();
    const std::vector<UCHAR> queues = HashToQueue();

    const device::wire::MacAddress mac = AcceptDirected();
    constexpr int kFlows = 64;
    std::vector<std::vector<std::uint8_t>> frames;
    // The flows differ in source port, 1024, 1031, 1038 and so on, and alternate between TCP and
    // UDP. The addresses stay the same, so the spread comes from the ports and the protocol.
    for (int i = 0; i < kFlows; ++i) frames.push_back(FlowFrame(mac, i % 2 == 0, std::uint16_t(1024 + 7 * i), 80));
    const std::vector<host::ReceivedList> received = FromWire(frames);
    ASSERT_EQ(received.size(), std::size_t(kFlows));

    std::set<ULONG> processorsSeen;
    for (int i = 0; i < kFlows; ++i) {
        SCOPED_TRACE(i);
        const host::ReceivedList& r = received[std::size_t(i)];
        // Indications of several processors interleave: the list's own bytes
        // say which flow it is.
        const auto input = device::lan::RssHashInput(r.frame.data(), r.frame.size());
        ASSERT_TRUE(input.has_value());
        const bool tcp = input->flow == device::lan::RssFlow::Ipv4Tcp;
        ASSERT_TRUE(tcp || input->flow == device::lan::RssFlow::Ipv4Udp);
        // The hash is worked out anew over the bytes of the received frame, with the input length
        // that belongs to its flow type.
        const std::uint32_t hash = device::lan::ToeplitzHash(kKey, sizeof(kKey), input->bytes.data(), input->length);
        EXPECT_EQ(r.hashValue, hash);
        EXPECT_EQ(r.hashInfo, (tcp ? NDIS_HASH_TCP_IPV4 : NDIS_HASH_UDP_IPV4) | NdisHashFunctionToeplitz);
        // The processor whose CPU-to-queue byte names the table's queue.
        const UCHAR queue = queues[hash % queues.size()];
        // A number no processor has, so a queue that no CPU-to-queue byte names makes the
        // comparison fail.
        ULONG expected = 0xFFFFFFFF;
        for (ULONG cpu = 0; cpu < bytes.size(); ++cpu)
            if (bytes[cpu] == (queue | 0x80)) expected = cpu;
        EXPECT_EQ(r.processor, expected) << "queue " << int(queue);
        processorsSeen.insert(r.processor);
    }
    // Without this check a device that sent the whole traffic to one queue could still agree with
    // a table that named one queue.
    EXPECT_EQ(processorsSeen, (std::set<ULONG>{4, 5, 6, 7}));
}

// The device hashes the fields the flow profiles the driver programmed
// select: TCP flows that differ only in their ports spread over the queues
// while the TCP/IPv4 profile takes the ports, and share one queue once it
// takes the addresses alone; a flow type no profile covers gets no hash and
// the first queue; UDP below NDIS 6.80 is hashed with its ports (the TCP
// hash type adds them) but indicated without a hash. Each case on a device
// of its own: the device keeps what an earlier adapter programmed.
enum class HashedFields { AddressesAndPorts, Addresses, None };
// What the device hashes and what the list reports are separate expectations, because they can
// differ: in "UdpBelowNdis680" the ports take part in choosing the queue, yet the list carries no
// hash.
struct ProfileCase {
    const char* name;
    std::uint32_t ndis;
    ULONG hashTypes;
    bool tcp;
    bool ipv6;
    bool tcpAddressesOnly;  // the TCP/IPv4 profile replaced by one of the addresses alone
    HashedFields device;
    ULONG indicated;  // the hash type the list carries; 0: none
};
constexpr ULONG kTcpTypes = NDIS_HASH_IPV4 | NDIS_HASH_TCP_IPV4;
// The table below is set up outside the fixtures, so it needs a free function to form its version
// numbers.
constexpr std::uint32_t Ndis(std::uint32_t major, std::uint32_t minor) { return AdapterBench::Ndis(major, minor); }
// The IPv4 type alone does not cover TCP: "TcpWithoutItsType" expects no hash. "UdpBelowNdis680"
// asks for the TCP types, which below 6.80 also add the UDP field set, so the device hashes while
// the indication stays empty.
const ProfileCase kProfileCases[] = {
    {"TcpWithItsPorts", Ndis(6, 85), kTcpTypes, true, false, false, HashedFields::AddressesAndPorts,
     NDIS_HASH_TCP_IPV4},
    {"TcpByItsAddresses", Ndis(6, 85), kTcpTypes, true, false, true, HashedFields::Addresses, NDIS_HASH_TCP_IPV4},
    {"TcpWithoutItsType", Ndis(6, 85), NDIS_HASH_IPV4, true, false, false, HashedFields::None, 0},
    {"UdpWithItsType", Ndis(6, 85), NDIS_HASH_IPV4 | NDIS_HASH_UDP_IPV4, false, false, false,
     HashedFields::AddressesAndPorts, NDIS_HASH_UDP_IPV4},
    {"UdpWithoutItsType", Ndis(6, 85), kTcpTypes, false, false, false, HashedFields::None, 0},
    {"UdpBelowNdis680", Ndis(6, 60), kTcpTypes, false, false, false, HashedFields::AddressesAndPorts, 0},
    {"TcpOverIpv6WithItsPorts", Ndis(6, 85), NDIS_HASH_IPV6 | NDIS_HASH_TCP_IPV6, true, true, false,
     HashedFields::AddressesAndPorts, NDIS_HASH_TCP_IPV6},
    {"UdpOverIpv6WithoutItsType", Ndis(6, 85), NDIS_HASH_IPV6 | NDIS_HASH_TCP_IPV6, false, true, false,
     HashedFields::None, 0},
};

// GoogleTest finds this by the argument's type and prints the case's name where it would otherwise
// print the bytes of the struct.
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

class RssProfileBench : public RssBench, public testing::WithParamInterface<ProfileCase> {};

TEST_P(RssProfileBench, TheDeviceHashesTheFieldsTheProgrammedProfilesSelect)
{
    const ProfileCase& c = GetParam();
    static constexpr UCHAR kKey[40] = {0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67,
                                       0x25, 0x3d, 0x43, 0xa3, 0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb,
                                       0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3, 0x80, 0x30,
                                       0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};
    Start(c.ndis);
    std::memcpy(Default()->HashSecretKey, kKey, sizeof(kKey));
    Default()->ParametersV1.HashInformation = c.hashTypes;
    StoreTable({4, 5, 6, 7, 7, 6, 5, 4});
    ASSERT_EQ(Apply(), STATUS_SUCCESS);
    // Stays -1, and fails the assertion after the call, if the work on the NDIS thread did not
    // reach its end.
    int changed = -1;
    OnNdis([&] {
        rss->ProgramHardware(FALSE, FALSE, Value());
        rss->SetScalingMode(RxScalingMode::Rss);
        // The addresses-only profile goes in after ProgramHardware, since it has to replace the
        // TCP/IPv4 profile written there. 0x1800 is the part of 0x19800 that leaves out the ports.
        qel_rss_cfg addresses = {};
        addresses.addl_hdrs = QEL_FLOW_SEG_HDR_TCP;
        addresses.hash_flds = 0x1800;
        addresses.hdr_type = QEL_RSS_ANY_HEADERS;
        changed = c.tcpAddressesOnly
                      ? qel_rss_add_hash_cfg(&a->m_hw, static_cast<uint16_t>(MainVsi()->GetIndex()), &addresses)
                      : 0;
    });
    ASSERT_EQ(changed, 0);
    const std::vector<UCHAR> bytes = CpuToQueue();
    const std::vector<UCHAR> queues = HashToQueue();

    const device::wire::MacAddress mac = AcceptDirected();
    device::fw::SwitchDelivery* delivery = device::fw::FindSwitchDelivery(*device::fw::Firmware::Find(host.Device()));
    ASSERT_NE(delivery, nullptr);
    // Read after the programming and before the frames, so the difference at the end covers just
    // this test's traffic.
    const std::uint64_t noProfileBefore = delivery->RssCounters(MainVsi()->GetHwNumber()).noProfile;
    constexpr int kFlows = 32;
    std::vector<std::vector<std::uint8_t>> frames;
    for (int i = 0; i < kFlows; ++i) frames.push_back(FlowFrame(mac, c.tcp, std::uint16_t(1024 + 7 * i), 80, c.ipv6));
    const std::vector<host::ReceivedList> received = FromWire(frames);
    ASSERT_EQ(received.size(), std::size_t(kFlows));

    std::set<UCHAR> queuesSeen;
    for (const host::ReceivedList& r : received) {
        const auto input = device::lan::RssHashInput(r.frame.data(), r.frame.size());
        ASSERT_TRUE(input.has_value());
        // IPv4 gives 4 + 4 bytes of addresses and 2 + 2 of ports, 12 in all. IPv6 gives 16 + 16 +
        // 4 = 36.
        ASSERT_EQ(input->length, c.ipv6 ? 36u : 12u) << "addresses and ports";
        // The ports are the last four bytes of the input, so shortening it hashes the addresses
        // alone: 8 of the 12 bytes for IPv4.
        const std::size_t hashed = c.device == HashedFields::Addresses ? input->length - 4 : input->length;
        const std::uint32_t hash = device::lan::ToeplitzHash(kKey, sizeof(kKey), input->bytes.data(), hashed);
        // Without a hash the device does not consult the table, and the frame goes to queue 0.
        const UCHAR queue = c.device == HashedFields::None ? 0 : queues[hash % queues.size()];
        queuesSeen.insert(queue);
        ULONG expected = 0xFFFFFFFF;
        for (ULONG cpu = 0; cpu < bytes.size(); ++cpu)
            if (bytes[cpu] == (queue | 0x80)) expected = cpu;
        EXPECT_EQ(r.processor, expected) << "queue " << int(queue);
        EXPECT_EQ(r.hashInfo, c.indicated != 0 ? c.indicated | NdisHashFunctionToeplitz : 0u);
        EXPECT_EQ(r.hashValue, c.indicated != 0 ? hash : 0u);
    }
    // Spread and sharing are checked on the queues the test worked out. The processor check in the
    // loop ties those queues to where the frames really arrived.
    if (c.device == HashedFields::AddressesAndPorts) {
        EXPECT_GT(queuesSeen.size(), 1u) << "flows differing in their ports spread";
    } else {
        EXPECT_EQ(queuesSeen.size(), 1u) << "flows differing in their ports share a queue";
    }
    // A frame no profile covers counts once: 32 where the device hashes nothing, and 0 in the
    // other cases, also where just the indication lacks the hash.
    EXPECT_EQ(delivery->RssCounters(MainVsi()->GetHwNumber()).noProfile - noProfileBefore,
              c.device == HashedFields::None ? std::uint64_t(kFlows) : 0u);
}

// The case names become part of the test names, so they have to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Profiles, RssProfileBench, testing::ValuesIn(kProfileCases),
                         [](const testing::TestParamInfo<ProfileCase>& info) { return info.param.name; });

}  // namespace

namespace {

// A PF vPort of the NIC switch beside the main VSI (VM queues on).
class RssVPortBench : public RssBench {
public:
    // Brings up an adapter with VM queues and RSS on host vPorts, then creates a switch with one
    // more PF vPort through OID requests, as a protocol above the driver would. Afterwards vsi
    // points to the VSI that serves it.
    void StartWithVPort(std::uint32_t ndisVersion, ULONG queuePairs)
    {
        keywords["VMQSupported"] = 1;
        keywords["*VMQ"] = 1;
        keywords["*RssOrVmqPreference"] = 1;
        keywords["*RssOnHostVPorts"] = 1;
        Start(ndisVersion);
        // The adapter's own switch management is set aside and one with fixed limits takes its
        // place before the first switch request is made. TearDown puts the saved pointer back.
        own = a->SwitchMgmt;
        limits = std::make_unique<testsupport::FixedLimitsSwitchMgmt>(a, 8, 32);
        a->SwitchMgmt = limits.get();
        oids = std::make_unique<host::OidClient>(host.Machine(), *adapter, ndisVersion);
        nic = std::make_unique<host::NicSwitchScripts>(*oids);
        host::NicSwitchScripts::Switch s;
        // The default vPort gets as many queue pairs as the main VSI really has, so creating the
        // switch does not ask for a different number.
        s.defaultVPortQueuePairs = MainVsi()->GetQueues()->GetNumQueuePairs();
        host::NicSwitchScripts::VPort v;
        v.id = kVPort;
        v.queuePairs = queuePairs;
        // Bits 1 and 2 are set, the two processors that the vPort tables in the tests name.
        v.processors = 0x6;
        for (const host::OidClient::Answer& answer : nic->BringUpSwitchWithPfVPort(s, v))
            ASSERT_EQ(answer.status, NDIS_STATUS_SUCCESS);
        const ULONG slot = a->VsiMgmt->FindVsiIndexByVPortId(kVPort);
        ASSERT_LT(slot, VirtualStationInterfaceManagement::kMaxVsis);
        vsi = a->VsiMgmt->GetVsiByIndex(slot);
    }
    void TearDown() override
    {
        // The scripts refer to the OID client, so they go first. The adapter then gets its own
        // switch management back before the base class stops it, because the replacement belongs
        // to this fixture. If no adapter was started there is nothing to undo.
        if (a != nullptr) {
            nic.reset();
            oids.reset();
            a->SwitchMgmt = own;
        }
        RssBench::TearDown();
    }
    static constexpr ULONG kVPort = 3;
    SwitchMgmt* own = nullptr;
    // The adapter holds a plain pointer to this object while a test runs, so it must stay alive
    // until TearDown has put the other one back.
    std::unique_ptr<testsupport::FixedLimitsSwitchMgmt> limits;
    std::unique_ptr<host::OidClient> oids;
    std::unique_ptr<host::NicSwitchScripts> nic;
    VirtualStationInterfaceData* vsi = nullptr;
};

// A vPort's tables go into its own lookup table: its default spread, a table
// rewrite and a disable leave the main VSI's PF table as it was.
TEST_F(RssVPortBench, AVPortsTablesLeaveThePfLookupTable)
{
    StartWithVPort(Ndis(6, 85), 3);
    // The spread is checked against the number of pairs the VSI got. At least two are needed,
    // because the table written below names queue 1.
    const ULONG pairs = vsi->GetQueues()->GetNumQueuePairs();
    ASSERT_GE(pairs, 2u);
    // The PF table is given a spread first, so the comparisons below work on a table with known
    // content that a stray write would disturb.
    OnNdis([&] { rss->ProgramPortIndirectionTable(Value()); });
    const std::vector<std::uint8_t> pf = DeviceLut(MainVsi(), 1);
    ASSERT_EQ(pf.size(), 128u);

    OnNdis([&] { rss->ProgramDefaultIndirectionTable(Value(kVPort)); });
    std::vector<std::uint8_t> own = DeviceLut(vsi, 0);
    ASSERT_EQ(own.size(), 64u);
    // With three pairs the queues do not divide the 64 entries evenly: the last entry, 63, holds
    // 63 % 3 = 0.
    for (std::size_t i = 0; i < own.size(); ++i) EXPECT_EQ(own[i], i % pairs) << i;

    RssParameters* block = rss->GetRssParams(Value(kVPort));
    ASSERT_EQ(block, vsi->GetRssParameters());
    ASSERT_TRUE(rss->EnsureTableBuffers(block, 2));
    // Queue 1 comes before queue 0, the reverse of how the default spread begins, so the rewrite
    // can be seen at entry 0.
    block->HashToQueueTable[0] = 1;
    block->HashToQueueTable[1] = 0;
    block->IndirectionTableEntries = 2;
    OnNdis([&] { rss->ProgramIndirectionTable(Value(kVPort)); });
    own = DeviceLut(vsi, 0);
    ASSERT_EQ(own.size(), 64u);
    for (std::size_t i = 0; i < own.size(); ++i) EXPECT_EQ(own[i], i % 2 == 0 ? 1 : 0) << i;
    EXPECT_EQ(DeviceLut(MainVsi(), 1), pf);

    OnNdis([&] { rss->ClearIndirectionTable(Value(kVPort)); });
    EXPECT_EQ(DeviceLut(vsi, 0), std::vector<std::uint8_t>(64, 0));
    EXPECT_EQ(DeviceLut(MainVsi(), 1), pf);
    EXPECT_TRUE(DeviceLut(vsi, 1).empty()) << "no PF table through the vPort's VSI";
}

// Below NDIS 6.80 a vPort's table of processor numbers takes the legacy
// steering: the queues follow the entries, the CPU-to-queue bytes stay.
TEST_F(RssVPortBench, AVPortTableBelowNdis680TakesTheLegacySteering)
{
    StartWithVPort(Ndis(6, 60), 2);
    RssParameters* block = rss->GetRssParams(Value(kVPort));
    ASSERT_EQ(block, vsi->GetRssParameters());
    // The smallest half of 256 bytes is more than enough for the four processor numbers of four
    // bytes each that follow.
    ASSERT_TRUE(rss->EnsureTableBuffers(block, 0));
    StoreNumbers({1, 1, 2, 2}, block);
    const std::vector<UCHAR> bytes = CpuToQueue(block);
    ASSERT_EQ(Apply(Value(kVPort)), STATUS_SUCCESS);
    EXPECT_EQ(CpuToQueue(block), bytes);
    // The request succeeds and the bytes stay as they were, so the trace is what shows that the
    // legacy path ran and the table was not simply ignored.
    bool traced = false;
    for (const sim::TraceRecord& t : host.Records().Traces())
        traced = traced || t.text.find("RSS: vPort with") != std::string::npos;
    EXPECT_TRUE(traced);
    // From NDIS 6.80 the same table is assigned.
}

// Beside VM queues, from NDIS 6.80, a vPort's table of processor numbers is
// assigned to the vPort's own queues: each processor of the table gets one
// of them, its queue's interrupt steered there, the hash-to-queue table
// names only the vPort's queues, and the default vPort's bytes stay.
TEST_F(RssVPortBench, AVPortTableBesideVmQueuesTakesTheVPortsQueues)
{
    StartWithVPort(Ndis(6, 85), 2);
    ASSERT_TRUE(a->VmqConfiguration->IsVmqEnabled());
    RssParameters* block = rss->GetRssParams(Value(kVPort));
    ASSERT_EQ(block, vsi->GetRssParameters());
    ASSERT_TRUE(rss->EnsureTableBuffers(block, 0));
    const std::vector<UCHAR> defaultBytes = CpuToQueue();
    StoreNumbers({1, 2, 1, 2}, block);
    block->IndirectionTableInitialized = TRUE;  // as a committed parameters set leaves it
    ASSERT_EQ(Apply(Value(kVPort)), STATUS_SUCCESS);
    const std::vector<UCHAR> bytes = CpuToQueue(block);
    const ULONG pairs = vsi->GetQueues()->GetNumQueuePairs();
    ASSERT_EQ(pairs, 2u);
    std::set<UCHAR> taken;
    // For both processors of the table the byte must be in force, must name a queue the vPort
    // owns, and that queue's vector must sit on the same processor.
    for (ULONG cpu : {1u, 2u}) {
        ASSERT_EQ(bytes[cpu] & 0x80, 0x80) << cpu;
        const UCHAR ordinal = bytes[cpu] & 0x7F;
        ASSERT_LT(ordinal, pairs) << "a queue of the vPort";
        taken.insert(ordinal);
        ReceiveData* rx = vsi->GetQueues()->GetRxQueueAt(ordinal);
        ASSERT_NE(rx, nullptr);
        const Value vector = a->InterruptCtrl.FindVectorOfQueuePair(rx);
        ASSERT_TRUE(vector.Defined());
        EXPECT_EQ(a->Interrupt->GetCpuOfVector(vector).Number(), cpu) << "vPort queue " << int(ordinal);
    }
    EXPECT_EQ(taken.size(), 2u) << "each processor its own queue";
    const std::vector<UCHAR> queues = HashToQueue(block);
    ASSERT_EQ(queues.size(), 4u);
    // The table alternates between processors 1 and 2, so even entries hold the queue of processor
    // 1 and odd ones that of processor 2.
    for (std::size_t i = 0; i < queues.size(); ++i) EXPECT_EQ(queues[i], bytes[i % 2 == 0 ? 1 : 2] & 0x7F) << i;
    EXPECT_EQ(CpuToQueue(), defaultBytes) << "the default vPort's assignment stays";
    EXPECT_FALSE(a->m_rssSteering);

    // The same table for no vPort beside VM queues does not fit the state.
    StoreNumbers({1, 2, 1, 2}, Default());
    // The initialized mark makes the default block as complete as the vPort's was. The refusal
    // then comes from the missing vPort and not from an unfinished table.
    Default()->IndirectionTableInitialized = TRUE;
    EXPECT_EQ(Apply(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(CpuToQueue(), defaultBytes);
}

}  // namespace

namespace {

// The stored parameters' UNCHANGED flags count only when honoured: the key
// stays in the device, the hash types and table go in.
TEST_F(RssBench, HonouredUnchangedFlagsSkipTheirPart)
{
    Start();
    RssParameters* params = Default();
    // The key is one byte repeated, so looking at its first byte in the device is enough to tell
    // which key is there.
    std::memset(params->HashSecretKey, 0x11, sizeof(params->HashSecretKey));
    StoreTable({0, 1, 2, 3});
    ASSERT_EQ(Apply(), STATUS_SUCCESS);
    params->ParametersV1.HashInformation = NDIS_HASH_IPV4;
    OnNdis([&] { rss->ProgramHardware(FALSE, FALSE, Value()); });
    // Returns 0 if the device has no key yet, which differs from both 0x11 and 0x22.
    auto key = [&] {
        const device::fw::VsiRss* state =
            device::fw::FindRssModel(*device::fw::Firmware::Find(host.Device()))->Vsi(MainVsi()->GetHwNumber());
        return state != nullptr && state->key ? (*state->key)[0] : 0;
    };
    EXPECT_EQ(key(), 0x11);
    // Key, hash types and table are all changed in the stored parameters, but just the key and the
    // table are flagged as unchanged. The device must therefore take the new hash types and
    // nothing else.
    std::memset(params->HashSecretKey, 0x22, sizeof(params->HashSecretKey));
    params->ParametersV1.Flags = NDIS_RSS_PARAM_FLAG_HASH_KEY_UNCHANGED | NDIS_RSS_PARAM_FLAG_ITABLE_UNCHANGED;
    params->ParametersV1.HashInformation = NDIS_HASH_IPV6;
    params->HashToQueueTable[0] = 3;
    const std::vector<std::uint8_t> lut = DeviceLut(MainVsi(), 1);
    // TRUE as the first argument makes the call honour the flags. The call further down passes
    // FALSE with the flags still set, and then the new key and table go in.
    OnNdis([&] { rss->ProgramHardware(TRUE, FALSE, Value()); });
    EXPECT_EQ(key(), 0x11) << "the key is unchanged";
    EXPECT_EQ(DeviceLut(MainVsi(), 1), lut) << "the table is unchanged";
    EXPECT_EQ(HashConfigurations(MainVsi()).count(0x6000), 1u) << "the hash types went in";
    OnNdis([&] { rss->ProgramHardware(FALSE, FALSE, Value()); });
    EXPECT_EQ(key(), 0x22) << "not honoured, every part goes in";
    EXPECT_EQ(DeviceLut(MainVsi(), 1)[0], 3);
}

// With "PreconfigRxHash" and "ReceiveScalingMode" 1 the restart brings the
// adapter up hashing with the saved receive-hash parameters; a halt leaves
// the mode off.
TEST_F(RssBench, APreconfiguredReceiveHashComesUpAtRestart)
{
    keywords["PreconfigRxHash"] = 1;
    keywords["ReceiveScalingMode"] = 1;
    const UCHAR key[4] = {7, 7, 7, 7};
    // The saved record is global and outlasts an adapter. It has to be filled before Start, since
    // the adapter loads it while it comes up.
    ASSERT_TRUE(g_savedReceiveHash.TryStore(NDIS_HASH_IPV4, key, sizeof(key)));
    Start();
    EXPECT_EQ(rss->GetScalingMode(), RxScalingMode::RxHash);
    EXPECT_EQ(Default()->ReceiveHash.HashInformation, static_cast<ULONG>(NDIS_HASH_IPV4));
    EXPECT_EQ(Default()->HashSecretKey[0], 7);
    EXPECT_EQ(DeviceLut(MainVsi(), 1).size(), 128u);
    EXPECT_EQ(HashConfigurations(MainVsi()).count(0x1800), 1u);
    bool traced = false;
    for (const sim::TraceRecord& t : host.Records().Traces())
        traced = traced || t.text.find("\"PreconfigRxHash\"") != std::string::npos;
    EXPECT_TRUE(traced);
    EXPECT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS);
    adapter->Halt();
    // Empties the global record, so that an adapter started later in this process does not find
    // this test's key.
    ASSERT_TRUE(g_savedReceiveHash.TryStore(0, nullptr, 0));
}

}  // namespace

namespace {

// Sends choose their queue from the tables while a request replaces them
// (random preemption at every interlocked operation and lock release): the
// send path never reads a freed table (the sanitizer build checks each read).
class RssRaceBench : public RssBench {
public:
    // The options go to the base constructor because the host is built from them. RaceOptions is
    // static for the same reason: it runs before the object exists.
    RssRaceBench() : RssBench(RaceOptions()) {}
    static host::HostOptions RaceOptions()
    {
        host::HostOptions options = Options();
        // A fixed seed gives the same sequence of preemptions in every run, so a failure can be
        // repeated.
        options.simulation.seed = 7;
        options.simulation.preemptionOneIn = 3;
        return options;
    }
};

TEST_F(RssRaceBench, SendsReadTheTablesWhileTheyAreReplaced)
{
    Start();
    RssParameters* params = Default();
    ASSERT_TRUE(rss->EnsureTableBuffers(params, 128));
    for (ULONG i = 0; i < 128; ++i) params->HashToQueueTable[i] = static_cast<UCHAR>(i % kQueues);
    params->IndirectionTableEntries = 128;
    rss->SetScalingMode(RxScalingMode::Rss);
    // Plain flags are enough here: both contexts belong to the simulation, which switches between
    // them at known points and not in the middle of an access.
    bool writerDone = false;
    bool readerDone = false;
    ULONG outside = 0;
    host.Sim().Spawn(host.Machine(), sim::ContextKind::Thread, "rss writer", [&] {
        for (ULONG k = 1; k < RssParameters::kMaxSupersededBuffers; ++k) {
            // Each capacity is larger than the last, 320, 384, 448 and so on, so each step
            // replaces the buffer. The loop ends one short of the number of superseded buffers a
            // block can keep.
            const ULONG capacity = 256 + 64 * k;
            if (!rss->EnsureTableBuffers(params, capacity)) break;
            // The entries are shifted by k but stay below kQueues, so a sender may find the old
            // table or the new one and still get a valid queue.
            for (ULONG i = 0; i < 128; ++i) params->HashToQueueTable[i] = static_cast<UCHAR>((i + k) % kQueues);
            // The interlocked operation serves as a point where the simulation may switch to the
            // other context. Its value is not used.
            LONG dummy = 0;
            InterlockedIncrement(&dummy);
        }
        writerDone = true;
    });
    host.Sim().Spawn(host.Machine(), sim::ContextKind::Thread, "sender", [&] {
        NET_BUFFER_LIST nbl = {};
        // Ends when the writer is done and after 2000 sends at the latest.
        for (ULONG n = 0; n < 2000 && !writerDone; ++n) {
            NET_BUFFER_LIST_INFO(&nbl, NetBufferListHashValue) =
                reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(n * 40503u));
            if (a->Transmit->ComputeQueueHash(&nbl, kQueues, NULL) >= kQueues) ++outside;
            LONG dummy = 0;
            InterlockedIncrement(&dummy);
        }
        readerDone = true;
    });
    ASSERT_TRUE(host.Sim().RunUntil([&] { return writerDone && readerDone; }, 10 * sim::kNsPerSec));
    EXPECT_EQ(outside, 0u);
    // Each growth has kept its old buffer. Had one step been skipped or a buffer been freed early,
    // the count would be lower.
    EXPECT_EQ(params->SupersededCount, RssParameters::kMaxSupersededBuffers - 1);
    rss->SetScalingMode(RxScalingMode::NotConfigured);
}

}  // namespace

namespace {

// A sender on another processor reads the hash-to-queue table without a lock
// while a request grows it. The send path's queue choice over the published
// table waits for nothing and calls nothing of the platform, so a real second
// thread runs it over and over; before each growth the request stops that
// thread where it stands (a signal whose handler holds it until the table
// grew), as a sender preempted between reading the table pointer and the
// entry would be. Every answer must come from a live table (the sanitizer
// build checks each read; freed memory would also answer another queue).
struct HeldSender {
    // How often the handler has stopped the sender. The request waits for this to change before it
    // grows the table.
    std::atomic<std::uint64_t> held{0};
    // How often the request has finished a growth. The handler waits for this to change before it
    // lets the sender go on.
    std::atomic<std::uint64_t> grown{0};
};
// Global because a signal handler is handed nothing but the signal number.
HeldSender g_heldSender;

std::uint64_t MonotonicNs()
{
    // Also called inside the signal handler, so it keeps to clock_gettime, which POSIX allows
    // there.
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec);
}

void HoldSender(int)
{
    // Read before the hold is announced. The other way round, the request could finish its growth
    // in between, and the handler would wait for a further one that does not come.
    const std::uint64_t grown = g_heldSender.grown.load();
    g_heldSender.held.fetch_add(1);
    // Until the table grew; bounded, the request may be held up itself.
    const std::uint64_t until = MonotonicNs() + 2000000000u;
    while (g_heldSender.grown.load() == grown && MonotonicNs() < until) sched_yield();
}

TEST_F(RssBench, ASenderHeldInsideItsTableReadFindsTheTableAfterItGrows)
{
    keywords["EnableLocklessTx"] = 0;
    Start();
    RssParameters* params = Default();
    // The table is filled with this one queue, so the right answer is 2 for whatever hash, and
    // another answer means the entry did not come from a live table.
    constexpr ULONG kQueue = 2;
    constexpr int kRounds = 400;
    struct sigaction hold = {};
    // Keeps the process's earlier action for the signal so that it can be put back at the end.
    struct sigaction previous = {};
    hold.sa_handler = HoldSender;
    sigemptyset(&hold.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &hold, &previous), 0);

    std::atomic<bool> stop{false};
    // Pause asks the sender to leave the send path, and parked confirms that it has. The sender
    // starts paused because neither the mode nor the table is ready yet.
    std::atomic<bool> pause{true};
    std::atomic<bool> parked{false};
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> wrong{0};
    Transmit* transmit = a->Transmit;
    std::thread sender([&] {
        NET_BUFFER_LIST nbl = {};
        std::uint32_t n = 0;
        while (!stop.load()) {
            if (pause.load()) {
                parked.store(true);
                while (pause.load() && !stop.load()) std::this_thread::yield();
                parked.store(false);
                // Back to the loop's head, so that a stop which arrived during the pause is seen
                // before another send.
                continue;
            }
            NET_BUFFER_LIST_INFO(&nbl, NetBufferListHashValue) = reinterpret_cast<PVOID>(ULONG_PTR(n++ * 40503u));
            if (transmit->ComputeQueueHash(&nbl, kQueues, NULL) != kQueue) wrong.fetch_add(1);
            calls.fetch_add(1);
        }
    });
    // Waits until the condition holds or the time is up and returns the condition's last value, so
    // a timeout becomes a failed step and not a hang.
    auto waitFor = [](const std::function<bool()>& done) {
        const std::uint64_t until = MonotonicNs() + 60000000000u;  // only a stalled machine
        while (!done() && MonotonicNs() < until) std::this_thread::yield();
        return done();
    };
    bool grew = true;
    std::uint64_t holds = 0;
    OnNdis([&] {
        rss->SetScalingMode(RxScalingMode::Rss);
        for (int round = 0; round < kRounds && grew; ++round) {
            // A new block while the sender is away from the send path.
            pause.store(true);
            grew = waitFor([&] { return parked.load(); });
            // Freeing the block also releases its superseded buffers, which makes room for the
            // next round's growths. The sender has to be parked for it, since it could otherwise
            // be reading one of them.
            rss->FreeRssParams(params);
            grew = grew && rss->EnsureTableBuffers(params, 128);
            if (!grew) break;
            // The whole queue half is filled, beyond the 128 entries in use. The growths copy the
            // old table, so the answer stays 2 throughout the round.
            std::memset(params->HashToQueueTable, kQueue, params->TableBufferBytes / 2);
            params->IndirectionTableEntries = 128;
            // The round goes on once another call has been completed. The sender is then known to
            // be back in its loop, and the signals can catch it there.
            const std::uint64_t running = calls.load();
            pause.store(false);
            grew = waitFor([&] { return calls.load() > running; });
            for (ULONG k = 1; k < RssParameters::kMaxSupersededBuffers && grew; ++k) {
                // Read before the signal is sent, so the handler's increment cannot be missed.
                const std::uint64_t held = g_heldSender.held.load();
                // Directed at the sender's thread alone. The thread that grows the table has to
                // keep running.
                pthread_kill(sender.native_handle(), SIGUSR2);
                grew = waitFor([&] { return g_heldSender.held.load() != held; });
                grew = grew && rss->EnsureTableBuffers(params, 256 + 64 * k);
                // Counted even if the growth failed, because the sender sits in the handler until
                // this number changes.
                g_heldSender.grown.fetch_add(1);
                ++holds;
            }
        }
        // The sender is parked before the mode is switched off. A call made after the switch could
        // choose a different queue and be counted as wrong.
        pause.store(true);
        waitFor([&] { return parked.load(); });
        rss->SetScalingMode(RxScalingMode::NotConfigured);
    });
    stop.store(true);
    sender.join();
    // Put back after the join: no signal for the sender can be outstanding by then, and the
    // default action of SIGUSR2 would end the process.
    sigaction(SIGUSR2, &previous, nullptr);
    EXPECT_TRUE(grew);
    // Shows that no round was cut short: 400 rounds, each with one hold per growth.
    EXPECT_EQ(holds, std::uint64_t(kRounds) * (RssParameters::kMaxSupersededBuffers - 1));
    EXPECT_EQ(wrong.load(), 0u);
    // The sender completed more calls than it was stopped, so it really worked between the holds.
    EXPECT_GT(calls.load(), holds);
}

}  // namespace
