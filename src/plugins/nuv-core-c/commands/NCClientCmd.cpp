// The shared part of the plug-in's client commands.
#include "NCClientCmd.h"

#include <iostream>

#include "INUVCore.h"
#include "NUVConsole.h"
#include "NUVException.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVUtils.h"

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
    // OptionIsActive is checked first, so OptionByName is asked only for an option that was given;
    // an absent option gives 0, which cannot be told apart from an explicit 0.
    return OptionIsActive(name) ? OptionByName(name)->uargument() : 0;
}

void CNCClientCmd::WriteUsage(const std::string& usage, const std::string& further) const
{
    std::cout << usage << "\n" << m_description << "\n";
    if (!further.empty())
        std::cout << further << "\n";
    // std::endl writes the closing empty line and flushes, so the usage is out before any later
    // output of the program.
    std::cout << std::endl;
}

bool CNCClientCmd::RefusedOnServer(const std::string& refusal)
{
    // On a host without the server part this returns false without logging anything, so a caller
    // can use it as the whole condition of one if.
    if (!m_core.IfServer())
        return false;
    NUV_LOG(llError, "%s", refusal.c_str());
    return true;
}

bool CNCClientCmd::Confirmed(const char* colour, const std::string& warning, const char* trigger)
{
    // The colour stays on until after the trigger has fired, so whatever the trigger's handlers
    // print to standard output appears in `colour` too; the question itself comes after the reset,
    // in the default colour.
    std::cout << t_cmd(colour);
    if (!warning.empty())
        std::cout << warning << std::endl;
    if (trigger != nullptr)
        m_core.TriggerAction(trigger, "client", this, nullptr);
    std::cout << t_dflt();
    return AskYesNo(NUV_CORE_TEXT("Proceed?"), false);
}

int CNCClientCmd::Guarded(const std::function<int()>& work)
{
    // The SIGINT mode is set before `work` and is not restored here, so it stays in force for the
    // rest of the command after Guarded returns.
    m_core.SetSigIntMode(asmContinue);
    try {
        return work();
    } catch (...) {
        // This is still inside the handler, so LogCaughtExitCode can turn the exception being
        // handled, of any type, into the result.
        return LogCaughtExitCode(NUV_SITE);
    }
}

std::string ServicesStartWarning(INUVCore& core)
{
    std::string warning = _("CAUTION! Services sssd will be restarted.");
    // The NFS lines are added only when IfUseFS("nfs") holds, and the leading line break puts them
    // below the SSSD line.
    if (core.IfUseFS("nfs"))
        warning += std::string("\n") +
                   _("Service nfs-common will be restarted.\nNFS directories will be remounted.");
    return warning;
}

std::string ServicesStopWarning(const std::string& networkFs)
{
    std::string warning = _("CAUTION! Services sssd will be restarted.");
    // The comparison is exact: "NFS" or an empty value gets only the SSSD line.
    if (networkFs == "nfs")
        warning += std::string("\n") +
                   _("Also NFS directories will be UNMOUNTED.\nService nfs-common will be "
                     "restarted.");
    else if (networkFs == "cifs")
        warning += std::string("\n") + _("Also CIFS directories will be UNMOUNTED.");
    return warning;
}

} // namespace NUV
