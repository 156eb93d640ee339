// The one implementation of INUVCore: one instance per process (per PAM
// handle in the PAM module), made by AllocateCore and released by FreeCore.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "INUVCore.h"
#include "NUVModuleInfo.h"
#include "NUVSignals.h"

namespace NUV {

// One handler of an action in the trigger registry.
struct nuv_action_trigger {
    std::string name;
    nuv_trigger_fn* handler = nullptr;
};

class CNUVCore : public INUVCore {
public:
    explicit CNUVCore(CoreSignals signals = CoreSignals::kTake);
    CNUVCore(const CNUVCore&) = delete;
    CNUVCore& operator=(const CNUVCore&) = delete;

    // The operations of INUVCore, in its order.
    CNUVLogProvider* LogProvider() override;
    const std::string& domain() override;
    const std::string& serverName() override;
    const std::string& hostName() override;
    const std::string& compatibilityVersion() override;
    std::string& ApplicationName() override;
    void SetApplicationName(const std::string& name) override;
    nuv_string_list& HiddenPrincipals() override;
    nuv_string_list& ServicesGroups() override;
    nuv_string_list& SupportedFS() override;
    nuv_string_list& DefaultLocalGroups() override;
    nuv_string_list& AllowedLocalGroups() override;
    std::map<std::string, std::string>& Tags() override;
    std::string NUVSubdir() override;

    bool IfForce() override;
    bool IfVerbose() override;
    bool Ifrfc2822() override;
    bool IfServer() override;
    bool IfServerOn() override;
    bool IfClientOn() override;
    bool IfUseFS(const std::string& fs) override;
    bool IfNotUseFS() override;
    bool IfConfigured() override;
    bool IfUseDNS() override;
    bool isServerHost() override;

    void ReloadExtensions() override;
    void InitPlugins(const std::string& mode) override;
    const NUVModuleInfo* HostModuleInfo() override;
    void SetHostModuleInfo(const std::string& name, const std::string& description) override;
    void EnumerateModules(int kind, std::map<std::string, std::string>& out) override;
    bool IfModuleLoaded(const std::string& name) override;
    void EnumerateConfigurators(nuv_string_list& out) override;
    void AddConfigurator(std::shared_ptr<INUVConfigurator> configurator) override;
    void RemoveConfigurator(const std::string& name) override;
    void UseConfigurators(const std::string& mode) override;
    void OperationConfig(const std::string& subsystem, const std::string& operation) override;

    void EnumerateInterfaces(nuv_string_list& out) override;
    void AddInterface(CNUVInterfacePtr interface) override;
    CNUVInterfacePtr GetInterface(const std::string& name) override;
    void RemoveInterface(const std::string& name) override;
    void UseInterface(const std::string& name, const std::string& mode) override;

    void EnumerateValidators(nuv_string_list& out) override;
    void AddValidator(CNUVValidatorPtr validator) override;
    CNUVValidatorPtr GetValidator(const std::string& name) override;
    void RemoveValidator(const std::string& name) override;
    bool ValidateValue(const std::string& validator, const void* value, const void* extra,
                       void* out, std::string* error) override;

    void EnumerateTriggers(const std::string& action,
                           std::map<std::string, std::string>& out) override;
    void RegisterTrigger(const std::string& action, const std::string& name,
                         nuv_trigger_fn& handler) override;
    void UnregisterTrigger(const std::string& action, const std::string& name,
                           nuv_trigger_fn& handler) override;
    bool TriggerAction(const std::string& action, const std::string& argument,
                       CNUVCommand* command, void* data) override;

    std::string admin() const override;
    NUVAuthType authType() const override;
    bool IfKadmin() const override;
    bool IfCCache() const override;
    void SetCCache(bool on) override;
    bool GetSecret(const std::string& user, std::string& value,
                   const std::string& prompt) override;
    bool NewSecret(const std::string& user, std::string& value,
                   const std::string& prompt) override;
    void SetSecret(const std::string& user, const std::string& value) override;
    void LoginAdmin(const std::string& user, NUVAuthType auth, bool kadmin) override;
    void ForgetAdmin() override;

    void UseSigInt() override;
    void SetSigIntMode(asmSigIntMode mode) override;
    asmSigIntMode GetSigIntMode() override;
    bool IfSigInt() override;
    bool IfSigPipe() override;
    bool IfSigTerm() override;
    bool IfSigHup() override;
    void ClearSignal(int signo) override;

    void LoadSettings() override;
    std::string SettingsValue(const std::string& key) override;
    bool SettingsValueExists(const std::string& key) override;
    void SetSettingsValue(const std::string& key, const std::string& value) override;

    CNUVCommands* CLCommands() override;
    CNUVCommandOptions* CommonCLOptions() override;
    void OnBeforeCommand() override;
    void OnAfterCommand() override;
    int ExecNUVCommand(const std::string& command, const std::string& argument,
                       const std::multimap<std::string, std::string>& options) override;
    int ExecNUVCommand(const std::string& command, const nuv_string_list& arguments,
                       const std::multimap<std::string, std::string>& options) override;

    bool RE_match(const std::string& pattern, const std::string& subject, int options,
                  int reserved) override;
    void CheckNameResolution() override;
    void SetKadmLocal(bool local) override;
    void ShowSettings(std::ostream& out) override;
    void ShowInternals(std::ostream& out) override;
    void ShowStatus(std::ostream& out) override;
    bool ServiceGroupsMod(const std::string& group, bool remove) override;
    bool SupportedFSMod(const std::string& fs, bool remove) override;
    bool MaintenanceMode() override;

    // Operations of the core's own, after those of the interface.
    // A copy of the administrator's Kerberos administration session; empty
    // while nobody is logged in.
    virtual INUVKadm5ConnectionPtr Krb5Conn();
    virtual ~CNUVCore();

    // Not virtual: the daemon links it directly.
    void SetMaintenanceMode(bool on);
    // The credential cache of the administrator's session, which binds of
    // the bundles that share it use; empty while the session is not logged
    // in with a cache of its own.
    std::string Krb5CCName();
    // `name` as an administration session gives its user: without "@" and
    // the default realm of the Kerberos configuration at its end.
    std::string SessionUserName(const std::string& name);
    // Ends the administrator's session, keeping its credential cache when
    // asked to; the session object, the name, kind and passwords stay.
    void EndSession(bool keepCache);
    // Whether ForgetAdmin came after the last login of a kind: nobody is
    // logged in again for a caller then.
    bool LoginForgotten() const;
    // Loads every module file of the directory, expecting modules of the kind.
    void LoadExtensionsFromDir(const std::string& dir, int kind);

private:
    // Settings (NUVCoreSettings.cpp): the steps of LoadSettings and the work
    // of NUVSubdir; RegisterSystemSettings below is defined there too.
    bool ReadConfigFile(const std::string& path);
    void ValidateSettings();
    // The steps of a load, from the emptied table on.
    void ReadSettings();
    // The table and what each load derives from it, as a reload that fails
    // puts them back.
    struct LoadedSettings {
        std::map<std::string, std::string> settings;
        const std::string* domain = nullptr;
        const std::string* serverName = nullptr;
        const std::string* hostName = nullptr;
        std::string version;
        bool configured = false;
        bool serverInstalled = false;
        nuv_string_list defaultLocalGroups;
        nuv_string_list allowedLocalGroups;
    };
    LoadedSettings CurrentSettings();
    void PutBack(LoadedSettings&& before);
    std::string EnsureNUVSubdir();

    // Steps of construction and destruction that belong to units built on
    // the core (defined with the operations still to come in NUVCore.cpp).
    void RegisterSystemSettings();
    void CreateCommandRegistry();
    void DeleteCommandRegistry();
    // Name and description of every loaded module of the kind.
    std::map<std::string, std::string> ModuleDescriptions(int kind);
    // Throws while the settings have not been loaded.
    void RequireSettings() const;
    // `value` among the published names; the caller holds the settings
    // lock for writing (or is the constructor).
    const std::string* Published(const std::string& value);
    // One of the published names as it stands, read under the lock.
    const std::string& NameOf(const std::string* const& name);
    // Publishes `value` as one of the names, taking the lock.
    void Publish(const std::string*& name, const std::string& value);
    // The value, once the settings have been loaded.
    const std::string& LoadedOnly(const std::string& value) const;
    // Runs module_init of every registered module of the kind.
    void InitModules(int kind, const std::string& mode);
    // Every module takes back what it registered while all libraries are
    // still loaded: modules may hold each other's objects.
    void WithdrawModules();
    // Drops from the registries, the commands and the common options what
    // the modules' module_done left there with its code in a module's
    // library: it would outlive the library.
    void DropModuleLeftovers();
    // Closes the module libraries; nothing of a module may be left by then.
    void CloseModules();

    // Stored passwords: every value is wiped before its memory is given up.
    void StorePassword(const std::string& user, const std::string& value);
    void ForgetPassword(const std::string& user);
    void ForgetPasswords();
    // Replaces the stored passwords by those of the "--pass-file" file.
    void ReadPasswordFile(const std::string& path);
    // The steps of LoginAdmin after the checks: session, credential cache
    // and the kind's secret; a failure ends the login.
    // `again`: the session's last user logs in again, from its own tickets.
    void Authenticate(const std::string& user, bool tryCache, bool again);
    // The login's attempt with the caller's own credential cache; false
    // when it holds another principal's tickets (then nothing was sent).
    bool ConnectFromCallerCache(const std::string& user);

protected:
    const unsigned char* m_pcreTables = nullptr; // for every compile of RE_match
    bool m_ccache = false;
    bool m_force = false;
    bool m_verbose = false;
    bool m_keepPasswords = true;
    bool m_rfc2822 = true;
    bool m_serverInstalled = false;
    bool m_configured = false;
    // Threads that log in at once may pass the check at once.
    std::atomic<bool> m_nameResolutionPassed{false};
    bool m_settingsLoaded = false;
    bool m_kadmin = false;
    bool m_kadmLocal = false;
    bool m_savedTermColors = true;
    bool m_maintenance = false;
    std::map<std::string, std::string> m_passwords; // user name to password
    std::string m_admin;
    std::string m_version = "1.7";
    std::map<std::string, std::string> m_settings;
    // The daemon's threads read the settings while a first login stores
    // its own directory among them, and while a reload replaces them. It
    // guards the table and the three names below.
    std::shared_mutex m_settingsLock;
    // Every value that domain, serverName and hostName have handed out by
    // reference stays here for the core's life, so that a reference taken
    // before a reload in another thread never dangles; the three point into
    // it and change only under the lock.
    std::set<std::string> m_publishedNames;
    const std::string* m_domain = Published("");
    const std::string* m_serverName = Published("");
    const std::string* m_hostName = Published("localhost");
    std::mutex m_subdirLock; // one first login makes the directory
    // The host module record's texts point into these copies.
    std::string m_hostModuleName;
    std::string m_hostModuleDescription;
    NUVModuleInfo m_hostModule;
    CNUVCommands* m_commands = nullptr;            // owned
    CNUVCommandOptions* m_commonOptions = nullptr; // owned
    INUVKadm5ConnectionPtr m_krb5Conn;
    // The user that the session was last logged in as, until the core lets
    // go of it: those who share the session act as that user, logged in or
    // not.
    std::string m_sessionAdmin;
    bool m_loginForgotten = false;
    NUVAuthType m_authType = NUVAuthNone;
    void* m_kadm5Library = nullptr; // dynamic-loader handle
    std::string m_applicationName = "?";
    nuv_string_list m_hiddenPrincipals;
    nuv_string_list m_serviceGroups;
    nuv_string_list m_supportedFS;
    nuv_string_list m_defaultLocalGroups;
    nuv_string_list m_allowedLocalGroups;
    std::map<std::string, std::string> m_tags;
    // Registries: keys in byte order, entries owned through shared pointers.
    std::map<std::string, CNUVInterfacePtr> m_interfaces;
    std::map<std::string, CNUVValidatorPtr> m_validators;
    std::map<std::string, INUVConfiguratorPtr> m_configurators;
    std::multimap<std::string, nuv_action_trigger> m_triggers; // per action in registration order
    std::map<std::string, CNUVModulePtr> m_modules;
};

} // namespace NUV
