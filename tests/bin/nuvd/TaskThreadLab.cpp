// The clock and the trigger watch of the task thread's lab programs.
#include "TaskThreadLab.h"

namespace nuvtest {

std::atomic<long> g_clockAhead{0};

time_t RealNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

ThreadWatch* ThreadWatch::s_current = nullptr;

} // namespace nuvtest

extern "C" time_t time(time_t* out) noexcept
{
    const time_t now = nuvtest::RealNow() + nuvtest::g_clockAhead.load();
    if (out != nullptr)
        *out = now;
    return now;
}
