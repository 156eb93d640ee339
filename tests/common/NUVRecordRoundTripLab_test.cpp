// The backup records of every kind that writes one, against the lab through
// real bundles on the direct path: each object is made through its own
// operations and saved; what its reader makes of that record, after the
// object was changed or removed, and of the same record written in another
// domain, saves again as the same text and reads the same from the
// directory and the KDC. What no record holds (passwords, photos, key
// versions) is not compared.
#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVCore.h"
#include "LabCore.h"
#include "LabSeed.h"
#include "NUVDocument.h"
#include "NUVDomain.h"
#include "NUVHost.h"
#include "NUVLog.h"
#include "NUVPolicy.h"
#include "NUVService.h"
#include "NUVUser.h"
#include "TestUtils.h"
#include "UserChangesLab.h"

using namespace NUV;
using namespace nuvtest;
using testing::HasSubstr;

namespace {

// A fixture built on UserChangesLabTest runs one test that lists the backup-writing kinds as Kind
// entries, seeds them in list order, then walks them backwards, taking each one's record and a raw
// directory and KDC snapshot before changing, reloading and comparing. Every object goes through
// Direct(), which keeps the newest admin bundle in the fixture's bundle member. The test fills
// m_dns and m_krbPolicies, and TearDown deletes whatever they name that is still present. The
// lab's domain record and log settings are saved before anything is seeded, and a scope guard
// loads them back when the test body ends.
const std::string kBase = DirectoryLab::kBaseDn;
const std::string kHosts = "ou=hosts," + kBase;
const std::string kConfig = "ou=nuv-config," + kBase;
const std::string kPolicies = "ou=policies," + kConfig;
const std::string kDocuments = "ou=documents," + kConfig;

// The record as another domain ("other.test") would have written it.
std::string Elsewhere(std::string record)
{
    // At each hit, the nine characters of ".lab.test" are replaced. The search resumes at the same
    // offset, which is safe because ".other.test" holds no ".lab.test". For example,
    // "cn=pc1.lab.test" becomes "cn=pc1.other.test".
    for (size_t at = 0; (at = record.find(".lab.test", at)) != std::string::npos;)
        record.replace(at, 9, ".other.test");
    return record;
}

// One kind: its object, the name its reader restores, how it is made,
// changed and removed through its own operations, and what the directory
// and the KDC hold of it.
struct Kind {
    // Used in SCOPED_TRACE and failure messages only.
    const char* label;
    // Returns a fresh object each time, so every save and load starts from a separate instance.
    std::function<std::unique_ptr<CNUVObject>()> make;
    std::string name;
    // Info level handed to Get before saving; it decides how much of the object is fetched.
    nuv_info_level level;
    // Runs once, in list order, before any record is taken.
    std::function<void()> seed;
    // Runs twice per kind: once before the plain reload, and again before the reload of the other
    // domain's record.
    std::function<void()> change;
    std::function<void()> remove; // empty: the reader does not create
    // Text that must come out identical after every reload; it is captured right after the first
    // save.
    std::function<std::string()> raw;
};

// Fixture state is bundle, the lists TearDown cleans up from, and the temporary directory used for
// the password file.
class RecordRoundTripLabTest : public UserChangesLabTest {
protected:
    void TearDown() override
    {
        // Cleanup needs a lab. The bundle is dropped first, and then leftovers are removed with
        // raw LDIF and kadmin.local calls rather than through the objects.
        if (lab != nullptr) {
            bundle.reset();
            // An entry counts as present while it still has objectClass values. Entries are
            // deleted in m_dns order.
            for (const std::string& dn : m_dns)
                if (!Values(dn, "objectClass").empty())
                    lab->Modify("dn: " + dn + "\nchangetype: delete\n");
            // A policy exists when getpol raises no error; delpol -force then deletes it without a
            // prompt.
            for (const std::string& policy : m_krbPolicies)
                if (ErrorOf([&] { lab->KadminLocal("getpol " + policy); }).empty())
                    lab->KadminLocal("delpol -force " + policy);
            ResetDocuments();
        }
        UserChangesLabTest::TearDown();
    }

    // m_dir is a fixture member, so the password file outlives every bundle the test makes.
    void GivePasswordFile() { GivePasswords(m_dir, true); }

    CNUVConnectionPtr Direct()
    {
        // Each call replaces bundle with a new direct-kadm admin bundle. The newest one is held
        // until the next call or TearDown.
        bundle = AdminBundle(kDirectKadmFlags);
        return bundle;
    }

    std::string Saved(const Kind& kind)
    {
        const auto object = kind.make();
        std::ostringstream out;
        LabLogOf([&] {
            // EXPECT rather than ASSERT, so a failed Get still yields a record, and the comparison
            // then shows the difference.
            EXPECT_TRUE(object->Get(kind.name, kind.level, false)) << kind.name;
            // The record of the object itself: the domain's Save writes the
            // backup of the whole domain.
            object->CNUVObject::Save(out, false);
        });
        return out.str();
    }

    void Load(const Kind& kind, const std::string& record)
    {
        const auto object = kind.make();
        std::istringstream in(record);
        // Load advances this counter as it reads lines; a fresh record starts at zero.
        unsigned long line = 0;
        const std::string log = LabLogOf([&] { object->Load(in, line, false); });
        // The reader's log must report the load; a load that produces no such message fails here
        // even when no error is raised.
        EXPECT_THAT(log, HasSubstr("' is loaded.")) << kind.label;
    }

    // Raw reads of the directory and the KDC.
    // The values of each attribute in sorted order: the directory keeps no
    // order of its own.
    std::string Attrs(const std::string& dn, const std::vector<std::string>& attrs)
    {
        // For example, two descriptions "b" and "a" give "dn: description=a description=b". An
        // attribute without values adds nothing, so an empty attribute and a missing one read the
        // same.
        std::string text = dn + ":";
        for (const std::string& attr : attrs) {
            std::vector<std::string> values = Values(dn, attr);
            std::sort(values.begin(), values.end());
            for (const std::string& value : values)
                text += " " + attr + "=" + value;
        }
        return text + "\n";
    }
    std::string Principal(const std::string& name)
    {
        const CNUVKrbPrincipalPtr found = RealPrincipal(name);
        // A missing principal is written as its own line, so a removal that is not undone changes
        // the text.
        return found ? "principal " + found->name + " policy " + found->policy + "\n"
                     : "no principal " + name + "\n";
    }
    std::string KrbPolicy(const std::string& name)
    {
        std::string shown = lab->KadminLocal("getpol " + name);
        // The reference count follows the principals, not the record.
        const size_t count = shown.find("Reference count:");
        // The erase stops before the newline. If the count is on the last line without a newline,
        // find gives npos and the erase runs to the end of the text.
        if (count != std::string::npos)
            shown.erase(count, shown.find('\n', count) - count);
        return shown;
    }

    // Entries TearDown deletes if they are still there. The document entry is not listed;
    // ResetDocuments covers documents.
    std::vector<std::string> m_dns;
    // Kerberos policies that TearDown deletes from the KDC; the directory side of the policy is in
    // m_dns.
    std::vector<std::string> m_krbPolicies;
    TempDir m_dir;
};

TEST_F(RecordRoundTripLabTest, EveryRecordRestoresItsObject)
{
    // Everything below needs a running lab, so the test stops here without one.
    NUV_REQUIRE_LAB();
    GivePasswordFile();
    seed->Policy("staff");
    const std::string userDn = UserDn("rita");
    const std::string hostDn = ChildDn("cn", "pc1.lab.test", kHosts);
    const std::string hostGroupDn = ChildDn("cn", "desks", kHosts);
    const std::string groupDn = ChildDn("cn", "crew", kUsers);
    const std::string policyDn = ChildDn("cn", "tight", kPolicies);
    const std::string documentDn = ChildDn("documentIdentifier", "manual", kDocuments);
    const std::string mailDn = ChildDn("cn", "mail-services", kConfig);
    const std::string adminsDn = ChildDn("cn", "administrators", kConfig);
    // The host group comes before the host, so TearDown empties nothing the group still names.
    m_dns = {userDn, hostGroupDn, hostDn, groupDn, policyDn, mailDn};
    m_krbPolicies = {"tight"};
    seed->AdoptPrincipal("rita");
    seed->AdoptPrincipal("host/pc1.lab.test");
    seed->AdoptPrincipal("http/pc1.lab.test");

    // The domain and the log settings are the lab's own: their records put
    // them back when the test ends.
    const Kind domainKind{
        "domain",
        // The domain's record is read by the loaded domain, as the restore of
        // a whole domain reads it.
        [&] {
            // Unlike the other kinds, make loads the domain before returning it, because its
            // reader works on a loaded domain.
            auto domain = std::make_unique<CNUVDomain>(Direct());
            EXPECT_TRUE(domain->Get("", 0, false));
            return domain;
        },
        "",
        0,
        [&] {},
        [&] {
            CNUVDomain domain(Direct());
            ASSERT_TRUE(domain.Get("", 0, false));
            LabLogOf([&] {
                domain.Update(kDomainOrg | kDomainDesc | kDomainState | kDomainAddress |
                                  kDomainTelephon,
                              "Changed", "", "555", "", "changed");
            });
        },
        {},
        [&] { return Attrs(kBase, {"o", "description", "st", "telephoneNumber", "postalAddress"}); }};
    // Taken before any kind is seeded, so putBack returns the lab's values and not the seeded
    // ones.
    const std::string domainAsItWas = Saved(domainKind);
    CNUVDomainLogCfg logCfg(Direct());
    ASSERT_TRUE(logCfg.Get("", 0, false));
    std::ostringstream logAsItWas;
    logCfg.Save(logAsItWas, false);
    // Runs when the test body leaves its scope, including after a failed ASSERT. Errors from both
    // loads are caught and reported together as one expectation.
    const AtScopeExit putBack([&] {
        const std::string error = ErrorOf([&] {
            Load(domainKind, domainAsItWas);
            CNUVDomainLogCfg settings(Direct());
            std::istringstream in(logAsItWas.str());
            unsigned long line = 0;
            LabLogOf([&] { settings.Load(in, line, false); });
        });
        EXPECT_EQ(error, "") << "the lab's domain and log settings are not back";
    });

    // The domain entry reuses domainKind's make, change and raw, but seeds its own values, so its
    // record differs from domainAsItWas.
    const std::vector<Kind> kinds = {
        {"domain", domainKind.make, "", 0,
         [&] {
             CNUVDomain domain(Direct());
             ASSERT_TRUE(domain.Get("", 0, false));
             LabLogOf([&] {
                 domain.Update(kDomainOrg | kDomainDesc | kDomainState | kDomainAddress |
                                   kDomainTelephon,
                               "Lab Org", "Lab State", "123", "1 Lab Road", "the lab");
             });
         },
         domainKind.change, {}, domainKind.raw},
        {"document", [&] { return std::make_unique<CNUVDocument>(Direct()); }, "manual", 0,
         [&] {
             CNUVDocument document(Direct());
             LabLogOf([&] { document.Create("manual", "Manual", "/srv/manual.txt", "2", "how to"); });
         },
         [&] {
             CNUVDocument document(Direct());
             ASSERT_TRUE(document.Get("manual", 0, false));
             LabLogOf([&] {
                 document.Update(kDocumentTitle | kDocumentDesc, "Other", "", "", "other");
             });
         },
         [&] {
             CNUVDocument document(Direct());
             ASSERT_TRUE(document.Get("manual", 0, false));
             LabLogOf([&] { document.Remove(false); });
         },
         [&] { return Attrs(documentDn, {"documentTitle", "documentLocation", "documentVersion",
                                         "description"}); }},
        {"policy", [&] { return std::make_unique<CNUVPolicy>(Direct()); }, "tight", 0,
         [&] {
             CNUVPolicy policy(Direct());
             // The KDC policy made here is why "tight" is in m_krbPolicies.
             LabLogOf([&] { policy.Create("tight", 60, 86400, 9, 3, 4, 5, 600, 1200); });
         },
         [&] {
             CNUVPolicy policy(Direct());
             ASSERT_TRUE(policy.Get("tight", 0, false));
             LabLogOf([&] { policy.Update(kPolicyAll, 1, 2, 3, 1, 1, 1, 1, 1); });
         },
         [&] {
             CNUVPolicy policy(Direct());
             ASSERT_TRUE(policy.Get("tight", 0, false));
             LabLogOf([&] { policy.Remove(false); });
         },
         [&] { return Attrs(policyDn, {"*"}) + KrbPolicy("tight"); }},
        {"host", [&] { return std::make_unique<CNUVHost>(Direct()); }, "pc1.lab.test", 0,
         [&] {
             CNUVHost host(Direct());
             LabLogOf([&] { host.Create("pc1.lab.test", "desk 1"); });
         },
         [&] {
             CNUVHost host(Direct());
             ASSERT_TRUE(host.Get("pc1.lab.test", 0, false));
             LabLogOf([&] { host.Update("moved"); });
         },
         [&] {
             CNUVHost host(Direct());
             ASSERT_TRUE(host.Get("pc1.lab.test", 0, false));
             LabLogOf([&] { host.Remove(false); });
         },
         // No flags may be stored as no value or as "[]": the record
         // compares them.
         [&] { return Attrs(hostDn, {"description"}) + Principal("host/pc1.lab.test"); }},
        {"host group", [&] { return std::make_unique<CNUVHostGroup>(Direct()); }, "desks", 0,
         [&] {
             CNUVHostGroup group(Direct());
             LabLogOf([&] {
                 group.Create("desks", "the desks");
                 group.AddHost("pc1.lab.test");
             });
         },
         [&] {
             CNUVHostGroup group(Direct());
             // The whole group is loaded before Update replaces its description and empties its
             // host list.
             ASSERT_TRUE(group.Get("desks", kHostGroupLevelAll, false));
             LabLogOf([&] {
                 group.Update(kHostGroupDesc | kHostGroupHosts, "desks", "none", {});
             });
         },
         [&] {
             CNUVHostGroup group(Direct());
             ASSERT_TRUE(group.Get("desks", 0, false));
             LabLogOf([&] { group.Remove(false); });
         },
         [&] { return Attrs(hostGroupDn, {"description", "x-nuv-hosts"}); }},
        {"user", [&] { return std::make_unique<CNUVUser>(Direct()); }, "rita", kUserLevelAccess,
         [&] {
             UserValues v;
             v.uid = 2770;
             v.desc = "the user";
             v.localGroups = "audio, video";
             // User and Create come from UserChangesLabTest and take the same direct-kadm flags as
             // Direct().
             auto user = User(kDirectKadmFlags);
             LabLogOf([&] {
                 Create(*user, "rita", v);
                 user->SetCaps(kUserCapHostAdder);
                 user->SetLinuxCaps(0x21);
                 user->SetMICLevel(1);
                 // The host and the host group were seeded earlier, which is why these kinds come
                 // before the user in the list.
                 user->SetAllowedHosts({"pc1.lab.test"}, {"desks"});
             });
         },
         [&] {
             auto user = Loaded(kDirectKadmFlags, "rita");
             UserValues v;
             v.uid = 2771;
             v.shell = "/bin/sh";
             v.desc = "changed";
             v.fullName = "Other";
             LabLogOf([&] {
                 // kUserSetLocalGroups is passed while v.localGroups keeps UserValues' default, so
                 // the seeded "audio, video" is replaced. The reload must restore it.
                 Update(*user, kUserSetUid | kUserSetShell | kUserSetDesc | kUserSetFullName |
                                   kUserSetLocalGroups,
                        v);
                 // Caps, Linux caps, MIC level and allowed hosts are all cleared, so the reload
                 // has to put each one back.
                 user->SetCaps(0);
                 user->SetLinuxCaps(0);
                 user->SetMICLevel(0);
                 user->SetAllowedHosts({}, {});
             });
         },
         [&] {
             auto user = Loaded(kDirectKadmFlags, "rita");
             LabLogOf([&] { user->Remove(false); });
         },
         [&] {
             return Attrs(userDn, {"uidNumber", "gidNumber", "loginShell", "homeDirectory",
                                   "description", "cn", "gecos", "x-nuv-user-cap",
                                   "x-nuv-user-caps", "x-nuv-allowed-hosts",
                                   "x-nuv-allowed-host-groups"}) +
                    Principal("rita");
         }},
        {"group", [&] { return std::make_unique<CNUVGroup>(Direct()); }, "crew", kGroupLevelAll,
         [&] {
             CNUVGroup group(Direct());
             // rita exists by now because the user kind is seeded earlier.
             LabLogOf([&] { group.Create("crew", "the crew", {"rita"}, 2610); });
         },
         [&] {
             CNUVGroup group(Direct());
             ASSERT_TRUE(group.Get("crew", kGroupLevelAll, false));
             // Keeps the gid at 2610 but empties the members; the record must put rita back.
             LabLogOf([&] { group.Update(kGroupDesc | kGroupMembers, "crew", 2610, "x", {}); });
         },
         [&] {
             CNUVGroup group(Direct());
             ASSERT_TRUE(group.Get("crew", kGroupLevelAll, false));
             LabLogOf([&] { group.Remove(false); });
         },
         [&] { return Attrs(groupDn, {"gidNumber", "description", "memberUid"}); }},
        {"service", [&] { return std::make_unique<CNUVService>(Direct()); }, "http/pc1.lab.test",
         0,
         [&] {
             CNUVService service(Direct());
             LabLogOf([&] { service.Create("http/pc1.lab.test"); });
         },
         [&] {},
         [&] {
             CNUVService service(Direct());
             ASSERT_TRUE(service.Get("http/pc1.lab.test", 0, false));
             LabLogOf([&] { service.Remove(false); });
         },
         [&] { return Principal("http/pc1.lab.test"); }},
        {"service group", [&] { return std::make_unique<CNUVSvcGroup>(Direct()); }, "mail", 0,
         [&] {
             CNUVSvcGroup group(Direct());
             // The mail group is fetched, not created, and it is never removed, so its remove is
             // left empty.
             ASSERT_TRUE(group.Get("mail", 0, true));
             // The service was seeded just before, so it can be added as a member.
             LabLogOf([&] { group.AddService("http/pc1.lab.test"); });
         },
         [&] {
             CNUVSvcGroup group(Direct());
             ASSERT_TRUE(group.Get("mail", 0, true));
             LabLogOf([&] { group.RmService("http/pc1.lab.test"); });
         },
         {}, [&] { return Attrs(mailDn, {"member"}); }},
        {"administrators", [&] { return std::make_unique<CNUVAdmGroup>(Direct()); },
         "administrators", 0,
         [&] {
             CNUVAdmGroup group(Direct());
             ASSERT_TRUE(group.Get("administrators", 0, false));
             LabLogOf([&] {
                 // Both members are taken out again by change, so the reload has to add both back.
                 group.AddMember("rita");
                 group.AddMember("http/pc1.lab.test");
             });
         },
         [&] {
             CNUVAdmGroup group(Direct());
             ASSERT_TRUE(group.Get("administrators", 0, false));
             LabLogOf([&] {
                 group.RmMember("rita");
                 group.RmMember("http/pc1.lab.test");
             });
         },
         {}, [&] { return Attrs(adminsDn, {"member"}); }},
        {"audit-log settings", [&] { return std::make_unique<CNUVDomainLogCfg>(Direct()); }, "",
         0,
         [&] {
             CNUVDomainLogCfg settings(Direct());
             ASSERT_TRUE(settings.Get("", 0, false));
             LabLogOf([&] { settings.Update("/var/log/nuv/seeded.log"); });
         },
         [&] {
             CNUVDomainLogCfg settings(Direct());
             ASSERT_TRUE(settings.Get("", 0, false));
             LabLogOf([&] {
                 settings.Update("/var/log/nuv/changed.log");
                 // Template changes are compared as well, because raw lists every template after
                 // the destination.
                 settings.ModTemplate(kLogTplSuffix | kLogTplMode, "hosts", "ou=m", "all");
             });
         },
         {},
         [&] {
             CNUVDomainLogCfg settings(Direct());
             EXPECT_TRUE(settings.Get("", 0, false));
             std::list<std::string> templates;
             settings.templates(templates);
             // Text is the destination followed by one template per line.
             std::string text = settings.log_dest();
             for (const std::string& value : templates)
                 text += "\n" + value;
             return text;
         }},
    };

    // Seeded in order, so that later kinds find the earlier ones.
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.label);
        // The seeds carry no removal, so later kinds build on what earlier ones left.
        kind.seed();
    }
    // Taken back in the other order: a removal takes the object out of the
    // kinds before it (a host out of its groups), whose turn is over.
    for (auto at = kinds.rbegin(); at != kinds.rend(); ++at) {
        const Kind& kind = *at;
        SCOPED_TRACE(kind.label);
        std::string record;
        std::string raw;
        // Each step runs under ErrorOf, so a thrown error fails only that step, and the kind's
        // remaining steps still run.
        const auto step = [&](const char* what, const std::function<void()>& body) {
            EXPECT_EQ(ErrorOf(body), "") << what;
        };
        step("save", [&] {
            record = Saved(kind);
            raw = kind.raw();
        });
        const auto restored = [&](const char* what, const std::string& text) {
            step(what, [&] {
                Load(kind, text);
                // The reload must give back the same saved text and the same raw state as the
                // first save.
                EXPECT_EQ(Saved(kind), record) << what;
                EXPECT_EQ(kind.raw(), raw) << what;
            });
        };
        step("change", kind.change);
        restored("changed", record);
        // Changed again so that loading the foreign record has something to undo.
        step("change", kind.change);
        // The record is rewritten to name other.test. Saving after the load must still give the
        // lab's own text.
        restored("another domain's record", Elsewhere(record));
        // Kinds without a remove are only changed and reloaded.
        if (kind.remove) {
            step("remove", kind.remove);
            restored("removed", record);
        }
    }
    // A restored user has the default password.
    EXPECT_NO_THROW(lab->Kinit("rita", kDefaultPassword));
}

} // namespace
