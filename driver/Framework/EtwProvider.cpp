#include "EtwProvider.h"

#include "Trace.h"

namespace {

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

// The most fields a template of the manifest has.
constexpr ULONG kMaxEventFields = 4;

// One field value as a writer passes it, with the type it means it to be.
struct EtwFieldValue {
    const VOID* data;
    UCHAR inType;
};

// Writes the event when a session takes it, with one data descriptor per
// field of its template. Values that do not match the template (count or
// types) are a failed check: the event is not written rather than written
// with a payload its consumers would misread.
VOID EtwWriteFields(USHORT eventId, const EtwFieldValue* values, ULONG count) {
    const KorvuEtwEvent* e = EtwEventInfo(eventId);
    if (!QEL_CHECK(e != nullptr)) return;
    if (!QEL_CHECK(count == e->fieldCount) || !QEL_CHECK(count <= kMaxEventFields)) return;
    EVENT_DATA_DESCRIPTOR data[kMaxEventFields];
    for (ULONG i = 0; i < count; ++i) {
        if (!QEL_CHECK(values[i].inType == e->fields[i].inType)) return;
        EventDataDescCreate(&data[i], values[i].data, e->fields[i].size);
    }
    if (g_etwRegHandle == 0 || !EtwEventEnabled(g_etwRegHandle, e->descriptor)) return;
    EtwWrite(g_etwRegHandle, e->descriptor, nullptr, count, count != 0 ? data : nullptr);
}

}  // namespace

const KorvuEtwEvent* EtwEventInfo(USHORT eventId) {
    for (ULONG i = 0; i < KorvuEtwEventCount; ++i)
        if (KorvuEtwEvents[i].descriptor->Id == eventId) return &KorvuEtwEvents[i];
    return nullptr;
}

PCEVENT_DESCRIPTOR EtwEventDescriptor(USHORT eventId) {
    const KorvuEtwEvent* e = EtwEventInfo(eventId);
    return e != nullptr ? e->descriptor : nullptr;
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
    EtwFieldValue fields[kMaxEventFields];
    if (!QEL_CHECK(count <= kMaxEventFields)) return;
    for (ULONG i = 0; i < count; ++i) fields[i] = {&values[i], KORVU_ETW_INTYPE_UINT64};
    EtwWriteFields(eventId, fields, count);
}

VOID EtwWriteAdapterEvent(USHORT eventId, ULONG64 adapterIndex) { EtwWriteValues(eventId, &adapterIndex, 1); }

VOID EtwWriteAdapterValueEvent(USHORT eventId, ULONG64 adapterIndex, ULONG64 value) {
    const ULONG64 values[2] = {adapterIndex, value};
    EtwWriteValues(eventId, values, 2);
}

VOID EtwWriteAdapterPointerEvent(USHORT eventId, ULONG64 adapterIndex, const VOID* pointer) {
    const ULONG_PTR address = reinterpret_cast<ULONG_PTR>(pointer);
    const EtwFieldValue fields[2] = {{&adapterIndex, KORVU_ETW_INTYPE_UINT64}, {&address, KORVU_ETW_INTYPE_POINTER}};
    EtwWriteFields(eventId, fields, 2);
}
