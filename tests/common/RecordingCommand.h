// The commands of the small test programs that stand in for a program's own
// commands: they print how they were run, so a test reads it on standard
// output.
#pragma once

#include <iostream>
#include <memory>
#include <string>

#include "INUVCore.h"
#include "NUVCommand.h"

namespace nuvtest {

class RecordingCommand : public NUV::CNUVCommand {
public:
    RecordingCommand(NUV::INUVCore& core, const char* section, const char* name,
                     NUV::acArgumentNecessity arguments, bool independent)
        : CNUVCommand(core)
    {
        m_section = section;
        m_name = name;
        m_description = std::string("Records how it was run (") + name + ").";
        m_argumentNecessity = arguments;
        m_independent = independent;
    }
    void AddOption(const char* name, NUV::acArgumentNecessity necessity,
                   NUV::acArgumentType type = NUV::acString)
    {
        m_options.Add(std::make_shared<NUV::CNUVCommandOption>(name, 0, necessity, type, false,
                                                               false));
    }
    void ShowUsage() const override { std::cout << "usage of " << m_name << "\n"; }
    // The run and the core's force flag on one line.
    int Execute() override
    {
        WriteRun();
        std::cout << " force=" << m_core.IfForce() << std::endl;
        return 0;
    }

protected:
    // "ran", the name, the arguments in brackets and every active own option
    // with its values ("--name=value").
    void WriteRun()
    {
        std::cout << "ran " << m_name;
        for (const std::string& argument : m_arguments)
            std::cout << " [" << argument << "]";
        m_options.begin();
        while (const NUV::CNUVCommandOptionPtr option = m_options.next()) {
            if (!option->IsActive())
                continue;
            std::cout << " --" << option->name();
            for (const std::string& value : option->Arguments())
                std::cout << "=" << value;
        }
    }
};

} // namespace nuvtest
