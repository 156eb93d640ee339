// The console reporter of the benchmarks, which also keeps the seconds per
// iteration of every benchmark (the median of its repetitions, when it has
// them) for the figures that a benchmark prints against its baseline.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace nuvtest {

class CRecordingReporter : public benchmark::ConsoleReporter {
public:
    // Plain text: CTest keeps the output.
    CRecordingReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (!run.error_occurred && run.iterations > 0 &&
                (run.run_type == Run::RT_Iteration || run.aggregate_name == "median"))
                seconds[run.run_name.function_name] =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
        ConsoleReporter::ReportRuns(runs);
    }

    // By the name the benchmark was registered with.
    std::map<std::string, double> seconds;
};

} // namespace nuvtest
