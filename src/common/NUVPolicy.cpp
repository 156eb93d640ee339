// Password policies: reading and comparing both sides, the list of their
// users, creation, change, repair and removal on both paths, the backup
// record, and the user's lockout test, which reads the user's policy.
#include "NUVPolicy.h"

#include <list>
#include <utility>

#include "INUVCore.h"
#include "INUVKadm5Connection.h"
#include "INUVLdapWrapper.h"
#include "INUVRpcWrapper.h"
#include "NUVConvert.h"
#include "NUVCoreUtils.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVRpcRequest.h"
#include "NUVUser.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

const char* const kPolicyFilter = "(objectClass=x-nuv-krb5-pass-policy)";
const char* const kAttrName = "cn";
// The user's attribute that names its policy.
const char* const kAttrUserPolicy = "x-nuv-kppolicy";

// A Kerberos policy that a repair makes from the directory's values locks
// an account out after this many failed logins.
constexpr unsigned kRepairMaxFailures = 3;

// A value of a policy: its bit, its attribute (the lockout values have
// none), its key in the backup record and its field of the Kerberos record.
struct PolicyValue {
    unsigned bit;
    const char* attr;
    const char* key;
    uint32_t CNUVKrbPolicy::*field;
};

// Every value, in the order in which reads parse them, changes take them
// and the backup record writes them: first the values kept on both sides
// (CNUVPolicy's m_shared follows them), then the lockout values.
const PolicyValue kValues[] = {
    {kPolicyMinLife, "x-nuv-kpp-minlife", "MinLife", &CNUVKrbPolicy::min_life},
    {kPolicyMaxLife, "x-nuv-kpp-maxlife", "MaxLife", &CNUVKrbPolicy::max_life},
    {kPolicyMinLength, "x-nuv-kpp-minlen", "MinLength", &CNUVKrbPolicy::min_length},
    {kPolicyMinClasses, "x-nuv-kpp-minclasses", "MinClasses", &CNUVKrbPolicy::min_classes},
    {kPolicyHistory, "x-nuv-kpp-history", "HistoryNum", &CNUVKrbPolicy::history_num},
    {kPolicyMaxFailure, nullptr, "MaxFailure", &CNUVKrbPolicy::max_fail},
    {kPolicyFailCountInterval, nullptr, "FailCountInterval", &CNUVKrbPolicy::failcnt_interval},
    {kPolicyLockoutDuration, nullptr, "LockOutDuration", &CNUVKrbPolicy::lockout_duration},
};
constexpr int kAllValues = sizeof kValues / sizeof kValues[0];

[[noreturn]] void ThrowNotValid() { throw ENUVCheckError(_("NUV object isn't valid."), ""); }

// A record of the policy `name` with the eight values of a creation or a
// change.
CNUVKrbPolicy PolicyRecord(const std::string& name, unsigned minLife, unsigned maxLife,
                           unsigned minLength, unsigned minClasses, unsigned history,
                           unsigned maxFail, unsigned failCountInterval,
                           unsigned lockoutDuration)
{
    CNUVKrbPolicy record;
    record.name = name;
    record.min_life = minLife;
    record.max_life = maxLife;
    record.min_length = minLength;
    record.min_classes = minClasses;
    record.history_num = history;
    record.max_fail = maxFail;
    record.failcnt_interval = failCountInterval;
    record.lockout_duration = lockoutDuration;
    return record;
}

// A password must be able to hold a character of every class it needs.
void CheckClasses(const CNUVKrbPolicy& record)
{
    if (record.min_classes > record.min_length)
        throw ENUVError(_("Minimal password length can't be less than minimum number of "
                          "password characher classes."),
                        "");
}

} // namespace

// ---------------------------------------------------------------------------
// Construction and state

CNUVPolicy::CNUVPolicy(std::shared_ptr<CNUVConnection> connection)
    : CNUVObject(kKindPolicy, std::move(connection))
{
}

CNUVPolicy::~CNUVPolicy() = default;

void CNUVPolicy::Clear()
{
    CNUVObject::Clear();
    for (unsigned& value : m_shared)
        value = 0;
    m_krb.reset();
}

void CNUVPolicy::EnsureEntity()
{
    CNUVObject::EnsureEntity();
    if (!m_krb)
        m_krb = std::make_shared<CNUVKrbPolicy>();
}

void CNUVPolicy::InternalNotice(aoOperation op, const std::string& name,
                                const std::string& detail)
{
    NoticeOperation(op, name, detail);
}

bool CNUVPolicy::IsSystemObject() { return m_name == kDefaultPolicy; }

void CNUVPolicy::RequireValid() const
{
    if (!m_valid)
        ThrowNotValid();
}

// ---------------------------------------------------------------------------
// Reading

bool CNUVPolicy::Get(const std::string& name, nuv_info_level level, bool quiet)
{
    return NameAccepted(name, "PolicyName", false, quiet) &&
           ReadByName(NUV_OPNAME, name, level, quiet);
}

void CNUVPolicy::InternalGet(std::string name, nuv_info_level level, bool quiet)
{
    // The name reaches the DN only as an escaped value: a name that the
    // check let through in maintenance mode, or one that a repair was
    // given, names no other entry.
    const std::string dn = TargetDn(name, level, kAttrName);
    std::list<std::string> attrs = {"*"};
    switch (ReadEntryAt(dn, kPolicyFilter, attrs)) {
    case EntryRead::found:
        break;
    case EntryRead::missing:
        if (!quiet)
            LogNotFound(name);
        break;
    case EntryRead::several:
        if (!quiet)
            NUV_LOG(llError, _("Multiple policies with the same name '%s'."), name.c_str());
        break;
    }

    if (IsRpc()) {
        nuv_rpc_request request;
        request.name = "rpc-policy-get";
        request.addArg("pol", name);
        CallRpc(request);
        const std::string found = request.resByName("pol");
        if (!found.empty())
            m_krb = str2policy(found, request.resByName("policy"));
        return;
    }
    m_krb = Kadm5().PolicyGet(name);
}

bool CNUVPolicy::ProcessEntity(bool quiet)
{
    const bool entry = m_entity && m_entity->IsValid();
    if (entry) {
        m_name = m_entity->ValByAttr(kAttrName, false);
        for (int i = 0; i < kSharedValues; ++i) {
            const std::string text = m_entity->ValByAttr(kValues[i].attr, true);
            // An empty or unreadable value keeps the one read before.
            if (!text.empty() && !str2u(text, m_shared[i]))
                LogInvalidAttribute(kValues[i].attr, text);
        }
    }
    if (!quiet) {
        if (entry && !m_krb)
            NUV_LOG(llWarning, _("Kerberos policy '%s' not found. %s"), m_name.c_str(),
                    IntegrityHint().c_str());
        else if (!entry && m_krb)
            NUV_LOG(llWarning, _("Kerberos policy '%s' exists. %s"), m_name.c_str(),
                    IntegrityHint().c_str());
        else if (entry && !SidesAgree())
            NUV_LOG(llWarning, _("Policy '%s' doesn't match in LDAP vs Kerberos.%s"),
                    m_name.c_str(), (" " + IntegrityHint()).c_str());
    }
    return entry && m_krb;
}

bool CNUVPolicy::SidesAgree() const
{
    for (int i = 0; i < kSharedValues; ++i)
        if (m_shared[i] != (*m_krb).*kValues[i].field)
            return false;
    return true;
}

bool CNUVPolicy::CheckConsistency(std::string& error)
{
    CNUVObject::CheckConsistency(error);
    if (SidesAgree())
        return true;
    error = NUV_FMT(_("Policy '%s' doesn't match in LDAP vs Kerberos.%s"), m_name.c_str(), " ");
    return false;
}

// ---------------------------------------------------------------------------
// Getters

unsigned CNUVPolicy::min_life() const
{
    RequireValid();
    return m_shared[0];
}

unsigned CNUVPolicy::max_life() const
{
    RequireValid();
    return m_shared[1];
}

unsigned CNUVPolicy::min_length() const
{
    RequireValid();
    return m_shared[2];
}

unsigned CNUVPolicy::min_classes() const
{
    RequireValid();
    return m_shared[3];
}

unsigned CNUVPolicy::history_num() const
{
    RequireValid();
    return m_shared[4];
}

unsigned CNUVPolicy::max_fail() const
{
    RequireValid();
    return m_krb->max_fail;
}

unsigned CNUVPolicy::failcnt_interval() const
{
    RequireValid();
    return m_krb->failcnt_interval;
}

unsigned CNUVPolicy::lockout_duration() const
{
    RequireValid();
    return m_krb->lockout_duration;
}

CNUVKrbPolicyPtr CNUVPolicy::krbpolicy() const
{
    RequireValid();
    return m_krb;
}

void CNUVPolicy::users(nuv_string_list& out)
{
    RequireValid();
    const std::string base =
        std::string(kKindUser.container) + "," + m_core->SettingsValue("DOMAIN_DN");
    // The name is only ever a value: "a*" lists the users of "a*" alone.
    ListEveryValue(*m_conn->ldap(), base, AndFilter("objectClass=x-nuv-user", kAttrUserPolicy, m_name),
                   "uid", out);
}

// ---------------------------------------------------------------------------
// Creation

void CNUVPolicy::Create(const std::string& name, unsigned minLife, unsigned maxLife,
                        unsigned minLength, unsigned minClasses, unsigned history,
                        unsigned maxFail, unsigned failCountInterval, unsigned lockoutDuration)
{
    // Maintenance mode lets no other name in: it becomes an entry's name.
    std::string refusal;
    if (!m_core->ValidateValue("PolicyName", &name, nullptr, nullptr, &refusal))
        throw ENUVError(refusal, "");
    const CNUVKrbPolicy values = PolicyRecord(name, minLife, maxLife, minLength, minClasses,
                                              history, maxFail, failCountInterval,
                                              lockoutDuration);
    CheckClasses(values);
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoAdd, name, "", false))
        return;
    m_name = name;
    EnsureEntity();
    PrepareEntry(values);
    m_krb->Assign(values);
    InternalCreate(nullptr);
    CommitOperation(opname, aoAdd, true, false);
}

void CNUVPolicy::PrepareEntry(const CNUVKrbPolicy& record)
{
    m_entity->values.emplace("objectClass", "top");
    m_entity->values.emplace("objectClass", "x-nuv-krb5-pass-policy");
    m_entity->values.emplace(kAttrName, m_name);
    for (int i = 0; i < kSharedValues; ++i)
        m_entity->values.emplace(kValues[i].attr, u2str(record.*kValues[i].field));
    m_entity->dn = ChildDn(kAttrName, m_name, m_base);
}

void CNUVPolicy::InternalCreate(void* extra)
{
    if (IsRpc()) {
        nuv_rpc_request request;
        request.name = "rpc-policy-set";
        request.addArg("pol", m_name);
        request.addArg("policy", policy2str(m_krb));
        CallRpc(request);
        return;
    }
    CNUVObject::InternalCreate(extra);
    try {
        Kadm5().PolicyAdd(m_krb, kPolicyAll);
    } catch (...) {
        // A policy without its Kerberos side would only be an integrity
        // doubt: the entry goes again, and the Kerberos error is the one
        // the caller sees.
        try {
            CNUVObject::InternalRemove(true, nullptr);
        } catch (const std::exception& e) {
            NUV_LOG(llError, "%s", e.what());
        }
        throw;
    }
}

// ---------------------------------------------------------------------------
// Change

void CNUVPolicy::Update(unsigned mask, unsigned minLife, unsigned maxLife, unsigned minLength,
                        unsigned minClasses, unsigned history, unsigned maxFail,
                        unsigned failCountInterval, unsigned lockoutDuration)
{
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoModify, m_name, "", false))
        return;
    const CNUVKrbPolicy values = PolicyRecord(m_name, minLife, maxLife, minLength, minClasses,
                                              history, maxFail, failCountInterval,
                                              lockoutDuration);
    CNUVKrbPolicyPtr next = std::make_shared<CNUVKrbPolicy>();
    next->Assign(*m_krb);
    nuv_attr_changes changes;
    for (const PolicyValue& value : kValues) {
        if ((mask & value.bit) == 0)
            continue;
        // The lockout values live in Kerberos only.
        if (value.attr != nullptr)
            changes.emplace(std::string(1, aloReplace) + value.attr, u2str(values.*value.field));
        (*next).*value.field = values.*value.field;
    }
    // Compared after the change: a new minimum of one against the current
    // value of the other.
    CheckClasses(*next);
    InternalUpdate(mask, changes, &next);
    CommitOperation(opname, aoModify, true, false);
}

void CNUVPolicy::InternalUpdate(unsigned mask, nuv_attr_changes& attrs, void* extra)
{
    const CNUVKrbPolicyPtr* next = static_cast<const CNUVKrbPolicyPtr*>(extra);
    if (next == nullptr || !*next || !m_krb)
        throw ENUVCheckError(NUV_FMT(_("Argument is empty for '%s'."), "InternalUpdate"), "");
    if (IsRpc()) {
        nuv_rpc_request request;
        request.name = "rpc-policy-set";
        request.addArg("pol", m_name);
        request.addArg("policy", policy2str(*next));
        request.addArg("setmask", u2str(mask));
        CallRpc(request);
        // The daemon wrote the directory; the cached entry follows.
        if (!attrs.empty())
            UpdateEntry(attrs, true);
    } else {
        INUVKadm5Connection& kadm5 = Kadm5();
        kadm5.PolicyMod(*next, mask);
        if (!attrs.empty()) {
            try {
                CNUVObject::InternalUpdate(mask, attrs, nullptr);
            } catch (...) {
                // Kerberos gets its old values back, so both sides stay as
                // they were; the directory's error is the one the caller
                // sees.
                try {
                    kadm5.PolicyMod(m_krb, mask);
                } catch (const std::exception& e) {
                    NUV_LOG(llError, "%s", e.what());
                }
                throw;
            }
        }
    }
    m_krb->Assign(**next);
}

// ---------------------------------------------------------------------------
// Repair

void CNUVPolicy::Recreate(const std::string& name)
{
    if (IsRpc()) {
        nuv_rpc_request request;
        request.name = "rpc-policy-set";
        request.addArg("pol", name);
        CallRpc(request);
        m_valid = ProcessEntity(true);
        return;
    }
    InternalGet(name, 0, true);
    const bool entry = m_entity && m_entity->IsValid();
    if (!entry && !m_krb)
        throw ENUVError(NUV_FMT(_("Object %s %s not found."), KindWord().c_str(),
                                ObjectReference(name).c_str()),
                        "");
    if (!entry) {
        m_name = name;
        EnsureEntity();
        PrepareEntry(*m_krb);
        CNUVObject::InternalCreate(nullptr);
    } else {
        ProcessEntity(true);
        CNUVKrbPolicyPtr made = std::make_shared<CNUVKrbPolicy>();
        made->name = m_name;
        for (int i = 0; i < kSharedValues; ++i)
            (*made).*kValues[i].field = m_shared[i];
        made->max_fail = kRepairMaxFailures;
        made->failcnt_interval = 0;
        made->lockout_duration = 0;
        // The object holds what Kerberos holds: the new record once it is
        // there, else what the read found.
        Kadm5().PolicyAdd(made, kPolicyShared | kPolicyMaxFailure);
        m_krb = made;
    }
    m_valid = ProcessEntity(true);
}

// ---------------------------------------------------------------------------
// Removal

bool CNUVPolicy::CheckRemoval(bool quiet)
{
    if (m_name == kDefaultPolicy) {
        if (quiet)
            return false;
        throw ENUVError(_("Policy 'default' can not be removed."), "");
    }
    nuv_string_list names;
    users(names);
    if (names.empty())
        return true;
    if (quiet)
        return false;
    throw ENUVError(NUV_FMT(_("Unable to remove policy '%s', because it is used by the "
                              "users:\n%s\nModify these users not to use this policy."),
                            m_name.c_str(), listToStr(names).c_str()),
                    "");
}

void CNUVPolicy::Remove(bool byName)
{
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoRemove, m_name, "", byName))
        return;
    RemoveOnPath(byName);
    m_krb.reset();
    CommitOperation(opname, aoRemove, false, false);
}

void CNUVPolicy::InternalRemove(bool byName, void* extra)
{
    if (m_krb)
        Kadm5().PolicyDel(m_name);
    m_krb.reset();
    m_valid = false;
    CNUVObject::InternalRemove(byName, extra);
}

// ---------------------------------------------------------------------------
// The backup record

void CNUVPolicy::InternalSave(std::ostream& os, bool verbose)
{
    if (verbose)
        NUV_LOG(llNotice, _("Storing policy '%s'..."), m_name.c_str());
    RequireValid();
    for (int i = 0; i < kAllValues; ++i)
        SaveField(os, kValues[i].key,
                  u2str(i < kSharedValues ? m_shared[i] : (*m_krb).*kValues[i].field));
}

int CNUVPolicy::InternalLoad(std::istream& is, unsigned long& line, std::string& buf, bool flag)
{
    if (CNUVObject::InternalLoad(is, line, buf, flag) != kRecordLoaded)
        return kRecordUnusable;
    const std::string name = m_name;
    CNUVKrbPolicy read;
    for (const PolicyValue& value : kValues) {
        std::string text;
        if (LoadField(is, line, buf, value.key, text, false) != kFieldFound)
            return kRecordUnusable;
        if (!str2u(text, read.*value.field))
            throw ENUVError(NUV_FMT(_("Attribute '%s' of %s '%s' has invalid value '%s'."),
                                    value.key, KindWord().c_str(), name.c_str(), text.c_str()),
                            "");
    }
    if (Get(name, 0, true))
        Update(kPolicyAll, read.min_life, read.max_life, read.min_length, read.min_classes,
               read.history_num, read.max_fail, read.failcnt_interval, read.lockout_duration);
    else
        Create(name, read.min_life, read.max_life, read.min_length, read.min_classes,
               read.history_num, read.max_fail, read.failcnt_interval, read.lockout_duration);
    NUV_LOG(llNotice, _("Object %s '%s' is loaded."), KindWord().c_str(), name.c_str());
    return kRecordLoaded;
}

// ---------------------------------------------------------------------------
// The user's lockout

bool CNUVUser::IsFailLocked()
{
    EnsureInfoLevel(kUserLevelAccount);
    // Without its principal record (read anonymously, at level 4 or without
    // Kerberos administration) a user has no failure count to compare.
    const CNUVKrbPrincipalPtr record = princ();
    if (!record)
        ThrowNotValid();
    CNUVPolicy named(m_conn);
    named.Get(policy(), 0, false);
    const unsigned maxFailures = named.max_fail();
    if (maxFailures == 0)
        return false;
    return record->fail_auth_count >= maxFailures;
}

} // namespace NUV
