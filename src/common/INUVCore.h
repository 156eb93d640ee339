// The core service interface: the only way programs, modules and plug-ins
// reach the process's core.
//
// Modules built separately call the core through this table of virtual
// operations, so its order is an ABI: never insert, remove, reorder or change
// the signature of an operation (tests/INUVCore_test.cpp checks every slot).
// The class has no data and no virtual destructor; it is never deleted
// through this type (FreeCore releases the core).
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>

#include "NUVTypes.h"

namespace NUV {

class INUVCore {
public:
    // Identity, caches and lists
    virtual CNUVLogProvider* LogProvider() = 0;                               // 1
    // The four identity strings come back as const references into the implementation's own
    // storage, so a caller that needs one after a later change of that value must copy it rather
    // than keep the reference.
    virtual const std::string& domain() = 0;                                  // 2
    virtual const std::string& serverName() = 0;                              // 3
    virtual const std::string& hostName() = 0;                                // 4
    virtual const std::string& compatibilityVersion() = 0;                    // 5
    // Unlike the identity strings, the name is handed out as a modifiable reference, so it can be
    // changed through this reference as well as through SetApplicationName.
    virtual std::string& ApplicationName() = 0;                               // 6
    virtual void SetApplicationName(const std::string& name) = 0;             // 7
    // These lists and the tag map are returned by non-const reference, so a caller's edits land
    // directly in the core's own containers without any further call into the core.
    virtual nuv_string_list& HiddenPrincipals() = 0;                          // 8
    virtual nuv_string_list& ServicesGroups() = 0;                            // 9
    virtual nuv_string_list& SupportedFS() = 0;                               // 10
    virtual nuv_string_list& DefaultLocalGroups() = 0;                        // 11
    virtual nuv_string_list& AllowedLocalGroups() = 0;                        // 12
    virtual std::map<std::string, std::string>& Tags() = 0;                   // 13
    // Returned by value, so the caller gets its own copy.
    virtual std::string NUVSubdir() = 0;                                      // 14

    // State questions
    virtual bool IfForce() = 0;                                               // 15
    virtual bool IfVerbose() = 0;                                             // 16
    virtual bool Ifrfc2822() = 0;                                             // 17
    virtual bool IfServer() = 0;                                              // 18
    virtual bool IfServerOn() = 0;                                            // 19
    virtual bool IfClientOn() = 0;                                            // 20
    // This is the only question of the group that takes an argument: it asks about one named file
    // system, while IfNotUseFS takes none.
    virtual bool IfUseFS(const std::string& fs) = 0;                          // 21
    virtual bool IfNotUseFS() = 0;                                            // 22
    virtual bool IfConfigured() = 0;                                          // 23
    virtual bool IfUseDNS() = 0;                                              // 24
    virtual bool isServerHost() = 0;                                          // 25

    // Modules and configurators
    virtual void ReloadExtensions() = 0;                                      // 26
    virtual void InitPlugins(const std::string& mode) = 0;                    // 27
    // The pointer is to const, so callers cannot change the record through it; SetHostModuleInfo
    // sets its name and description.
    virtual const NUVModuleInfo* HostModuleInfo() = 0;                        // 28
    virtual void SetHostModuleInfo(const std::string& name,
                                   const std::string& description) = 0;      // 29
    // The kind is a plain int, and this header defines none of its values; results are written
    // into the caller's map rather than returned.
    virtual void EnumerateModules(int kind, std::map<std::string, std::string>& out) = 0; // 30
    virtual bool IfModuleLoaded(const std::string& name) = 0;                 // 31
    virtual void EnumerateConfigurators(nuv_string_list& out) = 0;            // 32
    // Taking the shared_ptr by value lets the core keep a share of the configurator while the
    // caller's own pointer stays valid; removal then goes by name through RemoveConfigurator.
    virtual void AddConfigurator(std::shared_ptr<INUVConfigurator> configurator) = 0; // 33
    virtual void RemoveConfigurator(const std::string& name) = 0;             // 34
    virtual void UseConfigurators(const std::string& mode) = 0;               // 35
    virtual void OperationConfig(const std::string& subsystem,
                                 const std::string& operation) = 0;           // 36

    // Interfaces
    virtual void EnumerateInterfaces(nuv_string_list& out) = 0;               // 37
    // Interfaces are added as objects but looked up, removed and used by name; KadminCaches in
    // INUVKadm5Connection.cpp lists the names with EnumerateInterfaces before it calls
    // GetInterface.
    virtual void AddInterface(CNUVInterfacePtr interface) = 0;                // 38
    virtual CNUVInterfacePtr GetInterface(const std::string& name) = 0;       // 39
    virtual void RemoveInterface(const std::string& name) = 0;                // 40
    virtual void UseInterface(const std::string& name, const std::string& mode) = 0; // 41

    // Validators
    virtual void EnumerateValidators(nuv_string_list& out) = 0;               // 42
    virtual void AddValidator(CNUVValidatorPtr validator) = 0;                // 43
    virtual CNUVValidatorPtr GetValidator(const std::string& name) = 0;       // 44
    virtual void RemoveValidator(const std::string& name) = 0;                // 45
    // value, extra and out are untyped pointers, so nothing checks at compile time that they point
    // to what the named validator reads or writes; caller and validator must agree on those types
    // themselves.
    virtual bool ValidateValue(const std::string& validator, const void* value,
                               const void* extra, void* out, std::string* error) = 0; // 46

    // Triggers
    virtual void EnumerateTriggers(const std::string& action,
                                   std::map<std::string, std::string>& out) = 0; // 47
    // The handler is taken by non-const reference, so only an lvalue nuv_trigger_fn can be passed,
    // never a temporary; unregistering names the same action, name and handler again.
    virtual void RegisterTrigger(const std::string& action, const std::string& name,
                                 nuv_trigger_fn& handler) = 0;                // 48
    virtual void UnregisterTrigger(const std::string& action, const std::string& name,
                                   nuv_trigger_fn& handler) = 0;              // 49
    virtual bool TriggerAction(const std::string& action, const std::string& argument,
                               CNUVCommand* command, void* data) = 0;         // 50

    // Administrator login and stored passwords
    virtual std::string admin() const = 0;                                    // 51
    virtual NUVAuthType authType() const = 0;                                 // 52
    virtual bool IfKadmin() const = 0;                                        // 53
    virtual bool IfCCache() const = 0;                                        // 54
    virtual void SetCCache(bool on) = 0;                                      // 55
    virtual bool GetSecret(const std::string& user, std::string& value,
                           const std::string& prompt) = 0;                    // 56
    virtual bool NewSecret(const std::string& user, std::string& value,
                           const std::string& prompt) = 0;                    // 57
    virtual void SetSecret(const std::string& user, const std::string& value) = 0; // 58
    virtual void LoginAdmin(const std::string& user, NUVAuthType auth, bool kadmin) = 0; // 59
    virtual void ForgetAdmin() = 0;                                           // 60

    // Signals
    virtual void UseSigInt() = 0;                                             // 61
    virtual void SetSigIntMode(asmSigIntMode mode) = 0;                       // 62
    virtual asmSigIntMode GetSigIntMode() = 0;                                // 63
    virtual bool IfSigInt() = 0;                                              // 64
    virtual bool IfSigPipe() = 0;                                             // 65
    virtual bool IfSigTerm() = 0;                                             // 66
    virtual bool IfSigHup() = 0;                                              // 67
    // Unlike the four per-signal questions before it, clearing takes the signal number as a plain
    // int.
    virtual void ClearSignal(int signo) = 0;                                  // 68

    // Settings
    virtual void LoadSettings() = 0;                                          // 69
    // Values come back by value; whether a key is present is asked separately through
    // SettingsValueExists, and SetSettingsValue writes one key at a time.
    virtual std::string SettingsValue(const std::string& key) = 0;            // 70
    virtual bool SettingsValueExists(const std::string& key) = 0;             // 71
    virtual void SetSettingsValue(const std::string& key, const std::string& value) = 0; // 72

    // Commands
    virtual CNUVCommands* CLCommands() = 0;                                   // 73
    virtual CNUVCommandOptions* CommonCLOptions() = 0;                        // 74
    virtual void OnBeforeCommand() = 0;                                       // 75
    virtual void OnAfterCommand() = 0;                                        // 76
    // These are two overloads of one name, each with a slot of its own: the first passes a single
    // argument, the second a list. Both take the options as a multimap, so an option name may
    // appear more than once.
    virtual int ExecNUVCommand(const std::string& command, const std::string& argument,
                               const std::multimap<std::string, std::string>& options) = 0; // 77
    virtual int ExecNUVCommand(const std::string& command, const nuv_string_list& arguments,
                               const std::multimap<std::string, std::string>& options) = 0; // 78

    // Matching, checks and reports
    virtual bool RE_match(const std::string& pattern, const std::string& subject, int options,
                          int reserved) = 0;                                  // 79
    virtual void CheckNameResolution() = 0;                                   // 80
    virtual void SetKadmLocal(bool local) = 0;                                // 81
    // The reports write to whatever std::ostream the caller passes. Only <iosfwd> is included
    // here, which is enough for a reference parameter, so callers that write to a real stream
    // include the full stream headers themselves.
    virtual void ShowSettings(std::ostream& out) = 0;                         // 82
    virtual void ShowInternals(std::ostream& out) = 0;                        // 83
    virtual void ShowStatus(std::ostream& out) = 0;                           // 84
    // Each edits one entry of the list that ServicesGroups or SupportedFS also hands out by
    // reference. One slot serves both directions, chosen by remove, and the outcome is reported as
    // a bool.
    virtual bool ServiceGroupsMod(const std::string& group, bool remove) = 0; // 85
    virtual bool SupportedFSMod(const std::string& fs, bool remove) = 0;      // 86
    // This is the last slot: the protected destructor below is not virtual and adds none.
    virtual bool MaintenanceMode() = 0;                                       // 87

protected:
    // Not virtual, so it takes no slot; protected, so nobody deletes a core
    // through the interface.
    ~INUVCore() = default;
};

} // namespace NUV
