// Occupants of a path: forked children of the test's session that hold a
// tree in every way the lister knows, and the staged stopping of them.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NUVLogProvider.h"
#include "NUVOfl.h"
#include "NUVUtils.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace NUV;
using nuvtest::ErrorOf;
using nuvtest::Scaled;
using nuvtest::StderrOf;
using nuvtest::TempDir;
using nuvtest::WorkingDir;
using nuvtest::WriteFile;

namespace {

using Occupants = std::map<std::string, std::string>;

// How a child holds the path.
enum class Hold { Cwd, Root, Open, Map, MapThenDelete };

struct OccupantSpec {
    Hold hold = Hold::Cwd;
    std::string path;
    bool ownSession = false;
    std::vector<int> ignored;
    // When set, the child runs this copy of sleep(1) once it holds the path,
    // so that it has a name of its own (ignored signals stay ignored).
    std::string program;
};

// A forked child that holds a path until it is signalled; killed and
// reaped with the object.
class Occupant {
public:
    explicit Occupant(const OccupantSpec& spec)
        : m_pid(nuvtest::StartHelper([&](int ready) {
              TakeHold(spec);
              // The pipe closes on exec or here: either way the test goes on.
              if (!spec.program.empty()) {
                  execl(spec.program.c_str(), GetFileName(spec.program).c_str(), "infinity",
                        static_cast<char*>(nullptr));
                  _exit(1);
              }
              close(ready);
              for (;;)
                  pause();
          }))
    {
    }

    ~Occupant()
    {
        if (!m_reaped)
            nuvtest::StopHelper(m_pid, SIGKILL);
    }

    Occupant(const Occupant&) = delete;
    Occupant& operator=(const Occupant&) = delete;

    pid_t pid() const { return m_pid; }
    std::string pidText() const { return std::to_string(m_pid); }

    // The signal that ended the child within `timeoutMs` (scaled); 0 while
    // it runs.
    int EndedBy(int timeoutMs = 2000)
    {
        const auto bound = Scaled(std::chrono::milliseconds(timeoutMs)).count();
        for (int waited = 0; !m_reaped; waited += 5) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_reaped = true;
                m_signal = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            } else if (waited >= bound) {
                return 0;
            } else {
                usleep(5000);
            }
        }
        return m_signal;
    }
    bool Running() { return EndedBy(0) == 0; }

private:
    static void TakeHold(const OccupantSpec& spec)
    {
        if (spec.ownSession && setsid() < 0)
            _exit(2);
        for (int sig : spec.ignored)
            signal(sig, SIG_IGN);
        bool held = true;
        switch (spec.hold) {
        case Hold::Cwd:
            held = chdir(spec.path.c_str()) == 0;
            break;
        case Hold::Root:
            held = chroot(spec.path.c_str()) == 0;
            break;
        case Hold::Open:
            held = open(spec.path.c_str(), O_RDONLY) >= 0;
            break;
        case Hold::Map:
        case Hold::MapThenDelete: {
            const int fd = open(spec.path.c_str(), O_RDONLY);
            held = fd >= 0 && mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) != MAP_FAILED;
            close(fd);
            if (spec.hold == Hold::MapThenDelete)
                held = held && unlink(spec.path.c_str()) == 0;
            break;
        }
        }
        if (!held)
            _exit(3);
    }

    const pid_t m_pid;
    bool m_reaped = false;
    int m_signal = 0;
};

// The test program's own name, which forked children share.
std::string OwnName()
{
    char link[512];
    const ssize_t length = readlink("/proc/self/exe", link, sizeof link - 1);
    link[length > 0 ? length : 0] = '\0';
    return GetFileName(link);
}

class OflTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        nuvtest::ResetLogProvider();
        tree = tmp.path() + "/tree";
        CreateDir(tree + "/abc", 0755);
        WriteFile(tree + "/abc/file", std::string(8192, 'x'));
        CreateDir(tmp.path() + "/bin", 0755);
    }

    // A copy of sleep(1) named `name`, outside the tree unless `dir` says.
    std::string Program(const std::string& name, const std::string& dir = "")
    {
        const std::string path = (dir.empty() ? tmp.path() + "/bin" : dir) + "/" + name;
        CopyFile("/bin/sleep", path);
        return path;
    }

    static Occupants Find(const std::string& path, unsigned int sig = 0)
    {
        Occupants found;
        ofl(path, sig, found);
        return found;
    }

    TempDir tmp;
    std::string tree;
};

// Every way of holding the tree makes the child an occupant, listed under
// its executable's name and its process id.
TEST_F(OflTest, EachWayOfHoldingIsFound)
{
    NUV_REQUIRE_SANDBOX(); // chroot needs root
    const std::string inTree = Program("in-tree", tree);
    struct Case {
        const char* what;
        OccupantSpec spec;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"working directory", {Hold::Cwd, tree + "/abc", false, {}, Program("cwd")}, "cwd"},
        {"root directory", {Hold::Root, tree + "/abc", false, {}, ""}, OwnName()},
        {"open file", {Hold::Open, tree + "/abc/file", false, {}, Program("open")}, "open"},
        {"mapped file", {Hold::Map, tree + "/abc/file", false, {}, ""}, OwnName()},
        {"executable", {Hold::Cwd, "/", false, {}, inTree}, "in-tree"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Occupant child(c.spec);
        Occupants found;
        EXPECT_TRUE(ofl(tree, 0, found));
        EXPECT_EQ(found, (Occupants{{c.name, child.pidText()}}));
        EXPECT_TRUE(child.Running());
    }
}

// The match rule: the path itself and what lies below it, trailing slashes
// ignored, a sibling whose name extends the last component not.
TEST_F(OflTest, MatchRule)
{
    CreateDir(tree + "/ab", 0755);
    Occupant child({Hold::Cwd, tree + "/abc", false, {}, Program("sleeper")});
    const struct {
        std::string path;
        bool found;
    } cases[] = {
        {tree + "/abc", true},   {tree + "/abc/", true},  {tree + "/abc///", true},
        {tree, true},            {tree + "/", true},      {tree + "/ab", false},
        {tree + "/ab/", false},  {tree + "/abc/file", false}, {tree + "/abcd", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Occupants found;
        EXPECT_EQ(ofl(c.path, 0, found), c.found);
        EXPECT_EQ(found.size(), c.found ? 1u : 0u);
    }
}

// The maps file shows a deleted mapped file with a suffix behind its former
// path: the tree still holds the mapping, the file's own path does not.
TEST_F(OflTest, DeletedMappedFile)
{
    Occupant child({Hold::MapThenDelete, tree + "/abc/file", false, {}, ""});
    EXPECT_EQ(Find(tree), (Occupants{{OwnName(), child.pidText()}}));
    EXPECT_TRUE(Find(tree + "/abc/file").empty());
}

// Only the caller's session is searched, and the caller itself is never an
// occupant: neither listed nor signalled.
TEST_F(OflTest, OtherSessionsAndTheCallerAreLeftAlone)
{
    Occupant other({Hold::Cwd, tree, true, {}, ""});
    WorkingDir inside(tree + "/abc");
    Occupants found;
    EXPECT_FALSE(ofl(tree, SIGKILL, found));
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(other.Running());
}

// Without a signal every occupant is listed and none is touched; same-named
// occupants are listed once. With one, every occupant receives it.
TEST_F(OflTest, ListingAndSignalling)
{
    Occupant first({Hold::Cwd, tree, false, {}, ""});
    Occupant second({Hold::Open, tree + "/abc/file", false, {}, ""});
    Occupant named({Hold::Cwd, tree + "/abc", false, {}, Program("named")});
    const Occupants listed = Find(tree);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed.at("named"), named.pidText());
    EXPECT_TRUE(listed.at(OwnName()) == first.pidText() ||
                listed.at(OwnName()) == second.pidText());
    EXPECT_TRUE(first.Running() && second.Running() && named.Running());

    // "/" holds every absolute path, so the whole session occupies it.
    const Occupants everything = Find("/");
    EXPECT_EQ(everything.count("named"), 1u);

    EXPECT_EQ(Find(tree, SIGHUP).size(), 2u);
    EXPECT_EQ(first.EndedBy(), SIGHUP);
    EXPECT_EQ(second.EndedBy(), SIGHUP);
    EXPECT_EQ(named.EndedBy(), SIGHUP);
    EXPECT_TRUE(Find(tree).empty());
}

TEST_F(OflTest, RefusedCalls)
{
    Occupants found;
    EXPECT_EQ(ErrorOf([&] { ofl("", 0, found); }), "Check error Argument is empty for 'ofl'.");
    EXPECT_EQ(ErrorOf([&] { KillOccupants("", true, true, true, 0, true); }),
              "Check error Argument is empty for 'KillOccupants'.");
    EXPECT_EQ(ErrorOf([&] { KillOccupants(tree, false, false, false, 0, true); }),
              "Check error Argument is empty for 'KillOccupants'.");
}

std::string StageNotice(const std::string& path, const std::string& list, const char* signal)
{
    return "The following process are using path '" + path + "' and must be stopped:\n" + list +
           "\nThe signal '" + signal + "' is sended to them. Waiting...";
}

// Each stage signals and lists only the occupants that outlived the stages
// before it; quiet sends the same signals without a line.
TEST_F(OflTest, StagesListTheirOwnOccupants)
{
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "logged");
        Occupant dies({Hold::Cwd, tree, false, {}, Program("a-dies")});
        Occupant hup({Hold::Cwd, tree, false, {SIGHUP}, Program("b-ignores-hup")});
        Occupant term({Hold::Cwd, tree, false, {SIGHUP, SIGTERM}, Program("c-ignores-term")});
        const std::string log = StderrOf([&] { KillOccupants(tree, true, true, true, 100, quiet); });

        EXPECT_EQ(dies.EndedBy(), SIGHUP);
        EXPECT_EQ(hup.EndedBy(), SIGTERM);
        EXPECT_EQ(term.EndedBy(), SIGKILL);
        if (quiet) {
            EXPECT_EQ(log, "");
            continue;
        }
        const std::string a = "a-dies (" + dies.pidText() + ")";
        const std::string b = "b-ignores-hup (" + hup.pidText() + ")";
        const std::string c = "c-ignores-term (" + term.pidText() + ")";
        EXPECT_NE(log.find(StageNotice(tree, a + ", " + b + ", " + c, "SIGHUP")),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(StageNotice(tree, b + ", " + c, "SIGTERM")), std::string::npos)
            << log;
        EXPECT_NE(log.find(StageNotice(tree, c, "SIGKILL")), std::string::npos) << log;
    }
}

// Occupants that go at the first stage leave the later ones without a line
// or a wait; an unused path returns at once.
TEST_F(OflTest, StagesWithoutOccupantsAreSilentAndQuick)
{
    Occupant dies({Hold::Cwd, tree, false, {}, Program("dies")});
    // A stage that waited would take all of it.
    constexpr auto kStageWait = std::chrono::milliseconds(10000);
    const auto start = std::chrono::steady_clock::now();
    const std::string log = StderrOf(
        [&] { KillOccupants(tree, true, true, true, kStageWait.count(), false); });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(dies.EndedBy(), SIGHUP);
    EXPECT_NE(log.find("'SIGHUP'"), std::string::npos) << log;
    EXPECT_EQ(log.find("'SIGTERM'"), std::string::npos) << log;
    EXPECT_EQ(log.find("'SIGKILL'"), std::string::npos) << log;
    EXPECT_LT(took, kStageWait);

    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(StderrOf([&] { KillOccupants(tree, true, true, true, kStageWait.count(), false); }),
              "");
    EXPECT_LT(std::chrono::steady_clock::now() - again, kStageWait);
}

// A stage waits for an occupant that ignores its signal `wait` milliseconds
// of wall time: not less while the caller's other threads keep the processor
// busy, and not much more while the caller itself is idle.
TEST_F(OflTest, StageWaitIsWallTime)
{
    constexpr unsigned int wait = 400;
    Occupant stays({Hold::Cwd, tree, false, {SIGHUP}, ""});
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 3; ++i)
        busy.emplace_back([&] {
            while (!stop) {
            }
        });
    const auto start = std::chrono::steady_clock::now();
    KillOccupants(tree, true, false, false, wait, true);
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    for (std::thread& thread : busy)
        thread.join();

    EXPECT_GE(took, std::chrono::milliseconds(wait));
    EXPECT_LT(took, std::chrono::milliseconds(wait) + Scaled(std::chrono::milliseconds(1500)));
    EXPECT_TRUE(stays.Running());
}

// A caller working inside the path stops the others and goes on itself.
TEST_F(OflTest, CallerInsideThePathSurvives)
{
    WorkingDir inside(tree + "/abc");
    Occupant child({Hold::Cwd, tree, false, {}, ""});
    const std::string log = StderrOf([&] { KillOccupants(tree, true, true, true, 200, false); });
    EXPECT_EQ(child.EndedBy(), SIGHUP);
    EXPECT_EQ(log.find("(" + std::to_string(getpid()) + ")"), std::string::npos) << log;
    EXPECT_NE(log.find("(" + child.pidText() + ")"), std::string::npos) << log;
}

} // namespace
