/*
 * Gives host buffers simulated physical addresses and carries out device reads and writes through
 * them. One map, keyed by physical start, owns the mappings; a second, keyed by host address,
 * serves the reverse lookup in PhysicalOf. Read, Write and Translate all go through Find, which
 * remembers the last mapping it hit, so Unmap has to drop that memory along with the entry.
 */
#include <algorithm>
#include <cstring>

#include "CallChecks.h"
#include "sim/Memory.h"

namespace sim {

namespace {

constexpr std::uint64_t kPageSize = 4096;
// Physical addresses start above 4 GiB so that an address cut to 32 bits
// points nowhere.
constexpr std::uint64_t kFirstPhysical = std::uint64_t(1) << 32;

std::uint64_t RoundUpToPage(std::uint64_t value) { return (value + kPageSize - 1) & ~(kPageSize - 1); }

std::string Range(std::uint64_t pa, std::size_t length) {
    return "[" + HexText(pa) + ", " + HexText(pa + length) + ")";
}

}  // namespace

DmaMap::DmaMap(Machine& machine) : m_machine(machine), m_next(kFirstPhysical) {}

DmaMap::~DmaMap() = default;

// Addresses only move upwards, so a stale one is not handed out again after Unmap. With the next
// address at 0x100000000, a length of 5000 ends at 0x100001388, rounds up to 0x100002000 and
// leaves 0x100003000 for the next block. Length 0 still takes a page.
std::uint64_t DmaMap::Map(void* va, std::size_t length, const std::string& owner) {
    const std::uint64_t pa = m_next;
    // Every block is followed by at least one unmapped guard page.
    m_next = RoundUpToPage(pa + std::max<std::uint64_t>(length, 1)) + kPageSize;
    m_byPa.emplace(pa, Mapping{static_cast<std::uint8_t*>(va), length, owner});
    m_byVa[reinterpret_cast<std::uintptr_t>(va)] = pa;
    m_mappedBytes += length;
    return pa;
}

bool DmaMap::Unmap(std::uint64_t pa) {
    auto it = m_byPa.find(pa);
    if (it == m_byPa.end()) {
        m_machine.Verify().Report(Rule::DoubleFree, "DmaMap::Unmap", "no mapping starts at " + HexText(pa));
        return false;
    }
    auto byVa = m_byVa.find(reinterpret_cast<std::uintptr_t>(it->second.va));
    // The same host address may have been mapped again since, and then the reverse entry belongs
    // to the newer mapping and must stay.
    if (byVa != m_byVa.end() && byVa->second == pa) m_byVa.erase(byVa);
    m_mappedBytes -= it->second.length;
    // Must come before the erase, which would leave m_last pointing at a destroyed mapping.
    if (m_last == &it->second) m_last = nullptr;
    m_byPa.erase(it);
    return true;
}

namespace {

// The mapping that starts at `start` holds [pa, pa + length).
bool Inside(std::uint64_t start, std::size_t mapped, std::uint64_t pa, std::size_t length) {
    if (pa < start) return false;
    const std::uint64_t offset = pa - start;
    // Compared by subtraction so that a huge length cannot wrap: with 100 bytes mapped and offset
    // 90, a length of 10 passes and 11 does not.
    if (offset > mapped || length > mapped - offset) return false;
    // An empty access must still point into the mapping, not at its end.
    return !(length == 0 && offset == mapped && mapped != 0);
}

}  // namespace

const DmaMap::Mapping* DmaMap::Find(std::uint64_t pa, std::size_t length, std::uint64_t* start) const {
    // The device keeps to one ring or buffer for many accesses.
    if (m_last != nullptr && Inside(m_lastStart, m_last->length, pa, length)) {
        *start = m_lastStart;
        return m_last;
    }
    // upper_bound gives the first mapping that starts above pa, so the one before it is the only
    // candidate: mappings do not overlap.
    auto it = m_byPa.upper_bound(pa);
    if (it == m_byPa.begin()) return nullptr;
    --it;
    if (!Inside(it->first, it->second.length, pa, length)) return nullptr;
    m_last = &it->second;
    m_lastStart = it->first;
    *start = it->first;
    return &it->second;
}

bool DmaMap::Read(std::uint64_t pa, void* out, std::size_t length) const {
    std::uint64_t start = 0;
    const Mapping* mapping = Find(pa, length, &start);
    if (mapping == nullptr) {
        m_machine.Verify().Report(Rule::DmaOutsideMap, "DMA read",
                                  Range(pa, length) + " is not inside one mapping of shared memory");
        return false;
    }
    if (length != 0) std::memcpy(out, mapping->va + (pa - start), length);
    return true;
}

bool DmaMap::Write(std::uint64_t pa, const void* in, std::size_t length) const {
    std::uint64_t start = 0;
    const Mapping* mapping = Find(pa, length, &start);
    if (mapping == nullptr) {
        m_machine.Verify().Report(Rule::DmaOutsideMap, "DMA write",
                                  Range(pa, length) + " is not inside one mapping of shared memory");
        return false;
    }
    if (length != 0) std::memcpy(mapping->va + (pa - start), in, length);
    return true;
}

void* DmaMap::Translate(std::uint64_t pa, std::size_t length) const {
    std::uint64_t start = 0;
    const Mapping* mapping = Find(pa, length, &start);
    return mapping == nullptr ? nullptr : mapping->va + (pa - start);
}

// Returns 0 for an address outside the mappings, which cannot be mistaken for a real result
// because physical addresses start at kFirstPhysical.
std::uint64_t DmaMap::PhysicalOf(const void* va) const {
    const auto address = reinterpret_cast<std::uintptr_t>(va);
    auto it = m_byVa.upper_bound(address);
    if (it == m_byVa.begin()) return 0;
    --it;
    const Mapping& mapping = m_byPa.at(it->second);
    const std::uintptr_t offset = address - it->first;
    return offset < mapping.length ? it->second + offset : 0;
}

std::size_t DmaMap::MappingCount() const { return m_byPa.size(); }

std::uint64_t DmaMap::MappedBytes() const { return m_mappedBytes; }

}  // namespace sim
