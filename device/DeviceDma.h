// The model's access to host memory. It goes only through the machine's DMA
// map of shared memory, so an access outside every mapping is caught there
// (and reported by the verifier) instead of touching memory. A function may
// master the bus only while its bus-master bit is set and the device is
// present; other accesses are refused and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>

namespace sim {
class DmaMap;
class Machine;
}  // namespace sim

namespace device {

class PciFunction;

class DeviceDma {
public:
    DeviceDma(sim::Machine& machine, const PciFunction& function);

    // True when the whole range was transferred.
    bool Read(std::uint64_t pa, void* out, std::size_t length);
    bool Write(std::uint64_t pa, const void* in, std::size_t length);

    template <class T>
    bool ReadObject(std::uint64_t pa, T& out) {
        static_assert(std::is_trivially_copyable_v<T>);
        return Read(pa, &out, sizeof(T));
    }
    template <class T>
    bool WriteObject(std::uint64_t pa, const T& in) {
        static_assert(std::is_trivially_copyable_v<T>);
        return Write(pa, &in, sizeof(T));
    }
    // Descriptor `index` of a ring of T starting at ringBase.
    template <class T>
    bool ReadDescriptor(std::uint64_t ringBase, std::uint32_t index, T& out) {
        return ReadObject(ringBase + std::uint64_t(index) * sizeof(T), out);
    }
    template <class T>
    bool WriteDescriptor(std::uint64_t ringBase, std::uint32_t index, const T& in) {
        return WriteObject(ringBase + std::uint64_t(index) * sizeof(T), in);
    }

    // Queue DMA: `owner` tells whether a VF owns a queue and gives its
    // requester id. After ForQueue(q) the accesses are queue q's: those of a
    // VF's queue carry the VF's requester id and must stay inside the VF's
    // memory (DmaRemapping.h); one outside is flagged there and refused.
    using QueueOwner = std::function<bool(std::uint32_t queue, std::uint16_t* rid)>;
    void SetQueueOwner(QueueOwner owner) { m_owner = std::move(owner); }
    void ForQueue(std::uint32_t queue);
    // Accesses refused because they left the owning VF's memory.
    std::uint64_t Remapped() const { return m_remapped; }

    // Accesses refused because the function may not master the bus.
    std::uint64_t Refused() const { return m_refused; }
    // Accesses the DMA map turned down (outside mapped shared memory).
    std::uint64_t Faulted() const { return m_faulted; }

private:
    bool MayMaster();
    bool MayReach(std::uint64_t pa, std::size_t length, bool write);

    sim::Machine& m_machine;
    sim::DmaMap& m_map;
    const PciFunction& m_function;
    std::uint64_t m_refused = 0;
    std::uint64_t m_faulted = 0;
    QueueOwner m_owner;
    bool m_asVf = false;
    std::uint16_t m_rid = 0;
    std::uint64_t m_remapped = 0;
};

}  // namespace device
