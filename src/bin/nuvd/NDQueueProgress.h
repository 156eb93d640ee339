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
// has handed out; the ids whose records do not come (a queueing that took
// them and failed, or the rotation took them while the host was away) are
// given up together, a while after the pass that first missed them, so that
// the bound moves on.
//
// A counter found below what this host has dealt with, or the bounds in the
// directory below those this process wrote there, or a mark it wrote there
// gone, is a controller behind for as long as replication explains, and
// after that a directory set back: the bounds go back with it, so that what
// is queued anew runs here. What is queued anew may already stand where the
// directory is read, at ids this host dealt with, before a pass sees the
// counter below (or never, when the queueings pass what it dealt with):
// each record carries what tells it from another at its id (its key, a
// hash of its producer's time), which replicas, exports, restores and an
// administrator's corrections keep, and a record at such an id with another key than the
// one dealt with here was queued anew. So the process keeps the keys of
// the records it dealt with, and looks at a few of them at every pass after
// the counter was written: the newest, and those where the rotation has got
// to (a counter set back hands out again the ids whose records are gone,
// the highest of them last, and skips those whose records are there). The
// stamp entry keeps the key of the newest and of the highest found gone,
// for the next process; each mark names the key of the event it ran.
//
// A doubt is kept in an entry of its own below the host entry,
// "nuvd-doubt", which a start reads and resumes: the stamp entry is not
// written while in doubt, since the server read may be a controller behind,
// whose copy of the entry a write would carry to the others whole. So a
// doubt names the stamp entry's change as it found it, and one that a later
// write of the stamp entry passed is over.
//
// The stamp still follows the server's clock, the margin behind, for its
// readers, and is bounded by the server's time of its own write, as the
// time from which the daemon before the bounds counted every event as run
// ("nuvd-marks-since") is. An entry without bounds is an earlier daemon's:
// its first pass derives them from what that daemon counted as run, before
// anything runs.
#pragma once

#include <array>
#include <chrono>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace NUV {

class CNUVHost;
class INUVLdapEntity;

// A time that the server wrote into the entry `name` of `kind` (its `attr`,
// generalized time). One missing or unreadable is logged and counts as the
// oldest, 0: nothing is passed over for it.
time_t ServerTime(const std::string& stamp, const char* attr, const char* kind,
                  const std::string& name);

// The ids of a queue that the counter handed out and whose records a pass
// missed, as runs of consecutive ids, each with the time of the pass that
// first missed it: what they cost does not grow with their number.
class CMissedIds {
public:
    using Clock = std::chrono::steady_clock;
    struct Run {
        unsigned long last = 0;
        Clock::time_point since;
        // Looked at once more after its wait and given up: passed over
        // unread until the bound passes it.
        bool givenUp = false;
    };

    // The run that holds `id`, and its first id; null when none does.
    const Run* Holding(unsigned long id, unsigned long& first) const;
    // The first id after `id` that a run holds; 0 when none does.
    unsigned long NextHeld(unsigned long id) const;
    // Notes `first` to `last`, which no run holds, missed at `since`.
    void Note(unsigned long first, unsigned long last, Clock::time_point since);
    void GiveUp(unsigned long first, unsigned long last);
    void Forget(unsigned long first, unsigned long last);
    void ForgetThrough(unsigned long id) { Forget(0, id); }
    void Clear() { m_runs.clear(); }
    // Of the ids from `from` to `to` (excluded): those held and not given
    // up, those of them missed at or before `dueAt`, and those given up.
    struct Counts {
        unsigned long held = 0;
        unsigned long due = 0;
        unsigned long givenUp = 0;
    };
    Counts Count(unsigned long from, unsigned long to, Clock::time_point dueAt) const;

private:
    // A run begins at `id` (split there when one holds it).
    void SplitAt(unsigned long id);

    // By first id; runs never overlap.
    std::map<unsigned long, Run> m_runs;
};

// A set of ids kept as runs of consecutive ids.
class CIdRuns {
public:
    void Add(unsigned long id);
    bool Holds(unsigned long id) const;
    // "1-5,9-9", "-" when empty; at most `most` runs, more joined across
    // their smallest gaps (the ids between count as held).
    std::string Text(size_t most) const;
    // False, and empty, for a text that Text did not write.
    bool Read(const std::string& text);

private:
    // By first id; runs never overlap nor touch.
    std::map<unsigned long, unsigned long> m_runs;
};

class CNDQueueProgress {
public:
    using Clock = std::chrono::steady_clock;
    // Kerberos lets two controllers' clocks differ by 5 minutes; a record
    // replicates within a minute.
    static constexpr time_t kMargin = 300 + 60;
    // How long an id that the counter handed out may lack its record before
    // it is given up (a queueing that took the id and failed, or a record
    // rotated away, never brings one; replication brings one within this),
    // and how long a counter, or the bounds in the directory, may stay
    // below what this host dealt with before they are taken for a
    // directory set back (a controller behind catches up within this).
    static constexpr std::chrono::seconds kGiveUp{360};

    enum Queue { kEvents = 0, kTasks = 1 };
    // How many of the newest ids of a queue dealt with here this process
    // keeps the keys of (a counter goes back by a restore's or a hand's
    // worth of queueings), and how many of the runs of ids it gave up.
    static constexpr size_t kKnownKeys = 4096;
    static constexpr size_t kKnownRuns = 64;
    // How many of the ids dealt with here above the highest one whose
    // record was found gone a pass looks at, beside that one and the
    // newest: where the rotation has got to moves on by that many a pass.
    static constexpr size_t kGoneLooks = 62;
    // Of the events run here whose records are away when the directory is
    // told set back, how many of the newest keep a mark that names their
    // keys (those that come back as they were do not run again, after a
    // restart too); this process awaits the others.
    static constexpr size_t kAwaitedMarks = 64;
    // How many runs of ids the doubt entry names of the records present
    // when a doubt began: more are joined across their smallest gaps.
    static constexpr size_t kPresentRuns = 256;
    // The keys (RecordKey) of the records of `queue`, by id: every record,
    // or those among the ids given (one search).
    using KeyLister = std::function<std::map<unsigned long, std::string>(
        Queue, const std::vector<unsigned long>*)>;

    // Reads the stored stamp, when the server last wrote it, the bounds and
    // where the marks of the daemon before the bounds began, below the
    // pass's host entry; the host serves the calls below until Forget. A
    // stamp read back older than one this process stored (from a server that
    // has not got that write yet) counts as the one stored; once this
    // process knows its bounds, it keeps its own and notes what the entry
    // holds.
    void Read(const std::shared_ptr<CNUVHost>& host);
    void Forget() { m_host.reset(); }

    // Before a pass reads anything, with the ids that the domain's counters
    // hand out next. The marks of the events run here and a doubt that an
    // earlier process left are read once per process (the marks again after
    // a set back). A counter below what this host
    // has dealt with, or bounds in the entry below those this process wrote
    // there, or a record at an id dealt with here with another key than the
    // one dealt with (`keys` tells: a few known ids at a pass after the
    // counter was written, which `written` says, the queue when a doubt
    // begins and when it would end), leave everything as it is while a
    // controller behind
    // could explain them (kGiveUp), and only the doubt entry is written
    // meanwhile; then,
    // or at once for a counter below the bounds of an entry this process
    // has not written, the directory is taken for set back: a Warning says
    // what was seen, the bound goes back below every id that may have been
    // handed out again (the lowest the counter stood at meanwhile, the
    // entry's bound, the first record queued anew) and the marks to those
    // of the events run here that the directory still holds as they ran.
    // An entry without bounds is an earlier daemon's:
    // `listEvents` lists every event (id, creation time) and the bounds are
    // derived from what that daemon counted as run, conservatively, and
    // written before anything runs; the events above the event bound that
    // it counted as run get their marks. Of the daemon before the marks,
    // `taskMadeAt` tells whether a task was made in the second of its stamp,
    // which held its stamp back.
    // `written` holds, for each queue, what changes at every write of its
    // counter, even one that takes it back to a value it held (the
    // counter entry's change sequence number; "" unknown: the counter's
    // value is compared instead).
    void Begin(const std::function<bool(time_t)>& taskMadeAt, unsigned long nextEvent,
               unsigned long nextTask,
               const std::function<std::map<unsigned long, time_t>()>& listEvents,
               const KeyLister& keys, const std::array<std::string, 2>& written);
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
    // More ids than this to read in one pass (a host away long, a run of
    // missing ids whose wait is over) cost one search instead of a read
    // each: a listing of the container for the new ids of a long gap, and
    // a look-up by id for the runs whose wait is over, up to kLookUpTo of
    // them. A search for more ids than that would be refused or cost the
    // server more than the listing does.
    static constexpr unsigned long kReadByIdUpTo = 64;
    static constexpr unsigned long kLookUpTo = 512;
    // The records of a queue, each with whether it is to be read: all of
    // them, or those among the ids given.
    using Lister = std::function<std::map<unsigned long, bool>(const std::vector<unsigned long>*)>;
    // Goes through the ids of `queue` after the bound, up to `next`
    // (excluded), in order, by `deal` (told whether every id before was
    // dealt with, and what the listing said of it), until one is held; the
    // bound moves over those dealt with in a row. `dealt` holds the ids
    // above the bound dealt with already, which `deal` passes unread. A
    // missing id is noted, with the run it belongs to, at the pass that
    // first misses it; that run is looked at once more kGiveUp later and
    // what is still missing then is given up. Meanwhile a pass reads the
    // runs again only while they, with the new ids, are few enough to read
    // each. `list` is called only when the ids to read are too many to read
    // each: for all the records once for the new ids of a long gap, and,
    // at the end of its wait, for those among its ids (all of them again
    // only for a run of more than kLookUpTo ids).
    void Walk(Queue queue, unsigned long next, const std::set<unsigned long>& dealt,
              const Lister& list, const std::function<Dealt(unsigned long, bool, Listed)>& deal);
    // The tasks given up whose look is due (every kGiveUp), the newest
    // kLookUpTo of them: a task is lasting work that its host must do
    // whenever its record comes. Those not among them are no longer looked
    // for; the first pass of the next start offers every pending task.
    std::vector<unsigned long> LateTasksDue();
    // The record of a task given up came, and was dealt with.
    void LateTaskCame(unsigned long id);
    // The record of `queue` at `id` that this pass deals with has the key
    // `key` ("": unknown).
    void NoteKey(Queue queue, unsigned long id, const std::string& key);
    // Whether the event ran here: at or below the bound, or marked and seen
    // by this process to be the one its mark names.
    bool EventRan(unsigned long id) const;
    // Whether the event read at `id`, above the bound, with the key `key`
    // is the one that a mark names which this process has not seen yet (one
    // of an earlier process, or one of a record that was away when the
    // directory was told set back): then it ran here. A mark of another
    // record goes.
    bool RanAlready(unsigned long id, const std::string& key);
    // The events run here above the bound, by id.
    const std::set<unsigned long>& RanEvents() const { return m_ranEvents; }
    // Records the event with the key `key` as run, here and below the host
    // entry: by the bound when the pass has dealt with every id before it
    // (`inRow`), else by a mark that names its key ("": the id alone).
    void MarkEvent(unsigned long id, bool inRow, const std::string& key);

    // Stores the stamp and the bounds: the stamp the margin back from the
    // server's time read before this pass, unless that lies before the stamp
    // stored. The marks at or below the event bound go. A `quiet` pass that
    // moved no bound, marked nothing and changed no doubt writes nothing.
    // While a counter or the entry's bounds stand below what this process
    // dealt with, only the doubt entry is written: a restart finds the stamp
    // entry as the directory holds it, and resumes the doubt. Returns
    // whether it wrote.
    bool Store(bool quiet);

private:
    CNUVHost& Host() const;
    // The stamp, and the start of the marks, read after the server's time
    // of their write: see the file's head.
    void CheckClockAhead();
    // What a doubt has seen so far.
    struct Doubt {
        std::optional<Clock::time_point> since;
        // The lowest id that the counter had handed out.
        std::optional<unsigned long> lowest;
        // The ids, up to the highest dealt with here, that had a record
        // when it began, but for those of another key than the one dealt
        // with here: none of them was handed out again since.
        CIdRuns present;
        // The lowest id whose record has another key than the one dealt
        // with here.
        std::optional<unsigned long> anew;
    };
    // Whether the counter that hands out `next` next, or the entry's bound,
    // or the records, say the directory was set back; see Begin.
    void CheckSetBack(Queue queue, unsigned long next, Clock::time_point now,
                      const KeyLister& keys, bool written);
    void SetBack(Queue queue, unsigned long next, bool counterBelow, bool entryBelow,
                 const KeyLister& keys);
    // Notes in `doubt` what the records of `queue` say: on its `first` look
    // which ids have one, and whether one has another key.
    void Look(Queue queue, const KeyLister& keys, Doubt& doubt, bool first) const;
    // Whether the record at one of the ids dealt with here that a pass
    // looks at (see kGoneLooks) has another key; notes where the rotation
    // has got to.
    bool KnownQueuedAnew(Queue queue, const KeyLister& keys);
    // Whether the record at `id` has the key `key` and the one dealt with
    // here another.
    bool OtherKey(Queue queue, unsigned long id, const std::string& key) const;
    // Whether this process gave `id` up, having found no record there.
    bool GaveUp(Queue queue, unsigned long id) const;
    // What this process knows dealt with: the bounds, and the marks above.
    void NoteTop();
    // The events that the marks below the host entry name, each with the
    // key of the record it ran ("": a mark of an earlier version).
    std::map<unsigned long, std::string> MarksHeld() const;
    // Writes the mark of the event `id` with `key`, made or rewritten;
    // PutMark logs a failure (this process still knows) and notes the
    // highest mark written.
    void WriteMark(unsigned long id, const std::string& key);
    void PutMark(unsigned long id, const std::string& key);
    // The doubts of the queues, as the doubt entry holds them, a value a
    // queue: read once per process, written while in doubt and once after.
    // A value holds the time waited up to `now` when it is given.
    std::string DoubtText(Queue queue, std::optional<Clock::time_point> now) const;
    void LoadDoubts(Clock::time_point now);
    // False, logged, when the server refused it.
    bool WriteDoubts(Clock::time_point now);
    // The doubt entry's values without the time waited: what a pass that
    // changed them writes at once.
    std::string DoubtsSaid() const;
    // The stamp entry's change as a doubt names it, "-" for no entry.
    std::string StampChangeText() const;
    // The end of a walk of `queue` that began at the bound `from`.
    void Walked(Queue queue, unsigned long from,
                const std::list<std::pair<unsigned long, unsigned long>>& givenUp);
    // A counter or the entry's bounds stand below what this process has
    // dealt with, or a record was found queued anew, not yet taken for a
    // set back.
    bool Doubting() const { return m_doubt[kEvents].since || m_doubt[kTasks].since; }
    std::string StampDn() const;
    // The entry `name` below the host entry with `attrs`, read at its DN;
    // null when there is none.
    std::shared_ptr<INUVLdapEntity> HostChild(const std::string& name,
                                              std::list<std::string> attrs) const;
    std::shared_ptr<INUVLdapEntity> StampEntry(std::list<std::string> attrs) const;
    // Writes the stamp entry: the stamp, its own name, where the marks
    // began and (unless `bounds` is false: not derived yet) the bounds, in
    // one change; the entry is made on the first write.
    void WriteStamp(time_t stamp, bool bounds = true);
    // Deletes the mark of `id`; a server that refuses is named once, and
    // no mark is deleted after that in this process.
    void RemoveMark(const std::string& id);
    // Names the ids of `queue` given up by this pass, once.
    void ReportGivenUp(Queue queue, const std::list<std::pair<unsigned long, unsigned long>>& runs);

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
    // The highest id this process knows dealt with here: the bound, or a
    // record dealt with above it.
    unsigned long m_top[2] = {0, 0};
    // The stamp entry's change sequence number at the last read, "" for
    // none: a doubt names it, and a start resumes only a doubt written
    // since the entry's last write.
    std::string m_stampChange;
    // The bounds that the entry held at the last read; none read.
    std::optional<unsigned long> m_entryThrough[2];
    // The bounds this process last wrote into the entry; none written.
    std::optional<unsigned long> m_wroteThrough[2];
    // Since when a counter, or the entry's bound, stands below what this
    // process has dealt with, or a record was found queued anew, and what
    // was seen meanwhile.
    Doubt m_doubt[2];
    // The keys of the records dealt with here, by id (the newest
    // kKnownKeys; of an earlier process those the stamp entry and the
    // marks name), and the runs of ids this process gave up (the newest
    // kKnownRuns), by first id.
    std::map<unsigned long, std::string> m_keys[2];
    std::map<unsigned long, unsigned long> m_gaveUp[2];
    // The highest of those ids whose record was found gone (rotated away):
    // the last id that a counter set back below it hands out again before
    // it skips the records that are there.
    std::optional<unsigned long> m_goneTop[2];
    // What said, at the last pass, how far each counter had been written.
    std::optional<std::string> m_written[2];
    CMissedIds m_missing[2];
    // The tasks given up and looked for still, by first id, and when they
    // were looked for last.
    std::map<unsigned long, unsigned long> m_lateTasks;
    Clock::time_point m_lateLookedAt;
    // The events run here above the bound, by id; and those whose marks
    // name a key that this process has yet to see on their records, with it.
    std::set<unsigned long> m_ranEvents;
    std::map<unsigned long, std::string> m_awaited;
    // Those of them without a mark: this process alone awaits them.
    std::set<unsigned long> m_awaitedUnmarked;
    // The doubt entry holds a doubt, and what it holds but the time waited;
    // a doubt an earlier process left was read.
    bool m_doubtsWritten = false;
    std::string m_doubtsSaid;
    bool m_doubtsLoaded = false;
    // The highest of them whose mark the directory held, as written or
    // read: one gone from it while the bound lies below says, as the bounds
    // do, that the directory was set back.
    std::optional<unsigned long> m_markKept;
    bool m_markGone = false;
};

} // namespace NUV
