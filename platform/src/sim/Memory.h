// Per-machine memory maps shared by the platform and the device model.
//
// DmaMap: every block of shared (DMA) memory the driver obtains from the
// platform gets a synthetic physical address here. The device reads and
// writes host memory only through this map, so that a stray device access
// (outside every live mapping, or crossing its end) is caught by the verifier
// (Rule::DmaOutsideMap) instead of touching memory.
//
// MmioMap: the device model registers each BAR's register window at its bus
// (physical) address; the platform's MmMapIoSpace/NdisMMapIoSpace hand the
// driver a virtual range for it that cannot be dereferenced directly; every
// READ_REGISTER_xxx / WRITE_REGISTER_xxx on that range is routed to the
// region's handler in the caller's context and is a scheduling point.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Sim.h"

namespace sim {

class DmaMap {
public:
    explicit DmaMap(Machine& machine);
    ~DmaMap();

    // Gives host memory [va, va+length) a physical address (page aligned,
    // never 0, with an unmapped guard gap after every block).
    std::uint64_t Map(void* va, std::size_t length, const std::string& owner);
    // Removes the mapping that starts at pa; false (and a DoubleFree report)
    // when there is none.
    bool Unmap(std::uint64_t pa);

    // Device-side access. Both check that [pa, pa+length) lies inside one live
    // mapping; otherwise they report Rule::DmaOutsideMap, touch nothing and
    // return false.
    bool Read(std::uint64_t pa, void* out, std::size_t length) const;
    bool Write(std::uint64_t pa, const void* in, std::size_t length) const;

    // Host pointer for [pa, pa+length) or nullptr (no report) when not mapped.
    void* Translate(std::uint64_t pa, std::size_t length) const;
    // The physical address of a host pointer inside a mapping, or 0.
    std::uint64_t PhysicalOf(const void* va) const;

    std::size_t MappingCount() const;
    std::uint64_t MappedBytes() const;

private:
    struct Mapping {
        std::uint8_t* va;
        std::size_t length;
        std::string owner;
    };
    Machine& m_machine;
    std::map<std::uint64_t, Mapping> m_byPa;
    std::map<std::uintptr_t, std::uint64_t> m_byVa;  // start of each mapping's host range -> its physical address
    std::uint64_t m_next;
    std::uint64_t m_mappedBytes = 0;
    // The mapping the last access fell in (null once it is unmapped).
    mutable const Mapping* m_last = nullptr;
    mutable std::uint64_t m_lastStart = 0;
    const Mapping* Find(std::uint64_t pa, std::size_t length, std::uint64_t* start) const;
};

// A BAR's register window, implemented by the device model. Offsets are
// relative to the start of the window; size is 1, 2, 4 or 8 bytes.
class MmioRegion {
public:
    virtual ~MmioRegion() = default;
    virtual std::uint64_t MmioRead(std::uint64_t offset, unsigned size) = 0;
    virtual void MmioWrite(std::uint64_t offset, unsigned size, std::uint64_t value) = 0;
};

class MmioMap {
public:
    explicit MmioMap(Machine& machine);
    ~MmioMap();

    // Device side: a window at bus address `physical` of `length` bytes.
    void Register(std::uint64_t physical, std::uint64_t length, MmioRegion* region);
    void Unregister(std::uint64_t physical);

    // OS side: a virtual range for [physical, physical+length) inside one
    // registered window; nullptr when none holds it.
    void* MapIoSpace(std::uint64_t physical, std::uint64_t length);
    void UnmapIoSpace(void* va, std::uint64_t length);

    // Register access by virtual address (READ_REGISTER_xxx). An address in no
    // mapped range is reported (Rule::Other) and reads as all ones.
    std::uint64_t Read(const volatile void* va, unsigned size);
    void Write(volatile void* va, unsigned size, std::uint64_t value);

    struct Impl;
private:
    Machine& m_machine;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace sim
