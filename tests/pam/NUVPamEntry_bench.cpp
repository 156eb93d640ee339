// What pam_nuv adds to a login: with thousands of users and hosts seeded
// into the lab and the host's modules installed as on a member host (the
// client plug-in and the five client configurators), one login of a domain
// user (a new PAM handle, the account decision, an opening session with a
// site session script and its close, as a login service makes them)
// through the real module, against the same transaction through a stack of
// pam_permit. Each is timed in two places, in alternating blocks of the
// same run: in this process, where the module and what it brings stay
// loaded from one login to the next, and in a fresh process that links only
// libpam (PamFreshLogin.cpp), as sshd, login, su and sudo make a login.
// Both services define all four management groups; libpam still reads and
// loads the host's "other" stack with every handle, for both alike, so
// pam_permit's figure holds it. Then the first login of a fresh process
// step by step (the loading of the module, of what it links and of the
// modules it loads, the dynamic loader's own time beside the libraries'
// initialisers, the first Kerberos context, GSSAPI's and SASL's set-up, the
// PAM calls), the warm login's steps one by one, each with the module's own
// code in this process (the core and its settings, the modules' loading,
// SSSD's answer, the Kerberos login and directory bind, the directory
// lookups and the session script, the script beside its floor: the same
// script started and awaited with nothing else), and what one login asks of
// slapd and the KDC. Each login gets the user's cache as a login's
// authentication leaves it: the TGT alone. Prints the medians in
// milliseconds (goals: at most 20 ms in this process; at most 25 ms in a
// fresh process, up to the end of pam_end, and at most 1.1 times its fixed
// floor), the SASL plug-ins a fresh login maps (goal: 1) and the objects it
// maps, and fails only when it cannot measure or a login is refused.
// The fixed floor is raw work, none of it the product's: pam_permit's login
// in a fresh process that links the libraries of a login's work
// (nuv-pam-raw-login, PamRawLogin.cpp) and makes that work there as plain
// library calls, each as often and in the form a login of the module must:
// the user in the password file (at each of the three calls) and through
// the name service with the user's groups, the settings files read
// (kSettingsFiles), the kadm5 library loaded into the global scope, the
// four D-Bus calls to SSSD, the server's and this host's names resolved,
// the administration service's ticket into a memory copy of the login's
// cache, one SASL GSSAPI bind from it with its one plug-in, the searches a
// login must make (kSearches), the home looked at and its removal tried,
// and the session script started bare as the login starts it (without a
// copy of the process), its output read. Its requests to slapd and
// the KDC, printed last, are the login's. It is a kind of login in the
// alternating blocks.
// The figures catch a regression of pam_nuv's own: a slower bind or
// lookup raises the fresh login and not its floor; with the SASL limit
// undone (LD_PRELOAD of the test shim nuv-sasl-unlimited.so from
// tests/support, built beside this program) the fresh login maps every
// plug-in, its time rises and its floor, whose SASL library finds only the
// one plug-in where SASL_PATH points, does not.
#include <fcntl.h>
#include <krb5.h>
#include <security/pam_appl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "DirectoryLab.h"
#include "FreshLogin.h"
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
const int kBlocks = 8;     // alternating blocks of the four kinds of login
const int kWarmLogins = 8; // logins per block in this process
// Logins per block in fresh processes: enough that the median of a login's
// ratio to its floor's run holds from run to run (24 did not, by 10%). The
// sanitizer build only shows that the figures still measure.
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
const int kFreshLogins = 3;
#else
const int kFreshLogins = 8;
#endif
const int kFirstLogins = 9; // fresh processes of each kind for the first login's split
const char* const kModuleDir = "/usr/lib/x86_64-linux-gnu/nuv";
const char* const kUser = "bench";
const uid_t kUid = 3500;

// The searches a login of a domain user must make, in the form the
// directory objects make them ("<base>|<scope>|<filter>|<attributes>"):
// this host's entry, the user's entry found by name (with the hosts and
// host groups that may admit the user), the domain's controllers, which
// SSSD's configuration lists, and each controller's entry.
const char* const kSearches[] = {
    "cn=ws1.lab.test,ou=hosts,dc=lab,dc=test|base|(objectClass=x-nuv-host-object)|*",
    "ou=users,dc=lab,dc=test|one|(&(objectClass=x-nuv-user)(uid=bench))|x-nuv-allowed-hosts,"
    "x-nuv-allowed-host-groups,x-nuv-user-caps,uidNumber,gidNumber,description,gecos,"
    "homeDirectory,loginShell,cn,x-nuv-user-cap,x-nuv-kppolicy,x-nuv-user-home-type,"
    "x-nuv-user-home-server,x-nuv-user-local-groups,x-nuv-user-mic-level,uid",
    "ou=hosts,dc=lab,dc=test|one|(&(objectClass=x-nuv-host-object)(x-nuv-host-flags=*C*))|cn,"
    "x-nuv-host-flags",
    "cn=dc1.lab.test,ou=hosts,dc=lab,dc=test|base|(objectClass=x-nuv-host-object)|*",
};
// The settings files a login reads: the host's and SSSD's.
const char* const kSettingsFiles[] = {"/etc/nuv/nuv.conf", "/etc/sssd/sssd.conf"};
// The SASL plug-in of the floor's bind, alone in a directory of its own,
// where SASL_PATH points the floor's process.
const char* const kGssapiPlugin = "/usr/lib/x86_64-linux-gnu/sasl2/libgssapiv2.so";
const char* const kFloorSaslDir = "/tmp/nuv-bench-floor/sasl2";
// The SASL plug-ins a login may map: the one of its mechanism.
const size_t kSaslGoal = 1;

// How the directory is indexed, printed with the figures.
const char* const kIndexes = "as the README asks of a domain";

// The users and hosts in one ldapmodify run; the login's user is allowed
// on this host by the directory. The lab has the indexes that a domain's
// server keeps, among them those for what its clients look up at every
// login: the user by name and the domain controllers by the letter of
// their host flags. Without them each login makes the server read every
// user and every host entry.
void Seed(const DirectoryLab& lab)
{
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
// The user's cache as the login's authentication leaves it: the TGT alone.
std::string g_tgtOnly;

// Puts the user's cache back as the login's authentication left it: a
// login before stored the directory's ticket there, and each login gets
// that ticket itself, as a user's first login does.
void FreshCache()
{
    const std::string path = g_cache.substr(g_cache.find(':') + 1);
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const bool written = fd >= 0 && write(fd, g_tgtOnly.data(), g_tgtOnly.size()) ==
                                        static_cast<ssize_t>(g_tgtOnly.size());
    if (fd >= 0)
        close(fd);
    if (!written)
        throw std::runtime_error("the user's cache cannot be written");
}

// The tickets of `cache` in a file cache of the user at `path`, as a login
// in another process finds them; returns its name.
std::string FileCache(const std::string& cache, const std::string& path)
{
    krb5_context context = nullptr;
    krb5_ccache from = nullptr;
    krb5_ccache to = nullptr;
    krb5_principal principal = nullptr;
    const std::string name = "FILE:" + path;
    const bool copied = krb5_init_context(&context) == 0 &&
                        krb5_cc_resolve(context, cache.c_str(), &from) == 0 &&
                        krb5_cc_resolve(context, name.c_str(), &to) == 0 &&
                        krb5_cc_get_principal(context, from, &principal) == 0 &&
                        krb5_cc_initialize(context, to, principal) == 0 &&
                        krb5_cc_copy_creds(context, from, to) == 0;
    if (principal != nullptr)
        krb5_free_principal(context, principal);
    for (krb5_ccache open : {from, to})
        if (open != nullptr)
            krb5_cc_close(context, open);
    if (context != nullptr)
        krb5_free_context(context);
    if (!copied || chown(path.c_str(), kUid, 2500) != 0)
        throw std::runtime_error("the user's tickets cannot be put into " + path);
    return name;
}

// One login as a login service makes it: a new handle, the account
// decision, an opening session and its close.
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
    if (result == PAM_SUCCESS)
        result = pam_close_session(pamh, 0);
    pam_end(pamh, result);
    return result;
}

double Seconds(const std::function<void()>& body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One run of the fresh-process login (PamFreshLogin.cpp).
struct FreshRun {
    double seconds = 0; // from before its spawn to its end
    double toMain = 0;  // from before its spawn to its main
    double login = 0;   // from before its spawn to the end of pam_end
    std::map<std::string, double> steps; // seconds, by the program's names
    // With LD_DEBUG=files: the seconds from each library's "calling init"
    // line to the next line of the loader, as they reached this process.
    std::map<std::string, double> initialisers;
    // How many initialisers were announced, and in how many reads: lines
    // that came in one read were not timed apart.
    int announcements = 0;
    int announcingReads = 0;
    std::string err;
};

// The library whose initialiser the dynamic loader's debug line `line`
// announces; "" for another line, "-" for the program's own.
std::string InitialiserOf(const std::string& line)
{
    for (const char* key : {"calling init: ", "initialize program: "}) {
        const size_t at = line.find(key);
        if (at != std::string::npos)
            return key[0] == 'c' ? line.substr(at + std::strlen(key),
                                               line.find('\n') - at - std::strlen(key))
                                 : "-";
    }
    return "";
}

// Runs a login in a fresh process (`program`: the fresh-process login, or
// the raw floor's) with `args` after the service and user, and `env` added
// to this process's environment, the user's cache as a login finds it;
// fails when it does not end with 0.
FreshRun RunFresh(const char* service, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {},
                  const char* program = NUV_PAM_FRESH_LOGIN)
{
    FreshCache();
    const std::string out = "/tmp/fresh-login.out";
    std::vector<std::string> words = {program, service, kUser};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> variables = {"KRB5CCNAME=" + g_cache};
    variables.insert(variables.end(), env.begin(), env.end());
    std::set<std::string> replaced;
    for (const std::string& variable : variables)
        replaced.insert(variable.substr(0, variable.find('=')));
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (replaced.count(std::string(*entry).substr(0, std::string(*entry).find('='))) == 0)
            variables.push_back(*entry);
    std::vector<char*> argv, envp;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    for (std::string& variable : variables)
        envp.push_back(&variable[0]);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Its standard error is read as it comes, each line with its time.
    int errPipe[2] = {-1, -1};
    if (pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe");
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    FreshRun run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int status = 0;
    const bool spawned =
        posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
    close(errPipe[1]);
    std::string pending;
    std::string library;
    auto announced = start;
    char buffer[65536];
    for (ssize_t got; spawned && (got = read(errPipe[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        pending.append(buffer, static_cast<size_t>(got));
        const int before = run.announcements;
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end + 1);
            pending.erase(0, end + 1);
            run.err += line;
            // The loader frames its lines with lines of its prefix alone.
            if (line.find_first_not_of(" \t\n", line.find(':') + 1) == std::string::npos)
                continue;
            if (!library.empty())
                run.initialisers[library] += std::chrono::duration<double>(now - announced).count();
            library = InitialiserOf(line);
            if (library == "-")
                library.clear();
            else if (!library.empty())
                ++run.announcements;
            announced = now;
        }
        if (run.announcements != before)
            ++run.announcingReads;
    }
    close(errPipe[0]);
    const bool ended = spawned && waitpid(pid, &status, 0) == pid;
    const auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    run.seconds = std::chrono::duration<double>(end - start).count();
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("a login in a fresh process failed: " + run.err);
    std::istringstream lines(ReadFile(out));
    std::string name;
    const double started = std::chrono::duration<double>(start.time_since_epoch()).count();
    run.login = run.seconds;
    for (double value = 0; lines >> name >> value;) {
        if (name == "main")
            run.toMain = value * 1e-9 - started;
        else if (name == "done")
            run.login = value * 1e-9 - started;
        else
            run.steps[name] = value * 1e-6;
    }
    return run;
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
        FreshCache();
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
    std::printf("A login's steps in this process, one by one (ms, mean of %d):\n", kSteps);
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

// The shared objects that loading `file` maps beside it, in the dynamic
// loader's order.
std::vector<std::string> Linked(const std::string& file)
{
    const ProgramResult listing = RunProgram({"/lib64/ld-linux-x86-64.so.2", "--list", file});
    if (listing.exitCode != 0)
        throw std::runtime_error("the loader cannot list " + file + ": " + listing.err);
    std::vector<std::string> objects;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t arrow = line.find(" => /");
        if (arrow != std::string::npos)
            objects.push_back(line.substr(arrow + 4, line.rfind(" (") - arrow - 4));
    }
    return objects;
}

// `objects` without those in `known`, each once, and added to `known`.
std::vector<std::string> Besides(const std::vector<std::string>& objects,
                                 std::set<std::string>& known)
{
    std::vector<std::string> left;
    for (const std::string& object : objects)
        if (known.insert(object).second)
            left.push_back(object);
    return left;
}

// `objects` joined with colons; with `leavesFirst` in the loader's order
// turned around, so that each library comes after what it links and each
// dlopen maps one object.
std::string Paths(std::vector<std::string> objects, bool leavesFirst = true)
{
    if (leavesFirst)
        std::reverse(objects.begin(), objects.end());
    std::string paths;
    for (const std::string& object : objects)
        paths += (paths.empty() ? "" : ":") + object;
    return paths;
}

std::string Format(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The files of `dir` whose names end with `suffix`, sorted.
std::vector<std::string> FilesIn(const std::string& dir, const std::string& suffix = ".so")
{
    std::vector<std::string> files;
    std::error_code missing;
    for (const auto& entry : std::filesystem::directory_iterator(dir, missing)) {
        const std::string name = entry.path().string();
        if (entry.is_regular_file() && name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            files.push_back(name);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The number after `key` in the dynamic loader's statistics (its first
// report: the program's start).
double Statistic(const std::string& report, const std::string& key)
{
    const size_t at = report.find(key + ": ");
    return at == std::string::npos ? 0 : std::atof(report.c_str() + at + key.size() + 2);
}

// The rate of the time-stamp counter, in which the dynamic loader counts
// its time.
double CyclesPerSecond()
{
    const auto start = std::chrono::steady_clock::now();
    const unsigned long long first = __rdtsc();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const unsigned long long last = __rdtsc();
    return static_cast<double>(last - first) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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

// The file name of `path`.
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The objects that a login in a fresh process maps, as the dynamic loader
// names them (a path, or the name it was asked for), each once.
std::vector<std::string> MappedByALogin(const char* service)
{
    const FreshRun run = RunFresh(service, {}, {"LD_DEBUG=files"});
    std::set<std::string> seen;
    std::vector<std::string> objects;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
        const std::string file = FieldOf(line, "\tfile=");
        if (!file.empty() && seen.insert(BaseName(file)).second)
            objects.push_back(file);
    }
    return objects;
}

std::string Names(const std::vector<std::string>& objects)
{
    std::string names;
    for (const std::string& object : objects)
        names += " " + BaseName(object);
    return names.empty() ? " none" : names;
}

// The first login of a fresh process taken apart: the same program loads
// the module, what it links, the modules and what they link, and sets up
// Kerberos, GSSAPI and SASL, one step at a time, before the login; then
// everything is loaded once more at the program's start instead, where the
// dynamic loader reports its own time, against the program alone. Prints
// the SASL plug-ins the login maps against their goal.
void FirstLogin(const char* service, const char* permitService, double fresh)
{
    std::set<std::string> known;
    const std::vector<std::string> own = Besides(Linked(NUV_PAM_FRESH_LOGIN), known);
    std::vector<std::string> linked = Besides(Linked(kPamNuv), known);
    std::vector<std::string> core;
    for (auto object = linked.begin(); object != linked.end();)
        if (object->find("/libnuv-core.so") != std::string::npos) {
            core.push_back(*object);
            object = linked.erase(object);
        } else {
            ++object;
        }
    known.insert(kPamNuv);
    std::vector<std::string> modules;
    for (const char* dir : {"", "/plugins", "/config-modules"})
        for (const std::string& file : FilesIn(std::string(kModuleDir) + dir))
            modules.push_back(file);
    known.insert(modules.begin(), modules.end());
    known.insert(NUV_KADM5CLNT_LIBRARY);
    std::vector<std::string> moduleLinked;
    for (const std::string& module : modules) {
        const std::vector<std::string> more = Besides(Linked(module), known);
        moduleLinked.insert(moduleLinked.end(), more.begin(), more.end());
    }
    const std::vector<std::string> kadm5Linked = Besides(Linked(NUV_KADM5CLNT_LIBRARY), known);
    moduleLinked.insert(moduleLinked.end(), kadm5Linked.begin(), kadm5Linked.end());
    // What the login maps while it runs beyond all that and beyond what
    // pam_permit's login maps: the SASL plug-ins, and the modules of the
    // name service and the like that the libraries load themselves.
    std::set<std::string> knownNames;
    for (const std::string& object : known)
        knownNames.insert(BaseName(object));
    const std::vector<std::string> permitMapped = MappedByALogin(permitService);
    for (const std::string& object : permitMapped)
        knownNames.insert(BaseName(object));
    std::vector<std::string> sasl, runtime;
    const std::vector<std::string> mapped = MappedByALogin(service);
    std::printf("Objects a login in a fresh process maps: %zu (pam_permit's login: %zu)\n",
                mapped.size(), permitMapped.size());
    for (const std::string& object : mapped)
        if (object.find("/sasl2/") != std::string::npos)
            sasl.push_back(object);
        else if (knownNames.count(BaseName(object)) == 0)
            runtime.push_back(object);
    const std::vector<std::string> installed = FilesIn("/usr/lib/x86_64-linux-gnu/sasl2");
    std::printf("SASL plug-ins a login in a fresh process maps: %zu of %zu installed (goal: at "
                "most %zu)%s:%s\n",
                sasl.size(), installed.size(), kSaslGoal,
                Verdict(sasl.size() <= kSaslGoal).c_str(), Names(sasl).c_str());
    std::printf("Other objects it maps while it runs, which pam_permit's login does not:%s\n",
                Names(runtime).c_str());
    if (core.size() != 1 || modules.empty())
        throw std::runtime_error("pam_nuv.so links no libnuv-core, or no module is installed");

    std::vector<std::string> steps = {
        "load:linked:" + Paths(linked),
        "load:core:" + core.front(),
        std::string("load:module:") + kPamNuv,
        "load:modulesLinked:" + Paths(moduleLinked),
        std::string("global:kadm5:") + NUV_KADM5CLNT_LIBRARY,
        "load:modules:" + Paths(modules, false),
        "krb5:libkrb5.so.3",
        "gssapi:libgssapi_krb5.so.2",
    };
    if (!sasl.empty())
        steps.push_back("load:sasl:" + Paths(sasl, false));
    if (!runtime.empty())
        steps.push_back("load:runtime:" + Paths(runtime, false));
    // All of it at the start, bound at once as dlopen with RTLD_NOW binds;
    // what the program links comes first in both runs, as a sanitizer's
    // runtime must.
    const std::string first = Paths(own, false);
    const std::string preload = first + ":" + Paths(linked) + ":" + core.front() + ":" + kPamNuv + ":" +
                                Paths(moduleLinked) + ":" + NUV_KADM5CLNT_LIBRARY + ":" +
                                Paths(modules, false) +
                                (sasl.empty() ? "" : ":" + Paths(sasl, false)) +
                                (runtime.empty() ? "" : ":" + Paths(runtime, false));
    const std::vector<std::string> statistics = {"LD_DEBUG=statistics", "LD_BIND_NOW=1",
                                                 "LD_PRELOAD=" + first};
    // Its debug lines also announce each initialiser as it is called.
    const std::vector<std::string> preloaded = {"LD_DEBUG=statistics,files", "LD_BIND_NOW=1",
                                                "LD_PRELOAD=" + preload};

    std::map<std::string, std::vector<double>> times;
    const auto add = [&](const std::string& name, double seconds) { times[name].push_back(seconds); };
    for (int i = 0; i < kFirstLogins; ++i) {
        const FreshRun split = RunFresh(service, steps);
        double named = split.toMain;
        for (const auto& step : split.steps) {
            add(step.first, step.second);
            named += step.second;
        }
        add("main", split.toMain);
        add("end", split.seconds - named);
        add("whole", split.seconds);
        const FreshRun alone = RunFresh(service, {"--none"}, statistics);
        const FreshRun all = RunFresh(service, {"--none"}, preloaded);
        const double rate = CyclesPerSecond();
        const auto loader = [&](const std::string& key) {
            return (Statistic(all.err, key) - Statistic(alone.err, key)) / rate;
        };
        const double loaderTime = loader("total startup time in dynamic loader");
        add("loader", loaderTime);
        add("mapping", loader("time needed to load objects"));
        add("relocation", loader("time needed for relocation"));
        add("relocations", Statistic(all.err, "number of relocations") -
                               Statistic(alone.err, "number of relocations"));
        // A run whose lines came in bursts (this process waited for a
        // CPU) cannot tell the initialisers apart.
        if (all.announcingReads * 2 < all.announcements)
            continue;
        double initialisers = 0;
        for (const auto& library : all.initialisers) {
            initialisers += library.second;
            if (alone.initialisers.count(library.first) == 0)
                add("init " + library.first, library.second);
        }
        for (const auto& library : alone.initialisers)
            initialisers -= library.second;
        add("initialisers", initialisers);
    }
    const auto ms = [&](const std::string& name) { return Median(times[name]) * 1e3; };
    std::printf("The first login in a fresh process taken apart (ms, medians of %d runs; each "
                "step loads and sets up what no earlier step did):\n",
                kFirstLogins);
    std::printf("  start of the program to its main             %8.2f\n", ms("main"));
    std::printf("  what pam_nuv.so links (%2zu objects)           %8.2f\n", linked.size(),
                ms("linked"));
    std::printf("  libnuv-core                                  %8.2f\n", ms("core"));
    std::printf("  pam_nuv.so                                   %8.2f\n", ms("module"));
    std::printf("  what the modules link (%2zu objects)           %8.2f\n", moduleLinked.size(),
                ms("modulesLinked"));
    std::printf("  the kadm5 library                            %8.2f\n", ms("kadm5"));
    std::printf("  the modules (%2zu)                             %8.2f\n", modules.size(),
                ms("modules"));
    std::printf("  the first Kerberos context                   %8.2f\n", ms("krb5"));
    std::printf("  GSSAPI's first look at its mechanisms        %8.2f\n", ms("gssapi"));
    if (!sasl.empty())
        std::printf("  SASL's mechanism plug-ins it maps (%2zu)       %8.2f\n", sasl.size(),
                    ms("sasl"));
    if (!runtime.empty())
        std::printf("  the other objects it maps while it runs (%2zu) %8.2f\n", runtime.size(),
                    ms("runtime"));
    std::printf("  pam_start (the services read)                %8.2f\n", ms("pam_start"));
    std::printf("  account: core, settings, SSSD, login, lookups %7.2f\n", ms("pam_acct_mgmt"));
    std::printf("  open session                                 %8.2f\n", ms("pam_open_session"));
    std::printf("  close session                                %8.2f\n", ms("pam_close_session"));
    std::printf("  pam_end                                      %8.2f\n", ms("pam_end"));
    std::printf("  the program's end (at logout; not in the figures) %5.2f\n", ms("end"));
    std::printf("  the whole run taken apart                    %8.2f (the login alone: %.2f)\n",
                ms("whole"), fresh * 1e3);
    std::printf("Everything above loaded at the program's start instead (LD_PRELOAD, "
                "LD_BIND_NOW, LD_DEBUG), against the program alone:\n");
    std::printf("  the dynamic loader's own time                %8.2f (mapping %.2f, "
                "relocation %.2f: %.0f relocations)\n",
                ms("loader"), ms("mapping"), ms("relocation"), Median(times["relocations"]));
    // The largest initialisers by name.
    std::vector<std::pair<double, std::string>> largest;
    for (const auto& entry : times)
        if (entry.first.compare(0, 5, "init ") == 0)
            largest.emplace_back(Median(entry.second), entry.first.substr(entry.first.rfind('/') + 1));
    std::sort(largest.rbegin(), largest.rend());
    std::string names;
    for (size_t i = 0; i < largest.size() && i < 4; ++i)
        names += (i == 0 ? "" : ", ") + largest[i].second + " " + Format("%.2f", largest[i].first * 1e3);
    if (times["initialisers"].empty())
        std::printf("  the libraries' initialisers: not told apart (the loader's lines came in "
                    "bursts)\n");
    else
        std::printf("  the libraries' initialisers                  %8.2f (the largest: %s; "
                    "%zu runs told them apart)\n",
                    ms("initialisers"), names.c_str(), times["initialisers"].size());
}

// What `login` asks of the directory and the KDC, printed under `what`:
// every search with the time slapd took to answer it, the bind's round
// trips and the Kerberos requests.
void Requests(const DirectoryLab& lab, const char* what, const std::function<void()>& login)
{
    FreshCache();
    const DirectoryLab::LogMark mark = lab.Mark();
    login();
    std::printf("%s:\n", what);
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

int main(int, char**)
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
        // Not empty, as a user's home is, so the session's close keeps it.
        WriteFile(std::string("/home/") + kUser + "/.profile", "");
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
        g_cache = FileCache(lab.Kinit(kUser, "bench-pw"), "/tmp/krb5cc_" + std::to_string(kUid));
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

        g_tgtOnly = ReadFile(g_cache.substr(g_cache.find(':') + 1));
        // The floor's SASL library finds the one plug-in of its bind.
        std::filesystem::remove_all(kFloorSaslDir);
        std::filesystem::create_directories(kFloorSaslDir);
        std::filesystem::create_symlink(kGssapiPlugin, std::string(kFloorSaslDir) + "/" +
                                                           BaseName(kGssapiPlugin));

        // Blocks of each kind of login in turn, so that a change of load
        // on the machine reaches all of them alike. The last kind is the
        // floor: pam_permit's login with the raw work of a login, in a
        // fresh process.
        std::vector<std::string> raw = {DirectoryLab::kServer, "/etc/nuv/nuv.session",
                                        "host=ws1.lab.test",
                                        std::string("domain=") + (DirectoryLab::kDomain + 1),
                                        std::string("realm=") + DirectoryLab::kRealm,
                                        std::string("kadm5=") + NUV_KADM5CLNT_LIBRARY};
        for (const char* file : kSettingsFiles)
            raw.push_back(std::string("read=") + file);
        for (const char* search : kSearches)
            raw.push_back(std::string("search=") + search);
        const std::string floorSasl = std::string("SASL_PATH=") + kFloorSaslDir;
        struct Kind {
            const char* service;
            const char* program; // a fresh one's; null: a login in this process
            std::vector<std::string> args;
            std::vector<std::string> env;
            std::vector<double> seconds; // a fresh one's up to the end of pam_end
            std::vector<double> exits;   // a fresh one's exit after pam_end
            std::map<std::string, std::vector<double>> steps; // a fresh one's, by name
        };
        Kind kinds[] = {
            {"nuv-bench", nullptr, {}, {}, {}, {}, {}},
            {"permit-bench", nullptr, {}, {}, {}, {}, {}},
            {"nuv-bench", NUV_PAM_FRESH_LOGIN, {}, {}, {}, {}, {}},
            {"permit-bench", NUV_PAM_FRESH_LOGIN, {}, {}, {}, {}, {}},
            {"permit-bench", NUV_PAM_RAW_LOGIN, raw, {floorSasl}, {}, {}, {}}};
        // In a block the logins in this process come kind by kind, those
        // in fresh processes one of each kind in turn, so that a login and
        // its floor run side by side.
        for (int block = 0; block < kBlocks; ++block) {
            for (Kind& kind : kinds)
                for (int i = 0; kind.program == nullptr && i < kWarmLogins; ++i) {
                    FreshCache();
                    int result = PAM_SUCCESS;
                    kind.seconds.push_back(Seconds([&] { result = OneLogin(kind.service); }));
                    if (result != PAM_SUCCESS)
                        throw std::runtime_error(std::string("a login was refused: ") +
                                                 pam_strerror(nullptr, result));
                }
            for (int i = 0; i < kFreshLogins; ++i)
                for (Kind& kind : kinds) {
                    if (kind.program == nullptr)
                        continue;
                    const FreshRun run = RunFresh(kind.service, kind.args, kind.env, kind.program);
                    kind.seconds.push_back(run.login);
                    kind.exits.push_back(run.seconds - run.login);
                    kind.steps["main"].push_back(run.toMain);
                    for (const auto& step : run.steps)
                        kind.steps[step.first].push_back(step.second);
                }
        }
        sink.Drain();
        const double ours = Median(kinds[0].seconds);
        const double permit = Median(kinds[1].seconds);
        const double fresh = Median(kinds[2].seconds);
        const double freshPermit = Median(kinds[3].seconds);
        const double floor = Median(kinds[4].seconds);
        const auto step = [&](const char* name) { return Median(kinds[4].steps[name]) * 1e3; };
        std::printf("\nOne login (account, open and close session) of a domain user, %d users "
                    "and %d hosts in the directory (indexed: %s), medians of %d alternating "
                    "blocks:\n",
                    kEntries + 1, kEntries + 1, kIndexes, kBlocks);
        std::printf("  pam_nuv in this process (loaded by earlier logins)   %8.2f ms (goal: at "
                    "most 20 ms)%s\n",
                    ours * 1e3, AtMost(ours, 0.020).c_str());
        std::printf("  pam_permit in this process                           %8.2f ms\n",
                    permit * 1e3);
        std::printf("  pam_nuv in a fresh process that links only libpam    %8.2f ms (up to the "
                    "end of pam_end)\n",
                    fresh * 1e3);
        std::printf("  pam_permit in a fresh process                        %8.2f ms (the same)\n",
                    freshPermit * 1e3);
        std::printf("  the fresh processes' exit after pam_end (at logout)  %8.2f ms pam_nuv, "
                    "%.2f ms pam_permit\n",
                    Median(kinds[2].exits) * 1e3, Median(kinds[3].exits) * 1e3);
        std::printf("Ratio pam_nuv / pam_permit: %.1f in this process, %.1f in a fresh one\n",
                    ours / permit, fresh / freshPermit);
        std::printf("Ratio pam_nuv in a fresh process / in this process: %.2f\n", fresh / ours);
        std::printf("Fixed floor of the login in a fresh process: %.2f ms: pam_permit's login in a "
                    "fresh process that links libpam, libkrb5, libldap and libdbus-1 (%zu objects "
                    "with what they link), with a login's raw work in it (ms): the start to "
                    "its main %.2f, PAM calls %.2f, the user in the password file and the name "
                    "service and %zu settings files %.2f, the kadm5 library loaded %.2f, four "
                    "D-Bus calls and the user's groups %.2f, the names resolved %.2f, the "
                    "administration ticket into a memory copy of the cache %.2f, one SASL GSSAPI "
                    "bind %.2f, %zu directory searches %.2f, the session script spawned, read and "
                    "awaited %.2f, the home's removal tried %.2f\n",
                    floor * 1e3, Linked(NUV_PAM_RAW_LOGIN).size(), step("main"),
                    step("pam_start") + step("pam_acct_mgmt") + step("pam_open_session") +
                        step("pam_close_session") + step("pam_end"),
                    std::size(kSettingsFiles), step("files"), step("kadm5"), step("dbus"),
                    step("names"), step("kdc"), step("bind"), std::size(kSearches),
                    step("searches"), step("script"), step("home"));
        // Login by login against the floor's run beside it, so that a
        // change of load reaches both alike.
        const double ratio = MedianRatio(kinds[2].seconds, kinds[4].seconds);
        std::printf("Login in a fresh process %.2f ms (goal: at most 25 ms)%s, its floor %.2f ms, "
                    "ratio (goal: at most 1.1; the median of the logins' ratios to the floor's "
                    "run beside them): %.2f%s\n",
                    fresh * 1e3, AtMost(fresh, 0.025).c_str(), floor * 1e3, ratio,
                    OverFloor(ratio, 1.1).c_str());
        FirstLogin("nuv-bench", "permit-bench", fresh);
        Breakdown("permit-bench");
        Requests(lab, "One login's requests", [] {
            if (OneLogin("nuv-bench") != PAM_SUCCESS)
                throw std::runtime_error("a login was refused");
        });
        // The floor's, which show its raw work to be what a login must ask.
        std::set<std::string> floorPlugins;
        Requests(lab, "The floor's requests", [&] {
            floorPlugins = SaslPluginsMapped(
                RunFresh("permit-bench", raw, {floorSasl, "LD_DEBUG=files"}, NUV_PAM_RAW_LOGIN).err);
        });
        std::printf("  SASL plug-ins it maps:%s\n",
                    Names(std::vector<std::string>(floorPlugins.begin(), floorPlugins.end()))
                        .c_str());
        sink.Drain();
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
