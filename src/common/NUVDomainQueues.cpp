// The domain's task and event queues: listing the records by status and
// age, queueing a task (unless the same one is pending) or an event and
// waking the daemons, rotating old records away, the history depth and the
// server timestamp. The queue's own searches and the timestamp go through
// LDAP; the records themselves are made and removed the connection's way.
#include <algorithm>
#include <ctime>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "INUVCore.h"
#include "INUVLdapWrapper.h"
#include "INUVRpcWrapper.h"
#include "NUVConvert.h"
#include "NUVCoreUtils.h"
#include "NUVDomain.h"
#include "NUVIntl.h"
#include "NUVLdapText.h"
#include "NUVLogProvider.h"
#include "NUVTask.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

const char* const kAttrId = "x-nuv-id";
const char* const kAttrStatus = "x-nuv-status";
const char* const kAttrType = "x-nuv-task";
const char* const kAttrData = "x-nuv-task-data";
const char* const kAttrTaskHistory = "x-nuv-task-history";
const char* const kAttrTimestamp = "x-nuv-timestamp";
const char* const kAttrCreated = "createTimestamp";
const char* const kAttrEntry = "entryUUID";
const char* const kRecordClass = "objectClass=x-nuv-task-object";
const char* const kRecordFilter = "(objectClass=x-nuv-task-object)";

// How long an event stays: seven days.
constexpr time_t kEventLifetime = 604800;

constexpr unsigned kAllStatuses = kTasksPending | kTasksDone | kTasksFailed;

bool Selected(unsigned mask, int status)
{
    if (mask == 0 || (mask & kAllStatuses) == kAllStatuses)
        return true;
    switch (status) {
    case kTaskPending:
        return (mask & kTasksPending) != 0;
    case kTaskDone:
        return (mask & kTasksDone) != 0;
    default:
        return (mask & kTasksFailed) != 0;
    }
}

// The filter of the records made at or after `since`.
std::string CreatedSinceFilter(time_t since)
{
    return NUV_FMT("(&(%s)(%s>=%s))", kRecordClass, kAttrCreated,
                   TimeToGeneralizedTime(since).c_str());
}

// The same for tasks; the server leaves out the done ones when they are
// not wanted.
std::string TasksSinceFilter(unsigned mask, time_t since)
{
    const std::string stamp = TimeToGeneralizedTime(since);
    return mask != 0 && (mask & kTasksDone) == 0
               ? NUV_FMT("(&(%s)(%s>=%s)(!(%s=%d)))", kRecordClass, kAttrCreated, stamp.c_str(),
                         kAttrStatus, static_cast<int>(kTaskDone))
               : CreatedSinceFilter(since);
}

// The terms that leave out, on the server, the statuses that the system
// writes ("0", "1", "-1") and `mask` does not select; any other value comes
// back and is selected as it reads.
std::string StatusesLeftOut(unsigned mask)
{
    std::string terms;
    if (mask == 0 || (mask & kAllStatuses) == kAllStatuses)
        return terms;
    const std::pair<unsigned, int> statuses[] = {
        {kTasksPending, kTaskPending}, {kTasksDone, kTaskDone}, {kTasksFailed, kTaskFailed}};
    for (const auto& [bit, status] : statuses)
        if ((mask & bit) == 0)
            terms += NUV_FMT("(!(%s=%d))", kAttrStatus, status);
    return terms;
}

// The term of a filter that asks `attr` to hold `value` as a task record
// stores it: a record stores no empty value, but leaves the attribute out.
std::string HoldsTerm(const char* attr, const std::string& value)
{
    return value.empty() ? NUV_FMT("(!(%s=*))", attr)
                         : NUV_FMT("(%s=%s)", attr, EscapeFilterValue(value).c_str());
}

// What a queueing learns of the tasks container from one search: the
// finished tasks, in queue order (the rotation has work only beyond the
// history depth), and whether a task of its type and data is pending
// already.
struct QueueView {
    std::list<std::string> finished;
    bool twin = false;
};

// Where a record stands in the queue: ids were handed out in queue order,
// and ids that are no number keep their place after the others.
std::pair<int, unsigned long> QueueOrder(const std::string& id)
{
    unsigned long number = 0;
    return strTou64(id, number) ? std::make_pair(0, number) : std::make_pair(1, 0ul);
}

// The view of the tasks below `container` for queueing `type` and `data`, or
// of the pending twin alone (`withFinished` false). Every term is an
// equality that the server's indexes on the status, the type and the data
// serve, so the cost does not grow with the pending tasks: the finished are
// those of the statuses the system writes ("1", "-1"; the daemons' full
// rotation takes the others), the twin is found by its type and data and
// its status read here. What the server gives is compared again as written,
// since its matching rule takes runs of blanks for one; a status that is no
// number counts as pending, as in the lists.
QueueView ViewForQueueing(INUVLdapConnection& ldap, const std::string& container,
                          const std::string& type, const std::string& data, bool withFinished)
{
    const std::string twin = NUV_FMT("(&%s%s)", HoldsTerm(kAttrType, type).c_str(),
                                     HoldsTerm(kAttrData, data).c_str());
    const std::string filter =
        withFinished ? NUV_FMT("(&(%s)(|(%s=%d)(%s=%d)%s))", kRecordClass, kAttrStatus,
                               static_cast<int>(kTaskDone), kAttrStatus,
                               static_cast<int>(kTaskFailed), twin.c_str())
                     : NUV_FMT("(&(%s)%s)", kRecordClass, twin.c_str());
    std::list<std::string> attrs = {kAttrId, kAttrType, kAttrData, kAttrStatus};
    const std::shared_ptr<INUVLdapQuery> found =
        ldap.SearchAll(container, filter, attrs, alsOneLevel);
    QueueView view;
    if (!found)
        return view;
    std::vector<std::string> finished;
    found->First();
    std::shared_ptr<INUVLdapEntity> entry;
    while (found->Fetch(entry)) {
        const std::string id = entry->ValByAttr(kAttrId, false);
        int status = kTaskPending;
        const std::string text = entry->ValByAttr(kAttrStatus, false);
        if (!str2i(text, status)) {
            NUV_LOG(llError, _("Attribute '%s' of %s '%s' has invalid value '%s'."), kAttrStatus,
                    _("task"), id.c_str(), text.c_str());
            status = kTaskPending;
        }
        if (status == kTaskDone || status == kTaskFailed)
            finished.push_back(id);
        else if (Selected(kTasksPending, status) && entry->ValByAttr(kAttrType, true) == type &&
                 entry->ValByAttr(kAttrData, true) == data)
            view.twin = true;
    }
    std::stable_sort(finished.begin(), finished.end(),
                     [](const std::string& a, const std::string& b) {
                         return QueueOrder(a) < QueueOrder(b);
                     });
    view.finished.assign(finished.begin(), finished.end());
    return view;
}

// The filter of the records among `ids`, with `terms` beside.
std::string AmongIdsFilter(const std::vector<std::string>& ids, const std::string& terms)
{
    std::string among;
    for (const std::string& id : ids)
        among += HoldsTerm(kAttrId, id);
    return NUV_FMT("(&(%s)(|%s)%s)", kRecordClass, among.c_str(), terms.c_str());
}

// The daemons find a new record at their next poll anyway: the broadcast
// only wakes them early, so its failure is the broadcast layer's log line.
void WakeTaskThreads(INUVCore& core) { SendBroadcastMessage(core, "bc-do-tasks", nullptr, 3); }

// How many ids a queueing tries when each is found taken.
constexpr int kRecordAttempts = 100;

void CheckLoaded(bool valid)
{
    if (!valid)
        throw ENUVCheckError(_("NUV object isn't valid."), "");
}

// The rotation before a queueing: the caller's own change (a user removed,
// a host changed) is done already, so the history's housekeeping, which the
// next queueing or a daemon's pass does again, must not cost it the record
// of its follow-up.
template <typename Rotation>
void RotateBeforeQueueing(Rotation rotate)
{
    try {
        rotate();
    } catch (...) {
        LogCaught(llError, NUV_SITE);
    }
}

} // namespace

void CNUVDomain::ListRecords(const char* container, const std::string& filter,
                             const unsigned* mask, bool withCreated,
                             std::list<nuv_queued_record>& records, bool withKey)
{
    std::list<std::string> attrs = {kAttrId};
    if (mask != nullptr)
        attrs.push_back(kAttrStatus);
    if (withCreated)
        attrs.push_back(kAttrCreated);
    if (withKey)
        attrs.insert(attrs.end(), {kAttrTimestamp, kAttrEntry});
    // Every record counts, however many the server's size limit lets one
    // search return: one cut off would never be run, rotated or matched.
    const std::shared_ptr<INUVLdapQuery> found = m_conn->ldap()->SearchAll(
        std::string(container) + "," + BaseDn(), filter, attrs, alsOneLevel);
    if (!found)
        return;
    std::vector<nuv_queued_record> listed;
    found->First();
    std::shared_ptr<INUVLdapEntity> entry;
    while (found->Fetch(entry)) {
        nuv_queued_record record;
        record.id = entry->ValByAttr(kAttrId, false);
        if (mask != nullptr) {
            int status = kTaskPending;
            const std::string text = entry->ValByAttr(kAttrStatus, false);
            if (!str2i(text, status)) {
                NUV_LOG(llError, _("Attribute '%s' of %s '%s' has invalid value '%s'."),
                        kAttrStatus, _("task"), record.id.c_str(), text.c_str());
                status = kTaskPending;
            }
            if (!Selected(*mask, status))
                continue;
        }
        if (withCreated)
            record.created = entry->ValByAttr(kAttrCreated, true);
        if (withKey)
            record.key = RecordKey(entry->ValByAttr(kAttrTimestamp, true),
                                   entry->ValByAttr(kAttrEntry, true));
        listed.push_back(std::move(record));
    }
    // Queue order, which the rotations and the daemons' passes follow: a
    // listing that came in parts is not in the server's order of the
    // records.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const nuv_queued_record& a, const nuv_queued_record& b) {
                         return QueueOrder(a.id) < QueueOrder(b.id);
                     });
    records.insert(records.end(), std::make_move_iterator(listed.begin()),
                   std::make_move_iterator(listed.end()));
}

void CNUVDomain::ListRecordIds(const char* container, const std::string& filter,
                               const unsigned* mask, std::list<std::string>& ids)
{
    std::list<nuv_queued_record> records;
    ListRecords(container, filter, mask, false, records);
    for (nuv_queued_record& record : records)
        ids.push_back(std::move(record.id));
}

void CNUVDomain::RemoveRecords(CNUVTask& record, const std::list<std::string>& ids, size_t count)
{
    for (auto id = ids.begin(); id != ids.end() && count > 0; ++id, --count) {
        if (!record.Get(*id, 1, true))
            continue;
        try {
            record.Remove(true);
        } catch (const ENUVError&) {
            // Listed by two queueings at once, removed by the other.
            if (!LastRequestFailedWith(kLdapNoSuchObject))
                throw;
        }
    }
}

void CNUVDomain::CreateRecord(CNUVTask& record, unsigned int (CNUVDomain::*next)(bool),
                              const std::string& type, const std::string& data)
{
    for (int attempt = 1;; ++attempt) {
        const unsigned int id = (this->*next)(true);
        try {
            record.Create(id, type, data);
            return;
        } catch (const ENUVError&) {
            // The caller's own change is done: its follow-up must not be
            // lost to a record that took the id some other way.
            if (attempt == kRecordAttempts || !LastRequestFailedWith(kLdapAlreadyExists))
                throw;
        }
    }
}

// ---------------------------------------------------------------------------
// Tasks

void CNUVDomain::EnumerateTasks(std::list<std::string>& ids, unsigned mask)
{
    // The server leaves out what the statuses it can compare say is not
    // wanted: a full history is not sent to a queueing that looks for a
    // pending twin.
    const std::string left = StatusesLeftOut(mask);
    ListRecordIds(kKindTask.container,
                  left.empty() ? std::string(kRecordFilter)
                               : NUV_FMT("(&(%s)%s)", kRecordClass, left.c_str()),
                  &mask, ids);
}

void CNUVDomain::EnumerateTasksSince(std::list<std::string>& ids, unsigned mask, time_t since)
{
    ListRecordIds(kKindTask.container, TasksSinceFilter(mask, since), &mask, ids);
}

void CNUVDomain::ListTasksSince(std::list<nuv_queued_record>& records, unsigned mask,
                                time_t since)
{
    ListRecords(kKindTask.container, TasksSinceFilter(mask, since), &mask, true, records);
}

void CNUVDomain::FindTasks(const std::vector<std::string>& ids, std::list<std::string>& found,
                           unsigned mask)
{
    if (!ids.empty())
        ListRecordIds(kKindTask.container, AmongIdsFilter(ids, StatusesLeftOut(mask)), &mask,
                      found);
}

void CNUVDomain::ListRecordKeys(const char* container, const std::vector<std::string>* among,
                                std::list<nuv_queued_record>& records)
{
    if (among == nullptr || !among->empty())
        ListRecords(container,
                    among != nullptr ? AmongIdsFilter(*among, "") : std::string(kRecordFilter),
                    nullptr, false, records, true);
}

void CNUVDomain::ListTaskKeys(std::list<nuv_queued_record>& records,
                              const std::vector<std::string>* among)
{
    ListRecordKeys(kKindTask.container, among, records);
}

void CNUVDomain::RotateTasks() { RotateTasksTo(taskHistory()); }

void CNUVDomain::RotateTasksTo(unsigned depth)
{
    std::list<std::string> finished;
    EnumerateTasks(finished, kTasksDone | kTasksFailed);
    const long surplus = static_cast<long>(finished.size()) - static_cast<long>(depth);
    CNUVTask task(m_conn);
    if (surplus > 0)
        RemoveRecords(task, finished, static_cast<size_t>(surplus));
}

std::string CNUVDomain::CreateTask(const std::string& type, const std::string& data)
{
    CheckLoaded(m_valid);
    // A depth that is no number is the domain's setting gone wrong: it is
    // reported before anything is queued.
    const unsigned depth = taskHistory();
    // One search tells whether the history wants its rotation, and which
    // tasks it removes, and whether the task waits already: neither looks
    // at the pending tasks, however many there are. When it cannot be had,
    // the rotation waits for the next queueing or a daemon's pass, and the
    // pending twin is looked for alone.
    const std::string container = std::string(kKindTask.container) + "," + BaseDn();
    QueueView view;
    bool viewed = false;
    RotateBeforeQueueing([&] {
        view = ViewForQueueing(*m_conn->ldap(), container, type, data, true);
        viewed = true;
        if (view.finished.size() > depth) {
            CNUVTask task(m_conn);
            RemoveRecords(task, view.finished, view.finished.size() - depth);
        }
    });
    if (!viewed)
        view = ViewForQueueing(*m_conn->ldap(), container, type, data, false);
    if (view.twin) {
        NUV_LOG(llNotice, _("Similar task (%s:%s) is already pending. Skipped."), type.c_str(),
                data.c_str());
        return std::string();
    }
    CNUVTask task(m_conn);
    CreateRecord(task, &CNUVDomain::NextTID, type, data);
    const std::string id = task.id();
    UpdateServerTimestamp();
    WakeTaskThreads(*m_core);
    return id;
}

void CNUVDomain::SetTaskHistory(unsigned depth)
{
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoModify, m_name, _("set task history depth"), false))
        return;
    if (IsRpc()) {
        nuv_rpc_request request;
        request.name = "rpc-taskhist-set";
        request.addArg("depth", u2str(depth));
        CallRpc(request);
    } else {
        m_conn->ldap()->SetAttrValue(std::string(kDnTaskSettings) + "," + BaseDn(),
                                     kAttrTaskHistory, u2str(depth), aloReplace);
        // The new depth takes effect at once.
        RotateTasks();
    }
    CommitOperation(opname, aoModify, false, false);
}

void CNUVDomain::UpdateServerTimestamp()
{
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoModify, m_name, _("update server timestamp"), false))
        return;
    m_conn->ldap()->SetAttrValue(
        ChildDn("cn", kServerTimestampName, std::string(kDnConfig) + "," + BaseDn()),
        kAttrTimestamp, TimeToStr(time(nullptr), true), aloReplace);
    CommitOperation(opname, aoModify, false, false);
}

// ---------------------------------------------------------------------------
// Events

void CNUVDomain::EnumerateEvents(std::list<std::string>& ids)
{
    ListRecordIds(kKindEvTask.container, kRecordFilter, nullptr, ids);
}

void CNUVDomain::EnumerateEventsSince(std::list<std::string>& ids, time_t since)
{
    ListRecordIds(kKindEvTask.container, CreatedSinceFilter(since), nullptr, ids);
}

void CNUVDomain::ListEventsSince(std::list<nuv_queued_record>& records, time_t since)
{
    ListRecords(kKindEvTask.container, CreatedSinceFilter(since), nullptr, true, records);
}

void CNUVDomain::FindEvents(const std::vector<std::string>& ids, std::list<std::string>& found)
{
    if (!ids.empty())
        ListRecordIds(kKindEvTask.container, AmongIdsFilter(ids, ""), nullptr, found);
}

void CNUVDomain::ListEventKeys(std::list<nuv_queued_record>& records,
                               const std::vector<std::string>* among)
{
    ListRecordKeys(kKindEvTask.container, among, records);
}

void CNUVDomain::RotateEvents()
{
    std::list<std::string> old;
    ListRecordIds(kKindEvTask.container,
                NUV_FMT("(&(%s)(%s<=%s))", kRecordClass, kAttrCreated,
                        TimeToGeneralizedTime(time(nullptr) - kEventLifetime).c_str()),
                nullptr, old);
    CNUVEvTask event(m_conn);
    RemoveRecords(event, old, old.size());
}

std::string CNUVDomain::RaiseEvent(const std::string& type, const std::string& data)
{
    CheckLoaded(m_valid);
    RotateBeforeQueueing([&] { RotateEvents(); });
    CNUVEvTask event(m_conn);
    CreateRecord(event, &CNUVDomain::NextEID, type, data);
    const std::string id = event.id();
    UpdateServerTimestamp();
    WakeTaskThreads(*m_core);
    return id;
}

} // namespace NUV
