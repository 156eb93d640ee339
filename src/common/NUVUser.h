// Domain users and their POSIX groups, the two kinds below ou=users. A user
// is one entry and a Kerberos principal of the same name: the user object
// reads both by level, answers every attribute of the entry in its text form
// and checks the values that creation and changes take. The daemon's
// sessions, the PAM module, the client plug-in and the other kinds (groups,
// hosts, administrator groups) rely on these reads. A group is one
// posixGroup entry, with no Kerberos side: its members by name, and the
// users whose primary group it is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "NUVKrbRecords.h"
#include "NUVObjects.h"
#include "NUVStringList.h"

namespace NUV {

class INUVLdapQuery;

// The capability word of a user ("x-nuv-user-cap"); bits beyond the ones
// below have no reader.
typedef uint32_t nuv_user_caps;
// The user's set of Linux capabilities (the second number of
// "x-nuv-user-caps").
typedef uint32_t nuv_linux_caps;

enum : nuv_user_caps {
    kUserCapHostAdder = 0x1,    // manages the hosts of its allowed hosts and host groups
    kUserCapAllHostAdder = 0x2, // manages every host
    kUserCapAdmUser = 0x4,      // administrative user
    kUserCapLocked = 0x40000000,
    kUserCapAdm = 0x80000000, // domain administrator
    // Any of these lets an unlocked user log in to the daemon.
    kUserCapLogin = kUserCapAdm | kUserCapAllHostAdder | kUserCapHostAdder | kUserCapAdmUser,
    // The bits that a direct SetCaps stores.
    kUserCapStored = kUserCapAdm | kUserCapLocked | kUserCapAdmUser | kUserCapAllHostAdder |
                     kUserCapHostAdder,
};

// Property ids of ValidateProperty; 3 has no rule.
enum : int {
    kUserPropName = 0,
    kUserPropUid = 1,
    kUserPropGid = 2,
    kUserPropHome = 4,
    kUserPropHomeType = 5,
    kUserPropGecos = 6,
    kUserPropShell = 7,
    kUserPropDesc = 8,
    kUserPropFullName = 9,
    kUserPropPolicy = 10,
    kUserPropHomeServer = 11,
    kUserPropLocalGroups = 12,
};

// The bits of CNUVUser::Update: which of its arguments apply. Other bits
// mean nothing to a user and go to the daemon as they are.
enum : unsigned {
    kUserSetGid = 0x2,
    kUserSetDesc = 0x4,
    kUserSetUid = 0x10,
    kUserSetHome = 0x20,
    kUserSetShell = 0x40,
    kUserSetFullName = 0x80,
    kUserSetGecos = 0x100,
    kUserSetPolicy = 0x200,   // the entry's and the principal's
    kUserSetPwChange = 0x400, // the principal's "password change required"
    kUserSetHomeType = 0x800,
    kUserSetHomeServer = 0x4000,
    kUserSetLocalGroups = 0x8000,
    kUserSetUnlock = 0x20000, // the principal's failed log-ons are forgotten
};

// Loading levels of a user: what each read asks the directory for. Levels 1
// to 3 (and any above 4) also read the principal when the connection is
// authenticated and administers Kerberos; level 4 reads every attribute and
// no principal.
enum : nuv_info_level {
    kUserLevelName = 0,
    kUserLevelAccount = 1,    // numbers, texts, capability word, policy
    kUserLevelLinuxCaps = 2,  // and the Linux capabilities
    kUserLevelAccess = 3,     // and the allowed hosts and host groups
    kUserLevelEverything = 4, // every attribute, no principal
};

// The Linux capabilities text "0x<first>:0x<set>" (hexadecimal). Reading
// takes two numbers or leaves both outputs alone and returns false.
bool _ldap2linuxCaps(const std::string& text, unsigned& first, unsigned& set);
// The text for `set`, carrying over the first number of `old` (0 when `old`
// is empty or unreadable).
std::string _linuxCaps2ldap(const std::string& old, unsigned set);

// The uid or gid of a backup record, which may not be below the setting
// "MINIMUM_UID" or "MINIMUM_GID" (1000 when it is no number): the number,
// or ENUVError with the minimum's text, or `unreadable` when the text is
// no number.
enum class nuv_record_id { uid, gid };
unsigned RecordId(INUVCore& core, nuv_record_id kind, const std::string& text,
                  const ENUVError& unreadable);

// A uid or gid that another account holds already, refused by a direct
// creation or change. A caller that took the id from the domain's counter
// takes the next one instead.
class ENUVIdTaken : public ENUVError {
public:
    using ENUVError::ENUVError;
};

// What a caller that reads or creates many accounts knows of those below
// ou=users already, so that it need not search the container for each:
// users' and groups' DNs by name and by number, as one listing of the
// container found them; a name or number that it does not hold was free
// then. While a bundle holds one (CNUVAccountIndexScope), its reads by name
// or number answer from it (a name or number that it holds twice sends the
// read to the container, which names every holder), its creations and
// changes check their ids against it and search the container for an id it
// calls free, and they keep it in step. What other bundles and programs
// change meanwhile is not in it.
class CNUVAccountIndex {
public:
    enum class Kind { user, group };

    // Every user and group below the users container, listed whole.
    static std::shared_ptr<CNUVAccountIndex> Listed(CNUVConnection& conn, INUVCore& core);

    // The DNs of the accounts of the name (the number), none when it is free.
    std::vector<std::string> DnsOfName(Kind kind, const std::string& name) const;
    std::vector<std::string> DnsOfNumber(Kind kind, unsigned number) const;
    // The name of the account at `dn`, "" when the index does not hold it.
    std::string NameAt(Kind kind, const std::string& dn) const;
    // The account at `dn` is named `name` (and, with `names`, holds the
    // others too, the first its name) and holds `number` now (whatever it
    // held before); Forget: it is gone.
    void Note(Kind kind, const std::string& name, unsigned number, const std::string& dn);
    void Note(Kind kind, const std::vector<std::string>& names, unsigned number,
              const std::string& dn);
    void Forget(Kind kind, const std::string& dn);

private:
    struct Account {
        std::vector<std::string> names;
        unsigned number = 0;
    };
    // The DNs as the listing gave them, in the order they were noted.
    typedef std::vector<std::string> Holders;
    struct Accounts {
        std::map<std::string, Account> byDn;   // by lower-case DN
        std::map<std::string, Holders> byName; // lower-case name
        std::map<unsigned, Holders> byNumber;
    };
    CNUVAccountIndex() = default;
    Accounts& Of(Kind kind) { return kind == Kind::user ? m_users : m_groups; }
    const Accounts& Of(Kind kind) const { return kind == Kind::user ? m_users : m_groups; }

    Accounts m_users;
    Accounts m_groups;
};

// Gives the bundle `index` for the life of the scope, then what it had.
class CNUVAccountIndexScope {
public:
    CNUVAccountIndexScope(CNUVConnection& conn, std::shared_ptr<CNUVAccountIndex> index);
    ~CNUVAccountIndexScope();
    CNUVAccountIndexScope(const CNUVAccountIndexScope&) = delete;
    CNUVAccountIndexScope& operator=(const CNUVAccountIndexScope&) = delete;

private:
    CNUVConnection& m_conn;
    std::shared_ptr<CNUVAccountIndex> m_previous;
};

// How a key names an account: as a name or, when no account has that
// name, as a number (the kinds' Get), or as a number alone.
enum class AccountKey { nameOrNumber, number };

// The entries of the kind that `key` names below `container`, as the
// kind's Get and the domain's lookups find them: the entries whose name it
// is and, when there are none and it reads as a number, those whose number
// it is (equality searches of the container, which its indexes on the name
// and number attributes serve; both holders of a name held twice come
// back). With the bundle's index: the one account it knows by the name (the
// number) read at its DN, or the entry at the DN made of the name. With
// AccountKey::number the name is never asked for. Null when nothing
// answers.
std::shared_ptr<INUVLdapQuery> FindAccountEntries(CNUVConnection& conn,
                                                  CNUVAccountIndex::Kind kind,
                                                  const std::string& container,
                                                  const std::string& key,
                                                  std::list<std::string>& attrs,
                                                  AccountKey form = AccountKey::nameOrNumber);

class CNUVUser : public CNUVObject {
public:
    explicit CNUVUser(std::shared_ptr<CNUVConnection> connection);
    ~CNUVUser() override;

    // Getters: each loads the user to its level first (a user that is not
    // loaded throws "NUV object isn't valid."). Missing values read as ""
    // or 0; unreadable numbers are logged and read as 0.
    const std::string& strUID();
    uid_t uid();
    const std::string& strGID();
    gid_t gid();
    nuv_user_caps caps();
    bool IsHostAdder();
    bool IsAllHostAdder();
    bool IsAdmUser();
    bool IsLocked();
    bool IsAdm();
    // Not locked, and one of the bits of kUserCapLogin.
    bool CanLogin();
    std::string home();
    std::string fullname();
    std::string gecos();
    std::string shell();
    std::string policy();
    std::string desc();
    // Before compatibility "1.5" the domain keeps no home type (""), and every
    // home is on the domain's server: neither reads anything.
    std::string hometype();
    std::string homeserver();
    unsigned miclevel();
    nuv_linux_caps linuxCaps();
    // The name of the primary group, "" when it cannot be found (logged).
    std::string pgroup();
    // The lists append what the user has to `out` and then sort all of it.
    void lgroups(nuv_string_list& out);
    void AllowedHosts(nuv_string_list& out);
    void AllowedHostGroups(nuv_string_list& out);
    // The groups that list the user as a member, without loading more;
    // `out` stays as it was when the users container cannot be searched.
    void sgroups(nuv_string_list& out);
    // The principal record read at level 1, shared with the object; empty
    // without Kerberos administration. Refused on an anonymous connection
    // and for a user loaded at level 4, which has no record.
    CNUVKrbPrincipalPtr princ();
    // Whether the user's failed logins reached the maximum of the user's
    // password policy (never, for a policy without one). Needs the
    // principal record (princ's refusals apply; none: "NUV object isn't
    // valid.") and a policy that can be read. In NUVPolicy.cpp.
    bool IsFailLocked();

    // Changes of one attribute of a loaded user, over the daemon
    // ("rpc-user-attr", "rpc-user-hosts") or directly.
    //
    // The capability word; the word the user has already changes nothing.
    // Directly only the bits of kUserCapStored are written, the groups
    // "hostadders" and "administrators" follow them (the old word goes back
    // when a group refuses its change), the lock bit forbids or allows the
    // principal's tickets, and the Kerberos ACL task is queued. A change of
    // the lock bit needs the principal's record: without one it is refused
    // before anything is written.
    void SetCaps(nuv_user_caps caps);
    // The set of Linux capabilities; the first number of the text stays.
    // Written even when it is the set the user has.
    void SetLinuxCaps(nuv_linux_caps caps);
    // The photo's bytes as they are; null or length 0 removes it. Before
    // compatibility "1.5" the domain keeps no photos: nothing happens.
    void SetPhoto(const char* data, unsigned long length);
    // A copy of the photo (released with free), read from the directory on
    // either path; null without one and before compatibility "1.5".
    char* GetPhoto(unsigned long& length);
    void SetMICLevel(unsigned level);
    // The whole new lists, each name counted once; only the difference is
    // written, in one change. Queues the Kerberos ACL task for a user with
    // capabilities.
    void SetAllowedHosts(const nuv_string_list& hosts, const nuv_string_list& hostGroups);

    // Whether the last read found two or more entries of its key.
    bool Ambiguous() const { return m_ambiguous; }

    // Base operations.
    void InternalSave(std::ostream& os, bool verbose) override;
    int InternalLoad(std::istream& is, unsigned long& line, std::string& buf, bool flag) override;
    // Finds the entry by "uid", then by "uidNumber" (a key that names
    // nobody), or re-reads the loaded entry by its DN when `name` is empty;
    // then the principal, under the name the entry gives.
    void InternalGet(std::string name, nuv_info_level level, bool quiet) override;
    // Valid when the entry was found and, where the principal was read,
    // both sides exist; a one-sided user is reported as an integrity doubt.
    bool ProcessEntity(bool quiet) override;
    // The entry and an empty principal record, for a creation.
    void EnsureEntity() override;
    void InternalRemove(bool byName, void* extra) override;
    void InternalCreate(void* extra) override;
    void InternalUpdate(unsigned mask, nuv_attr_changes& attrs, void* extra) override;
    void InternalNotice(aoOperation op, const std::string& name,
                        const std::string& detail) override;
    void Clear() override;
    // Whether the entry and the principal name the same password policy.
    bool CheckConsistency(std::string& error) override;
    bool ValidateProperty(int id, const void* value, std::string* error, bool quiet) override;
    void Remove(bool byName) override;
    // `key` is a user name or a user id.
    bool Get(const std::string& key, nuv_info_level level, bool quiet) override;
    // Reads the user whose entry is at `dn` (a listing's), whatever its name.
    bool GetAt(const std::string& dn, nuv_info_level level, bool quiet);
    // Takes `value` out of the access list `attr` ("x-nuv-allowed-hosts" or
    // "x-nuv-allowed-host-groups") of the user that a listing gave as
    // `listed` (its DN, "uid" and "x-nuv-user-cap"): one change by that DN,
    // directly, whether or not the principal exists; a value or a user that
    // went meanwhile counts as taken out. True when the user has
    // capabilities, which the Kerberos ACLs follow (the caller queues their
    // task once for all).
    bool LeaveAllowed(const INUVLdapEntity& listed, const char* attr, const std::string& value);

    // Added operations, in this order after the destructor.
    // Creates the user: the entry and the principal (with `password`,
    // which is neither copied nor logged), on the direct path also the
    // home directory's task, the membership in the domain users' group and
    // the broadcast. A principal that this call made goes again with the
    // entry when the creation fails half-way.
    virtual void Create(const std::string& name, const std::string& password,
                        const std::string& homeType, const std::string& home,
                        const std::string& homeServer, const std::string& shell,
                        const std::string& gecos, const std::string& desc,
                        const std::string& fullName, const std::string& policy,
                        const std::string& localGroups, gid_t gid, uid_t uid, bool pwChange);
    // Changes what the bits of `mask` select (kUserSet...); on the direct
    // path a value that the user has already is left out, Kerberos changes
    // first and is put back when the entry refuses its change. The bits that
    // change the principal need its record: without Kerberos administration
    // they are refused before anything is written.
    virtual void Update(unsigned mask, const std::string& homeType, const std::string& home,
                        const std::string& homeServer, const std::string& shell,
                        const std::string& gecos, const std::string& desc,
                        const std::string& fullName, const std::string& policy,
                        const std::string& localGroups, gid_t gid, uid_t uid, bool pwChange);
    // Sets the password of the principal; its password policy decides.
    // The password is never logged; the daemon request's copy is wiped.
    virtual void ChangePwd(const std::string& password);

protected:
    // Whether the domain is at compatibility "1.5" or later (compared as
    // text, as the domain's version always was): only then do entries hold
    // the home type, the home server, the local groups and the MIC level.
    bool Compatible15() const;
    // princ, refused with ENUVCheckError when the connection reads no
    // principal (authenticated, without Kerberos administration).
    CNUVKrbPrincipalPtr RequiredPrincipal();

private:
    // The entry of a direct creation, in the object's entry.
    void PrepareEntry(bool compatible15, const std::string& homeType, const std::string& home,
                      const std::string& homeServer, const std::string& shell,
                      const std::string& gecos, const std::string& desc,
                      const std::string& fullName, const std::string& policy,
                      const std::string& localGroups, gid_t gid, uid_t uid);
    // The side effects of a direct creation: the home directory's task, the
    // domain users' group and the broadcast.
    void FollowCreation(bool compatible15, const std::string& homeType);
    // A change of single attributes whose cached entry follows the daemon
    // without a read: `request` over the daemon, else `changes` directly,
    // followed there by the Kerberos ACL task when `krbAcl`; committed.
    void ChangeAttributes(const std::string& detail, nuv_attr_changes& changes,
                          nuv_rpc_request& request, bool krbAcl);
    // The user's principal record, read for a change that needs it when the
    // object holds none; none at all refuses the change.
    CNUVKrbPrincipalPtr PrincipalForChange();
    // The direct removal's read of the user with its principal; only a
    // missing entry refuses it.
    void ReadForRemoval();
    // InternalGet's read: the entry that `key` names, or the one at the
    // entry's DN again when `key` is empty (`shown` names it in the
    // not-found Warning); then the principal.
    void ReadEntry(const std::string& key, const std::string& shown, bool quiet);
    // The values of the record's fields, in its order, as InternalSave
    // writes them.
    std::vector<std::string> RecordValues();
    // The value that a restore writes for the record field `field` of the
    // user being read: the record's own, or, where a creation would refuse
    // it and the domain's default serves, that default (with a Warning
    // naming the user and both values); no password policy where the domain
    // has none to give. Throws the refusal of a value that neither serves,
    // before the restore writes anything.
    std::string RestoredValue(int field, const std::string& value);
    // The bundle's account index learns the user as it is now.
    void NoteInIndex();
    // Whether this read of `level` reads the principal too.
    bool ReadsPrincipal(nuv_info_level level) const;
    void ReadPrincipal(bool quiet);
    // The first value of `attr` as an unsigned number: 0 when absent, and
    // when unreadable (logged).
    unsigned NumberOf(const char* attr) const;

    CNUVKrbPrincipalPtr m_principal;
    std::string m_strUid;
    uid_t m_uid = 0;
    std::string m_strGid;
    gid_t m_gid = 0;
    nuv_user_caps m_caps = 0;
    bool m_ambiguous = false;
    // A restore is writing the user of a record without a password policy
    // in a domain that has no "default" to give: the policy check takes the
    // empty name then, and the principal is made without a policy.
    bool m_restoringWithoutPolicy = false;
};

// The users whose access list `attr` ("x-nuv-allowed-hosts" or
// "x-nuv-allowed-host-groups") names `value`, listed whole when made (a
// listing that cannot be had whole throws, before the caller's first
// change). Leave takes the value out of each by its DN, one change a user
// whatever its principal, and queues the Kerberos ACL task once when any of
// them has capabilities; a user that cannot be changed stops it with the
// directory's error, those before it changed.
class CNUVUsersAllowing {
public:
    CNUVUsersAllowing(CNUVConnectionPtr conn, const char* attr, const std::string& value);
    void Leave();

private:
    CNUVConnectionPtr m_conn;
    const char* m_attr;
    std::string m_value;
    std::shared_ptr<INUVLdapQuery> m_users; // null: no users container
};

// Property ids of CNUVGroup::ValidateProperty.
enum : int {
    kGroupPropName = 0,
    kGroupPropGid = 1,
    kGroupPropMember = 2, // a user name
    kGroupPropDesc = 3,   // no rule
};

// The bits of CNUVGroup::Update.
enum : unsigned {
    kGroupName = 0x1, // rename
    kGroupGid = 0x2,
    kGroupDesc = 0x4,
    kGroupMembers = 0x8,
};

// Loading levels of a group: the name only, or every attribute.
enum : nuv_info_level {
    kGroupLevelName = 0,
    kGroupLevelAll = 1,
};

// One POSIX group of the domain (cn=<name>,ou=users). Its members are the
// user names of its "memberUid" values; its primary members are the users
// whose own "gidNumber" is the group's. The group whose gid is the setting
// "NUV_DOMAIN_USERS_GID" (every new user joins it) is the system group: its
// gid stays and it is never removed.
class CNUVGroup : public CNUVObject {
public:
    explicit CNUVGroup(std::shared_ptr<CNUVConnection> connection);
    ~CNUVGroup() override;

    // Getters: each loads every attribute first.
    gid_t gid();
    std::string strGID();
    std::string desc();
    // Appends the members, then sorts all of `out`.
    void members(nuv_string_list& out);
    // Whether the group lists no member; primary members do not count.
    bool empty();
    // Appends the users whose primary group this is, then sorts all of
    // `out`; `out` stays as it was when the users cannot be searched.
    void pmembers(nuv_string_list& out);

    // Adds a member that is not listed yet / takes a listed one out; a
    // member already (or not) listed changes nothing and fires nothing.
    void AddMember(const std::string& user);
    void RmMember(const std::string& user);
    // AddMember of a user just made, whom the group is not expected to
    // list: on the direct path the add itself tells whether the group did
    // (the directory refuses a value it holds), so no search asks first;
    // the notice follows the add, and comes before the error of an add
    // refused otherwise.
    void AddNewMember(const std::string& user);

    // Base operations.
    // The gid, the description and the members.
    void InternalSave(std::ostream& os, bool verbose) override;
    // Restores the group of a record, creating it or changing its gid (only
    // when the record's differs), description and members; a record naming
    // a member who is no user is refused with an Error and not applied.
    int InternalLoad(std::istream& is, unsigned long& line, std::string& buf, bool flag) override;
    // Finds the entry by "cn", then by "gidNumber", or re-reads the loaded
    // entry by its DN when `name` is empty.
    void InternalGet(std::string name, nuv_info_level level, bool quiet) override;
    bool ProcessEntity(bool quiet) override;
    // A rename (kGroupName, `extra` the new name) and the change of the
    // entry's values in one; when the values are refused the entry gets
    // its old name back.
    void InternalUpdate(unsigned mask, nuv_attr_changes& attrs, void* extra) override;
    void InternalNotice(aoOperation op, const std::string& name,
                        const std::string& detail) override;
    // Whether this is the system group; a loaded group is read to its gid
    // first, whatever level it was loaded at.
    bool IsSystemObject() override;
    void Clear() override;
    // Refuses a group that is the primary group of a user.
    bool CheckRemoval(bool quiet) override;
    bool ValidateProperty(int id, const void* value, std::string* error, bool quiet) override;
    void Remove(bool byName) override;
    // `name` is a group name or a gid.
    bool Get(const std::string& name, nuv_info_level level, bool quiet) override;
    // Reads the group whose entry is at `dn`, whatever its name looks like
    // (a name that Get would refuse, made in maintenance mode, included).
    bool GetAt(const std::string& dn, nuv_info_level level, bool quiet);
    // Reads the group whose gid `gid` is, as Get reads it by its gid,
    // without looking for a group of that name first.
    bool GetOfGid(gid_t gid, nuv_info_level level, bool quiet);

    // Added operations, in this order after the destructor.
    virtual void Create(const std::string& name, const std::string& desc,
                        const nuv_string_list& users, gid_t gid);
    // Changes what the bits of `setmask` select; what is as it was already
    // is left out, and nothing changed still counts as a change.
    virtual void Update(unsigned setmask, const std::string& name, gid_t gid,
                        const std::string& desc, const nuv_string_list& users);

private:
    // InternalGet of a name or, with AccountKey::number, of a gid alone.
    void ReadEntry(std::string name, nuv_info_level level, bool quiet, AccountKey form);
    // The gid rule without the system group: the bounds that the settings
    // give (every gid in maintenance mode).
    bool GidInBounds(gid_t gid, std::string* error, bool quiet);
    // Adds or removes one member (aloAdd, aloDelete) on either path.
    void ChangeMember(const std::string& user, char mode);
    // Whether the group lists `user`, compared as the directory compares
    // "memberUid" values: from the members read already (`listed` then
    // becomes the value as stored), else asked of the directory for that one
    // value, so that a large group's member list is not read for one name.
    bool Lists(const std::string& user, std::string& listed);
    // Gives the entry the RDN of `name`, the cached name following.
    void RenameEntry(const std::string& name);
    // Refuses the change to `gid` of the loaded group: another group holds
    // it, or users have this group as their primary one.
    void RefuseRenumbering(gid_t gid);
    // The bundle's account index learns the group as it is now.
    void NoteInIndex();

    std::string m_strGid;
    gid_t m_gid = 0;
    // The last read found two or more entries of its key.
    bool m_ambiguous = false;
};

} // namespace NUV
