// main() of every test binary: a violation the test did not expect fails the
// running test, and a failing test prints the seed that replays it.
#include <gtest/gtest.h>

#include <cstdio>

#include "sim/Sim.h"

namespace {

class SeedPrinter : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& info) override {
        if (info.result() && info.result()->Failed() && sim::LastSeed() != 0)
            std::printf("[   SEED   ] %s.%s: replay with KORVU_SEED=%llu\n", info.test_suite_name(), info.name(),
                        static_cast<unsigned long long>(sim::LastSeed()));
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Every simulation runs OS threads: death tests must re-execute the binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sim::SetViolationHandler([](const sim::Violation& v) { ADD_FAILURE() << sim::FormatViolation(v); });
    ::testing::UnitTest::GetInstance()->listeners().Append(new SeedPrinter);
    return RUN_ALL_TESTS();
}
