// The two RDMA performance-counter sets, one instance per adapter, all
// counters 64-bit, counter k at byte offset 8 * (k - 1) of the instance data:
// "Korvu Ethernet RDMA Packet Counters" (17 counters, callback context 1) and
// "Korvu Ethernet RDMA Operation Counters" (8 counters, callback context 2).
// Each set registers under its name from the driver's string resources.
#pragma once

#include <ndis.h>
#include <km/pcw.h>

// The names and help texts are string resources of the driver
// (Resources/KorvuCounters.rc): a set's strings start at its base id with
// its name twice and its description, then counter k (from 1) has its name
// at base + 3k, again at base + 3k + 1 and its help at base + 3k + 2.
constexpr ULONG kPerfPacketSetStringBase = 1;
constexpr ULONG kPerfOperationSetStringBase = 73;
constexpr ULONG PerfCounterNameStringId(ULONG base, ULONG counter) { return base + 3 * counter; }
constexpr ULONG PerfCounterHelpStringId(ULONG base, ULONG counter) { return base + 3 * counter + 2; }
constexpr ULONG PerfSetDescriptionStringId(ULONG base) { return base + 2; }

// The string resource `id` as a counted string (empty when there is none).
UNICODE_STRING PerfCountersString(ULONG id);

constexpr ULONG kPerfPacketCounterCount = 17;
constexpr ULONG kPerfOperationCounterCount = 8;
constexpr ULONG kPerfPacketSetContext = 1;
constexpr ULONG kPerfOperationSetContext = 2;

// Registers the packet set and, only when that succeeded, the operation set;
// returns the first failure (a failed operation set leaves the packet set
// registered: PerfCountersUnregister ends it).
NTSTATUS PerfCountersRegister();
NTSTATUS PerfCountersRegisterPacketSet();
NTSTATUS PerfCountersRegisterOperationSet();
// Unregisters each set that is registered.
VOID PerfCountersUnregister();

// The registrations, NULL when not registered.
PPCW_REGISTRATION PerfCountersPacketSet();
PPCW_REGISTRATION PerfCountersOperationSet();

// The callback of both sets. Until the adapters publish their RDMA
// statistics, it accepts the two set contexts and adds no instance; any
// other context is STATUS_INVALID_PARAMETER.
NTSTATUS NTAPI PerfCountersCallback(PCW_CALLBACK_TYPE type, PPCW_CALLBACK_INFORMATION info, PVOID context);
