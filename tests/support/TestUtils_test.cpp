// The shared test helpers whose faults would hide the faults of the tests
// that use them.
#include <unistd.h>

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
