// What the code under test sends to the system log: a datagram socket bound
// over /dev/log (in the test sandbox), as a syslog daemon listens. A thread
// of its own reads it all the time, so that no sender (the code under test,
// or a lab daemon that logs there too) ever waits for a full socket.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nuvtest {

class SysLogSink {
public:
    SysLogSink();
    ~SysLogSink();
    SysLogSink(const SysLogSink&) = delete;
    SysLogSink& operator=(const SysLogSink&) = delete;

    bool bound() const { return m_bound; }
    // The next datagram as sent ("<priority>... message"), or "" when none
    // arrives within 200 ms.
    std::string Next();
    // Every datagram sent before this call and not taken yet, each as its
    // severity (LOG_CRIT ...), the text after the priority and its facility
    // (LOG_AUTH ...).
    struct Line {
        int severity;
        std::string text;
        int facility = -1;
    };
    std::vector<Line> Drain();
    // Whether one line of `severity` holds `text`.
    static bool Has(const std::vector<Line>& lines, int severity, const std::string& text);

private:
    void Read();
    bool SendToSelf(const std::string& datagram) const;

    int m_fd = -1;
    int m_stop[2] = {-1, -1};
    bool m_bound = false;
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::deque<std::string> m_datagrams;
    unsigned m_drains = 0;
    std::thread m_reader;
};

} // namespace nuvtest
