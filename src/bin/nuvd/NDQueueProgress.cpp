// The progress of this host's daemon through the domain's queues: the
// stored stamp, the server's time of its last write, where the marks begin
// and the marks of the events run, all below the host's entry.
#include "NDQueueProgress.h"

#include <algorithm>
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
    const size_t prefix = std::strlen(kMarksSince);
    for (const std::string& name : names)
        if (name.compare(0, prefix, kMarksSince) == 0) {
            m_marksNamed = true;
            m_marksSince = std::max(m_marksSince, ServerTime(name.substr(prefix), "cn",
                                                              _("timestamp"), kStampName));
        }
    m_stamp = std::max(m_read, m_stored);
    m_taskStamp = m_stamp;
}

void CNDQueueProgress::CheckClockAhead()
{
    if (m_serverTime == 0 || m_read <= m_serverTime)
        return;
    // A clock ran ahead when the stamp was reckoned: listed from there,
    // what is made on time would wait for real time to reach it. Behind
    // where the marks begin the events ran, and their marks went.
    // Tasks are known by their status: theirs goes back all the way.
    m_taskStamp = std::max(m_serverTime - kMargin, kOldest);
    m_stamp = std::max(m_taskStamp, m_marksSince);
    // Said once: a clock stepped back further than the marks reach finds
    // the stamp stored from here after its time again until it reaches it.
    const bool said = m_read == m_listedAhead;
    m_stored = m_stamp;
    m_listedAhead = m_stamp;
    if (!said)
        NUV_LOG(llWarning,
                _("The stored stamp %s lies after the server's time of its write, %s: a clock "
                  "ran ahead. The passes list the events from %s on, the tasks from %s on."),
                TimeToStr(m_read, true).c_str(), TimeToStr(m_serverTime, true).c_str(),
                TimeToStr(m_stamp, true).c_str(), TimeToStr(m_taskStamp, true).c_str());
}

void CNDQueueProgress::EnsureServerTime()
{
    if (m_serverTime != 0)
        return;
    WriteStamp(std::max(m_stamp, kOldest), std::max(m_marksSince, kOldest));
    const std::shared_ptr<INUVLdapEntity> entry = StampEntry({kWrittenAttr});
    m_serverTime = ServerTime(entry ? entry->ValByAttr(kWrittenAttr, true) : std::string(),
                              kWrittenAttr, _("timestamp"), kStampName);
}

void CNDQueueProgress::Begin(const std::function<bool(time_t)>& taskMadeAt)
{
    if (m_marksLoaded) {
        CheckClockAhead();
        return;
    }
    const size_t prefix = std::strlen(kEventMark);
    for (const auto& [name, text] : ListNUVTimestamps(Host(), kEventMark))
        m_ranEvents[name.substr(prefix)] = StrToTime(text, true);
    // An entry that names where its marks begin is this daemon's, whether
    // marks are there or not; marks without it are those of the daemon
    // that kept marks before.
    if (m_marksNamed || !m_ranEvents.empty() || m_read <= kOldest) {
        m_marksLoaded = true;
        CheckClockAhead();
        return;
    }
    // The stamp of the daemon before the marks: the earlier of the creation
    // times of the newest event it ran and of the task its task listing
    // started from, which a task it left pending (another host's) held
    // there for good. The events made up to the newest one ran there; at a
    // task's time, every event made up to its last pass, the server's time
    // of its last write, had run. One that a controller's clock ahead put
    // after that time counts up to it only: what was made on time after
    // that write did not run.
    time_t ranBefore = 0;
    if (m_serverTime == 0)
        ranBefore = m_read;
    else if (taskMadeAt(m_read))
        ranBefore = m_serverTime;
    else
        ranBefore = std::min(m_read, m_serverTime);
    // Named before any mark is written: a pass that ends after it ran an
    // event and before it stored its stamp leaves a mark, and the entry
    // must not then pass for that of the daemon that kept marks, whose
    // stamp counts nothing as run.
    WriteStamp(ranBefore, ranBefore + 1);
    m_marksNamed = true;
    m_marksSince = ranBefore + 1;
    m_stored = std::max(m_stored, ranBefore);
    m_stamp = ranBefore;
    m_taskStamp = m_stamp;
    // Loaded once all is known: a pass that fails before reads them again.
    m_marksLoaded = true;
}

bool CNDQueueProgress::EventRan(const std::string& id, time_t created)
{
    const auto found = m_ranEvents.find(id);
    if (found != m_ranEvents.end() && found->second == std::max(created, kOldest))
        return true;
    // The passes list from no earlier than where the marks begin, but after
    // the daemon before the marks: what it ran, made up to the second
    // before, has no mark.
    return created < m_marksSince;
}

void CNDQueueProgress::MarkEvent(const std::string& id, time_t created)
{
    const time_t at = std::max(created, kOldest);
    m_ranEvents[id] = at;
    try {
        AddNUVTimestamp(Host(), kEventMark + id, at);
    } catch (const std::exception& e) {
        // This process still knows; only a restart would run it again.
        NUV_LOG(llError, "%s", e.what());
    }
}

time_t CNDQueueProgress::Store(time_t heldSince)
{
    // Without a time of the server's the stamp stays where it is; a server
    // time that went back does not take it back either.
    time_t next = m_serverTime != 0 ? std::max(m_stamp, m_serverTime - kMargin) : m_stamp;
    if (heldSince >= 0)
        next = std::min(next, heldSince);
    next = std::max(next, kOldest);
    // The marks go behind the stamp this pass listed from, by the margin (a
    // server that has not got the latest stamp yet lists from before it),
    // not behind the one stored now: that one may come from a clock ahead,
    // and what ran on time would run again once the passes list from the
    // server's time.
    const time_t marksSince = std::max({m_marksSince, m_stamp - kMargin, kOldest});
    WriteStamp(next, marksSince);
    m_stored = std::max(m_stored, next);
    m_marksSince = marksSince;
    m_marksNamed = true;
    for (auto mark = m_ranEvents.begin(); mark != m_ranEvents.end();) {
        if (mark->second >= marksSince) {
            ++mark;
            continue;
        }
        RemoveMark(mark->first);
        mark = m_ranEvents.erase(mark);
    }
    return next;
}

void CNDQueueProgress::WriteStamp(time_t stamp, time_t marksSince)
{
    const std::string dn = StampDn();
    const std::string text = TimeToStr(stamp, true);
    const std::string marks = kMarksSince + TimeToGeneralizedTime(marksSince);
    // The failure's code is read from this connection as it failed.
    const std::shared_ptr<INUVLdapConnection> ldap = Host().conn()->ldap();
    // One change: no reader finds the stamp of this daemon without where
    // its marks begin.
    std::vector<std::pair<std::string, std::list<std::string>>> change = {
        {std::string(1, aloReplace) + kStampAttr, {text}},
        {std::string(1, aloReplace) + "cn", {kStampName, marks}}};
    try {
        ldap->UpdateDN(dn, change);
        return;
    } catch (const ENUVError&) {
        if (ldap->GetLastError() != kLdapNoSuchObject)
            throw;
    }
    std::multimap<std::string, std::string> entry = {{"objectClass", "top"},
                                                     {"objectClass", kStampClass},
                                                     {"cn", kStampName},
                                                     {"cn", marks},
                                                     {kStampAttr, text}};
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
