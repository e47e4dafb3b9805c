/*
 * Passes each transfer through the bus-master check, then the remapping check, then the DMA map;
 * the first to refuse ends it and adds to its own counter, so a failed access is counted once. The
 * identity picked by ForQueue stays in force for later accesses until the next ForQueue.
 */
#include "device/DeviceDma.h"

#include "device/DmaRemapping.h"
#include "device/pci/PciFunction.h"
#include "sim/Memory.h"

namespace device {

DeviceDma::DeviceDma(sim::Machine& machine, const PciFunction& function)
    : m_machine(machine), m_map(machine.State<sim::DmaMap>()), m_function(function) {}

bool DeviceDma::MayMaster() {
    if (m_function.Gone() || !m_function.BusMasterEnabled()) {
        ++m_refused;
        return false;
    }
    return true;
}

// Without an owner callback, or when it answers false, accesses count as the function's own and
// m_rid is not consulted.
void DeviceDma::ForQueue(std::uint32_t queue) { m_asVf = m_owner && m_owner(queue, &m_rid); }

bool DeviceDma::MayReach(std::uint64_t pa, std::size_t length, bool write) {
    if (!m_asVf) return true;
    auto* remapping = m_machine.FindState<DmaRemapping>();
    if (remapping == nullptr || remapping->Check(m_rid, pa, length, write)) return true;
    ++m_remapped;
    return false;
}

bool DeviceDma::Read(std::uint64_t pa, void* out, std::size_t length) {
    if (!MayMaster() || !MayReach(pa, length, false)) return false;
    if (m_map.Read(pa, out, length)) return true;
    ++m_faulted;
    return false;
}

bool DeviceDma::Write(std::uint64_t pa, const void* in, std::size_t length) {
    if (!MayMaster() || !MayReach(pa, length, true)) return false;
    if (m_map.Write(pa, in, length)) return true;
    ++m_faulted;
    return false;
}

}  // namespace device
