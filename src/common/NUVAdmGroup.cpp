// Groups of administrators: reading one, its members by DN and by principal,
// adding and taking out members over either path, and its backup record.
#include <list>

#include "INUVCore.h"
#include "INUVLdapWrapper.h"
#include "INUVRpcWrapper.h"
#include "NUVConvert.h"
#include "NUVCoreUtils.h"
#include "NUVIntl.h"
#include "NUVLdapText.h"
#include "NUVLogProvider.h"
#include "NUVObjects.h"
#include "NUVPrincipalHelpers.h"
#include "NUVRpcRequest.h"
#include "NUVService.h"
#include "NUVUser.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

// The group of an empty name.
const char* const kAdministrators = "administrators";
const char* const kAttrName = "cn";
const char* const kAttrMember = "member";
// The mask of a change of the members.
constexpr unsigned kMembersBit = 0x8;
// Every domain has it; a backup leaves it out.
const char* const kBuiltInAdmin = "admin/admin";

} // namespace

CNUVAdmGroup::CNUVAdmGroup(std::shared_ptr<CNUVConnection> connection)
    : CNUVObject(kKindAdmGroup, std::move(connection))
{
    m_name = kAdministrators;
}

CNUVAdmGroup::~CNUVAdmGroup() = default;

void CNUVAdmGroup::InternalNotice(aoOperation op, const std::string& name,
                                  const std::string& detail)
{
    NoticeOperation(op, name, detail);
}

// ---------------------------------------------------------------------------
// Reading

bool CNUVAdmGroup::Get(const std::string& name, nuv_info_level level, bool quiet)
{
    return ReadByName(NUV_OPNAME, name.empty() ? kAdministrators : name, level, quiet);
}

void CNUVAdmGroup::InternalGet(std::string name, nuv_info_level level, bool quiet)
{
    const std::string dn = TargetDn(name, level, kAttrName);
    EnsureEntity();
    std::list<std::string> attrs = {"*"};
    const std::shared_ptr<INUVLdapQuery> found =
        m_conn->ldap()->Search(dn, "(objectClass=groupOfNames)", attrs, alsBase);
    // What a read does not find must not stay behind from the last one.
    if (!found) {
        // No entry of that name: no such group, nothing to report.
        m_entity->Clear();
        return;
    }
    if (found->Count() > 1) {
        m_entity->Clear();
        if (!quiet)
            NUV_LOG(llError, _("Multiple groups of administrators. %s"), IntegrityHint().c_str());
        return;
    }
    found->First();
    if (!found->Fetch(m_entity)) {
        m_entity->Clear();
        if (!quiet)
            NUV_LOG(llError, _("Object %s %s not found."), KindWord().c_str(),
                    ObjectReference(name).c_str());
    }
}

bool CNUVAdmGroup::ProcessEntity(bool) { return m_entity && m_entity->IsValid(); }

void CNUVAdmGroup::GetLDAPMembers(std::list<std::string>& out)
{
    EnsureInfoLevel(0);
    AppendSortedValues(kAttrMember, out);
}

void CNUVAdmGroup::members(std::list<std::string>& out)
{
    GetLDAPMembers(out);
    for (std::string& member : out)
        member = DNToUser(member);
}

bool CNUVAdmGroup::IsMember(const std::string& principal)
{
    return !ListedMember(principal).empty();
}

std::string CNUVAdmGroup::ListedMember(const std::string& principal)
{
    std::list<std::string> listed;
    GetLDAPMembers(listed);
    // The server's rule decides who a listed DN names, for membership and
    // for its ACLs alike: "uid=Casey" and "uid=casey\20" are casey's.
    if (principal.empty())
        return std::string();
    return ListedDn(listed, UserToDN(principal, m_core->SettingsValue("DOMAIN_DN")));
}

// ---------------------------------------------------------------------------
// Members

void CNUVAdmGroup::AddMember(const std::string& principal)
{
    // Only a principal of this domain that its own kind finds; services
    // hold a slash, users do not. A user given by its uid is named by its
    // name: no entry of the directory is called by the number.
    std::string found;
    if (is_slashed(principal)) {
        if (CNUVService(m_conn).Get(principal, 0, false))
            found = principal;
    } else {
        CNUVUser user(m_conn);
        if (user.Get(principal, 0, false))
            found = user.name();
    }
    if (found.empty())
        return;
    if (ListedMember(found).empty())
        ChangeMember(found, UserToDN(found, m_core->SettingsValue("DOMAIN_DN")), false);
}

void CNUVAdmGroup::RmMember(const std::string& principal)
{
    // The value goes as the server lists it, so that the cached entry
    // loses it too.
    const std::string listed = ListedMember(principal);
    if (!listed.empty())
        ChangeMember(principal, listed, true);
}

void CNUVAdmGroup::ChangeMember(const std::string& principal, const std::string& member,
                                bool remove)
{
    const std::string opname = NUV_OPNAME;
    const std::string detail = remove ? NUV_FMT(_("removing member '%s'"), member.c_str())
                                      : NUV_FMT(_("adding member '%s'"), member.c_str());
    if (!StartOperation(opname, aoModify, m_name, detail, false))
        return;
    if (IsRpc()) {
        // The daemon takes the principal and builds the DN itself.
        nuv_rpc_request request;
        request.name = "rpc-agroup-mod";
        request.addArg("agroup", m_name);
        request.addArg("member", principal);
        if (remove)
            request.addArg("rm", "1");
        CallRpc(request);
        InternalGet(m_name, -1, false);
    } else {
        // A group that would lose its last member is refused by the
        // directory, and the cached entry stays as it was.
        nuv_attr_changes changes = {
            {std::string(1, remove ? aloDelete : aloAdd) + kAttrMember, member}};
        InternalUpdate(kMembersBit, changes, nullptr);
    }
    CommitOperation(opname, aoModify, false, false);
}

// ---------------------------------------------------------------------------
// Removal

bool CNUVAdmGroup::CheckRemoval(bool quiet)
{
    if (quiet)
        return false;
    throw ENUVError(_("Group of administrators can not be removed."), "");
}

void CNUVAdmGroup::Remove(bool) { CheckRemoval(false); }

// ---------------------------------------------------------------------------
// The backup record

void CNUVAdmGroup::InternalSave(std::ostream& os, bool verbose)
{
    if (verbose)
        NUV_LOG(llNotice, _("Storing group of administrators..."));
    std::list<std::string> principals;
    members(principals);
    for (const std::string& principal : principals)
        if (principal != kBuiltInAdmin)
            SaveField(os, "Member", principal);
}

int CNUVAdmGroup::InternalLoad(std::istream& is, unsigned long& line, std::string& buf, bool flag)
{
    if (CNUVObject::InternalLoad(is, line, buf, flag) != kRecordLoaded)
        return kRecordUnusable;
    // A missing group is not made: every set-up domain has its groups.
    if (!Get(m_name, 0, false))
        return kRecordUnusable;
    std::list<std::string> listed;
    if (LoadFields(is, line, buf, "Member", listed) == kFieldBroken)
        return kRecordUnusable;
    for (const std::string& member : listed) {
        if (CNUVUser(m_conn).Get(member, 0, true)) {
            AddMember(member);
            continue;
        }
        // A service of the domain the backup was made in: the same service
        // of this host name in this domain. The members added so far stay.
        const std::string local = RemoveDomain(member, "") + m_core->domain();
        if (!CNUVService(m_conn).Get(local, 0, false))
            return kRecordUnusable;
        AddMember(local);
    }
    NUV_LOG(llNotice, _("Object %s '%s' is loaded."), KindWord().c_str(), m_name.c_str());
    return kRecordLoaded;
}

} // namespace NUV
