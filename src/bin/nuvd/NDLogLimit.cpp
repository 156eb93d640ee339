// One log line per source and interval for events that others cause.
#include "NDLogLimit.h"

#include <iterator>

#include "NUVIntl.h"
#include "NUVLogProvider.h"

namespace NUV {

namespace {

// The shared source of those beyond the table's bound.
const char* const kOtherSources = "";

} // namespace

CNDLogLimit::CNDLogLimit(Clock::duration interval, size_t maxSources)
    : m_interval(interval), m_maxSources(maxSources)
{
}

bool CNDLogLimit::Due(const std::string& source, unsigned long& left)
{
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_sources.find(source);
    if (found == m_sources.end()) {
        // Sources whose interval has passed and that owe no count go first.
        if (m_sources.size() >= m_maxSources)
            for (auto it = m_sources.begin(); it != m_sources.end();)
                it = now - it->second.logged >= m_interval && it->second.left == 0
                         ? m_sources.erase(it)
                         : std::next(it);
        found = m_sources.try_emplace(m_sources.size() < m_maxSources ? source : kOtherSources)
                    .first;
    }
    Source& entry = found->second;
    if (entry.seen && now - entry.logged < m_interval) {
        ++entry.left;
        return false;
    }
    entry.seen = true;
    entry.logged = now;
    left = entry.left;
    entry.left = 0;
    return true;
}

std::string CNDLogLimit::WithLeft(const std::string& line, unsigned long left)
{
    if (left == 0)
        return line;
    return line + " " + NUV_FMT(_("(%lu more since the last such line.)"), left);
}

} // namespace NUV
