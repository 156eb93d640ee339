// The connection marker that the daemon keeps in step with its link to the
// directory: each change reported once with its trigger, and never a write
// through whatever else somebody put at the marker's name.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVCore.h"
#include "NUVSignals.h"
#include "TestUtils.h"
#include "nuvd.h"

using namespace nuvtest;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// Exercises NUV::ChangeConnectionState and NUV::CheckConnectionState against a marker path in a
// temporary directory, set through the core's NUV_PRM_CONN_LOCK_FILE setting. SetUp registers
// Record for the ConnectionLost and ConnectionRestored triggers, and Record appends each firing as
// "action argument" to this list. SetUp clears the list, so each test sees only its own firings.
// Each test checks the log text, the list and the file on disk.
std::vector<std::string> fired;

bool Record(NUV::INUVCore*, const std::string& action, const std::string& argument,
            NUV::CNUVCommand*, void*)
{
    fired.push_back(action + " " + argument);
    return true;
}

bool IsRegular(const std::string& path)
{
    // lstat does not follow links, so a link to a regular file counts as not regular here, which
    // the link test relies on.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class ConnectionStateTest : public testing::Test {
protected:
    void SetUp() override
    {
        ResetLogProvider();
        fired.clear();
        core.SetSettingsValue("NUV_PRM_CONN_LOCK_FILE", marker);
        for (const char* action : {"ConnectionLost", "ConnectionRestored"})
            core.RegisterTrigger(action, "test", Record);
    }
    void TearDown() override { NUV::RestoreSignalHandlers(); }

    // What the change logs.
    std::string Change(bool lost)
    {
        return StderrOf([&] { NUV::ChangeConnectionState(core, lost); });
    }

    NUV::CNUVCore core;
    TempDir dir;
    // marker and victim are built from dir, which is declared above them and so is initialized
    // first.
    const std::string marker = dir / "conn.alive";
    const std::string victim = dir / "victim";
};

TEST_F(ConnectionStateTest, EachChangeIsReportedOnceAndTheMarkerFollowsIt)
{
    WriteFile(marker, "");
    EXPECT_TRUE(NUV::CheckConnectionState(core));

    // Each state is set twice, so a count of one shows that the repeated change logs nothing.
    const std::string lost = Change(true) + Change(true);
    EXPECT_EQ(Occurrences(lost, "Connection lost."), 1) << lost;
    EXPECT_FALSE(Exists(marker));
    EXPECT_FALSE(NUV::CheckConnectionState(core));

    const std::string restored = Change(false) + Change(false);
    EXPECT_EQ(Occurrences(restored, "Connection restored."), 1) << restored;
    EXPECT_TRUE(IsRegular(marker));
    EXPECT_TRUE(NUV::CheckConnectionState(core));
    EXPECT_THAT(fired, ElementsAre("ConnectionLost NUVD_TASKS", "ConnectionRestored NUVD_TASKS"));
}

TEST_F(ConnectionStateTest, ALinkAtTheMarkersNameIsNeverFollowed)
{
    for (const bool victimExists : {true, false}) {
        SCOPED_TRACE(victimExists ? "a link to a file" : "a dangling link");
        fired.clear();
        // Clears what the previous pass left, including the regular marker it restored; unlink on
        // a missing path just fails.
        unlink(victim.c_str());
        unlink(marker.c_str());
        if (victimExists) {
            WriteFile(victim, "victim\n");
            chmod(victim.c_str(), 0600);
        }
        ASSERT_EQ(symlink(victim.c_str(), marker.c_str()), 0);

        // A link is no marker: nothing is lost, and the restored marker
        // takes its place.
        EXPECT_FALSE(NUV::CheckConnectionState(core));
        // With only a link at the name, losing the connection logs nothing and fires no trigger.
        EXPECT_EQ(Change(true), "");
        EXPECT_THAT(fired, IsEmpty());
        Change(false);
        EXPECT_THAT(fired, ElementsAre("ConnectionRestored NUVD_TASKS"));
        EXPECT_TRUE(IsRegular(marker));
        EXPECT_EQ(Exists(victim), victimExists);
        if (victimExists) {
            EXPECT_EQ(ReadFile(victim), "victim\n");
            EXPECT_EQ(ModeOf(victim), 0600u);
        }
    }
}

TEST_F(ConnectionStateTest, AFailureIsAWarning)
{
    // A directory at the marker's name makes its creation fail.
    ASSERT_EQ(mkdir(marker.c_str(), 0755), 0);
    const std::string log = Change(false);
    EXPECT_THAT(log, testing::HasSubstr("Failed to create file '" + marker + "'."));
    EXPECT_FALSE(NUV::CheckConnectionState(core));

    // An empty setting makes the check fail with its own message.
    core.SetSettingsValue("NUV_PRM_CONN_LOCK_FILE", "");
    EXPECT_THAT(StderrOf([&] { EXPECT_FALSE(NUV::CheckConnectionState(core)); }),
                testing::HasSubstr("Argument is empty for 'CheckConnectionState'."));
}

} // namespace
