// The Kerberos client configurator and its module libnuv-cfg-krb5c.
#include "NUVCfgKrb5c.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "INUVConfig.h"
#include "NUVCfgModule.h"
#include "NUVConvert.h"
#include "NUVDomain.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVProcess.h"
#include "NUVUtils.h"

using namespace NUV;

namespace {

const char* const kName = "nuv-cfg-1krb5c";
const char* const kTemplate = "krb5.conf";
const char* const kKrb5Conf = "/etc/krb5.conf";
const char* const kLoginDefs = "/etc/login.defs";
const char* const kAdduserConf = "/etc/adduser.conf";

// The KDC list and the realm blocks of the trusted domains, as the
// directory names them.
struct CKdcLists {
    std::string kdcs;
    std::string realms;
};

void AppendKdc(std::string& kdcs, const std::string& name)
{
    if (!kdcs.empty())
        kdcs += "\t\tkdc = ";
    kdcs += name + "\n";
}

// What is read before a failure stays.
void ReadKdcLists(INUVCore& core, CKdcLists& lists)
{
    CNUVDomain domain(AnonymousDirectory(core));
    const NUVDomainControllers controllers = ReadDomainControllers(core, domain);
    for (const std::string& name : controllers.preferred)
        if (IsMemberOfList(controllers.servers, name))
            AppendKdc(lists.kdcs, name);
    // A plain text search: a short name inside a longer one listed already
    // counts as listed.
    for (const std::string& name : controllers.servers)
        if (lists.kdcs.find(name) == std::string::npos)
            AppendKdc(lists.kdcs, name);

    nuv_string_list trusted;
    domain.EnumerateTrustedDomains(trusted);
    std::string previous = core.domain();
    for (const std::string& name : AcceptedDirectoryNames(core, trusted, "DomainName")) {
        if (name == previous)
            continue;
        previous = name;
        std::string host;
        if (!domain.ResolveTrustedDomain(name, host, true) ||
            !DirectoryNameAccepted(core, host, "HostName"))
            continue;
        lists.realms += "\t" + DomainToRealm(name) + " = {\n\t\tkdc = " + host + "\n\t}\n";
    }
}

// Edits a file of the host's in place, without markers; its first version
// is kept once before, for "uninstall" to put back. A file that cannot be
// opened is skipped.
template <typename Edit>
void EditRaw(INUVConfig& config, const char* file, Edit edit)
{
    const INUVConfigFilePtr opened = config.OpenConfigFile(file, "client", true);
    if (!opened)
        return;
    config.ReserveConfigFile(file);
    edit(*opened);
    opened->Save(true);
}

// The stacks pam-auth-update writes. Run with "--force" it rewrites each
// one and keeps its former text beside it, with ".pam-old" added; without,
// it leaves them all as they are when one holds lines of the site's own in
// the block it manages, or was written by hand, and only says so.
const char* const kPamStacks[] = {"auth", "account", "password", "session",
                                  "session-noninteractive"};
const char* const kPamLocalChanges = "Local modifications to /etc/pam.d/common-";

std::string PamStack(const char* stack) { return std::string("/etc/pam.d/common-") + stack; }

std::string PamOldCopy(const char* stack) { return PamStack(stack) + ".pam-old"; }

// The text of the regular file `path` (a link is not followed); false when
// it cannot be read.
bool ReadPamFile(const std::string& path, std::string& text)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    text.clear();
    char block[4096];
    ssize_t got = 0;
    while (ok && ((got = read(fd, block, sizeof block)) > 0 || (got < 0 && errno == EINTR)))
        if (got > 0)
            text.append(block, static_cast<size_t>(got));
    ok = ok && got == 0;
    close(fd);
    return ok;
}

// Writes `text` into the file `path`: in place when `fresh` is false, as
// the tool's copy overwrote it (its mode and owner stay); else only as a
// new file.
bool WritePamFile(const std::string& path, const std::string& text, bool fresh = false)
{
    const int fd = open(path.c_str(),
                        O_WRONLY | O_CREAT | (fresh ? O_EXCL : O_TRUNC) | O_NOFOLLOW | O_CLOEXEC,
                        0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            break;
        done += static_cast<size_t>(put);
    }
    return close(fd) == 0 && done == text.size();
}

// Keeps `text`, a stack's former text, in a copy of its own beside the
// site's ".pam-old": the first of ".pam-old.1", ".pam-old.2" ... that is
// free. "" when none could be written.
std::string KeepAside(const char* stack, const std::string& text)
{
    for (int number = 1; number < 1000; ++number) {
        const std::string copy = PamOldCopy(stack) + "." + std::to_string(number);
        if (WritePamFile(copy, text, true))
            return copy;
        if (errno != EEXIST)
            break;
    }
    NUV_LOG(llError, NUV_CORE_TEXT("Failed to save file '%s'."),
            (PamOldCopy(stack) + ".*").c_str());
    return "";
}

// A ".pam-old" copy of the site's from before the run, and its text.
struct CPamOldCopy {
    bool existed = false;
    bool read = false;
    std::string text;
};

// After a run: a copy the tool made goes only when it holds what the tool
// wrote into the stack; else it holds text of the site's own (lines in the
// block the tool manages, a stack written by hand) and stays. A copy of
// the site's that the tool overwrote gets its text back, and the stack's
// former text a copy of its own.
void SettlePamOldCopy(const char* stack, const CPamOldCopy& before)
{
    const std::string copy = PamOldCopy(stack);
    std::string former;
    if (!ReadPamFile(copy, former) || (before.existed && (!before.read || former == before.text)))
        return;
    std::string written;
    const bool rewritten = !ReadPamFile(PamStack(stack), written) || written != former;
    std::string kept = copy;
    if (before.existed) {
        if (rewritten)
            kept = KeepAside(stack, former);
        if (!WritePamFile(copy, before.text))
            NUV_LOG(llError, NUV_CORE_TEXT("Failed to save file '%s'."), copy.c_str());
    } else if (!rewritten) {
        RemoveFile(copy);
    }
    if (rewritten && !kept.empty())
        NUV_LOG(llWarning, _("pam-auth-update rewrote '%s'; its former text is kept in '%s'."),
                PamStack(stack).c_str(), kept.c_str());
}

int RunPamAuthUpdate(const char* arguments, int failure)
{
    CPamOldCopy before[std::size(kPamStacks)];
    struct stat st;
    for (size_t i = 0; i < std::size(kPamStacks); ++i) {
        const std::string copy = PamOldCopy(kPamStacks[i]);
        before[i].existed = !(lstat(copy.c_str(), &st) != 0 && errno == ENOENT);
        before[i].read = before[i].existed && ReadPamFile(copy, before[i].text);
    }
    std::list<std::string> out;
    const int status =
        ExecCommandOut(std::string("/usr/sbin/pam-auth-update ") + arguments, out, false);
    for (size_t i = 0; i < std::size(kPamStacks); ++i)
        SettlePamOldCopy(kPamStacks[i], before[i]);
    for (const std::string& line : out)
        if (line.find(kPamLocalChanges) != std::string::npos) {
            NUV_LOG(llWarning, _("The PAM stacks /etc/pam.d/common-* hold local changes: "
                                 "pam-auth-update left them as they are."));
            break;
        }
    if (status == 0)
        return 0;
    NUV_LOG(llError, _("Failed to call pam-auth-update."));
    return failure;
}

} // namespace

CNUVCfgKrb5c::CNUVCfgKrb5c(INUVCore& core) : INUVConfigurator(kName, core) {}

CNUVCfgKrb5c::~CNUVCfgKrb5c() {}

int CNUVCfgKrb5c::OperationConfig(const std::string& subsystem, const std::string& operation)
{
    return DispatchConfigOperation(
        subsystem, operation,
        NUVCfgOperations{[this] { return Install(); }, [this] { return Uninstall(); },
                         [this] { return Configure(); }, [this] { return On(false); },
                         [this] { return Off(); }});
}

int CNUVCfgKrb5c::Install()
{
    const std::shared_ptr<INUVConfig> config = RequireConfig(m_core);
    config->InstallConfigFileTemplate(kTemplate);
    config->ReserveConfigFile(kLoginDefs);
    config->ReserveConfigFile(kAdduserConf);
    return 0;
}

int CNUVCfgKrb5c::Uninstall()
{
    const std::shared_ptr<INUVConfig> config = RequireConfig(m_core);
    config->RestoreConfigFile(kKrb5Conf);
    config->RestoreConfigFile(kLoginDefs);
    config->RestoreConfigFile(kAdduserConf);
    return RunPamAuthUpdate("--package --force", 105);
}

int CNUVCfgKrb5c::Configure() { return On(true); }

int CNUVCfgKrb5c::On(bool localOnly)
{
    CKdcLists lists;
    if (!localOnly) {
        try {
            ReadKdcLists(m_core, lists);
        } catch (...) {
            LogDroppedDirectoryFailure(std::current_exception());
        }
    }
    if (lists.kdcs.empty())
        lists.kdcs = m_core.serverName() + "\n";

    // The line feeds and tabs are the values' own structure in the file.
    const std::shared_ptr<INUVConfig> config = RequireConfig(m_core);
    config->SetTemplateValue("${realms}", lists.realms);
    // Old domains and NFS homes still use weak encryption types; the
    // version is compared as text.
    const bool weak = m_core.IfUseFS("nfs") || m_core.compatibilityVersion() < "1.5";
    config->SetTemplateValue("${allow_weak_crypto}", weak ? "true" : "false");
    if (m_core.IfUseDNS())
        lists.kdcs = "_kerberos_tcp\n\t\tkdc = " + lists.kdcs;
    config->SetTemplateValue("${kdc_server}", lists.kdcs);
    config->ProcessConfigFileTemplate(kTemplate, kKrb5Conf, "client", nullptr);

    // Local accounts stay below the domain's ids.
    unsigned int limit = 60000;
    str2u(m_core.SettingsValue("MINIMUM_UID"), limit);
    limit -= 1;
    EditRaw(*config, kLoginDefs, [limit](INUVConfigFile& file) {
        file.SetLine("^UID_MAX", NUV_FMT("UID_MAX\t\t\t %u", limit));
        file.SetLine("^GID_MAX", NUV_FMT("GID_MAX\t\t\t %u", limit));
    });
    EditRaw(*config, kAdduserConf, [limit](INUVConfigFile& file) {
        file.SetParamValue("LAST_UID", u2str(limit));
        file.SetParamValue("LAST_GID", u2str(limit));
    });

    NUV_LOG(llNotice, _("Configuring PAM..."));
    return RunPamAuthUpdate("--remove krb5", -2);
}

int CNUVCfgKrb5c::Off()
{
    RequireConfig(m_core);
    return 0;
}

namespace {

CNUVCfgModule module(kName, "libnuv-cfg-krb5c", N_("MIT Kerberos V5 for client"),
                     [](INUVCore& core) { return std::make_shared<CNUVCfgKrb5c>(core); });

} // namespace

NUV_CONFIGURATOR_ENTRY_POINTS(module)
