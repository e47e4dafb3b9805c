// The product's VSI: the firmware VSI context, the VSI's add, update and
// free in the embedded switch, its VF queue and vector maps and its
// transmit-scheduler nodes. Not part of the driver yet: the operations that
// would program the device say so and fail, so that no VSI is taken for
// one the device has.
#pragma once

#include <ndis.h>

#include "VirtualStationInterfaceData.h"

class VirtualStationInterfaceDataQel : public VirtualStationInterfaceData {
public:
    VirtualStationInterfaceDataQel(AdapterContext* adapter, VirtualStationInterfaceFilters* filters,
                                   VirtualStationInterfaceQueues* queues, VsiTrafficClassMap* tcMap)
        : VirtualStationInterfaceData(adapter, filters, queues, tcMap)
    {
    }
    ~VirtualStationInterfaceDataQel() override = default;

    NTSTATUS AddToHardware() override { return NotInHardware("AddToHardware"); }
    NTSTATUS UpdateInHardware() override { return NotInHardware("UpdateInHardware"); }
    NTSTATUS RemoveFromHardware() override { return NotInHardware("RemoveFromHardware"); }
    NTSTATUS UpdateFreeVsiCount() override { return NotInHardware("UpdateFreeVsiCount"); }

    // Resets a vPort VSI in the device before it is freed, and clears the
    // reset trigger afterwards.
    NTSTATUS ResetVsi() { return NotInHardware("ResetVsi"); }
    void ClearVsiResetTrigger() { NotInHardware("ClearVsiResetTrigger"); }
    // The queue-set handle of one traffic class.
    void SetTcQsHandle(ULONG trafficClass, USHORT handle)
    {
        if (trafficClass < kNumTrafficClasses) {
            m_tcQsHandle[trafficClass] = handle;
        }
    }

private:
    NTSTATUS NotInHardware(const CHAR* operation)
    {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u: %s not done (the VSI's hardware programming is not in the driver yet)",
                  static_cast<ULONG>(m_index), operation);
        return STATUS_NOT_SUPPORTED;
    }
};
