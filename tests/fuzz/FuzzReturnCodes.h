// Shared by the fuzz targets of the firmware's answers: whether a driver
// function that sends admin-queue commands returned one of its codes. Any
// such function may end in success or in one of the admin queue's own
// failures, whatever the firmware answers; each target names the codes its
// functions add to those.
#pragma once

#include <cstddef>

#include "HardwareLayer/qel_hw.h"

namespace fuzzsupport {

// Success and the failures of the admin queue itself: an error answer, no
// answer in time, a full or uninitialised queue, a firmware in a critical
// state.
inline bool AdminQueueCode(int ret)
{
    switch (ret) {
    case QEL_SUCCESS:
    case QEL_ERR_AQ_ERROR:
    case QEL_ERR_AQ_TIMEOUT:
    case QEL_ERR_AQ_FULL:
    case QEL_ERR_AQ_NOT_INIT:
    case QEL_ERR_AQ_FW_CRITICAL:
        return true;
    default:
        return false;
    }
}

// An admin-queue code or one of `own`, the codes the target's functions add.
template <std::size_t N>
bool KnownCode(int ret, const int (&own)[N])
{
    if (AdminQueueCode(ret)) {
        return true;
    }
    for (const int code : own) {
        if (code == ret) {
            return true;
        }
    }
    return false;
}

}  // namespace fuzzsupport
