/*
 * Judges each access by the windows granted to its requester id, kept in a map ordered by start
 * address. RequesterDma puts this check and a DMA map translation ahead of its transfers. A range
 * must fit in one window; adjacent windows are not joined.
 */
#include "device/DmaRemapping.h"

#include "device/pci/PciFunction.h"
#include "sim/Memory.h"
#include "sim/Sim.h"

namespace device {

DmaRemapping::DmaRemapping(sim::Machine&) {}

void DmaRemapping::Grant(std::uint16_t rid, std::uint64_t pa, std::uint64_t length) {
    // A second grant at the same start replaces the length.
    if (length != 0) m_domains[rid][pa] = length;
}

void DmaRemapping::Revoke(std::uint16_t rid, std::uint64_t pa) {
    auto it = m_domains.find(rid);
    // Revoking the last window leaves an empty domain, which refuses every access, while Drop
    // lifts the restriction.
    if (it != m_domains.end()) it->second.erase(pa);
}

void DmaRemapping::Drop(std::uint16_t rid) { m_domains.erase(rid); }

bool DmaRemapping::Check(std::uint16_t rid, std::uint64_t pa, std::uint64_t length, bool write) {
    auto domain = m_domains.find(rid);
    if (domain == m_domains.end()) return true;
    const auto& windows = domain->second;
    // The last window starting at or below pa is the only candidate. With window 0x1000 of length
    // 0x1000, pa 0x1F00 has offset 0xF00 and 0x100 bytes left.
    auto it = windows.upper_bound(pa);
    if (it != windows.begin()) {
        --it;
        const std::uint64_t offset = pa - it->first;
        // Written so that no sum can wrap.
        if (offset < it->second && length <= it->second - offset) return true;
    }
    m_violations.push_back({rid, pa, length, write});
    return false;
}

RequesterDma::RequesterDma(sim::Machine& machine, const PciFunction& pf, std::uint16_t rid)
    : m_remapping(machine.State<DmaRemapping>()), m_map(machine.State<sim::DmaMap>()), m_pf(pf), m_rid(rid) {}

bool RequesterDma::May(std::uint64_t pa, std::size_t length, bool write) {
    if (m_pf.Gone() || !m_pf.BusMasterEnabled()) return false;
    if (m_remapping.Check(m_rid, pa, length, write) && m_map.Translate(pa, length) != nullptr) return true;
    ++m_flagged;
    return false;
}

bool RequesterDma::Read(std::uint64_t pa, void* out, std::size_t length) {
    return May(pa, length, false) && m_map.Read(pa, out, length);
}

bool RequesterDma::Write(std::uint64_t pa, const void* in, std::size_t length) {
    return May(pa, length, true) && m_map.Write(pa, in, length);
}

}  // namespace device
