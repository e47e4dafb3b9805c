// What the configuration objects need to know of their adapter and of the
// system, and the few adapter settings they change.
//
// The adapter implements this for its own configuration objects; the
// device-add path implements it for the device-wide objects it builds before
// any adapter exists (trace name none, the processor answers of the device's
// processor table, the hooks that only adapters have answering "no" and doing
// nothing). Each object keeps the pointer it was built with; a null pointer
// means "no adapter": no trace name, and the NDIS version the driver
// registered with.
#pragma once

#include <ndis.h>

#include "OsalRoutines.h"

class ConfigurationEnvironment {
public:
    // The adapter's name in trace lines; NULL when there is none.
    virtual const char* GetTraceName() const = 0;
    // The running NDIS version, major << 16 | minor.
    virtual ULONG GetNdisVersion() const = 0;

    // ---- processor information (the device's SystemProcessorInfo)
    // Processors available to RSS: the RSS processor table when present,
    // else the extended processor table, else the plain processor count.
    virtual ULONG GetRssProcessorCount() const = 0;
    virtual ULONG GetActiveProcessorCount() const = 0;
    // The number of RSS queues the device record can serve with vectors
    // (DeviceResourceContext::GetNumRssQueues).
    virtual ULONG GetDeviceRssQueueCapacity() const = 0;

    // ---- neighbours of the RSS queue plan
    // Firmware recovery or package safe mode (FirmwareRecoveryMode::IsLimitedMode).
    virtual BOOLEAN IsLimitedMode() const = 0;
    // The DCB configuration's current "*QOS".
    virtual BOOLEAN IsQosEnabled() const = 0;
    // The transmit configuration's current "EnableTss".
    virtual BOOLEAN IsTransmitSideScalingEnabled() const = 0;
    // TransmitConfiguration::DisableLocklessTx.
    virtual void DisableLocklessTx() = 0;
    // Sets the transmit-side-scaling-in-use byte of the interrupt-control block.
    virtual void MarkTransmitSideScalingInUse() = 0;

protected:
    ~ConfigurationEnvironment() = default;
};

// The trace name of an optional environment.
inline const char* ConfigurationTraceName(const ConfigurationEnvironment* environment)
{
    return environment != NULL ? environment->GetTraceName() : NULL;
}

// The NDIS version an optional environment answers, else the version the
// driver registered with.
inline ULONG ConfigurationNdisVersion(const ConfigurationEnvironment* environment)
{
    return environment != NULL ? environment->GetNdisVersion() : OsalNdisVersion();
}
