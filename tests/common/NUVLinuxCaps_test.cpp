/*
 * Linux capability helpers are tested: looking up a capability's mask by name, changing the
 * effective, permitted and inheritable sets, clearing sets, keeping only listed capabilities, and
 * the debug lines these write. A cap_get_proc defined here stands in front of libcap's, so that a
 * missing capability state can be simulated with a flag. Cases that change capabilities run in
 * forked children through InChild and report a string through a pipe, so the test process keeps
 * its own capabilities. Those cases need the sandbox and root's capabilities, or they are skipped.
 */
#include <dlfcn.h>
#include <sys/capability.h>
#include <unistd.h>

#include <functional>
#include <list>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVLogProvider.h"
#include "NUVUtils.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace NUV;
using nuvtest::ErrorOf;

// While set, the thread's capability state cannot be had: this program's
// cap_get_proc stands in front of libcap's, as a failed allocation would.
static bool g_noCapState = false;

extern "C" cap_t cap_get_proc(void)
{
    using Real = cap_t (*)(void);
    // dlsym with RTLD_NEXT finds the next definition after this one, libcap's, once for the
    // process. Caps and Has go through this function as well.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "cap_get_proc"));
    return g_noCapState ? nullptr : real();
}

namespace {

// The calling thread's capabilities in libcap's text form.
std::string Caps()
{
    // libcap's text form: "=" when every set is empty, or for example "cap_chown=ep cap_setgid+p".
    cap_t caps = cap_get_proc();
    char* text = cap_to_text(caps, nullptr);
    std::string copy = text ? text : "?";
    cap_free(text);
    cap_free(caps);
    return copy;
}

bool Has(cap_value_t cap, cap_flag_t set)
{
    cap_t caps = cap_get_proc();
    // The value starts cleared, so the result is false unless cap_get_flag reports the flag set.
    cap_flag_value_t value = CAP_CLEAR;
    cap_get_flag(caps, cap, set, &value);
    cap_free(caps);
    return value == CAP_SET;
}

// What `body` reports from a forked child, so that the test process keeps
// its own capabilities.
std::string InChild(const std::function<std::string()>& body)
{
    int report[2];
    if (pipe(report) != 0)
        return "no pipe";
    const int status = nuvtest::RunInChild([&] {
        // The child keeps only the write end and writes body's text into the pipe before exiting
        // with 0.
        close(report[0]);
        const std::string text = body();
        (void)!write(report[1], text.data(), text.size());
        return 0;
    });
    // The parent closes its write end before reading; while it stays open, read would not see end
    // of file after the child exits.
    close(report[1]);
    std::string text;
    char buf[1024];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(report[0]);
    // Any exit code but 0 gives "child failed" instead of the text read.
    return nuvtest::ExitCode(status) == 0 ? text : "child failed";
}

} // namespace

TEST(LinuxCaps, NamesAndMasks)
{
    // The list starts with a stale name, and the size check shows that EnumerateLinuxCaps replaces
    // its content and does not append to it.
    std::list<std::string> names{"stale"};
    EnumerateLinuxCaps(names);
    ASSERT_EQ(names.size(), 29u);
    EXPECT_EQ(names.front(), "cap_chown");
    EXPECT_EQ(names.back(), "cap_lease");

    struct Case {
        const char* name;
        unsigned int mask;
        const char* error;
    };
    // Each mask is one bit at the capability's number: cap_setuid is 7, giving 0x80, and
    // cap_setfcap is 31, giving 0x80000000.
    const Case cases[] = {
        {"cap_chown", 0x1, ""},
        {"cap_setuid", 0x80, ""},
        {"cap_setfcap", 0x80000000u, ""},
        {"", 0, "Check error Argument is empty for 'LinuxCapByName'."},
        {"cap_nope", 0, "Unknown linux capability 'cap_nope'."},
        // Numbered 32 and above: a 32-bit mask has no bit for them.
        {"cap_mac_override", 0, "Unknown linux capability 'cap_mac_override'."},
        {"cap_bpf", 0, "Unknown linux capability 'cap_bpf'."},
    };
    for (const Case& c : cases) {
        unsigned int mask = 0;
        const std::string error = ErrorOf([&] { mask = LinuxCapByName(c.name); });
        EXPECT_EQ(error, c.error) << c.name;
        // The mask is compared only when no error was expected.
        if (*c.error == '\0') {
            EXPECT_EQ(mask, c.mask) << c.name;
        }
    }
}

// Without a capability state nothing is changed, and the error names the
// operation that was called.
TEST(LinuxCaps, NoStateIsOutOfMemoryAtTheOperation)
{
    struct Case {
        const char* operation;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"LinuxCapMod", [] { LinuxCapMod(CAP_SETUID, lcEffective, CAP_CLEAR); }},
        {"LinuxCapsClear", [] { LinuxCapsClear(lcEffective); }},
        {"LinuxCapsKeepOnly", [] { LinuxCapsKeepOnly({CAP_CHOWN}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        // The flag is reset right after the call, so later helpers and tests get the real state
        // again.
        g_noCapState = true;
        const std::string error = nuvtest::ErrorOfClass<ENUVOutOfMemory>(c.call);
        g_noCapState = false;
        EXPECT_THAT(error, testing::MatchesRegex("Out of memory in NUVLinuxCaps\\.cpp:[0-9]+\\(" +
                                                 std::string(c.operation) + "\\)"));
    }
}

TEST(LinuxCaps, ChangesTheThreadsSets)
{
    NUV_REQUIRE_SANDBOX();
    // The cases drop and raise setuid, setgid and chown, and they need setpcap in effect.
    if (!Has(CAP_SETUID, CAP_PERMITTED) || !Has(CAP_SETGID, CAP_PERMITTED) ||
        !Has(CAP_CHOWN, CAP_PERMITTED) || !Has(CAP_SETPCAP, CAP_EFFECTIVE))
        GTEST_SKIP() << "needs the capabilities of root";

    struct Case {
        const char* what;
        std::function<std::string()> body;
        std::string expected;
    };
    // Each body runs in its own child, so every case starts from the test process's capabilities
    // and not from the previous case's.
    const Case cases[] = {
        {"an empty mask changes nothing",
         [] {
             const std::string before = Caps();
             LinuxCapMod(CAP_SETUID, 0, CAP_CLEAR);
             LinuxCapsClear(0);
             return std::string(Caps() == before ? "same" : "changed");
         },
         "same"},
        {"dropping takes effective before permitted",
         [] {
             LinuxCapMod(CAP_SETUID, lcEffective | lcPermitted, CAP_CLEAR);
             return std::to_string(Has(CAP_SETUID, CAP_EFFECTIVE)) +
                    std::to_string(Has(CAP_SETUID, CAP_PERMITTED)) +
                    std::to_string(Has(CAP_SETGID, CAP_EFFECTIVE));
         },
         "001"},
        {"raising",
         [] {
             LinuxCapMod(CAP_SETGID, lcEffective, CAP_CLEAR);
             LinuxCapMod(CAP_SETGID, lcEffective | lcInheritable, CAP_SET);
             return std::to_string(Has(CAP_SETGID, CAP_EFFECTIVE)) +
                    std::to_string(Has(CAP_SETGID, CAP_INHERITABLE));
         },
         "11"},
        {"every set is tried and the last failure reported",
         [] {
             // Chown is dropped first, so that raising it fails. The message names effective,
             // which shows that effective is still tried after permitted fails and that its
             // failure is the one reported.
             LinuxCapMod(CAP_CHOWN, lcEffective | lcPermitted, CAP_CLEAR);
             // Permitted fails first; effective is still tried, and fails.
             return ErrorOf([] { LinuxCapMod(CAP_CHOWN, lcPermitted | lcEffective, CAP_SET); });
         },
         "Failed to set/reset(1) effective linux capability cap_chown: Operation not "
         "permitted."},
        {"clearing everything",
         [] {
             // With every set cleared, Caps gives "=", and raising permitted again fails.
             LinuxCapsClear(lcEffective | lcPermitted | lcInheritable);
             const std::string error =
                 ErrorOf([] { LinuxCapMod(CAP_SETUID, lcPermitted, CAP_SET); });
             return Caps() + "|" + error;
         },
         "=|Failed to set/clear(1) permitted linux capability cap_setuid: Operation not "
         "permitted."},
        {"clearing one set",
         [] {
             LinuxCapsClear(lcEffective);
             return std::to_string(Has(CAP_SETUID, CAP_EFFECTIVE)) +
                    std::to_string(Has(CAP_SETUID, CAP_PERMITTED));
         },
         "01"},
        {"keeping some: no other stays, none comes back, nothing inheritable",
         [] {
             // Kill is dropped, setgid leaves effective, and chown is made inheritable. After
             // KeepOnly, kill does not come back, setgid stays only permitted, chown loses
             // inheritable, and every capability not listed is gone.
             LinuxCapMod(CAP_KILL, lcEffective | lcPermitted, CAP_CLEAR);
             LinuxCapMod(CAP_SETGID, lcEffective, CAP_CLEAR);
             LinuxCapMod(CAP_CHOWN, lcInheritable, CAP_SET);
             LinuxCapsKeepOnly({CAP_CHOWN, CAP_SETGID, CAP_KILL});
             return Caps();
         },
         "cap_chown=ep cap_setgid+p"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(InChild(c.body), c.expected) << c.what;
}

TEST(LinuxCaps, DebugLinesShowTheSteps)
{
    NUV_REQUIRE_SANDBOX();
    if (!Has(CAP_SETUID, CAP_PERMITTED))
        GTEST_SKIP() << "needs the capabilities of root";
    const std::string log = InChild([] {
        // Debug level is set and stderr captured inside the child, so the test process's log is
        // not changed.
        CNUVLogProvider::GetLogProvider()->level = llDebug;
        testing::internal::CaptureStderr();
        LinuxCapMod(CAP_SETUID, lcEffective, CAP_CLEAR);
        LinuxCapsClear(lcInheritable);
        return testing::internal::GetCapturedStderr();
    });
    // For each call the previous caps, the step and the result caps must appear in this order.
    EXPECT_THAT(log, testing::ContainsRegex("LinuxCapMod previous caps '=[^']*'\n"
                                            "Reset effective linux capability cap_setuid.\n"
                                            "LinuxCapMod result caps '[^']*cap_setuid[^']*'\n"
                                            "LinuxCapsClear previous caps '[^']*'\n"
                                            "Clear inheritable linux capabilities.\n"
                                            "LinuxCapsClear result caps '"));
}
