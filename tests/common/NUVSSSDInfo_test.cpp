// SSSD's InfoPipe as the library reads it: a private system bus with a
// stand-in service answering from a table, malformed answers included.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NUVSSSDInfo.h"
#include "Sandbox.h"
#include "TestInfoPipe.h"
#include "TestSystemBus.h"
#include "TestUtils.h"

using namespace NUV;
using nuvtest::InfoPipeDomain;
using nuvtest::InfoPipeReply;
using nuvtest::InfoPipeUser;
using nuvtest::StderrOf;
using nuvtest::TestInfoPipe;
using nuvtest::TestSystemBus;

namespace {

// Prefixes of entries in the service's call log: interface and method, object path, then a space;
// tests append the domain or user name asked for and compare with Calls().
const std::string kFindDomain =
    "org.freedesktop.sssd.infopipe.FindDomainByName /org/freedesktop/sssd/infopipe ";
const std::string kFindUser =
    "org.freedesktop.sssd.infopipe.Users.FindByName /org/freedesktop/sssd/infopipe/Users ";

// A user whose only extra attribute is x-nuv-user-cap with one value, so LockedState varies the
// capability text and nothing else.
InfoPipeUser WithCap(const std::string& name, const std::string& cap)
{
    return {name, {{"x-nuv-user-cap", {cap}}}};
}

// A user with capability "0" whose FindByName and Properties.Get answers take the given reply
// kinds, for the malformed-answer cases.
InfoPipeUser Answering(const std::string& name, InfoPipeReply find, InfoPipeReply get)
{
    InfoPipeUser user{name, {{"x-nuv-user-cap", {"0"}}}};
    user.find = find;
    user.get = get;
    return user;
}

// The domains the service knows: lab.test online, off.test offline through its second field, and
// one domain per odd reply shape for either the lookup or IsOnline.
std::vector<InfoPipeDomain> Domains()
{
    std::vector<InfoPipeDomain> domains = {{"lab.test"}, {"off.test", false}};
    // Each row pairs a domain with the reply kind for the lookup and for IsOnline; Normal in one
    // column confines the failure to the other call.
    const struct {
        const char* name;
        InfoPipeReply find;
        InfoPipeReply isOnline;
    } odd[] = {
        {"no-args.test", InfoPipeReply::NoArguments, InfoPipeReply::Normal},
        {"string.test", InfoPipeReply::String, InfoPipeReply::Normal},
        {"error.test", InfoPipeReply::Error, InfoPipeReply::Normal},
        {"silent.test", InfoPipeReply::Never, InfoPipeReply::Normal},
        {"online-string.test", InfoPipeReply::Normal, InfoPipeReply::String},
        {"online-none.test", InfoPipeReply::Normal, InfoPipeReply::NoArguments},
        {"online-error.test", InfoPipeReply::Normal, InfoPipeReply::Error},
    };
    for (const auto& d : odd) {
        InfoPipeDomain domain{d.name};
        domain.find = d.find;
        domain.isOnline = d.isOnline;
        domains.push_back(domain);
    }
    return domains;
}

// alice carries every attribute the accessors read plus x-other, which none returns; her local
// groups mix commas, blanks and empty items across two values, which DomainAndUser expects split
// and trimmed to "wheel", "audio", "video", "plugdev".
std::vector<InfoPipeUser> Users()
{
    return {
        {"alice",
         {{"x-nuv-user-cap", {"0"}},
          {"x-nuv-user-home-type", {"nfs"}},
          {"x-nuv-user-home-server", {"fs.lab.test"}},
          {"x-nuv-user-local-groups", {"wheel, audio,,video ", " , plugdev"}},
          {"x-nuv-allowed-hosts", {"h1.lab.test", "h2.lab.test"}},
          {"x-nuv-allowed-host-groups", {"servers"}},
          {"x-other", {"ignored"}}}},
        {"bare", {}},
        WithCap("locked", "1073741824"),
        WithCap("cap-abc", "abc"),
        WithCap("cap-empty", ""),
        WithCap("cap-both-high-bits", "3221225472"),
        WithCap("cap-bit-31", "2147483648"),
        WithCap("cap-too-big", "4294967296"),
        WithCap("cap-signed", "-1"),
        WithCap("cap-blank", " 0"),
        {"cap-twice", {{"x-nuv-user-cap", {"1073741824", "0"}}}},
        Answering("find-no-args", InfoPipeReply::NoArguments, InfoPipeReply::Normal),
        Answering("find-string", InfoPipeReply::String, InfoPipeReply::Normal),
        Answering("find-error", InfoPipeReply::Error, InfoPipeReply::Normal),
        Answering("get-no-args", InfoPipeReply::Normal, InfoPipeReply::NoArguments),
        Answering("get-string", InfoPipeReply::Normal, InfoPipeReply::String),
        Answering("get-other-variant", InfoPipeReply::Normal, InfoPipeReply::OtherVariant),
        Answering("get-error", InfoPipeReply::Normal, InfoPipeReply::Error),
        Answering("get-silent", InfoPipeReply::Normal, InfoPipeReply::Never),
    };
}

// Members initialise in declaration order, so the bus exists before the service registers on it;
// the service is optional so tests can reset it, or emplace a new one after a bus restart.
class SSSDInfoTest : public ::testing::Test {
protected:
    TestSystemBus bus;
    std::optional<TestInfoPipe> service{std::in_place, Domains(), Users()};
};

// Calls a const list accessor through a member pointer on an empty list, so the result holds only
// what that accessor added.
nuv_string_list Items(void (SSSDInfo::*get)(nuv_string_list&) const, const SSSDInfo& info)
{
    nuv_string_list items;
    (info.*get)(items);
    return items;
}

TEST_F(SSSDInfoTest, DomainAndUser)
{
    // The expected call log shows FindDomainByName asked with "lab.test", so the leading dot given
    // here is dropped before the lookup.
    SSSDInfo info(".lab.test");
    EXPECT_TRUE(info.IsOnline());
    ASSERT_TRUE(info.UserGet("alice"));
    EXPECT_FALSE(info.UserIsLocked());
    EXPECT_EQ(info.UserHometype(), "nfs");
    EXPECT_EQ(info.UserHomeserver(), "fs.lab.test");
    EXPECT_EQ(Items(&SSSDInfo::UserLocalGroups, info),
              (nuv_string_list{"wheel", "audio", "video", "plugdev"}));
    EXPECT_EQ(Items(&SSSDInfo::UserAllowedHostGroups, info), nuv_string_list{"servers"});
    // The list starts with "already" to show UserAllowedHosts appends after existing items instead
    // of replacing them.
    nuv_string_list hosts{"already"};
    info.UserAllowedHosts(hosts);
    EXPECT_EQ(hosts, (nuv_string_list{"already", "h1.lab.test", "h2.lab.test"}));

    // Only four calls despite the many accessor calls above: the accessors answer from the
    // attributes UserGet fetched and make no calls of their own.
    EXPECT_EQ(service->Calls(),
              (std::vector<std::string>{
                  kFindDomain + "lab.test",
                  "org.freedesktop.sssd.infopipe.Domains.Domain.IsOnline "
                  "/org/freedesktop/sssd/infopipe/Domains/0",
                  kFindUser + "alice",
                  "org.freedesktop.DBus.Properties.Get /org/freedesktop/sssd/infopipe/Users/0 "
                  "org.freedesktop.sssd.infopipe.Users.User extraAttributes",
              }));

    // A user without extra attributes leaves every field empty.
    EXPECT_TRUE(info.UserGet("bare"));
    EXPECT_FALSE(info.UserIsLocked());
    EXPECT_EQ(info.UserHometype(), "");
    EXPECT_EQ(info.UserHomeserver(), "");
    EXPECT_TRUE(Items(&SSSDInfo::UserLocalGroups, info).empty());
    EXPECT_TRUE(Items(&SSSDInfo::UserAllowedHosts, info).empty());
    EXPECT_TRUE(Items(&SSSDInfo::UserAllowedHostGroups, info).empty());
}

// The lock bit of the capability word, and values the directory never
// writes, which lock.
TEST_F(SSSDInfoTest, LockedState)
{
    // Per this table, unparseable, empty, signed, leading-blank and too-large texts all lock;
    // cap-twice reads as unlocked even though its first value alone, as in "locked", would lock.
    const struct {
        const char* user;
        bool locked;
    } cases[] = {
        {"alice", false},
        {"bare", false},
        {"locked", true},
        {"cap-abc", true},
        {"cap-empty", true},
        {"cap-both-high-bits", true},
        {"cap-bit-31", false},
        {"cap-too-big", true},
        {"cap-signed", true},
        {"cap-blank", true},
        {"cap-twice", false},
    };
    // One object is reused, so each UserGet must replace the previous user's attributes; "bare"
    // after "alice" must not inherit alice's value.
    SSSDInfo info("lab.test");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        EXPECT_TRUE(info.UserGet(c.user));
        EXPECT_EQ(info.UserIsLocked(), c.locked);
    }
}

// Every answer of another shape, an error and an unknown user count as a
// user SSSD does not know; the previous user's fields are gone.
TEST_F(SSSDInfoTest, MalformedUserAnswers)
{
    SSSDInfo info("lab.test");
    // "nobody" is not in Users(), the unknown-user case.
    for (const char* user : {"find-no-args", "find-string", "find-error", "get-no-args",
                             "get-string", "get-other-variant", "get-error", "nobody"}) {
        SCOPED_TRACE(user);
        // Loading alice first makes leftovers visible: had a failed UserGet kept the old fields,
        // the home type would still read "nfs".
        ASSERT_TRUE(info.UserGet("alice"));
        EXPECT_FALSE(info.UserGet(user));
        EXPECT_EQ(info.UserHometype(), "");
        EXPECT_TRUE(Items(&SSSDInfo::UserAllowedHosts, info).empty());
        EXPECT_TRUE(Items(&SSSDInfo::UserLocalGroups, info).empty());
    }
}

// Names that cannot be asked for are refused without a call: a null name,
// and one that is not UTF-8, which D-Bus would end the process for.
TEST_F(SSSDInfoTest, NamesNotAsked)
{
    SSSDInfo info("lab.test");
    // Neither a null name nor one holding a byte that is not valid UTF-8 reaches the bus: Calls()
    // still holds only the constructor's domain lookup.
    EXPECT_FALSE(info.UserGet(nullptr));
    EXPECT_FALSE(info.UserGet("caf\xe9"));
    EXPECT_EQ(service->Calls(), std::vector<std::string>{kFindDomain + "lab.test"});

    // With an empty domain the count stays at the one earlier lookup, so this object asks the
    // service neither for a domain nor for a user.
    SSSDInfo none("");
    EXPECT_FALSE(none.IsOnline());
    EXPECT_FALSE(none.UserGet("alice"));
    EXPECT_EQ(service->Calls().size(), 1u);
}

// Failed domain lookups: only an answer without an object path is
// reported, on standard error; the object then answers false.
TEST_F(SSSDInfoTest, DomainFailures)
{
    // reported is true only for lookups answered with no arguments or with a string; an offline,
    // unknown or failing domain, and every IsOnline failure, write nothing.
    const struct {
        const char* domain;
        bool reported;
    } cases[] = {
        {"off.test", false},
        {"unknown.test", false},
        {"error.test", false},
        {"no-args.test", true},
        {"string.test", true},
        {"online-string.test", false},
        {"online-none.test", false},
        {"online-error.test", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        std::optional<SSSDInfo> info;
        // The constructor runs inside StderrOf so its output is captured; the optional lets the
        // object outlive the lambda. rfind with position 0 is a prefix test.
        const std::string said = StderrOf([&] { info.emplace(c.domain); });
        EXPECT_EQ(said.rfind("Get domain object path: ", 0) == 0, c.reported) << said;
        EXPECT_FALSE(info->IsOnline());
    }

    // With the service gone the bus itself answers the lookup with an error, and that case prints
    // nothing either.
    service.reset(); // the bus answers for a service that is not there
    const std::string said = StderrOf([&] { EXPECT_FALSE(SSSDInfo("lab.test").IsOnline()); });
    EXPECT_EQ(said, "");
}

// A call without an answer gives up after three seconds.
TEST_F(SSSDInfoTest, AnswersThatNeverCome)
{
    using Clock = std::chrono::steady_clock;
    // silent.test never answers its lookup and get-silent never answers its Get; each span must
    // last at least 2.9 s and stay below 3 s plus a scaled slack, so each unanswered call waits
    // once, on its own.
    const auto start = Clock::now();
    SSSDInfo silent("silent.test");
    EXPECT_FALSE(silent.IsOnline());
    const auto afterDomain = Clock::now();
    SSSDInfo info("lab.test");
    EXPECT_FALSE(info.UserGet("get-silent"));
    const auto afterUser = Clock::now();
    for (const auto took : {afterDomain - start, afterUser - afterDomain}) {
        EXPECT_GE(took, std::chrono::milliseconds(2900));
        EXPECT_LT(took, std::chrono::seconds(3) + nuvtest::Scaled(std::chrono::seconds(3)));
    }
}

// Each object has a connection of its own: after the bus restarts a new
// object works, and the old one only answers false.
TEST_F(SSSDInfoTest, BusRestartBetweenObjects)
{
    // before holds a connection to the first bus; the service is dropped before the restart and
    // built again after it, so it registers on the new bus.
    SSSDInfo before("lab.test");
    EXPECT_TRUE(before.IsOnline());
    service.reset();
    bus.Restart();
    service.emplace(Domains(), Users());

    SSSDInfo after("lab.test");
    EXPECT_TRUE(after.IsOnline());
    EXPECT_TRUE(after.UserGet("alice"));
    // The old object keeps its dead connection and does not reconnect, so both its calls answer
    // false.
    EXPECT_FALSE(before.IsOnline());
    EXPECT_FALSE(before.UserGet("alice"));
}

TEST(SSSDInfoNoBus, AnswersFalse)
{
    // The address names a socket that does not exist in an empty temporary directory, so
    // connecting fails; the variable is set with overwrite and cleared at the end.
    nuvtest::TempDir dir;
    const std::string address = "unix:path=" + (dir / "no-socket");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    SSSDInfo info("lab.test");
    EXPECT_FALSE(info.IsOnline());
    EXPECT_FALSE(info.UserGet("alice"));
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace
