// The fixture of lab tests that work through cores and connection bundles:
// each test gets a core for the lab domain that loads the real "ldap",
// "kadmin" and "nuv-config" modules and the stand-in of "nuv-rpc"
// (tests/modules) from the product's module directory, with the passwords
// of both lab accounts stored. Directory objects and bundles built on it
// must go before the test ends, since TearDown frees the core.
//
// A program using it is built with nuv_use_lab_modules (tests/CMakeLists.txt).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DirectoryLab.h"
#include "LabSeed.h"
#include "NUVCoreUtils.h"
#include "NUVObjects.h"
#include "TestCore.h"
#include "TestUtils.h"
#include "modules/RecordingRpc.h"

namespace nuvtest {

// The modules a lab core uses.
enum LabModules : unsigned {
    labLdap = 1,
    labKadmin = 2,
    labRpc = 4,
    labConfig = 8,
    labAllModules = 15,
};

// Bundles of the administrator's kind that write directly, and that send
// their changes to the daemon (the stand-in).
constexpr unsigned kDirectFlags = 0x301;
constexpr unsigned kDaemonFlags = 0x305;
// The same with Kerberos administration (0x2): kinds that have a principal
// read it too, directly or through the daemon.
constexpr unsigned kDirectKadmFlags = 0x303;
constexpr unsigned kDaemonKadmFlags = 0x307;

// A new core for the lab domain (the one before must be gone): "/etc/nuv/
// nuv.conf" for the lab with `settings`, the modules installed into the
// product's module directory, the common option given (before the
// interfaces are used, as "no-rpc" must be), the interfaces of `modules`
// used and the passwords of both lab accounts stored. The fixture below
// starts its cores so, and so do programs that show the lab's domain.
std::unique_ptr<TestCore> StartLabCore(const DirectoryLab& lab,
                                       unsigned modules = labLdap | labKadmin | labRpc,
                                       const std::map<std::string, std::string>& settings = {},
                                       const char* commonOption = nullptr);

// Uses the interfaces of `modules` in the "admin" mode, as lab cores do.
void UseLabInterfaces(NUV::INUVCore& core, unsigned modules);

// The file that the lab cores started from now on load as "nuv-rpc":
// `path`, or the stand-in again when it is null. For the tests of the real
// module, which reach a real daemon.
void UseLabRpcModule(const char* path);

// A Warning and an Error as the log writes them to standard error.
std::string LoggedWarning(const std::string& text);
std::string LoggedError(const std::string& text);
// What `body` logged, without the lines of the "nuv-rpc" stand-in ("tm: ")
// and the LDAP module's one line on its set-up of the SASL library, which
// depends on the program's libraries and on which test connects first.
std::string LabLogOf(const std::function<void()>& body);

// The two ends of the core's administrator login, of kind 2 (his stored
// password) and of kind 4 (the tickets of a cache of his that KRB5CCNAME
// names, copied), and what a bundle of that kind that shares its session
// and a caller of its own of that kind (GetLdapConnection,
// GetRpcConnection) get afterwards: an empty text where they act as the
// administrator logged in again (from the password that Logout keeps, or
// from the cache the login came from), else the error. ForgetAdmin takes
// the login for good, and no prompt is answered in a test. Kind 4 needs a
// realm whose "kadmin/admin" gives tickets for a TGT.
struct EndedLogin {
    const char* what;
    NUV::NUVAuthType kind;
    std::function<void(NUV::INUVCore&)> end;
    std::string bundleError;
    std::string callerError;
    // Logs the administrator in by the row's kind.
    void Begin(NUV::INUVCore& core, const DirectoryLab& lab) const;
};
std::vector<EndedLogin> EndedLogins();

class LabCoreTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Replaces the core by a new one (StartLabCore) and empties the record
    // of the "nuv-rpc" stand-in.
    void StartCore(unsigned modules = labLdap | labKadmin | labRpc,
                   const std::map<std::string, std::string>& settings = {},
                   const char* commonOption = nullptr);

    NUV::CNUVConnectionPtr Bundle(NUV::NUVAuthType auth, unsigned flags);
    // A bundle of the administrator's kind (2) with the flags.
    NUV::CNUVConnectionPtr AdminBundle(unsigned flags) { return Bundle(NUV::NUVAuthAdminPassword, flags); }

    // The record of the "nuv-rpc" stand-in that the core loaded.
    RpcRecord& Rpc();

    // What slapd did while `body` ran (its "-d stats" lines), up to a search
    // that the bundle sends after it; the bundle's LDAP connection is made
    // before, so its bind is not among them.
    std::string OperationsOf(const NUV::CNUVConnectionPtr& bundle, const std::function<void()>& body);
    // Checks that Get of `name` loads nothing, quiet or not, and that only
    // the call that is not quiet logs the Warning `warning`.
    void ExpectNotFound(NUV::CNUVObject& object, const std::string& name,
                        const std::string& warning);
    // The same for a name that Get refuses: the Error begins with `refusal`.
    void ExpectNameRefused(NUV::CNUVObject& object, const std::string& name,
                           const std::string& refusal);
    // The DNs of the entries right below `base` that `filter` finds, as
    // root reads them.
    std::vector<std::string> ChildDns(const std::string& base, const std::string& filter) const;
    // The values of one attribute of an entry, as root reads them.
    std::vector<std::string> Values(const std::string& dn, const std::string& attr) const;
    // The first of them, "" when there is none.
    std::string Value(const std::string& dn, const std::string& attr) const;
    // Removes every document but the seed's id counters, as root.
    void ResetDocuments() const;
    // Puts the task and event queues back as the seed has them, as root: no
    // records, both id counters at 1, the seed's history depth and server
    // timestamp, no daemon's "nuvd-timestamp" below the hosts. For tests
    // whose objects queue follow-ups.
    void ResetQueues() const;
    // Puts the groups of administrators back as the seed has them, as root:
    // the administrator their only member. For tests that change them.
    void ResetAdminGroups() const;

    // The rows of a test of a change that needs a listing whole: more
    // records than one search returns to the administrator (slapd's 500),
    // and a few that the administrator, limited to one entry a search,
    // cannot list whole (the change must then fail before it changes
    // anything, with the error that names the size limit).
    struct WholeListing {
        const char* what;
        int records;
        const char* adminLimits; // null: the lab's
    };
    static const std::vector<WholeListing>& WholeListings();
    // What `body` threw ("" for nothing) while the administrator had the
    // row's limits; what it logged is dropped.
    std::string ErrorUnderAdminLimits(const WholeListing& row, const std::function<void()>& body);

    DirectoryLab* lab = nullptr;
    std::unique_ptr<TestCore> core;
    NoInput noInput; // a prompt fails at once

private:
    // Checks that Get of `name` loads nothing, quiet or not, and that the
    // quiet call logs nothing; returns what the other one logged.
    std::string LogOfNotLoaded(NUV::CNUVObject& object, const std::string& name);

    int m_sentinels = 0;
};

// A lab test that seeds objects of its own (they go when the test ends) and
// works through one bundle at a time, which goes before the seed and the
// core.
class SeededLabTest : public LabCoreTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The searches that slapd answered for `bundle` while `body` ran.
    int SearchesOf(const std::function<void()>& body);

    std::unique_ptr<LabSeed> seed;
    NUV::CNUVConnectionPtr bundle;
};

} // namespace nuvtest
