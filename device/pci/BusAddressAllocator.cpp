#include "device/pci/BusAddressAllocator.h"

#include <stdexcept>

namespace device::pci {

std::uint64_t BusAddressAllocator::Allocate(std::uint64_t size) {
    if (size == 0 || size > (1ull << 40)) throw std::invalid_argument("bus address block of a bad size");
    std::uint64_t align = 0x1000;
    while (align < size) align <<= 1;
    std::uint64_t at = (m_next + align - 1) & ~(align - 1);
    m_next = at + align;
    return at;
}

}  // namespace device::pci
