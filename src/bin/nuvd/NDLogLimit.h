// Lines about events that others cause at will (refused connections and
// calls, datagrams that are no message, what a peer that has not
// authenticated sends): one line per source and interval, so that a caller
// in a loop cannot fill the disk through the daemon's log.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace NUV {

class CNDLogLimit {
public:
    using Clock = std::chrono::steady_clock;

    // Where the table of sources lives: in the process, or in memory that
    // the processes it forks from now on share with it, so that a source
    // that comes back in another session process is the same source.
    enum class Memory { kProcess, kShared };

    // The table names at most `maxSources` sources; the others share one
    // line. An interval holds at most a line for each place of the table,
    // one for each source let in in another's place (at most `maxSources`
    // an interval) and the shared line.
    explicit CNDLogLimit(Clock::duration interval = std::chrono::seconds(60),
                         size_t maxSources = 1024, Memory memory = Memory::kProcess);
    ~CNDLogLimit();
    CNDLogLimit(const CNDLogLimit&) = delete;
    CNDLogLimit& operator=(const CNDLogLimit&) = delete;

    // Whether the line of an event of `source` (a uid, an address, with the
    // kind of line) is to be written now: the source's first event, or its
    // first after an interval since its last line. `left` gets the number
    // of its events not logged since that line.
    //
    // A new source takes the place of the table's oldest that owes no line
    // (or, when all owe some, of the oldest, whose count goes to the shared
    // line): senders that forge their addresses can neither grow the table
    // nor keep a real sender out of it. Beyond `maxSources` new sources an
    // interval, the next share the one line.
    //
    // A shared table that another process holds for longer than
    // kTableWait makes the line not due, uncounted.
    bool Due(const std::string& source, unsigned long& left) { return Due(source, left, Clock::now()); }
    bool Due(const std::string& source, unsigned long& left, Clock::time_point now);

    // A line of `source` that Due left out has been written after all: one
    // less for its next line to count.
    void Unfold(const std::string& source);

    // `line` with the number of such events not logged since the last one,
    // when there were any.
    static std::string WithLeft(const std::string& line, unsigned long left);

    // A shared table is held for a look-up only. Held longer than this, its
    // holder has stopped (a signal, a debugger) or hangs, perhaps for good:
    // the line waits no longer, lest every session process wait behind it
    // and serve nobody, and is left out as one that is not due. Written
    // instead, every line of a peer that has not authenticated would be
    // written for as long as the holder stays; left out, it still goes on at
    // Debug and a session keeps it for its peer's authentication, so only
    // its count is lost. A process whose wait ran out does not wait again
    // until it has had the table: a stuck holder costs it one wait.
    static constexpr std::chrono::seconds kTableWait{1};

private:
    struct Source {
        uint64_t key = 0;
        bool used = false;
        bool seen = false;
        int64_t logged = 0; // the time of its last line, in the clock's ticks
        unsigned long left = 0;
    };
    struct Table {
        pthread_mutex_t lock;
        // Sources let in in others' places since the start of the interval
        // `admittedSince`.
        int64_t admittedSince = std::numeric_limits<int64_t>::min() / 2;
        size_t admitted = 0;
        // Of the sources beyond the table, which follows this.
        Source others;
    };
    class Locked;

    Source& At(size_t index);
    Source* Find(uint64_t key);
    // The place of a new source; nullptr when it shares the one line.
    Source* Admit(int64_t now);

    const int64_t m_interval;
    const size_t m_maxSources;
    size_t m_size = 0;
    Table* m_table = nullptr;
    // In this process only: its last wait for the table ran out.
    std::atomic<bool> m_waitedInVain{false};
};

} // namespace NUV
