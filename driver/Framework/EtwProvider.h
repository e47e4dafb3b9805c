// The driver's ETW provider "Korvu-ENTRYPOINTNDIS" with its analytic channel:
// driver load and unload, a detected hardware hang and data-path quantities.
// Every event has version 0, keyword 0x8000000000000000 and its id as task.
// Events are written when a session enables them. The adapter's "EnableETW"
// setting gates the data-path events (interrupt, receive and transmit: their
// writers write none while it is off) and decides whether the adapter's
// other events name the adapter (EtwAdapterIndex); the driver-level events
// do not depend on it.
#pragma once

#include <ndis.h>
#include <km/etw.h>

extern const GUID KorvuEtwProviderGuid;

constexpr UCHAR kEtwAnalyticChannel = 16;
constexpr ULONGLONG kEtwKeyword = 0x8000000000000000ull;
// AdapterIndex of driver-level events and of adapters whose "EnableETW" is off.
constexpr ULONG64 kEtwNoAdapterIndex = 0xFFFFFFFFFFFFFFFFull;

// Event ids (= tasks).
constexpr USHORT kEtwEventInterruptMinimumInterruptInterval = 20;  // {AdapterIndex, UINT64}
constexpr USHORT kEtwEventReceiveNblsIndicated = 30;               // {AdapterIndex, UINT64}
constexpr USHORT kEtwEventReceiveNumRxDescriptors = 31;            // {AdapterIndex, UINT64}
constexpr USHORT kEtwEventReceiveNumRxQueues = 32;                 // {AdapterIndex, UINT64}
constexpr USHORT kEtwEventTransmitAbortingSendNbl = 40;            // {AdapterIndex, PUINT64}
constexpr USHORT kEtwEventTransmitNumTxDescriptors = 41;           // {AdapterIndex, UINT64}
constexpr USHORT kEtwEventTransmitNumTxQueues = 42;                // {AdapterIndex, UINT64}
constexpr USHORT kEtwEventTransmitPacketTransmit = 43;             // {AdapterIndex}
constexpr USHORT kEtwEventTransmitPacketTransmitComplete = 44;     // {AdapterIndex}
constexpr USHORT kEtwEventResetDetectedHardwareHang = 80;          // {AdapterIndex}
constexpr USHORT kEtwEventTraceEtwInitialized = 100;               // {AdapterIndex}
constexpr USHORT kEtwEventTraceEtwUninitialized = 101;             // {AdapterIndex}

// The descriptor of an event id, or NULL for an id the provider does not have.
PCEVENT_DESCRIPTOR EtwEventDescriptor(USHORT eventId);

// Registers the provider unless it is registered; a failure leaves the handle
// empty and events are then not written.
NTSTATUS EtwProviderRegister();
// Unregisters the provider and forgets the handle.
VOID EtwProviderUnregister();
BOOLEAN EtwProviderIsRegistered();

// TRUE when a session takes the event.
BOOLEAN EtwProviderEventEnabled(USHORT eventId);

// The AdapterIndex an adapter's events carry: its index when "EnableETW" is
// on, kEtwNoAdapterIndex otherwise.
inline ULONG64 EtwAdapterIndex(BOOLEAN enableEtw, ULONG64 adapterIndex) {
    return enableEtw ? adapterIndex : kEtwNoAdapterIndex;
}

// Writers by template, each only when the event is enabled.
VOID EtwWriteAdapterEvent(USHORT eventId, ULONG64 adapterIndex);
VOID EtwWriteAdapterValueEvent(USHORT eventId, ULONG64 adapterIndex, ULONG64 value);
VOID EtwWriteAdapterPointerEvent(USHORT eventId, ULONG64 adapterIndex, const VOID* pointer);
// Any number of 64-bit fields.
VOID EtwWriteValues(USHORT eventId, const ULONG64* values, ULONG count);
