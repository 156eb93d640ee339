// The shared part of the plug-in's client commands.
#include "NCClientCmd.h"

#include <iostream>

namespace NUV {

namespace {

// Not translated: the help command groups by it.
const char* const kSection = "NUV Common API";

} // namespace

CNCClientCmd::CNCClientCmd(INUVCore& core, const char* name, const std::string& description)
    : CNUVCommand(core)
{
    m_section = kSection;
    m_name = name;
    m_description = description;
}

void CNCClientCmd::AddOption(const char* name, acArgumentNecessity necessity,
                             acArgumentType type)
{
    m_options.Add(new CNUVCommandOption(name, 0, necessity, type, false, false));
}

unsigned int CNCClientCmd::NumberOption(const char* name)
{
    return OptionIsActive(name) ? OptionByName(name)->uargument() : 0;
}

void CNCClientCmd::WriteUsage(const std::string& usage, const std::string& further) const
{
    std::cout << usage << "\n" << m_description << "\n";
    if (!further.empty())
        std::cout << further << "\n";
    std::cout << std::endl;
}

} // namespace NUV
