// The actions of the task thread by task and event type, and the host's
// reconfiguration. A type without an action of its own is offered to the
// handlers of "TaskPending" or "EventPending" by the passes.
//
// The data of every record comes from the directory and drives root's work
// on every host: names are checked by their validators before they reach a
// path or a program, paths stay inside their base directory, and programs
// get argument vectors, never a shell.
#include "NDTaskThread.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "INUVConfig.h"
#include "INUVLdapWrapper.h"
#include "NUVConvert.h"
#include "NUVDocument.h"
#include "NUVDomain.h"
#include "NUVFd.h"
#include "NUVFileInternal.h"
#include "NUVFileSystem.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVProcess.h"
#include "NUVRpcUtils.h"
#include "NUVStats.h"
#include "NUVUser.h"
#include "NUVUtils.h"
#include "nuvd.h"

namespace NUV {

namespace {

constexpr unsigned long kLogPidTwice = 5;
// Document bodies travel only through the daemon: LDAP, RPC, authenticated.
constexpr unsigned kFlagsDocuments = 0x305;
// An unconnected LDAP connection of the administrator's kind.
constexpr unsigned kFlagsLazyLdap = 0x201;
const char* const kKadminUnit = "krb5-admin-server";
const char* const kKadminProgram = "/usr/bin/kadmin";
const char* const kCheckedPrincipal = "admin/admin";
const char* const kFirstReplication = "001";
// systemd's own limit on a unit name.
constexpr size_t kUnitNameMax = 255;

std::string IncorrectName(const char* kind, const std::string& name)
{
    return NUV_FMT(_("Incorrect name of object %s '%s'.%s"), kind, name.c_str(), "");
}

// The refusal of `validator` for `value`, "" when it accepts it.
std::string Refusal(INUVCore& core, const char* validator, const std::string& value)
{
    std::string error;
    if (core.ValidateValue(validator, &value, nullptr, nullptr, &error))
        return std::string();
    return error.empty() ? IncorrectName(validator, value) : error;
}

// "" when `name` may name a home below the export or archive directory: a
// user name as "UserName" accepts it, and one path element (the validator
// also takes "admin/admin" and domain-like names).
std::string HomeNameRefusal(INUVCore& core, const std::string& name)
{
    const std::string refusal = Refusal(core, "UserName", name);
    if (!refusal.empty())
        return refusal;
    if (name.find('/') != std::string::npos || name == "." || name == "..")
        return IncorrectName(_("user"), name);
    return std::string();
}

// A plain unit name: letters, digits, ":", "_", ".", "@" and "-", not
// beginning with "-" (systemctl would take it for an option).
bool PlainUnitName(const std::string& unit)
{
    if (unit.empty() || unit.size() > kUnitNameMax || unit[0] == '-')
        return false;
    for (const char c : unit)
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr(":_.@-", c) == nullptr)
            return false;
    return true;
}

// Whether anything is at the path, a link included (never followed).
bool Occupied(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The uid whose processes a "kick-user" event may kill: the name passes
// "UserName", the account exists and is an ordinary user's, at or above
// "MINIMUM_UID", and not the daemon's own. Anything else throws.
uid_t KickableUid(INUVCore& core, const std::string& user)
{
    const std::string refusal = Refusal(core, "UserName", user);
    if (!refusal.empty())
        throw ENUVError(refusal, "");
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        throw ENUVError(NUV_FMT(_("User '%s' not found."), user.c_str()), "");
    const uid_t uid = found->pw_uid;
    unsigned minimum = 0;
    const std::string setting = core.SettingsValue("MINIMUM_UID");
    if (!str2u(setting, minimum))
        throw ENUVError(NUV_FMT(NUV_CORE_TEXT("Configuration parameter '%s' has invalid value '%s'."),
                                "MINIMUM_UID", setting.c_str()),
                        "");
    if (uid < minimum)
        throw ENUVError(NUV_FMT(_("User '%s' has the uid %u, below MINIMUM_UID %u: its processes "
                                  "are not killed."),
                                user.c_str(), static_cast<unsigned>(uid), minimum),
                        "");
    found = nullptr;
    const std::string daemon = core.SettingsValue("NUVD_USER");
    if (getpwnam_r(daemon.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_uid == uid)
        throw ENUVError(
            NUV_FMT(_("User '%s' is the daemon's account: its processes are not killed."),
                    user.c_str()),
            "");
    return uid;
}

// Whether the domain's administration server on `candidate` knows the
// domain's administrator: the daemon lists that principal there with its
// own key.
bool AnswersAsController(INUVCore& core, const std::string& candidate)
{
    const std::string principal = core.SettingsValue("NUVD_USER") + "/" + core.hostName();
    std::list<std::string> out;
    const int status = ExecProgram({kKadminProgram, "-p", principal, "-k", "-t",
                                    core.SettingsValue("SERVER_KEYTAB"), "-s", candidate, "-q",
                                    std::string("listprincs ") + kCheckedPrincipal},
                                   CurrentEnvironment(), out, {}, false);
    const std::string expected = std::string(kCheckedPrincipal) + "@" + core.SettingsValue("REALM");
    return status == 0 && IsMemberOfList(out, expected);
}

// What the client's refresh takes of the trusted domains (Kerberos realms
// and their KDCs), as read through `conn`: each name and host on a line of
// its own, by name. False when it cannot be read.
bool ReadTrustedDomains(const std::shared_ptr<CNUVConnection>& conn, std::string& trusted)
{
    trusted.clear();
    if (!conn)
        return false;
    try {
        CNUVDomain domain(conn);
        nuv_string_list names;
        domain.EnumerateTrustedDomains(names);
        names.sort();
        for (const std::string& name : names) {
            std::string host;
            domain.ResolveTrustedDomain(name, host, true);
            trusted += name + " " + host + "\n";
        }
        return true;
    } catch (...) {
        LogCaught(llDebug, NUV_SITE);
    }
    return false;
}

// The text of SSSD's configuration; empty when there is none.
std::string SssdConfiguration()
{
    std::ifstream in("/etc/sssd/sssd.conf");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The client side follows the settings of the main configuration file.
// SSSD reads its configuration only as it starts, and a login that finds
// the file current restarts nothing: where "on" rewrote it (other servers,
// or the search bases that an upgrade brings, which keep SSSD from taking
// the entries that member hosts write below their host entries), SSSD is
// restarted here.
void RefreshClient(INUVCore& core)
{
    LoadDaemonSettings(core);
    RequireConfig(core)->RecreateTemplatesMap();
    core.OperationConfig("client", "configure");
    const std::string before = SssdConfiguration();
    core.OperationConfig("client", "on");
    if (SssdConfiguration() != before)
        ManageService("sssd", nsoRestart, true);
}

// The local directory server replicates from the new server in place of
// the old one, when it replicates at all and is the only server of its id.
void FollowNewServer(INUVCore& core, const std::string& oldServer)
{
    const auto ldap = GetLdapConnection(core, NUVAuthAdminPassword, kFlagsLazyLdap);
    ldap->Disconnect();
    ConnectLdapAsAdministrator(core, *ldap, core.hostName(), NUVAuthAdminPassword);
    std::list<std::string> agreements;
    ldap->EnumerateSyncRepls(agreements);
    std::map<std::string, std::string> serverIds;
    ldap->EnumerateServerIds(serverIds);
    if (agreements.empty() || serverIds.size() != 1)
        return;
    ldap->DeleteSyncRepl(kFirstReplication, oldServer);
    ldap->AddSyncRepl(kFirstReplication, core.serverName());
}

// The directory that holds the file at the absolute `path`, opened one
// element at a time from the root: false (errno ELOOP for a link, else the
// system's) when an element is missing, no directory or a link.
bool OpenDirectoryOf(const std::string& path, CFd& dir)
{
    dir.Reset(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const size_t last = path.rfind('/');
    size_t begin = 1;
    while (dir.get() >= 0 && begin <= last) {
        const size_t end = path.find('/', begin);
        const std::string element = path.substr(begin, end - begin);
        begin = end + 1;
        if (element.empty())
            continue;
        const int next = openat(dir.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        struct stat st;
        if (next < 0 && error == ENOTDIR &&
            fstatat(dir.get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            dir.Reset(-1);
            errno = ELOOP;
            return false;
        }
        dir.Reset(next);
        errno = error;
    }
    return dir.get() >= 0;
}

// Puts `body` in place of the entry `name` of `dir` as a whole: a new file
// renamed over the name, so a link there is replaced and not followed, and
// a stop half-way leaves the old file. The old file stays beside it under
// its name with the time, as a downloaded document keeps it.
void ReplaceDocument(int dir, const std::string& name, const std::string& path,
                     const std::string& body, bool keepOld)
{
    const std::string failed = NUV_FMT(_("Failed to save file '%s'."), path.c_str());
    CNUVFileReplace file(dir, name, true);
    if (file.fd() < 0 || !WriteAll(file.fd(), body.data(), body.size()))
        throw ENUVError(failed, "");
    if (keepOld) {
        const std::string stamped = name + "." + TimeToGeneralizedTime(time(nullptr));
        std::string copy = stamped;
        for (unsigned counter = 1; linkat(dir, name.c_str(), dir, copy.c_str(), 0) != 0; ++counter) {
            if (errno == ENOENT)
                break;
            if (errno != EEXIST)
                throw ENUVError(failed, "");
            copy = stamped + "_" + u2str(counter);
        }
    }
    if (!file.Commit(UmaskedMode(0666)))
        throw ENUVError(failed, "");
}

} // namespace

// ---------------------------------------------------------------------------
// Dispatch

bool CNDTaskThread::RunTaskAction(std::shared_ptr<CNUVConnection> conn, const std::string& type,
                                  const std::string& data, bool& reloads)
{
    reloads = false;
    if (type == "create-home")
        CreateHome(conn, data);
    else if (type == "apply-krb-acl") {
        ApplyKadm5ACLs(conn);
        reloads = true;
    } else if (type == "update-krb-acl")
        UpdateKadm5ACLs(conn);
    else if (type == "archive-home")
        ArchiveHome(data);
    else if (type == "remove-document")
        RemoveDocument(data);
    else if (type == "remove-ldap-provider") {
        RemoveLdapProvider(conn, data);
        reloads = true;
    } else
        return false;
    return true;
}

bool CNDTaskThread::RunEventAction(std::shared_ptr<CNUVConnection> conn, const std::string& type,
                                   const std::string& data)
{
    if (type == "kick-user")
        KickUser(conn, data);
    else if (type == "service-restart")
        RestartService(conn, data);
    else if (type == "check-document")
        CheckDocument(conn, data);
    else if (type == "reconfigure")
        Reconfigure(conn);
    else
        return false;
    return true;
}

void CNDTaskThread::Fail(const std::string& text)
{
    m_valid = false;
    m_error = text;
    NUV_LOG(llError, "%s", text.c_str());
}

// ---------------------------------------------------------------------------
// Homes

void CNDTaskThread::CreateHome(std::shared_ptr<CNUVConnection> conn, const std::string& name)
{
    m_valid = m_skipped = false;
    m_error.clear();
    const std::string refusal = HomeNameRefusal(m_core, name);
    if (!refusal.empty()) {
        Fail(refusal);
        return;
    }
    CNUVUser user(conn);
    if (!user.Get(name, 1, false)) {
        NUV_LOG(llNotice, _("Creating home directory for user '%s'."), name.c_str());
        Fail(NUV_FMT(_("Failed to get user '%s' data from LDAP."), name.c_str()));
        return;
    }
    std::string homeServer = user.homeserver();
    if (homeServer.empty())
        homeServer = m_core.serverName();
    if (!SameHostName(m_core.hostName(), homeServer)) {
        m_skipped = true;
        return;
    }
    NUV_LOG_FLAGS(llNotice, kLogPidTwice, _("Creating home directory for user '%s'."),
                  name.c_str());
    const std::string exportDir = m_core.SettingsValue("SERVER_EXPORT_DIR");
    if (exportDir.empty()) {
        Fail(NUV_FMT(_("Failed to obtain '%s' from config."), "SERVER_EXPORT_DIR"));
        return;
    }
    EnsureDir(exportDir, 0755);
    const std::string home = exportDir + "/" + name;
    if (Occupied(home)) {
        Fail(NUV_FMT(_("Home directory '%s' alreary exists for user '%s'."), home.c_str(),
                     name.c_str()));
        return;
    }
    try {
        CreateDir(home, 0700);
        Chown(home, user.uid(), user.gid(), false);
        INUVStatProvider::GetStatProvider()->Inc(m_idxCreateHome);
        m_core.TriggerAction("CreateUserHome", user.name(), nullptr, &conn);
        m_valid = true;
    } catch (const std::exception& e) {
        Fail(e.what());
    } catch (...) {
        Fail(NUV_FMT(_("Failed to create user home directory '%s'."), home.c_str()));
    }
}

void CNDTaskThread::ArchiveHome(const std::string& data)
{
    m_valid = m_skipped = false;
    m_error.clear();
    const size_t split = data.find(';');
    const std::string user = data.substr(0, split);
    std::string holder;
    if (split != std::string::npos)
        holder = data.substr(split + 1, data.find(';', split + 1) - split - 1);
    if (holder.empty())
        holder = m_core.serverName();
    if (!SameHostName(m_core.hostName(), holder)) {
        m_skipped = true;
        return;
    }
    NUV_LOG(llNotice, _("Archiving home directory for user '%s'."), user.c_str());
    const std::string refusal = HomeNameRefusal(m_core, user);
    if (!refusal.empty()) {
        Fail(refusal);
        return;
    }
    const std::string archive = m_core.SettingsValue("SERVER_ARCHIVE_DIR");
    if (archive.empty()) {
        Fail(NUV_FMT(_("Failed to obtain '%s' from config."), "SERVER_ARCHIVE_DIR"));
        return;
    }
    if (!IsDirectory(archive)) {
        try {
            CreateDir(archive, 0700);
        } catch (...) {
            LogCaught(llDebug, NUV_SITE);
        }
        if (!IsDirectory(archive)) {
            Fail(NUV_FMT(_("Failed to create '%s'."), archive.c_str()));
            return;
        }
    }
    const std::string target = archive + "/" + user + "_" + TimeToGeneralizedTime(time(nullptr));
    const std::string exportDir = m_core.SettingsValue("SERVER_EXPORT_DIR");
    if (exportDir.empty()) {
        Fail(NUV_FMT(_("Failed to obtain '%s' from config."), "SERVER_EXPORT_DIR"));
        return;
    }
    const std::string home = exportDir + "/" + user;
    if (!Occupied(home)) {
        m_error = NUV_FMT(_("Home directory '%s' not exists for user '%s'."), home.c_str(),
                          user.c_str());
        NUV_LOG(llWarning, "%s", m_error.c_str());
        m_skipped = true;
        return;
    }
    INUVStatProvider::GetStatProvider()->Inc(m_idxArchiveHome);
    m_core.TriggerAction("ArchiveUserHome", user, nullptr, nullptr);
    try {
        RenameFile(home, target);
        m_valid = true;
    } catch (...) {
        LogCaught(llDebug, NUV_SITE);
        Fail(NUV_FMT(_("Failed archive user home directory for '%s'."), user.c_str()));
    }
}

// ---------------------------------------------------------------------------
// The Kerberos administration server's access rules

void CNDTaskThread::ProbeKadminReload()
{
    if (m_core.SettingsValueExists("SERVER_KADM_RELOAD"))
        return;
    ManageService(kKadminUnit, nsoReload, false);
    NUV_LOG(llNotice, "kadmin reload %d", 0);
    // In memory only: the next settings load probes again.
    m_core.SetSettingsValue("SERVER_KADM_RELOAD", "1");
}

void CNDTaskThread::UpdateKadm5ACLs(std::shared_ptr<CNUVConnection> conn)
{
    m_valid = false;
    m_error.clear();
    m_skipped = !m_core.isServerHost();
    if (m_skipped)
        return;
    NUV_LOG(llNotice, _("Update Kadm5ACLs..."));
    ProbeKadminReload();
    m_valid = m_core.TriggerAction("UpdateKrbAcl", "", nullptr, &conn);
    if (m_valid)
        NUV_LOG(llInfo, _("UpdateKadm5ACLs done ok."));
    else
        Fail(_("Failed to update krb acl."));
}

void CNDTaskThread::ApplyKadm5ACLs(std::shared_ptr<CNUVConnection> conn)
{
    const std::string principal = m_core.SettingsValue("NUVD_USER") + "/" + m_core.hostName();
    const std::string keytab = m_core.SettingsValue("SERVER_KEYTAB");
    m_valid = false;
    m_error.clear();
    m_skipped = !m_core.isServerHost();
    if (m_skipped)
        return;
    NUV_LOG(llNotice, _("Apply Kadm5ACLs..."));
    m_valid = m_core.TriggerAction("ApplyKrbAcl", "", nullptr, &conn);
    if (m_valid)
        NUV_LOG(llInfo, _("ApplyKadm5ACLs done ok."));
    else
        Fail(_("Failed to apply Kadm5ACLs."));
    INUVStatProvider::GetStatProvider()->Inc(m_idxKadminAclApplies);
    ProbeKadminReload();
    if (m_core.SettingsValue("SERVER_KADM_RELOAD") == "1")
        return;
    // kadmind was not reloaded: the rules reach this process's session only
    // through a fresh login.
    conn->Disconnect();
    StopPoint();
    m_core.ForgetAdmin();
    m_core.SetSecret(principal, keytab);
    m_core.LoginAdmin(principal, NUVAuthKeytab, false);
    conn->Connect(principal, conn->AuthType(), 0);
}

// ---------------------------------------------------------------------------
// Documents

void CNDTaskThread::RemoveDocument(const std::string& name)
{
    m_valid = false;
    m_error.clear();
    m_skipped = !m_core.isServerHost();
    if (m_skipped)
        return;
    // The name becomes a path below the documents directory: it must be a
    // document's name, never empty, "..", or a path of its own.
    const std::string refusal =
        name.empty() ? IncorrectName(_("document"), name) : Refusal(m_core, "DocumentName", name);
    if (!refusal.empty()) {
        Fail(refusal);
        return;
    }
    const std::string dir = m_core.SettingsValue("NUV_PRM_DOCS_DIR");
    if (dir.empty()) {
        Fail(NUV_FMT(_("Failed to obtain '%s' from config."), "NUV_PRM_DOCS_DIR"));
        return;
    }
    // The default directory lies in the daemon account's own: root removes
    // only inside a directory of root's, opened without following a link
    // put in its place.
    CFd docs(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (docs.get() < 0 && errno == ENOENT) {
        m_valid = true;
        return;
    }
    struct stat st;
    if (docs.get() < 0 || fstat(docs.get(), &st) != 0 || st.st_uid != 0) {
        Fail(NUV_FMT(_("Documents directory '%s' must be a directory of root, not a link."),
                     dir.c_str()));
        return;
    }
    NUV_LOG(llInfo, NUV_CORE_TEXT("Deleting file '%s'..."), (dir + "/" + name).c_str());
    if (unlinkat(docs.get(), name.c_str(), 0) != 0 && errno != ENOENT &&
        !(errno == EISDIR && unlinkat(docs.get(), name.c_str(), AT_REMOVEDIR) == 0))
        throw ENUVError(
            NUV_FMT(NUV_CORE_TEXT("Failed to remove file '%s':%m."), (dir + "/" + name).c_str()), "");
    m_valid = true;
}

void CNDTaskThread::CheckDocument(std::shared_ptr<CNUVConnection> conn, const std::string& name)
{
    (void)conn;
    auto own = std::make_shared<CNUVConnection>(m_core, NUVAuthKeytab, kFlagsDocuments);
    auto document = std::make_shared<CNUVDocument>(own);
    if (document->Get(name, 0, false))
        CheckDocument(document);
}

void CNDTaskThread::CheckDocument(std::shared_ptr<CNUVDocument> doc)
{
    if (!doc || !doc->IsValid() || doc->IsInternal())
        return;
    const std::string path = doc->location();
    // Root writes the body there: the location is checked here, whatever
    // wrote the entry (a raw write, or one in maintenance mode, skips the
    // object's checks), and a link is never written through, in no
    // directory of the path and not at its name.
    const std::string refusal = Refusal(m_core, "Path", path);
    if (!refusal.empty())
        throw ENUVError(refusal, "");
    const auto linked = [&](const char* text) {
        return ENUVError(NUV_FMT(text, path.c_str(), doc->name().c_str()), "");
    };
    const size_t slash = path.rfind('/');
    const std::string name = path.substr(slash + 1);
    CFd dir(-1);
    if (!OpenDirectoryOf(path, dir)) {
        if (errno == ELOOP)
            throw linked(_("A directory of location '%s' of document '%s' is a symbolic link: "
                           "nothing is written."));
        if (errno != ENOENT) {
            NUV_LOG(llError, _("Error on stat document '%s': %m"), path.c_str());
            return;
        }
        throw ENUVError(NUV_FMT(_("Failed to open file '%s'."), path.c_str()), "");
    }
    struct stat st;
    const bool present = fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (present) {
        if (S_ISLNK(st.st_mode))
            throw linked(_("Location '%s' of document '%s' is a symbolic link: nothing is written."));
        const std::string serverText = doc->entity()->modified();
        const time_t server = GeneralizedTimeToTime(serverText);
        if (server < st.st_mtime) {
            NUV_LOG(llDebug, _("Server version of document '%s' is older (%s) than local (%s)."),
                    path.c_str(), serverText.c_str(), TimeToGeneralizedTime(st.st_mtime).c_str());
            return;
        }
        if (server == st.st_mtime) {
            NUV_LOG(llDebug, _("Document '%s' seems to be actual."), path.c_str());
            return;
        }
    } else if (errno != ENOENT) {
        NUV_LOG(llError, _("Error on stat document '%s': %m"), path.c_str());
        return;
    }
    ReplaceDocument(dir.get(), name, path, doc->FetchBody(), present && S_ISREG(st.st_mode));
    NUV_LOG(llNotice, _("Domain document '%s' has been saved to '%s'."), doc->name().c_str(),
            path.c_str());
}

void CNDTaskThread::CheckDocuments(std::shared_ptr<CNUVConnection> conn)
{
    (void)conn;
    NUV_LOG(llDebug, "CheckDocuments");
    auto own = std::make_shared<CNUVConnection>(m_core, NUVAuthKeytab, kFlagsDocuments);
    CNUVDomain domain(own);
    std::list<std::string> names;
    if (domain.Get("", 0, false))
        domain.EnumerateDocuments(names, false);
    const time_t now = time(nullptr);
    for (const std::string& name : names) {
        try {
            auto document = std::make_shared<CNUVDocument>(own);
            if (document->Get(name, 0, false) &&
                GeneralizedTimeToTime(document->entity()->created()) > m_lastDocumentCheck)
                CheckDocument(document);
        } catch (...) {
            LogCaught(llError, NUV_SITE);
        }
    }
    m_lastDocumentCheck = now;
}

// ---------------------------------------------------------------------------
// Directory servers

void CNDTaskThread::RemoveLdapProvider(std::shared_ptr<CNUVConnection> conn,
                                       const std::string& data)
{
    m_valid = m_skipped = false;
    m_error.clear();
    const size_t split = data.find(';');
    const std::string domain = data.substr(0, split);
    const std::string actor =
        split == std::string::npos ? m_core.serverName() : data.substr(split + 1);
    if (!SameHostName(m_core.hostName(), actor)) {
        m_skipped = true;
        return;
    }
    const std::string refusal = Refusal(m_core, "DomainName", domain);
    if (!refusal.empty()) {
        Fail(refusal);
        return;
    }
    NUV_LOG(llNotice, _("Removing LDAP provider for suffix '%s'."), DomainToDn(domain).c_str());
    if (m_core.isServerHost()) {
        conn->ldap()->DeleteLdapProvider(domain);
        // The other controllers chain to the domain too.
        CNUVDomain directory(conn);
        if (directory.Get("", 0, false)) {
            std::list<std::string> servers;
            directory.EnumerateNUVServers(servers);
            for (const std::string& server : servers)
                if (!SameHostName(server, m_core.serverName()))
                    directory.CreateTask("remove-ldap-provider", domain + ";" + server);
        }
    } else {
        const auto wrapper = std::dynamic_pointer_cast<INUVLdapWrapper>(m_core.GetInterface("ldap"));
        std::shared_ptr<INUVLdapConnection> own;
        if (wrapper)
            own = wrapper->getConnection();
        if (!own || !conn->ConnectOwnLdap(*own, m_core.hostName()))
            throw ENUVError(NUV_CORE_TEXT("Error while establishing LDAP Connection."), "");
        own->DeleteLdapProvider(domain);
    }
    m_valid = true;
}

// ---------------------------------------------------------------------------
// Users and services

void CNDTaskThread::KickUser(std::shared_ptr<CNUVConnection> conn, const std::string& user)
{
    (void)conn;
    if (user == "root")
        return;
    const uid_t uid = KickableUid(m_core, user);
    std::list<std::string> out;
    // The uid as one argument: ps reads no option or list out of it.
    if (ExecProgram({"ps", "h", "-o", "pid", "-U", u2str(uid)},
                    {std::string("PATH=") + kSafePath}, out, {}, false) != 0)
        return;
    for (const std::string& line : out) {
        unsigned pid = 0;
        // 0, 1 and what does not fit a pid would reach a process group, init
        // or every process.
        if (str2u(line, pid) && pid > 1 && pid <= static_cast<unsigned>(INT_MAX))
            kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

void CNDTaskThread::RestartService(std::shared_ptr<CNUVConnection> conn, const std::string& unit)
{
    (void)conn;
    // An empty name gets the service function's own refusal.
    if (!unit.empty() && !PlainUnitName(unit))
        throw ENUVError(IncorrectName(_("service unit"), unit), "");
    ManageService(unit, nsoRestart, false);
}

// ---------------------------------------------------------------------------
// Reconfiguration

void CNDTaskThread::Reconfigure(std::shared_ptr<CNUVConnection> conn, bool announced)
{
    if (m_core.SettingsValue("AUTORECONFIGURE") != "1") {
        NUV_LOG(llWarning, _("Autoreconfiguration disabled."));
        return;
    }
    std::string candidate;
    if (GetActiveNUVServerName(m_core, m_core.domain(), candidate) &&
        !SameHostName(candidate, m_core.serverName())) {
        if (!AnswersAsController(m_core, candidate)) {
            NUV_LOG(llWarning, _("Host '%s' is not valid domain controller."), candidate.c_str());
        } else {
            NUV_LOG_FLAGS(llNotice, kLogPidTwice,
                          _("Domain Controller has been changed to '%s'. Updating configuration..."),
                          candidate.c_str());
            if (conn)
                conn->Disconnect();
            const std::string oldServer = m_core.serverName();
            if (!RequireConfig(m_core)->UpdateConfigFileParam("SERVER", candidate))
                throw ENUVError(NUV_FMT(_("Failed to open file '%s'."),
                                        m_core.SettingsValue("NUV_CFG").c_str()),
                                "");
            RefreshClient(m_core);
            if (m_core.IfServer())
                FollowNewServer(m_core, oldServer);
        }
    } else if (m_core.IfClientOn()) {
        // Asked for by anybody's datagram, a refresh serves only the change
        // of a trusted domain, which its creator announces so: a flood
        // costs none, and what it reads is read once an interval at most.
        std::string trusted;
        if (announced && (!ReadTrustedDomains(conn, trusted) || trusted == m_refreshedTrusted)) {
            NUV_LOG(llDebug, "Reconfiguration asked for: neither the controller nor a trusted "
                             "domain has changed");
            return;
        }
        NUV_LOG(llNotice, _("Updating configuration..."));
        RefreshClient(m_core);
        if (announced)
            m_refreshedTrusted = trusted;
    }
    InvalidateNSCD();
}

} // namespace NUV
