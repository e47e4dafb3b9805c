/*
 * Builds a simulated controller from checked options, and takes it through capture, reset,
 * surprise removal and teardown. Each PCI function gets its own register blocks, receive and
 * transmit engines and network port, held in parallel vectors under the function's index. The
 * blocks and engines keep to a build order, since later ones are handed references to earlier
 * ones, and the destructor drops the engines first. All functions share one state, whose removed
 * flag the event queue consults through a callback.
 */
#include "device/Device.h"

#include <stdexcept>
#include <string>

#include "device/pci/ConfigLayout.h"

namespace device {

namespace {

// Clearing the lowest set bit leaves zero only for a power of two: 0x1000 & 0xFFF is 0, but 0x1800
// & 0x17FF is 0x1000. Zero would pass that test too, so it is ruled out first.
bool PowerOfTwo(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The first failed check throws, with the device's name in front of the message, so later checks
// may rely on earlier ones. The VF checks apply only when maxVfs is not zero; without VFs their
// BAR sizes may hold anything.
void Validate(const DeviceOptions& o) {
    auto fail = [&](const char* what) { throw std::invalid_argument(o.name + ": " + what); };
    if (o.functions < 1 || o.functions > 8) fail("functions must be 1 to 8");
    if (o.slot > 31) fail("slot must be 0 to 31");
    if (!PowerOfTwo(o.bar0Size) || o.bar0Size < 0x1000) fail("BAR 0 size must be a power of two of at least 4 KB");
    if (!PowerOfTwo(o.bar3Size) || o.bar3Size < 0x1000) fail("BAR 3 size must be a power of two of at least 4 KB");
    if (o.msixVectors < 1 || o.msixVectors > pci::kMsixMaxVectors) fail("MSI-X vectors must be 1 to 2048");
    if (o.maxVfs > 256) fail("at most 256 VFs per function");
    if (o.maxVfs && (!PowerOfTwo(o.vfBar0Size) || !PowerOfTwo(o.vfBar3Size) || o.vfBar0Size < 0x1000 ||
                     o.vfBar3Size < 0x1000))
        fail("VF BAR sizes must be powers of two of at least 4 KB");
    // Bus numbers are 8 bits wide, so no bus follows 0xFF.
    if (o.maxVfs && o.bus == 0xFF) fail("VFs need the bus numbers after the device's bus");
    if (o.maxLinkSpeed < 1 || o.maxLinkSpeed > 4 || o.linkSpeed > o.maxLinkSpeed || o.linkSpeed < 1)
        fail("link speed codes must be 1 to 4, current not above maximum");
    // Only the range is checked, so a width of 3 lanes passes as long as the maximum is at least
    // 3.
    if (o.maxLinkWidth < 1 || o.maxLinkWidth > 32 || o.linkWidth > o.maxLinkWidth || o.linkWidth < 1)
        fail("link widths must be 1 to 32 lanes, current not above maximum");
    if (o.profile.ports < 1 || o.profile.ports > 8) fail("a profile has 1 to 8 ports");
    if (o.profile.timeReference > 5) fail("a profile's time reference is 0 to 5");
}

}  // namespace

// The events take their name from m_options because the parameter has been moved from by then;
// this relies on m_options being declared before m_events. Validation runs before any function is
// built, so bad options throw with the vectors still empty.
Device::Device(sim::Machine& machine, DeviceOptions options)
    : m_machine(machine),
      m_options(std::move(options)),
      m_events(machine, m_options.name, [this] { return m_shared.removed; }) {
    Validate(m_options);
    m_shared.name = m_options.name;
    m_shared.identity = DeviceIdentity{ids::kVendorId,         m_options.deviceId,   m_options.subsystemVendorId,
                                       m_options.subsystemId, m_options.revisionId, m_options.serialNumber};
    for (std::uint8_t f = 0; f < m_options.functions; ++f) {
        // The function comes first because everything below is built on it. The VF registers and
        // both engines also need the interrupt block, and the receive engine needs the receive
        // queue block.
        m_functions.push_back(std::make_unique<PciFunction>(*this, f));
        m_interrupts.push_back(std::make_unique<registers::InterruptRegisters>(*m_functions.back(), m_events));
        m_wake.push_back(std::make_unique<registers::WakeRegisters>(*m_functions.back()));
        m_rxQueues.push_back(std::make_unique<registers::RxQueueRegisters>(*m_functions.back(), m_events));
        m_vsis.push_back(std::make_unique<registers::VsiRegisters>(*m_functions.back(), m_events));
        m_vfs.push_back(std::make_unique<registers::VfRegisters>(*m_functions.back(), *m_interrupts.back(), m_events));
        m_statistics.push_back(std::make_unique<registers::StatisticsRegisters>(*m_functions.back()));
        m_rxEngines.push_back(std::make_unique<lan::ReceiveEngine>(machine, *m_functions.back(), *m_rxQueues.back(),
                                                                   *m_interrupts.back()));
        m_txEngines.push_back(
            std::make_unique<lan::TransmitEngine>(machine, *m_functions.back(), *m_interrupts.back()));
        // Needs both engines of this function to be in their vectors already, as it indexes them
        // by f.
        TagVfQueueDma(f);
        // The port reads virtual time through the machine, which is captured by reference and so
        // must outlive the port.
        m_ports.push_back(std::make_unique<wire::Port>(
            machine.Name() + "/" + m_options.name + " port " + std::to_string(f),
            [&machine] { return machine.Sim().Now(); }));
    }
}

// The DMA of a queue that a VF's queue table names carries the VF's
// requester id (the tables hold hardware queue numbers while the VF's
// table-valid word is set; an unused entry names none).
void Device::TagVfQueueDma(std::uint8_t f) {
    // Makes the lookup for one direction. The inner lambda copies f and the direction because it
    // is called long after this method has returned, and it reads the tables at each call, so a
    // changed table counts from the next lookup.
    auto owner = [this, f](bool receive) {
        return [this, f, receive](std::uint32_t queue, std::uint16_t* rid) {
            registers::VfRegisters& vfs = *m_vfs[f];
            const registers::RegisterFile& file = m_functions[f]->Registers();
            const std::uint32_t table = receive ? registers::vsi::kVfRxQueueTable : registers::vsi::kVfTxQueueTable;
            for (std::uint16_t vf = 0; vf < vfs.Count(); ++vf) {
                // Registers of one kind lie 4 bytes apart per VF, and table slots one stride
                // apart: slot 2 of VF 3 is at table + 2 * stride + 12.
                if (file.Peek(registers::vsi::kVfTableValidA + 4ull * vf) == 0) continue;
                for (std::uint32_t q = 0; q < registers::vsi::kVfQueueSlots; ++q) {
                    const std::uint32_t entry = file.Peek(table + registers::vsi::kVfQueueTableStride * q + 4ull * vf);
                    // The second test keeps a queue number equal to the unused marker from
                    // matching empty slots. The first match decides, so the lowest VF wins if two
                    // name the same queue.
                    if (entry == queue && entry != registers::vsi::kVfQueueUnused) return vfs.RoutingId(vf, rid);
                }
            }
            return false;
        };
    };
    m_rxEngines[f]->Dma().SetQueueOwner(owner(true));
    m_txEngines[f]->Dma().SetQueueOwner(owner(false));
}

// Slashes and spaces become underscores, so a name cannot point into a subdirectory: machine
// "lab/a" with device "nic 0" and index 1 gives "lab_a-nic_0-port1.pcap".
std::string Device::CaptureFileName(std::size_t index) const {
    std::string name = m_machine.Name() + "-" + m_options.name + "-port" + std::to_string(index) + ".pcap";
    for (char& c : name)
        if (c == '/' || c == ' ') c = '_';
    return name;
}

bool Device::StartCapture(const std::string& directory) {
    // The call stands before "&& all" so that one port's failure does not short-circuit the rest;
    // the remaining ports still start capturing.
    bool all = true;
    for (std::size_t i = 0; i < m_ports.size(); ++i)
        all = m_ports[i]->StartCapture(directory + "/" + CaptureFileName(i)) && all;
    return all;
}

void Device::StopCapture() {
    for (auto& port : m_ports) port->StopCapture();
}

// Pending events are cancelled before anything they might use is destroyed. The engines go next,
// as they hold on to the interrupt and receive queue blocks and the functions.
Device::~Device() {
    m_events.CancelAll();
    m_rxEngines.clear();
    m_txEngines.clear();
    m_interrupts.clear();
    m_wake.clear();
    m_rxQueues.clear();
    m_functions.clear();  // unregisters the windows
}

// A second call does nothing. The flag is set before the events are cancelled and the functions
// marked, so the callback given to m_events already reports the removal during both steps.
void Device::SurpriseRemove() {
    if (m_shared.removed) return;
    m_shared.removed = true;
    m_events.CancelAll();
    for (auto& f : m_functions) f->MarkGone();
}

// The generation goes up once per device reset, however many functions there are, and before the
// first of them is reset.
void Device::Reset() {
    ++m_shared.resetGeneration;
    for (auto& f : m_functions) f->Reset();
}

}  // namespace device
