// Task and event records: the small entries through which a change of the
// directory leaves slow work (home directories, document files, Kerberos
// rights ...) to the daemons' task threads, which mark each one done or
// failed. Tasks and events share the record format and differ only in
// their container, their word in messages and the RPC argument "otype".
#pragma once

#include <memory>
#include <string>

#include "NUVObjects.h"

namespace NUV {

// Values of "x-nuv-status". Any other number counts as failed.
enum : int {
    kTaskFailed = -1,
    kTaskPending = 0,
    kTaskDone = 1,
};

// What tells a record from another queued at its id once its counter went
// back: a hash of the time its producer wrote into it (x-nuv-timestamp),
// which every copy of the record holds as it was made (a replica, an export
// put back, a restore), no host changes, and an administrator who corrects
// the record's type or data leaves as it was: the record is still the one
// queued then. A record without that time is told by the directory entry
// that holds it (`entryUUID`), which a copy put back as a new entry does
// not keep.
std::string RecordKey(const std::string& stamp, const std::string& entryUUID);

class CNUVTask : public CNUVObject {
public:
    explicit CNUVTask(std::shared_ptr<CNUVConnection> connection);
    ~CNUVTask() override;

    // Need a loaded record.
    const std::string& id() const;
    const std::string& type() const;
    int status() const;
    // "ok", "pend" or "err(<status>)".
    std::string strStatus() const;
    // The error description, "" when absent.
    std::string err() const;
    // Read at level 2 when the record is loaded at less; "" when absent.
    std::string data();
    std::string timestamp();
    // What tells the record loaded at kEntryLevel from another queued at
    // its id (RecordKey).
    std::string key() const;
    // Who made the record and who changed it last, as the directory names
    // them (creatorsName, modifiersName), read at kEntryLevel; "" when
    // unknown.
    std::string creator() const;
    std::string modifier() const;
    // The directory's stamp of the record's last change (entryCSN), read at
    // kEntryLevel; "" when unknown.
    std::string lastChange() const;
    // The level that reads what level 2 reads, the directory entry and its
    // writers.
    static constexpr nuv_info_level kEntryLevel = 3;

    // Base operations.
    // A record has no fields of its own in a backup.
    void InternalSave(std::ostream& os, bool verbose) override;
    // Level 1 reads the id, the type, the status and the error only.
    void InternalGet(std::string name, nuv_info_level level, bool quiet) override;
    bool ProcessEntity(bool quiet) override;
    // A removal by name of a record that is not loaded deletes it by its DN.
    void InternalRemove(bool byName, void* extra) override;
    // The detail up to its first line break.
    void InternalNotice(aoOperation op, const std::string& name,
                        const std::string& detail) override;
    void Clear() override;
    void Remove(bool byName) override;
    // The id must begin with a decimal number.
    bool Get(const std::string& id, nuv_info_level level, bool quiet) override;

    // Added operations, in this order after the destructor.
    // A pending record; the id comes from the domain's counter.
    virtual void Create(unsigned id, const std::string& type, const std::string& data);
    virtual void SetOkState();
    // `text` must not be empty.
    virtual void SetErrorState(const std::string& text);

protected:
    // For the event records.
    CNUVTask(const nuv_object_kind& kind, std::shared_ptr<CNUVConnection> connection);

    // The bodies that tasks and events share; `opname` names the class of
    // the caller, which names the triggers.
    bool GetRecord(const std::string& opname, const std::string& id, nuv_info_level level,
                   bool quiet);
    void CreateRecord(const std::string& opname, unsigned id, const std::string& type,
                      const std::string& data);
    void SetState(const std::string& opname, int status, const std::string& text);
    // SetState's failure, written only while the directory's stamp of the
    // record's last change is `lastChange`: false, with nothing written,
    // when the record has changed since (or the stamp is unknown). Over RPC
    // it is SetState's.
    bool SetFailedIf(const std::string& opname, const std::string& text,
                     const std::string& lastChange);

private:
    void CheckLoaded() const;
    // Names the object kind of an event in its requests.
    void AddObjectType(nuv_rpc_request& request) const;

    std::string m_type;
    int m_status = kTaskPending;
};

class CNUVEvTask : public CNUVTask {
public:
    explicit CNUVEvTask(std::shared_ptr<CNUVConnection> connection);
    ~CNUVEvTask() override;

    // Its notice is the task's, with the word "event".
    void Remove(bool byName) override;
    bool Get(const std::string& id, nuv_info_level level, bool quiet) override;

    void Create(unsigned id, const std::string& type, const std::string& data) override;
    void SetOkState() override;
    void SetErrorState(const std::string& text) override;
    // Marks the loaded record failed as SetErrorState does, while it is as
    // it was when the directory stamped its last change `lastChange` (read
    // with lastChange()): a record that another writer changed meanwhile
    // keeps that writer's name, and false is returned.
    bool SetErrorStateIf(const std::string& text, const std::string& lastChange);
};

} // namespace NUV
