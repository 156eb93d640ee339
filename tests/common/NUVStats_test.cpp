#include <fcntl.h>
#include <grp.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVException.h"
#include "NUVStats.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace NUV;
using nuvtest::ErrorOf;
using testing::HasSubstr;

namespace {

// The tests of a program share its sandbox's /dev/shm with a daemon it may
// start: every block gets a name of its own, never the daemon's.
std::string UniqueName()
{
    static int serial = 0;
    return "/nuvtest-stats-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
}

// Another process's view of a block: mapped by its name.
class RawBlock {
public:
    explicit RawBlock(const std::string& name)
    {
        const int fd = shm_open(name.c_str(), O_RDWR, 0);
        if (fd < 0)
            return;
        void* mapped = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (mapped != MAP_FAILED)
            m_bytes = static_cast<unsigned char*>(mapped);
    }
    ~RawBlock()
    {
        if (m_bytes)
            munmap(m_bytes, 8192);
    }
    bool mapped() const { return m_bytes != nullptr; }
    uint64_t word(size_t offset) const
    {
        uint64_t value = 0;
        std::memcpy(&value, m_bytes + offset, 8);
        return value;
    }
    uint64_t counter(size_t index) const { return word(40 + 8 * index); }
    sem_t* semaphore() const { return reinterpret_cast<sem_t*>(m_bytes + 8); }

private:
    unsigned char* m_bytes = nullptr;
};

class StatProviderTest : public testing::Test {
protected:
    void SetUp() override { stats->Init(name); }
    void TearDown() override { stats->Destroy(); }

    // Counter names are unique too: the name map outlives blocks.
    std::string Counter(const std::string& base) { return name + ":" + base; }

    CNUVStatProvider* stats = static_cast<CNUVStatProvider*>(INUVStatProvider::GetStatProvider());
    std::string name = UniqueName();
};

const char* const kNotInitialized = "Statistic provider isn't initialized.";

} // namespace

TEST_F(StatProviderTest, CountersLiveInTheSharedBlock)
{
    const unsigned long first = stats->RegisterCounter(Counter("requests"));
    const unsigned long second = stats->RegisterCounter(Counter("sessions"));
    EXPECT_EQ(stats->RegisterCounter(Counter("requests")), first) << "known names keep their index";
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 1u);

    stats->Inc(first);
    stats->Inc(first);
    stats->Set(second, 0xFFFFFFFFFFFFFFFFUL);
    stats->Inc(second); // wraps
    EXPECT_EQ(stats->Get(first), 2u);
    EXPECT_EQ(stats->ReadCounter(Counter("requests")), 2u);
    EXPECT_EQ(stats->Get(second), 0u);
    stats->Inc(5); // only the block's bound is checked
    EXPECT_EQ(stats->Get(5), 1u);
    stats->Sync();

    RawBlock raw(name);
    ASSERT_TRUE(raw.mapped());
    EXPECT_EQ(raw.word(0), 2u) << "the count of registered counters";
    EXPECT_EQ(raw.counter(0), 2u);
    EXPECT_EQ(raw.counter(5), 1u);

    std::map<std::string, std::string> values{{Counter("sessions"), "kept"}};
    stats->GetCounters(values);
    EXPECT_EQ(values[Counter("requests")], "2");
    EXPECT_EQ(values[Counter("sessions")], "kept");

    std::list<std::string> names{"zz-first"};
    stats->EnumerateCounters(names);
    EXPECT_EQ(names.front(), "zz-first") << "appended, not replaced";
    names.pop_front();
    std::list<std::string> sorted = names;
    sorted.sort();
    EXPECT_EQ(names, sorted);
    EXPECT_THAT(names, testing::Contains(Counter("requests")));
}

TEST_F(StatProviderTest, Refusals)
{
    const std::string counter = Counter("known");
    stats->RegisterCounter(counter);
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string message;
    };
    const Case cases[] = {
        {"Inc beyond the block", [&] { stats->Inc(1018); },
         "Index of statistic counters out of range."},
        {"Get beyond the block", [&] { stats->Get(1018); },
         "Index of statistic counters out of range."},
        {"Set beyond the block", [&] { stats->Set(1018, 1); },
         "Index of statistic counters out of range."},
        {"unknown name", [&] { stats->ReadCounter("nope"); }, "Counter 'nope' not found"},
    };
    for (const Case& c : cases)
        EXPECT_THAT(ErrorOf(c.call), HasSubstr(c.message)) << c.what;

    stats->Close();
    // The refusal names the operation that was called.
    const Case closed[] = {
        {"RegisterCounter", [&] { stats->RegisterCounter(Counter("new")); }, kNotInitialized},
        {"Inc", [&] { stats->Inc(0); }, kNotInitialized},
        {"Set", [&] { stats->Set(0, 1); }, kNotInitialized},
        {"Get", [&] { stats->Get(0); }, kNotInitialized},
        {"Sync", [&] { stats->Sync(); }, kNotInitialized},
        {"ReadCounter", [&] { stats->ReadCounter(counter); }, kNotInitialized},
        {"GetCounters",
         [&] {
             std::map<std::string, std::string> values;
             stats->GetCounters(values);
         },
         kNotInitialized},
    };
    for (const Case& c : closed)
        EXPECT_THAT(ErrorOf(c.call),
                    testing::MatchesRegex("Check error Statistic provider isn't initialized\\. in "
                                          "NUVStats\\.cpp:[0-9]+\\(" +
                                          std::string(c.what) + "\\)"))
            << c.what << " after Close";
    std::list<std::string> names;
    stats->EnumerateCounters(names);
    EXPECT_THAT(names, testing::Contains(counter)) << "names need no block";
}

TEST_F(StatProviderTest, BlockHoldsAtMost1018Counters)
{
    unsigned long last = 0;
    for (int i = 0; i < 1018; ++i)
        last = stats->RegisterCounter(Counter("c" + std::to_string(i)));
    EXPECT_EQ(last, 1017u);
    EXPECT_THAT(ErrorOf([&] { stats->RegisterCounter(Counter("one too many")); }),
                HasSubstr("Amount of statistic counters is exceeded."));
    stats->Inc(1017);
    EXPECT_EQ(stats->Get(1017), 1u);
}

TEST_F(StatProviderTest, FreshBlockOverAnOldName)
{
    const unsigned long index = stats->RegisterCounter(Counter("old"));
    stats->Set(index, 41);
    RawBlock old(name);
    ASSERT_TRUE(old.mapped());

    stats->Init(name);
    EXPECT_EQ(stats->Get(index), 0u) << "a new block reads as zeros";
    EXPECT_EQ(stats->RegisterCounter(Counter("new")), 0u) << "a new block counts from 0";
    EXPECT_EQ(old.counter(index), 41u) << "a process that maps the old block keeps it";

    stats->Destroy();
    EXPECT_FALSE(RawBlock(name).mapped()) << "Destroy removes the name";
    EXPECT_THAT(ErrorOf([&] { stats->Get(0); }), HasSubstr(kNotInitialized));
    stats->Init(name); // for TearDown
}

TEST(StatProvider, FailedInitLeavesNoBlock)
{
    INUVStatProvider* stats = INUVStatProvider::GetStatProvider();
    EXPECT_EQ(ErrorOf([&] { stats->Init("/nuvtest/no-such-dir"); }),
              "Failed to open StatProvider '/nuvtest/no-such-dir'.");
    EXPECT_THAT(ErrorOf([&] { stats->Inc(0); }), HasSubstr(kNotInitialized));
}

// /dev/shm is open to every local user, who may make a block's name first:
// a file, an empty directory, one that holds a file, or a loop that makes
// the name exclusively as fast as it can. Root's block takes the name all
// the same, and a reader finds it there; of what Init made, only the block
// is left (a directory it cannot remove is moved aside).
TEST(StatProvider, ABlockTakesItsNameWhateverAnotherUserMadeThere)
{
    NUV_REQUIRE_SANDBOX();
    constexpr uid_t kOther = 65534;
    // Runs `body` as the other user in a child; its exit code.
    const auto asOther = [](const std::function<int()>& body) {
        return nuvtest::ExitCode(nuvtest::RunInChildrenAtOnce(1, [&](int) {
                   if (setgroups(0, nullptr) != 0 || setresgid(kOther, kOther, kOther) != 0 ||
                       setresuid(kOther, kOther, kOther) != 0)
                       return 90;
                   return body();
               })[0]);
    };
    struct Case {
        const char* what;
        // Made as the other user at the block's path before Init.
        std::function<int(const std::string&)> plant;
        // What is left of it beside the block.
        size_t left;
    };
    const std::vector<Case> cases = {
        {"a file", [](const std::string& path) {
             const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
             return fd >= 0 && write(fd, "x", 1) == 1 && close(fd) == 0 ? 0 : 1;
         }, 0},
        {"an empty directory", [](const std::string& path) { return mkdir(path.c_str(), 0777); }, 0},
        {"a directory with a file", [](const std::string& path) {
             return mkdir(path.c_str(), 0777) == 0 &&
                            close(open((path + "/x").c_str(), O_RDWR | O_CREAT, 0666)) == 0
                        ? 0
                        : 1;
         }, 1},
        {"a link to a file of root's", [](const std::string& path) {
             return symlink("/dev/shm/nuvtest-stats-target", path.c_str());
         }, 0},
    };
    INUVStatProvider* stats = INUVStatProvider::GetStatProvider();
    const auto entries = [] {
        std::set<std::string> names = nuvtest::EntryNames("/dev/shm");
        names.erase("nuvtest-stats-target");
        return names;
    };
    nuvtest::WriteFile("/dev/shm/nuvtest-stats-target", "root's");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = UniqueName();
        const std::string path = "/dev/shm" + name;
        const std::set<std::string> before = entries();
        ASSERT_EQ(asOther([&] { return c.plant(path); }), 0);
        EXPECT_EQ(nuvtest::ErrorOf([&] { stats->Init(name); }), "");
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(nuvtest::ReadFile("/dev/shm/nuvtest-stats-target"), "root's");
        stats->RegisterCounter(name + ":planted");
        RawBlock reader(name);
        ASSERT_TRUE(reader.mapped());
        EXPECT_EQ(reader.word(0), 1u);
        stats->Destroy();
        std::set<std::string> after = entries();
        EXPECT_EQ(after.size(), before.size() + c.left) << testing::PrintToString(after);
        for (const std::string& entry : after)
            if (before.count(entry) == 0)
                std::filesystem::remove_all("/dev/shm/" + entry);
    }
    unlink("/dev/shm/nuvtest-stats-target");

    // A loop beside the starts, each of which removes its block at the end
    // as the daemon's does, so that every start meets the loop anew: one
    // that makes the name exclusively as fast as it can, and one that makes
    // a directory there and removes it again, so that the name may hold a
    // directory one moment and nothing the next.
    const struct {
        const char* what;
        std::function<void(const std::string&)> step;
    } loops[] = {
        {"an exclusive create", [](const std::string& path) {
             const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
             if (fd >= 0)
                 close(fd);
         }},
        {"a directory made and removed", [](const std::string& path) {
             if (mkdir(path.c_str(), 0777) == 0)
                 rmdir(path.c_str());
         }},
    };
    for (const auto& l : loops) {
        SCOPED_TRACE(l.what);
        const std::string name = UniqueName();
        const std::string path = "/dev/shm" + name;
        const std::set<std::string> before = entries();
        const pid_t loop = nuvtest::StartHelper([&](int ready) {
            if (setgroups(0, nullptr) != 0 || setresgid(kOther, kOther, kOther) != 0 ||
                setresuid(kOther, kOther, kOther) != 0)
                _exit(90);
            close(ready);
            for (;;)
                l.step(path);
        });
        ASSERT_TRUE(nuvtest::WaitUntil([&] {
            struct stat st {};
            return lstat(path.c_str(), &st) == 0 && st.st_uid == kOther;
        }));
        int opened = 0;
        std::string failed;
        for (int i = 0; i < 200; ++i) {
            const std::string error = nuvtest::ErrorOf([&] { stats->Init(name); });
            opened += error.empty();
            if (!error.empty())
                failed = error;
            stats->Destroy();
        }
        nuvtest::StopHelper(loop, SIGKILL);
        EXPECT_EQ(opened, 200) << failed;
        unlink(path.c_str());
        rmdir(path.c_str());
        EXPECT_EQ(entries(), before);
    }
}

// A start killed while it makes its block leaves that block beside the
// name, under a name of its own: the next Init of the name removes what this
// account left there, and leaves another user's entries as they are.
TEST(StatProvider, BlocksLeftByKilledInitsGoWithTheNextInit)
{
    NUV_REQUIRE_SANDBOX();
    INUVStatProvider* stats = INUVStatProvider::GetStatProvider();
    const std::string name = UniqueName();
    const std::string prefix = "." + name.substr(1) + ".";
    const auto left = [&] {
        std::set<std::string> names;
        for (const std::string& entry : nuvtest::EntryNames("/dev/shm"))
            if (entry.compare(0, prefix.size(), prefix) == 0)
                names.insert(entry);
        return names;
    };
    const std::string others = "/dev/shm/" + prefix + "abc123";
    nuvtest::WriteFile(others, "");
    ASSERT_EQ(chown(others.c_str(), 65534, 65534), 0);
    // The child's Init stops where its block's file exists and has no size
    // yet: giving the file its size goes past the child's file size limit,
    // and the kernel's SIGXFSZ for it is taken by a handler that says so on
    // a pipe and waits there to be killed.
    static int told = -1;
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    told = pipeFds[1];
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        signal(SIGXFSZ, [](int) {
            const char inside = 'I';
            if (write(told, &inside, 1) == 1)
                for (;;)
                    pause();
            _exit(3);
        });
        const rlimit small{1, 1};
        setrlimit(RLIMIT_FSIZE, &small);
        try {
            stats->Init(name);
        } catch (...) {
        }
        _exit(2); // Init went past the point without a signal
    }
    close(pipeFds[1]);
    char inside = 0;
    const bool stopped = read(pipeFds[0], &inside, 1) == 1;
    close(pipeFds[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(stopped) << "the child ended with " << status << " before its Init was killed";
    ASSERT_EQ(left().size(), 2u) << "the killed Init left no block";
    EXPECT_EQ(nuvtest::ErrorOf([&] { stats->Init(name); }), "");
    EXPECT_EQ(left(), std::set<std::string>{prefix + "abc123"});
    stats->Destroy();
    unlink(others.c_str());
}

namespace {

// Children forked after two registrations see both names and count into
// the parent's counters; a name a child registers stays its own.
void ExpectChildrenCountIntoTheParentsCounters(
    CNUVStatProvider* stats, const std::function<std::string(const char*)>& Counter)
{
    const unsigned long requests = stats->RegisterCounter(Counter("requests"));
    const unsigned long sessions = stats->RegisterCounter(Counter("sessions"));
    constexpr int kChildren = 3;
    constexpr int kCounts = 2000;
    pid_t children[kChildren];
    for (pid_t& child : children) {
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool ok = stats->ReadCounter(Counter("requests")) < kChildren * kCounts;
            for (int i = 0; i < kCounts; ++i) {
                stats->Inc(requests);
                stats->Inc(sessions);
            }
            ok = ok && stats->RegisterCounter(Counter("child only")) >= 2;
            _exit(ok ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(nuvtest::ExitCode(status), 0);
    }
    EXPECT_EQ(stats->Get(requests), unsigned(kChildren * kCounts));
    EXPECT_EQ(stats->ReadCounter(Counter("sessions")), unsigned(kChildren * kCounts));
    EXPECT_THAT(ErrorOf([&] { stats->ReadCounter(Counter("child only")); }),
                HasSubstr("not found"));
    EXPECT_EQ(stats->RegisterCounter(Counter("parent")), unsigned(2 + kChildren))
        << "indexes come from the shared count";
}

} // namespace

TEST_F(StatProviderTest, ForkedChildrenCountIntoTheParentsCounters)
{
    ExpectChildrenCountIntoTheParentsCounters(stats,
                                              [this](const char* base) { return Counter(base); });
}

// The block of a start that found no room in /dev/shm: no name holds it, and
// the processes forked afterwards count into it all the same.
TEST_F(StatProviderTest, ForkedChildrenCountIntoAnUnnamedBlock)
{
    stats->Destroy();
    stats->InitUnnamed();
    ExpectChildrenCountIntoTheParentsCounters(stats,
                                              [this](const char* base) { return Counter(base); });
    EXPECT_FALSE(RawBlock(name).mapped()) << "the unnamed block took a name";
}

// A fork while another thread holds the provider's lock, or a process that
// dies holding the block's semaphore, must not stop anybody from counting.
TEST_F(StatProviderTest, NoLockOutlivesItsHolder)
{
    const unsigned long index = stats->RegisterCounter(Counter("hits"));
    std::atomic<bool> held{false};
    std::thread holder([&] {
        stats->LockForFork();
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stats->UnlockAfterFork();
    });
    while (!held)
        std::this_thread::yield();
    int status = nuvtest::RunInChild([&] {
        alarm(nuvtest::ScaledSeconds(5));
        stats->Inc(index);
        stats->RegisterCounter(Counter("in child"));
        return 0;
    });
    holder.join();
    EXPECT_EQ(nuvtest::ExitCode(status), 0) << "child hung on a lock copied by fork";

    RawBlock raw(name);
    ASSERT_TRUE(raw.mapped());
    status = nuvtest::RunInChild([&] {
        sem_wait(raw.semaphore());
        return 0; // ends without giving the semaphore back
    });
    ASSERT_EQ(nuvtest::ExitCode(status), 0);
    status = nuvtest::RunInChild([&] {
        alarm(nuvtest::ScaledSeconds(5));
        stats->Inc(index);
        stats->Set(index, stats->Get(index) + 1);
        stats->Sync();
        return 0;
    });
    EXPECT_EQ(nuvtest::ExitCode(status), 0) << "counting waited for a dead process";
    EXPECT_EQ(stats->Get(index), 3u);
}

// A process that died holding the block's semaphore must not stop a
// registration for ever, nor, through the provider's lock that the
// registration holds, every fork of the process. The case runs in a child
// that an alarm ends should anything wait for ever.
TEST_F(StatProviderTest, RegistrationOutlivesADeadHolderOfTheSemaphore)
{
    stats->RegisterCounter(Counter("first"));
    RawBlock raw(name);
    ASSERT_TRUE(raw.mapped());
    int status = nuvtest::RunInChild([&] {
        sem_wait(raw.semaphore());
        return 0; // ends without giving the semaphore back
    });
    ASSERT_EQ(nuvtest::ExitCode(status), 0);

    status = nuvtest::RunInChild([&] {
        alarm(nuvtest::ScaledSeconds(20));
        std::atomic<unsigned long> index{0};
        std::thread registrar([&] { index = stats->RegisterCounter(Counter("second")); });
        // Let the registration take the provider's lock and meet the semaphore.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (nuvtest::ExitCode(nuvtest::RunInChild([] { return 0; })) != 0)
            return 2;
        registrar.join();
        if (index != 1)
            return 3;
        // The semaphore is given back: the next registration does not wait.
        const auto start = std::chrono::steady_clock::now();
        if (stats->RegisterCounter(Counter("third")) != 2)
            return 4;
        return std::chrono::steady_clock::now() - start < std::chrono::seconds(1) ? 0 : 5;
    });
    EXPECT_EQ(nuvtest::ExitCode(status), 0) << "status " << status;
}
