// The steady clock of a program that runs the task thread in-process, put
// ahead at will: a wait of minutes on that clock passes at once.
#pragma once

#include <chrono>

namespace nuvtest {

// Puts the whole program's steady clock (CLOCK_MONOTONIC, which
// std::chrono::steady_clock reads) `by` ahead, for good: a steady clock
// never goes back. Timed waits that began before it end early; one that
// begins after it and times out does so `by` late, as the kernel keeps the
// real clock.
void PutSteadyClockAhead(std::chrono::seconds by);

} // namespace nuvtest
