/*
 * Checks the process-wide log provider through its public members: each test sets destinations,
 * level and flags on the singleton, then compares what arrives on standard error (captured by
 * StderrOf), in a file read back afterwards, or as system-log datagrams taken from a SysLogSink.
 * The fixture resets the singleton before and after every test, so no setting, open file or mute
 * count carries over. Tests that need the system log call NUV_REQUIRE_SANDBOX first. The last
 * tests run threads and forked children against the same provider, to check that a file switch or
 * a fork keeps each line whole and tagged with the writing process.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NUVLogProvider.h"
#include "Sandbox.h"
#include "TestSysLog.h"
#include "TestUtils.h"

using namespace NUV;
using nuvtest::StderrOf;
using nuvtest::SysLogSink;

namespace {

// The provider is a process singleton: every test starts from its defaults.
class LogProviderTest : public testing::Test {
protected:
    // Resetting in both places keeps a failed test's destinations or open file from reaching the
    // next test in the same process.
    void SetUp() override { nuvtest::ResetLogProvider(); }
    void TearDown() override { nuvtest::ResetLogProvider(); }

    // Taken when the fixture is constructed, which is before SetUp resets the provider;
    // ReleasedProviderIsAnInternalError takes it again after creating the singleton anew.
    CNUVLogProvider* log = CNUVLogProvider::GetLogProvider();
    // A per-test directory; the file tests build paths in it with operator/.
    nuvtest::TempDir dir;
};

} // namespace

TEST_F(LogProviderTest, StderrFramesErrorsAndWarnings)
{
    // One row per level and colour setting, holding the exact bytes expected on standard error.
    struct Case {
        NUVLogLevel level;
        bool colors;
        std::string expected;
    };
    // For llError with colours off, "boom %d" and 7 give "-- ERROR:\nboom 7\n--\n" plus a final
    // "\n", because the colour reset is empty. Notice and info lines get no frame at all.
    const Case cases[] = {
        {llError, true, "\033[31m-- ERROR:\nboom 7\n--\n\033[0;m\n"},
        {llError, false, "-- ERROR:\nboom 7\n--\n\n"},
        {llWarning, true, "\033[33m-- WARNING:\nboom 7\n--\n\033[0;m\n"},
        {llNotice, true, "boom 7\n"},
        {llInfo, true, "boom 7\n"},
    };
    for (const Case& c : cases) {
        // Colour use is global state, so each row sets it again instead of relying on the row
        // before.
        UseTermColors(c.colors);
        EXPECT_EQ(StderrOf([&] { log->Put(c.level, lfPid, "boom %d", 7); }), c.expected)
            << "level " << c.level << " colours " << c.colors;
    }
}

TEST_F(LogProviderTest, ErrorsReachStderrWhenAskedThoughItIsNoDestination)
{
    // Only the file is a destination here; errorsToStdErr alone must bring errors, and nothing
    // else, to standard error.
    const std::string path = dir / "file.log";
    log->dest = ldCsvLog;
    log->OpenLog("t", path);
    log->errorsToStdErr = true;
    UseTermColors(false);
    // Only "failed" may appear: the warning and the notice are not errors, and lfFileOnly keeps
    // even an error off standard error.
    EXPECT_EQ(StderrOf([&] {
                  log->Put(llError, lfPid, "failed");
                  log->Put(llWarning, lfPid, "warned");
                  log->Put(llNotice, lfPid, "noted");
                  log->Put(llError, lfPid | lfFileOnly, "file only");
              }),
              "-- ERROR:\nfailed\n--\n\n");
    // Where standard error is a destination, once.
    log->dest = ldStdErr | ldCsvLog;
    // With ldStdErr also in dest, the error must not print a second time because of
    // errorsToStdErr.
    EXPECT_EQ(StderrOf([&] { log->Put(llError, lfPid, "once"); }), "-- ERROR:\nonce\n--\n\n");
    log->CloseLog();
    // All five lines reach the file with their level tags, including those kept off standard
    // error.
    const std::string text = nuvtest::ReadFile(path);
    for (const char* line : {"<e> failed", "<w> warned", "<n> noted", "<e> file only", "<e> once"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(LogProviderTest, LevelThresholdAndNullFormat)
{
    // At llDebug the threshold drops llTrace, which ranks below it.
    log->level = llDebug;
    EXPECT_EQ(StderrOf([&] { log->Put(llTrace, lfPid, "dropped"); }), "");
    // A null format at a level that passes prints nothing, not even an empty line.
    EXPECT_EQ(StderrOf([&] { log->Put(llInfo, lfPid, static_cast<const char*>(nullptr)); }), "");
    EXPECT_EQ(StderrOf([&] { log->Put(llDebug, lfPid, "kept"); }), "kept\n");
}

TEST_F(LogProviderTest, TextFormIsNotAFormat)
{
    // The std::string overload writes its text as it stands, so "%s" and even "%n" are never read
    // as conversions.
    EXPECT_EQ(StderrOf([&] { log->Put(llInfo, lfPid, std::string("100% %s %n")); }),
              "100% %s %n\n");
}

TEST_F(LogProviderTest, MacroChecksTheCountAndSkipsDroppedLevels)
{
    // The macro formats like printf, so "%%" becomes a single "%".
    EXPECT_EQ(StderrOf([] { NUV_LOG(llInfo, "user %s has %d%%", "alice", 5); }),
              "user alice has 5%\n");
    // The default threshold is llInfo (see ReleasedProviderIsAnInternalError), which drops
    // llDebug.
    EXPECT_EQ(StderrOf([] { NUV_LOG(llDebug, "hidden %s", "x"); }), "");
}

TEST_F(LogProviderTest, FileLinesCarryTimeIdentityAndPrefix)
{
    const std::string path = dir / "nuvd.log";
    log->dest = ldStdErr | ldCsvLog;
    log->OpenLog("nuvd", path);
    // The expected text is taken before errno is set, so strerror's own work cannot disturb the
    // value the test sets.
    const std::string noEntry = std::strerror(ENOENT);
    EXPECT_EQ(StderrOf([&] {
                  log->Put(llInfo, lfPid, "with pid");
                  log->Put(llInfo, 0, "without");
                  // errno is set just before the call, so "%m" expands to its message on standard
                  // error and in the file alike.
                  errno = ENOENT;
                  log->Put(llInfo, 0, "errno %m");
              }),
              "with pid\nwithout\nerrno " + noEntry + "\n");
    log->CloseLog();

    const std::string text = nuvtest::ReadFile(path);
    // A syslog-style stamp: a three-letter month, the day, then the time to the second.
    const std::string stamp = R"([A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d )";
    // Opening and closing banners share a dotted date and a time with milliseconds, and differ
    // only in "{" or "}".
    const std::string banner = R"(--< \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3} >--------< )";
    // The whole file must match: the opening banner, the lfPid line tagged "nuvd[pid]", two flag-0
    // lines with no ident at all, then the closing banner written by CloseLog.
    const std::regex expected(banner + R"(\{ >----------\n)" + stamp + R"(nuvd\[)" +
                              std::to_string(getpid()) + R"(\] <i> with pid\n)" + stamp +
                              R"(<i> without\n)" + stamp + "<i> errno " + noEntry + "\n" +
                              banner + R"(\} >----------\n)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// A program whose lines carry others' texts (nuv-client, the daemon's error
// texts) has them in its file escaped and cut, each message one line there,
// while standard error shows them as they came.
TEST_F(LogProviderTest, EscapedFileLinesLeaveStandardErrorAsItCame)
{
    // Looks like a complete log line of its own; if it were written unescaped after a line feed,
    // the file would seem to hold a second message.
    const std::string forged = "Dec 16 00:00:00 nuv-client[1] <e> FORGED";
    struct Case {
        const char* what;
        std::string text;
        size_t most; // bytes of the message in the file
    };
    // The first two rows embed a line feed or a terminal escape. The third gives a text of 100000
    // bytes, which the file must cut to about kLoggedLineLimit.
    const Case cases[] = {
        {"a line feed", "refused\n" + forged, 64},
        {"a terminal's escape", "refused \033[2J" + forged, 64},
        {"an error text of 16 MB's kind", "refused " + std::string(100000, 'x'),
         kLoggedLineLimit + 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts over, with a fresh provider and no old file, so the line count of four
        // holds for that row alone.
        nuvtest::ResetLogProvider();
        const std::string path = dir / "client.log";
        unlink(path.c_str());
        log->dest = ldStdErr | ldCsvLog;
        log->fileLinesEscaped = true;
        log->OpenLog("nuv-client", path);
        UseTermColors(false);
        // Standard error receives both texts unchanged, line feed and escape included, once as the
        // framed error and once as the trace line.
        EXPECT_EQ(StderrOf([&] {
                      log->Put(llError, lfPid, c.text);
                      log->Trace("f()", "f.cpp", 1, "%s", c.text.c_str());
                  }),
                  "-- ERROR:\n" + c.text + "\n--\n\n<t> " + c.text + " in f()\n");
        log->CloseLog();
        std::istringstream file(nuvtest::ReadFile(path));
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);)
            lines.push_back(line);
        // The banners and the two messages.
        ASSERT_EQ(lines.size(), 4u) << nuvtest::ReadFile(path);
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find('\033'), std::string::npos) << line;
            // The 64 bytes beyond the message allow for the stamp, ident, pid and level tag.
            EXPECT_LE(line.size(), c.most + 64) << line.substr(0, 200);
        }
        // The first line after the banner is the error; escaping leaves its opening words
        // readable.
        EXPECT_NE(lines[1].find("<e> refused"), std::string::npos) << lines[1];
    }
}

TEST_F(LogProviderTest, FileOnlyFlagSkipsTheOtherDestinations)
{
    NUV_REQUIRE_SANDBOX();
    SysLogSink sink;
    // The sink must be bound before Put so that any datagram sent would be caught; an empty Next
    // then shows that none arrived.
    ASSERT_TRUE(sink.bound());
    const std::string path = dir / "only.log";
    log->dest = ldStdErr | ldSysLog | ldCsvLog;
    log->OpenLog("t", path);
    // lfFileOnly skips both standard error and the system log, yet the file still gets the line.
    EXPECT_EQ(StderrOf([&] { log->Put(llError, lfPid | lfFileOnly, "file only"); }), "");
    EXPECT_EQ(sink.Next(), "");
    log->CloseLog();
    EXPECT_NE(nuvtest::ReadFile(path).find("<e> file only\n"), std::string::npos);
}

TEST_F(LogProviderTest, SysLogGetsPrefixedLinesAtTheLevelsPriority)
{
    NUV_REQUIRE_SANDBOX();
    SysLogSink sink;
    ASSERT_TRUE(sink.bound());
    log->dest = ldSysLog;
    // A threshold of 100 lets every level through, including the unnamed level 9.
    log->level = 100;
    log->OpenLog("nuvtest", dir / "unused.log");
    struct Case {
        int level;
        const char* priority; // LOG_USER plus the level's priority
        const char* prefix;
    };
    // LOG_USER is 8, so error gives 8+3 = <11> and info 8+6 = <14>. Debug, trace and 9 all end at
    // priority 7, giving <15>, and 9 is tagged "<d>".
    const Case cases[] = {
        {llError, "<11>", "<e> "},  {llWarning, "<12>", "<w> "}, {llNotice, "<13>", "<n> "},
        {llInfo, "<14>", "<i> "},   {llDebug, "<15>", "<d> "},   {llTrace, "<15>", "<t> "},
        {9, "<15>", "<d> "},
    };
    for (const Case& c : cases) {
        log->Put(static_cast<NUVLogLevel>(c.level), lfPid, "msg %d", c.level);
        const std::string got = sink.Next();
        // rfind at position 0 tests that the datagram begins with the priority.
        EXPECT_EQ(got.rfind(c.priority, 0), 0u) << got;
        // The system-log form is "ident[pid]: " followed by the level tag and the message.
        const std::string tail = std::string("nuvtest[") + std::to_string(getpid()) + "]: " +
                                 c.prefix + "msg " + std::to_string(c.level);
        EXPECT_NE(got.find(tail), std::string::npos) << got;
    }
}

TEST_F(LogProviderTest, UnopenedFileLogIsNoticedElsewhere)
{
    log->dest = ldCsvLog;
    // With the file as the only destination and no file open, neither the line nor the notice
    // appears anywhere the test can see.
    EXPECT_EQ(StderrOf([&] { log->Put(llInfo, lfPid, "lost"); }), "");
    log->dest = ldStdErr | ldCsvLog;
    // The notice quotes the finished line, so "100%" arrives as an argument and is not formatted a
    // second time.
    EXPECT_EQ(StderrOf([&] { log->Put(llInfo, lfPid, "lost %s", "100%"); }),
              "lost 100%\n<e> CSV log not opened. Message [<i> lost 100%] can not be logged.\n");

    // In the system log the notice follows the line itself, as an error.
    NUV_REQUIRE_SANDBOX();
    SysLogSink sink;
    ASSERT_TRUE(sink.bound());
    log->dest = ldSysLog;
    // Opening with only ldSysLog records the ident for the system log and opens no file, so adding
    // ldCsvLog afterwards leaves the file unopened.
    log->OpenLog("nuvtest", dir / "unopened.log");
    log->dest = ldSysLog | ldCsvLog;
    log->Put(llInfo, lfPid, "lost");
    const std::string tag = "nuvtest[" + std::to_string(getpid()) + "]: ";
    const std::string line = sink.Next();
    // The line and then the notice arrive as two datagrams, in that order.
    const std::string notice = sink.Next();
    EXPECT_EQ(line.rfind("<14>", 0), 0u) << line;
    EXPECT_NE(line.find(tag + "<i> lost"), std::string::npos) << line;
    // The notice is sent at error priority (<11>), whatever the level of the lost line.
    EXPECT_EQ(notice.rfind("<11>", 0), 0u) << notice;
    EXPECT_NE(notice.find(tag + "<e> CSV log not opened. Message [<i> lost] can not be logged."),
              std::string::npos)
        << notice;
}

TEST_F(LogProviderTest, OpenLogBannersAndRecordedPath)
{
    const std::string first = dir / "first.log";
    const std::string second = dir / "second.log";

    log->dest = ldStdErr;
    log->OpenLog("id", first);
    // The path and ident are recorded even when the file is not a destination, and no file is
    // created.
    EXPECT_EQ(log->strLogFile(), first);
    EXPECT_EQ(log->strLogIdent(), "id");
    EXPECT_EQ(access(first.c_str(), F_OK), -1) << "no file without the file destination";

    log->dest = ldCsvLog;
    log->OpenLog("id", first);
    // Opening the same path again must not add a second pair of banners; each file must hold
    // exactly one "{" and one "}".
    log->OpenLog("id", first);
    // Switching paths closes the first file with its "}" banner, and CloseLog writes the second
    // file's.
    log->OpenLog("id2", second);
    log->CloseLog();

    const std::string a = nuvtest::ReadFile(first);
    const std::string b = nuvtest::ReadFile(second);
    // Counts occurrences by searching again from one past each match.
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(a, "< { >"), 1u);
    EXPECT_EQ(count(a, "< } >"), 1u);
    EXPECT_EQ(count(b, "< { >"), 1u);
    EXPECT_EQ(count(b, "< } >"), 1u);
}

// A file that cannot be opened is no error: the path is recorded, no file is
// open, and later file lines turn into the notice on the other destinations.
TEST_F(LogProviderTest, AFileThatCannotBeOpenedLeavesNoFile)
{
    const std::string first = dir / "first.log";
    const std::string unopenable = dir / "no-such-dir/nuvd.log";
    log->dest = ldStdErr | ldCsvLog;
    log->OpenLog("id", first);
    // A failed open prints nothing.
    EXPECT_EQ(StderrOf([&] { log->OpenLog("id", unopenable); }), "");
    EXPECT_EQ(log->strLogFile(), unopenable);
    EXPECT_EQ(StderrOf([&] { log->Put(llInfo, lfPid, "lost"); }),
              "lost\n<e> CSV log not opened. Message [<i> lost] can not be logged.\n");
    EXPECT_EQ(access(unopenable.c_str(), F_OK), -1);
    // The file open before was closed with its banner.
    const std::string before = nuvtest::ReadFile(first);
    // The earlier file was closed with its banner before the new open failed, and never receives
    // the lost line.
    EXPECT_NE(before.find("< } >"), std::string::npos) << before;
    EXPECT_EQ(before.find("lost"), std::string::npos) << before;
    // A duplicate of stderr is passed, so the test's own standard error is not redirected; a
    // result of 0 means no file was open.
    const int spare = dup(2);
    EXPECT_EQ(log->TieToLogFile(spare), 0) << "no file is open";
    close(spare);
}

// A process that writes its log as root where others may write takes only a
// regular file of one name: a link, a FIFO or a second name of another file
// planted there is left alone.
TEST_F(LogProviderTest, WithoutFollowingOnlyARegularFileIsOpened)
{
    const std::string victim = dir / "victim";
    const std::string path = dir / "nuvd.log";
    nuvtest::WriteFile(victim, "victim\n");
    log->dest = ldCsvLog;
    // fileNoFollow limits the provider to a regular file with a single name.
    log->fileNoFollow = true;

    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    log->OpenLog("id", path);
    // The line must not reach the victim through the symbolic link.
    log->Put(llError, 0, "through the link");
    log->CloseLog();
    EXPECT_EQ(nuvtest::ReadFile(victim), "victim\n");

    unlink(path.c_str());
    // A FIFO at the path must not be opened for writing.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    log->OpenLog("id", path); // returns: nobody reads the FIFO
    const int spare = dup(2);
    // A result of 0 shows that the FIFO was refused and no file is open.
    EXPECT_EQ(log->TieToLogFile(spare), 0) << "no file is open";
    close(spare);

    unlink(path.c_str());
    // A second hard link to the victim must be refused too, because the file has more than one
    // name.
    ASSERT_EQ(link(victim.c_str(), path.c_str()), 0);
    log->OpenLog("id", path);
    log->Put(llError, 0, "through the hard link");
    log->CloseLog();
    EXPECT_EQ(nuvtest::ReadFile(victim), "victim\n");

    unlink(path.c_str());
    // An ordinary file is accepted and appended to, so its earlier content stays first.
    nuvtest::WriteFile(path, "before\n");
    log->OpenLog("id", path);
    log->Put(llError, 0, "appended");
    log->CloseLog();
    const std::string written = nuvtest::ReadFile(path);
    EXPECT_EQ(written.rfind("before\n", 0), 0u) << written;
    EXPECT_NE(written.find("appended"), std::string::npos) << written;
}

TEST_F(LogProviderTest, TraceLines)
{
    const std::string fn = "void NUV::CNUVSomeLongClassName::SomeMethod(int)";
    struct Case {
        bool location;
        std::string function;
        unsigned long line;
        std::string expected;
    };
    // Without location, the function is cut to the 30 characters before "(" plus the rest. Here
    // "(" is at index 43, so the text starts at index 13: "VSomeLongClassName::SomeMethod(int)".
    const Case cases[] = {
        {false, fn, 5, "<t> 0x1 { in " + fn.substr(fn.find('(') - 30) + "\n"},
        {true, fn, 5, "<t> 0x1 { in File.cpp:5(" + fn + ")\n"},
        {true, fn, 0, "<t> 0x1 { in File.cpp(" + fn + ")\n"},
        {true, "", 9, "<t> 0x1 { in File.cpp:9\n"},
    };
    for (const Case& c : cases) {
        log->traceLocation = c.location;
        EXPECT_EQ(StderrOf([&] { log->Trace(c.function, "/src/File.cpp", c.line, "%s {", "0x1"); }),
                  c.expected);
    }
}

// Trace lines do not test the level and always carry the process id.
TEST_F(LogProviderTest, TraceLinesReachTheSystemLogAndTheFile)
{
    NUV_REQUIRE_SANDBOX();
    SysLogSink sink;
    ASSERT_TRUE(sink.bound());
    const std::string path = dir / "trace.log";
    log->dest = ldStdErr | ldSysLog | ldCsvLog;
    log->traceLocation = true;
    log->OpenLog("nuvtest", path);
    const std::string text = "<t> 0x1 { in File.cpp:9";
    // The trace level (llTrace) is below the default threshold, yet the line is printed, since
    // Trace does not test the level.
    EXPECT_EQ(StderrOf([&] { log->Trace("", "/src/File.cpp", 9, "%s {", "0x1"); }), text + "\n");
    log->CloseLog();
    const std::string tag = "nuvtest[" + std::to_string(getpid()) + "]";
    const std::string got = sink.Next();
    // Trace lines are sent at debug priority, 8+7 = <15>.
    EXPECT_EQ(got.rfind("<15>", 0), 0u) << got;
    EXPECT_NE(got.find(tag + ": " + text), std::string::npos) << got;
    // The file puts a blank between "ident[pid]" and the text, where the system log puts ": ".
    EXPECT_NE(nuvtest::ReadFile(path).find(tag + " " + text + "\n"), std::string::npos);
}

TEST_F(LogProviderTest, MuteStdErrCountsAndNeverGoesNegative)
{
    // Unmuting when nothing is muted must not push the count below zero, or a later mute would
    // have no effect.
    log->MuteStdErr(false);
    EXPECT_EQ(StderrOf([&] { log->Put(llInfo, 0, "heard"); }), "heard\n");

    const std::string path = dir / "muted.log";
    log->dest = ldStdErr | ldCsvLog;
    log->OpenLog("m", path);
    log->MuteStdErr(true);
    log->MuteStdErr(true);
    // Two mutes and one unmute leave standard error muted.
    log->MuteStdErr(false);
    EXPECT_EQ(StderrOf([&] { log->Put(llInfo, 0, "silent"); }), "");
    log->MuteStdErr(false);
    EXPECT_EQ(StderrOf([&] { log->Put(llInfo, 0, "back"); }), "back\n");
    log->CloseLog();
    // Muting affects only standard error; the file still receives the line.
    EXPECT_NE(nuvtest::ReadFile(path).find("<i> silent"), std::string::npos);
}

TEST_F(LogProviderTest, TieToLogFile)
{
    // Without a log file the descriptor stays taken but leads nowhere, so
    // the next file opened cannot receive what is written to it.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With no file open, TieToLogFile returns 0 but still takes the descriptor.
    EXPECT_EQ(log->TieToLogFile(fds[1]), 0);
    EXPECT_NE(fcntl(fds[1], F_GETFD), -1) << "still open";
    ASSERT_EQ(write(fds[1], "lost\n", 5), 5);
    close(fds[1]);
    char buf[8];
    // Reading gives end of file with nothing read, so the descriptor no longer led to the pipe
    // when "lost" was written.
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 0) << "nothing reached the old pipe";
    close(fds[0]);

    const std::string path = dir / "tied.log";
    log->dest = ldCsvLog;
    log->OpenLog("t", path);
    // A fresh descriptor number; on success TieToLogFile returns it, and raw writes to it land in
    // the log file.
    const int fd = dup(1);
    ASSERT_EQ(log->TieToLogFile(fd), fd);
    ASSERT_EQ(write(fd, "raw\n", 4), 4);
    close(fd);
    log->CloseLog();
    EXPECT_NE(nuvtest::ReadFile(path).find("raw\n"), std::string::npos);
}

TEST_F(LogProviderTest, ColourHelpers)
{
    UseTermColors(true);
    // With colours on, the helpers return escape sequences; with colours off, they return empty
    // strings.
    EXPECT_TRUE(IsTermColored());
    EXPECT_EQ(t_cmd("31"), "\033[31m");
    EXPECT_EQ(t_dflt(), "\033[0;m");
    UseTermColors(false);
    EXPECT_EQ(t_cmd("31"), "");
    EXPECT_EQ(t_dflt(), "");
}

TEST_F(LogProviderTest, ReleasedProviderIsAnInternalError)
{
    // After the release GetLogProvider must throw until InitLogProvider runs again.
    CNUVLogProvider::ReleseLogProvider();
    try {
        CNUVLogProvider::GetLogProvider();
        ADD_FAILURE() << "no exception";
    } catch (const ENUVInternalError& e) {
        // The message names the source file and the function, so the check also covers how the
        // error was raised.
        EXPECT_NE(std::string(e.msg()).find("Log provider hasn't initialized yet. in "
                                            "NUVLogProvider.cpp:"),
                  std::string::npos)
            << e.msg();
        EXPECT_NE(std::string(e.msg()).find("(GetLogProvider)"), std::string::npos);
    }
    // NUV_LOG with no provider must return quietly rather than throw.
    NUV_LOG(llError, "quietly dropped without a provider");
    CNUVLogProvider::InitLogProvider();
    // A second initialisation is tolerated, and the new provider starts at level llInfo.
    CNUVLogProvider::InitLogProvider();
    log = CNUVLogProvider::GetLogProvider();
    EXPECT_EQ(log->level, llInfo);
}

// Threads keep writing while the file is switched: a write must never reach
// a closed FILE (AddressSanitizer reports it as a use after free), and every
// line lands whole in one of the two files.
TEST_F(LogProviderTest, ReopeningWhileThreadsWrite)
{
    log->dest = ldCsvLog;
    log->OpenLog("t", dir / "a.log");
    constexpr int kWriters = 3;
    std::atomic<bool> stop{false};
    // Each writer's slot holds the number of lines it issued, which is the count the files must
    // hold for it.
    std::vector<int> written(kWriters, 0);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            // The "n == 0" test makes each writer log at least one line, even if stop is set
            // before it runs.
            for (int& n = written[w]; !stop || n == 0; ++n)
                log->Put(llInfo, lfPid, "writer %d line %d", w, n);
        });
    // 200 opens alternate between the files: an even i opens b.log, an odd i opens a.log, so the
    // last open (i = 199) leaves a.log in use.
    for (int i = 0; i < 200; ++i)
        log->OpenLog("t", dir / (i % 2 ? "a.log" : "b.log"));
    stop = true;
    for (std::thread& t : writers)
        t.join();
    log->CloseLog();

    // Banners are skipped; every other line must be one whole, unbroken writer line.
    const std::regex banner(R"(--< [0-9.: ]+ >--------< [{}] >----------)");
    const std::regex line(R"([A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d t\[)" + std::to_string(getpid()) +
                          R"(\] <i> writer (\d) line (\d+))");
    std::vector<std::vector<int>> seen(kWriters);
    std::istringstream lines(nuvtest::ReadFile(dir / "a.log") + nuvtest::ReadFile(dir / "b.log"));
    std::string text;
    while (std::getline(lines, text)) {
        std::smatch match;
        if (std::regex_match(text, banner))
            continue;
        ASSERT_TRUE(std::regex_match(text, match, line)) << "a broken line: " << text;
        seen[std::stoi(match[1])].push_back(std::stoi(match[2]));
    }
    for (int w = 0; w < kWriters; ++w) {
        SCOPED_TRACE(w);
        // Each file keeps a writer's lines in order; together they hold each
        // line once.
        std::sort(seen[w].begin(), seen[w].end());
        ASSERT_EQ(seen[w].size(), static_cast<size_t>(written[w]));
        for (int n = 0; n < written[w]; ++n)
            ASSERT_EQ(seen[w][n], n);
    }
}

// A child forked while another thread writes a line can still log.
TEST_F(LogProviderTest, ForkWhileAnotherThreadLogs)
{
    log->dest = ldCsvLog;
    log->OpenLog("t", dir / "fork.log");
    std::atomic<bool> stop{false};
    // Keeps logging in the parent, so a fork can happen while this thread holds the provider's
    // locks.
    std::thread writer([&] {
        while (!stop)
            log->Put(llInfo, lfPid, "parent");
    });
    for (int i = 0; i < 50; ++i) {
        const int status = nuvtest::RunInChild([&] {
            // If the child deadlocks on a lock taken at the fork, the alarm kills it, and the
            // exit-code check reports the failure.
            alarm(nuvtest::ScaledSeconds(5));
            log->Put(llInfo, lfPid, "child");
            return 0;
        });
        ASSERT_EQ(nuvtest::ExitCode(status), 0) << "child hung or died";
    }
    stop = true;
    writer.join();
}

// The process id on a line is the writer's: a child forked after its parent
// logged names itself, and so does a child of that child, and the parent
// still names itself afterwards.
TEST_F(LogProviderTest, EveryProcessNamesItselfOnItsLines)
{
    const std::string path = dir / "pids.log";
    log->dest = ldCsvLog;
    log->OpenLog("t", path);
    log->Put(llInfo, lfPid, "parent before");
    const int status = nuvtest::RunInChild([&] {
        // The child puts its own getpid in the message, so the tag's pid can be compared with it.
        log->Put(llInfo, lfPid, "child %d", static_cast<int>(getpid()));
        const int grandchild = nuvtest::RunInChild([&] {
            log->Put(llInfo, lfPid, "grandchild %d", static_cast<int>(getpid()));
            return 0;
        });
        // The child exits with the grandchild's result, so a failure two levels down reaches the
        // parent.
        return nuvtest::ExitCode(grandchild);
    });
    ASSERT_EQ(nuvtest::ExitCode(status), 0);
    log->Put(llInfo, lfPid, "parent after");
    log->CloseLog();

    const std::string text = nuvtest::ReadFile(path);
    const std::string parent = "t[" + std::to_string(getpid()) + "] <i> parent ";
    EXPECT_NE(text.find(parent + "before\n"), std::string::npos) << text;
    EXPECT_NE(text.find(parent + "after\n"), std::string::npos) << text;
    // Each child's line carries the pid it wrote itself.
    const std::regex line(R"(t\[(\d+)\] <i> (child|grandchild) (\d+)\n)");
    int children = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
        // The pid in brackets must equal the pid the process wrote into its own message.
        EXPECT_EQ((*it)[1].str(), (*it)[3].str()) << text;
        ++children;
    }
    EXPECT_EQ(children, 2) << text;
}
