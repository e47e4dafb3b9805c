// PCI configuration access of an adapter against the simulated function:
// the identity and power-management words through NdisMGetBusData, BAR 0
// above 4 GB found by its full address and mapped, initialisation failing
// without BAR 0's resource or on any short read, the command-word checks,
// the VF BARs, and the single configuration words.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KorvuMessages.h"
#include "Message.h"
#include "Pci.h"
#include "SingleRootIoVirtualizationConfiguration.h"
#include "device/faults/DeviceFaults.h"
#include "device/pci/ConfigLayout.h"
#include "device/pci/DeviceIds.h"
#include "tests/unit/EntryPoints/PnpBench.h"

namespace {

using namespace device::pci;

constexpr std::uint64_t kBar0At = 0x0000'0003'2000'0000ull;  // low half 0x20000000

CM_PARTIAL_RESOURCE_DESCRIPTOR Memory(std::uint64_t start, ULONG length) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeMemory;
    d.ShareDisposition = CmResourceShareDeviceExclusive;
    d.u.Memory.Start.QuadPart = static_cast<LONGLONG>(start);
    d.u.Memory.Length = length;
    return d;
}

// A granted-resources list of these descriptors.
std::vector<std::uint8_t> Granted(const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& descriptors) {
    const std::size_t header = FIELD_OFFSET(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors);
    std::vector<std::uint8_t> bytes(header + std::max<std::size_t>(descriptors.size(), 1) * sizeof(descriptors[0]), 0);
    CM_PARTIAL_RESOURCE_LIST list{};
    list.Version = 1;
    list.Revision = 1;
    list.Count = static_cast<ULONG>(descriptors.size());
    std::memcpy(bytes.data(), &list, header);
    if (!descriptors.empty()) std::memcpy(bytes.data() + header, descriptors.data(), descriptors.size() * sizeof(descriptors[0]));
    return bytes;
}

std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> DescriptorsOf(const CM_PARTIAL_RESOURCE_LIST* list) {
    return {list->PartialDescriptors, list->PartialDescriptors + list->Count};
}

PnpBenchOptions Options() {
    PnpBenchOptions o;
    o.devices[0].deviceId = device::ids::kDevice25G;
    o.devices[0].subsystemId = device::ids::kSubsystemOcp;
    o.devices[0].revisionId = device::ids::kRevisionA0;
    return o;
}

class PciTest : public ::testing::Test {
protected:
    PciTest() : bench(Options()), pnp(bench.Pnp()), function(pnp.Function()) {
        // BAR 0 moves above 4 GB to an address whose low half is not 0.
        function.WriteConfig32(kBar0, static_cast<std::uint32_t>(kBar0At));
        function.WriteConfig32(kBar0 + 4, static_cast<std::uint32_t>(kBar0At >> 32));
    }

    void TearDown() override { EXPECT_EQ(bench.Unload(), 0u); }

    Pci::Settings Settings(std::uint32_t ndisVersion = NdisV(6, 85)) {
        Pci::Settings s{};
        s.miniportHandle = pnp.MiniportHandle();
        s.hw = &hw;
        s.power = &power;
        s.ndisVersion = ndisVersion;
        s.vfBarOffset = Pci::kDefaultVfBarOffset;
        s.vfMsixBarIndex = Pci::kDefaultVfMsixBarIndex;
        return s;
    }

    NTSTATUS Initialize(const Pci::Settings& settings, const std::vector<std::uint8_t>& granted, PciRecord* record) {
        NTSTATUS status = STATUS_PENDING;
        bench.Host().CallOnNdisThread("InitializeEx", [&] {
            Pci pci(settings);
            status = pci.Initialize(reinterpret_cast<const CM_PARTIAL_RESOURCE_LIST*>(granted.data()), record);
            if (NT_SUCCESS(status)) pci.UnmapRegisters(record);
        });
        return status;
    }

    std::vector<std::uint8_t> BarResources() {
        return Granted({Memory(kBar0At, static_cast<ULONG>(function.BarSize(kRegisterBar))),
                        Memory(function.BarAddress(kMsixBar), static_cast<ULONG>(function.BarSize(kMsixBar)))});
    }

    PnpBench bench;
    host::PnpManager& pnp;
    device::PciFunction& function;
    qel_hw hw{};
    PciPowerWords power{};
};

TEST_F(PciTest, ReadsTheIdentityAndPowerWordsAndMapsBar0AboveFourGigabytes) {
    // The resources as the host grants them after filtering, and behind them
    // a memory resource that matches BAR 0 in its low 32 bits only.
    ASSERT_EQ(pnp.AddDevice(), NDIS_STATUS_SUCCESS);
    pnp.FilterResourceRequirements(pnp.DefaultRequirements());
    ASSERT_TRUE(pnp.GrantResources());
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> resources = DescriptorsOf(pnp.GrantedResources());
    resources.push_back(Memory(kBar0At & 0xFFFFFFFFull, 0x1000));
    const std::vector<std::uint8_t> granted = Granted(resources);

    PciRecord record{};
    volatile uint8_t* mapped = nullptr;
    ULONG register0 = 0;
    bench.Host().CallOnNdisThread("InitializeEx", [&] {
        Pci pci(Settings());
        ASSERT_EQ(pci.Initialize(reinterpret_cast<const CM_PARTIAL_RESOURCE_LIST*>(granted.data()), &record),
                  STATUS_SUCCESS);
        mapped = hw.reg_base;
        register0 = READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(hw.reg_base));
        EXPECT_EQ(pci.ReadConfigWord(kPcieCap + kPcieLinkStatus), function.Config().Get16(kPcieCap + kPcieLinkStatus));
        USHORT word = 0;
        EXPECT_EQ(pci.ReadConfigWord172(&word, sizeof word), STATUS_SUCCESS);
        EXPECT_EQ(word, function.Config().Get16(0xAC));
        pci.UnmapRegisters(&record);
    });
    EXPECT_EQ(hw.vendor_id, device::ids::kVendorId);
    EXPECT_EQ(hw.device_id, device::ids::kDevice25G);
    EXPECT_EQ(hw.subsystem_vendor_id, device::ids::kSubsystemVendorId);
    EXPECT_EQ(hw.subsystem_device_id, device::ids::kSubsystemOcp);
    EXPECT_EQ(hw.revision_id, device::ids::kRevisionA0);
    EXPECT_EQ(power.pmc, 0xC803);
    EXPECT_EQ(power.pmcsr, function.Config().Get16(kPmCap + kPmControlStatus));

    EXPECT_EQ(static_cast<std::uint64_t>(record.registers.start.QuadPart), kBar0At);
    EXPECT_EQ(record.registers.length, function.BarSize(kRegisterBar));
    EXPECT_NE(mapped, nullptr);
    EXPECT_EQ(register0, function.Registers().Peek(0));
    EXPECT_EQ(hw.reg_base, nullptr);  // unmapped again
    EXPECT_EQ(record.bars[0] & 0xF, kBarMemory64 | kBarPrefetchable);
    // After a 64-bit BAR 0 the next BAR is BAR 2, which this function does
    // not implement: BAR 3's resource is no second range.
    EXPECT_EQ(record.secondRange.length, 0u);
    EXPECT_EQ(record.interruptValue, sim::kDeviceLevel);
    pnp.RemoveDevice();
}

TEST(PciResourcesTest, BarsMatchResourcesByTheirFullAddress) {
    const struct {
        const char* name;
        ULONG bars[6];
        std::vector<std::uint64_t> starts;  // memory resources, 4 KB each
        std::uint64_t registers;            // start matched as BAR 0 (0: none)
        std::uint64_t second;
    } cases[] = {
        {"32-bit BAR 0: BAR 1 follows", {0xF0000000, 0xF1000008, 0, 0, 0, 0}, {0xF1000000, 0xF0000000}, 0xF0000000,
         0xF1000000},
        {"64-bit BAR 0: BAR 2 follows", {0x2000000C, 0x3, 0xE0000000, 0, 0, 0}, {0xE0000000, 0x320000000}, 0x320000000,
         0xE0000000},
        {"low halves alike are no match", {0x2000000C, 0x3, 0, 0, 0, 0}, {0x20000000, 0x420000000}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PciRecord record{};
        std::memcpy(record.bars, c.bars, sizeof c.bars);
        std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> resources;
        for (std::uint64_t start : c.starts) resources.push_back(Memory(start, 0x1000));
        const std::vector<std::uint8_t> granted = Granted(resources);
        ULONG64 bar0 = 0, following = 0;
        Pci::GetBarAddresses(record, &bar0, &following);
        Pci::MatchResources(reinterpret_cast<const CM_PARTIAL_RESOURCE_LIST*>(granted.data()), bar0, following, &record);
        EXPECT_EQ(static_cast<std::uint64_t>(record.registers.start.QuadPart), c.registers);
        EXPECT_EQ(record.registers.length, c.registers != 0 ? 0x1000u : 0u);
        EXPECT_EQ(static_cast<std::uint64_t>(record.secondRange.start.QuadPart), c.second);
    }
}

TEST_F(PciTest, InitialisationFailsWithoutBar0sResource) {
    PciRecord record{};
    const std::vector<std::uint8_t> noBar0 =
        Granted({Memory(kBar0At & 0xFFFFFFFFull, 0x1000),
                 Memory(function.BarAddress(kMsixBar), static_cast<ULONG>(function.BarSize(kMsixBar)))});
    NTSTATUS status = STATUS_PENDING;
    bench.Host().CallOnNdisThread("InitializeEx", [&] {
        Message message(pnp.MiniportHandle(), function.Bus(), function.Slot(), function.Number());
        Pci::Settings settings = Settings();
        settings.message = &message;
        Pci pci(settings);
        status = pci.Initialize(reinterpret_cast<const CM_PARTIAL_RESOURCE_LIST*>(noBar0.data()), &record);
    });
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(record.registerBase, nullptr);
    EXPECT_EQ(hw.reg_base, nullptr);
    // Registers that cannot be mapped are logged as a failed mapping.
    const auto& log = bench.Machine().State<sim::Sinks>().EventLog();
    ASSERT_EQ(log.size(), 1u);
    ULONG id = 0;
    std::memcpy(&id, log[0].packet.data() + FIELD_OFFSET(IO_ERROR_LOG_PACKET, ErrorCode), sizeof id);
    EXPECT_EQ(id, 0xE0040006u);

    bench.Host().CallOnNdisThread("InitializeEx", [&] {
        Pci pci(Settings());
        EXPECT_EQ(pci.Initialize(nullptr, &record), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(pci.Initialize(reinterpret_cast<const CM_PARTIAL_RESOURCE_LIST*>(noBar0.data()), nullptr),
                  STATUS_UNSUCCESSFUL);
    });
    EXPECT_EQ(hw.reg_base, nullptr);
}

TEST_F(PciTest, EveryShortReadFailsInitialisation) {
    const std::vector<std::uint8_t> granted = BarResources();
    auto& faults = device::DeviceFaults::Of(bench.Machine());
    // Identity 5, BARs 6, PM capability 2, PM control/status 2, command word 1.
    constexpr std::uint64_t kReads = 16;
    for (std::uint64_t k = 1; k <= kReads; ++k) {
        SCOPED_TRACE(testing::Message() << "short read #" << k);
        const std::uint64_t failures = faults.Failures(device::faults::kConfigRead);
        faults.FailNth(device::faults::kConfigRead, k);
        PciRecord record{};
        EXPECT_EQ(Initialize(Settings(), granted, &record), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(record.registerBase, nullptr);
        EXPECT_EQ(faults.Failures(device::faults::kConfigRead), failures + 1);
        faults.ClearAll();
    }
    PciRecord record{};
    faults.FailNth(device::faults::kConfigRead, kReads + 1);  // beyond the reads there are
    EXPECT_EQ(Initialize(Settings(), granted, &record), STATUS_SUCCESS);
    bench.Faults().FailNth("call:NdisMGetBusData", 1);
    EXPECT_EQ(Initialize(Settings(), granted, &record), STATUS_UNSUCCESSFUL);
}

TEST_F(PciTest, AShortWordReadGivesZeroAndAFailedCheck) {
    auto& faults = device::DeviceFaults::Of(bench.Machine());
    bench.Host().CallOnNdisThread("OidRequest", [&] {
        Pci pci(Settings());
        faults.FailNth(device::faults::kConfigRead, 1);
        EXPECT_EQ(pci.ReadConfigWord(kPcieCap + kPcieLinkStatus), 0u);
        EXPECT_EQ(bench.FailedChecks("FALSE").size(), 1u);
        USHORT word = 0xBEEF;
        faults.FailNth(device::faults::kConfigRead, 1);
        EXPECT_EQ(pci.ReadConfigWord172(&word, sizeof word), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(pci.ReadConfigWord172(&word, 1), STATUS_UNSUCCESSFUL);  // no room for the word
    });
}

TEST_F(PciTest, TheCommandWordIsCheckedFromNdis630OnAPhysicalFunction) {
    const std::vector<std::uint8_t> granted = BarResources();
    const struct {
        std::uint32_t ndis;
        bool vf;
        std::uint16_t command;
        std::size_t memoryChecks, busChecks;
    } cases[] = {
        {NdisV(6, 85), false, 0x0000, 1, 1}, {NdisV(6, 85), false, kCommandMemorySpace, 0, 1},
        {NdisV(6, 85), false, 0x0006, 0, 0}, {NdisV(6, 85), true, 0x0000, 0, 0},
        {NdisV(6, 20), false, 0x0000, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.ndis << " vf " << c.vf << " command " << c.command);
        const std::size_t memoryBefore = bench.FailedChecks("commandWord & PCI_CMD_MEMORY_SPACE").size();
        const std::size_t busBefore = bench.FailedChecks("commandWord & PCI_CMD_BUS_PRIMARY").size();
        function.WriteConfig16(kCommand, c.command);
        Pci::Settings settings = Settings(c.ndis);
        settings.vfMiniport = c.vf;
        PciRecord record{};
        EXPECT_EQ(Initialize(settings, granted, &record), STATUS_SUCCESS);
        EXPECT_EQ(bench.FailedChecks("commandWord & PCI_CMD_MEMORY_SPACE").size() - memoryBefore, c.memoryChecks);
        EXPECT_EQ(bench.FailedChecks("commandWord & PCI_CMD_BUS_PRIMARY").size() - busBefore, c.busChecks);
    }
    function.WriteConfig16(kCommand, 0x0006);
}

TEST_F(PciTest, TheVfBarsAreReadWhenSriovIsEnabled) {
    sim::Registry& registry = bench.Registry();
    registry.SetDword(pnp.RegistryPath(), "*Sriov", 1);
    registry.SetDword(pnp.RegistryPath(), "*SriovPreferred", 1);
    registry.SetDword(sim::Registry::Join(pnp.RegistryPath(), "NicSwitches\\0"), "*NumVFs", 8);
    const std::vector<std::uint8_t> granted = BarResources();
    for (std::uint32_t ndis : {NdisV(6, 85), NdisV(6, 20)}) {
        SCOPED_TRACE(testing::Message() << std::hex << ndis);
        PciRecord record{};
        bench.Host().CallOnNdisThread("InitializeEx", [&] {
            NDIS_CONFIGURATION_OBJECT object{};
            object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
            object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
            object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
            object.NdisHandle = pnp.MiniportHandle();
            NDIS_HANDLE config = nullptr;
            ASSERT_EQ(NdisOpenConfigurationEx(&object, &config), NDIS_STATUS_SUCCESS);
            SingleRootIoVirtualizationConfiguration sriov(nullptr, config);
            NdisCloseConfiguration(config);
            ASSERT_TRUE(sriov.IsSriovEnabled());
            Pci::Settings settings = Settings(ndis);
            settings.sriov = &sriov;
            Pci pci(settings);
            ASSERT_EQ(pci.Initialize(reinterpret_cast<const CM_PARTIAL_RESOURCE_LIST*>(granted.data()), &record),
                      STATUS_SUCCESS);
            pci.UnmapRegisters(&record);
        });
        const bool read = ndis >= NdisV(6, 30);
        for (unsigned i = 0; i < 6; ++i)
            EXPECT_EQ(record.vfBars[i], read ? function.Config().Get32(kSriovCap + kSriovVfBar0 + 4 * i) : 0u) << i;
        EXPECT_EQ(record.vfBar0Is64Bit, read);
        EXPECT_EQ(record.vfMsixBarIs64Bit, read);
    }
}

TEST_F(PciTest, AFailedMappingWritesTheMapRegistersEvent) {
    const std::vector<std::uint8_t> granted = BarResources();
    bench.Faults().FailNth("call:NdisMMapIoSpace", 1);
    PciRecord record{};
    bench.Host().CallOnNdisThread("InitializeEx", [&] {
        Message message(pnp.MiniportHandle(), function.Bus(), function.Slot(), function.Number());
        Pci::Settings settings = Settings();
        settings.message = &message;
        Pci pci(settings);
        EXPECT_EQ(pci.Initialize(reinterpret_cast<const CM_PARTIAL_RESOURCE_LIST*>(granted.data()), &record),
                  NDIS_STATUS_RESOURCES);
    });
    EXPECT_EQ(hw.reg_base, nullptr);
    const auto& log = bench.Machine().State<sim::Sinks>().EventLog();
    ASSERT_EQ(log.size(), 1u);
    ULONG id = 0;
    std::memcpy(&id, log[0].packet.data() + FIELD_OFFSET(IO_ERROR_LOG_PACKET, ErrorCode), sizeof id);
    EXPECT_EQ(id, 0xE0040006u);
}

}  // namespace
