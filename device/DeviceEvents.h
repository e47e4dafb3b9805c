// Events of the device model on the virtual clock (firmware latency, link
// training, traffic): each runs in a Device context of the machine at its
// time. Once the device is removed or destroyed, pending events are dropped
// and no event of it runs any more.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "sim/Sim.h"

namespace device {

class DeviceEvents {
public:
    using Token = std::uint64_t;  // this device's handle of an event (never 0)

    // `gone` tells whether the device was removed.
    DeviceEvents(sim::Machine& machine, std::string prefix, std::function<bool()> gone);
    ~DeviceEvents();
    DeviceEvents(const DeviceEvents&) = delete;
    DeviceEvents& operator=(const DeviceEvents&) = delete;

    // Returns 0 (and schedules nothing) when the device is gone.
    Token After(sim::VTime delay, const std::string& name, std::function<void()> fn);
    Token At(sim::VTime when, const std::string& name, std::function<void()> fn);
    bool Cancel(Token token);  // true when it had not run yet
    void CancelAll();
    std::size_t Pending() const;

private:
    struct State {
        bool alive = true;
        std::map<Token, sim::EventId> pending;
    };
    Token Schedule(bool absolute, sim::VTime t, const std::string& name, std::function<void()> fn);

    sim::Machine& m_machine;
    std::string m_prefix;
    std::function<bool()> m_gone;
    std::shared_ptr<State> m_state;
    Token m_next = 1;
};

}  // namespace device
