/*
 * Tracks open configuration handles in a map keyed by each handle's own address. Open adds an
 * entry, Find and Close look the address up by pointer value alone, and CheckLeaks reports
 * whatever is left without closing it. Erasing an entry destroys the handle and with it the memory
 * blocks it handed out.
 */
#include "ConfigurationHandles.h"

namespace sim {

void* ConfigurationHandle::Allocate(std::size_t bytes) {
    // Rounds up to whole 64-bit words, so 9 bytes take 2 words. A request for 0 bytes still gets
    // one word. make_unique value-initializes the array, which supplies the zeroes.
    const std::size_t words = (bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
    blocks.push_back(std::make_unique<std::uint64_t[]>(words == 0 ? 1 : words));
    return blocks.back().get();
}

ConfigurationHandles::ConfigurationHandles(Machine&) {}

ConfigurationHandle* ConfigurationHandles::Open(const std::string& keyPath, const char* call, const void* owner) {
    auto handle = std::make_unique<ConfigurationHandle>();
    handle->keyPath = keyPath;
    handle->openedBy = call;
    handle->owner = owner;
    // Taken before the move, because afterwards the local unique_ptr no longer holds the address
    // that serves as both key and result.
    ConfigurationHandle* raw = handle.get();
    m_open.emplace(raw, std::move(handle));
    ++m_openedTotal;
    return raw;
}

std::size_t ConfigurationHandles::OpenCountOf(const void* owner) const {
    std::size_t n = 0;
    for (const auto& [raw, handle] : m_open) n += handle->owner == owner ? 1 : 0;
    return n;
}

ConfigurationHandle* ConfigurationHandles::Find(const void* handle) const {
    auto it = m_open.find(handle);
    return it == m_open.end() ? nullptr : it->second.get();
}

bool ConfigurationHandles::Close(const void* handle) { return m_open.erase(handle) != 0; }

std::size_t ConfigurationHandles::CheckLeaks(const std::string& when) {
    for (const auto& [raw, handle] : m_open) {
        Report(Rule::Other, handle->openedBy,
               "configuration handle of \"" + handle->keyPath + "\" still open " + when);
    }
    return m_open.size();
}

}  // namespace sim
