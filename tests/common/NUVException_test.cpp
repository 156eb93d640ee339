/*
 * Checks the exception classes, the counted printf-style formatter and the kept translations that
 * the product's error texts pass through. An ENUVError builds what() from its message and details,
 * and a site (path, function, line) appends " in File:line(Func)" to the message. Each subclass
 * puts its own text in front of the message and reports its own code. CNUVFormatCall compares the
 * count it is given with CountFormatArgs before it formats, and throws a located ENUVInternalError
 * when they differ. The translation tests build a catalogue with msgfmt, bind it and set LANGUAGE,
 * so msgfmt must be on the path, and they go back to the C locale when they end.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "NUVException.h"
#include "NUVIntl.h"
#include "NUVUtils.h"
#include "TestUtils.h"

using namespace NUV;

TEST(ENUVError, PlainAndLocatedForms)
{
    // With empty details, what() is the bare message, and 101 is the code the base class reports.
    ENUVError plain("Failed", "");
    EXPECT_STREQ(plain.what(), "Failed");
    EXPECT_STREQ(plain.details(), "");
    EXPECT_EQ(plain.errcode(), 101);

    ENUVError withDetails("Failed", "why");
    // Details follow the message after a newline and ":> ".
    EXPECT_STREQ(withDetails.what(), "Failed\n:> why");

    // Only the part after the last slash of the path is kept, which gives "Example:12(Load)". The
    // located form stores the details as ":> why", and what() adds ":> " once more, so it shows
    // ":> :> why".
    ENUVError located("Failed", "why", "/build/src/common/Example", "Load", 12);
    EXPECT_STREQ(located.msg(), "Failed in Example:12(Load)");
    EXPECT_STREQ(located.details(), ":> why");
    EXPECT_STREQ(located.what(), "Failed in Example:12(Load)\n:> :> why");
}

TEST(ENUVError, MakewhatRebuildsAfterASubclassRewrites)
{
    struct ERewritten : ENUVError {
        // m_details is assigned after the base constructor has run. The expected "first\n:> later"
        // holds the new details, which makemakewhat() builds from the fields as they stand after
        // that assignment.
        ERewritten() : ENUVError("first", "")
        {
            m_details = "later";
            makewhat();
        }
    };
    EXPECT_STREQ(ERewritten().what(), "first\n:> later");
}

TEST(ENUVError, SubclassMessagesAndCodes)
{
    struct Case {
        ENUVError error;
        const char* message;
        int code;
    };
    // Each subclass object is copied into a plain ENUVError field. The checks therefore read msg()
    // and errcode() from the base part alone. An empty text leaves no trailing blank, so the first
    // case gives just "Check error".
    const Case cases[] = {
        {ENUVCheckError("", ""), "Check error", 102},
        {ENUVCheckError("Argument is empty for 'x'.", ""), "Check error Argument is empty for 'x'.",
         102},
        {ENUVInternalError("boom", ""), "Internal error boom", 102},
        {ENUVOutOfMemory("", ""), "Out of memory", 12},
        {ENUVSigIntError(), "Ctrl-C is pressed.", 110},
        {ENUVPermError("x", ""), "ACCESS DENIED: x", 113},
        {ENUVCheckError("bad", "", "/a/NUVCore.cpp", "Run", 7), "Check error bad in NUVCore.cpp:7(Run)",
         102},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.error.msg(), c.message);
        EXPECT_EQ(c.error.errcode(), c.code) << c.message;
    }
}

TEST(ENUVError, CaughtByBaseKeepsTheSubclassCode)
{
    try {
        // The base reference still reports 113. The details are empty, so what() has no ":> "
        // line.
        throw ENUVPermError("who", "");
    } catch (const ENUVError& e) {
        EXPECT_EQ(e.errcode(), 113);
        EXPECT_STREQ(e.what(), "ACCESS DENIED: who");
    }
}

TEST(CNUVFormatCall, CountsConversions)
{
    struct Case {
        const char* fmt;
        unsigned long expected;
    };
    // A "%%" escape and "%m" take no argument, so "100%%" and "%m" count 0. Flags, width,
    // precision and length such as "%-10s", "%5.2f" and "%lu" still count as one each.
    const Case cases[] = {
        {"%s:%d", 2}, {"%m", 0}, {"100%%", 0}, {"%s%%", 1}, {"%s %s", 2}, {"%-10s|%5.2f|%lu", 3},
        {"plain", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CountFormatArgs(c.fmt), c.expected) << c.fmt;
}

TEST(CNUVFormatCall, FillsAndReplacesItsText)
{
    // The first argument of each call is the number of arguments that follow, and the call checks
    // it against the format.
    CNUVFormatCall format(NUV_SITE);
    EXPECT_STREQ(format(2, "%s:%d", "a", 1), "a:1");
    EXPECT_STREQ(format(1, "%s%%", "x"), "x%");
    EXPECT_STREQ(format(0, "50%%"), "50%");
    // A null format yields "" and its count is not checked, as the count 7 with nullptr on the
    // next line shows.
    EXPECT_STREQ(format(0, static_cast<const char*>(nullptr)), "") << "a null format is empty";
    EXPECT_STREQ(format(7, nullptr), "");
}

TEST(CNUVFormatCall, WrongCountThrowsLocatedInternalError)
{
    // The format needs 2 arguments but the count says 1. The message quotes that count and the
    // format, and then ends with the site "Site.cpp:41(Load)".
    CNUVFormatCall format("/src/common/Site.cpp", "Load", 41);
    try {
        format(1, "%s %s", "a", "b");
        FAIL() << "no exception";
    } catch (const ENUVInternalError& e) {
        EXPECT_STREQ(e.msg(), "Internal error The number of parameters 1 differs from specified "
                              "in the format string '%s %s'. in Site.cpp:41(Load)");
        EXPECT_EQ(e.errcode(), 102);
    }
}

TEST(CNUVFormatCall, MacroComputesTheCount)
{
    // NUV_FMT works out the count from its own arguments, so a caller never passes it.
    EXPECT_EQ(NUV_FMT("%s=%d", "k", 3), "k=3");
    EXPECT_EQ(NUV_FMT("no args"), "no args");
}

// Short texts are formatted in one pass into a buffer of 512 bytes, longer
// ones anew at their size: each comes whole, at either side of the bound.
TEST(CNUVFormatCall, TextsOfEveryLengthComeWhole)
{
    // The lengths straddle the 512-byte buffer, and "<%s>" adds two characters. A text of 510
    // therefore fills 512 bytes with its brackets, and 511 needs 513 bytes in all.
    for (const size_t length : {0, 1, 510, 511, 512, 513, 4096, 100000}) {
        const std::string text(length, 'x');
        EXPECT_EQ(NUV_FMT("%s", text.c_str()), text) << length;
        EXPECT_EQ(NUV_FMT("<%s>", text.c_str()), "<" + text + ">") << length;
    }
}

TEST(ExtractNames, FileAndFunction)
{
    // The result points into the argument just after its last slash. A trailing slash leaves "",
    // and null stays null.
    EXPECT_STREQ(ExtractFileName("/a/b/c"), "c");
    EXPECT_STREQ(ExtractFileName("c"), "c");
    EXPECT_STREQ(ExtractFileName("/c"), "c");
    EXPECT_STREQ(ExtractFileName("a/b/"), "");
    EXPECT_EQ(ExtractFileName(nullptr), nullptr);

    // Every case fits one rule: at most the last 30 characters before the first '(' are kept. The
    // 30-character name and "Run", 29 characters before its '(', come back whole. Forty x's before
    // "(int)" start at offset 10, and 45 y's with no '(' start at offset 15.
    const char* thirty = "abcdefghijklmnopqrstuvwxyz0123";
    EXPECT_EQ(ExtractFuncName(thirty), thirty);
    const char* run = "int NUV::CNUVApplication::Run(int, char**)";
    EXPECT_EQ(ExtractFuncName(run), run);
    const std::string forty = std::string(40, 'x') + "(int)";
    EXPECT_EQ(ExtractFuncName(forty.c_str()), forty.c_str() + 10);
    const std::string noParen(45, 'y');
    EXPECT_EQ(ExtractFuncName(noParen.c_str()), noParen.c_str() + 15);
}

namespace {

// Makes `po` the catalogue of language "xx" for libnuv-core and the tests'
// own domain, below `dir`, and switches to it.
void UseCatalogue(const nuvtest::TempDir& dir, const std::string& po)
{
    const std::string source = dir / "catalogue.po";
    nuvtest::WriteFile(source, po);
    const std::string lc = dir / "xx/LC_MESSAGES";
    // mkdir and msgfmt run through the shell. The one .mo file is built twice, once under each
    // domain's name.
    ASSERT_EQ(std::system(("mkdir -p " + lc).c_str()), 0);
    for (const char* domain : {"libnuv-core", "nuv-tests"})
        ASSERT_EQ(std::system(("msgfmt -o " + lc + "/" + domain + ".mo " + source).c_str()), 0);
    bindtextdomain("libnuv-core", dir.path().c_str());
    bindtextdomain("nuv-tests", dir.path().c_str());
    // LANGUAGE selects "xx", but GNU gettext ignores LANGUAGE while the locale is "C", so C.UTF-8
    // is set as well.
    setenv("LANGUAGE", "xx", 1);
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
}

void UseNoCatalogue()
{
    // With the C locale and no LANGUAGE, look-ups return the msgid itself.
    std::setlocale(LC_ALL, "C");
    unsetenv("LANGUAGE");
}

// Every call uses the same site, so repeated calls are answered by the text kept there.
const char* KeptLoaded() { return NUV_KEPT_TEXT("Loaded %s from %s"); }

} // namespace

// A translation kept at its site follows the locale and the catalogues as a
// look-up does: each change is seen at the next use, the old text is never
// handed out after it.
TEST(Translation, AKeptTextFollowsTheLocale)
{
    UseNoCatalogue();
    EXPECT_STREQ(KeptLoaded(), "Loaded %s from %s");
    EXPECT_STREQ(KeptLoaded(), "Loaded %s from %s");
    {
        // The catalogue files go with dir at the end of the block, and UseNoCatalogue switches
        // back after that.
        nuvtest::TempDir dir;
        ASSERT_NO_FATAL_FAILURE(
            UseCatalogue(dir, "msgid \"\"\n"
                              "msgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                              "msgid \"Loaded %s from %s\"\n"
                              "msgstr \"Charge %s de %s\"\n"));
        // The first use after the switch already gives the translation, not the English text kept
        // before it.
        EXPECT_STREQ(KeptLoaded(), "Charge %s de %s");
        EXPECT_STREQ(KeptLoaded(), "Charge %s de %s");
    }
    UseNoCatalogue();
    EXPECT_STREQ(KeptLoaded(), "Loaded %s from %s");
}

// A process forked while another thread keeps a text (a look-up that
// missed) gets the keeping's state as it was: its own look-ups still end,
// whatever the other thread held, as its log lines must. A kept text made
// anew misses every time, so the thread keeps one almost all its time.
TEST(Translation, AKeptTextLooksUpInAProcessForkedWhileAnotherKeptOne)
{
    UseNoCatalogue();
    std::atomic<bool> stop{false};
    // The keeper keeps making fresh kept texts until stop is set, so a fork lands while it holds
    // the keeping state.
    std::thread keeper([&] {
        while (!stop.load()) {
            const CNUVKeptText fresh("libnuv-core", "Loaded %s from %s");
            fresh.get();
        }
    });
    int hung = 0;
    const int seconds = nuvtest::ScaledSeconds(5);
    for (int i = 0; i < 200 && hung == 0; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            // The alarm kills a child that is stuck in its look-up, so a hang ends as SIGALRM
            // instead of stopping the test run.
            alarm(static_cast<unsigned>(seconds));
            const CNUVKeptText fresh("libnuv-core", "Loaded %s from %s");
            // _exit skips the atexit handlers and static destructors that were inherited from the
            // parent. Exit 0 means the look-up returned the msgid untranslated, which is right
            // because no catalogue is bound.
            _exit(std::strcmp(fresh.get(), "Loaded %s from %s") == 0 ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child killed by its alarm is recorded by its 1-based fork number and stops the loop.
        // Any other ending must be exit status 0.
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
            hung = i + 1;
        else
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    stop = true;
    keeper.join();
    EXPECT_EQ(hung, 0) << "the child of fork " << hung << " hung in its look-up";
}

// A catalogue whose translations drop placeholders: the sites report the
// count error, and exception constructors fall back to the original format
// instead of recursing.
TEST(Translation, ABrokenCatalogueIsReportedNotFatal)
{
    nuvtest::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(
        UseCatalogue(dir, "msgid \"\"\n"
                          "msgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                          "msgid \"%s in %s:%d(%s)\"\n"
                          "msgstr \"%s dans %s\"\n\n"
                          "msgid \"Check error\"\n"
                          "msgstr \"Erreur\"\n\n"
                          "msgid \"The number of parameters %d differs from specified in the "
                          "format string '%s'.\"\n"
                          "msgstr \"Mauvais nombre\"\n\n"
                          "msgid \"Loaded %s from %s\"\n"
                          "msgstr \"Charge %s\"\n"));

    // The site format "%s in %s:%d(%s)" is translated as "%s dans %s", which drops two
    // placeholders, so the English site form is used. The translated "Erreur" for "Check error" is
    // still taken.
    ENUVCheckError located("bad", "", "/x/Site.cpp", "Load", 3);
    EXPECT_STREQ(located.msg(), "Erreur bad in Site.cpp:3(Load)");

    // "Charge %s" leaves one conversion for two arguments. The expected message is the English
    // count error, not "Mauvais nombre", whose translation has no placeholders.
    try {
        (void)NUV_FMT(_("Loaded %s from %s"), "a", "b");
        ADD_FAILURE() << "a dropped placeholder must be reported";
    } catch (const ENUVInternalError& e) {
        EXPECT_NE(std::string(e.msg()).find("The number of parameters 2 differs"),
                  std::string::npos)
            << e.msg();
    }

    UseNoCatalogue();
}
