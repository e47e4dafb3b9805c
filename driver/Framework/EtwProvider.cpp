#include "EtwProvider.h"

// {5f0c2a61-8c3e-4b7d-9a41-6e2b1d7c3f90}
const GUID KorvuEtwProviderGuid = {0x5f0c2a61, 0x8c3e, 0x4b7d, {0x9a, 0x41, 0x6e, 0x2b, 0x1d, 0x7c, 0x3f, 0x90}};

namespace {

constexpr UCHAR kLevelCritical = 1;
constexpr UCHAR kLevelInformational = 4;
constexpr UCHAR kOpcodeInfo = 0;
constexpr UCHAR kOpcodeStart = 1;
constexpr UCHAR kOpcodeStop = 2;

constexpr EVENT_DESCRIPTOR Describe(USHORT id, UCHAR level, UCHAR opcode) {
    return EVENT_DESCRIPTOR{id, 0, kEtwAnalyticChannel, level, opcode, id, kEtwKeyword};
}

const EVENT_DESCRIPTOR kEvents[] = {
    Describe(kEtwEventInterruptMinimumInterruptInterval, kLevelInformational, kOpcodeInfo),
    Describe(kEtwEventReceiveNblsIndicated, kLevelInformational, kOpcodeInfo),
    Describe(kEtwEventReceiveNumRxDescriptors, kLevelInformational, kOpcodeInfo),
    Describe(kEtwEventReceiveNumRxQueues, kLevelInformational, kOpcodeInfo),
    Describe(kEtwEventTransmitAbortingSendNbl, kLevelInformational, kOpcodeInfo),
    Describe(kEtwEventTransmitNumTxDescriptors, kLevelInformational, kOpcodeInfo),
    Describe(kEtwEventTransmitNumTxQueues, kLevelInformational, kOpcodeInfo),
    Describe(kEtwEventTransmitPacketTransmit, kLevelInformational, kOpcodeInfo),
    Describe(kEtwEventTransmitPacketTransmitComplete, kLevelInformational, kOpcodeInfo),
    Describe(kEtwEventResetDetectedHardwareHang, kLevelCritical, kOpcodeInfo),
    Describe(kEtwEventTraceEtwInitialized, kLevelInformational, kOpcodeStart),
    Describe(kEtwEventTraceEtwUninitialized, kLevelInformational, kOpcodeStop),
};

REGHANDLE g_etwRegHandle;

// What the sessions asked of the provider, as the enable callback heard it.
struct EtwEnableState {
    BOOLEAN enabled;
    UCHAR level;
    ULONGLONG matchAnyKeyword;
    ULONGLONG matchAllKeyword;
};
EtwEnableState g_etwEnable;

VOID NTAPI EtwEnableCallback(LPCGUID sourceId, ULONG controlCode, UCHAR level, ULONGLONG matchAnyKeyword,
                             ULONGLONG matchAllKeyword, PEVENT_FILTER_DESCRIPTOR filterData, PVOID callbackContext) {
    switch (controlCode) {
        case EVENT_CONTROL_CODE_ENABLE_PROVIDER:
            g_etwEnable = {TRUE, level, matchAnyKeyword, matchAllKeyword};
            break;
        case EVENT_CONTROL_CODE_DISABLE_PROVIDER:
            g_etwEnable = {};
            break;
        default:
            break;
    }
}

}  // namespace

PCEVENT_DESCRIPTOR EtwEventDescriptor(USHORT eventId) {
    for (const EVENT_DESCRIPTOR& d : kEvents)
        if (d.Id == eventId) return &d;
    return nullptr;
}

NTSTATUS EtwProviderRegister() {
    if (g_etwRegHandle != 0) return STATUS_SUCCESS;
    g_etwEnable = {};
    REGHANDLE handle = 0;
    NTSTATUS status = EtwRegister(&KorvuEtwProviderGuid, EtwEnableCallback, nullptr, &handle);
    g_etwRegHandle = NT_SUCCESS(status) ? handle : 0;
    return status;
}

VOID EtwProviderUnregister() {
    if (g_etwRegHandle == 0) return;
    EtwUnregister(g_etwRegHandle);
    g_etwRegHandle = 0;
    g_etwEnable = {};
}

BOOLEAN EtwProviderIsRegistered() { return g_etwRegHandle != 0; }

BOOLEAN EtwProviderEventEnabled(USHORT eventId) {
    PCEVENT_DESCRIPTOR d = EtwEventDescriptor(eventId);
    if (g_etwRegHandle == 0 || d == nullptr) return FALSE;
    return EtwEventEnabled(g_etwRegHandle, d);
}

VOID EtwWriteValues(USHORT eventId, const ULONG64* values, ULONG count) {
    PCEVENT_DESCRIPTOR d = EtwEventDescriptor(eventId);
    if (g_etwRegHandle == 0 || d == nullptr || !EtwEventEnabled(g_etwRegHandle, d)) return;
    EVENT_DATA_DESCRIPTOR data[4];
    if (count > RTL_NUMBER_OF(data)) count = RTL_NUMBER_OF(data);
    for (ULONG i = 0; i < count; ++i) EventDataDescCreate(&data[i], &values[i], sizeof(ULONG64));
    EtwWrite(g_etwRegHandle, d, nullptr, count, count != 0 ? data : nullptr);
}

VOID EtwWriteAdapterEvent(USHORT eventId, ULONG64 adapterIndex) { EtwWriteValues(eventId, &adapterIndex, 1); }

VOID EtwWriteAdapterValueEvent(USHORT eventId, ULONG64 adapterIndex, ULONG64 value) {
    const ULONG64 values[2] = {adapterIndex, value};
    EtwWriteValues(eventId, values, 2);
}

VOID EtwWriteAdapterPointerEvent(USHORT eventId, ULONG64 adapterIndex, const VOID* pointer) {
    const ULONG64 values[2] = {adapterIndex, static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(pointer))};
    EtwWriteValues(eventId, values, 2);
}
