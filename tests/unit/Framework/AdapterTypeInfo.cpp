// The driver is built without run-time type information, the tests with it.
// The sanitizer build checks the dynamic type of every object a test reaches
// through a pointer of a polymorphic class, and the adapter's objects are
// built by the driver. This function is never called: it makes this test
// binary carry the tables, with their type information, of the classes whose
// objects the adapter tests reach, ahead of the driver's own copies.
#include "tests/unit/Framework/AdapterTypeInfo.h"

void KorvuAdapterTypeInfo(void* place) { KorvuEmitAdapterTypeInfo(place); }
