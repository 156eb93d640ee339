// The shared test helpers whose faults would hide the faults of the tests
// that use them.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "TestUtils.h"

using namespace nuvtest;

// More than a pipe holds: the text comes back whole, and the child is not
// left blocked on a full pipe (the reader ends by its alarm if it is).
TEST(TestUtils, OutputOfChildTakesAnyLength)
{
    std::string text;
    for (int line = 0; text.size() < (1u << 20); ++line)
        text += "line " + std::to_string(line) + "\n";
    const int status = RunInChild([&] {
        alarm(ScaledSeconds(20));
        return OutputOfChild([&] { return text; }) == text ? 0 : 1;
    });
    EXPECT_EQ(ExitCode(status), 0) << "status " << status;
    EXPECT_EQ(OutputOfChild([] { return std::string(); }), "");
    EXPECT_EQ(OutputOfChild([]() -> std::string { throw 1; }), "child ended with status 25344");
}

// A run's time is read from its log's banners: the last run of several, a
// run over midnight, and none while its closing banner is missing.
TEST(TestUtils, LoggedRunSecondsTakesTheLastRunsBanners)
{
    const auto banner = [](const char* stamp, const char* brace) {
        return std::string("--< ") + stamp + " >--------< " + brace + " >----------\n";
    };
    const std::string first = banner("01.03.2024 10:00:00.000", "{") + "Mar 01 10:00:00 a line\n" +
                              banner("01.03.2024 10:00:30.000", "}");
    struct Case {
        const char* what;
        std::string log;
        double seconds;
    };
    const Case cases[] = {
        {"one run", first, 30},
        {"the last of two", first + banner("01.03.2024 10:01:00.250", "{") +
                                banner("01.03.2024 10:01:04.500", "}"),
         4.25},
        {"over midnight", banner("31.12.2024 23:59:58.900", "{") +
                              banner("01.01.2025 00:00:01.100", "}"),
         2.2},
        {"still running", first + banner("01.03.2024 10:01:00.000", "{"), -1},
        {"no banners", "Mar 01 10:00:00 a line\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(LoggedRunSeconds(c.log), c.seconds, 0.0005);
    }
}

// A program name is looked up along PATH as execvp looks it up: a file that
// cannot be executed or a directory of that name is passed over for a later
// match, an empty element (leading, inner, trailing, or PATH empty) is the
// working directory, and a name found nowhere exits with 127. Each case runs
// in a child, whose PATH and working directory it sets.
TEST(TestUtils, StartProgramSearchesPathAsExecvpDoes)
{
    TempDir dir;
    const auto program = [&](const std::string& at, const std::string& says, mode_t mode) {
        mkdir((dir / at).c_str(), 0755);
        WriteFile(dir / at + "/probe", "#!/bin/sh\necho " + says + "\n");
        ASSERT_EQ(chmod((dir / at + "/probe").c_str(), mode), 0);
    };
    program("bin", "bin", 0755);
    program("cwd", "cwd", 0755);
    program("plain", "plain", 0644);
    mkdir((dir / "dir").c_str(), 0755);
    mkdir((dir / "dir/probe").c_str(), 0755);
    struct Case {
        std::string path;
        const char* outcome; // exit code and output
    };
    const Case cases[] = {
        {dir / "missing:" + dir / "bin", "0 bin\n"},
        {dir / "plain:" + dir / "bin", "0 bin\n"},
        {dir / "dir:" + dir / "bin", "0 bin\n"},
        {dir / "missing:" + dir / "plain:" + dir / "dir", "127 "},
        {":" + dir / "bin", "0 cwd\n"},
        {dir / "missing::" + dir / "bin", "0 cwd\n"},
        {dir / "missing:", "0 cwd\n"},
        {"", "0 cwd\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("PATH=" + c.path);
        EXPECT_EQ(OutputOfChild([&] {
                      setenv("PATH", c.path.c_str(), 1);
                      if (chdir((dir / "cwd").c_str()) != 0)
                          return std::string("chdir failed");
                      const ProgramResult run = RunProgram({"probe"});
                      return std::to_string(run.exitCode) + " " + run.out;
                  }),
                  c.outcome);
    }
}
