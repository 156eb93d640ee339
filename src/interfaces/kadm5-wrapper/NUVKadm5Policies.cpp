// Password policies of a Kerberos administration session: listing, reading,
// creating, changing and deleting them, within what the session's kadm5 API
// version carries.
#include "NUVKadm5Connection.h"

#include "NUVIntl.h"
#include "NUVLogProvider.h"

namespace NUV {

namespace {

// Rejects an empty name before the mutex is taken or a session is opened, so the server is never
// asked about a nameless policy.
void CheckPolicyName(const std::string& name)
{
    if (name.empty())
        throw ENUVCheckError(_("Policy name is empty."), "");
}

void CheckPolicy(const CNUVKrbPolicyPtr& policy)
{
    // A null pointer is reported the same way as an empty name, so callers reach the later
    // `policy->` uses only with a record that has a name.
    CheckPolicyName(policy ? policy->name : std::string());
}

// Copies one record field into the entry when its field-mask bit is set.
template <typename Field>
void Select(unsigned fields, unsigned bit, uint32_t value, Field& target, long kadm5Bit,
            long& mask)
{
    // An unselected bit leaves both the target and the mask alone, so that field of the entry
    // keeps its zero value from `kadm5_policy_ent_rec entry{}`.
    if ((fields & bit) == 0)
        return;
    // The record's 32-bit value is converted to whatever type the entry's field has.
    target = static_cast<Field>(value);
    mask |= kadm5Bit;
}

// The record's fields that `fields` selects, written into `entry`; returns
// the kadm5 mask bits of what was written. The lockout fields exist from API
// version 3 on: an older session leaves them out with a warning.
long SelectPolicyFields(const CNUVKrbPolicy& policy, unsigned fields, bool lockoutKnown,
                        kadm5_policy_ent_rec& entry)
{
    long mask = 0;
    // The first two bits are crossed against the record's order: callers
    // rely on 0x1 for the maximum life.
    Select(fields, 0x2, policy.min_life, entry.pw_min_life, KADM5_PW_MIN_LIFE, mask);
    Select(fields, 0x1, policy.max_life, entry.pw_max_life, KADM5_PW_MAX_LIFE, mask);
    Select(fields, 0x4, policy.min_length, entry.pw_min_length, KADM5_PW_MIN_LENGTH, mask);
    Select(fields, 0x8, policy.min_classes, entry.pw_min_classes, KADM5_PW_MIN_CLASSES, mask);
    Select(fields, 0x10, policy.history_num, entry.pw_history_num, KADM5_PW_HISTORY_NUM, mask);
    // Example: with fields 0x21 and lockoutKnown false, only the maximum life is written and the
    // mask is KADM5_PW_MAX_LIFE. The warning is logged because 0x21 & 0xe0 is nonzero, and the
    // maximum failure count is dropped.
    if (!lockoutKnown) {
        if (fields & 0xe0)
            NUV_LOG(llWarning, _("Kerberos API version does not support some parameters."));
        return mask;
    }
    Select(fields, 0x20, policy.max_fail, entry.pw_max_fail, KADM5_PW_MAX_FAILURE, mask);
    Select(fields, 0x40, policy.failcnt_interval, entry.pw_failcnt_interval,
           KADM5_PW_FAILURE_COUNT_INTERVAL, mask);
    Select(fields, 0x80, policy.lockout_duration, entry.pw_lockout_duration,
           KADM5_PW_LOCKOUT_DURATION, mask);
    return mask;
}

} // namespace

void CNUVKadm5Connection::Policies(const std::string& expression, nuv_string_list& out)
{
    // The session and its server handle are used only under the connection's mutex, from
    // AdminSession through the free at the end.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CNUVKrb5Internal& session = AdminSession();
    char** names = nullptr;
    int count = 0;
    NUV_KRB5_CHECK(session,
                   kadm5_get_policies(session.serverHandle, const_cast<char*>(expression.c_str()),
                                      &names, &count),
                   _("Failed to get policies"));
    // Names are appended after whatever `out` already holds; the list is not cleared first.
    for (int i = 0; i < count; ++i)
        out.push_back(names[i]);
    // The name list goes back to the library with the same count it returned.
    kadm5_free_name_list(session.serverHandle, names, count);
}

CNUVKrbPolicyPtr CNUVKadm5Connection::PolicyGet(const std::string& name)
{
    CheckPolicyName(name);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CNUVKrb5Internal& session = AdminSession();
    kadm5_policy_ent_rec entry{};
    session.lastError =
        kadm5_get_policy(session.serverHandle, const_cast<char*>(name.c_str()), &entry);
    // An unknown policy is not an error here: the caller gets null and can create it. Any other
    // nonzero code goes to the check below.
    if (session.lastError == KADM5_UNK_POLICY)
        return nullptr;
    NUV_KRB5_CHECK(session, session.lastError,
                   NUV_FMT(_("Failed to get policy '%s'."), name.c_str()));

    auto policy = std::make_shared<CNUVKrbPolicy>();
    // The version is recorded so that a reader can tell whether the lockout fields below were
    // filled.
    policy->version = GetItfVersion();
    policy->name = entry.policy != nullptr ? entry.policy : "";
    policy->min_life = static_cast<uint32_t>(entry.pw_min_life);
    policy->max_life = static_cast<uint32_t>(entry.pw_max_life);
    policy->min_length = static_cast<uint32_t>(entry.pw_min_length);
    policy->min_classes = static_cast<uint32_t>(entry.pw_min_classes);
    policy->history_num = static_cast<uint32_t>(entry.pw_history_num);
    policy->refcnt = static_cast<uint32_t>(entry.policy_refcnt);
    // This is the same test that PolicyAdd and PolicyMod pass as lockoutKnown. At version 1 or
    // below, the three lockout fields keep whatever the new record sets.
    if (policy->version > 1) {
        policy->max_fail = static_cast<uint32_t>(entry.pw_max_fail);
        policy->failcnt_interval = static_cast<uint32_t>(entry.pw_failcnt_interval);
        policy->lockout_duration = static_cast<uint32_t>(entry.pw_lockout_duration);
    }
    // Freed only after every field has been copied. The name was copied into a std::string, so no
    // pointer into `entry` survives.
    kadm5_free_policy_ent(session.serverHandle, &entry);
    return policy;
}

void CNUVKadm5Connection::PolicyAdd(CNUVKrbPolicyPtr policy, unsigned mask)
{
    CheckPolicy(policy);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CNUVKrb5Internal& session = AdminSession();
    NUV_LOG(llNotice, _("Creating policy '%s'..."), policy->name.c_str());
    kadm5_policy_ent_rec entry{};
    // The entry borrows the record's name buffer, so `policy` must stay unchanged until the create
    // call returns.
    entry.policy = const_cast<char*>(policy->name.c_str());
    // KADM5_POLICY is always in the mask because the entry carries the name. A zero `mask` still
    // creates the policy, with none of the record's values sent.
    const long selected =
        KADM5_POLICY | SelectPolicyFields(*policy, mask, GetItfVersion() > 1, entry);
    NUV_KRB5_CHECK(session, kadm5_create_policy(session.serverHandle, &entry, selected),
                   NUV_FMT(_("Failed to create policy '%s'."), policy->name.c_str()));
}

void CNUVKadm5Connection::PolicyMod(CNUVKrbPolicyPtr policy, unsigned mask)
{
    CheckPolicy(policy);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CNUVKrb5Internal& session = AdminSession();
    NUV_LOG(llNotice, _("Modifying policy '%s'..."), policy->name.c_str());
    kadm5_policy_ent_rec entry{};
    entry.policy = const_cast<char*>(policy->name.c_str());
    // Unlike creation, the name stays out of the mask because it only identifies the policy to
    // change.
    const long selected = SelectPolicyFields(*policy, mask, GetItfVersion() > 1, entry);
    // Nothing is sent when nothing is selected. The same holds when only lockout bits were asked
    // for on an older session (for example mask 0x40); that case has already logged its warning.
    if (selected == 0)
        return;
    NUV_KRB5_CHECK(session, kadm5_modify_policy(session.serverHandle, &entry, selected),
                   NUV_FMT(_("Failed to modify policy '%s'"), policy->name.c_str()));
}

void CNUVKadm5Connection::PolicyDel(const std::string& name)
{
    CheckPolicyName(name);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CNUVKrb5Internal& session = AdminSession();
    NUV_LOG(llNotice, _("Removing policy '%s'..."), name.c_str());
    NUV_KRB5_CHECK(session,
                   kadm5_delete_policy(session.serverHandle, const_cast<char*>(name.c_str())),
                   NUV_FMT(_("Failed to delete policy '%s'."), name.c_str()));
}

} // namespace NUV
