// Password policies: each one an entry below ou=policies,ou=nuv-config with
// five of its values and the Kerberos password policy of the same name with
// all eight, the three lockout values only there. The policy object reads
// and compares both sides, keeps them in step through its changes (undoing
// the first half of a direct change whose second half fails), repairs a
// missing side and writes its backup record.
#pragma once

#include <memory>
#include <string>

#include "NUVKrbRecords.h"
#include "NUVObjects.h"
#include "NUVStringList.h"

namespace NUV {

// The bits of a policy change: the Kerberos module's policy mask, also the
// "setmask" of a change sent to the daemon. The first five are kept on both
// sides, the lockout values in Kerberos only.
enum : unsigned {
    kPolicyMaxLife = 0x1,
    kPolicyMinLife = 0x2,
    kPolicyMinLength = 0x4,
    kPolicyMinClasses = 0x8,
    kPolicyHistory = 0x10,
    kPolicyMaxFailure = 0x20,
    kPolicyFailCountInterval = 0x40,
    kPolicyLockoutDuration = 0x80,
    kPolicyShared = 0x1f,
    kPolicyAll = 0xff,
};

// The policy that every domain has and that is never removed.
constexpr const char* kDefaultPolicy = "default";

class CNUVPolicy : public CNUVObject {
public:
    explicit CNUVPolicy(std::shared_ptr<CNUVConnection> connection);
    ~CNUVPolicy() override;

    // The directory's values (all of them but the lockout values) and the
    // Kerberos record's lockout values; each getter throws "NUV object isn't
    // valid." unless both sides were read.
    unsigned min_life() const;
    unsigned max_life() const;
    unsigned min_length() const;
    unsigned min_classes() const;
    unsigned history_num() const;
    unsigned max_fail() const;
    unsigned failcnt_interval() const;
    unsigned lockout_duration() const;
    // The Kerberos side itself, shared with the object.
    CNUVKrbPolicyPtr krbpolicy() const;
    // Appends the names of the users that name the policy, in the order the
    // directory gives them.
    void users(nuv_string_list& out);

    // Base operations.
    void InternalSave(std::ostream& os, bool verbose) override;
    // Updates an existing policy with all eight values of the record, or
    // creates it.
    int InternalLoad(std::istream& is, unsigned long& line, std::string& buf, bool flag) override;
    // Reads the entry by its DN and the Kerberos policy (directly or from
    // the daemon), whatever the entry's outcome; a policy reads the same at
    // every level.
    void InternalGet(std::string name, nuv_info_level level, bool quiet) override;
    // Valid when both sides are there; a one-sided policy, or one whose five
    // shared values differ, is reported as an integrity doubt unless quiet.
    bool ProcessEntity(bool quiet) override;
    // The entry and a Kerberos record with its defaults, for a creation.
    void EnsureEntity() override;
    // The Kerberos policy, then the entry.
    void InternalRemove(bool byName, void* extra) override;
    // Over the daemon, or the entry and then the Kerberos policy; the entry
    // goes again when the Kerberos policy cannot be made.
    void InternalCreate(void* extra) override;
    // `extra` points to the shared pointer of the changed Kerberos record.
    // Over the daemon, or the Kerberos policy and then the entry; the old
    // Kerberos values come back when the entry cannot be changed.
    void InternalUpdate(unsigned mask, nuv_attr_changes& attrs, void* extra) override;
    void InternalNotice(aoOperation op, const std::string& name,
                        const std::string& detail) override;
    bool IsSystemObject() override;
    void Clear() override;
    // "default" and a policy that users name may not go.
    bool CheckRemoval(bool quiet) override;
    // Whether the five shared values agree on both sides.
    bool CheckConsistency(std::string& error) override;
    void Remove(bool byName) override;
    bool Get(const std::string& name, nuv_info_level level, bool quiet) override;

    // Added operations, in this order after the destructor. Times are in
    // seconds; every value is stored as it is on both sides.
    virtual void Create(const std::string& name, unsigned minLife, unsigned maxLife,
                        unsigned minLength, unsigned minClasses, unsigned history,
                        unsigned maxFail, unsigned failCountInterval, unsigned lockoutDuration);
    // Changes the values that `mask` selects (kPolicy...).
    virtual void Update(unsigned mask, unsigned minLife, unsigned maxLife, unsigned minLength,
                        unsigned minClasses, unsigned history, unsigned maxFail,
                        unsigned failCountInterval, unsigned lockoutDuration);
    // Makes the side that is missing from the one that is there: the entry
    // from the Kerberos policy, or the Kerberos policy (with a lockout after
    // three failures) from the entry. The valid flag tells the outcome.
    virtual void Recreate(const std::string& name);

private:
    // The values kept on both sides, in the order of their bits' table in
    // NUVPolicy.cpp: minimum life, maximum life, minimum length, minimum
    // classes, history.
    static constexpr int kSharedValues = 5;

    // Whether the shared values are the same on both sides.
    bool SidesAgree() const;
    // Prepares the entry of a new policy named as the object, with the
    // shared values of `record`.
    void PrepareEntry(const CNUVKrbPolicy& record);
    // Throws "NUV object isn't valid." unless both sides were read.
    void RequireValid() const;

    unsigned m_shared[kSharedValues] = {};
    CNUVKrbPolicyPtr m_krb;
};

} // namespace NUV
