// Kernel interface of the platform stand-in: types, executive, kernel and HAL calls.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"
#include "km/ke.h"
#include "km/ex.h"
#include "km/mm.h"
#include "km/rtl.h"
#include "km/io.h"
#include "km/iomgr.h"
#include "km/etw.h"
#include "km/pcw.h"
