// What the machine's NDIS keeps of the interrupts of its devices, by
// miniport handle: the grant the system made (line-based, or the messages
// with the processor each interrupts, as the PnP manager granted them), and
// the connection a miniport made with NdisMRegisterInterruptEx.
//
// A granted message fires (the machine's interrupt controller runs Fire on
// the message's processor at device IRQL): NDIS calls the miniport's ISR
// for it and queues the DPC on the interrupted processor when the ISR asks
// (QueueDefaultInterruptDpc), else on every processor of TargetProcessors;
// a DPC that leaves MoreNblsPending set in its receive-throttle parameters
// is queued again. Counts per message are kept for tests and the demo.
//
// The host gives the device side of a grant: `connect` points the device's
// MSI-X table entries at the granted messages (true) or masks them again
// (false); `repoint` points one table entry at one granted message (the
// MSI-X table configuration of NdisMConfigMSIXTableEntry), and `masked`
// tells whether a table entry's vector is masked in the device.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <ndis.h>

#include "sim/Sim.h"

namespace sim {

struct InterruptGrant {
    struct Message {
        std::uint32_t processor = 0;  // system-wide index
        std::uint64_t address = 0;
        std::uint32_t data = 0;
    };
    bool lineBased = false;
    std::vector<Message> messages;  // a line-based grant: its one vector
    std::function<void(bool connect, const std::vector<Message>& messages)> connect;
    std::function<void(std::uint32_t tableEntry, const Message& message)> repoint;
    // The device's vector of the table entry is masked.
    std::function<bool(std::uint32_t tableEntry)> masked;
};

class InterruptConnections {
public:
    explicit InterruptConnections(Machine& machine);
    ~InterruptConnections();
    InterruptConnections(const InterruptConnections&) = delete;
    InterruptConnections& operator=(const InterruptConnections&) = delete;

    struct Counts {
        std::uint64_t isrCalls = 0;    // the ISR ran for the message
        std::uint64_t claimed = 0;     // and answered TRUE
        std::uint64_t dpcsQueued = 0;  // DPCs queued for it (each processor counts)
        std::uint64_t dpcRuns = 0;     // DPC calls, repeats included
        std::uint64_t dpcRepeats = 0;  // DPCs queued again for MoreNblsPending
        std::uint64_t spurious = 0;    // fired while nothing was connected
    };

    // The system's grant for a device; replaces an earlier one.
    void Grant(const void* handle, InterruptGrant grant);
    void Revoke(const void* handle);
    const InterruptGrant* GrantOf(const void* handle) const;

    // A granted message fired (on its processor, at device IRQL). False when
    // the device has no connection: the caller may deliver it otherwise.
    bool Fire(const void* handle, std::uint32_t message);

    bool Connected(const void* handle) const;
    // Connections of every device still registered.
    std::size_t ConnectionCount() const { return m_connections.size(); }
    // Registrations minus deregistrations over the machine's life.
    int Registrations(const void* handle) const;
    Counts CountsOf(const void* handle, std::uint32_t message) const;
    // The MaxNblsToIndicate NDIS gives every DPC (NDIS_INDICATE_ALL_NBLS by default).
    std::uint32_t maxNblsToIndicate = NDIS_INDICATE_ALL_NBLS;

    // ---- for the NDIS calls
    struct Connection;
    Connection* Register(const void* handle, NDIS_HANDLE context, const NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS& c,
                         NDIS_STATUS* status);
    void Deregister(Connection* connection);
    void Repoint(const void* handle, std::uint32_t tableEntry, std::uint32_t message);
    // A table entry re-pointed once interrupts were delivered: the verifier
    // wants it done by the DPC of the message it leaves, with the entry's
    // vector masked, so that no interrupt of the entry is in flight on the
    // old message meanwhile.
    void CheckTableEntryMove(const void* handle, std::uint32_t tableEntry, std::uint32_t fromMessage,
                             std::uint32_t toMessage);
    Counts& MutableCounts(const void* handle, std::uint32_t message);

private:
    Machine& m_machine;
    std::map<const void*, InterruptGrant> m_grants;
    std::map<const void*, std::unique_ptr<Connection>> m_connections;
    std::map<const void*, int> m_registrations;
    std::map<const void*, std::map<std::uint32_t, Counts>> m_counts;
};

}  // namespace sim
