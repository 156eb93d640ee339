// The core's settings: the table of built-in defaults and "/etc/nuv/nuv.conf",
// its checks, the keys derived from it and the questions answered from it.
#include "NUVCore.h"

#include <pcre.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVUtils.h"
#include "NUVValidator.h"

namespace NUV {

namespace {

// Always read from here; "NUV_CFG" only names the file to others.
const char* const kMainConfigFile = "/etc/nuv/nuv.conf";
// Only whether it exists counts: each load sets m_serverInstalled from a successful stat of this
// path, and IfServerOn answers false without it, whatever SERVER_ON says.
const char* const kServerInitTool = "/usr/sbin/nuv-init";
// A file older than this version runs the domain in compatibility mode.
const char* const kCoreVersion = "1.7";

// Each load passes every one of these to EnsureDir with mode 0755 before the file is read.
const char* const kSystemDirs[] = {"/etc/nuv", "/etc/nuv/config-templates", "/var/lib/nuv",
                                   "/usr/share/nuv"};

// Written into the emptied table before nuv.conf is read, so a key the file sets overrides its
// default and a key it leaves out keeps it; NUV_CFG_TEMPL_DIR from here is also where a missing
// file's template is looked for.
const std::pair<const char*, const char*> kDefaultSettings[] = {
    {"NUV_CC_PREFIX", "admin_tickets"},
    {"NUV_VAR_LIB_DIR", "/var/lib/nuv"},
    {"NUV_COMMON_KEYTAB", "/etc/krb5.keytab"},
    {"SERVER_KEYTAB", "/var/lib/nuv/nuvd.keytab"},
    {"NUV_CFG_TEMPL_DIR", "/usr/share/nuv/config-templates"},
    {"NUV_CFG_DIR", "/etc/nuv/config-templates"},
    {"NUV_CFG", "/etc/nuv/nuv.conf"},
    {"NUV_ITFS_DIR", "/usr/lib/x86_64-linux-gnu/nuv"},
    {"NUV_PLUGINS_DIR", "/usr/lib/x86_64-linux-gnu/nuv/plugins"},
    {"NUV_CFG_MODULES_DIR", "/usr/lib/x86_64-linux-gnu/nuv/config-modules"},
    {"NUV_CFG_ROOT_DIR", "/etc/nuv"},
    {"NUV_USR_SHARE_DIR", "/usr/share/nuv"},
    {"NUV_LDAP_SCHEMA_DIR", "/etc/ldap/schema"},
    {"NUV_PRM_CACHE_DIR", "/var/lib/nuv/cache"},
    {"NUV_PRM_DOCS_DIR", "/var/lib/nuv/documents"},
    {"UTF8_GECOS", "1"},
    {"NUVD_USER", "nuvd"},
    {"DESCRIPTION", ""},
    {"SERVER_ID", "0"},
    {"MINIMUM_UID", "2500"},
    {"DEFAULT_LOGIN_SHELL", "/bin/bash"},
    {"ALLOWED_LOCAL_GROUPS", "users,audio,video,scanner,cdrom,floppy,fuse"},
    {"DEFAULT_LOCAL_GROUPS", "users,audio,video,scanner"},
    {"TICKET_MAX_LIFE", "10h"},
    {"TICKET_MAX_RENEWABLE_LIFE", "7d"},
    {"SERVER_EXPORT_DIR", "/nuv_export_home"},
    {"SERVER_ARCHIVE_DIR", "/nuv_archive_home"},
    {"CLIENT_MOUNT_DIR", "/nuv_home"},
    {"SERVER_FS_KRB_MODES", "krb5i"},
    {"CLIENT_FS_KRB_MODE", "krb5i"},
    {"CLIENT_SMB_VERSION", "1.0"},
    {"SERVER_POLLING_PERIOD", "60"},
    {"CACHE_REFRESH_PERIOD", "600"},
    {"CACHE_ACCESS_USERS", ""},
    {"LOCAL_SOCKET_PATH", "/var/run/nuv/nuvd.sock"},
    {"NUV_PRM_CONN_LOCK_FILE", "/var/run/nuv/conn.alive"},
    {"RPC_PORT", "17302"},
    {"USE_RPC", "1"},
    {"USE_DNS", "0"},
    {"USER_GROUPS", "0"},
    {"USE_DOCUMENTS", "1"},
    {"AUTORECONFIGURE", "1"},
    {"VALID_USER_NAMES", "^[a-z][a-z0-9\\.\\_\\-]*$"},
    {"VALID_GROUP_NAMES", "^[A-Za-z][A-Za-z0-9\\.\\_\\-\\ ]*$"},
};

// Exact, case-sensitive match against each entry; an empty list accepts nothing.
bool IsOneOf(const std::string& value, const std::vector<const char*>& allowed)
{
    for (const char* item : allowed)
        if (value == item)
            return true;
    return false;
}

// Every refusal of a load ends here; on a reload LoadSettings then puts the previous settings back
// before the exception goes on.
[[noreturn]] void RefuseSetting(const std::string& key, const std::string& value)
{
    throw ENUVError(NUV_FMT(_("Configuration parameter '%s' has invalid value '%s'."),
                            key.c_str(), value.c_str()),
                    "");
}

} // namespace

// ---------------------------------------------------------------------------
// The table

void CNUVCore::RegisterSystemSettings()
{
    // Each entry goes through SetSettingsValue and takes the write lock on its own; none of the
    // keys is SERVER, NUV_HOSTNAME or DOMAIN, so the published names are left alone.
    for (const auto& setting : kDefaultSettings)
        SetSettingsValue(setting.first, setting.second);
}

std::string CNUVCore::SettingsValue(const std::string& key)
{
    {
        // The value is copied out while the shared lock is held.
        std::shared_lock<std::shared_mutex> lock(m_settingsLock);
        const auto found = m_settings.find(key);
        if (found != m_settings.end())
            return found->second;
    }
    // Reached after the lock is released; a missing key yields an empty string, so a comparison
    // such as IfClientOn's treats it as off.
    NUV_LOG(llWarning, _("NUV settings parameter '%s' not found."), key.c_str());
    return std::string();
}

bool CNUVCore::SettingsValueExists(const std::string& key)
{
    // Unlike SettingsValue, a missing key logs nothing.
    std::shared_lock<std::shared_mutex> lock(m_settingsLock);
    return m_settings.find(key) != m_settings.end();
}

void CNUVCore::SetSettingsValue(const std::string& key, const std::string& value)
{
    std::unique_lock<std::shared_mutex> lock(m_settingsLock);
    // Duplicate keys overwrite: the last value read from the file wins.
    m_settings[key] = value;
    if (key == "SERVER") {
        // Published is called with the write lock held, as it requires; the earlier value stays in
        // the set, so a reference serverName handed out before still holds.
        m_serverName = Published(value);
    } else if (key == "NUV_HOSTNAME") {
        m_hostName = Published(value);
    } else if (key == "DOMAIN") {
        // DOMAIN_DN and REALM follow every change of DOMAIN, including the one read from the file.
        m_domain = Published(value);
        m_settings["DOMAIN_DN"] = DomainToDn(value);
        m_settings["REALM"] = DomainToRealm(value);
    }
}

// ---------------------------------------------------------------------------
// Loading

void CNUVCore::LoadSettings()
{
    // Until a load has succeeded there is nothing to go back to; after one,
    // a reload that fails (a file that cannot be read, a refused value)
    // leaves the settings the process works with as they were.
    if (!m_settingsLoaded) {
        // A failed first load leaves m_settingsLoaded false, so domain() and the other loaded-only
        // getters go on throwing.
        ReadSettings();
        return;
    }
    // Taken before ReadSettings empties the table.
    LoadedSettings before = CurrentSettings();
    try {
        ReadSettings();
    } catch (...) {
        // Restores the table, names, version, flags and group lists and marks the settings loaded
        // again; `throw;` then passes on the original exception.
        PutBack(std::move(before));
        throw;
    }
}

// Only the table and the three pointers are copied under the lock; the pointers stay usable
// because m_publishedNames never drops an entry.
CNUVCore::LoadedSettings CNUVCore::CurrentSettings()
{
    LoadedSettings current;
    {
        std::shared_lock<std::shared_mutex> lock(m_settingsLock);
        current.settings = m_settings;
        current.domain = m_domain;
        current.serverName = m_serverName;
        current.hostName = m_hostName;
    }
    current.version = m_version;
    current.configured = m_configured;
    current.serverInstalled = m_serverInstalled;
    current.defaultLocalGroups = m_defaultLocalGroups;
    current.allowedLocalGroups = m_allowedLocalGroups;
    return current;
}

void CNUVCore::PutBack(LoadedSettings&& before)
{
    {
        std::unique_lock<std::shared_mutex> lock(m_settingsLock);
        m_settings = std::move(before.settings);
        m_domain = before.domain;
        m_serverName = before.serverName;
        m_hostName = before.hostName;
    }
    m_version = std::move(before.version);
    m_configured = before.configured;
    m_serverInstalled = before.serverInstalled;
    m_defaultLocalGroups = std::move(before.defaultLocalGroups);
    m_allowedLocalGroups = std::move(before.allowedLocalGroups);
    // Needed because ReadSettings cleared it at its start.
    m_settingsLoaded = true;
}

void CNUVCore::ReadSettings()
{
    // Cleared first, so while the read runs, and after a failed first load, the getters guarded by
    // RequireSettings throw instead of answering from a half-filled table.
    m_settingsLoaded = false;
    {
        std::unique_lock<std::shared_mutex> lock(m_settingsLock);
        // Keys of an earlier file that the new one drops do not survive the reload.
        m_settings.clear();
    }

    // Character classes follow the locale, which may have changed since;
    // without new tables the old ones stay.
    const unsigned char* tables = pcre_maketables();
    // Checked before the old tables are freed, so a failure leaves m_pcreTables pointing at the
    // old ones.
    if (tables == nullptr)
        throw ENUVOutOfMemory("", "");
    pcre_free(const_cast<unsigned char*>(m_pcreTables));
    m_pcreTables = tables;

    for (const char* dir : kSystemDirs)
        EnsureDir(dir, 0755);

    // ValidateSettings sets it again; a throw before that leaves it false.
    m_configured = false;
    RegisterSystemSettings();
    // False only when the file cannot be opened; a missing file is first recreated from the
    // template, or a missing template throws.
    if (!ReadConfigFile(kMainConfigFile))
        throw ENUVError(NUV_FMT(_("Error reading configuration file '%s'.\nCheck it and fill it "
                                  "out correctly."),
                                kMainConfigFile),
                        "");
    // By now the table holds the file's values; a refusal throws here and on a reload LoadSettings
    // discards them.
    ValidateSettings();

    // The file cannot set MINIMUM_GID of its own: with MINIMUM_UID=3000 both MINIMUM_GID and,
    // below, NUV_DOMAIN_USERS_GID become 3000.
    SetSettingsValue("MINIMUM_GID", SettingsValue("MINIMUM_UID"));
    // VERSION has no default: a file without it gives an empty string, which compares below "1.7"
    // and puts the host in compatibility mode.
    m_version = SettingsValue("VERSION");
    // Needed because emptying the table does not move the pointers: a reload from a file without
    // DOMAIN or SERVER would otherwise keep the previous names instead of "".
    Publish(m_domain, SettingsValue("DOMAIN"));
    Publish(m_serverName, SettingsValue("SERVER"));

    if (SettingsValueExists("NUV_HOSTNAME"))
        Publish(m_hostName, SettingsValue("NUV_HOSTNAME"));
    else
        SetSettingsValue("NUV_HOSTNAME", HostName(""));

    struct stat st;
    m_serverInstalled = stat(kServerInitTool, &st) == 0;

    // Byte-wise string comparison: "", "1.5" and "1.6" all count as below "1.7".
    if (m_version < kCoreVersion) {
        // A host that SameHostName takes for the server, whose SERVER_ID is still the default "0",
        // gets "1".
        if (SameHostName(NameOf(m_hostName), NameOf(m_serverName)) &&
            SettingsValue("SERVER_ID") == "0")
            SetSettingsValue("SERVER_ID", "1");
        NUV_LOG(llNotice,
                _("NUV in the compatibility mode (Core version '%s' > version in nuv.conf "
                  "'%s').\nSome features will be unavailable."),
                kCoreVersion, m_version.c_str());
    }

    // Recomputed because SetSettingsValue derived them only if the file had DOMAIN; an
    // unconfigured host (DOMAIN or SERVER empty) gets both empty even when DOMAIN was given.
    const std::string domainName = NameOf(m_domain);
    SetSettingsValue("DOMAIN_DN", m_configured ? DomainToDn(domainName) : std::string());
    SetSettingsValue("REALM", m_configured ? DomainToRealm(domainName) : std::string());

    // Cleared before each split so the list holds only what this load's value yields.
    m_defaultLocalGroups.clear();
    StrTolist(SettingsValue("DEFAULT_LOCAL_GROUPS"), m_defaultLocalGroups, ',');
    m_allowedLocalGroups.clear();
    StrTolist(SettingsValue("ALLOWED_LOCAL_GROUPS"), m_allowedLocalGroups, ',');

    SetSettingsValue("NUV_DOMAIN_USERS_GID", SettingsValue("MINIMUM_GID"));

    // Set before the trigger so that handlers of "LoadSettings" can call domain() and the other
    // loaded-only getters.
    m_settingsLoaded = true;
    // Reached only when every step above succeeded: a read that throws skips this and the trigger.
    ClearSignal(SIGHUP);
    TriggerAction("LoadSettings", "", nullptr, nullptr);
}

bool CNUVCore::ReadConfigFile(const std::string& path)
{
    if (!IsFileExist(path)) {
        // Read from the defaults just registered, since the file has not been read yet.
        const std::string templ = SettingsValue("NUV_CFG_TEMPL_DIR") + "/nuv.conf";
        if (!IsFileExist(templ))
            throw ENUVError(NUV_FMT(_("CAUTION! Configuration file template '%s' was not "
                                      "found.\nReinstall NUV packages."),
                                    templ.c_str()),
                            "");
        CopyFile(templ, path);
        Chmod(path, 0644, false);
        NUV_LOG(llInfo, _("Configuration file '%s' was not found - recreated from the template."),
                path.c_str());
    }

    std::ifstream file(path);
    // Only a failure to open returns false; a read error partway through just ends the loop.
    if (!file.good())
        return false;
    // Lines are taken as they stand: blanks belong to key and value, and a
    // carriage return stays at the end of the value.
    std::string line;
    while (std::getline(file, line)) {
        // A line is a comment only when '#' is its very first character; an indented "# A=b" is
        // read as the key "# A".
        if (line.empty() || line[0] == '#')
            continue;
        // Split at the first '=': "A=b=c" gives key "A" and value "b=c"; a line without '=' is
        // skipped.
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            SetSettingsValue(line.substr(0, equals), line.substr(equals + 1));
    }
    return true;
}

void CNUVCore::ValidateSettings()
{
    // Presumed configured until DOMAIN or SERVER turns out empty.
    m_configured = true;

    // "DOMAIN" and "SERVER" unset (or commented out in the value): the host
    // is not configured, which is no error.
    const std::pair<const char*, const char*> hostKeys[] = {{"DOMAIN", "DomainName"},
                                                            {"SERVER", "DNSName"}};
    for (const auto& key : hostKeys) {
        std::string value = SettingsValue(key.first);
        // A value starting with '#', such as "DOMAIN=#x", counts as unset and is emptied in the
        // table too.
        if (!value.empty() && value[0] == '#') {
            value.clear();
            SetSettingsValue(key.first, value);
        }
        if (value.empty())
            m_configured = false;
        else if (!GetValidator(key.second)->Validate(&value, nullptr, nullptr))
            RefuseSetting(key.first, value);
    }

    using Check = std::function<bool(std::string& value)>;
    // Fetched when its key comes up: a missing validator fails there.
    const auto validator = [this](const char* name) -> Check {
        return [this, name](std::string& value) {
            return GetValidator(name)->Validate(&value, nullptr, nullptr);
        };
    };
    // The text must parse as an unsigned int through str2uFitting before the test runs: for
    // MINIMUM_UID "999" is refused, "1000" passes.
    const auto number = [](const std::function<bool(unsigned int)>& accepts) -> Check {
        return [accepts](std::string& value) {
            unsigned int n = 0;
            return str2uFitting(value, n) && accepts(n);
        };
    };
    const auto oneOf = [](const std::vector<const char*>& allowed) -> Check {
        return [allowed](std::string& value) { return IsOneOf(value, allowed); };
    };
    const Check flag = oneOf({"0", "1"});
    const std::vector<const char*> krbModes = {"krb5", "krb5i", "krb5p"};

    // Checked only when present; when absent, ReadSettings fills it in without a check.
    if (SettingsValueExists("NUV_HOSTNAME")) {
        std::string value = SettingsValue("NUV_HOSTNAME");
        if (!validator("DNSName")(value))
            RefuseSetting("NUV_HOSTNAME", value);
    }

    const std::pair<const char*, Check> checks[] = {
        {"SERVER_ID",
         [](std::string& value) {
             unsigned int n = 0;
             return value.empty() || str2uFitting(value, n);
         }},
        {"CLIENT_ON", flag},
        {"SERVER_ON", flag},
        {"MINIMUM_UID", number([](unsigned int n) { return n > 999; })},
        {"TICKET_MAX_LIFE", validator("PolicyLifeTime")},
        {"TICKET_MAX_RENEWABLE_LIFE", validator("PolicyLifeTime")},
        // "none" is an old spelling of "local"; the table keeps it.
        {"NETWORK_FS_TYPE",
         [this](std::string& value) {
             // "none" stands for "local" only in this check; the table keeps "none", which
             // IfNotUseFS, comparing with "local", does not recognise.
             return IsMemberOfList(m_supportedFS, value == "none" ? "local" : value);
         }},
        {"SERVER_EXPORT_DIR", validator("Path")},
        {"SERVER_ARCHIVE_DIR", validator("Path")},
        {"CLIENT_MOUNT_DIR", validator("Path")},
        {"LOCAL_SOCKET_PATH", validator("Path")},
        // The message names only the refused modes.
        {"SERVER_FS_KRB_MODES",
         [krbModes](std::string& value) {
             nuv_string_list modes;
             StrTolist(value, modes, ',');
             nuv_string_list refused;
             for (const std::string& mode : modes)
                 if (!IsOneOf(mode, krbModes))
                     refused.push_back(mode);
             // The value is rewritten so RefuseSetting names only the refused modes: with
             // "krb5i,foo" the message shows "foo".
             value = listToStr(refused);
             return refused.empty();
         }},
        {"CLIENT_FS_KRB_MODE", oneOf(krbModes)},
        {"CLIENT_SMB_VERSION",
         oneOf({"1.0", "2.0", "2.1", "default", "3", "3.0", "3.02", "3.1.1", "3.11"})},
        {"SERVER_POLLING_PERIOD", number([](unsigned int n) { return n != 0; })},
        {"UTF8_GECOS", flag},
        {"RPC_PORT", number([](unsigned int n) { return n <= 65535; })},
        {"USE_RPC", flag},
        {"USE_DNS", flag},
        {"USER_GROUPS", flag},
    };
    for (const auto& check : checks) {
        // A key missing from the table comes back empty, with a warning; CLIENT_ON and SERVER_ON
        // have no defaults, so a file without them is refused because "" is neither "0" nor "1".
        std::string value = SettingsValue(check.first);
        if (!check.second(value))
            RefuseSetting(check.first, value);
    }
}

// ---------------------------------------------------------------------------
// Cached values and questions

const std::string& CNUVCore::LoadedOnly(const std::string& value) const
{
    // RequireSettings throws before the first successful load.
    RequireSettings();
    return value;
}

const std::string* CNUVCore::Published(const std::string& value)
{
    // A value already present returns the existing element, so each distinct name is stored once;
    // set elements never move, so the address lasts as long as the set.
    return &*m_publishedNames.insert(value).first;
}

const std::string& CNUVCore::NameOf(const std::string* const& name)
{
    // The lock covers only reading the pointer; the string it points to is never erased, so the
    // reference outlives the lock.
    std::shared_lock<std::shared_mutex> lock(m_settingsLock);
    return *name;
}

void CNUVCore::Publish(const std::string*& name, const std::string& value)
{
    // Must not be called while m_settingsLock is already held: the mutex is not recursive.
    std::unique_lock<std::shared_mutex> lock(m_settingsLock);
    name = Published(value);
}

const std::string& CNUVCore::domain() { return LoadedOnly(NameOf(m_domain)); }
const std::string& CNUVCore::serverName() { return LoadedOnly(NameOf(m_serverName)); }
const std::string& CNUVCore::hostName() { return LoadedOnly(NameOf(m_hostName)); }
const std::string& CNUVCore::compatibilityVersion() { return LoadedOnly(m_version); }
// Each of the two getters throws while no load has succeeded.
bool CNUVCore::isServerHost() { return SameHostName(hostName(), serverName()); }

bool CNUVCore::IfServerOn() { return m_serverInstalled && SettingsValue("SERVER_ON") == "1"; }
bool CNUVCore::IfClientOn() { return SettingsValue("CLIENT_ON") == "1"; }
bool CNUVCore::IfUseDNS() { return SettingsValue("USE_DNS") == "1"; }
// Exact comparison, so IfUseFS("local") is false for a table value of "none".
bool CNUVCore::IfUseFS(const std::string& fs) { return SettingsValue("NETWORK_FS_TYPE") == fs; }
bool CNUVCore::IfNotUseFS() { return SettingsValue("NETWORK_FS_TYPE") == "local"; }

// ---------------------------------------------------------------------------
// The host module record and the per-user directory

void CNUVCore::SetHostModuleInfo(const std::string& name, const std::string& description)
{
    // Both checks run before anything changes.
    CheckNotEmpty(name, "SetHostModuleInfo");
    CheckNotEmpty(description, "SetHostModuleInfo");
    // Callers pass temporaries: the record points into copies of our own,
    // which are made before anything changes.
    std::string newName = name;
    std::string newDescription = description;
    // The copies were made above, so if a copy throws the record is untouched; the swapped-out old
    // texts are freed when the locals go out of scope, after the record points at the new ones.
    m_hostModuleName.swap(newName);
    m_hostModuleDescription.swap(newDescription);
    m_hostModule.name = m_hostModuleName.c_str();
    m_hostModule.description = m_hostModuleDescription.c_str();
}

std::string CNUVCore::NUVSubdir() { return EnsureNUVSubdir(); }

std::string CNUVCore::EnsureNUVSubdir()
{
    // Two first logins in two threads: one makes the directory, and the
    // other finds it made.
    std::lock_guard<std::mutex> lock(m_subdirLock);
    // After the first success the path lives in the table; a reload empties it, and the next call
    // works it out again, accepting the existing directory.
    if (SettingsValueExists("NUV_SUB_DIR"))
        return SettingsValue("NUV_SUB_DIR");

    // The reentrant look-up: the daemon's threads share the core.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* account = nullptr;
    // ERANGE doubles the buffer and retries; any other failure, or no entry for the uid, leaves
    // account null.
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &account) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (account == nullptr)
        throw ENUVInternalError(_("Failed to get user info."), "");
    if (account->pw_dir == nullptr)
        throw ENUVError(_("Empty user home directory is not permited."), "");
    const std::string home = account->pw_dir;
    struct stat st;
    if (stat(home.c_str(), &st) != 0)
        throw ENUVError(NUV_FMT(_("Unable to stat user home directory '%s'."), home.c_str()), "");
    if (!S_ISDIR(st.st_mode))
        throw ENUVError(
            NUV_FMT(_("Invalid user home directory '%s'. It isn't directory."), home.c_str()), "");

    const std::string path = home + "/.nuv";
    // Another process of the same user may make it at the same moment.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw ENUVError(NUV_FMT(_("Failed to create nuv sub directory '%s'."), path.c_str()), "");
    // Stored through SetSettingsValue, so later calls, still under m_subdirLock, return it from
    // the table.
    SetSettingsValue("NUV_SUB_DIR", path);
    return path;
}

} // namespace NUV
