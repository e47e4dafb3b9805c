/*
 * Decides, by counting the uses of each named site, whether a use is to fail. The Fail methods arm
 * a site with an absolute use number or a countdown; ShouldFail advances the count and tests them.
 * Arming and clearing leave the counts alone, so a plan can change in mid-run.
 */
#include "FaultPlan.h"

namespace sim {

// k counts from now: after 5 uses, k = 2 stores 7, so the second use from here fails.
void FaultPlan::FailNth(const std::string& site, std::uint64_t k) { m_sites[site].nth = m_sites[site].uses + k; }

void FaultPlan::FailFrom(const std::string& site, std::uint64_t k) { m_sites[site].from = m_sites[site].uses + k; }

void FaultPlan::FailNext(const std::string& site, std::uint64_t n) { m_sites[site].nextCount = n; }

void FaultPlan::Clear(const std::string& site) {
    auto it = m_sites.find(site);
    if (it == m_sites.end()) return;
    it->second.nth = it->second.from = it->second.nextCount = 0;
}

void FaultPlan::ClearAll() {
    for (auto& [name, site] : m_sites) site.nth = site.from = site.nextCount = 0;
}

bool FaultPlan::ShouldFail(const std::string& name) {
    Site& site = m_sites[name];
    ++site.uses;
    bool fail = false;
    // The countdown also drops when nth or from fails this same use; the failure still counts
    // once.
    if (site.nextCount > 0) {
        --site.nextCount;
        fail = true;
    }
    if (site.nth != 0 && site.uses == site.nth) fail = true;
    if (site.from != 0 && site.uses >= site.from) fail = true;
    if (fail) ++site.failures;
    return fail;
}

std::uint64_t FaultPlan::Uses(const std::string& name) const {
    auto it = m_sites.find(name);
    return it == m_sites.end() ? 0 : it->second.uses;
}

std::uint64_t FaultPlan::Failures(const std::string& name) const {
    auto it = m_sites.find(name);
    return it == m_sites.end() ? 0 : it->second.failures;
}

std::map<std::string, std::uint64_t> FaultPlan::UseCounts() const {
    std::map<std::string, std::uint64_t> uses;
    // Arming alone creates a record too, so sites without a use are skipped.
    for (const auto& [name, site] : m_sites)
        if (site.uses != 0) uses[name] = site.uses;
    return uses;
}

bool ShouldFail(const std::string& site) { return CurrentMachine().State<FaultPlan>().ShouldFail(site); }

}  // namespace sim
