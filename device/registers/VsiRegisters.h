// The per-VSI and per-VF registers of one physical function:
//
// VSI reset (hw = hardware VSI number, 0 to 767): setting bit 0 of the
// trigger (0x91800 + 4 hw) starts a reset of the VSI; bit 0 of its done
// register (0x92800 + 4 hw) sets kResetDelay later, unless the fault site
// "vsi:reset-stuck" is armed when the trigger is set (the reset never
// completes). Writing the trigger 0 clears the done bit.
//
// VF queue tables and vectors, plain registers tests read: the table-valid
// words (0x73000 + 4 vf, 0x73800 + 4 vf), the receive and transmit queue
// tables (0x1C0000 / 0x60000 + 0x800 q + 4 vf, q 0 to 15; an entry of 0x7FF,
// the power-on value, names no queue), the VF vector
// runs (0x1D1000 / 0x9D000 + 4 vf), the owner of each vector (0x162000 +
// 4 v, powering up with bit 16: owned by the PF), the vector enable of each
// absolute VF (0x16A000 + 4 vf). The VF reset status (0x74000 + 4 vf) is the
// VF block's (VfRegisters.h).
//
// Per-VSI counters (read-only to the driver): 64-bit receive bytes, unicast,
// multicast, broadcast (0x3B0000, 0x3B2000, 0x3B4000, 0x3B6000 + 8 hw),
// transmit bytes, unicast, multicast, broadcast (0x300000, 0x30A000,
// 0x30C000, 0x30E000 + 8 hw) and the 32-bit receive discards (0x294C04 +
// 4 hw). The wide counters are 48 bits (the upper 16 read 0); each wraps at
// its width. The switch advances them per frame a VSI receives into a queue
// (bytes and the kind of destination; a frame without descriptors posted is
// a discard) and per frame a VSI sends; a test sets or advances them too.
//
// Every write to a VSI or VF register is kept in order (Writes).
#pragma once

#include <cstdint>
#include <vector>

#include "device/DeviceEvents.h"
#include "device/pci/PciFunction.h"

namespace device::registers {

namespace vsi {
constexpr std::uint32_t kVsis = 768;
constexpr std::uint32_t kVfs = 256;
constexpr std::uint32_t kVfQueueSlots = 16;
constexpr std::uint32_t kVectors = 2048;
constexpr std::uint32_t kResetTrigger = 0x91800;
constexpr std::uint32_t kResetDone = 0x92800;
constexpr std::uint32_t kVfTableValidA = 0x73000;
constexpr std::uint32_t kVfTableValidB = 0x73800;
constexpr std::uint32_t kVfRxQueueTable = 0x1C0000;
constexpr std::uint32_t kVfTxQueueTable = 0x60000;
constexpr std::uint32_t kVfQueueTableStride = 0x800;
constexpr std::uint32_t kVfQueueUnused = 0x7FF;  // a queue-table entry naming no queue
constexpr std::uint32_t kVfVectorRunA = 0x1D1000;
constexpr std::uint32_t kVfVectorRunB = 0x9D000;
constexpr std::uint32_t kVectorOwner = 0x162000;
constexpr std::uint32_t kVectorOwnerPf = 0x10000;  // power-on: the vector is the PF's
constexpr std::uint32_t kVfVectorEnable = 0x16A000;
constexpr std::uint32_t kRxDiscards = 0x294C04;
constexpr std::uint64_t kWideCounterMask = (1ull << 48) - 1;
constexpr const char* kResetStuckFault = "vsi:reset-stuck";
constexpr sim::VTime kResetDelay = 20 * sim::kNsPerUs;

// The counters, in the order Counter names them.
enum class Counter : std::uint8_t {
    RxBytes,
    RxUnicast,
    RxMulticast,
    RxBroadcast,
    TxBytes,
    TxUnicast,
    TxMulticast,
    TxBroadcast,
    RxDiscards,
};
constexpr std::uint32_t kWideCounterBase[8] = {0x3B0000, 0x3B2000, 0x3B4000, 0x3B6000,
                                               0x300000, 0x30A000, 0x30C000, 0x30E000};
}  // namespace vsi

class VsiRegisters {
public:
    VsiRegisters(PciFunction& function, DeviceEvents& events);

    // Adds `by` to a counter of hardware VSI `hw` (the 32-bit discard
    // counter wraps); Set puts a value.
    void Advance(std::uint16_t hw, vsi::Counter counter, std::uint64_t by);
    void Set(std::uint16_t hw, vsi::Counter counter, std::uint64_t value);
    std::uint64_t Value(std::uint16_t hw, vsi::Counter counter) const;

    struct Write {
        std::uint64_t offset;
        std::uint32_t value;
    };
    const std::vector<Write>& Writes() const { return m_writes; }

    // Resets started (trigger bit set) per hardware VSI number.
    std::uint32_t ResetsStarted(std::uint16_t hw) const { return hw < vsi::kVsis ? m_resets[hw] : 0; }

private:
    std::uint64_t Offset(std::uint16_t hw, vsi::Counter counter) const;

    PciFunction& m_function;
    DeviceEvents& m_events;
    std::uint32_t m_resets[vsi::kVsis] = {};
    std::vector<Write> m_writes;
};

}  // namespace device::registers
