// What creating a domain user costs next to the raw operations that such a
// creation performs: in one lab run, blocks of CNUVUser::Create on a direct
// bundle (home type "local", no password change, no "nuv-rpc": no task and
// no broadcast) alternate with blocks of the same adds made in this process
// on sessions opened beforehand with the same identity: the LDAP add of the
// entry and the "memberUid" add to the domain users' group (libldap, the
// same GSSAPI bind), the principal's creation with the same policy and its
// "nuv_account" string (libkadm5, the same kadmind). Measured twice: with
// the domain users' group empty at the start, and listing 20,000 members,
// where reading the group's member list would cost more than the adds; the
// directory indexed as the README asks of a domain of that size, as the lab
// is (without the indexes each of a creation's searches reads through that
// group).
// Prints the medians of the blocks per user and the medians of the blocks'
// ratios (goal: at most 1.15 with the group empty and full alike; a floor
// that costs more than its figure says so), and fails only when it cannot
// measure or an entry, a principal or a membership is missing.
#include <kadm5/admin.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <ldap.h>

#include "BenchFigures.h"
#include "DirectoryLab.h"
#include "LabCore.h"
#include "LabLdap.h"
#include "LabSeed.h"
#include "NUVLogProvider.h"
#include "NUVSignals.h"
#include "NUVUser.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;

namespace {

const int kBlocks = 8;
const int kBlockSize = 25; // users per block, of each kind
const int kMembers = 20000; // the domain users' group's size in the second run
const char* const kUsersDn = "ou=users,dc=lab,dc=test";
const char* const kGroupDn = "cn=domain-users,ou=users,dc=lab,dc=test";
const char* const kPolicy = "benchpol";
const char* const kPassword = "Bench-pw-1";
const double kGoal = 1.15;

// The raw sessions: libldap bound with the tickets that KRB5CCNAME names,
// kadm5 logged in as the administrator.
class RawSessions {
public:
    RawSessions()
    {
        m_ldap = LabGssapiLdap();
        if (m_ldap == nullptr)
            throw std::runtime_error("the in-process GSSAPI bind failed");
        if (kadm5_init_krb5_context(&m_context) != 0)
            throw std::runtime_error("no krb5 context");
        kadm5_config_params params{};
        if (kadm5_init_with_password(m_context, const_cast<char*>(DirectoryLab::kAdmin),
                                     const_cast<char*>(DirectoryLab::kAdminPassword),
                                     const_cast<char*>(KADM5_ADMIN_SERVICE), &params,
                                     KADM5_STRUCT_VERSION, KADM5_API_VERSION_4, nullptr,
                                     &m_kadm5) != 0)
            throw std::runtime_error("the kadm5 login failed");
    }
    ~RawSessions()
    {
        if (m_kadm5 != nullptr)
            kadm5_destroy(m_kadm5);
        if (m_context != nullptr)
            krb5_free_context(m_context);
        if (m_ldap != nullptr)
            ldap_unbind_ext_s(m_ldap, nullptr, nullptr);
    }
    RawSessions(const RawSessions&) = delete;
    RawSessions& operator=(const RawSessions&) = delete;

    // The adds of one creation: the entry as CNUVUser::Create writes it,
    // the membership, the principal and its string.
    void Add(const std::string& name, unsigned uid)
    {
        const std::string number = std::to_string(uid);
        const std::string home = "/home/" + name;
        std::vector<std::pair<const char*, std::vector<std::string>>> attrs = {
            {"objectClass",
             {"top", "person", "posixAccount", "shadowAccount", "x-nuv-user", "inetOrgPerson"}},
            {"uid", {name}},
            {"sn", {name}},
            {"uidNumber", {number}},
            {"gidNumber", {"2500"}},
            {"homeDirectory", {home}},
            {"loginShell", {"/bin/bash"}},
            {"x-nuv-user-mic-level", {"0"}},
            {"gecos", {"Bench User,,,"}},
            {"cn", {"Bench User"}},
            {"x-nuv-kppolicy", {kPolicy}},
            {"x-nuv-user-home-type", {"local"}},
        };
        std::vector<LDAPMod> mods(attrs.size());
        std::vector<std::vector<char*>> values(attrs.size());
        std::vector<LDAPMod*> list;
        for (size_t i = 0; i < attrs.size(); ++i) {
            for (std::string& value : attrs[i].second)
                values[i].push_back(&value[0]);
            values[i].push_back(nullptr);
            mods[i].mod_op = LDAP_MOD_ADD;
            mods[i].mod_type = const_cast<char*>(attrs[i].first);
            mods[i].mod_values = values[i].data();
            list.push_back(&mods[i]);
        }
        list.push_back(nullptr);
        const std::string dn = "uid=" + name + "," + kUsersDn;
        Check(ldap_add_ext_s(m_ldap, dn.c_str(), list.data(), nullptr, nullptr), "add");

        std::string member = name;
        char* memberValues[] = {&member[0], nullptr};
        LDAPMod memberMod{};
        memberMod.mod_op = LDAP_MOD_ADD;
        memberMod.mod_type = const_cast<char*>("memberUid");
        memberMod.mod_values = memberValues;
        LDAPMod* memberList[] = {&memberMod, nullptr};
        Check(ldap_modify_ext_s(m_ldap, kGroupDn, memberList, nullptr, nullptr), "membership");

        kadm5_principal_ent_rec entry{};
        if (krb5_parse_name(m_context, name.c_str(), &entry.principal) != 0)
            throw std::runtime_error("bad principal name " + name);
        entry.policy = const_cast<char*>(kPolicy);
        const kadm5_ret_t created =
            kadm5_create_principal(m_kadm5, &entry, KADM5_PRINCIPAL | KADM5_POLICY,
                                   const_cast<char*>(kPassword));
        const kadm5_ret_t string =
            created != 0 ? created
                         : kadm5_set_string(m_kadm5, entry.principal, "nuv_account", "user");
        krb5_free_principal(m_context, entry.principal);
        if (created != 0 || string != 0)
            throw std::runtime_error("the principal " + name + " failed");
    }

private:
    void Check(int rc, const char* what) const
    {
        if (rc != LDAP_SUCCESS)
            throw std::runtime_error(std::string("raw ") + what + ": " + ldap_err2string(rc));
    }

    LDAP* m_ldap = nullptr;
    krb5_context m_context = nullptr;
    void* m_kadm5 = nullptr;
};

double Seconds(const std::function<void()>& body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The names of `prefix` that the lab misses: entries, principals and
// members of the domain users' group.
std::vector<std::string> Missing(const DirectoryLab& lab, const char* prefix, int count)
{
    const std::string entries = lab.Search(kUsersDn, std::string("(uid=") + prefix + "*)", "one",
                                           {"uid"});
    const std::string members = lab.Search(kGroupDn, "(objectClass=*)", "base", {"memberUid"});
    const std::string principals = lab.KadminLocal(std::string("listprincs ") + prefix + "*");
    std::vector<std::string> missing;
    for (int i = 0; i < count; ++i) {
        const std::string name = NumberedName(prefix, i);
        if (entries.find("\nuid: " + name + "\n") == std::string::npos)
            missing.push_back("entry " + name);
        if (principals.find(name + "@" + DirectoryLab::kRealm) == std::string::npos)
            missing.push_back("principal " + name);
        if (members.find("\nmemberUid: " + name + "\n") == std::string::npos)
            missing.push_back("membership " + name);
    }
    return missing;
}

} // namespace

int main(int, char**)
{
    int status = EXIT_SUCCESS;
    if (!EnterBenchLab(status))
        return status;
    CNUVLogProvider::GetLogProvider()->level = llWarning;
    // The bundle goes before its core.
    std::unique_ptr<TestCore> core;
    CNUVConnectionPtr bundle;
    try {
        DirectoryLab& lab = DirectoryLab::Get();
        lab.KadminLocal(std::string("addpol ") + kPolicy);
        core = StartLabCore(lab, labLdap | labKadmin);
        bundle = std::make_shared<CNUVConnection>(*core, NUVAuthAdminPassword, 0x303);
        // Logged in and connected before the clock runs; the raw LDAP
        // session binds with the bundle's tickets.
        bundle->kadm5();
        bundle->ldap();
        RawSessions raw;

        // Alternating blocks of both kinds; the prefixes name the users.
        // Per block: the seconds of each kind.
        struct Blocks {
            std::vector<double> ours, direct, ratios;
        };
        const int count = kBlocks * kBlockSize;
        const auto measure = [&](const char* oursPrefix, const char* rawPrefix, unsigned firstUid,
                                 Blocks& blocks) {
            for (int block = 0; block < kBlocks; ++block) {
                const double ours = Seconds([&] {
                    for (int i = block * kBlockSize; i < (block + 1) * kBlockSize; ++i) {
                        CNUVUser user(bundle);
                        const std::string name = NumberedName(oursPrefix, i);
                        user.Create(name, kPassword, "local", "/home/" + name, "", "/bin/bash",
                                    "Bench User,,,", "", "Bench User", kPolicy, "", 2500,
                                    firstUid + i, false);
                    }
                });
                const double direct = Seconds([&] {
                    for (int i = block * kBlockSize; i < (block + 1) * kBlockSize; ++i)
                        raw.Add(NumberedName(rawPrefix, i), firstUid + count + i);
                });
                blocks.ours.push_back(ours);
                blocks.direct.push_back(direct);
                blocks.ratios.push_back(ours / direct);
            }
            std::vector<std::string> missing = Missing(lab, oursPrefix, count);
            const std::vector<std::string> rawMissing = Missing(lab, rawPrefix, count);
            missing.insert(missing.end(), rawMissing.begin(), rawMissing.end());
            if (!missing.empty())
                throw std::runtime_error(std::to_string(missing.size()) + " missing, the first: " +
                                         missing.front());
        };
        Blocks empty;
        measure("bu", "br", 10000, empty);
        // A domain of realistic size: the group lists this many users.
        std::string members = std::string("dn: ") + kGroupDn + "\nchangetype: modify\nadd: memberUid\n";
        for (int i = 0; i < kMembers; ++i)
            members += "memberUid: " + NumberedName("m", i) + "\n";
        lab.Modify(members);
        Blocks full;
        measure("bv", "bs", 30000, full);

        std::printf("\nCreating %d users of each kind in %d alternating blocks (all of them are "
                    "there):\n",
                    count, kBlocks);
        const auto print = [&](const char* group, const Blocks& blocks) {
            std::printf("Domain users' group %s (medians of the blocks):\n", group);
            std::printf("  CNUVUser::Create     %6.2f ms per user\n",
                        Median(blocks.ours) * 1e3 / kBlockSize);
            std::printf("  raw libldap + kadm5  %6.2f ms per user\n",
                        Median(blocks.direct) * 1e3 / kBlockSize);
            const double ratio = Median(blocks.ratios);
            std::printf("  Ratio CNUVUser::Create / raw operations, group %s (goal: at most "
                        "%.2f): %.2f%s\n",
                        group, kGoal, ratio, OverFloor(ratio, kGoal).c_str());
        };
        print("empty at the start", empty);
        print(("of " + std::to_string(kMembers) + " members").c_str(), full);
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
        std::printf("Not an optimized build without sanitizers: CNUVUser::Create's figure is "
                    "inflated more than the raw operations'.\n");
#endif
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = EXIT_FAILURE;
    }
    bundle.reset();
    core.reset();
    RestoreSignalHandlers();
    return status;
}
