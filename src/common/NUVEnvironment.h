// Changes of the process environment that other threads' reads survive:
// libkrb5, GSSAPI, gettext and the C library read it (getenv) at any moment,
// while the logins of another thread point KRB5CCNAME elsewhere and back.
// setenv may free the table such a read walks, and unsetenv shifts it under
// the reader, who then misses a variable that was never changed.
#pragma once

#include <string>

namespace NUV {

// As setenv(name, value, 1) and unsetenv(name), the only writers of the
// environment that the process's own threads use: the table a reader walks
// is never freed, and no entry moves behind a reader's back. Each text set
// stays in memory, as setenv's do: a reader may still hold it. A variable
// that holds the value already is left as it is, and nothing is kept for
// it; a table of ours that the process's own setenv replaced since is
// refilled for the next change, not kept beside a new one. False, with
// errno EINVAL, for a name that is empty or holds '='.
bool SetEnvironment(const std::string& name, const std::string& value);
bool UnsetEnvironment(const std::string& name);

// Holds the writers above off while it lives: what the caller reads of the
// environment meanwhile, twice or more, is one state of it. The thread that
// holds it must not call them.
class CEnvironmentHeld {
public:
    CEnvironmentHeld();
    ~CEnvironmentHeld();
    CEnvironmentHeld(const CEnvironmentHeld&) = delete;
    CEnvironmentHeld& operator=(const CEnvironmentHeld&) = delete;
};

} // namespace NUV
