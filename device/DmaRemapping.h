// DMA remapping by requester id, as a hypervisor sets it up for the
// functions it hands to its guests: a requester id with a domain may reach
// only the windows of host memory granted to it. The device tags the DMA of
// a VF with the VF's requester id (RequesterDma); an access outside the
// VF's windows is flagged here and touches nothing. A requester id without
// a domain (the PF, or a VF no guest owns) is not remapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace sim {
class DmaMap;
class Machine;
}  // namespace sim

namespace device {

class PciFunction;

class DmaRemapping {
public:
    explicit DmaRemapping(sim::Machine& machine);

    // Gives requester `rid` a domain (if it has none) and the window
    // [pa, pa + length) in it.
    void Grant(std::uint16_t rid, std::uint64_t pa, std::uint64_t length);
    // Removes the window that starts at pa; the domain stays.
    void Revoke(std::uint16_t rid, std::uint64_t pa);
    // Removes the domain with its windows.
    void Drop(std::uint16_t rid);
    bool HasDomain(std::uint16_t rid) const { return m_domains.count(rid) != 0; }

    // True when `rid` may reach [pa, pa + length); false (and flagged) when
    // it has a domain and the range is not inside one of its windows.
    bool Check(std::uint16_t rid, std::uint64_t pa, std::uint64_t length, bool write);

    struct Violation {
        std::uint16_t rid;
        std::uint64_t pa;
        std::uint64_t length;
        bool write;
    };
    const std::vector<Violation>& Violations() const { return m_violations; }
    void ClearViolations() { m_violations.clear(); }

private:
    std::map<std::uint16_t, std::map<std::uint64_t, std::uint64_t>> m_domains;  // rid -> start -> length
    std::vector<Violation> m_violations;
};

// DMA of one VF of a physical function: every access carries the VF's
// requester id. The VF masters the bus while its PF may; the range must be
// inside the VF's domain (when it has one) and in mapped shared memory.
class RequesterDma {
public:
    RequesterDma(sim::Machine& machine, const PciFunction& pf, std::uint16_t rid);

    std::uint16_t Requester() const { return m_rid; }
    bool Read(std::uint64_t pa, void* out, std::size_t length);
    bool Write(std::uint64_t pa, const void* in, std::size_t length);

    // Accesses turned down: by the remapping, or outside mapped memory.
    std::uint64_t Flagged() const { return m_flagged; }

private:
    bool May(std::uint64_t pa, std::size_t length, bool write);

    DmaRemapping& m_remapping;
    sim::DmaMap& m_map;
    const PciFunction& m_pf;
    std::uint16_t m_rid;
    std::uint64_t m_flagged = 0;
};

}  // namespace device
