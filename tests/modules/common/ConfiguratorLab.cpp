// The configurator modules in a lab core, and the client files kept around
// each test.
#include "ConfiguratorLab.h"

#include <filesystem>

#include "INUVConfig.h"

namespace nuvtest {

namespace {

namespace fs = std::filesystem;

// The same fixed directory that ConfiguratorEntry opens with RTLD_NOLOAD. The configurator modules
// are copied here before the core reloads its extensions, so the tests reach the very copies the
// core has mapped.
const char* const kConfigModuleDir = "/usr/lib/x86_64-linux-gnu/nuv/config-modules";

// Each file is kept together with its ".before_nuv" and ".no_file_before_nuv" companions, so
// ClientFiles covers fifteen paths.
const char* const kClientFiles[] = {"/etc/krb5.conf", "/etc/ldap/ldap.conf",
                                    "/etc/login.defs", "/etc/adduser.conf",
                                    "/etc/sssd/sssd.conf"};
// Kept apart from kClientFiles: SetUp rewrites it, and comparisons of ClientFiles() before and
// after an operation must not see that change.
const char* const kHosts = "/etc/hosts";

// Base64 with '=' padding. Each full group of three bytes becomes a 24-bit number, emitted as four
// 6-bit digits, high bits first. For "ab" the loop does not run, and the tail emits three digits
// and one '='. A single leftover byte gives two digits and "==".
std::string Base64(const std::string& text)
{
    static const char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(text[i]) << 16) |
                           (static_cast<unsigned char>(text[i + 1]) << 8) |
                           static_cast<unsigned char>(text[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            out += digits[(n >> shift) & 63];
    }
    if (i < text.size()) {
        unsigned n = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size())
            n |= static_cast<unsigned char>(text[i + 1]) << 8;
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += i + 1 < text.size() ? digits[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// An RDN value with every byte outside letters, digits, "." and "-" as a
// hex escape.
std::string EscapedRdnValue(const std::string& text)
{
    // Each escaped byte becomes a backslash and two uppercase hex digits, so "a b" becomes
    // "a\20b".
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') {
            out += c;
        } else {
            out += '\\';
            out += hex[static_cast<unsigned char>(c) >> 4];
            out += hex[static_cast<unsigned char>(c) & 15];
        }
    }
    return out;
}

} // namespace

// The double colon marks the value as Base64, so blanks, commas or other bytes in `text` reach the
// directory unchanged.
std::string LdifValue(const std::string& attr, const std::string& text)
{
    return attr + ":: " + Base64(text) + "\n";
}

std::map<std::string, std::optional<std::string>> ConfiguratorLabTest::ClientFiles()
{
    // A missing file maps to nullopt, which lets TearDown remove a file that the test created.
    std::map<std::string, std::optional<std::string>> files;
    for (const char* file : kClientFiles)
        for (const char* suffix : {"", ".before_nuv", ".no_file_before_nuv"}) {
            const std::string path = std::string(file) + suffix;
            files[path] = Exists(path) ? std::optional<std::string>(ReadFile(path)) : std::nullopt;
        }
    return files;
}

void ConfiguratorLabTest::SetUp()
{
    SeededLabTest::SetUp();
    // Without a lab nothing is kept, and TearDown then has nothing to restore.
    if (lab == nullptr)
        return;
    m_kept = ClientFiles();
    // Read before it is rewritten, so TearDown puts back the original content rather than the one
    // with the lab's names added.
    m_kept[kHosts] = ReadFile(kHosts);
    // With DNS in use a connection first checks that the service names
    // resolve; the lab's server answers to them.
    WriteFile(kHosts, *m_kept[kHosts] + DirectoryLab::kServerAddress +
                          " _ldap_tcp _kerberos_tcp _cifs_tcp\n");
    pamAuthUpdate = std::make_unique<RecordingProgramAt>("/usr/sbin/pam-auth-update");
}

void ConfiguratorLabTest::TearDown()
{
    SeededLabTest::TearDown();
    pamAuthUpdate.reset();
    // Entries holding content are written back; the others are removed. The error_code keeps
    // remove from throwing when the file is already gone.
    for (const auto& [path, content] : m_kept) {
        std::error_code ignored;
        if (content)
            WriteFile(path, *content);
        else
            fs::remove(path, ignored);
    }
}

void ConfiguratorLabTest::StartConfigurators(const std::map<std::string, std::string>& settings,
                                             const std::string& mode, unsigned modules)
{
    bundle.reset();
    // The defaults go in first, so a caller's setting with the same key replaces them.
    std::map<std::string, std::string> all = {{"NUV_CFG_TEMPL_DIR", NUV_TEMPLATE_DIR},
                                              {"NUV_CFG_DIR", installedTemplates.path()}};
    for (const auto& setting : settings)
        all[setting.first] = setting.second;
    StartCore(modules, all);
    // The lab core loads the interface modules only: the configurators join
    // them as the product installs them, and the interfaces are used again.
    fs::create_directories(kConfigModuleDir);
    const std::string dir = kConfigModuleDir;
    // These target names are the ones the tests pass to ConfiguratorEntry. The copies must exist
    // before ReloadExtensions, and the mode is applied only once the interfaces are in use.
    fs::copy_file(NUV_CFG_LDAPC_MODULE, dir + "/libnuv-cfg-ldapc.so");
    fs::copy_file(NUV_CFG_KRB5C_MODULE, dir + "/libnuv-cfg-krb5c.so");
    fs::copy_file(NUV_CFG_NSSC_MODULE, dir + "/libnuv-cfg-nssc.so");
    core->ReloadExtensions();
    UseLabInterfaces(*core, modules);
    if (!mode.empty())
        core->UseConfigurators(mode);
}

int ConfiguratorLabTest::Operation(const std::string& name, const std::string& operation,
                                   std::string* log, const std::string& subsystem)
{
    const NUV::INUVConfiguratorPtr configurator = core->Configurator(name);
    if (!configurator) {
        ADD_FAILURE() << "no configurator " << name;
        // -1000 can't be mistaken for a result the tests expect, such as -10 for an operation that
        // is not served.
        return -1000;
    }
    int result = -1000;
    // The lambda sets `result` by reference while LabLogOf captures what it logs.
    const std::string logged =
        LabLogOf([&] { result = configurator->OperationConfig(subsystem, operation); });
    if (log != nullptr)
        *log = logged;
    return result;
}

std::string ConfiguratorLabTest::TemplateValue(const std::string& key)
{
    return NUV::RequireConfig(*core)->TemplateValue(key);
}

void ConfiguratorLabTest::SeedRawHost(const std::string& name, const std::string& flags)
{
    // The DN carries the escaped name, while the cn attribute carries the raw name through a
    // Base64 LDIF line, so names with blanks or commas still land as given.
    seed->Entry(LabSeed::Dn("cn=" + EscapedRdnValue(name), "ou=hosts"),
                "objectClass: x-nuv-host-object\n" + LdifValue("cn", name) +
                    "x-nuv-host-flags: " + flags + "\n");
}

void ConfiguratorLabTest::SeedRawTrustedDomain(const std::string& name, const std::string& host)
{
    seed->Entry(LabSeed::Dn("cn=" + EscapedRdnValue(name), "ou=trustedDomains"),
                "objectClass: x-nuv-trusted-domain-object\n" + LdifValue("cn", name) +
                    LdifValue("host", host));
}

} // namespace nuvtest
