// A login service that hosts the real pam_nuv.so in its own process, as
// sshd's session child, login or su do, each case in a forked child that is
// the host: after the module's calls the host finds its process as it left
// it (signal dispositions and mask, locale and default text domain,
// environment, umask, working directory, resource limits, descriptors, the
// log provider and the system log's ident), its own handlers still run, the
// module's texts are still translated, and a host that changes its own
// environment between many calls keeps its heap.
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <libintl.h>

#include <gtest/gtest.h>

#include "ForegroundDaemon.h"
#include "HeapInUse.h"
#include "NUVLogProvider.h"
#include "PamTest.h"
#include "PamWrapped.h"
#include "Sandbox.h"
#include "TestInfoPipe.h"
#include "TestSysLog.h"
#include "TestSystemBus.h"
#include "TestUtils.h"

using namespace nuvtest;

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* const kService = "nuv-host";
const char* const kNuvConf = "/etc/nuv/nuv.conf";
const char* const kSessionScript = "/etc/nuv/nuv.session";
const char* const kModuleDir = "/usr/lib/x86_64-linux-gnu/nuv";
const char* const kWs1 = "ws1.lab.test";
const int kHostSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGINT};
// What the test catalogue makes of the module's announcement of the domain.
const char* const kTranslated = "\nxx: active in '.lab.test'\n";

volatile sig_atomic_t g_caught[NSIG];
void HostHandler(int signo) { g_caught[signo] = g_caught[signo] + 1; }

std::string Conf(bool clientOn)
{
    return std::string("VERSION=1.7\nDOMAIN=.lab.test\nSERVER=dc1.lab.test\nCLIENT_ON=") +
           (clientOn ? "1" : "0") + "\nSERVER_ON=0\nNETWORK_FS_TYPE=none\nNUV_HOSTNAME=" + kWs1 +
           "\n";
}

// Whatever of the process a guest may change, one named text each.
std::map<std::string, std::string> ProcessState()
{
    std::map<std::string, std::string> state;
    for (int signo = 1; signo < NSIG; ++signo) {
        struct sigaction action {};
        if (sigaction(signo, nullptr, &action) != 0)
            continue;
        std::ostringstream text;
        text << reinterpret_cast<void*>(action.sa_handler) << " flags " << std::hex
             << action.sa_flags;
        state["signal " + std::to_string(signo)] = text.str();
    }
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    for (int signo = 1; signo < NSIG; ++signo)
        if (sigismember(&mask, signo) == 1)
            state["mask"] += std::to_string(signo) + " ";
    state["locale"] = std::setlocale(LC_ALL, nullptr);
    state["text domain"] = textdomain(nullptr);
    const mode_t creation = umask(0);
    umask(creation);
    state["umask"] = std::to_string(creation);
    state["directory"] = fs::current_path();
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        rlimit limit {};
        getrlimit(static_cast<__rlimit_resource_t>(resource), &limit);
        state["limit " + std::to_string(resource)] =
            std::to_string(limit.rlim_cur) + "/" + std::to_string(limit.rlim_max);
    }
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code gone; // the iterator's own descriptor, closed by now
        state["descriptor " + entry.path().filename().string()] =
            fs::read_symlink(entry.path(), gone).string();
    }
    // The session's domain is the one variable a domain login gives the
    // process (checked on its own).
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (name != "NUV_DOMAIN")
            state["environment " + name] = text.substr(name.size());
    }
    const NUV::CNUVLogProvider& log = *NUV::CNUVLogProvider::GetLogProvider();
    state["log"] = "dest " + std::to_string(log.dest) + " level " + std::to_string(log.level) +
                   " trace " + std::to_string(log.traceLocation) + " ident " + log.strLogIdent() +
                   " file " + log.strLogFile() + " open " + std::to_string(log.IsLogOpen());
    return state;
}

// The items that differ, one line each.
std::string Changes(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after)
{
    std::map<std::string, std::string> all = before;
    all.insert(after.begin(), after.end());
    std::string changes;
    for (const auto& item : all) {
        const auto was = before.find(item.first);
        const auto is = after.find(item.first);
        const std::string old = was != before.end() ? was->second : "(none)";
        const std::string now = is != after.end() ? is->second : "(none)";
        if (old != now)
            changes += item.first + ": " + old + " -> " + now + "\n";
    }
    return changes;
}

int KeepTold(int count, const pam_message** messages, pam_response** responses, void* told)
{
    for (int i = 0; i < count; ++i)
        if (messages[i]->msg_style == PAM_TEXT_INFO || messages[i]->msg_style == PAM_ERROR_MSG)
            static_cast<std::vector<std::string>*>(told)->push_back(messages[i]->msg);
    *responses = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    return *responses != nullptr ? PAM_SUCCESS : PAM_BUF_ERR;
}

// The write end of a pipe whose reader is gone, which the host's
// conversation writes to (a client that hung up).
int g_gone = -1;
int g_wrote = 0; // errno of that write, or 0

int WriteToGone(int count, const pam_message** messages, pam_response** responses, void* told)
{
    g_wrote = write(g_gone, "x", 1) < 0 ? errno : 0;
    return KeepTold(count, messages, responses, told);
}

using PamCall = int (*)(pam_handle_t*, int);

class PamHostTest : public testing::Test {
protected:
    void SetUp() override
    {
        NUV_REQUIRE_SANDBOX();
        users = std::make_unique<DomainUsers>();
        users->User("dave", 3001, "/home/dave");
        fs::create_directories("/etc/nuv");
        InstallDaemonModules(kModuleDir);
        fs::create_directories("/etc/pam.d");
        const std::string nuv = std::string(kPamNuv) + " debug\n";
        WriteFile("/etc/pam.d/" + std::string(kService),
                  "auth required " + nuv + "account required " + nuv + "session required " + nuv +
                      "password required pam_permit.so\n");
        WriteFile(kSessionScript, "#!/bin/sh\nexit 0\n");
        chmod(kSessionScript, 0755);
        // The host's translations of the module's texts.
        const std::string po = catalogues / "pam_nuv.po";
        WriteFile(po, std::string("msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                                  "msgid \"\\nLumra Linux Directory is active with default domain "
                                  "'%s'.\\n\"\nmsgstr \"\\nxx: active in '%s'\\n\"\n"));
        const std::string messages = catalogues / "xx/LC_MESSAGES";
        fs::create_directories(messages);
        const ProgramResult made =
            RunProgram({"msgfmt", "-o", messages + "/pam_nuv.mo", po}, "");
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }

    void TearDown() override
    {
        if (users == nullptr)
            return;
        std::error_code ignored;
        for (const std::string& path : {std::string(kNuvConf), std::string(kSessionScript),
                                       "/etc/pam.d/" + std::string(kService), std::string("/home/dave")})
            fs::remove_all(path, ignored);
        for (const auto& entry : fs::directory_iterator(kModuleDir, ignored))
            fs::remove_all(entry.path(), ignored);
        users.reset();
    }

    // What a login service sets up for itself before its first login: its
    // handlers, mask, locale (not the one its environment names), text
    // domain, umask, system log and, as a product's program does, the log
    // provider's destination, level and file.
    void SetUpHost() const
    {
        struct sigaction action {};
        action.sa_handler = HostHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (const int signo : kHostSignals)
            sigaction(signo, &action, nullptr);
        sigset_t own;
        sigemptyset(&own);
        sigaddset(&own, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &own, nullptr);
        setenv("LC_ALL", "C", 1);
        setenv("LANGUAGE", "xx", 1);
        std::setlocale(LC_ALL, "C.UTF-8");
        bindtextdomain("pam_nuv", catalogues.path().c_str());
        textdomain("nuv-host");
        umask(027);
        openlog("nuv-host", LOG_PID | LOG_NDELAY, LOG_AUTH);
        NUV::CNUVLogProvider& log = *NUV::CNUVLogProvider::GetLogProvider();
        log.dest = NUV::ldStdErr | NUV::ldCsvLog;
        log.level = NUV::llInfo;
        log.traceLocation = false;
        log.OpenLog("nuv-host", catalogues / "host.log");
    }

    std::unique_ptr<DomainUsers> users;
    TempDir catalogues;
    SysLogSink sink;
};

// A host with handlers of its own for the five signals a login service
// cares for (and everything else of its own) runs a domain user's whole
// login, or a local user's session close, with the client on: its process
// is as it left it, its handlers run, and the module's texts were
// translated through the module's own domain.
TEST_F(PamHostTest, TheHostFindsItsProcessAsItLeftIt)
{
    struct Case {
        const char* what;
        const char* user;
        std::vector<std::pair<const char*, PamCall>> calls;
        std::string results;
        bool domain;
    };
    // A stack whose one module ignores the call fails it: the module never
    // authenticates, and a local user is no business of its.
    const std::string ignored = std::to_string(PAM_PERM_DENIED);
    const Case cases[] = {
        {"a domain user's whole login", "dave",
         {{"authenticate", pam_authenticate},
          {"account", pam_acct_mgmt},
          {"open", pam_open_session},
          {"close", pam_close_session}},
         "authenticate " + ignored + " account 0 open 0 close 0 ", true},
        {"a local user's session close", "root", {{"close", pam_close_session}},
         "close " + ignored + " ", false},
    };
    WriteFile(kNuvConf, Conf(true));
    TestSystemBus bus;
    TestInfoPipe sssd({{"lab.test", true}},
                      {{"dave", {{"x-nuv-user-cap", {"0"}}, {"x-nuv-allowed-hosts", {kWs1}}}}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sink.Drain();
        const std::string findings = OutputOfChild([&] {
            SetUpHost();
            const auto before = ProcessState();
            std::vector<std::string> told;
            const pam_conv conversation = {KeepTold, &told};
            pam_handle_t* pamh = nullptr;
            if (pam_start(kService, c.user, &conversation, &pamh) != PAM_SUCCESS)
                return std::string("pam_start failed\n");
            std::string results;
            for (const auto& call : c.calls)
                results += std::string(call.first) + " " + std::to_string(call.second(pamh, 0)) + " ";
            pam_end(pamh, PAM_SUCCESS);
            std::string findings = Changes(before, ProcessState());
            if (results != c.results)
                findings += "results: " + results + "\n";
            for (const int signo : {SIGHUP, SIGTERM}) {
                raise(signo);
                if (g_caught[signo] != 1)
                    findings += "the host's handler of " + std::to_string(signo) + " did not run\n";
            }
            const char* domain = std::getenv("NUV_DOMAIN");
            if (c.domain && (domain == nullptr || std::string(domain) != ".lab.test"))
                findings += "NUV_DOMAIN not given\n";
            bool translated = false;
            for (const std::string& text : told)
                translated = translated || text == kTranslated;
            if (c.domain && !translated) {
                findings += "not translated; told:\n";
                for (const std::string& text : told)
                    findings += "  " + text + "\n";
            }
            syslog(LOG_NOTICE, "the host after its logins");
            return findings;
        });
        EXPECT_EQ(findings, "");

        // The host's own lines keep its ident and facility; the module's go
        // to its connection under the module's name.
        bool hosts = false;
        bool modules = false;
        for (const SysLogSink::Line& line : sink.Drain()) {
            if (line.text.find("the host after its logins") != std::string::npos) {
                hosts = true;
                EXPECT_EQ(line.facility, LOG_AUTH) << line.text;
                EXPECT_NE(line.text.find(" nuv-host["), std::string::npos) << line.text;
            }
            modules = modules || line.text.find(" pam_nuv[") != std::string::npos;
        }
        EXPECT_TRUE(hosts);
        EXPECT_TRUE(modules);
    }
    bool lookedUp = false;
    for (const std::string& call : sssd.Calls())
        lookedUp = lookedUp || call.find("FindByName") != std::string::npos;
    EXPECT_TRUE(lookedUp) << "the login did not reach SSSD";
}

// A host that sets and unsets a variable of its own before each call: the
// C library makes a table of its own each time, and the module's write of
// the unchanged NUV_DOMAIN must keep nothing.
TEST_F(PamHostTest, AHostThatChangesItsEnvironmentBetweenCallsKeepsItsHeap)
{
    WriteFile(kNuvConf, Conf(false));
    const std::string findings = OutputOfChild([&] {
        std::vector<std::string> told;
        const pam_conv conversation = {KeepTold, &told};
        pam_handle_t* pamh = nullptr;
        if (pam_start(kService, "dave", &conversation, &pamh) != PAM_SUCCESS)
            return std::string("pam_start failed\n");
        size_t settled = 0;
        for (int call = 0; call < 10000; ++call) {
            setenv("NUV_HOST_OWN", "own", 1);
            unsetenv("NUV_HOST_OWN");
            pam_authenticate(pamh, 0);
            if (call == 999)
                settled = HeapInUse();
        }
        const size_t now = HeapInUse();
        const char* domain = std::getenv("NUV_DOMAIN");
        pam_end(pamh, PAM_SUCCESS);
        std::string findings;
        if (domain == nullptr || std::string(domain) != ".lab.test")
            findings += "NUV_DOMAIN not given\n";
        if (now > settled + 1024 * 1024)
            findings += "the heap grew by " + std::to_string(now - settled) +
                        " bytes in 9000 calls\n";
        return findings;
    });
    EXPECT_EQ(findings, "");
}

// The host's own write, in its conversation function while the module
// tells the user something, to a peer that is gone: the SIGPIPE it raises
// is the host's, as without the module, whether its handler takes it or the
// host blocked it to take it later.
TEST_F(PamHostTest, TheHostsOwnWriteDuringACallRaisesItsSigPipe)
{
    WriteFile(kNuvConf, Conf(false));
    for (const bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "blocked by the host" : "the host's handler");
        const std::string findings = OutputOfChild([&] {
            SetUpHost();
            sigset_t pipeOnly;
            sigemptyset(&pipeOnly);
            sigaddset(&pipeOnly, SIGPIPE);
            if (blocked)
                pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
            int ends[2];
            if (pipe(ends) != 0)
                return std::string("no pipe\n");
            close(ends[0]);
            g_gone = ends[1];
            std::vector<std::string> told;
            const pam_conv conversation = {WriteToGone, &told};
            pam_handle_t* pamh = nullptr;
            if (pam_start(kService, "dave", &conversation, &pamh) != PAM_SUCCESS)
                return std::string("pam_start failed\n");
            pam_authenticate(pamh, 0);
            pam_end(pamh, PAM_SUCCESS);
            std::string findings;
            if (told.empty() || g_wrote != EPIPE)
                findings += "the host's write ended with " + std::to_string(g_wrote) + "\n";
            if (g_caught[SIGPIPE] != (blocked ? 0 : 1))
                findings += "its handler ran " + std::to_string(g_caught[SIGPIPE]) + " times\n";
            sigset_t pending;
            sigpending(&pending);
            if ((sigismember(&pending, SIGPIPE) == 1) != blocked)
                findings += std::string("SIGPIPE ") + (blocked ? "not " : "") + "pending\n";
            return findings;
        });
        EXPECT_EQ(findings, "");
    }
}

} // namespace
