// See tests/unit/Framework/AdapterTypeInfo.cpp: this test binary reaches the
// adapter's objects too.
#include "tests/unit/Framework/AdapterTypeInfo.h"

void KorvuAdapterTypeInfo(void* place) { KorvuEmitAdapterTypeInfo(place); }
