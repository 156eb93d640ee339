// One login in a process of its own, as sshd, login, su and sudo make it: a
// program that links only libpam, executed once per login, so that every
// library a PAM module brings in is loaded and set up for that one login.
// The login benchmark runs it and times it from its start to its end.
//
//   nuv-pam-fresh-login <service> <user> [<step>...]
//
// Without steps: pam_start, account, open session, close session, pam_end;
// the process's KRB5CCNAME goes into the handle's environment first.
// Steps run in order before that login, each timed, to split what the first
// login pays:
//   load:<name>:<path>[:<path>...]  dlopen of each path (RTLD_NOW), kept open
//   global:<name>:<path>[:<path>...] the same into the global scope
//   krb5:<library>                  the first Kerberos context of <library>
//   gssapi:<library>                GSSAPI's first look at its mechanisms
// Prints "main <ns>" (CLOCK_MONOTONIC at the start of main), a line
// "<name> <us>" for each step and for each PAM call, and "done <ns>" after
// pam_end; with "--none" last it
// runs the steps alone, without a login. Exits 0 when every PAM call succeeded, 1 when one did not
// (named on standard error), 2 when a step failed.
#include <dlfcn.h>
#include <security/pam_appl.h>
#include <time.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "FreshLogin.h"

namespace {

double Now() { return nuvtest::MonotonicMicroseconds(); }

// The function `name` of the loaded library `library`; null when either is
// not there.
void* Function(const char* library, const char* name)
{
    void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    return handle != nullptr ? dlsym(handle, name) : nullptr;
}

bool Load(char* paths, int mode)
{
    for (char* path = strtok(paths, ":"); path != nullptr; path = strtok(nullptr, ":"))
        if (dlopen(path, mode) == nullptr) {
            fprintf(stderr, "%s\n", dlerror());
            return false;
        }
    return true;
}

bool FirstKerberosContext(const char* library)
{
    using Init = int (*)(void**);
    using Free = void (*)(void*);
    const auto init = reinterpret_cast<Init>(Function(library, "krb5_init_context"));
    const auto done = reinterpret_cast<Free>(Function(library, "krb5_free_context"));
    void* context = nullptr;
    if (init == nullptr || done == nullptr || init(&context) != 0)
        return false;
    done(context);
    return true;
}

bool FirstMechanisms(const char* library)
{
    using Indicate = unsigned (*)(unsigned*, void**);
    using Release = unsigned (*)(unsigned*, void**);
    const auto indicate = reinterpret_cast<Indicate>(Function(library, "gss_indicate_mechs"));
    const auto release = reinterpret_cast<Release>(Function(library, "gss_release_oid_set"));
    unsigned minor = 0;
    void* mechanisms = nullptr;
    if (indicate == nullptr || release == nullptr || indicate(&minor, &mechanisms) != 0)
        return false;
    release(&minor, &mechanisms);
    return true;
}

// One step of the split; false when it failed.
bool Step(char* step)
{
    char* kind = step;
    char* rest = strchr(step, ':');
    if (rest == nullptr)
        return false;
    *rest++ = '\0';
    const char* name = kind;
    const double start = Now();
    bool ok = false;
    if (strcmp(kind, "load") == 0 || strcmp(kind, "global") == 0) {
        char* paths = strchr(rest, ':');
        if (paths == nullptr)
            return false;
        *paths++ = '\0';
        name = rest;
        ok = Load(paths, strcmp(kind, "global") == 0 ? RTLD_NOW | RTLD_GLOBAL : RTLD_NOW);
    } else if (strcmp(kind, "krb5") == 0) {
        ok = FirstKerberosContext(rest);
    } else if (strcmp(kind, "gssapi") == 0) {
        ok = FirstMechanisms(rest);
    }
    printf("%s %.1f\n", name, Now() - start);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    printf("main %.0f\n", Now() * 1e3);
    if (argc < 3) {
        fprintf(stderr, "usage: %s <service> <user> [<step>...]\n", argv[0]);
        return 2;
    }
    const bool login = strcmp(argv[argc - 1], "--none") != 0;
    for (int i = 3; i < (login ? argc : argc - 1); ++i)
        if (!Step(argv[i])) {
            fprintf(stderr, "the step %s failed\n", argv[i]);
            return 2;
        }
    if (!login)
        return 0;
    const pam_conv conversation = {nuvtest::Silent, nullptr};
    pam_handle_t* pamh = nullptr;
    double start = Now();
    int result = pam_start(argv[1], argv[2], &conversation, &pamh);
    printf("pam_start %.1f\n", Now() - start);
    const char* failed = result != PAM_SUCCESS ? "pam_start" : nullptr;
    // The credential cache as the authentication before the account step
    // leaves it in the handle's environment.
    const char* cache = getenv("KRB5CCNAME");
    char entry[4096];
    if (failed == nullptr && cache != nullptr &&
        snprintf(entry, sizeof entry, "KRB5CCNAME=%s", cache) < static_cast<int>(sizeof entry) &&
        (result = pam_putenv(pamh, entry)) != PAM_SUCCESS)
        failed = "pam_putenv";
    const struct {
        const char* name;
        int (*call)(pam_handle_t*, int);
    } calls[] = {{"pam_acct_mgmt", pam_acct_mgmt},
                 {"pam_open_session", pam_open_session},
                 {"pam_close_session", pam_close_session}};
    for (const auto& call : calls) {
        if (failed != nullptr)
            break;
        start = Now();
        result = call.call(pamh, 0);
        printf("%s %.1f\n", call.name, Now() - start);
        if (result != PAM_SUCCESS)
            failed = call.name;
    }
    start = Now();
    if (pamh != nullptr)
        pam_end(pamh, result);
    printf("pam_end %.1f\n", Now() - start);
    // The login ends here; the process's exit that follows comes at logout.
    printf("done %.0f\n", Now() * 1e3);
    if (failed != nullptr) {
        fprintf(stderr, "%s: %s\n", failed, pam_strerror(nullptr, result));
        return 1;
    }
    return 0;
}
