// The build as a developer runs it again: a build tree configured a second
// time (after an edit of a CMake file, or by scripts/test after a build by
// hand) keeps every command, so that nothing is rebuilt for it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtils.h"

using namespace nuvtest;

namespace {

TEST(ConfigureTest, ASecondConfigureChangesNoCommand)
{
    const TempDir tree;
    const auto commands = [&] {
        const ProgramResult listed = RunProgram({NUV_NINJA, "-C", tree.path(), "-t", "commands"});
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        return listed.out;
    };
    // The whole tree as scripts/test configures it: most of the packages'
    // checks are the tests' own, and one of the product's is made only in
    // the sanitizer build.
    const ProgramResult first =
        RunProgram({NUV_CMAKE_COMMAND, "-S", NUV_TEST_SOURCE_DIR, "-B", tree.path(), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Debug", "-DNUV_SANITIZE=ON", "-DNUV_BUILD_TESTS=ON"});
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const std::string before = commands();
    const ProgramResult again = RunProgram({NUV_CMAKE_COMMAND, "-S", NUV_TEST_SOURCE_DIR, "-B",
                                            tree.path()});
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    const std::string after = commands();
    EXPECT_FALSE(before.empty());
    if (before == after)
        return;
    // The first command that changed says which flag moved.
    size_t line = 0;
    while (line < before.size() && line < after.size() && before[line] == after[line])
        ++line;
    line = before.rfind('\n', line) == std::string::npos ? 0 : before.rfind('\n', line) + 1;
    ADD_FAILURE() << "first changed command:\n"
                  << before.substr(line, before.find('\n', line) - line) << "\nnow:\n"
                  << after.substr(line, after.find('\n', line) - line);
}

} // namespace
