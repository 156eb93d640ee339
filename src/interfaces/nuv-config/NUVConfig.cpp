// The configuration service and the module's entry points.
#include "NUVConfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "INUVCore.h"
#include "NUVCheck.h"
#include "NUVConfigFile.h"
#include "NUVCoreUtils.h"
#include "NUVFd.h"
#include "NUVFileInternal.h"
#include "NUVFileSystem.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVModuleEntry.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

const char* const kServerStatus = "nuv-server.status";
const char* const kClientStatus = "nuv-client.status";
const char* const kFileServerStatus = "nuv-client-fs.status";
const char* const kFileServerKey = "NETWORK_FS_TYPE";
// A new status file is as readable as one created under the usual umask:
// the "status" command shows it to whoever runs it.
constexpr mode_t kStatusMode = 0644;

[[noreturn]] void ThrowOpenError(const std::string& path)
{
    throw ENUVError(NUV_FMT(NUV_CORE_TEXT("Failed to open file '%s'."), path.c_str()), "");
}

// Writes a status file as a whole or not at all. The directory belongs to
// the daemon's account, which may plant anything at the name: the text goes
// to a new file, created exclusively beside it, synced, and renamed over
// the name, so a link there is replaced rather than written through, and a
// writer killed at any point leaves the old file or the new one.
void WriteStatusFile(const std::string& path, const std::string& text)
{
    const size_t slash = path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    CFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0)
        ThrowOpenError(path);
    CNUVFileReplace out(dirFd.get(), name, true);
    if (out.fd() < 0 || !WriteAll(out.fd(), text.data(), text.size()) ||
        !out.Commit(kStatusMode))
        ThrowOpenError(path);
}

// The settings of a status file: every line that is not empty, does not
// begin with "#" and holds an "=", split at its first "="; a later key wins.
void ReadStatusFile(const std::string& path, std::map<std::string, std::string>& out)
{
    std::ifstream file(path);
    if (!file)
        ThrowOpenError(path);
    std::string line;
    while (std::getline(file, line)) {
        const size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos)
            continue;
        out[line.substr(0, equals)] = line.substr(equals + 1);
    }
}

void RemoveIfExists(const std::string& path)
{
    if (IsFileExist(path))
        RemoveFile(path);
}

} // namespace

CNUVConfig::CNUVConfig(INUVCore& core) : INUVConfig(core) { RecreateTemplatesMap(); }

CNUVConfig::~CNUVConfig() = default;

// ---------------------------------------------------------------------------
// Managed files and templates

INUVConfigFilePtr CNUVConfig::OpenConfigFile(const std::string& file, const std::string& mode,
                                             bool raw)
{
    auto opened = std::make_shared<CNUVConfigFile>(m_core);
    if (!opened->Open(file, mode, raw))
        return nullptr;
    return opened;
}

INUVConfigFilePtr CNUVConfig::OpenConfigFileTemplate(const std::string& name,
                                                     const std::string& file,
                                                     const std::string& mode, bool raw)
{
    CheckNotEmpty(name, "OpenConfigFileTemplate");
    // The administrator's copy, once there, is the one that counts.
    if (!IsFileExist(InstalledTemplate(name)))
        InstallConfigFileTemplate(name);
    auto opened = std::make_shared<CNUVConfigFile>(m_core);
    if (!opened->OpenTemplate(name, file, mode, raw))
        return nullptr;
    return opened;
}

void CNUVConfig::RecreateTemplatesMap()
{
    m_templates.clear();
    const bool dns = m_core.IfUseDNS();
    const std::string server = m_core.serverName();
    const auto setting = [this](const char* key) { return m_core.SettingsValue(key); };

    // The first component's value: "dc=" is taken for granted. A host not
    // yet configured has no base DN and gets an empty value.
    const std::string dn = setting("DOMAIN_DN");
    std::string dc = dn.size() > 3 ? dn.substr(3) : std::string();
    dc.erase(std::min(dc.find(','), dc.size()));
    std::string domain = m_core.domain();
    if (!domain.empty() && domain[0] == '.')
        domain.erase(0, 1);

    m_templates["${realm}"] = setting("REALM");
    m_templates["${max_renewable_life}"] = setting("TICKET_MAX_RENEWABLE_LIFE");
    m_templates["${max_life}"] = setting("TICKET_MAX_LIFE");
    m_templates["${server}"] = server;
    m_templates["${server_id}"] = setting("SERVER_ID");
    m_templates["${minimum_uid}"] = setting("MINIMUM_UID");
    m_templates["${ldap_domain}"] = dn;
    m_templates["${ldap_dc}"] = dc;
    m_templates["${domain}"] = domain;
    m_templates["${server_export_dir}"] = setting("SERVER_EXPORT_DIR");
    m_templates["${valid_user_names}"] = setting("VALID_USER_NAMES");
    m_templates["${valid_group_names}"] = setting("VALID_GROUP_NAMES");
    m_templates["${host_name}"] = setting("NUV_HOSTNAME");
    m_templates["${ldap_user_search_base}"] = SssdUserSearchBase(m_core);
    m_templates["${ldap_group_search_base}"] = SssdGroupSearchBase(m_core);
    // The trailing blank of the DNS entry is part of the value.
    m_templates["${ldap_uris}"] = dns ? "ldap://_ldap_tcp " : "ldap://" + server;
    m_templates["${kdc_server}"] = dns ? "_kerberos_tcp" : server;
    m_templates["${kadmin_server}"] = dns ? "_kadmin_tcp" : server;
}

std::map<std::string, std::string>& CNUVConfig::TemplatesValues()
{
    if (m_templates.empty())
        RecreateTemplatesMap();
    return m_templates;
}

std::string CNUVConfig::ShippedTemplate(const std::string& name)
{
    return m_core.SettingsValue("NUV_CFG_TEMPL_DIR") + "/" + name;
}

std::string CNUVConfig::InstalledTemplate(const std::string& name)
{
    return m_core.SettingsValue("NUV_CFG_DIR") + "/" + name;
}

void CNUVConfig::InstallConfigFileTemplate(const std::string& name)
{
    const std::string shipped = ShippedTemplate(name);
    if (!IsFileExist(shipped)) {
        NUV_LOG(llError, _("Config file '%s' doesn't exist."), shipped.c_str());
        return;
    }
    CopyFile(shipped, InstalledTemplate(name));
}

void CNUVConfig::ProcessConfigFileTemplate(const std::string& name, const std::string& file,
                                           const std::string& mode,
                                           std::map<std::string, std::string>* extra)
{
    const INUVConfigFilePtr generated = OpenConfigFileTemplate(name, file, mode, false);
    if (!generated)
        return;
    // The extra values hold for this file only.
    std::map<std::string, std::string> variables = TemplatesValues();
    if (extra != nullptr)
        for (const auto& entry : *extra)
            variables[entry.first] = entry.second;
    generated->ApplyTemplates(variables);
    generated->Save(false);
}

// ---------------------------------------------------------------------------
// Reserve copies

void CNUVConfig::ReserveConfigFile(const std::string& file)
{
    const std::string reserve = file + kNUVReserveSuffix;
    const std::string noFile = file + kNUVNoFileSuffix;
    if (!IsFileExist(file)) {
        CreateFile(noFile);
        return;
    }
    // A first version kept once is never replaced.
    if (!IsPathExist(reserve) && !IsPathExist(noFile))
        CopyFile(file, reserve);
}

void CNUVConfig::RestoreConfigFile(const std::string& file)
{
    const std::string reserve = file + kNUVReserveSuffix;
    if (IsFileExist(reserve))
        RenameFile(reserve, file);
    // A file made where there was none stays as it is now.
    RemoveIfExists(file + kNUVNoFileSuffix);
}

void CNUVConfig::RemoveConfigFileReserve(const std::string& file)
{
    RemoveIfExists(file + kNUVReserveSuffix);
    RemoveIfExists(file + kNUVNoFileSuffix);
}

void CNUVConfig::RemoveNUVMarkersFromConfigFile(const std::string& file)
{
    const INUVConfigFilePtr opened = OpenConfigFile(file, "", false);
    if (!opened)
        return;
    opened->RemoveNUVMarkers();
    opened->Save(false);
}

// ---------------------------------------------------------------------------
// The main configuration file

bool CNUVConfig::UpdateConfigFileParam(const std::string& name, const std::string& value)
{
    CNUVConfigFile main(m_core);
    if (!main.Open(m_core.SettingsValue("NUV_CFG"), "", true))
        return false;
    // A value that would add lines is refused here, before the file or the
    // settings in memory change.
    main.SetParamValue(name, value);
    main.Save(true);
    m_core.SetSettingsValue(name, value);
    return true;
}

bool CNUVConfig::PutConfigFileText(const std::string& file, const std::string& text)
{
    CNUVConfigFile opened(m_core);
    if (!opened.Open(file, "", true))
        return false;
    opened.ReplaceContent(text);
    opened.Save(true);
    return true;
}

// ---------------------------------------------------------------------------
// Template variables

std::string CNUVConfig::TemplateValue(const std::string& key)
{
    const auto found = m_templates.find(key);
    if (found != m_templates.end())
        return found->second;
    NUV_LOG(llError, _("Template parameter '%s' not found."), key.c_str());
    return std::string();
}

bool CNUVConfig::TemplateValueExists(const std::string& key)
{
    return m_templates.find(key) != m_templates.end();
}

void CNUVConfig::SetTemplateValue(const std::string& key, const std::string& value)
{
    m_templates[key] = value;
}

// ---------------------------------------------------------------------------
// Status files

std::string CNUVConfig::ConfigStatusName(const std::string& mode)
{
    CheckNotEmpty(mode, "ConfigStatusName");
    const char* name = mode == "server" ? kServerStatus : mode == "client" ? kClientStatus : nullptr;
    if (name == nullptr)
        throw ENUVInternalError(NUV_FMT(_("Invalid mode '%s'."), mode.c_str()), "", NUV_SITE);
    return m_core.SettingsValue("NUV_VAR_LIB_DIR") + "/" + name;
}

std::string CNUVConfig::FileServerStatusName()
{
    return m_core.SettingsValue("NUV_VAR_LIB_DIR") + "/" + kFileServerStatus;
}

void CNUVConfig::SaveConfigStatus(const std::string& mode)
{
    const std::string path = ConfigStatusName(mode);
    std::ostringstream settings;
    m_core.ShowSettings(settings);
    WriteStatusFile(path, settings.str());
}

bool CNUVConfig::IsConfigStatusExist(const std::string& mode)
{
    return IsFileExist(ConfigStatusName(mode));
}

void CNUVConfig::RemoveConfigStatus(const std::string& mode)
{
    RemoveIfExists(ConfigStatusName(mode));
}

void CNUVConfig::LoadConfigStatus(const std::string& mode, std::map<std::string, std::string>& out)
{
    out.clear();
    ReadStatusFile(ConfigStatusName(mode), out);
}

void CNUVConfig::SaveFileServerStatus()
{
    WriteStatusFile(FileServerStatusName(),
                    std::string(kFileServerKey) + "=" + m_core.SettingsValue(kFileServerKey) + "\n");
}

std::string CNUVConfig::GetFileServerStatus()
{
    const std::string path = FileServerStatusName();
    if (!IsFileExist(path))
        return std::string();
    std::map<std::string, std::string> status;
    ReadStatusFile(path, status);
    const auto found = status.find(kFileServerKey);
    return found != status.end() ? found->second : std::string();
}

void CNUVConfig::RemoveFileServerStatus() { RemoveIfExists(FileServerStatusName()); }

} // namespace NUV

using namespace NUV;

namespace {

// Filled on the first get_module_info: the description is translated once.
NUVModuleInfo info = {NUV_API_VERSION, "nuv-config", NUV_MODULE_VERSION, mkInterface, nullptr};
std::string description;
// The cores the service is registered with.
CNUVModuleCores cores;

// Binds the module's text domain when the library is loaded.
struct TextDomain {
    TextDomain() { bindtextdomain("libnuv-config", NUV_LOCALEDIR); }
} textDomain;

} // namespace

extern "C" {

const NUVModuleInfo* get_module_info(const NUVModuleInfo* host)
{
    return ModuleRecordFor(host, info, description,
                           [] { return std::string(_("NUV config interface")); });
}

// The service is the same in every mode, and a host that has not joined a
// domain needs it too.
bool module_init(INUVCore* core, const std::string&)
{
    if (cores.Has(core))
        return true;
    core->AddInterface(std::make_shared<CNUVConfig>(*core));
    cores.Add(core);
    return true;
}

void module_done(INUVCore* core)
{
    if (!cores.Remove(core))
        return;
    core->RemoveInterface("nuv-config");
}

} // extern "C"
