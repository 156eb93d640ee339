// The life of a process's core: allocation, initialisation and release.
#pragma once

#include "INUVCore.h"
#include "NUVBaseValidators.h"

namespace NUV {

// A new core with its defaults and the handlers of SIGPIPE, SIGQUIT, SIGTERM
// and SIGHUP installed. Release it with FreeCore.
INUVCore* AllocateCore();

// Releases a core made by AllocateCore and clears the pointer, so a second
// call does nothing. A null pointer, or a core of another implementation, is
// left alone.
void FreeCore(INUVCore*& core);

// Prepares an allocated core for use. Exceptions propagate.
void InitCore(INUVCore& core);

} // namespace NUV
