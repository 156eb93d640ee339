// What a login service that hosts pam_nuv keeps from login to login: the
// heap of this process (the login service) after 1,000 logins and after
// 10,000 more, each of a user of its own whose authentication left the
// user's tickets in a PAM cache of a new name, per login (goal: under 16
// bytes), beside the same count of logins of one user from one cache name
// (the baseline, which names nothing new). The logins go through pam_nuv's
// record, its core with the "kadmin" module and Linux-PAM's handles as far
// as they name credential caches (PamCacheLogins.h): no KDC, no directory.
// Prints the figures; fails only when it cannot measure.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

#include "BenchFigures.h"
#include "HeapInUse.h"
#include "NUVEnvironment.h"
#include "NUVSignals.h"
#include "PamCacheLogins.h"
#include "ProcessTree.h"
#include "Sandbox.h"

using namespace nuvtest;

namespace {

#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
// The sanitizer build only shows that the figures still measure.
const int kWarmUp = 100;
const int kLogins = 1000;
#else
const int kWarmUp = 1000;
const int kLogins = 10000;
#endif

// The bytes the heap holds more after `count` calls of `login` with the
// numbers from `first` on.
long Kept(int first, int count, const std::function<void(int)>& login)
{
    const size_t before = HeapInUse();
    for (int i = first; i < first + count; ++i)
        login(i);
    return static_cast<long>(HeapInUse()) - static_cast<long>(before);
}

} // namespace

int main(int, char**)
{
    // The logins write the sandbox's files (the PAM service, the Kerberos
    // configuration); whatever the benchmark starts ends with it.
    std::string why;
    if (!EnterPidNamespace(&why) || !EnterSandbox(&why)) {
        std::fprintf(stderr, "test sandbox could not be set up: %s\n", why.c_str());
        return EXIT_FAILURE;
    }
    int status = EXIT_SUCCESS;
    try {
        NUV::UnsetEnvironment("KRB5CCNAME");
        PamCacheLogins logins;
        const auto check = [](const std::string& took, const std::string& user) {
            if (took != user)
                throw std::runtime_error(user + "'s login took " + took + "'s tickets");
        };
        const auto distinct = [&](int i) {
            const std::string user = "u" + std::to_string(i);
            check(logins.Login(user, "MEMORY:krb5cc_" + user), user);
        };
        const auto same = [&](int) { check(logins.Login("bench", "MEMORY:krb5cc_bench"), "bench"); };
        Kept(0, kWarmUp, distinct);
        Kept(0, kWarmUp, same);
        const long kept = Kept(kWarmUp, kLogins, distinct);
        const long baseline = Kept(0, kLogins, same);
        std::printf("\nLogin service hosting pam_nuv, %d logins of distinct users, each from a PAM "
                    "cache of a new name, after %d: %.1f bytes kept per login (goal: under 16)%s; "
                    "heap %+ld bytes after them, %+ld after as many logins of one user from one "
                    "cache name (baseline: %.1f per login)\n",
                    kLogins, kWarmUp, static_cast<double>(kept) / kLogins,
                    nuvtest::Verdict(static_cast<double>(kept) / kLogins < 16).c_str(), kept,
                    baseline, static_cast<double>(baseline) / kLogins);
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
        std::printf("Not an optimized build without sanitizers: fewer logins.\n");
#endif
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = EXIT_FAILURE;
    }
    NUV::RestoreSignalHandlers();
    return status;
}
