// The verifier's watch over the vector locks of miniports: no context may
// hold two of them at once.
//
// The platform does not know which of a driver's spin locks guard its
// interrupt vectors; it learns them from their use. The first spin lock a
// message DPC takes while it holds no other is the lock of the MSI-X table
// entry its message serves; a lock first taken that way in the DPCs of two
// different entries (a lock every DPC takes first, such as one of a trace
// path) is no vector lock. A context that takes a vector lock while it holds
// another of the same miniport is reported (Rule::Other, "two vector locks").
#pragma once

#include <cstdint>

#include <ndis.h>

namespace sim {

class Context;

namespace vector_locks {

extern bool g_watching;

// Around a message DPC of the miniport `owner` for its table entry (on the
// DPC's thread).
void BeginDpc(const void* owner, std::uint32_t entry);
void EndDpc();
// The miniport's learned locks are forgotten (its interrupt registers or
// deregisters).
void Forget(const void* owner);
// Context c has just taken the lock.
void Taken(Context* c, KSPIN_LOCK* lock);
inline void OnTaken(Context* c, KSPIN_LOCK* lock)
{
    if (g_watching) Taken(c, lock);
}
// The learned vector lock of the miniport's entry; null when none.
const KSPIN_LOCK* LockOf(const void* owner, std::uint32_t entry);

}  // namespace vector_locks
}  // namespace sim
