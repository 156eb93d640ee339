#include "NUVCore.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pcre.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "INUVKadm5Connection.h"
#include "NUVCommand.h"
#include "NUVConfigurator.h"
#include "NUVCoreUtils.h"
#include "NUVFd.h"
#include "NUVIntl.h"
#include "NUVInterface.h"
#include "NUVLogProvider.h"
#include "NUVModule.h"
#include "NUVRegex.h"
#include "NUVSignals.h"
#include "NUVUtils.h"
#include "NUVValidator.h"

namespace NUV {

namespace {

const char* const kMainConfigFile = "/etc/nuv/nuv.conf";

template <typename Registry>
void NamesOf(const Registry& registry, nuv_string_list& out)
{
    out.clear();
    for (const auto& entry : registry)
        out.push_back(entry.first);
}

// Stores an object under its own name; false when the name is taken.
template <typename Registry, typename Pointer>
bool Insert(Registry& registry, const Pointer& object, const char* operation)
{
    if (!object)
        throw ENUVCheckError(NUV_FMT(_("Argument is empty for '%s'."), operation), "", NUV_SITE);
    return registry.emplace(object->name(), object).second;
}

// Empties a registry through a local copy, so that destructors and
// module_done calling back into the core find it whole.
template <typename Registry>
void Empty(Registry& registry)
{
    Registry old;
    old.swap(registry);
    old.clear();
}

template <typename Registry>
const typename Registry::mapped_type* Find(const Registry& registry, const std::string& name)
{
    const auto found = registry.find(name);
    return found == registry.end() ? nullptr : &found->second;
}

// Adds or removes a name of a list whose `kept` entry is never removed.
bool ModifyList(nuv_string_list& list, const std::string& kept, const std::string& name,
                bool remove)
{
    if (!remove) {
        for (const std::string& item : list)
            if (item == name)
                return false;
        list.push_back(name);
        return true;
    }
    if (name == kept)
        return false;
    list.remove(name);
    return true;
}

void Heading(std::ostream& out, const char* title)
{
    out << t_cmd("36") << title << t_dflt() << "\n";
}

} // namespace

CNUVCore::CNUVCore(CoreSignals signals)
{
    m_hostModule.api_version = NUV_API_VERSION;
    m_hostModule.name = m_hostModuleName.c_str();
    m_hostModule.version = NUV_MODULE_VERSION;
    m_hostModule.kind = mkHost;
    m_hostModule.description = m_hostModuleDescription.c_str();

    CreateCommandRegistry();
    m_pcreTables = pcre_maketables();
    if (m_pcreTables == nullptr) {
        DeleteCommandRegistry();
        throw ENUVOutOfMemory("", "", NUV_SITE);
    }

    // The system's own principals; "_NUV_SERVER_" stands for the server's
    // name, which the checks put in before matching.
    m_hiddenPrincipals = {
        "^K/M$",
        "^admin/admin$",
        "^administrator$",
        "^kadmin/",
        "^krbtgt/",
        "^host/",
        "^nfs/_NUV_SERVER_$",
        "^cifs/_NUV_SERVER_$",
        "^ldap/_NUV_SERVER_$",
        "^nuvd/",
    };
    m_serviceGroups = {"mail"};
    m_supportedFS = {"local", "nfs", "cifs"};

    RegisterSystemSettings();
    if (signals == CoreSignals::kTake)
        InstallCoreSignalHandlers();
}

CNUVCore::~CNUVCore()
{
    NUV_TRACE("%p %s", static_cast<void*>(this), "{");
    // Logging out matters only to an open administration session.
    if (m_krb5Conn) {
        try {
            ForgetAdmin();
        } catch (const std::exception& e) {
            NUV_LOG(llError, "%s", e.what());
        } catch (...) {
            NUV_LOG(llError, _("Unexpected error %d in %s:%u - %s()"), errno,
                    ExtractFileName(__FILE__), static_cast<unsigned>(__LINE__), "~CNUVCore");
        }
    }
    m_krb5Conn.reset();
    ForgetPasswords();
    // Nothing that a module made may outlive its library: the modules take
    // back their registrations first, then the registries and the commands
    // let go of whatever is left, and only then are the libraries closed.
    WithdrawModules();
    Empty(m_interfaces);
    Empty(m_configurators);
    Empty(m_validators);
    Empty(m_triggers);
    DeleteCommandRegistry();
    CloseModules();
    pcre_free(const_cast<unsigned char*>(m_pcreTables));
    if (m_kadm5Library != nullptr)
        dlclose(m_kadm5Library);
    NUV_TRACE("%p %s", static_cast<void*>(this), "}");
}

CNUVLogProvider* CNUVCore::LogProvider() { return CNUVLogProvider::GetLogProvider(); }

std::string& CNUVCore::ApplicationName() { return m_applicationName; }
void CNUVCore::SetApplicationName(const std::string& name) { m_applicationName = name; }
nuv_string_list& CNUVCore::HiddenPrincipals() { return m_hiddenPrincipals; }
nuv_string_list& CNUVCore::ServicesGroups() { return m_serviceGroups; }
nuv_string_list& CNUVCore::SupportedFS() { return m_supportedFS; }
nuv_string_list& CNUVCore::DefaultLocalGroups() { return m_defaultLocalGroups; }
nuv_string_list& CNUVCore::AllowedLocalGroups() { return m_allowedLocalGroups; }
std::map<std::string, std::string>& CNUVCore::Tags() { return m_tags; }

bool CNUVCore::IfForce() { return m_force; }
bool CNUVCore::IfVerbose() { return m_verbose; }
bool CNUVCore::Ifrfc2822() { return m_rfc2822; }
bool CNUVCore::IfServer() { return m_serverInstalled; }
bool CNUVCore::IfConfigured() { return m_configured; }

const NUVModuleInfo* CNUVCore::HostModuleInfo() { return &m_hostModule; }

// ---------------------------------------------------------------------------
// Configurators, interfaces and validators: one registry each, keyed by the
// object's own name.

void CNUVCore::EnumerateConfigurators(nuv_string_list& out) { NamesOf(m_configurators, out); }

void CNUVCore::AddConfigurator(std::shared_ptr<INUVConfigurator> configurator)
{
    if (!Insert(m_configurators, configurator, "AddConfigurator"))
        throw ENUVError(
            NUV_FMT(_("Configurator '%s' already exists."), configurator->name().c_str()), "");
}

void CNUVCore::RemoveConfigurator(const std::string& name) { m_configurators.erase(name); }

void CNUVCore::EnumerateInterfaces(nuv_string_list& out) { NamesOf(m_interfaces, out); }

void CNUVCore::AddInterface(CNUVInterfacePtr interface)
{
    if (!Insert(m_interfaces, interface, "AddInterface"))
        throw ENUVError(NUV_FMT(_("Interface '%s' already exists."), interface->name().c_str()),
                        "");
}

CNUVInterfacePtr CNUVCore::GetInterface(const std::string& name)
{
    if (const CNUVInterfacePtr* found = Find(m_interfaces, name))
        return *found;
    throw ENUVError(NUV_FMT(_("Interface '%s' not found."), name.c_str()), "");
}

void CNUVCore::RemoveInterface(const std::string& name) { m_interfaces.erase(name); }

void CNUVCore::EnumerateValidators(nuv_string_list& out) { NamesOf(m_validators, out); }

void CNUVCore::AddValidator(CNUVValidatorPtr validator)
{
    if (!Insert(m_validators, validator, "AddValidator"))
        throw ENUVError(NUV_FMT(_("Validator '%s' already exists."), validator->name().c_str()),
                        "");
}

CNUVValidatorPtr CNUVCore::GetValidator(const std::string& name)
{
    if (const CNUVValidatorPtr* found = Find(m_validators, name))
        return *found;
    throw ENUVError(NUV_FMT(_("Validator '%s' not found."), name.c_str()), "");
}

void CNUVCore::RemoveValidator(const std::string& name) { m_validators.erase(name); }

bool CNUVCore::ValidateValue(const std::string& validator, const void* value, const void* extra,
                             void* out, std::string* error)
{
    const CNUVValidatorPtr checker = GetValidator(validator);
    const bool accepted = checker->Validate(value, extra, out);
    if (error != nullptr) {
        if (accepted)
            error->clear();
        else
            *error = checker->error();
    }
    return accepted;
}

// ---------------------------------------------------------------------------
// Triggers

void CNUVCore::EnumerateTriggers(const std::string& action,
                                 std::map<std::string, std::string>& out)
{
    out.clear();
    auto first = m_triggers.begin();
    auto last = m_triggers.end();
    if (!action.empty())
        std::tie(first, last) = m_triggers.equal_range(action);
    for (auto entry = first; entry != last; ++entry) {
        const auto inserted = out.emplace(entry->second.name, entry->first);
        if (!inserted.second)
            inserted.first->second += "," + entry->first;
    }
}

void CNUVCore::RegisterTrigger(const std::string& action, const std::string& name,
                               nuv_trigger_fn& handler)
{
    const auto range = m_triggers.equal_range(action);
    for (auto entry = range.first; entry != range.second; ++entry) {
        if (entry->second.name == name && entry->second.handler == &handler)
            throw ENUVError(NUV_FMT(_("Trigger '%s' for action '%s' is already registered."),
                                    name.c_str(), action.c_str()),
                            "");
    }
    // A multimap inserts an equal key after the others: registration order.
    m_triggers.emplace(action, nuv_action_trigger{name, &handler});
}

void CNUVCore::UnregisterTrigger(const std::string& action, const std::string& name,
                                 nuv_trigger_fn& handler)
{
    const auto range = m_triggers.equal_range(action);
    for (auto entry = range.first; entry != range.second; ++entry) {
        if (entry->second.name == name && entry->second.handler == &handler) {
            m_triggers.erase(entry);
            return;
        }
    }
}

bool CNUVCore::TriggerAction(const std::string& action, const std::string& argument,
                             CNUVCommand* command, void* data)
{
    NUV_LOG(llDebug, "TriggerAction %s:%s", action.c_str(), argument.c_str());
    // Handlers may register or unregister handlers of this very action: the
    // run goes over the entries as they were when it began.
    std::vector<nuv_action_trigger> handlers;
    const auto range = m_triggers.equal_range(action);
    for (auto entry = range.first; entry != range.second; ++entry)
        handlers.push_back(entry->second);

    bool result = true;
    for (const nuv_action_trigger& entry : handlers) {
        if (!result)
            break;
        NUV_LOG(llDebug, "Call trigger %s", entry.name.c_str());
        try {
            result = entry.handler(this, action, argument, command, data);
        } catch (const std::exception& e) {
            NUV_LOG(llError, _("Trigger '%s' raise an exception!\n%s"), entry.name.c_str(),
                    e.what());
            result = false;
        } catch (...) {
            NUV_LOG(llError, _("Trigger '%s' raise an exception!"), entry.name.c_str());
            result = false;
        }
    }
    return result;
}

// ---------------------------------------------------------------------------
// Login state read by everybody; the login itself comes with the
// administrator login unit.

std::string CNUVCore::admin() const { return m_admin; }
NUVAuthType CNUVCore::authType() const { return m_authType; }
bool CNUVCore::IfKadmin() const { return m_kadmin; }
bool CNUVCore::IfCCache() const { return m_ccache; }
void CNUVCore::SetCCache(bool on) { m_ccache = on; }
INUVKadm5ConnectionPtr CNUVCore::Krb5Conn() { return m_krb5Conn; }

// ---------------------------------------------------------------------------
// Signals

void CNUVCore::UseSigInt()
{
    SetSigIntMode(asmInterrupt);
    InstallSigIntHandler();
}

void CNUVCore::SetSigIntMode(asmSigIntMode mode) { SetSigIntModeState(mode); }
asmSigIntMode CNUVCore::GetSigIntMode() { return static_cast<asmSigIntMode>(sigIntMode.load()); }
bool CNUVCore::IfSigInt() { return TestSignalState(SIGINT); }
bool CNUVCore::IfSigPipe() { return TestSignalState(SIGPIPE); }
bool CNUVCore::IfSigTerm() { return TestSignalState(SIGTERM); }
bool CNUVCore::IfSigHup() { return TestSignalState(SIGHUP); }
void CNUVCore::ClearSignal(int signo) { ClearSignalState(signo); }

// ---------------------------------------------------------------------------
// Matching, lists, modes and reports

bool CNUVCore::RE_match(const std::string& pattern, const std::string& subject, int options,
                        int /*reserved*/)
{
    return SharedRegex(pattern, options, NUV_SITE, m_pcreTables)->Match(subject);
}

void CNUVCore::SetKadmLocal(bool local) { m_kadmLocal = local; }

bool CNUVCore::ServiceGroupsMod(const std::string& group, bool remove)
{
    return ModifyList(m_serviceGroups, "mail", group, remove);
}

bool CNUVCore::SupportedFSMod(const std::string& fs, bool remove)
{
    return ModifyList(m_supportedFS, "local", fs, remove);
}

bool CNUVCore::MaintenanceMode() { return m_maintenance; }
void CNUVCore::SetMaintenanceMode(bool on) { m_maintenance = on; }

void CNUVCore::ShowSettings(std::ostream& out)
{
    out << t_cmd("36")
        << NUV_FMT(_("Current settings based on configuration file '%s':"), kMainConfigFile)
        << t_dflt() << "\n";
    std::map<std::string, std::string> settings;
    {
        std::shared_lock<std::shared_mutex> lock(m_settingsLock);
        settings = m_settings;
    }
    for (const auto& setting : settings) {
        // The report also goes into status files: a password stays hidden.
        const bool secret = setting.first == "rootpw" && !setting.second.empty();
        out << setting.first << "=" << (secret ? "********" : setting.second) << "\n";
    }
}

void CNUVCore::ShowStatus(std::ostream& out)
{
    const auto line = [&out](bool holds, const char* yes, const char* no) {
        out << t_cmd(holds ? "32" : "33") << (holds ? yes : no) << t_dflt() << "\n";
    };
    line(IfConfigured(), _("Lumra Linux Directory is configured."),
         _("Lumra Linux Directory is not configured yet."));
    line(IfServerOn(), _("Lumra Linux Directory server is active."),
         _("Lumra Linux Directory server is not active."));
    line(IfClientOn(), _("Lumra Linux Directory client is enabled."),
         _("Lumra Linux Directory client is disabled."));
}

void CNUVCore::ShowInternals(std::ostream& out)
{
    out << t_cmd("36") << _("API version ") << NUV_API_VERSION << "\n\n";
    out << _("Supported FS types: ") << listToStr(m_supportedFS) << "\n\n";
    out << _("Registered validators:") << "\n" << t_dflt();
    for (const auto& validator : m_validators)
        out << validator.first << "\n";
    out << "\n";

    Heading(out, _("Used tags:"));
    for (const auto& tag : m_tags)
        out << tag.first << " = " << tag.second << "\n";
    out << "\n";

    Heading(out, _("Loaded interfaces:"));
    for (const auto& interface : m_interfaces)
        out << interface.first << "\n";
    out << "\n";

    const std::pair<int, const char*> moduleSections[] = {
        {mkInterface, _("Accessible interfaces:")},
        {mkPlugin, _("Accessible plugins:")},
        {mkConfigurator, _("Accessible configuration modules:")},
    };
    for (const auto& section : moduleSections) {
        Heading(out, section.second);
        for (const auto& module : ModuleDescriptions(section.first))
            out << NUV_FMT("%-20s - %s", module.first.c_str(), module.second.c_str()) << "\n";
        out << "\n";
    }

    Heading(out, _("Registered triggers:"));
    const std::string* action = nullptr;
    for (const auto& entry : m_triggers) {
        if (action == nullptr || *action != entry.first) {
            action = &entry.first;
            out << NUV_FMT(_("Action %s:"), entry.first.c_str()) << "\n";
        }
        out << " - " << entry.second.name << "\n";
    }
}

// ===========================================================================
// Units built on the core's registries: the module loader, the command
// framework and the administrator login with its stored passwords.
// ===========================================================================

// --- Module loader ---------------------------------------------------------

namespace {

// The module directories in the order they are loaded, with the kind that
// belongs in each. Fixed: the settings naming them do not move the loader.
const std::pair<const char*, int> kModuleDirs[] = {
    {"/usr/lib/x86_64-linux-gnu/nuv", mkInterface},
    {"/usr/lib/x86_64-linux-gnu/nuv/plugins", mkPlugin},
    {"/usr/lib/x86_64-linux-gnu/nuv/config-modules", mkConfigurator},
};

// The versioned file names of the installed kadm5 libraries, found when the
// build is configured.
const char* const kKadm5ClientLibrary = NUV_KADM5CLNT_LIBRARY;
const char* const kKadm5ServerLibrary = NUV_KADM5SRV_LIBRARY;

bool IsModuleFileName(const std::string& name)
{
    return name.size() >= 4 && name.compare(name.size() - 3, 3, ".so") == 0;
}

// Whether the library at `path` is already mapped as one of `modules`. The
// dynamic loader hands out the same library again, and a second record of
// it, dropped as a duplicate, would run the live module's module_done.
bool HeldByAModule(const std::string& path, const std::map<std::string, CNUVModulePtr>& modules)
{
    void* library = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr)
        return false;
    const void* entry = dlsym(library, "get_module_info");
    const bool held = entry != nullptr &&
                      std::any_of(modules.begin(), modules.end(), [entry](const auto& module) {
                          return module.second->OwnsCode(entry);
                      });
    dlclose(library);
    return held;
}

std::vector<CNUVModulePtr> ModulesOfKind(const std::map<std::string, CNUVModulePtr>& modules,
                                         int kind)
{
    std::vector<CNUVModulePtr> found;
    for (const auto& module : modules)
        if (module.second->module_type() == kind)
            found.push_back(module.second);
    return found;
}

// module_init in the mode; a module that throws is logged and counts as
// refusing.
bool TryInit(CNUVModule& module, const std::string& mode)
{
    try {
        return module.Init(mode);
    } catch (const std::exception& e) {
        NUV_LOG(llWarning, _("Module '%s' has raised an exception '%s' on init and will be unload..."),
                module.module_name().c_str(), e.what());
    } catch (...) {
        NUV_LOG(llWarning, _("Module '%s' has raised an exception on init and will be unload..."),
                module.module_name().c_str());
    }
    return false;
}

} // namespace

void CNUVCore::RequireSettings() const
{
    if (!m_settingsLoaded)
        throw ENUVCheckError(_("NUV settings aren't loaded."), "");
}

void CNUVCore::ReloadExtensions()
{
    RequireSettings();
    WithdrawModules();
    Empty(m_interfaces);
    DropModuleLeftovers();
    CloseModules();

    if (m_kadm5Library != nullptr) {
        dlclose(m_kadm5Library);
        m_kadm5Library = nullptr;
    }
    // The Kerberos administration module takes the kadm5 functions from the
    // global scope, so the library goes in first and global.
    const char* kadm5 = m_kadmLocal ? kKadm5ServerLibrary : kKadm5ClientLibrary;
    NUV_LOG(llDebug, _("Load kadmin library '%s'..."), kadm5);
    m_kadm5Library = dlopen(kadm5, RTLD_NOW | RTLD_GLOBAL);
    if (m_kadm5Library == nullptr)
        NUV_LOG(llError, _("Failed to load kadmin library '%s'."), kadm5);

    for (const auto& dir : kModuleDirs) {
        EnsureDir(dir.first, 0755);
        LoadExtensionsFromDir(dir.first, dir.second);
    }
}

void CNUVCore::LoadExtensionsFromDir(const std::string& dir, int kind)
{
    RequireSettings();
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(dir.c_str()), closedir);
    if (!listing)
        throw ENUVInternalError(NUV_FMT(_("Failed to open directory '%s'."), dir.c_str()), "",
                                NUV_SITE);
    while (const dirent* entry = readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (!IsModuleFileName(name))
            continue;
        const std::string path = dir + "/" + name;
        if (HeldByAModule(path, m_modules))
            continue;
        try {
            const auto module = std::make_shared<CNUVModule>(*this, path);
            module->Load();
            const int found = module->module_type();
            if (found != kind)
                NUV_LOG(llWarning,
                        _("Invalid place for module '%s' in directory '%s'.\nMove this module to the valid place."),
                        name.c_str(), dir.c_str());
            if (found != mkInterface && found != mkConfigurator && found != mkPlugin) {
                NUV_LOG(llError, _("Invalid type of module '%s' in directory '%s'. Skipped."),
                        name.c_str(), dir.c_str());
                continue;
            }
            // A second module of a name is dropped: the first one stays.
            m_modules.emplace(module->module_name(), module);
        } catch (const std::exception& e) {
            NUV_LOG(llError, "%s", e.what());
        } catch (...) {
            NUV_LOG(llError, _("Failed to load library '%s':%s."), path.c_str(),
                    _("Unknown exception!"));
        }
    }
}

void CNUVCore::WithdrawModules()
{
    for (const auto& module : m_modules)
        module.second->Done();
}

void CNUVCore::DropModuleLeftovers()
{
    const auto ofModule = [this](const void* address) {
        return std::any_of(m_modules.begin(), m_modules.end(), [address](const auto& module) {
            return module.second->OwnsCode(address);
        });
    };
    // A class that a module defines has its type information, like its
    // code, in the module's library.
    const auto madeByModule = [&ofModule](const auto& object) {
        const auto& target = *object;
        return ofModule(&typeid(target));
    };
    // Held until every registry has let go, and released while the
    // libraries are still loaded: their destructors are module code too.
    std::vector<std::shared_ptr<const void>> leftovers;
    const auto sweepRegistry = [&](auto& registry) {
        for (auto entry = registry.begin(); entry != registry.end();) {
            if (!madeByModule(entry->second)) {
                ++entry;
                continue;
            }
            leftovers.push_back(entry->second);
            entry = registry.erase(entry);
        }
    };
    const auto sweepSet = [&](auto& set) {
        std::vector<std::string> names;
        set.begin();
        while (const auto item = set.next()) {
            if (madeByModule(item)) {
                leftovers.push_back(item);
                names.push_back(item->name());
            }
        }
        for (const std::string& name : names)
            set.Remove(name);
    };
    sweepRegistry(m_validators);
    sweepRegistry(m_configurators);
    sweepSet(*CLCommands());
    sweepSet(*CommonCLOptions());
    for (auto entry = m_triggers.begin(); entry != m_triggers.end();)
        entry = ofModule(reinterpret_cast<const void*>(entry->second.handler))
                    ? m_triggers.erase(entry)
                    : std::next(entry);
    leftovers.clear();
}

void CNUVCore::CloseModules() { Empty(m_modules); }

void CNUVCore::InitModules(int kind, const std::string& mode)
{
    RequireSettings();
    for (const CNUVModulePtr& module : ModulesOfKind(m_modules, kind))
        if (!TryInit(*module, mode))
            module->Done();
}

void CNUVCore::InitPlugins(const std::string& mode) { InitModules(mkPlugin, mode); }
void CNUVCore::UseConfigurators(const std::string& mode) { InitModules(mkConfigurator, mode); }

void CNUVCore::UseInterface(const std::string& name, const std::string& mode)
{
    RequireSettings();
    NUV_LOG(llDebug, _("UseInterface '%s' with mode %s"), name.c_str(), mode.c_str());
    const CNUVModulePtr* found = Find(m_modules, name);
    if (found == nullptr)
        throw ENUVError(NUV_FMT(_("Module for interface '%s' not found."), name.c_str()), "");
    // Held here: module_init may call back into the core.
    const CNUVModulePtr module = *found;
    if (module->module_type() != mkInterface)
        return;
    const bool result = TryInit(*module, mode);
    NUV_LOG(llDebug, _("Interface module '%s' init returns %d"), name.c_str(), result ? 1 : 0);
    if (!result)
        module->Done();
}

void CNUVCore::EnumerateModules(int kind, std::map<std::string, std::string>& out)
{
    out.clear();
    for (const auto& module : m_modules) {
        const int found = module.second->module_type();
        if (kind == mkHost || found == kind)
            out.emplace(module.first, std::to_string(found));
    }
}

bool CNUVCore::IfModuleLoaded(const std::string& name) { return m_modules.count(name) != 0; }

void CNUVCore::OperationConfig(const std::string& subsystem, const std::string& operation)
{
    if (operation == "configure" || operation == "on" || operation == "off")
        RequireConfigured(*this);
    // A configurator may add or remove configurators: the run goes over
    // those registered when it began.
    const std::map<std::string, INUVConfiguratorPtr> configurators = m_configurators;
    for (const auto& configurator : configurators) {
        try {
            configurator.second->OperationConfig(subsystem, operation);
        } catch (const std::exception& e) {
            NUV_LOG(llError, "%s", e.what());
        } catch (...) {
            NUV_LOG(llError, _("Exception raised in configurator '%s'."),
                    configurator.first.c_str());
        }
    }
}

std::map<std::string, std::string> CNUVCore::ModuleDescriptions(int kind)
{
    std::map<std::string, std::string> descriptions;
    for (const CNUVModulePtr& module : ModulesOfKind(m_modules, kind))
        descriptions.emplace(module->module_name(), module->module_desc());
    return descriptions;
}

// --- Command framework -----------------------------------------------------

namespace {

// Puts a value back when the scope ends, or earlier on demand.
template <typename T>
class CRestorer {
public:
    explicit CRestorer(T& slot) : m_slot(slot), m_saved(slot) {}
    CRestorer(const CRestorer&) = delete;
    CRestorer& operator=(const CRestorer&) = delete;
    ~CRestorer() { Restore(); }
    void Restore() { m_slot = m_saved; }

private:
    T& m_slot;
    const T m_saved;
};

} // namespace

CNUVCommands* CNUVCore::CLCommands() { return m_commands; }
CNUVCommandOptions* CNUVCore::CommonCLOptions() { return m_commonOptions; }

int CNUVCore::ExecNUVCommand(const std::string& command, const std::string& argument,
                             const std::multimap<std::string, std::string>& options)
{
    return ExecNUVCommand(command, nuv_string_list{argument}, options);
}

int CNUVCore::ExecNUVCommand(const std::string& command, const nuv_string_list& arguments,
                             const std::multimap<std::string, std::string>& options)
{
    const CNUVCommandPtr target = m_commands->CommandByName(command);
    if (!target)
        throw ENUVError(NUV_FMT(_("Unknown command '%s'."), command.c_str()), "");
    NUV_LOG_FLAGS(llNotice, lfPid, _("Executing '%s' command..."), command.c_str());

    // The command runs with common options of its own, so that it neither
    // sees nor changes the caller's; the caller's set is back on every path.
    auto ownOptions = std::make_unique<CNUVCommandOptions>();
    ownOptions->CopyFrom(*m_commonOptions);
    CRestorer<CNUVCommandOptions*> callerOptions(m_commonOptions);
    // Taking the caller's options in again below would save the colours of
    // this run as the caller's, and the caller's command would end with them.
    CRestorer<bool> callerColours(m_savedTermColors);
    m_commonOptions = ownOptions.get();
    int result = 0;
    std::string failure;
    bool failed = false;
    try {
        target->Clear();
        for (const std::string& argument : arguments)
            target->AddArgument(argument);
        for (const auto& entry : options) {
            CNUVCommandOptionPtr option = m_commonOptions->OptionByName(entry.first);
            if (!option)
                option = target->OptionByName(entry.first);
            if (!option) {
                NUV_LOG_FLAGS(llError, lfPid, _("Unknown option '%s'."), entry.first.c_str());
                continue;
            }
            if (option->hasArgument() == acNoArgument)
                option->SetActive();
            else
                option->SetActive(entry.second);
        }
        OnBeforeCommand();
        try {
            result = target->Run();
        } catch (...) {
            OnAfterCommand();
            throw;
        }
        OnAfterCommand();
    } catch (const std::exception& e) {
        failed = true;
        failure = e.what();
    } catch (...) {
        failed = true;
        failure = _("Unknown exception!");
    }
    callerOptions.Restore();
    // The core's flags follow the caller's options again.
    OnBeforeCommand();
    if (failed)
        throw ENUVError(failure, "");
    return result;
}

// Hooks: the command registry and the fifteen common options (constructor),
// and their release (destructor and a failed construction).
void CNUVCore::CreateCommandRegistry()
{
    struct CommonOption {
        const char* name;
        int ident;
        acArgumentNecessity necessity;
        acArgumentType type;
    };
    static const CommonOption kCommonOptions[] = {
        {"force", 'f', acNoArgument, acString},
        {"verbose", 'v', acNoArgument, acString},
        {"version", 'V', acNoArgument, acString},
        {"testparm", 't', acNoArgument, acString},
        {"help", '?', acNoArgument, acString},
        {"forget-admin", 0, acNoArgument, acString},
        {"paranoid", 0, acNoArgument, acString},
        {"pass-file", 0, acRequiredArgument, acString},
        {"log-file", 0, acRequiredArgument, acString},
        {"log-dest", 0, acRequiredArgument, acDecimal},
        {"log-level", 0, acRequiredArgument, acDecimal},
        {"admin", 0, acRequiredArgument, acString},
        {"ccache", 'c', acNoArgument, acString},
        {"no-rpc", 0, acNoArgument, acString},
        {"no-colors", 0, acNoArgument, acString},
    };
    auto commands = std::make_unique<CNUVCommands>();
    auto options = std::make_unique<CNUVCommandOptions>();
    for (const CommonOption& option : kCommonOptions)
        options->Add(std::make_shared<CNUVCommandOption>(option.name, option.ident,
                                                         option.necessity, option.type, false,
                                                         false));
    m_commands = commands.release();
    m_commonOptions = options.release();
}

void CNUVCore::DeleteCommandRegistry()
{
    delete m_commonOptions;
    m_commonOptions = nullptr;
    delete m_commands;
    m_commands = nullptr;
}

// --- Administrator login and stored passwords ------------------------------

namespace {

// Longer than any real password: a prompt that stops early would cut the
// password and leave its rest to the terminal, which echoes it.
constexpr unsigned long kPasswordMax = 1024;
const char* const kNewPasswordSuffix = "/new";

bool IsBlank(const std::string& text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

// SIGINT interrupts a prompt while the object lives; the caller's mode comes
// back however the prompts end.
class CPromptSigIntMode {
public:
    explicit CPromptSigIntMode(INUVCore& core) : m_core(core), m_saved(core.GetSigIntMode())
    {
        core.SetSigIntMode(asmInterrupt);
    }
    ~CPromptSigIntMode() { m_core.SetSigIntMode(m_saved); }
    CPromptSigIntMode(const CPromptSigIntMode&) = delete;
    CPromptSigIntMode& operator=(const CPromptSigIntMode&) = delete;

private:
    INUVCore& m_core;
    const asmSigIntMode m_saved;
};

// Appends to a buffer that holds secrets: when it has to grow, the old
// buffer is wiped before the heap gets it back.
void AppendSecret(std::string& buffer, const char* data, size_t size)
{
    if (buffer.size() + size > buffer.capacity()) {
        std::string larger;
        larger.reserve(std::max(2 * buffer.capacity(), buffer.size() + size));
        larger.append(buffer);
        WipeSecret(buffer);
        buffer.swap(larger);
    }
    buffer.append(data, size);
}

// The whole content of an open file; false when a read fails.
bool ReadSecretFile(int fd, std::string& content)
{
    char chunk[4096];
    bool complete = false;
    for (;;) {
        const ssize_t count = read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            complete = count == 0;
            break;
        }
        AppendSecret(content, chunk, static_cast<size_t>(count));
    }
    explicit_bzero(chunk, sizeof chunk);
    return complete;
}

// The file may be read by its owner and gives group and others nothing;
// whether the owner may write or execute it does not matter.
void CheckPasswordFileMode(const std::string& path, mode_t mode)
{
    if ((mode & 0477) != 0400)
        throw ENUVError(
            NUV_FMT(_("Password file '%s' has dangerous permissions (%o).\nThis may be a security hole. Password file should have 0600 mode."),
                    path.c_str(), static_cast<unsigned>(mode & 0777)),
            "");
}

[[noreturn]] void RefusePasswordLine(const std::string& path, int line)
{
    throw ENUVError(
        NUV_FMT(_("%s:%d: Parse error in password file.\nAll lines should have format 'user:password'.\n'user' may have format of Kerberos principal (w/o realm), (e.g. 'admin/admin', 'K/M') or Unix user (lower case latin letters, numbers, '-', '_', should be less 32 chars). Should start with a letter."),
                path.c_str(), line),
        "");
}

} // namespace

void CNUVCore::StorePassword(const std::string& user, const std::string& value)
{
    std::string& stored = m_passwords[user];
    // A longer value would move to a new buffer and free the old one as it is.
    WipeSecret(stored);
    stored = value;
}

void CNUVCore::ForgetPassword(const std::string& user)
{
    const auto found = m_passwords.find(user);
    if (found == m_passwords.end())
        return;
    WipeSecret(found->second);
    m_passwords.erase(found);
}

void CNUVCore::ForgetPasswords()
{
    for (auto& entry : m_passwords)
        WipeSecret(entry.second);
    m_passwords.clear();
}

bool CNUVCore::GetSecret(const std::string& user, std::string& value, const std::string& prompt)
{
    const auto found = m_passwords.find(user);
    if (found != m_passwords.end()) {
        value = found->second;
        return true;
    }
    if (prompt.empty() || m_force)
        return false;

    const CPromptSigIntMode interruptible(*this);
    std::string answer;
    const CSecretGuard wipe(answer);
    for (int asked = 1;; ++asked) {
        WipeSecret(answer);
        answer = AskPassword(prompt, kPasswordMax, '*');
        if (!IsBlank(answer))
            break;
        NUV_LOG(llError, _("Empty passwords are not allowed."));
        if (asked == 3)
            throw ENUVError(_("Empty passwords are not allowed."), "");
    }
    value = answer;
    if (m_keepPasswords)
        StorePassword(user, answer);
    return true;
}

bool CNUVCore::NewSecret(const std::string& user, std::string& value, const std::string& prompt)
{
    if (GetSecret(user, value, ""))
        return true;
    if (m_force)
        return false;

    const CPromptSigIntMode interruptible(*this);
    const std::string question =
        prompt.empty() ? NUV_FMT(_("Enter new password for user '%s'"), user.c_str()) : prompt;
    std::string first;
    std::string second;
    const CSecretGuard wipeFirst(first);
    const CSecretGuard wipeSecond(second);
    for (int attempt = 0; attempt < 3; ++attempt) {
        WipeSecret(first);
        first = AskPassword(question, kPasswordMax, '*');
        if (IsBlank(first)) {
            NUV_LOG(llError, _("Empty passwords are not allowed."));
            continue;
        }
        WipeSecret(second);
        second = AskPassword(_("Repeat password"), kPasswordMax, '*');
        if (first == second) {
            value = first;
            if (m_keepPasswords)
                StorePassword(user, first);
            return true;
        }
        NUV_LOG(llError, _("Passwords do not match."));
    }
    throw ENUVError(_("Number of attempts exceeded."), "");
}

void CNUVCore::SetSecret(const std::string& user, const std::string& value)
{
    CheckNotEmpty(user, "SetSecret");
    CheckNotEmpty(value, "SetSecret");
    StorePassword(user, value);
}

// The mode is judged on the open file: judged by its path first, the file
// could be swapped before it is opened. A link is judged by its target, as
// it is opened through it.
void CNUVCore::ReadPasswordFile(const std::string& path)
{
    ForgetPasswords();
    struct stat info {};
    const CFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        // Nothing is read from the path: it only tells which text fits.
        if (stat(path.c_str(), &info) != 0)
            throw ENUVError(NUV_FMT(_("Unable to stat file '%s'."), path.c_str()), "");
        CheckPasswordFileMode(path, info.st_mode);
        throw ENUVError(NUV_FMT(_("Unable to read file '%s'."), path.c_str()), "");
    }
    if (fstat(file.get(), &info) != 0)
        throw ENUVError(NUV_FMT(_("Unable to stat file '%s'."), path.c_str()), "");
    CheckPasswordFileMode(path, info.st_mode);

    std::string content;
    const CSecretGuard wipe(content);
    if (!ReadSecretFile(file.get(), content))
        throw ENUVError(NUV_FMT(_("Unable to read file '%s'."), path.c_str()), "");

    const CNUVValidatorPtr userNames = GetValidator("UserName");
    const size_t suffix = std::strlen(kNewPasswordSuffix);
    int line = 0;
    for (size_t begin = 0; begin < content.size();) {
        ++line;
        size_t end = content.find('\n', begin);
        if (end == std::string::npos)
            end = content.size();
        const size_t colon = content.find(':', begin);
        if (colon >= end || colon == begin)
            RefusePasswordLine(path, line);
        const std::string name = content.substr(begin, colon - begin);
        // "user/new" carries a new password of "user".
        const bool isNew = name.size() > suffix &&
                           name.compare(name.size() - suffix, suffix, kNewPasswordSuffix) == 0;
        const std::string checked = isNew ? name.substr(0, name.size() - suffix) : name;
        if (!userNames->Validate(&checked, nullptr, nullptr))
            RefusePasswordLine(path, line);
        if (m_passwords.count(name) != 0)
            throw ENUVError(
                NUV_FMT(_("Password for user '%s' meet twice in password file."), name.c_str()),
                "");
        // A file written on another system ends its lines with CR LF: the
        // CR is the line end's, not the password's.
        size_t last = end;
        if (end < content.size() && last > colon + 1 && content[last - 1] == '\r')
            --last;
        m_passwords[name].assign(content, colon + 1, last - colon - 1);
        begin = end + 1;
    }
}

void CNUVCore::LoginAdmin(const std::string& user, NUVAuthType auth, bool kadmin)
{
    const std::string login = user.empty() ? kDefaultAdmin : user;
    NUV_LOG(llDebug, "LoginAdmin userId %s, at %d, kadmin %d", login.c_str(),
            static_cast<int>(auth), kadmin ? 1 : 0);
    const bool connected = m_krb5Conn && m_krb5Conn->IsConnected();
    // A session still logged in as an earlier administrator is not the one
    // asked for, whatever name was recorded when its change was refused.
    // Names are compared as the session gives its user, so that the realm
    // written out or left to the default is the same administrator.
    const std::string sessionAdmin = SessionUserName(m_admin);
    const bool sameAdmin = SessionUserName(login) == sessionAdmin;
    const bool needed = !sameAdmin || kadmin != m_kadmin ||
                        (auth != NUVAuthNone && (auth != m_authType || !connected)) ||
                        (connected && m_krb5Conn->GetUserId() != sessionAdmin) || IfSigPipe();
    if (!needed)
        return;
    NUV_LOG(llDebug, "LoginAdmin Need Reconnect");

    const bool tryCache =
        auth != NUVAuthNone && (sameAdmin || m_ccache || auth == NUVAuthCCache);
    // The user the session was last logged in as logs in again: from that
    // login's own tickets, never from a cache that somebody else's login
    // (a later one of the process, a new kinit) left in the default place.
    const bool again =
        tryCache && m_krb5Conn && !m_sessionAdmin.empty() && SessionUserName(login) == m_sessionAdmin;
    m_admin = login;
    m_authType = auth;
    m_kadmin = kadmin;
    ClearSignal(SIGPIPE);

    if (m_krb5Conn) {
        NUV_LOG(llDebug, "LoginAdmin disconnect %p KrbConnRefCount %d",
                static_cast<void*>(m_krb5Conn.get()), static_cast<int>(m_krb5Conn.use_count()));
        // Those who share the session act as the user it was logged in as:
        // no other user takes it over, also not after a refused operation
        // or a Logout left it logged out.
        const bool held = m_krb5Conn.use_count() > 1;
        if (held && (connected || (!m_sessionAdmin.empty() &&
                                   SessionUserName(login) != m_sessionAdmin)))
            throw ENUVInternalError(_("Cannot change admin. Connection is in use."), "", NUV_SITE);
        // Also a session not logged in any more (a refused operation, a lost
        // server) still holds its login's credential cache: the next login
        // makes a cache of its own and is refused while the old one is there.
        // Only the same user's next login takes a kept cache over.
        m_krb5Conn->Disconnect(again);
    }
    CheckNameResolution();

    std::string failure;
    try {
        Authenticate(user, tryCache, again);
        if (m_krb5Conn && m_krb5Conn->IsConnected())
            m_sessionAdmin = m_krb5Conn->GetUserId();
        // A login of a kind, also one of kind 4 that found no usable cache
        // and leaves its users to the caller's, is the process's login now.
        if (auth != NUVAuthNone)
            m_loginForgotten = false;
        return;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = UnexpectedErrorText(NUV_SITE);
    }
    try {
        ForgetAdmin();
    } catch (const std::exception& e) {
        NUV_LOG(llError, "%s", e.what());
    } catch (...) {
        NUV_LOG(llError, "%s", UnexpectedErrorText(NUV_SITE).c_str());
    }
    throw ENUVError(
        NUV_FMT(_("Failed to authenticate user '%s': %s"), login.c_str(), failure.c_str()), "");
}

// The part of a login that ends it when it fails: the session, the
// credential cache, then the kind's own secret.
void CNUVCore::Authenticate(const std::string& user, bool tryCache, bool again)
{
    if (!m_krb5Conn) {
        NUV_LOG(llDebug, "LoginAdmin get krb5 interface");
        m_krb5Conn = NewKadm5Session(*this);
    }

    // The caller's cache is the login's own only where the caller chose it
    // (the kind, "--ccache"); a login of the same administrator otherwise
    // wants the cache its session kept, which a login again takes over.
    const bool fromDefault = m_ccache || m_authType == NUVAuthCCache;
    if (tryCache && (again || fromDefault)) {
        NUV_LOG(llDebug, "LoginAdmin try use ccache");
        try {
            if (again && SessionConnectAgain(*m_krb5Conn, m_kadmin))
                return;
            if (fromDefault && ConnectFromCallerCache(user))
                return;
        } catch (const std::exception& e) {
            if (m_ccache)
                throw;
            NUV_LOG(llDebug, "LoginAdmin try use ccache error");
            NUV_LOG(llDebug, "%s", e.what());
        } catch (...) {
            if (m_ccache)
                throw;
            NUV_LOG(llDebug, "LoginAdmin try use ccache unexpected error");
        }
    }

    LoginByKind(*this, *m_krb5Conn, m_authType, m_admin, m_kadmin, true);
}

bool CNUVCore::ConnectFromCallerCache(const std::string& user)
{
    // Those who hold the session act as its user, and a named user is who
    // the caller wants; an unnamed one is whoever the cache holds.
    const bool held = m_krb5Conn.use_count() > 1 && !m_sessionAdmin.empty();
    const std::string expected =
        held ? m_sessionAdmin : (user.empty() ? std::string() : SessionUserName(m_admin));
    const std::string owner = LoginFromCallerCache(*this, *m_krb5Conn, expected, m_kadmin, false);
    if (owner.empty())
        return false;
    NUV_LOG(llDebug, "m_Krb5Conn->ConnectCreds res %s (curradmin = %s)", owner.c_str(),
            m_admin.c_str());
    if (owner != SessionUserName(m_admin))
        m_admin = owner;
    return true;
}

std::string CNUVCore::SessionUserName(const std::string& name)
{
    // Only a name with a realm can differ.
    if (name.find('@') == std::string::npos)
        return name;
    std::string realm;
    try {
        // Asking a session for its realm replaces its last error: a session
        // that waits to be logged in again must not pass for connected
        // afterwards, so only a connected one is asked, else a new one.
        const INUVKadm5ConnectionPtr session =
            m_krb5Conn && m_krb5Conn->IsConnected() ? m_krb5Conn : NewKadm5Session(*this);
        realm = session->GetDefaultRealm();
    } catch (const std::exception& e) {
        // A session that lost its Kerberos state knows no realm: the name
        // is then taken as written.
        NUV_LOG(llDebug, "%s", e.what());
        return name;
    }
    const std::string suffix = "@" + realm;
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        return name.substr(0, name.size() - suffix.size());
    return name;
}

std::string CNUVCore::Krb5CCName()
{
    // Named by the session itself: KRB5CCNAME follows every login of the
    // process, and a name that the core kept would outlive the cache.
    return m_krb5Conn ? SessionCredentialCache(*m_krb5Conn) : std::string();
}

void CNUVCore::EndSession(bool keepCache)
{
    // Also a login whose last operation was refused, or whose server went
    // away, still holds its tickets. Its user stays the session's while
    // others hold it.
    if (m_krb5Conn)
        m_krb5Conn->Disconnect(keepCache);
}

bool CNUVCore::LoginForgotten() const { return m_loginForgotten; }

void CNUVCore::ForgetAdmin()
{
    m_loginForgotten = true;
    ForgetPassword(m_admin);
    m_kadmin = false;
    m_ccache = false;
    m_authType = NUVAuthNone;
    m_sessionAdmin.clear();
    // Whoever else holds the session, it ends here.
    const INUVKadm5ConnectionPtr session = std::move(m_krb5Conn);
    if (session)
        session->Disconnect(false);
}

// The work around every command: the per-command flags and the colours, the
// password file before it; after it, only the administrator's password
// outlives the command.
void CNUVCore::OnBeforeCommand()
{
    CNUVCommandOptions& options = *m_commonOptions;
    m_force = options.IsActive("force");
    m_verbose = options.IsActive("verbose");
    m_keepPasswords = !options.IsActive("paranoid");
    m_ccache = options.IsActive("ccache");
    m_maintenance = options.IsActive("maintenance");
    m_savedTermColors = IsTermColored();
    if (options.IsActive("no-colors"))
        UseTermColors(false);
    m_rfc2822 = true;
    if (m_keepPasswords) {
        const CNUVCommandOptionPtr passFile = options.OptionByName("pass-file");
        if (passFile && passFile->IsActive())
            ReadPasswordFile(passFile->argument());
    }
}

void CNUVCore::OnAfterCommand()
{
    m_maintenance = false;
    const bool forgetAdmin = m_commonOptions->IsActive("forget-admin");
    UseTermColors(m_savedTermColors);
    const bool keepAdmin = m_keepPasswords && !forgetAdmin;
    for (auto entry = m_passwords.begin(); entry != m_passwords.end();) {
        if (keepAdmin && entry->first == m_admin) {
            ++entry;
            continue;
        }
        WipeSecret(entry->second);
        entry = m_passwords.erase(entry);
    }
    if (forgetAdmin)
        ForgetAdmin();
}

// The name-resolution check lives in NUVNameResolution.cpp.

} // namespace NUV
