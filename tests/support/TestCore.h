// A core whose stored passwords, login name and common options a test can
// reach directly, for tests of what the core does around commands and logins.
#pragma once

#include <map>
#include <string>

#include "NUVCommand.h"
#include "NUVConfigurator.h"
#include "NUVCore.h"

namespace nuvtest {

class TestCore : public NUV::CNUVCore {
public:
    std::map<std::string, std::string>& Stored() { return m_passwords; }
    void SetAdmin(const std::string& name) { m_admin = name; }

    // The common option is given for the next command, as on a command
    // line, with `value` when it takes one.
    void Activate(const std::string& option, const std::string& value = "")
    {
        const NUV::CNUVCommandOptionPtr found = CommonCLOptions()->OptionByName(option);
        found->Clear();
        found->SetActive(value);
    }

    // The configurator registered under `name`; empty when there is none.
    NUV::INUVConfiguratorPtr Configurator(const std::string& name)
    {
        const auto found = m_configurators.find(name);
        return found != m_configurators.end() ? found->second : nullptr;
    }
};

} // namespace nuvtest
