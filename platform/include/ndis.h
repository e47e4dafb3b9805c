// NDIS miniport interface of the platform stand-in.
#pragma once

#include "wdm.h"
#include "ndis/ndis_types.h"
#include "ndis/ndis_sync.h"
#include "ndis/ndis_memory.h"
#include "ndis/ndis_nbl.h"
#include "ndis/ndis_miniport.h"
#include "ndis/ndis_config.h"
#include "ndis/ndis_oid.h"
#include "ndis/ndis_adapter.h"
#include "ndis/ndis_pnp.h"
#include "ndis/ndis_processor.h"
#include "ndis/ndis_adapter_name.h"
#include "ndis/ndis_interrupt.h"
#include "ndis/ndis_pm.h"
#include "ndis/ndis_receive_queue.h"
#include "ndis/ndis_statistics.h"
