/*
 * Registers the two counter sets with the Windows performance counter library (PCW) and keeps
 * their handles in two file globals. A registration looks up the set's name in the string table,
 * describes the counters from a table built at compile time, and stores the handle only once
 * PcwRegister has accepted the set. Unregistering reads the same globals, so it undoes whatever
 * part of the registration succeeded. Nothing here takes a lock, so callers must not let
 * registering and unregistering overlap.
 */
#include "PerfCounters.h"

#include "KorvuCounterStrings.h"
#include "Trace.h"
#include "TraceGlue.h"

namespace {

template <ULONG N>
struct CounterDescriptors {
    PCW_COUNTER_DESCRIPTOR entries[N];
    constexpr CounterDescriptors() : entries{} {
        // Identifiers count from 1 but offsets from 0: the last packet counter, k = 16, gets
        // identifier 17 and offset 128.
        for (ULONG k = 0; k < N; ++k)
            entries[k] = PCW_COUNTER_DESCRIPTOR{static_cast<USHORT>(k + 1), 0, static_cast<USHORT>(8 * k), 8};
    }
};

CounterDescriptors<kPerfPacketCounterCount> g_packetCounters;
CounterDescriptors<kPerfOperationCounterCount> g_operationCounters;

PPCW_REGISTRATION g_packetSet;
PPCW_REGISTRATION g_operationSet;

NTSTATUS RegisterSet(PCUNICODE_STRING name, PPCW_COUNTER_DESCRIPTOR counters, ULONG count, ULONG context,
                     PPCW_REGISTRATION* registration) {
    // A name missing from the string table arrives with a null buffer and stops here, before PCW
    // sees it.
    if (!QEL_CHECK(name->Buffer != nullptr)) return STATUS_UNSUCCESSFUL;
    PCW_REGISTRATION_INFORMATION info = {};
    info.Version = PCW_VERSION_1;
    info.Name = name;
    info.CounterCount = count;
    info.Counters = counters;
    info.Callback = PerfCountersCallback;
    // The context is the number itself carried in a pointer; the callback compares it and must
    // never dereference it.
    info.CallbackContext = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(context));
    PPCW_REGISTRATION handle = nullptr;
    NTSTATUS status = PcwRegister(&handle, &info);
    if (!NT_SUCCESS(status)) {
        KORVU_TRACE(TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_ETW, "PcwRegister %wZ failed 0x%08X", name, status);
        return status;
    }
    *registration = handle;
    return STATUS_SUCCESS;
}

}  // namespace

UNICODE_STRING PerfCountersString(ULONG id) {
    UNICODE_STRING s = {0, 0, nullptr};
    for (ULONG i = 0; i < KorvuCounterStringsCount; ++i) {
        const KorvuStringEntry& entry = KorvuCounterStrings[i];
        if (entry.id != id) continue;
        // Lengths are in bytes: a name of 10 characters gives 20, and 22 as the maximum.
        s.Length = static_cast<USHORT>(entry.wideLength * sizeof(WCHAR));
        s.MaximumLength = static_cast<USHORT>(s.Length + sizeof(WCHAR));
        // The result points into the string table, so it needs no freeing and must not be written
        // to.
        s.Buffer = const_cast<PWSTR>(entry.wide);
        break;
    }
    return s;
}

NTSTATUS PerfCountersRegisterPacketSet() {
    UNICODE_STRING name = PerfCountersString(kPerfPacketSetStringBase);
    return RegisterSet(&name, g_packetCounters.entries, kPerfPacketCounterCount, kPerfPacketSetContext,
                       &g_packetSet);
}

NTSTATUS PerfCountersRegisterOperationSet() {
    UNICODE_STRING name = PerfCountersString(kPerfOperationSetStringBase);
    return RegisterSet(&name, g_operationCounters.entries, kPerfOperationCounterCount, kPerfOperationSetContext,
                       &g_operationSet);
}

NTSTATUS PerfCountersRegister() {
    NTSTATUS status = PerfCountersRegisterPacketSet();
    if (!NT_SUCCESS(status)) return status;
    return PerfCountersRegisterOperationSet();
}

VOID PerfCountersUnregister() {
    if (g_packetSet != nullptr) {
        PcwUnregister(g_packetSet);
        // Clearing the handle makes a repeated call harmless and lets the set be registered again.
        g_packetSet = nullptr;
    }
    if (g_operationSet != nullptr) {
        PcwUnregister(g_operationSet);
        g_operationSet = nullptr;
    }
}

PPCW_REGISTRATION PerfCountersPacketSet() { return g_packetSet; }
PPCW_REGISTRATION PerfCountersOperationSet() { return g_operationSet; }

NTSTATUS NTAPI PerfCountersCallback(PCW_CALLBACK_TYPE type, PPCW_CALLBACK_INFORMATION info, PVOID context) {
    const ULONG_PTR set = reinterpret_cast<ULONG_PTR>(context);
    if (set != kPerfPacketSetContext && set != kPerfOperationSetContext) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}
