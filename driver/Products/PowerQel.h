// The product's power object: the wake registers at shutdown, the watchdog
// around D3, RDMA paused and resumed around power changes, the wake-up
// filters through the wake-on-LAN object, and the protocol offloads the
// adapter holds for the sleep state.
#pragma once

#include <ndis.h>

#include "Power.h"

class PowerQel : public Power {
public:
    // PME enable (BAR 0): 1 lets the device wake through PME.
    static constexpr ULONG kPmeEnableRegister = 0xB8080;
    // The wake control written at shutdown when the port may wake.
    static constexpr ULONG kShutdownWakeControl = 0x2;

    explicit PowerQel(AdapterContext* adapter) : Power(adapter) {}
    ~PowerQel() override = default;

    // The restart path: wake disarmed in software, the pattern list set up.
    NTSTATUS Reinitialize() override;
    BOOLEAN SaveProtocolOffload(SavedProtocolOffload* entry, const NDIS_PM_PROTOCOL_OFFLOAD* offload) override;
    ULONG ComputeWakeUpFilters(const NDIS_PM_PARAMETERS* parameters) override;
    // With NDK enabled the RDMA binding goes down for the power change and
    // comes back (and the library starts again) in D0.
    NTSTATUS PauseRdma() override;
    NTSTATUS ResumeRdma() override;
    // Wake status cleared; PME and the wake control armed when "EnablePME"
    // is set and the NVM lets the port wake, else both 0.
    NTSTATUS SetLowPower() override;
    // D3: the watchdog cancelled; D0: armed again.
    NTSTATUS EnterD3() override;
    NTSTATUS EnterD0() override;

    BOOLEAN IsWakeArmed() const { return m_wakeArmed; }

private:
    BOOLEAN m_wakeArmed = FALSE;
};
