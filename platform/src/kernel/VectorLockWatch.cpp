#include "kernel/VectorLockWatch.h"

#include <map>
#include <mutex>
#include <string>

#include "Kernel.h"

namespace sim {
namespace vector_locks {

bool g_watching = false;

namespace {

struct Learned {
    const void* owner;
    std::uint32_t entry;
    bool ambiguous;  // first taken in the DPCs of two entries: no vector lock
};

struct Learning {
    const void* owner = nullptr;
    std::uint32_t entry = 0;
    bool active = false;
};

std::mutex& Mutex()
{
    static std::mutex m;
    return m;
}
std::map<const KSPIN_LOCK*, Learned>& Locks()
{
    static std::map<const KSPIN_LOCK*, Learned> locks;
    return locks;
}
thread_local Learning t_learning;

}  // namespace

void BeginDpc(const void* owner, std::uint32_t entry)
{
    g_watching = true;
    t_learning = Learning{owner, entry, true};
}

void EndDpc() { t_learning.active = false; }

void Forget(const void* owner)
{
    std::lock_guard<std::mutex> g(Mutex());
    auto& locks = Locks();
    for (auto it = locks.begin(); it != locks.end();) {
        if (it->second.owner == owner) {
            it = locks.erase(it);
        } else {
            ++it;
        }
    }
}

void Taken(Context* c, KSPIN_LOCK* lock)
{
    std::string detail;
    {
        std::lock_guard<std::mutex> g(Mutex());
        auto& locks = Locks();
        if (t_learning.active) {
            t_learning.active = false;
            if (c->spinLocksHeld == 1) {
                auto [it, inserted] = locks.try_emplace(lock, Learned{t_learning.owner, t_learning.entry, false});
                if (!inserted) {
                    Learned& l = it->second;
                    if (l.owner != t_learning.owner) {
                        l = Learned{t_learning.owner, t_learning.entry, false};
                    } else if (l.entry != t_learning.entry) {
                        l.ambiguous = true;
                    }
                }
            }
        }
        auto self = locks.find(lock);
        if (self == locks.end() || self->second.ambiguous) return;
        for (const auto& [other, learned] : locks) {
            if (other == lock || learned.ambiguous || learned.owner != self->second.owner) continue;
            if (*other == KSPIN_LOCK(c->id)) {
                detail = "takes the vector lock of table entry " + std::to_string(self->second.entry) +
                         " while it holds the one of table entry " + std::to_string(learned.entry);
                break;
            }
        }
    }
    if (!detail.empty()) Report(Rule::Other, "two vector locks", detail);
}

const KSPIN_LOCK* LockOf(const void* owner, std::uint32_t entry)
{
    std::lock_guard<std::mutex> g(Mutex());
    for (const auto& [lock, learned] : Locks())
        if (learned.owner == owner && learned.entry == entry && !learned.ambiguous) return lock;
    return nullptr;
}

}  // namespace vector_locks
}  // namespace sim
