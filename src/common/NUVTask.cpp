// Task and event records: loading one by id and level, creating a pending
// one, marking it done or failed and removing it, on both paths.
#include "NUVTask.h"

#include <libintl.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <list>
#include <utility>
#include <vector>

#include "INUVCore.h"
#include "INUVLdapWrapper.h"
#include "INUVRpcWrapper.h"
#include "NUVCheck.h"
#include "NUVConvert.h"
#include "NUVCoreUtils.h"
#include "NUVIntl.h"
#include "NUVLdapText.h"
#include "NUVLogProvider.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

// The id attribute both names a record in its DN (ChildDn with kAttrId under m_base) and is read
// back by ProcessEntity as the object's name.
const char* const kAttrId = "x-nuv-id";
const char* const kAttrType = "x-nuv-task";
const char* const kAttrStatus = "x-nuv-status";
const char* const kAttrData = "x-nuv-task-data";
const char* const kAttrTimestamp = "x-nuv-timestamp";
const char* const kAttrError = "x-nuv-err-desc";
const char* const kAttrEntry = "entryUUID";
const char* const kAttrCreator = "creatorsName";
const char* const kAttrModifier = "modifiersName";
const char* const kAttrChange = "entryCSN";
const char* const kRecordClass = "x-nuv-task-object";
// ReadEntryAt reads with this filter, so an entry at a record's DN that is not of kRecordClass,
// which CreateRecord gives every record, is not taken for one.
const char* const kRecordFilter = "(objectClass=x-nuv-task-object)";

// The level that reads everything; level 1 reads the record's head only.
constexpr nuv_info_level kFullLevel = 2;

// The update bit of a change of the status.
constexpr unsigned kStatusBit = 0x2000;

// FNV-1a, 64 bits: a key is stored below the host entries and compared by
// later versions, so its hash is this file's, not the library's of the day.
class KeyHash {
public:
    // Each part with its length: no two lists of parts hash alike as text.
    void Add(const std::string& part)
    {
        // The length and a colon go before each part: parts "ab","c" hash as "2:ab1:c" and parts
        // "a","bc" as "1:a2:bc", so the two lists differ.
        const std::string length = u2str(static_cast<unsigned>(part.size())) + ":";
        for (const std::string* text : {&length, &part})
            for (const unsigned char c : *text) {
                // One FNV-1a step per byte: xor the byte in, then multiply by the 64-bit FNV
                // prime; the product wraps modulo 2^64 in the unsigned type.
                m_hash ^= c;
                m_hash *= 0x100000001b3ULL;
            }
    }
    std::string Text() const
    {
        // Sixteen hex digits and the terminator; the zero padding gives every key 16 characters,
        // e.g. a hash of 0xab gives "00000000000000ab".
        char text[17];
        std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(m_hash));
        return text;
    }

private:
    // The 64-bit FNV offset basis; every key starts from it.
    uint64_t m_hash = 0xcbf29ce484222325ULL;
};

} // namespace

// The stamp wins when both are given; the entry UUID counts only when the stamp is empty, and with
// both empty the key is "". For stamp "X" the hashed text is "4:time1:X".
std::string RecordKey(const std::string& stamp, const std::string& entryUUID)
{
    // Each with what it is: a time never hashes as an entry does.
    KeyHash hash;
    if (!stamp.empty()) {
        hash.Add("time");
        hash.Add(stamp);
    } else if (!entryUUID.empty()) {
        hash.Add("entry");
        hash.Add(entryUUID);
    } else {
        // Nothing tells it: no key.
        return std::string();
    }
    return hash.Text();
}

CNUVTask::CNUVTask(std::shared_ptr<CNUVConnection> connection)
    : CNUVTask(kKindTask, std::move(connection))
{
}

CNUVTask::CNUVTask(const nuv_object_kind& kind, std::shared_ptr<CNUVConnection> connection)
    : CNUVObject(kind, std::move(connection))
{
}

CNUVTask::~CNUVTask() = default;

// Resets type and status as well, so an object that is loaded again keeps no type or status of the
// record it held before.
void CNUVTask::Clear()
{
    CNUVObject::Clear();
    m_type.clear();
    m_status = kTaskPending;
}

void CNUVTask::InternalSave(std::ostream&, bool) {}

// ---------------------------------------------------------------------------
// Getters

void CNUVTask::CheckLoaded() const
{
    // Each getter of loaded fields calls this first and throws while the object is not valid,
    // rather than return an empty value.
    if (!m_valid)
        throw ENUVCheckError(_("NUV object isn't valid."), "");
}

// Unlike the other getters, takes no CheckLoaded, so it also answers for an object that was given
// a name but not loaded.
const std::string& CNUVTask::id() const { return name(); }

const std::string& CNUVTask::type() const
{
    CheckLoaded();
    return m_type;
}

int CNUVTask::status() const
{
    CheckLoaded();
    return m_status;
}

// Any status other than done or pending is shown with its number: status 3 gives "err(3)".
std::string CNUVTask::strStatus() const
{
    switch (status()) {
    case kTaskDone:
        return _("ok");
    case kTaskPending:
        return _("pend");
    default:
        return NUV_FMT(_("err(%d)"), m_status);
    }
}

std::string CNUVTask::err() const
{
    CheckLoaded();
    return FirstValue(kAttrError);
}

// A read at level 1 asks for neither the timestamp nor the entry UUID, so the key of a record
// loaded only that far can come out "".
std::string CNUVTask::key() const
{
    CheckLoaded();
    return RecordKey(FirstValue(kAttrTimestamp), FirstValue(kAttrEntry));
}

std::string CNUVTask::creator() const
{
    CheckLoaded();
    return FirstValue(kAttrCreator);
}

std::string CNUVTask::modifier() const
{
    CheckLoaded();
    return FirstValue(kAttrModifier);
}

std::string CNUVTask::lastChange() const
{
    CheckLoaded();
    return FirstValue(kAttrChange);
}

// These need the full level because the level-1 read leaves the data and timestamp attributes out.
std::string CNUVTask::data()
{
    EnsureInfoLevel(kFullLevel);
    return FirstValue(kAttrData);
}

std::string CNUVTask::timestamp()
{
    EnsureInfoLevel(kFullLevel);
    return m_entity->ValByAttr(kAttrTimestamp, false);
}

// ---------------------------------------------------------------------------
// Loading

bool CNUVTask::Get(const std::string& id, nuv_info_level level, bool quiet)
{
    return GetRecord(NUV_OPNAME, id, level, quiet);
}

// The id must parse as an unsigned number: "12a" is refused and logged unless quiet, before the
// directory is asked at all.
bool CNUVTask::GetRecord(const std::string& opname, const std::string& id, nuv_info_level level,
                         bool quiet)
{
    unsigned number = 0;
    if (!str2u(id, number)) {
        if (!quiet)
            NUV_LOG(llError, _("Invalid task id '%s'."), id.c_str());
        return false;
    }
    return ReadByName(opname, id, level, quiet);
}

// Events read through this too, and are "task" in its messages.
void CNUVTask::InternalGet(std::string name, nuv_info_level level, bool quiet)
{
    // Level 1 reads the head only; from kEntryLevel up the operational attributes are named as
    // well, because "*" does not return them.
    const std::string dn = TargetDn(name, level, kAttrId);
    std::list<std::string> attrs;
    if (m_level == 1)
        attrs = {kAttrId, kAttrType, kAttrStatus, kAttrError};
    else if (m_level >= kEntryLevel)
        attrs = {"*", kAttrEntry, kAttrCreator, kAttrModifier, kAttrChange};
    else
        attrs = {"*"};
    EntryRead read = ReadEntryAt(dn, kRecordFilter, attrs);
    // An alias at the DN, which a client set to dereference them ("DEREF"
    // in ldap.conf) follows, gives the record it names: another id, and
    // writers that are not the alias's.
    if (read == EntryRead::found && !SameEntryDn(m_entity->dn, dn)) {
        m_entity->Clear();
        read = EntryRead::missing;
    }
    // No outcome throws here: a missing or duplicated record is only logged, unless quiet.
    switch (read) {
    case EntryRead::found:
        break;
    case EntryRead::missing:
        if (!quiet)
            NUV_LOG(llWarning, _("Object %s %s not found."), _("task"),
                    ObjectReference(name).c_str());
        break;
    case EntryRead::several:
        if (!quiet)
            NUV_LOG(llError, _("Multiple tasks with the same ID '%s'."), name.c_str());
        break;
    }
}

// A status that does not parse is logged, yet the entity still counts as processed and true is
// returned.
bool CNUVTask::ProcessEntity(bool)
{
    if (!m_entity || !m_entity->IsValid())
        return false;
    m_name = m_entity->ValByAttr(kAttrId, false);
    m_type = m_entity->ValByAttr(kAttrType, false);
    const std::string text = m_entity->ValByAttr(kAttrStatus, false);
    if (!str2i(text, m_status))
        NUV_LOG(llError, _("Attribute '%s' of %s '%s' has invalid value '%s'."), kAttrStatus,
                _("task"), m_name.c_str(), text.c_str());
    return true;
}

void CNUVTask::InternalNotice(aoOperation op, const std::string& name, const std::string& detail)
{
    // Only the first line of the detail is noticed: "a\nb" is noticed as "a".
    NoticeOperation(op, name, detail.substr(0, detail.find('\n')));
}

// ---------------------------------------------------------------------------
// Changes

void CNUVTask::AddObjectType(nuv_rpc_request& request) const
{
    // Only kinds other than a plain task (events) send "otype", so the daemon can tell which kind
    // to act on.
    if (m_kind != kKindTask.signature)
        request.addArg("otype", m_kind);
}

void CNUVTask::Create(unsigned id, const std::string& type, const std::string& data)
{
    CreateRecord(NUV_OPNAME, id, type, data);
}

void CNUVTask::CreateRecord(const std::string& opname, unsigned id, const std::string& type,
                            const std::string& data)
{
    // The detail is "type:data"; when StartOperation declines, nothing is created and nothing is
    // committed.
    const std::string name = u2str(id);
    if (!StartOperation(opname, aoAdd, name, type + ":" + data, false))
        return;
    EnsureEntity();
    // Over RPC the daemon makes the record, and it is read back by the id the daemon answers with.
    // Over LDAP the entry is built here, pending and stamped with the current time, at the DN of
    // its id, and its level is set to full because every attribute is already held.
    if (IsRpc()) {
        nuv_rpc_request request;
        request.name = "rpc-task-add";
        request.addArg("id", name);
        request.addArg("type", type);
        request.addArg("data", data);
        AddObjectType(request);
        CallRpc(request);
        // The daemon's id is the record's.
        InternalGet(request.resByName("id"), 0, false);
    } else {
        m_name = name;
        m_entity->values.emplace("objectClass", "top");
        m_entity->values.emplace("objectClass", kRecordClass);
        m_entity->values.emplace(kAttrId, name);
        m_entity->values.emplace(kAttrType, type);
        m_entity->values.emplace(kAttrStatus, i2str(kTaskPending));
        if (!data.empty())
            m_entity->values.emplace(kAttrData, data);
        m_entity->values.emplace(kAttrTimestamp, TimeToStr(time(nullptr), true));
        m_entity->dn = ChildDn(kAttrId, name, m_base);
        InternalCreate(nullptr);
        m_level = kFullLevel;
    }
    CommitOperation(opname, aoAdd, true, false);
}

void CNUVTask::SetOkState() { SetState(NUV_OPNAME, kTaskDone, ""); }

void CNUVTask::SetErrorState(const std::string& text) { SetState(NUV_OPNAME, kTaskFailed, text); }

void CNUVTask::SetState(const std::string& opname, int status, const std::string& text)
{
    // Every status other than done is a failure and needs a non-empty text.
    const bool failed = status != kTaskDone;
    if (failed)
        CheckNotEmpty(text, "SetErrorState");
    // The details are the program's words, in its own text domain.
    const std::string detail = failed ? gettext("error") : gettext("done");
    if (!StartOperation(opname, aoModify, m_name, detail, false))
        return;
    EnsureInfoLevel(1);
    nuv_attr_changes changes;
    // A change's key is its operation character followed by the attribute name. Both the LDAP
    // changes and the RPC request are built and given to UpdateOnPath together with the status
    // bit.
    changes.emplace(std::string(1, aloReplace) + kAttrStatus, i2str(status));
    if (failed)
        changes.emplace(std::string(1, aloReplace) + kAttrError, text);
    nuv_rpc_request request;
    request.name = "rpc-task-mod";
    request.addArg("id", m_name);
    request.addArg("status", i2str(status));
    if (failed)
        request.addArg("error", text);
    AddObjectType(request);
    UpdateOnPath(kStatusBit, changes, request);
    CommitOperation(opname, aoModify, true, false);
}

// Over RPC the state is set without any condition and true is returned. Over LDAP an empty
// lastChange returns false without writing. Otherwise the update carries an assertion on entryCSN,
// so it fails when the record changed since lastChange; that failure gives false, and any other
// error is thrown on.
bool CNUVTask::SetFailedIf(const std::string& opname, const std::string& text,
                           const std::string& lastChange)
{
    CheckNotEmpty(text, "SetErrorState");
    if (IsRpc()) {
        SetState(opname, kTaskFailed, text);
        return true;
    }
    CheckLoaded();
    if (lastChange.empty())
        return false;
    std::vector<std::pair<std::string, std::list<std::string>>> changes = {
        {std::string(1, aloReplace) + kAttrStatus, {i2str(kTaskFailed)}},
        {std::string(1, aloReplace) + kAttrError, {text}}};
    try {
        m_conn->ldap()->UpdateDNIf(
            m_entity->dn, NUV_FMT("(%s=%s)", kAttrChange, EscapeFilterValue(lastChange).c_str()),
            changes);
    } catch (const ENUVError&) {
        if (LastRequestFailedWith(kLdapAssertionFailed))
            return false;
        throw;
    }
    InternalNotice(aoModify, m_name, gettext("error"));
    nuv_attr_changes cached;
    // The cached entry takes the first value of each change, mirroring what was written.
    for (const auto& [key, values] : changes)
        cached.emplace(key, values.front());
    UpdateEntry(cached, true);
    CommitOperation(opname, aoModify, true, false);
    return true;
}

void CNUVTask::Remove(bool byName) { RunRemoval(NUV_OPNAME, byName); }

void CNUVTask::InternalRemove(bool byName, void* extra)
{
    // Removal by name without a loaded entity builds the DN from the id, just as CreateRecord
    // does, so no read is needed.
    if (byName && (!m_entity || !m_entity->IsValid())) {
        EnsureEntity();
        m_entity->dn = ChildDn(kAttrId, m_name, m_base);
    }
    CNUVObject::InternalRemove(byName, extra);
}

// ---------------------------------------------------------------------------
// Events

CNUVEvTask::CNUVEvTask(std::shared_ptr<CNUVConnection> connection)
    : CNUVTask(kKindEvTask, std::move(connection))
{
}

CNUVEvTask::~CNUVEvTask() = default;

// The event overrides pass their own NUV_OPNAME to the shared task code, so operations are logged
// and noticed under the event's names.
bool CNUVEvTask::Get(const std::string& id, nuv_info_level level, bool quiet)
{
    return GetRecord(NUV_OPNAME, id, level, quiet);
}

void CNUVEvTask::Create(unsigned id, const std::string& type, const std::string& data)
{
    CreateRecord(NUV_OPNAME, id, type, data);
}

void CNUVEvTask::SetOkState() { SetState(NUV_OPNAME, kTaskDone, ""); }

void CNUVEvTask::SetErrorState(const std::string& text) { SetState(NUV_OPNAME, kTaskFailed, text); }

bool CNUVEvTask::SetErrorStateIf(const std::string& text, const std::string& lastChange)
{
    return SetFailedIf(NUV_OPNAME, text, lastChange);
}

void CNUVEvTask::Remove(bool byName) { RunRemoval(NUV_OPNAME, byName); }

} // namespace NUV
