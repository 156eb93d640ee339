// The log of an RPC session process: its file opened when needed, and the
// lines of a peer that has not authenticated limited and kept.
#include "NDSessionLog.h"

#include <unistd.h>

#include <chrono>

#include "NDLogLimit.h"

namespace NUV {

namespace {

// The lines kept for an authentication: a client's own before it
// authenticates (the connection, the handshake, "rpc-auth") take a few
// hundred bytes.
constexpr size_t kKeptBytes = 4096;

} // namespace

void CNDSessionLog::Begin(const std::string& path)
{
    CNUVLogProvider& log = *CNUVLogProvider::GetLogProvider();
    m_path = path;
    m_ident = log.strLogIdent();
    m_dest = log.dest;
    m_deferred = true;
    if ((log.dest & ldCsvLog) == 0 || LogWanted(llDebug))
        Open();
    else
        log.dest &= ~ldCsvLog;
}

void CNDSessionLog::Open()
{
    if (!m_deferred)
        return;
    m_deferred = false;
    CNUVLogProvider& log = *CNUVLogProvider::GetLogProvider();
    log.dest = m_dest;
    log.OpenLog(m_ident, m_path);
    log.TieToLogFile(STDOUT_FILENO);
    log.TieToLogFile(STDERR_FILENO);
}

void CNDSessionLog::Put(NUVLogLevel level, const std::string& text)
{
    if (!LogWanted(level))
        return;
    Open();
    // Written as it stands, not formatted again.
    LogText(level, lfPid, text);
}

void CNDSessionLog::Unauthenticated(const std::string& kind, NUVLogLevel level,
                                    const std::string& text)
{
    if (!LogWanted(level))
        return;
    const std::string source = m_peer + "/" + kind;
    unsigned long left = 0;
    if (PeerLineLimit().Due(source, left)) {
        Put(level, CNDLogLimit::WithLeft(text, left));
        return;
    }
    NUV_LOG(llDebug, "%s", text.c_str());
    if (!LogWanted(llDebug) && m_keptBytes + text.size() <= kKeptBytes) {
        m_kept.push_back({level, text, source});
        m_keptBytes += text.size();
    }
}

void CNDSessionLog::Authenticated()
{
    Open();
    for (const Kept& line : m_kept) {
        NUV_LOG(line.level, "%s", line.text.c_str());
        PeerLineLimit().Unfold(line.source);
    }
    m_kept.clear();
    m_keptBytes = 0;
}

CNDSessionLog& SessionLog()
{
    static CNDSessionLog log;
    return log;
}

CNDLogLimit& PeerLineLimit()
{
    static CNDLogLimit limit(std::chrono::seconds(60), 1024, CNDLogLimit::Memory::kShared);
    return limit;
}

} // namespace NUV
