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
// tasks by their status, events by their marks. The stamp never moves back,
// though the server's clock may (a clock stepped back, a switch to a
// controller behind): the events behind it ran, and their marks went. A
// stamp that lies after the server's time of its own write came from a
// clock that ran ahead: the passes list again from the server's time, no
// further back than the marks reach, so that what is made on time is not
// held back and nothing whose mark went runs again.
//
// The stamp entry also names, beside its own name, the creation time from
// which every event run here has its mark. The daemons before never wrote
// it: an entry without it is theirs. The one before the marks kept the
// creation time of the newest event it ran as the stamp, or of a task it
// left pending, and no marks: such a stamp tells what ran there.
#pragma once

#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace NUV {

class CNUVHost;
class INUVLdapEntity;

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

    // Reads the stored stamp, when the server last wrote it and how far the
    // marks reach, below the pass's host entry; the host serves the calls
    // below until Forget. A stamp read back older than one this process
    // stored (from a server that has not got that write yet) counts as the
    // one stored.
    void Read(const std::shared_ptr<CNUVHost>& host);
    void Forget() { m_host.reset(); }
    // The creation time from which this pass lists events, and tasks.
    time_t stamp() const { return m_stamp; }
    time_t taskStamp() const { return m_taskStamp; }

    // Before a pass lists anything. The marks of the events run here are
    // read once per process. A stamp entry that does not name where its
    // marks begin is a previous daemon's; without marks, the one before the
    // marks: what was made up to its stamp ran there (up to the server's
    // time of its last write, should the stamp lie after it, or should a
    // task have been made in its second, `taskMadeAt`, which held that
    // daemon's stamp back), and the passes list from there. Otherwise a
    // stamp after the server's time of its write is logged, and the pass
    // lists from that time less the margin: the tasks, and the events too
    // unless the marks begin later.
    void Begin(const std::function<bool(time_t)>& taskMadeAt);
    // When the host has no stamp whose write gives the server's time (its
    // first pass ever), the stamp is written once as it stands, and the
    // write's own time is that time.
    void EnsureServerTime();
    // Whether the event ran here, or under the daemon before the marks.
    bool EventRan(const std::string& id, time_t created);
    // Records the event as run, here and below the host entry.
    void MarkEvent(const std::string& id, time_t created);
    // Stores the stamp the next pass lists from: the margin back from the
    // server's time read before this pass listed, unless that lies before
    // the stamp it listed from, or, when earlier, `heldSince`, whence this
    // pass listed an item it left for the next one (-1: none). The marks go
    // that the stamp this pass listed from has passed by the margin: that
    // stamp has proved no later than the server's time of its write. Returns
    // the stamp.
    time_t Store(time_t heldSince);

private:
    CNUVHost& Host() const;
    // The stamp read after the server's time of its write: see Begin.
    void CheckClockAhead();
    std::string StampDn() const;
    // The stamp entry with `attrs`, null when there is none.
    std::shared_ptr<INUVLdapEntity> StampEntry(std::list<std::string> attrs) const;
    // Writes the stamp entry: the stamp, its own name and where the marks
    // begin, in one change; the entry is made on the first write.
    void WriteStamp(time_t stamp, time_t marksSince);
    // Deletes the mark of `id`; a server that refuses is named once, and
    // no mark is deleted after that in this process.
    void RemoveMark(const std::string& id);

    std::shared_ptr<CNUVHost> m_host;
    time_t m_stamp = 0;
    time_t m_taskStamp = 0;
    // The stamp as the entry holds it.
    time_t m_read = 0;
    // The latest stamp this process stored.
    time_t m_stored = 0;
    // Whence the passes listed when a clock was last found ahead.
    time_t m_listedAhead = 0;
    // When the server wrote the stamp last, by its clock; 0 unknown.
    time_t m_serverTime = 0;
    // Every event made from this time on that ran here has its mark; 0
    // unknown (an entry of a previous daemon's, or none).
    time_t m_marksSince = 0;
    // The stamp entry names where its marks begin: it is this daemon's.
    bool m_marksNamed = false;
    bool m_marksLoaded = false;
    // The server refused to delete a mark: the daemon lacks the right.
    bool m_marksStay = false;
    // Event id to its creation time.
    std::map<std::string, time_t> m_ranEvents;
};

} // namespace NUV
