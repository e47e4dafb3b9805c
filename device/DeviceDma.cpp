#include "device/DeviceDma.h"

#include "device/pci/PciFunction.h"
#include "sim/Memory.h"

namespace device {

DeviceDma::DeviceDma(sim::Machine& machine, const PciFunction& function)
    : m_map(machine.State<sim::DmaMap>()), m_function(function) {}

bool DeviceDma::MayMaster() {
    if (m_function.Gone() || !m_function.BusMasterEnabled()) {
        ++m_refused;
        return false;
    }
    return true;
}

bool DeviceDma::Read(std::uint64_t pa, void* out, std::size_t length) {
    if (!MayMaster()) return false;
    if (m_map.Read(pa, out, length)) return true;
    ++m_faulted;
    return false;
}

bool DeviceDma::Write(std::uint64_t pa, const void* in, std::size_t length) {
    if (!MayMaster()) return false;
    if (m_map.Write(pa, in, length)) return true;
    ++m_faulted;
    return false;
}

}  // namespace device
