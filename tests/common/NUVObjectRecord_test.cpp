// The object record of the portable backup. Its frame is read and written
// on streams by a small kind of the test's own (a title, a run of members
// and a description after the name) and by the dummy; the domain's and the
// documents' records go against the lab's slapd through real bundles,
// directly (0x301).
#include <list>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVLdapWrapper.h"
#include "LabCore.h"
#include "NUVDocument.h"
#include "NUVDomain.h"
#include "NUVLogProvider.h"
#include "NUVObjects.h"
#include "TriggerRecorder.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace nuvtest {

// The first member is the kind that the record header carries after 'NUVObject: '; the second
// names the object in warnings, as in "object test object 'a b'".
constexpr nuv_object_kind kKindProbe = {"NUV_TEST", "test object", ""};

// Reads and writes "Title", any number of "Member" and "Desc" after the
// name, and keeps what it read instead of writing it anywhere.
class CNUVRecordProbe : public CNUVObject {
public:
    explicit CNUVRecordProbe(CNUVConnectionPtr connection)
        : CNUVObject(kKindProbe, std::move(connection))
    {
    }

    // m_name belongs to the base object; the base part of InternalLoad fills it from the Name
    // line.
    const std::string& RecordName() const { return m_name; }
    void SetName(const std::string& name) { m_name = name; }

    // Writes the kind's fields after what the base Save has written, the header and Name; the end
    // line comes after them.
    void InternalSave(std::ostream& os, bool) override
    {
        // Counts every call, including one whose stream then fails.
        ++saves;
        SaveField(os, "Title", title);
        for (const std::string& member : members)
            SaveField(os, "Member", member);
        SaveField(os, "Desc", desc);
    }
    // The base reads the header and Name first; then Title, the run of Member lines and Desc must
    // follow in that order.
    int InternalLoad(std::istream& is, unsigned long& line, std::string& buf, bool flag) override
    {
        // The first step that doesn't report a found field ends the load as unusable; fields read
        // before it keep their values, so a case can fail with a name set.
        if (CNUVObject::InternalLoad(is, line, buf, flag) != kRecordLoaded ||
            LoadField(is, line, buf, "Title", title, false) != kFieldFound ||
            LoadFields(is, line, buf, "Member", members) != kFieldFound ||
            LoadField(is, line, buf, "Desc", desc, false) != kFieldFound)
            return kRecordUnusable;
        // Set only when every field was found, which lets the cases tell a whole record from one
        // cut short.
        loaded = true;
        return kRecordLoaded;
    }
    // These overrides do nothing; the tests use only the record's loading and saving.
    void InternalGet(std::string, nuv_info_level, bool) override {}
    void InternalNotice(aoOperation, const std::string&, const std::string&) override {}
    void Remove(bool) override {}
    bool Get(const std::string&, nuv_info_level, bool) override { return false; }

    std::string title;
    std::list<std::string> members;
    std::string desc;
    bool loaded = false; // the whole record was read
    int saves = 0;
};

} // namespace nuvtest

namespace {

const std::string kBase = DirectoryLab::kBaseDn;
const std::string kDocuments = "ou=documents,ou=nuv-config," + kBase;
// The domain entry's attributes that the tests may set; TearDown removes whichever of them hold
// values.
const char* const kDomainAttrs[] = {"o", "st", "telephoneNumber", "postalAddress", "description"};

std::string DocumentDn(const std::string& id)
{
    return ChildDn("documentIdentifier", id, kDocuments);
}

// The next line left in the stream, "" at its end.
std::string NextLine(std::istream& in)
{
    // getline at the end of the stream leaves line empty, hence the empty result.
    std::string line;
    std::getline(in, line);
    return line;
}

// A stream buffer that takes nothing.
class FullBuffer : public std::streambuf {
protected:
    // Every character written fails, so an ostream on this buffer sets badbit at its first write.
    int_type overflow(int_type) override { return traits_type::eof(); }
};

// What the handler of "DoPortableSave" saw.
struct SaveSeen {
    int fired = 0;
    std::string argument;
    nuv_portable_save_extra record{};
};
// Global because the handler is a plain function without captures; each test resets it before use.
SaveSeen seen;

bool OnSave(INUVCore*, const std::string&, const std::string& argument, CNUVCommand*, void* data)
{
    // data is the trigger's save record; it is copied whole so its fields can be checked after
    // Save returns.
    const auto* record = static_cast<nuv_portable_save_extra*>(data);
    ++seen.fired;
    seen.argument = argument;
    seen.record = *record;
    // A handler may add records of its own after the object's.
    *record->stream << "# added by the handler" << std::endl;
    return true;
}

class RecordLabTest : public LabCoreTest {
protected:
    void TearDown() override
    {
        // lab is null when the fixture has no lab, and then there is nothing to clean.
        if (lab != nullptr) {
            std::string ldif;
            for (const char* attr : kDomainAttrs)
                if (!Values(kBase, attr).empty())
                    ldif += std::string("delete: ") + attr + "\n-\n";
            if (!ldif.empty())
                lab->Modify("dn: " + kBase + "\nchangetype: modify\n" + ldif);
            // Documents and queues are reset after the domain attributes, and all of it before the
            // base TearDown.
            ResetDocuments();
            ResetQueues();
        }
        LabCoreTest::TearDown();
    }

    void Replace(const std::string& dn, const std::string& attr, const std::string& value)
    {
        // One replace change in LDIF; it sets the attribute to this single value whether or not it
        // had values.
        lab->Modify("dn: " + dn + "\nchangetype: modify\nreplace: " + attr + "\n" + attr + ": " +
                    value + "\n");
    }
};

// ---------------------------------------------------------------------------
// The frame

TEST_F(RecordLabTest, TheFrameOfARecord)
{
    struct Case {
        const char* what;
        std::string text;
        std::string error; // "" for none
        bool loaded;
        const char* name;
        std::list<std::string> members;
        unsigned long line; // lines read when the load ended
        const char* rest;   // the line after them
    };
    // Every record starts with this line; the kind after 'NUVObject: ' must match exactly,
    // trailing blanks included.
    const std::string header = "<<{ NUVObject: NUV_TEST\n";
    const std::string syntax = " Syntax error - unexpected error or end of stream.";
    const Case cases[] = {
        {"a whole record", header + "Name=p\nTitle=t\nMember=a\nMember=b\nDesc=d\n>>}\nnext\n", "",
         true, "p", {"a", "b"}, 7, "next"},
        {"blank and comment lines before and between fields",
         "# saved\n\n" + header + "\nName=p\n# a comment\nTitle=t\n\nMember=a\n#\nMember=b\n\n"
                                  "Desc=d\n# end\n>>}\nnext\n",
         "", true, "p", {"a", "b"}, 15, "next"},
        {"blanks around the name, an equals sign in it",
         header + "Name = a=b \nTitle=t\nDesc=d\n>>}\n", "", true, "a=b", {}, 5, ""},
        {"fields after the kind's are passed over",
         header + "Name=p\nTitle=t\nDesc=d\nExtra=x\nno field\n>>}\nnext\n", "", true, "p", {}, 7,
         "next"},
        {"one record per load", header + "Name=p\nTitle=t\nDesc=d\n>>}\n" + header + "Name=q\n", "",
         true, "p", {}, 5, "<<{ NUVObject: NUV_TEST"},
        {"the record ends before a mandatory field", header + "Name=p\nTitle=t\n>>}\nnext\n", "",
         false, "p", {}, 4, "next"},
        {"the record ends before its name", header + ">>}\nnext\n", "", false, "", {}, 2, "next"},
        {"a line of blanks between fields", header + "Name=p\n   \nTitle=t\nDesc=d\n>>}\n",
         "PBK:3:" + syntax, false, "p", {}, 3, "Title=t"},
        {"a line without '=' where a field stands", header + "Name=p\nTitle t\nDesc=d\n>>}\n",
         "PBK:3:" + syntax, false, "p", {}, 3, "Desc=d"},
        {"the stream ends inside the record", header + "Name=p\nTitle=t\n", "PBK:3:" + syntax,
         false, "p", {}, 3, ""},
        {"the stream ends in the fields passed over", header + "Name=p\nTitle=t\nDesc=d\nExtra=x\n",
         "PBK:5:" + syntax, true, "p", {}, 5, ""},
        {"an unexpected key", header + "Name=p\nDesc=d\n>>}\n",
         "Field 'Title' is expected, but 'Desc' is found.", false, "p", {}, 3, ">>}"},
        {"a header of another kind", "<<{ NUVObject: NUV_HOST\nName=h\n>>}\n",
         "PBK:1: Object PBK signature doesn't match object 'NUV_TEST'.", false, "", {}, 1,
         "Name=h"},
        {"a header with a trailing blank", "<<{ NUVObject: NUV_TEST \nName=h\n>>}\n",
         "PBK:1: Object PBK signature doesn't match object 'NUV_TEST'.", false, "", {}, 1,
         "Name=h"},
        {"a field before any header", "# c\nName=p\n" + header,
         "PBK:2: Object PBK signature hasn't detected yet.", false, "", {}, 2,
         "<<{ NUVObject: NUV_TEST"},
        {"an empty stream", "", "PBK:0:" + syntax, false, "", {}, 0, ""},
        {"comments only", "# c\n\n", "PBK:2:" + syntax, false, "", {}, 2, ""},
    };
    // One bundle serves all the cases; each case gets a fresh probe and stream.
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CNUVRecordProbe probe(bundle);
        std::istringstream in(c.text);
        unsigned long line = 0;
        std::string error;
        const std::string log =
            StderrOf([&] { error = ErrorOf([&] { probe.Load(in, line, false); }); });
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(probe.loaded, c.loaded);
        EXPECT_EQ(probe.RecordName(), c.name);
        EXPECT_EQ(probe.members, c.members);
        EXPECT_EQ(line, c.line);
        // The load may leave eof or fail set; clear lets NextLine read what remains.
        in.clear();
        EXPECT_EQ(NextLine(in), c.rest);
        // The log is compared only for cases that read a name without error.
        if (c.error.empty() && *c.name != '\0') {
            EXPECT_EQ(log, std::string("Loading object NUV_TEST '") + c.name + "...\n");
        }
    }

    // A stream that is no longer good reads nothing.
    CNUVRecordProbe probe(bundle);
    std::istringstream in(header + "Name=p\nTitle=t\nDesc=d\n>>}\n");
    in.setstate(std::ios::failbit);
    unsigned long line = 7;
    EXPECT_EQ(ErrorOf([&] { probe.Load(in, line, false); }), "PBK:7:" + syntax);
    EXPECT_EQ(line, 7u);
}

TEST_F(RecordLabTest, TheDummyReadsPastARecordOfAnyKind)
{
    // The dummy accepts a record of any kind, logs its name and reads up to the end line.
    CNUVDummy dummy(AdminBundle(kDirectFlags));
    std::istringstream in("<<{ NUVObject: NUV_HOST\nName=h1\nFlags=FC\n\n>>}\n# between\n"
                          "<<{ NUVObject: NUV_DOCUMENT\nName=d\nTitle=x\n>>}\n");
    unsigned long line = 0;
    std::string log = StderrOf([&] { dummy.Load(in, line, false); });
    EXPECT_EQ(log, "Loading object NUV_DUMMY 'h1...\n");
    // Header 1, Name 2, Flags 3, blank 4, end 5; the comment and the second record's four lines
    // then bring the counter to 10.
    EXPECT_EQ(line, 5u);
    log = StderrOf([&] { dummy.Load(in, line, false); });
    EXPECT_EQ(log, "Loading object NUV_DUMMY 'd...\n");
    EXPECT_EQ(line, 10u);
    const std::string syntax = "PBK:10: Syntax error - unexpected error or end of stream.";
    EXPECT_EQ(ErrorOf([&] { dummy.Load(in, line, false); }), syntax);
    EXPECT_EQ(ErrorOf([&] { dummy.Load(in, line, false); }), syntax);

    // Everything else does nothing.
    EXPECT_TRUE(dummy.Get("anything", 0, false));
    EXPECT_FALSE(dummy.IsValid());
    EXPECT_TRUE(dummy.CheckRemoval(false));
    dummy.Remove(false);
    std::ostringstream out;
    dummy.Save(out, false);
    EXPECT_EQ(out.str(), "<<{ NUVObject: NUV_DUMMY\nName=d\n>>}\n");
}

TEST_F(RecordLabTest, ARunOfOneKey)
{
    std::istringstream in("Member=a\n# c\nMember = b\nMember=c\n\nDesc=d\nMember=e\n");
    // Starting from 10: Member=a is 11, the comment 12, "Member = b" 13 with its blanks around '='
    // trimmed, Member=c 14.
    unsigned long line = 10;
    std::string buf;
    std::list<std::string> members = {"earlier"};
    EXPECT_EQ(CNUVObject::LoadFields(in, line, buf, "Member", members), kFieldFound);
    EXPECT_EQ(members, (std::list<std::string>{"earlier", "a", "b", "c"}));
    // The counter stands at the last member; the next field is read again.
    EXPECT_EQ(line, 14u);
    std::string value;
    // Reading on from 14: the blank line is 15 and Desc is 16.
    EXPECT_EQ(CNUVObject::LoadField(in, line, buf, "Desc", value, false), kFieldFound);
    EXPECT_EQ(value, "d");
    EXPECT_EQ(line, 16u);

    // No member at all before another key: the list stays as it was.
    std::istringstream other("Desc=x\n");
    line = 0;
    // The run finds no Member, so the counter stays 0 and Desc is left for LoadField.
    EXPECT_EQ(CNUVObject::LoadFields(other, line, buf, "Member", members), kFieldFound);
    EXPECT_EQ(members.size(), 4u);
    EXPECT_EQ(line, 0u);
    EXPECT_EQ(CNUVObject::LoadField(other, line, buf, "Desc", value, false), kFieldFound);
    EXPECT_EQ(value, "x");

    // The end line and the end of the stream end the run.
    std::istringstream ended("Member=f\n>>}\n");
    // The end line stops the run and stays in buf for the caller to see.
    EXPECT_EQ(CNUVObject::LoadFields(ended, line, buf, "Member", members), kFieldRecordEnd);
    EXPECT_EQ(buf, ">>}");
    // Back on the first stream, Member=e is appended, and then the end of the stream ends the run.
    EXPECT_EQ(CNUVObject::LoadFields(in, line, buf, "Member", members), kFieldBroken);
    EXPECT_EQ(members.back(), "e");
}

TEST_F(RecordLabTest, DebugLogsEveryLineRead)
{
    CNUVRecordProbe probe(AdminBundle(kDirectFlags));
    std::istringstream in("# c\n<<{ NUVObject: NUV_TEST\nName=p\n\nTitle=t\nDesc=d\n>>}\n");
    unsigned long line = 0;
    // Debug level prefixes each line read with its counter in eight digits; the level is reset
    // right after, so later tests log as before.
    CNUVLogProvider::GetLogProvider()->level = llDebug;
    const std::string log = StderrOf([&] { probe.Load(in, line, false); });
    ResetLogProvider();
    // The field after a run of members is read, and logged, twice.
    EXPECT_EQ(log, "00000001: # c\n00000002: <<{ NUVObject: NUV_TEST\n00000003: Name=p\n"
                   "Loading object NUV_TEST 'p...\n00000004: \n00000005: Title=t\n"
                   "00000006: Desc=d\n00000006: Desc=d\n00000007: >>}\n");
}

TEST_F(RecordLabTest, SavingARecord)
{
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    core->RegisterTrigger("DoPortableSave", "test", OnSave);
    // The handler is unregistered when the test leaves this scope, even if an expectation fails
    // first.
    const AtScopeExit unregister(
        [&] { core->UnregisterTrigger("DoPortableSave", "test", OnSave); });
    seen = SaveSeen();

    CNUVRecordProbe probe(bundle);
    probe.SetName("p");
    probe.title = " t = 1 # no comment";
    // The empty member is still written as a line of its own.
    probe.members = {"m1", "", "m3"};
    probe.desc = "d";
    std::ostringstream out;
    EXPECT_EQ(StderrOf([&] { probe.Save(out, true); }), "");
    // Values are written as they are.
    EXPECT_EQ(out.str(), "<<{ NUVObject: NUV_TEST\nName=p\nTitle= t = 1 # no comment\nMember=m1\n"
                         "Member=\nMember=m3\nDesc=d\n>>}\n# added by the handler\n");
    EXPECT_EQ(seen.fired, 1);
    // The trigger's argument is the object's name; its record carries the bundle, the kind, the
    // stream and the verbose flag passed to Save.
    EXPECT_EQ(seen.argument, "p");
    EXPECT_EQ(seen.record.connection, bundle);
    EXPECT_EQ(seen.record.kind, "NUV_TEST");
    EXPECT_EQ(seen.record.stream, &out);
    EXPECT_TRUE(seen.record.verbose);
    EXPECT_EQ(seen.record.reserved, 0u);
    seen = SaveSeen();

    // A stream that fails: the error after the record, and no trigger.
    FullBuffer full;
    std::ostream broken(&full);
    EXPECT_EQ(ErrorOf([&] { probe.Save(broken, false); }), "Failed to save NUV object to stream");
    // The second call of InternalSave: the fields were all written before the failure was
    // reported.
    EXPECT_EQ(probe.saves, 2);
    EXPECT_EQ(seen.fired, 0);
}

// A line break in a value would end the field and begin lines that a
// restore reads as records of their own.
TEST_F(RecordLabTest, LineBreaksAreSavedAsBlanks)
{
    CNUVRecordProbe probe(AdminBundle(kDirectFlags));
    probe.SetName("a\nb");
    probe.title = "t";
    probe.members = {"m\r1"};
    // Each \r and \n becomes one blank, so "x\r\n" is saved as "x" and two blanks.
    probe.desc = "x\r\n>>}\n<<{ NUVObject: NUV_TEST\nName=q";
    std::ostringstream out;
    const std::string log = StderrOf([&] { probe.Save(out, false); });
    EXPECT_EQ(out.str(), "<<{ NUVObject: NUV_TEST\nName=a b\nTitle=t\nMember=m 1\n"
                         "Desc=x  >>} <<{ NUVObject: NUV_TEST Name=q\n>>}\n");
    // Title has no break, so three warnings come out, in the order the fields are written.
    const char* const keys[] = {"Name", "Member", "Desc"};
    std::string expected;
    for (const char* key : keys)
        expected += std::string("-- WARNING:\nField '") + key +
                    "' of object test object 'a b' holds a line break: it is saved with blanks.\n"
                    "--\n\n";
    EXPECT_EQ(log, expected);

    CNUVRecordProbe back(AdminBundle(kDirectFlags));
    std::istringstream in(out.str());
    unsigned long line = 0;
    StderrOf([&] { back.Load(in, line, false); });
    EXPECT_TRUE(back.loaded);
    EXPECT_EQ(back.RecordName(), "a b");
    EXPECT_EQ(back.desc, "x  >>} <<{ NUVObject: NUV_TEST Name=q");
    EXPECT_EQ(line, 6u);
    EXPECT_EQ(NextLine(in), "");
}

// ---------------------------------------------------------------------------
// The domain's record

TEST_F(RecordLabTest, DomainRecords)
{
    struct Case {
        const char* version;
        std::string error;
        bool applied;
    };
    // 1.8 is refused, a 1.6 record is read but not applied, and only 1.7 changes the entry.
    const Case cases[] = {
        {"1.8", "Unsupported domain version '1.8'.", false},
        {"1.6", "", false},
        {"1.7", "", true},
    };
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // Known values before each case, so a case that doesn't apply its record can be seen
        // leaving them.
        Replace(kBase, "o", "Old Org");
        Replace(kBase, "description", "old");
        CNUVDomain domain(bundle);
        ASSERT_TRUE(domain.Get("", 0, false));
        TriggerRecorder triggers(*core, "CNUVDomain");
        std::istringstream in(std::string("<<{ NUVObject: NUV_DOMAIN\nName=.other.test\nVersion=") +
                              c.version +
                              "\nOrganization=New Org\nState=North\nTelephon=+1 555\n"
                              "Address=1 Main St\nDesc=\n>>}\nnext\n");
        unsigned long line = 0;
        std::string log;
        std::string error;
        const std::string operations = OperationsOf(bundle, [&] {
            log = StderrOf([&] { error = ErrorOf([&] { domain.Load(in, line, false); }); });
        });
        EXPECT_EQ(error, c.error);
        // The record's Name differs, but the domain keeps its own name.
        EXPECT_EQ(domain.name(), DirectoryLab::kDomain);
        if (c.applied) {
            EXPECT_EQ(Occurrences(operations, " MOD dn="), 1);
            EXPECT_EQ(log, "Modifying object domain '.lab.test'...\n"
                           "Object info for domain '.lab.test' is loaded.\n");
            EXPECT_THAT(triggers.Suffixes(), ElementsAre("MODIFIED"));
            EXPECT_EQ(Value(kBase, "o"), "New Org");
            EXPECT_EQ(Value(kBase, "st"), "North");
            EXPECT_EQ(Value(kBase, "telephoneNumber"), "+1 555");
            EXPECT_EQ(Value(kBase, "postalAddress"), "1 Main St");
            // Desc= in the record gives an empty description.
            EXPECT_EQ(Value(kBase, "description"), "");
        } else {
            EXPECT_THAT(operations, Not(HasSubstr(" MOD ")));
            EXPECT_THAT(triggers.fired, IsEmpty());
            EXPECT_EQ(Value(kBase, "o"), "Old Org");
            EXPECT_EQ(Value(kBase, "description"), "old");
            EXPECT_EQ(Value(kBase, "st"), "");
        }
        if (c.error.empty()) {
            // The older record's organisation lines are read past.
            EXPECT_EQ(line, 9u);
            EXPECT_EQ(NextLine(in), "next");
        }
        if (std::string(c.version) == "1.6") {
            EXPECT_EQ(log, "Object info for domain '.lab.test' is loaded.\n");
        }
    }
}

TEST_F(RecordLabTest, TheDomainRecordGoesBackAsItWasSaved)
{
    Replace(kBase, "o", "Lab Org");
    Replace(kBase, "description", "the lab");
    CNUVDomain domain(AdminBundle(kDirectFlags));
    ASSERT_TRUE(domain.Get("", 0, false));
    std::ostringstream out;
    // The whole-domain file comes with the domain's own Save.
    EXPECT_EQ(StderrOf([&] { domain.CNUVObject::Save(out, true); }),
              "Storing domain '.lab.test'...\n");
    const std::string saved = out.str();
    EXPECT_EQ(saved, "<<{ NUVObject: NUV_DOMAIN\nName=.lab.test\nVersion=1.7\n"
                     "Organization=Lab Org\nState=\nTelephon=\nAddress=\nDesc=the lab\n>>}\n");

    // The Load below must put back the values saved before this change, state included.
    domain.Update(kDomainOrg | kDomainState | kDomainDesc, "Changed", "South", "", "", "");
    std::istringstream in(saved);
    unsigned long line = 0;
    StderrOf([&] { domain.Load(in, line, false); });
    EXPECT_EQ(Value(kBase, "o"), "Lab Org");
    EXPECT_EQ(Value(kBase, "st"), "");
    EXPECT_EQ(Value(kBase, "description"), "the lab");
    std::ostringstream again;
    domain.CNUVObject::Save(again, false);
    // Saving after the restore gives the text that was read, line for line.
    EXPECT_EQ(again.str(), saved);
}

// ---------------------------------------------------------------------------
// Documents' records

TEST_F(RecordLabTest, DocumentRecords)
{
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    CNUVDocument document(bundle);
    StderrOf([&] { document.Create("guide", "The guide", "/srv/guide.pdf", "3", "read me"); });
    std::ostringstream out;
    EXPECT_EQ(StderrOf([&] { document.Save(out, true); }), "Storing document 'guide'...\n");
    const std::string saved = out.str();
    EXPECT_EQ(saved, "<<{ NUVObject: NUV_DOCUMENT\nName=guide\nTitle=The guide\n"
                     "Location=/srv/guide.pdf\nVersion=3\nDesc=read me\n>>}\n");

    // An existing document is changed back.
    StderrOf([&] {
        // Title, description and version are changed, so the reload below has something to put
        // back.
        document.Update(kDocumentTitle | kDocumentDesc | kDocumentVersion, "", "", "4", "other");
    });
    // A second object reads the record and modifies the existing entry rather than creating one.
    CNUVDocument reader(bundle);
    std::istringstream in(saved);
    unsigned long line = 0;
    std::string log = StderrOf([&] { reader.Load(in, line, false); });
    EXPECT_EQ(log, "Loading object NUV_DOCUMENT 'guide...\nModifying object document 'guide'...\n"
                   "Object document 'guide' is loaded.\n");
    // Header, Name, Title, Location, Version, Desc and the end line.
    EXPECT_EQ(line, 7u);
    const std::string dn = DocumentDn("guide");
    EXPECT_EQ(Value(dn, "documentTitle"), "The guide");
    EXPECT_EQ(Value(dn, "documentVersion"), "3");
    EXPECT_EQ(Value(dn, "description"), "read me");
    std::ostringstream again;
    reader.Save(again, false);
    EXPECT_EQ(again.str(), saved);

    // A missing one is created.
    lab->Modify("dn: " + dn + "\nchangetype: delete\n");
    CNUVDocument fresh(bundle);
    std::istringstream in2(saved);
    line = 0;
    log = StderrOf([&] { fresh.Load(in2, line, false); });
    EXPECT_THAT(log, HasSubstr("Creating object document 'guide'...\n"));
    EXPECT_EQ(Value(dn, "documentTitle"), "The guide");
    EXPECT_EQ(Value(dn, "documentLocation"), "/srv/guide.pdf");
    EXPECT_EQ(Value(dn, "documentVersion"), "3");
    EXPECT_EQ(Value(dn, "description"), "read me");
    EXPECT_TRUE(fresh.IsValid());

    // A record that its document's checks refuse changes nothing.
    CNUVDocument refused(bundle);
    // The name's check refuses it before anything is written, so no entry starting with "bad"
    // appears.
    std::istringstream bad("<<{ NUVObject: NUV_DOCUMENT\nName=bad/name\nTitle=\nLocation=/srv/x\n"
                           "Version=\nDesc=\n>>}\n");
    line = 0;
    std::string error;
    StderrOf([&] { error = ErrorOf([&] { refused.Load(bad, line, false); }); });
    EXPECT_THAT(error, HasSubstr("Incorrect name of object document 'bad/name'."));
    EXPECT_EQ(ChildDns(kDocuments, "(documentIdentifier=bad*)").size(), 0u);
}

// The fault the writer mends: a description with line breaks would have
// been written as lines of a record of the attacker's choosing.
TEST_F(RecordLabTest, ADescriptionCannotAddRecords)
{
    // The value holds seven line breaks and the lines of a whole second record.
    const std::string injected = "\n>>}\n<<{ NUVObject: NUV_DOCUMENT\nName=evil\nTitle=\n"
                                 "Location=/srv/evil\nVersion=\nDesc=\n>>}";
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    CNUVDocument document(bundle);
    StderrOf([&] { document.Create("guide", "", "/srv/guide.pdf", "", injected); });
    EXPECT_EQ(document.desc(), injected);
    std::ostringstream out;
    const std::string log = StderrOf([&] { document.Save(out, false); });
    EXPECT_EQ(log, "-- WARNING:\nField 'Desc' of object document 'guide' holds a line break: it is "
                   "saved with blanks.\n--\n\n");
    const std::string saved = out.str();
    // Seven lines, one each for header, Name, Title, Location, Version, Desc and the end, so the
    // description added none.
    EXPECT_EQ(Occurrences(saved, "\n"), 7);
    EXPECT_EQ(Occurrences(saved, "\n<<{"), 0);

    lab->Modify("dn: " + DocumentDn("guide") + "\nchangetype: delete\n");
    std::istringstream in(saved);
    unsigned long line = 0;
    int records = 0;
    // Records are read until the stream has nothing left; a second record would raise the count.
    while (in.peek() != std::char_traits<char>::eof()) {
        CNUVDocument reader(bundle);
        StderrOf([&] { reader.Load(in, line, false); });
        ++records;
    }
    EXPECT_EQ(records, 1);
    // The filter leaves out identifiers under NUV/, so only documents the test created are listed.
    EXPECT_THAT(ChildDns(kDocuments, "(&(objectClass=document)(!(documentIdentifier=NUV/*)))"),
                ElementsAre(DocumentDn("guide")));
    EXPECT_EQ(Value(DocumentDn("guide"), "description"),
              ">>} <<{ NUVObject: NUV_DOCUMENT Name=evil Title= Location=/srv/evil Version= "
              "Desc= >>}");
}

} // namespace
