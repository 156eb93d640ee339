// Hosts and host groups: reading the entry and the host principal, the flags
// text with its defaults, the lists of a host's groups and services, the
// property checks, and the membership changes and renaming of host groups;
// the host management rights of users.
#include "NUVHost.h"

#include <list>

#include "INUVCore.h"
#include "INUVKadm5Connection.h"
#include "INUVLdapWrapper.h"
#include "INUVRpcWrapper.h"
#include "NUVConvert.h"
#include "NUVCoreUtils.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVPrincipalHelpers.h"
#include "NUVRpcRequest.h"
#include "NUVUser.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

const char* const kAttrName = "cn";
const char* const kAttrDesc = "description";
const char* const kAttrFlags = "x-nuv-host-flags";
const char* const kAttrServerId = "x-nuv-id";
const char* const kAttrHosts = "x-nuv-hosts";
const char* const kHostClass = "objectClass=x-nuv-host-object";
const char* const kHostGroupClass = "objectClass=x-nuv-host-group-object";

// Every joined host is its member; every host adder may manage it.
const char* const kDomainComputers = "Domain Computers";
const char* const kSystemHostGroups[] = {kDomainComputers, "Domain Controllers",
                                         "Domain File Servers"};

[[noreturn]] void ThrowNotValid() { throw ENUVCheckError(_("NUV object isn't valid."), ""); }

[[noreturn]] void ThrowNotAvailable(const char* file, const char* function, unsigned long line)
{
    throw ENUVInternalError(_("not available yet"), "", file, function, line);
}

// The fully qualified form of a host name that the "HostName" validator
// accepts; false with its refusal in `error` otherwise.
bool NormalisedHostName(INUVCore& core, const std::string& name, std::string& normalised,
                        std::string& error)
{
    return core.ValidateValue("HostName", &name, nullptr, &normalised, &error);
}

} // namespace

std::string ModHostFlags(const std::string& flags, char letter, bool set)
{
    std::string result = "[";
    for (const char known : {kHostFlagPDC, kHostFlagDC, kHostFlagFS, kHostFlagDisabled}) {
        const bool present = known == letter ? set : flags.find(known) != std::string::npos;
        if (present)
            result += known;
    }
    return result + "]";
}

// ---------------------------------------------------------------------------
// Hosts: construction and state

CNUVHost::CNUVHost(std::shared_ptr<CNUVConnection> connection)
    : CNUVObject(kKindHost, std::move(connection))
{
}

CNUVHost::~CNUVHost() = default;

void CNUVHost::Clear()
{
    CNUVObject::Clear();
    m_principal.reset();
}

void CNUVHost::EnsureEntity()
{
    CNUVObject::EnsureEntity();
    if (!m_principal)
        m_principal = std::make_shared<CNUVKrbPrincipal>();
}

void CNUVHost::InternalNotice(aoOperation op, const std::string& name, const std::string& detail)
{
    NoticeOperation(op, name, detail);
}

// ---------------------------------------------------------------------------
// Hosts: reading

bool CNUVHost::Get(const std::string& name, nuv_info_level level, bool quiet)
{
    std::string normalised;
    std::string error;
    if (!NormalisedHostName(*m_core, name, normalised, error)) {
        if (!m_core->MaintenanceMode()) {
            if (!quiet)
                NUV_LOG(llError, "%s", error.c_str());
            return false;
        }
        // Maintenance reaches entries that the checks would refuse, by the
        // name as it is written there.
        normalised = name;
    }
    return ReadByName(NUV_OPNAME, normalised, level, quiet);
}

void CNUVHost::InternalGet(std::string name, nuv_info_level level, bool quiet)
{
    const std::string dn = TargetDn(name, level, kAttrName);
    std::list<std::string> attrs = {"*"};
    // The name and the validity follow from the entry in ProcessEntity.
    const EntryRead read = ReadEntryAt(dn, "(" + std::string(kHostClass) + ")", attrs);
    if (read == EntryRead::missing && !quiet)
        LogNotFound(name);
    else if (read == EntryRead::several && !quiet)
        NUV_LOG(llError, _("Multiple hosts with the same name '%s'."), name.c_str());
    if (m_level >= kHostLevelPrincipal)
        ReadPrincipal(name);
}

void CNUVHost::ReadPrincipal(const std::string& name)
{
    // A principal that went since the last read must not outlive it here,
    // on either path.
    m_principal.reset();
    const std::string principal = HostPrincipal(name);
    if (IsRpc()) {
        nuv_rpc_request request;
        request.name = "rpc-princ-get";
        request.addArg("name", principal);
        CallRpc(request);
        const std::string found = request.resByName("name");
        if (!found.empty())
            m_principal = str2princ(found, request.resByName("principal"));
        return;
    }
    m_principal = Kadm5().PrincipalGet(principal);
}

bool CNUVHost::ProcessEntity(bool quiet)
{
    const bool found = m_entity && m_entity->IsValid();
    if (found) {
        m_name = m_entity->ValByAttr(kAttrName, false);
        const bool server = m_name == m_core->serverName();
        m_flags = FirstValue(kAttrFlags);
        if (m_flags.empty())
            m_flags = server ? kServerHostFlags : "[]";
        const std::string id = FirstValue(kAttrServerId);
        if (id.empty()) {
            unsigned setting = 0;
            m_serverId = server && str2u(m_core->SettingsValue("SERVER_ID"), setting) ? setting : 0;
        } else if (!str2u(id, m_serverId)) {
            // The id read before stays.
            LogInvalidAttribute(kAttrServerId, id);
        }
    }
    if (m_level < kHostLevelPrincipal)
        return found;
    return BothSidesFound(found, m_principal != nullptr, quiet);
}

// ---------------------------------------------------------------------------
// Hosts: getters

void CNUVHost::RequireLoaded() const
{
    if (!m_valid)
        ThrowNotValid();
}

bool CNUVHost::Has(char letter) const
{
    RequireLoaded();
    return m_flags.find(letter) != std::string::npos;
}

std::string CNUVHost::desc()
{
    RequireLoaded();
    return FirstValue(kAttrDesc);
}

std::string CNUVHost::flags() const
{
    RequireLoaded();
    return m_flags;
}

uint32_t CNUVHost::serverID() { return IsPDC() || IsBDC() ? m_serverId : 0; }

bool CNUVHost::IsPDC() { return Has(kHostFlagPDC); }

bool CNUVHost::IsBDC() { return Has(kHostFlagDC) && !Has(kHostFlagPDC); }

bool CNUVHost::IsDisabled() { return Has(kHostFlagDisabled); }

bool CNUVHost::IsFS() { return Has(kHostFlagFS); }

CNUVKrbPrincipalPtr CNUVHost::princ()
{
    EnsureInfoLevel(kHostLevelPrincipal);
    return m_principal;
}

void CNUVHost::hgroups(nuv_string_list& out)
{
    RequireLoaded();
    // The container as the settings name it now.
    const std::string base =
        std::string(kKindHostGroup.container) + "," + m_core->SettingsValue("DOMAIN_DN");
    std::list<std::string> attrs = {kAttrName};
    const std::shared_ptr<INUVLdapQuery> found = m_conn->ldap()->Search(
        base, AndFilter(kHostGroupClass, kAttrHosts, m_name), attrs, alsOneLevel);
    if (!found)
        return;
    found->First();
    std::shared_ptr<INUVLdapEntity> entry;
    while (found->Fetch(entry))
        out.push_back(entry->ValByAttr(kAttrName, false));
}

void CNUVHost::hservices(nuv_string_list& out)
{
    RequireLoaded();
    const std::string pattern = SvcPrincipal(*m_core, "*", m_name, "");
    nuv_string_list principals;
    if (IsRpc()) {
        nuv_rpc_request request;
        request.name = "rpc-princ-list";
        request.addArg("expr", pattern);
        CallRpc(request);
        StrTolist(request.resByName("principals"), principals, ',');
    } else {
        Kadm5().Principals(pattern, principals);
    }
    for (const std::string& principal : principals)
        out.push_back(RemoveRealm(principal));
}

// ---------------------------------------------------------------------------
// Hosts: property checks

bool CNUVHost::ValidateProperty(int id, const void* value, std::string* error, bool quiet)
{
    if (m_core->MaintenanceMode())
        return true;
    switch (id) {
    case kHostPropName:
        return ValidateWith("HostName", value, error, quiet);
    case kHostPropDesc:
        return true;
    case kHostPropFlags:
        return ValidateWith("HostFlags", value, error, quiet);
    default:
        return PropertyRefused(UnknownPropertyText(id), error, quiet);
    }
}

// ---------------------------------------------------------------------------
// Hosts: operations that come with their own changes (creation, update,
// flags, removal, the backup record).

void CNUVHost::InternalSave(std::ostream&, bool) { ThrowNotAvailable(NUV_SITE); }

int CNUVHost::InternalLoad(std::istream&, unsigned long&, std::string&, bool)
{
    ThrowNotAvailable(NUV_SITE);
}

void CNUVHost::InternalRemove(bool, void*) { ThrowNotAvailable(NUV_SITE); }

void CNUVHost::InternalCreate(void*) { ThrowNotAvailable(NUV_SITE); }

bool CNUVHost::CheckRemoval(bool) { ThrowNotAvailable(NUV_SITE); }

void CNUVHost::Remove(bool) { ThrowNotAvailable(NUV_SITE); }

void CNUVHost::Create(const std::string&, const std::string&) { ThrowNotAvailable(NUV_SITE); }

void CNUVHost::Update(const std::string&) { ThrowNotAvailable(NUV_SITE); }

void CNUVHost::SetFlags(const std::string&, uint32_t) { ThrowNotAvailable(NUV_SITE); }

// ---------------------------------------------------------------------------
// Host groups: construction and reading

CNUVHostGroup::CNUVHostGroup(std::shared_ptr<CNUVConnection> connection)
    : CNUVObject(kKindHostGroup, std::move(connection))
{
}

CNUVHostGroup::~CNUVHostGroup() = default;

void CNUVHostGroup::InternalNotice(aoOperation op, const std::string& name,
                                   const std::string& detail)
{
    NoticeOperation(op, name, detail);
}

bool CNUVHostGroup::Get(const std::string& name, nuv_info_level level, bool quiet)
{
    return NameAccepted(name, "HostGroupName", false, quiet) &&
           ReadByName(NUV_OPNAME, name, level, quiet);
}

void CNUVHostGroup::InternalGet(std::string name, nuv_info_level level, bool quiet)
{
    const std::string dn = TargetDn(name, level, kAttrName);
    std::list<std::string> attrs = {m_level == kHostGroupLevelName ? kAttrName : "*"};
    // The name and the validity follow from the entry in ProcessEntity.
    const EntryRead read = ReadEntryAt(dn, "(" + std::string(kHostGroupClass) + ")", attrs);
    if (read == EntryRead::missing && !quiet)
        LogNotFound(name);
    else if (read == EntryRead::several && !quiet)
        NUV_LOG(llWarning, _("Multiple host groups with the same name '%s'."), name.c_str());
}

bool CNUVHostGroup::ProcessEntity(bool)
{
    if (!m_entity || !m_entity->IsValid())
        return false;
    m_name = m_entity->ValByAttr(kAttrName, false);
    return true;
}

bool CNUVHostGroup::IsSystemObject()
{
    for (const char* system : kSystemHostGroups)
        if (m_name == system)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Host groups: getters and property checks

std::string CNUVHostGroup::desc()
{
    EnsureInfoLevel(kHostGroupLevelAll);
    return FirstValue(kAttrDesc);
}

void CNUVHostGroup::hosts(nuv_string_list& out)
{
    EnsureInfoLevel(kHostGroupLevelAll);
    AppendSortedValues(kAttrHosts, out);
}

void CNUVHostGroup::members(nuv_string_list& out) { hosts(out); }

bool CNUVHostGroup::ValidateProperty(int id, const void* value, std::string* error, bool quiet)
{
    if (m_core->MaintenanceMode())
        return true;
    switch (id) {
    case kHostGroupPropName:
        if (IsSystemObject())
            return PropertyRefused(NUV_FMT(_("Can't change attribute of system object '%s'"),
                                           m_name.c_str()),
                                   error, quiet);
        return ValidateWith("HostGroupName", value, error, quiet);
    case kHostGroupPropHost:
        return ValidateWith("HostName", value, error, quiet);
    case kHostGroupPropDesc:
        return true;
    default:
        return PropertyRefused(UnknownPropertyText(id), error, quiet);
    }
}

// ---------------------------------------------------------------------------
// Host groups: membership and renaming

void CNUVHostGroup::AddHost(const std::string& host) { ChangeMember(host, aloAdd); }

void CNUVHostGroup::RmHost(const std::string& host) { ChangeMember(host, aloDelete); }

void CNUVHostGroup::ChangeMember(const std::string& host, char mode)
{
    const bool adding = mode == aloAdd;
    // The member is checked also in maintenance mode: it goes into a value
    // that hosts are found by.
    std::string normalised;
    std::string error;
    if (!NormalisedHostName(*m_core, host, normalised, error))
        throw ENUVError(error, "");
    nuv_string_list listed;
    hosts(listed);
    if (IsMemberOfList(listed, normalised) == adding)
        return;
    const std::string detail =
        adding ? NUV_FMT(_("adding member '%s'"), normalised.c_str())
               : NUV_FMT(_("removing member '%s'"), normalised.c_str());
    if (!StartOperation(NUV_OPNAME, aoModify, m_name, detail, false))
        return;
    nuv_attr_changes changes = {{std::string(1, mode) + kAttrHosts, normalised}};
    nuv_rpc_request request;
    request.name = "rpc-hgroup-mod";
    request.addArg("hgroup", m_name);
    request.addArg("host", normalised);
    if (!adding)
        request.addArg("rm", "1");
    UpdateOnPath(kHostGroupHosts, changes, request);
    CommitOperation(NUV_OPNAME, aoModify, false, false);
}

void CNUVHostGroup::RenameEntry(const std::string& name)
{
    m_entity->Rename(std::string(kAttrName) + "=" + EscapeRdnValue(name));
    // The entry's cache keeps the RDN value as escaped and takes the parent
    // after the first comma, which may be an escaped one of the old name.
    m_entity->dn = ChildDn(kAttrName, name, m_base);
    const auto named = m_entity->values.find(kAttrName);
    if (named != m_entity->values.end())
        named->second = name;
}

void CNUVHostGroup::InternalUpdate(unsigned mask, nuv_attr_changes& attrs, void* extra)
{
    const bool renaming = (mask & kHostGroupName) != 0;
    if (renaming) {
        if (extra == nullptr)
            throw ENUVCheckError(NUV_FMT(_("Argument is empty for '%s'."), "InternalUpdate"), "");
        if (!m_entity || !m_entity->IsValid())
            ThrowNotValid();
        RenameEntry(*static_cast<const std::string*>(extra));
    }
    if ((mask & ~kHostGroupName) != 0) {
        try {
            CNUVObject::InternalUpdate(mask, attrs, nullptr);
        } catch (...) {
            if (renaming) {
                // The values stay as they were: so does the name.
                try {
                    RenameEntry(m_name);
                } catch (const std::exception& e) {
                    NUV_LOG(llError, "%s", e.what());
                }
            }
            throw;
        }
    }
    if (renaming)
        m_name = *static_cast<const std::string*>(extra);
}

// ---------------------------------------------------------------------------
// Host groups: operations that come with their own changes (creation,
// update, removal, the backup record).

void CNUVHostGroup::InternalSave(std::ostream&, bool) { ThrowNotAvailable(NUV_SITE); }

int CNUVHostGroup::InternalLoad(std::istream&, unsigned long&, std::string&, bool)
{
    ThrowNotAvailable(NUV_SITE);
}

void CNUVHostGroup::Remove(bool) { ThrowNotAvailable(NUV_SITE); }

void CNUVHostGroup::Create(const std::string&, const std::string&) { ThrowNotAvailable(NUV_SITE); }

void CNUVHostGroup::Update(unsigned, const std::string&, const std::string&,
                           const nuv_string_list&)
{
    ThrowNotAvailable(NUV_SITE);
}

// ---------------------------------------------------------------------------
// Host management rights

namespace {

// The administrator that every domain has, whose rights need no read.
const char* const kBuiltInAdmin = "admin/admin";

// What the user's capability word alone decides.
enum class HostRight { granted, refused, byLists };

// Loads `user` for the rights of `admin` when the word decides nothing.
HostRight RightByCaps(CNUVUser& user, const std::string& admin)
{
    if (admin == kBuiltInAdmin)
        return HostRight::granted;
    if (!user.Get(admin, kUserLevelEverything, true))
        return HostRight::refused;
    if (user.IsAdm() || user.IsAllHostAdder())
        return HostRight::granted;
    return user.IsHostAdder() ? HostRight::byLists : HostRight::refused;
}

} // namespace

bool IfAdminCanManageHost(std::shared_ptr<CNUVConnection> conn, const std::string& admin,
                          const std::string& host)
{
    CNUVUser user(conn);
    const HostRight right = RightByCaps(user, admin);
    if (right != HostRight::byLists)
        return right == HostRight::granted;
    nuv_string_list hosts;
    user.AllowedHosts(hosts);
    if (IsMemberOfList(hosts, host))
        return true;
    nuv_string_list groups;
    user.AllowedHostGroups(groups);
    for (const std::string& name : groups) {
        CNUVHostGroup group(conn);
        if (!group.Get(name, kHostGroupLevelAll, false))
            continue;
        nuv_string_list members;
        group.hosts(members);
        if (IsMemberOfList(members, host))
            return true;
    }
    return false;
}

bool IfAdminCanManageHostGroup(std::shared_ptr<CNUVConnection> conn, const std::string& admin,
                               const std::string& hgroup)
{
    CNUVUser user(conn);
    const HostRight right = RightByCaps(user, admin);
    if (right != HostRight::byLists)
        return right == HostRight::granted;
    if (hgroup == kDomainComputers)
        return true;
    nuv_string_list groups;
    user.AllowedHostGroups(groups);
    return IsMemberOfList(groups, hgroup);
}

} // namespace NUV
