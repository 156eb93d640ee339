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
        alarm(20);
        return OutputOfChild([&] { return text; }) == text ? 0 : 1;
    });
    EXPECT_EQ(ExitCode(status), 0) << "status " << status;
    EXPECT_EQ(OutputOfChild([] { return std::string(); }), "");
    EXPECT_EQ(OutputOfChild([]() -> std::string { throw 1; }), "child ended with status 25344");
}
