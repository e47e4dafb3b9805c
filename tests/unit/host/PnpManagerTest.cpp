// The host's PnP manager: the requirements it offers for a function, the
// resources it grants from the filtered requirements, and granted messages
// that reach the processor they were granted on until the device is removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "device/pci/ConfigLayout.h"
#include "tests/unit/EntryPoints/PnpBench.h"

namespace {

TEST(PnpManagerTest, GrantedMessagesRunOnTheirProcessorUntilTheDeviceIsRemoved) {
    PnpBenchOptions options;
    options.topology = {2, 4, 1};
    options.devices[0].msixVectors = 8;
    PnpBench bench(options);
    ASSERT_EQ(bench.loadStatus, STATUS_SUCCESS);
    host::PnpManager& pnp = bench.Pnp();

    // The bus offers one message per MSI-X table entry, and a line-interrupt fallback.
    const std::vector<host::RequirementsAlternative> offered = pnp.DefaultRequirements();
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_EQ(offered[0].messageInterrupts, 8u);
    EXPECT_TRUE(offered[1].lineInterrupt);

    ASSERT_EQ(pnp.AddDevice(), NDIS_STATUS_SUCCESS);
    pnp.FilterResourceRequirements(offered);
    ASSERT_TRUE(pnp.GrantResources());
    EXPECT_EQ(pnp.StartDevice(), NDIS_STATUS_SUCCESS);

    // BAR 0 and BAR 3 at their addresses, then one translated message per
    // planned message: 1 + 8 RSS processors.
    const CM_PARTIAL_RESOURCE_LIST* granted = pnp.GrantedResources();
    ASSERT_NE(granted, nullptr);
    ASSERT_EQ(granted->Count, 2u + 9u);
    EXPECT_EQ(static_cast<std::uint64_t>(granted->PartialDescriptors[0].u.Memory.Start.QuadPart),
              pnp.Function().BarAddress(device::pci::kRegisterBar));
    EXPECT_EQ(granted->PartialDescriptors[0].u.Memory.Length, pnp.Function().BarSize(device::pci::kRegisterBar));
    EXPECT_EQ(static_cast<std::uint64_t>(granted->PartialDescriptors[1].u.Memory.Start.QuadPart),
              pnp.Function().BarAddress(device::pci::kMsixBar));
    const std::vector<host::GrantedMessage>& messages = pnp.GrantedMessages();
    ASSERT_EQ(messages.size(), 9u);
    const CM_PARTIAL_RESOURCE_DESCRIPTOR& last = granted->PartialDescriptors[10];
    EXPECT_EQ(last.Flags, CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE);
    EXPECT_EQ(last.u.MessageInterrupt.Translated.Vector, messages[8].message.data);
    EXPECT_EQ(last.u.MessageInterrupt.Translated.Group, 1u);  // RSS processor 7: group 1, number 3
    EXPECT_EQ(last.u.MessageInterrupt.Translated.Affinity, KAFFINITY(1) << 3);

    std::vector<std::pair<std::size_t, std::uint32_t>> delivered;
    pnp.SetMessageRoutine([&](std::size_t index) { delivered.emplace_back(index, sim::CurrentProcessorIndex()); });
    auto& controller = bench.Machine().State<sim::InterruptController>();
    controller.Deliver(messages[8].message);
    controller.Deliver(messages[0].message);
    bench.Host().Sim().RunUntilIdle();
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, (std::vector<std::pair<std::size_t, std::uint32_t>>{{0, 0}, {8, 7}}));

    const sim::MsiMessage stale = messages[8].message;
    pnp.RemoveDevice();
    const std::uint64_t dropped = controller.Dropped();
    controller.Deliver(stale);
    bench.Host().Sim().RunUntilIdle();
    EXPECT_EQ(controller.Dropped(), dropped + 1);
    EXPECT_EQ(delivered.size(), 2u);
    EXPECT_EQ(bench.Unload(), 0u);
}

}  // namespace
