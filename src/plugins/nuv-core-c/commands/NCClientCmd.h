// What every client command of the plug-in shares: its help section, how it
// declares its options and how it prints its usage, and the run of the
// commands that change the host's state: refused on a server host, warned
// about and confirmed, not interrupted by Ctrl-C, failures as the result.
#pragma once

#include <functional>
#include <string>

#include "NUVCommand.h"

namespace NUV {

// Results of the state-changing commands besides 0 and an error's code.
constexpr int kDeclined = 110;        // the user said no
constexpr int kRefusedOnServer = 112; // the server part is installed here
// Colours of the warnings: the host's services, the domain's membership.
constexpr const char kServiceWarningColour[] = "1;31";
constexpr const char kDomainWarningColour[] = "1;33";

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

    // True, after logging `refusal` at Error, when the server part is
    // installed on this host: the command then returns kRefusedOnServer.
    bool RefusedOnServer(const std::string& refusal);
    // Prints `warning` (when there is one) in `colour`, fires `trigger` (none
    // when null) with the argument "client", and asks "Proceed?" (default
    // no): true for yes.
    bool Confirmed(const char* colour, const std::string& warning, const char* trigger);
    // Runs `work` with Ctrl-C reduced to a warning. Its result is the
    // command's; a failure is logged at Error and gives the error's code,
    // 102 for another standard exception, 101 for anything else.
    int Guarded(const std::function<int()>& work);
};

// The warning before the client services are (re)started: SSSD, and the
// NFS client when the settings use NFS.
std::string ServicesStartWarning(INUVCore& core);
// The warning before they are stopped, for the network file system that the
// client was started with ("nfs", "cifs" or anything else).
std::string ServicesStopWarning(const std::string& networkFs);

} // namespace NUV
