// Who may put work into the domain's queues: the judgement of a record's
// writers and the probe of a member's own rights.
#include "NDQueueWriters.h"

#include <list>

#include "INUVCore.h"
#include "INUVLdapWrapper.h"
#include "NUVConvert.h"
#include "NUVDomain.h"
#include "NUVException.h"
#include "NUVLdapText.h"
#include "NUVObjects.h"
#include "NUVTask.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

const char* const kAttrType = "x-nuv-task";

// Whether `ldap` may add `value` to `attr` of the entry `dn`, which holds it:
// slapd asks its rules before it looks for the value, and then refuses the
// value it finds, so nothing is written either way.
bool MayAdd(INUVLdapConnection& ldap, const std::string& dn, const std::string& attr,
            const std::string& value)
{
    try {
        ldap.SetAttrValue(dn, attr, value, aloAdd);
        // The value went meanwhile and was added: the rules let it be.
        return true;
    } catch (const ENUVError&) {
        return ldap.GetLastError() == kLdapTypeOrValueExists;
    }
}

// The type of the record `dn`, "" when there is none.
std::string RecordType(INUVLdapConnection& ldap, const std::string& dn)
{
    std::list<std::string> attrs = {kAttrType};
    const std::shared_ptr<INUVLdapQuery> found =
        ldap.Search(dn, "(objectClass=x-nuv-task-object)", attrs, alsBase);
    std::shared_ptr<INUVLdapEntity> entry;
    if (!found)
        return std::string();
    found->First();
    return found->Fetch(entry) ? entry->ValByAttr(kAttrType, true) : std::string();
}

} // namespace

bool IsMemberDaemon(const std::string& dn, const std::string& daemon, const std::string& base,
                    const std::string& realm, const nuv_string_list& controllers)
{
    const size_t end = RdnEnd(dn);
    if (end == std::string::npos || daemon.empty())
        return false;
    const std::string rdn = dn.substr(0, end);
    const size_t equals = rdn.find('=');
    if (equals == std::string::npos || string2lower(Trim(rdn.substr(0, equals))) != "uid" ||
        !SameEntryDn(dn.substr(end + 1), "ou=users," + base))
        return false;
    const std::string principal = UnescapeRdnValue(Trim(rdn.substr(equals + 1)));
    const std::string prefix = daemon + "/";
    if (principal.size() <= prefix.size() ||
        string2lower(principal.substr(0, prefix.size())) != string2lower(prefix))
        return false;
    const size_t at = principal.find('@');
    const std::string host = principal.substr(prefix.size(), at - prefix.size());
    // A trusted realm may hold a principal of a controller's name: its
    // daemon is none of this domain's.
    if (at != std::string::npos && string2lower(principal.substr(at + 1)) != string2lower(realm))
        return true;
    for (const std::string& controller : controllers)
        if (SameHostName(host, controller))
            return false;
    return true;
}

const nuv_string_list& CNDQueueWriters::Controllers(const std::shared_ptr<CNUVConnection>& conn)
{
    if (!m_controllers) {
        nuv_string_list found;
        CNUVDomain(conn).EnumerateNUVServers(found);
        m_controllers = std::move(found);
    }
    return *m_controllers;
}

std::string CNDQueueWriters::MemberWriter(const std::shared_ptr<CNUVConnection>& conn,
                                          const CNUVTask& record)
{
    const std::string daemon = m_core.SettingsValue("NUVD_USER");
    const std::string base = m_core.SettingsValue("DOMAIN_DN");
    const std::string realm = m_core.SettingsValue("REALM");
    for (const std::string& writer : {record.creator(), record.modifier()}) {
        // Most records come from the administrators: the controllers are read
        // only for a daemon's.
        if (writer.empty() || !IsMemberDaemon(writer, daemon, base, realm, {}))
            continue;
        if (IsMemberDaemon(writer, daemon, base, realm, Controllers(conn)))
            return writer;
    }
    return std::string();
}

std::string QueueWriteAllowed(INUVLdapConnection& ldap, const std::string& base,
                              unsigned long nextTask, unsigned long nextEvent)
{
    const std::pair<const nuv_object_kind*, unsigned long> queues[] = {{&kKindTask, nextTask},
                                                                      {&kKindEvTask, nextEvent}};
    for (const auto& [kind, next] : queues) {
        const std::string container = std::string(kind->container) + "," + base;
        // The container's name is among its values.
        const std::string name = container.substr(3, container.find(',') - 3);
        if (MayAdd(ldap, container, "ou", name))
            return container;
        if (next <= 1)
            continue;
        const std::string record = ChildDn("x-nuv-id", u64Tostr(next - 1), container);
        const std::string type = RecordType(ldap, record);
        if (!type.empty() && MayAdd(ldap, record, kAttrType, type))
            return record;
    }
    return std::string();
}

} // namespace NUV
