// The progress of this host's daemon through the domain's queues: the
// bounds by id, the marks of the events run above them, the stored stamp
// and the server's time of its last write, all below the host's entry.
#include "NDQueueProgress.h"

#include <algorithm>
#include <optional>
#include <cstring>
#include <list>
#include <utility>
#include <vector>

#include "INUVLdapWrapper.h"
#include "NUVConvert.h"
#include "NUVCoreUtils.h"
#include "NUVException.h"
#include "NUVHost.h"
#include "NUVIntl.h"
#include "NUVLdapText.h"
#include "NUVLogProvider.h"
#include "NUVObjects.h"

namespace NUV {

namespace {

const char* const kStampName = "nuvd-timestamp";
const char* const kStampClass = "x-nuv-timestamp-object";
const char* const kStampAttr = "x-nuv-timestamp";
// The value of the stamp entry's cn beside its name that says from which
// creation time on (generalized time) every event run here has its mark.
const char* const kMarksSince = "nuvd-marks-since ";
// The values beside it that hold the bounds, one per queue: every id up to
// the one named has been dealt with here.
const char* const kThrough[] = {"nuvd-events-through ", "nuvd-tasks-through "};
// A mark is named by this and the event's id. Its time, the server's time of
// the stamp's last write before it, is read by nobody: the id alone says
// the event ran. An id handed out again once the directory was set back is
// not taken for the event of the mark: the set back, once told, takes the
// marks back to those the directory holds (CheckSetBack).
const char* const kEventMark = "nuvd-event-";
const char* const kWrittenAttr = "modifyTimestamp";
// The oldest time a stamp holds: the helper writes 0 as now.
constexpr time_t kOldest = 1;

// The stored stamp; one that cannot be read counts as the oldest, 0, so
// that nothing is passed over for it.
time_t StoredStamp(const std::string& text)
{
    const time_t stamp = StrToTime(text, true);
    if (text.empty() || stamp >= 0)
        return text.empty() ? 0 : stamp;
    NUV_LOG(llWarning, _("Attribute '%s' of %s '%s' has invalid value '%s'."), kStampAttr,
            _("timestamp"), kStampName, text.c_str());
    return 0;
}

// The value of `name` after `prefix`, when it begins so.
bool ValueAfter(const std::string& name, const char* prefix, std::string& value)
{
    const size_t length = std::strlen(prefix);
    if (name.compare(0, length, prefix) != 0)
        return false;
    value = name.substr(length);
    return true;
}

// A time stored for `what` that lies after the server's time of its write
// came from a clock that ran ahead: it is taken back to that time, less
// `back`, and said once per value (`said` holds the last one said).
time_t Bounded(time_t stored, time_t serverTime, time_t back, const char* what, time_t& said)
{
    if (serverTime == 0 || stored <= serverTime)
        return stored;
    const time_t bounded = std::max<time_t>(serverTime - back, kOldest);
    if (said != stored) {
        said = stored;
        NUV_LOG(llWarning,
                _("The stored %s %s lies after the server's time of its write, %s: a clock ran "
                  "ahead, and %s is taken instead. The queues are read by id, not by time: "
                  "nothing waits for that clock, and nothing runs twice."),
                what, TimeToStr(stored, true).c_str(), TimeToStr(serverTime, true).c_str(),
                TimeToStr(bounded, true).c_str());
    }
    return bounded;
}

// The ids from `from` to `to` (excluded) to look up by id: those of the
// runs whose wait is over (missed at or before `dueAt`) and the new ones,
// neither held nor dealt with.
std::vector<unsigned long> ToLookUp(const CMissedIds& missing, const std::set<unsigned long>& dealt,
                                    unsigned long from, unsigned long to,
                                    CMissedIds::Clock::time_point dueAt)
{
    std::vector<unsigned long> ids;
    for (unsigned long id = from; id < to;) {
        unsigned long first = 0;
        const CMissedIds::Run* run = missing.Holding(id, first);
        unsigned long last = to - 1;
        if (run != nullptr) {
            last = std::min(last, run->last);
            if (!run->givenUp && run->since <= dueAt)
                for (unsigned long held = id; held <= last; ++held)
                    ids.push_back(held);
        } else {
            if (const unsigned long after = missing.NextHeld(id); after != 0 && after <= last)
                last = after - 1;
            for (auto done = dealt.lower_bound(id); id <= last; ++id) {
                for (; done != dealt.end() && *done < id; ++done) {
                }
                if (done == dealt.end() || *done != id)
                    ids.push_back(id);
            }
        }
        id = last + 1;
    }
    return ids;
}

} // namespace

const CMissedIds::Run* CMissedIds::Holding(unsigned long id, unsigned long& first) const
{
    auto run = m_runs.upper_bound(id);
    if (run == m_runs.begin())
        return nullptr;
    --run;
    if (run->second.last < id)
        return nullptr;
    first = run->first;
    return &run->second;
}

unsigned long CMissedIds::NextHeld(unsigned long id) const
{
    const auto run = m_runs.upper_bound(id);
    return run == m_runs.end() ? 0 : run->first;
}

void CMissedIds::Note(unsigned long first, unsigned long last, Clock::time_point since)
{
    // Missed in the same pass right after a run: one run.
    auto before = m_runs.lower_bound(first);
    if (before != m_runs.begin()) {
        --before;
        Run& run = before->second;
        if (run.last + 1 == first && run.since == since && !run.givenUp) {
            run.last = last;
            return;
        }
    }
    m_runs[first] = Run{last, since, false};
}

void CMissedIds::SplitAt(unsigned long id)
{
    unsigned long first = 0;
    const Run* run = Holding(id, first);
    if (run == nullptr || first == id)
        return;
    Run after = *run;
    m_runs[first].last = id - 1;
    m_runs[id] = after;
}

void CMissedIds::GiveUp(unsigned long first, unsigned long last)
{
    SplitAt(first);
    if (last + 1 != 0)
        SplitAt(last + 1);
    for (auto run = m_runs.lower_bound(first); run != m_runs.end() && run->first <= last; ++run)
        run->second.givenUp = true;
}

void CMissedIds::Forget(unsigned long first, unsigned long last)
{
    SplitAt(first);
    if (last + 1 != 0)
        SplitAt(last + 1);
    m_runs.erase(m_runs.lower_bound(first), m_runs.upper_bound(last));
}

CMissedIds::Counts CMissedIds::Count(unsigned long from, unsigned long to,
                                     Clock::time_point dueAt) const
{
    Counts counts;
    for (const auto& [first, run] : m_runs) {
        if (first >= to)
            break;
        if (run.last < from)
            continue;
        const unsigned long ids = std::min(run.last, to - 1) - std::max(first, from) + 1;
        if (run.givenUp) {
            counts.givenUp += ids;
            continue;
        }
        counts.held += ids;
        if (run.since <= dueAt)
            counts.due += ids;
    }
    return counts;
}

time_t ServerTime(const std::string& stamp, const char* attr, const char* kind,
                  const std::string& name)
{
    try {
        if (!stamp.empty())
            return GeneralizedTimeToTime(stamp);
    } catch (const ENUVError&) {
    }
    NUV_LOG(llWarning, _("Attribute '%s' of %s '%s' has invalid value '%s'."), attr, kind,
            name.c_str(), stamp.c_str());
    return 0;
}

CNUVHost& CNDQueueProgress::Host() const
{
    if (!m_host)
        throw ENUVCheckError(_("NUV object isn't valid."), "");
    return *m_host;
}

std::string CNDQueueProgress::StampDn() const
{
    return ChildDn("cn", kStampName, Host().entity()->dn);
}

std::shared_ptr<INUVLdapEntity> CNDQueueProgress::StampEntry(std::list<std::string> attrs) const
{
    return HostChild(kStampName, std::move(attrs));
}

std::shared_ptr<INUVLdapEntity> CNDQueueProgress::HostChild(const std::string& name,
                                                            std::list<std::string> attrs) const
{
    // By its DN: a search by name would go through every mark beside it.
    const std::shared_ptr<INUVLdapQuery> found = Host().conn()->ldap()->Search(
        ChildDn("cn", name, Host().entity()->dn), std::string("(objectClass=") + kStampClass + ")",
        attrs, alsBase);
    std::shared_ptr<INUVLdapEntity> entry;
    if (found)
        found->First();
    if (!found || !found->Fetch(entry))
        return nullptr;
    return entry;
}

void CNDQueueProgress::Read(const std::shared_ptr<CNUVHost>& host)
{
    m_host = host;
    const std::shared_ptr<INUVLdapEntity> entry = StampEntry({kStampAttr, "cn", kWrittenAttr});
    // No entry, no time of the server's yet.
    m_read = entry ? StoredStamp(entry->ValByAttr(kStampAttr, false)) : 0;
    m_serverTime = entry ? ServerTime(entry->ValByAttr(kWrittenAttr, true), kWrittenAttr,
                                      _("timestamp"), kStampName)
                         : 0;
    std::list<std::string> names;
    if (entry)
        entry->ValsByAttr("cn", names, true);
    std::string value;
    // Once this process knows its bounds it keeps its own: a server behind
    // may show older ones, and a directory set back is told by Begin.
    const bool ownBounds = m_boundsNamed;
    m_entryThrough[kEvents].reset();
    m_entryThrough[kTasks].reset();
    for (const std::string& name : names) {
        if (ValueAfter(name, kMarksSince, value)) {
            m_marksNamed = true;
            m_marksSince = std::max(m_marksSince, Bounded(ServerTime(value, "cn", _("timestamp"),
                                                                     kStampName),
                                                          m_serverTime, 0, _("start of the marks"),
                                                          m_marksAhead));
        }
        for (const Queue queue : {kEvents, kTasks}) {
            if (!ValueAfter(name, kThrough[queue], value))
                continue;
            unsigned long through = 0;
            if (!strTou64(value, through) || u64Tostr(through) != value) {
                NUV_LOG(llWarning, _("Attribute '%s' of %s '%s' has invalid value '%s'."), "cn",
                        _("timestamp"), kStampName, name.c_str());
                continue;
            }
            m_entryThrough[queue] = through;
        }
    }
    // Without an event bound that can be read, the entry is taken for one
    // without bounds, and they are derived from what it says otherwise:
    // read as 0 every event of the queue would run here again. A task
    // bound that cannot be read costs a listing of the tasks.
    if (!ownBounds && m_entryThrough[kEvents]) {
        m_boundsNamed = true;
        for (const Queue queue : {kEvents, kTasks})
            m_through[queue] = m_entryThrough[queue].value_or(0);
    }
    m_stamp = std::max(m_read, m_stored);
}

void CNDQueueProgress::CheckClockAhead()
{
    if (m_serverTime == 0 || m_read <= m_serverTime)
        return;
    // The stamp is stored again from the server's time; it decides nothing
    // of what runs, and is said once.
    m_stamp = Bounded(m_read, m_serverTime, kMargin, _("stamp"), m_listedAhead);
    m_stored = m_stamp;
}

void CNDQueueProgress::EnsureServerTime()
{
    if (m_serverTime != 0)
        return;
    WriteStamp(std::max(m_stamp, kOldest));
    const std::shared_ptr<INUVLdapEntity> entry = StampEntry({kWrittenAttr});
    m_serverTime = ServerTime(entry ? entry->ValByAttr(kWrittenAttr, true) : std::string(),
                              kWrittenAttr, _("timestamp"), kStampName);
}

void CNDQueueProgress::Begin(const std::function<bool(time_t)>& taskMadeAt,
                             unsigned long nextEvent, unsigned long nextTask,
                             const std::function<std::map<unsigned long, time_t>()>& listEvents,
                             const EntryLister& entries, const std::array<std::string, 2>& written)
{
    if (!m_marksLoaded) {
        for (const unsigned long id : MarksHeld())
            m_ranEvents.insert(id);
        if (!m_ranEvents.empty())
            m_markKept = *m_ranEvents.rbegin();
    }
    CheckClockAhead();
    if (m_boundsNamed) {
        m_marksLoaded = true;
        NoteTop();
        // One read, and only while a mark lies above the bound that the
        // directory holds (the one in memory may have passed it while a
        // doubt keeps it from being written).
        m_markGone = m_markKept &&
                     *m_markKept > m_entryThrough[kEvents].value_or(m_through[kEvents]) &&
                     !HostChild(kEventMark + u64Tostr(*m_markKept), {"cn"});
        const Clock::time_point now = Clock::now();
        const std::string counters[2] = {written[kEvents] + " " + u64Tostr(nextEvent),
                                         written[kTasks] + " " + u64Tostr(nextTask)};
        CheckSetBack(kEvents, nextEvent, now, entries, m_written[kEvents] != counters[kEvents]);
        CheckSetBack(kTasks, nextTask, now, entries, m_written[kTasks] != counters[kTasks]);
        // Only once both are through: a look that failed is made again.
        m_written[kEvents] = counters[kEvents];
        m_written[kTasks] = counters[kTasks];
        return;
    }
    // An earlier daemon's entry. Up to which creation time it counted an
    // event as run without a mark: the one that named where its marks began
    // listed from its stamp, as did the one that kept marks without naming
    // it; the one before the marks kept the earlier of the creation times
    // of the newest event it ran and of the task its task listing started
    // from, which a task it left pending (another host's) held there for
    // good. At a task's time, every event made up to its last pass, the
    // server's time of its last write, had run. None: the first pass ever.
    time_t ranBefore = 0;
    if (m_marksNamed || !m_ranEvents.empty())
        ranBefore = std::max(m_stamp, m_marksSince);
    else if (m_read <= kOldest)
        ranBefore = 0;
    else if (m_serverTime == 0)
        ranBefore = m_read + 1;
    else if (taskMadeAt(m_read))
        ranBefore = m_serverTime + 1;
    else
        ranBefore = std::min(m_read, m_serverTime) + 1;
    // Named before any mark is written: a pass stopped after it wrote a
    // mark and before it stored the bounds leaves an entry from which the
    // next derives them alike, where the marks alone would make it take the
    // entry for that of the daemon that kept marks without naming whence.
    m_marksSince = std::max(m_marksSince, ranBefore);
    WriteStamp(std::max(m_stamp, kOldest), false);
    m_marksNamed = true;
    // The bound stops below the first event that did not run there; above
    // it, what ran there gets its mark.
    unsigned long through = nextEvent > 0 ? nextEvent - 1 : 0;
    const std::map<unsigned long, time_t> events = listEvents();
    for (const auto& [id, created] : events)
        if (id <= through && m_ranEvents.count(id) == 0 && created >= ranBefore) {
            through = id - 1;
            break;
        }
    for (const auto& [id, created] : events)
        if (id > through && m_ranEvents.count(id) == 0 && created < ranBefore)
            MarkEvent(id, false);
    m_through[kEvents] = through;
    // Each process's first pass offers every pending task anyway.
    m_through[kTasks] = nextTask > 0 ? nextTask - 1 : 0;
    m_boundsNamed = true;
    // Written before anything runs: a pass that ends after it ran an event
    // and before it stored its stamp must not leave an entry that a restart
    // takes for an earlier daemon's.
    WriteStamp(std::max(m_stamp, kOldest));
    m_marksNamed = true;
    m_marksLoaded = true;
    NoteTop();
}

std::set<unsigned long> CNDQueueProgress::MarksHeld() const
{
    std::set<unsigned long> ids;
    const size_t prefix = std::strlen(kEventMark);
    for (const auto& [name, text] : ListNUVTimestamps(Host(), kEventMark)) {
        unsigned long id = 0;
        if (strTou64(name.substr(prefix), id))
            ids.insert(id);
    }
    return ids;
}

void CNDQueueProgress::NoteTop()
{
    for (const Queue queue : {kEvents, kTasks})
        m_top[queue] = std::max(m_top[queue], m_through[queue]);
    if (!m_ranEvents.empty())
        m_top[kEvents] = std::max(m_top[kEvents], *m_ranEvents.rbegin());
}

void CNDQueueProgress::CheckSetBack(Queue queue, unsigned long next, Clock::time_point now,
                                    const EntryLister& entries, bool written)
{
    const unsigned long handedOut = next > 0 ? next - 1 : 0;
    // An event run above the bound whose record is still there, after a set
    // back, stands above the counter until the counter passes it (its id is
    // not handed out again while the record is there): only the bound says
    // that the counter went below what it handed out. The tasks dealt with
    // above the bound are known to this process only, and go at a set back.
    const bool counterBelow = handedOut < (queue == kEvents ? m_through[queue] : m_top[queue]);
    const bool entryBelow = (m_entryThrough[queue] && m_wroteThrough[queue] &&
                             *m_entryThrough[queue] < *m_wroteThrough[queue]) ||
                            (queue == kEvents && m_markGone);
    // What this process has not written itself, the directory said: a
    // counter below it was set back there (a controller behind shows no
    // host's stamp written after the queueings it lacks).
    if (counterBelow && !m_wroteThrough[queue]) {
        SetBack(queue, next, true, entryBelow, entries);
        return;
    }
    Doubt& doubt = m_doubt[queue];
    const bool begins = !doubt.since;
    if (begins) {
        // Queueings after the counter went back that passed what this host
        // had dealt with before a pass saw the counter below, or that
        // brought it back to where this host saw it last, leave no trace
        // but the records: at an id dealt with here, another entry now.
        if (!counterBelow && !entryBelow && !(written && KnownQueuedAnew(queue, entries)))
            return;
        Doubt begun;
        begun.since = now;
        Look(queue, entries, begun, true);
        doubt = std::move(begun);
    }
    if (counterBelow)
        doubt.lowest = std::min(doubt.lowest.value_or(handedOut), handedOut);
    // A controller behind that has caught up: what ran here does not run
    // again, and replication brings the records as they were. A record held
    // by another entry it does not bring: the doubt lasts, whatever the
    // counter says by now. The queue is listed again only then, not at
    // every move of a busy queue's counter: the set back, once told, lists
    // it anyway.
    if (!counterBelow && !entryBelow && !doubt.anew) {
        if (!begins)
            Look(queue, entries, doubt, false);
        if (!doubt.anew) {
            doubt = Doubt();
            return;
        }
    }
    if (now - *doubt.since >= kGiveUp)
        SetBack(queue, next, counterBelow, entryBelow, entries);
}

void CNDQueueProgress::Look(Queue queue, const EntryLister& entries, Doubt& doubt, bool first) const
{
    for (const auto& [id, entry] : entries(queue, nullptr)) {
        if (id > m_top[queue])
            break;
        if (first)
            doubt.present.insert(id);
        if (OtherEntry(queue, id, entry))
            doubt.anew = std::min(doubt.anew.value_or(id), id);
    }
}

bool CNDQueueProgress::KnownQueuedAnew(Queue queue, const EntryLister& entries)
{
    const std::map<unsigned long, std::string>& known = m_entries[queue];
    auto newest = known.upper_bound(m_top[queue]);
    if (newest == known.begin())
        return false;
    --newest;
    std::optional<unsigned long>& gone = m_goneTop[queue];
    if (gone && (known.count(*gone) == 0 || *gone > newest->first))
        gone.reset();
    // The highest id known gone, the known ids above it, the newest.
    std::vector<unsigned long> ids;
    if (gone)
        ids.push_back(*gone);
    for (auto id = gone ? known.upper_bound(*gone) : known.begin();
         id != known.end() && id->first < newest->first && ids.size() <= kGoneLooks; ++id)
        ids.push_back(id->first);
    if (!gone || *gone != newest->first)
        ids.push_back(newest->first);
    const std::map<unsigned long, std::string> found = entries(queue, &ids);
    bool anew = false;
    // Where the rotation has got to: the highest of them without a record.
    // One that is there again as it was (read from a controller behind
    // that has caught up) says nothing of those below it.
    std::optional<unsigned long> highestGone;
    for (const unsigned long id : ids) {
        const auto record = found.find(id);
        if (record == found.end())
            highestGone = id;
        else if (OtherEntry(queue, id, record->second))
            anew = true;
    }
    gone = highestGone;
    return anew;
}

bool CNDQueueProgress::OtherEntry(Queue queue, unsigned long id, const std::string& entry) const
{
    const auto known = m_entries[queue].find(id);
    return known != m_entries[queue].end() && !entry.empty() && entry != known->second;
}

bool CNDQueueProgress::GaveUp(Queue queue, unsigned long id) const
{
    auto run = m_gaveUp[queue].upper_bound(id);
    if (run == m_gaveUp[queue].begin())
        return false;
    --run;
    return run->second >= id;
}

void CNDQueueProgress::NoteEntry(Queue queue, unsigned long id, const std::string& entry)
{
    std::map<unsigned long, std::string>& known = m_entries[queue];
    if (entry.empty()) {
        known.erase(id);
        return;
    }
    known[id] = entry;
    while (known.size() > kKnownEntries)
        known.erase(known.begin());
}

void CNDQueueProgress::SetBack(Queue queue, unsigned long next, bool counterBelow,
                               bool entryBelow, const EntryLister& entries)
{
    const unsigned long handedOut = next > 0 ? next - 1 : 0;
    const bool events = queue == kEvents;
    Doubt& doubt = m_doubt[queue];
    // The records, and the marks that the directory holds: those of this
    // host's runs that it kept, and those of the events run here since it
    // was set back. Read before anything changes: a pass that fails here
    // leaves all as it was.
    const std::map<unsigned long, std::string> records = entries(queue, nullptr);
    const std::set<unsigned long> marks = events ? MarksHeld() : std::set<unsigned long>();
    // Told at once, at a start: what the directory holds is what it held
    // when its counter went back.
    if (!doubt.since)
        for (const auto& [id, entry] : records)
            doubt.present.insert(id);
    // A record queued anew, its id handed out again: another entry than the
    // one dealt with here; or one where this process gave the id up, having
    // found none; or, where this process knows nothing of the id, one that
    // came while the doubt lasted and no mark of this host's names. A record
    // that was there when the doubt began cannot have taken its id again.
    const auto anew = [&](unsigned long id, const std::string& entry) {
        if (m_entries[queue].count(id) != 0)
            return OtherEntry(queue, id, entry);
        return GaveUp(queue, id) || (doubt.present.count(id) == 0 && marks.count(id) == 0);
    };
    // Below every id that may have been handed out again: the counter as it
    // stands, the lowest it stood at while in doubt, the entry's bound, and
    // the first record queued anew.
    unsigned long through = std::min(m_through[queue], handedOut);
    if (m_entryThrough[queue])
        through = std::min(through, *m_entryThrough[queue]);
    if (doubt.lowest)
        through = std::min(through, *doubt.lowest);
    for (const auto& [id, entry] : records) {
        if (id > through)
            break;
        if (anew(id, entry)) {
            through = id - 1;
            break;
        }
    }
    // The events above it that ran here and whose records the directory
    // still holds as they ran stay run.
    std::set<unsigned long> kept;
    if (events)
        for (const auto& [id, entry] : records)
            if (id > through &&
                (id <= m_through[queue] || m_ranEvents.count(id) != 0 || marks.count(id) != 0) &&
                !anew(id, entry))
                kept.insert(id);
    const std::string top = u64Tostr(m_top[queue]);
    std::string seen;
    if (counterBelow)
        seen = events ? NUV_FMT(_("The event counter stands at %s, below what this host has dealt "
                                  "with (up to event %s): the directory was restored or its "
                                  "counter set back."),
                                u64Tostr(next).c_str(), top.c_str())
                      : NUV_FMT(_("The task counter stands at %s, below what this host has dealt "
                                  "with (up to task %s): the directory was restored or its "
                                  "counter set back."),
                                u64Tostr(next).c_str(), top.c_str());
    else if (entryBelow && !(events && m_markGone))
        seen = NUV_FMT(_("The directory says this host has dealt with the %s up to %s, below the "
                         "%s it wrote there: the directory was restored."),
                       events ? _("events") : _("tasks"),
                       u64Tostr(*m_entryThrough[queue]).c_str(),
                       u64Tostr(*m_wroteThrough[queue]).c_str());
    else if (entryBelow)
        seen = NUV_FMT(_("The directory holds no mark of event %s, which this host ran above its "
                         "bound %s: the directory was restored."),
                       u64Tostr(*m_markKept).c_str(),
                       u64Tostr(m_entryThrough[queue].value_or(m_through[queue])).c_str());
    else
        seen = events ? NUV_FMT(_("The event %s in the directory is not the one this host ran "
                                  "with that id: the directory was restored or its counter set "
                                  "back."),
                                u64Tostr(doubt.anew.value_or(through + 1)).c_str())
                      : NUV_FMT(_("The task %s in the directory is not the one this host took "
                                  "with that id: the directory was restored or its counter set "
                                  "back."),
                                u64Tostr(doubt.anew.value_or(through + 1)).c_str());
    const std::string then =
        events ? NUV_FMT(_("Each event after event %s that has not run here runs here once."),
                         u64Tostr(through).c_str())
               : NUV_FMT(_("Each pending task after task %s is offered here."),
                         u64Tostr(through).c_str());
    NUV_LOG(llWarning, "%s %s", seen.c_str(), then.c_str());
    m_through[queue] = through;
    m_top[queue] = through;
    // The bound this process stands by from now on.
    if (m_wroteThrough[queue])
        m_wroteThrough[queue] = through;
    m_missing[queue].Clear();
    m_goneTop[queue].reset();
    doubt = Doubt();
    m_changed = true;
    // What this process knew of the ids above, which are handed out again,
    // goes, but for the events that stay run.
    std::map<unsigned long, std::string>& known = m_entries[queue];
    for (auto entry = known.upper_bound(through); entry != known.end();)
        entry = kept.count(entry->first) != 0 ? std::next(entry) : known.erase(entry);
    std::map<unsigned long, unsigned long>& gaveUp = m_gaveUp[queue];
    gaveUp.erase(gaveUp.upper_bound(through), gaveUp.end());
    if (!gaveUp.empty())
        gaveUp.rbegin()->second = std::min(gaveUp.rbegin()->second, through);
    if (!events) {
        // The ids above are handed out again, to tasks the walk takes.
        m_lateTasks.erase(m_lateTasks.upper_bound(through), m_lateTasks.end());
        if (!m_lateTasks.empty()) {
            unsigned long& last = m_lateTasks.rbegin()->second;
            last = std::min(last, through);
        }
        return;
    }
    m_ranEvents.clear();
    for (const unsigned long id : marks)
        if (kept.count(id) == 0)
            RemoveMark(u64Tostr(id));
    for (const unsigned long id : kept)
        if (marks.count(id) != 0)
            m_ranEvents.insert(id);
        else
            MarkEvent(id, false);
    m_markGone = false;
    m_markKept.reset();
    if (!m_ranEvents.empty())
        m_markKept = *m_ranEvents.rbegin();
    NoteTop();
}

void CNDQueueProgress::Walk(Queue queue, unsigned long next, const std::set<unsigned long>& dealt,
                            const Lister& list,
                            const std::function<Dealt(unsigned long, bool, Listed)>& deal)
{
    const unsigned long from = m_through[queue];
    if (next <= from + 1)
        return;
    CMissedIds& missing = m_missing[queue];
    const Clock::time_point now = Clock::now();
    const Clock::time_point dueAt = now - kGiveUp;
    // What this pass reads: the new ids (neither dealt with nor missed
    // before), the runs whose wait is over, and the other runs only while
    // all of them are few. A long gap is listed when it is first met and
    // looked up by its ids when its wait is over, not listed at every pass.
    const CMissedIds::Counts counts = missing.Count(from + 1, next, dueAt);
    const auto dealtAbove = static_cast<unsigned long>(
        std::distance(dealt.upper_bound(from), dealt.lower_bound(next)));
    const unsigned long span = next - from - 1;
    const unsigned long known = counts.held + counts.givenUp + dealtAbove;
    const unsigned long fresh = span > known ? span - known : 0;
    bool readAllHeld = fresh + counts.held <= kReadByIdUpTo;
    std::optional<std::map<unsigned long, bool>> listed;
    if (!readAllHeld && fresh + counts.due > kReadByIdUpTo) {
        // By id, a record that replication brought during the wait is found
        // whatever its creation time says; a run too long for that is
        // listed again.
        if (fresh <= kReadByIdUpTo && counts.due <= kLookUpTo) {
            const std::vector<unsigned long> ids = ToLookUp(missing, dealt, from + 1, next, dueAt);
            listed = list(&ids);
        } else {
            listed = list(nullptr);
            readAllHeld = true;
        }
    }

    bool inRow = true;
    std::list<std::pair<unsigned long, unsigned long>> givenUp;
    const auto advance = [&](unsigned long to) {
        if (inRow)
            m_through[queue] = to;
    };
    // `first` to `last`, all in one run (`run`) or in none, have no record.
    const auto absent = [&](unsigned long first, unsigned long last, const CMissedIds::Run* run) {
        if (run == nullptr) {
            missing.Note(first, last, now);
            inRow = false;
        } else if (run->since <= dueAt) {
            missing.GiveUp(first, last);
            if (!givenUp.empty() && givenUp.back().second + 1 == first)
                givenUp.back().second = last;
            else
                givenUp.emplace_back(first, last);
            advance(last);
        } else {
            inRow = false;
        }
    };
    // An id read, or listed or dealt with already: false when it is held.
    const auto visit = [&](unsigned long id, Listed said, const CMissedIds::Run* run) {
        const Dealt outcome = deal(id, inRow, said);
        if (outcome == Dealt::kHeld)
            return false;
        if (outcome == Dealt::kMissing) {
            absent(id, id, run);
            return true;
        }
        if (run != nullptr)
            missing.Forget(id, id);
        m_top[queue] = std::max(m_top[queue], id);
        advance(id);
        return true;
    };
    const auto saidOf = [&](unsigned long id) {
        if (!listed)
            return Listed::kUnlisted;
        const auto found = listed->find(id);
        return found == listed->end() ? Listed::kAbsent
               : found->second        ? Listed::kToRead
                                      : Listed::kFinished;
    };

    for (unsigned long id = from + 1; id < next;) {
        // The stretch from `id` to `last` lies all in one run or in none.
        unsigned long first = 0;
        const CMissedIds::Run* held = missing.Holding(id, first);
        CMissedIds::Run run;
        unsigned long last = next - 1;
        if (held != nullptr) {
            run = *held;
            last = std::min(last, run.last);
            const bool due = run.since <= dueAt;
            if (run.givenUp || (!due && !readAllHeld)) {
                if (run.givenUp)
                    advance(last);
                else
                    inRow = false;
                id = last + 1;
                continue;
            }
        } else if (const unsigned long after = missing.NextHeld(id); after != 0 && after <= last) {
            last = after - 1;
        }
        const CMissedIds::Run* in = held != nullptr ? &run : nullptr;
        if (!listed) {
            for (; id <= last; ++id)
                if (!visit(id, Listed::kUnlisted, in))
                    return Walked(queue, from, givenUp);
            continue;
        }
        // Listed: what lies between the records listed and those dealt with
        // has none, and is noted or given up at once.
        while (id <= last) {
            const auto record = listed->lower_bound(id);
            const auto done = dealt.lower_bound(id);
            unsigned long point = last + 1;
            if (record != listed->end())
                point = std::min(point, record->first);
            if (done != dealt.end())
                point = std::min(point, *done);
            if (point > id)
                absent(id, point - 1, in);
            if (point > last)
                break;
            if (!visit(point, saidOf(point), in))
                return Walked(queue, from, givenUp);
            id = point + 1;
        }
        id = last + 1;
    }
    Walked(queue, from, givenUp);
}

void CNDQueueProgress::Walked(Queue queue, unsigned long from,
                              const std::list<std::pair<unsigned long, unsigned long>>& givenUp)
{
    m_missing[queue].ForgetThrough(m_through[queue]);
    m_top[queue] = std::max(m_top[queue], m_through[queue]);
    if (m_through[queue] != from)
        m_changed = true;
    ReportGivenUp(queue, givenUp);
    // A record found later where none came is one queued anew once the
    // counter has gone back.
    for (const auto& [first, last] : givenUp)
        m_gaveUp[queue][first] = last;
    while (m_gaveUp[queue].size() > kKnownRuns)
        m_gaveUp[queue].erase(m_gaveUp[queue].begin());
    if (queue != kTasks || givenUp.empty())
        return;
    if (m_lateTasks.empty())
        m_lateLookedAt = Clock::now();
    for (const auto& [first, last] : givenUp)
        m_lateTasks[first] = last;
}

std::vector<unsigned long> CNDQueueProgress::LateTasksDue()
{
    std::vector<unsigned long> ids;
    const Clock::time_point now = Clock::now();
    if (m_lateTasks.empty() || now - m_lateLookedAt < kGiveUp)
        return ids;
    m_lateLookedAt = now;
    // The newest: a record comes late from a controller that replication
    // brings up to date, for the ids handed out last; the older ones are
    // mostly those of finished tasks rotated away.
    for (auto run = m_lateTasks.rbegin(); run != m_lateTasks.rend() && ids.size() < kLookUpTo;
         ++run)
        for (unsigned long id = run->second; id >= run->first && ids.size() < kLookUpTo; --id)
            ids.push_back(id);
    std::reverse(ids.begin(), ids.end());
    // Those left out are looked for no more: their ranges go.
    const unsigned long oldest = ids.front();
    for (auto run = m_lateTasks.begin(); run != m_lateTasks.end() && run->first < oldest;) {
        if (run->second >= oldest) {
            m_lateTasks[oldest] = run->second;
            run = m_lateTasks.erase(run);
            break;
        }
        run = m_lateTasks.erase(run);
    }
    return ids;
}

void CNDQueueProgress::LateTaskCame(unsigned long id)
{
    auto run = m_lateTasks.upper_bound(id);
    if (run == m_lateTasks.begin())
        return;
    --run;
    const unsigned long first = run->first;
    const unsigned long last = run->second;
    if (last < id)
        return;
    m_lateTasks.erase(run);
    if (first < id)
        m_lateTasks[first] = id - 1;
    if (id < last)
        m_lateTasks[id + 1] = last;
}

void CNDQueueProgress::ReportGivenUp(Queue queue,
                                     const std::list<std::pair<unsigned long, unsigned long>>& runs)
{
    if (runs.empty())
        return;
    // A few runs name themselves; more are counted.
    constexpr size_t kNamed = 8;
    std::string ids;
    size_t named = 0;
    for (const auto& [first, last] : runs) {
        if (named == kNamed) {
            ids += NUV_FMT(_(" and %s more runs"), u64Tostr(runs.size() - kNamed).c_str());
            break;
        }
        if (named++ > 0)
            ids += ", ";
        ids += first == last ? u64Tostr(first) : u64Tostr(first) + "-" + u64Tostr(last);
    }
    if (queue == kEvents)
        NUV_LOG(llNotice,
                _("No record has come in %s seconds for the events %s, which the domain's "
                  "counter handed out: they are given up, and one whose record comes later "
                  "does not run on this host."),
                u64Tostr(kGiveUp.count()).c_str(), ids.c_str());
    else
        NUV_LOG(llNotice,
                _("No record has come in %s seconds for the tasks %s, which the domain's "
                  "counter handed out: they are given up, and looked for every %s seconds; "
                  "one whose record comes later is taken then."),
                u64Tostr(kGiveUp.count()).c_str(), ids.c_str(), u64Tostr(kGiveUp.count()).c_str());
}

bool CNDQueueProgress::EventRan(unsigned long id) const
{
    return id <= m_through[kEvents] || m_ranEvents.count(id) != 0;
}

void CNDQueueProgress::MarkEvent(unsigned long id, bool inRow)
{
    m_changed = true;
    // The next id of a row: the bound stored at once says it, and no mark
    // has to go again. While the entry's bounds are in doubt they are not
    // written: the mark says it.
    if (inRow && id == m_through[kEvents] + 1 && !Doubting()) {
        m_through[kEvents] = id;
        try {
            WriteStamp(std::max(m_stamp, kOldest));
            return;
        } catch (const std::exception& e) {
            // A mark says it as well.
            NUV_LOG(llDebug, "%s", e.what());
        }
    }
    m_ranEvents.insert(id);
    try {
        AddNUVTimestamp(Host(), kEventMark + u64Tostr(id), std::max(m_serverTime, kOldest));
        m_markKept = std::max(m_markKept.value_or(0), id);
    } catch (const std::exception& e) {
        // This process still knows; only a restart would run it again.
        NUV_LOG(llError, "%s", e.what());
    }
}

bool CNDQueueProgress::Store(bool quiet)
{
    if ((quiet && !m_changed) || Doubting())
        return false;
    // Without a time of the server's the stamp stays where it is; a server
    // time that went back does not take it back either.
    time_t next = m_serverTime != 0 ? std::max(m_stamp, m_serverTime - kMargin) : m_stamp;
    next = std::max(next, kOldest);
    WriteStamp(next);
    m_stored = std::max(m_stored, next);
    m_changed = false;
    // The marks the bound has passed go once the bound is stored.
    for (auto mark = m_ranEvents.begin(); mark != m_ranEvents.end() && *mark <= m_through[kEvents];) {
        RemoveMark(u64Tostr(*mark));
        mark = m_ranEvents.erase(mark);
    }
    if (m_markKept && *m_markKept <= m_through[kEvents])
        m_markKept.reset();
    return true;
}

void CNDQueueProgress::WriteStamp(time_t stamp, bool bounds)
{
    const std::string dn = StampDn();
    const std::string text = TimeToStr(stamp, true);
    // Where the marks of the daemon before the bounds began stays as the
    // entry's readers know it.
    const std::string marks =
        kMarksSince + TimeToGeneralizedTime(std::max(m_marksSince, kOldest));
    const std::string events = kThrough[kEvents] + u64Tostr(m_through[kEvents]);
    const std::string tasks = kThrough[kTasks] + u64Tostr(m_through[kTasks]);
    // The failure's code is read from this connection as it failed.
    const std::shared_ptr<INUVLdapConnection> ldap = Host().conn()->ldap();
    // One change: no reader finds the stamp of this daemon without its
    // bounds.
    std::list<std::string> names = {kStampName, marks};
    if (bounds)
        names.insert(names.end(), {events, tasks});
    std::vector<std::pair<std::string, std::list<std::string>>> change = {
        {std::string(1, aloReplace) + kStampAttr, {text}},
        {std::string(1, aloReplace) + "cn", names}};
    const auto wrote = [&] {
        if (!bounds)
            return;
        m_wroteThrough[kEvents] = m_through[kEvents];
        m_wroteThrough[kTasks] = m_through[kTasks];
    };
    try {
        ldap->UpdateDN(dn, change);
        wrote();
        return;
    } catch (const ENUVError&) {
        if (ldap->GetLastError() != kLdapNoSuchObject)
            throw;
    }
    std::multimap<std::string, std::string> entry = {{"objectClass", "top"},
                                                     {"objectClass", kStampClass},
                                                     {kStampAttr, text}};
    for (const std::string& name : names)
        entry.emplace("cn", name);
    ldap->AddDN(dn, entry);
    wrote();
}

void CNDQueueProgress::RemoveMark(const std::string& id)
{
    if (m_marksStay)
        return;
    // The failure's code is read from this connection as it failed: the
    // bundle binds anew after an access failure.
    const std::shared_ptr<INUVLdapConnection> ldap = Host().conn()->ldap();
    try {
        RemoveNUVTimestamp(Host(), kEventMark + id);
    } catch (const std::exception& e) {
        long code = 0;
        try {
            code = ldap->GetLastError();
        } catch (const std::exception&) {
            // A connection that went: the failure's text says what happened.
        }
        if (code == kLdapNoSuchObject)
            return;
        if (code != kLdapInsufficientAccess) {
            // One left behind goes at the first pass after a restart.
            NUV_LOG(llError, "%s", e.what());
            return;
        }
        m_marksStay = true;
        const std::string parent = Host().entity()->dn;
        NUV_LOG(llWarning,
                _("Mark '%s' can't be deleted: the daemon needs the right to delete entries "
                  "below its host entry '%s'. The marks of the events run here stay."),
                ChildDn("cn", kEventMark + id, parent).c_str(), parent.c_str());
    }
}

} // namespace NUV
