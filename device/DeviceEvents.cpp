/*
 * Schedules named callbacks on the machine's simulation and keeps a map from token to event so
 * that they can be cancelled. The map and the alive flag sit in a State shared with each scheduled
 * closure, so a closure that outlives this object can still tell that it must do nothing. A
 * closure runs its callback only if it could erase its own token.
 */
#include "device/DeviceEvents.h"

namespace device {

DeviceEvents::DeviceEvents(sim::Machine& machine, std::string prefix, std::function<bool()> gone)
    : m_machine(machine), m_prefix(std::move(prefix)), m_gone(std::move(gone)), m_state(std::make_shared<State>()) {}

DeviceEvents::~DeviceEvents() {
    CancelAll();
    m_state->alive = false;
}

DeviceEvents::Token DeviceEvents::After(sim::VTime delay, const std::string& name, std::function<void()> fn) {
    return Schedule(false, delay, name, std::move(fn));
}

DeviceEvents::Token DeviceEvents::At(sim::VTime when, const std::string& name, std::function<void()> fn) {
    return Schedule(true, when, name, std::move(fn));
}

DeviceEvents::Token DeviceEvents::Schedule(bool absolute, sim::VTime t, const std::string& name,
                                           std::function<void()> fn) {
    if (m_gone && m_gone()) return 0;
    Token token = m_next++;
    std::shared_ptr<State> state = m_state;
    // Points into this object, so it may be followed only while alive is true.
    std::function<bool()>* gone = &m_gone;
    auto run = [state, token, gone, fn = std::move(fn)]() {
        // The device (and with it `gone`) may be destroyed by now: alive
        // tells, and is checked first.
        if (!state->alive || !state->pending.erase(token)) return;
        // Asked again at run time, since the device may have been removed after scheduling.
        if (*gone && (*gone)()) return;
        fn();
    };
    // Pending before it is scheduled, in case it runs at once.
    m_state->pending[token] = 0;
    sim::Simulation& s = m_machine.Sim();
    std::string full = m_prefix + ":" + name;
    sim::EventId id = absolute ? s.ScheduleAt(m_machine, t, full, std::move(run))
                               : s.ScheduleAfter(m_machine, t, full, std::move(run));
    // Looked up again because the event may have run and erased its token; operator[] would bring
    // the entry back.
    auto it = m_state->pending.find(token);
    if (it != m_state->pending.end()) it->second = id;
    return token;
}

bool DeviceEvents::Cancel(Token token) {
    auto it = m_state->pending.find(token);
    if (it == m_state->pending.end()) return false;
    m_machine.Sim().CancelEvent(it->second);
    m_state->pending.erase(it);
    return true;
}

void DeviceEvents::CancelAll() {
    for (auto& [token, id] : m_state->pending) m_machine.Sim().CancelEvent(id);
    m_state->pending.clear();
}

std::size_t DeviceEvents::Pending() const { return m_state->pending.size(); }

}  // namespace device
