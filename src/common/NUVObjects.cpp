// The directory object base: construction, the loading levels, the
// operation protocol with its triggers, the daemon and direct paths of a
// change, and the messages that every kind shares.
#include "NUVObjects.h"

#include <cctype>

#include "INUVCore.h"
#include "INUVKadm5Connection.h"
#include "INUVLdapWrapper.h"
#include "INUVRpcWrapper.h"
#include "NUVCoreUtils.h"
#include "NUVIntl.h"
#include "NUVKrbRecords.h"
#include "NUVLogProvider.h"
#include "NUVRpcRequest.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

// Thrown as the check error by the accessors and operations below that need a loaded object:
// name(), CheckConsistency, EnsureInfoLevel, Refresh, TargetDn, StartOperation and the direct
// create and update.
[[noreturn]] void ThrowNotValid() { throw ENUVCheckError(_("NUV object isn't valid."), ""); }

// `function` only names the caller in the message: the constructor, EnsureInfoLevel and
// InternalUpdate each pass their own name.
[[noreturn]] void ThrowEmptyArgument(const char* function)
{
    throw ENUVCheckError(NUV_FMT(_("Argument is empty for '%s'."), function), "");
}

} // namespace

// A linear scan of kObjectKinds comparing whole signatures, so "NUV_DOMAIN" matches kKindDomain
// only and never the longer "NUV_DOMAIN_USER".
const nuv_object_kind* FindObjectKind(const std::string& signature)
{
    for (const nuv_object_kind* kind : kObjectKinds)
        if (signature == kind->signature)
            return kind;
    return nullptr;
}

// Examples: "42" gives "with ID 42", "bob" gives "'bob'". The cast to unsigned char keeps
// std::isdigit defined for bytes above 127, which a plain char may hold as negative.
std::string ObjectReference(const std::string& name)
{
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0])))
        return std::string(_("with ID")) + " " + name;
    return "'" + name + "'";
}

std::string IntegrityHint()
{
    // It begins with a line break so that it can follow a message directly; LogOneSided puts it
    // after a blank.
    return _("\nPossible integrity error.\nInvoke 'test-integrity' command and/or try to "
             "reinvoke the current command after fixing problems.");
}

// Example: ("user", aoModify, "42", "password") logs "Modifying object user with ID 42:
// password...".
void ObjectNotice(const std::string& kindWord, aoOperation op, const std::string& name,
                  const std::string& detail)
{
    // LogWanted is checked first so that no text is built when Notice is filtered out.
    if (op == aoNone || !LogWanted(llNotice))
        return;
    const std::string reference = ObjectReference(name);
    std::string text;
    switch (op) {
    case aoAdd:
        text = NUV_FMT(_("Creating object %s %s"), kindWord.c_str(), reference.c_str());
        break;
    case aoModify:
        text = NUV_FMT(_("Modifying object %s %s"), kindWord.c_str(), reference.c_str());
        break;
    case aoRemove:
        text = NUV_FMT(_("Removing object %s %s"), kindWord.c_str(), reference.c_str());
        break;
    // Any other value, such as an integer cast to aoOperation, logs nothing, like aoNone.
    default:
        return;
    }
    if (!detail.empty())
        text += ": " + detail;
    text += "...";
    LogText(llNotice, lfPid, text);
}

// Trace: "std::string NUV::CNUVTask::id()" is cut at "(" to "std::string NUV::CNUVTask::id", then
// at the last "::" to "std::string NUV::CNUVTask", then after the next "::" to "CNUVTask". "void
// CFoo::bar(int)" becomes "void CFoo" and then "CFoo" at the blank. A text without "::" is
// returned as cut at "(", return type included.
std::string OperationName(const char* signature)
{
    std::string text(signature);
    // The parameters go first so that qualified parameter types such as std::string are never
    // taken for the class scope.
    const size_t parameters = text.find('(');
    if (parameters != std::string::npos)
        text.erase(parameters);
    const size_t function = text.rfind("::");
    if (function == std::string::npos)
        return text;
    text.erase(function);
    const size_t scope = text.rfind("::");
    if (scope != std::string::npos)
        text.erase(0, scope + 2);
    // A class outside any namespace follows the return type.
    const size_t blank = text.rfind(' ');
    if (blank != std::string::npos)
        text.erase(0, blank + 1);
    return text;
}

// ---------------------------------------------------------------------------
// Construction and state

CNUVObject::CNUVObject(const std::string& kind, std::shared_ptr<CNUVConnection> connection)
    : m_kind(kind), m_core(connection ? connection->pCore() : nullptr),
      m_conn(std::move(connection)), m_word("")
{
    // The initializer list has already run, so m_core is null for an empty connection; the throw
    // ends the construction before any use.
    if (!m_conn)
        ThrowEmptyArgument("CNUVObject");
    // A signature not in the table leaves the word empty, so KindWord gives "" for it.
    if (const nuv_object_kind* known = FindObjectKind(kind))
        m_word = known->word;
}

CNUVObject::CNUVObject(const nuv_object_kind& kind, std::shared_ptr<CNUVConnection> connection)
    : CNUVObject(kind.signature, std::move(connection))
{
    m_word = kind.word;
    // Four kinds have an empty container (domain, dummy, service, log configuration) and keep
    // m_base empty. Example: a user with DOMAIN_DN "dc=example,dc=org" gets
    // "ou=users,dc=example,dc=org".
    if (*kind.container != '\0')
        m_base = std::string(kind.container) + "," + m_core->SettingsValue("DOMAIN_DN");
}

// The members go in the reverse order of their declaration: the entry
// first, then the connection whose LDAP connection it refers to.
CNUVObject::~CNUVObject() = default;

const std::string& CNUVObject::name() const
{
    if (!m_valid)
        ThrowNotValid();
    return m_name;
}

// m_base, m_kind and m_conn stay; the entry is emptied rather than released, so a pointer taken
// from entity() still refers to the same, now empty, entry.
void CNUVObject::Clear()
{
    m_valid = false;
    m_level = 0;
    m_name.clear();
    if (m_entity)
        m_entity->Clear();
}

// With no entry allocated the current valid flag is returned unchanged.
bool CNUVObject::ProcessEntity(bool) { return m_entity ? m_entity->IsValid() : m_valid; }

bool CNUVObject::IsSystemObject() { return false; }

bool CNUVObject::CheckRemoval(bool) { return true; }

bool CNUVObject::ValidateProperty(int, const void*, std::string*, bool) { return true; }

bool CNUVObject::CheckConsistency(std::string& error)
{
    if (!m_valid)
        ThrowNotValid();
    error.clear();
    return true;
}

// ---------------------------------------------------------------------------
// Loading

void CNUVObject::EnsureInfoLevel(int level)
{
    // -1, which Refresh reads as the loaded level, is refused here as an empty argument.
    if (level < 0)
        ThrowEmptyArgument("EnsureInfoLevel");
    // A read happens when the object is not loaded or is loaded lower: m_level 0 with level 1
    // reads, m_level 2 with level 1 does not. The new level is recorded by InternalGet.
    if (!m_valid || m_level < level) {
        InternalGet("", level, false);
        m_valid = ProcessEntity(false);
    }
    if (!m_valid)
        ThrowNotValid();
}

bool CNUVObject::Refresh(int level, bool quiet)
{
    if (!m_valid)
        ThrowNotValid();
    // -1 rereads at m_level. The result replaces m_valid, so a failed reread leaves the object not
    // loaded.
    InternalGet("", level < 0 ? m_level : level, quiet);
    m_valid = ProcessEntity(false);
    return m_valid;
}

void CNUVObject::EnsureEntity()
{
    if (m_entity)
        return;
    m_entity = m_conn->ldap()->AllocEntity();
    // A null entry from the LDAP wrapper is reported as a memory failure.
    if (!m_entity)
        throw ENUVOutOfMemory("", "", NUV_SITE);
}

bool CNUVObject::NameAccepted(const std::string& name, const char* validator, bool numbers,
                              bool quiet)
{
    // Maintenance mode passes every name before the numeric test and the validator.
    if (m_core->MaintenanceMode())
        return true;
    unsigned number = 0;
    // With `numbers` false a numeric name goes to the validator like any other.
    if (numbers && str2u(name, number))
        return true;
    std::string error;
    // ValidateProperty is called quiet, so it hands its text back instead of throwing; `quiet`
    // here only decides the logging.
    const bool accepted = validator != nullptr
                              ? m_core->ValidateValue(validator, &name, nullptr, nullptr, &error)
                              : ValidateProperty(0, &name, &error, true);
    if (!accepted && !quiet)
        NUV_LOG(llError, "%s", error.c_str());
    return accepted;
}

bool CNUVObject::ReadByName(const std::string& opname, const std::string& name,
                            nuv_info_level level, bool quiet)
{
    // With aoNone StartOperation only clears the object (keeping m_name) and logs its notice; it
    // has no refusal path of its own. InternalGet is given `name`, not m_name.
    if (!StartOperation(opname, aoNone, name, "", false))
        return false;
    InternalGet(name, level, quiet);
    // `process` true sets m_valid from ProcessEntity; aoNone fires no trigger.
    CommitOperation(opname, aoNone, true, quiet);
    return m_valid;
}

std::string CNUVObject::TargetDn(std::string& name, nuv_info_level level, const char* namingAttr)
{
    // An empty name stands for the loaded object, so it needs one.
    if (name.empty() && !m_valid)
        ThrowNotValid();
    if (level >= 0)
        m_level = level;
    if (name.empty()) {
        name = m_name;
        // For the loaded object the cached entry's own DN is reused, and ChildDn is not asked.
        if (m_entity && m_entity->IsValid())
            return m_entity->dn;
    } else {
        // The new name is taken before the read, so a read that fails leaves the object carrying
        // it.
        m_name = name;
    }
    return ChildDn(namingAttr, name, m_base);
}

CNUVObject::EntryRead CNUVObject::ReadEntryAt(const std::string& dn, const std::string& filter,
                                              std::list<std::string>& attrs)
{
    // The base's own: a kind's version may prepare what only a creation
    // needs, such as an empty principal record, which a read must not
    // invent.
    CNUVObject::EnsureEntity();
    // A base search of a missing DN gives no result set at all.
    const std::shared_ptr<INUVLdapQuery> found = m_conn->ldap()->Search(dn, filter, attrs, alsBase);
    // Two or more results count as several before anything is fetched, so m_entity keeps what it
    // held.
    if (found && found->Count() >= 2)
        return EntryRead::several;
    if (found) {
        found->First();
        // A result set whose first row fetches nothing falls through to missing, as a null result
        // set does.
        if (found->Fetch(m_entity))
            return EntryRead::found;
    }
    m_entity->Clear();
    return EntryRead::missing;
}

std::string CNUVObject::FirstValue(const std::string& attr) const
{
    if (!m_entity)
        return std::string();
    // The first of equal keys is the one inserted first.
    const auto found = m_entity->values.lower_bound(attr);
    // The key test covers lower_bound landing on the next greater key when the attribute is
    // absent.
    return found != m_entity->values.end() && found->first == attr ? found->second
                                                                   : std::string();
}

void CNUVObject::AppendSortedValues(const std::string& attr, std::list<std::string>& out) const
{
    if (m_entity) {
        // The entry's own list operation replaces what the list held.
        std::list<std::string> values;
        m_entity->ValsByAttr(attr, values, true);
        out.splice(out.end(), values);
    }
    // The sort runs even without an entry, so what `out` held already comes back sorted too.
    out.sort();
}

// ---------------------------------------------------------------------------
// Property checks

bool CNUVObject::ValidateWith(const char* validator, const void* value, std::string* error,
                              bool quiet)
{
    if (m_core->MaintenanceMode())
        return true;
    std::string text;
    if (m_core->ValidateValue(validator, value, nullptr, nullptr, &text))
        return true;
    return PropertyRefused(text, error, quiet);
}

bool CNUVObject::PropertyRefused(const std::string& text, std::string* error, bool quiet)
{
    // Not quiet always throws, so `error` and the false return are only reached when quiet; quiet
    // with a null `error` drops the text.
    if (!quiet)
        throw ENUVError(text, "");
    if (error != nullptr)
        *error = text;
    return false;
}

std::string CNUVObject::UnknownPropertyText(int id) const
{
    return NUV_FMT(_("Unknown object %s property ID (%d)"), KindWord().c_str(), id);
}

// ---------------------------------------------------------------------------
// The operation protocol

bool CNUVObject::StartOperation(const std::string& opname, aoOperation op, const std::string& name,
                                const std::string& detail, bool byName)
{
    if (op == aoNone || op == aoAdd) {
        // The new name comes from the read or the creation.
        const std::string kept = m_name;
        Clear();
        m_name = kept;
    } else if (op == aoModify || op == aoRemove) {
        // By name, a change or removal needs only a name; otherwise the object must be loaded.
        if (byName ? m_name.empty() : !m_valid)
            ThrowNotValid();
    }
    // The order of refusals: system object first, then CheckRemoval (not quiet, so a refusing kind
    // throws its message), then the CHECK_REMOVAL trigger, whose handlers may each refuse.
    if (op == aoRemove) {
        if (IsSystemObject()) {
            NUV_LOG(llWarning, _("System object %s can not be removed"), name.c_str());
            return false;
        }
        if (!CheckRemoval(false))
            return false;
        if (!TriggerAction(opname + ":" + kTriggerCheckRemoval, aoCheck, false)) {
            NUV_LOG(llWarning, _("Not all conditions are satisfied for the removal of '%s'."),
                    name.c_str());
            return false;
        }
    }
    // The notice comes only after every check passed, so "Removing object" is never logged for a
    // removal that was refused.
    InternalNotice(op, name, detail);
    if (op == aoRemove)
        TriggerAction(opname + ":" + kTriggerDoRemoving, aoNotify, false);
    return true;
}

void CNUVObject::CommitOperation(const std::string& opname, aoOperation op, bool process,
                                 bool flag)
{
    if (process)
        m_valid = ProcessEntity(flag);
    const char* suffix = nullptr;
    switch (op) {
    case aoAdd:
        suffix = kTriggerAdded;
        break;
    case aoModify:
        suffix = kTriggerModified;
        break;
    case aoRemove:
        suffix = kTriggerRemoved;
        break;
    // aoNone and any unknown value return here without a trigger. Example: opname "CNUVUser" with
    // aoAdd fires "CNUVUser:ADDED".
    default:
        return;
    }
    TriggerAction(opname + ":" + suffix, aoNotify, flag);
}

bool CNUVObject::TriggerAction(const std::string& action, aoTriggerActionType type, bool flag)
{
    // The record sits on this call's stack and is gone once the core's TriggerAction returns.
    nuv_object_action_extra record{m_conn, flag};
    const bool agreed = m_core->TriggerAction(action, m_name, nullptr, &record);
    // For aoNotify the result is false whatever the handlers answered.
    return type == aoCheck && agreed;
}

// The dummy's word is empty, so its messages carry "" where the word would stand.
std::string CNUVObject::KindWord() const { return *m_word != '\0' ? _(m_word) : ""; }

void CNUVObject::NoticeOperation(aoOperation op, const std::string& name,
                                 const std::string& detail) const
{
    ObjectNotice(KindWord(), op, name, detail);
}

void CNUVObject::LogNotFound(const std::string& name) const
{
    // Example: "Object user with ID 42 not found."
    NUV_LOG(llWarning, _("Object %s %s not found."), KindWord().c_str(),
            ObjectReference(name).c_str());
}

void CNUVObject::LogInvalidAttribute(const char* attr, const std::string& value) const
{
    NUV_LOG(llError, _("Attribute '%s' of %s '%s' has invalid value '%s'."), attr,
            KindWord().c_str(), m_name.c_str(), value.c_str());
}

// Returned, not thrown, so the caller throws it where it chooses.
ENUVError CNUVObject::InvalidAttributeError(const char* attr, const std::string& value) const
{
    return ENUVError(NUV_FMT(_("Attribute '%s' of %s '%s' has invalid value '%s'."), attr,
                             KindWord().c_str(), m_name.c_str(), value.c_str()),
                     "");
}

bool CNUVObject::BothSidesFound(bool entry, bool principal, bool quiet) const
{
    // Both found gives true; neither found gives false without a log, since nothing is missing on
    // one side only; one side with quiet gives false silently.
    if (entry == principal || quiet)
        return entry && principal;
    LogOneSided(entry, m_name);
    return false;
}

void CNUVObject::LogOneSided(bool entryFound, const std::string& name) const
{
    const std::string hint = IntegrityHint();
    // entryFound true: the entry is there without its principal; false: the principal is there
    // without its entry.
    if (entryFound)
        NUV_LOG(llWarning, _("Kerberos principal for %s '%s' not found. %s"), KindWord().c_str(),
                name.c_str(), hint.c_str());
    else
        NUV_LOG(llWarning, _("Kerberos principal for %s '%s' exists. %s"), KindWord().c_str(),
                name.c_str(), hint.c_str());
}

CNUVKrbPrincipalPtr CNUVObject::PrincipalOnPath(const std::string& name) const
{
    // The direct path throws through Kadm5 when the connection has no session.
    if (!IsRpc())
        return Kadm5().PrincipalGet(name);
    nuv_rpc_request request;
    request.name = "rpc-princ-get";
    request.addArg("name", name);
    CallRpc(request);
    const std::string found = request.resByName("name");
    // An empty "name" result or no "principal" result means no principal; str2princ rebuilds the
    // record from the name and the principal's text.
    if (found.empty() || !request.resExists("principal"))
        return nullptr;
    return str2princ(found, request.resByName("principal"));
}

// ---------------------------------------------------------------------------
// The direct path

void CNUVObject::InternalCreate(void*)
{
    // The entry must be allocated and given its DN before a creation; without either the object
    // counts as not valid.
    if (!m_entity || m_entity->dn.empty())
        ThrowNotValid();
    m_entity->Create();
}

void CNUVObject::InternalUpdate(unsigned mask, nuv_attr_changes& attrs, void*)
{
    if (!m_entity || m_entity->dn.empty())
        ThrowNotValid();
    // A zero mask means nothing is asked and returns before `attrs` is checked; ReplaceOrRemove
    // can clear every bit this way. A nonzero mask with no changes is an argument error.
    if (mask == 0)
        return;
    if (attrs.empty())
        ThrowEmptyArgument("InternalUpdate");
    UpdateEntry(attrs, false);
}

void CNUVObject::UpdateEntry(nuv_attr_changes& changes, bool localOnly)
{
    m_entity->Update(changes, localOnly);
    // The entry's cache only overwrites the values it holds: an attribute
    // set for the first time would read as absent, and a later removal of
    // it through the same object would be skipped as needless.
    for (auto change = changes.begin(); change != changes.end();) {
        // equal_range gathers the changes of one mode and attribute; moving `change` to its end
        // visits each key once.
        const auto same = changes.equal_range(change->first);
        change = same.second;
        // Only replace keys with an attribute name after the mode character are looked at.
        if (same.first->first.size() < 2 || same.first->first[0] != aloReplace)
            continue;
        const std::string attr = same.first->first.substr(1);
        // An attribute the cache holds was already overwritten by Update. Example: a replace of
        // "mail" with "a" while the cache lacks "mail" adds ("mail", "a").
        if (m_entity->values.count(attr) != 0)
            continue;
        for (auto value = same.first; value != same.second; ++value)
            m_entity->values.emplace(attr, value->second);
    }
}

void CNUVObject::InternalRemove(bool, void*)
{
    if (m_entity && !m_entity->dn.empty())
        m_entity->Delete();
    // The flag drops even when there was no entry or DN to delete.
    m_valid = false;
}

void CNUVObject::ReplaceOrRemove(unsigned bit, unsigned& mask, const std::string& attr,
                                 const std::string& value, const std::string& current,
                                 nuv_attr_changes& changes)
{
    // Example: mask 0b101 and bit 0b100 with an empty value and current "x" adds a remove of the
    // attribute with "x"; with current "" as well the mask becomes 0b001.
    if ((mask & bit) == 0)
        return;
    if (!value.empty())
        changes.emplace(std::string(1, aloReplace) + attr, value);
    else if (current.empty())
        mask &= ~bit;
    else
        changes.emplace(std::string(1, aloRemove) + attr, current);
}

bool CNUVObject::ValueChanges(const char* attr, const nuv_string_list& current,
                              const nuv_string_list& wanted, nuv_attr_changes& changes)
{
    // Example: current {a, b} and wanted {b, c} delete "a", add "c" and return true.
    nuv_string_list gone = current;
    list_subtract(gone, wanted);
    for (const std::string& value : gone)
        changes.emplace(std::string(1, aloDelete) + attr, value);
    nuv_string_list added = wanted;
    list_subtract(added, current);
    for (const std::string& value : added)
        changes.emplace(std::string(1, aloAdd) + attr, value);
    return !gone.empty() || !added.empty();
}

// ---------------------------------------------------------------------------
// Choosing the path

bool CNUVObject::IsRpc() const
{
    // The bundle knows its path once it holds its back-ends. An operation
    // whose first step is the choice (a principal read, say) would else
    // take the direct path on a bundle that is meant for the daemon.
    if ((m_conn->flags() & ncRpc) != 0 && !m_conn->IsRpc())
        m_conn->Connect(m_conn->AuthType(), 0);
    // A bundle without the ncRpc flag is never connected here; its answer stands as it is. A
    // failure of Connect passes on.
    return m_conn->IsRpc();
}

bool CNUVObject::LastRequestFailedWith(long code) const
{
    // The daemon path returns false before the LDAP connection is asked for its error.
    return !IsRpc() && m_conn->ldap()->GetLastError() == code;
}

void CNUVObject::CallRpc(nuv_rpc_request& request) const { m_conn->rpc()->Call(request); }

INUVKadm5Connection& CNUVObject::Kadm5() const
{
    const INUVKadm5ConnectionPtr& session = m_conn->kadm5();
    if (!session)
        throw ENUVCheckError(_("Kadmin interface for this connection unavalable."), "");
    return *session;
}

void CNUVObject::CreateOnPath(nuv_rpc_request& request)
{
    if (IsRpc()) {
        CallRpc(request);
        // The new object is read by m_name at level 0, so it reflects what the daemon created.
        InternalGet(m_name, 0, false);
    } else {
        InternalCreate(nullptr);
    }
}

void CNUVObject::UpdateOnPath(unsigned mask, nuv_attr_changes& changes, nuv_rpc_request& request)
{
    if (!IsRpc()) {
        InternalUpdate(mask, changes, nullptr);
        return;
    }
    // A refusal throws out of CallRpc before the cached entry is touched.
    CallRpc(request);
    // The daemon changed the directory; the cached entry follows without a
    // read. An object changed by name alone has none.
    if (m_entity && m_entity->IsValid())
        UpdateEntry(changes, true);
}

void CNUVObject::RemoveOnPath(bool byName)
{
    if (!IsRpc()) {
        InternalRemove(byName, nullptr);
        return;
    }
    nuv_rpc_request request;
    request.name = "rpc-remove-object";
    request.addArg("type", m_kind);
    request.addArg("name", m_name);
    CallRpc(request);
    // Only the valid flag drops here; the cached entry keeps its values.
    m_valid = false;
}

bool CNUVObject::RunRemoval(const std::string& opname, bool byName,
                            const std::function<void()>& directFollowUp)
{
    if (!StartOperation(opname, aoRemove, m_name, "", byName))
        return false;
    // The path is taken before the removal, so the follow-up runs only when the removal itself
    // went the direct way.
    const bool direct = !IsRpc();
    RemoveOnPath(byName);
    if (direct && directFollowUp)
        directFollowUp();
    // `process` is false: the removed entry is not examined again, and only REMOVED fires.
    CommitOperation(opname, aoRemove, false, false);
    return true;
}

void CNUVObject::UndoStep(const std::function<void()>& step)
{
    try {
        step();
    } catch (const std::exception& e) {
        NUV_LOG(llError, "%s", e.what());
    }
}

} // namespace NUV
