// Trusted domains against the lab's slapd (cn=config with the chain overlay
// and back_ldap) and KDC, through the real LDAP and kadm5 modules and real
// bundles: directly (0x303) and over the daemon path (0x307), where the
// "nuv-rpc" stand-in answers "rpc-princ-get" from the real KDC and records
// the other requests and the broadcasts (their server side lies outside the
// system). Every test leaves no trust behind: entries, cross-realm
// principals and chained databases are swept when it ends.
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVKadm5Connection.h"
#include "INUVLdapWrapper.h"
#include "FreedMemory.h"
#include "INUVRpcWrapper.h"
#include "LabCore.h"
#include "LabKerberos.h"
#include "LabSeed.h"
#include "NUVCore.h"
#include "NUVKrbRecords.h"
#include "NUVLdapText.h"
#include "NUVTrustedDomain.h"
#include "TriggerRecorder.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

const std::string kPartner = ".partner.test";
const std::string kKdc = "kdc.partner.test";
const std::string kOtherKdc = "kdc2.partner.test";
const std::string kPassword = "lab-trust-pw";
const std::string kIn = "krbtgt/PARTNER.TEST@LAB.TEST";
const std::string kOut = "krbtgt/LAB.TEST@PARTNER.TEST";
const std::string kSuffix = "dc=partner,dc=test";
const std::string kChainDn = "olcOverlay={0}chain,olcDatabase={-1}frontend,cn=config";
const std::string kIntegrity =
    "\nPossible integrity error.\nInvoke 'test-integrity' command and/or try to reinvoke the "
    "current command after fixing problems.";

const std::string kTrustedBase = std::string("ou=trustedDomains,") + DirectoryLab::kBaseDn;

std::string EntryDn(const std::string& name) { return ChildDn("cn", name, kTrustedBase); }

class TrustedDomainLabTest : public SeededLabTest {
protected:
    void TearDown() override
    {
        if (lab != nullptr)
            Sweep();
        SeededLabTest::TearDown();
    }

    // A trusted-domain object on a new administrator's bundle with the
    // flags.
    std::unique_ptr<CNUVTrustedDomain> Trusted(unsigned flags)
    {
        bundle = AdminBundle(flags);
        return std::make_unique<CNUVTrustedDomain>(bundle);
    }

    // .partner.test made directly, two-way.
    void CreatePartner()
    {
        Trusted(kDirectKadmFlags)->Create(kPartner, kKdc, "Partner", kTrustTwoWay, kPassword);
        Rpc() = RpcRecord();
    }

    // The olcDbURI values of the chain and the plain databases of a suffix,
    // each after the kind of its database.
    std::vector<std::string> Uris(const std::string& suffix) const
    {
        std::vector<std::string> uris;
        for (const std::string& base : {kChainDn, std::string("cn=config")})
            for (const std::string& uri :
                 Attr(base, "(olcSuffix=" + EscapeFilterValue(suffix) + ")", "olcDbURI"))
                uris.push_back((base == kChainDn ? "chain " : "plain ") + uri);
        return uris;
    }

    // Every value of `attr` in the entries right below `base` that `filter`
    // finds, as root reads them.
    std::vector<std::string> Attr(const std::string& base, const std::string& filter,
                                  const std::string& attr) const
    {
        std::vector<std::string> values;
        std::istringstream lines(lab->Search(base, filter, "one", {attr}));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(attr + ": ", 0) == 0)
                values.push_back(line.substr(attr.size() + 2));
        return values;
    }

    // The cross-realm principals of the lab's realm, the realm's own TGS
    // aside.
    std::set<std::string> CrossRealm() const
    {
        std::set<std::string> names;
        std::istringstream lines(lab->KadminLocal("listprincs krbtgt/*"));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line != "krbtgt/LAB.TEST@LAB.TEST")
                names.insert(line);
        return names;
    }

    // Whether the principal may give tickets.
    bool Allowed(const std::string& principal) const
    {
        return lab->KadminLocal("getprinc " + principal).find("DISALLOW_ALL_TIX") ==
               std::string::npos;
    }

    // Why alice, with a fresh cache, gets no ticket for the incoming
    // principal: "" when she gets one.
    std::string IncomingRefusal() const
    {
        return TicketRefusal(lab->Kinit(DirectoryLab::kUser, DirectoryLab::kUserPassword), kIn);
    }

    // The entries below ou=trustedDomains, as root reads them.
    std::vector<std::string> Entries() const { return ChildDns(kTrustedBase, "(objectClass=*)"); }

    // A chained provider of `domain` made with the real module, as the
    // daemon or an earlier creation would have left it.
    void SeedProvider(const std::string& domain, const std::string& kdc)
    {
        AdminBundle(kDirectFlags)->ldap()->AddLdapProvider(domain, kdc, "");
    }

    // The answer of the daemon to "rpc-princ-get": the real KDC's record.
    void AnswerPrincipalsFromTheKdc()
    {
        const CNUVConnectionPtr reader = AdminBundle(kDirectKadmFlags);
        Rpc().handlers["rpc-princ-get"] = [reader](const RpcRecord::Request& request) {
            const CNUVKrbPrincipalPtr found = reader->kadm5()->PrincipalGet(request.Arg("name"));
            if (!found)
                return nuv_rpc_request::values();
            return nuv_rpc_request::values{{"name", found->name}, {"principal", princ2str(found)}};
        };
    }

    // Takes away every trust the test left: the entries, the cross-realm
    // principals and the ldap databases (the lab has none of its own),
    // later databases first, since the server renumbers those after a
    // deleted one.
    void Sweep()
    {
        const auto guarded = [](const std::function<void()>& step) {
            try {
                step();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "sweeping: " << e.what();
            }
        };
        Rpc().handlers.clear();
        for (const std::string& dn : Entries())
            guarded([&] { lab->Modify("dn: " + dn + "\nchangetype: delete\n"); });
        for (const std::string& name : CrossRealm())
            guarded([&] { lab->KadminLocal("delprinc -force " + name); });
        for (const std::string& base : {kChainDn, std::string("cn=config")}) {
            std::vector<std::string> dns = ChildDns(base, "(objectClass=olcLDAPConfig)");
            std::reverse(dns.begin(), dns.end());
            for (const std::string& dn : dns)
                guarded([&] { lab->Modify("dn: " + dn + "\nchangetype: delete\n"); });
        }
    }
};

} // namespace

// ---------------------------------------------------------------------------
// Names and reading

TEST_F(TrustedDomainLabTest, NamesOfTheTrustAndRefusedNames)
{
    const auto trusted = Trusted(kDirectKadmFlags);
    EXPECT_EQ(trusted->kind(), "NUV_TRUSTED_DOMAIN");
    EXPECT_EQ(trusted->base(), kTrustedBase);
    trusted->InternalSetName(kPartner);
    EXPECT_EQ(trusted->strInTGT(), kIn);
    EXPECT_EQ(trusted->strOutTGT(), kOut);

    for (const std::string name : {"partner.test", ".Partner.test"}) {
        SCOPED_TRACE(name);
        const std::string refusal = "Incorrect name of object domain '" + name +
                                    "'.\nMay contain latin letters, digits, '-', '.'. Must have "
                                    "prefix of a period(.).";
        for (const bool quiet : {true, false})
            EXPECT_EQ(ErrorOfClass<ENUVError>([&] { trusted->Get(name, 0, quiet); }), refusal);
        EXPECT_EQ(ErrorOfClass<ENUVError>(
                      [&] { trusted->Create(name, kKdc, "", kTrustTwoWay, kPassword); }),
                  refusal);
    }
    EXPECT_THAT(Entries(), IsEmpty());
    EXPECT_THAT(CrossRealm(), IsEmpty());

    ExpectNotFound(*trusted, kPartner, "Object trusted domain '.partner.test' not found.");
}

TEST_F(TrustedDomainLabTest, StoredDirectionsReadAsDisabledOrTwoWay)
{
    struct Case {
        const char* stored;
        unsigned direction;
        const char* text;
        std::string logged;
    };
    const Case cases[] = {
        {"0", kTrustDisabled, "Disabled", ""},
        {"3", kTrustTwoWay, "two-way", ""},
        {"2", kTrustTwoWay, "two-way", ""},
        {"1", kTrustTwoWay, "two-way", ""},
        {"abc", kTrustDisabled, "Disabled",
         LoggedError("Attribute 'x-nuv-trust-direction' of trusted domain '.partner.test' has "
                     "invalid value 'abc'.")},
    };
    seed->TrustedDomain(kPartner, kKdc, "description: Partner\n");
    const auto trusted = Trusted(kDirectKadmFlags);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        lab->Modify("dn: " + EntryDn(kPartner) +
                    "\nchangetype: modify\nreplace: x-nuv-trust-direction\n"
                    "x-nuv-trust-direction: " + c.stored + "\n");
        EXPECT_EQ(LabLogOf([&] { EXPECT_TRUE(trusted->Get(kPartner, 0, false)); }), c.logged);
        EXPECT_EQ(trusted->direction(), c.direction);
        EXPECT_EQ(trusted->strDirection(), c.text);
        EXPECT_EQ(trusted->kdc(), kKdc);
        EXPECT_EQ(trusted->desc(), "Partner");
        EXPECT_EQ(trusted->name(), kPartner);
    }
}

TEST_F(TrustedDomainLabTest, ALevelOneReadNeedsBothPrincipals)
{
    seed->TrustedDomain(kPartner, kKdc, "x-nuv-trust-direction: 3\n");
    seed->Principal(kIn, kPassword);
    seed->Principal(kOut, kPassword);
    for (const unsigned flags : {kDirectKadmFlags, kDaemonKadmFlags}) {
        SCOPED_TRACE(flags);
        const auto trusted = Trusted(flags);
        AnswerPrincipalsFromTheKdc();
        EXPECT_TRUE(trusted->Get(kPartner, 1, false));
        EXPECT_EQ(trusted->inTGT()->name, kIn);
        EXPECT_EQ(trusted->outTGT()->name, kOut);
        EXPECT_EQ(trusted->level(), 1);
    }
    // Over the daemon: one request per principal, incoming first.
    const RpcRecord& rpc = Rpc();
    ASSERT_EQ(rpc.Names(), (std::vector<std::string>{"rpc-princ-get", "rpc-princ-get"}));
    EXPECT_EQ(rpc.requests[0].args, (nuv_rpc_request::values{{"name", kIn}}));
    EXPECT_EQ(rpc.requests[1].args, (nuv_rpc_request::values{{"name", kOut}}));

    lab->KadminLocal("delprinc -force " + kOut);
    for (const unsigned flags : {kDirectKadmFlags, kDaemonKadmFlags}) {
        SCOPED_TRACE(flags);
        const auto trusted = Trusted(flags);
        AnswerPrincipalsFromTheKdc();
        EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(trusted->Get(kPartner, 1, true)); }), "");
        EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(trusted->Get(kPartner, 1, false)); }),
                  LoggedWarning("Kerberos principal for trusted domain '" + kOut +
                                "' not found. " + kIntegrity));
        // A level-0 read does not look; the records do, and refuse.
        EXPECT_TRUE(trusted->Get(kPartner, 0, true));
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { trusted->outTGT(); }),
                  "Check error NUV object isn't valid.");
    }

    // The entry gone behind a loaded trust whose principal is still there.
    const auto trusted = Trusted(kDirectKadmFlags);
    lab->KadminLocal("addprinc -randkey " + kOut);
    ASSERT_TRUE(trusted->Get(kPartner, 1, false));
    lab->Modify("dn: " + EntryDn(kPartner) + "\nchangetype: delete\n");
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(trusted->Refresh(-1, false)); }),
              LoggedWarning("Object trusted domain '.partner.test' not found.") +
                  LoggedWarning("Kerberos principal for trusted domain '.partner.test' exists. " +
                                kIntegrity));
}

// A missing trust read at level 1 is not found, whatever the Kerberos side
// holds: there are no principal names to look up without the entry.
TEST_F(TrustedDomainLabTest, AMissingTrustAtLevelOneIsNotFound)
{
    const auto trusted = Trusted(kDirectKadmFlags);
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(trusted->Get(kPartner, 1, false)); }),
              LoggedWarning("Object trusted domain '.partner.test' not found."));
}

// ---------------------------------------------------------------------------
// Creation

TEST_F(TrustedDomainLabTest, CreationWritesEntryPrincipalsAndProvider)
{
    struct Case {
        unsigned direction;
        bool allowed;
    };
    for (const Case c : {Case{kTrustDisabled, false}, Case{kTrustTwoWay, true}}) {
        SCOPED_TRACE(c.direction);
        const auto trusted = Trusted(kDirectKadmFlags);
        TriggerRecorder triggers(*core, "CNUVTrustedDomain");
        const std::string log = LabLogOf(
            [&] { trusted->Create(kPartner, kKdc, "Partner", c.direction, kPassword); });
        EXPECT_THAT(log, HasSubstr("Creating object trusted domain '.partner.test'..."));
        EXPECT_TRUE(trusted->IsValid());
        EXPECT_EQ(trusted->direction(), c.direction);
        EXPECT_EQ(triggers.Suffixes(), std::vector<std::string>{"ADDED"});

        const std::string dn = EntryDn(kPartner);
        EXPECT_THAT(Values(dn, "objectClass"), ElementsAre("top", "x-nuv-trusted-domain-object"));
        EXPECT_THAT(Values(dn, "cn"), ElementsAre(kPartner));
        EXPECT_THAT(Values(dn, "host"), ElementsAre(kKdc));
        EXPECT_THAT(Values(dn, "x-nuv-trust-direction"),
                    ElementsAre(std::to_string(c.direction)));
        EXPECT_THAT(Values(dn, "description"), ElementsAre("Partner"));
        EXPECT_EQ(CrossRealm(), (std::set<std::string>{kIn, kOut}));
        for (const std::string& principal : {kIn, kOut}) {
            SCOPED_TRACE(principal);
            EXPECT_EQ(Allowed(principal), c.allowed);
            EXPECT_THAT(lab->KadminLocal("getstrs " + principal),
                        HasSubstr("nuv_account: internal"));
        }
        EXPECT_THAT(Uris(kSuffix), ElementsAre("chain ldap://" + kKdc, "plain ldap://" + kKdc));
        EXPECT_EQ(Rpc().broadcasts, std::vector<std::string>{"bc-reconfigure"});

        // The KDC honours the bit.
        if (c.allowed)
            EXPECT_EQ(IncomingRefusal(), "");
        else
            EXPECT_NE(IncomingRefusal(), "");
        trusted->Remove(false);
        Rpc() = RpcRecord();
    }

    // A one-way trust is refused before anything happens.
    const auto trusted = Trusted(kDirectKadmFlags);
    for (const unsigned direction : {kTrustIncoming, kTrustOutgoing})
        EXPECT_EQ(ErrorOfClass<ENUVError>(
                      [&] { trusted->Create(kPartner, kKdc, "", direction, kPassword); }),
                  "Invalid trusted domain direction '" + std::to_string(direction) + "'.");
    EXPECT_EQ(ErrorOfClass<ENUVError>(
                  [&] { trusted->Create(kPartner, "bad host!", "", 0, kPassword); }),
              "Incorrect host name 'bad host!'.\nMay contain latin letters, digits, '-', '.'. "
              "Should be short or fully qualified domain name. Should not start with a "
              "period(.).");
    EXPECT_THAT(Entries(), IsEmpty());
    EXPECT_THAT(CrossRealm(), IsEmpty());
    EXPECT_THAT(Uris(kSuffix), IsEmpty());
    EXPECT_THAT(Rpc().broadcasts, IsEmpty());
}

TEST_F(TrustedDomainLabTest, OverTheDaemonCreationIsOneRequestAndARead)
{
    const auto trusted = Trusted(kDaemonKadmFlags);
    // What the daemon writes.
    seed->TrustedDomain(kPartner, kKdc, "x-nuv-trust-direction: 3\n");
    trusted->Create(kPartner, kKdc, "Partner", kTrustTwoWay, kPassword);
    const RpcRecord& rpc = Rpc();
    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-trusted-set"});
    EXPECT_EQ(rpc.requests[0].args,
              (nuv_rpc_request::values{{"domain", kPartner},
                                       {"kdc", kKdc},
                                       {"desc", "Partner"},
                                       {"dir", "3"},
                                       {"pw", kPassword}}));
    EXPECT_TRUE(trusted->IsValid());
    EXPECT_EQ(trusted->direction(), kTrustTwoWay);
    EXPECT_THAT(rpc.broadcasts, IsEmpty());
    EXPECT_THAT(Uris(kSuffix), IsEmpty());
    EXPECT_THAT(CrossRealm(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Changes

TEST_F(TrustedDomainLabTest, ANewKdcHostMovesTheProviderOnBothPaths)
{
    CreatePartner();
    const auto direct = Trusted(kDirectKadmFlags);
    ASSERT_TRUE(direct->Get(kPartner, 0, false));
    TriggerRecorder triggers(*core, "CNUVTrustedDomain");
    direct->Update(kTrustedSetKdc, kOtherKdc, "", 0);
    EXPECT_EQ(triggers.Suffixes(), std::vector<std::string>{"MODIFIED"});
    EXPECT_THAT(Values(EntryDn(kPartner), "host"), ElementsAre(kOtherKdc));
    EXPECT_EQ(direct->kdc(), kOtherKdc);
    EXPECT_THAT(Uris(kSuffix),
                ElementsAre("chain ldap://" + kOtherKdc, "plain ldap://" + kOtherKdc));
    EXPECT_EQ(Rpc().broadcasts, std::vector<std::string>{"bc-reconfigure"});

    const auto daemon = Trusted(kDaemonKadmFlags);
    ASSERT_TRUE(daemon->Get(kPartner, 0, false));
    Rpc() = RpcRecord();
    daemon->Update(kTrustedSetKdc, kKdc, "", 0);
    const RpcRecord& rpc = Rpc();
    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-trusted-set"});
    EXPECT_EQ(rpc.requests[0].args,
              (nuv_rpc_request::values{{"domain", kPartner},
                                       {"setmask", "1"},
                                       {"kdc", kKdc},
                                       {"desc", ""},
                                       {"dir", "0"}}));
    EXPECT_THAT(Uris(kSuffix), ElementsAre("chain ldap://" + kKdc, "plain ldap://" + kKdc));
    EXPECT_THAT(rpc.broadcasts, IsEmpty());
}

TEST_F(TrustedDomainLabTest, DirectionAndDescriptionChanges)
{
    CreatePartner();
    const auto trusted = Trusted(kDirectKadmFlags);
    ASSERT_TRUE(trusted->Get(kPartner, 0, false));

    // 3 to 3 and a description: no principal is touched.
    auto mark = lab->Mark();
    trusted->Update(kTrustedSetDirection | kTrustedSetDesc, "", "Other", kTrustTwoWay);
    EXPECT_THAT(lab->LogSince(DirectoryLab::Daemon::Kadmind, mark),
                Not(HasSubstr("kadm5_modify_principal")));
    EXPECT_THAT(Values(EntryDn(kPartner), "description"), ElementsAre("Other"));

    // 3 to 0: both principals lose their tickets, in the KDC too.
    ASSERT_EQ(IncomingRefusal(), "");
    mark = lab->Mark();
    trusted->Update(kTrustedSetDirection, "", "", kTrustDisabled);
    EXPECT_EQ(Occurrences(lab->LogSince(DirectoryLab::Daemon::Kadmind, mark),
                          "kadm5_modify_principal"),
              2);
    EXPECT_FALSE(Allowed(kIn));
    EXPECT_FALSE(Allowed(kOut));
    EXPECT_NE(IncomingRefusal(), "");
    EXPECT_THAT(Values(EntryDn(kPartner), "x-nuv-trust-direction"), ElementsAre("0"));
    EXPECT_EQ(trusted->direction(), kTrustDisabled);
    EXPECT_EQ(trusted->inTGT()->attributes & 0x40, 0x40u);

    // An empty description removes the one there, then there is nothing
    // to remove.
    trusted->Update(kTrustedSetDesc, "", "", 0);
    EXPECT_THAT(Values(EntryDn(kPartner), "description"), IsEmpty());
    mark = lab->Mark();
    Rpc() = RpcRecord();
    trusted->Update(kTrustedSetDesc, "", "", 0);
    EXPECT_THAT(lab->SlapdStatsSince(mark), Not(HasSubstr(" MOD ")));
    EXPECT_THAT(Rpc().broadcasts, IsEmpty());

    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { trusted->Update(kTrustedSetDirection, "", "", 2); }),
              "Invalid trusted domain direction '2'.");
}

TEST_F(TrustedDomainLabTest, AFailureAfterTheMoveMovesTheProviderBack)
{
    CreatePartner();
    const std::vector<std::string> before = {"chain ldap://" + kKdc, "plain ldap://" + kKdc};

    // The daemon refuses.
    auto trusted = Trusted(kDaemonKadmFlags);
    ASSERT_TRUE(trusted->Get(kPartner, 0, false));
    Rpc().refusals["rpc-trusted-set"] = "refused";
    EXPECT_EQ(ErrorOfClass<ENUVRpcError>(
                  [&] { trusted->Update(kTrustedSetKdc, kOtherKdc, "", 0); }),
              "RPC error: refused");
    EXPECT_EQ(Uris(kSuffix), before);

    // A principal is missing: the direction cannot change.
    lab->KadminLocal("delprinc -force " + kOut);
    trusted = Trusted(kDirectKadmFlags);
    ASSERT_TRUE(trusted->Get(kPartner, 0, false));
    std::string log = LabLogOf([&] {
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] {
                      trusted->Update(kTrustedSetKdc | kTrustedSetDirection, kOtherKdc, "",
                                      kTrustDisabled);
                  }),
                  "Check error NUV object isn't valid.");
    });
    EXPECT_THAT(log, HasSubstr("Kerberos principal for trusted domain '" + kOut + "' not found."));
    EXPECT_EQ(Uris(kSuffix), before);
    EXPECT_TRUE(Allowed(kIn));
    EXPECT_THAT(Values(EntryDn(kPartner), "host"), ElementsAre(kKdc));

    // The entry went behind the object.
    trusted = Trusted(kDirectKadmFlags);
    ASSERT_TRUE(trusted->Get(kPartner, 0, false));
    lab->Modify("dn: " + EntryDn(kPartner) + "\nchangetype: delete\n");
    EXPECT_THAT(ErrorOf([&] { trusted->Update(kTrustedSetKdc, kOtherKdc, "", 0); }),
                HasSubstr("No such object"));
    EXPECT_EQ(Uris(kSuffix), before);
}

// ---------------------------------------------------------------------------
// Removal

TEST_F(TrustedDomainLabTest, RemovalDirectlyAndOverTheDaemon)
{
    CreatePartner();
    auto trusted = Trusted(kDaemonKadmFlags);
    ASSERT_TRUE(trusted->Get(kPartner, 0, false));
    trusted->Remove(false);
    EXPECT_FALSE(trusted->IsValid());
    ASSERT_EQ(Rpc().Names(), std::vector<std::string>{"rpc-remove-object"});
    EXPECT_EQ(Rpc().requests[0].args,
              (nuv_rpc_request::values{{"type", "NUV_TRUSTED_DOMAIN"}, {"name", kPartner}}));
    EXPECT_THAT(Rpc().broadcasts, IsEmpty());
    EXPECT_THAT(Uris(kSuffix), Not(IsEmpty()));

    // Directly, by name, with a principal gone already.
    lab->KadminLocal("delprinc -force " + kOut);
    trusted = Trusted(kDirectKadmFlags);
    ASSERT_TRUE(trusted->Get(kPartner, 0, false));
    TriggerRecorder triggers(*core, "CNUVTrustedDomain");
    Rpc() = RpcRecord();
    const std::string log = LabLogOf([&] { trusted->Remove(true); });
    EXPECT_THAT(log, HasSubstr("Removing object trusted domain '.partner.test'..."));
    EXPECT_EQ(triggers.Suffixes(),
              (std::vector<std::string>{"CHECK_REMOVAL", "DO_REMOVING", "REMOVED"}));
    EXPECT_FALSE(trusted->IsValid());
    EXPECT_THAT(Entries(), IsEmpty());
    EXPECT_THAT(CrossRealm(), IsEmpty());
    EXPECT_THAT(Uris(kSuffix), IsEmpty());
    EXPECT_THAT(Rpc().broadcasts, IsEmpty());
}

// ---------------------------------------------------------------------------
// Undoing a failed creation

TEST_F(TrustedDomainLabTest, ASuffixServedAlreadyIsRefusedBeforeAnyWrite)
{
    struct Case {
        const char* what;
        std::function<void()> seedIt;
    };
    const Case cases[] = {
        {"chained provider", [&] { SeedProvider(kPartner, "kdc.elsewhere.test"); }},
        {"plain database",
         [&] {
             lab->Modify("dn: olcDatabase=ldap,cn=config\nobjectClass: olcDatabaseConfig\n"
                         "objectClass: olcLDAPConfig\nolcDatabase: ldap\nolcSuffix: " +
                         kSuffix + "\nolcDbURI: ldap://kdc.elsewhere.test\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.seedIt();
        const std::vector<std::string> seeded = Uris(kSuffix);
        ASSERT_FALSE(seeded.empty());
        const auto trusted = Trusted(kDirectKadmFlags);
        EXPECT_EQ(ErrorOfClass<ENUVError>(
                      [&] { trusted->Create(kPartner, kKdc, "", kTrustTwoWay, kPassword); }),
                  "LDAP provider for suffix 'dc=partner,dc=test' already exists.");
        EXPECT_EQ(Uris(kSuffix), seeded);
        EXPECT_THAT(Entries(), IsEmpty());
        EXPECT_THAT(CrossRealm(), IsEmpty());
        Sweep();
    }
    // The own domain's suffix is served by the domain database.
    const auto trusted = Trusted(kDirectKadmFlags);
    EXPECT_EQ(ErrorOfClass<ENUVError>(
                  [&] { trusted->Create(".lab.test", kKdc, "", kTrustTwoWay, kPassword); }),
              "LDAP provider for suffix 'dc=lab,dc=test' already exists.");
    EXPECT_THAT(Entries(), IsEmpty());
}

// The suffix of a subdomain of the own domain is the domain database's to
// serve: the server takes the chain database and refuses the plain one.
TEST_F(TrustedDomainLabTest, AHalfMadeProviderIsUndoneWithTheRest)
{
    const auto trusted = Trusted(kDirectKadmFlags);
    EXPECT_THAT(ErrorOf([&] {
                    trusted->Create(".sub.lab.test", kKdc, "", kTrustTwoWay, kPassword);
                }),
                HasSubstr("on adding dn 'olcDatabase=ldap,cn=config'"));
    EXPECT_THAT(Uris("dc=sub,dc=lab,dc=test"), IsEmpty());
    EXPECT_THAT(CrossRealm(), IsEmpty());
    EXPECT_THAT(Entries(), IsEmpty());
    EXPECT_THAT(Rpc().broadcasts, IsEmpty());
}

TEST_F(TrustedDomainLabTest, AFailedPrincipalUndoesOnlyWhatTheCallMade)
{
    seed->Principal(kOut, "lab-other-pw");
    const auto trusted = Trusted(kDirectKadmFlags);
    EXPECT_THAT(ErrorOf([&] { trusted->Create(kPartner, kKdc, "", kTrustTwoWay, kPassword); }),
                HasSubstr("Failed to create principal '" + kOut + "'."));
    EXPECT_EQ(CrossRealm(), std::set<std::string>{kOut});
    EXPECT_THAT(Entries(), IsEmpty());
    EXPECT_THAT(Uris(kSuffix), IsEmpty());
    EXPECT_THAT(Rpc().broadcasts, IsEmpty());
}

// In maintenance mode no name is checked: whatever the server takes, a
// creation and a removal touch only their own entry, principals and
// provider, never another trust's or the domain database.
TEST_F(TrustedDomainLabTest, NamesThatAreNoDomainNamesStayTheirOwn)
{
    const std::string other = ".other.test";
    const std::string otherIn = "krbtgt/OTHER.TEST@LAB.TEST";
    const std::string otherOut = "krbtgt/LAB.TEST@OTHER.TEST";
    seed->TrustedDomain(other, "kdc.other.test", "x-nuv-trust-direction: 3\n");
    seed->Principal(otherIn, kPassword);
    seed->Principal(otherOut, kPassword);
    SeedProvider(other, "kdc.other.test");
    const auto untouched = [&] {
        EXPECT_THAT(Uris("dc=other,dc=test"),
                    ElementsAre("chain ldap://kdc.other.test", "plain ldap://kdc.other.test"));
        EXPECT_THAT(Attr("cn=config", "(olcSuffix=dc=lab,dc=test)", "olcDatabase"),
                    ElementsAre("{1}mdb"));
        EXPECT_THAT(Values(EntryDn(other), "cn"), ElementsAre(other));
        EXPECT_TRUE(CrossRealm().count(otherIn) == 1 && CrossRealm().count(otherOut) == 1);
    };
    core->SetMaintenanceMode(true);

    for (const std::string name : {".x)(olcSuffix=*", ".lab,dc=test", ".other,dc=test"}) {
        SCOPED_TRACE(name);
        auto trusted = Trusted(kDirectKadmFlags);
        trusted->Create(name, kKdc, "", kTrustTwoWay, kPassword);
        untouched();
        EXPECT_THAT(Uris(DomainDn(name)),
                    ElementsAre("chain ldap://" + kKdc, "plain ldap://" + kKdc));
        EXPECT_EQ(CrossRealm().size(), 4u);

        trusted = Trusted(kDirectKadmFlags);
        ASSERT_TRUE(trusted->Get(name, 1, false));
        trusted->Remove(false);
        untouched();
        EXPECT_THAT(Uris(DomainDn(name)), IsEmpty());
        EXPECT_EQ(CrossRealm(), (std::set<std::string>{otherIn, otherOut}));
        EXPECT_THAT(Entries(), ElementsAre(EntryDn(other)));
    }
}

// The suffix and the realm of a trust are its name less the first
// character: without the period a name is refused in maintenance mode too,
// and a name that the server reads as the own domain's suffix is refused
// as served. A trust of such a name made before goes without the domain
// database being sent a deletion.
TEST_F(TrustedDomainLabTest, NamesThatTheServerReadsAsTheOwnDomainReachNoDatabase)
{
    const auto mark = lab->Mark();
    core->SetMaintenanceMode(true);
    auto trusted = Trusted(kDirectKadmFlags);
    const std::string refusal = "Incorrect name of object domain 'xlab.test'.\nMay contain latin "
                                "letters, digits, '-', '.'. Must have prefix of a period(.).";
    EXPECT_EQ(ErrorOfClass<ENUVError>(
                  [&] { trusted->Create("xlab.test", kKdc, "", kTrustTwoWay, kPassword); }),
              refusal);
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { trusted->Get("xlab.test", 0, true); }), refusal);
    for (const std::string name : {". lab.test", ".lab.test "}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ErrorOfClass<ENUVError>(
                      [&] { trusted->Create(name, kKdc, "", kTrustTwoWay, kPassword); }),
                  "LDAP provider for suffix '" + DomainDn(name) + "' already exists.");
    }
    EXPECT_THAT(Entries(), IsEmpty());
    EXPECT_THAT(CrossRealm(), IsEmpty());

    seed->TrustedDomain(". lab.test", kKdc, "x-nuv-trust-direction: 3\n");
    trusted = Trusted(kDirectKadmFlags);
    ASSERT_TRUE(trusted->Get(". lab.test", 0, false));
    EXPECT_EQ(ErrorOf([&] { trusted->Remove(false); }), "");
    core->SetMaintenanceMode(false);
    EXPECT_THAT(Entries(), IsEmpty());
    EXPECT_THAT(lab->SlapdStatsSince(mark), Not(HasSubstr(" DEL dn=\"olcDatabase={1}mdb")));
    EXPECT_THAT(Attr("cn=config", "(olcSuffix=dc=lab,dc=test)", "olcDatabase"),
                ElementsAre("{1}mdb"));
}

// Without Kerberos administration the principals cannot go: the removal
// fails before anything went, the providers included.
TEST_F(TrustedDomainLabTest, ARemovalThatCannotReachKerberosDeletesNothing)
{
    CreatePartner();
    const auto trusted = Trusted(kDirectFlags);
    ASSERT_TRUE(trusted->Get(kPartner, 0, false));
    EXPECT_NE(ErrorOf([&] { trusted->Remove(false); }), "");
    EXPECT_THAT(Uris(kSuffix), ElementsAre("chain ldap://" + kKdc, "plain ldap://" + kKdc));
    EXPECT_THAT(Entries(), ElementsAre(EntryDn(kPartner)));
    EXPECT_EQ(CrossRealm(), (std::set<std::string>{kIn, kOut}));
}

TEST_F(TrustedDomainLabTest, ThePasswordSentToTheDaemonIsWiped)
{
    // Longer than a string keeps in itself: its copies live on the heap.
    const std::string password = "a-trust-password-of-some-length";
    seed->TrustedDomain(kPartner, kKdc, "x-nuv-trust-direction: 3\n"); // the daemon's work
    const auto trusted = Trusted(kDaemonKadmFlags);
    WatchFreesFor(password);
    trusted->Create(kPartner, kKdc, "", kTrustTwoWay, password);
    EXPECT_FALSE(StopWatchingFrees());
    EXPECT_EQ(Rpc().requests.at(0).Arg("pw"), password);
}

// Once the daemon took a new KDC host the entry names it: a read of the
// entry that fails afterwards leaves the provider pointing there.
TEST_F(TrustedDomainLabTest, AFailedReadAfterTheDaemonsChangeKeepsTheMove)
{
    CreatePartner();
    const auto trusted = Trusted(kDaemonKadmFlags);
    ASSERT_TRUE(trusted->Get(kPartner, 0, false));
    // The daemon's change, after which the entry reads as a referral: a
    // search of it is refused.
    const std::string dn = EntryDn(kPartner);
    Rpc().handlers["rpc-trusted-set"] = [this, dn](const RpcRecord::Request&) {
        lab->Modify("dn: " + dn + "\nchangetype: delete\n\ndn: " + dn +
                    "\nobjectClass: referral\nobjectClass: extensibleObject\ncn: " + kPartner +
                    "\nref: ldap://" + kOtherKdc + "/\n");
        return nuv_rpc_request::values();
    };
    EXPECT_THAT(ErrorOf([&] { trusted->Update(kTrustedSetKdc, kOtherKdc, "", 0); }),
                HasSubstr("Referral"));
    EXPECT_THAT(Uris(kSuffix),
                ElementsAre("chain ldap://" + kOtherKdc, "plain ldap://" + kOtherKdc));
    lab->LdapTool({"/usr/bin/ldapdelete", "-M", "-Q", "-Y", "EXTERNAL", "-H", lab->LdapiUri(), dn});
}
