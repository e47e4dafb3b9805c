// The miniport attributes as NDIS records them, field by field: the general,
// offload and hardware-assist records (receive filter and NIC switch
// capabilities) for each NDIS version and adapter configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "AdapterBench.h"
#include "ndis/AdapterRecords.h"

namespace {


// Zeroing the record before the copy makes recordings of other lengths readable. A recording
// shorter than the structure, as an older revision gives, leaves the fields past its end at zero,
// an empty one gives an all-zero record, and a longer one is cut at the structure's size. The
// "only the header" checks below rely on this. Pointers inside a record come over as bare values,
// so the test compares them with null and does not follow them.
template <class Record>
Record Decode(const std::vector<std::uint8_t>& bytes)
{
    Record record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof record));
    return record;
}

// One keyword set to run at each NDIS version. The map must hold the full set, because the test
// reads "VMQSupported" with at(), which throws when the key is absent; building it through With
// ensures that.
struct Config {
    const char* name;
    std::map<std::string, std::uint32_t> keywords;
    bool vmqKeywords;         // "*VMQ" and "*RssOrVmqPreference" set: RSS yields to VMQ
};

// Expectations below are worked out from these values: the jumbo packet and encapsulation sizes
// give the MTU, and the two RSS queues bound the default vPort's queue pairs. A change here needs
// the same change there.
const std::map<std::string, std::uint32_t> kBase = {
    {"*JumboPacket", 9014}, {"*EncapOverhead", 100}, {"VMQSupported", 1}, {"*NumRssQueues", 2},
    {"NumRssQueues", 2},    {"*MaxRssProcessors", 4}, {"*RSS", 1}};

// Map insertion skips keys that are already present, so the caller's values win over the base
// ones. With({{"VMQSupported", 0}}) keeps the 0 although kBase says 1, and gains the other six
// base keywords.
std::map<std::string, std::uint32_t> With(std::map<std::string, std::uint32_t> more)
{
    more.insert(kBase.begin(), kBase.end());
    return more;
}

class AdapterAttributesTest : public AdapterBench {};

TEST_F(AdapterAttributesTest, EveryRecordFieldByVersionAndConfiguration) {
    // The versions lie on both sides of the limits the expectations use: 6.20 is below 6.30, 6.30
    // is below 6.60, 6.60 has the newer switch fields but is still below 6.80, and 6.85 is past
    // them all.
    const std::uint32_t versions[] = {Ndis(6, 20), Ndis(6, 30), Ndis(6, 60), Ndis(6, 85)};
    // What the adapter's owners answer (VMQ, the switch, the queue pairs,
    // the PCI power words) follows from the keywords and the device.
    const Config configs[] = {
        {"VMQ off", With({}), false},
        {"VMQ without VLAN filtering", With({{"*VMQ", 1}, {"*RssOrVmqPreference", 1}}), true},
        {"VMQ with VLAN filtering and RSS on host vPorts",
         With({{"*VMQ", 1}, {"*RssOrVmqPreference", 1}, {"*VMQVlanFiltering", 1}, {"*RssOnHostVPorts", 1}}), true},
        {"VMQ not supported", With({{"VMQSupported", 0}}), false},
    };
    for (const std::uint32_t version : versions) {
        for (const Config& c : configs) {
            SCOPED_TRACE(testing::Message() << std::hex << version << std::dec << " " << c.name);
            // This must come before Prepare, which writes the keywords to the registry and first
            // deletes those of the previous pass. Otherwise "*VMQ" from one configuration would
            // still be set in the next.
            keywords = c.keywords;
            Prepare(version);
            const NDIS_STATUS initialized = adapter->Initialize();
            if (version < Ndis(6, 30) && initialized == STATUS_NOT_SUPPORTED) {
                // Legacy VM queues put header-data split in force, and the
                // receive queues do not have header buffers yet.
                TakeDown();
                // The pass ends with no record checked. From NDIS 6.30 on the same status is not
                // excused and fails the assertion below.
                continue;
            }
            ASSERT_EQ(initialized, NDIS_STATUS_SUCCESS);
            const sim::AdapterRecord* record = adapter->Record();
            const bool ndis630 = version >= Ndis(6, 30);
            const bool ndis660 = version >= Ndis(6, 60);
            AdapterContext* object = AdapterContext::FromHandle(adapter->Context());
            // Expected values that depend on the device are asked of the running adapter, so those
            // checks show that the records agree with its subsystems, not that a fixed number is
            // right. The object is usable only until TakeDown.
            const auto answer = [&](LifecycleQuery q, ULONG argument = 0) {
                return object->Subsystems->Query(object, q, argument);
            };
            // Whether VMQ is in force is the adapter's decision, so it is queried here and not
            // taken from vmqKeywords, which says only what was configured.
            const bool vmq = answer(LifecycleQuery::VmqEnabled) != 0;
            const bool vf = ndis630 && answer(LifecycleQuery::VfMiniport) != 0;

            // ---- the general attributes
            const auto general = Decode<NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES>(record->generalAttributes);
            EXPECT_EQ(general.MediaType, 0u);
            EXPECT_EQ(general.PhysicalMediumType, vf ? 0u : 14u);
            // The jumbo packet size counts the 14-byte Ethernet header, which the MTU leaves out,
            // and the encapsulation overhead is added: 9014 - 14 + 100 = 9100.
            EXPECT_EQ(general.MtuSize, 9014u - 14 + 100);
            EXPECT_EQ(general.LookaheadSize, 9014u - 14 + 100);
            EXPECT_EQ(general.MediaConnectState, 0u);
            EXPECT_EQ(general.MediaDuplexState, 0u);
            EXPECT_EQ(general.MacOptions, 0x0Du);
            EXPECT_EQ(general.SupportedPacketFilters, 0x2Fu);
            EXPECT_EQ(general.MaxMulticastListSize, 128u);
            EXPECT_EQ(general.MacAddressLength, 6u);
            EXPECT_EQ(general.AccessType, 2u);
            EXPECT_EQ(general.DirectionType, 0u);
            EXPECT_EQ(general.ConnectionType, 1u);
            EXPECT_EQ(general.IfType, 6u);
            EXPECT_TRUE(general.IfConnectorPresent);
            // A PMC word of 0 is replaced by 0xC803, whose top two bits are set, so the pointer is
            // expected. A nonzero word decides by its own bits: 0x4003 gives a pointer, 0x0003
            // gives null.
            EXPECT_EQ(general.PowerManagementCapabilitiesEx != nullptr,
                      ((answer(LifecycleQuery::PciPmc) == 0 ? 0xC803u : answer(LifecycleQuery::PciPmc)) & 0xC000u) != 0)
                << "only with PME from D3hot or D3cold";
            EXPECT_EQ(general.PowerManagementCapabilities, nullptr);

            // ---- the offload attributes
            const auto hardware = Decode<NDIS_OFFLOAD>(record->offloadHardware);
            const auto current = Decode<NDIS_OFFLOAD>(record->offloadCurrent);
            for (const NDIS_OFFLOAD_CHECKSUM_FAMILY* family :
                 {&hardware.Checksum.IPv4Transmit, &hardware.Checksum.IPv4Receive}) {
                EXPECT_EQ(family->Encapsulation, 14u);
                // Each capability is a two-bit field holding 1, named in the message from the
                // lowest up: 0x1 + 0x4 + 0x10 + 0x40 + 0x100 = 0x155. The IPv6 value below lacks
                // the first and the last, which leaves 0x54.
                EXPECT_EQ(family->Flags, 0x155u) << "IP options, TCP options, TCP, UDP, IP";
            }
            for (const NDIS_OFFLOAD_CHECKSUM_FAMILY* family :
                 {&hardware.Checksum.IPv6Transmit, &hardware.Checksum.IPv6Receive}) {
                EXPECT_EQ(family->Encapsulation, 14u);
                EXPECT_EQ(family->Flags, 0x54u) << "TCP options, TCP, UDP; no extension headers";
            }
            EXPECT_EQ(hardware.LsoV1.IPv4.Encapsulation, 14u);
            EXPECT_EQ(hardware.LsoV1.IPv4.MaxOffLoadSize, 64240u);
            EXPECT_EQ(hardware.LsoV1.IPv4.MinSegmentCount, 2u);
            EXPECT_EQ(hardware.LsoV1.IPv4.Flags, 0x5u) << "TCP and IP options";
            EXPECT_EQ(hardware.LsoV2.IPv4.Encapsulation, 14u);
            EXPECT_EQ(hardware.LsoV2.IPv4.MaxOffLoadSize, 64240u);
            EXPECT_EQ(hardware.LsoV2.IPv4.MinSegmentCount, 2u);
            EXPECT_EQ(hardware.LsoV2.IPv6.Encapsulation, 14u);
            EXPECT_EQ(hardware.LsoV2.IPv6.MaxOffLoadSize, 64240u);
            EXPECT_EQ(hardware.LsoV2.IPv6.MinSegmentCount, 2u);
            EXPECT_EQ(hardware.LsoV2.IPv6.Flags, 0x5u) << "extension headers and TCP options";
            EXPECT_EQ(hardware.UdpSegmentation.Flags, 0u) << "no UDP segmentation asked for";
            EXPECT_EQ(current.Checksum.IPv4Transmit.Encapsulation, 14u);
            EXPECT_EQ(current.Checksum.IPv6Receive.Encapsulation, 14u);

            // ---- the receive filter capabilities
            if (c.keywords.at("VMQSupported") == 0) {
                EXPECT_TRUE(record->receiveFilterHardware.empty());
            } else {
                const auto filter = Decode<NDIS_RECEIVE_FILTER_CAPABILITIES>(record->receiveFilterHardware);
                EXPECT_EQ(filter.Flags, 1u);
                EXPECT_EQ(filter.EnabledFilterTypes, 1u);
                EXPECT_EQ(filter.EnabledQueueTypes, 1u);
                const ULONG vPorts = answer(LifecycleQuery::DefaultSwitchVPorts);
                // The queue count is one less than the vPort count, so 64 vPorts give 63 queues.
                // Zero vPorts is handled apart because the unsigned subtraction would wrap.
                EXPECT_EQ(filter.NumQueues, answer(LifecycleQuery::SriovEnabled) != 0 || vPorts == 0 ? 0u : vPorts - 1);
                EXPECT_EQ(filter.SupportedQueueProperties, ndis630 ? 0x1Bu : 0x3u);
                EXPECT_EQ(filter.SupportedFilterTests, 1u);
                EXPECT_EQ(filter.SupportedHeaders, 1u);
                EXPECT_EQ(filter.SupportedMacHeaderFields, 9u);
                EXPECT_EQ(filter.MaxMacHeaderFilters, 768u);
                EXPECT_EQ(filter.MaxQueueGroups, 1u);
                EXPECT_EQ(filter.MinLookaheadSplitSize, 0u);
                EXPECT_EQ(filter.MaxLookaheadSplitSize, 0u);
                const auto filterCurrent = Decode<NDIS_RECEIVE_FILTER_CAPABILITIES>(record->receiveFilterCurrent);
                if (vmq) {
                    const bool vlanFiltering = c.keywords.count("*VMQVlanFiltering") != 0;
                    EXPECT_EQ(filterCurrent.NumQueues, filter.NumQueues);
                    // The hardware record keeps 9 in either case; without VLAN filtering the
                    // current record drops bit 0x8 and leaves 1. The keyword's presence decides
                    // here, not its value, so a configuration that set it to 0 would be expected
                    // to filter.
                    EXPECT_EQ(filterCurrent.SupportedMacHeaderFields, vlanFiltering ? 9u : 1u);
                } else {
                    EXPECT_EQ(filterCurrent.Flags, 0u) << "only the header";
                    EXPECT_EQ(filterCurrent.SupportedMacHeaderFields, 0u);
                }
            }

            // ---- the NIC switch capabilities
            const auto nic = Decode<NDIS_NIC_SWITCH_CAPABILITIES>(record->nicSwitchHardware);
            const ULONG perVPort = answer(LifecycleQuery::MaxQueuesPerVsi);
            if (!ndis630) {
                EXPECT_EQ(nic.NicSwitchCapabilities, 0u);
                EXPECT_EQ(nic.NumTotalMacAddresses, 768u);
            } else {
                ULONG flags = 0x1D | (perVPort > 1 ? 0x4 : 0);
                // Below NDIS 6.80 the product's RSS is in legacy mode.
                if (perVPort > 1 && version < Ndis(6, 80)) flags |= 0x1000;
                // Before NDIS 6.60 the keyword has no effect, so the third configuration counts as
                // having no RSS on the host's vPorts at 6.20 and 6.30.
                const bool rssOnHost = ndis660 && c.keywords.count("*RssOnHostVPorts") != 0;
                // The RSS queues the configuration check left: 2, or 1
                // when RSS yields to VMQ without RSS on the host's vPorts.
                const ULONG rssQueues = c.vmqKeywords && !rssOnHost ? 1 : 2;
                // The TRUE argument asks for the default vPort's limit, while perVPort was asked
                // without it. The third configuration allows at most 1 queue at 6.30 and at most 2
                // from 6.60.
                const ULONG defaultQueues = std::min(answer(LifecycleQuery::MaxQueuesPerVsi, TRUE), rssQueues);
                if (ndis660) {
                    if (vmq) flags |= 0x40;
                    if (rssOnHost) flags |= 0xFA0;
                    EXPECT_EQ(nic.MaxNumQueuePairsForDefaultVPort, defaultQueues);
                    EXPECT_EQ(nic.NumberOfIndirectionTableEntriesForDefaultVPort, rssOnHost ? defaultQueues : 0u);
                    EXPECT_EQ(nic.NumberOfIndirectionTableEntriesPerNonDefaultPFVPort, rssOnHost ? perVPort : 0u);
                }
                // With VMQ in force, RSS on the host's vPorts and several queues per vPort, 6.60
                // gives 0x1D | 0x1000 | 0x40 | 0xFA0 = 0x1FFD, and 6.85 gives 0xFFD without the
                // legacy bit.
                EXPECT_EQ(nic.NicSwitchCapabilities, flags);
                EXPECT_EQ(nic.MaxNumSwitches, 1u);
                EXPECT_EQ(nic.MaxNumVPorts, answer(LifecycleQuery::DefaultSwitchVPorts));
                EXPECT_EQ(nic.MaxNumVFs, answer(LifecycleQuery::MaxNumVfs) != 0 ? answer(LifecycleQuery::MaxNumVfs) : 0u);
                EXPECT_EQ(nic.MaxNumQueuePairs, answer(LifecycleQuery::QueuePairCount));
                EXPECT_EQ(nic.MaxNumQueuePairsPerNonDefaultVPort, perVPort);
                EXPECT_EQ(nic.MaxNumMacAddresses, 768u);
                if (ndis660) {
                    EXPECT_EQ(nic.MaxNumRssCapableNonDefaultPFVPorts, 64u) << "a field of revision 3";
                }
            }
            const auto nicCurrent = Decode<NDIS_NIC_SWITCH_CAPABILITIES>(record->nicSwitchCurrent);
            if (vmq) {
                // A whole-structure comparison works because Decode zeroes both records first, so
                // bytes that neither recording covers are equal.
                EXPECT_EQ(0, std::memcmp(&nicCurrent, &nic, sizeof nic)) << "a copy of the hardware block";
            } else {
                EXPECT_EQ(nicCurrent.NicSwitchCapabilities, 0u) << "only the header";
                EXPECT_EQ(nicCurrent.NumTotalMacAddresses, 0u);
            }

            // A VF registers its hardware assist before the hardware is up.
            const std::vector<std::uint8_t> order =
                vf ? std::vector<std::uint8_t>{0x9E, 0xAF, 0x9F, 0xA0} : std::vector<std::uint8_t>{0x9E, 0x9F, 0xA0, 0xAF};
            // Comparing the whole sequence also catches a missing or repeated registration. For a
            // VF, 0xAF moves from last to second and the other three keep their order.
            EXPECT_EQ(record->attributeOrder, order);
            // This comes after the last use of the record and the object, and unloads the driver
            // so that the next pass can load it with another version.
            TakeDown();
        }
    }
}

}  // namespace
