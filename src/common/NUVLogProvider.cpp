#include "NUVLogProvider.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <ctime>

#include "NUVConvert.h"
#include "NUVException.h"
#include "NUVIntl.h"

NUV::CNUVLogProvider* pLogProvider = nullptr;

namespace NUV {

namespace {

// Begins every line of the log file.
const char* LevelPrefix(int level)
{
    switch (level) {
    case llError: return NUV_KEPT_TEXT("<e> ");
    case llWarning: return NUV_KEPT_TEXT("<w> ");
    case llNotice: return NUV_KEPT_TEXT("<n> ");
    case llInfo: return NUV_KEPT_TEXT("<i> ");
    case llTrace: return NUV_KEPT_TEXT("<t> ");
    default: return NUV_KEPT_TEXT("<d> ");
    }
}

int SysLogPriority(int level)
{
    switch (level) {
    case llError: return LOG_ERR;
    case llWarning: return LOG_WARNING;
    case llNotice: return LOG_NOTICE;
    case llInfo: return LOG_INFO;
    default: return LOG_DEBUG;
    }
}

// A child forked while another thread writes a line must not inherit a held
// lock: the daemon forks its session processes while its threads log.
void PrepareFork()
{
    if (pLogProvider)
        pLogProvider->LockForFork();
}

void FinishFork()
{
    if (pLogProvider)
        pLogProvider->UnlockAfterFork();
}

// The process id on the lines: asked of the kernel once per process, not
// once per line (glibc caches it no longer); a forked child asks anew.
std::atomic<pid_t> _ownPid{0};

pid_t OwnPid()
{
    pid_t pid = _ownPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        _ownPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

void FinishForkInChild()
{
    _ownPid.store(0, std::memory_order_relaxed);
    FinishFork();
}

// The log file for appending; with `noFollow` a link or anything but a
// regular file at the name is refused (null), and so is a file with a second
// name: whoever may write in the directory can link any file of the same
// file system there, root's own included. Programs the process runs get no
// hold on it (what they write goes to their standard output and error).
FILE* OpenForAppending(const std::string& path, bool noFollow)
{
    if (!noFollow)
        return std::fopen(path.c_str(), "ae");
    // Non-blocking, so that a FIFO planted at the name does not hang the open.
    const int fd = open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    struct stat st;
    FILE* file = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        fcntl(fd, F_SETFL, O_APPEND) == 0)
        file = fdopen(fd, "a");
    if (file == nullptr)
        close(fd);
    return file;
}

} // namespace

CNUVStaticHelper helper;

CNUVStaticHelper::CNUVStaticHelper()
{
    bindtextdomain("libnuv-core", NUV_LOCALEDIR);
    CNUVLogProvider::InitLogProvider();
}

CNUVStaticHelper::~CNUVStaticHelper() { CNUVLogProvider::ReleseLogProvider(); }

CNUVLogProvider* CNUVLogProvider::GetLogProvider()
{
    if (pLogProvider == nullptr)
        throw ENUVInternalError(gettext("Log provider hasn't initialized yet."), "", NUV_SITE);
    return pLogProvider;
}

void CNUVLogProvider::InitLogProvider()
{
    static pthread_once_t atforkOnce = PTHREAD_ONCE_INIT;
    pthread_once(&atforkOnce, [] { pthread_atfork(PrepareFork, FinishFork, FinishForkInChild); });
    if (pLogProvider == nullptr)
        pLogProvider = new CNUVLogProvider();
}

void CNUVLogProvider::ReleseLogProvider()
{
    CNUVLogProvider* provider = pLogProvider;
    pLogProvider = nullptr;
    delete provider;
}

CNUVLogProvider::CNUVLogProvider() = default;

CNUVLogProvider::~CNUVLogProvider() { CloseLog(); }

void CNUVLogProvider::LockForFork() { m_lock.lock(); }
// A plain mutex: unlocking it does not check the owner, whose thread id
// differs in the child.
void CNUVLogProvider::UnlockAfterFork() { m_lock.unlock(); }

void CNUVLogProvider::Put(NUVLogLevel lvl, unsigned long flags, const char* fmt, ...)
{
    if (fmt == nullptr || lvl > level)
        return;
    va_list args;
    va_start(args, fmt);
    // Formatted once, so every destination shows the same text (and "%m"
    // the same errno).
    const std::string body = FormatV(fmt, args);
    va_end(args);
    Write(lvl, flags, body);
}

void CNUVLogProvider::Put(NUVLogLevel lvl, unsigned long flags, const std::string& text)
{
    if (lvl > level)
        return;
    Write(lvl, flags, text);
}

std::string CNUVLogProvider::Logged(const std::string& text) const
{
    return fileLinesEscaped ? LoggedText(text, kLoggedLineLimit) : text;
}

void CNUVLogProvider::Write(NUVLogLevel lvl, unsigned long flags, const std::string& body)
{
    const std::string lineText = LevelPrefix(lvl) + Logged(body);
    std::lock_guard<std::mutex> guard(m_lock);
    if (!(flags & lfFileOnly)) {
        if (dest & ldSysLog)
            InternalPutSysLog(lvl, flags, lineText);
        if ((dest & ldStdErr) || (lvl == llError && errorsToStdErr)) {
            if (lvl == llError)
                InternalPutStdErr(t_cmd("31") + _("-- ERROR:\n") + body + "\n--\n" + t_dflt());
            else if (lvl == llWarning)
                InternalPutStdErr(t_cmd("33") + _("-- WARNING:\n") + body + "\n--\n" + t_dflt());
            else
                InternalPutStdErr(body);
        }
    }
    if (dest & ldCsvLog)
        InternalPutCSVLog(flags, lineText);
}

void CNUVLogProvider::Trace(const std::string& function, const std::string& file,
                            unsigned long line, const char* fmt, ...)
{
    if (fmt == nullptr)
        return;
    va_list args;
    va_start(args, fmt);
    std::string text = LevelPrefix(llTrace) + FormatV(fmt, args) + _(" in ");
    va_end(args);
    if (traceLocation) {
        if (!file.empty())
            text += ExtractFileName(file.c_str());
        if (line != 0)
            text += ":" + std::to_string(line);
        if (!function.empty())
            text += "(" + function + ")";
    } else if (!function.empty()) {
        text += ExtractFuncName(function.c_str());
    }
    const std::string logged = Logged(text);
    std::lock_guard<std::mutex> guard(m_lock);
    if (dest & ldSysLog)
        InternalPutSysLog(llTrace, lfPid, logged);
    if (dest & ldStdErr)
        InternalPutStdErr(text);
    if (dest & ldCsvLog)
        InternalPutCSVLog(lfPid, logged);
}

void CNUVLogProvider::InternalPutSysLog(NUVLogLevel lvl, unsigned long flags,
                                        const std::string& text)
{
    if (sysLogOfHost) {
        if (flags & lfPid)
            syslog(LOG_USER | SysLogPriority(lvl), "%s[%d]: %s", m_ident.c_str(),
                   static_cast<int>(OwnPid()), text.c_str());
        else
            syslog(LOG_USER | SysLogPriority(lvl), "%s: %s", m_ident.c_str(), text.c_str());
        return;
    }
    openlog(m_ident.c_str(), LOG_CONS | ((flags & lfPid) ? LOG_PID : 0), LOG_USER);
    syslog(SysLogPriority(lvl), "%s", text.c_str());
    closelog();
}

void CNUVLogProvider::InternalPutStdErr(const std::string& text)
{
    if (m_muteCount > 0)
        return;
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text.c_str());
}

void CNUVLogProvider::InternalPutCSVLog(unsigned long flags, const std::string& lineText)
{
    if (m_file == nullptr) {
        const std::string notice = std::string(LevelPrefix(llError)) +
                                   _("CSV log not opened. Message [") + lineText +
                                   _("] can not be logged.");
        if (dest & ldStdErr)
            InternalPutStdErr(notice);
        if (dest & ldSysLog)
            InternalPutSysLog(llError, flags, notice);
        return;
    }
    // The stamp changes once a second: made once for all the lines of it
    // (under the provider's lock, as every line is written).
    static char stamp[80];
    static time_t stamped = -1;
    const time_t now = std::time(nullptr);
    if (now != stamped) {
        struct tm local;
        localtime_r(&now, &local);
        if (std::strftime(stamp, sizeof stamp, "%b %d %X ", &local) == 0)
            stamp[0] = '\0';
        stamped = now;
    }
    // The line is put together in one piece of its size: it is written for
    // every request a daemon serves.
    const std::string pid = (flags & lfPid) ? std::to_string(OwnPid()) : std::string();
    std::string line;
    line.reserve(sizeof stamp + m_ident.size() + pid.size() + lineText.size() + 4);
    line += stamp;
    if (flags & lfPid) {
        line += m_ident;
        line += '[';
        line += pid;
        line += "] ";
    }
    line += lineText;
    line += '\n';
    std::fputs(line.c_str(), m_file);
    std::fflush(m_file);
}

void CNUVLogProvider::WriteBanner(const char* brace)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm local;
    localtime_r(&tv.tv_sec, &local);
    std::fprintf(m_file, "--< %2.2d.%2.2d.%4.4d %2.2d:%2.2d:%2.2d.%3.3d >--------< %s >----------\n",
                 local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour,
                 local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 1000), brace);
    std::fflush(m_file);
}

void CNUVLogProvider::OpenLog(const std::string& ident, const std::string& path)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_file != nullptr && path != m_filePath)
        CloseLogLocked();
    m_ident = ident;
    m_filePath = path;
    if (!(dest & ldCsvLog) || m_file != nullptr)
        return;
    m_file = OpenForAppending(path, fileNoFollow);
    if (m_file == nullptr)
        return;
    WriteBanner("{");
}

void CNUVLogProvider::SetIdent(const std::string& ident)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_ident = ident;
}

void CNUVLogProvider::CloseLog()
{
    std::lock_guard<std::mutex> guard(m_lock);
    CloseLogLocked();
}

void CNUVLogProvider::CloseLogLocked()
{
    if (m_file == nullptr)
        return;
    if (dest & ldCsvLog)
        WriteBanner("}");
    std::fclose(m_file);
    m_file = nullptr;
}

int CNUVLogProvider::TieToLogFile(int fd)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_file != nullptr)
        return dup2(fileno(m_file), fd);
    // Without a file the descriptor leads nowhere, but stays taken: a closed
    // standard output or error would be handed to the next file the process
    // opens, which would then receive stray output.
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0)
        return close(fd);
    const int tied = dup2(null, fd) < 0 ? -1 : 0;
    if (null != fd)
        close(null);
    return tied;
}

const std::string& CNUVLogProvider::strLogFile() const { return m_filePath; }
const std::string& CNUVLogProvider::strLogIdent() const { return m_ident; }

bool CNUVLogProvider::IsLogOpen() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_file != nullptr;
}

void CNUVLogProvider::MuteStdErr(bool mute)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (mute)
        ++m_muteCount;
    else if (m_muteCount > 0)
        --m_muteCount;
}

bool LogWanted(NUVLogLevel lvl)
{
    // Quiet before the provider exists or after its release (static
    // destructors at exit), where throwing would end the process.
    return pLogProvider != nullptr && lvl <= pLogProvider->level;
}

void LogText(NUVLogLevel lvl, unsigned long flags, const std::string& text)
{
    CNUVLogProvider::GetLogProvider()->Put(lvl, flags, text);
}

void LogCaught(NUVLogLevel level, const char* file, const char* function, unsigned long line)
{
    try {
        throw;
    } catch (const std::exception& e) {
        NUV_LOG(level, "%s", e.what());
    } catch (...) {
        NUV_LOG(level, "%s", UnexpectedErrorText(file, function, line).c_str());
    }
}

namespace {
thread_local CNUVLogSummary* t_summary = nullptr;
} // namespace

CNUVLogSummary::CNUVLogSummary() : m_outer(t_summary) { t_summary = this; }

CNUVLogSummary::~CNUVLogSummary()
{
    t_summary = m_outer;
    try {
        Flush();
    } catch (...) {
        // A count that cannot be logged (no memory) is no reason to end.
    }
}

bool CNUVLogSummary::Shown(NUVLogLevel level, const char* format)
{
    if (t_summary == nullptr)
        return true;
    std::vector<Count>& counts = t_summary->m_counts;
    for (Count& count : counts)
        if (count.level == level && count.format == format)
            return ++count.seen <= kShown;
    counts.push_back({level, format, 1});
    return true;
}

void CNUVLogSummary::Flush()
{
    std::vector<Count> counts;
    counts.swap(m_counts);
    for (const Count& count : counts)
        if (count.seen > kShown)
            NUV_LOG(count.level, _("Not shown: %lu more messages like \"%s\"."),
                    count.seen - kShown, count.format.c_str());
}

int LogCaughtExitCode(const char* file, const char* function, unsigned long line)
{
    LogCaught(llError, file, function, line);
    try {
        throw;
    } catch (const ENUVError& e) {
        return e.errcode();
    } catch (const std::exception&) {
        return 102;
    } catch (...) {
        return 101;
    }
}

} // namespace NUV
