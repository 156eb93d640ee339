// The life of a process's core: allocation, initialisation and release, and
// the administrator's login and logout as programs and plug-ins ask for them.
#pragma once

#include <string>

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

// Logs `user` in as the administrator with a stored or prompted password
// and administration rights. A failure is logged and forgotten: false.
bool LoginAdmin(INUVCore& core, const std::string& user);
// The same after storing `password` for `user`; an empty user or password
// throws ENUVCheckError instead.
bool LoginAdmin(INUVCore& core, const std::string& user, const std::string& password);
// Ends the administrator's session, keeping its credential cache when asked
// to; the session object, the login's name and kind and the stored passwords
// stay. A core of another implementation is left alone.
void Logout(INUVCore& core, bool keepCache);

} // namespace NUV
