// Task and event records against the lab's slapd, through the real LDAP
// module and real bundles, directly (0x301) and over the daemon path
// (0x305) with the "nuv-rpc" stand-in as the daemon: loading by id and
// level, the status, creation, the done and failed marks and removal, for
// both kinds of record.
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVLdapWrapper.h"
#include "INUVRpcWrapper.h"
#include "LabCore.h"
#include "NUVConvert.h"
#include "NUVTask.h"
#include "TriggerRecorder.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

// Every container DN below is built under this base, so all seeded and created records land in the
// lab's own tree, where TearDown finds them.
const std::string kBase = DirectoryLab::kBaseDn;

// What differs between the two kinds of record.
struct Kind {
    // Name the trigger recorder listens under for this kind; the suffixes it collects (ADDED,
    // MODIFIED, REMOVED and so on) are what the tests compare.
    const char* opname;
    // The word that log lines and not-found messages use for this kind, e.g. "Creating object
    // event with ID 31: ...".
    const char* word;
    // Parent DN of every record of this kind: RecordDn puts x-nuv-id=<id> beneath it, and TearDown
    // empties it.
    std::string container;
    // Builds a fresh, unloaded record of this kind over the given bundle, so one test body can run
    // for both kinds in a loop.
    std::function<std::unique_ptr<CNUVTask>(CNUVConnectionPtr)> make;
};

// Plain tasks first, then event tasks; kTask depends on this order.
const Kind kKinds[] = {
    {"CNUVTask", "task", "ou=tasks,ou=nuv-config," + kBase,
     [](CNUVConnectionPtr bundle) { return std::make_unique<CNUVTask>(std::move(bundle)); }},
    {"CNUVEvTask", "event", "ou=event-tasks,ou=nuv-config," + kBase,
     [](CNUVConnectionPtr bundle) { return std::make_unique<CNUVEvTask>(std::move(bundle)); }},
};

// Used where a case concerns one kind only; it refers to the first entry, the plain task.
const Kind& kTask = kKinds[0];

// DN of the record with this id in the kind's container; an id holding a comma, such as "12,x",
// still names a single record here, as the loading tests rely on.
std::string RecordDn(const Kind& kind, const std::string& id)
{
    return ChildDn("x-nuv-id", id, kind.container);
}

// Fixture over LabCoreTest, whose lab, core, bundles and RPC record the tests use; it adds seeding
// and cleanup of task records.
class TaskLabTest : public LabCoreTest {
protected:
    // Removes records a test left behind, including those made through the code under test, so
    // that ids such as "12" can be seeded again by the next test.
    void TearDown() override
    {
        // Skipped when the lab is not there; the deletions run before the base TearDown because
        // they need the lab.
        if (lab != nullptr)
            for (const Kind& kind : kKinds)
                for (const std::string& dn :
                     ChildDns(kind.container, "(objectClass=x-nuv-task-object)"))
                    lab->Modify("dn: " + dn + "\nchangetype: delete\n");
        LabCoreTest::TearDown();
    }

    // Adds a record as root; `extra` holds further attribute lines.
    std::string Seed(const Kind& kind, const std::string& id, const std::string& status,
                     const std::string& extra = "")
    {
        // Seeded as root, straight into the directory, bypassing the classes under test; the
        // status is stored as given, even a non-number such as "abc".
        const std::string dn = RecordDn(kind, id);
        // `extra` is appended after the status line, so each of its lines must end in a line break
        // for the LDIF to stay well formed.
        lab->Modify("dn: " + dn + "\nobjectClass: x-nuv-task-object\nx-nuv-id: " + id +
                    "\nx-nuv-task: do-something\nx-nuv-status: " + status + "\n" + extra);
        // The DN is returned for later attribute checks and for deleting the record between cases.
        return dn;
    }
};

// ---------------------------------------------------------------------------
// Loading

TEST_F(TaskLabTest, IdsMustBeginWithANumber)
{
    Seed(kTask, "12,x", "0");
    // The direct path: the record classes talk to the directory themselves, so the bundle's
    // operations can be inspected.
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.word);
        // Never loaded, so every accessor below refuses with the same check error rather than
        // returning empty values.
        const auto record = kind.make(bundle);
        const std::string invalid = "Check error NUV object isn't valid.";
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { record->id(); }), invalid);
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { record->type(); }), invalid);
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { record->status(); }), invalid);
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { record->strStatus(); }), invalid);
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { record->err(); }), invalid);
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { record->data(); }), invalid);

        // Nothing is searched for an id that is not a number.
        std::string log;
        // OperationsOf collects what the bundle sent to the directory while the lambda ran.
        const std::string operations = OperationsOf(bundle, [&] {
            // With the last argument false the bad id is logged to stderr; with true the same
            // failure is silent.
            log = StderrOf([&] { EXPECT_FALSE(record->Get("abc", 0, false)); });
            EXPECT_EQ(StderrOf([&] { EXPECT_FALSE(record->Get("abc", 0, true)); }), "");
        });
        EXPECT_EQ(log, "-- ERROR:\nInvalid task id 'abc'.\n--\n\n");
        // No search at all proves the id is checked before the directory is asked.
        EXPECT_THAT(operations, Not(HasSubstr(" SRCH ")));

        // A leading number is enough to look; the messages say "task".
        ExpectNotFound(*record, "12abc", "Object task with ID 12abc not found.");
    }
    // An id that holds a comma names one record, not a DN of its own.
    CNUVTask task(bundle);
    // The plain task finds the record seeded above; the event kind looks in its own container and
    // so does not.
    ASSERT_TRUE(task.Get("12,x", 0, false));
    EXPECT_EQ(task.id(), "12,x");
    EXPECT_EQ(task.type(), "do-something");
    CNUVEvTask event(bundle);
    EXPECT_FALSE(event.Get("12,x", 0, true));
}

TEST_F(TaskLabTest, LevelOneReadsTheHeadOnly)
{
    Seed(kTask, "12", "-1",
         "x-nuv-task-data: /home/alice\nx-nuv-err-desc: disk full\n"
         "x-nuv-timestamp: Mon, 01 Jan 2024 00:00:00 +0000\n");
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    CNUVTask task(bundle);
    // Level 1 costs a single base-scope search on the record's DN that asks only for the four head
    // attributes.
    std::string operations = OperationsOf(bundle, [&] { ASSERT_TRUE(task.Get("12", 1, false)); });
    EXPECT_EQ(Occurrences(operations, " SRCH base="), 1);
    EXPECT_THAT(operations, HasSubstr("SRCH base=\"" + RecordDn(kTask, "12") +
                                      "\" scope=0 deref=0 filter=\"(objectClass=x-nuv-task-object)\""));
    EXPECT_THAT(operations, HasSubstr(" SRCH attr=x-nuv-id x-nuv-task x-nuv-status x-nuv-err-desc\n"));
    EXPECT_EQ(task.level(), 1);
    EXPECT_EQ(task.status(), -1);
    EXPECT_EQ(task.err(), "disk full");
    // The data was not requested, so the loaded entity holds no such value yet.
    EXPECT_EQ(task.entity()->values.count("x-nuv-task-data"), 0u);

    // The first read of a body attribute fetches the whole record once (attr=*) and raises the
    // level to 2; the second data read is served from it, hence one search for three reads.
    operations = OperationsOf(bundle, [&] {
        EXPECT_EQ(task.data(), "/home/alice");
        EXPECT_EQ(task.timestamp(), "Mon, 01 Jan 2024 00:00:00 +0000");
        EXPECT_EQ(task.data(), "/home/alice");
    });
    EXPECT_EQ(Occurrences(operations, " SRCH base="), 1);
    EXPECT_THAT(operations, HasSubstr(" SRCH attr=*\n"));
    EXPECT_EQ(task.level(), 2);

    // Level 0 reads everything too.
    operations = OperationsOf(bundle, [&] { ASSERT_TRUE(task.Get("12", 0, false)); });
    EXPECT_THAT(operations, HasSubstr(" SRCH attr=*\n"));
}

TEST_F(TaskLabTest, Status)
{
    // Each case pairs a stored x-nuv-status with the number and text the record reports and what
    // is logged while loading.
    struct Case {
        const char* stored;
        int status;
        const char* text;
        const char* logged;
    };
    // 1 reads as ok, 0 as pend, any other number as err(n); a value that is not a number is logged
    // and read as 0, i.e. pend.
    const Case cases[] = {
        {"1", 1, "ok", ""},
        {"0", 0, "pend", ""},
        {"-1", -1, "err(-1)", ""},
        {"7", 7, "err(7)", ""},
        {"abc", 0, "pend",
         "-- ERROR:\nAttribute 'x-nuv-status' of task '20' has invalid value 'abc'.\n--\n\n"},
    };
    // One object serves all cases; each Get reloads it from the freshly seeded record.
    CNUVTask task(AdminBundle(kDirectFlags));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        Seed(kTask, "20", c.stored);
        std::string log = StderrOf([&] { ASSERT_TRUE(task.Get("20", 2, false)); });
        EXPECT_EQ(log, c.logged);
        EXPECT_EQ(task.status(), c.status);
        EXPECT_EQ(task.strStatus(), c.text);
        EXPECT_EQ(task.err(), "");
        EXPECT_EQ(task.data(), "");
        // Deleted so the next case can seed id "20" again.
        lab->Modify("dn: " + RecordDn(kTask, "20") + "\nchangetype: delete\n");
    }
}

// ---------------------------------------------------------------------------
// Creation

TEST_F(TaskLabTest, CreateDirectly)
{
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.word);
        const auto record = kind.make(bundle);
        // Records the triggers fired under this kind's name while it is alive.
        TriggerRecorder triggers(*core, kind.opname);
        // The clock is read before and after Create so the stored timestamp can be bounded from
        // both sides.
        const time_t before = time(nullptr);
        // The data spans two lines to show the log's cut at the first break while the directory
        // keeps both lines.
        std::string log = StderrOf([&] { record->Create(31, "make-home", "alice\nsecond line"); });
        const time_t after = time(nullptr);
        // The detail stops at its first line break.
        EXPECT_EQ(log, std::string("Creating object ") + kind.word +
                           " with ID 31: make-home:alice...\n");
        EXPECT_THAT(triggers.Suffixes(), ElementsAre("ADDED"));
        // After a direct Create the object is loaded at level 2 without a further search.
        EXPECT_TRUE(record->IsValid());
        EXPECT_EQ(record->level(), 2);
        EXPECT_EQ(record->id(), "31");
        EXPECT_EQ(record->type(), "make-home");
        EXPECT_EQ(record->status(), 0);

        const std::string dn = RecordDn(kind, "31");
        EXPECT_THAT(Values(dn, "objectClass"), ElementsAre("top", "x-nuv-task-object"));
        EXPECT_THAT(Values(dn, "x-nuv-id"), ElementsAre("31"));
        EXPECT_THAT(Values(dn, "x-nuv-task"), ElementsAre("make-home"));
        EXPECT_THAT(Values(dn, "x-nuv-status"), ElementsAre("0"));
        EXPECT_THAT(Values(dn, "x-nuv-err-desc"), IsEmpty());
        // Values with a line break come back base64-encoded.
        EXPECT_EQ(lab->Search(dn, "(objectClass=*)", "base", {"x-nuv-task-data"}),
                  "dn: " + dn + "\nx-nuv-task-data:: YWxpY2UKc2Vjb25kIGxpbmU=\n\n");
        const std::vector<std::string> stamp = Values(dn, "x-nuv-timestamp");
        ASSERT_EQ(stamp.size(), 1u);
        // Parsing and formatting back must give the stored text exactly, so the stored form is
        // TimeToStr's own format.
        const time_t stamped = StrToTime(stamp[0], true);
        EXPECT_GE(stamped, before);
        EXPECT_LE(stamped, after);
        EXPECT_EQ(TimeToStr(stamped, true), stamp[0]);
        // The timestamp is answered from what Create kept: the bundle sends nothing.
        EXPECT_EQ(OperationsOf(bundle, [&] { EXPECT_EQ(record->timestamp(), stamp[0]); }), "");

        // No data, no attribute.
        record->Create(32, "reconfigure", "");
        EXPECT_THAT(Values(RecordDn(kind, "32"), "x-nuv-task-data"), IsEmpty());
        EXPECT_THAT(Values(RecordDn(kind, "32"), "x-nuv-task"), ElementsAre("reconfigure"));
        EXPECT_EQ(record->data(), "");
        EXPECT_EQ(record->id(), "32");
    }
}

TEST_F(TaskLabTest, CreateOverTheDaemonReadsTheDaemonsRecord)
{
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.word);
        // Over the daemon, Create sends an RPC instead of writing the directory itself.
        const auto record = kind.make(AdminBundle(kDaemonFlags));
        RpcRecord& rpc = Rpc();
        rpc.requests.clear();
        // The daemon took another id, and even one with a comma.
        Seed(kind, "77,y", "0");
        // The answer names another id than the one asked for; Create must load that record, which
        // is why it was seeded first.
        rpc.answers["rpc-task-add"] = {{"id", "77,y"}};
        TriggerRecorder triggers(*core, kind.opname);
        record->Create(40, "check-document", "guide");
        ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-task-add"});
        // The arguments as the daemon receives them; event tasks are told apart only by the added
        // otype.
        nuv_rpc_request::values args = {{"data", "guide"}, {"id", "40"}, {"type", "check-document"}};
        if (kind.word == std::string("event"))
            args.emplace("otype", "NUV_EVTASK");
        EXPECT_EQ(rpc.requests[0].args, args);
        EXPECT_TRUE(record->IsValid());
        EXPECT_EQ(record->id(), "77,y");
        // Loaded from the daemon's record at level 0, not the level 2 a direct Create leaves.
        EXPECT_EQ(record->level(), 0);
        // Nothing was written under the requested id 40.
        EXPECT_THAT(Values(RecordDn(kind, "40"), "x-nuv-id"), IsEmpty());
        EXPECT_THAT(triggers.Suffixes(), ElementsAre("ADDED"));
    }
}

// ---------------------------------------------------------------------------
// Done and failed

TEST_F(TaskLabTest, MarksDoneAndFailed)
{
    for (const Kind& kind : kKinds) {
        // Every kind runs over both paths, so four rounds reuse the id "12", hence the delete at
        // the end of each round.
        for (const unsigned flags : {kDirectFlags, kDaemonFlags}) {
            SCOPED_TRACE(std::string(kind.word) + (flags == kDaemonFlags ? " (daemon)" : ""));
            const std::string dn = Seed(kind, "12", "0");
            const auto record = kind.make(AdminBundle(flags));
            // Only the head is loaded; marking needs no more.
            ASSERT_TRUE(record->Get("12", 1, false));
            TriggerRecorder triggers(*core, kind.opname);
            RpcRecord& rpc = Rpc();
            rpc.requests.clear();

            // Marking done sets status 1 and logs the change under the kind's word.
            std::string log = StderrOf([&] { record->SetOkState(); });
            EXPECT_THAT(log, HasSubstr(std::string("Modifying object ") + kind.word +
                                       " with ID 12: done...\n"));
            EXPECT_EQ(record->status(), 1);
            EXPECT_EQ(record->strStatus(), "ok");

            // The error text spans lines to show it is kept whole in the record and the request,
            // unlike log details.
            log = StderrOf([&] { record->SetErrorState("no disk\nat all"); });
            EXPECT_THAT(log, HasSubstr(std::string("Modifying object ") + kind.word +
                                       " with ID 12: error...\n"));
            EXPECT_EQ(record->status(), -1);
            EXPECT_EQ(record->err(), "no disk\nat all");
            EXPECT_THAT(triggers.Suffixes(), ElementsAre("MODIFIED", "MODIFIED"));

            // Directly, the directory holds the final status and the error, and no request was
            // sent.
            if (flags == kDirectFlags) {
                EXPECT_THAT(rpc.requests, IsEmpty());
                EXPECT_THAT(Values(dn, "x-nuv-status"), ElementsAre("-1"));
                EXPECT_EQ(lab->Search(dn, "(objectClass=*)", "base", {"x-nuv-err-desc"}),
                          "dn: " + dn + "\nx-nuv-err-desc:: bm8gZGlzawphdCBhbGw=\n\n");
            } else {
                // Over the daemon, one rpc-task-mod per mark, carrying id and status and, for a
                // failure, the error text.
                nuv_rpc_request::values done = {{"id", "12"}, {"status", "1"}};
                nuv_rpc_request::values failed = {
                    {"error", "no disk\nat all"}, {"id", "12"}, {"status", "-1"}};
                if (kind.word == std::string("event")) {
                    done.emplace("otype", "NUV_EVTASK");
                    failed.emplace("otype", "NUV_EVTASK");
                }
                ASSERT_EQ(rpc.requests.size(), 2u);
                EXPECT_EQ(rpc.requests[0].name, "rpc-task-mod");
                EXPECT_EQ(rpc.requests[0].args, done);
                EXPECT_EQ(rpc.requests[1].args, failed);
                // The directory is the daemon's business.
                EXPECT_THAT(Values(dn, "x-nuv-status"), ElementsAre("0"));
            }

            // An empty error text is refused before anything happens.
            triggers.fired.clear();
            rpc.requests.clear();
            // The refusal comes before logging, triggers or requests, so the earlier -1 status
            // stays.
            log = StderrOf([&] {
                EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { record->SetErrorState(""); }),
                          "Check error Argument is empty for 'SetErrorState'.");
            });
            EXPECT_EQ(log, "");
            EXPECT_THAT(triggers.fired, IsEmpty());
            EXPECT_THAT(rpc.requests, IsEmpty());
            EXPECT_EQ(record->status(), -1);
            // Frees id "12" for the next round.
            lab->Modify("dn: " + dn + "\nchangetype: delete\n");
        }
    }
    // A record that was never loaded cannot be marked.
    CNUVTask task(AdminBundle(kDirectFlags));
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { task.SetOkState(); }),
              "Check error NUV object isn't valid.");
}

// ---------------------------------------------------------------------------
// Removal

TEST_F(TaskLabTest, RemoveDirectlyLoadedOrByName)
{
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.word);
        const std::string loadedDn = Seed(kind, "50", "1");
        TriggerRecorder triggers(*core, kind.opname);

        const auto loaded = kind.make(bundle);
        ASSERT_TRUE(loaded->Get("50", 1, false));
        // Removal of a loaded record logs once and leaves the object invalid.
        std::string log = StderrOf([&] { loaded->Remove(false); });
        EXPECT_EQ(log, std::string("Removing object ") + kind.word + " with ID 50...\n");
        EXPECT_FALSE(loaded->IsValid());
        EXPECT_THAT(Values(loadedDn, "x-nuv-id"), IsEmpty());
        // The three triggers fire in this order around a successful removal.
        EXPECT_THAT(triggers.Suffixes(), ElementsAre("CHECK_REMOVAL", "DO_REMOVING", "REMOVED"));

        // A record that this object never loaded goes by its name alone.
        triggers.fired.clear();
        const auto named = kind.make(bundle);
        // This Get fails, as nothing is seeded yet, but the id it asked for stays with the object;
        // Remove(true) below uses it once the record exists.
        EXPECT_FALSE(named->Get("51,z", 0, true));
        const std::string namedDn = Seed(kind, "51,z", "1");
        named->Remove(true);
        EXPECT_FALSE(named->IsValid());
        EXPECT_THAT(Values(namedDn, "x-nuv-id"), IsEmpty());
        EXPECT_THAT(triggers.Suffixes(), ElementsAre("CHECK_REMOVAL", "DO_REMOVING", "REMOVED"));

        // A missing record: the directory's error, and no commit.
        triggers.fired.clear();
        // Removing again meets the directory's error; REMOVED does not fire, so nothing is
        // committed.
        EXPECT_THAT(ErrorOf([&] { named->Remove(true); }), HasSubstr("No such object"));
        EXPECT_THAT(triggers.Suffixes(), ElementsAre("CHECK_REMOVAL", "DO_REMOVING"));

        // Without a name there is nothing to remove.
        const auto empty = kind.make(bundle);
        // Without a prior Get the object has no id, and removal is refused before any trigger.
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { empty->Remove(true); }),
                  "Check error NUV object isn't valid.");
    }
}

TEST_F(TaskLabTest, RemoveOverTheDaemon)
{
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.word);
        const std::string dn = Seed(kind, "60", "1");
        const auto record = kind.make(AdminBundle(kDaemonFlags));
        ASSERT_TRUE(record->Get("60", 0, false));
        RpcRecord& rpc = Rpc();
        rpc.requests.clear();
        TriggerRecorder triggers(*core, kind.opname);

        // A refused request leaves the record loaded.
        rpc.refusals["rpc-remove-object"] = "busy";
        EXPECT_EQ(ErrorOfClass<ENUVRpcError>([&] { record->Remove(false); }), "RPC error: busy");
        EXPECT_TRUE(record->IsValid());
        EXPECT_THAT(triggers.Suffixes(), ElementsAre("CHECK_REMOVAL", "DO_REMOVING"));

        rpc.refusals.clear();
        triggers.fired.clear();
        // With the refusal cleared the same request goes through; both attempts appear in the RPC
        // record.
        record->Remove(false);
        ASSERT_EQ(rpc.Names(),
                  (std::vector<std::string>{"rpc-remove-object", "rpc-remove-object"}));
        // The daemon is told the kind by type signature rather than by container.
        const std::string signature = kind.word == std::string("task") ? "NUV_TASK" : "NUV_EVTASK";
        EXPECT_EQ(rpc.requests[1].args,
                  (nuv_rpc_request::values{{"name", "60"}, {"type", signature}}));
        EXPECT_FALSE(record->IsValid());
        // The removal went only as a request, so the directory entry remains until TearDown
        // deletes it.
        EXPECT_THAT(Values(dn, "x-nuv-id"), ElementsAre("60"));
        EXPECT_THAT(triggers.Suffixes(), ElementsAre("CHECK_REMOVAL", "DO_REMOVING", "REMOVED"));
    }
}

} // namespace
