// What the programs that make one login in a process of their own share
// with the login benchmark that runs them: the clock they time their steps
// by, and a conversation that answers nothing.
#pragma once

#include <security/pam_appl.h>
#include <stdlib.h>
#include <time.h>

namespace nuvtest {

// CLOCK_MONOTONIC in microseconds.
inline double MonotonicMicroseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) * 1e-3;
}

// Answers every message of a login with nothing, as a login service with
// no one at its terminal.
inline int Silent(int count, const pam_message**, pam_response** responses, void*)
{
    *responses = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    return *responses != nullptr ? PAM_SUCCESS : PAM_BUF_ERR;
}

} // namespace nuvtest
