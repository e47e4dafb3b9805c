// Descriptor completion and packet preparation on a real receive queue with
// the product's descriptors: buffers posted at queue start, golden
// write-backs put into the ring where the device would write them, and the
// packets GetNextPacket makes of them (chains, drops, statuses, the per-packet
// information).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "ReceiveQueueFixture.h"
#include "Products/ReceiveQel.h"
#include "QueuePairMgmt.h"
#include "ReceiveData.h"
#include "tests/unit/Products/RxWriteBack.h"

namespace {

using WriteBack = RxWriteBack;

constexpr std::uint16_t kDone = 0x1, kEop = 0x2, kVlan = 0x2000, kError = 0x400;

using ReceivePacketPreparationTest = ReceiveQueueFixture;

}  // namespace

// Queue start: every packet but one is posted from slot 0, the read
// descriptors carry the buffers' addresses, the slot at the tail is empty,
// and a second start first takes back what the ring held.
TEST_F(ReceivePacketPreparationTest, PostBuffersPostsAllButOnePacket)
{
    StartQueue(512);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        EXPECT_EQ(Hardware(), 511u);
        EXPECT_EQ(Free(), 1u);
        EXPECT_EQ(rx->m_descriptors.GetTailIndex(), 511u);
        EXPECT_EQ(rx->m_descriptors.GetCleanIndex(), 0u);
        EXPECT_EQ(rx->m_packets.Get(511), nullptr);
        for (ULONG slot : {0u, 1u, 300u, 510u}) {
            RxPacket* packet = rx->m_packets.Get(slot);
            ASSERT_NE(packet, nullptr);
            EXPECT_EQ(packet->Owner, RxPacketOwner::Hardware);
            ULONG64 address[2] = {};
            std::memcpy(address, rx->m_descriptors.GetDescriptor(slot), sizeof address);
            EXPECT_EQ(address[0], packet->Buffer->DataMemory.PhysicalAddress);
            EXPECT_EQ(address[1], 0u) << "no header buffer without header-data split";
        }
        rx->m_statistics.droppedPackets = 5;
        OnThread([&] { adapter->Receive->PostBuffers(rx); });
        EXPECT_EQ(rx->m_statistics.droppedPackets, 0u) << "the counters start again";
    }
}

// One frame per descriptor: the list carries the frame's length, the NBL
// flags of its parse, NDIS's fields for an indication and the counters.
TEST_F(ReceivePacketPreparationTest, ACompletedDescriptorBecomesAList)
{
    StartQueue();
    struct Row {
        const char* what;
        std::uint16_t type;
        std::uint16_t status;
        ULONG nblFlags;
    } rows[] = {
        {"IPv4 TCP", 26, kDone | kEop | 0x8, NDIS_NBL_FLAGS_IS_IPV4 | NDIS_NBL_FLAGS_IS_TCP},
        {"IPv4 UDP", 24, kDone | kEop | 0x8, NDIS_NBL_FLAGS_IS_IPV4 | NDIS_NBL_FLAGS_IS_UDP},
        {"IPv6 TCP", 92, kDone | kEop, NDIS_NBL_FLAGS_IS_IPV6 | NDIS_NBL_FLAGS_IS_TCP},
        {"IPv4 alone", 23, kDone | kEop, NDIS_NBL_FLAGS_IS_IPV4},
        {"unknown", 300, kDone | kEop, 0},
    };
    ULONG unicast = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WriteBack wb;
        wb.packetType = row.type;
        wb.status = row.status;
        wb.packetLength = 100;
        Write(wb);
        const ULONG clean = rx->m_descriptors.GetCleanIndex();
        const Next next = GetNext();
        EXPECT_FALSE(next.ringDry);
        ASSERT_NE(next.nbl, nullptr);
        EXPECT_EQ(rx->m_descriptors.GetCleanIndex(), clean + 1);
        PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(next.nbl);
        EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), 100u);
        EXPECT_EQ(MmGetMdlByteCount(NET_BUFFER_FIRST_MDL(nb)), 100u);
        EXPECT_EQ(NET_BUFFER_CURRENT_MDL(nb), NET_BUFFER_FIRST_MDL(nb));
        EXPECT_EQ(NET_BUFFER_LIST_NBL_FLAGS(next.nbl), row.nblFlags);
        EXPECT_EQ(NET_BUFFER_LIST_STATUS(next.nbl), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(NET_BUFFER_LIST_NEXT_NBL(next.nbl), nullptr);
        EXPECT_EQ(NET_BUFFER_LIST_FLAGS(next.nbl) & 0xF0000000u, 0u);
        EXPECT_EQ(next.nbl->SourceHandle, adapter->m_miniportAdapterHandle);
        EXPECT_EQ(PacketOf(next.nbl)->Owner, RxPacketOwner::Ndis);
        EXPECT_EQ(InfoOf(next.nbl, Ieee8021QNetBufferListInfo), 0u);
        EXPECT_EQ(rx->m_statistics.unicastPackets, ++unicast);
        Return(next.nbl);
    }
    EXPECT_EQ(rx->m_statistics.unicastBytes, 100u * unicast);
}

// What ends a pass: no descriptor posted, or the next one not written back
// yet; the clean position stays.
TEST_F(ReceivePacketPreparationTest, TheRingRunsDry)
{
    StartQueue();
    WriteBack notDone;
    notDone.status = kEop;
    Write(notDone);
    Next next = GetNext();
    EXPECT_TRUE(next.ringDry);
    EXPECT_EQ(next.nbl, nullptr);
    EXPECT_EQ(rx->m_descriptors.GetCleanIndex(), 0u);
    EXPECT_EQ(Hardware(), 127u);

    rx->m_descriptors.SetCleanPosition(rx->m_descriptors.GetTailIndex());
    next = GetNext();
    EXPECT_TRUE(next.ringDry);
    EXPECT_EQ(next.nbl, nullptr);
    rx->m_descriptors.SetCleanPosition(0);
}

// A frame over three descriptors: the first two give no list, the third
// gives the first packet's, whose buffer chain is the three buffers and
// whose flags are the last descriptor's with the first header length.
TEST_F(ReceivePacketPreparationTest, AChainOfThreeDescriptorsIsOneList)
{
    StartQueue();
    RxPacket* members[3] = {rx->m_packets.Get(0), rx->m_packets.Get(1), rx->m_packets.Get(2)};
    const std::uint16_t lengths[3] = {2048, 2048, 100};
    for (int i = 0; i < 3; ++i) {
        WriteBack wb;
        wb.packetLength = lengths[i];
        wb.status = i < 2 ? kDone : kDone | kEop | 0x8 | kVlan;
        wb.vlanTag = i < 2 ? 0 : 0x0007;
        Write(wb, i);
    }
    for (int i = 0; i < 2; ++i) {
        const Next next = GetNext();
        EXPECT_FALSE(next.ringDry) << i;
        EXPECT_EQ(next.nbl, nullptr) << i;
    }
    const Next next = GetNext();
    ASSERT_NE(next.nbl, nullptr);
    EXPECT_EQ(PacketOf(next.nbl), members[0]);
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(next.nbl);
    EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), 2048u + 2048u + 100u);
    PMDL mdl = NET_BUFFER_FIRST_MDL(nb);
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(mdl, nullptr) << i;
        EXPECT_EQ(mdl, members[i]->Buffer->NdisMdl.Mdl) << i;
        EXPECT_EQ(MmGetMdlByteCount(mdl), lengths[i]) << i;
        mdl = mdl->Next;
    }
    EXPECT_EQ(mdl, nullptr);
    EXPECT_EQ(NET_BUFFER_LIST_NBL_FLAGS(next.nbl), NDIS_NBL_FLAGS_IS_IPV4 | NDIS_NBL_FLAGS_IS_TCP)
        << "the last descriptor's parse";
    EXPECT_NE(InfoOf(next.nbl, Ieee8021QNetBufferListInfo), 0u) << "the last descriptor's VLAN tag";
    EXPECT_EQ(members[0]->LastRxPacket, members[2]);
    EXPECT_EQ(members[1]->FirstRxPacket, members[0]);
    EXPECT_EQ(members[2]->FirstRxPacket, members[0]);
    // The return splits the chain: every member back, none left to NDIS.
    Return(next.nbl);
    EXPECT_EQ(rx->GetPacketsHeldByNdis(), 0u);
    for (RxPacket* member : members) EXPECT_NE(member->Owner, RxPacketOwner::Ndis);
}

// Frames the queue must not indicate: a receive error (also an oversized
// frame's chain at a 1514-byte frame size), a chain that reaches the empty
// slot without an end, a split write-back without header buffers; each is dropped, counted
// once and its buffers go back to the ring.
TEST_F(ReceivePacketPreparationTest, ErroredFramesAreDroppedAndTheirBuffersGoBack)
{
    StartQueue();
    ULONG dropped = 0;
    const auto expectDropped = [&](const char* what, ULONG descriptors) {
        SCOPED_TRACE(what);
        const ULONG clean = rx->m_descriptors.GetCleanIndex();
        for (ULONG i = 0; i < descriptors; ++i) {
            const Next next = GetNext();
            EXPECT_EQ(next.nbl, nullptr) << i;
            EXPECT_FALSE(next.ringDry) << i;
        }
        EXPECT_EQ(rx->m_descriptors.GetCleanIndex(), (clean + descriptors) % rx->GetRingSize());
        EXPECT_EQ(rx->m_statistics.droppedPackets, ++dropped);
        EXPECT_EQ(rx->GetPacketsHeldByNdis(), 0u) << "every buffer of the frame is back";
        EXPECT_EQ(Hardware() + Free(), rx->GetRingSize());
    };

    WriteBack error;
    error.status |= kError;
    Write(error);
    expectDropped("receive error", 1);

    for (ULONG i = 0; i < 3; ++i) {
        WriteBack part;
        part.packetLength = i < 2 ? 2048 : 1000;
        part.status = i < 2 ? kDone : kDone | kEop | kError;
        Write(part, i);
    }
    expectDropped("an oversized frame's chain", 3);

    // An error in the middle of a chain, with a length beyond its buffer,
    // makes the whole frame one, however the last descriptor ends it.
    for (ULONG i = 0; i < 3; ++i) {
        WriteBack part;
        part.packetLength = i == 1 ? 4000 : 1000;
        part.status = i == 1 ? kDone | kError : i < 2 ? kDone : kDone | kEop;
        Write(part, i);
    }
    expectDropped("an error in the middle of a chain", 3);

    WriteBack big;
    big.packetLength = 4000;  // beyond the 2048-byte buffer
    Write(big);
    expectDropped("a length beyond the buffer", 1);

    WriteBack split;
    split.splitHeader = true;
    Write(split);
    expectDropped("a split write-back on a queue without header buffers", 1);

    // A frame without an end over every posted descriptor: the last one has
    // no successor.
    const ULONG posted = Hardware();
    for (ULONG i = 0; i < posted; ++i) {
        WriteBack part;
        part.packetLength = 2048;
        part.status = kDone;
        Write(part, i);
    }
    expectDropped("a chain into the empty slot", posted);
}

// The status of each list: resources while fewer descriptors than
// "MinHardwareOwnedPacketCount" (32) stay posted.
TEST_F(ReceivePacketPreparationTest, ListsCarryResourcesWhileTheRingIsShort)
{
    StartQueue();
    std::vector<PNET_BUFFER_LIST> held;
    std::vector<NDIS_STATUS> statuses;
    const ULONG frames = Hardware() - 30;
    for (ULONG i = 0; i < frames; ++i) {
        Write(WriteBack{});
        const ULONG before = Hardware();
        const Next next = GetNext();
        ASSERT_NE(next.nbl, nullptr);
        held.push_back(next.nbl);
        EXPECT_EQ(NET_BUFFER_LIST_STATUS(next.nbl), before < 32 ? NDIS_STATUS_RESOURCES : NDIS_STATUS_SUCCESS)
            << "with " << before << " posted";
        statuses.push_back(NET_BUFFER_LIST_STATUS(next.nbl));
    }
    EXPECT_EQ(statuses.front(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(statuses.back(), NDIS_STATUS_RESOURCES);
    for (PNET_BUFFER_LIST nbl : held) Return(nbl);
}

// The 802.1Q information of a stripped tag (priority in bits 0-2, VLAN id
// in bits 4-15) and the queue's count of tagged frames.
TEST_F(ReceivePacketPreparationTest, AStrippedTagBecomesTheListsIeee8021QInformation)
{
    StartQueue();
    struct Row {
        std::uint16_t tag;
        bool stripped;
        ULONG info;
    } rows[] = {
        {static_cast<std::uint16_t>(3 << 13 | 291), true, 291u << 4 | 3},
        {0xFFFF, true, 0xFFFu << 4 | 7},
        {static_cast<std::uint16_t>(3 << 13 | 291), false, 0},
    };
    ULONG tagged = 0;
    for (const Row& row : rows) {
        WriteBack wb;
        wb.vlanTag = row.tag;
        if (row.stripped) wb.status |= kVlan;
        Write(wb);
        const Next next = GetNext();
        ASSERT_NE(next.nbl, nullptr);
        NDIS_NET_BUFFER_LIST_8021Q_INFO info;
        info.Value = NET_BUFFER_LIST_INFO(next.nbl, Ieee8021QNetBufferListInfo);
        EXPECT_EQ(InfoOf(next.nbl, Ieee8021QNetBufferListInfo), row.info) << row.tag;
        if (row.stripped) {
            EXPECT_EQ(info.TagHeader.UserPriority, row.tag >> 13);
            EXPECT_EQ(info.TagHeader.VlanId, row.tag & 0xFFFu);
        }
        tagged += row.stripped ? 1 : 0;
        EXPECT_EQ(rx->m_statistics.vlanTaggedPackets, tagged);
        Return(next.nbl);
    }
}

TEST(ReceiveNblFlags, FromTheParseFlags)
{
    struct Row {
        ULONG parse;
        ULONG nbl;
    } rows[] = {
        {RxParseFlags::Ipv4, 0x200 | 0x2000},
        {RxParseFlags::Ipv6, 0x400 | 0x2000},
        {RxParseFlags::Ipv4 | RxParseFlags::Tcp, 0x200 | 0x800 | 0x4000},
        {RxParseFlags::Ipv6 | RxParseFlags::Udp, 0x400 | 0x1000 | 0x4000},
        {RxParseFlags::Tcp, 0x800 | 0x4000},
        {RxParseFlags::Unicast | RxParseFlags::VlanStripped, 0},
    };
    for (const Row& row : rows) EXPECT_EQ(Receive::GetNblFlags(row.parse), row.nbl) << std::hex << row.parse;
}
