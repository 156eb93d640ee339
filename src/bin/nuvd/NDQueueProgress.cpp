// The progress of this host's daemon through the domain's queues: the
// stored stamp, the server's time of its last write and the marks of the
// events run, all below the host's entry.
#include "NDQueueProgress.h"

#include <algorithm>
#include <cstring>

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
    NUV_LOG(llWarning, _("Attribute '%s' of %s '%s' has invalid value '%s'."), "x-nuv-timestamp",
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

void CNDQueueProgress::Read(const std::shared_ptr<CNUVHost>& host)
{
    m_host = host;
    const nuv_named_timestamp stored = ReadNUVTimestamp(*host, kStampName);
    m_stamp = std::max(StoredStamp(stored.text), m_stored);
    // No entry, no time of the server's yet.
    m_serverTime = stored.written.empty()
                       ? 0
                       : ServerTime(stored.written, kWrittenAttr, _("timestamp"), kStampName);
}

void CNDQueueProgress::EnsureServerTime()
{
    if (m_serverTime != 0)
        return;
    SetNUVTimestamp(Host(), kStampName, std::max(m_stamp, kOldest));
    m_serverTime = ServerTime(ReadNUVTimestamp(Host(), kStampName).written, kWrittenAttr,
                              _("timestamp"), kStampName);
}

void CNDQueueProgress::LoadMarks(const std::function<bool(time_t)>& taskMadeAt)
{
    if (m_marksLoaded)
        return;
    const size_t prefix = std::strlen(kEventMark);
    for (const auto& [name, text] : ListNUVTimestamps(Host(), kEventMark))
        m_ranEvents[name.substr(prefix)] = StrToTime(text, true);
    // Loaded once all is known: a pass that fails before reads them again.
    if (!m_ranEvents.empty() || m_stamp <= kOldest) {
        m_marksLoaded = true;
        return;
    }
    // The previous daemon's stamp: the earlier of the creation times of the
    // newest event it ran and of the task its task listing started from,
    // which a task it left pending (another host's) held there for good.
    // The events made up to the newest one ran there; at a task's time,
    // every event made up to its last pass, the server's time of its last
    // write, had run. One that a controller's clock ahead put after that
    // time counts up to it only: what was made on time after that write
    // did not run.
    if (m_serverTime == 0)
        m_ranBefore = m_stamp;
    else if (taskMadeAt(m_stamp))
        m_ranBefore = m_serverTime;
    else
        m_ranBefore = std::min(m_stamp, m_serverTime);
    m_stamp = m_ranBefore;
    m_marksLoaded = true;
}

bool CNDQueueProgress::EventRan(const std::string& id, time_t created)
{
    const auto found = m_ranEvents.find(id);
    if (found != m_ranEvents.end() && found->second == std::max(created, kOldest))
        return true;
    if (m_ranBefore == 0 || created > m_ranBefore)
        return false;
    // Run under the previous daemon. Marked as if run here: a restart
    // finds marks, and with them no longer the previous layout, while the
    // stamp still lists this event.
    MarkEvent(id, created);
    return true;
}

void CNDQueueProgress::MarkEvent(const std::string& id, time_t created)
{
    const time_t at = std::max(created, kOldest);
    m_ranEvents[id] = at;
    try {
        SetNUVTimestamp(Host(), kEventMark + id, at);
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
    SetNUVTimestamp(Host(), kStampName, next);
    m_stored = std::max(m_stored, next);
    // A mark goes once the stamp has passed its event by the margin: a
    // server that has not got the latest stamp yet lists from before it.
    for (auto mark = m_ranEvents.begin(); mark != m_ranEvents.end();) {
        if (mark->second >= next - kMargin) {
            ++mark;
            continue;
        }
        RemoveMark(mark->first);
        mark = m_ranEvents.erase(mark);
    }
    return next;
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
