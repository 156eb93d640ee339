// The directory lab itself: every later LDAP, kadm5, RPC and daemon test
// relies on its identities, access rules, schema, seed and clean ending.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ldap.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DirectoryLab.h"
#include "LabSeed.h"
#include "NUVBaseValidators.h"
#include "NUVCore.h"
#include "NUVSignals.h"
#include "ProcessTree.h"
#include "TestUtils.h"

using nuvtest::DirectoryLab;
using nuvtest::ErrorOf;
using nuvtest::LabIndexes;
using nuvtest::RunProgram;
using testing::HasSubstr;
using testing::Not;
using Daemon = DirectoryLab::Daemon;

namespace {

const std::string kBase = DirectoryLab::kBaseDn;
const std::string kServerUri = std::string("ldap://") + DirectoryLab::kServer;

// One LDAP connection of the test, in this process (a MEMORY: cache is seen
// by nothing else).
class Client {
public:
    explicit Client(const std::string& uri = kServerUri)
    {
        if (ldap_initialize(&m_ld, uri.c_str()) != LDAP_SUCCESS)
            throw std::runtime_error("ldap_initialize " + uri);
        const int version = LDAP_VERSION3;
        ldap_set_option(m_ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    }
    // Unbinding also frees the handle, whether or not a bind ever happened. Copying is deleted so
    // that only one object ever frees a handle.
    ~Client() { ldap_unbind_ext_s(m_ld, nullptr, nullptr); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // KRB5CCNAME is overwritten for the whole process, so the GSSAPI bind uses the cache named
    // last. Binds on different clients must therefore run one after another, each right after its
    // own cache is set. The interaction callback supplies nothing, since LDAP_SASL_QUIET with
    // GSSAPI asks no questions. Returns the LDAP result code.
    int BindGssapi(const std::string& cache)
    {
        setenv("KRB5CCNAME", cache.c_str(), 1);
        return ldap_sasl_interactive_bind_s(
            m_ld, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET,
            [](LDAP*, unsigned, void*, void*) { return LDAP_SUCCESS; }, nullptr);
    }
    // An empty DN is passed as null, which makes this an anonymous simple bind. The berval points
    // into `password` without copying it, which holds because the synchronous call returns before
    // the string can go away.
    int BindSimple(const std::string& dn, const std::string& password)
    {
        berval credentials{password.size(), const_cast<char*>(password.data())};
        return ldap_sasl_bind_s(m_ld, dn.empty() ? nullptr : dn.c_str(), LDAP_SASL_SIMPLE,
                                &credentials, nullptr, nullptr, nullptr);
    }
    // A bound entry yields "dn:<its DN>" and an anonymous connection yields "". On failure the
    // text "whoami failed" is returned, so an equality check against a DN fails and shows the
    // reason.
    std::string WhoAmI()
    {
        berval* authzid = nullptr;
        if (ldap_whoami_s(m_ld, &authzid, nullptr, nullptr) != LDAP_SUCCESS)
            return "whoami failed";
        const std::string text = authzid ? std::string(authzid->bv_val, authzid->bv_len) : "";
        ber_bvfree(authzid);
        return text;
    }
    // Replaces one value; returns the result code.
    int Replace(const std::string& dn, const std::string& attr, const std::string& value)
    {
        // LDAPMod value arrays must end with a null pointer. The const_cast only satisfies the C
        // API's char* type, and the strings outlive the synchronous modify call.
        char* values[] = {const_cast<char*>(value.c_str()), nullptr};
        // The braces fill mod_op, mod_type and the first member of the value union, mod_values.
        LDAPMod mod{LDAP_MOD_REPLACE, const_cast<char*>(attr.c_str()), {values}};
        LDAPMod* mods[] = {&mod, nullptr};
        return ldap_modify_ext_s(m_ld, dn.c_str(), mods, nullptr, nullptr);
    }
    // Adds a stamp entry, as the daemons keep theirs; the result code.
    int AddStamp(const std::string& dn, const std::string& cn)
    {
        // The entry's RDN must match the cn value given here, so callers derive `cn` from the DN's
        // first component.
        char* classes[] = {const_cast<char*>("x-nuv-timestamp-object"), nullptr};
        char* names[] = {const_cast<char*>(cn.c_str()), nullptr};
        LDAPMod objectClass{LDAP_MOD_ADD, const_cast<char*>("objectClass"), {classes}};
        LDAPMod name{LDAP_MOD_ADD, const_cast<char*>("cn"), {names}};
        LDAPMod* mods[] = {&objectClass, &name, nullptr};
        return ldap_add_ext_s(m_ld, dn.c_str(), mods, nullptr, nullptr);
    }
    int Delete(const std::string& dn) { return ldap_delete_ext_s(m_ld, dn.c_str(), nullptr, nullptr); }
    // The DNs found, or the result code as "rc=N" when the search fails.
    std::vector<std::string> Find(const std::string& base, int scope, const std::string& filter)
    {
        LDAPMessage* result = nullptr;
        // Requesting only LDAP_NO_ATTRS makes the server send DNs without attributes, which is all
        // this method returns.
        char* noAttrs[] = {const_cast<char*>(LDAP_NO_ATTRS), nullptr};
        const int rc = ldap_search_ext_s(m_ld, base.c_str(), scope, filter.c_str(), noAttrs, 0,
                                         nullptr, nullptr, nullptr, 0, &result);
        std::vector<std::string> dns;
        // A failed search still walks the result afterwards, so entries sent before the failure
        // follow the "rc=N" line. A base that does not exist gives exactly {"rc=32"}.
        if (rc != LDAP_SUCCESS)
            dns.push_back("rc=" + std::to_string(rc));
        for (LDAPMessage* entry = ldap_first_entry(m_ld, result); entry;
             entry = ldap_next_entry(m_ld, entry)) {
            // ldap_get_dn allocates the DN string. It is copied into the vector and freed at once
            // with the library's own ldap_memfree.
            char* dn = ldap_get_dn(m_ld, entry);
            dns.push_back(dn);
            ldap_memfree(dn);
        }
        ldap_msgfree(result);
        return dns;
    }

private:
    // Owned LDAP handle, set by the constructor and released by the destructor.
    LDAP* m_ld = nullptr;
};

// Gets tickets through the lab and returns the cache name. The test below expects a "MEMORY:"
// cache, visible only inside this process.
std::string Cache(const char* principal, const char* password)
{
    return DirectoryLab::Get().Kinit(principal, password);
}

class DirectoryLabTest : public testing::Test {
protected:
    // Every test of this fixture passes this check before it touches the lab.
    void SetUp() override { NUV_REQUIRE_LAB(); }
};

// ---------------------------------------------------------------------------
// The host and the identities

TEST_F(DirectoryLabTest, HostIsTheServerWithAnAddressThatIsNotLoopback)
{
    // Get is called only to bring the lab up before the host name is read.
    DirectoryLab::Get();
    // The buffer starts out empty, so a failed gethostname compares as "" and not as leftover
    // bytes.
    char name[256] = "";
    gethostname(name, sizeof name);
    EXPECT_STREQ(name, DirectoryLab::kServer);
    addrinfo hints{};
    // Restricting the lookup to AF_INET makes ai_addr a sockaddr_in, which the cast below relies
    // on. Only the first address found is compared.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    ASSERT_EQ(getaddrinfo(DirectoryLab::kServer, nullptr, &hints, &found), 0);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text,
              sizeof text);
    freeaddrinfo(found);
    EXPECT_STREQ(text, DirectoryLab::kServerAddress);
}

TEST_F(DirectoryLabTest, GssapiBindsAreTheUsersEntries)
{
    struct Case {
        const char* principal;
        const char* password;
        const char* dn;
    };
    // Each principal gets its own cache and its own fresh connection, so one bind cannot carry
    // over into the next check.
    for (const Case& c : {Case{DirectoryLab::kAdmin, DirectoryLab::kAdminPassword,
                               DirectoryLab::kAdminDn},
                          Case{DirectoryLab::kUser, DirectoryLab::kUserPassword,
                               DirectoryLab::kUserDn}}) {
        SCOPED_TRACE(c.principal);
        const std::string cache = Cache(c.principal, c.password);
        // rfind with a start of 0 matches only at position 0, so this is a prefix test.
        EXPECT_EQ(cache.rfind("MEMORY:", 0), 0u);
        Client client;
        ASSERT_EQ(client.BindGssapi(cache), LDAP_SUCCESS);
        // The SASL identity must resolve to the principal's own entry, shown as "dn:" plus that
        // entry's DN.
        EXPECT_EQ(client.WhoAmI(), std::string("dn:") + c.dn);
    }
    // A wrong password makes Kinit throw. ErrorOf returns the message, which names the principal
    // whose tickets could not be had.
    EXPECT_THAT(ErrorOf([] { Cache(DirectoryLab::kUser, "wrong"); }),
                HasSubstr("tickets of alice"));
}

TEST_F(DirectoryLabTest, SimpleBindsCheckThePasswords)
{
    struct Case {
        const char* dn;
        const char* password;
        int rc;
    };
    // The fourth case pairs the user's DN with the administrator's password, showing that each
    // entry checks its own password.
    const Case cases[] = {
        {DirectoryLab::kRootDn, DirectoryLab::kRootPassword, LDAP_SUCCESS},
        {DirectoryLab::kAdminDn, DirectoryLab::kAdminPassword, LDAP_SUCCESS},
        {DirectoryLab::kUserDn, DirectoryLab::kUserPassword, LDAP_SUCCESS},
        {DirectoryLab::kUserDn, DirectoryLab::kAdminPassword, LDAP_INVALID_CREDENTIALS},
        {"", "", LDAP_SUCCESS}, // anonymous
    };
    DirectoryLab::Get();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dn) + " / " + c.password);
        Client client;
        ASSERT_EQ(client.BindSimple(c.dn, c.password), c.rc);
        if (c.rc == LDAP_SUCCESS) {
            // `*c.dn` is false only for the anonymous case, whose identity is the empty string.
            EXPECT_EQ(client.WhoAmI(), *c.dn ? std::string("dn:") + c.dn : "");
        }
    }
}

TEST_F(DirectoryLabTest, AdministratorManagesUsersAndAnonymousOnlyRead)
{
    DirectoryLab& lab = DirectoryLab::Get();
    // Three separate connections, so each keeps its own bind for the whole test.
    Client admin, user, anonymous;
    ASSERT_EQ(admin.BindGssapi(Cache(lab.kAdmin, lab.kAdminPassword)), LDAP_SUCCESS);
    ASSERT_EQ(user.BindGssapi(Cache(lab.kUser, lab.kUserPassword)), LDAP_SUCCESS);
    // Anonymous here means a simple bind with an empty DN and an empty password.
    ASSERT_EQ(anonymous.BindSimple("", ""), LDAP_SUCCESS);

    struct Case {
        const char* who;
        Client& client;
        std::string dn;
        const char* attr;
        const char* value;
        int rc;
    };
    // The database's entry, but not its map size: slapd resizes the map
    // under the searches of its other threads, which then fail ("internal
    // error") or abort slapd.
    const Case cases[] = {
        {"admin", admin, DirectoryLab::kDatabaseDn, "olcSizeLimit", "1000", LDAP_SUCCESS},
        {"admin", admin, "cn=config", "olcIdleTimeout", "0", LDAP_SUCCESS},
        {"admin", admin, kBase, "description", "by a test", LDAP_SUCCESS},
        {"user", user, DirectoryLab::kDatabaseDn, "olcSizeLimit", "1", LDAP_INSUFFICIENT_ACCESS},
        {"user", user, kBase, "description", "by the user", LDAP_INSUFFICIENT_ACCESS},
        {"user", user, DirectoryLab::kUserDn, "description", "mine", LDAP_INSUFFICIENT_ACCESS},
        {"anonymous", anonymous, kBase, "description", "anon", LDAP_STRONG_AUTH_REQUIRED},
    };
    // Anonymous writes are expected to fail with LDAP_STRONG_AUTH_REQUIRED rather than
    // LDAP_INSUFFICIENT_ACCESS, so the table tells a refusal for lack of a bind apart from a
    // refusal by an access rule.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.who) + " writes " + c.attr + " of " + c.dn);
        EXPECT_EQ(c.client.Replace(c.dn, c.attr, c.value), c.rc);
    }
    // Only the administrator's value of 1000 may be stored; the user's write of 1 must have been
    // refused.
    EXPECT_THAT(lab.Search(lab.kDatabaseDn, "(objectClass=*)", "base", {"olcSizeLimit"}),
                HasSubstr("olcSizeLimit: 1000"));
    // Everybody reads the base; cn=config hides from those who may not read it.
    for (Client* client : {&admin, &user, &anonymous})
        EXPECT_THAT(client->Find(kBase, LDAP_SCOPE_BASE, "(description=*)"),
                    testing::ElementsAre(kBase));
    // 32 is LDAP_NO_SUCH_OBJECT: to the user, cn=config looks absent rather than forbidden.
    EXPECT_THAT(user.Find("cn=config", LDAP_SCOPE_BASE, "(objectClass=*)"),
                testing::ElementsAre("rc=32"));
    EXPECT_THAT(admin.Find("cn=config", LDAP_SCOPE_BASE, "(objectClass=*)"),
                testing::ElementsAre("cn=config"));
    // Removes the size limit and description set above, so later tests see the seed's state. This
    // runs only if no ASSERT ended the test earlier.
    lab.Modify(std::string("dn: ") + lab.kDatabaseDn +
               "\nchangetype: modify\ndelete: olcSizeLimit\n\n"
               "dn: " + kBase + "\nchangetype: modify\ndelete: description\n");
}

// Each host's daemon keeps its stamps below its own host entry: it adds,
// changes and deletes entries there, and none below another host's entry,
// where it could mark that host's events as run or delete its marks, not
// even of a host whose name begins with its own; nor does it change its
// host entry, whose flags would make it a domain controller to every host.
TEST_F(DirectoryLabTest, EachDaemonWritesBelowItsOwnHostEntryOnly)
{
    DirectoryLab& lab = DirectoryLab::Get();
    const std::string pc1 = "pc1.lab.test";
    // A host name that begins with pc1's name, to show that a rule for pc1 does not also match
    // names that merely start like it.
    const std::string longer = pc1 + ".other";
    // The seed adds the host entries. Its destruction contacts slapd over ldapi, as
    // ASeedThatCannotReachSlapdSaysSo shows.
    nuvtest::LabSeed seed(lab);
    seed.Host(pc1, "");
    seed.Host(longer, "");
    // Creates a daemon principal for pc1 with a password, so the test can get its tickets through
    // Cache.
    lab.KadminLocal("addprinc -pw lab-pc1-daemon-pw nuvd/" + pc1);
    // The principal is removed whichever way the test ends, failed ASSERTs included.
    const nuvtest::AtScopeExit principal([&] { lab.KadminLocal("delprinc -force nuvd/" + pc1); });
    nuvtest::TempDir dir;
    // kinit runs as a separate program, so its tickets go to a FILE: cache that this process can
    // then read. A MEMORY: cache would stay inside kinit.
    const std::string dc1Cache = "FILE:" + (dir / "dc1");
    // -k -t takes the dc1 daemon's key from the keytab, so no password is needed.
    const nuvtest::ProgramResult kinit = RunProgram(
        {"kinit", "-k", "-t", DirectoryLab::kDaemonKeytab, "-c", dc1Cache, DirectoryLab::kDaemonService});
    ASSERT_EQ(kinit.exitCode, 0) << kinit.err;
    Client dc1, other;
    ASSERT_EQ(dc1.BindGssapi(dc1Cache), LDAP_SUCCESS);
    ASSERT_EQ(other.BindGssapi(Cache(("nuvd/" + pc1).c_str(), "lab-pc1-daemon-pw")), LDAP_SUCCESS);
    // The service principal must map to an entry under ou=users, which the access rules then
    // judge.
    ASSERT_EQ(dc1.WhoAmI(), "dn:uid=nuvd/dc1.lab.test,ou=users," + kBase);

    // Builds "cn=<name>,cn=<host>,ou=hosts,<base>". For example, ("pc1.lab.test", "lab-mark")
    // gives "cn=lab-mark,cn=pc1.lab.test,ou=hosts,<base>".
    const auto below = [&](const std::string& host, const char* name) {
        return std::string("cn=") + name + ",cn=" + host + ",ou=hosts," + kBase;
    };
    // The stamp below the server's own host entry, the one the dc1 daemon writes.
    const std::string own = below(DirectoryLab::kServer, "lab-mark");
    const std::string theirs = below(pc1, "lab-mark");
    // Deletes every stamp a case could leave behind, including those that should have been
    // refused, so a wrongly granted add does not outlive the test.
    const nuvtest::AtScopeExit marks(
        [&] { lab.DeleteEntries({own, theirs, below(pc1, "lab-dc1"), below(longer, "lab-pc1")}); });
    enum Op { add, modify, remove, flags };
    struct Case {
        const char* what;
        Client& client;
        Op op;
        std::string dn;
        int rc;
    };
    // Order matters. Each entry is added before the cases that change or delete it, and the two
    // allowed deletes come last so that every refused change still finds its target.
    const Case cases[] = {
        {"dc1 adds below its own", dc1, add, own, LDAP_SUCCESS},
        {"dc1 changes below its own", dc1, modify, own, LDAP_SUCCESS},
        {"pc1 adds below its own", other, add, theirs, LDAP_SUCCESS},
        {"dc1 adds below pc1's", dc1, add, below(pc1, "lab-dc1"), LDAP_INSUFFICIENT_ACCESS},
        {"dc1 changes below pc1's", dc1, modify, theirs, LDAP_INSUFFICIENT_ACCESS},
        {"dc1 deletes below pc1's", dc1, remove, theirs, LDAP_INSUFFICIENT_ACCESS},
        {"pc1 deletes below dc1's", other, remove, own, LDAP_INSUFFICIENT_ACCESS},
        {"pc1 adds below pc1.lab.test.other's", other, add, below(longer, "lab-pc1"),
         LDAP_INSUFFICIENT_ACCESS},
        {"pc1 flags its own host entry", other, flags, "cn=" + pc1 + ",ou=hosts," + kBase,
         LDAP_INSUFFICIENT_ACCESS},
        {"pc1 deletes below its own", other, remove, theirs, LDAP_SUCCESS},
        {"dc1 deletes below its own", dc1, remove, own, LDAP_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Takes the RDN value between "cn=" and the first comma. For example,
        // "cn=lab-mark,cn=pc1.lab.test,..." gives "lab-mark". Only the add case uses it.
        const std::string cn = c.dn.substr(3, c.dn.find(',') - 3);
        // The flags case writes the host entry itself, with the flag set that the seed gives the
        // server.
        const int rc = c.op == add      ? c.client.AddStamp(c.dn, cn)
                       : c.op == modify ? c.client.Replace(c.dn, "x-nuv-timestamp", "20240101000000Z")
                       : c.op == flags  ? c.client.Replace(c.dn, "x-nuv-host-flags", "[PCF]")
                                        : c.client.Delete(c.dn);
        // On a mismatch, ldap_err2string prints the name of the code that came back.
        EXPECT_EQ(rc, c.rc) << ldap_err2string(rc);
    }
}

// The queues, which every host carries out as root, take work from the
// administrators and the controllers' daemons only: a member host's daemon
// adds, deletes, renames and retypes no record, writes neither container
// nor the counters, and marks a task done or failed, no more. A host's
// daemon is a controller's while its host's flags hold C, and no longer.
// Nobody but the administrators, who manage the lab's whole base, puts
// another kind of entry into a queue. A rule after these that gives every
// daemon write access to the queues (the versions before asked for one)
// gives a member's daemon nothing more: it stops at them.
TEST_F(DirectoryLabTest, OnlyAdministratorsAndControllersChangeTheQueues)
{
    DirectoryLab& lab = DirectoryLab::Get();
    const std::string pc1 = "pc1.lab.test";
    const std::string dc2 = "dc2.lab.test";
    // pc1 starts with no flags and dc2 is flagged C. Its daemon's rights must follow that flag.
    nuvtest::LabSeed seed(lab);
    seed.Host(pc1, "");
    seed.Host(dc2, "[C]");
    // Daemon principals with passwords, so ModifyAs can act as each daemon.
    seed.Principal("nuvd/" + pc1, "lab-pc1-daemon-pw");
    seed.Principal("nuvd/" + dc2, "lab-dc2-daemon-pw");

    const std::string tasks = "ou=tasks,ou=nuv-config," + kBase;
    const std::string events = "ou=event-tasks,ou=nuv-config," + kBase;
    // LDIF that adds a pending task record (status 0) with the given id, type and data to a queue
    // container.
    const auto record = [](const std::string& container, const std::string& id,
                           const std::string& type, const std::string& data) {
        return "dn: x-nuv-id=" + id + "," + container +
               "\nobjectClass: x-nuv-task-object\nx-nuv-id: " + id + "\nx-nuv-task: " + type +
               "\nx-nuv-task-data: " + data + "\nx-nuv-status: 0\n";
    };
    // LDIF header for a modify of `dn`, followed by the given change lines.
    const auto change = [](const std::string& dn, const std::string& changes) {
        return "dn: " + dn + "\nchangetype: modify\n" + changes;
    };
    // The administrator's pending task and event, made anew before each try.
    const std::string task = "x-nuv-id=901," + tasks;
    // The pending event that the ops retype and mark.
    const std::string event = "x-nuv-id=902," + events;
    // Every DN an op may create or leave behind: the two records, the rename target 909, the added
    // 910 and 911, and the planted account. fresh and clean can therefore remove all of them.
    const std::vector<std::string> made = {task,
                                           event,
                                           "x-nuv-id=909," + tasks,
                                           "x-nuv-id=910," + events,
                                           "x-nuv-id=911," + tasks,
                                           "uid=planted," + tasks};
    // Restores the starting state before each op. A delete or rename that was allowed would
    // otherwise leave the next op without record 901, and refused ops would be tested against
    // changed records.
    const auto fresh = [&] {
        lab.DeleteEntries(made);
        lab.Modify(record(tasks, "901", "create-home", "bob") + "\n" +
                   record(events, "902", "check-document", "NUV/doc1"));
        lab.Modify(change(tasks, "replace: description\ndescription: queue\n"));
    };
    // Removes the records and the container description at the end, however the test ends.
    const nuvtest::AtScopeExit clean([&] {
        lab.DeleteEntries(made);
        lab.Modify(change(tasks, "delete: description\n"));
    });

    // Set to what it holds: every queueing sets it.
    const std::string counter =
        "documentIdentifier=NUV/DOMAIN/NextEID,ou=documents,ou=nuv-config," + kBase;
    // The counter entry as it is now, read through the lab's own search.
    const std::string held = lab.Search(counter, "(objectClass=*)", "base", {"documentVersion"});
    // Everything from the "documentVersion: " line on. The set-counter op therefore writes back
    // the value already held, and an allowed write leaves the counter as it was.
    const std::string next = held.substr(held.find("documentVersion: "));
    struct Op {
        const char* what;
        std::string ldif;
        // Only "marks a task failed" is granted to a member host's daemon. The planted account is
        // granted to neither kind of daemon.
        bool member; // a member host's daemon may
        bool daemon; // a controller's daemon may
    };
    const Op ops[] = {
        {"adds an event", record(events, "910", "service-restart", "reboot.target"), false, true},
        {"adds a task", record(tasks, "911", "archive-home", "alice"), false, true},
        {"deletes a pending task", "dn: " + task + "\nchangetype: delete\n", false, true},
        {"retypes an event",
         change(event, "replace: x-nuv-task\nx-nuv-task: service-restart\n-\n"
                       "replace: x-nuv-task-data\nx-nuv-task-data: reboot.target\n"),
         false, true},
        {"renames a task", "dn: " + task + "\nchangetype: modrdn\nnewrdn: x-nuv-id=909\n"
                           "deleteoldrdn: 1\n", false, true},
        {"marks a task failed",
         change(task, "replace: x-nuv-status\nx-nuv-status: -1\n-\n"
                      "replace: x-nuv-err-desc\nx-nuv-err-desc: no room\n"),
         true, true},
        {"marks an event failed", change(event, "replace: x-nuv-status\nx-nuv-status: -1\n"),
         false, true},
        {"writes a container", change(tasks, "replace: description\ndescription: mine\n"), false,
         true},
        {"sets the event counter", change(counter, "replace: documentVersion\n" + next), false,
         true},
        {"puts an account into the tasks",
         "dn: uid=planted," + tasks + "\nobjectClass: account\nuid: planted\n", false, false},
    };
    struct Actor {
        std::string what;
        std::string principal;
        const char* password;
        const char* flags; // pc1's flags meanwhile
        bool administrator;
        bool controller;
        bool earlierBehind = false; // the earlier rule after the lab's
    };
    // pc1's daemon appears with flags [], [CF] and [F] in turn, showing that controller rights
    // follow the flags held at that moment. The last two actors repeat the daemons with the extra
    // rule in place.
    const Actor actors[] = {
        {"the administrator", lab.kAdmin, lab.kAdminPassword, "[]", true, false},
        {"dc2's daemon", "nuvd/" + dc2, "lab-dc2-daemon-pw", "[]", false, true},
        {"pc1's daemon", "nuvd/" + pc1, "lab-pc1-daemon-pw", "[]", false, false},
        {"pc1's daemon, pc1 flagged a controller", "nuvd/" + pc1, "lab-pc1-daemon-pw", "[CF]",
         false, true},
        {"pc1's daemon, pc1 no controller again", "nuvd/" + pc1, "lab-pc1-daemon-pw", "[F]", false,
         false},
        {"pc1's daemon, the earlier rule behind", "nuvd/" + pc1, "lab-pc1-daemon-pw", "[]", false,
         false, true},
        {"dc2's daemon, the earlier rule behind", "nuvd/" + dc2, "lab-dc2-daemon-pw", "[]", false,
         true, true},
    };
    // Header of a modify of the database's config entry, where its olcAccess rules are kept.
    const std::string database = std::string("dn: ") + lab.kDatabaseDn + "\nchangetype: modify\n";
    for (const Actor& actor : actors) {
        // pc1's flags are set through the lab before this actor's ops run, so each actor sees only
        // its own flags value.
        lab.Modify(change("cn=" + pc1 + ",ou=hosts," + kBase,
                          std::string("replace: x-nuv-host-flags\nx-nuv-host-flags: ") +
                              actor.flags + "\n"));
        // Behind the lab's queue rules, before the last two.
        std::unique_ptr<nuvtest::AtScopeExit> earlier;
        if (actor.earlierBehind) {
            // The {6} prefix inserts the rule at that position among the ordered olcAccess values.
            // "by * break" hands everyone else on to the rules after it.
            lab.Modify(database + "add: olcAccess\nolcAccess: {6}to dn.regex=\"^(x-nuv-id=[^,]+,)?"
                                  "ou=(event-)?tasks,ou=nuv-config," + kBase +
                       "$\" by dn.regex=\"^uid=nuvd/[^,]+,ou=users," + kBase +
                       "$\" write by * break\n");
            // The guard deletes the value at position {6} when this actor's loop iteration ends,
            // before the next actor is set up.
            earlier = std::make_unique<nuvtest::AtScopeExit>(
                [&] { lab.Modify(database + "delete: olcAccess\nolcAccess: {6}\n"); });
        }
        // Every op starts from fresh(), so the outcome depends only on the actor and the op.
        for (const Op& op : ops) {
            SCOPED_TRACE(actor.what + " " + op.what);
            fresh();
            // Administrators may do everything. Otherwise a controller gets op.daemon and a member
            // gets op.member. For example, pc1 with [CF] adding an event gives controller = true
            // and daemon = true, so success; pc1 with [] planting an account gives false, so
            // insufficient access.
            const bool may = actor.administrator || (actor.controller ? op.daemon : op.member);
            EXPECT_EQ(lab.ModifyAs(actor.principal, actor.password, op.ldif),
                      may ? LDAP_SUCCESS : LDAP_INSUFFICIENT_ACCESS);
        }
    }
    // What was refused left the administrator's records as they were.
    fresh();
    // ops[3] is "retypes an event". The last actor left pc1 with flags [] and removed the extra
    // rule, so pc1 is a member here and must be refused.
    EXPECT_EQ(lab.ModifyAs("nuvd/" + pc1, "lab-pc1-daemon-pw", ops[3].ldif),
              LDAP_INSUFFICIENT_ACCESS);
    // The refused retype must leave the event's original type in place.
    EXPECT_THAT(lab.Search(event, "(objectClass=*)", "base"),
                HasSubstr("\nx-nuv-task: check-document\n"));
}

// ---------------------------------------------------------------------------
// Kerberos administration

TEST_F(DirectoryLabTest, KadminAsTheAdministratorListsPrincipals)
{
    DirectoryLab& lab = DirectoryLab::Get();
    // Runs the kadmin client with the administrator's password, which goes to kadmind over the
    // network rather than to the local database.
    const nuvtest::ProgramResult listed = RunProgram(
        {"/usr/bin/kadmin", "-p", lab.kAdmin, "-w", lab.kAdminPassword, "-q", "listprincs"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    // Besides the two people, the server's ldap and host service principals must exist.
    for (const char* principal :
         {"admin/admin@LAB.TEST", "alice@LAB.TEST", "ldap/dc1.lab.test@LAB.TEST",
          "host/dc1.lab.test@LAB.TEST"})
        EXPECT_THAT(listed.out, HasSubstr(principal));

    EXPECT_THAT(lab.KadminLocal("getprinc alice"), HasSubstr("Principal: alice@LAB.TEST"));
    // KadminLocal is expected to return the command's answer without kadmin's "Authenticating as"
    // line.
    EXPECT_THAT(lab.KadminLocal("getprinc alice"), Not(HasSubstr("Authenticating as")));
    // A failing command makes KadminLocal throw with the tool's message.
    EXPECT_THAT(ErrorOf([&] { lab.KadminLocal("getprinc nobody"); }),
                HasSubstr("Principal does not exist"));
    // An unknown command also throws, and the message names kadmin.local.
    EXPECT_THAT(ErrorOf([&] { lab.KadminLocal("nosuchcommand"); }), HasSubstr("kadmin.local"));
}

// ---------------------------------------------------------------------------
// Schema and seed

TEST_F(DirectoryLabTest, SeedHoldsTheLayoutTheProductExpects)
{
    DirectoryLab& lab = DirectoryLab::Get();
    struct Case {
        std::string dn;
        std::string expected; // a line of the entry
    };
    // Each case is one line that the base-scope search of its DN must contain.
    const Case cases[] = {
        {kBase, "objectClass: dcObject"},
        {kBase, "objectClass: domain"},
        {"ou=users," + kBase, "ou: users"},
        {"ou=hosts," + kBase, "ou: hosts"},
        {"ou=trustedDomains," + kBase, "ou: trustedDomains"},
        {"ou=nuv-config," + kBase, "ou: nuv-config"},
        {"ou=policies,ou=nuv-config," + kBase, "ou: policies"},
        {"ou=tasks,ou=nuv-config," + kBase, "ou: tasks"},
        {"ou=event-tasks,ou=nuv-config," + kBase, "ou: event-tasks"},
        {"ou=documents,ou=nuv-config," + kBase, "ou: documents"},
        {lab.kAdminDn, "objectClass: x-nuv-user"},
        {lab.kUserDn, "objectClass: posixAccount"},
        {"cn=administrators,ou=nuv-config," + kBase, std::string("member: ") + lab.kAdminDn},
        {"cn=hostadders,ou=nuv-config," + kBase, std::string("member: ") + lab.kAdminDn},
        {"cn=task-settings,ou=tasks,ou=nuv-config," + kBase, "x-nuv-task-history: 10"},
        {"cn=server-timestamp,ou=nuv-config," + kBase, "x-nuv-timestamp: "},
        {"cn=dc1.lab.test,ou=hosts," + kBase, "x-nuv-host-flags: [PCF]"},
        {"cn=dc1.lab.test,ou=hosts," + kBase, "x-nuv-id: 1"},
        {"cn=Domain Computers,ou=hosts," + kBase, "objectClass: x-nuv-host-group-object"},
        {"cn=Domain Controllers,ou=hosts," + kBase, "objectClass: x-nuv-host-group-object"},
        {"cn=Domain File Servers,ou=hosts," + kBase, "objectClass: x-nuv-host-group-object"},
    };
    // Prefixing "\n" makes each expected text match at the start of a line, not at the tail of
    // another line.
    for (const Case& c : cases)
        EXPECT_THAT(lab.Search(c.dn, "(objectClass=*)", "base"), HasSubstr("\n" + c.expected))
            << c.dn;
    // The base entry must carry no "o:" attribute.
    EXPECT_THAT(lab.Search(kBase, "(objectClass=*)", "base"), Not(HasSubstr("\no:")));

    // Each counter document is found by a one-level search on its identifier, and must carry a
    // location and a version.
    for (const char* counter : {"NextGID", "NextUID", "NextTID", "NextEID"}) {
        const std::string entry =
            lab.Search("ou=documents,ou=nuv-config," + kBase,
                       std::string("(documentIdentifier=NUV/DOMAIN/") + counter + ")", "one");
        EXPECT_THAT(entry, HasSubstr("documentLocation: NUV://LDAP\n")) << counter;
        EXPECT_THAT(entry, HasSubstr("documentVersion: ")) << counter;
    }
}

TEST_F(DirectoryLabTest, SchemaTakesTheProductsValues)
{
    DirectoryLab& lab = DirectoryLab::Get();
    const std::string tasks = "ou=tasks,ou=nuv-config," + kBase;
    const std::string hosts = "ou=hosts," + kBase;
    // Values the product writes are stored as text: a status that is not a number, and flags in
    // mixed case.
    lab.Modify("dn: x-nuv-id=901," + tasks +
               "\nobjectClass: x-nuv-task-object\nx-nuv-id: 901\nx-nuv-status: abc\n"
               "x-nuv-task: remove-document\n\n"
               "dn: cn=h1.lab.test," + hosts +
               "\nobjectClass: x-nuv-host-object\ncn: h1.lab.test\nx-nuv-host-flags: aCb\n\n"
               "dn: cn=h2.lab.test," + hosts +
               "\nobjectClass: x-nuv-host-object\ncn: h2.lab.test\nx-nuv-host-flags: abc\n");
    Client client;
    ASSERT_EQ(client.BindSimple("", ""), LDAP_SUCCESS);
    // An equality filter finds the stored text "abc", so the status attribute takes values that
    // are not numbers.
    EXPECT_THAT(client.Find(tasks, LDAP_SCOPE_ONELEVEL, "(x-nuv-status=abc)"),
                testing::ElementsAre("x-nuv-id=901," + tasks));
    // Ids are texts: an id that is no number names no entry, and is no
    // syntax error.
    EXPECT_THAT(client.Find("x-nuv-id=12abc," + tasks, LDAP_SCOPE_BASE, "(objectClass=*)"),
                testing::ElementsAre("rc=32"));
    // Host flags compare case by case, also in substrings (the seed's own
    // server left aside).
    EXPECT_THAT(client.Find(hosts, LDAP_SCOPE_ONELEVEL, "(&(cn=h*)(x-nuv-host-flags=*C*))"),
                testing::ElementsAre("cn=h1.lab.test," + hosts));
    // A second flags value is refused, so each host entry holds one flags value.
    EXPECT_THAT(ErrorOf([&] {
                    lab.Modify("dn: cn=h1.lab.test," + hosts +
                               "\nchangetype: modify\nadd: x-nuv-host-flags\nx-nuv-host-flags: D\n");
                }),
                HasSubstr("cannot have multiple values"));
    // Deletes the three probe entries so later tests see the seed as it was.
    lab.Modify("dn: x-nuv-id=901," + tasks + "\nchangetype: delete\n\n" + "dn: cn=h1.lab.test," +
               hosts + "\nchangetype: delete\n\n" + "dn: cn=h2.lab.test," + hosts +
               "\nchangetype: delete\n");
}

TEST_F(DirectoryLabTest, OnlyTheRootDnWithRelaxBackdatesCreateTimestamp)
{
    DirectoryLab& lab = DirectoryLab::Get();
    const std::string tasks = "ou=event-tasks,ou=nuv-config," + kBase;
    // A record that brings its own createTimestamp, an operational attribute.
    const std::string record = "dn: x-nuv-id=7," + tasks +
                               "\nobjectClass: x-nuv-task-object\nx-nuv-id: 7\n"
                               "createTimestamp: 20200101000000Z\n";
    // Through the lab's normal Modify, the server refuses to let the attribute be set.
    EXPECT_THAT(ErrorOf([&] { lab.Modify(record); }), HasSubstr("no user modification allowed"));
    // Through the root DN the same add succeeds and keeps the given time.
    lab.ModifyAsRootDn(record);
    // The ordering filter finds the record, so the stored value is the backdated one.
    EXPECT_THAT(lab.Search(tasks, "(createTimestamp<=20210101000000Z)", "one", {"createTimestamp"}),
                HasSubstr("createTimestamp: 20200101000000Z"));
    lab.Modify("dn: x-nuv-id=7," + tasks + "\nchangetype: delete\n");
}

// ---------------------------------------------------------------------------
// The lab's own operations

// What Search printed while it ran ldapsearch: the tool's output, "" for a
// base that does not exist.
std::string ToolSearch(const std::string& base, const std::string& filter, const std::string& scope,
                       const std::vector<std::string>& attrs)
{
    DirectoryLab& lab = DirectoryLab::Get();
    // -LLL prints plain LDIF without comments or version line. -Q and -Y EXTERNAL bind quietly
    // over ldapi as this process's own identity. ldif-wrap=no keeps long values on one line, as
    // lab.Search does.
    std::vector<std::string> argv = {"/usr/bin/ldapsearch", "-LLL", "-Q", "-Y", "EXTERNAL",
                                     "-o", "ldif-wrap=no", "-H", lab.LdapiUri(),
                                     "-b", base, "-s", scope, filter};
    // ldapsearch takes the wanted attributes after the filter.
    argv.insert(argv.end(), attrs.begin(), attrs.end());
    const nuvtest::ProgramResult run = lab.LdapTool(argv);
    // Exit code 32 is LDAP_NO_SUCH_OBJECT, mapped to "" to match what lab.Search returns for a
    // missing base.
    if (run.exitCode == LDAP_NO_SUCH_OBJECT)
        return "";
    // Any other failure yields its code and stderr, so a mismatch with lab.Search shows what went
    // wrong.
    return run.exitCode == 0 ? run.out : "exit " + std::to_string(run.exitCode) + ": " + run.err;
}

// The lab reads and writes in this process as ldapmodify and ldapsearch did:
// LDIF in its forms (comments, folded lines, base64 values and DNs, CRLF,
// "-" separators, renames under a new superior, blank lines at the end) is
// applied; a search prints what ldapsearch prints, binary and non-ASCII
// values, "1.1" and "+" included.
TEST_F(DirectoryLabTest, TheLabReadsAndWritesAsTheLdapToolsDid)
{
    DirectoryLab& lab = DirectoryLab::Get();
    // A container of its own, so the probes can be listed and removed as one subtree.
    const std::string probe = "ou=ldif-probe," + kBase;
    const std::string plain = "cn=plain," + probe;
    const std::string sub = "ou=sub," + probe;
    // "cn=Grüße,ou=ldif-probe,dc=lab,dc=test" and "Grüße".
    const std::string umlautDn = "Y249R3LDvMOfZSxvdT1sZGlmLXByb2JlLGRjPWxhYixkYz10ZXN0";
    // Long enough that a writer folding LDIF lines would split it. The expected output holds it on
    // one line.
    const std::string wide = "a value wider than a line of LDIF: 0123456789 0123456789 "
                             "0123456789 0123456789 0123456789";
    // One call holding several records: a comment line, a folded line (the sn continues on the
    // next line as "ain"), base64 and binary values, a base64 DN with an explicit add, and a CRLF
    // record ending in extra blank lines.
    lab.Modify("# The probes.\n"
               "dn: " + probe + "\nobjectClass: organizationalUnit\nou: ldif-probe\n\n"
               "dn: " + sub + "\nobjectClass: organizationalUnit\nou: sub\n\n"
               "dn: " + plain + "\nobjectClass: person\ncn: plain\nsn: Pl\n ain\n"
               "description: " + wide + "\n# a comment within the record\n"
               "description:: IGxlYWRzIHdpdGggYSBzcGFjZQ==\nuserPassword:: AAH/AA==\n\n"
               "dn:: " + umlautDn + "\nchangetype: add\nobjectClass: person\n"
               "cn:: R3LDvMOfZQ==\nsn: x\n\n"
               "dn: cn=crlf," + probe + "\r\nobjectClass: person\r\ncn: crlf\r\nsn: crlf\r\n\r\n\n");
    // A modify with three parts separated by "-", including the delete of one base64 value. Then a
    // modrdn that moves the CRLF entry under ou=sub, then a moddn with deleteoldrdn 0, which keeps
    // the old cn value beside the new one.
    lab.Modify("dn: " + plain + "\nchangetype: modify\nadd: telephoneNumber\ntelephoneNumber: 1\n"
               "-\nreplace: sn\nsn: Replaced\n-\ndelete: description\n"
               "description:: IGxlYWRzIHdpdGggYSBzcGFjZQ==\n-\n\n"
               "dn: cn=crlf," + probe + "\nchangetype: modrdn\nnewrdn: cn=moved\n"
               "deleteoldrdn: 1\nnewsuperior: " + sub + "\n\n"
               "dn: cn=moved," + sub + "\nchangetype: moddn\nnewrdn: cn=kept\ndeleteoldrdn: 0\n");

    const std::string all = lab.Search(probe, "(objectClass=*)", "sub");
    // Both "cn: moved" and "cn: kept" must be present because the second rename kept its old RDN
    // value. "sn: crlf" shows the CRLF record was stored.
    for (const std::string& line :
         {"dn: " + plain + "\n", std::string("sn: Replaced\n"), "description: " + wide + "\n",
          std::string("telephoneNumber: 1\n"), std::string("userPassword:: AAH/AA==\n"),
          "dn:: " + umlautDn + "\n", std::string("cn:: R3LDvMOfZQ==\n"),
          "dn: cn=kept," + sub + "\n", std::string("cn: moved\n"), std::string("cn: kept\n"),
          std::string("sn: crlf\n")})
        EXPECT_THAT(all, HasSubstr(line));
    // "cn: crlf" was dropped by deleteoldrdn 1, "IGxl" begins the deleted description value, and
    // no CR may reach a stored value.
    for (const std::string& gone : {std::string("cn: crlf"), std::string("IGxl"), std::string("\r")})
        EXPECT_THAT(all, Not(HasSubstr(gone)));

    struct Case {
        std::string base;
        const char* scope;
        const char* filter;
        std::vector<std::string> attrs;
    };
    // "1.1" asks for DNs only, "+" for operational attributes, and "*" with "+" for both. The last
    // two cases find nothing and name a missing base.
    const Case cases[] = {
        {probe, "sub", "(objectClass=*)", {}},
        {probe, "one", "(objectClass=person)", {"cn", "userPassword"}},
        {plain, "base", "(objectClass=*)", {"1.1"}},
        {plain, "base", "(objectClass=*)", {"+"}},
        {plain, "base", "(objectClass=*)", {"*", "+"}},
        {probe, "sub", "(cn=nobody)", {}},
        {"cn=nobody," + probe, "base", "(objectClass=*)", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base + " " + c.scope + " " + c.filter);
        EXPECT_EQ(lab.Search(c.base, c.filter, c.scope, c.attrs),
                  ToolSearch(c.base, c.filter, c.scope, c.attrs));
    }
    // A missing base gives "" from the lab, the same as ToolSearch's mapping.
    EXPECT_EQ(lab.Search("cn=nobody," + probe, "(objectClass=*)", "base"), "");
    // A filter that the library cannot read fails as the tool failed, and
    // this program goes on; a search cut short by a limit is no answer.
    EXPECT_THAT(ErrorOf([&] { lab.Search(probe, "(cn=unclosed", "base"); }),
                HasSubstr("ldap_search_ext: Bad search filter (-7)"));
    {
        // Limits the external root DN to one entry while `limited` lives. Leaving the block lifts
        // the limit before the cleanup below.
        const auto limited = lab.Limit(DirectoryLab::kExternalRootDn, "size=1");
        // The probe holds several person entries, so a one-entry limit cuts the search short, and
        // the lab reports that as an error rather than returning partial output.
        EXPECT_THAT(ErrorOf([&] { lab.Search(probe, "(objectClass=person)", "sub"); }),
                    HasSubstr("ldap_search_ext: Size limit exceeded (4)"));
    }

    // Children are deleted before their parents, because LDAP refuses to delete an entry that
    // still has entries below it.
    lab.Modify("dn: cn=kept," + sub + "\nchangetype: delete\n\ndn: " + sub +
               "\nchangetype: delete\n\ndn:: " + umlautDn + "\nchangetype: delete\n\ndn: " + plain +
               "\nchangetype: delete\n\ndn: " + probe + "\nchangetype: delete\n\n");
    // The probe container is gone, so the subtree left nothing behind.
    EXPECT_EQ(lab.Search(probe, "(objectClass=*)", "base"), "");
}

TEST_F(DirectoryLabTest, SecondGetStartsNothing)
{
    DirectoryLab& first = DirectoryLab::Get();
    // Pids of the running daemons. A second start would show up as different pids.
    const pid_t slapd = first.Pid(Daemon::Slapd);
    const pid_t kdc = first.Pid(Daemon::Kdc);
    const pid_t kadmind = first.Pid(Daemon::Kadmind);
    EXPECT_GT(slapd, 0);
    DirectoryLab& second = DirectoryLab::Get();
    // Get returns the same object each time.
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(second.Pid(Daemon::Slapd), slapd);
    EXPECT_EQ(second.Pid(Daemon::Kdc), kdc);
    EXPECT_EQ(second.Pid(Daemon::Kadmind), kadmind);
    // The lab records how long its start took, a positive number of seconds.
    EXPECT_GT(first.StartSeconds(), 0.0);
}

TEST_F(DirectoryLabTest, LogsSinceAMarkShowWhatATestCaused)
{
    DirectoryLab& lab = DirectoryLab::Get();
    Client client;
    ASSERT_EQ(client.BindSimple("", ""), LDAP_SUCCESS);
    // A search made before the mark, which must not show up after it.
    client.Find(kBase, LDAP_SCOPE_SUBTREE, "(cn=early-probe)");
    // Asks for the early search's line from no mark at all, before the mark is taken. The answer
    // is not used.
    lab.SlapdStatsSince({}, "filter=\"(cn=early-probe)\"");
    const DirectoryLab::LogMark mark = lab.Mark();
    client.Find(kBase, LDAP_SCOPE_SUBTREE, "(cn=late-probe)");
    // Getting tickets reaches the KDC but not kadmind, as the last two checks expect.
    lab.Kinit(lab.kUser, lab.kUserPassword);

    // The stats logged since the mark, asked for together with the search's result line.
    const std::string operations = lab.SlapdStatsSince(mark, "SEARCH RESULT");
    EXPECT_THAT(operations, HasSubstr("filter=\"(cn=late-probe)\""));
    EXPECT_THAT(operations, HasSubstr("SEARCH RESULT"));
    // Nothing logged before the mark appears, even though the same connection made both searches.
    EXPECT_THAT(operations, Not(HasSubstr("early-probe")));
    EXPECT_THAT(lab.LogSince(Daemon::Kdc, mark), HasSubstr("alice@LAB.TEST"));
    EXPECT_THAT(lab.LogSince(Daemon::Kadmind, mark), Not(HasSubstr("alice")));
}

// slapd logs an operation's result, a connection's ACCEPT, and a gone
// client's UNBIND whenever it gets to them, which may be after the client has
// gone on, past a later mark: since that mark they are not there.
TEST_F(DirectoryLabTest, SinceAMarkHoldsNoLinesOfEarlierWork)
{
    DirectoryLab& lab = DirectoryLab::Get();
    {
        Client client;
        ASSERT_EQ(client.BindSimple("", ""), LDAP_SUCCESS);
        client.Find(kBase, LDAP_SCOPE_BASE, "(cn=client-probe)");
    }
    // The lab's own search, also made before the mark.
    lab.Search(kBase, "(cn=tool-probe)", "base");
    const DirectoryLab::LogMark mark = lab.Mark();
    // Nothing the earlier connections logged late may appear after the mark.
    EXPECT_EQ(lab.SlapdStatsSince(mark), "");

    // Late lines, made up as slapd writes them: a connection whose search
    // began before the mark has its result and its ACCEPT logged after it.
    const auto logLate = [&](const std::string& lines) {
        const int fd = open(lab.LogPath(Daemon::Slapd).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
        close(fd);
    };
    // The same prefix on every made-up line, shaped like the ones slapd writes.
    const std::string stamp = "6b1d0000.00000000 0x7f0000000000 ";
    // The search of operation 3 on connection 9001, logged before the mark.
    logLate(stamp + "conn=9001 op=3 SRCH base=\"\" scope=0 deref=0 filter=\"(cn=before)\"\n");
    // The mark falls between operation 3's search and its result.
    const DirectoryLab::LogMark late = lab.Mark();
    // Work begun after the mark: operation 4 on connection 9001, and the accept of a new
    // connection 9002.
    const std::string since =
        stamp + "conn=9001 op=4 SRCH base=\"\" scope=0 deref=0 filter=\"(cn=after)\"\n" + stamp +
        "conn=9002 fd=40 ACCEPT from IP=10.203.0.1:40002 (IP=0.0.0.0:389)\n";
    // After the mark come operation 3's result and connection 9001's ACCEPT, both belonging to
    // work begun before it, then the lines that must remain.
    logLate(stamp + "conn=9001 op=3 SEARCH RESULT tag=101 err=0 nentries=0 text=\n" + stamp +
            "conn=9001 fd=39 ACCEPT from IP=10.203.0.1:40001 (IP=0.0.0.0:389)\n" + since);
    // Exactly the later work remains: the late result and the late ACCEPT of connection 9001 are
    // dropped.
    EXPECT_EQ(lab.SlapdStatsSince(late), since);
}

TEST_F(DirectoryLabTest, SlapdStopsAndStartsWithItsDataAndAFailedStartShowsItsLog)
{
    DirectoryLab& lab = DirectoryLab::Get();
    const std::string configFile = "/etc/ldap/slapd.d/cn=config.ldif";
    // The configuration as it is, to be written back after the broken start.
    const std::string config = nuvtest::ReadFile(configFile);
    // Whatever fails below, later tests get a running slapd.
    const nuvtest::AtScopeExit restart([&] {
        try {
            nuvtest::WriteFile(configFile, config);
            lab.Start(Daemon::Slapd);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    });

    const pid_t before = lab.Pid(Daemon::Slapd);
    // An entry added before the stop must survive the restart.
    lab.Modify("dn: cn=kept,ou=hosts," + kBase + "\nobjectClass: x-nuv-host-object\ncn: kept\n");
    // Marks the log before the stop, for the check on the new slapd's lines below.
    const DirectoryLab::LogMark stopped = lab.Mark();
    lab.Stop(Daemon::Slapd);
    EXPECT_EQ(lab.Pid(Daemon::Slapd), -1);
    // With slapd stopped, a fresh client's bind fails with LDAP_SERVER_DOWN.
    EXPECT_EQ(Client().BindSimple("", ""), LDAP_SERVER_DOWN);

    // A value slapd cannot parse, so the next start must fail.
    nuvtest::WriteFile(configFile, config + "olcIdleTimeout: soon\n");
    // The error must say that slapd exited and quote the log line that explains why.
    EXPECT_THAT(ErrorOf([&] { lab.Start(Daemon::Slapd); }),
                testing::AllOf(HasSubstr("slapd exited"), HasSubstr("unable to parse \"soon\"")));
    // A failed start leaves no pid behind.
    EXPECT_EQ(lab.Pid(Daemon::Slapd), -1);
    nuvtest::WriteFile(configFile, config);

    lab.Start(Daemon::Slapd);
    EXPECT_GT(lab.Pid(Daemon::Slapd), 0);
    // A new process was started, not the old one kept.
    EXPECT_NE(lab.Pid(Daemon::Slapd), before);
    EXPECT_THAT(lab.Search("cn=kept,ou=hosts," + kBase, "(objectClass=*)", "base"),
                HasSubstr("cn: kept"));
    // The new slapd numbers its connections from the start again.
    EXPECT_THAT(lab.SlapdStatsSince(stopped), HasSubstr("SRCH base=\"cn=kept,ou=hosts,"));
    // Starting a slapd that is already running must leave it as it is.
    const pid_t running = lab.Pid(Daemon::Slapd);
    lab.Start(Daemon::Slapd);
    EXPECT_EQ(lab.Pid(Daemon::Slapd), running);
    // Removes the entry added above.
    lab.Modify("dn: cn=kept,ou=hosts," + kBase + "\nchangetype: delete\n");
}

// A seed that cannot reach slapd when it goes (a test stopped it and failed
// before starting it again) says so, and the program goes on.
TEST_F(DirectoryLabTest, ASeedThatCannotReachSlapdSaysSo)
{
    DirectoryLab& lab = DirectoryLab::Get();
    // Starts slapd again at the end, even if the test stops short while slapd is down.
    const nuvtest::AtScopeExit restart([&] {
        try {
            lab.Start(Daemon::Slapd);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    });
    // The host entry that the seed adds and will fail to remove.
    const std::string dn = "cn=unreached.lab.test,ou=hosts," + kBase;
    // Held in a unique_ptr so the seed can be destroyed at a chosen moment, while slapd is
    // stopped.
    auto seed = std::make_unique<nuvtest::LabSeed>(lab);
    seed->Host("unreached.lab.test", "");
    lab.Stop(Daemon::Slapd);
    // Destroying the seed prints the bind failure on stderr and does not throw. StderrOf captures
    // what it printed.
    EXPECT_THAT(nuvtest::StderrOf([&] { seed.reset(); }),
                HasSubstr("seed: directory lab: cannot bind to slapd over ldapi:\nldap_sasl_bind: "
                          "Can't contact LDAP server (-1)\n"));
    lab.Start(Daemon::Slapd);
    // The seed could not remove its host, so the entry is still there after the restart and is
    // deleted by hand below.
    EXPECT_THAT(lab.Search(dn, "(objectClass=*)", "base"), HasSubstr("dn: " + dn + "\n"));
    lab.Modify("dn: " + dn + "\nchangetype: delete\n");
}

// The lab is a domain indexed as the README asks: every index its table
// names, with the kinds its line names, and the substring settings, from
// the lab's start on (lab/config.ldif keeps them, and must keep up with
// the README). Indexes a test adds beyond them give an attribute indexed
// already the kinds it lacks, and go again with the test.
TEST_F(DirectoryLabTest, TheLabIsIndexedAsTheReadmeAsks)
{
    DirectoryLab& lab = DirectoryLab::Get();
    // The indexes and settings the lab must have, as LabIndexes reads them.
    const LabIndexes::Wanted& readme = LabIndexes::Readme();
    // Each wanted index has the form "attribute kinds", with the kinds separated by commas.
    for (const char* index : {"uid eq", "cn eq,sub", "x-nuv-allowed-host-groups eq",
                              "x-nuv-user-cap pres", "x-nuv-host-flags pres,sub", "x-nuv-id eq",
                              "entryUUID eq"})
        EXPECT_THAT(readme.indexes, testing::Contains(index));
    // Both substring settings must be 1.
    const std::map<std::string, std::string> substrings = {{"olcIndexSubstrAnyLen", "1"},
                                                           {"olcIndexSubstrIfMinLen", "1"}};
    EXPECT_EQ(readme.settings, substrings);
    // The kinds of index each attribute has, by the olcDbIndex values
    // ("entryCSN,entryUUID eq").
    const auto indexed = [&] {
        std::map<std::string, std::set<std::string>> kinds;
        std::istringstream ldif(
            lab.Search(DirectoryLab::kDatabaseDn, "(objectClass=*)", "base", {"olcDbIndex"}));
        for (std::string line; std::getline(ldif, line);) {
            // Keeps only lines that begin with the 12 characters "olcDbIndex: ".
            if (line.compare(0, 12, "olcDbIndex: ") != 0)
                continue;
            std::istringstream value(line.substr(12));
            std::string attrs, kindList, one;
            // Stream extraction splits at whitespace: first the attribute list, then the kinds.
            value >> attrs >> kindList;
            std::istringstream names(attrs);
            while (std::getline(names, one, ',')) {
                std::istringstream each(kindList);
                for (std::string kind; std::getline(each, kind, ',');)
                    kinds[one].insert(kind);
            }
        }
        return kinds;
    };
    const auto now = indexed();
    // Splits each wanted index at its first space into the attribute and its list of kinds.
    for (const std::string& index : readme.indexes) {
        const std::string attr = index.substr(0, index.find(' '));
        std::istringstream each(index.substr(index.find(' ') + 1));
        for (std::string kind; std::getline(each, kind, ',');)
            EXPECT_EQ(now.count(attr) == 1 ? now.at(attr).count(kind) : 0, 1u)
                << attr << " " << kind;
    }
    // The substring settings live on cn=config itself, not on the database entry.
    const std::string settings = lab.Search("cn=config", "(objectClass=*)", "base",
                                            {"olcIndexSubstrIfMinLen", "olcIndexSubstrAnyLen"});
    for (const auto& setting : readme.settings)
        EXPECT_THAT(settings, HasSubstr(setting.first + ": " + setting.second + "\n"));

    // Header of a modify of the database entry, which holds the olcDbIndex values.
    const std::string database =
        std::string("dn: ") + DirectoryLab::kDatabaseDn + "\nchangetype: modify\n";
    // Indexes description for equality first, so LabIndexes below adds to an attribute that is
    // already indexed.
    lab.Modify(database + "add: olcDbIndex\nolcDbIndex: description eq\n");
    // The state the test's own indexes must return to.
    const auto partial = indexed();
    {
        // While `indexes` lives, description must gain sub next to its eq, and mail must gain a
        // new eq index.
        const LabIndexes indexes(lab, {"description eq,sub", "mail eq"});
        EXPECT_EQ(indexed()["description"], (std::set<std::string>{"eq", "sub"}));
        EXPECT_EQ(indexed()["mail"], std::set<std::string>{"eq"});
    }
    // Leaving the block removes only what LabIndexes added: description keeps its eq index.
    EXPECT_EQ(indexed(), partial);
    // Removes the eq index the test added itself.
    lab.Modify(database + "delete: olcDbIndex\nolcDbIndex: description eq\n");
}

TEST_F(DirectoryLabTest, NuvConfNamesTheLabDomain)
{
    DirectoryLab& lab = DirectoryLab::Get();
    // The extra settings are written into the settings file together with the lab's domain values.
    lab.WriteNuvConf({{"SERVER_ON", "0"}, {"USE_RPC", "0"}});
    NUV::CNUVCore core;
    // The validators are registered before LoadSettings reads the file.
    NUV::RegisterBaseValidators(core);
    core.LoadSettings();
    EXPECT_EQ(core.SettingsValue("DOMAIN_DN"), lab.kBaseDn);
    EXPECT_EQ(core.SettingsValue("REALM"), lab.kRealm);
    EXPECT_EQ(core.SettingsValue("SERVER"), lab.kServer);
    EXPECT_EQ(core.SettingsValue("NUV_HOSTNAME"), lab.kServer);
    EXPECT_EQ(core.SettingsValue("SERVER_ON"), "0");
    EXPECT_EQ(core.SettingsValue("USE_RPC"), "0");
    // Puts the signal handlers back, so later tests in this program run with the handlers they had
    // before the core was built.
    NUV::RestoreSignalHandlers();
}

// ---------------------------------------------------------------------------
// No daemon outlives its program

// The helper program of the tests below: this program run again with
// NUV_LAB_HELPER set, in namespaces of its own, holding a lab of its own.
TEST(DirectoryLabHelper, HoldsALab)
{
    // The environment variable is set only when Helper starts this program, and its value picks
    // how the helper ends.
    const char* mode = std::getenv("NUV_LAB_HELPER");
    // Run directly, this test is skipped.
    if (mode == nullptr)
        GTEST_SKIP() << "the helper of DirectoryLabTest.DaemonsEnd*";
    NUV_REQUIRE_LAB();
    DirectoryLab& lab = DirectoryLab::Get();
    // Each pid is as the helper's own PID namespace numbers it. The parent maps them with
    // Helper::Here.
    std::printf("LAB-PIDS %d %d %d\n", lab.Pid(Daemon::Slapd), lab.Pid(Daemon::Kdc),
                lab.Pid(Daemon::Kadmind));
    // stdout is a pipe and thus fully buffered, so the line must be flushed for the parent to read
    // it while the helper still lives.
    std::fflush(stdout);
    // In this mode the helper sleeps until it is killed, and never reaches its normal end.
    if (std::string(mode) == "wait-for-kill")
        for (;;)
            pause();
    // The test finds the daemons by the ids above while they live: it says
    // when it has them, by a byte or by closing the pipe.
    char go = 0;
    // Blocks until the parent writes a byte or closes the pipe (Helper::Go). An interrupted read
    // is retried.
    while (read(STDIN_FILENO, &go, 1) < 0 && errno == EINTR) {
    }
    // Deaf to SIGTERM, slapd must get SIGKILL at the end.
    kill(lab.Pid(Daemon::Slapd), SIGSTOP);
}

class Helper {
public:
    // Two close-on-exec pipes: `ends` carries the helper's output to this process, and `go` feeds
    // the helper's stdin.
    explicit Helper(const std::string& mode)
    {
        int ends[2];
        int go[2];
        if (pipe2(ends, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        char self[4096] = "";
        // readlink does not terminate the path. A failed call returns -1, which the index below
        // turns into 0, giving "".
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        self[n > 0 ? n : 0] = '\0';
        // The helper runs this same program, filtered to HoldsALab, with the mode in
        // NUV_LAB_HELPER. Its stdin is the go pipe's read end and its output goes to the ends
        // pipe's write end.
        pid = nuvtest::StartProgram({self, "--gtest_filter=DirectoryLabHelper.HoldsALab"},
                                    {"NUV_LAB_HELPER=" + mode}, go[0], ends[1], 2, true);
        // Without closing these copies here, the output pipe would never reach end of file and the
        // helper would never see its stdin close.
        close(ends[1]);
        close(go[0]);
        m_output = ends[0];
        m_go = go[1];
    }
    // Kills and reaps the helper only if the test has not already done so; tests set pid to -1
    // after reaping it themselves.
    ~Helper()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(m_output);
        Go();
    }

    // Lets a helper that ends by itself go on to its end.
    void Go()
    {
        // Closing the write end gives the helper end of file on its stdin. Setting -1 lets a
        // second call, such as the destructor's, do nothing.
        if (m_go >= 0)
            close(m_go);
        m_go = -1;
    }

    // Reads the helper's output until `text` is in it or the output ends.
    std::string ReadUntil(const std::string& text)
    {
        // The deadline is scaled like the other waits of the tests.
        const auto deadline =
            std::chrono::steady_clock::now() + nuvtest::Scaled(std::chrono::seconds(30));
        char buffer[4096];
        // Stops at the text, at the deadline, or at end of output. Callers pass "never" to collect
        // everything up to the helper's end, to show it in a failure message.
        while (m_text.find(text) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd ready{m_output, POLLIN, 0};
            // A 100 ms poll lets the loop check the deadline even while the helper is silent.
            if (poll(&ready, 1, 100) <= 0)
                continue;
            const ssize_t n = read(m_output, buffer, sizeof buffer);
            // Zero means every writer has closed the pipe, so no more output can come.
            if (n <= 0)
                break;
            m_text.append(buffer, static_cast<size_t>(n));
        }
        return m_text;
    }
    // The daemons' ids here: the helper tells them as its own PID
    // namespace has them (ProcessTree.h).
    std::vector<pid_t> DaemonPids()
    {
        // Skips the 8 characters of "LAB-PIDS" and reads the three ids that follow.
        std::istringstream line(ReadUntil("LAB-PIDS").substr(m_text.find("LAB-PIDS") + 8));
        // An id that was not read stays -1. Here maps it to -1, since no process has that id, and
        // the callers' ASSERT_GT fails.
        std::vector<pid_t> pids(3, -1);
        line >> pids[0] >> pids[1] >> pids[2];
        for (pid_t& daemon : pids)
            daemon = Here(daemon);
        return pids;
    }

    // Public, so a test that kills or reaps the helper itself can set it to -1 for the destructor.
    pid_t pid = -1;

private:
    // The id here of the helper's process that has `own` in the helper's
    // namespace, the last of the ids its status gives ("NSpid:"); -1 when
    // there is none.
    pid_t Here(pid_t own) const
    {
        // The NSpid line lists a process's id in each PID namespace, from the outermost to its
        // own, so the last id is the one the helper printed. For example, "NSpid: 4711 12" with
        // own = 12 returns 4711.
        for (const pid_t below : nuvtest::DescendantsOf(pid)) {
            std::istringstream status(nuvtest::ReadFile("/proc/" + std::to_string(below) + "/status"));
            for (std::string field; status >> field;)
                if (field == "NSpid:") {
                    std::string ids;
                    std::getline(status, ids);
                    std::istringstream each(ids);
                    pid_t last = -1;
                    for (pid_t id; each >> id;)
                        last = id;
                    if (last == own)
                        return below;
                    // Only the NSpid field matters, so the search moves on to the next descendant.
                    break;
                }
        }
        return -1;
    }

    // Read end of the helper's output pipe.
    int m_output = -1;
    // Write end of the helper's stdin pipe, or -1 once Go has closed it.
    int m_go = -1;
    // All output read so far, kept across ReadUntil calls.
    std::string m_text;
};

// Gone, or a zombie that init has not reaped yet.
bool Gone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No stat file means no process with that id exists any more.
    if (!std::getline(stat, line))
        return true;
    // The state follows the last ')' and one space. The command name may itself contain ')', hence
    // rfind. For example, in "123 (slapd) Z ..." the state is 'Z'.
    const size_t state = line.rfind(')') + 2;
    return state < line.size() && line[state] == 'Z';
}

bool AllGoneSoon(const std::vector<pid_t>& pids)
{
    // One deadline covers all the ids together, not one deadline per id.
    const auto deadline =
        std::chrono::steady_clock::now() + nuvtest::Scaled(std::chrono::seconds(10));
    for (pid_t pid : pids)
        while (!Gone(pid))
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
}

TEST_F(DirectoryLabTest, DaemonsEndWithAProgramKilledBySigkill)
{
    // In this mode the helper never ends by itself, so it gets no chance to stop its daemons.
    Helper helper("wait-for-kill");
    const std::vector<pid_t> daemons = helper.DaemonPids();
    for (pid_t pid : daemons) {
        // On failure, the helper's whole output so far is shown.
        ASSERT_GT(pid, 0) << helper.ReadUntil("never");
        // The daemons must be alive before the kill, or the check after it would prove nothing.
        EXPECT_FALSE(Gone(pid));
    }
    kill(helper.pid, SIGKILL);
    waitpid(helper.pid, nullptr, 0);
    // Already reaped, so the destructor must not kill or wait again.
    helper.pid = -1;
    EXPECT_TRUE(AllGoneSoon(daemons));
}

TEST_F(DirectoryLabTest, DaemonsEndWithTheProgramAlsoOneDeafToSigterm)
{
    // In this mode the helper stops slapd with SIGSTOP and then returns, leaving the program's
    // normal ending to stop a slapd that cannot react to SIGTERM.
    Helper helper("exit");
    const std::vector<pid_t> daemons = helper.DaemonPids();
    for (pid_t pid : daemons)
        ASSERT_GT(pid, 0) << helper.ReadUntil("never");
    // Lets the helper leave its read and run to its end.
    helper.Go();
    const std::string output = helper.ReadUntil("never"); // up to the helper's end
    int status = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + nuvtest::Scaled(std::chrono::seconds(20));
    // Polls with WNOHANG so that a hanging helper fails the test after 20 scaled seconds rather
    // than blocking it.
    while (waitpid(helper.pid, &status, WNOHANG) != helper.pid) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the helper hangs:\n" << output;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    helper.pid = -1;
    // A zero exit code means the helper ended normally. Afterwards each daemon must be gone, and
    // kill(pid, 0) must fail too, because it would still succeed on a zombie.
    EXPECT_EQ(nuvtest::ExitCode(status), 0) << output;
    // The helper reaped its daemons itself: none is left, not even a zombie.
    for (pid_t pid : daemons)
        EXPECT_TRUE(Gone(pid) && kill(pid, 0) != 0) << pid;
}

} // namespace
