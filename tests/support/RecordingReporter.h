// The console reporter of the benchmarks, which also keeps the seconds per
// iteration of every benchmark (the median of its repetitions, when it has
// them) for the figures that a benchmark prints against its baseline, and
// the start of the library that runs the repetitions of all of them in turn.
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

// benchmark::Initialize with the repetitions of all registered benchmarks
// run in a random interleaved order, so that a change of load on the
// machine reaches a figure and its baseline alike.
inline void InitializeInterleaved(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
}

} // namespace nuvtest
