// The shared part of the configurator modules.
#include "NUVCfgModule.h"

#include <libintl.h>

#include "NUVConvert.h"
#include "NUVDomain.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVUtils.h"

namespace NUV {

int DispatchConfigOperation(const std::string& subsystem, const std::string& operation,
                            const NUVCfgOperations& operations)
{
    if (subsystem != "client")
        return -10;
    if (operation == "install")
        return operations.install();
    if (operation == "uninstall")
        return operations.uninstall();
    if (operation == "configure")
        return operations.configure();
    if (operation == "on")
        return operations.on();
    if (operation == "off")
        return operations.off();
    return -10;
}

// The two C strings are kept as pointers, not copied, so they must live as long as the module
// object; Info reads both on its first call.
CNUVCfgModule::CNUVCfgModule(const char* name, const char* textDomain, const char* description,
                             Factory make, Handlers registerHandlers,
                             Handlers unregisterHandlers)
    : m_info{NUV_API_VERSION, name, NUV_MODULE_VERSION, mkConfigurator, nullptr},
      m_textDomain(textDomain), m_untranslated(description), m_make(std::move(make)),
      m_register(std::move(registerHandlers)), m_unregister(std::move(unregisterHandlers))
{
    // Bound once, when the module's static instance is built, so the dgettext call in Info finds
    // this module's catalog.
    bindtextdomain(textDomain, NUV_LOCALEDIR);
}

const NUVModuleInfo* CNUVCfgModule::Info(const NUVModuleInfo* host)
{
    // Translated with dgettext in the module's own domain rather than with _, since every
    // configurator module carries its own text domain.
    return ModuleRecordFor(host, m_info, m_description,
                           [this] { return std::string(dgettext(m_textDomain, m_untranslated)); });
}

bool CNUVCfgModule::Init(INUVCore* core, const std::string& mode)
{
    // A core already served gets true at once, whatever the mode, so a second Init never adds a
    // second configurator.
    if (m_cores.Has(core))
        return true;
    if (mode != "client")
        return false;
    if (m_register)
        m_register(*core);
    core->AddConfigurator(m_make(*core));
    // The core is recorded only after AddConfigurator returns, so if the factory or the core
    // throws, a later Init on that core tries again.
    m_cores.Add(core);
    return true;
}

void CNUVCfgModule::Done(INUVCore* core)
{
    // First: a later core may come to have this one's address.
    m_cores.Remove(core);
    if (m_unregister)
        m_unregister(*core);
    // Removed by the module's name, which the header gives as the configurator's name too.
    core->RemoveConfigurator(m_info.name);
}

CNUVConnectionPtr AnonymousDirectory(INUVCore& core)
{
    // No credentials (NUVAuthNone) over LDAP: it is enough to read the domain's server names.
    return std::make_shared<CNUVConnection>(core, NUVAuthNone, ncLdap);
}

// A name from the directory goes into root's configuration files between
// other settings: one with a line feed, a blank, "=" or a brace would add
// settings or whole sections there, so only what the name's validator
// accepts is written, as if the directory had given nothing else.
bool DirectoryNameAccepted(INUVCore& core, const std::string& name, const char* validator)
{
    std::string error;
    // On refusal the validator fills `error`, which the warning then quotes.
    if (core.ValidateValue(validator, &name, nullptr, nullptr, &error))
        return true;
    NUV_LOG(llWarning, _("Name '%s' from the directory is left out: %s"), name.c_str(),
            error.c_str());
    return false;
}

nuv_string_list AcceptedDirectoryNames(INUVCore& core, const nuv_string_list& names,
                                       const char* validator)
{
    nuv_string_list accepted;
    // Duplicates are kept; only refused names drop out.
    for (const std::string& name : names)
        if (DirectoryNameAccepted(core, name, validator))
            accepted.push_back(name);
    return accepted;
}

NUVDomainControllers ReadDomainControllers(INUVCore& core, CNUVDomain& domain)
{
    NUVDomainControllers controllers;
    // Unlike the enumerated servers, the preferred names are only split at commas and are not
    // checked by a validator.
    if (core.SettingsValueExists("PREFERRED_SERVERS"))
        StrTolist(core.SettingsValue("PREFERRED_SERVERS"), controllers.preferred, ',');
    nuv_string_list servers;
    domain.EnumerateNUVServers(servers);
    controllers.servers = AcceptedDirectoryNames(core, servers, "HostName");
    return controllers;
}

void LogDroppedDirectoryFailure(const std::exception_ptr& failure)
{
    try {
        // Rethrown only to recover the message: std::exception text when there is one, otherwise a
        // generic text naming this site.
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        NUV_LOG(llDebug, "%s", e.what());
    } catch (...) {
        NUV_LOG(llDebug, "%s", UnexpectedErrorText(NUV_SITE).c_str());
    }
}

} // namespace NUV
