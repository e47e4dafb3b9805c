// One adapter of a machine brought up for traffic as NDIS and the PnP
// manager bring it up (AddDevice, FilterResourceRequirements, StartDevice,
// InitializeEx, Restart), with the protocol edge of its machine receiving
// what it indicates; Stop pauses, halts and removes it, and returns what the
// edge still held.
//
// The machine's registry holds the adapter's keywords as its INF would
// write them: the receive checksum offloads on (ChecksumKeywords() at 3,
// receive and transmit) unless a caller sets them otherwise with SetKeyword
// before Start. After Restart, Start sets OID_GEN_CURRENT_PACKET_FILTER to
// directed reception, as NDIS does for the protocols bound to the adapter.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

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

    // The checksum offload keywords the bench sets (each to 3 by default).
    static const std::vector<std::string>& ChecksumKeywords();

    // A keyword of the adapter's registry key, written before AddDevice
    // (replaces what the bench would write).
    void SetKeyword(const std::string& name, ULONG value) { m_keywords[name] = value; }
    // Every checksum offload keyword set to `value`.
    void SetChecksumOffload(ULONG value);
    // How the system grants the adapter's interrupts at the next Start.
    void SetGrantChoice(const InterruptGrantChoice& choice) { m_grant = choice; }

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
    std::map<std::string, ULONG> m_keywords;
    InterruptGrantChoice m_grant;
    bool m_running = false;
    bool m_started = false;
};

// The current MAC address the adapter registered in its general attributes
// (zero before InitializeEx).
device::wire::MacAddress CurrentMacOf(AdapterDriver& adapter);

}  // namespace host
