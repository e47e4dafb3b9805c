// The port and function statistics registers of one physical function
// (read-only to the driver), beside the per-VSI counters of VsiRegisters.h:
//
// Per port (port = logical port 0 to 7, 8 bytes apart), 48-bit counters read
// as 64 bits (the upper 16 bits read 0): 0x380040, 0x380080, 0x3800C0,
// 0x380100 (CRC errors), 0x380140, 0x380180, 0x3801C0, 0x380200, 0x380240,
// 0x380280, 0x380900 to 0x380CC0 (every 0x40 but 0x380A80 and 0x380B40),
// 0x381140 and 0x381180; the link pause counter 0x3802C0 is the
// firmware's (Firmware.cpp). Per user priority p and port: 0x380300,
// 0x380D40 and 0x380F40 + 8 x (8 p + port) (0x380500, the pause counters,
// again the firmware's).
// Per function: the 32-bit counters 0x345000 and 0x312000 + 4 hw (hw = a
// hardware VSI number).
//
// Nothing advances them by itself: a test or the model says so (Set,
// Advance), and a counter wraps at its width (2^48 or 2^32).
#pragma once

#include <cstdint>

#include "device/pci/PciFunction.h"

namespace device::registers {

namespace stats {
constexpr std::uint32_t kPorts = 8;
constexpr std::uint32_t kPortStride = 8;
constexpr std::uint64_t kWideMask = (1ull << 48) - 1;
constexpr std::uint32_t kPortCounters[] = {
    0x380040, 0x380080, 0x3800C0, 0x380100, 0x380140, 0x380180, 0x3801C0, 0x380200, 0x380240,
    0x380280, 0x380900, 0x380940, 0x380980, 0x3809C0, 0x380A00, 0x380A40, 0x380AC0, 0x380B00,
    0x380B80, 0x380BC0, 0x380C00, 0x380C40, 0x380C80, 0x380CC0, 0x381140, 0x381180,
};
constexpr std::uint32_t kPriorityGroups[] = {0x380300, 0x380D40, 0x380F40};
constexpr std::uint32_t kPriorityStride = 8 * kPortStride;
constexpr std::uint32_t kFunctionCounter = 0x345000;
constexpr std::uint32_t kVsiCounter = 0x312000;
constexpr std::uint32_t kCrcErrors = 0x380100;
}  // namespace stats

class StatisticsRegisters {
public:
    explicit StatisticsRegisters(PciFunction& function);

    // A wide counter at `offset` (the register of one port, or of one
    // priority and port): its value, set (masked to 48 bits) and advance.
    std::uint64_t Wide(std::uint64_t offset) const;
    void SetWide(std::uint64_t offset, std::uint64_t value);
    void AdvanceWide(std::uint64_t offset, std::uint64_t by) { SetWide(offset, Wide(offset) + by); }
    // A 32-bit counter (wraps at 2^32).
    std::uint32_t Narrow(std::uint64_t offset) const;
    void SetNarrow(std::uint64_t offset, std::uint32_t value);
    // The function counter (0x345000) advances by `by` at each read before
    // it answers, as a counter of traffic that keeps arriving (0: it keeps
    // still).
    void AdvanceFunctionCounterOnRead(std::uint32_t by) { m_advanceOnRead = by; }

private:
    PciFunction& m_function;
    std::uint32_t m_advanceOnRead = 0;
};

}  // namespace device::registers
