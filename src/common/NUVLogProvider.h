// The one logger of a process: standard error, the system log and a log file.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "NUVUtils.h"

namespace NUV {

enum NUVLogLevel : int {
    llError = 0,
    llWarning = 1,
    llNotice = 2,
    llInfo = 3,
    llDebug = 4,
    llTrace = 5,
};

// Log destinations (the provider's `dest`).
constexpr unsigned long ldStdErr = 0x1;
constexpr unsigned long ldSysLog = 0x2;
constexpr unsigned long ldCsvLog = 0x4;

// Flags of one message.
constexpr unsigned long lfPid = 0x1;      // process identity on the line
constexpr unsigned long lfFileOnly = 0x2; // neither stderr nor the system log

class CNUVLogProvider {
public:
    static CNUVLogProvider* GetLogProvider();
    static void InitLogProvider();
    static void ReleseLogProvider();

    ~CNUVLogProvider();
    CNUVLogProvider(const CNUVLogProvider&) = delete;
    CNUVLogProvider& operator=(const CNUVLogProvider&) = delete;

    void Put(NUVLogLevel level, unsigned long flags, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    // The text is written as it stands: a "%" in it is printed.
    void Put(NUVLogLevel level, unsigned long flags, const std::string& text);
    // Does not test the level: callers test `level > llDebug` first.
    void Trace(const std::string& function, const std::string& file, unsigned long line,
               const char* fmt, ...) __attribute__((format(printf, 5, 6)));

    void OpenLog(const std::string& ident, const std::string& path);
    // Names the lines that follow, leaving the log file as it is.
    void SetIdent(const std::string& ident);
    void CloseLog();
    int TieToLogFile(int fd);
    const std::string& strLogFile() const;
    // Whether a log file is open: an OpenLog whose file could not be
    // opened leaves none.
    bool IsLogOpen() const;
    const std::string& strLogIdent() const;
    void MuteStdErr(bool mute);

    // Held across fork() so that a child never inherits a lock taken by
    // another thread.
    void LockForFork();
    void UnlockAfterFork();

private:
    CNUVLogProvider();

    // The text as the file and the system log get it (fileLinesEscaped).
    std::string Logged(const std::string& text) const;
    void Write(NUVLogLevel level, unsigned long flags, const std::string& body);
    void InternalPutSysLog(NUVLogLevel level, unsigned long flags, const std::string& text);
    void InternalPutStdErr(const std::string& text);
    void InternalPutCSVLog(unsigned long flags, const std::string& lineText);
    void WriteBanner(const char* brace);
    void CloseLogLocked();

    FILE* m_file = nullptr;
    std::string m_filePath;
    std::string m_ident;
    long m_muteCount = 0;
    // Guards the file, the recorded path and ident, and the system log's
    // global state, which threads of the daemon share.
    mutable std::mutex m_lock;

public:
    bool traceLocation = false;
    // Set from a signal handler, so it must be lock-free.
    std::atomic<bool> sigInt{false};
    int level = llInfo;
    unsigned long dest = ldStdErr;
    // The log file is opened only when its name holds a regular file or
    // nothing, never through a link there: for a process that writes, as
    // root, into a directory that others may write to.
    bool fileNoFollow = false;
    // The system log is the host's (the login module inside a login
    // service): lines go through syslog alone, their facility and the ident
    // given with each. openlog and closelog would leave the host's ident,
    // options and facility replaced and its connection closed, and nothing
    // can read them back to restore them.
    bool sysLogOfHost = false;
    // Error lines go to standard error also when it is no destination: a
    // program that logs to its file alone still tells the person who
    // started it why it ends.
    bool errorsToStdErr = false;
    // The log file and the system log get each line's text escaped and cut
    // (LoggedText, to kLoggedLineLimit bytes), standard error as it came:
    // for a program whose lines carry texts that others sent (an error text
    // of the daemon's, or of whoever answers in its place before Kerberos
    // has proved it) inside its own messages, where nothing tells the two
    // apart any more.
    bool fileLinesEscaped = false;
};

// Where fileLinesEscaped cuts a line: above what a program writes of its own
// (details and debug lines included), far below the 16 MB of an error text.
constexpr size_t kLoggedLineLimit = 4096;

// Creates the provider when the library is loaded and releases it at exit.
class CNUVStaticHelper {
public:
    CNUVStaticHelper();
    virtual ~CNUVStaticHelper();
};

extern CNUVStaticHelper helper;

// Logs at a message site: the level is tested first, then the text is
// formatted and checked by CNUVFormatCall and written as it stands.
void LogText(NUVLogLevel level, unsigned long flags, const std::string& text);
bool LogWanted(NUVLogLevel level);
// Logs the exception being handled (call it in a catch block) at `level`: its
// text, or the catch-all's text for the site (NUV_SITE) for anything that is
// not a standard exception.
void LogCaught(NUVLogLevel level, const char* file, const char* function, unsigned long line);
// The same at Error, giving the exit code the exception stands for: an
// ENUVError's own code, 102 for another standard exception, 101 otherwise.
int LogCaughtExitCode(const char* file, const char* function, unsigned long line);

// While one lives in a thread, each message format that NUV_LOG_SUMMED logs
// there is shown kShown times and only counted after; Flush, or the end of
// the scope, then gives one line per format saying how many were not shown.
// For a run that would say the same for each of thousands of records (a
// restore), where the lines that matter would drown. Scopes nest: the
// innermost counts.
class CNUVLogSummary {
public:
    static constexpr unsigned long kShown = 10;

    CNUVLogSummary();
    ~CNUVLogSummary();
    CNUVLogSummary(const CNUVLogSummary&) = delete;
    CNUVLogSummary& operator=(const CNUVLogSummary&) = delete;

    // Whether a message of `format` at `level` is to be shown in this
    // thread; one that is not is counted.
    static bool Shown(NUVLogLevel level, const char* format);
    // Logs the count of each format with messages not shown, and starts
    // counting anew.
    void Flush();

private:
    struct Count {
        NUVLogLevel level;
        std::string format;
        unsigned long seen;
    };
    CNUVLogSummary* m_outer;
    std::vector<Count> m_counts; // in the order of their first message
};

} // namespace NUV

extern NUV::CNUVLogProvider* pLogProvider;

#define NUV_LOG_FLAGS(level, flags, fmt, ...)                                   \
    do {                                                                        \
        if (::NUV::LogWanted(level))                                            \
            ::NUV::LogText(level, flags, NUV_FMT(fmt __VA_OPT__(, ) __VA_ARGS__)); \
    } while (0)

#define NUV_LOG(level, fmt, ...) NUV_LOG_FLAGS(level, ::NUV::lfPid, fmt __VA_OPT__(, ) __VA_ARGS__)

// NUV_LOG, summed up by the thread's CNUVLogSummary when there is one.
#define NUV_LOG_SUMMED(level, fmt, ...)                                                  \
    do {                                                                                 \
        if (::NUV::LogWanted(level) && ::NUV::CNUVLogSummary::Shown(level, fmt))         \
            ::NUV::LogText(level, ::NUV::lfPid, NUV_FMT(fmt __VA_OPT__(, ) __VA_ARGS__)); \
    } while (0)

// A trace line naming the full signature of the enclosing function.
#define NUV_TRACE(fmt, ...)                                                                 \
    do {                                                                                    \
        if (::NUV::LogWanted(::NUV::llTrace))                                               \
            ::NUV::CNUVLogProvider::GetLogProvider()->Trace(                                \
                __PRETTY_FUNCTION__, __FILE__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
