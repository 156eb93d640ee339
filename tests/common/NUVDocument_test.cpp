// Domain documents against the lab's slapd, through the real LDAP module
// and real bundles, directly (0x301) and over the daemon path (0x305) with
// the "nuv-rpc" stand-in as the daemon: loading and checks, creation,
// masked changes, removal, the bodies that travel through the daemon, the
// domain's lists, and identifiers that hold the DN's special characters.
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVLdapWrapper.h"
#include "INUVRpcWrapper.h"
#include "LabCore.h"
#include "NUVConvert.h"
#include "NUVDocument.h"
#include "NUVDomain.h"
#include "TriggerRecorder.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

namespace {

// Drives CNUVDocument and CNUVDomain against the lab directory. Each test seeds entries as root
// through Seed or lab->Modify, builds a CNUVDocument on an admin bundle opened with kDirectFlags
// or kDaemonFlags, and then checks three records side by side: the entries read back with Values
// or lab->Search, the triggers TriggerRecorder catches under kOpname, and the requests Rpc() logs.
// On the daemon path the directory stays as seeded, so tests write the daemon's effect themselves
// before the call or delete leftovers after it, and Rpc().answers supplies canned replies such as
// download bodies. OperationsOf shows how many searches a block sends, which reveals when the
// object reads lazily.
const std::string kDocuments = std::string("ou=documents,ou=nuv-config,") + DirectoryLab::kBaseDn;
// Operation name TriggerRecorder listens for; the tests compare the trigger suffixes it records,
// such as ADDED or MODIFIED.
const char* const kOpname = "CNUVDocument";

// DN of the entry for document id, one level under kDocuments; used to read values as root, to
// delete entries and to match the search that Get logs.
std::string DocumentDn(const std::string& id) { return ChildDn("documentIdentifier", id, kDocuments); }

// Fixture that adds Seed to the lab core fixture and resets documents and queues after each test,
// before the base teardown runs.
class DocumentLabTest : public LabCoreTest {
protected:
    void TearDown() override
    {
        // Every document but the seed's counters, and what direct changes
        // queued.
        if (lab != nullptr) {
            ResetDocuments();
            ResetQueues();
        }
        LabCoreTest::TearDown();
    }

    // Adds a document as root.
    void Seed(const std::string& id, const std::string& location, const std::string& extra = "")
    {
        // Builds an LDIF add record in which extra follows the location line, so each extra line
        // must end in a newline, as every caller's does.
        lab->Modify("dn: " + DocumentDn(id) + "\nobjectClass: document\ndocumentIdentifier: " + id +
                    "\ndocumentLocation: " + location + "\n" + extra);
    }
};

// ---------------------------------------------------------------------------
// Loading

TEST_F(DocumentLabTest, GetReadsTheEntryOnceAndTitlesAtLevelOne)
{
    Seed("guide", "/srv/docs/guide.pdf", "documentTitle: The guide\ndescription: read me\n");
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    CNUVDocument document(bundle);
    EXPECT_EQ(document.kind(), "NUV_DOCUMENT");
    EXPECT_EQ(document.base(), kDocuments);
    // Before any Get the object is invalid, so even a read accessor throws the check error rather
    // than returning an empty value.
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { document.location(); }),
              "Check error NUV object isn't valid.");

    // Loading a seeded counter sends exactly one base-scope search on the entry's DN, filtered to
    // document objects.
    std::string operations =
        OperationsOf(bundle, [&] { EXPECT_TRUE(document.Get("NUV/DOMAIN/NextUID", 0, false)); });
    EXPECT_EQ(Occurrences(operations, " SRCH base="), 1);
    EXPECT_THAT(operations, HasSubstr("SRCH base=\"" + DocumentDn("NUV/DOMAIN/NextUID") +
                                      "\" scope=0 deref=0 filter=\"(objectClass=document)\""));
    EXPECT_EQ(document.name(), "NUV/DOMAIN/NextUID");
    // Version 2502 comes from the seed's counter entry; after Get the level is 0, and title and
    // description belong to level 1.
    EXPECT_EQ(document.version(), "2502");
    EXPECT_TRUE(document.IsInternal());
    EXPECT_EQ(document.level(), 0);

    // A second Get on the same object replaces what it held; guide's location is a plain path, so
    // it is not internal.
    ASSERT_TRUE(document.Get("guide", 0, false));
    EXPECT_FALSE(document.IsInternal());
    // Title and description are asked for at level 1: one more read, once.
    operations = OperationsOf(bundle, [&] {
        EXPECT_EQ(document.title(), "The guide");
        EXPECT_EQ(document.desc(), "read me");
        EXPECT_EQ(document.location(), "/srv/docs/guide.pdf");
        // guide was seeded without a version, so the accessor gives an empty string.
        EXPECT_EQ(document.version(), "");
    });
    EXPECT_EQ(Occurrences(operations, " SRCH base="), 1);
    // That single extra read raised the level to 1.
    EXPECT_EQ(document.level(), 1);

    // An absent identifier ends in the not-found message that ExpectNotFound checks.
    ExpectNotFound(document, "missing", "Object document 'missing' not found.");
}

TEST_F(DocumentLabTest, IdentifiersAreCheckedUnlessInMaintenance)
{
    Seed("a/b", "/srv/a");
    CNUVDocument document(AdminBundle(kDirectFlags));
    const std::string refusal = "Incorrect name of object document 'a/b'.";
    // a/b exists, seeded as root, yet loading it by that name is refused while maintenance mode is
    // off.
    ExpectNameRefused(document, "a/b", refusal);
    // Create refuses the same name, and the next call shows that a location without a leading
    // slash fails the path check.
    EXPECT_THAT(ErrorOfClass<ENUVError>([&] { document.Create("a/b", "", "/srv/b", "", ""); }),
                HasSubstr(refusal));
    EXPECT_THAT(ErrorOfClass<ENUVError>([&] { document.Create("c", "", "srv/c", "", ""); }),
                HasSubstr("Incorrect path 'srv/c'."));
    std::string error;
    // Property ID 5 is unknown to the document; the same string receives the message and is read
    // after the call.
    EXPECT_FALSE(document.ValidateProperty(5, &error, &error, true));
    EXPECT_EQ(error, "Unknown object document property ID (5)");

    // Maintenance mode lifts the name check: the seeded a/b loads, and a location check passes
    // with no second output.
    core->SetMaintenanceMode(true);
    EXPECT_TRUE(document.Get("a/b", 0, false));
    EXPECT_TRUE(document.ValidateProperty(kDocumentPropLocation, &error, nullptr, false));
    core->SetMaintenanceMode(false);
}

// ---------------------------------------------------------------------------
// Creation and changes

TEST_F(DocumentLabTest, CreateWritesOnlyTheValuesGiven)
{
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    CNUVDocument document(bundle);
    TriggerRecorder triggers(*core, kOpname);
    const std::string log =
        StderrOf([&] { document.Create("plain", "", "/srv/plain.txt", "3", ""); });
    EXPECT_EQ(log, "Creating object document 'plain'...\n");
    EXPECT_THAT(triggers.Suffixes(), ElementsAre("ADDED"));
    const std::string dn = DocumentDn("plain");
    // The created entry lists top beside document.
    EXPECT_THAT(Values(dn, "objectClass"), ElementsAre("top", "document"));
    EXPECT_THAT(Values(dn, "documentLocation"), ElementsAre("/srv/plain.txt"));
    EXPECT_THAT(Values(dn, "documentVersion"), ElementsAre("3"));
    EXPECT_THAT(Values(dn, "documentTitle"), IsEmpty());
    EXPECT_THAT(Values(dn, "description"), IsEmpty());
    EXPECT_TRUE(document.IsValid());
    // A direct Create leaves the object at level 1 holding the values it wrote, so the reads below
    // send no search.
    EXPECT_EQ(document.level(), 1);
    const std::string operations = OperationsOf(bundle, [&] {
        EXPECT_EQ(document.title(), "");
        EXPECT_EQ(document.desc(), "");
        EXPECT_EQ(document.version(), "3");
    });
    EXPECT_THAT(operations, Not(HasSubstr(" SRCH ")));

    // The domain's helpers make the same documents.
    CNUVDomain domain(bundle);
    domain.AddInternalDocument("NUV/DOMAIN/Other", "7", "a value");
    EXPECT_THAT(Values(DocumentDn("NUV/DOMAIN/Other"), "documentLocation"),
                ElementsAre("NUV://LDAP"));
    EXPECT_THAT(Values(DocumentDn("NUV/DOMAIN/Other"), "description"), ElementsAre("a value"));
    // AddDocument leaves out an empty version, just as Create does.
    domain.AddDocument("titled", "Title", "/srv/t", "", "");
    EXPECT_THAT(Values(DocumentDn("titled"), "documentTitle"), ElementsAre("Title"));
    EXPECT_THAT(Values(DocumentDn("titled"), "documentVersion"), IsEmpty());
}

TEST_F(DocumentLabTest, CreateOverTheDaemonReadsTheDocumentBack)
{
    CNUVDocument document(AdminBundle(kDaemonFlags));
    RpcRecord& rpc = Rpc();
    // The daemon's work, done here as root.
    Seed("remote", "/srv/remote", "documentVersion: 1\n");
    // Over the daemon, Create sends one rpc-doc-set that carries every argument by name, then
    // reads back the entry seeded above.
    document.Create("remote", "T", "/srv/remote", "1", "D");
    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-doc-set"});
    EXPECT_EQ(rpc.requests[0].args, (nuv_rpc_request::values{{"desc", "D"},
                                                             {"docid", "remote"},
                                                             {"location", "/srv/remote"},
                                                             {"title", "T"},
                                                             {"version", "1"}}));
    EXPECT_TRUE(document.IsValid());
    // The read-back is a fresh load, so the level is 0 rather than the 1 a direct Create leaves,
    // and the version comes from the seeded entry.
    EXPECT_EQ(document.level(), 0);
    EXPECT_EQ(document.version(), "1");
}

TEST_F(DocumentLabTest, UpdateSendsAndWritesOnlyWhatChanged)
{
    // One Update call with its mask and four arguments, the setmask the daemon request must carry
    // in decimal, and the values each attribute must hold afterwards on the direct path; an empty
    // list means the attribute is absent.
    struct Case {
        const char* what;
        unsigned mask;
        const char* title;
        const char* location;
        const char* version;
        const char* desc;
        const char* setmask;
        std::vector<std::string> titles, locations, versions, descs;
    };
    // The document starts as title "T", location "/srv/a", version "1",
    // description "D".
    const Case cases[] = {
        {"equal version and location", 0x2184, "T2", "/srv/a", "1", "D2", "260",
         {"T2"}, {"/srv/a"}, {"1"}, {"D2"}},
        {"new version", 0x2000, "", "", "2", "", "8192", {"T"}, {"/srv/a"}, {"2"}, {"D"}},
        {"new location", 0x80, "x", "/srv/b", "x", "x", "128", {"T"}, {"/srv/b"}, {"1"}, {"D"}},
        {"empty title and description", 0x104, "", "/srv/z", "", "", "260",
         {}, {"/srv/a"}, {"1"}, {}},
        {"nothing to change", 0x2080, "", "/srv/a", "1", "", "0", {"T"}, {"/srv/a"}, {"1"}, {"D"}},
        {"other bits pass", 0x10004, "", "", "", "D", "65540", {"T"}, {"/srv/a"}, {"1"}, {"D"}},
    };
    // Worked masks: 0x2184 with the stored version 1 and location /srv/a drops bits 0x2000 and
    // 0x80, leaving 0x104, sent as setmask 260; 0x2080 with both unchanged leaves 0; 0x10004
    // passes unchanged as 65540. Values under unset bits, such as the x strings, are ignored, and
    // an empty title or description under its bit removes the attribute.
    for (const unsigned flags : {kDirectFlags, kDaemonFlags}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (flags == kDaemonFlags ? " (daemon)" : ""));
            // Seeded anew for each case and flag and deleted at the loop's end, so every case
            // starts from T, /srv/a, 1 and D.
            Seed("doc", "/srv/a",
                 "documentTitle: T\ndocumentVersion: 1\ndescription: D\n");
            const std::string dn = DocumentDn("doc");
            CNUVDocument document(AdminBundle(flags));
            ASSERT_TRUE(document.Get("doc", 0, false));
            TriggerRecorder triggers(*core, kOpname);
            RpcRecord& rpc = Rpc();
            // The request log is shared across iterations, so it is emptied before each Update.
            rpc.requests.clear();
            document.Update(c.mask, c.title, c.location, c.version, c.desc);
            // MODIFIED fires even when no bit survives, as in the nothing-to-change case.
            EXPECT_THAT(triggers.Suffixes("doc"), ElementsAre("MODIFIED"));
            // Whichever path: the object reads the new values.
            const auto first = [](const std::vector<std::string>& values) {
                return values.empty() ? std::string() : values.front();
            };
            EXPECT_EQ(document.title(), first(c.titles));
            EXPECT_EQ(document.location(), first(c.locations));
            EXPECT_EQ(document.version(), first(c.versions));
            EXPECT_EQ(document.desc(), first(c.descs));
            if (flags == kDirectFlags) {
                EXPECT_THAT(rpc.requests, IsEmpty());
                EXPECT_EQ(Values(dn, "documentTitle"), c.titles);
                EXPECT_EQ(Values(dn, "documentLocation"), c.locations);
                EXPECT_EQ(Values(dn, "documentVersion"), c.versions);
                EXPECT_EQ(Values(dn, "description"), c.descs);
            } else {
                // The daemon gets the raw arguments, including values for unchanged or unset bits,
                // plus the reduced mask; the entry keeps title T, so the object changed its own
                // values without reading the directory again.
                ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-doc-set"});
                EXPECT_EQ(rpc.requests[0].args,
                          (nuv_rpc_request::values{{"desc", c.desc},
                                                   {"docid", "doc"},
                                                   {"location", c.location},
                                                   {"setmask", c.setmask},
                                                   {"title", c.title},
                                                   {"version", c.version}}));
                EXPECT_THAT(Values(dn, "documentTitle"), ElementsAre("T"));
            }
            lab->Modify("dn: " + dn + "\nchangetype: delete\n");
        }
    }
}

TEST_F(DocumentLabTest, BadValuesAreRefusedBeforeAnything)
{
    Seed("doc", "/srv/a");
    CNUVDocument document(AdminBundle(kDaemonFlags));
    ASSERT_TRUE(document.Get("doc", 0, false));
    TriggerRecorder triggers(*core, kOpname);
    std::string log;
    // The location is checked only when its bit is set.
    std::string error;
    // With the location bit set, a relative path fails before anything is logged, any trigger
    // fires or any request is sent.
    log = StderrOf([&] { error = ErrorOf([&] { document.Update(0x80, "", "rel", "", ""); }); });
    EXPECT_THAT(error, HasSubstr("Incorrect path 'rel'."));
    EXPECT_EQ(log, "");
    EXPECT_THAT(triggers.fired, IsEmpty());
    EXPECT_THAT(Rpc().requests, IsEmpty());
    // With only the version bit set, the bad location is never checked and one request goes out.
    document.Update(0x2000, "", "rel", "5", "");
    EXPECT_EQ(Rpc().requests.size(), 1u);
    // The internal location passes the path check.
    document.Update(0x80, "", "NUV://LDAP", "", "");
    // IsInternal follows the location the object now holds, even though the identifier is doc.
    EXPECT_TRUE(document.IsInternal());
}

// ---------------------------------------------------------------------------
// Removal

TEST_F(DocumentLabTest, Removal)
{
    Seed("gone", "/srv/gone");
    Seed("remote", "/srv/remote");
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    TriggerRecorder triggers(*core, kOpname);

    // Internal documents stay, refused before any notice or trigger.
    CNUVDocument counter(bundle);
    ASSERT_TRUE(counter.Get("NUV/DOMAIN/NextUID", 0, false));
    std::string log;
    std::string error;
    // Internal documents are refused before any log line or trigger; CheckRemoval also gives
    // false, and the object stays loaded.
    log = StderrOf([&] { error = ErrorOfClass<ENUVError>([&] { counter.Remove(false); }); });
    EXPECT_EQ(error, "Internal document can not be removed.");
    EXPECT_EQ(log, "");
    EXPECT_FALSE(counter.CheckRemoval(true));
    EXPECT_TRUE(counter.IsValid());
    EXPECT_THAT(triggers.fired, IsEmpty());

    // Not loaded: the removal check cannot read the location.
    CNUVDocument byName(bundle);
    // Get returns false for the absent entry and leaves the object invalid, so Remove throws the
    // check error before any trigger fires.
    EXPECT_FALSE(byName.Get("gone-too", 0, true));
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { byName.Remove(true); }),
              "Check error NUV object isn't valid.");
    EXPECT_THAT(triggers.fired, IsEmpty());

    CNUVDocument document(bundle);
    ASSERT_TRUE(document.Get("gone", 0, false));
    // A direct removal logs, deletes the entry and fires the three triggers in order: check,
    // doing, done.
    log = StderrOf([&] { document.Remove(false); });
    EXPECT_THAT(log, StartsWith("Removing object document 'gone'...\n"));
    EXPECT_FALSE(document.IsValid());
    EXPECT_THAT(Values(DocumentDn("gone"), "documentIdentifier"), IsEmpty());
    EXPECT_THAT(triggers.Suffixes("gone"), ElementsAre("CHECK_REMOVAL", "DO_REMOVING", "REMOVED"));

    triggers.fired.clear();
    CNUVDocument remote(AdminBundle(kDaemonFlags));
    ASSERT_TRUE(remote.Get("remote", 0, false));
    // Over the daemon, one rpc-remove-object names the document and its kind. The entry stays,
    // since the daemon's delete isn't carried out in the lab, yet the object becomes invalid and
    // the same three triggers fire.
    remote.Remove(true);
    ASSERT_EQ(Rpc().Names(), std::vector<std::string>{"rpc-remove-object"});
    EXPECT_EQ(Rpc().requests[0].args,
              (nuv_rpc_request::values{{"name", "remote"}, {"type", "NUV_DOCUMENT"}}));
    EXPECT_FALSE(remote.IsValid());
    EXPECT_THAT(Values(DocumentDn("remote"), "documentIdentifier"), ElementsAre("remote"));
    EXPECT_THAT(triggers.Suffixes(), ElementsAre("CHECK_REMOVAL", "DO_REMOVING", "REMOVED"));
}

// ---------------------------------------------------------------------------
// Bodies

TEST_F(DocumentLabTest, BodiesNeedTheSettingAFileAndTheDaemon)
{
    Seed("doc", "/srv/a");
    TempDir dir;
    const std::string file = dir / "body";
    WriteFile(file, "content");
    // Two bundles on one entry: document goes through the daemon, local only directly.
    const CNUVConnectionPtr daemon = AdminBundle(kDaemonFlags);
    const CNUVConnectionPtr direct = AdminBundle(kDirectFlags);
    CNUVDocument document(daemon);
    ASSERT_TRUE(document.Get("doc", 0, false));
    CNUVDocument local(direct);
    ASSERT_TRUE(local.Get("doc", 0, false));
    TriggerRecorder triggers(*core, kOpname);

    const std::string forbidden = "Using domain documents is forbidden (USE_DOCUMENTS != \"1\").";
    const std::string noRpc = "RPC interface for this connection unavalable.";
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string error;
    };
    // The cases run in order. The setting changes only inside the upload-not-allowed case, so the
    // earlier cases fail on their own checks and the download after it still sees yes.
    const Case cases[] = {
        {"upload of no file", [&] { document.Upload("", false); },
         "Check error Argument is empty for 'Upload'."},
        {"upload of a missing file", [&] { document.Upload(dir / "none", false); },
         "File '" + (dir / "none") + "' doesn't exists."},
        {"upload of a directory", [&] { document.Upload(dir.path(), false); },
         "Path '" + dir.path() + "' is not a file."},
        {"upload without the daemon", [&] { local.Upload(file, false); }, noRpc},
        {"download without the daemon", [&] { local.Download(file); }, noRpc},
        {"upload not allowed", [&] {
             core->SetSettingsValue("USE_DOCUMENTS", "yes");
             document.Upload(file, true);
         },
         forbidden},
        {"download not allowed", [&] { document.Download(file); }, forbidden},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ErrorOf(c.call), c.error);
    }
    // No case reached the daemon or fired a trigger, and the file kept its content.
    EXPECT_THAT(Rpc().requests, IsEmpty());
    EXPECT_THAT(triggers.fired, IsEmpty());
    EXPECT_EQ(ReadFile(file), "content");
}

TEST_F(DocumentLabTest, BodiesTravelByteForByte)
{
    Seed("doc", "/srv/a", "documentVersion: 1\n");
    TempDir dir;
    // The length argument keeps the embedded zero byte and everything after it, ten bytes in all.
    const std::string body("a\0b\xff\x80\n\r z", 10);
    const std::string file = dir / "body";
    WriteFile(file, body);
    CNUVDocument document(AdminBundle(kDaemonFlags));
    ASSERT_TRUE(document.Get("doc", 0, false));
    TriggerRecorder triggers(*core, kOpname);
    RpcRecord& rpc = Rpc();

    // Upload logs its modifying line and sends the body with the identifier; passing true adds
    // overwrite=1.
    std::string log = StderrOf([&] { document.Upload(file, false); });
    EXPECT_THAT(log, HasSubstr("Modifying object document 'doc': uploading...\n"));
    document.Upload(file, true);
    ASSERT_EQ(rpc.Names(), (std::vector<std::string>{"rpc-doc-put", "rpc-doc-put"}));
    EXPECT_EQ(rpc.requests[0].args,
              (nuv_rpc_request::values{{"_body", body}, {"docid", "doc"}}));
    EXPECT_EQ(rpc.requests[1].args,
              (nuv_rpc_request::values{{"_body", body}, {"docid", "doc"}, {"overwrite", "1"}}));
    // Each upload fires MODIFIED.
    EXPECT_THAT(triggers.Suffixes(), ElementsAre("MODIFIED", "MODIFIED"));
    // The document is read again: what the daemon changed shows.
    lab->Modify("dn: " + DocumentDn("doc") +
                "\nchangetype: modify\nreplace: documentVersion\ndocumentVersion: 2\n");
    document.Upload(file, false);
    EXPECT_EQ(document.version(), "2");
    EXPECT_TRUE(document.IsValid());

    // Back into a file, and into the location when no file is named.
    rpc.answers["rpc-doc-get"] = {{"_body", body}};
    const std::string target = dir / "fetched";
    triggers.fired.clear();
    // A download writes the body and logs where it went. It neither modifies the document nor
    // fires a trigger, and its request carries only docid.
    log = StderrOf([&] { document.Download(target); });
    EXPECT_EQ(ReadFile(target), body);
    EXPECT_THAT(log, HasSubstr("Domain document 'doc' has been saved to '" + target + "'.\n"));
    EXPECT_THAT(log, Not(HasSubstr("Modifying")));
    EXPECT_THAT(triggers.fired, IsEmpty());
    EXPECT_EQ(rpc.requests.back().args, (nuv_rpc_request::values{{"docid", "doc"}}));

    const std::string located = dir / "located";
    // An empty file name sends the download to the document's location, set here through Update,
    // which over the daemon changes the object's own value.
    document.Update(kDocumentLocation, "", located, "", "");
    document.Download("");
    EXPECT_EQ(ReadFile(located), body);

    // No body in the answer: an empty file.
    rpc.answers["rpc-doc-get"] = {};
    document.Download(target);
    EXPECT_EQ(ReadFile(target), "");
}

TEST_F(DocumentLabTest, DownloadKeepsTheFileItReplaces)
{
    Seed("doc", "/srv/a");
    TempDir dir;
    const std::string target = dir / "doc";
    CNUVDocument document(AdminBundle(kDaemonFlags));
    ASSERT_TRUE(document.Get("doc", 0, false));
    RpcRecord& rpc = Rpc();

    WriteFile(target, "first");
    rpc.answers["rpc-doc-get"] = {{"_body", "second"}};
    // The clock is read on both sides of the call, so the copy's stamp can be matched against
    // every second the download may have taken.
    const time_t before = time(nullptr);
    document.Download(target);
    const time_t after = time(nullptr);
    EXPECT_EQ(ReadFile(target), "second");
    std::set<std::string> names = EntryNames(dir.path());
    // The directory holds the new body under doc plus one copy of the old file.
    ASSERT_EQ(names.size(), 2u);
    names.erase("doc");
    const std::string copy = *names.begin();
    // The copy's name carries the UTC time of the download.
    std::set<std::string> stamps;
    for (time_t t = before; t <= after; ++t)
        stamps.insert("doc." + TimeToGeneralizedTime(t));
    EXPECT_EQ(stamps.count(copy), 1u) << copy;
    EXPECT_EQ(ReadFile(dir / copy), "first");

    // A second download in the same second: the taken name gets "_1". The
    // names of the next seconds are taken here, so that the second download
    // meets a taken name whenever it runs.
    TempDir dir2;
    const std::string target2 = dir2 / "doc";
    WriteFile(target2, "old");
    const time_t now = time(nullptr);
    // Thirty seconds of names are reserved from now, so a download that starts within them finds
    // its stamp taken.
    for (time_t t = now; t < now + 30; ++t)
        WriteFile(target2 + "." + TimeToGeneralizedTime(t), "taken");
    document.Download(target2);
    std::vector<std::string> numbered;
    for (const std::string& name : EntryNames(dir2.path()))
        if (name.size() > 2 && name.compare(name.size() - 2, 2, "_1") == 0)
            numbered.push_back(name);
    ASSERT_EQ(numbered.size(), 1u);
    EXPECT_EQ(ReadFile(dir2 / numbered[0]), "old");
    EXPECT_EQ(ReadFile(target2), "second");
    // target2, its thirty reserved names and the one numbered copy make 32 entries.
    EXPECT_EQ(EntryNames(dir2.path()).size(), 32u);
}

// A link at the target is refused, whatever it leads to: nothing is written
// through it, and no copy or temporary file is left beside it.
TEST_F(DocumentLabTest, DownloadRefusesALinkAtTheTarget)
{
    Seed("doc", "/srv/a");
    CNUVDocument document(AdminBundle(kDaemonFlags));
    ASSERT_TRUE(document.Get("doc", 0, false));
    Rpc().answers["rpc-doc-get"] = {{"_body", "planted"}};
    TempDir outside;
    WriteFile(outside / "own", "root's own");
    // Mode 0600 lets each case confirm that nothing changed the mode through the link.
    chmod((outside / "own").c_str(), 0600);
    const struct {
        const char* what;
        std::string leadsTo;
    } cases[] = {
        {"a link to a file", outside / "own"},
        {"a dangling link", outside / "new"},
        {"a relative link", "../" + outside.path().substr(outside.path().rfind('/') + 1) + "/own"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string target = dir / "doc";
        ASSERT_EQ(symlink(c.leadsTo.c_str(), target.c_str()), 0);
        EXPECT_EQ(ErrorOf([&] { document.Download(target); }),
                  "Failed to open file '" + target + "'.");
        // Only the link itself remains, with no copy or temporary file beside it, and the file it
        // leads to keeps its name, content and mode.
        EXPECT_EQ(EntryNames(dir.path()), std::set<std::string>{"doc"});
        EXPECT_EQ(EntryNames(outside.path()), std::set<std::string>{"own"});
        EXPECT_EQ(ReadFile(outside / "own"), "root's own");
        EXPECT_EQ(ModeOf(outside / "own"), 0600u);
    }
}

// In a shared sticky directory another account's file at the target is
// refused: nothing is written, copied or handed to its owner.
TEST_F(DocumentLabTest, DownloadRefusesAFilePlantedInASharedDirectory)
{
    Seed("doc", "/srv/a");
    CNUVDocument document(AdminBundle(kDaemonFlags));
    ASSERT_TRUE(document.Get("doc", 0, false));
    Rpc().answers["rpc-doc-get"] = {{"_body", "the document"}};
    TempDir dir;
    // 01777 makes the directory writable by all, with the sticky bit set.
    chmod(dir.path().c_str(), 01777);
    const std::string target = dir / "doc";
    WriteFile(target, "planted");
    chmod(target.c_str(), 0666);
    // The planted file goes to account 65534, with mode 0666, before the download runs.
    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
    EXPECT_EQ(ErrorOf([&] { document.Download(target); }),
              "Failed to open file '" + target + "'.");
    EXPECT_EQ(EntryNames(dir.path()), std::set<std::string>{"doc"});
    EXPECT_EQ(ReadFile(target), "planted");
    // Owner and mode stay as planted, so nothing was handed over or tightened.
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}

// ---------------------------------------------------------------------------
// The domain's lists

TEST_F(DocumentLabTest, Enumerations)
{
    Seed("b-old", "/srv/b");
    Seed("a-new", "/srv/a");
    Seed("NUV/DOMAIN/Fresh", "NUV://LDAP");
    // Back-dated as the directory's own stamp.
    lab->ModifyAsRootDn("dn: " + DocumentDn("b-old") +
                        "\nchangetype: modify\nreplace: createTimestamp\n"
                        "createTimestamp: 20200101000000Z\n");
    CNUVDomain domain(AdminBundle(kDirectFlags));

    // EnumerateDocuments appends to the list it is given and sorts the whole, so the two earlier
    // strings end up at both ends; with false every document comes back, counters included.
    std::list<std::string> ids = {"zz-earlier", "0-earlier"};
    domain.EnumerateDocuments(ids, false);
    std::list<std::string> expected = {"0-earlier", "NUV/DOMAIN/Fresh", "NUV/DOMAIN/NextEID",
                                       "NUV/DOMAIN/NextGID", "NUV/DOMAIN/NextTID",
                                       "NUV/DOMAIN/NextUID", "a-new", "b-old", "zz-earlier"};
    EXPECT_EQ(ids, expected);

    ids.clear();
    // With true only the internal documents come back: the seed's counters and Fresh.
    domain.EnumerateDocuments(ids, true);
    EXPECT_EQ(ids, (std::list<std::string>{"NUV/DOMAIN/Fresh", "NUV/DOMAIN/NextEID",
                                           "NUV/DOMAIN/NextGID", "NUV/DOMAIN/NextTID",
                                           "NUV/DOMAIN/NextUID"}));

    ids = {"zz-earlier"};
    // Since an hour ago, a-new is listed and back-dated b-old is not; Fresh is new but internal,
    // so it is left out, and the earlier zz-earlier is kept and sorted in.
    domain.EnumerateDocumentsSince(ids, time(nullptr) - 3600);
    EXPECT_EQ(ids, (std::list<std::string>{"a-new", "zz-earlier"}));
    ids.clear();
    // A time before the back-dated stamp brings b-old back too.
    domain.EnumerateDocumentsSince(ids, 1546300800); // 2019-01-01
    EXPECT_EQ(ids, (std::list<std::string>{"a-new", "b-old"}));
    ids.clear();
    // A time in the future lists nothing.
    domain.EnumerateDocumentsSince(ids, time(nullptr) + 3600);
    EXPECT_THAT(ids, IsEmpty());

    // Without the container the list stays as it was, unsorted.
    core->SetSettingsValue("DOMAIN_DN", std::string("dc=missing,") + DirectoryLab::kBaseDn);
    ids = {"b", "a"};
    domain.EnumerateDocuments(ids, false);
    EXPECT_EQ(ids, (std::list<std::string>{"b", "a"}));
    // Restored so later calls read the real container again.
    core->SetSettingsValue("DOMAIN_DN", DirectoryLab::kBaseDn);
}

// ---------------------------------------------------------------------------
// Identifiers in DNs

TEST_F(DocumentLabTest, IdentifiersAreOnlyValues)
{
    // Each of , + = ; has a meaning inside a DN; the checks below show they end up only in the
    // attribute value.
    const std::string id = "a,b+c=d;e";
    for (const unsigned flags : {kDirectFlags, kDaemonFlags}) {
        SCOPED_TRACE(flags);
        const CNUVConnectionPtr bundle = AdminBundle(flags);
        CNUVDocument document(bundle);
        if (flags == kDaemonFlags)
            Seed(id, "/srv/odd", "documentVersion: 1\n"); // the daemon's work
        // Direct Create writes the entry itself; over the daemon it reads back the seeded one.
        document.Create(id, "", "/srv/odd", "1", "");
        // The entry sits right below the container, named by the value.
        const std::string found = lab->Search(
            kDocuments, AndFilter("objectClass=document", "documentIdentifier", id), "one", {"1.1"});
        // slapd spells the escaped characters in hex.
        EXPECT_EQ(found, "dn: documentIdentifier=a\\2Cb\\2Bc\\3Dd\\3Be," + kDocuments + "\n\n");
        if (flags == kDirectFlags) {
            // The object's own DN escapes each character with a backslash, while slapd's answer
            // above uses hex; both name the same single entry.
            EXPECT_EQ(document.entity()->dn,
                      "documentIdentifier=a\\,b\\+c\\=d\\;e," + kDocuments);
        }

        CNUVDocument again(bundle);
        // Loading by name finds the entry and reports the raw identifier.
        ASSERT_TRUE(again.Get(id, 0, false));
        EXPECT_EQ(again.name(), id);
        again.Update(kDocumentTitle, "odd", "", "", "");
        EXPECT_EQ(again.title(), "odd");
        if (flags == kDirectFlags) {
            EXPECT_THAT(Values(DocumentDn(id), "documentTitle"), ElementsAre("odd"));
        }
        again.Remove(false);
        EXPECT_FALSE(again.IsValid());
        if (flags == kDirectFlags) {
            // By the value: slapd spells the DN of an entry still there in hex.
            EXPECT_EQ(lab->Search(kDocuments,
                                  AndFilter("objectClass=document", "documentIdentifier", id),
                                  "one", {"1.1"}),
                      "");
        } else {
            // The removal request names the raw identifier, and the entry the daemon would have
            // deleted is removed here as root.
            EXPECT_EQ(Rpc().requests.back().Arg("name"), id);
            lab->Modify("dn: " + DocumentDn(id) + "\nchangetype: delete\n");
        }
    }
    // In maintenance mode names that the check would refuse are values too.
    core->SetMaintenanceMode(true);
    CNUVDocument document(AdminBundle(kDirectFlags));
    // x/../cn=y, which the name check would refuse outside maintenance, is stored as the
    // identifier value rather than as a path or an extra RDN.
    document.Create("x/../cn=y", "", "/srv/x", "", "");
    EXPECT_THAT(Values(DocumentDn("x/../cn=y"), "documentIdentifier"), ElementsAre("x/../cn=y"));
    core->SetMaintenanceMode(false);
}

} // namespace
