// The completion-queue context of a LAN completion ring, as the ring gives
// it to the hardware layer (qel_write_cq_ctx packs it into the device's 22
// context words): the DMA address of the ring, its entry count, the phase of
// the first lap (1), function type 2 (the physical function) and zero in
// every other field.
#pragma once

#include <ndis.h>

#include "HardwareLayer/qel_queue_ctx.h"

typedef struct qel_cq_ctx CompletionRingContext;

// The phase the device's first lap carries.
constexpr UCHAR kCompletionRingInitialPhase = 1;
