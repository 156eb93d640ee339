// Kerberos services: their names, reading and creating the principal over
// either path, the service groups that list one, and its backup record.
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
    return UserToDN(CannonicalizePrincipalName(core, parts.principal(), parts.domain),
                    core.SettingsValue("DOMAIN_DN"));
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
    nuv_service_name parts;
    std::string error;
    if (!SplitServiceName(*m_core, m_name, parts, error))
        throw ENUVError(error, "");
    std::list<std::string> attrs = {"cn"};
    const std::shared_ptr<INUVLdapQuery> found = m_conn->ldap()->Search(
        std::string(kDnConfig) + "," + m_core->SettingsValue("DOMAIN_DN"),
        AndFilter("objectClass=groupOfNames", "member", ServiceMemberDn(*m_core, parts)), attrs,
        alsOneLevel);
    if (!found)
        return;
    found->First();
    std::shared_ptr<INUVLdapEntity> entry;
    while (found->Fetch(entry)) {
        // The administrators and other groups of principals are no service
        // groups.
        const std::string cn = entry->ValByAttr("cn", false);
        const size_t suffix = cn.find(kSvcGroupSuffix);
        if (suffix != std::string::npos)
            out.push_back(cn.substr(0, suffix));
    }
}

// ---------------------------------------------------------------------------
// Creation

void CNUVService::Create(const std::string& name)
{
    nuv_service_name parts;
    std::string error;
    if (!SplitServiceName(*m_core, name, parts, error))
        throw ENUVError(error, "");
    const std::string principal = parts.principal();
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

void CNUVService::Remove(bool)
{
    throw ENUVInternalError(_("not available yet"), "", NUV_SITE);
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

} // namespace NUV
