// The audit-log settings against the lab's cn=config, through the real LDAP
// module and real bundles, directly (0x301) and over the daemon path (0x305)
// with the "nuv-rpc" stand-in as the daemon. The overlay that reads the
// settings is not installed: the lab's deref overlay entry carries them
// (lab/config.ldif). Each test puts that entry back as the lab seeds it.
#include <algorithm>
#include <functional>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVCore.h"
#include "INUVRpcWrapper.h"
#include "LabCore.h"
#include "NUVLog.h"
#include "TriggerRecorder.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

// Parent of the entries read and written; every search and change in these tests is made under it.
const std::string kDatabase = DirectoryLab::kDatabaseDn;
// The operation name that TriggerRecorder listens on.
const char* const kOpname = "CNUVDomainLogCfg";
const char* const kClassFilter = "(objectClass=olcNUVLogConfig)";
// The destination and templates as the lab seeds them. A template is "name suffix mode".
const char* const kSeedDest = "/var/log/nuv/audit.log";
const char* const kSeedUsers = "users ou=users succ";
const char* const kSeedHosts = "hosts ou=hosts fail";
// The check error every accessor and change throws while the object holds no valid entry.
const std::string kNotValid = "Check error NUV object isn't valid.";
// Printed to standard error before each change, followed by what is altered.
const std::string kNotice = "Modifying object domain log configuration 'nuvlog': ";
// Follows "Incorrect path '...'." in the refusal of a destination.
const std::string kPathRefusal =
    "\nShould be an absolute path. Should not contain any exotic characters.\nCharacters allowed: "
    "latin letters, digits, '-', '_'.\nConstructs like '..' and '//' are not allowed.";

class LogCfgLabTest : public LabCoreTest {
protected:
    // Each test may change cn=config, so the seed is restored even when an assertion ends the test
    // early.
    void TearDown() override
    {
        // The settings object is built from the bundle and is dropped first.
        settings.reset();
        bundle.reset();
        if (lab != nullptr)
            PutSeedBack();
        LabCoreTest::TearDown();
    }

    // The settings on a new administrator's bundle with the flags, loaded.
    CNUVDomainLogCfg& Loaded(unsigned flags)
    {
        // The old settings object goes before the bundle it was built on is replaced.
        settings.reset();
        bundle = AdminBundle(flags);
        settings = std::make_unique<CNUVDomainLogCfg>(bundle);
        // The name is empty because any name reads the same single entry.
        EXPECT_TRUE(settings->Get("", 0, false));
        return *settings;
    }

    // The lab's settings entry (the deref overlay's), "" when it is gone.
    std::string SettingsDn() const
    {
        // Of the entries carrying the class, only the one whose DN contains "deref," counts;
        // others come from AddSecondSettings.
        for (const std::string& dn : ChildDns(kDatabase, kClassFilter))
            if (dn.find("deref,") != std::string::npos)
                return dn;
        return std::string();
    }

    // What cn=config holds, as root reads it.
    std::string Dest() const { return Value(SettingsDn(), "olcNUVLogFile"); }
    // Sorted so that comparisons do not depend on the order slapd returns the values in.
    std::vector<std::string> Templates() const
    {
        std::vector<std::string> values = Values(SettingsDn(), "olcNUVLogTpl");
        std::sort(values.begin(), values.end());
        return values;
    }

    void DeleteSettings() const { lab->Modify("dn: " + SettingsDn() + "\nchangetype: delete\n"); }

    // A second overlay entry carrying the settings class.
    void AddSecondSettings() const
    {
        // The sssvlv overlay entry gets the class as well, so a search finds two entries.
        lab->Modify("dn: olcOverlay=sssvlv," + kDatabase +
                    "\nobjectClass: olcOverlayConfig\nobjectClass: olcNUVLogConfig\n"
                    "olcOverlay: sssvlv\nolcNUVLogFile: /var/log/second.log\n");
    }

    // The entry as lab/config.ldif seeds it, and no other with the class.
    void PutSeedBack() const
    {
        // Every entry with the class other than the deref one is deleted first, undoing
        // AddSecondSettings.
        for (const std::string& dn : ChildDns(kDatabase, kClassFilter))
            if (dn.find("deref,") == std::string::npos)
                lab->Modify("dn: " + dn + "\nchangetype: delete\n");
        // The deref entry is created again if a test deleted it, then both attributes are
        // replaced, so no value a test left behind survives.
        if (SettingsDn().empty())
            lab->Modify("dn: olcOverlay=deref," + kDatabase +
                        "\nobjectClass: olcOverlayConfig\nobjectClass: olcNUVLogConfig\n"
                        "olcOverlay: deref\n");
        lab->Modify("dn: " + SettingsDn() + "\nchangetype: modify\nreplace: olcNUVLogFile\n" +
                    "olcNUVLogFile: " + kSeedDest + "\n-\nreplace: olcNUVLogTpl\nolcNUVLogTpl: " +
                    kSeedUsers + "\nolcNUVLogTpl: " + kSeedHosts + "\n");
    }

    // The templates as the object lists them.
    std::list<std::string> Listed()
    {
        std::list<std::string> values;
        // Fills the list through the object's templates(), the same path the tests check for
        // appending and sorting.
        settings->templates(values);
        return values;
    }

    // The number of modifications slapd got while `body` ran.
    int ModifiesOf(const std::function<void()>& body)
    {
        // Counts " MOD dn=" in the operations slapd logged for the bundle while body ran.
        return Occurrences(OperationsOf(bundle, body), " MOD dn=");
    }

    CNUVConnectionPtr bundle;
    std::unique_ptr<CNUVDomainLogCfg> settings;
};

// ---------------------------------------------------------------------------
// Reading

TEST_F(LogCfgLabTest, GetReadsTheOneEntryBelowTheDomainDatabase)
{
    // A new object has read nothing yet.
    bundle = AdminBundle(kDirectFlags);
    settings = std::make_unique<CNUVDomainLogCfg>(bundle);
    EXPECT_EQ(settings->kind(), "NUV_DOMAIN_LOG_CFG");
    EXPECT_EQ(settings->base(), "");
    // Before Get, accessors throw the check error instead of returning empty values.
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { settings->log_dest(); }), kNotValid);
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { Listed(); }), kNotValid);

    // Any name reads the one entry.
    const std::string read =
        OperationsOf(bundle, [&] { EXPECT_TRUE(settings->Get("whatever", 0, false)); });
    EXPECT_EQ(Occurrences(read, " SRCH base="), 1);
    EXPECT_THAT(read, HasSubstr("SRCH base=\"" + kDatabase + "\" scope=1 deref=0 filter=\"" +
                                kClassFilter + "\""));
    // The object takes the entry's own name, not the name passed to Get.
    EXPECT_EQ(settings->name(), "nuvlog");
    EXPECT_EQ(settings->log_dest(), kSeedDest);
    EXPECT_THAT(Listed(), ElementsAre(kSeedHosts, kSeedUsers));

    // The list is appended to, then sorted as a whole.
    std::list<std::string> values = {"zz z all", "aa a all"};
    // The seed's values are appended to what the list holds, and the whole list is sorted,
    // caller's values included.
    settings->templates(values);
    EXPECT_THAT(values, ElementsAre("aa a all", kSeedHosts, kSeedUsers, "zz z all"));

    // A template is found by its name and a blank.
    EXPECT_EQ(settings->GetTemplate("users"), kSeedUsers);
    EXPECT_EQ(settings->GetTemplate("hosts"), kSeedHosts);
    // "user" is a prefix of "users" and still finds nothing, because the lookup needs the name
    // followed by a blank.
    EXPECT_EQ(settings->GetTemplate("user"), "");
    EXPECT_EQ(settings->GetTemplate("other"), "");
}

TEST_F(LogCfgLabTest, NoEntryOrTwoLeaveTheObjectInvalid)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"entry deleted", [&] { DeleteSettings(); },
         "Object domain log configuration 'nuvlog' not found."},
        {"a second entry", [&] { AddSecondSettings(); },
         "Multiple domain log configurations. " + IntegrityHint()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CNUVDomainLogCfg& cfg = Loaded(kDirectFlags);
        // The entry changes only after a successful load, so the object holds stale values.
        c.arrange();
        // What was read before does not pass for the settings.
        EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(cfg.Get("", 0, true)); }), "");
        EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(cfg.Get("", 0, false)); }), LoggedError(c.error));
        EXPECT_FALSE(cfg.IsValid());

        // Every reader and every change throws the same check error once Get has failed.
        const std::function<void()> uses[] = {
            [&] { cfg.log_dest(); },
            [&] { Listed(); },
            [&] { cfg.GetTemplate("users"); },
            [&] { cfg.Update("/var/log/x.log"); },
            [&] { cfg.ModTemplate(kLogTplSuffix, "users", "ou=x", "all"); },
            [&] { cfg.RmTemplate("users"); },
        };
        for (const auto& use : uses)
            EXPECT_EQ(ErrorOfClass<ENUVCheckError>(use), kNotValid);
        // The next row needs the seed entry back before it loads.
        PutSeedBack();
    }
}

TEST_F(LogCfgLabTest, APlainUserChangesNothing)
{
    bundle = Bundle(NUVAuthNone, 0);
    // A lab user with no rights on cn=config.
    bundle->Connect(DirectoryLab::kUser, NUVAuthAdminPassword, kDirectKadmFlags);
    settings = std::make_unique<CNUVDomainLogCfg>(bundle);
    bool found = true;
    // The server may hide the entry or refuse the search; either way the object must stay invalid.
    const std::string error = ErrorOf([&] { found = settings->Get("", 0, false); });
    if (error.empty())
        EXPECT_FALSE(found);
    else
        EXPECT_THAT(error, HasSubstr("Insufficient access"));
    EXPECT_FALSE(settings->IsValid());
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { settings->Update("/var/log/x.log"); }),
              kNotValid);
    // cn=config still holds the seed.
    EXPECT_EQ(Dest(), kSeedDest);
    EXPECT_EQ(Templates(), std::vector<std::string>({kSeedHosts, kSeedUsers}));
}

// ---------------------------------------------------------------------------
// Checks and removal

TEST_F(LogCfgLabTest, PropertiesAreCheckedUnlessInMaintenance)
{
    CNUVDomainLogCfg& cfg = Loaded(kDirectFlags);
    std::string error;
    const std::string relative = "rel/x";
    // A relative path fails the destination check, and the message comes back through the error
    // pointer.
    EXPECT_FALSE(cfg.ValidateProperty(kLogPropDest, &relative, &error, true));
    EXPECT_EQ(error, "Incorrect path 'rel/x'." + kPathRefusal);
    const std::string bad = "users ou=users";
    EXPECT_FALSE(cfg.ValidateProperty(kLogPropTemplate, &bad, &error, true));
    // A template with no third word is refused with an empty mode in the message.
    EXPECT_EQ(error, "Invalid log template mode ''");
    const std::string good = kSeedUsers;
    // A null error pointer is accepted when the value is valid.
    EXPECT_TRUE(cfg.ValidateProperty(kLogPropTemplate, &good, nullptr, false));
    // An unknown property id is refused with its number in the message.
    EXPECT_FALSE(cfg.ValidateProperty(5, &bad, &error, true));
    EXPECT_EQ(error, "Unknown object domain log configuration property ID (5)");

    // In maintenance mode both properties pass unchecked.
    core->SetMaintenanceMode(true);
    EXPECT_TRUE(cfg.ValidateProperty(kLogPropDest, &relative, nullptr, false));
    EXPECT_TRUE(cfg.ValidateProperty(kLogPropTemplate, &bad, nullptr, false));
    core->SetMaintenanceMode(false);
}

TEST_F(LogCfgLabTest, RemovalIsAlwaysRefused)
{
    CNUVDomainLogCfg& cfg = Loaded(kDirectFlags);
    TriggerRecorder triggers(*core, kOpname);
    const std::string refusal = "Domain log configuration can not be removed.";
    // Remove is refused whether or not it goes by name.
    for (const bool byName : {false, true})
        EXPECT_EQ(ErrorOfClass<ENUVError>([&] { cfg.Remove(byName); }), refusal);
    // With true, CheckRemoval only returns false; with false, it throws the refusal.
    EXPECT_FALSE(cfg.CheckRemoval(true));
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { cfg.CheckRemoval(false); }), refusal);
    // A refused removal fires no trigger and leaves the entry and the object as they were.
    EXPECT_THAT(triggers.fired, IsEmpty());
    EXPECT_TRUE(cfg.IsValid());
    EXPECT_FALSE(SettingsDn().empty());
}

// ---------------------------------------------------------------------------
// The destination

TEST_F(LogCfgLabTest, UpdateWritesANewDestinationThatSurvivesARestart)
{
    CNUVDomainLogCfg& cfg = Loaded(kDirectFlags);
    TriggerRecorder triggers(*core, kOpname);
    const std::string dest = "/var/log/nuv/other-audit.log";
    std::string log;
    // One MOD for a new destination, with the notice on standard error.
    EXPECT_EQ(ModifiesOf([&] { log = StderrOf([&] { cfg.Update(dest); }); }), 1);
    EXPECT_EQ(log, kNotice + "alter log destination '" + dest + "'...\n");
    EXPECT_THAT(triggers.Suffixes(), ElementsAre("MODIFIED"));
    EXPECT_EQ(cfg.log_dest(), dest);
    EXPECT_EQ(Dest(), dest);

    // The same destination again: no write, but the operation runs.
    EXPECT_EQ(ModifiesOf([&] { StderrOf([&] { cfg.Update(dest); }); }), 0);
    EXPECT_THAT(triggers.Suffixes(), ElementsAre("MODIFIED", "MODIFIED"));

    // Restarting slapd proves the value was written to cn=config and is not held only in memory.
    lab->Stop(DirectoryLab::Daemon::Slapd);
    lab->Start(DirectoryLab::Daemon::Slapd);
    EXPECT_EQ(Dest(), dest);
    EXPECT_EQ(Templates(), std::vector<std::string>({kSeedHosts, kSeedUsers}));
}

TEST_F(LogCfgLabTest, BadDestinationsAreRefusedUnlessInMaintenance)
{
    CNUVDomainLogCfg& cfg = Loaded(kDirectFlags);
    // A relative path, a ".." part and a doubled slash are each refused, and the cached value
    // stays the seed.
    for (const char* path : {"rel/x", "/a/../b", "/a//b"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ErrorOfClass<ENUVError>([&] { cfg.Update(path); }),
                  "Incorrect path '" + std::string(path) + "'." + kPathRefusal);
        EXPECT_EQ(cfg.log_dest(), kSeedDest);
    }
    EXPECT_EQ(Dest(), kSeedDest);

    core->SetMaintenanceMode(true);
    // In maintenance mode even a relative path is written.
    StderrOf([&] { cfg.Update("rel/x"); });
    core->SetMaintenanceMode(false);
    EXPECT_EQ(Dest(), "rel/x");
}

TEST_F(LogCfgLabTest, UpdateOverTheDaemonChangesTheCachedEntryOnly)
{
    CNUVDomainLogCfg& cfg = Loaded(kDaemonFlags);
    RpcRecord& rpc = Rpc();
    TriggerRecorder triggers(*core, kOpname);
    // Over the daemon path Update sends "rpc-log-set" with the destination under "logdest".
    LabLogOf([&] { cfg.Update("/var/log/remote.log"); });
    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-log-set"});
    EXPECT_EQ(rpc.requests[0].args, (nuv_rpc_request::values{{"logdest", "/var/log/remote.log"}}));
    EXPECT_EQ(cfg.log_dest(), "/var/log/remote.log");
    EXPECT_THAT(triggers.Suffixes(), ElementsAre("MODIFIED"));
    // Only the request is sent, so cn=config here keeps the seed while the object caches the new
    // value.
    EXPECT_EQ(Dest(), kSeedDest);

    // Nothing to change: nothing is sent.
    LabLogOf([&] { cfg.Update("/var/log/remote.log"); });
    // Updating to the cached value sends no second request.
    EXPECT_EQ(rpc.requests.size(), 1u);

    // A refusal from the daemon surfaces as ENUVRpcError, and the cached value is kept.
    rpc.refusals["rpc-log-set"] = "refused";
    std::string error;
    LabLogOf([&] { error = ErrorOfClass<ENUVRpcError>([&] { cfg.Update("/var/log/z.log"); }); });
    EXPECT_EQ(error, "RPC error: refused");
    EXPECT_EQ(cfg.log_dest(), "/var/log/remote.log");
}

// ---------------------------------------------------------------------------
// Templates

TEST_F(LogCfgLabTest, ModTemplateWritesOnlyWhatChanges)
{
    struct Case {
        const char* what;
        unsigned mask;
        const char* name;
        const char* suffix;
        const char* mode;
        int modifies;
        const char* setmask; // of the request on the daemon path; null: none sent
        std::vector<std::string> after;
    };
    // Only the bits in mask change a stored template. For "hosts" with the suffix bit alone,
    // ou=machines replaces ou=hosts and "fail" stays, whatever mode is passed; a new name takes
    // the passed mode.
    const Case cases[] = {
        {"new template", kLogTplSuffix, "audit", "dc=lab,dc=test", "all", 1, "128",
         {"audit dc=lab,dc=test all", kSeedHosts, kSeedUsers}},
        {"new suffix, the stored mode kept", kLogTplSuffix, "hosts", "ou=machines", "all", 1,
         "128", {"hosts ou=machines fail", kSeedUsers}},
        {"new mode, the stored suffix kept", kLogTplMode, "users", "ou=x", "none", 1, "65536",
         {kSeedHosts, "users ou=users none"}},
        {"both, one of them new", kLogTplSuffix | kLogTplMode, "users", "ou=users", "all", 1,
         "65536", {kSeedHosts, "users ou=users all"}},
        {"both as stored", kLogTplSuffix | kLogTplMode, "users", "ou=users", "succ", 0, nullptr,
         {kSeedHosts, kSeedUsers}},
        {"a new name with no bits", 0, "audit", "dc=lab,dc=test", "all", 0, nullptr,
         {kSeedHosts, kSeedUsers}},
    };
    for (const unsigned flags : {kDirectFlags, kDaemonFlags}) {
        for (const Case& c : cases) {
            // Each row runs once directly and once over the daemon path.
            SCOPED_TRACE(std::string(c.what) + (flags == kDirectFlags ? " directly" : " by RPC"));
            CNUVDomainLogCfg& cfg = Loaded(flags);
            RpcRecord& rpc = Rpc();
            // The RPC record is cleared so each row sees only its own requests.
            rpc = RpcRecord();
            TriggerRecorder triggers(*core, kOpname);
            std::string log;
            const int modifies = ModifiesOf([&] {
                log = LabLogOf([&] { cfg.ModTemplate(c.mask, c.name, c.suffix, c.mode); });
            });
            // The notice and the MODIFIED trigger come even when nothing is written.
            EXPECT_EQ(log, kNotice + "alter log template '" + c.name + "'...\n");
            EXPECT_THAT(triggers.Suffixes(), ElementsAre("MODIFIED"));
            std::vector<std::string> listed;
            for (const std::string& value : Listed())
                listed.push_back(value);
            EXPECT_EQ(listed, c.after);
            // Directly, slapd sees the row's MOD count and cn=config lists the expected templates.
            if (flags == kDirectFlags) {
                EXPECT_EQ(modifies, c.modifies);
                EXPECT_EQ(Templates(), c.after);
                EXPECT_THAT(rpc.requests, IsEmpty());
            } else {
                // Over the daemon path, cn=config keeps the seed and at most one "rpc-logtpl-ctl"
                // request is sent.
                EXPECT_EQ(modifies, 0);
                EXPECT_EQ(Templates(), std::vector<std::string>({kSeedHosts, kSeedUsers}));
                if (c.setmask == nullptr) {
                    EXPECT_THAT(rpc.requests, IsEmpty());
                } else {
                    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-logtpl-ctl"});
                    EXPECT_EQ(rpc.requests[0].args,
                              (nuv_rpc_request::values{{"mode", c.mode},
                                                       {"setmask", c.setmask},
                                                       {"suffix", c.suffix},
                                                       {"tpl", c.name}}));
                }
            }
            PutSeedBack();
        }
    }
}

TEST_F(LogCfgLabTest, AChangedTemplateIsOneModifyOfBothValues)
{
    CNUVDomainLogCfg& cfg = Loaded(kDirectFlags);
    const std::string operations = OperationsOf(
        bundle, [&] { StderrOf([&] { cfg.ModTemplate(kLogTplSuffix, "hosts", "ou=m", "all"); }); });
    // A changed template is one MOD of the entry that replaces olcNUVLogTpl, not a delete and an
    // add.
    EXPECT_EQ(Occurrences(operations, " MOD dn=\"" + SettingsDn() + "\""), 1);
    EXPECT_THAT(operations, HasSubstr(" MOD attr=olcNUVLogTpl olcNUVLogTpl"));
    EXPECT_EQ(Templates(), std::vector<std::string>({"hosts ou=m fail", kSeedUsers}));
}

TEST_F(LogCfgLabTest, BadTemplatesAreRefusedEvenInMaintenance)
{
    struct Case {
        unsigned mask;
        const char* name;
        const char* suffix;
        const char* mode;
        const char* error;
    };
    // An invalid mode is refused for new and stored names alike; an empty suffix or name is
    // refused as empty parameters.
    const Case cases[] = {
        {kLogTplSuffix, "audit", "dc=lab", "some", "Invalid log template mode 'some'"},
        {kLogTplMode, "users", "ou=users", "some", "Invalid log template mode 'some'"},
        {kLogTplSuffix, "audit", "", "all", "Empty log template parameters"},
        {kLogTplSuffix, "users", "", "all", "Empty log template parameters"},
        {kLogTplSuffix, "", "dc=lab", "all", "Empty log template parameters"},
    };
    CNUVDomainLogCfg& cfg = Loaded(kDirectFlags);
    TriggerRecorder triggers(*core, kOpname);
    // Both rounds must refuse the same way, because template checks ignore maintenance mode.
    for (const bool maintenance : {false, true}) {
        core->SetMaintenanceMode(maintenance);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + c.suffix + " " + c.mode +
                         (maintenance ? " in maintenance" : ""));
            std::string log;
            const int modifies = ModifiesOf([&] {
                log = StderrOf([&] {
                    EXPECT_EQ(ErrorOfClass<ENUVError>(
                                  [&] { cfg.ModTemplate(c.mask, c.name, c.suffix, c.mode); }),
                              c.error);
                });
            });
            // A refused template writes nothing and prints no notice.
            EXPECT_EQ(modifies, 0);
            EXPECT_EQ(log, "");
        }
    }
    core->SetMaintenanceMode(false);
    EXPECT_THAT(triggers.fired, IsEmpty());
    EXPECT_EQ(Templates(), std::vector<std::string>({kSeedHosts, kSeedUsers}));
}

TEST_F(LogCfgLabTest, RmTemplateDeletesAStoredTemplateOnly)
{
    for (const unsigned flags : {kDirectFlags, kDaemonFlags}) {
        SCOPED_TRACE(flags == kDirectFlags ? "directly" : "by RPC");
        CNUVDomainLogCfg& cfg = Loaded(flags);
        RpcRecord& rpc = Rpc();
        rpc = RpcRecord();
        TriggerRecorder triggers(*core, kOpname);

        // A name that is not stored (nor a prefix of one) starts nothing.
        for (const char* name : {"audit", "user"}) {
            EXPECT_EQ(ModifiesOf([&] { EXPECT_EQ(LabLogOf([&] { cfg.RmTemplate(name); }), ""); }),
                      0);
        }
        // Neither name fires a trigger nor sends a request.
        EXPECT_THAT(triggers.fired, IsEmpty());
        EXPECT_THAT(rpc.requests, IsEmpty());

        std::string log;
        const int modifies =
            ModifiesOf([&] { log = LabLogOf([&] { cfg.RmTemplate("users"); }); });
        EXPECT_EQ(log, kNotice + "alter log template 'users'...\n");
        EXPECT_THAT(triggers.Suffixes(), ElementsAre("MODIFIED"));
        EXPECT_THAT(Listed(), ElementsAre(kSeedHosts));
        EXPECT_EQ(cfg.GetTemplate("users"), "");
        if (flags == kDirectFlags) {
            EXPECT_EQ(modifies, 1);
            EXPECT_EQ(Templates(), std::vector<std::string>{kSeedHosts});
        } else {
            EXPECT_EQ(modifies, 0);
            ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-logtpl-ctl"});
            // Removal is sent as rm=1 with setmask 0.
            EXPECT_EQ(rpc.requests[0].args,
                      (nuv_rpc_request::values{{"rm", "1"}, {"setmask", "0"}, {"tpl", "users"}}));
            EXPECT_EQ(Templates(), std::vector<std::string>({kSeedHosts, kSeedUsers}));
        }
        PutSeedBack();
    }
}

// ---------------------------------------------------------------------------
// The backup record

std::string Record(const std::string& fields)
{
    // A record for the settings, followed by a line "next" that shows whether Load stopped at the
    // end marker.
    return "<<{ NUVObject: NUV_DOMAIN_LOG_CFG\nName=nuvlog\n" + fields + ">>}\nnext\n";
}

std::string NextLine(std::istream& in)
{
    std::string line;
    std::getline(in, line);
    return line;
}

TEST_F(LogCfgLabTest, TheRecordGoesBackAsItWasSaved)
{
    CNUVDomainLogCfg& cfg = Loaded(kDirectFlags);
    std::ostringstream out;
    // Save with true prints the notice and with false does not; the templates come out sorted,
    // each on its own line.
    EXPECT_EQ(StderrOf([&] { cfg.Save(out, true); }), "Storing log settings...\n");
    const std::string saved = out.str();
    EXPECT_EQ(saved, "<<{ NUVObject: NUV_DOMAIN_LOG_CFG\nName=nuvlog\nDEST=" +
                         std::string(kSeedDest) + "\nTemplate=" + kSeedHosts +
                         "\nTemplate=" + kSeedUsers + "\n>>}\n");

    // Changes all three values so that Load has something to put back.
    StderrOf([&] {
        cfg.Update("/var/log/changed.log");
        cfg.ModTemplate(kLogTplSuffix | kLogTplMode, "hosts", "ou=m", "all");
        cfg.RmTemplate("users");
    });
    // A fresh object on the same bundle loads the record, and cn=config returns to the saved
    // values.
    CNUVDomainLogCfg reader(bundle);
    std::istringstream in(saved);
    unsigned long line = 0;
    const std::string log = StderrOf([&] { reader.Load(in, line, false); });
    EXPECT_THAT(log, HasSubstr("Object domain log configuration 'nuvlog' is loaded.\n"));
    EXPECT_EQ(Dest(), kSeedDest);
    EXPECT_EQ(Templates(), std::vector<std::string>({kSeedHosts, kSeedUsers}));
    std::ostringstream again;
    reader.Save(again, false);
    // Saving the loaded object gives the same record, byte for byte.
    EXPECT_EQ(again.str(), saved);
}

TEST_F(LogCfgLabTest, ARecordAddsAndReplacesTemplatesByName)
{
    struct Case {
        const char* what;
        std::string fields;
        std::string dest;
        std::vector<std::string> templates;
    };
    // A record without templates keeps the stored ones. A template is matched by name: "users" is
    // replaced, "audit" is added, and "hosts" stays.
    const Case cases[] = {
        {"a destination only", "DEST=/var/log/restored.log\n", "/var/log/restored.log",
         {kSeedHosts, kSeedUsers}},
        {"a template of a stored name and a new one",
         "DEST=/var/log/restored.log\nTemplate=users ou=people all\nTemplate=audit dc=lab none\n",
         "/var/log/restored.log", {"audit dc=lab none", kSeedHosts, "users ou=people all"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CNUVDomainLogCfg& cfg = Loaded(kDirectFlags);
        std::istringstream in(Record(c.fields));
        unsigned long line = 0;
        StderrOf([&] { cfg.Load(in, line, false); });
        // Load reads through the end marker and leaves the stream at the next line.
        EXPECT_EQ(NextLine(in), "next");
        EXPECT_EQ(Dest(), c.dest);
        EXPECT_EQ(Templates(), c.templates);
        PutSeedBack();
    }
}

// A template that the check refuses ends the record: the ones before it are
// applied, the refused one and those after it are not, and the restore says
// so.
TEST_F(LogCfgLabTest, ARefusedTemplateEndsTheRecordWithAnError)
{
    CNUVDomainLogCfg& cfg = Loaded(kDirectFlags);
    std::istringstream in(Record("DEST=/var/log/restored.log\nTemplate=a1 dc=lab all\n"
                                 "Template=a2 dc=lab some\nTemplate=a3 dc=lab all\n"));
    unsigned long line = 0;
    std::string error;
    // Load does not throw; the refusal is only logged.
    const std::string log =
        LabLogOf([&] { error = ErrorOf([&] { cfg.Load(in, line, false); }); });
    EXPECT_EQ(error, "");
    EXPECT_THAT(log, HasSubstr(LoggedError("Attribute 'Template' of domain log configuration "
                                           "'nuvlog' has invalid value 'a2 dc=lab some'.")));
    EXPECT_THAT(log, Not(HasSubstr("is loaded.")));
    EXPECT_THAT(log, Not(HasSubstr("'a3'")));
    // The rest of the record is still read up to its end marker, so the stream ends up at "next".
    EXPECT_EQ(NextLine(in), "next");
    EXPECT_EQ(Dest(), "/var/log/restored.log");
    // The destination and "a1", read before the refused template, stay applied.
    EXPECT_EQ(Templates(), std::vector<std::string>({"a1 dc=lab all", kSeedHosts, kSeedUsers}));
}

TEST_F(LogCfgLabTest, ARecordNeedsTheEntry)
{
    CNUVDomainLogCfg& cfg = Loaded(kDirectFlags);
    DeleteSettings();
    std::istringstream in(Record("DEST=/var/log/restored.log\n"));
    unsigned long line = 0;
    std::string error;
    // Without the entry, Load throws the not-found error instead of writing anything.
    StderrOf([&] { error = ErrorOfClass<ENUVError>([&] { cfg.Load(in, line, false); }); });
    EXPECT_EQ(error, "Object domain log configuration 'nuvlog' not found.");
}

} // namespace
