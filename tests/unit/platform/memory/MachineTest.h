// The shared simulation fixture with short-hands for the memory tests; the
// test itself runs as the machine's Test context.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "SimFixture.h"
#include "wdm.h"

namespace memtest {

// A pool tag from its four characters as they read in memory.
constexpr ULONG Tag(const char (&s)[5]) {
    return ULONG(std::uint8_t(s[0])) | ULONG(std::uint8_t(s[1])) << 8 | ULONG(std::uint8_t(s[2])) << 16 |
           ULONG(std::uint8_t(s[3])) << 24;
}

class MachineTest : public SimFixture {
protected:
    sim::Simulation& simulation = sim;
    sim::Verifier& verifier = machine.Verify();

    template <class F>
    void AtIrql(KIRQL irql, F&& fn) {
        KIRQL old;
        KeRaiseIrql(irql, &old);
        fn();
        KeLowerIrql(old);
    }

    // The details of every recorded violation of a rule, in order.
    std::vector<std::string> Details(sim::Rule rule) const {
        std::vector<std::string> details;
        for (const auto& v : verifier.Violations())
            if (v.rule == rule) details.push_back(v.detail);
        return details;
    }
};

}  // namespace memtest
