// How far this host's daemon has worked the domain's queues, kept below its
// host entry where a restart finds it: the stamp "nuvd-timestamp", the
// creation time from which a pass lists the records, and a mark per event
// run here since that time.
//
// A record's creation time is written by the controller that made it, by
// its own clock, and the record reaches this host's server when replication
// brings it. So the stamp follows the server's clock, never a record's, and
// reaches back by what two controllers' clocks may differ and replication
// may take; the records listed again inside that margin are known as run:
// tasks by their status, events by their marks.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <string>

namespace NUV {

class CNUVHost;

// A time that the server wrote into the entry `name` of `kind` (its `attr`,
// generalized time). One missing or unreadable is logged and counts as the
// oldest, 0: nothing is passed over for it.
time_t ServerTime(const std::string& stamp, const char* attr, const char* kind,
                  const std::string& name);

class CNDQueueProgress {
public:
    // Kerberos lets two controllers' clocks differ by 5 minutes; a record
    // replicates within a minute.
    static constexpr time_t kMargin = 300 + 60;

    // Reads the stored stamp, and when the server last wrote it, below the
    // pass's host entry; the host serves the calls below until Forget.
    void Read(const std::shared_ptr<CNUVHost>& host);
    void Forget() { m_host.reset(); }
    // The creation time from which this pass lists records.
    time_t stamp() const { return m_stamp; }

    // Before a pass lists anything: when the host has no stamp whose write
    // gives the server's time (its first pass ever), the stamp is written
    // once as it stands, and the write's own time is that time.
    void EnsureServerTime();
    // The marks of the events run here, read once per process.
    void LoadMarks();
    bool EventRan(const std::string& id, time_t created) const;
    // Records the event as run, here and below the host entry.
    void MarkEvent(const std::string& id, time_t created);
    // Stores the stamp the next pass lists from: the margin back from the
    // server's time read before this pass listed, or, when earlier,
    // `heldSince`, whence this pass listed an item it left for the next one
    // (-1: none). Then the marks before the stamp go. Returns the stamp.
    time_t Store(time_t heldSince);

private:
    CNUVHost& Host() const;

    std::shared_ptr<CNUVHost> m_host;
    time_t m_stamp = 0;
    // When the server wrote the stamp last, by its clock; 0 unknown.
    time_t m_serverTime = 0;
    bool m_marksLoaded = false;
    // Event id to its creation time.
    std::map<std::string, time_t> m_ranEvents;
};

} // namespace NUV
