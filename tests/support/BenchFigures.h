// What the benchmarks make of the times of their alternating blocks: the
// median, which a few blocks slowed by other work on the machine leave
// where it is, and rounds of a figure and its baselines run in turn; and
// how a figure that misses its goal, or a floor that costs more than its
// figure, says so on its line.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace nuvtest {

// The median of `values`; -1 when there are none.
inline double Median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 != 0 ? values[half] : (values[half - 1] + values[half]) / 2;
}

// The median of the ratios of `of` to `to`, taken round by round; -1 when
// there are none.
inline double MedianRatio(const std::vector<double>& of, const std::vector<double>& to)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < of.size() && i < to.size(); ++i)
        ratios.push_back(of[i] / to[i]);
    return Median(ratios);
}

// `rounds` rounds in which each of `kinds` runs once, back to back, each
// round starting one kind further on, so that none always runs first or
// after the same one. A kind gives the seconds of its run; the result holds
// them by kind, round by round.
inline std::vector<std::vector<double>> Rounds(int rounds,
                                               const std::vector<std::function<double()>>& kinds)
{
    std::vector<std::vector<double>> seconds(kinds.size(), std::vector<double>(rounds));
    for (int round = 0; round < rounds; ++round)
        for (size_t i = 0; i < kinds.size(); ++i) {
            const size_t kind = (i + static_cast<size_t>(round)) % kinds.size();
            seconds[kind][round] = kinds[kind]();
        }
    return seconds;
}

// What follows a figure on its line: nothing when it reached its goal,
// kMissed when it did not. scripts/bench lists every line that holds
// kMissed in its summary; a figure that could not be measured (below 0)
// misses too.
constexpr const char* kMissed = "GOAL MISSED";
inline std::string Verdict(bool reached) { return reached ? "" : std::string("  ") + kMissed; }
inline std::string AtMost(double figure, double goal) { return Verdict(figure >= 0 && figure <= goal); }
inline std::string AtLeast(double figure, double goal) { return Verdict(figure >= goal); }

// What follows the ratio of a figure to its floor, the same work done
// bare: as AtMost, but a ratio below kFloorNoise says kBrokenFloor. Such a
// floor does more than its figure's path must, or does it worse, and meets
// any goal without telling anything; scripts/bench lists it apart. A figure
// that adds next to nothing to its floor reads 1 give or take the
// medians' noise, a few hundredths: that is no broken floor.
constexpr const char* kBrokenFloor = "FLOOR BROKEN";
constexpr double kFloorNoise = 0.95;
inline std::string OverFloor(double ratio, double goal)
{
    if (ratio >= 0 && ratio < kFloorNoise)
        return std::string("  ") + kBrokenFloor + " (the floor costs more than its figure)";
    return AtMost(ratio, goal);
}

} // namespace nuvtest
