// Broadcast messages to the daemons of all hosts on the local networks.
#pragma once

#include <string>

#include "NUVTypes.h"

namespace NUV {

// Sends the message through the "nuv-rpc" interface and, with a reply list,
// collects the daemons' replies (timeout: seconds per wait). False when the
// process has no such interface (nothing is sent) or the sending failed (the
// error is logged); never throws.
bool SendBroadcastMessage(INUVCore& core, const std::string& message, nuv_string_list* replies,
                          int timeout);

} // namespace NUV
