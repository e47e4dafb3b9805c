// The device power state of the adapter (an NDIS_DEVICE_POWER_STATE, D0 at
// creation) and its changes through OID_PNP_SET_POWER: D0 and D3 are
// supported, D1 and D2 refused. A change runs under the state machine's
// transition flag, so that it never overlaps a pause, restart or reset.
#pragma once

#include <ndis.h>

class Power;

class PowerState {
public:
    explicit PowerState(Power* power) : m_power(power), m_ndisDevicePowerState(NdisDeviceStateD0) {}

    PowerState(const PowerState&) = delete;
    PowerState& operator=(const PowerState&) = delete;

    // OID_PNP_SET_POWER. D0: back from D3 (watchdog, then RDMA); D3: RDMA
    // paused, then the watchdog stopped; refused while the adapter is
    // Stopped. D1, D2 and unknown states: STATUS_NOT_SUPPORTED.
    NTSTATUS SetDevicePowerState(ULONG requested);
    // OID_PNP_QUERY_POWER: only D3 is answered with success.
    static NTSTATUS QueryPower(ULONG requested);

    // The product's D0 and D3 steps record the new state here; each reports
    // a failed check when the state it leaves is not the expected one.
    void MarkD0();
    void MarkD3();
    ULONG Get() const { return m_ndisDevicePowerState; }

private:
    NTSTATUS SetD0();
    NTSTATUS SetD3();
    NTSTATUS SetUnsupportedState();

    Power* m_power;
    ULONG m_ndisDevicePowerState;
};
