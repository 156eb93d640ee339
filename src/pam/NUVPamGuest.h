// The login module as a guest in its host's process (sshd's session child,
// login, su, a display manager, a mail service): what a call from Linux-PAM
// may change there for its own work, and gives back when it returns.
#pragma once

#include "NUVSignals.h"

namespace NUV {

// Lives while the module's code runs in a call from Linux-PAM (an entry
// point, the release of a record). SIGPIPE is held back for the calling
// thread (CSigPipeHeld): the module's core leaves the host's signal
// dispositions alone, and a write to a directory connection that broke
// must fail with EPIPE, which the lookups handle, not end a host that
// leaves SIGPIPE at its default. The process's log provider logs as the
// module does (UseModuleLog) and gets back the host's destination, level,
// trace form and ident when the last call of the process ends: the first
// of the calls that several threads make at once saves them, the last one
// restores them.
class CGuestCall {
public:
    CGuestCall();
    ~CGuestCall();
    CGuestCall(const CGuestCall&) = delete;
    CGuestCall& operator=(const CGuestCall&) = delete;

private:
    friend class CHostCode;

    CSigPipeHeld m_sigPipe;
};

// Lives while the module calls its host's own code back (the conversation
// function, which pam_prompt and pam_get_user may call): the thread's
// signal mask is the host's meanwhile, so that the host's own writes raise
// SIGPIPE for its handler, or leave it pending for it, as without the
// module.
class CHostCode {
public:
    CHostCode();
    CHostCode(const CHostCode&) = delete;
    CHostCode& operator=(const CHostCode&) = delete;

private:
    CSigPipeHeld::CLifted m_lifted;
};

// The process's log provider as the module logs: to the host's system log
// alone, as "pam_nuv", with the source position on trace lines, at Debug
// with the option "debug" (npoDebug in `options`) and at Warning otherwise.
void UseModuleLog(int options);

} // namespace NUV
