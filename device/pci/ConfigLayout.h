// Where things are in the configuration space of a Korvu physical function:
// the standard type-0 header, the capability list (power management first,
// then MSI-X, then PCI Express) and the extended capabilities (device serial
// number, then SR-IOV at 0x160, so that the first VF BAR sits at 0x184).
#pragma once

#include <cstdint>

namespace device::pci {

constexpr std::uint32_t kConfigSpaceSize = 4096;

// ---- type-0 header
constexpr std::uint16_t kVendorId = 0x00;
constexpr std::uint16_t kDeviceId = 0x02;
constexpr std::uint16_t kCommand = 0x04;
constexpr std::uint16_t kStatus = 0x06;
constexpr std::uint16_t kRevisionId = 0x08;
constexpr std::uint16_t kClassCode = 0x09;  // 3 bytes: programming interface, subclass, base class
constexpr std::uint16_t kCacheLineSize = 0x0C;
constexpr std::uint16_t kHeaderType = 0x0E;
constexpr std::uint16_t kBar0 = 0x10;  // BAR i at kBar0 + 4 * i
constexpr std::uint16_t kSubsystemVendorId = 0x2C;
constexpr std::uint16_t kSubsystemId = 0x2E;
constexpr std::uint16_t kExpansionRom = 0x30;
constexpr std::uint16_t kCapabilityPointer = 0x34;
constexpr std::uint16_t kInterruptLine = 0x3C;
constexpr std::uint16_t kInterruptPin = 0x3D;

constexpr std::uint16_t kCommandIoSpace = 1u << 0;
constexpr std::uint16_t kCommandMemorySpace = 1u << 1;
constexpr std::uint16_t kCommandBusMaster = 1u << 2;
constexpr std::uint16_t kCommandParityResponse = 1u << 6;
constexpr std::uint16_t kCommandSerr = 1u << 8;
constexpr std::uint16_t kCommandInterruptDisable = 1u << 10;

constexpr std::uint16_t kStatusCapabilityList = 1u << 4;
constexpr std::uint16_t kStatusErrorBits = 0xF900;  // write-1-to-clear error flags

constexpr std::uint32_t kEthernetClassCode = 0x020000;
constexpr std::uint8_t kHeaderTypeMultiFunction = 0x80;

constexpr std::uint32_t kBarMemory64 = 0x4;       // bits 2:1 = 10b
constexpr std::uint32_t kBarPrefetchable = 0x8;
constexpr std::uint32_t kBarFlagsMask = 0xF;

// The BARs this controller implements (64-bit, each using two dwords).
constexpr unsigned kRegisterBar = 0;
constexpr unsigned kMsixBar = 3;

// ---- capability ids
constexpr std::uint8_t kCapIdPowerManagement = 0x01;
constexpr std::uint8_t kCapIdPciExpress = 0x10;
constexpr std::uint8_t kCapIdMsix = 0x11;
constexpr std::uint16_t kExtCapIdSerialNumber = 0x0003;
constexpr std::uint16_t kExtCapIdSriov = 0x0010;

// ---- capability placement
constexpr std::uint16_t kPmCap = 0x40;
constexpr std::uint16_t kMsixCap = 0x70;
constexpr std::uint16_t kPcieCap = 0xA0;
constexpr std::uint16_t kSerialNumberCap = 0x100;
constexpr std::uint16_t kSriovCap = 0x160;

// ---- power management (offsets from kPmCap)
constexpr std::uint16_t kPmCapabilities = 0x02;  // PMC
constexpr std::uint16_t kPmControlStatus = 0x04; // PMCSR
constexpr std::uint16_t kPmcVersionMask = 0x0007;
constexpr std::uint16_t kPmcD1Support = 1u << 9;
constexpr std::uint16_t kPmcD2Support = 1u << 10;
constexpr unsigned kPmcPmeSupportShift = 11;  // bits 15:11, one bit per D0, D1, D2, D3hot, D3cold
constexpr std::uint16_t kPmcPmeFromD3Hot = 1u << 14;
constexpr std::uint16_t kPmcPmeFromD3Cold = 1u << 15;
constexpr std::uint16_t kPmcsrPowerStateMask = 0x0003;
constexpr std::uint16_t kPmcsrNoSoftReset = 1u << 3;
constexpr std::uint16_t kPmcsrPmeEnable = 1u << 8;
constexpr std::uint16_t kPmcsrPmeStatus = 1u << 15;

enum class PowerState : std::uint8_t { D0 = 0, D1 = 1, D2 = 2, D3Hot = 3 };

// ---- MSI-X (offsets from kMsixCap)
constexpr std::uint16_t kMsixControl = 0x02;
constexpr std::uint16_t kMsixTable = 0x04;  // BIR in bits 2:0, offset in 31:3
constexpr std::uint16_t kMsixPba = 0x08;
constexpr std::uint16_t kMsixTableSizeMask = 0x07FF;  // table size - 1
constexpr std::uint16_t kMsixFunctionMask = 1u << 14;
constexpr std::uint16_t kMsixEnable = 1u << 15;
constexpr std::uint32_t kMsixEntrySize = 16;  // address low, address high, data, vector control
constexpr std::uint32_t kMsixVectorMasked = 1u << 0;
constexpr std::uint16_t kMsixMaxVectors = 2048;

// ---- PCI Express (offsets from kPcieCap)
constexpr std::uint16_t kPcieCapabilities = 0x02;
constexpr std::uint16_t kPcieDeviceCapabilities = 0x04;
constexpr std::uint16_t kPcieDeviceControl = 0x08;
constexpr std::uint16_t kPcieDeviceStatus = 0x0A;
constexpr std::uint16_t kPcieLinkCapabilities = 0x0C;
constexpr std::uint16_t kPcieLinkControl = 0x10;
constexpr std::uint16_t kPcieLinkStatus = 0x12;
constexpr std::uint16_t kPcieDeviceCapabilities2 = 0x24;
constexpr std::uint16_t kPcieDeviceControl2 = 0x28;
constexpr std::uint16_t kPcieLinkCapabilities2 = 0x2C;
constexpr std::uint16_t kPcieLinkControl2 = 0x30;
constexpr std::uint16_t kPcieLinkStatus2 = 0x32;
constexpr std::uint16_t kPcieCapSize = 0x3C;
constexpr std::uint16_t kPcieDeviceStatusErrors = 0x000F;  // write-1-to-clear
constexpr std::uint16_t kPcieDeviceStatusTransactionsPending = 1u << 5;
constexpr unsigned kPcieLinkWidthShift = 4;  // bits 9:4 of link capabilities and link status
constexpr std::uint32_t kPcieLinkSpeedMask = 0xF;
constexpr std::uint32_t kPcieLinkWidthMask = 0x3F0;

// ---- device serial number (offsets from kSerialNumberCap)
constexpr std::uint16_t kSerialNumberLow = 0x04;
constexpr std::uint16_t kSerialNumberHigh = 0x08;

// ---- SR-IOV (offsets from kSriovCap)
constexpr std::uint16_t kSriovCapabilities = 0x04;
constexpr std::uint16_t kSriovControl = 0x08;
constexpr std::uint16_t kSriovStatus = 0x0A;
constexpr std::uint16_t kSriovInitialVfs = 0x0C;
constexpr std::uint16_t kSriovTotalVfs = 0x0E;
constexpr std::uint16_t kSriovNumVfs = 0x10;
constexpr std::uint16_t kSriovFunctionDependency = 0x12;
constexpr std::uint16_t kSriovFirstVfOffset = 0x14;
constexpr std::uint16_t kSriovVfStride = 0x16;
constexpr std::uint16_t kSriovVfDeviceId = 0x1A;
constexpr std::uint16_t kSriovSupportedPageSizes = 0x1C;
constexpr std::uint16_t kSriovSystemPageSize = 0x20;
constexpr std::uint16_t kSriovVfBar0 = 0x24;  // VF BAR i at kSriovVfBar0 + 4 * i
constexpr std::uint16_t kSriovMigrationState = 0x3C;
constexpr std::uint16_t kSriovCapSize = 0x40;
constexpr std::uint16_t kSriovVfEnable = 1u << 0;
constexpr std::uint16_t kSriovVfMemorySpace = 1u << 3;
constexpr std::uint16_t kSriovAriCapableHierarchy = 1u << 4;
// 4 KB, 8 KB, 64 KB, 256 KB, 1 MB, 4 MB (bit n: a page of 2^(n+12) bytes).
constexpr std::uint32_t kSriovPageSizes = 0x00000553;

constexpr unsigned kVfMsixBar = 3;  // the VF BAR that holds the VFs' MSI-X tables

}  // namespace device::pci
