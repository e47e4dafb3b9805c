// Faults on demand. A fault site is a name ("pool:Kvcp" for the pool tag
// Kvcp, "call:NdisAllocateIoWorkItem" for a platform call, "fw:0x0001" for a
// firmware opcode, "bus:config" for a bus read...). A plan per machine says
// which uses of a site fail: the k-th one, every one from the k-th on, or the
// next n. Every use of a site is counted, failing or not.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Sim.h"

namespace sim {

class FaultPlan {
public:
    explicit FaultPlan(Machine&) {}

    void FailNth(const std::string& site, std::uint64_t k);   // only the k-th use (1-based)
    void FailFrom(const std::string& site, std::uint64_t k);  // the k-th use and all after it
    void FailNext(const std::string& site, std::uint64_t n = 1);  // the next n uses
    void Clear(const std::string& site);
    void ClearAll();

    // Counts one use of the site; true when this use must fail.
    bool ShouldFail(const std::string& site);
    std::uint64_t Uses(const std::string& site) const;
    std::uint64_t Failures(const std::string& site) const;
    // Every site used so far, with its uses.
    std::map<std::string, std::uint64_t> UseCounts() const;

private:
    struct Site {
        std::uint64_t uses = 0;
        std::uint64_t failures = 0;
        std::uint64_t nth = 0;       // 0: none
        std::uint64_t from = 0;      // 0: none
        std::uint64_t nextCount = 0;
    };
    std::map<std::string, Site> m_sites;
};

// Shorthand on the current context's machine.
bool ShouldFail(const std::string& site);

}  // namespace sim
