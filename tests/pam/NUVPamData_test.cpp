// The login module's record without a directory: options, the local-user
// test, the credential caches, the group list, the record's making from the
// settings alone and its release.
#include <dlfcn.h>
#include <security/pam_modules.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVLogProvider.h"
#include "NUVPamData.h"
#include "PamTest.h"
#include "PamWrapped.h"
#include "Sandbox.h"
#include "TestSysLog.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::ElementsAreArray;

namespace {

namespace fs = std::filesystem;

// The real password file inside the sandbox: SetUp saves its text and TearDown writes it back, so
// a test may append to it or delete it.
const char* const kPasswd = "/etc/passwd";
// Removed before and after each test, so a case has settings only if it writes this file itself.
const char* const kNuvConf = "/etc/nuv/nuv.conf";
// Settings that load but switch the client and the server off; they are used both for the "client
// is off" case and for the NUV_DOMAIN export, which expects ".lab.test" from DOMAIN.
const char* const kClientOff = "VERSION=1.7\nDOMAIN=.lab.test\nSERVER=dc1.lab.test\nCLIENT_ON=0\n"
                               "SERVER_ON=0\nNETWORK_FS_TYPE=local\n";

// Two users, dave (3001) and erin (3002), are known only through DomainUsers and are absent from
// /etc/passwd. The syslog sink collects the module's lines, and each test drains it before
// checking.
class PamDataTest : public testing::Test {
protected:
    void SetUp() override
    {
        // TearDown returns at once while users is null, so nothing below is restored unless SetUp
        // got past this point.
        NUV_REQUIRE_SANDBOX();
        ResetLogProvider();
        users = std::make_unique<DomainUsers>();
        users->User("dave", 3001, "/home/dave");
        users->User("erin", 3002, "/home/erin");
        passwd = ReadFile(kPasswd);
        if (Exists(kNuvConf))
            fs::remove(kNuvConf);
    }
    void TearDown() override
    {
        if (users == nullptr)
            return;
        // Written back before anything else, because one test removes /etc/passwd entirely.
        WriteFile(kPasswd, passwd);
        users.reset();
        ResetLogProvider();
        std::error_code ignored;
        // The error_code overload, so a file that is already gone raises nothing.
        fs::remove(kNuvConf, ignored);
    }

    std::unique_ptr<DomainUsers> users;
    std::string passwd;
    SysLogSink sink;
};

TEST_F(PamDataTest, OptionsGiveTheirBitsAndTheLogLevel)
{
    struct Case {
        std::vector<const char*> args;
        int flags;
        int bits;
        bool unknownLogged;
    };
    // Traced: silent beats debug; PAM_SILENT in the flags beats the debug and info options; an
    // unknown option is logged at LOG_ERR while the known one still counts; no arguments give 0.
    const Case cases[] = {
        {{"silent", "debug"}, 0, npoSilent, false},
        {{"DEBUG"}, 0, npoDebug, false},
        {{"info", "bogus"}, 0, npoInfo, true},
        {{"debug", "info"}, PAM_SILENT, npoSilent, false},
        {{}, 0, 0, false},
    };
    PamHandle pamh("nuv-unit", "dave");
    for (const Case& c : cases) {
        // The first argument labels the case; the empty case gets "".
        SCOPED_TRACE(c.args.empty() ? "" : c.args.front());
        sink.Drain();
        // Raised to trace before each parse, and every case expects llWarning afterwards, so
        // parsing sets the level whatever the options are.
        CNUVLogProvider::GetLogProvider()->level = llTrace;
        EXPECT_EQ(_pam_parse(pamh.get(), c.flags, static_cast<int>(c.args.size()),
                             const_cast<const char**>(c.args.data())),
                  c.bits);
        EXPECT_EQ(CNUVLogProvider::GetLogProvider()->level, llWarning);
        EXPECT_EQ(SysLogSink::Has(sink.Drain(), LOG_ERR, "unknown option: bogus"),
                  c.unknownLogged);
    }
}

TEST_F(PamDataTest, OnlyAnEntryOfThePasswdFileMakesAUserLocal)
{
    PamHandle dave("nuv-unit", "dave");
    PamHandle root("nuv-unit", "root");
    // dave resolves through the name service, but without a passwd entry he is not local.
    EXPECT_EQ(is_local_user(dave.get()), 0); // known through the other service only
    EXPECT_EQ(is_local_user(root.get()), 1);

    WriteFile(kPasswd, passwd + "dave:x:3001:2500::/home/dave:/bin/sh\n");
    EXPECT_EQ(is_local_user(dave.get()), 1);

    // With no password file, even root is not local.
    fs::remove(kPasswd);
    EXPECT_EQ(is_local_user(root.get()), 0);

    // An entry longer than the system's size hint comes before the user.
    const std::string gecos(5000, 'g');
    // A 5000-character gecos field sits ahead of both users, so the scan must read past an entry
    // larger than the size hint and still find them.
    WriteFile(kPasswd, "long:x:4000:4000:" + gecos + ":/home/long:/bin/sh\n" + passwd +
                           "dave:x:3001:2500::/home/dave:/bin/sh\n");
    EXPECT_EQ(is_local_user(dave.get()), 1);
    EXPECT_EQ(is_local_user(root.get()), 1);
}

// The cache of the PAM environment reaches the session as KRB5CCNAME,
// through the PAM environment, and the process's own stays as it is: a
// login service serves many logins, and a text set in its environment
// stays there for the process's life.
TEST_F(PamDataTest, TheCacheOfThePamEnvironmentGoesToTheSessionNotTheProcess)
{
    struct Case {
        const char* process;   // null: unset
        const char* pamKrb5;   // KRB5CCNAME in PAM's environment
        const char* pamModule; // PAM_KRB5CCNAME
        const char* result;
        const char* session; // KRB5CCNAME in PAM's environment after; null: none
    };
    // Traced: KRB5CCNAME already in PAM's environment wins over PAM_KRB5CCNAME (case four).
    // PAM_KRB5CCNAME alone is copied into the session (case one). The process's own value is
    // returned but never put into the session (case two). With nothing set, the result is "".
    const Case cases[] = {
        {nullptr, nullptr, "FILE:/tmp/krb5cc_pam", "FILE:/tmp/krb5cc_pam", "FILE:/tmp/krb5cc_pam"},
        {"FILE:/tmp/own", nullptr, nullptr, "FILE:/tmp/own", nullptr},
        {nullptr, nullptr, nullptr, "", nullptr},
        {"FILE:/tmp/own", "FILE:/tmp/first", "FILE:/tmp/second", "FILE:/tmp/first",
         "FILE:/tmp/first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        PamHandle pamh("nuv-unit", "dave");
        ScopedEnv process("KRB5CCNAME", c.process);
        if (c.pamKrb5 != nullptr)
            pam_putenv(pamh.get(), (std::string("KRB5CCNAME=") + c.pamKrb5).c_str());
        if (c.pamModule != nullptr)
            pam_putenv(pamh.get(), (std::string("PAM_KRB5CCNAME=") + c.pamModule).c_str());
        EXPECT_EQ(SetEnv_KRB5CCNAME(pamh.get()), c.result);
        // After every case the process's variable must equal what ScopedEnv set, or stay unset.
        const char* now = std::getenv("KRB5CCNAME");
        EXPECT_EQ(std::string(now == nullptr ? "(unset)" : now),
                  c.process == nullptr ? "(unset)" : c.process);
        const char* session = pam_getenv(pamh.get(), "KRB5CCNAME");
        EXPECT_EQ(std::string(session == nullptr ? "(none)" : session),
                  c.session == nullptr ? "(none)" : c.session);
    }
}

// The lookups of a login use another user's cache never: only PAM's, or
// the process's own when it is the user's file.
TEST_F(PamDataTest, TheLookupsTakeOnlyTheUsersOwnCache)
{
    TempDir dir;
    const std::string own = dir / "own";
    const std::string foreign = dir / "foreign";
    const std::string link = dir / "link";
    WriteFile(own, "");
    WriteFile(foreign, "");
    // Only own belongs to uid 3001, the uid passed to LoginCredentialCache below; foreign keeps
    // the test's owner.
    ASSERT_EQ(chown(own.c_str(), 3001, 2500), 0);
    // The link resolves to own, yet case five expects it refused, so a symlink does not count as
    // the user's file.
    fs::create_symlink(own, link);
    struct Case {
        const char* pam;
        std::string process;
        std::string expected;
    };
    // Traced: PAM's cache is taken whatever the process holds. A FILE cache, or a bare path, is
    // accepted only if owned by the user. MEMORY, KEYRING and unset caches all give "".
    const Case cases[] = {
        {"MEMORY:pam", "FILE:" + foreign, "MEMORY:pam"},
        {nullptr, "FILE:" + own, "FILE:" + own},
        {nullptr, own, own},
        {nullptr, "FILE:" + foreign, ""},
        {nullptr, "FILE:" + link, ""},
        {nullptr, "MEMORY:other", ""},
        {nullptr, "KEYRING:persistent:3001", ""},
        {nullptr, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.process);
        PamHandle pamh("nuv-unit", "dave");
        // An empty string here means the variable is unset, not set to "".
        ScopedEnv process("KRB5CCNAME", c.process.empty() ? nullptr : c.process.c_str());
        if (c.pam != nullptr)
            pam_putenv(pamh.get(), (std::string("PAM_KRB5CCNAME=") + c.pam).c_str());
        EXPECT_EQ(LoginCredentialCache(pamh.get(), 3001), c.expected);
    }
}

TEST_F(PamDataTest, GroupsAreTheDatabasesThenTheLocalOnes)
{
    users->Group("proj", 3100, {"dave"});
    users->Group("audio", 29, {});
    users->Group("video", 44, {});
    PamHandle pamh("nuv-unit", "dave");
    nuv_pam_user_extra extra;
    extra.user_name = "dave";
    extra.gid = 2500;
    pamh.Run([&](pam_handle_t* h) { GetGroupList(h, &extra, {"video", "nosuch", "audio", "video"}); });
    // Traced: the primary gid 2500 comes first, then proj's 3100 from the database, then the local
    // names in the given order. Duplicate video stays twice, and nosuch is skipped with a warning.
    EXPECT_THAT(std::vector<gid_t>(extra.groups, extra.groups + extra.ngroups),
                ElementsAre(2500, 3100, 44, 29, 44));
    EXPECT_TRUE(SysLogSink::Has(sink.Drain(), LOG_WARNING, "Unknown local group 'nosuch'. Skipped..."));
    free(extra.groups);

    // More groups than room for them: the primary one stands alone.
    for (gid_t gid = 5000; gid < 5130; ++gid)
        users->Group("g" + std::to_string(gid), gid, {"dave"});
    nuv_pam_user_extra many;
    many.user_name = "dave";
    many.gid = 2500;
    pamh.Run([&](pam_handle_t* h) { GetGroupList(h, &many, {"audio"}); });
    EXPECT_THAT(std::vector<gid_t>(many.groups, many.groups + many.ngroups), ElementsAre(2500, 29));
    free(many.groups);
}

TEST_F(PamDataTest, CleanupDetachesLeftMountsLastFirst)
{
    TempDir dir;
    const std::string source = dir / "source";
    const std::string first = dir / "first";
    const std::string second = dir / "second";
    const std::string never = dir / "never";
    for (const std::string& path : {source, first, second, never})
        fs::create_directories(path);
    WriteFile(source + "/file", "x");
    ASSERT_EQ(mount(source.c_str(), first.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(source.c_str(), second.c_str(), nullptr, MS_BIND, nullptr), 0);

    PamHandle pamh("nuv-unit", "dave");
    // Ownership passes to PAM by pam_set_data; pamh.End runs CleanupModuleData on it.
    auto* extra = new nuv_pam_user_extra();
    extra->core = nullptr;
    // Listed as first, never, second; the expected log runs second, never, first, and never is not
    // a mount, so its umount reports Invalid argument as a warning and cleanup goes on.
    extra->mount_points = {first, never, second};
    // Allocated with calloc, like the list the group test releases with free.
    extra->groups = static_cast<gid_t*>(calloc(1, sizeof(gid_t)));
    extra->ngroups = 1;
    // Starts as an error, so a Run that never calls the lambda fails the assert.
    int set = PAM_SYSTEM_ERR;
    pamh.Run([&](pam_handle_t* h) { set = pam_set_data(h, kPamDataName, extra, CleanupModuleData); });
    ASSERT_EQ(set, PAM_SUCCESS);
    // Drained before End, so only the cleanup's lines remain to be compared.
    sink.Drain();
    pamh.End();

    // The bind mounts' file is no longer visible, so both mounts were detached.
    EXPECT_FALSE(Exists(first + "/file"));
    EXPECT_FALSE(Exists(second + "/file"));
    std::vector<std::string> lines;
    for (const auto& line : sink.Drain())
        lines.push_back(std::to_string(line.severity) + " " + line.text);
    using testing::AllOf;
    using testing::EndsWith;
    using testing::StartsWith;
    const std::string crit = std::to_string(LOG_CRIT) + " ";
    EXPECT_THAT(lines,
                ElementsAre(AllOf(StartsWith(crit),
                                  EndsWith(" Emergency revers unmounting \"" + second + "\"")),
                            AllOf(StartsWith(crit),
                                  EndsWith(" Emergency revers unmounting \"" + never + "\"")),
                            AllOf(StartsWith(std::to_string(LOG_WARNING) + " "),
                                  EndsWith(" Error unmounting \"" + never + "\": Invalid argument")),
                            AllOf(StartsWith(crit),
                                  EndsWith(" Emergency revers unmounting \"" + first + "\""))));
}

TEST_F(PamDataTest, WithoutUsableSettingsTheClientIsOff)
{
    struct Case {
        const char* conf; // null: no file
        const char* told;
        bool critical;
    };
    // Traced: with no file the client is off and nothing is critical. A bad server name with
    // CLIENT_ON=1 is told as "not properly configured" and logged at LOG_CRIT. The client-off
    // settings only tell that the client is off.
    const Case cases[] = {
        {nullptr, "NUV client is off.", false},
        {"DOMAIN=.lab.test\nVERSION=1.7\nSERVER=bad server name!\nCLIENT_ON=1\n",
         "NUV have not properly configured.", true},
        {kClientOff, "NUV client is off.",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.told);
        std::error_code ignored;
        fs::remove(kNuvConf, ignored);
        if (c.conf != nullptr) {
            fs::create_directories("/etc/nuv");
            WriteFile(kNuvConf, c.conf);
        }
        sink.Drain();
        PamHandle pamh("nuv-unit", "dave");
        nuv_pam_user_extra* extra = nullptr;
        pamh.Run([&](pam_handle_t* h) { extra = GetModuleData(h, 0, 0, nullptr); });
        ASSERT_NE(extra, nullptr);
        // In every case a record is still made, locked and disabled, with the user's ids and home
        // taken from the name service.
        EXPECT_FALSE(extra->client_on);
        EXPECT_TRUE(extra->host_disabled);
        EXPECT_TRUE(extra->user_locked);
        EXPECT_EQ(extra->user_name, "dave");
        EXPECT_EQ(extra->uid, 3001u);
        EXPECT_EQ(extra->gid, 2500u);
        EXPECT_EQ(extra->home_dir, "/home/dave");
        EXPECT_NE(extra->core, nullptr);
        EXPECT_EQ(extra->pamh, pamh.get());
        EXPECT_THAT(pamh.told(), testing::Contains(c.told));
        const auto lines = sink.Drain();
        EXPECT_EQ(SysLogSink::Has(lines, LOG_CRIT, "NUV have not properly configured."),
                  c.critical);
        // A later call finds the same record.
        nuv_pam_user_extra* later = nullptr;
        pamh.Run([&](pam_handle_t* h) { later = GetModuleData(h, 0, 0, nullptr); });
        // The second call returns the same pointer, so the record is stored on the handle and
        // reused rather than rebuilt.
        EXPECT_EQ(later, extra);
    }
}

TEST_F(PamDataTest, ALaterCallExportsTheDomainAgain)
{
    fs::create_directories("/etc/nuv");
    WriteFile(kNuvConf, kClientOff);
    // Cleared, so the export can only come from GetModuleData.
    ScopedEnv domain("NUV_DOMAIN", nullptr);
    PamHandle pamh("nuv-unit", "dave");
    nuv_pam_user_extra* extra = nullptr;
    pamh.Run([&](pam_handle_t* h) { extra = GetModuleData(h, 0, 0, nullptr); });
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(std::getenv("NUV_DOMAIN"), nullptr); // the client is off: no lookups
    nuv_pam_user_extra* later = nullptr;
    pamh.Run([&](pam_handle_t* h) { later = GetModuleData(h, 0, 0, nullptr); });
    EXPECT_EQ(later, extra);
    // The reused record exports the domain on the second call, to both the process and PAM's
    // environment.
    ASSERT_NE(std::getenv("NUV_DOMAIN"), nullptr);
    EXPECT_STREQ(std::getenv("NUV_DOMAIN"), ".lab.test");
    ASSERT_NE(pam_getenv(pamh.get(), "NUV_DOMAIN"), nullptr);
    EXPECT_STREQ(pam_getenv(pamh.get(), "NUV_DOMAIN"), ".lab.test");
}

TEST_F(PamDataTest, NoRecordForAnUnknownUser)
{
    PamHandle pamh("nuv-unit", "nobody-here");
    // Starts non-null, so the expected null shows GetModuleData returned it rather than leaving
    // the value untouched.
    nuv_pam_user_extra dummy;
    nuv_pam_user_extra* extra = &dummy;
    pamh.Run([&](pam_handle_t* h) { extra = GetModuleData(h, 0, 0, nullptr); });
    EXPECT_EQ(extra, nullptr);
    EXPECT_TRUE(SysLogSink::Has(sink.Drain(), LOG_CRIT, "Unknown user 'nobody-here'"));
    int kept = PAM_SUCCESS;
    pamh.Run([&](pam_handle_t* h) {
        const void* data = nullptr;
        kept = pam_get_data(h, kPamDataName, &data);
    });
    // No record is left under kPamDataName for an unknown user.
    EXPECT_NE(kept, PAM_SUCCESS);
}

} // namespace

// Outside the fixture: it needs only the built module, not the sandbox's users.
TEST(PamModuleTest, TheModuleStaysWithTheProcessOnceLoaded)
{
    // Linux-PAM loads the module for every handle and closes it with the
    // handle: a login service would map, relocate and unmap it, and the
    // libraries it brings in, at every login.
    void* handle = dlopen(kPamNuv, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    // RTLD_NOLOAD returns a handle only for an object still mapped, so a non-null result after
    // this dlclose shows the module keeps itself resident.
    dlclose(handle);
    EXPECT_NE(dlopen(kPamNuv, RTLD_NOW | RTLD_NOLOAD), nullptr);
}
