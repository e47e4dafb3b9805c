// The driver's ETW provider "Korvu-ENTRYPOINTNDIS" with its analytic channel:
// driver load and unload, a detected hardware hang and data-path quantities.
// Every event has version 0, keyword 0x8000000000000000 and its id as task.
// Events are written when a session enables them. The adapter's "EnableETW"
// setting gates the data-path events (interrupt, receive and transmit: their
// writers write none while it is off) and decides whether the adapter's
// other events name the adapter (EtwAdapterIndex); the driver-level events
// do not depend on it.
//
// The provider, its events and their templates are declared in the
// instrumentation manifest (Resources/KorvuEvents.man); the build generates
// KorvuEvents.h from it: the provider GUID (KorvuEtwProviderGuid), one
// EVENT_DESCRIPTOR per event and the fields of each event's template.
#pragma once

#include <ndis.h>
#include <km/etw.h>

#include "KorvuEvents.h"

constexpr UCHAR kEtwAnalyticChannel = KORVU_ETW_CHANNEL_ANALYTIC;
constexpr ULONGLONG kEtwKeyword = KORVU_ETW_KEYWORD_ANALYTIC;
// AdapterIndex of driver-level events and of adapters whose "EnableETW" is off.
constexpr ULONG64 kEtwNoAdapterIndex = 0xFFFFFFFFFFFFFFFFull;

// Ids of the events the driver writes, as the manifest gives them. Events 32
// (Receive_NumRxQueues) and 42 (Transmit_NumTxQueues) are declared in the
// manifest and written by no part of the driver.
constexpr USHORT kEtwEventInterruptMinimumInterruptInterval = Interrupt_MinimumInterruptInterval_value;
constexpr USHORT kEtwEventReceiveNblsIndicated = Receive_NBLsIndicated_value;
constexpr USHORT kEtwEventReceiveNumRxDescriptors = Receive_NumRxDescriptors_value;
constexpr USHORT kEtwEventTransmitAbortingSendNbl = Transmit_AbortingSendNBL_value;
constexpr USHORT kEtwEventTransmitNumTxDescriptors = Transmit_NumTxDescriptors_value;
constexpr USHORT kEtwEventTransmitPacketTransmit = Transmit_PacketTransmit_value;
constexpr USHORT kEtwEventTransmitPacketTransmitComplete = Transmit_PacketTransmitComplete_value;
constexpr USHORT kEtwEventResetDetectedHardwareHang = Reset_DetectedHardwareHang_value;
constexpr USHORT kEtwEventTraceEtwInitialized = Trace_ETWInitialized_value;
constexpr USHORT kEtwEventTraceEtwUninitialized = Trace_ETWUninitialized_value;

// The manifest's record of an event id (descriptor and template), or NULL for
// an id the provider does not have.
const KorvuEtwEvent* EtwEventInfo(USHORT eventId);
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

// Writers by template, each only when the event is enabled. An event is
// written only with the fields of its template ({AdapterIndex},
// {AdapterIndex, UINT64}, {AdapterIndex, PUINT64}): a writer that does not
// match the event's template is a failed check and writes nothing.
VOID EtwWriteAdapterEvent(USHORT eventId, ULONG64 adapterIndex);
VOID EtwWriteAdapterValueEvent(USHORT eventId, ULONG64 adapterIndex, ULONG64 value);
VOID EtwWriteAdapterPointerEvent(USHORT eventId, ULONG64 adapterIndex, const VOID* pointer);
// 64-bit integer fields, as many as the event's template has.
VOID EtwWriteValues(USHORT eventId, const ULONG64* values, ULONG count);
