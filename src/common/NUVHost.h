// The computers of the domain and their groups: a host is one entry below
// ou=hosts and its principal "host/<name>", a host group an entry there that
// lists host names. The daemon, the client plug-in, the PAM module, the SSSD
// configuration and the domain object read them; the host flags text is
// defined here once for the whole system.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "NUVKrbRecords.h"
#include "NUVObjects.h"
#include "NUVStringList.h"

namespace NUV {

// The host flags text: "[" and the letters that are set, always in the order
// P, C, F, D, then "]". Readers look for a letter anywhere in the text.
constexpr char kHostFlagPDC = 'P';      // primary domain controller
constexpr char kHostFlagDC = 'C';       // domain controller
constexpr char kHostFlagFS = 'F';       // file server
constexpr char kHostFlagDisabled = 'D'; // the host principal gets no tickets
// The flags of the configured server when its entry holds none.
constexpr const char* kServerHostFlags = "[PCF]";

// `flags` with `letter` set or cleared, written in the order above; a letter
// other than P, C, F and D only puts the others in order.
std::string ModHostFlags(const std::string& flags, char letter, bool set);

// Property ids of CNUVHost::ValidateProperty.
enum : int {
    kHostPropName = 0,
    kHostPropDesc = 1,
    kHostPropFlags = 2,
};

// Loading levels of a host: the entry alone, or the entry and the host
// principal.
enum : nuv_info_level {
    kHostLevelEntry = 0,
    kHostLevelPrincipal = 1,
};

class CNUVHost : public CNUVObject {
public:
    explicit CNUVHost(std::shared_ptr<CNUVConnection> connection);
    ~CNUVHost() override;

    // Getters of a loaded host; they never load (a host that is not loaded
    // throws "NUV object isn't valid.").
    std::string desc();
    std::string flags() const;
    // The directory-server id of a domain controller, 0 for other hosts.
    uint32_t serverID();
    bool IsPDC();
    // A domain controller that is not the primary one.
    bool IsBDC();
    bool IsDisabled();
    bool IsFS();
    // Appends the names of the host groups that list the host, in the
    // directory's order.
    void hgroups(nuv_string_list& out);
    // Appends the host's service principals, without their realm.
    void hservices(nuv_string_list& out);
    // The host principal's record, read at level 1 (loading the host that
    // far), shared with the object.
    CNUVKrbPrincipalPtr princ();

    // Base operations.
    void InternalSave(std::ostream& os, bool verbose) override;
    int InternalLoad(std::istream& is, unsigned long& line, std::string& buf, bool flag) override;
    // Reads the entry cn=<name> (the loaded one when `name` is empty) and,
    // from level 1, the principal "host/<name>".
    void InternalGet(std::string name, nuv_info_level level, bool quiet) override;
    // Takes the flags and the server id from the entry, with the defaults
    // of the configured server; from level 1 the host is valid only with
    // both its entry and its principal.
    bool ProcessEntity(bool quiet) override;
    // The entry and an empty principal record, for a creation.
    void EnsureEntity() override;
    void InternalRemove(bool byName, void* extra) override;
    void InternalCreate(void* extra) override;
    void InternalNotice(aoOperation op, const std::string& name,
                        const std::string& detail) override;
    // Flags and server id stay until the next read.
    void Clear() override;
    bool CheckRemoval(bool quiet) override;
    bool ValidateProperty(int id, const void* value, std::string* error, bool quiet) override;
    void Remove(bool byName) override;
    // `name` is a short or fully qualified host name; the host is read under
    // the fully qualified one.
    bool Get(const std::string& name, nuv_info_level level, bool quiet) override;

    // Added operations, in this order after the destructor.
    virtual void Create(const std::string& name, const std::string& desc);
    virtual void Update(const std::string& desc);
    virtual void SetFlags(const std::string& flags, uint32_t serverId);

private:
    void ReadPrincipal(const std::string& name);
    // The direct path of Remove before the host itself goes: its host
    // groups, users' allowed hosts, its service principals and, for a
    // domain controller, its daemon's membership in "administrators".
    void RemoveReferences();
    // The names of the users whose home server the host is, sorted; a
    // listing that fails is logged and gives none.
    nuv_string_list UsersHomedHere();
    bool Has(char letter) const;
    // Throws "NUV object isn't valid." unless the host is loaded.
    void RequireLoaded() const;

    std::string m_flags;
    uint32_t m_serverId = 0;
    CNUVKrbPrincipalPtr m_principal;
};

// Property ids of CNUVHostGroup::ValidateProperty.
enum : int {
    kHostGroupPropName = 0,
    kHostGroupPropHost = 1,
    kHostGroupPropDesc = 2,
};

// Change bits of a host group.
enum : unsigned {
    kHostGroupName = 0x1,
    kHostGroupDesc = 0x4,
    kHostGroupHosts = 0x8,
};

// Loading levels of a host group: the name alone, or every attribute.
enum : nuv_info_level {
    kHostGroupLevelName = 0,
    kHostGroupLevelAll = 1,
};

class CNUVHostGroup : public CNUVObject {
public:
    explicit CNUVHostGroup(std::shared_ptr<CNUVConnection> connection);
    ~CNUVHostGroup() override;

    // Getters: each loads every attribute first.
    std::string desc();
    // Append the member hosts to `out`, then sort all of it.
    void hosts(nuv_string_list& out);
    void members(nuv_string_list& out);

    // Add or take out one member, by a short or fully qualified name (stored
    // fully qualified); a host already there, or not there, changes nothing.
    void AddHost(const std::string& host);
    void RmHost(const std::string& host);

    // Base operations.
    void InternalSave(std::ostream& os, bool verbose) override;
    int InternalLoad(std::istream& is, unsigned long& line, std::string& buf, bool flag) override;
    void InternalGet(std::string name, nuv_info_level level, bool quiet) override;
    bool ProcessEntity(bool quiet) override;
    // The direct path of a change: with kHostGroupName `extra` points to the
    // new name (a std::string) and the entry is renamed first; a change of
    // the values that fails then puts the old name back.
    void InternalUpdate(unsigned mask, nuv_attr_changes& attrs, void* extra) override;
    void InternalNotice(aoOperation op, const std::string& name,
                        const std::string& detail) override;
    // "Domain Computers", "Domain Controllers" and "Domain File Servers".
    bool IsSystemObject() override;
    bool ValidateProperty(int id, const void* value, std::string* error, bool quiet) override;
    void Remove(bool byName) override;
    bool Get(const std::string& name, nuv_info_level level, bool quiet) override;

    // Added operations, in this order after the destructor.
    virtual void Create(const std::string& name, const std::string& desc);
    virtual void Update(unsigned mask, const std::string& name, const std::string& desc,
                        const nuv_string_list& hosts);

private:
    // AddHost and RmHost: `mode` is aloAdd or aloDelete.
    void ChangeMember(const std::string& host, char mode);
    // Renames the entry in the directory and in the cache.
    void RenameEntry(const std::string& name);
    // The direct path of a removal: the group leaves the allowed host
    // groups of every user who lists it.
    void LeaveUsers();
};

// Host management rights of a user: whether `admin` may manage the computer
// `host`, or the computer group `hgroup`. The built-in administrator may,
// without a read; a user that cannot be read may not; domain
// administrators and all-host adders may; a host adder may manage the hosts
// of its allowed hosts and of its allowed host groups (a group that is not
// there is skipped after its Warning), and "Domain Computers" and its
// allowed host groups themselves. The lock bit is not consulted: a locked
// user gets no tickets to ask with. Names compare exactly; the calls only
// read, through `conn`, whose failures pass on.
bool IfAdminCanManageHost(std::shared_ptr<CNUVConnection> conn, const std::string& admin,
                          const std::string& host);
bool IfAdminCanManageHostGroup(std::shared_ptr<CNUVConnection> conn, const std::string& admin,
                               const std::string& hgroup);

} // namespace NUV
