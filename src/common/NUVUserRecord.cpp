// The user's lines of the portable backup record: what a restore needs to
// make the user again through its public operations, so that it writes the
// directory and Kerberos exactly as a creation or a change would.
#include <algorithm>
#include <istream>
#include <ostream>
#include <utility>
#include <vector>

#include "INUVCore.h"
#include "NUVConsole.h"
#include "NUVConvert.h"
#include "NUVHost.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVPolicy.h"
#include "NUVUser.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

// The highest Linux capability set a record may carry.
constexpr nuv_linux_caps kLinuxCapsMax = 0x1FFFFFFF;

// What an existing user takes from a record: every field that the record
// holds, neither the password-change flag nor the unlock.
constexpr unsigned kRecordUpdateMask = kUserSetGid | kUserSetDesc | kUserSetUid | kUserSetHome |
                                       kUserSetShell | kUserSetFullName | kUserSetGecos |
                                       kUserSetPolicy | kUserSetHomeType | kUserSetHomeServer |
                                       kUserSetLocalGroups;
static_assert(kRecordUpdateMask == 0xcbf6, "the record restores every field of a user");

// The mandatory fields, in the order of the record.
enum RecordField {
    kFieldUid,
    kFieldGid,
    kFieldLocalGroups,
    kFieldHomeType,
    kFieldHomeServer,
    kFieldHome,
    kFieldShell,
    kFieldGecos,
    kFieldFullName,
    kFieldDesc,
    kFieldPolicy,
    kFieldCaps,
    kFieldLinuxCaps,
    kFieldMicLevel,
    kFieldCount
};

const char* const kFieldKeys[kFieldCount] = {
    "UID",    "GID",      "LocalGroups", "HomeType", "HomeServer", "Home",      "Shell",
    "Gecos",  "FullName", "Desc",        "Policy",   "Caps",       "LinuxCaps", "MICLevel"};

} // namespace

unsigned RecordId(INUVCore& core, nuv_record_id kind, const std::string& text,
                  const ENUVError& unreadable)
{
    const bool user = kind == nuv_record_id::uid;
    unsigned minimum = 1000;
    unsigned setting = 0;
    if (str2u(core.SettingsValue(user ? "MINIMUM_UID" : "MINIMUM_GID"), setting))
        minimum = setting;
    unsigned id = 0;
    if (!str2u(text, id))
        throw unreadable;
    if (id < minimum)
        throw ENUVError(NUV_FMT(user ? _("UID (%d) is less than MINIMUM_UID (%d).")
                                     : _("GID (%d) is less than MINIMUM_GID (%d)."),
                                static_cast<int>(id), static_cast<int>(minimum)),
                        "");
    return id;
}

std::vector<std::string> CNUVUser::RecordValues()
{
    EnsureInfoLevel(kUserLevelAccess);
    nuv_string_list local;
    lgroups(local);
    return {u2str(uid()),   u2str(gid()), listToStr(local), hometype(),
            homeserver(),   home(),       shell(),          gecos(),
            fullname(),     desc(),       policy(),         u2hex(caps()),
            string2upper(u2hex(linuxCaps())), u2str(miclevel())};
}

std::string CNUVUser::RestoredValue(int field, const std::string& value)
{
    const char* key = kFieldKeys[field];
    const ENUVError refused = InvalidAttributeError(key, value);
    // The file's text in the Warnings, which may name what was not
    // restored: escaped and cut, so that it can neither rewrite the lines
    // shown before nor fill the log.
    const std::string named = LoggedText(m_name);
    const std::string given = LoggedText(value);
    const char* user = named.c_str();
    switch (field) {
    case kFieldUid:
        RecordId(*m_core, nuv_record_id::uid, value, refused);
        break;
    case kFieldGid:
        RecordId(*m_core, nuv_record_id::gid, value, refused);
        break;
    case kFieldHomeType:
        if (!value.empty() && !IsMemberOfList(m_core->SupportedFS(), value))
            throw refused;
        break;
    case kFieldHomeServer:
        // A creation takes any name of a DNS name's form: the host may be
        // made later, or was removed after the user was made.
        if (value.empty())
            break;
        if (!ValidateWith("DNSName", &value, nullptr, true))
            throw refused;
        if (!CNUVHost(m_conn).Get(value, 0, true))
            NUV_LOG_SUMMED(llWarning, _("User '%s' keeps the home server '%s', which is no host of the "
                                 "domain."),
                    user, given.c_str());
        break;
    case kFieldHome:
        if (!ValidateWith("Path", &value, nullptr, true))
            throw refused;
        break;
    case kFieldShell: {
        if (!value.empty()) {
            if (!ValidateWith("Path", &value, nullptr, true))
                throw refused;
            break;
        }
        // Other tools make accounts without a login shell, which a login
        // then reads as the system's default.
        const std::string shell = m_core->SettingsValue("DEFAULT_LOGIN_SHELL");
        if (!ValidateWith("Path", &shell, nullptr, true))
            throw refused;
        NUV_LOG_SUMMED(llWarning, _("User '%s' has no login shell: it is restored with '%s'."),
                       user, shell.c_str());
        return shell;
    }
    case kFieldGecos: {
        // An account without GECOS was saved with the empty text.
        if (value.empty() || ValidateWith("Gecos", &value, nullptr, true))
            break;
        // Other tools write the full name alone: the fields after it are
        // empty, which the creation's form spells with their commas.
        const size_t fields = std::count(value.begin(), value.end(), ',') + 1;
        const std::string completed = value + std::string(fields < 4 ? 4 - fields : 0, ',');
        if (completed == value || !ValidateWith("Gecos", &completed, nullptr, true))
            throw refused;
        NUV_LOG_SUMMED(llWarning, _("The GECOS '%s' of user '%s' is restored as '%s'."),
                       given.c_str(), user, LoggedText(completed).c_str());
        return completed;
    }
    case kFieldPolicy: {
        // Checked in maintenance mode too, where the name's check lets
        // every name through: a principal needs a policy that exists.
        CNUVPolicy policy(m_conn);
        if (!value.empty() && policy.Get(value, 0, true))
            break;
        // The policy that Kerberos gives a principal created without one;
        // where the domain has none, such a principal has no policy, and
        // neither has the user (as Kerberos realms and other tools make
        // them): the reader says so, knowing whether the user is there.
        if (!policy.Get(kDefaultPolicy, 0, true)) {
            if (!value.empty())
                throw ENUVError(NUV_FMT(_("The password policy '%s' of user '%s' is no policy of "
                                          "the domain, nor is '%s'."),
                                        given.c_str(), user, kDefaultPolicy),
                                "");
            return value;
        }
        if (value.empty())
            NUV_LOG_SUMMED(
                llWarning,
                _("User '%s' has no password policy: it is restored with the policy '%s'."), user,
                kDefaultPolicy);
        else
            NUV_LOG_SUMMED(llWarning,
                           _("The password policy '%s' of user '%s' is gone: it is restored with "
                             "the policy '%s'."),
                           given.c_str(), user, kDefaultPolicy);
        return kDefaultPolicy;
    }
    case kFieldMicLevel: {
        unsigned level = 0;
        if (!str2u(value, level))
            throw refused;
        break;
    }
    default:
        // Caps and LinuxCaps: an unreadable value is logged and read as 0.
        break;
    }
    return value;
}

void CNUVUser::InternalSave(std::ostream& os, bool verbose)
{
    if (verbose)
        NUV_LOG(llNotice, _("Storing user '%s'..."), m_name.c_str());
    const std::vector<std::string> values = RecordValues();
    for (int field = 0; field < kFieldCount; ++field)
        SaveField(os, kFieldKeys[field], values[field]);
    nuv_string_list hosts;
    AllowedHosts(hosts);
    for (const std::string& host : hosts)
        SaveField(os, "AllowedHost", host);
    nuv_string_list groups;
    AllowedHostGroups(groups);
    for (const std::string& group : groups)
        SaveField(os, "AllowedHostGroup", group);
}

int CNUVUser::InternalLoad(std::istream& is, unsigned long& line, std::string& buf, bool flag)
{
    if (CNUVObject::InternalLoad(is, line, buf, flag) != kRecordLoaded)
        return kRecordUnusable;
    const std::string name = m_name;

    // Every value is read and checked before anything is written.
    std::string v[kFieldCount];
    uid_t uid = 0;
    gid_t gid = 0;
    nuv_user_caps caps = 0;
    nuv_linux_caps linuxSet = 0;
    unsigned micLevel = 0;
    for (int field = 0; field < kFieldCount; ++field) {
        const char* key = kFieldKeys[field];
        std::string& value = v[field];
        if (LoadField(is, line, buf, key, value, false) != kFieldFound)
            return kRecordUnusable;
        value = RestoredValue(field, value);
        switch (field) {
        case kFieldUid:
            str2u(value, uid);
            break;
        case kFieldGid:
            str2u(value, gid);
            break;
        case kFieldCaps:
            if (!hex2u(value, caps)) {
                LogInvalidAttribute(key, value);
                caps = 0;
            }
            break;
        case kFieldLinuxCaps:
            // A set beyond the known capabilities would be stored as it is
            // and read back as garbage: it is refused like an unreadable one.
            if (!hex2u(value, linuxSet) || linuxSet > kLinuxCapsMax) {
                LogInvalidAttribute(key, value);
                linuxSet = 0;
            }
            break;
        case kFieldMicLevel:
            str2u(value, micLevel);
            break;
        default:
            break;
        }
    }

    const bool exists = Get(name, kUserLevelAccount, true);
    // A name that two entries hold names neither: the record changes none.
    if (m_ambiguous)
        throw ENUVError(NUV_FMT(_("Multiple users with the same name or uid '%s'."), name.c_str()),
                        "");
    // No policy is left only where the domain has none to give (above): the
    // creation then takes the empty name, for this record alone.
    struct Restoring {
        bool& withoutPolicy;
        ~Restoring() { withoutPolicy = false; }
    } restoring{m_restoringWithoutPolicy};
    m_restoringWithoutPolicy = v[kFieldPolicy].empty();
    // Kerberos takes no principal's policy away: a user that has one keeps
    // it on both sides.
    const std::string kept = exists && m_restoringWithoutPolicy ? policy() : "";
    if (!kept.empty())
        NUV_LOG_SUMMED(llWarning,
                       _("User '%s' keeps its password policy '%s': the record holds none."),
                       LoggedText(name).c_str(), LoggedText(kept).c_str());
    else if (m_restoringWithoutPolicy)
        NUV_LOG_SUMMED(llWarning,
                       _("User '%s' has no password policy: it is restored without one."),
                       LoggedText(name).c_str());
    if (exists) {
        unsigned mask = kRecordUpdateMask;
        if (m_restoringWithoutPolicy)
            mask &= ~kUserSetPolicy;
        Update(mask, v[kFieldHomeType], v[kFieldHome], v[kFieldHomeServer], v[kFieldShell],
               v[kFieldGecos], v[kFieldDesc], v[kFieldFullName], v[kFieldPolicy],
               v[kFieldLocalGroups], gid, uid, false);
    } else {
        std::string password;
        const CSecretGuard wiped(password);
        if (!m_core->GetSecret("default/user", password,
                               _("Enter default password for a user"))) {
            m_name = name;
            NUV_LOG(llError, _("User '%s' is not created: no default password is given."),
                    LoggedText(name).c_str());
            return SkipRecordRest(is, line, buf);
        }
        m_name = name;
        Create(name, password, v[kFieldHomeType], v[kFieldHome], v[kFieldHomeServer],
               v[kFieldShell], v[kFieldGecos], v[kFieldDesc], v[kFieldFullName],
               v[kFieldPolicy], v[kFieldLocalGroups], gid, uid, false);
    }
    SetCaps(caps);
    SetLinuxCaps(linuxSet);
    SetMICLevel(micLevel);

    nuv_string_list hosts;
    if (buf != ">>}" && LoadFields(is, line, buf, "AllowedHost", hosts) == kFieldBroken)
        return kRecordUnusable;
    nuv_string_list allowed;
    CNUVHost host(m_conn);
    for (const std::string& listed : hosts) {
        // The host keeps its short name; the domain becomes this one.
        const std::string local = RemoveDomain(listed, "") + m_core->domain();
        if (!host.Get(local, 0, false))
            return SkipRecordRest(is, line, buf);
        allowed.push_back(local);
    }
    nuv_string_list groups;
    if (buf != ">>}" && LoadFields(is, line, buf, "AllowedHostGroup", groups) == kFieldBroken)
        return kRecordUnusable;
    CNUVHostGroup hostGroup(m_conn);
    for (const std::string& group : groups)
        if (!hostGroup.Get(group, 0, false))
            return SkipRecordRest(is, line, buf);
    SetAllowedHosts(allowed, groups);
    NUV_LOG(llNotice, _("Object %s '%s' is loaded."), KindWord().c_str(), name.c_str());
    return kRecordLoaded;
}

} // namespace NUV
