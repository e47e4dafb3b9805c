// A run of the adapter's interrupts for korvu-sim and the tests: the driver
// loaded on a machine with one controller; the device granted every planned
// message (or `messages` of them); the adapter initialised and restarted;
// for every granted message its processor and the table entry it serves;
// link events of port 0 that reach the driver through the other-cause
// interrupt, its DPC and the admin-queue work item (the driver's poll timer
// stops once interrupts take over); the ISR and DPC counts per message;
// halt, deregistration and unload with nothing left. Everything is seen
// from outside the driver: the filtered requirements, NDIS's interrupt
// connection and MSI-X table configuration, the device's vectors, the
// firmware model and the driver's trace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/DemoHost.h"

namespace host {

// The controller has one function here, whatever `ports` asks.
struct InterruptDemoOptions : DemoOptions {
    std::uint32_t messages = 0;  // 0: every planned message
    unsigned linkEvents = 2;
};

// One line per step through `say`; 0 when every step went as it should and
// nothing was left behind, else 1.
int RunInterruptDemo(const InterruptDemoOptions& options, const std::function<void(const std::string&)>& say);

// Queue steering as the virtual switch asks for it: the adapter with VM
// queues; VM queue 1 allocated on processor 1, then moved to processor 3
// through OID_RECEIVE_FILTER_QUEUE_PARAMETERS. After each, the path of the
// queue's events as the device and NDIS hold it (its cause control's
// vector, the message of that table entry, the message's processor) and a
// receive event raised in the device, served by that message's DPC; the
// queue freed, the adapter halted, the driver unloaded with nothing left.
int RunSteeringDemo(const InterruptDemoOptions& options, const std::function<void(const std::string&)>& say);

}  // namespace host
