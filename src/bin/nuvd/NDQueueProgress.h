// How far this host's daemon has worked the domain's queues, kept below its
// host entry where a restart finds it: for each queue the highest id up to
// which every record has been dealt with here, a mark per event run here
// above that id, and the stamp "nuvd-timestamp" with the server's time of
// its write.
//
// Whether an event ran is decided by its id, never by when it was made: a
// record's creation time comes from the clock of the controller that made
// it, which may run ahead or have been set back by any amount, while its id
// comes from the domain's counter, in the order the records were queued.
// The passes read by id what lies above the bound, up to what the counter
// has handed out; an id whose record does not come (its queueing failed, or
// the rotation took it while the host was away) is given up after a while,
// so that the bound moves on.
//
// The stamp still follows the server's clock, the margin behind, for its
// readers, and is bounded by the server's time of its own write, as the
// time from which the daemon before the bounds counted every event as run
// ("nuvd-marks-since") is. An entry without bounds is an earlier daemon's:
// its first pass derives them from what that daemon counted as run, before
// anything runs.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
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
    // How long an id that the counter handed out may lack its record before
    // it is given up: a queueing that took the id and failed, or a record
    // rotated away, never brings one; replication brings one within this.
    static constexpr std::chrono::seconds kGiveUp{360};

    enum Queue { kEvents = 0, kTasks = 1 };

    // Reads the stored stamp, when the server last wrote it, the bounds and
    // where the marks of the daemon before the bounds began, below the
    // pass's host entry; the host serves the calls below until Forget. A
    // stamp read back older than one this process stored (from a server that
    // has not got that write yet) counts as the one stored; so does a bound.
    void Read(const std::shared_ptr<CNUVHost>& host);
    void Forget() { m_host.reset(); }

    // Before a pass reads anything, with the ids that the domain's counters
    // hand out next: a bound at or past one of them stays (a controller
    // behind shows the counter behind). The marks of the events run
    // here are read once per process. An entry without bounds is an
    // earlier daemon's: `listEvents` lists every event (id, creation time)
    // and the bounds are derived from what that daemon counted as run,
    // conservatively, and written before anything runs; the events above
    // the event bound that it counted as run get their marks. Of the
    // daemon before the marks, `taskMadeAt` tells whether a task was made in
    // the second of its stamp, which held its stamp back.
    void Begin(const std::function<bool(time_t)>& taskMadeAt, unsigned long nextEvent,
               unsigned long nextTask,
               const std::function<std::map<unsigned long, time_t>()>& listEvents);
    // When the host has no stamp whose write gives the server's time (its
    // first pass ever), the stamp is written once as it stands, and the
    // write's own time is that time.
    void EnsureServerTime();

    // Every id of `queue` up to this one has been dealt with here.
    unsigned long Through(Queue queue) const { return m_through[queue]; }
    // What became of an id: its record dealt with, missing, or left with
    // those after it for the next pass.
    enum class Dealt { kDone, kMissing, kHeld };
    // What one listing of the queue's container said of an id: not listed
    // (the ids are read one by one), no record, a record to read, or a
    // record that needs no reading (a task finished).
    enum class Listed { kUnlisted, kAbsent, kToRead, kFinished };
    // More ids than this after the bound (a host away long, a counter far
    // ahead of a new host's bound) cost one listing of the container per
    // pass instead of a read each.
    static constexpr unsigned long kReadByIdUpTo = 64;
    // Goes through the ids of `queue` after the bound, up to `next`
    // (excluded), in order, by `deal` (told whether every id before was
    // dealt with, and what the listing said of it), until one is held; the
    // bound moves over those dealt with in a row. A missing record counts
    // as dealt with once it has been missed for kGiveUp in this process.
    // `list` gives the ids of the records there, each with whether it is to
    // be read; it is called only when the ids are too many to read each.
    void Walk(Queue queue, unsigned long next,
              const std::function<std::map<unsigned long, bool>()>& list,
              const std::function<Dealt(unsigned long, bool, Listed)>& deal);
    // Whether the event ran here: at or below the bound, or marked.
    bool EventRan(unsigned long id) const;
    // Records the event as run, here and below the host entry: by the bound
    // when the pass has dealt with every id before it (`inRow`), else by a
    // mark.
    void MarkEvent(unsigned long id, bool inRow);

    // Stores the stamp and the bounds: the stamp the margin back from the
    // server's time read before this pass, unless that lies before the stamp
    // stored. The marks at or below the event bound go. A `quiet` pass that
    // moved no bound and marked nothing writes nothing. Returns whether it
    // wrote.
    bool Store(bool quiet);

private:
    CNUVHost& Host() const;
    // The stamp, and the start of the marks, read after the server's time
    // of their write: see the file's head.
    void CheckClockAhead();
    std::string StampDn() const;
    // The stamp entry with `attrs`, null when there is none.
    std::shared_ptr<INUVLdapEntity> StampEntry(std::list<std::string> attrs) const;
    // Writes the stamp entry: the stamp, its own name, where the marks
    // began and (unless `bounds` is false: not derived yet) the bounds, in
    // one change; the entry is made on the first write.
    void WriteStamp(time_t stamp, bool bounds = true);
    // Deletes the mark of `id`; a server that refuses is named once, and
    // no mark is deleted after that in this process.
    void RemoveMark(const std::string& id);

    std::shared_ptr<CNUVHost> m_host;
    time_t m_stamp = 0;
    // The stamp as the entry holds it.
    time_t m_read = 0;
    // The latest stamp this process stored.
    time_t m_stored = 0;
    // The stamp and the start of the marks last found ahead, said once.
    time_t m_listedAhead = 0;
    time_t m_marksAhead = 0;
    // When the server wrote the stamp last, by its clock; 0 unknown.
    time_t m_serverTime = 0;
    // From this creation time on every event that the daemon before the
    // bounds ran had its mark; 0 unknown (an entry older still, or none).
    time_t m_marksSince = 0;
    // The stamp entry names where its marks begin.
    bool m_marksNamed = false;
    bool m_marksLoaded = false;
    // The stamp entry holds the bounds: it is this daemon's.
    bool m_boundsNamed = false;
    // The server refused to delete a mark: the daemon lacks the right.
    bool m_marksStay = false;
    // Something to store: a bound moved or an event was marked.
    bool m_changed = false;
    unsigned long m_through[2] = {0, 0};
    // The ids handed out whose records this process has missed, and since.
    std::map<unsigned long, std::chrono::steady_clock::time_point> m_missing[2];
    // The events run here above the bound, by id.
    std::set<unsigned long> m_ranEvents;
};

} // namespace NUV
