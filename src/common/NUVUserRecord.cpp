// The user's lines of the portable backup record: what a restore needs to
// make the user again through its public operations, so that it writes the
// directory and Kerberos exactly as a creation or a change would.
#include <functional>
#include <istream>
#include <map>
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

void CNUVUser::CheckRecordValue(int field, const std::string& value,
                                std::map<std::string, bool>* found)
{
    const char* key = kFieldKeys[field];
    const ENUVError refused = InvalidAttributeError(key, value);
    // Whether `lookup` finds the value, asked once per value with `found`.
    const auto finds = [&](const std::function<bool()>& lookup) {
        if (found == nullptr)
            return lookup();
        const std::string memo = std::string(key) + "=" + value;
        const auto known = found->find(memo);
        return known != found->end() ? known->second : ((*found)[memo] = lookup());
    };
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
        if (!value.empty() && !finds([&] { return CNUVHost(m_conn).Get(value, 0, false); }))
            throw refused;
        break;
    case kFieldHome:
    case kFieldShell:
        if (!ValidateWith("Path", &value, nullptr, true))
            throw refused;
        break;
    case kFieldGecos:
        // An account without GECOS was saved with the empty text.
        if (!value.empty() && !ValidateWith("Gecos", &value, nullptr, true))
            throw refused;
        break;
    case kFieldPolicy:
        // No name names a policy, in maintenance mode too, where the name's
        // check lets everything through.
        if (value.empty() || !finds([&] { return CNUVPolicy(m_conn).Get(value, 0, false); }))
            throw refused;
        break;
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
}

bool CNUVUser::RecordRestorable(std::map<std::string, bool>& found)
{
    const std::vector<std::string> values = RecordValues();
    try {
        for (int field = 0; field < kFieldCount; ++field)
            CheckRecordValue(field, values[field], &found);
    } catch (const ENUVError& e) {
        NUV_LOG(llError, "%s", e.what());
        return false;
    }
    return true;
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
        CheckRecordValue(field, value, nullptr);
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
    if (exists) {
        Update(kRecordUpdateMask, v[kFieldHomeType], v[kFieldHome], v[kFieldHomeServer],
               v[kFieldShell], v[kFieldGecos], v[kFieldDesc], v[kFieldFullName], v[kFieldPolicy],
               v[kFieldLocalGroups], gid, uid, false);
    } else {
        std::string password;
        const CSecretGuard wiped(password);
        if (!m_core->GetSecret("default/user", password,
                               _("Enter default password for a user"))) {
            m_name = name;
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
