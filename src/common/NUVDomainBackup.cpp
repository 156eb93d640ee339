// The portable backup file of a whole domain: every object's record behind
// one header line, written by walking the domain's lists and read back by
// handing each record to an object of its kind.
#include <algorithm>
#include <functional>
#include <istream>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include "INUVCore.h"
#include "INUVLdapWrapper.h"
#include "NUVBackupLine.h"
#include "NUVCheck.h"
#include "NUVConvert.h"
#include "NUVCoreUtils.h"
#include "NUVDomain.h"
#include "NUVFd.h"
#include "NUVFileInternal.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVUser.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

const char* const kFileHeader = "<<{ NUV Portable Backup File }>>";
// The last line of a whole file: a comment, which every reader passes over,
// so that a file cut at a record's end is told from a complete one.
const char* const kFileEnd = "# End of NUV Portable Backup File";

// What the checks of one backup's records learn once for all of them:
// whether each home server and policy that a user's record names exists,
// and the names (kind signature, ":", the name in lower case) that two
// users or two groups hold.
struct SaveChecks {
    std::map<std::string, bool> found;
    std::set<std::string> heldTwice;
};

// The keys of a section's objects.
typedef std::function<void(CNUVDomain&, nuv_string_list&, SaveChecks&)> Keys;
// How a section reads the object that one of its keys names.
typedef std::function<bool(CNUVObject&, const std::string& key, nuv_info_level level)> Reader;
// Whether a restore takes the record of an object read (refusals logged).
typedef std::function<bool(CNUVObject&, SaveChecks&)> RestoreCheck;

// One section of the file: the records of one kind, the keys of the
// objects to write (names from the domain's list, the one fixed name, or
// DNs), the level they are read at, the stages fired after them, how a
// key is read (Get of a name unless given), and what a restore would refuse
// of a record of the kind (nothing unless given).
struct BackupSection {
    const nuv_object_kind& kind;
    Keys keys;
    nuv_info_level level;
    std::vector<const char*> stages;
    Reader read = nullptr;
    RestoreCheck restorable = nullptr;
};

Keys Listed(void (CNUVDomain::*list)(nuv_string_list&))
{
    return [list](CNUVDomain& domain, nuv_string_list& names, SaveChecks&) {
        (domain.*list)(names);
    };
}

Keys Only(const char* name)
{
    return [name](CNUVDomain&, nuv_string_list& names, SaveChecks&) { names.push_back(name); };
}

std::string HeldKey(const nuv_object_kind& kind, const std::string& name)
{
    return std::string(kind.signature) + ":" + string2lower(name);
}

// Users and groups are found by filter, not at a DN made of the name: the
// DNs of the entries that `condition` finds below the kind's container, in
// the order of their names (`nameAttr`), each read at its DN, so that
// none is looked for through the container. The names that two of them
// hold (as their name or as another value) are noted: a restore refuses
// their records.
Keys EntriesByName(const nuv_object_kind& kind, const char* condition, const char* nameAttr)
{
    return [&kind, condition, nameAttr](CNUVDomain& domain, nuv_string_list& dns,
                                        SaveChecks& checks) {
        std::list<std::string> attrs = {nameAttr};
        const std::shared_ptr<INUVLdapQuery> found = domain.conn()->ldap()->SearchAll(
            std::string(kind.container) + "," + domain.conn()->pCore()->SettingsValue("DOMAIN_DN"),
            "(" + std::string(condition) + ")", attrs, alsOneLevel);
        if (!found)
            return;
        std::vector<std::pair<std::string, std::string>> named;
        std::set<std::string> held;
        found->First();
        std::shared_ptr<INUVLdapEntity> entry;
        while (found->Fetch(entry)) {
            named.emplace_back(entry->ValByAttr(nameAttr, false), entry->dn);
            std::list<std::string> names;
            entry->ValsByAttr(nameAttr, names, true);
            // An entry counts once for a name, whatever the case of its values.
            std::set<std::string> own;
            for (const std::string& name : names) {
                const std::string key = HeldKey(kind, name);
                if (own.insert(key).second && !held.insert(key).second)
                    checks.heldTwice.insert(key);
            }
        }
        std::stable_sort(named.begin(), named.end());
        for (auto& entryNamed : named)
            dns.push_back(std::move(entryNamed.second));
    };
}

// The check of a user's or group's record: a name that two entries hold is
// refused as a restore refuses it (`several`), the rest by `rest`.
template <typename Kind>
RestoreCheck NamedOnce(const nuv_object_kind& kind, const char* several,
                       bool (*rest)(Kind&, SaveChecks&))
{
    return [&kind, several, rest](CNUVObject& object, SaveChecks& checks) {
        if (checks.heldTwice.count(HeldKey(kind, object.name())) != 0) {
            NUV_LOG(llError, _(several), object.name().c_str());
            return false;
        }
        return rest == nullptr || rest(static_cast<Kind&>(object), checks);
    };
}

bool UserRestorable(CNUVUser& user, SaveChecks& checks)
{
    return user.RecordRestorable(checks.found);
}

template <typename Kind>
Reader AtDn()
{
    return [](CNUVObject& object, const std::string& dn, nuv_info_level level) {
        return static_cast<Kind&>(object).GetAt(dn, level, false);
    };
}

// The sections after the domain's own record, in the order of the file.
// Trusted domains, tasks, events and documents kept outside the directory
// belong to one installation and stay out.
const std::vector<BackupSection>& Sections()
{
    static const std::vector<BackupSection> sections = {
        {kKindPolicy, Listed(&CNUVDomain::EnumeratePolicies), 0, {"NUV_SS_POLICIES"}},
        {kKindHost, Listed(&CNUVDomain::EnumerateHosts), 0, {"NUV_SS_HOSTS"}},
        {kKindHostGroup, Listed(&CNUVDomain::EnumerateHostsGroups), 1, {"NUV_SS_HOSTGROUPS"}},
        // A user or group that the restore would refuse (a name that two
        // entries hold, a user without a password policy) is not written:
        // a backup holds what its restore gives back.
        {kKindUser, EntriesByName(kKindUser, "objectClass=x-nuv-user", "uid"), 3,
         {"NUV_SS_USERS"}, AtDn<CNUVUser>(),
         NamedOnce<CNUVUser>(kKindUser, N_("Multiple users with the same name or uid '%s'."),
                             UserRestorable)},
        {kKindGroup, EntriesByName(kKindGroup, "objectClass=posixGroup", "cn"), 1,
         {"NUV_SS_GROUPS"}, AtDn<CNUVGroup>(),
         NamedOnce<CNUVGroup>(kKindGroup, N_("Multiple groups with the same name or gid '%s'."),
                              nullptr)},
        {kKindService, Listed(&CNUVDomain::EnumerateServices), 0, {"NUV_SS_SERVICES"}},
        {kKindSvcGroup, Listed(&CNUVDomain::EnumerateServicesGroups), 0, {"NUV_SS_SVCGROUPS"}},
        {kKindAdmGroup, Only("administrators"), 0, {"NUV_SS_ADMGROUP"}},
        {kKindDomainLogCfg, Only(""), 0, {}},
        {kKindDocument,
         [](CNUVDomain& domain, nuv_string_list& names, SaveChecks&) {
             domain.EnumerateDocuments(names, true);
         },
         0,
         {"NUV_SS_DOCUMENTS", "NUV_SS_LOGCFG", "NUV_SS_FINISH"}},
    };
    return sections;
}

// Logs at Error the failure of a record being handled (call it in a catch
// block): a standard exception's text when it has one, the catch-all's text
// for anything else.
void LogRecordFailure(const char* file, const char* function, unsigned long line)
{
    try {
        throw;
    } catch (const std::exception& e) {
        if (*e.what() != '\0')
            NUV_LOG(llError, "%s", e.what());
    } catch (...) {
        NUV_LOG(llError, "%s", UnexpectedErrorText(file, function, line).c_str());
    }
}

// The user ids and group ids that the user and group records of a backup
// give their accounts, read ahead from the stream's position, which is then
// restored. What cannot be read ends the look ahead: the load proper
// reports it.
struct RecordIds {
    std::vector<unsigned> uids;
    std::vector<unsigned> gids;
};

RecordIds IdsOfRecords(std::istream& is)
{
    RecordIds ids;
    const std::istream::pos_type start = is.tellg();
    if (start == std::istream::pos_type(-1))
        return ids;
    const std::string header = kRecordHeader;
    const std::string userHeader = header + kKindUser.signature;
    const std::string groupHeader = header + kKindGroup.signature;
    // The field that numbers the record being read (none: no account, or
    // read already), and where its id goes.
    std::string field;
    std::vector<unsigned>* kind = nullptr;
    try {
        std::string buf;
        for (unsigned long line = 1; ReadBackupLine(is, buf, line); ++line) {
            if (buf.compare(0, header.size(), header) == 0) {
                const bool user = buf == userHeader;
                field = user ? "UID=" : buf == groupHeader ? "GID=" : "";
                kind = user ? &ids.uids : &ids.gids;
            } else if (!field.empty() && buf.compare(0, field.size(), field) == 0) {
                unsigned number = 0;
                if (str2u(buf.substr(field.size()), number))
                    kind->push_back(number);
                field.clear();
            }
        }
    } catch (const ENUVError&) {
        // A line the reader refuses: the load proper reports it.
    }
    is.clear();
    is.seekg(start);
    return ids;
}

[[noreturn]] void ThrowAt(const char* format, const std::string& file, unsigned long line)
{
    throw ENUVError(NUV_FMT(format, file.c_str(), static_cast<int>(line)), "");
}

} // namespace

// ---------------------------------------------------------------------------
// Writing

void CNUVDomain::Save(std::ostream& os, bool verbose)
{
    CNUVObject::Save(os, verbose);
    nuv_portable_save_extra extra{m_conn, m_kind, &os, verbose, 0};
    const auto stage = [&](const char* name) {
        m_core->TriggerAction("DoPortableSaveStage", name, nullptr, &extra);
    };
    stage("NUV_SS_POLICIES");
    nuv_string_list keys;
    SaveChecks checks;
    // The objects read whose record a restore would refuse: each has said
    // why, and the count closes the backup.
    int refused = 0;
    for (const BackupSection& section : Sections()) {
        const std::unique_ptr<CNUVObject> object = ObjectOfKind(section.kind.signature, m_conn);
        keys.clear();
        section.keys(*this, keys, checks);
        for (const std::string& key : keys) {
            if (!(section.read ? section.read(*object, key, section.level)
                               : object->Get(key, section.level, false)))
                continue;
            if (section.restorable && !section.restorable(*object, checks))
                ++refused;
            else
                object->Save(os, verbose);
        }
        for (const char* name : section.stages)
            stage(name);
    }
    if (refused > 0)
        NUV_LOG(llWarning, _("%d objects are left out of the backup: a restore would refuse them."),
                refused);
}

void CNUVDomain::Save(const std::string& file, bool verbose)
{
    CheckNotEmpty(file, "Save");
    // The new backup is written beside the path and takes its place only
    // once it is complete: a failed save leaves an earlier backup as it was,
    // and a path that is no regular file (a device, say) is never written
    // to or removed. A link at the path is refused, not followed: in a
    // sticky shared directory it may be another user's, pointing at a file
    // of ours.
    std::string name;
    const CFd dir(OpenParentDir(file, name));
    std::unique_ptr<CNUVFileReplace> replacement;
    if (dir.get() >= 0)
        replacement = std::make_unique<CNUVFileReplace>(dir.get(), name, false);
    if (!replacement || replacement->fd() < 0)
        throw ENUVError(NUV_FMT(_("Failed to open file '%s'."), file.c_str()), "");
    CNUVFdOutBuf buffer(replacement->fd());
    std::ostream out(&buffer);
    out << kFileHeader << std::endl;
    Save(out, verbose);
    out << kFileEnd << std::endl;
    out.flush();
    if (!out.good() || !replacement->Commit(UmaskedMode(0666)))
        throw ENUVError(NUV_FMT(_("Failed to save file '%s'."), file.c_str()), "");
}

// ---------------------------------------------------------------------------
// Reading

void CNUVDomain::Load(const std::string& file, bool flag)
{
    CheckNotEmpty(file, "Load");
    // Opened without waiting (a FIFO would block) and read only when it is a
    // regular file: a device or a pipe may give lines without end.
    const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw ENUVError(NUV_FMT(_("Failed to open file '%s'."), file.c_str()), "");
    __gnu_cxx::stdio_filebuf<char> buffer(fd, std::ios::in | std::ios::binary);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw ENUVError(NUV_FMT(_("Path '%s' is not a file."), file.c_str()), "");
    std::istream in(&buffer);
    Load(in, file, flag);
}

void CNUVDomain::LoadRecord(std::istream& is, const std::string& kind, unsigned long& line,
                            bool flag, std::map<std::string, std::unique_ptr<CNUVObject>>& readers,
                            nuv_portable_load_extra& extra)
{
    if (kind == m_kind) {
        CNUVObject::Load(is, line, flag);
        return;
    }
    const auto reader = readers.find(kind);
    if (reader != readers.end()) {
        reader->second->Load(is, line, flag);
        return;
    }
    extra.line = line;
    extra.handled = false;
    if (!m_core->TriggerAction("DoPortableLoad", kind, nullptr, &extra))
        throw ENUVError("", "");
    if (!extra.handled)
        throw ENUVError(_("Unknown Object PBK signature"), "");
    line = extra.line;
}

void CNUVDomain::Load(std::istream& is, const std::string& file, bool flag)
{
    nuv_portable_load_extra extra{m_conn, m_version, &is, 0, false, flag};
    // The accounts there are, listed once: the readers learn which users
    // and groups exist and which ids they hold from it, not from a search
    // of the container for each record. Over the daemon too: the readers
    // read the directory themselves on either path.
    const CNUVAccountIndexScope accounts(*m_conn, CNUVAccountIndex::Listed(*m_conn, *m_core));
    // Accounts made from the counters while the restore runs take ids above
    // the file's: they neither take an id that a record then cannot have,
    // nor share one with it. The counter records of the file, restored last,
    // set no counter back. Counters that cannot be moved leave that to the
    // check of each id before it is written.
    const RecordIds ids = IdsOfRecords(is);
    try {
        RaiseIdCounters(ids.uids, ids.gids);
    } catch (const ENUVError&) {
        LogCaught(llError, NUV_SITE);
    }
    std::map<std::string, std::unique_ptr<CNUVObject>> readers;
    for (const BackupSection& section : Sections())
        readers[section.kind.signature] = ObjectOfKind(section.kind.signature, m_conn);
    CNUVDummy dummy(m_conn);
    const std::string recordHeader = kRecordHeader;
    // Counts the lines read, so that a message at the end of the stream
    // names the last line there is.
    unsigned long line = 0;
    bool headerSeen = false;
    bool endSeen = false; // the end mark is the last line that is not blank
    std::string buf;
    for (;;) {
        const std::istream::pos_type position = is.tellg();
        if (!ReadBackupLine(is, buf, line + 1))
            break;
        ++line;
        if (buf.empty())
            continue;
        endSeen = buf == kFileEnd;
        if (buf[0] == '#')
            continue;
        if (buf == kFileHeader) {
            if (headerSeen)
                ThrowAt(_("%s:%d: Multiple PBK signature detected."), file, line);
            headerSeen = true;
            continue;
        }
        if (!headerSeen)
            ThrowAt(_("%s:%d: PBK signature hasn't detected yet."), file, line);
        if (buf.find(recordHeader) == std::string::npos)
            ThrowAt(_("%s:%d: Syntax error - expected Object PBK signature."), file, line);
        // The record's reader starts at its header line and counts it.
        const std::string kind = buf.substr(recordHeader.size());
        const unsigned long before = line - 1;
        is.seekg(position);
        line = before;
        try {
            LoadRecord(is, kind, line, flag, readers, extra);
        } catch (...) {
            LogRecordFailure(NUV_SITE);
            NUV_LOG(llWarning, _("%s:%d: Failed to load object:\n%s\nSkipped."), file.c_str(),
                    static_cast<int>(line), kind.c_str());
            // Read past it once more, changing nothing; a record that cannot
            // even be read past ends the load.
            is.clear();
            is.seekg(position);
            line = before;
            dummy.Load(is, line, flag);
        }
    }
    // An empty file, one of comments only, or something that opens but
    // gives no lines (a directory) holds no backup.
    if (!headerSeen)
        ThrowAt(_("%s:%d: PBK signature hasn't detected yet."), file, line);
    // Files written before the end mark load all the same.
    if (!endSeen)
        NUV_LOG(llWarning, _("%s:%d: The file ends without its end mark: it may have been cut short."),
                file.c_str(), static_cast<int>(line));
}

} // namespace NUV
