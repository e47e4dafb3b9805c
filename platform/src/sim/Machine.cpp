// Per-machine state.
#include <atomic>

#include "Scheduler.h"

namespace sim {

Machine::Machine(Simulation& sim, MachineOptions options, std::uint32_t index)
    : m_sim(sim), m_options(std::move(options)), m_index(index) {}

Machine::~Machine() {
    // Records go in reverse order of creation: a later one may use an earlier one.
    while (!m_order.empty()) {
        const auto [type, slot] = m_order.back();
        m_order.pop_back();
        m_slots[slot] = nullptr;
        m_states.erase(type);
    }
}

std::size_t Machine::NextSlot() {
    static std::atomic<std::size_t> next{0};
    return next++;
}

std::uint32_t Machine::ProcessorCount() const {
    return std::uint32_t(m_options.topology.groups) * m_options.topology.processorsPerGroup;
}

}  // namespace sim
