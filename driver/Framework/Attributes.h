// The adapter's miniport attributes: each NDIS attribute record is built on
// the stack from the components that own the values and registered with
// NdisMSetMiniportAttributes. A plain record holding only the adapter.
//
// Only the registration attributes are part of the driver yet; the general,
// offload and hardware-assist attributes are not registered.
#pragma once

#include <ndis.h>

class AdapterContext;

class Attributes {
public:
    // Attribute flags of the registration attributes: hardware device and
    // bus master, from NDIS 6.30 also no pause on suspend.
    static constexpr ULONG kRegistrationFlags = 0x41;
    static constexpr ULONG kRegistrationFlags630 = 0x141;

    explicit Attributes(AdapterContext* adapter) : m_adapter(adapter) {}

    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;

    // Makes the adapter NDIS's adapter context; the NDIS status, a failure
    // traced.
    NDIS_STATUS RegisterRegistrationAttributes();
    // General, offload and hardware-assist attributes, in that order.
    NDIS_STATUS RegisterGeneralAttributes() { return NDIS_STATUS_NOT_SUPPORTED; }
    NDIS_STATUS RegisterOffloadAttributes() { return NDIS_STATUS_NOT_SUPPORTED; }
    NDIS_STATUS RegisterHardwareAssistAttributes() { return NDIS_STATUS_NOT_SUPPORTED; }

private:
    AdapterContext* m_adapter;
};
