#include "MiniportHandle.h"

#include <mutex>
#include <set>

namespace sim {

namespace {

// Every live record, so that a handle that is none (a stale or a wrong
// pointer) is recognised without reading through it.
std::mutex& LiveMutex() {
    static std::mutex mutex;
    return mutex;
}

std::set<const void*>& Live() {
    static std::set<const void*> live;
    return live;
}

}  // namespace

MiniportHandle::MiniportHandle(Machine& owner, std::string path) : machine(&owner), registryPath(std::move(path)) {
    std::lock_guard<std::mutex> lock(LiveMutex());
    Live().insert(this);
}

MiniportHandle::~MiniportHandle() {
    std::lock_guard<std::mutex> lock(LiveMutex());
    Live().erase(this);
    magic = 0;
}

MiniportHandle* MiniportHandle::From(const void* ndisHandle) {
    if (ndisHandle == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(LiveMutex());
    if (Live().count(ndisHandle) == 0) return nullptr;
    auto* record = static_cast<MiniportHandle*>(const_cast<void*>(ndisHandle));
    return record->magic == kMagic ? record : nullptr;
}

}  // namespace sim
