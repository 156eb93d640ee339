// What the configurator modules share: the module record and the
// registration with the core that each loaded module keeps, the dispatch of
// the client operations, and the directory reading of the client
// configurators. Compiled into every module, so each carries its own copy
// in its own text domain.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "INUVCore.h"
#include "NUVConfigurator.h"
#include "NUVCoreUtils.h"
#include "NUVModuleEntry.h"
#include "NUVStringList.h"

namespace NUV {

class CNUVDomain;

// The members that a configurator runs for the operations of "client".
struct NUVCfgOperations {
    std::function<int()> install;
    std::function<int()> uninstall;
    std::function<int()> configure;
    std::function<int()> on;
    std::function<int()> off;
};

// The result of the member for `operation` when `subsystem` is "client";
// -10, and nothing run, for any other subsystem or operation.
int DispatchConfigOperation(const std::string& subsystem, const std::string& operation,
                            const NUVCfgOperations& operations);
// The same with the configurator's own Install, Uninstall, Configure, On and
// Off.
template <typename Configurator>
int DispatchConfigOperation(const std::string& subsystem, const std::string& operation,
                            Configurator& c)
{
    return DispatchConfigOperation(
        subsystem, operation,
        NUVCfgOperations{[&c] { return c.Install(); }, [&c] { return c.Uninstall(); },
                         [&c] { return c.Configure(); }, [&c] { return c.On(); },
                         [&c] { return c.Off(); }});
}

// One configurator module as the core sees it. The module keeps one with
// static lifetime, so its record belongs to the loaded library; each core
// that the library serves (pam_nuv makes one per login) gets its own
// configurator and handlers, once.
class CNUVCfgModule {
public:
    typedef std::function<std::shared_ptr<INUVConfigurator>(INUVCore&)> Factory;
    // Trigger handlers of the modules that have them; registered before the
    // configurator is added, removed in module_done.
    typedef std::function<void(INUVCore&)> Handlers;

    // `name` is the configurator's and the module's name, `description` the
    // untranslated description, translated in `textDomain`.
    CNUVCfgModule(const char* name, const char* textDomain, const char* description,
                  Factory make, Handlers registerHandlers = nullptr,
                  Handlers unregisterHandlers = nullptr);
    CNUVCfgModule(const CNUVCfgModule&) = delete;
    CNUVCfgModule& operator=(const CNUVCfgModule&) = delete;

    const NUVModuleInfo* Info(const NUVModuleInfo* host);
    // Acts on a core's first call in "client" mode only; an exception of
    // the registration leaves the core without it and reaches the core.
    bool Init(INUVCore* core, const std::string& mode);
    void Done(INUVCore* core);

private:
    NUVModuleInfo m_info;
    std::string m_description;
    const char* m_textDomain;
    const char* m_untranslated;
    Factory m_make;
    Handlers m_register;
    Handlers m_unregister;
    CNUVModuleCores m_cores;
};

// The three entry points of a configurator module, served by `module` (a
// CNUVCfgModule of the module's own code).
#define NUV_CONFIGURATOR_ENTRY_POINTS(module)                                           \
    extern "C" {                                                                        \
    const NUV::NUVModuleInfo* get_module_info(const NUV::NUVModuleInfo* host)           \
    {                                                                                   \
        return (module).Info(host);                                                     \
    }                                                                                   \
    bool module_init(NUV::INUVCore* core, const std::string& mode)                      \
    {                                                                                   \
        return (module).Init(core, mode);                                               \
    }                                                                                   \
    void module_done(NUV::INUVCore* core) { (module).Done(core); }                      \
    }

// An anonymous bundle that only reads the directory, as the client
// configurators read the domain's servers.
CNUVConnectionPtr AnonymousDirectory(INUVCore& core);

// Whether `validator` accepts `name`, a name read from the directory that is
// to be written into a client's configuration file. A refused name is
// logged as a Warning naming it and the reason.
bool DirectoryNameAccepted(INUVCore& core, const std::string& name, const char* validator);
// The names of `names` that the validator accepts, in their order.
nuv_string_list AcceptedDirectoryNames(INUVCore& core, const nuv_string_list& names,
                                       const char* validator);

// The domain controllers as the client files list them.
struct NUVDomainControllers {
    // The names of "PREFERRED_SERVERS", in their order (empty when unset).
    nuv_string_list preferred;
    // The controllers, the primary one first, less the names that are no
    // host names.
    nuv_string_list servers;
};
NUVDomainControllers ReadDomainControllers(INUVCore& core, CNUVDomain& domain);

// Logs at Debug the failure of a directory read that the caller drops: a
// directory that cannot be read only shortens a client's server list.
void LogDroppedDirectoryFailure(const std::exception_ptr& failure);

} // namespace NUV
