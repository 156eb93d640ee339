// What the benchmarks make of the times of their alternating blocks: the
// median, which a few blocks slowed by other work on the machine leave
// where it is.
#pragma once

#include <algorithm>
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

} // namespace nuvtest
