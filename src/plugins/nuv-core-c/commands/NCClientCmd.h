// What every client command of the plug-in shares: its help section, how it
// declares its options and how it prints its usage.
#pragma once

#include <string>

#include "NUVCommand.h"

namespace NUV {

// A command that the plug-in adds to the client programs. A derived
// constructor declares its options, then sets the argument necessity and
// the root and independent flags where they differ from the defaults.
class CNCClientCmd : public CNUVCommand {
protected:
    // `description` comes translated, and formatted where it names a
    // setting: it keeps the text of the moment the command is built.
    CNCClientCmd(INUVCore& core, const char* name, const std::string& description);

    // An option in its long form only, given at most once, never required.
    void AddOption(const char* name, acArgumentNecessity necessity = acNoArgument,
                   acArgumentType type = acString);
    // A decimal option's number; 0 when the option was not given.
    unsigned int NumberOption(const char* name);

    // The usage line, the description, `further` when there is any (its own
    // lines, no end of line needed), then an empty line.
    void WriteUsage(const std::string& usage, const std::string& further = "") const;
};

} // namespace NUV
