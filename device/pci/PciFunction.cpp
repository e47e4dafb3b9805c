#include "device/pci/PciFunction.h"

#include <cstdio>
#include <cstring>

#include "device/Device.h"
#include "device/faults/DeviceFaults.h"
#include "device/pci/BusAddressAllocator.h"
#include "device/registers/DwordAccess.h"

namespace device {

using namespace pci;

namespace {

// The pending bits follow the table at the next 4 KB boundary.
std::uint32_t PbaOffsetFor(std::uint16_t vectors) {
    std::uint32_t tableBytes = std::uint32_t(vectors) * kMsixEntrySize;
    return (tableBytes + 0xFFF) & ~0xFFFu;
}

std::uint64_t Max(std::uint64_t a, std::uint64_t b) { return a > b ? a : b; }

}  // namespace

// ---------------------------------------------------------------- construction

PciFunction::PciFunction(Device& device, std::uint8_t number)
    : m_device(device),
      m_machine(device.Machine()),
      m_number(number),
      m_configSite(faults::ConfigReadOf(device.Options().bus, device.Options().slot, number)),
      m_registers(device.Options().bar0Size),
      m_msix(device.Options().msixVectors, 0, PbaOffsetFor(device.Options().msixVectors), device.Options().bar3Size,
             [&machine = device.Machine()](const sim::MsiMessage& m) {
                 machine.State<sim::InterruptController>().Deliver(m);
             }),
      m_dma(device.Machine(), *this) {
    BuildHeader();
    BuildPowerManagement();
    BuildMsix();
    BuildPciExpress();
    BuildExtended();

    m_windows.push_back(BarWindow{kRegisterBar, BarSize(kRegisterBar), std::make_unique<Window>(*this, m_registers)});
    m_windows.push_back(BarWindow{kMsixBar, BarSize(kMsixBar), std::make_unique<Window>(*this, m_msix)});
    UpdateWindows();
    UpdateMsixState();
}

PciFunction::~PciFunction() {
    auto& map = m_machine.State<sim::MmioMap>();
    for (BarWindow& w : m_windows)
        if (w.registeredAt) map.Unregister(w.registeredAt);
}

void PciFunction::DefineBar64(std::uint16_t offset, std::uint64_t size, std::uint32_t flags, std::uint64_t address) {
    std::uint32_t lowMask = static_cast<std::uint32_t>(~(size - 1)) & ~kBarFlagsMask;
    std::uint32_t highMask = static_cast<std::uint32_t>(~(size - 1) >> 32);
    m_config.Define(offset, 4, (static_cast<std::uint32_t>(address) & lowMask) | flags | kBarMemory64, lowMask);
    m_config.Define(static_cast<std::uint16_t>(offset + 4), 4, static_cast<std::uint32_t>(address >> 32), highMask);
}

void PciFunction::BuildHeader() {
    const DeviceOptions& o = m_device.Options();
    const DeviceIdentity& id = m_device.Shared().identity;
    ConfigSpace& c = m_config;
    c.Define(kVendorId, 2, id.vendorId);
    c.Define(kDeviceId, 2, id.deviceId);
    constexpr std::uint32_t commandBits =
        kCommandMemorySpace | kCommandBusMaster | kCommandParityResponse | kCommandSerr | kCommandInterruptDisable;
    c.Define(kCommand, 2, o.command & commandBits, commandBits);
    c.Define(kStatus, 2, kStatusCapabilityList, 0, kStatusErrorBits);
    c.Define(kRevisionId, 4, id.revisionId | (kEthernetClassCode << 8));
    c.Define(kCacheLineSize, 1, 0, 0xFF);
    c.Define(kHeaderType, 1, o.functions > 1 ? kHeaderTypeMultiFunction : 0);

    auto& bus = BusAddressAllocator::Of(m_machine);
    DefineBar64(kBar0 + 4 * kRegisterBar, o.bar0Size, kBarPrefetchable, bus.Allocate(o.bar0Size));
    DefineBar64(kBar0 + 4 * kMsixBar, o.bar3Size, 0, bus.Allocate(o.bar3Size));
    // BAR 2 and BAR 5 are not implemented: they read 0 and keep nothing.

    c.Define(kSubsystemVendorId, 2, id.subsystemVendorId);
    c.Define(kSubsystemId, 2, id.subsystemId);
    c.Define(kCapabilityPointer, 1, kPmCap);
    c.Define(kInterruptLine, 1, 0xFF, 0xFF);
    c.Define(kInterruptPin, 1, 0);  // message interrupts only

    auto decodeChanged = [this](std::uint32_t, std::uint32_t) {
        UpdateWindows();
        UpdateMsixState();
    };
    c.OnWrite(kCommand, {}, decodeChanged);
    for (unsigned dword : {0u, 1u, 3u, 4u}) c.OnWrite(static_cast<std::uint16_t>(kBar0 + 4 * dword), {}, decodeChanged);
}

void PciFunction::BuildPowerManagement() {
    const std::uint16_t pmc = m_device.Options().pmc;
    bool pme = (pmc >> kPmcPmeSupportShift) != 0;
    m_config.Define(kPmCap, 1, kCapIdPowerManagement);
    m_config.Define(kPmCap + 1, 1, kMsixCap);
    m_config.Define(kPmCap + kPmCapabilities, 2, pmc);
    // PMCSR: power state; PME enable and the write-1-to-clear PME status
    // exist only when PME is supported from some state.
    m_config.Define(kPmCap + kPmControlStatus, 2, kPmcsrNoSoftReset,
                    kPmcsrPowerStateMask | (pme ? kPmcsrPmeEnable : 0), pme ? kPmcsrPmeStatus : 0);
    m_config.OnWrite(
        kPmCap + kPmControlStatus,
        [pmc](std::uint32_t oldValue, std::uint32_t proposed) {
            // A write of an unsupported state completes but changes nothing.
            std::uint32_t state = proposed & kPmcsrPowerStateMask;
            bool supported = state == 0 || state == 3 || (state == 1 && (pmc & kPmcD1Support)) ||
                             (state == 2 && (pmc & kPmcD2Support));
            if (!supported) proposed = (proposed & ~kPmcsrPowerStateMask) | (oldValue & kPmcsrPowerStateMask);
            return proposed;
        },
        [this](std::uint32_t, std::uint32_t) { UpdateMsixState(); });
}

void PciFunction::BuildMsix() {
    const std::uint16_t vectors = m_device.Options().msixVectors;
    m_config.Define(kMsixCap, 1, kCapIdMsix);
    m_config.Define(kMsixCap + 1, 1, kPcieCap);
    m_config.Define(kMsixCap + kMsixControl, 2, (vectors - 1u) & kMsixTableSizeMask, kMsixEnable | kMsixFunctionMask);
    m_config.Define(kMsixCap + kMsixTable, 4, 0 | kMsixBar);
    m_config.Define(kMsixCap + kMsixPba, 4, PbaOffsetFor(vectors) | kMsixBar);
    m_config.OnWrite(kMsixCap, {}, [this](std::uint32_t, std::uint32_t) { UpdateMsixState(); });
}

void PciFunction::BuildPciExpress() {
    const DeviceOptions& o = m_device.Options();
    const std::uint16_t p = kPcieCap;
    m_config.Define(p, 1, kCapIdPciExpress);
    m_config.Define(p + 1, 1, 0);  // end of the list
    m_config.Define(p + kPcieCapabilities, 2, 0x0002);  // version 2, endpoint
    // 512-byte payloads, extended tags, unlimited L0s/L1 latency, role-based error reporting.
    m_config.Define(p + kPcieDeviceCapabilities, 4, 0x0002 | (1u << 5) | (7u << 6) | (7u << 9) | (1u << 15));
    // Relaxed ordering, no snoop, 512-byte read requests; everything but
    // phantom functions and function-level reset may be set.
    m_config.Define(p + kPcieDeviceControl, 2, 0x2810, 0x7DFF);
    m_config.Define(p + kPcieDeviceStatus, 2, 0, 0, kPcieDeviceStatusErrors);
    // ASPM L1 supported, ASPM optionality compliance.
    m_config.Define(p + kPcieLinkCapabilities, 4,
                    o.maxLinkSpeed | (std::uint32_t(o.maxLinkWidth) << kPcieLinkWidthShift) | (2u << 10) | (1u << 22));
    m_config.Define(p + kPcieLinkControl, 2, 0, 0x01CB);
    m_config.Define(p + kPcieLinkStatus, 2,
                    o.linkSpeed | (std::uint32_t(o.linkWidth) << kPcieLinkWidthShift) | (1u << 12));
    m_config.Define(p + kPcieDeviceCapabilities2, 4, 0x1F);  // completion time-out ranges A-D, disable
    m_config.Define(p + kPcieDeviceControl2, 2, 0, 0x1F);
    m_config.Define(p + kPcieLinkCapabilities2, 4, ((1u << (o.maxLinkSpeed + 1)) - 2));  // supported speeds
    m_config.Define(p + kPcieLinkControl2, 2, o.maxLinkSpeed, 0xF);
    m_config.Define(p + kPcieLinkStatus2, 2, 0);
}

void PciFunction::BuildExtended() {
    const DeviceOptions& o = m_device.Options();
    const bool sriov = o.maxVfs > 0;
    auto header = [](std::uint16_t id, std::uint16_t next) { return id | (1u << 16) | (std::uint32_t(next) << 20); };

    m_config.Define(kSerialNumberCap, 4, header(kExtCapIdSerialNumber, sriov ? kSriovCap : 0));
    m_config.Define(kSerialNumberCap + kSerialNumberLow, 4, static_cast<std::uint32_t>(o.serialNumber));
    m_config.Define(kSerialNumberCap + kSerialNumberHigh, 4, static_cast<std::uint32_t>(o.serialNumber >> 32));
    if (!sriov) return;

    const std::uint16_t s = kSriovCap;
    m_config.Define(s, 4, header(kExtCapIdSriov, 0));
    m_config.Define(s + kSriovCapabilities, 4, 0);  // no VF migration
    // ARI Capable Hierarchy belongs to the lowest-numbered function only.
    std::uint32_t control = kSriovVfEnable | kSriovVfMemorySpace | (m_number == 0 ? kSriovAriCapableHierarchy : 0);
    m_config.Define(s + kSriovControl, 2, 0, control);
    m_config.Define(s + kSriovStatus, 2, 0);
    m_config.Define(s + kSriovInitialVfs, 2, o.maxVfs);
    m_config.Define(s + kSriovTotalVfs, 2, o.maxVfs);
    m_config.Define(s + kSriovNumVfs, 2, 0, 0xFFFF);
    m_config.Define(s + kSriovFunctionDependency, 1, m_number);
    // VFs of function f take routing ids from the next bus on, after those
    // of the functions before it, one apart.
    std::uint32_t firstVf = ((std::uint32_t(o.bus) + 1) << 8) + std::uint32_t(m_number) * o.maxVfs;
    m_config.Define(s + kSriovFirstVfOffset, 2, firstVf - RoutingId());
    m_config.Define(s + kSriovVfStride, 2, 1);
    m_config.Define(s + kSriovVfDeviceId, 2, ids::kVfDevice);
    m_config.Define(s + kSriovSupportedPageSizes, 4, kSriovPageSizes);
    m_config.Define(s + kSriovSystemPageSize, 4, 1, kSriovPageSizes);  // 4 KB

    auto& bus = BusAddressAllocator::Of(m_machine);
    DefineBar64(s + kSriovVfBar0, o.vfBar0Size, kBarPrefetchable, bus.Allocate(std::uint64_t(o.vfBar0Size) * o.maxVfs));
    DefineBar64(s + kSriovVfBar0 + 4 * kVfMsixBar, o.vfBar3Size, 0, bus.Allocate(std::uint64_t(o.vfBar3Size) * o.maxVfs));
    m_config.Define(s + kSriovMigrationState, 4, 0);

    auto keepWhileEnabled = [this](std::uint32_t mask) {
        return [this, mask](std::uint32_t oldValue, std::uint32_t proposed) {
            return VfEnabled() ? (proposed & ~mask) | (oldValue & mask) : proposed;
        };
    };
    m_config.OnWrite(s + kSriovControl, {}, [this](std::uint32_t oldValue, std::uint32_t newValue) {
        if ((oldValue ^ newValue) & kSriovVfEnable)
            for (auto& l : m_vfEnableListeners) l((newValue & kSriovVfEnable) != 0, NumVfs());
    });
    // NumVFs and the system page size are settled before VF Enable and keep
    // their values while it is set.
    m_config.OnWrite(s + kSriovNumVfs, keepWhileEnabled(0xFFFF));
    m_config.OnWrite(s + kSriovSystemPageSize, keepWhileEnabled(0xFFFFFFFFu),
                     [this](std::uint32_t, std::uint32_t) { SetVfBarMasks(); });
}

// A VF BAR is aligned to, and at least as large as, the system page size.
void PciFunction::SetVfBarMasks() {
    for (unsigned vfBar : {0u, kVfMsixBar}) {
        std::uint64_t size = VfBarSize(vfBar);
        auto offset = static_cast<std::uint16_t>(kSriovCap + kSriovVfBar0 + 4 * vfBar);
        m_config.SetWritable(offset, 4, static_cast<std::uint32_t>(~(size - 1)) & ~kBarFlagsMask);
        m_config.SetWritable(static_cast<std::uint16_t>(offset + 4), 4, static_cast<std::uint32_t>(~(size - 1) >> 32));
    }
}

// ---------------------------------------------------------------- identity

std::uint8_t PciFunction::Bus() const { return m_device.Options().bus; }
std::uint8_t PciFunction::Slot() const { return m_device.Options().slot; }

std::uint16_t PciFunction::RoutingId() const {
    return static_cast<std::uint16_t>((Bus() << 8) | (Slot() << 3) | m_number);
}

std::string PciFunction::Location() const {
    char text[16];
    std::snprintf(text, sizeof text, "%02x:%02x.%x", Bus(), Slot(), m_number);
    return text;
}

// ---------------------------------------------------------------- configuration access

std::size_t PciFunction::ReadConfig(std::uint32_t offset, void* buffer, std::size_t length) {
    if (offset >= kConfigSpaceSize) return 0;
    std::size_t available = length < kConfigSpaceSize - offset ? length : kConfigSpaceSize - offset;
    if (Gone()) {
        std::memset(buffer, 0xFF, available);
        return available;
    }
    auto& faults = DeviceFaults::Of(m_machine);
    bool anyShort = faults.Check(faults::kConfigRead).has_value();
    bool ownShort = faults.Check(m_configSite).has_value();
    if (anyShort || ownShort) available /= 2;  // the bus delivers only the first half
    return m_config.Read(offset, buffer, available);
}

std::size_t PciFunction::WriteConfig(std::uint32_t offset, const void* buffer, std::size_t length) {
    if (Gone()) return 0;
    return m_config.Write(offset, buffer, length);
}

std::uint8_t PciFunction::ReadConfig8(std::uint32_t offset) {
    std::uint8_t v = 0;
    ReadConfig(offset, &v, 1);
    return v;
}

std::uint16_t PciFunction::ReadConfig16(std::uint32_t offset) {
    std::uint8_t b[2] = {};
    ReadConfig(offset, b, 2);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint32_t PciFunction::ReadConfig32(std::uint32_t offset) {
    std::uint8_t b[4] = {};
    ReadConfig(offset, b, 4);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t(b[3]) << 24);
}

void PciFunction::WriteConfig16(std::uint32_t offset, std::uint16_t value) {
    std::uint8_t b[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    WriteConfig(offset, b, 2);
}

void PciFunction::WriteConfig32(std::uint32_t offset, std::uint32_t value) {
    std::uint8_t b[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                         static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    WriteConfig(offset, b, 4);
}

// ---------------------------------------------------------------- BARs and decoding

std::uint64_t PciFunction::BarAddress(unsigned bar) const {
    if (bar != kRegisterBar && bar != kMsixBar) return 0;
    auto offset = static_cast<std::uint16_t>(kBar0 + 4 * bar);
    return (m_config.Get32(offset) & ~kBarFlagsMask) | (std::uint64_t(m_config.Get32(offset + 4)) << 32);
}

std::uint64_t PciFunction::BarSize(unsigned bar) const {
    if (bar == kRegisterBar) return m_device.Options().bar0Size;
    if (bar == kMsixBar) return m_device.Options().bar3Size;
    return 0;
}

std::uint64_t PciFunction::VfBarAddress(unsigned vfBar) const {
    if (TotalVfs() == 0 || (vfBar != 0 && vfBar != kVfMsixBar)) return 0;
    auto offset = static_cast<std::uint16_t>(kSriovCap + kSriovVfBar0 + 4 * vfBar);
    return (m_config.Get32(offset) & ~kBarFlagsMask) | (std::uint64_t(m_config.Get32(offset + 4)) << 32);
}

std::uint64_t PciFunction::VfBarSize(unsigned vfBar) const {
    if (TotalVfs() == 0 || (vfBar != 0 && vfBar != kVfMsixBar)) return 0;
    std::uint32_t pageBits = m_config.Get32(kSriovCap + kSriovSystemPageSize);
    std::uint64_t page = 0x1000;
    for (unsigned b = 0; b < 32; ++b)
        if (pageBits & (1u << b)) {
            page = 0x1000ull << b;
            break;
        }
    return Max(vfBar == 0 ? m_device.Options().vfBar0Size : m_device.Options().vfBar3Size, page);
}

bool PciFunction::Gone() const { return m_device.Removed(); }
bool PciFunction::MemorySpaceEnabled() const { return m_config.Get16(kCommand) & kCommandMemorySpace; }
bool PciFunction::BusMasterEnabled() const { return m_config.Get16(kCommand) & kCommandBusMaster; }

PowerState PciFunction::Power() const {
    return static_cast<PowerState>(m_config.Get16(kPmCap + kPmControlStatus) & kPmcsrPowerStateMask);
}

bool PciFunction::Decoding() const { return !Gone() && MemorySpaceEnabled() && Power() == PowerState::D0; }

bool PciFunction::VfEnabled() const {
    return TotalVfs() && (m_config.Get16(kSriovCap + kSriovControl) & kSriovVfEnable);
}

std::uint16_t PciFunction::NumVfs() const { return TotalVfs() ? m_config.Get16(kSriovCap + kSriovNumVfs) : 0; }
std::uint16_t PciFunction::TotalVfs() const { return m_device.Options().maxVfs; }

// The window of a BAR follows the BAR's address while memory space is
// enabled (sizing a BAR is done with it disabled).
void PciFunction::UpdateWindows() {
    if (!MemorySpaceEnabled()) return;
    auto& map = m_machine.State<sim::MmioMap>();
    for (BarWindow& w : m_windows) {
        std::uint64_t at = BarAddress(w.bar);
        if (at == w.registeredAt || at == 0) continue;
        if (w.registeredAt) map.Unregister(w.registeredAt);
        map.Register(at, w.size, w.region.get());
        w.registeredAt = at;
    }
}

void PciFunction::UpdateMsixState() {
    std::uint16_t control = m_config.Get16(kMsixCap + kMsixControl);
    m_msix.SetFunctionMask(control & kMsixFunctionMask);
    m_msix.SetCanSend(BusMasterEnabled() && Power() == PowerState::D0);
    m_msix.SetEnabled(control & kMsixEnable);
}

std::uint64_t PciFunction::Window::MmioRead(std::uint64_t offset, unsigned size) {
    if (m_function.Gone()) return registers::AllOnes(size);
    if (!m_function.Decoding()) {
        m_function.m_refused.push_back(registers::MakeAccess(false, offset, size, registers::AllOnes(size)));
        return registers::AllOnes(size);
    }
    return m_target.MmioRead(offset, size);
}

void PciFunction::Window::MmioWrite(std::uint64_t offset, unsigned size, std::uint64_t value) {
    if (m_function.Gone()) return;
    if (!m_function.Decoding()) {
        m_function.m_refused.push_back(registers::MakeAccess(true, offset, size, value));
        return;
    }
    m_target.MmioWrite(offset, size, value);
}

// ---------------------------------------------------------------- wake, reset, removal

bool PciFunction::SignalPme() {
    if (Gone()) return false;
    std::uint16_t pmc = m_config.Get16(kPmCap + kPmCapabilities);
    unsigned state = static_cast<unsigned>(Power());
    if (!((pmc >> (kPmcPmeSupportShift + state)) & 1)) return false;
    std::uint16_t pmcsr = m_config.Get16(kPmCap + kPmControlStatus);
    m_config.Set(kPmCap + kPmControlStatus, 2, pmcsr | kPmcsrPmeStatus);
    return pmcsr & kPmcsrPmeEnable;
}

void PciFunction::Reset() {
    ++m_resetGeneration;
    m_registers.Reset();
    for (auto& l : m_resetListeners) l();
}

void PciFunction::MarkGone() { m_msix.SetGone(); }

}  // namespace device
