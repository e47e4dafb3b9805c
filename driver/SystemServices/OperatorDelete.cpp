// The sized operator delete of the driver image. The deleting destructors of
// the driver's polymorphic classes refer to it, so the image brings its own
// instead of importing one from a C++ run-time library that no kernel has. No
// driver object is ever freed through it: each one lives in pool memory it
// was constructed in and is destroyed in place. A call is a failed check and
// frees nothing.
//
// The driver's static library leaves it out: a user-mode program that links
// that library keeps its own run-time library's operator delete.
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
