// The domain object: loading the base entry, its organisation attributes
// and their update, the task-history depth, the server timestamp and the
// refusal to be removed.
#include "NUVDomain.h"

#include <list>

#include "INUVCore.h"
#include "INUVLdapWrapper.h"
#include "INUVRpcWrapper.h"
#include "NUVCoreUtils.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

// Attribute names: the first five are read from the base entry, the task-history depth from the
// task-settings entry and the timestamp from the server-timestamp entry.
const char* const kAttrOrg = "o";
const char* const kAttrState = "st";
const char* const kAttrTelephon = "telephoneNumber";
const char* const kAttrAddress = "postalAddress";
const char* const kAttrDesc = "description";
const char* const kAttrTaskHistory = "x-nuv-task-history";
const char* const kAttrTimestamp = "x-nuv-timestamp";

} // namespace

// m_version is the newest backup record version that InternalLoad accepts; InternalSave writes it
// into every record.
CNUVDomain::CNUVDomain(std::shared_ptr<CNUVConnection> connection)
    : CNUVObject(kKindDomain, std::move(connection)), m_version("1.7")
{
}

CNUVDomain::~CNUVDomain() = default;

std::string CNUVDomain::BaseDn() { return m_core->SettingsValue("DOMAIN_DN"); }

std::shared_ptr<INUVLdapEntity> CNUVDomain::FindEntry(const std::string& base,
                                                      const std::string& filter, int scope)
{
    // "*" asks for every user attribute of the entry found.
    std::list<std::string> attrs = {"*"};
    const std::shared_ptr<INUVLdapQuery> found =
        m_conn->ldap()->Search(base, filter, attrs, static_cast<alSCOPE>(scope));
    std::shared_ptr<INUVLdapEntity> entry;
    if (!found)
        return entry;
    // Only the first entry of the result set is taken; a set with no entries gives null, the same
    // as no set at all.
    found->First();
    if (!found->Fetch(entry))
        entry.reset();
    return entry;
}

// ---------------------------------------------------------------------------
// Loading

bool CNUVDomain::Get(const std::string&, nuv_info_level, bool quiet)
{
    const std::string opname = NUV_OPNAME;
    StartOperation(opname, aoNone, m_name, "", false);
    // The name argument is ignored: the domain name always comes from the core, whatever the
    // caller passed.
    m_name = m_core->domain();
    std::list<std::string> attrs = {"*"};
    const std::shared_ptr<INUVLdapQuery> found =
        m_conn->ldap()->Search(BaseDn(), "(objectClass=dcObject)", attrs, alsBase);
    if (found) {
        found->First();
        if (found->Fetch(m_entity))
            m_valid = true;
    }
    // The operation is committed whether or not the entry was found; only m_valid records the
    // outcome.
    CommitOperation(opname, aoNone, true, quiet);
    // With quiet set, a missing domain gives false without a log line.
    if (!m_valid && !quiet)
        LogNotFound(m_name);
    return m_valid;
}

// Kept empty because Get does its own search and never goes through the generic loading path.
void CNUVDomain::InternalGet(std::string, nuv_info_level, bool) {}

void CNUVDomain::Clear() { CNUVObject::Clear(); }

// ---------------------------------------------------------------------------
// Getters

std::string CNUVDomain::org()
{
    // Each getter makes sure the entry is loaded before reading the first value of its attribute.
    EnsureInfoLevel(0);
    return FirstValue(kAttrOrg);
}

std::string CNUVDomain::state()
{
    EnsureInfoLevel(0);
    return FirstValue(kAttrState);
}

std::string CNUVDomain::telephon()
{
    EnsureInfoLevel(0);
    return FirstValue(kAttrTelephon);
}

std::string CNUVDomain::address()
{
    EnsureInfoLevel(0);
    return FirstValue(kAttrAddress);
}

std::string CNUVDomain::desc()
{
    EnsureInfoLevel(0);
    return FirstValue(kAttrDesc);
}

unsigned CNUVDomain::taskHistory()
{
    EnsureInfoLevel(0);
    // A base search of a missing entry gives no result set at all, so both
    // forms of "missing" are reported.
    const std::shared_ptr<INUVLdapEntity> settings =
        FindEntry(std::string(kDnTaskSettings) + "," + BaseDn(),
                  "(&(objectClass=x-nuv-task-settings-object))", alsBase);
    // A missing settings entry logs a warning and yields a depth of 0, so a rotation to that depth
    // keeps no finished tasks.
    if (!settings) {
        NUV_LOG(llWarning, _("Object %s %s not found."), _("object"),
                ObjectReference(_("Task settings")).c_str());
        return 0;
    }
    const std::string value = settings->ValByAttr(kAttrTaskHistory, false);
    unsigned depth = 0;
    // A value that str2u cannot turn into an unsigned is an internal error rather than a default.
    if (!str2u(value, depth))
        throw ENUVInternalError(NUV_FMT(_("Domain parameter '%s' has invalid value '%s'."),
                                        kAttrTaskHistory, value.c_str()),
                                "", NUV_SITE);
    return depth;
}

std::string CNUVDomain::server_timestamp()
{
    // Unlike the other getters, this one does not load the domain itself and needs an earlier
    // successful Get.
    if (!m_valid)
        throw ENUVCheckError(_("NUV object isn't valid."), "");
    std::list<std::string> attrs = {"*"};
    // A one-level search under ou=nuv-config for the timestamp object whose cn is
    // kServerTimestampName.
    const std::shared_ptr<INUVLdapQuery> found = m_conn->ldap()->Search(
        std::string(kDnConfig) + "," + BaseDn(),
        AndFilter("objectClass=x-nuv-timestamp-object", "cn", kServerTimestampName), attrs,
        alsOneLevel);
    if (!found)
        return "NO_TIMESTAMP";
    std::shared_ptr<INUVLdapEntity> entry;
    found->First();
    // A result set with no entry logs a warning; a missing result set does not, but both give
    // "NO_TIMESTAMP".
    if (!found->Fetch(entry)) {
        NUV_LOG(llWarning, _("Object %s %s not found."), _("object"),
                ObjectReference(_("Server timestamp")).c_str());
        return "NO_TIMESTAMP";
    }
    return entry->ValByAttr(kAttrTimestamp, false);
}

// ---------------------------------------------------------------------------
// Changes

void CNUVDomain::Update(unsigned mask, const std::string& org, const std::string& state,
                        const std::string& telephon, const std::string& address,
                        const std::string& desc)
{
    const std::string opname = NUV_OPNAME;
    // If the operation cannot start, nothing is changed and nothing is committed.
    if (!StartOperation(opname, aoModify, m_name, "", false))
        return;
    nuv_attr_changes changes;
    // Each call passes a bit, its attribute, the new value and the current value, read through a
    // getter that loads the entry, and adds to the shared change list.
    ReplaceOrRemove(kDomainOrg, mask, kAttrOrg, org, this->org(), changes);
    ReplaceOrRemove(kDomainState, mask, kAttrState, state, this->state(), changes);
    ReplaceOrRemove(kDomainTelephon, mask, kAttrTelephon, telephon, this->telephon(), changes);
    ReplaceOrRemove(kDomainAddress, mask, kAttrAddress, address, this->address(), changes);
    ReplaceOrRemove(kDomainDesc, mask, kAttrDesc, desc, this->desc(), changes);
    // With mask 0 nothing is sent, but the operation is still committed.
    if (mask != 0) {
        nuv_rpc_request request;
        request.name = "rpc-domain-org";
        // The daemon request carries the mask in text form and all five values, including those
        // the mask does not select.
        request.addArg("setmask", u2str(mask));
        request.addArg("org", org);
        request.addArg("state", state);
        request.addArg("telephon", telephon);
        request.addArg("address", address);
        request.addArg("desc", desc);
        UpdateOnPath(mask, changes, request);
    }
    CommitOperation(opname, aoModify, true, false);
}

bool CNUVDomain::CheckRemoval(bool quiet)
{
    // Quiet callers get false instead of the exception.
    if (quiet)
        return false;
    throw ENUVError(_("Domain can not be removed."), "");
}

// Remove always throws, because it asks CheckRemoval without quiet.
void CNUVDomain::Remove(bool) { CheckRemoval(false); }

void CNUVDomain::InternalNotice(aoOperation op, const std::string& name,
                                const std::string& detail)
{
    NoticeOperation(op, name, detail);
}

// ---------------------------------------------------------------------------
// The domain's backup record

void CNUVDomain::InternalSave(std::ostream& os, bool verbose)
{
    if (verbose)
        NUV_LOG(llNotice, _("Storing domain '%s'..."), m_name.c_str());
    // The order of these fields must match what InternalLoad reads after Name and Version.
    SaveField(os, "Version", m_version);
    SaveField(os, "Organization", org());
    SaveField(os, "State", state());
    SaveField(os, "Telephon", telephon());
    SaveField(os, "Address", address());
    SaveField(os, "Desc", desc());
}

// The record's name is not used: the domain is the core's. A record of an
// older version has no organisation fields to restore.
int CNUVDomain::InternalLoad(std::istream& is, unsigned long& line, std::string& buf, bool)
{
    std::string name;
    std::string version;
    if (LoadField(is, line, buf, "Name", name, false) != kFieldFound ||
        LoadField(is, line, buf, "Version", version, false) != kFieldFound)
        return kRecordUnusable;
    // Versions are compared as strings. With m_version "1.7", a record of "1.8" is refused, a
    // record of "1.7" has its fields read, and a record of "1.6" only logs that it was loaded.
    if (version > m_version)
        throw ENUVError(NUV_FMT(_("Unsupported domain version '%s'."), version.c_str()), "");
    if (version >= m_version) {
        std::string org;
        std::string state;
        std::string telephon;
        std::string address;
        std::string desc;
        const std::pair<const char*, std::string*> fields[] = {{"Organization", &org},
                                                               {"State", &state},
                                                               {"Telephon", &telephon},
                                                               {"Address", &address},
                                                               {"Desc", &desc}};
        // A single missing field makes the whole record unusable before Update runs, so no partial
        // organisation data is applied.
        for (const auto& field : fields)
            if (LoadField(is, line, buf, field.first, *field.second, false) != kFieldFound)
                return kRecordUnusable;
        // All five bits are set, so any field stored as empty removes that attribute from the
        // entry.
        Update(kDomainOrg | kDomainState | kDomainTelephon | kDomainAddress | kDomainDesc, org,
               state, telephon, address, desc);
    }
    NUV_LOG(llNotice, _("Object %s '%s' is loaded."), _("info for domain"), m_name.c_str());
    return kRecordLoaded;
}

void QueueKrbAclUpdate(const CNUVConnectionPtr& conn)
{
    CNUVDomain domain(conn);
    // A quiet Get: when the domain cannot be read, no task is queued and nothing is logged.
    if (!domain.Get("", 0, true))
        return;
    // The task carries no data; CreateTask returns "" when the same task is already pending, and
    // the reminder is still logged.
    domain.CreateTask("update-krb-acl", "");
    NUV_LOG(llWarning, _("Kerberos ACL may be changed. Don't forget invoke 'admin-apply' command."));
}

} // namespace NUV
