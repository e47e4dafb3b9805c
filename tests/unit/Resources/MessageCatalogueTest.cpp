// The message table checked letter by letter against the texts administrators
// know. Every event-log text is "%2%n" and the lines below, every line ended by
// CR LF; the ETW strings are their single line ended by CR LF.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "KorvuEvents.h"  // the ids of the manifest's strings
#include "KorvuMessageTable.h"
#include "KorvuMessages.h"  // the ids of the catalogue's event-log messages

namespace {

// The texts we chose for the support page and the user guide.
const std::string kSupportPage = "https://support.example.com/korvu";
const std::string kSupportPageQuoted = "\"" + kSupportPage + "\"";
const std::string kSupportPageOpenQuote = "\"" + kSupportPage;  // one message has no closing quote
const std::string kUserGuide = "Korvu Ethernet Adapter User Guide";

struct Golden {
    std::uint32_t id;
    std::vector<std::string> lines;  // without the first line and without line ends
};

bool IsEventLogMessage(std::uint32_t id) {
    const std::uint32_t top = id >> 28;
    return top == 0x6 || top == 0xA || top == 0xE;
}

const std::vector<Golden>& GoldenTable() {
    static const std::vector<Golden> table = {
        {0x6004001F, {"Network link has been established at 10Gbps full duplex.%n"}},
        {0x60040020, {"Network link has been established at 1Gbps full duplex.%n"}},
        {0x60040021, {"Network link has been established at 100Mbps full duplex.%n"}},
        {0x60040022, {"Network link has been established at 100Mbps half duplex.%n"}},
        {0x60040023, {"Network link has been established at 10Mbps full duplex.%n"}},
        {0x60040024, {"Network link has been established at 10Mbps half duplex.%n"}},
        {0x60040028, {"Korvu Trelvo has downgraded the link speed from the maximum advertised.%n"}},
        {0x60040029, {"The network adapter driver has been stopped.%n"}},
        {0x6004002A, {"The network adapter driver has been started.%n"}},
        {0x60040035, {"Jumbo Frames cannot be configured when MACSec is enabled.%n"}},
        {0x60040038, {"The network driver has been stopped because the network adapter has been removed.%n"}},
        {0x60040039, {"Network link has been established at 2.5Gbps full duplex.%n"}},
        {0x6004003A, {"Network link has been established at 25Gbps full duplex, Requested FEC: %3, FEC: %4, Autoneg: %5.%n"}},
        {0x6004003B, {"Network link has been established at 40Gbps full duplex.%n"}},
        {0x6004003C, {"Network link has been established at 50Gbps full duplex.%n"}},
        {0x6004003D, {"Network link has been established at 20Gbps full duplex.%n"}},
        {0x6004003E, {"Network link has been established at 5Gbps full duplex.%n"}},
        {0x60040040, {"This network adapter's etrack ID is: %3.%n"}},
        {0x60040046, {"The driver for the device detected an older version of the NVM image than expected. Please update the NVM image.%n"}},
        {0x60040049, {"The 'Speed and Duplex' and 'Flow Control' user settings cannot be changed since this device is operating in virtual connect mode.%n"}},
        {0x6004004C, {"Network link has been established at 25Gbps full duplex, Requested FEC: %3, FEC: None, Autoneg: %4.%n"}},
        {0x60040050, {"RDMA was requested by the guest but is unavailable. See the Ndk Mode 3 section in the User Guide for more information.%n"}},
        {0x60040053, {"NIC Link is up, %3 full duplex, Requested FEC: %4, FEC: %5, Autoneg: %6, Flow Control: %7.%n"}},
        {0x60040054, {"Potential misconfiguration of the Ethernet port detected. If it was not intended, please use the Korvu (R) Ethernet Portvane Tool to address the issue.%n"}},
        {0x60040055, {"DCB is enabled in the hardware. Max number of TCs supported on this port are %3.%n"}},
        {0x60040056, {"RDMA functionality is not available with the current device configuration.%n"}},
        {0x60040058, {"The pipeline package was successfully loaded: %3 version %4 %n"}},
        {0x6004005F, {"The driver could not load the pipeline package file because a compatible pipeline package is already present on the device.%n",
                      "The device has package '%3' version %4. The driver has package: '%5' version %6."}},
        {0x60040060, {"FW-LLDP was temporarily enabled to allow QoS to be enabled.%n"}},
        {0x60040061, {"FW-LLDP was set back to be disabled.%n"}},
        {0x60040062, {"FW-LLDP failed to initialize.%n"}},
        {0x60040063, {"FW-LLDP failed to stop.%n"}},
        {0x60040066, {"Flow Control enabled on this interface. For RDMA traffic, it is recommended that flow control be enabled end to end on all network interfaces and switches to avoid performance degradation from dropped packets.%n"}},
        {0x60040067, {"PROBLEM: This adapter does not support ROCEv2 and will not be able to use RDMA.",
                      "ACTION: Change the registry keyword *NetworkDirectTechnology to a supported technology like iWARP."}},
        {0x60040069, {"Rdma receive window set to %3.%n"}},
        {0x6004006A, {"Rdma Pe Fw Version: %3.%n"}},
        {0x6004006E, {"Network link has been established at 25Gbps full duplex.%n"}},
        {0x6004006F, {"Network link has been established at 100Gbps full duplex.%n"}},
        {0x60040070, {"DCB is not functional at the current speed. Please see the Adapter User Guide for more information.%n"}},
        {0x60040071, {"DCB is not functional when LLDP Agent is disabled in UEFI. Please enable \"LLDP Agent\" in UEFI \"NIC Configuration\" screen.%n"}},
        {0x60040107, {"PROBLEM: Underutilized module.%n",
                      "Possible Solution(s): Change or replace the module or cable.%n",
                      "                      Use Korvu(R) Ethernet Portvane Tool to change the port option.%n"}},
        {0x6004010F, {"PROBLEM: Port speed is limited due to module.%n",
                      "Possible Solution: Change the module or use Korvu(R) Ethernet Portvane Tool to configure the port option to match the current module speed.%n"}},
        {0x60040111, {"PROBLEM: Port speed is limited by PHY capabilities.%n",
                      "Possible Solution(s): Change the module to align to the port option.%n",
                      "                      Use Korvu(R) Ethernet Portvane Tool to change the port option.%n"}},
        {0x6004011A, {"DCB is disabled in the hardware.%n"}},
        {0x6004011B, {"NIC Link is up, %3 full duplex.%n"}},
        {0x6004011C, {"NIC Link is up, requested FEC: RS-FEC.%n"}},
        {0x6004011D, {"NIC Link is up, requested FEC: FC-FEC/BASE-R.%n"}},
        {0x6004011E, {"NIC Link is up, requested FEC: None.%n"}},
        {0x6004011F, {"NIC Link is up, FEC status: FC-FEC/BASE-R.%n"}},
        {0x60040120, {"NIC Link is up, FEC status: RS-FEC.%n"}},
        {0x60040121, {"NIC Link is up, FEC status: None.%n"}},
        {0x60040122, {"NIC Link is up, Autoneg state: True.%n"}},
        {0x60040123, {"NIC Link is up, Autoneg state: False.%n"}},
        {0x60040124, {"NIC Link is up, Flow Control: RX/TX.%n"}},
        {0x60040125, {"NIC Link is up, Flow Control: RX.%n"}},
        {0x60040126, {"NIC Link is up, Flow Control: TX.%n"}},
        {0x60040127, {"NIC Link is up, Flow Control: None.%n"}},
        {0x60040500, {"PROBLEM: The device is in firmware recovery mode.%n",
                      "Possible Solution: Update to the latest NVM image.%n"}},
        {0xA004001B, {"Network link is disconnected.%n"}},
        {0xA004001E, {"PROBLEM: The network adapter is configured for auto-negotiation but the link partner is not.  This may result in a duplex mismatch.%n",
                      "ACTION: Configure the link partner for auto-negotiation.%n"}},
        {0xA0040025, {"PCI-Express bandwidth available for this device may be insufficient for optimal performance. Please move the device to a different PCI-e link with more lanes and/or higher transfer rate.%n"}},
        {0xA0040036, {"PROBLEM: A malicious VF driver has been detected on VF ID %3.%n"}},
        {0xA0040041, {"PROBLEM: PCI Express bandwidth available for this adapter is not sufficient for optimal performance.%n",
                      "ACTION: Move the adapter to a Generation 3 x4 PCI Express slot.%n"}},
        {0xA0040042, {"PROBLEM: PCI Express bandwidth available for this adapter is not sufficient for optimal performance.%n",
                      "ACTION: Move the adapter to a Generation 3 x8 PCI Express slot.%n"}},
        {0xA0040043, {"The partition detected link speed that is less than 10Gbps.%n"}},
        {0xA0040045, {"The driver for the device detected a newer version of the NVM image than expected. Please install the most recent version of the network driver.%n"}},
        {0xA004004A, {"PROBLEM: Virtualization features disabled because NumVFs was set to zero while SRIOV is enabled.%n",
                      "ACTION: To enable virtualization features, set NumVFs to a non-zero value then restart the adapter.%n"}},
        {0xA004004D, {"PROBLEM: The driver failed to load because EEPROM Checksum validation failed",
                      "ACTION: To resolve the issue, please flash the valid NVM"}},
        {0xA0040051, {"PROBLEM: Unable to allocate from the local NUMA node, performance affected.%n",
                      "ACTION: Check NUMA memory distribution.%n"}},
        {0xA0040052, {"The selected speed is not supported by the media. Attempting link establishment with Auto Negotiation option instead.%n"}},
        {0xA0040057, {"PROBLEM: %3 Tx Malicious Driver Detection events detected on PF: %4 VF: %5 MAC: %6.%n"}},
        {0xA0040064, {"Firmware rollback mode detected. Current version is NVM: %3, FW: %4. Device may exhibit limited functionality.%n",
                      "Refer to the " + kUserGuide + " for details on firmware rollback mode.%n"}},
        {0xA0040065, {"PROBLEM: Flow Control disabled on this interface. For RDMA traffic, it is recommended that flow control be enabled end to end on all network interfaces and switches to avoid performance degradation from dropped packets.%n",
                      "ACTION: Enable link level flow control or priority flow control for network direct port 445 on this interface."}},
        {0xA004006B, {"PROBLEM: %3 Rx Malicious Driver Detection events detected on PF: %4 VF: %5 MAC: %6 MDDAutoResetVFs: %7.%n"}},
        {0xA004006C, {"The selected speed is not supported by the current media. Please select a link speed that is supported by the current media.%n"}},
        {0xA0040072, {"VF MAC %3 with vPortID %4 on PF MAC %5 is generating asynchronous messages and may be overflowing the PF message queue. Please see the Adapter User Guide for more information.%n"}},
        {0xA0040073, {"Only %3 MSI-X interrupts are available for SR-IOV. There are not enough resources to support %4 MSI-X interrupts per VF for %5 VFs.%n"}},
        {0xA0040074, {"An unsupported module type was detected. Refer to the " + kUserGuide + " for a list of supported modules.%n"}},
        {0xE0040006, {"PROBLEM: Unable to allocate the map registers necessary for operation.%n",
                      "ACTION: Reduce the number of transmit descriptors and restart.%n"}},
        {0xE0040007, {"PROBLEM: Could not assign an interrupt for the network adapter.%n",
                      "ACTION: Try a different PCI Express slot.%n",
                      "ACTION: Install the latest driver from " + kSupportPageQuoted + ".%n"}},
        {0xE0040017, {"PROBLEM: The EEPROM on the network adapter may be corrupt.%n",
                      "ACTION: Visit " + kSupportPageQuoted + " for assistance.%n"}},
        {0xE0040018, {"PROBLEM: Unable to start the network adapter.%n",
                      "ACTION: Install the latest driver from " + kSupportPageQuoted + ".%n"}},
        {0xE0040019, {"PROBLEM: The MAC address on the network adapter is invalid.%n",
                      "ACTION: Visit " + kSupportPageQuoted + " for assistance.%n"}},
        {0xE004002B, {"PROBLEM: Could not allocate shared memory necessary for operation.%n",
                      "ACTION: Reduce the number of transmit and receive descriptors, then restart.%n"}},
        {0xE004002C, {"PROBLEM: Could not allocate memory necessary for operation.%n",
                      "ACTION: Reduce the number of transmit and receive descriptors, then restart.%n"}},
        {0xE004002D, {"PROBLEM: Could not allocate a resource pool necessary for operation.%n",
                      "ACTION: Reduce the number of transmit and receive descriptors, then restart.%n"}},
        {0xE004002E, {"PROBLEM: Could not initialize scatter-gather DMA resources necessary for operation.%n",
                      "ACTION: Reduce the number of transmit descriptors and restart.%n"}},
        {0xE004002F, {"PROBLEM: Could not map the network adapter flash.%n",
                      "ACTION: Install the latest driver from " + kSupportPageQuoted + ".%n",
                      "ACTION: Try another slot.%n"}},
        {0xE0040030, {"PROBLEM: The fan on the network adapter has failed.%n",
                      "ACTION: Power off the machine and replace the network adapter.%n"}},
        {0xE0040031, {"PROBLEM: The driver was unable to load due to an unsupported SFP+ module installed in the adapter.%n",
                      "ACTION: Replace the module.%n",
                      "ACTION: Install the latest driver from " + kSupportPageQuoted + ".%n"}},
        {0xE0040032, {"PROBLEM: The network adapter has been stopped because it has overheated.%n",
                      "ACTION: Restart the computer. If the problem persists, power off the computer and replace the network adapter.%n"}},
        {0xE0040033, {"PROBLEM: The network adapter link speed was downshifted because it overheated.%n"}},
        {0xE0040034, {"PROBLEM: The network adapter has been stopped because it has overheated.%n"}},
        {0xE0040044, {"The driver for the device stopped because the NVM image is newer than the driver. You must install the most recent version of the network driver.%n"}},
        {0xE0040047, {"Rx/Tx is disabled on this device because an unsupported SFP+ module type was detected. Refer to the " + kUserGuide + " for a list of supported modules.%n"}},
        {0xE0040048, {"PROBLEM: The driver failed to load because the adapter was not provided MSI-X interrupt resources.%n",
                      "ACTION: Move the adapter to another slot or platform.%n"}},
        {0xE004004B, {"PROBLEM: The driver failed to load because the device is connected to a switch that is not advertising traffic class 0.%n",
                      "ACTION: To resolve the issue, disconnect the device from the switch or configure the switch to advertise TC0, restart your system, then restart the driver installation.%n"}},
        {0xE004004E, {"Rx/Tx is disabled on this device because the module does not meet thermal requirements. Refer to the " + kUserGuide + " for a list of supported modules.%n"}},
        {0xE004004F, {"Firmware recovery mode detected. Limiting functionality. Refer to the " + kUserGuide + " for details on firmware recovery mode.%n"}},
        {0xE0040059, {"PROBLEM: An unknown error occurred when loading the pipeline package.  Entering Safe Mode.%n",
                      "ACTION: Restart the Adapter. If the problem persists, install the latest driver from " + kSupportPageQuoted + ".%n"}},
        {0xE004005A, {"PROBLEM: The pipeline package could not be loaded because its security revision is too low.  Entering Safe Mode.%n",
                      "ACTION: Install the latest driver from " + kSupportPageQuoted + ".%n"}},
        {0xE004005B, {"PROBLEM: The pipeline package signature is not valid and cannot be loaded.  Entering Safe Mode.%n",
                      "ACTION: Install the latest driver from " + kSupportPageOpenQuote + ".%n"}},
        {0xE004005C, {"An error occurred on the device while loading the pipeline package. The device will be reset.%n"}},
        {0xE004005D, {"The device has a pipeline package that is not supported by the driver. The device has package %3 version %4.x.x.%n",
                      "The driver requires version %5.x.x. Entering Safe Mode.%n"}},
        {0xE004005E, {"An unknown error occurred when loading the pipeline package, please reboot the system. If the problem persists, update the NVM. Entering Safe Mode.%n"}},
        {0xE0040068, {"Entering recovery mode due to repeated FW resets. This may take several minutes. Refer to the " + kUserGuide + ".%n"}},
        {0xE004006D, {"The firmware loaded on the device is not compatible with the pipeline package.  Please update the device's NVM.  Entering safe mode.%n"}},
        {0xE0040101, {"PROBLEM: An unsupported module was detected.%n",
                      "Possible Solution: Check your cable connection.%n",
                      "                   Check or replace module or cable.%n"}},
        {0xE0040102, {"PROBLEM: Module type is not supported.%n",
                      "Possible Solution: Change or replace the module or cable.%n"}},
        {0xE0040103, {"PROBLEM: Module is not qualified.%n",
                      "Possible Solution(s): Check your cable connection.%n",
                      "                      Change or replace the module or cable.%n",
                      "                      Manually set speed and duplex.%n"}},
        {0xE0040104, {"PROBLEM: Device cannot communicate with the module.%n",
                      "ACTION: Check your cable connection%n",
                      "        Change or replace the module or cable%n",
                      "        Manually set speed and duplex%n"}},
        {0xE0040105, {"PROBLEM: Module is not qualified.%n",
                      "Possible Solution(s): Manually set the speed/duplex or use Korvu(R) Ethernet Portvane Tool to change the port option.%n",
                      "                      If the problem persists, use a cable/module that is found in the supported modules and cables list for this device.%n"}},
        {0xE0040106, {"PROBLEM: Module is not present.%n",
                      "Possible Solution(s): Manually set the speed/duplex or use Korvu(R) Ethernet Portvane Tool to change the port option.%n",
                      "                      If the problem persists, use a cable/module that is found in the supported modules and cables list for this device.%n"}},
        {0xE0040108, {"PROBLEM: Invalid link configuration.%n"}},
        {0xE004010C, {"PROBLEM: Port hardware access error.%n",
                      "Possible Solution: Update to the latest NVM image.%n"}},
        {0xE004010D, {"PROBLEM: A port is unreachable.%n",
                      "Possible Solution(s): Use Korvu(R) Ethernet Portvane Tool to change the port option.%n",
                      "                      Update to the latest NVM image.%n"}},
        {0xE0040110, {"PROBLEM: A parallel fault was detected.%n",
                      "Possible Solution: Change link partner connection and configuration.%n"}},
        {0xE0040112, {"PROBLEM: LOM toopology netlist is corrupted.%n",
                      "Possible Solution: Update to the latest NVM image.%n"}},
        {0xE0040113, {"PROBLEM: Unrecoverable netlest error.%n",
                      "Possible Solution: Update to the latest NVM image.%n"}},
        {0xE0040114, {"PROBLEM: Port topology conflict.%n",
                      "Possible Solution(s): Use Korvu(R) Ethernet Portvane tool to change the port option.%n",
                      "                      Update to the latest NVM image.%n"}},
        {0xE0040115, {"PROBLEM: Unrecoverable hardware access error.%n",
                      "Possible Solution: Update to the latest NVM image.%n"}},
        {0xE0040116, {"PROBLEM: Unrecoverable runtime error.%n",
                      "Possible Solution: Update to the latest NVM image.%n"}},
        {0xE0040117, {"PROBLEM: Link management engine failed to initialize.%n",
                      "Possible Solution: Update to the latest NVM image.%n"}},
        {0xE0040118, {"PROBLEM: The module's power requirements exceed the device's power supply. Cannot start link.%n"}},
        {0xE0040119, {"PROBLEM: The installed module is incompatible with the device's NVM image. Cannot start link.%n"}},
        {0xE0040501, {"PROBLEM: The flash chip cannot be accessed.%n",
                      "Possible Solution: If issue persists, call customer support.%n"}},
        {0xE0040502, {"PROBLEM: NVM authentification failed.%n",
                      "Possible Solution: Update to the latest NVM image.%n"}},
        {0xE0040503, {"PROBLEM: Option ROM authentification failed.%n",
                      "Possible Solution: Update to the latest NVM image.%n"}},
        {0xE0040504, {"PROBLEM: pipeline package failed.%n",
                      "Possible Solution: Update to latest base driver and pipeline package.%n"}},
        {0xE0040505, {"PROBLEM: NVM image is incompatible.%n",
                      "Possible Solution: Update to the latest NVM image.%n"}},
        {0xE0040506, {"PROBLEM: Option ROM is incompatible.%n",
                      "Possible Solution: Update to the latest NVM image.%n"}},
        {0xE0040509, {"PROBLEM: Supplied MIB file is invalid.  DCB reverted to default configuration.%n",
                      "Possible Solution: Disable FW-LLDP and check DCBx system configuration.%n"}},
        {0x30000000, {"Info"}},
        {0x30000001, {"Start"}},
        {0x30000002, {"Stop"}},
        {0x50000001, {"Critical"}},
        {0x50000004, {"Information"}},
        {0xB0000014, {"Interrupt Throttle Rate"}},
        {0xB000001E, {"Rx NBLs Indicated"}},
        {0xB000001F, {"NumRxDescriptors"}},
        {0xB0000020, {"NumRxQueues"}},
        {0xB0000028, {"Aborting NBL send"}},
        {0xB0000029, {"NumTxDescriptors"}},
        {0xB000002A, {"NumTxQueues"}},
        {0xB000002B, {"Packet Transmit"}},
        {0xB000002C, {"Packet Transmit Complete"}},
        {0xB0000050, {"Detected HW hang, returning TRUE from MiniportCheckForHangEx"}},
        {0xB0000064, {"ETW Initialized"}},
        {0xB0000065, {"ETW Uninitialized"}},
    };
    return table;
}

std::string Expected(const Golden& g) {
    std::string text = IsEventLogMessage(g.id) ? "%2%n\r\n" : "";
    for (const std::string& line : g.lines) {
        text += line + "\r\n";
    }
    return text;
}

TEST(MessageCatalogue, EveryMessageHasItsTextLetterByLetter) {
    std::map<std::uint32_t, const KorvuMessageEntry*> table;
    for (unsigned i = 0; i < KorvuMessageCount; ++i) {
        const KorvuMessageEntry& e = KorvuMessageTable[i];
        ASSERT_NE(e.text, nullptr);
        EXPECT_EQ(std::strlen(e.text), e.length) << std::hex << e.id;
        EXPECT_TRUE(table.emplace(e.id, &e).second) << "duplicate id 0x" << std::hex << e.id;
        if (i > 0) {
            EXPECT_LT(KorvuMessageTable[i - 1].id, e.id) << "the table must be ordered by id";
        }
    }
    for (const Golden& g : GoldenTable()) {
        const auto it = table.find(g.id);
        if (it == table.end()) {
            ADD_FAILURE() << "missing message 0x" << std::hex << g.id;
            continue;
        }
        EXPECT_EQ(std::string(it->second->text, it->second->length), Expected(g)) << "message 0x" << std::hex << g.id;
        table.erase(it);
    }
    for (const auto& [id, entry] : table) {
        ADD_FAILURE() << "message 0x" << std::hex << id << " (" << entry->name << ") is not one of the catalogue's";
    }
}

// The headers' symbolic names and the table's names and ids agree, in every
// severity of the catalogue and for the manifest's strings.
TEST(MessageCatalogue, HeaderNamesTheIdsOfTheTable) {
#define KORVU_NAMED(symbol) {static_cast<std::uint32_t>(symbol), #symbol}
    const struct {
        std::uint32_t id;
        const char* name;
    } named[] = {
        KORVU_NAMED(EVENT_LINK_UP_10GBPS_FULL), KORVU_NAMED(EVENT_LINK_DOWN),
        KORVU_NAMED(EVENT_FW_RECOVERY_MODE),    KORVU_NAMED(EVENT_HEALTH_MIB_INVALID),
        KORVU_NAMED(ETW_STRING_OPCODE_INFO),    KORVU_NAMED(ETW_STRING_LEVEL_CRITICAL),
        KORVU_NAMED(ETW_STRING_HW_HANG_DETECTED),
    };
#undef KORVU_NAMED
    static_assert(static_cast<std::uint32_t>(EVENT_FW_RECOVERY_MODE) == 0xE004004Fu);
    static_assert(static_cast<std::uint32_t>(ETW_STRING_LEVEL_CRITICAL) == 0x50000001u);
    static_assert(static_cast<std::uint32_t>(ETW_STRING_OPCODE_INFO) == 0x30000000u);
    for (const auto& n : named) {
        const KorvuMessageEntry* found = nullptr;
        for (unsigned i = 0; i < KorvuMessageCount; ++i) {
            if (KorvuMessageTable[i].id == n.id) {
                found = &KorvuMessageTable[i];
            }
        }
        ASSERT_NE(found, nullptr) << n.name;
        EXPECT_STREQ(found->name, n.name);
    }
    EXPECT_EQ(KORVU_MESSAGE_LANGUAGE, 0x409);
}

}  // namespace
