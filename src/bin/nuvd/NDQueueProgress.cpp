// The progress of this host's daemon through the domain's queues: the
// stored stamp, the server's time of its last write and the marks of the
// events run, all below the host's entry.
#include "NDQueueProgress.h"

#include <algorithm>
#include <cstring>

#include "NUVConvert.h"
#include "NUVException.h"
#include "NUVHost.h"
#include "NUVIntl.h"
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
    m_stamp = StoredStamp(stored.text);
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

void CNDQueueProgress::LoadMarks()
{
    if (m_marksLoaded)
        return;
    const size_t prefix = std::strlen(kEventMark);
    for (const auto& [name, text] : ListNUVTimestamps(Host(), kEventMark))
        m_ranEvents[name.substr(prefix)] = StrToTime(text, true);
    m_marksLoaded = true;
}

bool CNDQueueProgress::EventRan(const std::string& id, time_t created) const
{
    const auto found = m_ranEvents.find(id);
    return found != m_ranEvents.end() && found->second == std::max(created, kOldest);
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
    // Without a time of the server's the stamp stays where it is.
    time_t next = m_serverTime != 0 ? m_serverTime - kMargin : m_stamp;
    if (heldSince >= 0)
        next = std::min(next, heldSince);
    next = std::max(next, kOldest);
    SetNUVTimestamp(Host(), kStampName, next);
    // The next pass lists no event made before the stamp: its mark goes.
    for (auto mark = m_ranEvents.begin(); mark != m_ranEvents.end();) {
        if (mark->second >= next) {
            ++mark;
            continue;
        }
        try {
            RemoveNUVTimestamp(Host(), kEventMark + mark->first);
        } catch (const std::exception& e) {
            // One left behind goes at the first pass after a restart.
            NUV_LOG(llError, "%s", e.what());
        }
        mark = m_ranEvents.erase(mark);
    }
    return next;
}

} // namespace NUV
