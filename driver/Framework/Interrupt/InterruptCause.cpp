#include "InterruptCause.h"

#include "AdapterContext.h"
#include "DeviceResourceContext.h"
#include "DriverGlobals.h"

namespace {


}  // namespace

BOOLEAN InterruptCause::IsOtherCauseInterrupt(DefinedValue<ULONG> entry) const
{
    return m_adapter->InterruptCtrl.m_msixAffinityManagement.GetTableEntryType(entry) ==
                   InterruptMappingType::OtherCauses
               ? TRUE
               : FALSE;
}

BOOLEAN InterruptCause::IsRdmaInterrupt(DefinedValue<ULONG> entry) const
{
    return m_adapter->InterruptCtrl.m_msixAffinityManagement.GetTableEntryType(entry) == InterruptMappingType::Rdma
               ? TRUE
               : FALSE;
}

BOOLEAN InterruptCause::IsQueueInterrupt(DefinedValue<ULONG> entry) const
{
    if (DriverNdisVersion() >= kNdisVersion630 && IsRdmaInterrupt(entry)) {
        return FALSE;
    }
    return IsOtherCauseInterrupt(entry) ? FALSE : TRUE;
}

DefinedValue<ULONG> InterruptCause::GetOtherCauseTableEntry() const
{
    const DeviceResourceContext* device = m_adapter->m_deviceResourceContext;
    return DefinedValue<ULONG>(device != NULL ? device->GetInterruptRanges().GetFirstTableEntry(1) : 0);
}

DefinedValue<ULONG> InterruptCause::GetRdmaTableEntry(ULONG n) const
{
    const DeviceResourceContext* device = m_adapter->m_deviceResourceContext;
    if (device == NULL) {
        return DefinedValue<ULONG>();
    }
    return device->GetInterruptRanges().GetMsixTableEntry(3, n);
}
