// Texts that the system writes into managed files, as the tests of the
// configuration module expect them.
#pragma once

#include <string>

namespace nuvtest {

// The change header of a file that the system edits in part.
inline const std::string kPartialHeader =
    "# --NUV_CONFIG_COMMENT--\n"
    "# This file is partially modified by nuv(7).\n"
    "# Do not edit data between NUV_BEGIN and NUV_END labels manually\n"
    "# unless you know what you are doing.\n"
    "# These lines are updated automatically by nuv-init(1) and nuv-client(1).\n"
    "\n"
    "# --NUV_COMMENT_END--\n";

} // namespace nuvtest
