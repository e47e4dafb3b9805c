/*
 * Learns which spin locks guard table entries and reports a context that holds two of the same
 * owner. BeginDpc arms learning on the running context; the first lock then passed to Taken
 * disarms it and may enter the simulation's vectorLocks table, and EndDpc disarms it if no lock
 * was taken. Taken checks a nested lock against that table, and LockOf searches it by owner and
 * entry.
 */
#include "kernel/VectorLockWatch.h"

#include <string>

#include "Kernel.h"

namespace sim {
namespace vector_locks {

// Only the context holding the baton changes the records: they need no lock.

void BeginDpc(const void* owner, std::uint32_t entry) {
    Context* c = Self();
    if (c == nullptr) return;
    c->impl->watchingVectorLocks = true;
    c->learningVectorLock = true;
    c->learningOwner = owner;
    c->learningEntry = entry;
}

void EndDpc() {
    if (Context* c = Self()) c->learningVectorLock = false;
}

void Forget(const void* owner) {
    Context* c = Self();
    if (c == nullptr) return;
    auto& locks = c->impl->vectorLocks;
    for (auto it = locks.begin(); it != locks.end();) {
        if (it->second.owner == owner) {
            it = locks.erase(it);
        } else {
            ++it;
        }
    }
}

void Taken(Context* c, KSPIN_LOCK* lock) {
    auto& locks = c->impl->vectorLocks;
    if (c->learningVectorLock) {
        c->learningVectorLock = false;
        // The count already includes the lock just taken, so 1 means that no other is held.
        if (c->spinLocksHeld == 1) {
            const Simulation::Impl::VectorLock learned{c->learningOwner, c->learningEntry, false};
            auto [it, inserted] = locks.try_emplace(lock, learned);
            if (!inserted) {
                auto& l = it->second;
                // Another owner's record is replaced outright. For the same owner, a lock learned
                // for entry 3 and then taken first for entry 5 becomes ambiguous and stays so
                // until it is forgotten or changes owner.
                if (l.owner != c->learningOwner) {
                    l = learned;
                } else if (l.entry != c->learningEntry) {
                    l.ambiguous = true;
                }
            }
        }
    }
    if (c->spinLocksHeld < 2) return;
    auto self = locks.find(lock);
    if (self == locks.end() || self->second.ambiguous) return;
    std::string detail;
    for (const auto& [other, learned] : locks) {
        if (other == lock || learned.ambiguous || learned.owner != self->second.owner) continue;
        // The lock word is compared with the context's id to find out whether this context is the
        // holder.
        if (*other == KSPIN_LOCK(c->id)) {
            detail = "takes the vector lock of table entry " + std::to_string(self->second.entry) +
                     " while it holds the one of table entry " + std::to_string(learned.entry);
            break;
        }
    }
    if (!detail.empty()) Report(Rule::Other, "two vector locks", detail);
}

const KSPIN_LOCK* LockOf(const void* owner, std::uint32_t entry) {
    Context* c = Self();
    if (c == nullptr) return nullptr;
    for (const auto& [lock, learned] : c->impl->vectorLocks)
        if (learned.owner == owner && learned.entry == entry && !learned.ambiguous) return lock;
    return nullptr;
}

}  // namespace vector_locks
}  // namespace sim
