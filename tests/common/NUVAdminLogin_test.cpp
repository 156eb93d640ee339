// The core's administrator login against the lab's real KDC and kadmind,
// through the "kadmin" module's real library as the core loads it. The
// KDC's log tells how many kadm5 initialisations reached it: each asks for a
// ticket "for kadmin/admin@".
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DirectoryLab.h"
#include "INUVKadm5Connection.h"
#include "NUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVLogProvider.h"
#include "NUVSignals.h"
#include "TestCore.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

namespace {

namespace fs = std::filesystem;

using Daemon = DirectoryLab::Daemon;

const std::string kAdmin = DirectoryLab::kAdmin;
const std::string kAdminPassword = DirectoryLab::kAdminPassword;
const std::string kUser = DirectoryLab::kUser;
const std::string kUserPassword = DirectoryLab::kUserPassword;
const std::string kKadminService = std::string("kadmin/admin@") + DirectoryLab::kRealm;
const char* const kModuleDir = "/usr/lib/x86_64-linux-gnu/nuv";

// A login's memory cache, by the default prefix: the process's name, with a
// serial of its own for every login after the process's first.
testing::Matcher<std::string> IsSessionCache()
{
    return testing::MatchesRegex("MEMORY:admin_tickets\\." + std::to_string(getpid()) +
                                 "(\\.[0-9]+)?");
}

// KRB5CCNAME, "(unset)" when it is not set.
std::string CCNameVariable()
{
    const char* value = getenv("KRB5CCNAME");
    return value != nullptr ? value : "(unset)";
}

typedef std::map<std::string, std::string> Passwords;

class AdminLoginTest : public testing::Test {
protected:
    void SetUp() override
    {
        NUV_REQUIRE_LAB();
        lab = &DirectoryLab::Get();
        UseTermColors(false);
        unsetenv("KRB5CCNAME");
        fs::create_directories(kModuleDir);
        fs::copy_file(NUV_KADM5_MODULE, std::string(kModuleDir) + "/libnuv-kadm5-wrapper.so",
                      fs::copy_options::overwrite_existing);
        StartCore();
    }

    void TearDown() override
    {
        core.reset();
        RestoreSignalHandlers();
        unsetenv("KRB5CCNAME");
        if (lab != nullptr)
            lab->WriteNuvConf();
        ResetLogProvider();
    }

    // A new core for the lab domain; with the module, the "kadmin"
    // interface is in use.
    void StartCore(bool withModule = true, const std::map<std::string, std::string>& settings = {})
    {
        core.reset();
        lab->WriteNuvConf(settings);
        core = std::make_unique<TestCore>();
        InitCore(*core);
        if (withModule)
            core->UseInterface("kadmin", "client");
    }

    // "--pass-file" with the passwords of both accounts, read as before a
    // command; each line ends with `lineEnd`.
    void UsePasswordFile(const std::string& adminPassword = kAdminPassword,
                         const std::string& lineEnd = "\n")
    {
        const std::string path = dir / "passwords";
        WriteFile(path, kAdmin + ":" + adminPassword + lineEnd + kUser + ":" + kUserPassword +
                            lineEnd);
        chmod(path.c_str(), 0600);
        core->Activate("pass-file", path);
        core->OnBeforeCommand();
    }

    void Login(const std::string& user, NUVAuthType kind)
    {
        core->LoginAdmin(user, kind, true);
    }

    // The initialisations that reached the KDC since `mark`.
    int InitCallsSince(const DirectoryLab::LogMark& mark) const
    {
        return Occurrences(lab->LogSince(Daemon::Kdc, mark), "for " + kKadminService);
    }

    bool Connected() const { return core->Krb5Conn() && core->Krb5Conn()->IsConnected(); }

    // The login is forgotten: no session, kind 0, the name stays.
    void ExpectForgotten(const std::string& name)
    {
        EXPECT_EQ(core->Krb5Conn(), nullptr);
        EXPECT_EQ(core->authType(), NUVAuthNone);
        EXPECT_FALSE(core->IfKadmin());
        EXPECT_EQ(core->admin(), name);
        EXPECT_EQ(core->Stored().count(name), 0u);
    }

    DirectoryLab* lab = nullptr;
    std::unique_ptr<TestCore> core;
    TempDir dir;
    NoInput noInput; // a prompt fails at once
};

TEST_F(AdminLoginTest, PasswordFromTheFileAndTheSameLoginAgain)
{
    UsePasswordFile();
    const DirectoryLab::LogMark mark = lab->Mark();
    Login(kAdmin, NUVAuthAdminPassword);
    EXPECT_TRUE(Connected());
    EXPECT_EQ(core->Krb5Conn()->GetUserId(), kAdmin);
    EXPECT_EQ(core->admin(), kAdmin);
    EXPECT_EQ(core->authType(), NUVAuthAdminPassword);
    EXPECT_TRUE(core->IfKadmin());
    EXPECT_THAT(CCNameVariable(), IsSessionCache());
    EXPECT_EQ(InitCallsSince(mark), 1);

    // Nothing is asked (there is nothing stored to find), nothing changes.
    const INUVKadm5Connection* session = core->Krb5Conn().get();
    core->Stored().clear();
    const DirectoryLab::LogMark again = lab->Mark();
    for (const std::string& user : {kAdmin, std::string()}) {
        EXPECT_NO_THROW(Login(user, NUVAuthAdminPassword)) << "user '" << user << "'";
        EXPECT_EQ(core->Krb5Conn().get(), session);
        EXPECT_TRUE(Connected());
    }
    EXPECT_EQ(InitCallsSince(again), 0);
}

// A password file written on another system logs in as one written here.
TEST_F(AdminLoginTest, APasswordFileWithCrLfLinesLogsInAsOneWithLf)
{
    for (const std::string lineEnd : {"\n", "\r\n"}) {
        SCOPED_TRACE(lineEnd.size() == 1 ? "LF" : "CR LF");
        StartCore();
        UsePasswordFile(kAdminPassword, lineEnd);
        EXPECT_NO_THROW(Login(kAdmin, NUVAuthAdminPassword));
        EXPECT_TRUE(Connected());
    }
}

TEST_F(AdminLoginTest, AWrongPasswordForgetsTheLogin)
{
    core->SetSecret(kAdmin, "wrong");
    const std::string error =
        ErrorOfClass<ENUVError>([&] { Login(kAdmin, NUVAuthAdminPassword); });
    EXPECT_THAT(error, StartsWith("Failed to authenticate user 'admin/admin': "));
    EXPECT_THAT(error, HasSubstr("Error while initializing krb5 user credentials."));
    ExpectForgotten(kAdmin);
    EXPECT_EQ(CCNameVariable(), "(unset)");
}

TEST_F(AdminLoginTest, KindsThatUseNoStoredPassword)
{
    core->SetSecret(kAdmin, kAdminPassword);
    // Kind 0 records the name, kind and rights and logs nobody in.
    core->LoginAdmin(kAdmin, NUVAuthNone, false);
    EXPECT_FALSE(Connected());
    EXPECT_EQ(core->admin(), kAdmin);
    EXPECT_EQ(CCNameVariable(), "(unset)");

    // Kind 1 tries the empty password, whatever is stored.
    const DirectoryLab::LogMark mark = lab->Mark();
    EXPECT_THAT(ErrorOfClass<ENUVError>([&] { Login(kAdmin, NUVAuthPassword); }),
                StartsWith("Failed to authenticate user 'admin/admin': "));
    EXPECT_THAT(lab->LogSince(Daemon::Kdc, mark), HasSubstr("admin/admin@LAB.TEST"));
    ExpectForgotten(kAdmin);
}

TEST_F(AdminLoginTest, KeytabFromTheStoredPathOnly)
{
    const std::string keytab = lab->Dir() + "/admin-login.keytab";
    if (!fs::exists(keytab))
        lab->KadminLocal("ktadd -k " + keytab + " -norandkey " + kAdmin);
    core->SetSecret(kAdmin, keytab);
    Login(kAdmin, NUVAuthKeytab);
    EXPECT_TRUE(Connected());
    EXPECT_EQ(core->authType(), NUVAuthKeytab);
    EXPECT_THAT(CCNameVariable(), IsSessionCache());

    // Without a stored path nobody is asked: a typed answer would become a
    // file name in the log and the error.
    core->ForgetAdmin();
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { Login(kAdmin, NUVAuthKeytab); }),
              "Failed to authenticate user 'admin/admin': No Keytab for user 'admin/admin' was "
              "found.");
    ExpectForgotten(kAdmin);
}

TEST_F(AdminLoginTest, ACacheWithoutANamedUserNamesTheAdministrator)
{
    const std::string cache = lab->KinitService(kUser, kUserPassword, kKadminService);
    setenv("KRB5CCNAME", cache.c_str(), 1);
    Login("", NUVAuthCCache);
    EXPECT_TRUE(Connected());
    EXPECT_EQ(core->admin(), kUser);
    EXPECT_EQ(core->authType(), NUVAuthCCache);
    EXPECT_THAT(CCNameVariable(), IsSessionCache());
    core->ForgetAdmin();
    EXPECT_EQ(CCNameVariable(), cache);
}

TEST_F(AdminLoginTest, ANamedUserWithAForeignCache)
{
    const std::string foreign = "krb5 credential cache doesn't belong to current user.";
    for (const bool paranoid : {false, true}) {
        SCOPED_TRACE(paranoid ? "--paranoid" : "passwords kept");
        StartCore();
        const std::string cache = lab->KinitService(kUser, kUserPassword, kKadminService);
        setenv("KRB5CCNAME", cache.c_str(), 1);
        core->Activate("ccache");
        if (paranoid)
            core->Activate("paranoid");
        UsePasswordFile();
        std::string error;
        const std::string log = StderrOf(
            [&] { error = ErrorOfClass<ENUVError>([&] { Login(kAdmin, NUVAuthAdminPassword); }); });
        if (paranoid) {
            EXPECT_EQ(error, "Failed to authenticate user 'admin/admin': " + foreign);
            ExpectForgotten(kAdmin);
            EXPECT_EQ(CCNameVariable(), cache);
        } else {
            EXPECT_EQ(error, "no exception");
            EXPECT_THAT(log, HasSubstr("WARNING:\n" + foreign));
            EXPECT_TRUE(Connected());
            EXPECT_EQ(core->Krb5Conn()->GetUserId(), kAdmin);
            EXPECT_THAT(CCNameVariable(), IsSessionCache());
        }
    }
}

TEST_F(AdminLoginTest, ASessionOthersHoldIsNotSwitched)
{
    UsePasswordFile();
    Login(kAdmin, NUVAuthAdminPassword);
    const INUVKadm5Connection* session = core->Krb5Conn().get();
    {
        const INUVKadm5ConnectionPtr held = core->Krb5Conn();
        // Asked again, the same login is refused again: the session is
        // still the old administrator's, whatever name is recorded.
        for (int call = 1; call <= 2; ++call) {
            SCOPED_TRACE(call);
            const std::string error =
                ErrorOfClass<ENUVInternalError>([&] { Login(kUser, NUVAuthAdminPassword); });
            EXPECT_THAT(error, StartsWith("Internal error Cannot change admin. Connection is in "
                                          "use. in NUVCore.cpp:"));
            EXPECT_THAT(error, EndsWith("(LoginAdmin)"));
            EXPECT_EQ(core->admin(), kUser);
            EXPECT_TRUE(held->IsConnected());
            EXPECT_EQ(held->GetUserId(), kAdmin);
        }
    }
    Login(kUser, NUVAuthAdminPassword);
    EXPECT_EQ(core->Krb5Conn().get(), session);
    EXPECT_TRUE(Connected());
    EXPECT_EQ(core->Krb5Conn()->GetUserId(), kUser);
}

// A Logout leaves those who hold the session acting as its user: another
// user is refused it until they let go, and its own user logs in again.
TEST_F(AdminLoginTest, ALoggedOutSessionOthersHoldIsNotSwitched)
{
    UsePasswordFile();
    Login(kAdmin, NUVAuthAdminPassword);
    {
        const INUVKadm5ConnectionPtr held = core->Krb5Conn();
        for (const bool keepCache : {false, true}) {
            SCOPED_TRACE(keepCache ? "cache kept" : "cache dropped");
            Logout(*core, keepCache);
            EXPECT_THAT(
                ErrorOfClass<ENUVInternalError>([&] { Login(kUser, NUVAuthAdminPassword); }),
                HasSubstr("Cannot change admin. Connection is in use."));
            EXPECT_FALSE(held->IsConnected());
            EXPECT_EQ(core->Krb5CCName(), "");
            EXPECT_EQ(ErrorOf([&] { Login(kAdmin, NUVAuthAdminPassword); }), "");
            EXPECT_EQ(core->Krb5Conn(), held);
            EXPECT_TRUE(held->IsConnected());
            EXPECT_EQ(held->GetUserId(), kAdmin);
        }
        Logout(*core, false);
    }
    Login(kUser, NUVAuthAdminPassword);
    EXPECT_TRUE(Connected());
    EXPECT_EQ(core->Krb5Conn()->GetUserId(), kUser);
}

// A password login's cache holds a TGT only, and the lab's kadmin/admin
// gives no ticket for one unless told to.
TEST_F(AdminLoginTest, AfterALogoutThatKeptTheCache)
{
    struct Case {
        const char* what;
        bool ticketFromTgt; // kadmin/admin +allow_tgs_req for the new login
        bool passwordKept;
        bool ccacheFlag;
        std::string error; // "" when the new login succeeds
        std::string debug; // a line of the log
    };
    const Case cases[] = {
        {"the cache logs in, nobody is asked", true, false, false, "", "LoginAdmin try use ccache"},
        {"a TGT only: the password", false, true, false, "", "LoginAdmin try use ccache error"},
        {"a TGT only with the credential-cache flag", false, true, true,
         "Failed to authenticate user 'admin/admin': MIT Kerberos V5 error: Error while getting "
         "credentials.",
         "LoginAdmin try use ccache"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartCore();
        UsePasswordFile();
        Login(kAdmin, NUVAuthAdminPassword);
        Logout(*core, true);
        EXPECT_FALSE(Connected());
        ASSERT_NE(core->Krb5Conn(), nullptr);
        EXPECT_THAT(CCNameVariable(), IsSessionCache());
        EXPECT_EQ(core->admin(), kAdmin);
        EXPECT_EQ(core->authType(), NUVAuthAdminPassword);
        EXPECT_EQ(core->Stored().count(kAdmin), 1u);

        if (!c.passwordKept)
            core->Stored().clear();
        core->SetCCache(c.ccacheFlag);
        if (c.ticketFromTgt)
            lab->KadminLocal("modprinc +allow_tgs_req kadmin/admin");
        const AtScopeExit restore([&] {
            if (c.ticketFromTgt)
                lab->KadminLocal("modprinc -allow_tgs_req kadmin/admin");
        });
        CNUVLogProvider::GetLogProvider()->level = llDebug;
        std::string error;
        const std::string log = StderrOf(
            [&] { error = ErrorOf([&] { Login(kAdmin, NUVAuthAdminPassword); }); });
        CNUVLogProvider::GetLogProvider()->level = llInfo;
        EXPECT_THAT(log, HasSubstr(c.debug + "\n"));
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
            EXPECT_TRUE(Connected());
            EXPECT_EQ(core->Krb5Conn()->GetUserId(), kAdmin);
        } else {
            EXPECT_THAT(error, StartsWith(c.error));
            ExpectForgotten(kAdmin);
        }
    }
}

TEST_F(AdminLoginTest, FailuresBeforeTheLogin)
{
    struct Case {
        const char* what;
        bool withModule;
        std::map<std::string, std::string> settings;
        std::string error;
        bool forgotten; // else the new name and kind stay recorded
    };
    const Case cases[] = {
        {"no \"kadmin\" interface", false, {},
         "Failed to authenticate user 'admin/admin': Interface 'kadmin' not found.", true},
        {"a failing name-resolution check passes unchanged", true,
         {{"SERVER", "nowhere.lab.test"}},
         "Incorrect setup of name resolution system.\nFailed to get network addresses for "
         "server 'nowhere.lab.test'.",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartCore(c.withModule, c.settings);
        core->SetSecret(kAdmin, kAdminPassword);
        EXPECT_EQ(ErrorOfClass<ENUVError>([&] { Login(kAdmin, NUVAuthAdminPassword); }),
                  c.error);
        EXPECT_EQ(core->Krb5Conn(), nullptr);
        EXPECT_EQ(core->admin(), kAdmin);
        EXPECT_EQ(core->authType(), c.forgotten ? NUVAuthNone : NUVAuthAdminPassword);
        EXPECT_EQ(core->Stored().count(kAdmin), c.forgotten ? 0u : 1u);
    }
}

TEST_F(AdminLoginTest, AfterACommandOnlyTheAdministratorStays)
{
    for (const bool forget : {false, true}) {
        SCOPED_TRACE(forget ? "--forget-admin" : "a plain command");
        StartCore();
        if (forget)
            core->Activate("forget-admin");
        UsePasswordFile();
        Login(kAdmin, NUVAuthAdminPassword);
        core->OnAfterCommand();
        if (forget) {
            EXPECT_THAT(core->Stored(), IsEmpty());
            ExpectForgotten(kAdmin);
            EXPECT_EQ(CCNameVariable(), "(unset)");
        } else {
            EXPECT_EQ(core->Stored(), (Passwords{{kAdmin, kAdminPassword}}));
            EXPECT_TRUE(Connected());
        }
    }
}

TEST_F(AdminLoginTest, TheFreeLoginReportsAndForgets)
{
    struct Case {
        const char* what;
        std::string user;
        std::string password;
        bool result;
        std::string notice;
        std::string error; // the beginning of the Error line, "" for none
    };
    const Case cases[] = {
        {"the administrator", kAdmin, kAdminPassword, true, "Logging in as NUV administrator...",
         ""},
        {"a wrong password", kUser, "wrong", false, "Logging in as user 'alice'...",
         "Failed to log in as user 'alice'.\n:> Failed to authenticate user 'alice': "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartCore();
        bool result = !c.result;
        const std::string log = StderrOf([&] { result = LoginAdmin(*core, c.user, c.password); });
        EXPECT_EQ(result, c.result);
        EXPECT_THAT(log, HasSubstr(c.notice + "\n"));
        if (c.result) {
            EXPECT_THAT(log, Not(HasSubstr("ERROR")));
            EXPECT_TRUE(Connected());
            EXPECT_EQ(core->authType(), NUVAuthAdminPassword);
        } else {
            EXPECT_THAT(log, HasSubstr("ERROR:\n" + c.error));
            ExpectForgotten(c.user);
        }
    }
}

} // namespace

// A session lost to a restart of kadmind: the operation that finds the server
// gone fails, the next login works, and the lost session's handle goes with
// its socket, so a long-running process does not gain a descriptor for every
// restart.
TEST_F(AdminLoginTest, ASessionLostToAServerRestartLeavesNoDescriptor)
{
    UsePasswordFile();
    const auto descriptors = [] {
        size_t count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
            ++count;
        return count;
    };
    Login(kAdmin, NUVAuthAdminPassword);
    nuv_string_list names;
    ASSERT_EQ(ErrorOf([&] { core->Krb5Conn()->Principals("*", names); }), "");
    const size_t before = descriptors();
    for (int restart = 1; restart <= 3; ++restart) {
        SCOPED_TRACE(restart);
        lab->Stop(Daemon::Kadmind);
        lab->Start(Daemon::Kadmind);
        EXPECT_THAT(ErrorOf([&] { core->Krb5Conn()->Principals("*", names); }),
                    HasSubstr("Failed to get principals."));
        EXPECT_FALSE(Connected());
        EXPECT_EQ(ErrorOf([&] { Login(kAdmin, NUVAuthAdminPassword); }), "");
        EXPECT_EQ(ErrorOf([&] { core->Krb5Conn()->Principals("*", names); }), "");
        EXPECT_FALSE(core->IfSigPipe());
        EXPECT_EQ(descriptors(), before);
    }
}
