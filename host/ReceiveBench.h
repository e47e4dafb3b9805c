// One adapter of a machine brought up for traffic as NDIS and the PnP
// manager bring it up (AddDevice, FilterResourceRequirements, StartDevice,
// InitializeEx, Restart), with the protocol edge of its machine receiving
// what it indicates; Stop pauses, halts and removes it, and returns what the
// edge still held.
//
// Until the packet filter is built, NDIS's setting of directed reception is
// stood in by the driver's receive filter (it adds the port's MAC rule and
// traces that it stands in): Start asks for it. Until the link is built,
// Start also takes the wired port's media state as connected.
#pragma once

#include <cstddef>
#include <string>

#include "host/AdapterDriver.h"
#include "host/HostMachine.h"
#include "host/PnpManager.h"
#include "host/ProtocolEdge.h"
#include "device/wire/FrameBuilder.h"

namespace host {

class ReceiveBench {
public:
    ReceiveBench(HostMachine& machine, std::size_t function = 0, std::size_t device = 0);
    ReceiveBench(const ReceiveBench&) = delete;
    ReceiveBench& operator=(const ReceiveBench&) = delete;

    // The adapter running and receiving; false with the failed step in
    // *why.
    bool Start(std::string* why);
    // Returns what the edge holds of the adapter, pauses, halts and removes
    // the device. Nothing when it was not started.
    void Stop();
    bool Running() const { return m_running; }

    HostMachine& Machine() { return m_machine; }
    AdapterDriver& Adapter() { return m_adapter; }
    // The device's PnP side (its registry key takes keywords before Start).
    PnpManager& Pnp() { return m_pnp; }
    ProtocolEdge& Edge() { return m_machine.Machine().State<ProtocolEdge>(); }
    // The adapter's current MAC address as NDIS has it from its general
    // attributes (zero before InitializeEx).
    device::wire::MacAddress Mac();
    std::size_t Function() const { return m_function; }

private:
    HostMachine& m_machine;
    std::size_t m_function;
    PnpManager m_pnp;
    AdapterDriver m_adapter;
    bool m_running = false;
    bool m_started = false;
};

}  // namespace host
