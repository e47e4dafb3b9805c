// The task-offload keywords by NDIS version, the safe-mode and
// encapsulation cross-check, the receive checksums coalescing turns on, and
// the accessors the send and receive paths read; then the header-data split
// keywords and their answers, on the adapter that owns both objects.
#include <gtest/gtest.h>

#include "HeaderDataSplitConfiguration.h"
#include "KorvuMessages.h"
#include "OffloadConfiguration.h"
#include "Products/ProductGeneralQel.h"
#include "ndis/ndis_config.h"
#include "registry/Registry.h"
#include "tests/unit/Framework/AdapterTestSupport.h"

namespace {

constexpr const char* kKey = "\\Registry\\Machine\\Class\\Net\\0001";

// The package safe-mode byte of the product, as a failed package download
// leaves it.
struct SafeModeByte : ProductGeneralQel {
    static constexpr UCHAR ProductGeneralQel::*kByte = &SafeModeByte::m_safeMode;
};

class KeywordTest : public OneAdapterTest {
protected:
    explicit KeywordTest(ULONG ndisVersion = NdisVersionOf(6, 85)) : OneAdapterTest(ndisVersion) {}
    void SetDword(const std::string& name, std::uint32_t value)
    {
        machine.State<sim::Registry>().SetDword(kKey, name, value);
    }
    // fn with the adapter's configuration open as it is during InitializeEx.
    void WithConfiguration(const std::function<void(NDIS_HANDLE)>& fn)
    {
        OnThread([&] {
            NDIS_CONFIGURATION_OBJECT object{};
            object.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                             NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1};
            object.NdisHandle = adapter->m_miniportAdapterHandle;
            NDIS_HANDLE config = nullptr;
            ASSERT_EQ(NdisOpenConfigurationEx(&object, &config), NDIS_STATUS_SUCCESS);
            const NDIS_HANDLE kept = adapter->m_configurationHandle;
            adapter->m_configurationHandle = config;
            fn(config);
            adapter->m_configurationHandle = kept;
            NdisCloseConfiguration(config);
        });
    }
    void SetSafeMode(bool on) { adapter->ProductGeneral->*SafeModeByte::kByte = on ? 1 : 0; }
};

class OffloadByVersion : public KeywordTest, public ::testing::WithParamInterface<ULONG> {
protected:
    OffloadByVersion() : KeywordTest(GetParam()) {}
};

TEST_P(OffloadByVersion, KeywordsAreReadByTheVersionThatKnowsThem)
{
    const ULONG v = GetParam();
    const char* const all[] = {"*IPChecksumOffloadIPv4", "*TCPChecksumOffloadIPv4", "*TCPChecksumOffloadIPv6",
                               "*UDPChecksumOffloadIPv4", "*UDPChecksumOffloadIPv6"};
    for (const char* keyword : all) SetDword(keyword, 3);
    for (const char* keyword :
         {"*LsoV1IPv4", "*LsoV2IPv4", "*LsoV2IPv6", "*UsoIPv4", "*UsoIPv6", "*EncapsulatedPacketTaskOffload",
          "*EncapsulatedPacketTaskOffloadNvgre", "*EncapsulatedPacketTaskOffloadVxlan"})
        SetDword(keyword, 1);
    SetDword("*VxlanUDPPortNumber", 8472);
    OffloadConfiguration offload(adapter, adapter->ProductCapabilities);
    WithConfiguration([&](NDIS_HANDLE config) {
        offload.ReadRegistry(config);
        offload.Validate();
    });
    const OffloadSettings& s = offload.GetSettings();
    EXPECT_TRUE(offload.IsRxIpv4ChecksumEnabled() && offload.IsTxIpv4ChecksumEnabled());
    EXPECT_TRUE(offload.IsRxUdpIpv6ChecksumEnabled() && offload.IsTxUdpIpv6ChecksumEnabled());
    EXPECT_TRUE(offload.IsLsoV1Ipv4Enabled() && offload.IsLsoV2Ipv4Enabled() && offload.IsLsoV2Ipv6Enabled());
    EXPECT_EQ(s.usoIpv4.currentValue != 0, v >= NdisVersionOf(6, 83));
    EXPECT_EQ(s.usoIpv6.outcome == RegKeyOutcome::Read, v >= NdisVersionOf(6, 83));
    EXPECT_EQ(s.encapsulatedTaskOffload.currentValue != 0, v >= NdisVersionOf(6, 30));
    EXPECT_EQ(s.nvgre.currentValue != 0, v >= NdisVersionOf(6, 50));
    EXPECT_EQ(s.vxlan.currentValue != 0, v >= NdisVersionOf(6, 50));
    EXPECT_EQ(s.vxlanUdpPort.currentValue, v >= NdisVersionOf(6, 50) ? 8472u : 4789u);
}

INSTANTIATE_TEST_SUITE_P(Ndis, OffloadByVersion,
                         ::testing::Values(NdisVersionOf(6, 20), NdisVersionOf(6, 30), NdisVersionOf(6, 50),
                                           NdisVersionOf(6, 83)));

TEST_F(KeywordTest, OffloadSettingsTable)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::uint32_t>> keywords;
        bool safeMode;
        bool rsc;  // the coalescing check asks for the receive checksums
        ULONG ipv4, tcp4, tcp6, udp4, udp6;
        UCHAR lso, encapsulated, nvgre, vxlan;
        USHORT port;
    } cases[] = {
        {"no keywords", {}, false, false, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4789},
        {"out of range gives the default",
         {{"*TCPChecksumOffloadIPv4", 4}, {"*LsoV2IPv4", 2}, {"*VxlanUDPPortNumber", 0}},
         false,
         false,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         4789},
        {"transmit and receive apart",
         {{"*IPChecksumOffloadIPv4", 1}, {"*TCPChecksumOffloadIPv4", 2}, {"*UDPChecksumOffloadIPv6", 3}},
         false,
         false,
         1,
         2,
         0,
         0,
         3,
         0,
         0,
         0,
         0,
         4789},
        {"NVGRE and VXLAN need the encapsulated offload",
         {{"*EncapsulatedPacketTaskOffloadNvgre", 1}, {"*EncapsulatedPacketTaskOffloadVxlan", 1}},
         false,
         false,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         4789},
        {"encapsulation on",
         {{"*EncapsulatedPacketTaskOffload", 1}, {"*EncapsulatedPacketTaskOffloadVxlan", 1}},
         false,
         false,
         0,
         0,
         0,
         0,
         0,
         0,
         1,
         0,
         1,
         4789},
        {"safe mode turns everything off",
         {{"*IPChecksumOffloadIPv4", 3},
          {"*TCPChecksumOffloadIPv4", 3},
          {"*TCPChecksumOffloadIPv6", 3},
          {"*UDPChecksumOffloadIPv4", 3},
          {"*UDPChecksumOffloadIPv6", 3},
          {"*LsoV2IPv4", 1},
          {"*EncapsulatedPacketTaskOffload", 1},
          {"*EncapsulatedPacketTaskOffloadVxlan", 1}},
         true,
         true,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         4789},
        {"coalescing adds the receive checksums",
         {{"*IPChecksumOffloadIPv4", 1}, {"*UDPChecksumOffloadIPv4", 1}},
         false,
         true,
         3,
         2,
         2,
         1,
         0,
         0,
         0,
         0,
         0,
         4789},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine.State<sim::Registry>().DeleteKey(kKey);
        for (const auto& [keyword, value] : c.keywords) SetDword(keyword, value);
        SetSafeMode(c.safeMode);
        OffloadConfiguration offload(adapter, adapter->ProductCapabilities);
        WithConfiguration([&](NDIS_HANDLE config) {
            offload.ReadRegistry(config);
            offload.Validate();
            if (c.rsc) offload.EnableRxChecksumsForRsc();
        });
        const OffloadSettings& s = offload.GetSettings();
        EXPECT_EQ(s.ipv4Checksum.currentValue, c.ipv4);
        EXPECT_EQ(s.tcpIpv4Checksum.currentValue, c.tcp4);
        EXPECT_EQ(s.tcpIpv6Checksum.currentValue, c.tcp6);
        EXPECT_EQ(s.udpIpv4Checksum.currentValue, c.udp4);
        EXPECT_EQ(s.udpIpv6Checksum.currentValue, c.udp6);
        EXPECT_EQ(s.lsoV2Ipv4.currentValue, c.lso);
        EXPECT_EQ(s.encapsulatedTaskOffload.currentValue, c.encapsulated);
        EXPECT_EQ(s.nvgre.currentValue, c.nvgre);
        EXPECT_EQ(s.vxlan.currentValue, c.vxlan);
        EXPECT_EQ(s.vxlanUdpPort.currentValue, c.port);
        // Receive accessors read bit 1, transmit accessors bit 0.
        EXPECT_EQ(offload.IsRxIpv4ChecksumEnabled() != FALSE, (c.ipv4 & 2) != 0);
        EXPECT_EQ(offload.IsTxIpv4ChecksumEnabled() != FALSE, (c.ipv4 & 1) != 0);
        EXPECT_EQ(offload.IsRxTcpIpv4ChecksumEnabled() != FALSE, (c.tcp4 & 2) != 0);
        EXPECT_EQ(offload.IsTxTcpIpv4ChecksumEnabled() != FALSE, (c.tcp4 & 1) != 0);
        EXPECT_EQ(offload.IsRxTcpIpv6ChecksumEnabled() != FALSE, (c.tcp6 & 2) != 0);
        EXPECT_EQ(offload.IsTxTcpIpv6ChecksumEnabled() != FALSE, (c.tcp6 & 1) != 0);
        EXPECT_EQ(offload.IsRxUdpIpv4ChecksumEnabled() != FALSE, (c.udp4 & 2) != 0);
        EXPECT_EQ(offload.IsTxUdpIpv4ChecksumEnabled() != FALSE, (c.udp4 & 1) != 0);
        EXPECT_EQ(offload.IsRxUdpIpv6ChecksumEnabled() != FALSE, (c.udp6 & 2) != 0);
        EXPECT_EQ(offload.IsTxUdpIpv6ChecksumEnabled() != FALSE, (c.udp6 & 1) != 0);
        EXPECT_EQ(offload.IsLsoV2Ipv4Enabled() != FALSE, c.lso != 0);
    }
    SetSafeMode(false);
}

TEST_F(KeywordTest, HeaderDataSplitKeywordsAndAnswers)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::uint32_t>> keywords;
        ULONG split, size, location, pad;
        bool type2;
    } cases[] = {
        {"defaults", {}, 0, 128, 2, 2, false},
        {"in range",
         {{"*HeaderDataSplit", 1}, {"HDSplitSize", 256}, {"HDSplitLocation", 3}, {"HDSplitAlways", 1}},
         1,
         256,
         3,
         2,
         true},
        {"pad 1 gives 0", {{"HDSplitBufferPad", 1}}, 0, 128, 2, 0, false},
        {"pad 0", {{"HDSplitBufferPad", 0}}, 0, 128, 2, 0, false},
        {"out of range takes the defaults",
         {{"*HeaderDataSplit", 2}, {"HDSplitSize", 1000}, {"HDSplitLocation", 4}, {"HDSplitBufferPad", 3}},
         0,
         128,
         2,
         2,
         false},
        {"size below the minimum", {{"HDSplitSize", 64}}, 0, 128, 2, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine.State<sim::Registry>().DeleteKey(kKey);
        for (const auto& [keyword, value] : c.keywords) SetDword(keyword, value);
        WithConfiguration([&](NDIS_HANDLE) {
            HeaderDataSplitConfiguration split(adapter);
            split.Validate();
            EXPECT_EQ(split.GetHeaderDataSplit(), c.split);
            EXPECT_EQ(split.GetHeaderSize(), c.size);
            EXPECT_EQ(split.GetHeaderBufferSize(), c.size);
            EXPECT_EQ(split.GetHeaderSplitMode(), c.location);
            EXPECT_EQ(split.GetRegKeyBufferPad(), c.pad);
            EXPECT_EQ(split.UsesDescriptorType2() != FALSE, c.type2);
            EXPECT_EQ(split.GetMaxHeaderArea(), c.size);
            EXPECT_EQ(split.CheckHeaderSize(), STATUS_SUCCESS);
            split.Disable();
            EXPECT_EQ(split.GetHeaderDataSplit(), 0u);
            const NDIS_HD_SPLIT_CURRENT_CONFIG* config = split.GetCurrentConfig();
            EXPECT_EQ(config->Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
            EXPECT_EQ(config->Header.Revision, 1);
            EXPECT_EQ(config->Header.Size, 28);
        });
    }
}

// The header area and the header size check against the configuration
// NDIS would have stored; split forced on by legacy VM queues.
class StoredSplitConfig : public HeaderDataSplitConfiguration {
public:
    using HeaderDataSplitConfiguration::HeaderDataSplitConfiguration;
    void Store(ULONG backfill, ULONG maxHeader)
    {
        m_currentConfig.BackfillSize = backfill;
        m_currentConfig.MaxHeaderSize = maxHeader;
    }
};

TEST_F(KeywordTest, HeaderAreaSizeCheckAndCombineFlags)
{
    StoredSplitConfig split(adapter);  // the defaults: header size 128
    split.Store(192, 128);
    EXPECT_EQ(split.GetMaxHeaderArea(), 192u);
    EXPECT_EQ(split.CheckHeaderSize(), STATUS_SUCCESS);
    split.Store(64, 129);
    EXPECT_EQ(split.GetMaxHeaderArea(), 128u);
    const std::size_t events = EventIds().size();
    OnThread([&] { EXPECT_EQ(split.CheckHeaderSize(), STATUS_UNSUCCESSFUL); });
    ASSERT_EQ(EventIds().size(), events + 1);
    EXPECT_EQ(EventIds().back(), static_cast<ULONG>(EVENT_RESOURCE_POOL_FAILED));
    split.SetCombineFlags(0x5);
    EXPECT_EQ(split.GetCurrentConfig()->HDSplitCombineFlags, 0x5u);
    // No product offers NDIS header-data split: nothing is registered.
    NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES attributes{};
    split.FillAttributes(&attributes);
    EXPECT_EQ(attributes.HDSplitAttributes, nullptr);
}

}  // namespace
