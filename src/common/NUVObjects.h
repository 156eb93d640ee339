// The base of every directory object (the domain, users, groups, policies,
// hosts, services, tasks, documents ...): one protocol of loading by level,
// validated operations with their check and notification triggers, the
// choice between the daemon and the direct path, and the table of kinds.
// A kind adds its fields, its reads and its operations; the mechanics that
// all kinds share live here once. The groups of administrators, a kind that
// needs nothing beyond the base, live here too.
//
// The virtual operations of CNUVObject are in the order that every kind
// keeps (tests/common/NUVObjects_test.cpp checks every slot): never reorder
// or insert one; kinds add theirs after the destructor.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "NUVException.h"
#include "NUVLdapText.h"
#include "NUVTypes.h"

namespace NUV {

class INUVLdapConnection;
class INUVLdapEntity;
struct nuv_rpc_request;

// How much of an object a read loads: -1 where an operation reads again
// means the level loaded now, 0 the entry itself, 1 and above what each
// kind defines (level 1 adds the Kerberos record of the kinds that have one).
typedef int nuv_info_level;

// The operation of StartOperation, CommitOperation and InternalNotice.
enum aoOperation : int {
    aoNone = 0,   // reading
    aoAdd = 1,    // fires <opname>:ADDED
    aoModify = 2, // fires <opname>:MODIFIED
    aoRemove = 3, // fires <opname>:REMOVED
};

enum aoTriggerActionType : int {
    aoNotify = 0, // the outcome is ignored
    aoCheck = 1,  // every handler must agree
};

// Suffixes of the per-object triggers, after the operation name and ":".
constexpr const char* kTriggerCheckRemoval = "CHECK_REMOVAL";
constexpr const char* kTriggerDoRemoving = "DO_REMOVING";
constexpr const char* kTriggerAdded = "ADDED";
constexpr const char* kTriggerModified = "MODIFIED";
constexpr const char* kTriggerRemoved = "REMOVED";

// The data of every per-object trigger. It lives on the firing call's
// stack: handlers must not keep it.
struct nuv_object_action_extra {
    std::shared_ptr<CNUVConnection> connection; // a copy of the object's
    bool flag;
};

// The data of the trigger "DeleteObject", fired for removal by a kind that
// the domain does not know; a handler that dealt with it sets `handled`.
struct nuv_delete_object_extra {
    std::shared_ptr<CNUVConnection> connection;
    std::string type;
    bool checkOnly;
    bool handled;
};

// The data of "DoPortableSave" (after each object record) and
// "DoPortableSaveStage" (between the sections of a whole-domain backup);
// `kind` is the kind just written (the domain's for a stage), `stream` the
// stream being written, so that a handler can append records of its own.
// It lives on the writer's stack for the trigger's duration.
struct nuv_portable_save_extra {
    std::shared_ptr<CNUVConnection> connection;
    std::string kind;
    std::ostream* stream;
    bool verbose;
    uint64_t reserved; // always 0
};

// The data of "DoPortableLoad", fired for a record of a kind that the
// whole-domain reader does not know. `stream` stands at that record and
// `line` is the number of the line before its header: a handler that reads
// the record adds the lines it read and sets `handled`.
struct nuv_portable_load_extra {
    std::shared_ptr<CNUVConnection> connection;
    std::string version; // the domain object's
    std::istream* stream;
    unsigned long line;
    bool handled;
    bool flag;
};

// The first line of an object record, before the kind signature, and its
// last line.
constexpr const char* kRecordHeader = "<<{ NUVObject: ";
constexpr const char* kRecordEnd = ">>}";

// Results of CNUVObject::LoadField (and LoadFields).
enum : int {
    // The next field has the key asked for.
    kFieldFound = 0,
    // An optional field: the next field has another key.
    kFieldOtherKey = 1,
    // The end line, in skip mode or for an optional field.
    kFieldRecordEnd = 2,
    // The end of the stream, the end line before a mandatory field, or a
    // line that is no field.
    kFieldBroken = 3,
};

// Results of InternalLoad.
enum : int {
    kRecordLoaded = 0,
    kRecordUnusable = 2, // a field missing or out of place
};

// One kind of directory object: its signature (the backup record header,
// the "type" of removal requests), the untranslated word that its messages
// use, and its container below the base DN ("" for none).
struct nuv_object_kind {
    const char* signature;
    const char* word;
    const char* container;
};

inline constexpr nuv_object_kind kKindDomain = {"NUV_DOMAIN", "domain", ""};
inline constexpr nuv_object_kind kKindDummy = {"NUV_DUMMY", "", ""};
inline constexpr nuv_object_kind kKindUser = {"NUV_DOMAIN_USER", "user", "ou=users"};
inline constexpr nuv_object_kind kKindGroup = {"NUV_DOMAIN_GROUP", "group", "ou=users"};
inline constexpr nuv_object_kind kKindPolicy = {"NUV_DOMAIN_POLICY", "policy",
                                                "ou=policies,ou=nuv-config"};
inline constexpr nuv_object_kind kKindAdmGroup = {"NUV_DOMAIN_ADM_GROUP",
                                                  "group of administrators", "ou=nuv-config"};
inline constexpr nuv_object_kind kKindHost = {"NUV_HOST", "host", "ou=hosts"};
inline constexpr nuv_object_kind kKindHostGroup = {"NUV_HOST_GROUP", "host group", "ou=hosts"};
// A service is a Kerberos principal only.
inline constexpr nuv_object_kind kKindService = {"NUV_DOMAIN_SERVICE", "service", ""};
inline constexpr nuv_object_kind kKindSvcGroup = {"NUV_DOMAIN_SERVICE_GROUP", "service group",
                                                  "ou=nuv-config"};
inline constexpr nuv_object_kind kKindTrustedDomain = {"NUV_TRUSTED_DOMAIN", "trusted domain",
                                                       "ou=trustedDomains"};
// Its entry lives in the directory server's configuration, below
// kLdapDomainDatabaseDn (INUVLdapWrapper.h), outside the base DN.
inline constexpr nuv_object_kind kKindDomainLogCfg = {"NUV_DOMAIN_LOG_CFG",
                                                      "domain log configuration", ""};
inline constexpr nuv_object_kind kKindTask = {"NUV_TASK", "task", "ou=tasks,ou=nuv-config"};
inline constexpr nuv_object_kind kKindEvTask = {"NUV_EVTASK", "event",
                                                "ou=event-tasks,ou=nuv-config"};
inline constexpr nuv_object_kind kKindDocument = {"NUV_DOCUMENT", "document",
                                                  "ou=documents,ou=nuv-config"};

// Every kind, in the order of the table above.
inline constexpr const nuv_object_kind* kObjectKinds[] = {
    &kKindDomain, &kKindDummy,        &kKindUser,         &kKindGroup,   &kKindPolicy,
    &kKindAdmGroup, &kKindHost,       &kKindHostGroup,    &kKindService, &kKindSvcGroup,
    &kKindTrustedDomain, &kKindDomainLogCfg, &kKindTask,  &kKindEvTask,  &kKindDocument,
};

// The kind of a signature; null for one that the table does not hold.
const nuv_object_kind* FindObjectKind(const std::string& signature);

// How messages name an object: "'name'", or "with ID name" when the name
// begins with a decimal digit ("''" for the empty name).
std::string ObjectReference(const std::string& name);

// The hint appended to a doubt about the domain's integrity (a side of an
// object without the other, an object found more than once).
std::string IntegrityHint();

// The notice of an operation, at Notice level: "Creating object", "Modifying
// object" or "Removing object", the kind word and the reference form of the
// name, ": " and the detail when there is one, then "...". aoNone logs
// nothing. The name is logged as written, never read as a format.
void ObjectNotice(const std::string& kindWord, aoOperation op, const std::string& name,
                  const std::string& detail);

// The class of a member function's pretty signature: the name before the
// function's own, without namespaces ("std::string NUV::CNUVTask::id()"
// gives "CNUVTask", whatever the return type).
std::string OperationName(const char* signature);

// The operation name of the enclosing member function of a kind: its class
// name, which names the kind's triggers ("CNUVUser:ADDED").
#define NUV_OPNAME ::NUV::OperationName(__PRETTY_FUNCTION__)

// Attribute changes keyed by a mode character and the attribute name ("="
// replace, "!" remove the attribute, "+" add a value, "-" delete a value).
typedef std::multimap<std::string, std::string> nuv_attr_changes;

// Abstract base of every directory object: one entry of the domain's
// directory (and, for some kinds, a Kerberos principal or policy), built
// on a connection bundle, loaded by name with Get, read through getters
// that load more on demand, changed through the operation protocol. One
// thread uses an object; nothing registers it anywhere.
class CNUVObject {
public:
    // The kind's constructor passes its signature and then sets its
    // container DN.
    CNUVObject(const std::string& kind, std::shared_ptr<CNUVConnection> connection);
    // The same, taking the container from the kind: its path, a comma and
    // the setting "DOMAIN_DN".
    CNUVObject(const nuv_object_kind& kind, std::shared_ptr<CNUVConnection> connection);
    CNUVObject(const CNUVObject&) = delete;
    CNUVObject& operator=(const CNUVObject&) = delete;

    // Writes the kind's Key=value lines of its backup record.
    virtual void InternalSave(std::ostream& os, bool verbose) = 0;
    // Reads the kind's fields of a backup record after its header and
    // re-creates or updates the object (kRecordLoaded), or finds the record
    // unusable (kRecordUnusable). The base reads the "Name" field only.
    virtual int InternalLoad(std::istream& is, unsigned long& line, std::string& buf, bool flag);
    // Reads the object named `name` (empty: the one named already) at least
    // to `level` into the entry and the kind's fields and records the level;
    // logs a miss unless quiet.
    virtual void InternalGet(std::string name, nuv_info_level level, bool quiet) = 0;
    // Whether the entry read is valid; kinds parse it into their fields.
    virtual bool ProcessEntity(bool quiet);
    // Loads the object to `level` unless it is loaded that far; throws
    // when it cannot.
    virtual void EnsureInfoLevel(int level);
    // Allocates the entry when there is none.
    virtual void EnsureEntity();
    // The direct path of a removal, a creation and a change of the entry.
    virtual void InternalRemove(bool byName, void* extra);
    virtual void InternalCreate(void* extra);
    virtual void InternalUpdate(unsigned mask, nuv_attr_changes& attrs, void* extra);
    // Logs what the operation is about to do (ObjectNotice with the kind's
    // word).
    virtual void InternalNotice(aoOperation op, const std::string& name,
                                const std::string& detail) = 0;
    // Begins an operation: clears the object for aoNone and aoAdd, checks
    // that a change or removal has its object, and for a removal asks the
    // system-object test, CheckRemoval and the check trigger. False: the
    // operation must not happen (a refusal was logged).
    virtual bool StartOperation(const std::string& opname, aoOperation op,
                                const std::string& name, const std::string& detail, bool byName);
    // Ends it: with `process` the entry is examined again; a change fires
    // its notification trigger.
    virtual void CommitOperation(const std::string& opname, aoOperation op, bool process,
                                 bool flag);
    virtual bool IsSystemObject();
    // Back to the built state; the container, the kind, the connection and
    // the (emptied) entry stay.
    virtual void Clear();
    // Whether the object may be removed; a kind that refuses throws its
    // message unless quiet.
    virtual bool CheckRemoval(bool quiet);
    // Reads a loaded object again at `level` (-1: the loaded level).
    virtual bool Refresh(int level, bool quiet);
    // Writes the object's backup record, then fires "DoPortableSave".
    virtual void Save(std::ostream& os, bool verbose);
    // Reads one backup record of this kind (of any kind for the dummy) and
    // re-creates or updates the object from it; `line` counts the lines
    // read from the stream.
    virtual void Load(std::istream& is, unsigned long& line, bool flag);
    // Load, telling whether the kind's reader applied the record: false for
    // one that it passed over as unusable, which changes nothing or, for
    // some kinds, less than the record holds (a restore must name it).
    bool ApplyRecord(std::istream& is, unsigned long& line, bool flag);
    virtual bool CheckConsistency(std::string& error);
    // Checks the property `id` (0 is the name) of the kind; see
    // ValidateWith for the shape of an override.
    virtual bool ValidateProperty(int id, const void* value, std::string* error, bool quiet);
    virtual void Remove(bool byName) = 0;
    // Loads the object by name (the protocol of NameAccepted and
    // ReadByName); returns whether it is valid.
    virtual bool Get(const std::string& name, nuv_info_level level, bool quiet) = 0;
    virtual ~CNUVObject();

    // Throws "NUV object isn't valid." unless the object is loaded.
    const std::string& name() const;
    const std::string& base() const { return m_base; }
    const std::string& kind() const { return m_kind; }
    std::shared_ptr<CNUVConnection> conn() const { return m_conn; }
    std::shared_ptr<INUVLdapEntity> entity() const { return m_entity; }
    bool IsValid() const { return m_valid; }
    nuv_info_level level() const { return m_level; }

    // Fires the per-object trigger `action` with the object's name; true
    // only for a check that every handler agreed to (no handler agrees).
    bool TriggerAction(const std::string& action, aoTriggerActionType type, bool flag);

    // The field readers of the kinds' InternalLoad. LoadField passes over
    // empty and "#" lines up to the next field and checks its key (an empty
    // key skips to the record's end); `buf` keeps the last line read.
    // Another key than a mandatory one throws.
    static int LoadField(std::istream& is, unsigned long& line, std::string& buf,
                         const std::string& key, std::string& value, bool optional);
    // Appends the values of a run of fields of one key; at a field of
    // another key the stream and `line` go back before it (kFieldFound).
    static int LoadFields(std::istream& is, unsigned long& line, std::string& buf,
                          const std::string& key, std::list<std::string>& values);

protected:
    // Writes one "key=value" line of the backup record. A value is written
    // as it is, except that a line break would end the field and start
    // lines of the reader's choosing: each CR and LF becomes a blank, with
    // a Warning naming the object and the key.
    void SaveField(std::ostream& os, const std::string& key, const std::string& value) const;

    // The translated word of the kind ("user"), "" when it has none.
    std::string KindWord() const;
    // The common notice of InternalNotice with this kind's word.
    void NoticeOperation(aoOperation op, const std::string& name, const std::string& detail) const;
    // Warning "Object %s %s not found." with this kind's word.
    void LogNotFound(const std::string& name) const;
    // Error of an attribute value of the loaded object that is not of its
    // form.
    void LogInvalidAttribute(const char* attr, const std::string& value) const;
    // The same text as the refusal of a backup record's value.
    ENUVError InvalidAttributeError(const char* attr, const std::string& value) const;
    // A record given up before its end: reads past the rest of it, so that
    // the frame finds its end line; kRecordUnusable.
    static int SkipRecordRest(std::istream& is, unsigned long& line, std::string& buf);
    // Whether both sides of a kind kept in the directory and in Kerberos were
    // found; an entry without its principal, or a principal without its
    // entry, is reported as an integrity doubt unless quiet.
    bool BothSidesFound(bool entry, bool principal, bool quiet) const;
    // The integrity doubt itself: the principal of `name` is missing beside
    // the entry that was found (`entryFound`), or is there without it.
    void LogOneSided(bool entryFound, const std::string& name) const;
    // The record of the principal `name` on the connection's path: the
    // daemon's answer to "rpc-princ-get" (none when it names no principal
    // or brings no record), or the Kerberos administration's own (none
    // when it does not exist). Failures pass on.
    CNUVKrbPrincipalPtr PrincipalOnPath(const std::string& name) const;

    // Step 1 of Get: whether `name` may be looked up, by the validator
    // named (or by ValidateProperty(0) when `validator` is null). Every name
    // passes in maintenance mode, and with `numbers` one that begins with
    // an unsigned number; a refusal is logged at Error unless quiet.
    bool NameAccepted(const std::string& name, const char* validator, bool numbers, bool quiet);
    // Steps 2 to 5 of Get: StartOperation, InternalGet, CommitOperation;
    // returns the valid flag.
    bool ReadByName(const std::string& opname, const std::string& name, nuv_info_level level,
                    bool quiet);

    // The shape of a kind's ValidateProperty for a value that a validator
    // checks: true in maintenance mode or when the validator agrees;
    // otherwise PropertyRefused with its text.
    bool ValidateWith(const char* validator, const void* value, std::string* error, bool quiet);
    // A refused property: throws ENUVError with `text` unless quiet, else
    // hands the text back (when `error` is not null) and returns false.
    static bool PropertyRefused(const std::string& text, std::string* error, bool quiet);
    // The refusal text of a property id that the kind does not know.
    std::string UnknownPropertyText(int id) const;

    // The start of a kind's InternalGet of one entry named below the
    // container by `namingAttr`: records `level` (-1 keeps the loaded one)
    // and returns the DN to read. An empty `name` stands for the loaded
    // object, which must be loaded, and is given its name; any other name
    // becomes the object's.
    std::string TargetDn(std::string& name, nuv_info_level level, const char* namingAttr);
    // What a read of one entry by its DN found.
    enum class EntryRead { found, missing, several };
    // Reads the entry at `dn` (scope base) that `filter` admits into the
    // object's entry, allocating it first. Missing: the entry is emptied;
    // several: it is left as it was.
    EntryRead ReadEntryAt(const std::string& dn, const std::string& filter,
                          std::list<std::string>& attrs);

    // The first value of the attribute in the cached entry, "" when absent.
    std::string FirstValue(const std::string& attr) const;
    // Appends every value of the attribute in the cached entry to `out`,
    // then sorts all of `out`.
    void AppendSortedValues(const std::string& attr, std::list<std::string>& out) const;
    // One bit of a masked change of the attribute: a new value replaces the
    // current one, an empty one removes it, and an empty one over none
    // clears the bit (the change is not needed).
    static void ReplaceOrRemove(unsigned bit, unsigned& mask, const std::string& attr,
                                const std::string& value, const std::string& current,
                                nuv_attr_changes& changes);
    // The values of a many-valued attribute that go and come when
    // `current` becomes `wanted`; false when none does.
    static bool ValueChanges(const char* attr, const nuv_string_list& current,
                             const nuv_string_list& wanted, nuv_attr_changes& changes);

    // Changes the entry (in the directory too unless `localOnly`) and its
    // cached values; a replaced attribute that the cache did not hold takes
    // the new values, so that the getters read what was written.
    void UpdateEntry(nuv_attr_changes& changes, bool localOnly);

    // The path of a change: true when it goes to the daemon.
    bool IsRpc() const;
    // Whether the last directory request of a direct change failed with the
    // result code `code` (kLdapAlreadyExists and its kin); never on the
    // daemon path, whose failures are the daemon's.
    bool LastRequestFailedWith(long code) const;
    // Sends the request to the daemon; a refusal throws ENUVRpcError.
    void CallRpc(nuv_rpc_request& request) const;
    // The connection's Kerberos administration session; a connection
    // without one throws ENUVCheckError.
    INUVKadm5Connection& Kadm5() const;
    // Carries out a creation: over the daemon `request`, then a read of the
    // new object at level 0; directly InternalCreate.
    void CreateOnPath(nuv_rpc_request& request);
    // Carries out a change of the loaded entry: over the daemon `request`,
    // then the same changes to the cached entry only; directly
    // InternalUpdate(mask, changes).
    void UpdateOnPath(unsigned mask, nuv_attr_changes& changes, nuv_rpc_request& request);
    // Carries out a removal: over the daemon "rpc-remove-object" with the
    // kind and the name, then not valid; directly InternalRemove.
    void RemoveOnPath(bool byName);
    // The whole removal of most kinds: StartOperation, RemoveOnPath, then
    // `directFollowUp` (the kind's queued side effects) on the direct path,
    // CommitOperation. False when StartOperation refused.
    bool RunRemoval(const std::string& opname, bool byName,
                    const std::function<void()>& directFollowUp = nullptr);
    // One step of undoing what failed: its own failure is logged, so that
    // the steps after it still run and the first failure is the one that
    // passes on.
    static void UndoStep(const std::function<void()>& step);

    nuv_info_level m_level = 0;
    std::string m_name;
    std::string m_base; // the container DN
    bool m_valid = false;
    std::string m_kind;
    INUVCore* m_core;
    std::shared_ptr<CNUVConnection> m_conn;
    std::shared_ptr<INUVLdapEntity> m_entity;

private:
    const char* m_word; // untranslated, from the kind table
};

// Reads past a backup record of any kind (the base reader takes its name)
// and does nothing else; the whole-domain reader uses it after a record
// failed to load.
class CNUVDummy : public CNUVObject {
public:
    explicit CNUVDummy(std::shared_ptr<CNUVConnection> connection);
    ~CNUVDummy() override;

    void InternalSave(std::ostream& os, bool verbose) override;
    void InternalGet(std::string name, nuv_info_level level, bool quiet) override;
    void InternalNotice(aoOperation op, const std::string& name,
                        const std::string& detail) override;
    bool CheckRemoval(bool quiet) override;
    void Remove(bool byName) override;
    // True, loading nothing.
    bool Get(const std::string& name, nuv_info_level level, bool quiet) override;
};

// A group of administrators: a groupOfNames entry below ou=nuv-config whose
// "member" values name principals, users and services alike, by their entry
// below ou=users (UserToDN). "administrators" lists the domain's
// administrators, "hostadders" the users who may add hosts. The object
// reads a group and adds and takes out members; it never creates, deletes
// or removes a group.
class CNUVAdmGroup : public CNUVObject {
public:
    // Named "administrators", not loaded.
    explicit CNUVAdmGroup(std::shared_ptr<CNUVConnection> connection);
    ~CNUVAdmGroup() override;

    // The lists append to `out` and then sort all of it: the member DNs, or
    // the principals they name. The group must be loaded.
    void GetLDAPMembers(std::list<std::string>& out);
    void members(std::list<std::string>& out);
    // Whether a member DN names `principal`: the user's entry by its value,
    // however the server spells the DN.
    bool IsMember(const std::string& principal);
    // Adds a user (a name without "/") or a service (with one) that exists;
    // a missing one was reported by its reader, and one listed already
    // changes nothing.
    void AddMember(const std::string& principal);
    // Takes a principal out whether it exists or not; one not listed
    // changes nothing.
    void RmMember(const std::string& principal);

    // Base operations.
    // One "Member" line per principal, "admin/admin" left out.
    void InternalSave(std::ostream& os, bool verbose) override;
    // Adds the members listed (users, or services moved into this domain)
    // to the group, which must exist; members it has besides stay.
    int InternalLoad(std::istream& is, unsigned long& line, std::string& buf, bool flag) override;
    // Reads cn=<name> (the loaded group when empty). An entry that is not
    // there is no error; one of another class is.
    void InternalGet(std::string name, nuv_info_level level, bool quiet) override;
    bool ProcessEntity(bool quiet) override;
    void InternalNotice(aoOperation op, const std::string& name,
                        const std::string& detail) override;
    // A group of administrators is never removed: false when quiet, else
    // ENUVError.
    bool CheckRemoval(bool quiet) override;
    // Always throws CheckRemoval's error.
    void Remove(bool byName) override;
    // "" reads "administrators".
    bool Get(const std::string& name, nuv_info_level level, bool quiet) override;

private:
    // The member DN that names `principal`, as listed; "" when none does.
    std::string ListedMember(const std::string& principal);
    // Adds (`remove` false) or takes out one member, by its principal and
    // member DN, over the path of the connection.
    void ChangeMember(const std::string& principal, const std::string& member, bool remove);
};

// Helpers that work on more than one object (NUVObjectHelpers.cpp).
class CNUVHost;
// The loaded computer object of the domain server named in the settings,
// or of this host; ENUVError when it is not registered.
std::shared_ptr<CNUVHost> GetServer(std::shared_ptr<CNUVConnection> conn);
std::shared_ptr<CNUVHost> GetHost(std::shared_ptr<CNUVConnection> conn);
// Gives the service `principal` new random keys and writes them to
// `keytab` after taking its old entries out; with `create` a missing
// service is made first, without it the result is false.
bool UpdateServiceInKeytab(std::shared_ptr<CNUVConnection> conn, const std::string& keytab,
                           const std::string& principal, bool create);
// Takes every entry of `principal` out of `keytab`, which is written whole
// as UpdateServiceInKeytab writes it; false, and nothing written, when there
// is no keytab or it holds no entry of the principal.
bool RemoveServiceFromKeytab(std::shared_ptr<CNUVConnection> conn, const std::string& keytab,
                             const std::string& principal);
// Prints who created and last changed the loaded object's entry, and when.
void ShowLdapOperInfo(CNUVObject& object, std::ostream& out);
// Named points in time kept as child entries "cn=<name>" of a loaded
// object's entry (t = 0: now); an object without entry keeps none. Get
// gives the stored text, "" when there is none.
void SetNUVTimestamp(CNUVObject& object, const std::string& name, time_t t);
std::string GetNUVTimestamp(CNUVObject& object, const std::string& name);
// A named timestamp as stored: its text, and when the server last wrote its
// entry (the entry's modifyTimestamp, generalized time), a time of the
// server's own clock; both "" when there is none.
struct nuv_named_timestamp {
    std::string text;
    std::string written;
};
nuv_named_timestamp ReadNUVTimestamp(CNUVObject& object, const std::string& name);
// The named timestamps of the loaded object whose names begin with
// `prefix`, every one whatever the server's size limit: name to stored
// text.
std::map<std::string, std::string> ListNUVTimestamps(CNUVObject& object,
                                                     const std::string& prefix);
// Writes the named timestamp `name`, one that is new as a rule, by its DN
// alone: it is added, and one that is there already (of an earlier use of
// the name) takes the time. Nothing is looked up first: below an entry that
// holds many, a search by name costs what they all cost.
void AddNUVTimestamp(CNUVObject& object, const std::string& name, time_t t);
// Deletes the named timestamp `name`; the directory's errors pass on.
void RemoveNUVTimestamp(CNUVObject& object, const std::string& name);
// Appends the first value of `attr` (the DN when `attr` is null) of every
// entry that `filter` finds one level below `base`, in the order listed;
// false, with `out` unchanged, when the base does not exist. Every entry,
// however few the server's size limit lets one search return, or the
// directory's error naming that limit: for the lists that decide something,
// such as what a removal changes or a backup holds.
bool ListEveryValue(INUVLdapConnection& ldap, const std::string& base, const std::string& filter,
                    const char* attr, std::list<std::string>& out);

} // namespace NUV
