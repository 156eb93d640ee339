// The domain's id counters: the next group, user, task and event id, kept
// as the version of an internal document each, skipping the ids in use.
// Reading and probing are separate directory operations; the write-back
// succeeds only while the counter still holds the value read, so that two
// callers at the same time never leave with the same id.
#include "NUVDomain.h"

#include <functional>
#include <limits>
#include <list>
#include <vector>

#include "INUVCore.h"
#include "INUVLdapWrapper.h"
#include "NUVConvert.h"
#include "NUVDocument.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVTask.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

// One counter of ids that the directory's accounts hold.
struct AccountCounter {
    const char* document;
    const char* minimumSetting;
    unsigned int highest;
    const char* exceeded; // untranslated
};

const AccountCounter kGroupIds{"NUV/DOMAIN/NextGID", "MINIMUM_GID", 60000,
                               N_("Possible GID exceeded 60000")};
const AccountCounter kUserIds{"NUV/DOMAIN/NextUID", "MINIMUM_UID", 65533,
                              N_("Possible UID exceeded 65533")};

const char* const kTaskIds = "NUV/DOMAIN/NextTID";
const char* const kEventIds = "NUV/DOMAIN/NextEID";

// The counter document, loaded; a missing one is an internal error (the
// domain's initial content has it).
void LoadCounter(CNUVDocument& counter, const char* document)
{
    if (!counter.Get(document, 0, false))
        throw ENUVInternalError(NUV_FMT(_("Object %s %s not found."), _("document"),
                                        ObjectReference(document).c_str()),
                                "", NUV_SITE);
}

// How often a counter is read again after a rival moved it between the
// read and the write-back, before the caller is told to try later.
constexpr int kCounterAttempts = 100;

// Stores the successor of `id` as the counter's next value, unless the
// counter no longer holds the values that `id` was found from.
bool MoveCounterPast(CNUVDocument& counter, unsigned int id)
{
    return counter.ReplaceVersion(u2str(id + 1));
}

// The counter's value as loaded. Of several values (left by writers that
// once raced) the highest: the ids below it may have been handed out.
std::string StoredValue(CNUVDocument& counter)
{
    std::list<std::string> values;
    counter.entity()->ValsByAttr("documentVersion", values, true);
    std::string highest = counter.version();
    unsigned int top = 0;
    bool numeric = str2u(highest, top);
    for (const std::string& value : values) {
        unsigned int number = 0;
        if (str2u(value, number) && (!numeric || number > top)) {
            highest = value;
            top = number;
            numeric = true;
        }
    }
    return highest;
}

[[noreturn]] void ThrowCounterBusy(const char* document)
{
    throw ENUVError(NUV_FMT(_("The counter '%s' kept changing while an id was taken from it. "
                              "Try again."),
                            document),
                    "");
}

// The setting that a counter starts from; the settings layer keeps it a
// number.
unsigned int MinimumOf(INUVCore& core, const char* setting)
{
    const std::string text = core.SettingsValue(setting);
    unsigned int minimum = 0;
    if (!str2u(text, minimum))
        throw ENUVInternalError(NUV_FMT(_("Configuration parameter '%s' has invalid value '%s'."),
                                        setting, text.c_str()),
                                "", NUV_SITE);
    return minimum;
}

// The next group or user id: `inUse` tells whether an account holds one
// (null: none is asked).
unsigned int NextAccountId(const CNUVConnectionPtr& conn, INUVCore& core,
                           const AccountCounter& counter, bool commit,
                           const std::function<bool(const std::string&)>& inUse)
{
    CNUVDocument document(conn);
    for (int attempt = 0; attempt < kCounterAttempts; ++attempt) {
        LoadCounter(document, counter.document);
        const std::string stored = StoredValue(document);
        unsigned int id = 0;
        if (!str2u(stored, id))
            id = MinimumOf(core, counter.minimumSetting);
        if (id > counter.highest) {
            NUV_LOG(llError, "%s", _(counter.exceeded));
            // From one above the minimum, the ids that no account holds any
            // more.
            id = MinimumOf(core, counter.minimumSetting) + 1;
        }
        while (id <= counter.highest && inUse != nullptr && inUse(u2str(id)))
            ++id;
        if (id > counter.highest)
            throw ENUVError(_(counter.exceeded), "");
        if (!commit || MoveCounterPast(document, id))
            return id;
    }
    ThrowCounterBusy(counter.document);
}

// Moves the counter on past the highest of `ids` that lies in its range,
// unless it stands beyond it already. An id past the range (which no
// account can take) leaves the counter for the others; one at the range's
// end leaves it too: the counter would have nothing left to hand out.
void RaiseAccountCounter(const CNUVConnectionPtr& conn, const AccountCounter& counter,
                         const std::vector<unsigned int>& ids)
{
    unsigned int top = 0;
    for (const unsigned int id : ids)
        if (id < counter.highest && id > top)
            top = id;
    if (top == 0)
        return;
    const unsigned int next = top + 1;
    CNUVDocument document(conn);
    for (int attempt = 0; attempt < kCounterAttempts; ++attempt) {
        LoadCounter(document, counter.document);
        unsigned int stored = 0;
        if ((str2u(StoredValue(document), stored) && stored >= next) ||
            document.ReplaceVersion(u2str(next)))
            return;
    }
    ThrowCounterBusy(counter.document);
}

// A record's id is an unsigned 32-bit number. The highest is handed out to
// no record: the counter could not move past it, and wrapped to 0 it would
// hand out again ids that every daemon has dealt with.
constexpr unsigned int kRecordIdsEnd = std::numeric_limits<unsigned int>::max();

// The next task or event id: the first one from the counter on that no
// record of `Record` holds.
template <typename Record>
unsigned int NextRecordId(const CNUVConnectionPtr& conn, const char* documentId, bool commit)
{
    CNUVDocument document(conn);
    Record record(conn);
    for (int attempt = 0; attempt < kCounterAttempts; ++attempt) {
        LoadCounter(document, documentId);
        const std::string stored = StoredValue(document);
        unsigned int id = 0;
        if (!str2u(stored, id))
            throw ENUVInternalError(
                NUV_FMT(_("Configuration parameter '%s' has invalid value '%s'."), documentId,
                        stored.c_str()),
                "", NUV_SITE);
        while (id != kRecordIdsEnd && record.Get(u2str(id), 1, true))
            ++id;
        // A look at the counter (the daemons') is told where it stands.
        if (id == kRecordIdsEnd && commit)
            throw ENUVError(NUV_FMT(_("The counter '%s' has reached its highest value, %s: it "
                                      "hands out no more ids, and nothing is queued."),
                                    documentId, u2str(id).c_str()),
                            "");
        if (!commit || MoveCounterPast(document, id))
            return id;
    }
    ThrowCounterBusy(documentId);
}

} // namespace

unsigned int CNUVDomain::NextGID(bool commit)
{
    return NextAccountId(m_conn, *m_core, kGroupIds, commit, [this](const std::string& id) {
        std::string name;
        std::string gid;
        return ResolveGroup(id, name, gid, true);
    });
}

unsigned int CNUVDomain::NextUID(bool commit)
{
    return NextAccountId(m_conn, *m_core, kUserIds, commit, [this](const std::string& id) {
        std::string name;
        std::string uid;
        return ResolveUser(id, name, uid, true);
    });
}

unsigned int CNUVDomain::ReserveGID()
{
    return NextAccountId(m_conn, *m_core, kGroupIds, true, nullptr);
}

unsigned int CNUVDomain::ReserveUID()
{
    return NextAccountId(m_conn, *m_core, kUserIds, true, nullptr);
}

void CNUVDomain::RaiseIdCounters(const std::vector<unsigned int>& uids,
                                 const std::vector<unsigned int>& gids)
{
    RaiseAccountCounter(m_conn, kUserIds, uids);
    RaiseAccountCounter(m_conn, kGroupIds, gids);
}

unsigned int CNUVDomain::NextTID(bool commit)
{
    if (!m_valid)
        throw ENUVCheckError(_("NUV object isn't valid."), "");
    return NextRecordId<CNUVTask>(m_conn, kTaskIds, commit);
}

unsigned int CNUVDomain::NextEID(bool commit)
{
    if (!m_valid)
        throw ENUVCheckError(_("NUV object isn't valid."), "");
    return NextRecordId<CNUVEvTask>(m_conn, kEventIds, commit);
}

} // namespace NUV
