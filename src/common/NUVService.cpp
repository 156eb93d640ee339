// Kerberos services: their names, reading, creating and removing the
// principal over either path, the service groups that list one, and its
// backup record; then the service groups themselves.
#include "NUVService.h"

#include <list>
#include <map>

#include "INUVCore.h"
#include "INUVKadm5Connection.h"
#include "INUVLdapWrapper.h"
#include "INUVRpcWrapper.h"
#include "NUVConvert.h"
#include "NUVCoreUtils.h"
#include "NUVDomain.h"
#include "NUVIntl.h"
#include "NUVLdapText.h"
#include "NUVLogProvider.h"
#include "NUVPrincipalHelpers.h"
#include "NUVRpcRequest.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

// A service group's entry is cn=<group> and this.
const char* const kSvcGroupSuffix = "-services";
const char* const kAttrMember = "member";
// The mask of a change of a service group's members.
constexpr unsigned kMembersBit = 0x8;
const char* const kAdministrators = "administrators";

// How groupOfNames entries name the service: without the realm of this
// domain, with that of another.
std::string CanonicalOf(INUVCore& core, const nuv_service_name& parts)
{
    return CannonicalizePrincipalName(core, parts.principal(), parts.domain);
}

// The service of a member DN: the text between its first "=" and its first
// ",", "" when the DN has no such text.
std::string ServiceOfMember(const std::string& dn)
{
    const size_t equals = dn.find('=');
    const size_t comma = dn.find(',');
    if (equals == std::string::npos || comma == std::string::npos || comma < equals)
        return std::string();
    return dn.substr(equals + 1, comma - equals - 1);
}

// Splits a service name or throws the validator's message.
nuv_service_name SplitOrThrow(INUVCore& core, const std::string& name)
{
    nuv_service_name parts;
    std::string error;
    if (!SplitServiceName(core, name, parts, error))
        throw ENUVError(error, "");
    return parts;
}

} // namespace

bool SplitServiceName(INUVCore& core, const std::string& name, nuv_service_name& parts,
                      std::string& error)
{
    std::map<std::string, std::string> out;
    if (!core.ValidateValue("ServiceName", &name, nullptr, &out, &error))
        return false;
    parts.service = out["name"];
    parts.host = out["host"];
    parts.domain = out["domain"];
    return true;
}

std::string ServiceMemberDn(INUVCore& core, const nuv_service_name& parts)
{
    return UserToDN(CanonicalOf(core, parts), core.SettingsValue("DOMAIN_DN"));
}

// ---------------------------------------------------------------------------
// Construction and state

CNUVService::CNUVService(std::shared_ptr<CNUVConnection> connection)
    : CNUVObject(kKindService, std::move(connection))
{
}

CNUVService::~CNUVService() = default;

void CNUVService::Clear()
{
    CNUVObject::Clear();
    m_principal.reset();
}

void CNUVService::EnsureEntity()
{
    if (!m_principal)
        m_principal = std::make_shared<CNUVKrbPrincipal>();
}

void CNUVService::InternalNotice(aoOperation op, const std::string& name,
                                 const std::string& detail)
{
    NoticeOperation(op, name, detail);
}

// ---------------------------------------------------------------------------
// Reading

bool CNUVService::Get(const std::string& name, nuv_info_level level, bool quiet)
{
    nuv_service_name parts;
    std::string error;
    std::string principal = name;
    if (SplitServiceName(*m_core, name, parts, error))
        principal = parts.principal();
    else if (!m_core->MaintenanceMode()) {
        if (!quiet)
            NUV_LOG(llError, "%s", error.c_str());
        return false;
    }
    return ReadByName(NUV_OPNAME, principal, level, quiet);
}

// The miss is reported by ProcessEntity.
void CNUVService::InternalGet(std::string name, nuv_info_level level, bool)
{
    if (name.empty()) {
        if (!m_valid)
            throw ENUVCheckError(_("NUV object isn't valid."), "");
        name = m_name;
    }
    if (level == -1)
        level = m_level;
    m_level = level;
    // A principal deleted since the last read must not stay behind, on
    // either path: an answer without one leaves no record.
    m_principal = PrincipalOnPath(name);
    m_name = name;
}

bool CNUVService::ProcessEntity(bool quiet)
{
    if (m_principal) {
        m_name = m_principal->name;
        return true;
    }
    if (!quiet)
        LogNotFound(m_name);
    return false;
}

void CNUVService::sgroups(nuv_string_list& out)
{
    const nuv_service_name parts = SplitOrThrow(*m_core, m_name);
    nuv_string_list names;
    ListEveryValue(*m_conn->ldap(), std::string(kDnConfig) + "," + m_core->SettingsValue("DOMAIN_DN"),
                   AndFilter("objectClass=groupOfNames", "member", ServiceMemberDn(*m_core, parts)),
                   "cn", names);
    for (const std::string& cn : names) {
        // The administrators and other groups of principals are no service
        // groups.
        const size_t suffix = cn.find(kSvcGroupSuffix);
        if (suffix != std::string::npos)
            out.push_back(cn.substr(0, suffix));
    }
}

// ---------------------------------------------------------------------------
// Creation

void CNUVService::Create(const std::string& name)
{
    const std::string principal = SplitOrThrow(*m_core, name).principal();
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoAdd, principal, "", false))
        return;
    m_name = principal;
    EnsureEntity();
    m_principal->name = m_name;
    InternalCreate(nullptr);
    CommitOperation(opname, aoAdd, true, false);
}

void CNUVService::InternalCreate(void*)
{
    if (!m_principal)
        throw ENUVCheckError(_("NUV object isn't valid."), "");
    if (!IsRpc()) {
        AddServicePrincipal(Kadm5(), m_principal);
        return;
    }
    nuv_rpc_request request;
    request.name = "rpc-service-add";
    request.addArg("svc", m_name);
    CallRpc(request);
}

// ---------------------------------------------------------------------------
// Removal

void CNUVService::Remove(bool byName)
{
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoRemove, m_name, "", byName))
        return;
    // Over the daemon the memberships are its business. Directly they go
    // first: a failure there leaves the principal, which names the service
    // in the groups still listing it.
    if (!IsRpc())
        LeaveGroups();
    RemoveOnPath(byName);
    m_principal.reset();
    CommitOperation(opname, aoRemove, false, false);
}

void CNUVService::LeaveGroups()
{
    nuv_string_list names;
    sgroups(names);
    CNUVSvcGroup group(m_conn);
    // A group that is not configured, or not a group name, is reported by
    // its Get and passed over.
    for (const std::string& name : names)
        if (group.Get(name, 0, false))
            group.RmService(m_name);
    LeaveAdministrators();
}

void CNUVService::LeaveAdministrators()
{
    CNUVAdmGroup administrators(m_conn);
    if (!administrators.Get(kAdministrators, 0, false))
        return;
    // The group lists a principal under the name that it was added by:
    // normally the service groups' form, but a name read back from
    // Kerberos carries this domain's realm.
    const std::string canonical = CanonicalOf(*m_core, SplitOrThrow(*m_core, m_name));
    bool removed = false;
    for (const std::string& form : {canonical, m_name}) {
        if ((removed && form == canonical) || !administrators.IsMember(form))
            continue;
        administrators.RmMember(form);
        removed = true;
    }
    if (removed)
        QueueKrbAclUpdate(m_conn);
}

void CNUVService::InternalRemove(bool, void*)
{
    DeletePrincipal(Kadm5(), m_principal, m_name);
    m_valid = false;
}

// ---------------------------------------------------------------------------
// The backup record

void CNUVService::InternalSave(std::ostream&, bool verbose)
{
    if (verbose)
        NUV_LOG(llNotice, _("Storing service '%s'..."), m_name.c_str());
}

int CNUVService::InternalLoad(std::istream& is, unsigned long& line, std::string& buf, bool flag)
{
    if (CNUVObject::InternalLoad(is, line, buf, flag) != kRecordLoaded)
        return kRecordUnusable;
    // The host keeps its short name; the domain becomes this one.
    const std::string name = RemoveDomain(m_name, "") + m_core->domain();
    if (!Get(name, 0, true))
        Create(name);
    NUV_LOG(llNotice, _("Object %s '%s' is loaded."), KindWord().c_str(), m_name.c_str());
    return kRecordLoaded;
}

// ---------------------------------------------------------------------------
// Service groups

CNUVSvcGroup::CNUVSvcGroup(std::shared_ptr<CNUVConnection> connection)
    : CNUVObject(kKindSvcGroup, std::move(connection))
{
}

CNUVSvcGroup::~CNUVSvcGroup() = default;

void CNUVSvcGroup::InternalNotice(aoOperation op, const std::string& name,
                                  const std::string& detail)
{
    NoticeOperation(op, name, detail);
}

bool CNUVSvcGroup::HasEntry() const { return m_entity && !m_entity->dn.empty(); }

bool CNUVSvcGroup::Get(const std::string& name, nuv_info_level level, bool quiet)
{
    return NameAccepted(name, "SvcGroupName", false, quiet) &&
           ReadByName(NUV_OPNAME, name, level, quiet);
}

void CNUVSvcGroup::InternalGet(std::string name, nuv_info_level level, bool quiet)
{
    if (name.empty()) {
        if (!m_valid)
            throw ENUVCheckError(_("NUV object isn't valid."), "");
        name = m_name;
    }
    if (level != -1)
        m_level = level;
    if (!IsMemberOfList(m_core->ServicesGroups(), name)) {
        if (!quiet)
            LogNotFound(name);
        return;
    }
    // A configured name is a group, whether its entry exists or not.
    m_valid = true;
    m_name = name;
    std::list<std::string> attrs = {"*"};
    switch (ReadEntryAt(ChildDn("cn", name + kSvcGroupSuffix, m_base), "(objectClass=groupOfNames)",
                        attrs)) {
    case EntryRead::found:
        break;
    case EntryRead::missing:
        // ReadEntryAt emptied the entry: members listed before (a re-read
        // after the daemon deleted it) must not stay.
        if (!quiet)
            LogNotFound(name);
        break;
    case EntryRead::several:
        m_entity->Clear();
        if (!quiet)
            NUV_LOG(llError, _("Multiple service groups with the same name '%s'."), name.c_str());
        break;
    }
}

bool CNUVSvcGroup::ProcessEntity(bool) { return m_valid; }

void CNUVSvcGroup::members(nuv_string_list& out)
{
    out.clear();
    if (HasEntry())
        m_entity->ValsByAttr(kAttrMember, out, true);
}

void CNUVSvcGroup::services(nuv_string_list& out)
{
    out.clear();
    nuv_string_list listed;
    members(listed);
    for (const std::string& member : listed) {
        const std::string service = ServiceOfMember(member);
        if (!service.empty())
            out.push_back(service);
    }
}

void CNUVSvcGroup::AddService(const std::string& service)
{
    const std::string canonical = CanonicalOf(*m_core, SplitOrThrow(*m_core, service));
    const std::string member = UserToDN(canonical, m_core->SettingsValue("DOMAIN_DN"));
    nuv_string_list listed;
    members(listed);
    // The server's rule decides: "uid=SMTP/MX..." lists smtp/mx already.
    if (!ListedDn(listed, member).empty())
        return;
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoModify, m_name,
                        NUV_FMT(_("adding member '%s'"), member.c_str()), false))
        return;
    if (IsRpc()) {
        ChangeOverRpc(canonical, false);
    } else if (HasEntry()) {
        nuv_attr_changes changes = {{std::string(1, aloAdd) + kAttrMember, member}};
        InternalUpdate(kMembersBit, changes, nullptr);
    } else {
        // The first member brings the entry: groupOfNames needs one.
        EnsureEntity();
        m_entity->Clear();
        m_entity->dn = ChildDn("cn", m_name + kSvcGroupSuffix, m_base);
        m_entity->values.emplace("objectClass", "top");
        m_entity->values.emplace("objectClass", "groupOfNames");
        m_entity->values.emplace("cn", m_name + kSvcGroupSuffix);
        m_entity->values.emplace(kAttrMember, member);
        InternalCreate(nullptr);
    }
    CommitOperation(opname, aoModify, false, false);
}

void CNUVSvcGroup::RmService(const std::string& service)
{
    if (!HasEntry())
        return;
    const std::string canonical = CanonicalOf(*m_core, SplitOrThrow(*m_core, service));
    // The value goes as the server lists it: it deletes only a value that
    // its rule finds, and the cached entry must lose it too.
    nuv_string_list listed;
    members(listed);
    const std::string member =
        ListedDn(listed, UserToDN(canonical, m_core->SettingsValue("DOMAIN_DN")));
    if (member.empty())
        return;
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoModify, m_name,
                        NUV_FMT(_("removing member '%s'"), member.c_str()), false))
        return;
    if (IsRpc()) {
        ChangeOverRpc(canonical, true);
    } else if (listed.size() > 1) {
        nuv_attr_changes changes = {{std::string(1, aloDelete) + kAttrMember, member}};
        InternalUpdate(kMembersBit, changes, nullptr);
    } else {
        // The last member takes the entry with it; the deletion leaves the
        // entry object as it was, and what it held is gone.
        InternalRemove(true, nullptr);
        m_entity->Clear();
    }
    CommitOperation(opname, aoModify, false, false);
}

void CNUVSvcGroup::ChangeOverRpc(const std::string& canonical, bool remove)
{
    nuv_rpc_request request;
    request.name = "rpc-sgroup-mod";
    request.addArg("sgroup", m_name);
    request.addArg("service", canonical);
    if (remove)
        request.addArg("rm", "1");
    CallRpc(request);
    InternalGet(m_name, -1, false);
}

bool CNUVSvcGroup::ValidateProperty(int id, const void* value, std::string* error, bool quiet)
{
    if (m_core->MaintenanceMode())
        return true;
    switch (id) {
    case 0:
        return ValidateWith("SvcGroupName", value, error, quiet);
    case 1:
        return ValidateWith("ServiceName", value, error, quiet);
    default:
        return PropertyRefused(UnknownPropertyText(id), error, quiet);
    }
}

bool CNUVSvcGroup::CheckRemoval(bool quiet)
{
    if (quiet)
        return false;
    throw ENUVError(_("Service group can not be removed."), "");
}

void CNUVSvcGroup::Remove(bool) { CheckRemoval(false); }

// ---------------------------------------------------------------------------
// The service group's backup record

void CNUVSvcGroup::InternalSave(std::ostream& os, bool verbose)
{
    if (verbose)
        NUV_LOG(llNotice, _("Storing service group '%s'..."), m_name.c_str());
    nuv_string_list listed;
    services(listed);
    for (const std::string& service : listed)
        SaveField(os, "Member", service);
}

int CNUVSvcGroup::InternalLoad(std::istream& is, unsigned long& line, std::string& buf, bool flag)
{
    if (CNUVObject::InternalLoad(is, line, buf, flag) != kRecordLoaded)
        return kRecordUnusable;
    const std::string name = m_name;
    if (!Get(name, 0, true))
        throw ENUVError(NUV_FMT(_("Object %s %s not found."), KindWord().c_str(),
                                ObjectReference(name).c_str()),
                        "");
    std::list<std::string> listed;
    if (LoadFields(is, line, buf, "Member", listed) == kFieldBroken)
        return kRecordUnusable;
    CNUVService service(m_conn);
    for (const std::string& member : listed) {
        // The host keeps its short name; the domain becomes this one. The
        // members added so far stay.
        const std::string local = RemoveDomain(member, "") + m_core->domain();
        if (!service.Get(local, 0, false))
            return kRecordUnusable;
        AddService(local);
    }
    NUV_LOG(llNotice, _("Object %s '%s' is loaded."), KindWord().c_str(), m_name.c_str());
    return kRecordLoaded;
}

} // namespace NUV
