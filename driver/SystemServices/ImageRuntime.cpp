// The C++ run-time support the driver image brings itself, since no kernel
// has a C++ run-time library to import it from:
// - the operator delete the deleting destructors of the driver's polymorphic
//   classes refer to. No driver object is ever freed through it: each one
//   lives in pool memory it was constructed in and is destroyed in place. A
//   call is a failed check and frees nothing.
// - the routine a call of a pure virtual function lands in (the vtables of
//   abstract classes refer to it): a failed check.
//
// The driver's static library leaves this file out: a user-mode program that
// links that library keeps its own run-time library's routines.
#include <cstddef>

#include "Trace.h"

void operator delete(void* pointer, std::size_t size) noexcept
{
    if (pointer != nullptr) {
        TraceAssertionFailure("operator delete of a driver object", __FILE__, __LINE__);
    }
}

void operator delete(void* pointer) noexcept
{
    if (pointer != nullptr) {
        TraceAssertionFailure("operator delete of a driver object", __FILE__, __LINE__);
    }
}

extern "C" void __cxa_pure_virtual()
{
    TraceAssertionFailure("pure virtual function called", __FILE__, __LINE__);
}
