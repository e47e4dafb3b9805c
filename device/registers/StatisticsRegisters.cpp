/*
 * Defines the statistics counters as read-only registers and gives the model access to their
 * values, which live only in the register file. A wide counter is two adjacent dwords, low half
 * first, that Wide joins and SetWide splits.
 */
#include "device/registers/StatisticsRegisters.h"

#include "device/registers/RegisterFile.h"

namespace device::registers {

using namespace stats;

StatisticsRegisters::StatisticsRegisters(PciFunction& function) : m_function(function) {
    RegisterFile& file = function.Registers();
    const auto counters = [&file](const char* name, std::uint64_t offset, std::uint32_t count) {
        RegisterDef def = ReadOnly(name, offset, 0);
        def.count = count;
        file.Define(def);
    };
    // Two dwords for each of 8 ports make 16 registers, so the block at 0x380040 ends at 0x38007F,
    // just before the next base.
    for (std::uint32_t base : kPortCounters) counters("port.counter", base, 2 * kPorts);
    for (std::uint32_t base : kPriorityGroups) counters("port.priorityCounter", base, 2 * kPorts * 8);
    RegisterDef counter = ReadOnly("function.counter", kFunctionCounter, 0);
    counter.onRead = [this](std::uint64_t offset, std::uint32_t, std::uint32_t stored) {
        if (m_advanceOnRead == 0) return stored;
        // The sum is stored back, so the next read continues from it. It wraps in 32 bits:
        // 0xFFFFFFFF with a step of 2 reads 1.
        const std::uint32_t value = stored + m_advanceOnRead;
        m_function.Registers().Poke(offset, value);
        return value;
    };
    file.Define(counter);
    counters("vsi.counter32", kVsiCounter, 768);
}

std::uint64_t StatisticsRegisters::Wide(std::uint64_t offset) const {
    const RegisterFile& file = m_function.Registers();
    return file.Peek(offset) | (static_cast<std::uint64_t>(file.Peek(offset + 4)) << 32);
}

void StatisticsRegisters::SetWide(std::uint64_t offset, std::uint64_t value) {
    RegisterFile& file = m_function.Registers();
    // Masking here makes AdvanceWide wrap too: 2^48 - 1 advanced by 1 stores 0.
    value &= kWideMask;
    file.Poke(offset, static_cast<std::uint32_t>(value));
    file.Poke(offset + 4, static_cast<std::uint32_t>(value >> 32));
}

std::uint32_t StatisticsRegisters::Narrow(std::uint64_t offset) const { return m_function.Registers().Peek(offset); }

void StatisticsRegisters::SetNarrow(std::uint64_t offset, std::uint32_t value) {
    m_function.Registers().Poke(offset, value);
}

}  // namespace device::registers
