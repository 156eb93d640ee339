// The build as a developer runs it again: a build tree configured a second
// time (after an edit of a CMake file, or by scripts/test after a build by
// hand) keeps every command, so that nothing is rebuilt for it.
#include <sstream>
#include <string>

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
    // The first command that changed says which flag moved.
    std::istringstream beforeLines(before), afterLines(after);
    std::string was, now;
    while (std::getline(beforeLines, was)) {
        if (!std::getline(afterLines, now)) {
            ADD_FAILURE() << "command gone:\n" << was;
            return;
        }
        if (was != now) {
            ADD_FAILURE() << "first changed command:\n" << was << "\nnow:\n" << now;
            return;
        }
    }
    if (std::getline(afterLines, now))
        ADD_FAILURE() << "command added:\n" << now;
}

} // namespace
