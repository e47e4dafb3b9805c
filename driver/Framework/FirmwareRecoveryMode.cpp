/*
 * Builds each answer from a fresh query of the product, joined where needed with the latched flag
 * or the product's safe mode; without a product object the firmware counts as not in recovery.
 */
#include "FirmwareRecoveryMode.h"

#include "AdapterContext.h"
#include "Products/ProductGeneralQel.h"

BOOLEAN FirmwareRecoveryMode::IsFirmwareInRecoveryMode(BOOLEAN wait) const
{
    ProductGeneralQel* product = m_adapter->ProductGeneral;
    return product != NULL && product->IsFwRecoveryMode(wait) ? TRUE : FALSE;
}

BOOLEAN FirmwareRecoveryMode::IsRecoveryMode(BOOLEAN wait) const
{
    // The device is asked even when the flag is already latched, so wait TRUE can still block.
    if (IsFirmwareInRecoveryMode(wait)) {
        return TRUE;
    }
    return IsRecoveryModeLatched();
}

BOOLEAN FirmwareRecoveryMode::IsLatchedRecoveryMode(BOOLEAN wait) const
{
    if (!IsFirmwareInRecoveryMode(wait)) {
        return FALSE;
    }
    return IsRecoveryModeLatched();
}

BOOLEAN FirmwareRecoveryMode::IsLimitedMode() const
{
    if (IsFirmwareInRecoveryMode(FALSE)) {
        return TRUE;
    }
    ProductGeneralQel* product = m_adapter->ProductGeneral;
    return product != NULL && product->IsSafeMode() ? TRUE : FALSE;
}
