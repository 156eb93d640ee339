// Kerberos services of the domain: principals named <service>/<host><domain>
// with no directory entry of their own. The directory names a service only
// as a member of groupOfNames entries (service groups, the administrators),
// so the object reads and creates the principal and finds those groups.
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
    void Clear() override;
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
    CNUVKrbPrincipalPtr m_principal;
};

} // namespace NUV
