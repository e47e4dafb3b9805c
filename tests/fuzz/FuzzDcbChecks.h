// Shared by the fuzz targets that read DCB configurations out of the
// firmware's answers: a configuration that stays within its tables.
#pragma once

#include "FirmwareFuzzWorld.h"
#include "HardwareLayer/qel_dcb.h"

namespace fuzzsupport {

// The application count within its table, and every priority of the ETS
// configuration and recommendation mapped to a traffic class there is;
// `target` names the target in a failed check.
inline void CheckDcbInTables(const char* target, const qel_dcb_config& cfg)
{
    FUZZ_CHECK(target, cfg.app_count <= QEL_DCB_MAX_APPS, "cfg.app_count <= QEL_DCB_MAX_APPS");
    for (unsigned i = 0; i < QEL_DCB_MAX_PRIO; ++i) {
        FUZZ_CHECK(target, cfg.ets_cfg.prio_table[i] < QEL_DCB_MAX_TCS, "cfg.ets_cfg.prio_table[i] < QEL_DCB_MAX_TCS");
        FUZZ_CHECK(target, cfg.ets_rec.prio_table[i] < QEL_DCB_MAX_TCS, "cfg.ets_rec.prio_table[i] < QEL_DCB_MAX_TCS");
    }
}

}  // namespace fuzzsupport
