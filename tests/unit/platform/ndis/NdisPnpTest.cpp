// The platform's processor queries, answered from the machine's topology and
// processor settings, and the bus data and add-device attributes of a device
// behind a miniport handle.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <ndis/ndis_pnp.h>
#include <ndis/ndis_processor.h>

#include "SimFixture.h"
#include "ndis/MiniportHandle.h"
#include "ndis/PnpDevices.h"
#include "ndis/ProcessorInfo.h"
#include "rtl/RoutineTable.h"

namespace {

// Checks processor queries on a machine with two groups of eight processors, and bus transfers and
// add-device attributes for a device behind a miniport handle. The processor tests change
// ProcessorInfoSettings first and then query inside OnThread, asking for the needed size before
// passing a buffer. The bus tests attach a ShortBus to the handle through PnpDevices, so transfers
// end in a byte array that the test can fill, inspect and cut short. Wrong use shows up both in
// the call's result and in the verifier's count.
class NdisProcessorTest : public SimFixture {
protected:
    NdisProcessorTest() : SimFixture({}, sim::MachineOptions{.topology = {2, 8, 2}}) {}
    sim::ProcessorInfoSettings& settings() { return machine.State<sim::ProcessorInfoSettings>(); }
};

TEST_F(NdisProcessorTest, CountsAndProcessorsFollowTheTopology)
{
    // Two threads per core turn the 16 processors into the 8 cores expected below.
    settings().threadsPerCore = 2;
    OnThread([] {
        EXPECT_EQ(NdisGroupActiveProcessorCount(ALL_PROCESSOR_GROUPS), 16u);
        EXPECT_EQ(NdisGroupActiveProcessorCount(1), 8u);
        // The groups are 0 and 1, so group 2 does not exist; the answer is a count of zero.
        EXPECT_EQ(NdisGroupActiveProcessorCount(2), 0u);
        // This call answers with the 8 processors of a single group, not with all 16.
        EXPECT_EQ(NdisSystemProcessorCount(), 8);
        EXPECT_EQ(NdisActiveGroupCount(), 2u);

        // Asked without room, the call says how much it needs.
        SIZE_T size = 0;
        ASSERT_EQ(NdisGetProcessorInformationEx(nullptr, nullptr, 0, &size), NDIS_STATUS_BUFFER_TOO_SHORT);
        ASSERT_EQ(size, 40u + 16 * sizeof(NDIS_PROCESSOR_INFO_EX));
        std::vector<UCHAR> buffer(size);
        auto* info = reinterpret_cast<PNDIS_SYSTEM_PROCESSOR_INFO_EX>(buffer.data());
        SIZE_T answered = 0;
        // One byte too few is refused even with a real buffer, so the length itself is checked and
        // not just the null pointer.
        EXPECT_EQ(NdisGetProcessorInformationEx(nullptr, info, size - 1, &answered), NDIS_STATUS_BUFFER_TOO_SHORT);
        ASSERT_EQ(NdisGetProcessorInformationEx(nullptr, info, size, &answered), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(answered, size);
        EXPECT_EQ(info->NumSockets, 2u);
        EXPECT_EQ(info->NumCores, 8u);
        EXPECT_EQ(info->MaxHyperThreadingProcsPerCore, 2u);
        ASSERT_EQ(info->NumberOfProcessors, 16u);
        // The entries are located through the offset in the answer, so the test does not assume
        // where the array begins.
        const auto* entries = reinterpret_cast<const NDIS_PROCESSOR_INFO_EX*>(buffer.data() + info->ProcessorInfoOffset);
        // Index 11 gives a different value for nearly every field: group 11 / 8 = 1, number 11 % 8
        // = 3, core 11 / 2 = 5 and thread 11 % 2 = 1.
        const NDIS_PROCESSOR_INFO_EX& p = entries[11];
        EXPECT_EQ(p.ProcNum.Group, 1u);
        EXPECT_EQ(p.ProcNum.Number, 3u);
        EXPECT_EQ(p.CoreId, 5u);
        EXPECT_EQ(p.HyperThreadId, 1u);
        EXPECT_EQ(p.NodeId, 1u);
        EXPECT_EQ(p.SocketId, 1u);
    });
}

TEST_F(NdisProcessorTest, TheRssProcessorsAreTheConfiguredOnes)
{
    // Counted across the groups: processor 9 is number 9 - 8 = 1 in group 1. With a maximum of 3,
    // the RSS processors are 9, 10 and 11, which are numbers 1 to 3 of that group.
    settings().rssBaseProcessor = 9;
    settings().maxRssProcessors = 3;
    OnThread([] {
        SIZE_T size = 0;
        // Here size goes both ways: it carries the room offered into the call and the room needed
        // out of it, so the second call can pass it on unchanged.
        ASSERT_EQ(NdisGetRssProcessorInformation(nullptr, nullptr, &size), NDIS_STATUS_BUFFER_TOO_SHORT);
        std::vector<UCHAR> buffer(size);
        auto* info = reinterpret_cast<PNDIS_RSS_PROCESSOR_INFO>(buffer.data());
        ASSERT_EQ(NdisGetRssProcessorInformation(nullptr, info, &size), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(info->RssProcessorCount, 3u);
        EXPECT_EQ(info->RssBaseProcessor.Group, 1u);
        EXPECT_EQ(info->RssBaseProcessor.Number, 1u);
        EXPECT_EQ(info->PreferredNumaNode, 1u);
        const auto* entries = reinterpret_cast<const NDIS_RSS_PROCESSOR*>(buffer.data() + info->RssProcessorArrayOffset);
        for (ULONG k = 0; k < 3; ++k) {
            EXPECT_EQ(entries[k].ProcNum.Group, 1u);
            EXPECT_EQ(entries[k].ProcNum.Number, k + 1);
            EXPECT_EQ(entries[k].PreferenceIndex, k);
        }

        // The legacy summary sees only the first group, where there is no RSS processor.
        NDIS_SYSTEM_PROCESSOR_INFO legacy{};
        UCHAR numbers[MAXIMUM_PROC_PER_GROUP] = {};
        legacy.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        legacy.Header.Size = NDIS_SIZEOF_SYSTEM_PROCESSOR_INFO_REVISION_1;
        // The caller supplies the array for the processor numbers; it has room for a whole group.
        legacy.RssProcessors = numbers;
        ASSERT_EQ(NdisGetProcessorInformation(&legacy), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(legacy.RssCpuCount, 0u);
        EXPECT_EQ(legacy.NumCores, 8u);
        // Only the size changes from the call that just succeeded, so the refusal is due to the
        // short header.
        legacy.Header.Size = 16;
        EXPECT_EQ(NdisGetProcessorInformation(&legacy), NDIS_STATUS_INVALID_PARAMETER);
    });
}

TEST_F(NdisProcessorTest, TheRoutinesEnterTheRoutineTableByName)
{
    const sim::RoutineTable& table = machine.State<sim::RoutineTable>();
    // Comparing the address shows that the name leads to this very function; for the names below
    // it is enough that an entry exists.
    EXPECT_EQ(table.Find(sim::RoutineModule::Ndis, "NdisGetRssProcessorInformation"),
              reinterpret_cast<void*>(&NdisGetRssProcessorInformation));
    for (const char* name : {"NdisGetProcessorInformationEx", "NdisGetProcessorInformation", "NdisCurrentProcessorIndex",
                             "NdisSystemActiveProcessorCount"})
        EXPECT_NE(table.Find(sim::RoutineModule::Ndis, name), nullptr) << name;
}

// A configuration space that delivers only the first `limit` bytes of an access.
struct ShortBus : sim::BusConfigAccess {
    // Equal to the size of space, so transfers are complete until a test lowers it.
    std::size_t limit = 4096;
    std::uint8_t space[4096] = {};
    // Copies the smaller of length and limit and returns that number, which is how a short
    // transfer becomes visible to the caller. The offset is used as it comes, so a test has to
    // keep the access within space.
    std::size_t ReadConfig(std::uint32_t offset, void* buffer, std::size_t length) override {
        const std::size_t n = std::min(length, limit);
        std::memcpy(buffer, space + offset, n);
        return n;
    }
    // Cut off in the same way as a read; bytes beyond the limit keep their old value.
    std::size_t WriteConfig(std::uint32_t offset, const void* buffer, std::size_t length) override {
        const std::size_t n = std::min(length, limit);
        std::memcpy(space + offset, buffer, n);
        return n;
    }
};

class NdisBusDataTest : public SimFixture {
protected:
    // Attach gets the address of bus, so the device uses this fixture's own member and a test can
    // change it between calls.
    NdisBusDataTest() : handle(machine, "\\Registry\\Machine\\Class\\Net\\0007") {
        machine.State<sim::PnpDevices>().Attach(handle.AsNdisHandle(), &bus);
    }
    // A destructor's body runs before the members are destroyed, so the device is detached while
    // handle and bus still exist.
    ~NdisBusDataTest() override { machine.State<sim::PnpDevices>().Detach(handle.AsNdisHandle()); }

    ShortBus bus;
    sim::MiniportHandle handle;
};

TEST_F(NdisBusDataTest, TransfersReachTheDeviceAndShortOnesSaySo)
{
    // Configuration space is little-endian: 0x56 at 0x2C and 0x4B at 0x2D read back as the word
    // 0x4B56.
    bus.space[0x2C] = 0x56;
    bus.space[0x2D] = 0x4B;
    OnThread([&] {
        USHORT word = 0;
        EXPECT_EQ(NdisMGetBusData(handle.AsNdisHandle(), PCI_WHICHSPACE_CONFIG, &word, 0x2C, 2), 2u);
        EXPECT_EQ(word, 0x4B56);
        ULONG value = 0x12345678;
        EXPECT_EQ(NdisMSetBusData(handle.AsNdisHandle(), PCI_WHICHSPACE_CONFIG, &value, 0x40, 4), 4u);
        // The lowest byte of 0x12345678 is stored first.
        EXPECT_EQ(bus.space[0x40], 0x78);
        // From here the bus delivers one byte per access, and the caller sees 1 instead of the 2
        // it asked for.
        bus.limit = 1;
        EXPECT_EQ(NdisMGetBusData(handle.AsNdisHandle(), PCI_WHICHSPACE_CONFIG, &word, 0x2C, 2), 1u);
        EXPECT_EQ(NdisMGetBusData(handle.AsNdisHandle(), PCI_WHICHSPACE_ROM, &word, 0, 2), 0u);
    });
    // The three reads are the full one, the short one and the ROM one that returned 0; the write
    // is not among them.
    EXPECT_EQ(machine.State<sim::PnpDevices>().Find(handle.AsNdisHandle())->busReads, 3u);

    verifier().Expect(sim::Rule::Other);
    // A proper miniport handle, but with no device attached to it, so the read returns 0 and is
    // reported.
    sim::MiniportHandle stranger(machine, "\\Registry\\Machine\\Class\\Net\\0008");
    OnThread([&] {
        USHORT word = 0;
        EXPECT_EQ(NdisMGetBusData(stranger.AsNdisHandle(), PCI_WHICHSPACE_CONFIG, &word, 0, 2), 0u);
    });
    EXPECT_EQ(verifier().Count(sim::Rule::Other), 1u);
}

TEST_F(NdisBusDataTest, AddDeviceAttributesAreTakenOnlyDuringAddDevice)
{
    int context = 0;
    NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES a{};
    a.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES;
    a.Header.Revision = NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES_REVISION_1;
    a.Header.Size = NDIS_SIZEOF_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES_REVISION_1;
    a.MiniportAddDeviceContext = &context;
    // The call takes the general attributes type, and the header says which record is really
    // behind the pointer.
    auto* attributes = reinterpret_cast<PNDIS_MINIPORT_ADAPTER_ATTRIBUTES>(&a);
    sim::PnpDevice& device = *machine.State<sim::PnpDevices>().Find(handle.AsNdisHandle());

    verifier().Expect(sim::Rule::Other);
    // The record is complete at this point; it is refused because the device is not in its
    // add-device phase.
    OnThread([&] { EXPECT_EQ(NdisMSetMiniportAttributes(handle.AsNdisHandle(), attributes), NDIS_STATUS_INVALID_PARAMETER); });
    EXPECT_EQ(verifier().Count(sim::Rule::Other), 1u);
    EXPECT_FALSE(device.addDeviceContextSet);

    // The test opens the add-device phase by hand. The header is still checked within it, as the
    // size of 16 shows, and the correct size is then restored for the accepted call.
    device.inAddDevice = true;
    a.Header.Size = 16;
    OnThread([&] { EXPECT_EQ(NdisMSetMiniportAttributes(handle.AsNdisHandle(), attributes), NDIS_STATUS_INVALID_PARAMETER); });
    a.Header.Size = NDIS_SIZEOF_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES_REVISION_1;
    OnThread([&] { EXPECT_EQ(NdisMSetMiniportAttributes(handle.AsNdisHandle(), attributes), NDIS_STATUS_SUCCESS); });
    EXPECT_TRUE(device.addDeviceContextSet);
    EXPECT_EQ(device.addDeviceContext, &context);
}

}  // namespace
