// The verifier's watch over the vector locks of miniports: no context may
// hold two of them at once. What it learned belongs to the simulation.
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

#include "sim/Scheduler.h"

namespace sim {
namespace vector_locks {

// Around a message DPC of the miniport `owner` for its table entry (on the
// DPC's context).
void BeginDpc(const void* owner, std::uint32_t entry);
void EndDpc();
// The miniport's learned locks are forgotten (its interrupt registers or
// deregisters).
void Forget(const void* owner);
// Context c has just taken the lock.
void Taken(Context* c, KSPIN_LOCK* lock);
// Only a context that learns, or holds another lock, has anything to check:
// a lone lock costs a test of two fields.
inline bool Watches(const Context* c) {
    return c->impl->watchingVectorLocks && (c->spinLocksHeld > 1 || c->learningVectorLock);
}
inline void OnTaken(Context* c, KSPIN_LOCK* lock) {
    if (Watches(c)) Taken(c, lock);
}
// The learned vector lock of the miniport's entry; null when none.
const KSPIN_LOCK* LockOf(const void* owner, std::uint32_t entry);

}  // namespace vector_locks
}  // namespace sim
