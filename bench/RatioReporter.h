// The console output of a benchmark program, then every benchmark's time per
// iteration as a ratio to the floor benchmark of the same run; a benchmark
// with a "batch" counter is taken per item of its batch (per packet).
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // `floorName` is the floor benchmark's name, `floorText` what it measures.
    RatioReporter(std::string floorName, std::string floorText)
        : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular),
          m_floorName(std::move(floorName)),
          m_floorText(std::move(floorText))
    {
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            double ns = run.GetAdjustedRealTime() * NanosecondsPer(run.time_unit);
            const auto batch = run.counters.find("batch");
            if (batch != run.counters.end() && batch->second.value > 0) ns /= batch->second.value;
            const std::string name = run.benchmark_name();
            if (name == m_floorName) m_floor = ns;
            m_times.emplace_back(name, ns);
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        if (m_floor <= 0) return;
        std::printf("\nratio to %s (%.2f ns in this run):\n", m_floorText.c_str(), m_floor);
        for (const auto& [name, ns] : m_times)
            std::printf("  %-40s %8.2f ns  %6.1fx\n", name.c_str(), ns, ns / m_floor);
    }

private:
    static double NanosecondsPer(benchmark::TimeUnit unit)
    {
        switch (unit) {
        case benchmark::kSecond: return 1e9;
        case benchmark::kMillisecond: return 1e6;
        case benchmark::kMicrosecond: return 1e3;
        default: return 1;
        }
    }

    std::string m_floorName;
    std::string m_floorText;
    double m_floor = 0;
    std::vector<std::pair<std::string, double>> m_times;
};
