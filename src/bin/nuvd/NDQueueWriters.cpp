// Who may put work into the domain's queues: the judgement of a record's
// writers.
#include "NDQueueWriters.h"

#include "INUVCore.h"
#include "NUVConvert.h"
#include "NUVDomain.h"
#include "NUVLdapText.h"
#include "NUVTask.h"
#include "NUVUtils.h"

namespace NUV {

bool IsMemberDaemon(const std::string& dn, const std::string& daemon, const std::string& base,
                    const nuv_string_list& controllers)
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
    const std::string host = principal.substr(prefix.size(), principal.find('@') - prefix.size());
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
    for (const std::string& writer : {record.creator(), record.modifier()}) {
        // Most records come from the administrators: the controllers are read
        // only for a daemon's.
        if (writer.empty() || !IsMemberDaemon(writer, daemon, base, {}))
            continue;
        if (IsMemberDaemon(writer, daemon, base, Controllers(conn)))
            return writer;
    }
    return std::string();
}

} // namespace NUV
