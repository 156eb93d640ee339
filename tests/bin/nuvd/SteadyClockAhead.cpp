// The clock_gettime of a program whose steady clock is put ahead: it serves
// the whole program in place of the C library's, its libraries' calls
// included.
#include "SteadyClockAhead.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<long> g_ahead{0};

} // namespace

void nuvtest::PutSteadyClockAhead(std::chrono::seconds by) { g_ahead += by.count(); }

extern "C" int clock_gettime(clockid_t clock, timespec* out) noexcept
{
    // The kernel's own, past the C library's that this one replaces.
    const long result = syscall(SYS_clock_gettime, clock, out);
    if (result == 0 && clock == CLOCK_MONOTONIC)
        out->tv_sec += g_ahead.load();
    return static_cast<int>(result);
}
