// Who may put work into the domain's queues, which every host carries out as
// root: the administrators and the controllers' daemons. A member host's
// daemon only marks the tasks meant for it done or failed. The passes judge
// each record by the directory's own note of its writers, and a member's
// start tells whether the directory's rules let its daemon write more.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "NUVStringList.h"

namespace NUV {

class CNUVConnection;
class CNUVTask;
class INUVCore;
class INUVLdapConnection;

// Whether `dn` names the daemon of a host that is none of `controllers`:
// the entry uid=<daemon>/<host>,ou=users,<base> (as the directory spells it,
// a realm after the host's name included), or a daemon's of another realm
// than `realm`, whatever its host's name. Any other writer (an
// administrator, a controller's daemon, the root DN, a restore, which leaves
// the root DN or none) is not one.
bool IsMemberDaemon(const std::string& dn, const std::string& daemon, const std::string& base,
                    const std::string& realm, const nuv_string_list& controllers);

// The writers of the records a pass reads, judged against the controllers
// of the domain, which are read once a pass, when first needed.
class CNDQueueWriters {
public:
    explicit CNDQueueWriters(INUVCore& core) : m_core(core) {}

    // The next pass reads the controllers anew: a host's flags may change.
    void Forget() { m_controllers.reset(); }
    // The DN of the member host's daemon that made `record` or changed it
    // last, "" when neither did. Its tasks' marks leave a task done or
    // failed and its events unmarked, so a record that it wrote and that a
    // pass would run may hold another type or data than was queued.
    std::string MemberWriter(const std::shared_ptr<CNUVConnection>& conn, const CNUVTask& record);

private:
    const nuv_string_list& Controllers(const std::shared_ptr<CNUVConnection>& conn);

    INUVCore& m_core;
    std::optional<nuv_string_list> m_controllers;
};

// The first entry of the queues that `ldap`, bound as a member host's
// daemon, may change where only the administrators and the controllers may
// (a container, or the type of the record before the id that a queue's
// counter hands out next, `nextTask` and `nextEvent`), "" when the directory
// refuses each. It changes nothing: each probe adds to an entry a value
// that the entry holds already, which slapd refuses only after it has asked
// its rules. `base` is the domain's base DN.
std::string QueueWriteAllowed(INUVLdapConnection& ldap, const std::string& base,
                              unsigned long nextTask, unsigned long nextEvent);

} // namespace NUV
