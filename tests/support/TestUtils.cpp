#include "TestUtils.h"

#include "NUVException.h"
#include "NUVLogProvider.h"

#include <ftw.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace nuvtest {

TempDir::TempDir()
{
    char pattern[] = "/tmp/nuvtest-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    nftw(
        m_path.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); },
        16, FTW_DEPTH | FTW_PHYS);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

unsigned int ModeOf(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        ADD_FAILURE() << "missing " << path;
    return st.st_mode & 07777;
}

int RunInChild(const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        std::fflush(nullptr);
        _exit(code);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

std::string OutputOfChild(const std::function<std::string()>& body)
{
    // A pipe, not a file: the child may have dropped its privileges.
    int ends[2];
    if (pipe(ends) != 0)
        throw std::runtime_error("pipe failed");
    const int status = RunInChild([&] {
        close(ends[0]);
        const std::string text = body();
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = write(ends[1], text.data() + done, text.size() - done);
            if (n <= 0)
                return 98;
            done += static_cast<size_t>(n);
        }
        return 0;
    });
    close(ends[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(ends[0]);
    if (ExitCode(status) != 0)
        return "child ended with status " + std::to_string(status);
    return text;
}

bool CapAddressSpace(unsigned long headroom)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned long usedKb = 0;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            usedKb = std::strtoul(line.c_str() + 7, nullptr, 10);
    const rlimit cap = {usedKb * 1024 + headroom, RLIM_INFINITY};
    return usedKb != 0 && setrlimit(RLIMIT_AS, &cap) == 0;
}

std::string ErrorOf(const std::function<void()>& body)
{
    try {
        body();
    } catch (const NUV::ENUVError& e) {
        return e.msg();
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::string();
}

void ResetLogProvider()
{
    NUV::CNUVLogProvider* log = NUV::CNUVLogProvider::GetLogProvider();
    log->CloseLog();
    log->level = NUV::llInfo;
    log->dest = NUV::ldStdErr;
    log->traceLocation = false;
    NUV::UseTermColors(true);
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::string StderrOf(const std::function<void()>& body)
{
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
}

} // namespace nuvtest
