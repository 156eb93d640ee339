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
#include "NUVDomain.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVPrincipalHelpers.h"
#include "NUVRpcRequest.h"
#include "NUVService.h"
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
// What host removal takes out of users' entries.
const char* const kAttrAllowedHosts = "x-nuv-allowed-hosts";
// What host removal leaves in users' entries, and names.
const char* const kAttrHomeServer = "x-nuv-user-home-server";

// Every joined host is its member; every host adder may manage it.
const char* const kDomainComputers = "Domain Computers";
const char* const kSystemHostGroups[] = {kDomainComputers, "Domain Controllers",
                                         "Domain File Servers"};

[[noreturn]] void ThrowNotValid() { throw ENUVCheckError(_("NUV object isn't valid."), ""); }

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
        const bool server = SameHostName(m_name, m_core->serverName());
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
    ListEveryValue(*m_conn->ldap(), base, AndFilter(kHostGroupClass, kAttrHosts, m_name), kAttrName,
                   out);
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
// Hosts: creation and changes

namespace {

// The change bits of "rpc-host-set" and of the direct path.
constexpr unsigned kHostSetDesc = 0x4;
constexpr unsigned kHostSetFlags = 0x10000;
// The principal's attribute "no tickets of any kind", and the flag of
// PrincipalMod that copies it.
constexpr uint32_t kPrincipalNoTickets = 0x40;
constexpr unsigned kKrbNoTicketsBit = 0x4000;

nuv_rpc_request HostSetRequest(const std::string& host)
{
    nuv_rpc_request request;
    request.name = "rpc-host-set";
    request.addArg("host", host);
    return request;
}

} // namespace

void CNUVHost::Create(const std::string& name, const std::string& desc)
{
    // The name becomes an RDN and a principal: checked in maintenance mode
    // too.
    std::string normalised;
    std::string error;
    if (!NormalisedHostName(*m_core, name, normalised, error))
        throw ENUVError(error, "");
    ValidateProperty(kHostPropDesc, &desc, nullptr, false);
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoAdd, normalised, "", false))
        return;
    m_name = normalised;
    EnsureEntity();
    m_entity->dn = ChildDn(kAttrName, m_name, m_base);
    m_entity->values.emplace("objectClass", "top");
    m_entity->values.emplace("objectClass", "x-nuv-host-object");
    m_entity->values.emplace(kAttrName, m_name);
    if (!desc.empty())
        m_entity->values.emplace(kAttrDesc, desc);
    m_principal->name = HostPrincipal(m_name);
    if (IsRpc()) {
        nuv_rpc_request request = HostSetRequest(m_name);
        request.addArg("desc", desc);
        CallRpc(request);
    } else {
        InternalCreate(nullptr);
    }
    // The principal is not read back: the host stands as created.
    m_level = kHostLevelEntry;
    CommitOperation(opname, aoAdd, true, false);
}

void CNUVHost::InternalCreate(void*)
{
    CNUVObject::InternalCreate(nullptr);
    bool made = false;
    try {
        AddServicePrincipal(Kadm5(), m_principal, &made);
    } catch (...) {
        // A principal made here would stand without its entry and in the
        // way of every later creation of the host; one that was there
        // before is somebody else's.
        if (made)
            UndoStep([this] { Kadm5().PrincipalDel(m_principal); });
        UndoStep([this] { CNUVObject::InternalRemove(true, nullptr); });
        throw;
    }
}

void CNUVHost::Update(const std::string& desc)
{
    ValidateProperty(kHostPropDesc, &desc, nullptr, false);
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoModify, m_name, "", false))
        return;
    unsigned mask = kHostSetDesc;
    nuv_attr_changes changes;
    ReplaceOrRemove(kHostSetDesc, mask, kAttrDesc, desc, FirstValue(kAttrDesc), changes);
    if (mask != 0) {
        nuv_rpc_request request = HostSetRequest(m_name);
        request.addArg("setmask", u2str(kHostSetDesc));
        request.addArg("desc", desc);
        UpdateOnPath(mask, changes, request);
    }
    CommitOperation(opname, aoModify, true, false);
}

void CNUVHost::SetFlags(const std::string& flags, uint32_t serverId)
{
    CheckCompatibility(*m_core, "1.5");
    EnsureInfoLevel(kHostLevelPrincipal);
    ValidateProperty(kHostPropFlags, &flags, nullptr, false);
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoModify, m_name, "", false))
        return;
    if (!m_principal)
        ThrowNotValid();
    const bool disable = flags.find(kHostFlagDisabled) != std::string::npos;
    const bool ticketsChange = IsDisabled() != disable;
    nuv_attr_changes changes = {
        {std::string(1, aloReplace) + kAttrFlags, flags},
        {std::string(1, aloReplace) + kAttrServerId, u2str(serverId)},
    };
    if (ticketsChange)
        NUV_LOG(llNotice, _("%s the issuance of any Kerberos tickets for principal '%s'..."),
                disable ? _("Forbid") : _("Allow"), m_principal->name.c_str());
    nuv_rpc_request request = HostSetRequest(m_name);
    request.addArg("setmask", u2str(kHostSetFlags));
    request.addArg("flags", flags);
    request.addArg("id", u2str(serverId));
    // The held flags and record change once the directory took the flags,
    // so that a refused change leaves the host as it was read.
    UpdateOnPath(kHostSetFlags, changes, request);
    m_flags = flags;
    if (ticketsChange) {
        if (disable)
            m_principal->attributes |= kPrincipalNoTickets;
        else
            m_principal->attributes &= ~kPrincipalNoTickets;
        if (!IsRpc())
            Kadm5().PrincipalMod(m_principal, kKrbNoTicketsBit);
    }
    CommitOperation(opname, aoModify, true, false);
}

// ---------------------------------------------------------------------------
// Hosts: removal

bool CNUVHost::CheckRemoval(bool quiet)
{
    if (!SameHostName(m_name, m_core->serverName()))
        return true;
    if (quiet)
        return false;
    throw ENUVError(NUV_FMT(_("Host '%s' is a PDC and can't be removed."), m_name.c_str()), "");
}

void CNUVHost::Remove(bool byName)
{
    // A host named but not read: its clean-up needs the entry, and without
    // one the removal would be announced and then refused.
    if (byName && !m_valid && !m_name.empty() && !IsRpc()) {
        const std::string name = m_name;
        if (!Get(name, kHostLevelEntry, true))
            throw ENUVError(NUV_FMT(_("Object %s %s not found."), KindWord().c_str(),
                                    ObjectReference(name).c_str()),
                            "");
    }
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoRemove, m_name, "", byName))
        return;
    const std::string name = m_name;
    const nuv_string_list homed = UsersHomedHere();
    if (IsRpc()) {
        // What refers to the host is the daemon's to clean.
        RemoveOnPath(byName);
        m_principal.reset();
    } else {
        RemoveReferences();
        InternalRemove(byName, nullptr);
    }
    // Their homes stay where they are, and a later host of the name serves
    // them again: their entries keep it.
    if (!homed.empty())
        NUV_LOG(llWarning, _("Users keep the removed host '%s' as their home server: %s."),
                name.c_str(), listToStr(homed).c_str());
    CommitOperation(opname, aoRemove, false, false);
}

nuv_string_list CNUVHost::UsersHomedHere()
{
    nuv_string_list users;
    // The creation takes the home server in either form of the name.
    const std::string filter = "(&(objectClass=x-nuv-user)(|(" + std::string(kAttrHomeServer) +
                               "=" + EscapeFilterValue(m_name) + ")(" + kAttrHomeServer + "=" +
                               EscapeFilterValue(RemoveDomain(m_name, "")) + ")))";
    try {
        ListEveryValue(*m_conn->ldap(),
                       std::string(kKindUser.container) + "," +
                           m_core->SettingsValue("DOMAIN_DN"),
                       filter, "uid", users);
    } catch (const ENUVError& e) {
        // Only a Warning depends on it: the removal goes on.
        NUV_LOG(llWarning, "%s", e.what());
    }
    users.sort();
    return users;
}

void CNUVHost::RemoveReferences()
{
    // Everything that the clean-up needs to know is read before the first
    // change: a host that is not loaded, and a listing that the directory's
    // size limit keeps from being whole, are refused with nothing changed.
    const bool controller = IsPDC() || IsBDC();
    nuv_string_list groups;
    hgroups(groups);
    CNUVUsersAllowing users(m_conn, kAttrAllowedHosts, m_name);

    CNUVHostGroup group(m_conn);
    for (const std::string& name : groups)
        if (group.Get(name, kHostGroupLevelAll, true))
            group.RmHost(m_name);

    users.Leave();

    const std::string daemon = m_core->SettingsValue("NUVD_USER");
    std::list<std::string> services = {daemon, "nfs", "cifs"};
    if (controller)
        services.insert(services.end(), {"ldap", "kadmin", "kiprop"});
    CNUVService service(m_conn);
    for (const std::string& name : services)
        if (service.Get(SvcPrincipal(*m_core, name, m_name, ""), 0, true))
            service.Remove(true);

    if (!controller)
        return;
    CNUVAdmGroup administrators(m_conn);
    const std::string member = daemon + "/" + m_name;
    if (administrators.Get("administrators", 0, false) && administrators.IsMember(member)) {
        administrators.RmMember(member);
        QueueKrbAclUpdate(m_conn);
    }
}

void CNUVHost::InternalRemove(bool byName, void* extra)
{
    INUVKadm5Connection& kadm = Kadm5();
    if (!m_principal)
        m_principal = kadm.PrincipalGet(HostPrincipal(m_name));
    if (m_principal)
        kadm.PrincipalDel(m_principal);
    m_principal.reset();
    CNUVObject::InternalRemove(byName, extra);
}

// ---------------------------------------------------------------------------
// Hosts: the backup record

void CNUVHost::InternalSave(std::ostream& os, bool verbose)
{
    if (verbose)
        NUV_LOG(llNotice, _("Storing host '%s'..."), m_name.c_str());
    SaveField(os, "Desc", desc());
    SaveField(os, "Flags", flags());
    SaveField(os, "ServerID", u2str(serverID()));
}

int CNUVHost::InternalLoad(std::istream& is, unsigned long& line, std::string& buf, bool flag)
{
    if (CNUVObject::InternalLoad(is, line, buf, flag) != kRecordLoaded)
        return kRecordUnusable;
    std::string desc;
    std::string flags;
    std::string id;
    for (const auto& field : {std::make_pair("Desc", &desc), std::make_pair("Flags", &flags),
                              std::make_pair("ServerID", &id)})
        if (LoadField(is, line, buf, field.first, *field.second, false) != kFieldFound)
            return kRecordUnusable;
    const auto refused = [this](const char* key, const std::string& value) {
        return ENUVError(NUV_FMT(_("Attribute '%s' of %s '%s' has invalid value '%s'."), key,
                                 KindWord().c_str(), m_name.c_str(), value.c_str()),
                         "");
    };
    // Checked in maintenance mode too: the flags decide what the host is.
    if (!m_core->ValidateValue("HostFlags", &flags, nullptr, nullptr, nullptr))
        throw refused("Flags", flags);
    unsigned serverId = 0;
    if (!str2u(id, serverId))
        throw refused("ServerID", id);
    // The host keeps its short name; the domain becomes this one.
    const std::string name = RemoveDomain(m_name, "") + m_core->domain();
    if (Get(name, kHostLevelEntry, true))
        Update(desc);
    else
        Create(name, desc);
    SetFlags(flags, serverId);
    NUV_LOG(llNotice, _("Object %s '%s' is loaded."), KindWord().c_str(), m_name.c_str());
    return kRecordLoaded;
}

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
// Host groups: creation, update and removal

void CNUVHostGroup::Create(const std::string& name, const std::string& desc)
{
    // The new name alone is checked: the name this object held before,
    // a built-in group's say, has no say in another group's creation (a
    // backup reader restoring a built-in group holds its name already).
    ValidateWith("HostGroupName", &name, nullptr, false);
    ValidateProperty(kHostGroupPropDesc, &desc, nullptr, false);

    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoAdd, name, "", false))
        return;
    m_name = name;
    EnsureEntity();
    m_entity->values.emplace("objectClass", "top");
    m_entity->values.emplace("objectClass", "x-nuv-host-group-object");
    m_entity->values.emplace(kAttrName, name);
    if (!desc.empty())
        m_entity->values.emplace(kAttrDesc, desc);
    m_entity->dn = ChildDn(kAttrName, name, m_base);
    if (IsRpc()) {
        nuv_rpc_request request;
        request.name = "rpc-hgroup-set";
        request.addArg("hgroup", name);
        request.addArg("desc", desc);
        CallRpc(request);
    } else {
        InternalCreate(nullptr);
    }
    // The prepared entry is the group as created: no read is needed.
    m_level = kHostGroupLevelAll;
    CommitOperation(opname, aoAdd, true, false);
}

void CNUVHostGroup::Update(unsigned setmask, const std::string& name, const std::string& desc,
                           const nuv_string_list& hosts)
{
    unsigned mask = setmask;
    if ((mask & kHostGroupName) != 0) {
        if (name == m_name)
            mask &= ~kHostGroupName;
        else
            ValidateProperty(kHostGroupPropName, &name, nullptr, false);
    }
    if ((mask & kHostGroupDesc) != 0)
        ValidateProperty(kHostGroupPropDesc, &desc, nullptr, false);
    nuv_string_list wanted;
    if ((mask & kHostGroupHosts) != 0) {
        wanted = hosts;
        wanted.sort();
        wanted.unique();
        for (const std::string& host : wanted)
            ValidateProperty(kHostGroupPropHost, &host, nullptr, false);
    }

    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoModify, m_name, "", false))
        return;
    EnsureInfoLevel(kHostGroupLevelAll);
    nuv_attr_changes changes;
    ReplaceOrRemove(kHostGroupDesc, mask, kAttrDesc, desc, this->desc(), changes);
    if ((mask & kHostGroupHosts) != 0) {
        nuv_string_list current;
        members(current);
        if (!ValueChanges(kAttrHosts, current, wanted, changes))
            mask &= ~kHostGroupHosts;
    }

    if (mask != 0) {
        if (IsRpc()) {
            nuv_rpc_request request;
            request.name = "rpc-hgroup-set";
            request.addArg("hgroup", m_name);
            request.addArg("setmask", u2str(mask));
            request.addArg("name", name);
            request.addArg("desc", desc);
            request.addArg("hosts", listToStr(wanted));
            CallRpc(request);
            // The daemon renamed the entry: this object keeps the old name
            // and DN until the group is read again.
            UpdateEntry(changes, true);
        } else {
            std::string newName = name;
            InternalUpdate(mask, changes, &newName);
        }
    }
    CommitOperation(opname, aoModify, true, false);
}

void CNUVHostGroup::Remove(bool byName)
{
    // A group named but not read: without its entry the direct removal
    // would take it from the users and then delete nothing.
    if (byName && !m_valid && !m_name.empty() && !IsRpc()) {
        const std::string name = m_name;
        if (!Get(name, kHostGroupLevelName, true))
            throw ENUVError(NUV_FMT(_("Object %s %s not found."), KindWord().c_str(),
                                    ObjectReference(name).c_str()),
                            "");
    }
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoRemove, m_name, "", byName))
        return;
    if (IsRpc()) {
        RemoveOnPath(byName);
    } else {
        LeaveUsers();
        InternalRemove(byName, nullptr);
    }
    CommitOperation(opname, aoRemove, false, false);
}

void CNUVHostGroup::LeaveUsers()
{
    // Every user, listed whole before the first change: a listing that
    // cannot be had whole stops the removal with nothing changed.
    CNUVUsersAllowing(m_conn, "x-nuv-allowed-host-groups", m_name).Leave();
}

// ---------------------------------------------------------------------------
// Host groups: the backup record

void CNUVHostGroup::InternalSave(std::ostream& os, bool verbose)
{
    if (verbose)
        NUV_LOG(llNotice, _("Storing host group '%s'..."), m_name.c_str());
    SaveField(os, "Desc", desc());
    nuv_string_list listed;
    members(listed);
    for (const std::string& host : listed)
        SaveField(os, "Member", host);
}

int CNUVHostGroup::InternalLoad(std::istream& is, unsigned long& line, std::string& buf, bool flag)
{
    if (CNUVObject::InternalLoad(is, line, buf, flag) != kRecordLoaded)
        return kRecordUnusable;
    const std::string name = m_name;
    std::string desc;
    if (LoadField(is, line, buf, "Desc", desc, false) != kFieldFound)
        return kRecordUnusable;
    nuv_string_list listed;
    if (LoadFields(is, line, buf, "Member", listed) == kFieldBroken)
        return kRecordUnusable;

    nuv_string_list members;
    CNUVHost host(m_conn);
    for (const std::string& member : listed) {
        // The host keeps its short name; the domain becomes this one.
        const std::string local = RemoveDomain(member, "") + m_core->domain();
        if (!host.Get(local, kHostLevelEntry, false)) {
            if (buf != ">>}") {
                std::string rest;
                LoadField(is, line, buf, "", rest, false);
            }
            return kRecordUnusable;
        }
        members.push_back(local);
    }

    if (Get(name, kHostGroupLevelAll, true)) {
        Update(kHostGroupDesc | kHostGroupHosts, name, desc, members);
    } else {
        Create(name, desc);
        Update(kHostGroupHosts, name, desc, members);
    }
    NUV_LOG(llNotice, _("Object %s '%s' is loaded."), KindWord().c_str(), name.c_str());
    return kRecordLoaded;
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
