// What editing a managed block costs next to the same file's bare safe
// rewrite: the edit opens a file, sets a parameter already in its block and
// saves it; the baseline does once the file work that such an edit must
// do, without the edit: it reads the file whole, takes the saves' lock (as
// root), writes its bytes to a temporary file in the same directory with the
// file's mode, finds the first version kept, syncs and renames the file over
// the target and syncs the directory, the two in alternating rounds. Prints
// the time per line at 1,000, 10,000 and 100,000 lines in this process (it
// should stay flat as files grow), and at 10,000 lines the ratio of the two
// where it counts: in a process that edits once, as nuv-client and the task
// process do (goal: at most 1.5), each edit and each baseline in a fresh
// process of its own, timed there from the open to the end of the save;
// beside it the ratio in this process, whose heap the edits before have
// warmed (no goal).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "NUVConfigFile.h"
#include "NUVCoreUtils.h"
#include "NUVFd.h"
#include "NUVLogProvider.h"
#include "BenchFigures.h"
#include "ProcessTree.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace NUV;

namespace {

const long kSizes[] = {1000, 10000, 100000};
const long kRatioSize = 10000;
const int kRounds = 15;
const int kRuns = 5; // of each kind in a round
const double kFreshGoal = 1.5;
// The arguments that make the program one fresh process's edit or write.
const char* const kEditOnce = "--edit-once";
const char* const kWriteOnce = "--write-once";

INUVCore* g_core = nullptr;
std::string g_dir;

std::string PathFor(long lines, const char* kind)
{
    return g_dir + "/" + kind + "-" + std::to_string(lines) + ".conf";
}

// A managed file of `lines` lines with its header and, halfway, the block
// that the edit changes.
std::string ManagedText(long lines)
{
    std::string text = "# --NUV_CONFIG_COMMENT--\n# managed\n# --NUV_COMMENT_END--\n";
    for (long i = 0; i < lines - 7; ++i) {
        if (i == (lines - 7) / 2)
            text += "# --PRE-NUV-- NAME=first\n# ---NUV_BEGIN---\nNAME=old\n# ----NUV_END----\n";
        text += "option_" + std::to_string(i) + " = value " + std::to_string(i) + "\n";
    }
    return text;
}

// Opens the managed file at `path`, sets its parameter to `value` and
// saves it; false when it cannot be opened.
bool EditOnce(const std::string& path, const char* value)
{
    CNUVConfigFile file(*g_core);
    if (!file.Open(path, "", false))
        return false;
    file.SetParamValue("NAME", value);
    file.Save(false);
    return true;
}

// `kRuns` edits of the file of `lines` lines.
double Edit(long lines)
{
    const std::string path = PathFor(lines, "edit");
    static unsigned n = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns; ++i)
        if (!EditOnce(path, ++n % 2 ? "one" : "two"))
            throw std::runtime_error("cannot open " + path);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes into `lock` the lock of the saves in the directory `dirFd` that a
// root process takes; another account takes none.
void LockSaves(int dirFd, CFd& lock)
{
    if (geteuid() != 0)
        return;
    struct stat dir {};
    if (fstat(dirFd, &dir) != 0)
        throw std::runtime_error("cannot stat the directory");
    char name[64];
    std::snprintf(name, sizeof name, "/run/nuv-saves/%llx-%llx.lock",
                  static_cast<unsigned long long>(dir.st_dev),
                  static_cast<unsigned long long>(dir.st_ino));
    lock.Reset(open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0 && errno == ENOENT && mkdir("/run/nuv-saves", 0700) == 0)
        lock.Reset(open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0 || flock(lock.get(), LOCK_EX) != 0)
        throw std::runtime_error(std::string("cannot lock ") + name);
}

// The file work of an edit of `from` saved to `path` in the directory
// `dir`, done bare: `from` read whole into memory of its size, then under
// the saves' lock its bytes written to a temporary file beside `path` with
// the mode of `from`, `path` and its first version found there (its
// reserve is kept), the temporary file synced and renamed over `path`, and
// `dir` synced.
void BareEdit(const std::string& from, const std::string& path, const std::string& dir)
{
    CFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (in.get() < 0 || fstat(in.get(), &st) != 0)
        throw std::runtime_error("cannot open " + from);
    const size_t size = static_cast<size_t>(st.st_size);
    const std::unique_ptr<char[]> text(new char[size]);
    size_t done = 0;
    for (ssize_t count = 1; done < size && count > 0; done += static_cast<size_t>(count))
        count = std::max<ssize_t>(read(in.get(), text.get() + done, size - done), 0);
    if (done != size || !in.Close())
        throw std::runtime_error("cannot read " + from);

    const CFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0)
        throw std::runtime_error("cannot open " + dir);
    CFd lock;
    LockSaves(dirFd.get(), lock);
    const std::string temp = path + ".tmp";
    CFd out(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
    struct stat kept {};
    const bool written = out.get() >= 0 && fchmod(out.get(), st.st_mode & 07777) == 0 &&
                         write(out.get(), text.get(), size) == static_cast<ssize_t>(size) &&
                         stat(path.c_str(), &kept) == 0 &&
                         stat((path + ".before_nuv").c_str(), &kept) == 0 &&
                         fsync(out.get()) == 0 && out.Close();
    if (!written || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        throw std::runtime_error("cannot write " + path);
    }
    if (fsync(dirFd.get()) != 0)
        throw std::runtime_error("cannot sync " + dir);
}

// `kRuns` bare edits of the file that the edit of `lines` lines writes.
double Baseline(long lines)
{
    const std::string from = PathFor(lines, "edit");
    const std::string path = PathFor(lines, "baseline");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns; ++i)
        BareEdit(from, path, g_dir);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// This program's own file, which a fresh process runs again.
std::string g_self;

// `kRuns` fresh processes, each making one edit (`kEditOnce`) or one bare
// edit (`kWriteOnce`) of the file of `lines` lines and telling its time;
// the seconds of those times together.
double Fresh(long lines, const char* kind)
{
    static unsigned n = 0;
    double seconds = 0;
    for (int i = 0; i < kRuns; ++i) {
        const std::vector<std::string> argv =
            std::strcmp(kind, kEditOnce) == 0
                ? std::vector<std::string>{g_self, kind, PathFor(lines, "edit"), ++n % 2 ? "one" : "two"}
                : std::vector<std::string>{g_self, kind, PathFor(lines, "edit"),
                                           PathFor(lines, "baseline"), g_dir};
        const nuvtest::ProgramResult run = nuvtest::RunProgram(argv);
        double one = -1;
        if (run.exitCode != 0 || std::sscanf(run.out.c_str(), "%lf", &one) != 1 || one < 0)
            throw std::runtime_error(std::string("a fresh process's ") + kind + " failed: " +
                                     run.err);
        seconds += one;
    }
    return seconds;
}

// The program as one fresh process: the core made, then one edit of
// `argv[2]` setting the parameter to `argv[3]`, or one bare edit of
// `argv[2]` saved to `argv[3]` in the directory `argv[4]`, timed from the
// open to the end of the save; prints the seconds.
int RunOnce(int argc, char** argv)
{
    CNUVLogProvider::GetLogProvider()->level = llWarning;
    const bool edit = std::string(argv[1]) == kEditOnce;
    if (argc != (edit ? 4 : 5))
        return 2;
    double seconds = -1;
    if (edit) {
        g_core = AllocateCore();
        const auto start = std::chrono::steady_clock::now();
        const bool done = EditOnce(argv[2], argv[3]);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        FreeCore(g_core);
        if (!done)
            return 1;
    } else {
        const auto start = std::chrono::steady_clock::now();
        BareEdit(argv[2], argv[3], argv[4]);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::printf("%.9f\n", seconds);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // A fresh process of the benchmark's runs in the sandbox of the one
    // that started it.
    if (argc > 1 && (std::string(argv[1]) == kEditOnce || std::string(argv[1]) == kWriteOnce))
        return RunOnce(argc, argv);
    // As root the saves lock their files below /run, which only the tests'
    // sandbox keeps from the machine. Whatever the benchmark starts ends
    // with it, as with every test program (ProcessTree.h).
    std::string why;
    if ((!nuvtest::EnterPidNamespace(&why) || !nuvtest::EnterSandbox(&why)) && geteuid() == 0) {
        std::fprintf(stderr, "test sandbox could not be set up: %s\n", why.c_str());
        return 1;
    }
    CNUVLogProvider::GetLogProvider()->level = llWarning;
    // The sandbox's /tmp is a tmpfs, where the baseline's fsync costs
    // nothing: the files go to the working directory (the build tree under
    // CTest) unless TMPDIR names a place.
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : ".") + "/nuvbench-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    g_dir = pattern;
    g_core = AllocateCore();
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        perror("readlink /proc/self/exe");
        return 1;
    }
    g_self.assign(self, static_cast<size_t>(length));

    // The baseline writes what an edit writes, and finds a first version
    // kept as the edit does; both made before the clock runs.
    // Files on disk sync at varying speed: the edit and its baseline run in
    // turn, each round beginning with the other; each figure is the median
    // of its rounds, the ratio the median of the rounds' ratios.
    int status = 0;
    double warm = -1;
    for (long lines : kSizes) {
        nuvtest::WriteFile(PathFor(lines, "edit"), ManagedText(lines));
        if (!EditOnce(PathFor(lines, "edit"), "two"))
            status = 1;
        nuvtest::WriteFile(PathFor(lines, "baseline"), "");
        nuvtest::WriteFile(PathFor(lines, "baseline") + ".before_nuv", "");
    }
    std::printf("\nTime per line (edit, baseline; medians of %d rounds of %d runs each):\n",
                kRounds, kRuns);
    for (long lines : kSizes) {
        std::vector<std::vector<double>> runs;
        try {
            runs = nuvtest::Rounds(kRounds, {[&] { return Edit(lines); },
                                             [&] { return Baseline(lines); }});
        } catch (const std::exception& e) {
            std::printf("  %6ld lines: no figure (%s)\n", lines, e.what());
            status = 1;
            continue;
        }
        const double per = 1e9 / static_cast<double>(kRuns * lines);
        std::printf("  %6ld lines: %8.1f ns  %8.1f ns\n", lines,
                    nuvtest::Median(runs[0]) * per, nuvtest::Median(runs[1]) * per);
        if (lines == kRatioSize)
            warm = nuvtest::MedianRatio(runs[0], runs[1]);
    }
    // Each edit and each write in a fresh process: what its first touches
    // of memory and code cost is the edit's, as in nuv-client.
    try {
        const std::vector<std::vector<double>> fresh =
            nuvtest::Rounds(kRounds, {[&] { return Fresh(kRatioSize, kEditOnce); },
                                      [&] { return Fresh(kRatioSize, kWriteOnce); }});
        const double per = 1e9 / static_cast<double>(kRuns * kRatioSize);
        const double ratio = nuvtest::MedianRatio(fresh[0], fresh[1]);
        std::printf("In a fresh process each, at %ld lines: edit %.1f ns, baseline %.1f ns per line\n",
                    kRatioSize, nuvtest::Median(fresh[0]) * per, nuvtest::Median(fresh[1]) * per);
        std::printf("Ratio at %ld lines in a fresh process (edit / baseline, goal: at most %.1f): "
                    "%.2f%s; in this process, warmed by the edits before (no goal): %.2f\n",
                    kRatioSize, kFreshGoal, ratio, nuvtest::OverFloor(ratio, kFreshGoal).c_str(),
                    warm);
    } catch (const std::exception& e) {
        std::printf("Ratio at %ld lines in a fresh process: no figure (%s)\n", kRatioSize, e.what());
        status = 1;
    }
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
    // Instrumentation and unoptimized code slow the edit, which works in
    // memory, far more than the baseline, which mostly waits for the disk.
    std::printf("Not an optimized build without sanitizers: the edit's figures are inflated.\n");
#endif

    FreeCore(g_core);
    for (long lines : kSizes)
        for (const char* kind : {"edit", "baseline"})
            for (const char* suffix : {"", ".before_nuv"})
                unlink((PathFor(lines, kind) + suffix).c_str());
    rmdir(g_dir.c_str());
    return status;
}
