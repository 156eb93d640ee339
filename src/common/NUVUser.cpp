// Domain users: reading the entry and the principal by level, the getters of
// every attribute, the consistency of both sides, and the property checks.
#include "NUVUser.h"

#include <cstdio>
#include <list>

#include "INUVCore.h"
#include "INUVKadm5Connection.h"
#include "INUVLdapWrapper.h"
#include "INUVRpcWrapper.h"
#include "NUVConvert.h"
#include "NUVCoreUtils.h"
#include "NUVDomain.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVRpcRequest.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

const char* const kUserClass = "objectClass=x-nuv-user";
const char* const kAttrName = "uid";
const char* const kAttrUid = "uidNumber";
const char* const kAttrGid = "gidNumber";
const char* const kAttrFullName = "cn";
const char* const kAttrDesc = "description";
const char* const kAttrGecos = "gecos";
const char* const kAttrHome = "homeDirectory";
const char* const kAttrShell = "loginShell";
const char* const kAttrPolicy = "x-nuv-kppolicy";
const char* const kAttrCaps = "x-nuv-user-cap";
const char* const kAttrLinuxCaps = "x-nuv-user-caps";
const char* const kAttrMicLevel = "x-nuv-user-mic-level";
const char* const kAttrHomeType = "x-nuv-user-home-type";
const char* const kAttrHomeServer = "x-nuv-user-home-server";
const char* const kAttrLocalGroups = "x-nuv-user-local-groups";
const char* const kAttrAllowedHosts = "x-nuv-allowed-hosts";
const char* const kAttrAllowedHostGroups = "x-nuv-allowed-host-groups";

// The first compatibility version whose entries hold the home type, the
// home server, the local groups and the MIC level.
const char* const kCompatibility15 = "1.5";

// Ids above this are reserved (nobody, nogroup).
constexpr unsigned kMaximumId = 0xfffd;

[[noreturn]] void ThrowNotValid() { throw ENUVCheckError(_("NUV object isn't valid."), ""); }

[[noreturn]] void ThrowNotAvailable(const char* file, const char* function, unsigned long line)
{
    throw ENUVInternalError(_("not available yet"), "", file, function, line);
}

// The attributes that a read at `level` asks for.
std::list<std::string> AttributesOf(nuv_info_level level, bool compatible15)
{
    std::list<std::string> attrs;
    if (level == kUserLevelName)
        return {kAttrName};
    if (level < kUserLevelAccount || level > kUserLevelAccess)
        return {"*"};
    if (level == kUserLevelAccess) {
        attrs.push_back(kAttrAllowedHosts);
        attrs.push_back(kAttrAllowedHostGroups);
    }
    if (level >= kUserLevelLinuxCaps)
        attrs.push_back(kAttrLinuxCaps);
    attrs.insert(attrs.end(), {kAttrUid, kAttrGid, kAttrDesc, kAttrGecos, kAttrHome, kAttrShell,
                               kAttrFullName, kAttrCaps, kAttrPolicy});
    if (compatible15)
        attrs.insert(attrs.end(),
                     {kAttrHomeType, kAttrHomeServer, kAttrLocalGroups, kAttrMicLevel});
    attrs.push_back(kAttrName);
    return attrs;
}

// The smallest id that the setting `key` allows; a setting that is no
// number allows every id.
unsigned MinimumId(INUVCore& core, const char* key)
{
    unsigned minimum = 0;
    if (!str2u(core.SettingsValue(key), minimum))
        minimum = 0;
    return minimum;
}

bool IdAccepted(unsigned id, unsigned minimum) { return id != 0 && id <= kMaximumId && id >= minimum; }

} // namespace

// ---------------------------------------------------------------------------
// The Linux capabilities text

bool _ldap2linuxCaps(const std::string& text, unsigned& first, unsigned& set)
{
    unsigned readFirst = 0;
    unsigned readSet = 0;
    if (std::sscanf(string2upper(text).c_str(), "0X%10X:0X%10X", &readFirst, &readSet) < 2)
        return false;
    first = readFirst;
    set = readSet;
    return true;
}

std::string _linuxCaps2ldap(const std::string& old, unsigned set)
{
    unsigned first = 0;
    unsigned oldSet = 0;
    if (!old.empty() && !_ldap2linuxCaps(old, first, oldSet))
        first = 0;
    return u2hex(first) + ":" + u2hex(set);
}

// ---------------------------------------------------------------------------
// Construction and state

CNUVUser::CNUVUser(std::shared_ptr<CNUVConnection> connection)
    : CNUVObject(kKindUser, std::move(connection))
{
}

CNUVUser::~CNUVUser() = default;

void CNUVUser::Clear()
{
    CNUVObject::Clear();
    m_uid = 0;
    m_gid = 0;
    m_caps = 0;
    m_principal.reset();
}

void CNUVUser::EnsureEntity()
{
    CNUVObject::EnsureEntity();
    if (!m_principal)
        m_principal = std::make_shared<CNUVKrbPrincipal>();
}

void CNUVUser::InternalNotice(aoOperation op, const std::string& name, const std::string& detail)
{
    NoticeOperation(op, name, detail);
}

bool CNUVUser::Compatible15() const { return m_core->compatibilityVersion() >= kCompatibility15; }

// ---------------------------------------------------------------------------
// Reading

bool CNUVUser::Get(const std::string& key, nuv_info_level level, bool quiet)
{
    return NameAccepted(key, nullptr, true, quiet) && ReadByName(NUV_OPNAME, key, level, quiet);
}

bool CNUVUser::ReadsPrincipal(nuv_info_level level) const
{
    return level > kUserLevelName && level != kUserLevelEverything &&
           m_conn->AuthType() != NUVAuthNone && m_conn->IsKadm();
}

void CNUVUser::InternalGet(std::string name, nuv_info_level level, bool quiet)
{
    if (name.empty() && !m_valid)
        ThrowNotValid();
    if (level == -1)
        level = m_level;
    m_level = level;

    std::string base;
    std::string byName;
    std::string byNumber;
    alSCOPE scope = alsOneLevel;
    if (name.empty()) {
        // The loaded entry again, by its DN.
        base = m_entity ? m_entity->dn : std::string();
        byName = "(" + std::string(kUserClass) + ")";
        scope = alsBase;
    } else {
        base = m_base;
        byName = AndFilter(kUserClass, kAttrName, name);
        byNumber = AndFilter(kUserClass, kAttrUid, name);
        m_name = name;
    }

    // The base version: a read must not invent a principal record.
    CNUVObject::EnsureEntity();
    std::list<std::string> attrs = AttributesOf(level, Compatible15());
    const std::shared_ptr<INUVLdapConnection>& ldap = m_conn->ldap();
    std::shared_ptr<INUVLdapQuery> found = ldap->Search(base, byName, attrs, scope);
    // A re-read has no second filter: an empty one is a protocol error to
    // the server, which would turn a user that went into a failed search.
    if ((!found || found->Count() < 1) && !byNumber.empty())
        found = ldap->Search(base, byNumber, attrs, scope);

    if (found && found->Count() >= 2) {
        m_entity->Clear();
        if (!quiet)
            NUV_LOG(llError, _("Multiple users with the same name or uid '%s'."), m_name.c_str());
    } else {
        if (found)
            found->First();
        if (!found || !found->Fetch(m_entity)) {
            m_entity->Clear();
            if (!quiet)
                LogNotFound(m_name);
        }
    }

    if (ReadsPrincipal(level))
        ReadPrincipal(quiet);
}

void CNUVUser::ReadPrincipal(bool quiet)
{
    m_principal.reset();
    // A user read by number has its principal under its name.
    if (m_entity->IsValid())
        m_name = m_entity->ValByAttr(kAttrName, false);
    const bool rpc = IsRpc();
    try {
        m_principal = PrincipalOnPath(m_name);
    } catch (const std::exception& e) {
        // The daemon's refusals pass on: they are no answer about the user.
        if (rpc || !quiet)
            throw;
        // A quiet reader only learns that the user is not there.
        NUV_LOG(llDebug, "%s", e.what());
    }
}

bool CNUVUser::ProcessEntity(bool quiet)
{
    const bool valid = m_entity && m_entity->IsValid();
    if (valid) {
        m_name = m_entity->ValByAttr(kAttrName, false);
        if (m_level > kUserLevelName) {
            // A number that cannot be read keeps the one read before.
            m_strUid = m_entity->ValByAttr(kAttrUid, false);
            if (!str2u(m_strUid, m_uid))
                LogInvalidAttribute(kAttrUid, m_strUid);
            m_strGid = m_entity->ValByAttr(kAttrGid, false);
            if (!str2u(m_strGid, m_gid))
                LogInvalidAttribute(kAttrGid, m_strGid);
            // The word is the entry's as it is now: a word removed since the
            // last read must not leave its rights behind.
            m_caps = NumberOf(kAttrCaps);
        }
    }
    if (!ReadsPrincipal(m_level))
        return valid;
    return BothSidesFound(valid, m_principal != nullptr, quiet);
}

unsigned CNUVUser::NumberOf(const char* attr) const
{
    const std::string text = m_entity->ValByAttr(attr, true);
    unsigned number = 0;
    if (text.empty())
        return 0;
    if (!str2u(text, number)) {
        LogInvalidAttribute(attr, text);
        return 0;
    }
    return number;
}

// ---------------------------------------------------------------------------
// Getters

const std::string& CNUVUser::strUID()
{
    EnsureInfoLevel(kUserLevelAccount);
    return m_strUid;
}

uid_t CNUVUser::uid()
{
    EnsureInfoLevel(kUserLevelAccount);
    return m_uid;
}

const std::string& CNUVUser::strGID()
{
    EnsureInfoLevel(kUserLevelAccount);
    return m_strGid;
}

gid_t CNUVUser::gid()
{
    EnsureInfoLevel(kUserLevelAccount);
    return m_gid;
}

nuv_user_caps CNUVUser::caps()
{
    EnsureInfoLevel(kUserLevelAccount);
    return m_caps;
}

bool CNUVUser::IsHostAdder() { return (caps() & kUserCapHostAdder) != 0; }
bool CNUVUser::IsAllHostAdder() { return (caps() & kUserCapAllHostAdder) != 0; }
bool CNUVUser::IsAdmUser() { return (caps() & kUserCapAdmUser) != 0; }
bool CNUVUser::IsLocked() { return (caps() & kUserCapLocked) != 0; }
bool CNUVUser::IsAdm() { return (caps() & kUserCapAdm) != 0; }
bool CNUVUser::CanLogin() { return !IsLocked() && (m_caps & kUserCapLogin) != 0; }

std::string CNUVUser::home()
{
    EnsureInfoLevel(kUserLevelAccount);
    return m_entity->ValByAttr(kAttrHome, false);
}

std::string CNUVUser::fullname()
{
    EnsureInfoLevel(kUserLevelAccount);
    return m_entity->ValByAttr(kAttrFullName, false);
}

std::string CNUVUser::gecos()
{
    EnsureInfoLevel(kUserLevelAccount);
    return m_entity->ValByAttr(kAttrGecos, true);
}

std::string CNUVUser::shell()
{
    EnsureInfoLevel(kUserLevelAccount);
    return m_entity->ValByAttr(kAttrShell, true);
}

std::string CNUVUser::policy()
{
    EnsureInfoLevel(kUserLevelAccount);
    return m_entity->ValByAttr(kAttrPolicy, true);
}

std::string CNUVUser::desc()
{
    EnsureInfoLevel(kUserLevelAccount);
    return m_entity->ValByAttr(kAttrDesc, true);
}

std::string CNUVUser::hometype()
{
    if (!Compatible15())
        return std::string();
    EnsureInfoLevel(kUserLevelAccount);
    return m_entity->ValByAttr(kAttrHomeType, true);
}

std::string CNUVUser::homeserver()
{
    if (!Compatible15())
        return m_core->serverName();
    EnsureInfoLevel(kUserLevelAccount);
    return m_entity->ValByAttr(kAttrHomeServer, true);
}

unsigned CNUVUser::miclevel()
{
    EnsureInfoLevel(kUserLevelAccount);
    return NumberOf(kAttrMicLevel);
}

nuv_linux_caps CNUVUser::linuxCaps()
{
    EnsureInfoLevel(kUserLevelLinuxCaps);
    const std::string text = m_entity->ValByAttr(kAttrLinuxCaps, true);
    unsigned first = 0;
    unsigned set = 0;
    if (text.empty())
        return 0;
    if (!_ldap2linuxCaps(text, first, set)) {
        LogInvalidAttribute(kAttrLinuxCaps, text);
        return 0;
    }
    return set;
}

std::string CNUVUser::pgroup()
{
    EnsureInfoLevel(kUserLevelAccount);
    CNUVDomain domain(m_conn);
    std::string name;
    std::string gid;
    return domain.ResolveGroup(m_strGid, name, gid, false) ? name : std::string();
}

void CNUVUser::lgroups(nuv_string_list& out)
{
    EnsureInfoLevel(kUserLevelAccount);
    StrTolist(m_entity->ValByAttr(kAttrLocalGroups, true), out, ',');
    out.sort();
}

void CNUVUser::AllowedHosts(nuv_string_list& out)
{
    EnsureInfoLevel(kUserLevelAccess);
    AppendSortedValues(kAttrAllowedHosts, out);
}

void CNUVUser::AllowedHostGroups(nuv_string_list& out)
{
    EnsureInfoLevel(kUserLevelAccess);
    AppendSortedValues(kAttrAllowedHostGroups, out);
}

void CNUVUser::sgroups(nuv_string_list& out)
{
    if (!m_valid)
        ThrowNotValid();
    const std::string base =
        std::string(kKindGroup.container) + "," + m_core->SettingsValue("DOMAIN_DN");
    std::list<std::string> attrs = {"cn"};
    const std::shared_ptr<INUVLdapQuery> found = m_conn->ldap()->Search(
        base, AndFilter("objectClass=posixGroup", "memberUid", m_name), attrs, alsOneLevel);
    if (!found)
        return;
    found->First();
    std::shared_ptr<INUVLdapEntity> entry;
    while (found->Fetch(entry))
        out.push_back(entry->ValByAttr("cn", false));
    out.sort();
}

CNUVKrbPrincipalPtr CNUVUser::princ()
{
    if (m_conn->AuthType() == NUVAuthNone)
        throw ENUVCheckError(_("Invalid usage. Connection must be authenticated."), "");
    if (m_level == kUserLevelEverything)
        throw ENUVError(_("Invalid info level."), "");
    EnsureInfoLevel(kUserLevelAccount);
    return m_principal;
}

CNUVKrbPrincipalPtr CNUVUser::RequiredPrincipal()
{
    CNUVKrbPrincipalPtr record = princ();
    if (!record)
        throw ENUVCheckError(
            _("Invalid usage. Connection must have Kerberos administration."), "");
    return record;
}

bool CNUVUser::CheckConsistency(std::string& error)
{
    CNUVObject::CheckConsistency(error);
    EnsureInfoLevel(kUserLevelAccount);
    const CNUVKrbPrincipalPtr record = RequiredPrincipal();
    const std::string ldapPolicy = policy();
    if (ldapPolicy == record->policy)
        return true;
    error = NUV_FMT(_("Policy for user '%s' doesn't match in LDAP ('%s') vs Kerberos ('%s')."),
                    m_name.c_str(), ldapPolicy.c_str(), record->policy.c_str());
    return false;
}

// ---------------------------------------------------------------------------
// Property checks

bool CNUVUser::ValidateProperty(int id, const void* value, std::string* error, bool quiet)
{
    if (m_core->MaintenanceMode())
        return true;
    const std::string* text = static_cast<const std::string*>(value);
    switch (id) {
    case kUserPropName:
        return ValidateWith("UserName", value, error, quiet);
    case kUserPropUid: {
        const unsigned number = *static_cast<const uid_t*>(value);
        const unsigned minimum = MinimumId(*m_core, "MINIMUM_UID");
        if (IdAccepted(number, minimum))
            return true;
        return PropertyRefused(
            NUV_FMT(_("Invalid user identification number %d. Must be more than mimimum uid %d."),
                    static_cast<int>(number), static_cast<int>(minimum)),
            error, quiet);
    }
    case kUserPropGid: {
        const unsigned number = *static_cast<const gid_t*>(value);
        const unsigned minimum = MinimumId(*m_core, "MINIMUM_GID");
        if (IdAccepted(number, minimum))
            return true;
        return PropertyRefused(
            NUV_FMT(_("Invalid group identification number %d. Must be more than mimimum gid %d."),
                    static_cast<int>(number), static_cast<int>(minimum)),
            error, quiet);
    }
    case 3:
    case kUserPropDesc:
    case kUserPropLocalGroups:
        return true;
    case kUserPropHome:
    case kUserPropShell:
        return ValidateWith("Path", value, error, quiet);
    case kUserPropHomeType: {
        const nuv_string_list& supported = m_core->SupportedFS();
        if (text->empty() || IsMemberOfList(supported, *text))
            return true;
        return PropertyRefused(NUV_FMT(_("Incorrect home FS type '%s'.\nSupported FS: %s"),
                                       text->c_str(), listToStr(supported).c_str()),
                               error, quiet);
    }
    case kUserPropGecos:
        return ValidateWith("Gecos", value, error, quiet);
    case kUserPropFullName:
        if (!text->empty())
            return true;
        return PropertyRefused(NUV_FMT(_("Field '%s' can't be empty."), _("full user name")),
                               error, quiet);
    case kUserPropPolicy:
        return ValidateWith("PolicyName", value, error, quiet);
    case kUserPropHomeServer:
        return text->empty() || ValidateWith("DNSName", value, error, quiet);
    default:
        return PropertyRefused(UnknownPropertyText(id), error, quiet);
    }
}

// ---------------------------------------------------------------------------
// Operations that come with their own changes: creation and update, the
// password, removal and the backup record.

void CNUVUser::InternalSave(std::ostream&, bool) { ThrowNotAvailable(NUV_SITE); }

int CNUVUser::InternalLoad(std::istream&, unsigned long&, std::string&, bool)
{
    ThrowNotAvailable(NUV_SITE);
}

void CNUVUser::InternalRemove(bool, void*) { ThrowNotAvailable(NUV_SITE); }

void CNUVUser::InternalCreate(void*) { ThrowNotAvailable(NUV_SITE); }

void CNUVUser::InternalUpdate(unsigned, nuv_attr_changes&, void*) { ThrowNotAvailable(NUV_SITE); }

void CNUVUser::Remove(bool) { ThrowNotAvailable(NUV_SITE); }

void CNUVUser::Create(const std::string&, const std::string&, const std::string&,
                      const std::string&, const std::string&, const std::string&,
                      const std::string&, const std::string&, const std::string&,
                      const std::string&, const std::string&, gid_t, uid_t, bool)
{
    ThrowNotAvailable(NUV_SITE);
}

void CNUVUser::Update(unsigned, const std::string&, const std::string&, const std::string&,
                      const std::string&, const std::string&, const std::string&,
                      const std::string&, const std::string&, const std::string&, gid_t, uid_t,
                      bool)
{
    ThrowNotAvailable(NUV_SITE);
}

void CNUVUser::ChangePwd(const std::string&) { ThrowNotAvailable(NUV_SITE); }

} // namespace NUV
