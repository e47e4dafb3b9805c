#include "ProductGeneralQel.h"

#include "AdapterContext.h"
#include "HardwareLayer/qel_hw.h"
#include "Trace.h"

const UCHAR* ProductGeneralQel::MacAddressOf(ULONG type)
{
    qel_port_info* port = m_adapter->m_hw.port_info;
    switch (type) {
    case MacAddressCurrent:
        return port != NULL ? port->lan_addr : NULL;
    case MacAddressPermanent:
        return port != NULL ? port->perm_addr : NULL;
    case MacAddressFurther1:
    case MacAddressFurther2:
        return NULL;
    default:
        QEL_CHECK(FALSE);
        return NULL;
    }
}

ULONG ProductGeneralQel::ReadFirmwareMode(BOOLEAN waitForReset)
{
    qel_hw* hw = &m_adapter->m_hw;
    // Before the registers are mapped the firmware cannot be asked.
    if (hw->reg_base == NULL) {
        return QEL_FW_MODE_NORMAL;
    }
    if (waitForReset) {
        qel_wait_reset_done(hw);
    }
    return static_cast<ULONG>(qel_get_fw_mode(hw));
}

static_assert(QEL_FW_MODE_RECOVERY == 2 && QEL_FW_MODE_ROLLBACK == 3, "firmware modes");
