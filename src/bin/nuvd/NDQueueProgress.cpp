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
// A mark is named by this and the event's id; it holds when the event was
// made, so that another event given the same id later is not taken for it.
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

} // namespace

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
    // By its DN: a search by name would go through every mark beside it.
    const std::shared_ptr<INUVLdapQuery> found = Host().conn()->ldap()->Search(
        StampDn(), std::string("(objectClass=") + kStampClass + ")", attrs, alsBase);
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
            if (!strTou64(value, through)) {
                NUV_LOG(llWarning, _("Attribute '%s' of %s '%s' has invalid value '%s'."), "cn",
                        _("timestamp"), kStampName, name.c_str());
                continue;
            }
            // Once this process knows its bounds it trusts its own: a
            // server behind may show an older one.
            if (!m_boundsNamed || through > m_through[queue])
                m_through[queue] = through;
            m_boundsNamed = true;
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
                             const std::function<std::map<unsigned long, time_t>()>& listEvents)
{
    if (!m_marksLoaded) {
        const size_t prefix = std::strlen(kEventMark);
        for (const auto& [name, text] : ListNUVTimestamps(Host(), kEventMark)) {
            unsigned long id = 0;
            if (strTou64(name.substr(prefix), id))
                m_ranEvents.insert(id);
        }
    }
    CheckClockAhead();
    if (m_boundsNamed) {
        // A counter at or below the bound is read from a controller that
        // replication has not brought the latest queueings yet (a restore
        // sets no counter back): the bound stays, or what ran above it
        // would run again once that controller catches up.
        m_marksLoaded = true;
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
}

void CNDQueueProgress::Walk(Queue queue, unsigned long next,
                            const std::function<std::map<unsigned long, bool>()>& list,
                            const std::function<Dealt(unsigned long, bool, Listed)>& deal)
{
    unsigned long through = m_through[queue];
    // Read one by one, the ids of a long gap would cost a search each, on
    // every pass until they are given up.
    std::optional<std::map<unsigned long, bool>> listed;
    if (next > through + 1 && next - through - 1 > kReadByIdUpTo)
        listed = list();
    bool inRow = true;
    for (unsigned long id = through + 1; id < next; ++id) {
        Listed said = Listed::kUnlisted;
        if (listed) {
            const auto found = listed->find(id);
            said = found == listed->end() ? Listed::kAbsent
                   : found->second        ? Listed::kToRead
                                          : Listed::kFinished;
        }
        const Dealt dealt = deal(id, inRow, said);
        if (dealt == Dealt::kHeld)
            break;
        if (dealt == Dealt::kMissing) {
            const auto now = std::chrono::steady_clock::now();
            inRow = inRow && now - m_missing[queue].emplace(id, now).first->second >= kGiveUp;
        }
        if (inRow)
            through = id;
    }
    if (through == m_through[queue])
        return;
    m_through[queue] = through;
    m_missing[queue].erase(m_missing[queue].begin(), m_missing[queue].upper_bound(through));
    m_changed = true;
}

bool CNDQueueProgress::EventRan(unsigned long id) const
{
    return id <= m_through[kEvents] || m_ranEvents.count(id) != 0;
}

void CNDQueueProgress::MarkEvent(unsigned long id, bool inRow)
{
    m_changed = true;
    // The next id of a row: the bound stored at once says it, and no mark
    // has to go again.
    if (inRow && id == m_through[kEvents] + 1) {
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
    } catch (const std::exception& e) {
        // This process still knows; only a restart would run it again.
        NUV_LOG(llError, "%s", e.what());
    }
}

bool CNDQueueProgress::Store(bool quiet)
{
    if (quiet && !m_changed)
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
    try {
        ldap->UpdateDN(dn, change);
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
