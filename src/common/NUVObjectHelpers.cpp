// Steps that several programs need and that touch more than one object:
// the computer objects of the server and of this host, a service's keys in
// a keytab, an entry's operational stamps and named timestamps below an
// object's entry (whose names reach the directory only escaped, so that a
// name never addresses another entry).
#include "NUVObjects.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <ostream>

#include "INUVCore.h"
#include "INUVKadm5Connection.h"
#include "INUVLdapWrapper.h"
#include "NUVConvert.h"
#include "NUVCoreUtils.h"
#include "NUVException.h"
#include "NUVFileSystem.h"
#include "NUVHost.h"
#include "NUVIntl.h"
#include "NUVKeytabFile.h"
#include "NUVLogProvider.h"
#include "NUVPrincipalHelpers.h"
#include "NUVService.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

const char* const kTimestampClass = "x-nuv-timestamp-object";
const char* const kTimestampAttr = "x-nuv-timestamp";
const char* const kWrittenAttr = "modifyTimestamp";

std::shared_ptr<CNUVHost> LoadedHost(const std::shared_ptr<CNUVConnection>& conn,
                                     const std::string& name)
{
    auto host = std::make_shared<CNUVHost>(conn);
    if (!host->Get(name, 0, true))
        throw ENUVError(NUV_FMT(_("Failed to obtain host info for '%s'."), name.c_str()), "");
    return host;
}

void RequireArgument(const std::string& value, const char* function)
{
    if (value.empty())
        throw ENUVCheckError(NUV_FMT(_("Argument is empty for '%s'."), function), "");
}

void RequireValid(const CNUVObject& object)
{
    if (!object.IsValid())
        throw ENUVCheckError(_("NUV object isn't valid."), "");
}

// The DN of the loaded object's entry, "" when it has none.
std::string EntryDn(const CNUVObject& object)
{
    const std::shared_ptr<INUVLdapEntity> entity = object.entity();
    return entity ? entity->dn : std::string();
}

// The timestamp entry `name` below `parent` with when it was last written,
// null when there is none.
std::shared_ptr<INUVLdapEntity> FindTimestamp(INUVLdapConnection& ldap, const std::string& parent,
                                              const std::string& name)
{
    std::list<std::string> attrs{"*", kWrittenAttr};
    const std::shared_ptr<INUVLdapQuery> query =
        ldap.Search(parent, AndFilter(std::string("objectClass=") + kTimestampClass, "cn", name),
                    attrs, alsOneLevel);
    std::shared_ptr<INUVLdapEntity> entry;
    if (!query)
        return nullptr;
    query->First();
    if (!query->Fetch(entry))
        return nullptr;
    return entry;
}

// Where a write of the named timestamp `name` of `function` goes and what it
// writes (t = 0: now); false for an object without entry, which keeps none.
bool TimestampWrite(CNUVObject& object, const std::string& name, time_t t, const char* function,
                    std::string& dn, std::string& text)
{
    RequireArgument(name, function);
    RequireValid(object);
    const std::string parent = EntryDn(object);
    if (parent.empty())
        return false;
    text = TimeToStr(t == 0 ? time(nullptr) : t, true);
    dn = ChildDn("cn", name, parent);
    return true;
}

// Whether two keytab names are one path, compared as written: the daemon's
// keytab is known by its path, whatever lies there.
bool SameKeytab(const std::string& a, const std::string& b)
{
    return !b.empty() && std::filesystem::path(a).lexically_normal() ==
                             std::filesystem::path(b).lexically_normal();
}

// The account that owns `keytab` when it is the daemon's own, "" for any
// other keytab.
std::string DaemonAccountOf(INUVCore& core, const std::string& keytab)
{
    return SameKeytab(keytab, core.SettingsValue("SERVER_KEYTAB")) ? core.SettingsValue("NUVD_USER")
                                                                   : "";
}

const INUVKadm5ConnectionPtr& RequireKadm5(const std::shared_ptr<CNUVConnection>& conn)
{
    const INUVKadm5ConnectionPtr& kadm = conn->kadm5();
    if (!kadm)
        throw ENUVCheckError(_("Kadmin interface for this connection unavalable."), "");
    return kadm;
}

} // namespace

std::shared_ptr<CNUVHost> GetServer(std::shared_ptr<CNUVConnection> conn)
{
    const std::string name = conn->pCore()->serverName();
    return LoadedHost(conn, name);
}

std::shared_ptr<CNUVHost> GetHost(std::shared_ptr<CNUVConnection> conn)
{
    const std::string name = conn->pCore()->hostName();
    return LoadedHost(conn, name);
}

bool UpdateServiceInKeytab(std::shared_ptr<CNUVConnection> conn, const std::string& keytabName,
                           const std::string& principal, bool create)
{
    RequireArgument(keytabName, "UpdateServiceInKeytab");
    RequireArgument(principal, "UpdateServiceInKeytab");
    // The daemon's keytab is recognised by its path, with or without a type.
    const std::string keytab = KeytabFilePath(keytabName);
    const INUVKadm5ConnectionPtr& kadm = RequireKadm5(conn);
    bool written = false;
    ChangeKeytab(keytab, DaemonAccountOf(*conn->pCore(), keytab), [&](const std::string& copy) {
        const bool held = kadm->KeytabCheckPrincipal(copy, principal);
        if (held)
            kadm->KeytabRmPrincipal(copy, principal);
        CNUVService service(conn);
        if (!service.Get(principal, 0, true)) {
            if (!create)
                return held;
            service.Create(principal);
        }
        kadm->KeytabAddPrincipal(copy, principal, false);
        written = true;
        return true;
    });
    return written;
}

bool RemoveServiceFromKeytab(std::shared_ptr<CNUVConnection> conn, const std::string& keytabName,
                             const std::string& principal)
{
    RequireArgument(keytabName, "RemoveServiceFromKeytab");
    RequireArgument(principal, "RemoveServiceFromKeytab");
    const std::string keytab = KeytabFilePath(keytabName);
    struct stat st {};
    if (lstat(keytab.c_str(), &st) != 0 && errno == ENOENT)
        return false;
    const INUVKadm5ConnectionPtr& kadm = RequireKadm5(conn);
    bool removed = false;
    ChangeKeytab(keytab, DaemonAccountOf(*conn->pCore(), keytab), [&](const std::string& copy) {
        if (!kadm->KeytabCheckPrincipal(copy, principal))
            return false;
        kadm->KeytabRmPrincipal(copy, principal);
        removed = true;
        return true;
    });
    return removed;
}

void ShowLdapOperInfo(CNUVObject& object, std::ostream& out)
{
    RequireValid(object);
    const std::shared_ptr<INUVLdapEntity> entity = object.entity();
    if (!entity || entity->dn.empty())
        return;
    out << _("Created: ") << GeneralizedTimeToStr(entity->created(), true) << std::endl;
    out << _("Creator: ") << DNToUser(entity->creator()) << std::endl;
    out << _("Modified: ") << GeneralizedTimeToStr(entity->modified(), true) << std::endl;
    out << _("Modifier: ") << DNToUser(entity->modifier()) << std::endl;
}

void SetNUVTimestamp(CNUVObject& object, const std::string& name, time_t t)
{
    std::string dn;
    std::string text;
    if (!TimestampWrite(object, name, t, "SetNUVTimestamp", dn, text))
        return;
    const std::string parent = EntryDn(object);
    try {
        object.conn()->ldap()->SetAttrValue(dn, kTimestampAttr, text, aloReplace);
        return;
    } catch (const std::exception& e) {
        // Usually the first write of this name: the entry is made below.
        NUV_LOG(llDebug, "%s", e.what());
    }
    INUVLdapConnection& ldap = *object.conn()->ldap();
    const std::shared_ptr<INUVLdapEntity> found = FindTimestamp(ldap, parent, name);
    if (found && !found->dn.empty()) {
        ldap.SetAttrValue(found->dn, kTimestampAttr, text, aloReplace);
        return;
    }
    const std::shared_ptr<INUVLdapEntity> entry = ldap.AllocEntity();
    entry->dn = dn;
    entry->values.emplace("objectClass", "top");
    entry->values.emplace("objectClass", kTimestampClass);
    entry->values.emplace(kTimestampAttr, text);
    entry->Create();
}

std::string GetNUVTimestamp(CNUVObject& object, const std::string& name)
{
    RequireArgument(name, "GetNUVTimestamp");
    return ReadNUVTimestamp(object, name).text;
}

nuv_named_timestamp ReadNUVTimestamp(CNUVObject& object, const std::string& name)
{
    RequireArgument(name, "ReadNUVTimestamp");
    RequireValid(object);
    const std::string parent = EntryDn(object);
    if (parent.empty())
        return {};
    const std::shared_ptr<INUVLdapEntity> found =
        FindTimestamp(*object.conn()->ldap(), parent, name);
    if (!found)
        return {};
    return {found->ValByAttr(kTimestampAttr, false), found->ValByAttr(kWrittenAttr, true)};
}

std::map<std::string, std::string> ListNUVTimestamps(CNUVObject& object,
                                                     const std::string& prefix)
{
    RequireValid(object);
    std::map<std::string, std::string> found;
    const std::string parent = EntryDn(object);
    if (parent.empty())
        return found;
    std::list<std::string> attrs{kTimestampAttr};
    // All of them, whatever the server's size limit: a daemon's marks of
    // what it ran may be many.
    const std::shared_ptr<INUVLdapQuery> query = object.conn()->ldap()->SearchAll(
        parent,
        std::string("(&(objectClass=") + kTimestampClass + ")(cn=" + EscapeFilterValue(prefix) +
            "*))",
        attrs, alsOneLevel);
    if (!query)
        return found;
    query->First();
    std::shared_ptr<INUVLdapEntity> entry;
    while (query->Fetch(entry)) {
        // The name as the entry's DN holds it; cn may hold other values.
        const std::string name = DNToUser(entry->dn);
        if (name.size() >= prefix.size() && string2lower(name.substr(0, prefix.size())) ==
                                                string2lower(prefix))
            found[name] = entry->ValByAttr(kTimestampAttr, true);
    }
    return found;
}

bool ListEveryValue(INUVLdapConnection& ldap, const std::string& base, const std::string& filter,
                    const char* attr, std::list<std::string>& out)
{
    std::list<std::string> attrs = {attr != nullptr ? attr : "1.1"};
    const std::shared_ptr<INUVLdapQuery> found = ldap.SearchAll(base, filter, attrs, alsOneLevel);
    if (!found)
        return false;
    found->First();
    std::shared_ptr<INUVLdapEntity> entry;
    while (found->Fetch(entry))
        out.push_back(attr != nullptr ? entry->ValByAttr(attr, false) : entry->dn);
    return true;
}

void AddNUVTimestamp(CNUVObject& object, const std::string& name, time_t t)
{
    std::string dn;
    std::string text;
    if (!TimestampWrite(object, name, t, "AddNUVTimestamp", dn, text))
        return;
    // The code of a failure is read from the connection that failed.
    const std::shared_ptr<INUVLdapConnection> ldap = object.conn()->ldap();
    std::multimap<std::string, std::string> attrs = {
        {"objectClass", "top"}, {"objectClass", kTimestampClass}, {kTimestampAttr, text}};
    try {
        ldap->AddDN(dn, attrs);
    } catch (const ENUVError&) {
        if (ldap->GetLastError() != kLdapAlreadyExists)
            throw;
        ldap->SetAttrValue(dn, kTimestampAttr, text, aloReplace);
    }
}

void RemoveNUVTimestamp(CNUVObject& object, const std::string& name)
{
    RequireArgument(name, "RemoveNUVTimestamp");
    RequireValid(object);
    const std::string parent = EntryDn(object);
    if (!parent.empty())
        object.conn()->ldap()->DeleteDN(ChildDn("cn", name, parent));
}

} // namespace NUV
