// The progress of this host's daemon through the domain's queues: the
// bounds by id, the marks of the events run above them, the stored stamp
// and the server's time of its last write, and a doubt that the directory
// was set back, all below the host's entry.
#include "NDQueueProgress.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>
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
#include "NUVPrincipalHelpers.h"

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
// The values beside them that name, for the next process, the key of the
// newest record of each queue dealt with here, and of the highest found
// gone: "<id> <key>".
const char* const kNewest[] = {"nuvd-events-newest ", "nuvd-tasks-newest "};
const char* const kGone[] = {"nuvd-events-gone ", "nuvd-tasks-gone "};
// A mark is named by this and the event's id; a second cn value, this and
// a key, names the record it ran. Its time, the server's time of the
// stamp's last write before it, is read by nobody. An id handed out again
// once the directory was set back is not taken for the event of the mark:
// the set back, once told, takes the marks back to those of the records
// that ran here (CheckSetBack), and a start reads each marked record once.
const char* const kEventMark = "nuvd-event-";
const char* const kMarkKey = "nuvd-event-key ";
// The entry beside the stamp that holds the doubts, one value a queue.
const char* const kDoubtName = "nuvd-doubt";
const char* const kDoubt[] = {"nuvd-events-doubt ", "nuvd-tasks-doubt "};
const char* const kWrittenAttr = "modifyTimestamp";
// What changes at every write of the stamp entry, and of no other: a doubt
// names it as it was when the doubt was last written.
const char* const kChangeAttr = "entryCSN";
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

// An id of a doubt's value, "-" for none.
std::string IdText(const std::optional<unsigned long>& id)
{
    return id ? u64Tostr(*id) : std::string("-");
}

bool ReadId(const std::string& text, std::optional<unsigned long>& id)
{
    id.reset();
    if (text == "-")
        return true;
    unsigned long number = 0;
    if (!strTou64(text, number) || u64Tostr(number) != text)
        return false;
    id = number;
    return true;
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

void CIdRuns::Add(unsigned long id)
{
    if (Holds(id))
        return;
    unsigned long first = id;
    unsigned long last = id;
    // Joined with the run that ends right before it and the one that
    // begins right after it.
    auto after = m_runs.upper_bound(id);
    if (after != m_runs.begin()) {
        auto before = std::prev(after);
        if (before->second + 1 == id) {
            first = before->first;
            m_runs.erase(before);
        }
    }
    if (after != m_runs.end() && after->first == id + 1) {
        last = after->second;
        m_runs.erase(after);
    }
    m_runs[first] = last;
}

bool CIdRuns::Holds(unsigned long id) const
{
    auto run = m_runs.upper_bound(id);
    if (run == m_runs.begin())
        return false;
    --run;
    return run->second >= id;
}

std::string CIdRuns::Text(size_t most) const
{
    std::vector<std::pair<unsigned long, unsigned long>> runs(m_runs.begin(), m_runs.end());
    if (runs.size() > most && most > 0) {
        // The gaps to close: every one below the limit, and of those at the
        // limit as many as are still wanted.
        const size_t excess = runs.size() - most;
        std::vector<unsigned long> gaps;
        for (size_t run = 1; run < runs.size(); ++run)
            gaps.push_back(runs[run].first - runs[run - 1].second);
        std::vector<unsigned long> sorted = gaps;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(excess - 1),
                         sorted.end());
        const unsigned long limit = sorted[excess - 1];
        size_t atLimit = excess - static_cast<size_t>(std::count_if(
                                      gaps.begin(), gaps.end(),
                                      [&](unsigned long gap) { return gap < limit; }));
        std::vector<std::pair<unsigned long, unsigned long>> fewer = {runs.front()};
        for (size_t run = 1; run < runs.size(); ++run) {
            const unsigned long gap = gaps[run - 1];
            const bool close = gap < limit || (gap == limit && atLimit > 0);
            if (gap == limit && close)
                --atLimit;
            if (close)
                fewer.back().second = runs[run].second;
            else
                fewer.push_back(runs[run]);
        }
        runs = std::move(fewer);
    }
    std::string text;
    for (const auto& [first, last] : runs)
        text += (text.empty() ? "" : ",") + u64Tostr(first) + "-" + u64Tostr(last);
    return text.empty() ? "-" : text;
}

bool CIdRuns::Read(const std::string& text)
{
    m_runs.clear();
    if (text == "-")
        return true;
    if (text.empty())
        return false;
    std::istringstream runs(text);
    std::string run;
    while (std::getline(runs, run, ',')) {
        const size_t dash = run.find('-');
        std::optional<unsigned long> first;
        std::optional<unsigned long> last;
        if (dash == std::string::npos || !ReadId(run.substr(0, dash), first) ||
            !ReadId(run.substr(dash + 1), last) || !first || !last || *last < *first) {
            m_runs.clear();
            return false;
        }
        m_runs[*first] = *last;
    }
    return true;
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
    const std::shared_ptr<INUVLdapEntity> entry =
        StampEntry({kStampAttr, "cn", kWrittenAttr, kChangeAttr});
    // No entry, no time of the server's yet.
    m_read = entry ? StoredStamp(entry->ValByAttr(kStampAttr, false)) : 0;
    m_serverTime = entry ? ServerTime(entry->ValByAttr(kWrittenAttr, true), kWrittenAttr,
                                      _("timestamp"), kStampName)
                         : 0;
    m_stampChange = entry ? entry->ValByAttr(kChangeAttr, true) : std::string();
    std::list<std::string> names;
    if (entry)
        entry->ValsByAttr("cn", names, true);
    std::string value;
    // Once this process knows its bounds it keeps its own: a server behind
    // may show older ones, and a directory set back is told by Begin.
    const bool ownBounds = m_boundsNamed;
    m_entryThrough[kEvents].reset();
    m_entryThrough[kTasks].reset();
    // What an earlier process knew of the records it dealt with.
    std::map<unsigned long, std::string> known[2];
    std::optional<unsigned long> gone[2];
    for (const std::string& name : names) {
        for (const Queue queue : {kEvents, kTasks}) {
            const bool newest = ValueAfter(name, kNewest[queue], value);
            if (!newest && !ValueAfter(name, kGone[queue], value))
                continue;
            const size_t space = value.find(' ');
            unsigned long id = 0;
            if (space == std::string::npos || !strTou64(value.substr(0, space), id))
                continue;
            known[queue][id] = value.substr(space + 1);
            if (!newest)
                gone[queue] = id;
        }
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
        for (const Queue queue : {kEvents, kTasks}) {
            m_through[queue] = m_entryThrough[queue].value_or(0);
            for (const auto& [id, key] : known[queue])
                NoteKey(queue, id, key);
            m_goneTop[queue] = gone[queue];
        }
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
                             const KeyLister& keys, const std::array<std::string, 2>& written)
{
    if (!m_marksLoaded) {
        // A mark that names a key is taken once its record is seen to be
        // the one it names: the id may have been handed out again since.
        for (const auto& [id, key] : MarksHeld()) {
            if (key.empty()) {
                m_ranEvents.insert(id);
                continue;
            }
            m_awaited[id] = key;
            NoteKey(kEvents, id, key);
        }
        if (!m_ranEvents.empty())
            m_markKept = *m_ranEvents.rbegin();
        if (!m_awaited.empty())
            m_markKept = std::max(m_markKept.value_or(0), m_awaited.rbegin()->first);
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
        if (!m_doubtsLoaded) {
            LoadDoubts(now);
            m_doubtsLoaded = true;
        }
        const std::string counters[2] = {written[kEvents] + " " + u64Tostr(nextEvent),
                                         written[kTasks] + " " + u64Tostr(nextTask)};
        CheckSetBack(kEvents, nextEvent, now, keys, m_written[kEvents] != counters[kEvents]);
        CheckSetBack(kTasks, nextTask, now, keys, m_written[kTasks] != counters[kTasks]);
        // Only once both are through: a look that failed is made again.
        m_written[kEvents] = counters[kEvents];
        m_written[kTasks] = counters[kTasks];
        // A doubt that began or changed is written at once: a start after
        // this pass resumes it as it stands.
        if (Doubting() && DoubtsSaid() != m_doubtsSaid)
            WriteDoubts(now);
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
    const auto marked = [&](unsigned long id) {
        return m_ranEvents.count(id) != 0 || m_awaited.count(id) != 0;
    };
    time_t ranBefore = 0;
    if (m_marksNamed || !m_ranEvents.empty() || !m_awaited.empty())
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
        if (id <= through && !marked(id) && created >= ranBefore) {
            through = id - 1;
            break;
        }
    for (const auto& [id, created] : events)
        if (id > through && !marked(id) && created < ranBefore)
            MarkEvent(id, false, "");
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

std::map<unsigned long, std::string> CNDQueueProgress::MarksHeld() const
{
    std::map<unsigned long, std::string> marks;
    const std::string parent = Host().entity()->dn;
    std::list<std::string> attrs = {"cn"};
    // All of them, whatever the server's size limit.
    const std::shared_ptr<INUVLdapQuery> found = Host().conn()->ldap()->SearchAll(
        parent,
        std::string("(&(objectClass=") + kStampClass + ")(cn=" + kEventMark + "*))", attrs,
        alsOneLevel);
    if (!found)
        return marks;
    const size_t prefix = std::strlen(kEventMark);
    found->First();
    std::shared_ptr<INUVLdapEntity> entry;
    while (found->Fetch(entry)) {
        // The name as the entry's DN holds it; cn holds the key beside it.
        const std::string name = DNToUser(entry->dn);
        unsigned long id = 0;
        if (string2lower(name.substr(0, prefix)) != kEventMark ||
            !strTou64(name.substr(prefix), id))
            continue;
        std::string& key = marks[id];
        std::list<std::string> names;
        entry->ValsByAttr("cn", names, true);
        for (const std::string& value : names)
            ValueAfter(value, kMarkKey, key);
    }
    return marks;
}

void CNDQueueProgress::WriteMark(unsigned long id, const std::string& key)
{
    const std::string name = kEventMark + u64Tostr(id);
    const std::string dn = ChildDn("cn", name, Host().entity()->dn);
    const std::string text = TimeToStr(std::max(m_serverTime, kOldest), true);
    std::list<std::string> names = {name};
    if (!key.empty())
        names.push_back(kMarkKey + key);
    // The code of a failure is read from the connection that failed.
    const std::shared_ptr<INUVLdapConnection> ldap = Host().conn()->ldap();
    std::multimap<std::string, std::string> attrs = {
        {"objectClass", "top"}, {"objectClass", kStampClass}, {kStampAttr, text}};
    for (const std::string& value : names)
        attrs.emplace("cn", value);
    try {
        // By its DN alone: most marks are new.
        ldap->AddDN(dn, attrs);
        return;
    } catch (const ENUVError&) {
        if (ldap->GetLastError() != kLdapAlreadyExists)
            throw;
    }
    std::vector<std::pair<std::string, std::list<std::string>>> change = {
        {std::string(1, aloReplace) + kStampAttr, {text}},
        {std::string(1, aloReplace) + "cn", names}};
    ldap->UpdateDN(dn, change);
}

std::string CNDQueueProgress::DoubtText(Queue queue, std::optional<Clock::time_point> now) const
{
    const Doubt& doubt = m_doubt[queue];
    std::string text = kDoubt[queue];
    if (now)
        text += "waited=" +
                u64Tostr(static_cast<unsigned long>(std::max<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(*now - *doubt.since).count(),
                    0))) +
                " ";
    return text + "lowest=" + IdText(doubt.lowest) + " anew=" + IdText(doubt.anew) +
           " wrote=" + IdText(m_wroteThrough[queue]) + " top=" + u64Tostr(m_top[queue]) +
           " present=" + doubt.present.Text(kPresentRuns) + " stamp=" + StampChangeText();
}

std::string CNDQueueProgress::StampChangeText() const
{
    return m_stampChange.empty() ? std::string("-") : m_stampChange;
}

std::string CNDQueueProgress::DoubtsSaid() const
{
    std::string said;
    for (const Queue queue : {kEvents, kTasks})
        if (m_doubt[queue].since)
            said += DoubtText(queue, std::nullopt) + "\n";
    return said;
}

void CNDQueueProgress::LoadDoubts(Clock::time_point now)
{
    const std::shared_ptr<INUVLdapEntity> entry = HostChild(kDoubtName, {"cn"});
    if (!entry)
        return;
    std::list<std::string> names;
    entry->ValsByAttr("cn", names, true);
    for (const std::string& name : names)
        for (const Queue queue : {kEvents, kTasks}) {
            std::string value;
            if (!ValueAfter(name, kDoubt[queue], value))
                continue;
            // What the process that wrote it knew when it last wrote it.
            Doubt doubt;
            std::optional<unsigned long> waited;
            std::optional<unsigned long> wrote;
            std::optional<unsigned long> top;
            // Absent from a doubt of the version that did not name it.
            std::optional<std::string> stamp;
            std::istringstream fields(value);
            std::string field;
            bool read = true;
            while (read && fields >> field) {
                const size_t equals = field.find('=');
                const std::string what = field.substr(0, equals);
                const std::string text =
                    equals == std::string::npos ? std::string() : field.substr(equals + 1);
                if (what == "waited")
                    read = ReadId(text, waited) && waited;
                else if (what == "lowest")
                    read = ReadId(text, doubt.lowest);
                else if (what == "anew")
                    read = ReadId(text, doubt.anew);
                else if (what == "wrote")
                    read = ReadId(text, wrote);
                else if (what == "top")
                    read = ReadId(text, top) && top;
                else if (what == "present")
                    read = doubt.present.Read(text);
                else if (what == "stamp")
                    stamp = text;
            }
            if (!read || !waited || !top) {
                NUV_LOG(llWarning, _("Attribute '%s' of %s '%s' has invalid value '%s'."), "cn",
                        _("timestamp"), kDoubtName, name.c_str());
                // Emptied at the next store: said once, not at every start.
                m_doubtsWritten = true;
                continue;
            }
            // The stamp entry was written since: by this host once the
            // doubt had ended (a pass stopped before it emptied this entry),
            // or by a version that kept no doubt here. What the doubt saw
            // is over, and resumed it would take back the bound that was
            // stored after it.
            if (stamp && *stamp != StampChangeText()) {
                NUV_LOG(llNotice,
                        _("The doubt '%s' was written before the last write of this host's "
                          "stamp entry: it is over, and not resumed."),
                        name.c_str());
                m_doubtsWritten = true;
                continue;
            }
            // A doubt that waited its time out is told at once: a longer
            // wait says nothing more.
            const auto most = static_cast<unsigned long>(kGiveUp.count());
            doubt.since = now - std::chrono::seconds(std::min(*waited, most));
            m_doubt[queue] = std::move(doubt);
            if (wrote && !m_wroteThrough[queue]) {
                m_wroteThrough[queue] = wrote;
                // The bound the process before stood by, as this process
                // would have: the entry's may lie below it (restored, or read
                // from a controller behind), which is what the doubt is
                // about, and what ran here up to it runs no second time
                // meanwhile nor once the set back is told.
                m_through[queue] = std::max(m_through[queue], *wrote);
            }
            m_top[queue] = std::max(m_top[queue], *top);
            m_doubtsWritten = true;
        }
    m_doubtsSaid = DoubtsSaid();
}

bool CNDQueueProgress::WriteDoubts(Clock::time_point now)
{
    std::list<std::string> names = {kDoubtName};
    for (const Queue queue : {kEvents, kTasks})
        if (m_doubt[queue].since)
            names.push_back(DoubtText(queue, now));
    const std::string dn = ChildDn("cn", kDoubtName, Host().entity()->dn);
    try {
        // The failure's code is read from this connection as it failed.
        const std::shared_ptr<INUVLdapConnection> ldap = Host().conn()->ldap();
        try {
            std::vector<std::pair<std::string, std::list<std::string>>> change = {
                {std::string(1, aloReplace) + "cn", names}};
            ldap->UpdateDN(dn, change);
        } catch (const ENUVError&) {
            if (ldap->GetLastError() != kLdapNoSuchObject)
                throw;
            std::multimap<std::string, std::string> entry = {{"objectClass", "top"},
                                                             {"objectClass", kStampClass}};
            for (const std::string& name : names)
                entry.emplace("cn", name);
            ldap->AddDN(dn, entry);
        }
    } catch (const std::exception& e) {
        // Written again at the next pass; meanwhile a restart would take
        // the directory as set back at once, or miss the doubt.
        NUV_LOG(llError, "%s", e.what());
        return false;
    }
    m_doubtsWritten = Doubting();
    m_doubtsSaid = DoubtsSaid();
    return true;
}

void CNDQueueProgress::NoteTop()
{
    for (const Queue queue : {kEvents, kTasks})
        m_top[queue] = std::max(m_top[queue], m_through[queue]);
    if (!m_ranEvents.empty())
        m_top[kEvents] = std::max(m_top[kEvents], *m_ranEvents.rbegin());
    if (!m_awaited.empty())
        m_top[kEvents] = std::max(m_top[kEvents], m_awaited.rbegin()->first);
}

void CNDQueueProgress::CheckSetBack(Queue queue, unsigned long next, Clock::time_point now,
                                    const KeyLister& keys, bool written)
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
        SetBack(queue, next, true, entryBelow, keys);
        return;
    }
    Doubt& doubt = m_doubt[queue];
    const bool begins = !doubt.since;
    if (begins) {
        // Queueings after the counter went back that passed what this host
        // had dealt with before a pass saw the counter below, or that
        // brought it back to where this host saw it last, leave no trace
        // but the records: at an id dealt with here, another key now.
        if (!counterBelow && !entryBelow && !(written && KnownQueuedAnew(queue, keys)))
            return;
        Doubt begun;
        begun.since = now;
        Look(queue, keys, begun, true);
        doubt = std::move(begun);
    }
    if (counterBelow)
        doubt.lowest = std::min(doubt.lowest.value_or(handedOut), handedOut);
    // A controller behind that has caught up: what ran here does not run
    // again, and replication brings the records as they were. A record with
    // another key it does not bring: the doubt lasts, whatever the
    // counter says by now. The queue is listed again only then, not at
    // every move of a busy queue's counter: the set back, once told, lists
    // it anyway.
    if (!counterBelow && !entryBelow && !doubt.anew) {
        if (!begins)
            Look(queue, keys, doubt, false);
        if (!doubt.anew) {
            doubt = Doubt();
            return;
        }
    }
    if (now - *doubt.since >= kGiveUp)
        SetBack(queue, next, counterBelow, entryBelow, keys);
}

void CNDQueueProgress::Look(Queue queue, const KeyLister& keys, Doubt& doubt, bool first) const
{
    for (const auto& [id, key] : keys(queue, nullptr)) {
        if (id > m_top[queue])
            break;
        // One queued anew is no record that was there: after a restart, when
        // the key dealt with here is no longer known, that tells it.
        const bool other = OtherKey(queue, id, key);
        if (first && !other)
            doubt.present.Add(id);
        if (other)
            doubt.anew = std::min(doubt.anew.value_or(id), id);
    }
}

bool CNDQueueProgress::KnownQueuedAnew(Queue queue, const KeyLister& keys)
{
    const std::map<unsigned long, std::string>& known = m_keys[queue];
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
    const std::map<unsigned long, std::string> found = keys(queue, &ids);
    bool anew = false;
    // Where the rotation has got to: the highest of them without a record.
    // One that is there again as it was (read from a controller behind
    // that has caught up) says nothing of those below it.
    std::optional<unsigned long> highestGone;
    for (const unsigned long id : ids) {
        const auto record = found.find(id);
        if (record == found.end())
            highestGone = id;
        else if (OtherKey(queue, id, record->second))
            anew = true;
    }
    gone = highestGone;
    return anew;
}

bool CNDQueueProgress::OtherKey(Queue queue, unsigned long id, const std::string& key) const
{
    const auto known = m_keys[queue].find(id);
    return known != m_keys[queue].end() && !key.empty() && !known->second.empty() &&
           key != known->second;
}

bool CNDQueueProgress::GaveUp(Queue queue, unsigned long id) const
{
    auto run = m_gaveUp[queue].upper_bound(id);
    if (run == m_gaveUp[queue].begin())
        return false;
    --run;
    return run->second >= id;
}

void CNDQueueProgress::NoteKey(Queue queue, unsigned long id, const std::string& key)
{
    std::map<unsigned long, std::string>& known = m_keys[queue];
    if (key.empty()) {
        known.erase(id);
        return;
    }
    known[id] = key;
    while (known.size() > kKnownKeys)
        known.erase(known.begin());
}

void CNDQueueProgress::SetBack(Queue queue, unsigned long next, bool counterBelow,
                               bool entryBelow, const KeyLister& keys)
{
    const unsigned long handedOut = next > 0 ? next - 1 : 0;
    const bool events = queue == kEvents;
    Doubt& doubt = m_doubt[queue];
    // The records, and the marks that the directory holds: those of this
    // host's runs that it kept, and those of the events run here since it
    // was set back. Read before anything changes: a pass that fails here
    // leaves all as it was.
    const std::map<unsigned long, std::string> records = keys(queue, nullptr);
    const std::map<unsigned long, std::string> marks =
        events ? MarksHeld() : std::map<unsigned long, std::string>();
    // Told at once, at a start: what the directory holds is what it held
    // when its counter went back.
    if (!doubt.since)
        for (const auto& [id, key] : records)
            doubt.present.Add(id);
    // A record queued anew, its id handed out again: another key than the
    // one dealt with here; or one where this process gave the id up, having
    // found none; or, where this host knows no key of the id, one that came
    // while the doubt lasted and no mark of this host's names. A record
    // that was there when the doubt began cannot have taken its id again.
    const auto anew = [&](unsigned long id, const std::string& key) {
        const auto known = m_keys[queue].find(id);
        if (known != m_keys[queue].end())
            return OtherKey(queue, id, key);
        return GaveUp(queue, id) || (!doubt.present.Holds(id) && marks.count(id) == 0);
    };
    // Below every id that may have been handed out again: the counter as it
    // stands, the lowest it stood at while in doubt, the entry's bound, and
    // the first record queued anew.
    unsigned long through = std::min(m_through[queue], handedOut);
    if (m_entryThrough[queue])
        through = std::min(through, *m_entryThrough[queue]);
    if (doubt.lowest)
        through = std::min(through, *doubt.lowest);
    for (const auto& [id, key] : records) {
        if (id > through)
            break;
        if (anew(id, key)) {
            through = id - 1;
            break;
        }
    }
    // The events above it that ran here stay run: those whose records the
    // directory still holds as they ran, and, once they come back as they
    // were, those whose records are away and whose keys this host knows (a
    // controller behind that catches up brings them).
    const auto ranHere = [&](unsigned long id) {
        return id <= m_through[queue] || m_ranEvents.count(id) != 0 ||
               m_awaited.count(id) != 0 || marks.count(id) != 0;
    };
    std::map<unsigned long, std::string> kept;
    std::map<unsigned long, std::string> awaited;
    if (events) {
        for (const auto& [id, key] : records)
            if (id > through && ranHere(id) && !anew(id, key))
                kept[id] = key;
        for (const auto& [id, key] : m_keys[queue])
            if (id > through && id <= m_top[queue] && records.count(id) == 0 && ranHere(id))
                awaited[id] = key;
    }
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
    // The events kept in a row right above it are passed by the bound at
    // once, as the walk would pass their marks: no mark is written for each
    // to go again at the next store, two writes an event (a stamp entry
    // put back below a long queue). A mark that one has stays until the
    // bound is stored.
    unsigned long bound = through;
    while (kept.count(bound + 1) != 0)
        ++bound;
    m_through[queue] = bound;
    m_top[queue] = bound;
    // The bound this process stands by from now on.
    if (m_wroteThrough[queue])
        m_wroteThrough[queue] = through;
    m_missing[queue].Clear();
    m_goneTop[queue].reset();
    doubt = Doubt();
    m_changed = true;
    // What this process knew of the ids above, which are handed out again,
    // goes, but for the events that stay run.
    std::map<unsigned long, std::string>& known = m_keys[queue];
    for (auto entry = known.upper_bound(through); entry != known.end();)
        entry = kept.count(entry->first) != 0 || awaited.count(entry->first) != 0
                    ? std::next(entry)
                    : known.erase(entry);
    for (const auto& [id, key] : kept)
        NoteKey(queue, id, key);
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
    m_awaited.clear();
    m_awaitedUnmarked.clear();
    m_markKept.reset();
    // Each mark names the key of the record that ran: those that stay run,
    // and of those away the newest, which a controller behind lacks; the
    // others this process alone awaits.
    std::map<unsigned long, std::string> marked(kept.upper_bound(bound), kept.end());
    size_t awaitedMarks = 0;
    for (auto id = awaited.rbegin(); id != awaited.rend(); ++id) {
        m_awaited[id->first] = id->second;
        const auto mark = marks.find(id->first);
        if (awaitedMarks < kAwaitedMarks || (mark != marks.end() && mark->second == id->second)) {
            marked.insert(*id);
            ++awaitedMarks;
        } else {
            m_awaitedUnmarked.insert(id->first);
        }
    }
    for (const auto& [id, key] : marks) {
        if (marked.count(id) != 0)
            continue;
        // Passed by the bound: the store deletes it once the bound is.
        if (id <= bound && kept.count(id) != 0)
            m_ranEvents.insert(id);
        else
            RemoveMark(u64Tostr(id));
    }
    for (const auto& [id, key] : marked) {
        const auto mark = marks.find(id);
        if (mark == marks.end() || mark->second != key)
            PutMark(id, key);
        else
            m_markKept = std::max(m_markKept.value_or(0), id);
    }
    for (auto id = kept.upper_bound(bound); id != kept.end(); ++id)
        m_ranEvents.insert(id->first);
    m_markGone = false;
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

bool CNDQueueProgress::RanAlready(unsigned long id, const std::string& key)
{
    const auto mark = m_awaited.find(id);
    if (mark == m_awaited.end())
        return false;
    const bool same = !key.empty() && mark->second == key;
    m_awaited.erase(mark);
    const bool marked = m_awaitedUnmarked.erase(id) == 0;
    if (same) {
        // Its mark, when it has none, comes with the bound.
        m_ranEvents.insert(id);
        return true;
    }
    // Handed out again to another record, which runs.
    if (marked)
        RemoveMark(u64Tostr(id));
    return false;
}

void CNDQueueProgress::PutMark(unsigned long id, const std::string& key)
{
    try {
        WriteMark(id, key);
        m_markKept = std::max(m_markKept.value_or(0), id);
    } catch (const std::exception& e) {
        // This process still knows; only a restart would run it again.
        NUV_LOG(llError, "%s", e.what());
    }
}

void CNDQueueProgress::MarkEvent(unsigned long id, bool inRow, const std::string& key)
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
    PutMark(id, key);
}

bool CNDQueueProgress::Store(bool quiet)
{
    const Clock::time_point now = Clock::now();
    if (Doubting()) {
        // The doubt entry alone, with the time waited, once per polling
        // period or when the doubt changed.
        if (quiet && DoubtsSaid() == m_doubtsSaid)
            return false;
        return WriteDoubts(now);
    }
    if (quiet && !m_changed && !m_doubtsWritten)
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
    for (auto mark = m_awaited.begin();
         mark != m_awaited.end() && mark->first <= m_through[kEvents];) {
        if (m_awaitedUnmarked.erase(mark->first) == 0)
            RemoveMark(u64Tostr(mark->first));
        mark = m_awaited.erase(mark);
    }
    if (m_markKept && *m_markKept <= m_through[kEvents])
        m_markKept.reset();
    // A doubt ended: the entry says so once the bounds it led to are stored.
    if (m_doubtsWritten)
        WriteDoubts(now);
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
    if (bounds) {
        names.insert(names.end(), {events, tasks});
        // The keys a process after this one looks at first (KnownQueuedAnew).
        for (const Queue queue : {kEvents, kTasks}) {
            const std::map<unsigned long, std::string>& known = m_keys[queue];
            auto newest = known.upper_bound(m_top[queue]);
            if (newest != known.begin()) {
                --newest;
                names.push_back(kNewest[queue] + u64Tostr(newest->first) + " " + newest->second);
            }
            const std::optional<unsigned long>& gone = m_goneTop[queue];
            if (gone && known.count(*gone) != 0)
                names.push_back(kGone[queue] + u64Tostr(*gone) + " " + known.at(*gone));
        }
    }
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
