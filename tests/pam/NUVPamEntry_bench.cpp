// What pam_nuv adds to a login: with thousands of users and hosts seeded
// into the lab and the host's modules installed as on a member host (the
// client plug-in and the five client configurators), one login of a domain
// user (a new PAM handle, the account decision and an opening session with
// a site session script, as a login service makes them) through the real
// module, against the same transaction through a stack of pam_permit, in
// this process and the same run. Both services define all four management
// groups; libpam still reads and loads the host's "other" stack with every
// handle, for both alike, so pam_permit's figure holds it. Then the
// login's steps one by one, each with the module's own code in this process:
// the core and its settings, the modules' loading, SSSD's answer, the
// Kerberos login and directory bind, the directory lookups and the session
// script, the script beside its floor (the same script started and awaited
// with nothing else); then what one login asks of slapd and the KDC. Prints
// the milliseconds per login (goal: at most 20 ms) and per step, and fails
// only when it cannot measure or a login is refused.
#include <security/pam_appl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "DirectoryLab.h"
#include "INUVCore.h"
#include "NUVBaseValidators.h"
#include "NUVCoreUtils.h"
#include "NUVHost.h"
#include "NUVPamData.h"
#include "NUVPamSession.h"
#include "NUVSSSDInfo.h"
#include "NUVUser.h"
#include "LabCore.h"
#include "NUVLogProvider.h"
#include "NUVSignals.h"
#include "PamTest.h"
#include "PamWrapped.h"
#include "RecordingReporter.h"
#include "RecordingSystemctl.h"
#include "Sandbox.h"
#include "TestInfoPipe.h"
#include "TestSysLog.h"
#include "TestSystemBus.h"
#include "TestUtils.h"

using namespace nuvtest;

namespace {

const int kEntries = 3000; // users, and hosts
const int kSteps = 20;     // rounds of each step of the breakdown
const char* const kModuleDir = "/usr/lib/x86_64-linux-gnu/nuv";
const char* const kUser = "bench";
const uid_t kUid = 3500;

// What the directory indexes beyond the lab's object classes, printed
// with the figures.
const char* const kIndexes = "uid eq, x-nuv-host-flags sub (substrings of one character)";

// The users and hosts in one ldapmodify run; the login's user is allowed
// on this host by the directory. The directory first gets the indexes that
// a domain's server keeps for what its clients look up at every login: the
// user by name and the domain controllers by the letter of their host
// flags. Without them each login makes the server read every user and
// every host entry.
void Seed(const DirectoryLab& lab)
{
    lab.Modify("dn: cn=config\nchangetype: modify\n"
               "replace: olcIndexSubstrIfMinLen\nolcIndexSubstrIfMinLen: 1\n-\n"
               "replace: olcIndexSubstrAnyLen\nolcIndexSubstrAnyLen: 1\n\n"
               "dn: olcDatabase={1}mdb,cn=config\nchangetype: modify\n"
               "add: olcDbIndex\nolcDbIndex: uid eq\nolcDbIndex: x-nuv-host-flags sub\n\n");
    std::string ldif;
    for (int i = 0; i < kEntries; ++i) {
        const std::string user = "u" + std::to_string(i);
        ldif += "dn: uid=" + user + ",ou=users,dc=lab,dc=test\nobjectClass: inetOrgPerson\n"
                "objectClass: posixAccount\nobjectClass: x-nuv-user\nuid: " + user +
                "\ncn: " + user + "\nsn: " + user + "\nuidNumber: " + std::to_string(10000 + i) +
                "\ngidNumber: 2500\nhomeDirectory: /home/" + user + "\n\n";
        const std::string host = "h" + std::to_string(i) + ".lab.test";
        ldif += "dn: cn=" + host + ",ou=hosts,dc=lab,dc=test\nobjectClass: x-nuv-host-object\ncn: " +
                host + "\n\n";
    }
    ldif += std::string("dn: uid=") + kUser + ",ou=users,dc=lab,dc=test\n"
            "objectClass: inetOrgPerson\nobjectClass: posixAccount\nobjectClass: x-nuv-user\n"
            "uid: " + kUser + "\ncn: b\nsn: b\nuidNumber: " + std::to_string(kUid) +
            "\ngidNumber: 2500\nhomeDirectory: /home/" + kUser +
            "\nx-nuv-allowed-hosts: ws1.lab.test\n\n"
            "dn: cn=ws1.lab.test,ou=hosts,dc=lab,dc=test\nobjectClass: x-nuv-host-object\n"
            "cn: ws1.lab.test\n\n";
    lab.Modify(ldif);
    lab.KadminLocal(std::string("addprinc -pw bench-pw ") + kUser);
}

std::string g_cache;
bool g_refused = false;

int Silent(int count, const pam_message**, pam_response** responses, void*)
{
    *responses = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    return *responses != nullptr ? PAM_SUCCESS : PAM_BUF_ERR;
}

// One login as a login service makes it: a new handle, the account
// decision and an opening session.
int OneLogin(const char* service)
{
    const pam_conv conversation = {Silent, nullptr};
    pam_handle_t* pamh = nullptr;
    int result = pam_start(service, kUser, &conversation, &pamh);
    if (result == PAM_SUCCESS)
        result = pam_putenv(pamh, ("KRB5CCNAME=" + g_cache).c_str());
    if (result == PAM_SUCCESS)
        result = pam_acct_mgmt(pamh, 0);
    if (result == PAM_SUCCESS)
        result = pam_open_session(pamh, 0);
    pam_end(pamh, result);
    return result;
}

void Login(benchmark::State& state, const char* service)
{
    for (auto _ : state) {
        const int result = OneLogin(service);
        if (result != PAM_SUCCESS) {
            g_refused = true;
            state.SkipWithError(pam_strerror(nullptr, result));
            break;
        }
    }
}

double Seconds(const std::function<void()>& body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The modules of a member host beside the lab's interfaces.
void InstallMemberModules()
{
    namespace fs = std::filesystem;
    fs::create_directories(std::string(kModuleDir) + "/plugins");
    fs::copy_file(NUV_CORE_C_PLUGIN, std::string(kModuleDir) + "/plugins/libnuv-core-c.so",
                  fs::copy_options::overwrite_existing);
    const std::string configurators = std::string(kModuleDir) + "/config-modules";
    fs::create_directories(configurators);
    std::string list = NUV_CLIENT_CONFIGURATORS;
    for (size_t start = 0; start < list.size();) {
        const size_t end = std::min(list.find(':', start), list.size());
        const fs::path file = list.substr(start, end - start);
        fs::copy_file(file, configurators + "/" + file.filename().string(),
                      fs::copy_options::overwrite_existing);
        start = end + 1;
    }
}

// Runs `path` without arguments or environment and waits for it, with
// nothing else around posix_spawn, or fork and exec.
void BareRun(const char* path, bool spawn)
{
    char* const argv[] = {const_cast<char*>(path), nullptr};
    char* const envp[] = {nullptr};
    pid_t pid = -1;
    if (spawn) {
        if (posix_spawn(&pid, path, nullptr, nullptr, argv, envp) != 0)
            pid = -1;
    } else if ((pid = fork()) == 0) {
        execve(path, argv, envp);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        throw std::runtime_error(std::string("the bare run of ") + path + " failed");
}

// One login's steps one by one, with the module's code in this process;
// prints the mean of each in milliseconds.
void Breakdown(const char* service)
{
    using namespace NUV;
    const pam_conv conversation = {Silent, nullptr};
    const auto mean = [](double seconds) { return seconds * 1e3 / kSteps; };
    double settings = 0, modules = 0, sssd = 0, bind = 0, lookups = 0, script = 0, bareSpawn = 0,
           bareFork = 0;
    for (int i = 0; i < kSteps; ++i) {
        pam_handle_t* pamh = nullptr;
        if (pam_start(service, kUser, &conversation, &pamh) != PAM_SUCCESS)
            throw std::runtime_error("pam_start failed");
        pam_putenv(pamh, ("KRB5CCNAME=" + g_cache).c_str());
        setenv("KRB5CCNAME", g_cache.c_str(), 1);
        INUVCore* core = nullptr;
        settings += Seconds([&] {
            core = AllocateCore();
            RegisterBaseValidators(*core);
            core->LoadSettings();
            core->IfClientOn();
        });
        modules += Seconds([&] { LoadExtensions(core); });
        sssd += Seconds([&] {
            SSSDInfo info(core->domain());
            info.UserGet(kUser);
            info.IsOnline();
        });
        CNUVConnectionPtr connection;
        bind += Seconds([&] {
            connection = std::make_shared<CNUVConnection>(*core, NUVAuthCCache, 0x305);
            connection->ldap();
        });
        lookups += Seconds([&] {
            CNUVHost host(connection);
            host.Get(core->hostName(), 0, true);
            host.IsDisabled();
            CNUVUser user(connection);
            user.Get(kUser, 3, true);
            nuv_string_list allowed;
            user.AllowedHosts(allowed);
            ReConfigureSSSD(core, connection);
        });
        nuv_pam_user_extra extra;
        extra.user_name = kUser;
        extra.uid = kUid;
        extra.gid = 2500;
        extra.core = core;
        script += Seconds([&] {
            RunSiteScript(pamh, extra, "/etc/nuv/nuv.session", "errcode %d", "unexpected");
        });
        // The floor of the script step: the same script started and
        // waited for by the least a process can do.
        bareSpawn += Seconds([] { BareRun("/etc/nuv/nuv.session", true); });
        bareFork += Seconds([] { BareRun("/etc/nuv/nuv.session", false); });
        extra.core = nullptr;
        connection.reset();
        modules += Seconds([&] { FreeCore(core); });
        pam_end(pamh, PAM_SUCCESS);
    }
    std::printf("One login's steps (ms, mean of %d):\n", kSteps);
    std::printf("  core and settings           %8.2f\n", mean(settings));
    std::printf("  modules loaded and unloaded %8.2f\n", mean(modules));
    std::printf("  SSSD's answer               %8.2f\n", mean(sssd));
    std::printf("  Kerberos and directory bind %8.2f\n", mean(bind));
    std::printf("  directory lookups           %8.2f\n", mean(lookups));
    std::printf("  session script              %8.2f\n", mean(script));
    std::printf("    its floor, the script started and awaited with nothing else:\n");
    std::printf("      posix_spawn and wait      %8.2f\n", mean(bareSpawn));
    std::printf("      fork, exec and wait       %8.2f\n", mean(bareFork));
}

// The text of `line` after `key` up to the next blank.
std::string FieldOf(const std::string& line, const std::string& key)
{
    const size_t at = line.find(key);
    if (at == std::string::npos)
        return "";
    const size_t begin = at + key.size();
    return line.substr(begin, line.find(' ', begin) - begin);
}

// What one login asks of the directory and the KDC: every search with the
// time slapd took to answer it, the bind's round trips and the Kerberos
// requests.
void Requests(const DirectoryLab& lab)
{
    const DirectoryLab::LogMark mark = lab.Mark();
    if (OneLogin("nuv-bench") != PAM_SUCCESS)
        throw std::runtime_error("a login was refused");
    std::printf("One login's requests:\n");
    std::istringstream slapd(lab.SlapdStatsSince(mark, " UNBIND"));
    std::map<std::string, std::string> searches;
    int binds = 0;
    for (std::string line; std::getline(slapd, line);) {
        const std::string op = FieldOf(line, " conn=") + "/" + FieldOf(line, " op=");
        if (line.find(" BIND dn=") != std::string::npos && line.find(" method=") != std::string::npos)
            ++binds;
        else if (line.find(" SRCH base=") != std::string::npos)
            searches[op] = line.substr(line.find("base="));
        else if (line.find(" SRCH attr=") != std::string::npos)
            searches[op] += " " + line.substr(line.find("attr="));
        else if (line.find(" SEARCH RESULT ") != std::string::npos)
            std::printf("  LDAP search, slapd %6.2f ms: %s\n",
                        std::atof(FieldOf(line, " etime=").c_str()) * 1e3, searches[op].c_str());
    }
    std::printf("  LDAP bind round trips: %d\n", binds);
    std::istringstream kdc(lab.LogSince(DirectoryLab::Daemon::Kdc, mark));
    for (std::string line; std::getline(kdc, line);)
        for (const char* kind : {"AS_REQ", "TGS_REQ"})
            if (line.find(std::string(": ") + kind) != std::string::npos)
                std::printf("  KDC %s for %s\n", kind,
                            line.substr(line.rfind(" for ") + 5).c_str());
}

} // namespace

int main(int argc, char** argv)
{
    int status = EXIT_SUCCESS;
    if (!EnterBenchLab(status))
        return status;
    try {
        DirectoryLab& lab = DirectoryLab::Get();
        lab.KadminLocal("modprinc +allow_tgs_req kadmin/admin");
        Seed(lab);
        DomainUsers users;
        users.User(kUser, kUid, std::string("/home/") + kUser);
        std::filesystem::create_directories(std::string("/home/") + kUser);
        if (chown(("/home/" + std::string(kUser)).c_str(), kUid, 2500) != 0 ||
            chmod(("/home/" + std::string(kUser)).c_str(), 0700) != 0)
            throw std::runtime_error("the home cannot be made");
        WriteFile("/etc/hosts", ReadFile("/etc/hosts") + DirectoryLab::kServerAddress +
                                    "\tws1.lab.test\n");
        StartLabCore(lab, labLdap | labKadmin | labConfig,
                     {{"NUV_HOSTNAME", "ws1.lab.test"},
                      {"NETWORK_FS_TYPE", "none"},
                      {"NUV_CFG_TEMPL_DIR", NUV_TEMPLATE_DIR},
                      {"NUV_CFG_DIR", NUV_TEMPLATE_DIR}})
            .reset();
        TestSystemBus bus;
        TestInfoPipe sssd({{"lab.test", true}},
                          {{kUser, {{"x-nuv-user-cap", {"0"}}}, InfoPipeReply::Normal,
                            InfoPipeReply::Normal}});
        RecordingSystemctl systemctl;
        SysLogSink sink; // the module's lines go nowhere else
        g_cache = lab.Kinit(kUser, "bench-pw");
        // This process is the login service: its services come from the
        // sandbox's /etc/pam.d.
        std::filesystem::create_directories("/etc/pam.d");
        // All four groups in both, so that no call falls back to the
        // "other" stack (which libpam loads all the same).
        WriteFile("/etc/pam.d/nuv-bench",
                  std::string("auth required pam_permit.so\naccount required ") + kPamNuv +
                      "\naccount required pam_permit.so\npassword required pam_permit.so\n"
                      "session required " + kPamNuv + "\n");
        WriteFile("/etc/pam.d/permit-bench",
                  "auth required pam_permit.so\naccount required pam_permit.so\n"
                  "password required pam_permit.so\nsession required pam_permit.so\n");
        // A site's session script, as small as one can be.
        WriteFile("/etc/nuv/nuv.session", "#!/bin/sh\nexit 0\n");
        chmod("/etc/nuv/nuv.session", 0755);
        InstallMemberModules();

        benchmark::RegisterBenchmark("pam_nuv", Login, "nuv-bench")
            ->UseRealTime()->MinTime(2)->Repetitions(3)->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("pam_permit", Login, "permit-bench")
            ->UseRealTime()->MinTime(1)->Repetitions(3)->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMillisecond);
        benchmark::Initialize(&argc, argv);
        CRecordingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        sink.Drain();

        const auto figure = [&](const char* name) {
            const auto found = reporter.seconds.find(name);
            return found == reporter.seconds.end() ? -1.0 : found->second;
        };
        const double ours = figure("pam_nuv");
        const double permit = figure("pam_permit");
        if (g_refused || ours <= 0 || permit <= 0) {
            std::printf("\nNo figure: %s\n", g_refused ? "a login was refused"
                                                       : "a measurement failed");
            status = EXIT_FAILURE;
        } else {
            std::printf("\nOne login (account and open session) of a domain user, %d users and "
                        "%d hosts in the directory (indexed: %s):\n",
                        kEntries + 1, kEntries + 1, kIndexes);
            std::printf("  pam_nuv     %8.2f ms (goal: at most 20 ms)\n", ours * 1e3);
            std::printf("  pam_permit  %8.2f ms\n", permit * 1e3);
            std::printf("Ratio pam_nuv / pam_permit: %.1f\n", ours / permit);
            Breakdown("permit-bench");
            Requests(lab);
        }
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
        std::printf("Not an optimized build without sanitizers: pam_nuv's figure is inflated.\n");
#endif
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = EXIT_FAILURE;
    }
    NUV::RestoreSignalHandlers();
    return status;
}
