// NDIS's MSI-X table configuration: a table entry is re-pointed at one of
// the device's granted messages.
#include <ndis.h>

#include "memory/CallChecks.h"
#include "ndis/MiniportHandle.h"
#include "ndis/MsixTableConfig.h"
#include "sim/FaultPlan.h"

using namespace sim;

NDIS_STATUS NdisMConfigMSIXTableEntry(NDIS_HANDLE NdisMiniportHandle,
                                      PNDIS_MSIX_CONFIG_PARAMETERS MsixConfigParameters)
{
    CheckIrql("NdisMConfigMSIXTableEntry", kDispatchLevel);
    if (MiniportHandle::From(NdisMiniportHandle) == nullptr || MsixConfigParameters == nullptr) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    const NDIS_OBJECT_HEADER& header = MsixConfigParameters->Header;
    if (header.Type != NDIS_OBJECT_TYPE_DEFAULT || header.Revision < NDIS_MSIX_CONFIG_PARAMETERS_REVISION_1 ||
        header.Size < NDIS_SIZEOF_MSIX_CONFIG_PARAMETERS_REVISION_1 ||
        MsixConfigParameters->ConfigOperation >= NdisMSIXTableConfigMax) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (ShouldFail("call:NdisMConfigMSIXTableEntry")) return NDIS_STATUS_FAILURE;
    MsixTableConfig& config = CurrentMachine().State<MsixTableConfig>();
    const std::uint32_t entry = MsixConfigParameters->TableEntry;
    const std::uint32_t message = MsixConfigParameters->MessageNumber;
    config.calls.push_back({NdisMiniportHandle, static_cast<std::uint32_t>(MsixConfigParameters->ConfigOperation),
                            entry, message});
    if (MsixConfigParameters->ConfigOperation != NdisMSIXTableConfigSetTableEntry) return NDIS_STATUS_SUCCESS;
    auto granted = config.grantedMessages.find(NdisMiniportHandle);
    if (granted != config.grantedMessages.end() && message >= granted->second) return NDIS_STATUS_INVALID_PARAMETER;
    config.entries[NdisMiniportHandle][entry] = message;
    if (config.repoint) config.repoint(NdisMiniportHandle, entry, message);
    return NDIS_STATUS_SUCCESS;
}
