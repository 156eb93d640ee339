// Runs of the small program built on the application frame (nuv-frame-test,
// FrameProgram.cpp) and what the frame's tests expect of one run.
#pragma once

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestUtils.h"

namespace nuvtest {

const std::string kFrameProgram = NUV_FRAME_TEST_PROGRAM;

// The program with `args` and the variables of `env`, logging into `log`.
inline ProgramResult RunFrameProgram(const std::vector<std::string>& args,
                                     std::vector<std::string> env, const std::string& log)
{
    std::vector<std::string> argv{kFrameProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back("FRAME_LOG_FILE=" + log);
    return RunProgram(argv, "", env);
}

// The outcome of one run.
struct Expected {
    int code;
    std::string out; // in standard output
    std::string err; // in standard error
    bool ran;        // the command's output is there
};

// One run of the program, for tables of cases.
struct RunCase {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    Expected expected;
};

inline void ExpectOutcome(const ProgramResult& result, const Expected& expected)
{
    EXPECT_EQ(result.exitCode, expected.code) << result.err;
    EXPECT_THAT(result.out, testing::HasSubstr(expected.out));
    EXPECT_THAT(result.err, testing::HasSubstr(expected.err));
    if (!expected.ran) {
        EXPECT_THAT(result.out, testing::Not(testing::HasSubstr("ran ")));
    }
}

} // namespace nuvtest
