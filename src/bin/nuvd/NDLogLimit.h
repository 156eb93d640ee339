// Lines about events that others cause at will (refused connections and
// calls, datagrams that are no message): one line per source and interval,
// so that a caller in a loop cannot fill the disk through the daemon's log.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace NUV {

class CNDLogLimit {
public:
    using Clock = std::chrono::steady_clock;

    // At most `maxSources` sources have lines of their own and those beyond
    // share one, so an interval holds at most `maxSources` + 1 lines.
    explicit CNDLogLimit(Clock::duration interval = std::chrono::seconds(60),
                         size_t maxSources = 1024);

    // Whether the line of an event of `source` (a uid, an address) is to be
    // written now: the source's first event, or its first after an
    // interval since its last line. `left` gets the number of its events
    // not logged since that line. Sources beyond a bound share one count,
    // so senders that forge their addresses cannot grow the table.
    bool Due(const std::string& source, unsigned long& left);

    // `line` with the number of such events not logged since the last one,
    // when there were any.
    static std::string WithLeft(const std::string& line, unsigned long left);

private:
    struct Source {
        bool seen = false;
        Clock::time_point logged;
        unsigned long left = 0;
    };
    std::mutex m_lock;
    const Clock::duration m_interval;
    const size_t m_maxSources;
    std::map<std::string, Source> m_sources;
};

} // namespace NUV
