// Managed files: the line model, managed blocks, templates, the change
// header, saves with their reserve copies, and saves that are killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ManagedFileTexts.h"
#include "NUVConfigFile.h"
#include "NUVCoreUtils.h"
#include "NUVLogProvider.h"
#include "Sandbox.h"
#include "TestUtils.h"
#include "VtableSlots.h"

using namespace NUV;
using nuvtest::ErrorOf;
using nuvtest::Exists;
using nuvtest::kPartialHeader;
using nuvtest::ModeOf;
using nuvtest::ReadFile;
using nuvtest::StderrOf;
using nuvtest::WriteFile;
using testing::HasSubstr;
using testing::Not;

namespace {

typedef std::map<std::string, std::string> Vars;

const std::string kBegin = "# ---NUV_BEGIN---\n";
const std::string kEnd = "# ----NUV_END----\n";

std::string Block(const std::string& line) { return kBegin + line + "\n" + kEnd; }

class ConfigFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        NUV_REQUIRE_SANDBOX();
        nuvtest::ResetLogProvider();
        // Notices of every open and rename would drown the failures.
        CNUVLogProvider::GetLogProvider()->level = llWarning;
        m_core = AllocateCore();
    }
    void TearDown() override { FreeCore(m_core); }

    // A file holding the text, opened.
    std::unique_ptr<CNUVConfigFile> Opened(const std::string& text, bool raw = false,
                                           const std::string& name = "file.conf")
    {
        WriteFile(m_dir / name, text);
        auto file = std::make_unique<CNUVConfigFile>(*m_core);
        EXPECT_TRUE(file->Open(m_dir / name, "", raw));
        return file;
    }

    // The content as it stands, written without header or reserve.
    std::string TextOf(CNUVConfigFile& file)
    {
        file.InternalSaveAs(m_dir / "seen", true);
        return ReadFile(m_dir / "seen");
    }

    INUVCore* m_core = nullptr;
    nuvtest::TempDir m_dir;
};

// ---------------------------------------------------------------------------
// Editing, by one table over the line model and the markers

struct EditCase {
    const char* name;
    std::string input;
    bool raw;
    std::function<void(CNUVConfigFile&)> edit;
    std::string expected;
    std::vector<std::string> warnings;
};

void SetKey(CNUVConfigFile& f) { f.SetParamValue("KEY", "new"); }

std::function<void(CNUVConfigFile&)> Fill(Vars variables)
{
    return [variables](CNUVConfigFile& f) mutable { f.ApplyTemplates(variables); };
}

// `count` parameter lines, each after an ordinary line, the last one
// without its newline, and what SetKey makes of them: a few are edited in
// the text itself, many rebuilt into a new one; both give the same text.
EditCase ManyMatches(const char* name, int count)
{
    EditCase c{name, "", false, SetKey, "", {}};
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        const bool last = i + 1 == count;
        c.input += "line " + n + "\nKEY=" + n + (last ? "" : "\n");
        c.expected += "line " + n + "\n# --PRE-NUV-- KEY=" + n + "\n" + kBegin + "KEY=new\n" +
                      "# ----NUV_END----" + (last ? "" : "\n");
    }
    return c;
}

const std::vector<EditCase>& EditCases()
{
    static const std::vector<EditCase> cases = {
        ManyMatches("one matching line", 1),
        ManyMatches("eight matching lines", 8),
        ManyMatches("nine matching lines", 9),
        ManyMatches("thirty matching lines", 30),
        // A missing final newline stays missing.
        {"open keeps the bytes", "A\r\n\n\tB", true, [](CNUVConfigFile&) {}, "A\r\n\n\tB", {}},
        {"match on an unterminated last line", "A\nKEY=old", false, SetKey,
         "A\n# --PRE-NUV-- KEY=old\n" + kBegin + "KEY=new\n# ----NUV_END----", {}},
        {"raw match on an unterminated last line", "A\nKEY=old", true, SetKey, "A\nKEY=new", {}},
        {"no match ends the last line", "A", false, SetKey, "A\n" + Block("KEY=new"), {}},
        {"no match after a final newline", "A\n", false, SetKey, "A\n\n" + Block("KEY=new"), {}},
        {"set line on an empty file", "", false,
         [](CNUVConfigFile& f) { f.SetLine("^x", "x=1"); }, "\n" + Block("x=1"), {}},
        {"templates keep an unterminated line", "a=${a}", false,
         Fill({{"${a}", "1"}}),
         "a=1", {}},
        {"restore keeps an unterminated line",
         "# --PRE-NUV-- KEY=old\n" + Block("KEY=new") + "B", false,
         [](CNUVConfigFile& f) { f.RestoreParamValue("KEY"); }, "KEY=old\nB", {}},
        {"removing markers ends with a newline", "A\nB", false,
         [](CNUVConfigFile& f) { f.RemoveNUVMarkers(); }, "A\nB\n", {}},

        // Parameters.
        {"commented out and active", "#KEY = 1\nA\nKEY=2\n", false, SetKey,
         "# --PRE-NUV-- #KEY = 1\n" + Block("KEY=new") + "A\n# --PRE-NUV-- KEY=2\n" +
             Block("KEY=new"),
         {}},
        {"second set replaces inside the block", "KEY=old\n", false,
         [](CNUVConfigFile& f) {
             f.SetParamValue("KEY", "one");
             f.SetParamValue("KEY", "two");
         },
         "# --PRE-NUV-- KEY=old\n" + Block("KEY=two"), {}},
        {"raw: appended, then replaced in place", "A\n", true,
         [](CNUVConfigFile& f) {
             f.SetParamValue("KEY", "one");
             f.SetParamValue("KEY", "two");
         },
         "A\n\nKEY=two\n", {}},
        {"a name's dot matches any character", "axb=0\nab=1\n", false,
         [](CNUVConfigFile& f) { f.SetParamValue("a.b", "2"); },
         "# --PRE-NUV-- axb=0\n" + Block("a.b=2") + "ab=1\n", {}},
        {"every matching line", "x=1\nx=2\n", true,
         [](CNUVConfigFile& f) { f.SetLine("^x=", "x=3"); }, "x=3\nx=3\n", {}},

        // Markers.
        {"a marker after a blank is an ordinary line",
         " # ---NUV_BEGIN---\nKEY=old\n # ----NUV_END----\n", false, SetKey,
         " # ---NUV_BEGIN---\n# --PRE-NUV-- KEY=old\n" + Block("KEY=new") + " # ----NUV_END----\n",
         {}},
        {"a marker followed by text is a marker", "# ---NUV_BEGIN--- x\nKEY=old\n# ----NUV_END---- y\n",
         false, SetKey, "# ---NUV_BEGIN--- x\nKEY=new\n# ----NUV_END---- y\n", {}},
        {"markers out of place are reported",
         kBegin + kBegin + "KEY=old\n" + kEnd + kEnd, false, SetKey,
         kBegin + kBegin + "KEY=new\n" + kEnd + kEnd,
         {"Unexpected token '# ---NUV_BEGIN---' in line 2.",
          "Unexpected token '# ----NUV_END----' in line 5."}},
        {"restore one of two parameters",
         "# --PRE-NUV-- A=1\n" + Block("A=2") + "# --PRE-NUV-- B=1\n" + Block("B=2"), false,
         [](CNUVConfigFile& f) { f.RestoreParamValue("A"); }, "A=1\n# --PRE-NUV-- B=1\n", {}},
        {"restore keeps a stray end marker", "# --PRE-NUV-- x=1\n" + kEnd, false,
         [](CNUVConfigFile& f) { f.RestoreLine("^x"); }, "x=1\n" + kEnd,
         {"Unexpected token '# ----NUV_END----' in line 2."}},
        {"header on line 1 leaves an empty line",
         "# --NUV_CONFIG_COMMENT--\nbody\n# --NUV_COMMENT_END--\n# --PRE-NUV-- K=1\n" +
             Block("K=2") + "B\n",
         false, [](CNUVConfigFile& f) { f.RemoveNUVMarkers(); }, "\n# --PRE-NUV-- K=1\nB\n", {}},
        {"nested region begin", ">>\na\n<<\nx\n<< again\ny\n>>\nb", false,
         [](CNUVConfigFile& f) { f.RemoveMarkers("<<", ">>"); }, ">>\na\nb\n",
         {"Unexpected token '<<' in line 5."}},

        // Templates.
        {"found and missing on one line", "a=${x} b=${y}\n", false,
         Fill({{"${x}", "1"}}),
         "a=1 b=!{y}\n", {"Template parameter '${y}' not found."}},
        {"comment lines keep placeholders", "#${x}\n #${x}\n\n", false,
         Fill({{"${x}", "1"}}),
         "#${x}\n #1\n\n", {}},
        {"an unclosed placeholder stays", "a=${x} ${x\n", false,
         Fill({{"${x}", "1"}}),
         "a=1 ${x\n", {}},
        {"values are expanded in their turn", "v=${a} ${b}\n", false,
         Fill({{"${a}", "<${b}${b}>"}, {"${b}", "1"}}),
         "v=<11> 1\n", {}},
        {"a value holding its own placeholder", "v=${a}\n", false,
         Fill({{"${a}", "x${a}"}}),
         "v=x${a}\n", {"Template parameter '${a}' is not expanded"}},
        {"a value that grows", "v=${a}\n", false,
         Fill({{"${a}", "${a}${a}"}}),
         "v=${a}${a}\n",
         {"Template parameter '${a}' is not expanded", "Template parameter '${a}' is not expanded"}},
        {"two values that name each other", "v=${a}\n", false,
         Fill({{"${a}", "[${b}]"}, {"${b}", "(${a})"}}),
         "v=[(${a})]\n", {"Template parameter '${a}' is not expanded"}},
    };
    return cases;
}

TEST_F(ConfigFileTest, EditsFollowTheLineModelAndTheMarkers)
{
    for (const EditCase& c : EditCases()) {
        SCOPED_TRACE(c.name);
        auto file = Opened(c.input, c.raw);
        const std::string log = StderrOf([&] { c.edit(*file); });
        EXPECT_EQ(TextOf(*file), c.expected);
        EXPECT_EQ(nuvtest::Occurrences(log, "-- WARNING:\n"), static_cast<int>(c.warnings.size())) << log;
        for (const std::string& warning : c.warnings)
            EXPECT_THAT(log, HasSubstr(warning));
    }
}

TEST_F(ConfigFileTest, LookupsFindActiveLinesOnly)
{
    auto file = Opened("# --PRE-NUV-- KEY=replaced\n#KEY=commented\n  KEY =  spaced value \t\n"
                       "KEY=second\nOTHER=1");
    EXPECT_EQ(file->GetParamValue("KEY"), "spaced value");
    EXPECT_EQ(file->GetLine("^OTHER"), "OTHER=1");
    EXPECT_EQ(file->GetLine("^MISSING"), "");

    auto commented = Opened("#KEY=1\n# --PRE-NUV-- KEY=2\n");
    EXPECT_EQ(commented->GetParamValue("KEY"), "");
    commented->SetParamValue("KEY", "3");
    EXPECT_EQ(commented->GetParamValue("KEY"), "3");
}

TEST_F(ConfigFileTest, ExpansionEndsOnAGrowingChain)
{
    // Each value doubles the next: 2^12 expansions if nothing stopped them.
    Vars chain;
    for (int i = 0; i < 12; ++i)
        chain["${k" + std::to_string(i) + "}"] =
            "${k" + std::to_string(i + 1) + "}${k" + std::to_string(i + 1) + "}";
    chain["${k12}"] = "x";
    auto file = Opened("v=${k0}\n");
    const std::string log = StderrOf([&] { file->ApplyTemplates(chain); });
    const std::string text = TextOf(*file);
    EXPECT_THAT(log, HasSubstr("too many expansions in one line"));
    EXPECT_LT(text.size(), 8192u);
    EXPECT_THAT(text, HasSubstr("${k"));
}

// ---------------------------------------------------------------------------
// Saves

TEST_F(ConfigFileTest, SaveGivesTheManagedForm)
{
    // The documented example: three lines, one parameter set.
    auto file = Opened("A\nKEY=old\nB\n");
    file->SetParamValue("KEY", "new");
    file->Save(false);
    EXPECT_EQ(ReadFile(m_dir / "file.conf"),
              kPartialHeader + "A\n# --PRE-NUV-- KEY=old\n" + Block("KEY=new") + "B\n");

    // A second save adds no second header.
    file->SetParamValue("KEY", "newer");
    file->Save(false);
    EXPECT_EQ(nuvtest::Occurrences(ReadFile(m_dir / "file.conf"), "# --NUV_CONFIG_COMMENT--"), 1);

    // Empty lines before the text go; the header comes first.
    auto empty = Opened("", false, "empty.conf");
    empty->SetLine("^x", "x=1");
    empty->Save(false);
    EXPECT_EQ(ReadFile(m_dir / "empty.conf"), kPartialHeader + Block("x=1"));

    // A first line holding the header's marker after other text is a header.
    auto marked = Opened("\nx # --NUV_CONFIG_COMMENT--\nA\n", false, "marked.conf");
    marked->Save(true);
    EXPECT_EQ(ReadFile(m_dir / "marked.conf"), "x # --NUV_CONFIG_COMMENT--\nA\n");

    // Raw: the text as it stands, no header.
    auto raw = Opened("K=1", true, "raw.conf");
    raw->SetParamValue("K", "2");
    raw->Save(true);
    EXPECT_EQ(ReadFile(m_dir / "raw.conf"), "K=2");
}

TEST_F(ConfigFileTest, SaveKeepsPermissionBitsButNotTheOwner)
{
    const mode_t saved = umask(077);
    for (unsigned mode : {0600u, 0640u, 0664u}) {
        SCOPED_TRACE(mode);
        const std::string path = m_dir / "bits.conf";
        WriteFile(path, "K=1\n");
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        CNUVConfigFile file(*m_core);
        ASSERT_TRUE(file.Open(path, "", false));
        file.SetParamValue("K", "2");
        file.Save(true);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(st.st_uid, getuid());
    }
    umask(saved);
}

TEST_F(ConfigFileTest, FirstVersionIsReservedOnce)
{
    const std::string path = m_dir / "krb5.conf";
    const std::string reserve = path + ".before_nuv";
    const std::string marker = path + ".no_file_before_nuv";
    auto file = Opened("K=first\n", false, "krb5.conf");

    file->SetParamValue("K", "second");
    file->Save(true);
    EXPECT_FALSE(Exists(reserve));
    EXPECT_FALSE(Exists(marker));

    WriteFile(path, "K=first\n");
    file->Save(false);
    EXPECT_EQ(ReadFile(reserve), "K=first\n");
    file->SetParamValue("K", "third");
    file->Save(false);
    EXPECT_EQ(ReadFile(reserve), "K=first\n");
    EXPECT_THAT(ReadFile(path), HasSubstr("K=third"));
    EXPECT_FALSE(Exists(marker));

    // A link at the reserve's name that leads nowhere is neither replaced
    // nor written through.
    ASSERT_EQ(unlink(reserve.c_str()), 0);
    ASSERT_EQ(symlink((m_dir / "elsewhere").c_str(), reserve.c_str()), 0);
    const std::string log = StderrOf([&] { file->Save(false); });
    EXPECT_THAT(log, HasSubstr("Reserve '" + reserve + "' exists already"));
    EXPECT_FALSE(Exists(m_dir / "elsewhere"));
}

TEST_F(ConfigFileTest, MissingTargetGetsItsMarkerOnEverySave)
{
    const std::string target = m_dir / "idmapd.conf";
    const std::string marker = target + ".no_file_before_nuv";
    m_core->SetSettingsValue("NUV_CFG_DIR", m_dir.path());
    WriteFile(m_dir / "idmapd.tmpl", "Domain = ${domain}\n");
    CNUVConfigFile file(*m_core);
    ASSERT_TRUE(file.OpenTemplate("idmapd.tmpl", target, "client", false));

    file.Save(true);
    EXPECT_FALSE(Exists(marker));
    for (int save = 0; save < 2; ++save) {
        ASSERT_EQ(unlink(target.c_str()), 0);
        unlink(marker.c_str());
        file.Save(false);
        EXPECT_TRUE(Exists(marker)) << save;
        EXPECT_FALSE(Exists(target + ".before_nuv"));
    }
}

TEST_F(ConfigFileTest, GeneratedFileNamesItsTemplate)
{
    const std::string templates = m_dir / "templates";
    ASSERT_EQ(mkdir(templates.c_str(), 0755), 0);
    m_core->SetSettingsValue("NUV_CFG_DIR", templates);
    const std::string installed = templates + "/krb5.conf";
    WriteFile(installed, "# --NUV_TEMPLATE_COMMENT--\n"
                         "# Placeholders are filled from the settings.\n"
                         "# --NUV_COMMENT_END--\n"
                         "[libdefaults]\n"
                         "default_realm = ${realm}\n");
    ASSERT_EQ(chmod(installed.c_str(), 0640), 0);

    const struct {
        const char* mode;
        const char* tool;
    } cases[] = {{"server", "nuv-init"}, {"client", "nuv-client"}, {"", "nuv-client"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string target = m_dir / "krb5.conf";
        WriteFile(target, "old\n");
        ASSERT_EQ(chmod(target.c_str(), 0644), 0);
        CNUVConfigFile file(*m_core);
        CNUVLogProvider::GetLogProvider()->level = llNotice;
        const std::string log = StderrOf(
            [&] { ASSERT_TRUE(file.OpenTemplate("krb5.conf", target, c.mode, false)); });
        CNUVLogProvider::GetLogProvider()->level = llWarning;
        EXPECT_EQ(log, "Process config file template '" + installed + "' to '" + target + "'...\n");
        Vars values = {{"${realm}", "EXAMPLE.ORG"}};
        file.ApplyTemplates(values);
        file.Save(true);
        EXPECT_EQ(ReadFile(target),
                  "# --NUV_CONFIG_COMMENT--\n"
                  "# This file is generated automatically by nuv(7).\n"
                  "# DO NOT EDIT THIS FILE, because it will be overwritten by nuv(7) and\n"
                  "# your changes will be lost.\n"
                  "# Edit '" + installed + "'\n"
                  "# and invoke the command:\n"
                  "#\n"
                  "# $ " + std::string(c.tool) + " commit-config\n"
                  "#\n"
                  "# --NUV_COMMENT_END--\n"
                  "[libdefaults]\n"
                  "default_realm = EXAMPLE.ORG\n");
        EXPECT_EQ(ModeOf(target), 0640u);
        EXPECT_EQ(ReadFile(installed).substr(0, 26), "# --NUV_TEMPLATE_COMMENT--");
    }
}

// ---------------------------------------------------------------------------
// Errors

TEST_F(ConfigFileTest, EmptyArgumentsNameTheirOperation)
{
    auto file = Opened("K=1\n");
    const struct {
        const char* operation;
        std::function<void()> call;
    } cases[] = {
        {"InternalOpen", [&] { file->Open("", "", false); }},
        {"OpenTemplate", [&] { file->OpenTemplate("krb5.conf", "", "", false); }},
        {"InsertHeader", [&] { file->InsertHeader(""); }},
        {"SetParamValue", [&] { file->SetParamValue("", "v"); }},
        {"GetParamValue", [&] { file->GetParamValue(""); }},
        {"RestoreParamValue", [&] { file->RestoreParamValue(""); }},
        {"SetLine", [&] { file->SetLine("", "x"); }},
        {"GetLine", [&] { file->GetLine(""); }},
        {"RestoreLine", [&] { file->RestoreLine(""); }},
        {"RemoveMarkers", [&] { file->RemoveMarkers("", ">>"); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf(c.call),
                  std::string("Check error Argument is empty for '") + c.operation + "'.");
    EXPECT_EQ(TextOf(*file), "K=1\n");
}

TEST_F(ConfigFileTest, ObjectWithoutContentRefusesEveryEdit)
{
    const std::string missing = m_dir / "missing.conf";
    CNUVConfigFile file(*m_core);
    std::string log = StderrOf([&] { EXPECT_FALSE(file.Open(missing, "", false)); });
    EXPECT_THAT(log, HasSubstr("-- ERROR:\nFailed to open file '" + missing + "'."));

    Vars none;
    const std::function<void()> calls[] = {
        [&] { file.ApplyTemplates(none); },
        [&] { file.RemoveMarkers("<<", ">>"); },
        [&] { file.RemoveNUVMarkers(); },
        [&] { file.SetParamValue("K", "v"); },
        [&] { file.GetParamValue("K"); },
        [&] { file.RestoreParamValue("K"); },
        [&] { file.SetLine("^K", "K=v"); },
        [&] { file.GetLine("^K"); },
        [&] { file.RestoreLine("^K"); },
        [&] { file.InsertHeader("# x"); },
        [&] { file.Save(false); },
    };
    for (const auto& call : calls)
        EXPECT_EQ(ErrorOf(call), "Check error Invalid config object '" + missing + "'.");
    EXPECT_FALSE(Exists(missing));
    EXPECT_FALSE(Exists(missing + ".tmp"));
}

TEST_F(ConfigFileTest, UnreadableFileLeavesTheContent)
{
    auto file = Opened("K=1\n");
    ASSERT_EQ(mkdir((m_dir / "dir").c_str(), 0755), 0);
    for (const std::string& path : {m_dir / "missing", m_dir / "dir"}) {
        const std::string log = StderrOf([&] { EXPECT_FALSE(file->Open(path, "", false)); });
        EXPECT_THAT(log, HasSubstr("-- ERROR:\nFailed to open file '" + path + "'."));
    }
    EXPECT_EQ(TextOf(*file), "K=1\n");

    // Read by a process that may not.
    const std::string secret = m_dir / "secret.conf";
    WriteFile(secret, "K=1\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(chmod(m_dir.path().c_str(), 0711), 0);
    const int status = nuvtest::RunInChild([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 2;
        CNUVLogProvider::GetLogProvider()->dest = 0;
        CNUVConfigFile other(*m_core);
        return other.Open(secret, "", false) ? 1 : 0;
    });
    EXPECT_EQ(nuvtest::ExitCode(status), 0);
}

TEST_F(ConfigFileTest, RefusedPatternChangesNothing)
{
    auto file = Opened("K=1\n");
    const std::function<void()> calls[] = {
        [&] { file->SetLine("(", "x"); },
        [&] { file->GetLine("("); },
        [&] { file->RestoreLine("("); },
        [&] { file->SetParamValue("K(", "v"); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const ENUVInternalError& e) {
            EXPECT_THAT(e.what(), HasSubstr("Invalid RE pattern '"));
        }
    }
    EXPECT_EQ(TextOf(*file), "K=1\n");
}

// ---------------------------------------------------------------------------
// Faults that saves and edits must not have

TEST_F(ConfigFileTest, LineBreaksAreRefused)
{
    auto file = Opened("DOMAIN=.example.org\n", true);
    const struct {
        const char* operation;
        std::function<void()> call;
    } cases[] = {
        {"SetParamValue", [&] { file->SetParamValue("HOST", "ws1\nSERVER=other"); }},
        {"SetParamValue", [&] { file->SetParamValue("HOST", "ws1\r"); }},
        {"SetParamValue", [&] { file->SetParamValue("A\nSERVER", "other"); }},
        {"SetLine", [&] { file->SetLine("^HOST=", "HOST=ws1\nSERVER=other"); }},
        {"SetLine", [&] { file->SetLine("^HOST=", "HOST=ws1\rSERVER=other"); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf(c.call), std::string("Check error Argument for '") + c.operation +
                                       "' holds a line break.");
    EXPECT_EQ(TextOf(*file), "DOMAIN=.example.org\n");
}

TEST_F(ConfigFileTest, FailedSaveRemovesItsTemporaryFile)
{
    const std::string path = m_dir / "file.conf";
    auto file = Opened("K=1\n");
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    WriteFile(path + "/inside", "");
    EXPECT_THAT(ErrorOf([&] { file->Save(true); }), HasSubstr("Failed to rename"));
    EXPECT_THAT(ErrorOf([&] { file->Save(false); }), HasSubstr("is not a file"));
    for (const std::string& name : nuvtest::EntryNames(m_dir.path()))
        EXPECT_EQ(name.rfind("file.conf.tmp", 0), std::string::npos) << name;
}

TEST_F(ConfigFileTest, LeftoverTemporaryFileIsNotReused)
{
    const std::string path = m_dir / "sssd.conf";
    auto file = Opened("K=1\n", true, "sssd.conf");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(file->Open(path, "", true));
    WriteFile(path + ".tmp", "a killed save's rest, much longer than the file\n");
    ASSERT_EQ(chmod((path + ".tmp").c_str(), 0666), 0);
    file->Save(true);
    EXPECT_EQ(ReadFile(path), "K=1\n");
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_FALSE(Exists(path + ".tmp"));
}

// The saving process is stopped as soon as its temporary file appears, with
// a umask that narrows nothing.
TEST_F(ConfigFileTest, TemporaryFileIsNeverWiderThanTheTarget)
{
    const std::string path = m_dir / "sssd.conf";
    std::string big;
    for (int i = 0; i < 200000; ++i)
        big += "ldap_option_" + std::to_string(i) + " = value\n";
    for (unsigned mode : {0600u, 0640u}) {
        SCOPED_TRACE(mode);
        WriteFile(path, big);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, m_dir.path().c_str(), IN_CREATE), 0);
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            umask(0);
            CNUVLogProvider::GetLogProvider()->dest = 0;
            CNUVConfigFile file(*m_core);
            if (!file.Open(path, "", false))
                _exit(2);
            file.SetParamValue("ldap_option_1", "other");
            file.Save(true);
            _exit(0);
        }
        std::string temp;
        while (temp.empty()) {
            alignas(inotify_event) char events[4096];
            const ssize_t size = read(watch, events, sizeof events);
            ASSERT_GT(size, 0);
            for (ssize_t at = 0; at < size;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->len > 0 && std::string(event->name).rfind("sssd.conf.tmp.", 0) == 0)
                    temp = m_dir / event->name;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        kill(child, SIGSTOP);
        struct stat st {};
        if (stat(temp.c_str(), &st) == 0) {
            EXPECT_EQ(st.st_mode & 0777 & ~mode, 0u) << std::oct << (st.st_mode & 0777);
        }
        kill(child, SIGCONT);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_EQ(nuvtest::ExitCode(status), 0);
        EXPECT_EQ(ModeOf(path), mode);
        close(watch);
    }
}

// A writer makes first saves of an existing file in a loop and is killed at
// varied moments; every kill must leave the old text or a new one in place,
// and a reserve, when there is one, must hold the old text.
TEST_F(ConfigFileTest, KilledSaveLeavesTheOldOrTheNewFile)
{
    const std::string path = m_dir / "krb5.conf";
    const std::string reserve = path + ".before_nuv";
    const std::string old = "[libdefaults]\nK=old\n";
    const std::string values[] = {"a", "b"};
    std::vector<std::string> texts = {old};
    for (const std::string& value : values) {
        auto file = Opened(old, false, "scratch.conf");
        file->SetParamValue("K", value);
        file->Save(true);
        texts.push_back(ReadFile(m_dir / "scratch.conf"));
    }

    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE(round);
        WriteFile(path, old);
        unlink(reserve.c_str());
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CNUVLogProvider::GetLogProvider()->dest = 0;
            for (unsigned n = 0;; ++n) {
                // The old file comes back in one step, then its reserve goes.
                WriteFile(path + ".reset", old);
                rename((path + ".reset").c_str(), path.c_str());
                unlink(reserve.c_str());
                CNUVConfigFile file(*m_core);
                file.Open(path, "", false);
                file.SetParamValue("K", values[n % 2]);
                file.Save(false);
            }
        }
        usleep(static_cast<useconds_t>(200 + (round * 97) % 3000));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        ASSERT_TRUE(Exists(path));
        EXPECT_THAT(texts, testing::Contains(ReadFile(path)));
        if (Exists(reserve)) {
            EXPECT_EQ(ReadFile(reserve), old);
        }
    }
}

// Two writers (the root task process and nuv-client) save one large file
// in a loop, are watched and are killed at random moments: neither ever
// installs the other's half-written file, so the target is always one
// whole text.
TEST_F(ConfigFileTest, ConcurrentSavesLeaveOneWholeText)
{
    const std::string path = m_dir / "krb5.conf";
    std::string old = "[libdefaults]\nK=old\n";
    for (int i = 0; i < 60000; ++i)
        old += "option_" + std::to_string(i) + " = a long enough value to make writing slow\n";
    const std::string values[] = {"a", "b"};
    // What each writer makes of the old text and of the other's.
    const auto saved = [&](const std::string& from, const std::string& value) {
        WriteFile(path, from);
        CNUVConfigFile file(*m_core);
        EXPECT_TRUE(file.Open(path, "", false));
        file.RestoreParamValue("K");
        file.SetParamValue("K", value);
        file.Save(true);
        return ReadFile(path);
    };
    std::vector<std::string> texts = {old, saved(old, "a"), saved(old, "b")};
    texts.push_back(saved(texts[1], "b"));
    texts.push_back(saved(texts[2], "a"));
    WriteFile(path, old);
    // Compared as they are: a matcher's copies of 4 MB texts took longer
    // than the windows the reads must fall in.
    const auto isOneOf = [&](const std::string& seen) {
        return std::find(texts.begin(), texts.end(), seen) != texts.end();
    };
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        fflush(nullptr);
        pid_t writers[2] = {-1, -1};
        for (int w = 0; w < 2; ++w) {
            writers[w] = fork();
            ASSERT_GE(writers[w], 0);
            if (writers[w] == 0) {
                CNUVLogProvider::GetLogProvider()->dest = 0;
                for (;;) {
                    // A save that fails is no harm; a target cut short is.
                    try {
                        CNUVConfigFile file(*m_core);
                        if (!file.Open(path, "", false))
                            continue;
                        file.RestoreParamValue("K");
                        file.SetParamValue("K", values[w]);
                        file.Save(true);
                    } catch (...) {
                    }
                }
            }
        }
        const nuvtest::AtScopeExit end([&] {
            for (const pid_t writer : writers)
                if (writer > 0 && kill(writer, SIGKILL) == 0)
                    waitpid(writer, nullptr, 0);
        });
        // Whenever a reader looks while both write, it finds a whole text.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::microseconds(2000 + (round * 7919) % 200000);
        while (std::chrono::steady_clock::now() < until) {
            const std::string seen = ReadFile(path);
            ASSERT_TRUE(isOneOf(seen)) << "size " << seen.size();
        }
        kill(writers[round % 2], SIGKILL);
        usleep(static_cast<useconds_t>((round * 3571) % 20000));
        kill(writers[1 - round % 2], SIGKILL);
        for (pid_t& writer : writers) {
            waitpid(writer, nullptr, 0);
            writer = -1;
        }
        ASSERT_TRUE(Exists(path));
        const std::string now = ReadFile(path);
        ASSERT_TRUE(isOneOf(now)) << "size " << now.size();
    }
}

// Another account can open the target's directory and the target itself and
// hold flock on both for as long as it likes: root's save neither waits for
// it nor fails. Under the save's own lock, the temporary files of this
// target that killed saves of root left go; names of another form, another
// target's and another account's stay.
TEST_F(ConfigFileTest, SavesNeitherWaitForOtherAccountsNorLeaveTemporaryFiles)
{
    const std::string path = m_dir / "sssd.conf";
    WriteFile(path, "K=1\n");
    ASSERT_EQ(chmod(m_dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    struct Left {
        std::string name;
        uid_t owner;
        bool stays;
    };
    const std::vector<Left> left = {
        {"sssd.conf.tmp.Ab3xZ9", 0, false},
        {"sssd.conf.tmp.000000", 0, false},
        {"sssd.conf.tmp.keep", 0, true},
        {"sssd.conf.tmp.Ab3xZ9x", 0, true},
        {"other.conf.tmp.Ab3xZ9", 0, true},
        {"sssd.conf.tmp.Qq7Qq7", 65534, true},
    };
    for (const Left& file : left) {
        WriteFile(m_dir / file.name, "half a save");
        ASSERT_EQ(chown((m_dir / file.name).c_str(), file.owner, file.owner), 0);
    }
    const pid_t holder = nuvtest::StartHelper([&](int ready) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        for (const std::string& held : {m_dir.path(), path}) {
            const int fd = open(held.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || flock(fd, LOCK_EX) != 0)
                _exit(3);
        }
        close(ready);
        pause();
        _exit(0);
    });
    const nuvtest::AtScopeExit stop([holder] { nuvtest::StopHelper(holder, SIGKILL); });

    fflush(nullptr);
    const pid_t saver = fork();
    ASSERT_GE(saver, 0);
    if (saver == 0) {
        CNUVLogProvider::GetLogProvider()->dest = 0;
        CNUVConfigFile file(*m_core);
        if (!file.Open(path, "", false))
            _exit(2);
        file.SetParamValue("K", "2");
        file.Save(false);
        _exit(0);
    }
    int status = 0;
    const bool ended = nuvtest::WaitUntil([&] { return waitpid(saver, &status, WNOHANG) == saver; },
                                          nuvtest::kBusyMachineSeconds);
    if (!ended) {
        kill(saver, SIGKILL);
        waitpid(saver, nullptr, 0);
    }
    ASSERT_TRUE(ended) << "the save waits for the other account's lock";
    EXPECT_EQ(nuvtest::ExitCode(status), 0);
    EXPECT_THAT(ReadFile(path), HasSubstr("K=2"));
    EXPECT_EQ(ReadFile(path + ".before_nuv"), "K=1\n");
    for (const Left& file : left)
        EXPECT_EQ(Exists(m_dir / file.name), file.stays) << file.name;
}

// Where no second link to the target may be made (a user's file under
// protected hard links), the reserve is a copy.
TEST_F(ConfigFileTest, ReserveIsCopiedWhereNoLinkCanBeMade)
{
    if (ReadFile("/proc/sys/fs/protected_hardlinks") != "1\n")
        GTEST_SKIP() << "hard links are not protected here";
    const std::string dir = m_dir / "shared";
    const std::string path = dir + "/file.conf";
    ASSERT_EQ(chmod(m_dir.path().c_str(), 0711), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    WriteFile(path, "K=1\n");
    const int status = nuvtest::RunInChild([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 2;
        CNUVLogProvider::GetLogProvider()->dest = 0;
        CNUVConfigFile file(*m_core);
        if (!file.Open(path, "", false))
            return 3;
        file.SetParamValue("K", "2");
        file.Save(false);
        return 0;
    });
    ASSERT_EQ(nuvtest::ExitCode(status), 0);
    EXPECT_EQ(ReadFile(path + ".before_nuv"), "K=1\n");
    EXPECT_THAT(ReadFile(path), HasSubstr("K=2"));
}

TEST(ConfigFileSlots, ImplementationAddsItsOperationsAfterTheDestructor)
{
    using nuvtest::SlotOf;
    EXPECT_EQ(SlotOf(&CNUVConfigFile::InternalNotice), 15);
    EXPECT_EQ(SlotOf(&CNUVConfigFile::InsertHeader), 16);
    EXPECT_EQ(SlotOf(&CNUVConfigFile::InternalOpen), 17);
    EXPECT_EQ(SlotOf(&CNUVConfigFile::Header), 18);
    EXPECT_EQ(SlotOf(&CNUVConfigFile::InternalSaveAs), -1);
}

} // namespace
