// Changing single attributes of domain users (capability word, Linux
// capabilities, photo, MIC level, allowed hosts, password) against the
// lab's slapd, KDC and kadmind through real bundles, directly and over the
// daemon path, where the "nuv-rpc" stand-in records "rpc-user-attr" and
// "rpc-user-hosts" (their server side lies outside the system); and the
// host management rights that the capability word and the allowed lists
// give, on real entries.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVCore.h"
#include "INUVRpcWrapper.h"
#include "LabCore.h"
#include "LabSeed.h"
#include "NUVHost.h"
#include "NUVUser.h"
#include "TriggerRecorder.h"
#include "UserChangesLab.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

// The nuv-config container under the lab's base DN; the two groups below it are checked through
// their "member" values after each change of the capability word.
const std::string kNuvConfig = std::string("ou=nuv-config,") + DirectoryLab::kBaseDn;
const std::string kAdministrators = ChildDn("cn", "administrators", kNuvConfig);
const std::string kHostAdders = ChildDn("cn", "hostadders", kNuvConfig);
// The exact warning text, wrapped by LoggedWarning, that a change able to touch the Kerberos ACL
// must log exactly once.
const char* const kAclWarning =
    "Kerberos ACL may be changed. Don't forget invoke 'admin-apply' command.";

// The bytes of a photo and a copy of the one the user has.
std::string PhotoOf(CNUVUser& user)
{
    // GetPhoto hands back a buffer the caller releases with std::free and reports its size in
    // `length`; a null pointer means the user has no photo and yields "(none)".
    unsigned long length = 0;
    char* const photo = user.GetPhoto(length);
    if (photo == nullptr)
        return "(none)";
    // Building the string with an explicit length keeps embedded zero bytes, which the photo test
    // depends on.
    std::string bytes(photo, length);
    std::free(photo);
    return bytes;
}

// Adds helpers for making users, counting queued ACL tasks and reading a principal's ticket flag
// to the user-changes fixture.
class UserAccessLabTest : public UserChangesLabTest {
protected:
    // A user made through the object on a direct bundle with Kerberos
    // administration, loaded at level 1 on a bundle with `flags`.
    std::unique_ptr<CNUVUser> Made(const std::string& name, uid_t uid,
                                   unsigned flags = kDirectKadmFlags,
                                   const std::string& policy = "staff",
                                   const std::string& password = kPassword)
    {
        // Creation always goes through a direct bundle with Kerberos administration, so the
        // principal exists even when `flags` later load the user for the daemon path; only the
        // reload uses `flags`.
        UserValues values;
        values.uid = uid;
        values.policy = policy;
        Create(*User(kDirectKadmFlags), name, values, password);
        return Loaded(flags, name);
    }

    // Counts the queued entries under kTasks with x-nuv-task=update-krb-acl; tests call
    // ResetQueues first, so one change that touches the ACL reads as 1.
    size_t AclTasks() const { return ChildDns(kTasks, "(x-nuv-task=update-krb-acl)").size(); }

    // The principal's attribute "no tickets of any kind" (0x40), as
    // kadmin.local shows it.
    bool NoTickets(const std::string& name)
    {
        // A plain substring search of the getprinc output, so any principal listing that flag
        // counts as locked.
        return lab->KadminLocal("getprinc " + name).find("DISALLOW_ALL_TIX") != std::string::npos;
    }
};

// ---------------------------------------------------------------------------
// The capability word, directly

TEST_F(UserAccessLabTest, TheWordDecidesTheGroupsOfAdministrators)
{
    // Each row gives the word passed in, the decimal the entry must store and the expected
    // memberships; e.g. 0x80000002 is 2147483648 + 2 = 2147483650 and puts the user in both
    // groups, while 0x1 adds only "hostadders".
    const struct {
        nuv_user_caps caps;
        const char* stored;
        bool hostAdder;
        bool administrator;
    } cases[] = {
        {0x1, "1", true, false},
        {0x100, "0", false, false}, // no bit that is kept: the rest all the same
        {0x80000002, "2147483650", true, true},
    };
    // The uid grows per row, so each row works on its own user (caps2800, caps2801, caps2802) and
    // no row sees another's groups.
    uid_t uid = 2800;
    for (const auto& c : cases) {
        const std::string name = "caps" + std::to_string(uid);
        SCOPED_TRACE(name);
        const auto user = Made(name, uid++);
        // The recorder and the queue reset come after Made, so the creation's own trigger and
        // tasks are not counted.
        TriggerRecorder triggers(*core, kOpname);
        ResetQueues();
        const std::string log = LabLogOf([&] { user->SetCaps(c.caps); });
        EXPECT_THAT(log, HasSubstr("Modifying object user '" + name + "': setting capabilities...\n"));
        // One warning even for 0x80000002, where two groups change at once.
        EXPECT_EQ(Occurrences(log, LoggedWarning(kAclWarning)), 1);
        // No row sets the lock bit 0x40000000, so no ticket message may appear.
        EXPECT_THAT(log, Not(HasSubstr("Kerberos tickets")));
        EXPECT_EQ(Value(UserDn(name), "x-nuv-user-cap"), c.stored);
        // The object's cached word must equal the stored, masked value, not the word passed in.
        EXPECT_EQ(user->caps(), std::stoul(c.stored));
        const auto members = [](const std::vector<std::string>& dns, const std::string& dn) {
            return std::find(dns.begin(), dns.end(), dn) != dns.end();
        };
        EXPECT_EQ(members(Values(kHostAdders, "member"), UserDn(name)), c.hostAdder);
        EXPECT_EQ(members(Values(kAdministrators, "member"), UserDn(name)), c.administrator);
        // The built-in administrator stays a member in every row, so "administrators" is never
        // left without a member.
        EXPECT_TRUE(members(Values(kAdministrators, "member"), DirectoryLab::kAdminDn));
        EXPECT_EQ(AclTasks(), 1u);
        EXPECT_THAT(triggers.Suffixes(name), ElementsAre("MODIFIED"));

        // The word it has now changes nothing at all.
        const std::string again = LabLogOf([&] {
            // Setting the word the object already holds makes no write, logs nothing, queues no
            // second task and fires no trigger.
            EXPECT_EQ(WritesOf([&] { user->SetCaps(user->caps()); }), 0);
        });
        EXPECT_EQ(again, "");
        EXPECT_EQ(AclTasks(), 1u);
        EXPECT_THAT(triggers.Suffixes(name), ElementsAre("MODIFIED"));
    }
}

TEST_F(UserAccessLabTest, TheLockBitForbidsAndAllowsTickets)
{
    const auto user = Made("lockme", 2810);
    // 0x40000000 is the lock bit alone; setting it must mark the principal DISALLOW_ALL_TIX, and
    // kinit with the right password must then fail.
    const std::string forbid = LabLogOf([&] { user->SetCaps(0x40000000); });
    EXPECT_THAT(forbid, HasSubstr("Forbid the issuance of any Kerberos tickets for principal "
                                  "'lockme@LAB.TEST'...\n"));
    EXPECT_TRUE(NoTickets("lockme"));
    EXPECT_TRUE(user->IsLocked());
    EXPECT_THAT(KinitError("lockme", kPassword), Not(IsEmpty()));

    // Clearing the word reverses the lock, and an empty KinitError means kinit succeeded.
    const std::string allow = LabLogOf([&] { user->SetCaps(0); });
    EXPECT_THAT(allow, HasSubstr("Allow the issuance of any Kerberos tickets for principal "
                                 "'lockme@LAB.TEST'...\n"));
    EXPECT_FALSE(NoTickets("lockme"));
    EXPECT_EQ(KinitError("lockme", kPassword), "");
}

// The principal's record is read when the object holds none (a user loaded
// at level 4); without Kerberos administration there is none to change, and
// the lock is refused before the word, a group or a task is written.
TEST_F(UserAccessLabTest, ALockChangeNeedsThePrincipalsRecord)
{
    // The object Made returns is dropped; a fresh one is loaded at kUserLevelEverything.
    Made("level4", 2820);
    auto user = User(kDirectKadmFlags);
    ASSERT_TRUE(user->Get("level4", kUserLevelEverything, false));
    // 0x40000001 is the lock bit plus bit 0x1, stored as 1073741825.
    user->SetCaps(0x40000001);
    EXPECT_TRUE(NoTickets("level4"));
    EXPECT_EQ(Value(UserDn("level4"), "x-nuv-user-cap"), "1073741825");

    // A bundle without Kerberos administration cannot share the login.
    user.reset();
    // The user is released first and then the fixture's bundle, so Loaded opens a bundle with
    // kDirectFlags, which has no Kerberos administration.
    bundle.reset();
    user = Loaded(kDirectFlags, "level4");
    TriggerRecorder triggers(*core, kOpname);
    ResetQueues();
    // 0x80000000 drops the lock bit of the current 1073741825, so the principal's record is needed
    // and the check error comes before any write.
    EXPECT_EQ(WritesOf([&] {
                  EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { user->SetCaps(0x80000000); }),
                            "Check error NUV object isn't valid.");
              }),
              0);
    EXPECT_EQ(Value(UserDn("level4"), "x-nuv-user-cap"), "1073741825");
    EXPECT_EQ(AclTasks(), 0u);
    EXPECT_THAT(triggers.fired, IsEmpty());
    EXPECT_TRUE(NoTickets("level4"));
    // A change that keeps the lock needs no record.
    user->SetCaps(0x40000000);
    EXPECT_EQ(Value(UserDn("level4"), "x-nuv-user-cap"), "1073741824");
}

// A groupOfNames keeps at least one member: the last administrator cannot
// leave "administrators", and the word goes back to the one before.
TEST_F(UserAccessLabTest, ARefusedGroupChangePutsTheWordBack)
{
    // 0x80000001 (2147483649) makes the user an administrator and a host adder.
    const auto user = Made("lastadm", 2830);
    user->SetCaps(0x80000001);
    // Replacing "member" leaves the user the only administrator, so dropping its word to 0 would
    // empty the group.
    lab->Modify("dn: " + kAdministrators + "\nchangetype: modify\nreplace: member\nmember: " +
                UserDn("lastadm") + "\n");
    TriggerRecorder triggers(*core, kOpname);
    ResetQueues();
    // Only the failure is checked, not its text; the assertions after it fix the state left
    // behind.
    EXPECT_THAT(ErrorOf([&] { user->SetCaps(0); }), Not(IsEmpty()));
    EXPECT_EQ(Value(UserDn("lastadm"), "x-nuv-user-cap"), "2147483649");
    // After the refusal "hostadders" holds just the built-in administrator.
    EXPECT_THAT(Values(kHostAdders, "member"), ElementsAre(DirectoryLab::kAdminDn));
    EXPECT_THAT(Values(kAdministrators, "member"), ElementsAre(UserDn("lastadm")));
    EXPECT_EQ(AclTasks(), 0u);
    EXPECT_THAT(triggers.fired, IsEmpty());
}

// ---------------------------------------------------------------------------
// The other attributes, directly

TEST_F(UserAccessLabTest, LinuxCapabilitiesKeepTheFirstNumber)
{
    // Rows pair the stored value before with the one expected after; the first number keeps its
    // value but is rewritten in lowercase hex ("0X5" becomes "0x5"), and with no value before it
    // becomes "0x0".
    const struct {
        const char* before; // "" for none
        const char* after;
    } cases[] = {{"0X5:0X3", "0x5:0x20"}, {"", "0x0:0x20"}};
    uid_t uid = 2840;
    for (const auto& c : cases) {
        const std::string name = "lcaps" + std::to_string(uid);
        SCOPED_TRACE(name);
        const auto user = Made(name, uid++);
        // Only a non-empty value is written, then the user is read again at level 1 so the object
        // sees it.
        if (*c.before != '\0') {
            lab->Modify("dn: " + UserDn(name) + "\nchangetype: modify\nreplace: x-nuv-user-caps\n"
                        "x-nuv-user-caps: " + c.before + "\n");
            ASSERT_TRUE(user->Get(name, 1, false));
        }
        TriggerRecorder triggers(*core, kOpname);
        // 0x20 is 32; the second number of the stored pair is replaced by it.
        EXPECT_EQ(WritesOf([&] { user->SetLinuxCaps(0x20); }), 1);
        EXPECT_EQ(Value(UserDn(name), "x-nuv-user-caps"), c.after);
        EXPECT_EQ(user->linuxCaps(), 0x20u);
        // The same set again is written all the same.
        EXPECT_EQ(WritesOf([&] { user->SetLinuxCaps(0x20); }), 1);
        EXPECT_THAT(triggers.Suffixes(name), ElementsAre("MODIFIED", "MODIFIED"));
    }
}

TEST_F(UserAccessLabTest, ThePhotoIsKeptAsBytes)
{
    const auto user = Made("photo", 2850);
    // Nine bytes with zeros inside and bytes above 0x7f; the explicit length is needed because the
    // literal would end at its first zero.
    const std::string bytes("\xff\xd8\0jpeg\x80\0", 9);
    user->SetPhoto(bytes.data(), bytes.size());
    EXPECT_EQ(PhotoOf(*user), bytes);
    TriggerRecorder triggers(*core, kOpname);
    // The photo is removed once with a null pointer and once with a non-null pointer of length 0;
    // both mean "no photo". Each round sets the photo again first, so there is one to remove.
    for (const char* none : {static_cast<const char*>(nullptr), "x"}) {
        SCOPED_TRACE(none == nullptr ? "null" : "length 0");
        user->SetPhoto(bytes.data(), bytes.size());
        EXPECT_EQ(WritesOf([&] { user->SetPhoto(none, 0); }), 1);
        EXPECT_EQ(PhotoOf(*user), "(none)");
        // Without a photo there is nothing to remove.
        EXPECT_EQ(WritesOf([&] { user->SetPhoto(none, 0); }), 0);
    }
    EXPECT_THAT(triggers.Suffixes("photo"), ElementsAre("MODIFIED", "MODIFIED", "MODIFIED",
                                                        "MODIFIED", "MODIFIED", "MODIFIED"));
}

TEST_F(UserAccessLabTest, BeforeCompatibility15ThereIsNoPhoto)
{
    // VERSION 1.4 sets compatibility below 1.5; the seeded jpegPhoto stays in the directory, yet
    // the object reports none and SetPhoto neither writes nor logs.
    StartCore(labLdap | labKadmin | labRpc, {{"VERSION", "1.4"}});
    seed->User("oldphoto", 2855, "jpegPhoto:: AAEC\n");
    const auto user = Loaded(kDirectFlags, "oldphoto");
    TriggerRecorder triggers(*core, kOpname);
    EXPECT_EQ(LabLogOf([&] { EXPECT_EQ(WritesOf([&] { user->SetPhoto("new", 3); }), 0); }), "");
    EXPECT_EQ(PhotoOf(*user), "(none)");
    EXPECT_THAT(triggers.fired, IsEmpty());
}

TEST_F(UserAccessLabTest, TheMicLevelChangesWhenItDiffers)
{
    const auto user = Made("mic", 2860);
    TriggerRecorder triggers(*core, kOpname);
    // A new user starts at MIC level 0, so setting 0 is skipped silently.
    EXPECT_EQ(LabLogOf([&] { EXPECT_EQ(WritesOf([&] { user->SetMICLevel(0); }), 0); }), "");
    const std::string log = LabLogOf([&] { user->SetMICLevel(3); });
    EXPECT_THAT(log, HasSubstr("Modifying object user 'mic': setting MIC level '3'...\n"));
    EXPECT_EQ(Value(UserDn("mic"), "x-nuv-user-mic-level"), "3");
    EXPECT_EQ(user->miclevel(), 3u);
    EXPECT_THAT(triggers.Suffixes("mic"), ElementsAre("MODIFIED"));
}

TEST_F(UserAccessLabTest, AllowedHostsChangeByTheirDifference)
{
    const auto user = Made("hosts", 2870);
    // The stored hosts come back sorted, and the comparison below ignores the order given.
    user->SetAllowedHosts({"h1.lab.test", "h2.lab.test"}, {"grp1"});
    EXPECT_THAT(Values(UserDn("hosts"), "x-nuv-allowed-hosts"),
                ElementsAre("h1.lab.test", "h2.lab.test"));
    TriggerRecorder triggers(*core, kOpname);
    ResetQueues();
    // The same lists in another order: nothing.
    EXPECT_EQ(WritesOf([&] { user->SetAllowedHosts({"h2.lab.test", "h1.lab.test"}, {"grp1"}); }),
              0);
    EXPECT_THAT(triggers.fired, IsEmpty());

    // One host in, one out: one modify that adds one value and deletes one.
    const std::string operations = OperationsOf(
        bundle, [&] { user->SetAllowedHosts({"h1.lab.test", "h3.lab.test"}, {"grp1"}); });
    EXPECT_EQ(Occurrences(operations, " MOD dn="), 1);
    EXPECT_THAT(operations, HasSubstr("MOD attr=x-nuv-allowed-hosts x-nuv-allowed-hosts\n"));
    EXPECT_THAT(Values(UserDn("hosts"), "x-nuv-allowed-hosts"),
                ElementsAre("h1.lab.test", "h3.lab.test"));
    // A user without capabilities changes no Kerberos ACL.
    EXPECT_EQ(AclTasks(), 0u);

    // A name given twice is stored once.
    EXPECT_EQ(WritesOf([&] {
                  // Duplicates collapse in both lists: two "h4.lab.test" become one value, two
                  // "grp2" become one group.
                  user->SetAllowedHosts({"h4.lab.test", "h4.lab.test"}, {"grp2", "grp2"});
              }),
              1);
    EXPECT_THAT(Values(UserDn("hosts"), "x-nuv-allowed-hosts"), ElementsAre("h4.lab.test"));
    EXPECT_THAT(Values(UserDn("hosts"), "x-nuv-allowed-host-groups"), ElementsAre("grp2"));
    nuv_string_list cached;
    user->AllowedHosts(cached);
    EXPECT_THAT(cached, ElementsAre("h4.lab.test"));
    // Two triggers: the difference change and the duplicate change; the unchanged call fired none.
    EXPECT_THAT(triggers.Suffixes("hosts"), ElementsAre("MODIFIED", "MODIFIED"));

    // A host adder's allowed hosts are in the Kerberos ACL.
    user->SetCaps(0x1);
    ResetQueues();
    const std::string log = LabLogOf([&] { user->SetAllowedHosts({}, {}); });
    EXPECT_EQ(Occurrences(log, LoggedWarning(kAclWarning)), 1);
    EXPECT_EQ(AclTasks(), 1u);
    EXPECT_THAT(Values(UserDn("hosts"), "x-nuv-allowed-hosts"), IsEmpty());
}

TEST_F(UserAccessLabTest, ChangePwdLeavesThePolicyToKerberos)
{
    // The "strict" policy demands at least 12 characters: "Long-enough-pw-1" has 16, "Short-pw-3"
    // only 10, so Kerberos refuses the latter.
    AddPolicy("strict", "-minlength 12");
    const auto user = Made("pwuser", 2880, kDirectKadmFlags, "strict", "Long-enough-pw-1");
    TriggerRecorder triggers(*core, kOpname);
    const std::string log = LabLogOf([&] { user->ChangePwd("Another-long-pw-2"); });
    EXPECT_THAT(log, HasSubstr("Modifying object user 'pwuser': changing password...\n"));
    // The new password never appears in the log.
    EXPECT_THAT(log, Not(HasSubstr("Another-long-pw-2")));
    EXPECT_EQ(KinitError("pwuser", "Another-long-pw-2"), "");
    EXPECT_THAT(ErrorOf([&] { user->ChangePwd("Short-pw-3"); }),
                HasSubstr("Failed to change password for principal 'pwuser@LAB.TEST'."));
    EXPECT_THAT(KinitError("pwuser", "Short-pw-3"), Not(IsEmpty()));
    // The refused change leaves the previous password working, and fires no trigger: only one
    // MODIFIED is recorded.
    EXPECT_EQ(KinitError("pwuser", "Another-long-pw-2"), "");
    EXPECT_THAT(triggers.Suffixes("pwuser"), ElementsAre("MODIFIED"));
}

// ---------------------------------------------------------------------------
// The daemon path

TEST_F(UserAccessLabTest, OverTheDaemonTheWordIsReadBack)
{
    // Seeding writes the entry directly, so no trigger from creation reaches the recorder made
    // below.
    seed->User("rpccaps", 2890);
    RpcRecord& rpc = Rpc();
    // The daemon stores the kept bits, as the direct path would.
    rpc.handlers["rpc-user-attr"] = [this](const RpcRecord::Request& request) {
        // Masking with kUserCapStored reproduces what the direct path stores, so caps() can be
        // checked against the same mask.
        const unsigned long caps = std::stoul(request.Arg("value")) & kUserCapStored;
        lab->Modify("dn: " + UserDn(request.Arg("user")) + "\nchangetype: modify\nreplace: "
                    "x-nuv-user-cap\nx-nuv-user-cap: " + std::to_string(caps) + "\n");
        return nuv_rpc_request::values{};
    };
    const auto user = Loaded(kDaemonFlags, "rpccaps");
    TriggerRecorder triggers(*core, kOpname);
    // The request carries the full word in decimal: 0x80000101 is 2147483648 + 257 = 2147483905,
    // mask or no mask.
    for (const nuv_user_caps caps : {0x100u, 0x80000101u}) {
        SCOPED_TRACE(caps);
        rpc.requests.clear();
        const std::string operations = OperationsOf(bundle, [&] { user->SetCaps(caps); });
        ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-user-attr"});
        EXPECT_EQ(rpc.requests[0].args,
                  (nuv_rpc_request::values{
                      {"user", "rpccaps"}, {"attr", "acaps"}, {"value", std::to_string(caps)}}));
        // One search: after the daemon answers, the entry is read back to refresh the cached word.
        EXPECT_EQ(Occurrences(operations, " SRCH base="), 1);
        // The daemon's change alone.
        EXPECT_EQ(Occurrences(operations, " MOD dn="), 1);
        EXPECT_EQ(user->caps(), caps & kUserCapStored);
    }
    // The last word holds 0x80000000, so the user reads as an administrator, yet over the daemon
    // the library itself adds no group member and queues no ACL task.
    EXPECT_TRUE(user->IsAdm());
    EXPECT_EQ(AclTasks(), 0u);
    EXPECT_THAT(Values(kAdministrators, "member"), ElementsAre(DirectoryLab::kAdminDn));
    EXPECT_THAT(triggers.Suffixes("rpccaps"), ElementsAre("MODIFIED", "MODIFIED"));
}

TEST_F(UserAccessLabTest, OverTheDaemonTheCachedEntryFollows)
{
    // The seeded pair "0X5:0X3" gives linuxCaps() its second number, 3.
    seed->User("rpcattrs", 2891,
               "x-nuv-user-caps: 0X5:0X3\nx-nuv-allowed-hosts: h1.lab.test\njpegPhoto:: AAEC\n");
    const auto user = Loaded(kDaemonFlags, "rpcattrs");
    ASSERT_TRUE(user->Get("rpcattrs", kUserLevelAccess, false));
    ASSERT_EQ(user->linuxCaps(), 3u);
    RpcRecord& rpc = Rpc();
    TriggerRecorder triggers(*core, kOpname);
    // Returns the arguments of the request at `index`; at() throws if fewer requests were sent.
    const auto request = [&rpc](size_t index) { return rpc.requests.at(index).args; };

    // No search at all: after each request the cached entry is updated from the values sent, not
    // read again.
    EXPECT_EQ(SearchesOf([&] {
                  user->SetLinuxCaps(0x20);
                  EXPECT_EQ(user->linuxCaps(), 0x20u);
                  user->SetMICLevel(3);
                  EXPECT_EQ(user->miclevel(), 3u);
                  // Hosts are sorted and deduplicated before sending, and sent joined by ", ", as
                  // request 2 shows.
                  user->SetAllowedHosts({"h3.lab.test", "h2.lab.test", "h3.lab.test"},
                                        {"grp1"});
                  nuv_string_list hosts;
                  user->AllowedHosts(hosts);
                  EXPECT_THAT(hosts, ElementsAre("h2.lab.test", "h3.lab.test"));
                  // The password is sent as attribute "sec" in the request's arguments.
                  user->ChangePwd("Daemon-pw-1");
              }),
              0);
    EXPECT_EQ(request(0), (nuv_rpc_request::values{
                              {"user", "rpcattrs"}, {"attr", "lcaps"}, {"value", "32"}}));
    EXPECT_EQ(request(1), (nuv_rpc_request::values{
                              {"user", "rpcattrs"}, {"attr", "mic"}, {"value", "3"}}));
    EXPECT_EQ(request(2), (nuv_rpc_request::values{{"user", "rpcattrs"},
                                                   {"hosts", "h2.lab.test, h3.lab.test"},
                                                   {"hgroups", "grp1"}}));
    EXPECT_EQ(rpc.requests.at(2).name, "rpc-user-hosts");
    EXPECT_EQ(request(3), (nuv_rpc_request::values{
                              {"user", "rpcattrs"}, {"attr", "sec"}, {"value", "Daemon-pw-1"}}));
    // The daemon wrote nothing: the directory is as it was.
    EXPECT_EQ(Value(UserDn("rpcattrs"), "x-nuv-user-caps"), "0X5:0X3");

    // The photo goes whole under a name that admits large values; the entry
    // is read again, and the photo is read from the directory.
    rpc.requests.clear();
    // 20480 bytes of 0xab; the value goes under "_value" rather than "value".
    const std::string large(20480, '\xab');
    // The one search is the reread of the entry that follows the photo request.
    EXPECT_EQ(SearchesOf([&] { user->SetPhoto(large.data(), large.size()); }), 1);
    ASSERT_EQ(rpc.requests.size(), 1u);
    EXPECT_EQ(rpc.requests[0].Arg("attr"), "photo");
    EXPECT_EQ(rpc.requests[0].Arg("_value").size(), 20480u);
    EXPECT_EQ(rpc.requests[0].Arg("_value"), large);
    // Since no handler wrote anything, the photo read back is the seeded one, not the 20480 bytes
    // sent.
    EXPECT_EQ(PhotoOf(*user), std::string("\0\1\2", 3));
    EXPECT_EQ(rpc.requests.size(), 1u);
    // Five triggers: Linux capabilities, MIC level, hosts, password and photo, one each.
    EXPECT_THAT(triggers.Suffixes("rpcattrs"), ElementsAre("MODIFIED", "MODIFIED", "MODIFIED",
                                                           "MODIFIED", "MODIFIED"));
}

// ---------------------------------------------------------------------------
// Refusals

TEST_F(UserAccessLabTest, EveryChangeNeedsALoadedUser)
{
    // The object is never loaded with Get, so every call, GetPhoto included, meets the same check
    // error.
    CNUVUser user(AdminBundle(kDirectKadmFlags));
    unsigned long length = 0;
    const std::function<void()> calls[] = {
        [&] { user.SetCaps(1); },
        [&] { user.SetLinuxCaps(1); },
        [&] { user.SetPhoto("x", 1); },
        [&] { user.GetPhoto(length); },
        [&] { user.SetMICLevel(1); },
        [&] { user.SetAllowedHosts({"h1.lab.test"}, {}); },
        [&] { user.ChangePwd("pw"); },
    };
    for (const auto& call : calls)
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>(call), "Check error NUV object isn't valid.");
}

TEST_F(UserAccessLabTest, ARefusedRequestChangesNothing)
{
    // Seeded Linux capabilities "0x0:0x3" give the cached value 3 that must survive the refusals.
    seed->User("refused", 2895, "x-nuv-user-caps: 0x0:0x3\n");
    const auto user = Loaded(kDaemonFlags, "refused");
    ASSERT_TRUE(user->Get("refused", kUserLevelAccess, false));
    RpcRecord& rpc = Rpc();
    rpc.refusals["rpc-user-attr"] = "refused by the daemon";
    rpc.refusals["rpc-user-hosts"] = "refused by the daemon";
    TriggerRecorder triggers(*core, kOpname);
    const std::function<void()> calls[] = {
        [&] { user->SetCaps(1); },
        [&] { user->SetLinuxCaps(0x20); },
        [&] { user->SetPhoto("x", 1); },
        [&] { user->SetMICLevel(2); },
        [&] { user->SetAllowedHosts({"h1.lab.test"}, {}); },
        [&] { user->ChangePwd("pw"); },
    };
    // Each call sends its request and throws ENUVRpcError with the daemon's text; none leads to a
    // search.
    EXPECT_EQ(SearchesOf([&] {
                  for (const auto& call : calls)
                      EXPECT_EQ(ErrorOfClass<ENUVRpcError>(call),
                                "RPC error: refused by the daemon");
              }),
              0);
    // Six calls, six requests: SetCaps(1) keeps the lock bit unchanged, so it needs no principal
    // record and still reaches the daemon.
    EXPECT_EQ(rpc.requests.size(), 6u);
    // The cached values are those loaded before the refusals: word 0, Linux capabilities 3, MIC
    // level 0, no hosts.
    EXPECT_EQ(user->caps(), 0u);
    EXPECT_EQ(user->linuxCaps(), 3u);
    EXPECT_EQ(user->miclevel(), 0u);
    nuv_string_list hosts;
    user->AllowedHosts(hosts);
    EXPECT_THAT(hosts, IsEmpty());
    EXPECT_THAT(triggers.fired, IsEmpty());
}

// ---------------------------------------------------------------------------
// Host management rights

class HostRightsLabTest : public SeededLabTest {};

TEST_F(HostRightsLabTest, WhoMayManageAHostOrAGroup)
{
    // "grp1" holds h2.lab.test, so a user allowed "grp1" may manage h2 without naming it.
    seed->HostGroup("grp1", "x-nuv-hosts: h2.lab.test\n");
    // Words in decimal: 2147483648 is 0x80000000, 2 is 0x2, 4 is 0x4 and 1 is 0x1.
    seed->User("boss", 2900, "x-nuv-user-cap: 2147483648\n");
    seed->User("allhosts", 2901, "x-nuv-user-cap: 2\n");
    seed->User("plain", 2902, "x-nuv-user-cap: 4\nx-nuv-allowed-hosts: h1.lab.test\n");
    seed->User("adder", 2903,
               "x-nuv-user-cap: 1\nx-nuv-allowed-hosts: h1.lab.test\n"
               "x-nuv-allowed-host-groups: nogroup\nx-nuv-allowed-host-groups: grp1\n");
    seed->User("bare", 2904, "x-nuv-user-cap: 1\n");
    // Locked: the KDC gives it no tickets; here it is an administrator.
    seed->User("lockedboss", 2905, "x-nuv-user-cap: 3221225472\n");
    // A direct bundle without Kerberos administration is enough for these decisions.
    bundle = AdminBundle(kDirectFlags);

    enum Kind { host, group };
    // Rows give the decider, the administrator asked about, the target, the expected answer and
    // any warning logged; "nobody" has no entry and is refused without a log.
    const struct {
        Kind kind;
        const char* admin;
        const char* target;
        bool allowed;
        const char* logged; // "" for nothing
    } cases[] = {
        {host, "nobody", "h1.lab.test", false, ""},
        {host, "boss", "h9.lab.test", true, ""},
        {host, "allhosts", "h9.lab.test", true, ""},
        {host, "plain", "h1.lab.test", false, ""},
        {host, "adder", "h1.lab.test", true, ""},
        {host, "adder", "h2.lab.test", true, ""},
        {host, "adder", "H1.lab.test", false, "Object host group 'nogroup' not found."},
        {host, "lockedboss", "h9.lab.test", true, ""},
        {group, "nobody", "Domain Computers", false, ""},
        {group, "boss", "grp9", true, ""},
        {group, "plain", "Domain Computers", false, ""},
        {group, "bare", "Domain Computers", true, ""},
        {group, "bare", "grp1", false, ""},
        {group, "adder", "grp1", true, ""},
        {group, "adder", "nogroup", true, ""},
        {group, "lockedboss", "grp9", true, ""},
    };
    // "H1.lab.test" differs from the allowed "h1.lab.test" only in case and is refused; the groups
    // are then consulted, and the missing "nogroup" is logged. "bare" (word 1, no lists) may
    // manage "Domain Computers" but not "grp1", while "plain" (word 4) may manage neither.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.admin) + " " + c.target);
        // Both deciders take the same arguments, so one function pointer serves both kinds of row.
        const auto decide = c.kind == host ? IfAdminCanManageHost : IfAdminCanManageHostGroup;
        // Starts opposite to the expected answer, so a decider that never assigns fails the check.
        bool allowed = !c.allowed;
        const std::string log = LabLogOf([&] { allowed = decide(bundle, c.admin, c.target); });
        EXPECT_EQ(allowed, c.allowed);
        EXPECT_EQ(log, *c.logged == '\0' ? "" : LoggedWarning(c.logged));
    }

    // The built-in administrator needs no read.
    for (const auto decide : {IfAdminCanManageHost, IfAdminCanManageHostGroup})
        EXPECT_EQ(SearchesOf([&] { EXPECT_TRUE(decide(bundle, "admin/admin", "h9.lab.test")); }),
                  0);
}

} // namespace
