// The client commands that enrol a member host and switch its client on and
// off, run as nuv-client on a member linked to the lab's host, which is the
// domain's server: the host's entry and keys against the real directory and
// KDC, the services through a recording systemctl, the configurators and a
// recording pam-auth-update. The member has its own "/etc" (an overlay of
// the lab's, so the configurators write their files there), "/etc/nuv",
// "/var/lib/nuv" and module directory.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ClientHost.h"
#include "LabCore.h"
#include "INUVKadm5Connection.h"
#include "NCHostKeys.h"
#include "TestPty.h"

using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

namespace fs = std::filesystem;

} // namespace

// ---------------------------------------------------------------------------
// Enrolment and keys

TEST_F(ClientHostTest, AnUnknownHostIsEnrolledWithBothKeys)
{
    // ForcedStart gives --force, the administrator and a pass file, so the member is enrolled
    // without a prompt; SetUp has already removed any entry, principals and keytabs.
    const ProgramResult result = OnClient(ForcedStart());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(HostEntry(), HasSubstr(std::string("description: ") + kDescription));
    EXPECT_TRUE(InComputers());
    ExpectKeysAsTheKdcHas();
    // The daemon keytab must belong to the nuvd account with mode 0600; masking with 07777 drops
    // the file-type bits that st_mode also carries, so 0100600 compares as 0600.
    struct stat st {};
    ASSERT_EQ(stat(s_client->Path(kServerKeytab).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, DaemonHost::kNuvdUid);
    EXPECT_EQ(st.st_gid, DaemonHost::kNuvdGid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ClientSetting("CLIENT_ON"), "1");
    EXPECT_TRUE(StatusFileExists());
    // The order is checked: sssd is stopped and started before nuvd is enabled and restarted.
    EXPECT_THAT(systemctl->Calls(),
                ElementsAre(Call("stop", "sssd"), Call("start", "sssd"), Call("enable", "nuvd"),
                            Call("restart", "nuvd")));
    // The pam-auth-update recorder lives for the whole suite, so SetUp notes its count; this start
    // must add exactly one call, removing krb5.
    const Calls pam = s_pamAuthUpdate->Calls();
    ASSERT_EQ(pam.size(), pamCallsBefore + 1);
    EXPECT_THAT(pam.back(), ElementsAre("--remove", "krb5"));
}

TEST_F(ClientHostTest, WithoutDomainComputersTheHostIsAddedAlone)
{
    // The group's entry is kept as search text so AtScopeExit can add it back even when an
    // assertion ends the test early.
    const std::string group = lab->Search(kComputersDn, "(objectClass=*)", "base");
    lab->Modify("dn: " + kComputersDn + "\nchangetype: delete\n");
    const AtScopeExit back([&] { lab->Modify(group); });
    const ProgramResult result = OnClient(ForcedStart());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(HostEntry(), HasSubstr("cn: client.lab.test"));
}

// nuv-client as it ships links no SASL library, which then comes with the
// LDAP module: its first connection sets SASL up with the GSSAPI plug-in
// alone, says so at Notice, and the start's binds as the administrator
// work with it. (The build of nuv-client the other tests run links the
// modules' libraries for the leak checker, and takes the path of a
// program with SASL of its own.)
TEST_F(ClientHostTest, AsShippedTheStartBindsWithTheGssapiPluginAlone)
{
    // The log option is added here by hand because RunClient is called directly, not through
    // OnClient, which appends it.
    std::vector<std::string> args = ForcedStart();
    args.push_back("--log-file=/var/log/nuv/client.log");
    // What the modules' libraries keep once the core has closed the module
    // looks lost at the program's exit: leaks are the other tests' to find.
    const ProgramResult started = s_client->ProgramOn([&] {
        // LD_DEBUG=files makes the dynamic loader print each library it opens to standard error;
        // SaslPluginsMapped reads those lines to find the SASL plug-ins mapped.
        return RunClient(args, "", {"LD_DEBUG=files", "ASAN_OPTIONS=detect_leaks=0"},
                         NUV_CLIENT_AS_SHIPPED);
    });
    // The end of its standard error, past the loader's lines.
    EXPECT_EQ(started.exitCode, 0)
        << started.err.substr(started.err.size() - std::min<size_t>(started.err.size(), 4000));
    // Exactly one plug-in may be mapped; any other would show as a second element and fail
    // ElementsAre.
    EXPECT_THAT(SaslPluginsMapped(started.err), ElementsAre("libgssapiv2"));
    EXPECT_THAT(ReadFile(s_client->Path("/var/log/nuv/client.log")),
                HasSubstr("SASL client side set up with the GSSAPI plug-in only"));
    EXPECT_THAT(HostEntry(), HasSubstr("cn: client.lab.test"));
}

TEST_F(ClientHostTest, KeysAndEntryInPlaceNeedNoLogin)
{
    Enrol();
    // Key versions before the second start; equal values afterwards prove that no key was renewed.
    const int host = KdcKvno(kHostPrincipal);
    const int daemon = KdcKvno(kDaemonPrincipal);
    // Forced and without a password: a login would fail.
    const ProgramResult result = OnClient({"start", "--force"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The absence of a "Logging in" line shows that the start skipped the login altogether, not
    // that it merely succeeded.
    EXPECT_THAT(result.err, Not(HasSubstr("Logging in")));
    EXPECT_EQ(KdcKvno(kHostPrincipal), host);
    EXPECT_EQ(KdcKvno(kDaemonPrincipal), daemon);
    ExpectKeysAsTheKdcHas();
}

TEST_F(ClientHostTest, UpdateKeytabRenewsBothKeys)
{
    Enrol();
    const int host = KdcKvno(kHostPrincipal);
    const int daemon = KdcKvno(kDaemonPrincipal);
    std::vector<std::string> args = ForcedStart();
    // --update-keytab asks for new keys: both KDC key versions must grow, and the keytabs must
    // follow them.
    args.push_back("--update-keytab");
    const ProgramResult result = OnClient(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_GT(KdcKvno(kHostPrincipal), host);
    EXPECT_GT(KdcKvno(kDaemonPrincipal), daemon);
    ExpectKeysAsTheKdcHas();
}

TEST_F(ClientHostTest, ADescriptionChangeWritesNoKey)
{
    Enrol();
    const int host = KdcKvno(kHostPrincipal);
    const int daemon = KdcKvno(kDaemonPrincipal);
    // CLIENT_ON stays 1 as after Enrol and only the description differs; the start writes it to
    // the host entry without touching either key.
    WriteClientSettings({{"CLIENT_ON", "1"}, {"DESCRIPTION", "moved to the cellar"}});
    const ProgramResult result = OnClient(ForcedStart());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(HostEntry(), HasSubstr("description: moved to the cellar"));
    EXPECT_EQ(KdcKvno(kHostPrincipal), host);
    EXPECT_EQ(KdcKvno(kDaemonPrincipal), daemon);
}

TEST_F(ClientHostTest, ADescriptionChangeIsWrittenWithNewKeysToo)
{
    Enrol();
    const int host = KdcKvno(kHostPrincipal);
    // The same change with --update-keytab: the entry gets the new description and the host key
    // still grows, so neither step skips the other.
    WriteClientSettings({{"CLIENT_ON", "1"}, {"DESCRIPTION", "moved to the attic"}});
    std::vector<std::string> args = ForcedStart();
    args.push_back("--update-keytab");
    const ProgramResult result = OnClient(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(HostEntry(), HasSubstr("description: moved to the attic"));
    EXPECT_GT(KdcKvno(kHostPrincipal), host);
}

TEST_F(ClientHostTest, AMissingDaemonKeytabIsMade)
{
    Enrol();
    // Only the daemon keytab is removed; the start writes it again, and ExpectKeysAsTheKdcHas
    // compares both keytabs with the KDC.
    OnClientShell("rm " + kServerKeytab);
    const ProgramResult result = OnClient(ForcedStart());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    ExpectKeysAsTheKdcHas();
}

// Without the administrator's password the user to log in is asked for.
TEST_F(ClientHostTest, TheUserAskedForLogsIn)
{
    // In each case the input answers "yes" to the question and then gives a user name; the pass
    // file lacks the administrator, so the named user's password comes from it.
    const struct {
        const char* what;
        std::string answer;
        int exitCode;
        std::string error; // "" for an enrolled host
    } cases[] = {
        {"host adder", kAdder, 0, ""},
        {"no capability", DirectoryLab::kUser, 101, kNoCapability},
        {"unknown id", "1234", 101, "Object user with ID 1234 not found."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an unenrolled member with default settings, since the first case
        // enrols it and the later ones expect no entry.
        ForgetClient();
        WriteClientSettings({});
        // The first input line answers "Proceed?", and the second is the name typed at "User: ".
        const ProgramResult result = OnClient({"start", PassFile(false)}, "yes\n" + c.answer + "\n");
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_THAT(result.out, HasSubstr("press Enter to log in as NUV administrator.\nUser: "));
        if (c.error.empty()) {
            EXPECT_THAT(result.err, HasSubstr("Logging in as user 'hadder'..."));
            EXPECT_THAT(HostEntry(), HasSubstr("cn: client.lab.test"));
            EXPECT_TRUE(InComputers());
            ExpectKeysAsTheKdcHas();
        } else {
            EXPECT_THAT(result.err, HasSubstr(c.error));
            // A refused login must leave everything untouched: no host entry, no host principal
            // (KdcKvno gives -1) and CLIENT_ON still 0.
            EXPECT_EQ(HostEntry(), "");
            EXPECT_EQ(KdcKvno(kHostPrincipal), -1);
            EXPECT_EQ(ClientSetting("CLIENT_ON"), "0");
        }
    }
}

// Enter at the question logs the administrator in, whose password is asked
// for at the terminal.
TEST_F(ClientHostTest, EnterAtTheQuestionLogsTheAdministratorIn)
{
    const std::string passFile = PassFile(false);
    // The client runs on a pseudo-terminal so that the password can be typed at a terminal; the
    // lambda turns the child's exit code into text for Finish.
    PtySession pty([&] {
        return std::to_string(ExitCode(s_client->Run([&] {
            // execv needs non-const char*, so the arguments are copied into local strings whose
            // data() gives writable pointers; 127 is returned only when execv itself fails.
            std::string program = NUV_CLIENT_PROGRAM;
            std::string start = "start";
            std::string log = "--log-file=/var/log/nuv/client.log";
            std::string pass = passFile;
            char* argv[] = {program.data(), start.data(), pass.data(), log.data(), nullptr};
            execv(argv[0], argv);
            return 127;
        })));
    });
    ASSERT_TRUE(pty.started());
    ASSERT_TRUE(pty.WaitForOutput("Proceed?"));
    pty.Type("yes\n");
    ASSERT_TRUE(pty.WaitForOutput("User: "));
    pty.Type("\n");
    ASSERT_TRUE(pty.Answer("Enter NUV administrator password", 1,
                           std::string(DirectoryLab::kAdminPassword) + "\n"));
    EXPECT_EQ(pty.Finish(), "0|echo") << pty.output();
    EXPECT_THAT(HostEntry(), HasSubstr("cn: client.lab.test"));
    ExpectKeysAsTheKdcHas();
}

// "--admin" may name its user with the default realm written out: the
// host's login takes the administrator so named for the administrator, and
// finds a user so named under the name without it.
TEST_F(ClientHostTest, ANameWithItsRealmIsTheSameUser)
{
    const std::string realm = std::string("@") + DirectoryLab::kRealm;
    const struct {
        std::string name;
        std::string password;
        std::string logsInAs;
    } cases[] = {
        {DirectoryLab::kAdmin, DirectoryLab::kAdminPassword, DirectoryLab::kAdmin},
        {DirectoryLab::kAdmin + realm, DirectoryLab::kAdminPassword, DirectoryLab::kAdmin},
        {kAdder + realm, kAdderPassword, kAdder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh core with the LDAP and kadmin modules, so no login carries over
        // from one case to the next.
        auto core = StartLabCore(*lab, labLdap | labKadmin);
        core->SetSecret(c.name, c.password);
        // The administrator is logged in under the name as given. LoginHostAdmin, on a connection
        // with no authentication of its own, must then reach kadmin as logsInAs; for example,
        // kAdder with the realm appended comes out as kAdder.
        core->LoginAdmin(c.name, NUV::NUVAuthAdminPassword, true);
        const auto conn =
            std::make_shared<NUV::CNUVConnection>(*core, NUV::NUVAuthNone, NUV::kHostAdminFlags);
        // ErrorOf returns the text of any error the call raises, so "" means the login went
        // through.
        EXPECT_EQ(ErrorOf([&] { NUV::LoginHostAdmin(*core, conn); }), "");
        ASSERT_NE(conn->kadm5(), nullptr);
        EXPECT_EQ(conn->kadm5()->GetUserId(), c.logsInAs);
    }
}

TEST_F(ClientHostTest, NoLoginNoServer)
{
    // The start is forced but has no pass file, so admin/admin has no password and it fails with
    // 101 before any entry is written.
    const ProgramResult forced = OnClient({"start", "--force"});
    EXPECT_EQ(forced.exitCode, 101) << forced.err;
    EXPECT_THAT(forced.err, HasSubstr("No password for user 'admin/admin' was found in password "
                                      "file or no --pass-file option was specified."));
    EXPECT_EQ(HostEntry(), "");

    // With slapd stopped the start cannot reach LDAP; slapd is started again right after the log
    // is read, and TearDown starts it as well if an assertion ended the test first.
    lab->Stop(DirectoryLab::Daemon::Slapd);
    const ProgramResult down = OnClient(ForcedStart());
    // By the program's clock: its 10 s of tries, and room for its own work.
    const double seconds = LoggedRunSeconds(ReadFile(s_client->Path("/var/log/nuv/client.log")));
    lab->Start(DirectoryLab::Daemon::Slapd);
    EXPECT_EQ(down.exitCode, 101) << down.err;
    EXPECT_THAT(down.err, HasSubstr("No connect to LDAP server or NUV database not initialized."));
    // At least 9.5 s, for the 10 s of retries with some slack; the upper bound allows 10 s plus
    // Scaled(10.0).
    EXPECT_GE(seconds, 9.5);
    EXPECT_LT(seconds, 10 + Scaled(10.0));
    EXPECT_EQ(KdcKvno(kHostPrincipal), -1);
}

TEST_F(ClientHostTest, ALinkAtTheDaemonKeytabIsRefused)
{
    Enrol();
    const std::string target = "/var/lib/nuv/precious";
    // The daemon keytab becomes a symlink to a file holding "secret"; writing keys must refuse it
    // and leave both the link and its target as they were.
    OnClientShell("rm " + kServerKeytab + " && echo secret > " + target + " && ln -s " + target +
                  " " + kServerKeytab);
    std::vector<std::string> args = ForcedStart();
    args.push_back("--update-keytab");
    const ProgramResult result = OnClient(args);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_THAT(result.err,
                HasSubstr("Keytab file '/var/lib/nuv/nuvd.keytab' is not a regular file."));
    // The target keeps its content and root owner, and lstat still sees a symlink, so nothing was
    // written through the link or put in its place.
    EXPECT_EQ(ReadFile(s_client->Path(target)), "secret\n");
    struct stat st {};
    ASSERT_EQ(stat(s_client->Path(target).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(lstat(s_client->Path(kServerKeytab).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

namespace {

// Runs `args` as nuv-client under trace and kills it at the first rename it
// makes while a copy of the daemon keytab lies beside it: the copy is then
// written and not yet in place, whatever the machine's pace. (Watching the
// directory from outside missed a copy that lived for less than a poll.)
// True when it was killed there; false when it ended without one.
bool KillAtTheKeytabsRename(const TestHost& client, const std::vector<std::string>& args,
                            const std::string& keytabDir)
{
    // The helper blocks on this pipe until the test has attached, so the client makes no syscall
    // untraced; O_CLOEXEC keeps the pipe out of the client after exec.
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t run = client.StartHelper([&](int ready) {
        // If the test closes its write end without writing, read sees end of file and the helper
        // exits with 98 instead of running the client.
        close(go[1]);
        close(ready);
        char byte = 0;
        // Traced from its exec on: the test attaches while it waits here.
        if (read(go[0], &byte, 1) != 1)
            _exit(98);
        std::vector<char*> argv;
        std::vector<std::string> all{NUV_CLIENT_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        // argv points into all, which stays alive until execv replaces the process.
        for (std::string& arg : all)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    });
    close(go[0]);
    // TRACESYSGOOD marks syscall stops as SIGTRAP|0x80 to set them apart from real SIGTRAPs,
    // TRACEEXEC turns the exec into an event stop, and EXITKILL kills the client if the tracer
    // dies.
    const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    // PTRACE_SEIZE attaches without stopping the helper; it reaches its read and execs under trace
    // only after the byte arrives.
    const bool seized = ptrace(PTRACE_SEIZE, run, nullptr, options) == 0;
    const bool started = seized && write(go[1], "g", 1) == 1;
    close(go[1]);
    if (!started) {
        // When the attach or the write fails, the helper is killed before the error is thrown.
        StopHelper(run, SIGKILL);
        throw std::runtime_error("could not trace nuv-client");
    }
    // A file name that begins with ".nuvd.keytab." (rfind at 0 is a prefix test) is the copy. The
    // error_code overload makes an unreadable directory count as holding no copy.
    const auto copyLies = [&] {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(keytabDir, ignored))
            if (entry.path().filename().string().rfind(".nuvd.keytab.", 0) == 0)
                return true;
        return false;
    };
    // SYS_rename exists only on some architectures, so it is tested only where it is defined;
    // renameat and renameat2 cover the rest.
    const auto isRename = [](unsigned long long nr) {
#ifdef SYS_rename
        if (nr == SYS_rename)
            return true;
#endif
        return nr == SYS_renameat || nr == SYS_renameat2;
    };
    // The first stop is the exec event; after it, PTRACE_SYSCALL stops the client at each syscall
    // entry and exit.
    for (;;) {
        int status = 0;
        // EINTR only restarts the wait. Any other result that is not a stop of the client, such as
        // its exit, ends the loop.
        const pid_t stopped = waitpid(run, &status, 0);
        if (stopped < 0 && errno == EINTR)
            continue;
        if (stopped != run || !WIFSTOPPED(status))
            return false; // ended without a rename of the copy
        int inject = 0;
        // At a syscall stop, the client is killed only at the entry of a rename while a copy lies
        // in the directory, so the copy is written but not yet moved. PTRACE_GET_SYSCALL_INFO
        // returns the number of bytes it filled, hence the > 0 test.
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, run, sizeof info, &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY && isRename(info.entry.nr) && copyLies()) {
                StopHelper(run, SIGKILL);
                return true;
            }
        } else if (status >> 16 == 0) {
            inject = WSTOPSIG(status); // a signal for the program: it gets it
        }
        // Resumes until the next syscall entry or exit and delivers inject, where 0 means no
        // signal.
        ptrace(PTRACE_SYSCALL, run, nullptr, inject);
    }
}

} // namespace

// The daemon's keytab is killed while its copy is written: klist reads the
// old keys, never a broken keytab.
TEST_F(ClientHostTest, AKillDuringTheKeyWriteLeavesAWholeKeytab)
{
    Enrol();
    // These are the key versions klist reads before the run; the same non-empty string afterwards
    // means the old keytab is still whole and readable.
    const std::string before = KeytabKvnos(kServerKeytab, kDaemonPrincipal);
    std::vector<std::string> args = ForcedStart();
    args.push_back("--update-keytab");
    args.push_back("--log-file=/var/log/nuv/client.log");
    // Path gives the test's view of the member's /var/lib/nuv, where the copy appears next to the
    // keytab.
    EXPECT_TRUE(KillAtTheKeytabsRename(*s_client, args, s_client->Path("/var/lib/nuv")))
        << "no copy of the daemon keytab was seen";
    const std::string after = KeytabKvnos(kServerKeytab, kDaemonPrincipal);
    EXPECT_EQ(after, before);
    // Without this, two empty strings, meaning a keytab klist cannot read, would also pass.
    EXPECT_NE(before, "");
}

TEST_F(ClientHostTest, OnTheServerOnlyTheHostKeyIsRenewed)
{
    // The lab's host is the domain's server; its client files stay as the
    // lab has them.
    std::map<std::string, std::string> kept;
    // This test runs the client on the lab's host itself, so these files are saved in order to be
    // written back after the start's configurators.
    for (const char* file : {"/etc/krb5.conf", "/etc/ldap/ldap.conf"})
        kept[file] = ReadFile(file);
    const std::string keytab = dir / "krb5.keytab";
    // The common keytab and the configuration directory go into the test's temporary directory, so
    // the host's own keytab is not rewritten.
    lab->WriteNuvConf({{"USE_RPC", "0"},
                       {"NUV_COMMON_KEYTAB", keytab},
                       {"NUV_CFG_TEMPL_DIR", NUV_TEMPLATE_DIR},
                       {"NUV_CFG_DIR", dir / "templates"}});
    InstallClientModules();
    // Cleanup writes back the saved files and removes the backups with either suffix, the status
    // file, and the test's nuv.conf, which it replaces with the lab's default one.
    const AtScopeExit back([&] {
        for (const auto& [file, content] : kept)
            WriteFile(file, content);
        for (const char* file : {"/etc/krb5.conf", "/etc/ldap/ldap.conf", "/etc/login.defs",
                                 "/etc/adduser.conf"})
            for (const char* suffix : {".before_nuv", ".no_file_before_nuv"})
                fs::remove(std::string(file) + suffix);
        fs::remove("/var/lib/nuv/nuv-client.status");
        lab->WriteNuvConf();
    });
    const std::string server = std::string("host/") + DirectoryLab::kServer + "@LAB.TEST";
    const std::string daemon = std::string(DirectoryLab::kDaemonService) + "@LAB.TEST";
    const int hostBefore = KdcKvno(server);
    const int daemonBefore = KdcKvno(daemon);
    std::vector<std::string> args = ForcedStart();
    args.push_back("--update-keytab");
    args.push_back("--log-file=" + (dir / "client.log"));
    // RunClient is called directly rather than OnClient, because the client runs on the server
    // host itself, not on the member.
    const ProgramResult result = RunClient(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_GT(KdcKvno(server), hostBefore);
    // On the server only the host principal gets a new key; the daemon principal's key version
    // must stay the same.
    EXPECT_EQ(KdcKvno(daemon), daemonBefore);
    // klist -k lists the temporary keytab's entries; the server's host principal must be among
    // them.
    const ProgramResult keys = RunProgram({"klist", "-k", keytab});
    EXPECT_THAT(keys.out, HasSubstr(server));
}

// ---------------------------------------------------------------------------
// update-svc-keytab

TEST_F(ClientHostTest, UpdateSvcKeytabWritesAndRemovesAServicesKeys)
{
    const std::string service = "http/client.lab.test";
    const std::string principal = service + "@LAB.TEST";
    const std::string keytab = "/var/lib/nuv/http.keytab";
    // The service principal is deleted in every case, so the next run finds no leftover from this
    // one.
    const AtScopeExit gone([&] {
        if (KdcKvno(principal) >= 0)
            lab->KadminLocal("delprinc -force " + principal);
    });
    // run appends the administrator, pass file and keytab after each command's own arguments, and
    // OnClient then adds the log option.
    const std::vector<std::string> common = {"--admin=admin/admin", PassFile(), "--ktfile=" + keytab};
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.end(), common.begin(), common.end());
        return OnClient(args);
    };

    const ProgramResult created = run({"update-svc-keytab", service});
    EXPECT_EQ(created.exitCode, 0) << created.err;
    EXPECT_EQ(KeytabKvnos(keytab, principal), std::to_string(KdcKvno(principal)));

    const ProgramResult again = run({"update-svc-keytab", service});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    // A second write must replace the old entries rather than add to them, so the keytab still
    // lists only the KDC's current version.
    EXPECT_EQ(KeytabKvnos(keytab, principal), std::to_string(KdcKvno(principal)))
        << "the old entries replaced";

    const ProgramResult removed = run({"update-svc-keytab", service, "--remove"});
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    // After --remove, klist finds no entry for the principal, so the version string is empty.
    EXPECT_EQ(KeytabKvnos(keytab, principal), "");

    // Nothing to take out: success, and nothing written.
    const std::string bytes = ReadFile(s_client->Path(keytab));
    // Removing a principal the keytab never held must succeed and leave its bytes unchanged.
    const ProgramResult absent = run({"update-svc-keytab", "ftp/client.lab.test", "--remove"});
    EXPECT_EQ(absent.exitCode, 0) << absent.err;
    EXPECT_EQ(ReadFile(s_client->Path(keytab)), bytes);
    // Removing from a keytab file that does not exist must succeed without creating it.
    const ProgramResult noKeytab =
        OnClient({"update-svc-keytab", service, "--remove", "--admin=admin/admin", PassFile(),
                  "--ktfile=/var/lib/nuv/none.keytab"});
    EXPECT_EQ(noKeytab.exitCode, 0) << noKeytab.err;
    EXPECT_FALSE(Exists(s_client->Path("/var/lib/nuv/none.keytab")));
}

// ---------------------------------------------------------------------------
// start, stop, restart

TEST_F(ClientHostTest, StartOnAnEnabledClient)
{
    Enrol();
    // Without --force, a start on an enabled client only warns: it asks no question and makes no
    // service call.
    const ProgramResult warned = OnClient({"start"});
    EXPECT_EQ(warned.exitCode, 0) << warned.err;
    EXPECT_THAT(warned.err, HasSubstr("NUV client is already enabled."));
    EXPECT_THAT(warned.out, Not(HasSubstr("Proceed?")));
    EXPECT_THAT(systemctl->Calls(), IsEmpty());

    // --force runs the full service sequence again, still without a question, since the client is
    // already enabled.
    const ProgramResult forced = OnClient({"start", "--force"});
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_THAT(forced.out, Not(HasSubstr("Proceed?")));
    EXPECT_THAT(systemctl->Calls(),
                ElementsAre(Call("stop", "sssd"), Call("start", "sssd"), Call("enable", "nuvd"),
                            Call("restart", "nuvd")));
}

TEST_F(ClientHostTest, StartDeclinedOrFromTheInstaller)
{
    Enrol();
    // With default settings CLIENT_ON is back to 0, and once the status file is gone the start
    // sees a disabled client and asks first; "no" gives 110 and changes nothing.
    WriteClientSettings({});
    OnClientShell("rm -f " + kStatusFile);
    const ProgramResult declined = OnClient({"start"}, "no\n");
    EXPECT_EQ(declined.exitCode, 110) << declined.err;
    EXPECT_THAT(declined.out, HasSubstr("CAUTION! Services sssd will be restarted."));
    EXPECT_THAT(declined.out, HasSubstr("Proceed?"));
    EXPECT_EQ(ClientSetting("CLIENT_ON"), "0");
    EXPECT_FALSE(StatusFileExists());
    EXPECT_THAT(systemctl->Calls(), IsEmpty());

    // --from-installer starts without the question and enables the client.
    const ProgramResult installer = OnClient({"start", "--from-installer"});
    EXPECT_EQ(installer.exitCode, 0) << installer.err;
    EXPECT_THAT(installer.out, Not(HasSubstr("Proceed?")));
    EXPECT_EQ(ClientSetting("CLIENT_ON"), "1");
    EXPECT_TRUE(StatusFileExists());
}

TEST_F(ClientHostTest, AFailedStartDisablesTheClient)
{
    // The recorder is set to fail for nuvd, so the start fails at enabling nuvd after sssd's stop
    // and start.
    systemctl->Fail("nuvd", 3);
    const ProgramResult result = OnClient(ForcedStart());
    EXPECT_EQ(result.exitCode, 101) << result.err;
    EXPECT_THAT(result.err, HasSubstr("Failed to enable service nuvd."));
    EXPECT_THAT(result.err, HasSubstr("Failed to start NUV client.\nNUV client will be disabled."));
    EXPECT_EQ(ClientSetting("CLIENT_ON"), "0");
    EXPECT_FALSE(StatusFileExists());
    // The forced stop ran after the failed enable.
    const Calls calls = systemctl->Calls();
    // Calls 0 and 1 are sssd's stop and start; call 2 is the failed enable and call 3 the stop
    // that undoes it.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[2], Call("enable", "nuvd"));
    EXPECT_EQ(calls[3], Call("stop", "nuvd"));
}

TEST_F(ClientHostTest, StartWithNfsStartsTheNfsClient)
{
    Enrol();
    // With nfs, the question also warns about NFS, and nfs-client.target is started; Contains
    // checks only that call, not the order.
    WriteClientSettings({{"NETWORK_FS_TYPE", "nfs"}});
    const ProgramResult result = OnClient({"start"}, "yes\n");
    EXPECT_THAT(result.out, HasSubstr("Service nfs-common will be restarted.\nNFS directories will "
                                      "be remounted."));
    EXPECT_THAT(systemctl->Calls(), testing::Contains(Call("start", "nfs-client.target")));
}

TEST_F(ClientHostTest, StopOfADisabledClient)
{
    // A plain stop of a disabled client only says so on standard output, while --force stops and
    // disables nuvd and stops sssd anyway.
    const ProgramResult quiet = OnClient({"stop"});
    EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_THAT(quiet.out, HasSubstr("NUV client is not enabled."));
    EXPECT_THAT(systemctl->Calls(), IsEmpty());

    const ProgramResult forced = OnClient({"stop", "--force"});
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_THAT(systemctl->Calls(),
                ElementsAre(Call("stop", "nuvd"), Call("disable", "nuvd"), Call("stop", "sssd")));
    EXPECT_EQ(ClientSetting("CLIENT_ON"), "0");
}

TEST_F(ClientHostTest, StopOfACifsClientAndOnAServerHost)
{
    Enrol();
    // Started with CIFS homes, whatever the settings say now.
    WriteFile(s_client->Path(kStatusFile),
              ReadFile(s_client->Path(kStatusFile)) + "NETWORK_FS_TYPE=cifs\n");
    // stop takes the file system type from the status file, so the CIFS warning appears although
    // nuv.conf still says local.
    const ProgramResult stopped = OnClient({"stop"}, "yes\n");
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
    EXPECT_THAT(stopped.out, HasSubstr("Also CIFS directories will be UNMOUNTED."));
    EXPECT_THAT(systemctl->Calls(),
                ElementsAre(Call("stop", "nuvd"), Call("disable", "nuvd"), Call("stop", "sssd")));
    EXPECT_EQ(ClientSetting("CLIENT_ON"), "0");
    EXPECT_FALSE(StatusFileExists());

    Enrol();
    // Once the server counts as installed, a plain stop is refused with 112 and the client stays
    // enabled.
    s_client->SetServerInstalled(true);
    const ProgramResult refused = OnClient({"stop"}, "yes\n");
    EXPECT_EQ(refused.exitCode, 112) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("You are trying to execute 'nuv-client stop' command on "
                                       "machine with nuv-server installed."));
    EXPECT_EQ(ClientSetting("CLIENT_ON"), "1");

    // --from-installer gets past that refusal but stops only sssd, while still setting CLIENT_ON
    // to 0.
    const ProgramResult installer = OnClient({"stop", "--from-installer"}, "yes\n");
    EXPECT_EQ(installer.exitCode, 0) << installer.err;
    EXPECT_THAT(systemctl->Calls(), ElementsAre(Call("stop", "sssd")));
    EXPECT_EQ(ClientSetting("CLIENT_ON"), "0");
}

TEST_F(ClientHostTest, Restart)
{
    Enrol();
    WriteClientSettings({});
    OnClientShell("rm -f " + kStatusFile);
    // After the status file is removed and CLIENT_ON is reset, restart has nothing to stop and
    // runs only the start's sequence.
    const ProgramResult onlyStart = OnClient({"restart", "--force", "--admin=admin/admin", PassFile()});
    EXPECT_EQ(onlyStart.exitCode, 0) << onlyStart.err;
    EXPECT_THAT(systemctl->Calls(),
                ElementsAre(Call("stop", "sssd"), Call("start", "sssd"), Call("enable", "nuvd"),
                            Call("restart", "nuvd")));

    FreshSystemctl();
    // The client is enabled again after the forced restart, so a declined restart exits with 110,
    // makes no service call and leaves CLIENT_ON at 1.
    const ProgramResult declined = OnClient({"restart"}, "no\n");
    EXPECT_EQ(declined.exitCode, 110) << declined.err;
    EXPECT_THAT(systemctl->Calls(), IsEmpty());
    EXPECT_EQ(ClientSetting("CLIENT_ON"), "1");
}

// ---------------------------------------------------------------------------
// Completion of "update-svc-keytab" at the prompt, on the lab's host

TEST_F(ClientHostTest, CompletionOffersFilesAfterKtfileAndServicesAfterALogin)
{
    auto core = StartLabCore(*lab, labLdap | labKadmin);
    NUV::CNCCmdUpdateSvcKeytab command(*core);
    // names starts with a stale entry to show that FillRLArguments empties the list before filling
    // it.
    std::list<std::string> names{"stale"};
    bool files = true;
    // After --ktfile, completion is of file names: files turns true and no names are offered.
    command.FillRLArguments("--ktfile", names, files);
    EXPECT_TRUE(files);
    EXPECT_THAT(names, IsEmpty());

    // With no option before it, services would be offered and files turns false, but nobody is
    // logged in yet to list them.
    command.FillRLArguments("", names, files);
    EXPECT_FALSE(files);
    EXPECT_THAT(names, IsEmpty()) << "nobody logged in";

    // After the administrator logs in, the same call lists the services, the daemon's among them.
    core->LoginAdmin(DirectoryLab::kAdmin, NUV::NUVAuthAdminPassword, true);
    command.FillRLArguments("", names, files);
    EXPECT_FALSE(files);
    EXPECT_THAT(names, testing::Contains(DirectoryLab::kDaemonService));
}
