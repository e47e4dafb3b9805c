/*
 * Models the reset handshake and statistics counters of the VSIs, together with the registers that
 * map queues and vectors to VFs. A rising trigger bit schedules an event that sets the done
 * register, and writing the trigger back to 0 clears it. The mapping registers only store and log
 * what the driver writes. Value, Set and Advance work on the counters directly in the register
 * file, with Offset locating each one.
 */
#include "device/registers/VsiRegisters.h"

#include "device/Device.h"
#include "device/faults/DeviceFaults.h"
#include "device/registers/RegisterFile.h"

namespace device::registers {

using namespace vsi;

VsiRegisters::VsiRegisters(PciFunction& function, DeviceEvents& events) : m_function(function), m_events(events) {
    RegisterFile& file = function.Registers();
    RegisterDef trigger = ReadWrite("vsi.resetTrigger", kResetTrigger);
    trigger.count = kVsis;
    trigger.writable = 0x1;
    trigger.onWrite = [this](const RegisterWrite& w) {
        m_writes.push_back({w.offset, w.value});
        RegisterFile& registers = m_function.Registers();
        const std::uint64_t done = kResetDone + 4ull * w.index;
        if ((w.value & 1u) == 0) {
            // Clearing done here keeps the next reset from showing the completion of the last one.
            registers.Poke(done, 0);
            return;
        }
        if ((w.oldValue & 1u) != 0) return;  // a reset already runs
        ++m_resets[w.index];
        // The reset is counted before this check, so a stuck one still shows in the count though
        // done stays 0.
        if (DeviceFaults::Of(m_function.Owner().Machine()).Check(kResetStuckFault)) return;
        m_events.After(kResetDelay, "vsi reset done", [this, done] {
            RegisterFile& r = m_function.Registers();
            // The subtraction turns the done offset back into the trigger offset of the same VSI.
            // If the driver has withdrawn the trigger during the delay, done stays 0.
            if ((r.Peek(done - kResetDone + kResetTrigger) & 1u) != 0) r.Poke(done, 1);
        });
    };
    file.Define(trigger);
    RegisterDef done = ReadOnly("vsi.resetDone", kResetDone, 0);
    done.count = kVsis;
    file.Define(done);

    auto plain = [this, &file](const char* name, std::uint64_t offset, std::uint32_t count, std::uint32_t reset = 0) {
        RegisterDef def = ReadWrite(name, offset, reset);
        def.count = count;
        def.onWrite = [this](const RegisterWrite& w) { m_writes.push_back({w.offset, w.value}); };
        file.Define(def);
    };
    plain("vf.queueTableValidA", kVfTableValidA, kVfs);
    plain("vf.queueTableValidB", kVfTableValidB, kVfs);
    for (std::uint32_t q = 0; q < kVfQueueSlots; ++q) {
        // Each queue slot has its own array with one entry per VF, and entries read as unused
        // until the driver writes them.
        plain("vf.rxQueueTable", kVfRxQueueTable + kVfQueueTableStride * q, kVfs, kVfQueueUnused);
        plain("vf.txQueueTable", kVfTxQueueTable + kVfQueueTableStride * q, kVfs, kVfQueueUnused);
    }
    plain("vf.vectorRunA", kVfVectorRunA, kVfs);
    plain("vf.vectorRunB", kVfVectorRunB, kVfs);
    plain("vector.owner", kVectorOwner, kVectors, kVectorOwnerPf);
    plain("vf.vectorEnable", kVfVectorEnable, kVfs);

    for (std::uint32_t base : kWideCounterBase) {
        RegisterDef def = ReadOnly("vsi.counter", base, 0);
        // A wide counter takes two dwords per VSI: VSI 3 has its low half at base + 24 and its
        // high half at base + 28.
        def.count = 2 * kVsis;
        file.Define(def);
    }
    RegisterDef discards = ReadOnly("vsi.rxDiscards", kRxDiscards, 0);
    discards.count = kVsis;
    file.Define(discards);
}

std::uint64_t VsiRegisters::Offset(std::uint16_t hw, Counter counter) const {
    if (counter == Counter::RxDiscards) return kRxDiscards + 4ull * hw;
    // The enum value indexes the table of bases, so the order of the wide counters in both must
    // match. RxDiscards has its own base and a 4-byte stride.
    return kWideCounterBase[static_cast<unsigned>(counter)] + 8ull * hw;
}

std::uint64_t VsiRegisters::Value(std::uint16_t hw, Counter counter) const {
    const RegisterFile& file = m_function.Registers();
    const std::uint64_t at = Offset(hw, counter);
    if (counter == Counter::RxDiscards) return file.Peek(at);
    return file.Peek(at) | (static_cast<std::uint64_t>(file.Peek(at + 4)) << 32);
}

void VsiRegisters::Set(std::uint16_t hw, Counter counter, std::uint64_t value) {
    // An index past the last VSI is ignored, as its offset would fall outside the counter's array.
    if (hw >= kVsis) return;
    RegisterFile& file = m_function.Registers();
    const std::uint64_t at = Offset(hw, counter);
    if (counter != Counter::RxDiscards) value &= kWideCounterMask;
    file.Poke(at, static_cast<std::uint32_t>(value));
    if (counter != Counter::RxDiscards) file.Poke(at + 4, static_cast<std::uint32_t>(value >> 32));
}

void VsiRegisters::Advance(std::uint16_t hw, Counter counter, std::uint64_t by) {
    // Set does the wrapping: RxDiscards at 0xFFFFFFFF advanced by 1 is cut to 32 bits and stores
    // 0, while wide counters are cut by the mask.
    Set(hw, counter, Value(hw, counter) + by);
}

}  // namespace device::registers
