// NDIS miniport interface of the platform stand-in.
#pragma once

#include "wdm.h"
#include "ndis/ndis_types.h"
#include "ndis/ndis_sync.h"
#include "ndis/ndis_memory.h"
#include "ndis/ndis_nbl.h"
#include "ndis/ndis_miniport.h"
#include "ndis/ndis_config.h"
