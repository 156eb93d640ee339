// The LDAP interface object and the module's entry points.
#include "NUVLdapWrapper.h"

#include <ldap.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "INUVCore.h"
#include "NUVConvert.h"
#include "NUVFileSystem.h"
#include "NUVIntl.h"
#include "NUVLdapConnection.h"
#include "NUVModuleEntry.h"
#include "NUVProcess.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

// The LDAP client's configuration of the host.
const char* const kClientConfig = "/etc/ldap/ldap.conf";
// The local directory server's configuration, present on a domain server.
const char* const kServerConfigDir = "/etc/ldap/slapd.d";

} // namespace

CNUVLdapWrapper::CNUVLdapWrapper(INUVCore& core) : INUVLdapWrapper(core)
{
    const std::string server = core.serverName();
    std::string uris = getDefaultURIs();
    if (uris.empty())
        uris = "ldap://" + server;
    // Connections never read it: they go to the server they are given.
    core.SetSettingsValue("NUV_PRM_LDAP_URIS", uris);
}

CNUVLdapWrapper::~CNUVLdapWrapper() = default;

std::shared_ptr<INUVLdapConnection> CNUVLdapWrapper::getConnection()
{
    return std::make_shared<CNUVLdapConnection>(m_core);
}

void CNUVLdapWrapper::RegisterLdapSchema(const std::string& name)
{
    // The name ends a command line that is split at blanks, and names a file
    // of the schema directory: white space would add arguments to slapadd,
    // a "/" would reach out of the directory.
    const auto unsafe = [](char c) {
        return c == '/' || std::isspace(static_cast<unsigned char>(c));
    };
    if (std::any_of(name.begin(), name.end(), unsafe))
        throw ENUVError(NUV_FMT(_("Failed to register LDAP schema '%s'."), name.c_str()), "");
    if (!IsPathExist(kServerConfigDir))
        throw ENUVError(_("This computer isn't an NUV server."), "");
    const std::string file = m_core.SettingsValue("NUV_LDAP_SCHEMA_DIR") + "/" + name;
    if (!IsFileExist(file))
        throw ENUVError(NUV_FMT(NUV_CORE_TEXT("File '%s' doesn't exists."), file.c_str()), "");
    const std::string command =
        NUV_FMT("slapadd -n 0 -F %s -v -l %s", kServerConfigDir, file.c_str());
    if (ExecCommand(command, false) != 0)
        throw ENUVError(NUV_FMT(_("Failed to register LDAP schema '%s'."), name.c_str()), "");
    // slapadd writes as root; the server reads as its own user.
    Chmod(kServerConfigDir, 0750, true);
    Chown(kServerConfigDir, "openldap", "openldap", true);
}

std::string CNUVLdapWrapper::getDefaultURIs()
{
    std::string uris;
    if (!IsFileExist(kClientConfig))
        return uris;
    std::ifstream file(kClientConfig);
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (m_core.RE_match("^URI", line, 0, 0)) {
            // The keyword and the one character after it, as long as the
            // pattern's text: a longer keyword ("URIS") leaves no blank. A
            // bare keyword lists nothing.
            if (line.size() > 4)
                uris = Trim(line.substr(4));
            break;
        }
    }
    if (uris.empty())
        return uris;

    nuv_string_list items;
    StrTolist(uris, items, ' ');
    uris.clear();
    for (const std::string& item : items)
        if (ldap_is_ldap_url(item.c_str()))
            uris += " " + item;
    return Trim(uris);
}

} // namespace NUV

using namespace NUV;

namespace {

// Filled on the first get_module_info: the description is translated once.
NUVModuleInfo info = {NUV_API_VERSION, "ldap", NUV_MODULE_VERSION, mkInterface, nullptr};
std::string description;
// The cores the wrapper is registered with.
CNUVModuleCores cores;

// Binds the module's text domain when the library is loaded.
struct TextDomain {
    TextDomain() { bindtextdomain("libnuv-ldap-wrapper", NUV_LOCALEDIR); }
} textDomain;

} // namespace

extern "C" {

const NUVModuleInfo* get_module_info(const NUVModuleInfo* host)
{
    return ModuleRecordFor(host, info, description,
                           [] { return std::string(_("Openldap interface")); });
}

bool module_init(INUVCore* core, const std::string&)
{
    if (cores.Has(core))
        return true;
    core->AddInterface(std::make_shared<CNUVLdapWrapper>(*core));
    cores.Add(core);
    core->SetSettingsValue("NUV_LDAP_SCHEMA_DIR", "/etc/ldap/schema");
    return true;
}

void module_done(INUVCore* core)
{
    if (!cores.Remove(core))
        return;
    core->RemoveInterface("ldap");
}

} // extern "C"
