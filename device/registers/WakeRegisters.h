// The wake block of one physical function: the wake status (a write of ones
// clears the bits written), the wake control (which causes may wake) and
// the PME enable. The block lives in the auxiliary power domain, so a
// function reset leaves it as it was.
//
// A wake event of some causes (wake-control bits: bit 0 link change, bit 1
// magic packet) wakes the system when one of them is enabled in the wake
// control and PME is enabled: the status takes the enabled causes and the
// PCI function signals PME (which leaves the bus when the host enabled PME
// in the function's PMCSR).
#pragma once

#include <cstdint>

#include "device/pci/PciFunction.h"

namespace device::registers {

namespace wake {
constexpr std::uint32_t kStatus = 0x9DB80;
constexpr std::uint32_t kControl = 0x9DC00;
constexpr std::uint32_t kPmeEnable = 0xB8080;
constexpr std::uint32_t kLinkChange = 0x1;
constexpr std::uint32_t kMagicPacket = 0x2;
}  // namespace wake

class WakeRegisters {
public:
    explicit WakeRegisters(PciFunction& function);
    WakeRegisters(const WakeRegisters&) = delete;
    WakeRegisters& operator=(const WakeRegisters&) = delete;

    // A wake event of the causes; true when the block signalled PME.
    bool Wake(std::uint32_t causes);

    std::uint32_t Status() const { return m_status; }
    std::uint32_t Control() const { return m_control; }
    bool PmeEnabled() const { return (m_pmeEnable & 1u) != 0; }
    // Writes the wake control took so far.
    std::uint32_t ControlWrites() const { return m_controlWrites; }
    // Sets status bits as the hardware records a cause (for tests).
    void RecordStatus(std::uint32_t bits);

private:
    PciFunction& m_function;
    std::uint32_t m_status = 0;
    std::uint32_t m_control = 0;
    std::uint32_t m_pmeEnable = 0;
    std::uint32_t m_controlWrites = 0;
};

}  // namespace device::registers
