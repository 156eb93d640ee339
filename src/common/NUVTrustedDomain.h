// Trusted domains: a Kerberos trust with one other domain, kept as an entry
// below ou=trustedDomains (the other domain's name, the host of its KDC and
// the direction) and two cross-realm principals in the own realm that carry
// the trust; the directory server answers for the other domain's suffix
// through a chained LDAP database pointed at its KDC host. The domain object
// creates and removes trusted domains through this class, the Kerberos
// client configurator reads their entries.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "NUVKrbRecords.h"
#include "NUVObjects.h"

namespace NUV {

// Property ids of ValidateProperty.
enum : int {
    kTrustedPropName = 0,
    kTrustedPropKdc = 1,
    kTrustedPropDesc = 2,
    kTrustedPropDirection = 3,
};

// Directions of a trust: bit 0x1 lets the incoming principal
// (krbtgt/<trusted realm>@<own realm>) give tickets, bit 0x2 the outgoing
// one (krbtgt/<own realm>@<trusted realm>). Only 0 and 3 pass the property
// check, and a read turns every stored value but 0 into 3.
enum : unsigned {
    kTrustDisabled = 0,
    kTrustIncoming = 1,
    kTrustOutgoing = 2,
    kTrustTwoWay = 3,
};

// The fields of Update's mask.
enum : unsigned {
    kTrustedSetKdc = 0x1,
    kTrustedSetDesc = 0x4,
    kTrustedSetDirection = 0x10000,
};

// Loading levels: 0 reads the entry, 1 both principals too.
enum : nuv_info_level {
    kTrustedLevelEntry = 0,
    kTrustedLevelPrincipals = 1,
};

class CNUVTrustedDomain : public CNUVObject {
public:
    explicit CNUVTrustedDomain(std::shared_ptr<CNUVConnection> connection);
    ~CNUVTrustedDomain() override;

    // The fields of a loaded trusted domain; they throw "NUV object isn't
    // valid." otherwise.
    const std::string& kdc() const;
    unsigned direction() const;
    std::string strDirection() const;
    // The description in the cached entry, "" when there is none.
    std::string desc();
    // The names of the two principals, derived from the name.
    const std::string& strInTGT() const { return m_inName; }
    const std::string& strOutTGT() const { return m_outName; }
    // The records of the principals, read at level 1 first; never empty: a
    // trusted domain that lacks one is not valid and throws.
    CNUVKrbPrincipalPtr inTGT();
    CNUVKrbPrincipalPtr outTGT();
    // Sets the name and derives both principal names from it.
    void InternalSetName(const std::string& name);

    // Base operations.
    // Trusted domains are no part of the domain's backup: writes nothing.
    void InternalSave(std::ostream& os, bool verbose) override;
    // The entry by its DN, and at level 1 both principals on the
    // connection's path.
    void InternalGet(std::string name, nuv_info_level level, bool quiet) override;
    // Valid when the entry was found and, at level 1, both principals;
    // a one-sided trust is reported as an integrity doubt unless quiet.
    bool ProcessEntity(bool quiet) override;
    // The entry and an empty record of each principal, for a creation.
    void EnsureEntity() override;
    // The chained provider, both principals and the entry.
    void InternalRemove(bool byName, void* extra) override;
    // The entry, then both principals with the password `extra` points to;
    // on a failure nothing that this call made stays.
    void InternalCreate(void* extra) override;
    // The principals whose direction bit changes (to the direction `extra`
    // points to), then the entry; on a failure the principals are put back.
    void InternalUpdate(unsigned mask, nuv_attr_changes& attrs, void* extra) override;
    void InternalNotice(aoOperation op, const std::string& name,
                        const std::string& detail) override;
    void Clear() override;
    bool ValidateProperty(int id, const void* value, std::string* error, bool quiet) override;
    void Remove(bool byName) override;
    // A name that is no domain name is refused with ENUVError, quiet or not.
    bool Get(const std::string& name, nuv_info_level level, bool quiet) override;

    // Added operations, in this order after the destructor.
    // The entry, the principals with `password` and the chained provider;
    // over the daemon one "rpc-trusted-set".
    virtual void Create(const std::string& name, const std::string& kdc, const std::string& desc,
                        unsigned direction, const std::string& password);
    // The fields that `mask` selects. A new KDC host moves the chained
    // provider on either path, and back when a later step fails.
    virtual void Update(unsigned mask, const std::string& kdc, const std::string& desc,
                        unsigned direction);

private:
    // Refuses a suffix that a chained provider or a database of the
    // directory server serves already, before anything is written.
    void RefuseServedSuffix() const;
    // Deletes the principals of `records` that are there and then the
    // entry, each failure logged: the undoing of a creation.
    void UndoCreation(const std::vector<CNUVKrbPrincipalPtr>& records);
    // The realm of this domain's own principals.
    std::string OwnRealm() const;

    std::string m_kdc;
    unsigned m_direction = kTrustDisabled;
    CNUVKrbPrincipalPtr m_inRecord;
    CNUVKrbPrincipalPtr m_outRecord;
    std::string m_inName;
    std::string m_outName;
};

} // namespace NUV
