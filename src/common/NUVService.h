// Kerberos services of the domain: principals named <service>/<host><domain>
// with no directory entry of their own. The directory names a service only
// as a member of groupOfNames entries (service groups, the administrators),
// so the object reads, creates and removes the principal and finds those
// groups; the service groups, named sets of services, live here too.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "NUVKrbRecords.h"
#include "NUVObjects.h"
#include "NUVStringList.h"

namespace NUV {

// A service name as the validator "ServiceName" splits it.
struct nuv_service_name {
    std::string service;
    std::string host;
    std::string domain; // with its leading period

    // <service>/<host><domain>, without a realm.
    std::string principal() const { return service + "/" + host + domain; }
};

// Splits `name` (<service>/<host>[<domain>][@<realm>]; the realm is dropped
// and a short host gets the setting "DOMAIN"). False, with the validator's
// message in `error`, when "ServiceName" refuses it.
bool SplitServiceName(INUVCore& core, const std::string& name, nuv_service_name& parts,
                      std::string& error);
// The member DN of a service in groupOfNames entries: its principal, with
// "@" and the realm of its domain when that is not this domain.
std::string ServiceMemberDn(INUVCore& core, const nuv_service_name& parts);

class CNUVService : public CNUVObject {
public:
    explicit CNUVService(std::shared_ptr<CNUVConnection> connection);
    ~CNUVService() override;

    // Appends the names of the service groups (cn=<name>-services) that
    // list the service, configured or not; throws ENUVError when the
    // object's name is no service name.
    void sgroups(nuv_string_list& out);

    // Base operations.
    // Writes nothing but the name: the restoring domain makes the service
    // anew.
    void InternalSave(std::ostream& os, bool verbose) override;
    // Reads the name, moves it into this domain and creates the service
    // unless it exists.
    int InternalLoad(std::istream& is, unsigned long& line, std::string& buf, bool flag) override;
    // Reads the principal `name` (the loaded one when empty) directly or
    // through the daemon; the same at every level.
    void InternalGet(std::string name, nuv_info_level level, bool quiet) override;
    // Valid when a principal record is held; the object takes its name.
    bool ProcessEntity(bool quiet) override;
    // An empty principal record for a creation; a service has no entry.
    void EnsureEntity() override;
    void InternalCreate(void* extra) override;
    void InternalNotice(aoOperation op, const std::string& name,
                        const std::string& detail) override;
    // Deletes the principal (looked up first when none is held); one that
    // does not exist is no error.
    void InternalRemove(bool byName, void* extra) override;
    void Clear() override;
    // Over the daemon one request; directly the service first leaves its
    // service groups and "administrators", then its principal goes.
    void Remove(bool byName) override;
    // `name` in any form that SplitServiceName takes; in maintenance mode a
    // name that it refuses is looked up as given. After a direct read the
    // name carries "@" and the realm.
    bool Get(const std::string& name, nuv_info_level level, bool quiet) override;

    // Added operations, in this order after the destructor.
    // Creates the principal with a random key and no policy, marked as a
    // service; refuses a name that is no service name, in maintenance mode
    // too.
    virtual void Create(const std::string& name);

private:
    // The direct path's memberships: every service group that lists the
    // service, then "administrators" (with the Kerberos ACL task).
    void LeaveGroups();
    void LeaveAdministrators();

    CNUVKrbPrincipalPtr m_principal;
};

// A service group: a groupOfNames entry cn=<name>-services below
// ou=nuv-config listing services by their member DN. Only the names that
// the core configures (INUVCore::ServicesGroups) are groups, with or
// without their entry: the first member creates the entry, and directly
// the last one deletes it. A service group is never removed.
class CNUVSvcGroup : public CNUVObject {
public:
    explicit CNUVSvcGroup(std::shared_ptr<CNUVConnection> connection);
    ~CNUVSvcGroup() override;

    // The member DNs of the loaded entry, in its order ("" without entry).
    void members(nuv_string_list& out);
    // The services they name: the canonical principal, with "@" and the
    // realm for a service of another domain.
    void services(nuv_string_list& out);
    // Adds a service (any form that SplitServiceName takes; whether its
    // principal exists is not asked); one listed already changes nothing.
    void AddService(const std::string& service);
    // Takes a service out; nothing happens on a group without entry or for
    // one that is not listed.
    void RmService(const std::string& service);

    // Base operations.
    // One "Member" line per service, in the entry's order.
    void InternalSave(std::ostream& os, bool verbose) override;
    // Adds the members listed, moved into this domain, up to the first one
    // that does not exist; the group must be configured.
    int InternalLoad(std::istream& is, unsigned long& line, std::string& buf, bool flag) override;
    // Valid for a configured name; reads its entry when there is one.
    void InternalGet(std::string name, nuv_info_level level, bool quiet) override;
    // The valid flag as InternalGet left it.
    bool ProcessEntity(bool quiet) override;
    void InternalNotice(aoOperation op, const std::string& name,
                        const std::string& detail) override;
    // A service group is never removed: false when quiet, else ENUVError.
    bool CheckRemoval(bool quiet) override;
    // 0 the group's name, 1 a service.
    bool ValidateProperty(int id, const void* value, std::string* error, bool quiet) override;
    // Always throws CheckRemoval's error.
    void Remove(bool byName) override;
    bool Get(const std::string& name, nuv_info_level level, bool quiet) override;

private:
    bool HasEntry() const;
    // Sends one change of the members to the daemon and reads the entry
    // again.
    void ChangeOverRpc(const std::string& canonical, bool remove);
};

} // namespace NUV
