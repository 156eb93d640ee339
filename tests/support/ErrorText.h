// The message of the error that a call raises, for tables of failing calls.
#pragma once

#include <string>

#include "NUVException.h"

namespace nuvtest {

// The `msg()` of the ENUVError that `call` throws, or "no error".
template <typename Call>
std::string ErrorOf(Call call)
{
    try {
        call();
    } catch (const NUV::ENUVError& e) {
        return e.msg();
    }
    return "no error";
}

} // namespace nuvtest
