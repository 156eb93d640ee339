// The domain object: the entry at the base DN with the organisation's data,
// and the entry point to everything below it (the layout of the domain's
// directory, its lists, counters, queues, documents and backup).
#pragma once

#include <ctime>
#include <functional>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "NUVObjects.h"
#include "NUVStringList.h"

namespace NUV {

class CNUVTask;

// Containers and fixed entries of a domain's directory, each followed by a
// comma and the base DN (the setting "DOMAIN_DN"). The objects read and
// write entries below them; they do not create them.
constexpr const char* kDnConfig = "ou=nuv-config";
constexpr const char* kDnTaskSettings = "cn=task-settings,ou=tasks,ou=nuv-config";
constexpr const char* kServerTimestampName = "server-timestamp";

// Selection of tasks by status.
enum : unsigned {
    kTasksPending = 0x1,
    kTasksDone = 0x2,
    kTasksFailed = 0x4,
};

// A queued record as the listing of its queue gives it.
struct nuv_queued_record {
    std::string id;
    // When the server made it: its createTimestamp, generalized time.
    std::string created;
    // What tells it from another record queued at its id (RecordKey),
    // where asked for.
    std::string key;
};

// Update bits of the organisation attributes.
enum : unsigned {
    kDomainOrg = 0x1,
    kDomainDesc = 0x4,
    kDomainAddress = 0x80,
    kDomainTelephon = 0x100,
    kDomainState = 0x2000,
};

class CNUVDomain : public CNUVObject {
public:
    explicit CNUVDomain(std::shared_ptr<CNUVConnection> connection);
    ~CNUVDomain() override;

    // The newest version of the domain record that this object reads.
    const std::string& version() const { return m_version; }

    // The organisation attributes: the first value, "" when absent.
    std::string org();
    std::string state();
    std::string telephon();
    std::string address();
    std::string desc();
    // How many finished tasks to keep; 0 when the task settings are missing.
    unsigned taskHistory();
    // The time of the last change of the task or event queues as stored,
    // "NO_TIMESTAMP" when the entry is missing.
    std::string server_timestamp();

    // Documents. The lists append the identifiers found and then sort the
    // whole list: all documents, or only the internal ones; those created
    // at or after `since`, internal ones left out.
    void EnumerateDocuments(std::list<std::string>& ids, bool internalOnly);
    void EnumerateDocumentsSince(std::list<std::string>& ids, time_t since);
    void AddDocument(const std::string& docid, const std::string& title,
                     const std::string& location, const std::string& version,
                     const std::string& desc);
    // A document that names no file and holds a value of the domain.
    void AddInternalDocument(const std::string& docid, const std::string& version,
                             const std::string& desc);

    // Base operations. The name of Get has no effect: the domain is the
    // core's.
    void InternalSave(std::ostream& os, bool verbose) override;
    int InternalLoad(std::istream& is, unsigned long& line, std::string& buf, bool flag) override;
    // Nothing: Get reads the entry itself.
    void InternalGet(std::string name, nuv_info_level level, bool quiet) override;
    void InternalNotice(aoOperation op, const std::string& name,
                        const std::string& detail) override;
    void Clear() override;
    // The domain is never removed.
    bool CheckRemoval(bool quiet) override;
    // The records of the whole domain (the file's, without its header).
    // Objects listed that cannot be read are left out, each named in the log
    // and by a line of the file, and the save ends with ENUVObjectsLeftOut
    // once every other record is written (Save of a file puts the file in
    // place first; any other error leaves what the path held).
    void Save(std::ostream& os, bool verbose) override;
    void Remove(bool byName) override;
    bool Get(const std::string& name, nuv_info_level level, bool quiet) override;

    // Added operations, in this order after the destructor.
    // Changes the organisation attributes whose bits are set: a value
    // replaces, an empty one removes.
    virtual void Update(unsigned mask, const std::string& org, const std::string& state,
                        const std::string& telephon, const std::string& address,
                        const std::string& desc);
    virtual void Save(const std::string& file, bool verbose);
    // A record that is not applied, or not whole, and an object that the
    // file says its backup left out are named, and the load ends with
    // ENUVObjectsLeftOut once the rest of the file is applied; a file
    // without its end mark (cut short) ends it with an error then.
    virtual void Load(const std::string& file, bool flag);
    virtual void Load(std::istream& is, const std::string& file, bool flag);
    // Removes the object of a kind name (or tells whether it may go, with
    // `checkOnly`); kinds of no class here go to the "DeleteObject" handlers.
    virtual bool RemoveObject(const std::string& type, const std::string& name, bool checkOnly);

    using CNUVObject::Load;

    // Lists of names, appended to `out` (never emptied first). The
    // directory's lists then sort the whole of `out`; the principals, the
    // service groups and the domain controllers keep their order.
    void EnumerateUsers(nuv_string_list& out);
    // The users that have a capability word at all.
    void EnumeratePrivilegedUsers(nuv_string_list& out);
    void EnumerateGroups(nuv_string_list& out);
    void EnumeratePolicies(nuv_string_list& out);
    void EnumerateHosts(nuv_string_list& out);
    void EnumerateHostsGroups(nuv_string_list& out);
    void EnumerateTrustedDomains(nuv_string_list& out);
    // The service principals of this domain's hosts, without the realm;
    // the domain must be loaded.
    void EnumerateServices(nuv_string_list& out);
    void EnumerateServicesGroups(nuv_string_list& out);
    // The hosts flagged C, a primary controller (P) first.
    void EnumerateNUVServers(nuv_string_list& out);
    // The hosts flagged F, in name order; the home servers are the same.
    void EnumerateFileServers(nuv_string_list& out);
    void EnumerateHomeServers(nuv_string_list& out);

    // New objects of each kind, made by the kind's Create on the domain's
    // connection. A gid of 0 is refused for a user and taken from the
    // counter for a group, a uid of 0 from the counter; an id taken stays
    // taken when the creation fails.
    void AddUser(const std::string& name, const std::string& password,
                 const std::string& homeType, const std::string& home,
                 const std::string& homeServer, const std::string& shell,
                 const std::string& gecos, const std::string& desc, const std::string& fullName,
                 const std::string& policy, const std::string& localGroups, unsigned int gid,
                 unsigned int uid, bool pwChange);
    void AddGroup(const std::string& name, const std::string& desc, const nuv_string_list& users,
                  unsigned int gid);
    void AddPolicy(const std::string& name, unsigned minLife, unsigned maxLife,
                   unsigned minLength, unsigned minClasses, unsigned history, unsigned maxFail,
                   unsigned failCountInterval, unsigned lockoutDuration);
    void AddService(const std::string& name);
    void AddHost(const std::string& name, const std::string& desc);
    void AddHostsGroup(const std::string& name, const std::string& desc);
    void AddTrustedDomain(const std::string& domain, const std::string& kdc,
                          const std::string& desc, unsigned int direction,
                          const std::string& password);

    // Whether the object that `key` names exists; the outputs are written
    // only then. A bad or unknown key gives false and a line in the log
    // (see each); users and groups are looked up by name, then by number.
    bool ResolveUser(const std::string& key, std::string& name, std::string& uid, bool quiet);
    bool ResolveGroup(const std::string& key, std::string& name, std::string& gid, bool quiet);
    bool ResolvePolicy(const std::string& key, bool quiet);
    // A short name is completed with the domain; `name` gets the stored one.
    bool ResolveHost(const std::string& key, std::string& name, bool quiet);
    bool ResolveHostsGroup(const std::string& key, bool quiet);
    // `kdc` gets the trusted domain's KDC host.
    bool ResolveTrustedDomain(const std::string& domain, std::string& kdc, bool quiet);
    // A domain controller by name, or by server id when `name` is empty;
    // fills the other one.
    bool ResolveNUVServer(std::string& name, unsigned int& id, bool quiet);
    bool ResolveService(const std::string& key, bool quiet);
    bool ResolveServicesGroup(const std::string& key, bool quiet);

    // The next free id of a kind, from its counter document; with `commit`
    // the counter moves past it. Group and user ids need no loaded domain.
    unsigned int NextGID(bool commit);
    unsigned int NextUID(bool commit);
    unsigned int NextTID(bool commit);
    unsigned int NextEID(bool commit);

    // The task and event queues. The lists append the ids in the order the
    // directory gives them. `mask` selects by status: kTasksPending,
    // kTasksDone, kTasksFailed (any other status); 0 selects every task.
    void EnumerateTasks(std::list<std::string>& ids, unsigned mask);
    // Only the tasks created at or after `since`.
    void EnumerateTasksSince(std::list<std::string>& ids, unsigned mask, time_t since);
    // Removes the finished tasks beyond the history depth, oldest first.
    void RotateTasks();
    // Queues a task for the daemons and wakes them; "" when the same type
    // and data are pending already. Needs a loaded domain.
    std::string CreateTask(const std::string& type, const std::string& data);
    // Stores how many finished tasks to keep (directly, then rotates).
    void SetTaskHistory(unsigned depth);
    // Stamps the time of the last queueing; always through LDAP.
    void UpdateServerTimestamp();
    void EnumerateEvents(std::list<std::string>& ids);
    void EnumerateEventsSince(std::list<std::string>& ids, time_t since);
    // The same listings since `since`, each record with its creation time:
    // for a caller that passes over what it met before without reading it.
    void ListTasksSince(std::list<nuv_queued_record>& records, unsigned mask, time_t since);
    void ListEventsSince(std::list<nuv_queued_record>& records, time_t since);
    // The records among `ids` of the task queue (`mask` as for
    // EnumerateTasks) or of the event queue: one search whatever the queue
    // holds, which an index on x-nuv-id serves, for a few hundred ids.
    void FindTasks(const std::vector<std::string>& ids, std::list<std::string>& found,
                   unsigned mask);
    void FindEvents(const std::vector<std::string>& ids, std::list<std::string>& found);
    // Every record of the task queue, or of the event queue, or those among
    // the ids `among`, with its key: a record queued anew at an id that was
    // handed out before has another key than the one first made there.
    void ListTaskKeys(std::list<nuv_queued_record>& records,
                      const std::vector<std::string>* among = nullptr);
    void ListEventKeys(std::list<nuv_queued_record>& records,
                       const std::vector<std::string>* among = nullptr);
    // Removes the events created seven days ago or earlier.
    void RotateEvents();
    // Queues an event for the daemons and wakes them. Needs a loaded domain.
    std::string RaiseEvent(const std::string& type, const std::string& data);

private:
    // A new object of the kind `type` on `conn`, for removal by kind and for
    // the backup; null for a kind that this library does not make (the
    // domain, the dummy, kinds of other libraries).
    static std::unique_ptr<CNUVObject> ObjectOfKind(const std::string& type,
                                                    const CNUVConnectionPtr& conn);
    // Reads the backup record of `kind` at the stream's position: the
    // domain's own, one of a kind in `readers`, or one that a handler of
    // "DoPortableLoad" takes (with `extra`). Throws when it fails; false
    // when the kind's reader passed over the record (ApplyRecord).
    bool LoadRecord(std::istream& is, const std::string& kind, unsigned long& line, bool flag,
                    std::map<std::string, std::unique_ptr<CNUVObject>>& readers,
                    nuv_portable_load_extra& extra);

    // The first entry that the search finds, or null (an empty result set
    // and no result set alike).
    std::shared_ptr<INUVLdapEntity> FindEntry(const std::string& base, const std::string& filter,
                                              int scope);
    std::string BaseDn();
    std::string DocumentsDn();
    // The records below `container` that `filter` finds, in queue order,
    // with their status read when `mask` is not null and selected by it,
    // `withCreated` their creation times and `withKey` their keys.
    void ListRecords(const char* container, const std::string& filter, const unsigned* mask,
                     bool withCreated, std::list<nuv_queued_record>& records,
                     bool withKey = false);
    // Their ids and keys, of every record or of those among `among`.
    void ListRecordKeys(const char* container, const std::vector<std::string>* among,
                        std::list<nuv_queued_record>& records);
    // Their ids only.
    void ListRecordIds(const char* container, const std::string& filter, const unsigned* mask,
                       std::list<std::string>& ids);
    // Runs `create` with the id given, or, for 0, with the id that the
    // counter holds (`reserve`: ReserveUID, ReserveGID), then, while the id
    // turns out taken (ENUVIdTaken), with the next one that `next` (NextUID,
    // NextGID) finds free.
    void WithCountedId(unsigned int given, unsigned int (CNUVDomain::*reserve)(),
                       unsigned int (CNUVDomain::*next)(bool),
                       const std::function<void(unsigned int)>& create);
    // The user or group id that the counter holds, moving it past: as
    // NextUID(true) and NextGID(true), without looking for an account that
    // holds it, which the creation that takes it checks once the counter has
    // moved.
    unsigned int ReserveUID();
    unsigned int ReserveGID();
    // Moves the user and group counters on past the highest of `uids` and
    // `gids` that each can hand out, unless they stand beyond it already.
    void RaiseIdCounters(const std::vector<unsigned int>& uids,
                         const std::vector<unsigned int>& gids);
    // Creates the task or event `record` with the next id that `next`
    // (NextTID, NextEID) hands out; an id whose record is there already
    // (made past the counter) is passed over for the following one.
    void CreateRecord(CNUVTask& record, unsigned int (CNUVDomain::*next)(bool),
                      const std::string& type, const std::string& data);
    // Removes the first `count` of the listed records with `record`. One
    // that is gone already (another queueing or a daemon rotated it away
    // meanwhile) counts as removed.
    void RemoveRecords(CNUVTask& record, const std::list<std::string>& ids, size_t count);
    // The finished tasks beyond `depth`, the oldest first.
    void RotateTasksTo(unsigned depth);

    std::string m_version;
};

// The end of a backup or a restore that could not take every object: each
// is named in the log, and what could be taken is there (the backup file
// written whole without them and naming them, in place at its path; the
// other records applied). `count` says how many. Its code, apart from every
// other error's, tells a caller that the work is done but for them.
constexpr int kObjectsLeftOutCode = 114;
class ENUVObjectsLeftOut : public ENUVError {
public:
    ENUVObjectsLeftOut(const std::string& message, int count)
        : ENUVError(message, ""), m_count(count)
    {
        m_code = kObjectsLeftOutCode;
    }
    int count() const { return m_count; }

private:
    int m_count;
};

// Queues the daemons' rebuild of the Kerberos ACL from the capabilities and
// reminds the administrator to apply it; a domain that cannot be read gets
// no task.
void QueueKrbAclUpdate(const CNUVConnectionPtr& conn);

} // namespace NUV
