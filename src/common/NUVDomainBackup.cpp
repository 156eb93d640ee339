// The portable backup file of a whole domain: every object's record behind
// one header line, written by walking the domain's lists and read back by
// handing each record to an object of its kind.
#include <algorithm>
#include <cstring>
#include <functional>
#include <istream>
#include <iterator>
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
// The line that names an object the backup left out, after the records of
// its kind: this prefix, the kind signature, a blank and the object's key
// (its name, or its DN for users and groups). A comment too, so that older
// readers pass over it and restore the rest as before.
const char* const kLeftOutLine = "# Left out of this backup: ";

// What the listings of one backup learn of the names that two users or two
// groups hold (key: kind signature, ":", the name in lower case; value: the
// name as one entry holds it).
struct SaveChecks {
    std::map<std::string, std::string> heldTwice;
};

// The keys of a section's objects.
typedef std::function<void(CNUVDomain&, nuv_string_list&, SaveChecks&)> Keys;
// How a section reads the object that one of its keys names.
typedef std::function<bool(CNUVObject&, const std::string& key, nuv_info_level level)> Reader;

// One section of the file: the records of one kind, the keys of the
// objects to write (names from the domain's list, the one fixed name, or
// DNs), the level they are read at, the stages fired after them, how a
// key is read (Get of a name unless given), and the Warning that names a
// name two entries hold (users and groups). `listed`: the keys come from a
// listing of the directory, so that a key whose object cannot be read is
// one that the backup leaves out (a fixed name may name nothing).
struct BackupSection {
    const nuv_object_kind& kind;
    Keys keys;
    nuv_info_level level;
    std::vector<const char*> stages;
    Reader read = nullptr;
    const char* heldTwice = nullptr;
    bool listed = true;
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
// hold (as their name or as another value) are noted.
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
                    checks.heldTwice.emplace(key, name);
            }
        }
        std::stable_sort(named.begin(), named.end());
        for (auto& entryNamed : named)
            dns.push_back(std::move(entryNamed.second));
    };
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
        // Every user and group is written, also one that a restore will
        // refuse (a name that two entries hold, a uid below the minimum):
        // the file may be the only copy left, and the restore says what it
        // cannot take.
        {kKindUser, EntriesByName(kKindUser, "objectClass=x-nuv-user", "uid"), 3,
         {"NUV_SS_USERS"}, AtDn<CNUVUser>(), N_("Multiple users with the same name or uid '%s'.")},
        {kKindGroup, EntriesByName(kKindGroup, "objectClass=posixGroup", "cn"), 1,
         {"NUV_SS_GROUPS"}, AtDn<CNUVGroup>(),
         N_("Multiple groups with the same name or gid '%s'.")},
        {kKindService, Listed(&CNUVDomain::EnumerateServices), 0, {"NUV_SS_SERVICES"}},
        {kKindSvcGroup, Listed(&CNUVDomain::EnumerateServicesGroups), 0, {"NUV_SS_SVCGROUPS"}},
        {kKindAdmGroup, Only("administrators"), 0, {"NUV_SS_ADMGROUP"}, nullptr, nullptr, false},
        {kKindDomainLogCfg, Only(""), 0, {}, nullptr, nullptr, false},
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

// What a restore learns of its file before it writes anything, read ahead
// from the stream's position, which is then restored: the ids that the
// user and group records give their accounts, the file's own uid and gid
// counters (0: it holds none), and the records of a user or group name that
// another record of the kind holds too (by the stream position of the
// record's header, which no reader's count of lines can shift: the
// refusal). What cannot be read ends the look ahead: the load proper
// reports it.
struct FileAhead {
    std::vector<unsigned> uids;
    std::vector<unsigned> gids;
    unsigned nextUid = 0;
    unsigned nextGid = 0;
    std::map<std::streamoff, std::string> namedTwice;
};

FileAhead LookAhead(std::istream& is)
{
    FileAhead ahead;
    const std::istream::pos_type start = is.tellg();
    if (start == std::istream::pos_type(-1))
        return ahead;
    const std::string header = kRecordHeader;
    const std::string counters = std::string(kKindDocument.signature);
    // The record being read: its kind, the position of its header, whether
    // its first field (its name) is read, and the counter it holds, if any.
    std::string kind;
    std::streamoff headerAt = 0;
    bool named = false;
    unsigned* counter = nullptr;
    // The header positions of the user and group records by kind and name.
    std::map<std::string, std::vector<std::streamoff>> records;
    std::map<std::string, std::string> names;
    try {
        std::string buf;
        // Where the line being read begins: each line read is its text and
        // its line feed.
        std::streamoff at = start;
        for (unsigned long line = 1; ReadBackupLine(is, buf, line);
             ++line, at += static_cast<std::streamoff>(buf.size()) + 1) {
            if (buf.compare(0, header.size(), header) == 0) {
                kind = buf.substr(header.size());
                headerAt = at;
                named = false;
                counter = nullptr;
                continue;
            }
            std::string key;
            std::string value;
            if (kind.empty() || buf.empty() || buf[0] == '#' || !ParsePair(buf, key, value))
                continue;
            const bool user = kind == kKindUser.signature;
            if (!named) {
                named = true;
                if (key != "Name")
                    continue;
                if (user || kind == kKindGroup.signature) {
                    const std::string held = HeldKey(user ? kKindUser : kKindGroup, value);
                    records[held].push_back(headerAt);
                    names.emplace(held, value);
                } else if (kind == counters) {
                    counter = value == "NUV/DOMAIN/NextUID"   ? &ahead.nextUid
                              : value == "NUV/DOMAIN/NextGID" ? &ahead.nextGid
                                                              : nullptr;
                }
                continue;
            }
            unsigned number = 0;
            if (user && key == "UID" && str2u(value, number))
                ahead.uids.push_back(number);
            else if (kind == kKindGroup.signature && key == "GID" && str2u(value, number))
                ahead.gids.push_back(number);
            else if (counter != nullptr && key == "Version" && str2u(value, number))
                *counter = number;
        }
    } catch (const ENUVError&) {
        // A line the reader refuses: the load proper reports it.
    }
    for (const auto& held : records) {
        if (held.second.size() < 2)
            continue;
        const bool user = held.first.compare(0, std::strlen(kKindUser.signature) + 1,
                                             std::string(kKindUser.signature) + ":") == 0;
        const std::string refusal =
            NUV_FMT(user ? _("Multiple users with the same name or uid '%s'.")
                         : _("Multiple groups with the same name or gid '%s'."),
                    names[held.first].c_str());
        for (const std::streamoff at : held.second)
            ahead.namedTwice[at] = refusal;
    }
    is.clear();
    is.seekg(start);
    return ahead;
}

// The ids that a counter of the file handed out: the one before `next` and
// those of the records below it; where the file holds no such counter,
// every id of its records. A restore moves the counter past the highest of
// them that it can hand out: a file's counter at the range's end (it
// handed out the last id), which moves none, leaves it past its records'.
std::vector<unsigned> HandedOut(unsigned next, const std::vector<unsigned>& ids)
{
    if (next == 0)
        return ids;
    std::vector<unsigned> handed = {next - 1};
    std::copy_if(ids.begin(), ids.end(), std::back_inserter(handed),
                 [next](unsigned id) { return id < next; });
    return handed;
}

// The name that the record whose header is at `at` gives itself ("" when
// the line after its header is no Name field); the stream stays where it
// was.
std::string RecordNameAt(std::istream& is, std::istream::pos_type at)
{
    const std::ios::iostate state = is.rdstate();
    is.clear();
    const std::istream::pos_type here = is.tellg();
    std::string name;
    is.seekg(at);
    try {
        std::string buf;
        unsigned long line = 1;
        if (ReadBackupLine(is, buf, line))
            while (ReadBackupLine(is, buf, ++line)) {
                std::string key;
                std::string value;
                if (buf.empty() || buf[0] == '#')
                    continue;
                if (ParsePair(buf, key, value) && key == "Name")
                    name = value;
                break;
            }
    } catch (const ENUVError&) {
        // A line too long to be a name.
    }
    is.clear();
    is.seekg(here);
    is.setstate(state);
    return name;
}

// The translated word of a kind signature, the signature itself for a
// kind that has none.
std::string KindWordOf(const std::string& signature)
{
    const nuv_object_kind* kind = FindObjectKind(signature);
    return kind != nullptr && *kind->word != '\0' ? _(kind->word) : signature;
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
    // The objects that a listing found and that could not be read while
    // they are there still: each has said why, and the backup names them
    // at its end and tells its caller how many.
    std::vector<std::string> leftOut;
    for (const BackupSection& section : Sections()) {
        const std::unique_ptr<CNUVObject> object = ObjectOfKind(section.kind.signature, m_conn);
        keys.clear();
        section.keys(*this, keys, checks);
        nuv_string_list unread;
        for (const std::string& key : keys) {
            if (section.read ? section.read(*object, key, section.level)
                             : object->Get(key, section.level, false))
                object->Save(os, verbose);
            else
                unread.push_back(key);
        }
        // An object gone since the listing (removed meanwhile) is no loss.
        // One still there is named in the file too: a restore of the file
        // then says what it lacks, wherever the log of this backup is.
        if (section.listed && !unread.empty()) {
            nuv_string_list now;
            SaveChecks again;
            section.keys(*this, now, again);
            const std::set<std::string> listed(now.begin(), now.end());
            for (const std::string& key : unread) {
                if (listed.count(key) == 0)
                    continue;
                os << kLeftOutLine << section.kind.signature << " " << OnOneLine(key)
                   << std::endl;
                leftOut.push_back(NUV_FMT(_("Object %s %s is left out of the backup."),
                                          _(section.kind.word), ObjectReference(key).c_str()));
            }
        }
        // A restore into another domain gives each holder its own name; one
        // into this directory refuses the name, which names neither holder.
        if (section.heldTwice != nullptr) {
            const std::string prefix = std::string(section.kind.signature) + ":";
            for (const auto& held : checks.heldTwice)
                if (held.first.compare(0, prefix.size(), prefix) == 0)
                    NUV_LOG(llWarning, _(section.heldTwice), held.second.c_str());
        }
        for (const char* name : section.stages)
            stage(name);
    }
    if (leftOut.empty())
        return;
    for (const std::string& text : leftOut)
        NUV_LOG(llError, "%s", text.c_str());
    const int count = static_cast<int>(leftOut.size());
    throw ENUVObjectsLeftOut(
        NUV_FMT(_("Objects left out of the backup: %d (the log names each)."), count), count);
}

namespace {

// Whether the file open at `fd` is what a killed save of a backup leaves:
// nothing yet, or the file's header line (all or a first part of it), and
// no end mark as its last line. A whole backup at such a name may be the
// owner's own copy; one that a save killed just before putting it in place
// left loses nothing by staying.
bool PartialBackup(int fd)
{
    const std::string header = std::string(kFileHeader) + "\n";
    std::string begun(header.size(), '\0');
    const ssize_t got = pread(fd, &begun[0], begun.size(), 0);
    if (got < 0 || header.compare(0, static_cast<size_t>(got), begun, 0,
                                  static_cast<size_t>(got)) != 0)
        return false;
    // The end of the file, blank lines after the end mark passed over as a
    // restore passes them over.
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    const std::string end = std::string("\n") + kFileEnd;
    std::string tail(std::min<off_t>(st.st_size, 256), '\0');
    const off_t from = st.st_size - static_cast<off_t>(tail.size());
    if (pread(fd, &tail[0], tail.size(), from) != static_cast<ssize_t>(tail.size()))
        return false;
    tail.erase(tail.find_last_not_of('\n') + 1);
    return tail.size() < end.size() || tail.compare(tail.size() - end.size(), end.size(), end) != 0;
}

} // namespace

void CNUVDomain::Save(const std::string& file, bool verbose)
{
    CheckNotEmpty(file, "Save");
    // The new backup is written beside the path and takes its place only
    // once it is written whole: a save that fails (ENUVObjectsLeftOut
    // aside) leaves an earlier backup as it was, and a path that is no
    // regular file (a device, say) is never written to or removed. A link
    // at the path is refused, not followed: in a sticky shared directory it
    // may be another user's, pointing at a file of ours. A save that left
    // objects out puts its file in place all the same, naming in it what it
    // lacks, and then fails with ENUVObjectsLeftOut: the rest may have no
    // other copy.
    std::string name;
    const CFd dir(OpenParentDir(file, name));
    std::unique_ptr<CNUVFileReplace> replacement;
    if (dir.get() >= 0)
        replacement = std::make_unique<CNUVFileReplace>(dir.get(), name, false);
    if (!replacement || replacement->fd() < 0 || !replacement->Hold())
        throw ENUVError(NUV_FMT(_("Failed to open file '%s'."), file.c_str()), "");
    // What saves of this path that were killed left beside it: no save
    // holds them any more.
    CNUVFileReplace::RemoveAbandoned(dir.get(), name, PartialBackup);
    CNUVFdOutBuf buffer(replacement->fd());
    std::ostream out(&buffer);
    out << kFileHeader << std::endl;
    std::unique_ptr<ENUVObjectsLeftOut> leftOut;
    try {
        Save(out, verbose);
    } catch (const ENUVObjectsLeftOut& e) {
        leftOut = std::make_unique<ENUVObjectsLeftOut>(e);
    }
    out << kFileEnd << std::endl;
    out.flush();
    if (!out.good() || !replacement->Commit(UmaskedMode(0666)))
        throw ENUVError(NUV_FMT(_("Failed to save file '%s'."), file.c_str()), "");
    if (leftOut)
        throw *leftOut;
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

bool CNUVDomain::LoadRecord(std::istream& is, const std::string& kind, unsigned long& line,
                            bool flag, std::map<std::string, std::unique_ptr<CNUVObject>>& readers,
                            nuv_portable_load_extra& extra)
{
    if (kind == m_kind)
        return CNUVObject::ApplyRecord(is, line, flag);
    const auto reader = readers.find(kind);
    if (reader != readers.end())
        return reader->second->ApplyRecord(is, line, flag);
    extra.line = line;
    extra.handled = false;
    if (!m_core->TriggerAction("DoPortableLoad", kind, nullptr, &extra))
        throw ENUVError("", "");
    if (!extra.handled)
        throw ENUVError(_("Unknown Object PBK signature"), "");
    line = extra.line;
    return true;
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
    // those that the file's counters handed out: they neither take an id
    // that a record then cannot have, nor share one with it. An id given
    // past the counter (a migrated account's) moves none: the range would
    // be spent at once, and a counter that reaches it passes over it. The
    // counter records of the file, restored last, set no counter back.
    // Counters that cannot be moved leave that to the check of each id
    // before it is written.
    const FileAhead ahead = LookAhead(is);
    try {
        RaiseIdCounters(HandedOut(ahead.nextUid, ahead.uids), HandedOut(ahead.nextGid, ahead.gids));
    } catch (const ENUVError&) {
        LogCaught(llError, NUV_SITE);
    }
    // The readers' Warnings of one kind (a user without a password policy,
    // say) are shown a few times each, then counted: at volume they would
    // bury the lines that say what is missing.
    CNUVLogSummary summary;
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
    // The records that were not applied, or not whole, and the objects that
    // the file says its backup left out: each is named at the end, and the
    // caller learns how many.
    std::vector<std::string> notLoaded;
    const auto nameNotLoaded = [&notLoaded, &summary] {
        summary.Flush();
        for (const std::string& text : notLoaded)
            NUV_LOG(llError, "%s", text.c_str());
    };
    const std::string leftOutLine = kLeftOutLine;
    try {
        for (;;) {
            const std::istream::pos_type position = is.tellg();
            if (!ReadBackupLine(is, buf, line + 1))
                break;
            ++line;
            if (buf.empty())
                continue;
            endSeen = buf == kFileEnd;
            if (headerSeen && buf.compare(0, leftOutLine.size(), leftOutLine) == 0) {
                const std::string left = buf.substr(leftOutLine.size());
                const size_t blank = left.find(' ');
                const std::string kind = left.substr(0, blank);
                const std::string key = blank == std::string::npos ? "" : left.substr(blank + 1);
                notLoaded.push_back(NUV_FMT(
                    _("%s:%d: Object %s %s is not in the file: its backup left it out."),
                    file.c_str(), static_cast<int>(line), LoggedText(KindWordOf(kind)).c_str(),
                    ObjectReference(LoggedText(key)).c_str()));
            }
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
            bool applied = false;
            try {
                const auto twice = ahead.namedTwice.find(std::streamoff(position));
                if (twice != ahead.namedTwice.end()) {
                    // Refused at its header: restoring both would have the second
                    // change the account that the first made.
                    line = before + 1;
                    throw ENUVError(twice->second, "");
                }
                applied = LoadRecord(is, kind, line, flag, readers, extra);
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
            // The file's kind and name escaped and cut: a name that could
            // rewrite the lines shown before would hide the line that tells
            // what is missing.
            if (!applied)
                notLoaded.push_back(
                    NUV_FMT(_("%s:%d: Object %s %s is not loaded."), file.c_str(),
                            static_cast<int>(before + 1), LoggedText(KindWordOf(kind)).c_str(),
                            ObjectReference(LoggedText(RecordNameAt(is, position))).c_str()));
        }
    } catch (...) {
        // An error that ends the load passes on; the records before it that
        // were not applied are named all the same.
        nameNotLoaded();
        throw;
    }
    // An empty file, one of comments only, or something that opens but
    // gives no lines (a directory) holds no backup.
    if (!headerSeen)
        ThrowAt(_("%s:%d: PBK signature hasn't detected yet."), file, line);
    nameNotLoaded();
    // What was cut off is unknown, also where the cut fell at a record's
    // end: no count of what is missing can be given.
    if (!endSeen)
        ThrowAt(_("%s:%d: The file ends without its end mark: it may have been cut short."), file,
                line);
    if (notLoaded.empty())
        return;
    const int count = static_cast<int>(notLoaded.size());
    throw ENUVObjectsLeftOut(NUV_FMT(_("Objects of file '%s' not loaded: %d (the log names each)."),
                                     file.c_str(), count),
                             count);
}

} // namespace NUV
