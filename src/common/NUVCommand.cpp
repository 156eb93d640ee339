/*
 * Models a parsed command line. Each option records whether it was given and the unquoted,
 * format-checked values it received; option sets and command registries keep their members in
 * named maps. Parsing fills options through SetActive and a command through AddArgument. Run then
 * logs the line, checks the effective user when root is required, checks argument counts and
 * mandatory options, and only then calls Execute. Clear on a command resets its arguments and its
 * options' state, so the same objects can be filled for the next command line.
 */
#include "NUVCommand.h"

#include <getopt.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "INUVCore.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVUtils.h"

namespace NUV {

// The necessity values are handed straight to getopt_long as has_arg, so both enums must keep the
// same numbering; a mismatch stops the build.
static_assert(acNoArgument == no_argument && acRequiredArgument == required_argument &&
                  acOptionalArgument == optional_argument,
              "the frame hands the necessity to getopt_long as has_arg");

namespace {

// A number (possibly without digits) directly followed by a unit letter;
// what follows the letter is not looked at.
bool IsTimePeriod(const std::string& text)
{
    char* end = nullptr;
    // strtol skips leading blanks, takes an optional sign and stops at the first non-digit. So
    // "12h" and "-5d" pass, and so do "h" and "12hours". "12x" fails.
    std::strtol(text.c_str(), &end, 10);
    return *end == 'd' || *end == 'h' || *end == 'm' || *end == 's';
}

// What a value of a checked argument type must look like: the reader of a
// numeric type (null for the others) and the refusal naming the form, which
// is filled with the option's name twice.
typedef bool (*NumberReader)(const std::string&, unsigned int&);

struct ArgumentForm {
    NumberReader read;
    const char* refusal;
};

// Types not listed get no refusal, which CheckArgumentFormat reads as "accept any value".
ArgumentForm FormOf(acArgumentType type)
{
    switch (type) {
    case acDecimal:
        // A number that does not fit 32 bits is refused, not wrapped.
        return {str2uFitting, N_("Option '%s' should have format '--%s=number'.")};
    case acHexadecimal:
        return {hex2u, N_("Option '%s' should have format '--%s=0xhexnumber'.")};
    case acOctal:
        return {oct2uFitting, N_("Option '%s' should have format '--%s=0octnumber'.")};
    // Time periods have no reader, so uargument refuses them as not integer.
    case acTimePeriod:
        return {nullptr, N_("Option '%s' should have format --%s=NNd (for days) or NNh (for "
                            "hours) or NNm (for minutes) or NNs (for seconds).")};
    default:
        return {nullptr, nullptr};
    }
}

void CheckArgumentFormat(const std::string& name, acArgumentType type, const std::string& value)
{
    const ArgumentForm form = FormOf(type);
    if (form.refusal == nullptr)
        return;
    unsigned int number = 0;
    // A numeric type is checked by reading it; a time period only by its unit letter.
    if (form.read != nullptr ? form.read(value, number) : IsTimePeriod(value))
        return;
    // The refusal is a marked literal translated here. For an option "count" of decimal type it
    // reads "Option 'count' should have format '--count=number'."
    throw ENUVError(NUV_FMT(_(form.refusal), name.c_str(), name.c_str()), "");
}

ENUVError MultipleOptions(const std::string& name)
{
    return ENUVError(NUV_FMT(_("Multiple options '%s' are not permitted."), name.c_str()), "");
}

ENUVError NoParameters(const std::string& name)
{
    return ENUVError(NUV_FMT(_("Option '%s' can't take any parameters."), name.c_str()), "");
}

ENUVError NoCommandArgument(const std::string& name)
{
    return ENUVError(NUV_FMT(_("Command '%s' doesn't require an argument."), name.c_str()), "");
}

ENUVError CommandArgumentRequired(const std::string& name)
{
    return ENUVError(NUV_FMT(_("Command '%s' requires an argument."), name.c_str()), "");
}

} // namespace

// ---------------------------------------------------------------------------
// CNUVCommandOption

CNUVCommandOption::CNUVCommandOption(const std::string& name, int ident,
                                     acArgumentNecessity necessity, acArgumentType type,
                                     bool multiple, bool mandatory)
    : m_multiple(multiple),
      m_mandatory(mandatory),
      m_name(name),
      m_ident(ident),
      m_necessity(necessity),
      m_type(type)
{
}

CNUVCommandOption::~CNUVCommandOption() = default;

// Used for an option given without a value.
void CNUVCommandOption::SetActive()
{
    if (m_necessity == acRequiredArgument)
        throw ENUVError(NUV_FMT(_("Argument is requred for option '%s'."), m_name.c_str()), "");
    // An option without argument may be repeated: it only says "on".
    if (m_active && !m_multiple && m_necessity == acOptionalArgument)
        throw MultipleOptions(m_name);
    // No value is stored here. An option with an optional argument activated this way is later
    // refused by argument() as not active, unless a value came before.
    m_active = true;
}

void CNUVCommandOption::SetActive(const std::string& value)
{
    // Repeats are refused before the value is looked at, so a second occurrence fails even with an
    // empty value.
    if (m_active && !m_multiple)
        throw MultipleOptions(m_name);
    // An empty value counts as no value, even for an option whose argument is required: the option
    // is activated without an argument.
    if (value.empty()) {
        m_active = true;
        return;
    }
    if (m_necessity == acNoArgument)
        throw NoParameters(m_name);
    std::string unquoted = Unquote(value);
    // The format check sees the unquoted text, and that same text is stored.
    CheckArgumentFormat(m_name, m_type, unquoted);
    m_arguments.push_back(std::move(unquoted));
    m_active = true;
}

// Returns the single stored value. An option given several times must be read through Arguments()
// instead.
std::string CNUVCommandOption::argument() const
{
    if (m_necessity == acNoArgument)
        throw NoParameters(m_name);
    if (!m_active || m_arguments.empty())
        throw ENUVError(NUV_FMT(_("Option '%s' isn't active."), m_name.c_str()), "");
    if (m_arguments.size() > 1)
        throw ENUVError(NUV_FMT(_("Option '%s' is multiple."), m_name.c_str()), "");
    return m_arguments.front();
}

// Reads the value again with the reader that accepted it in SetActive, so "42" for a decimal
// option gives 42. Time periods and unchecked types have no reader and throw.
unsigned int CNUVCommandOption::uargument() const
{
    const std::string text = argument();
    const NumberReader read = FormOf(m_type).read;
    if (read == nullptr)
        throw ENUVError(NUV_FMT(_("Argument for option '%s' is not integer."), m_name.c_str()),
                        "");
    unsigned int number = 0;
    if (!read(text, number))
        throw ENUVError(NUV_FMT(_("Invalid argument format for option '%s'."), m_name.c_str()),
                        "");
    return number;
}

// Resets only what parsing filled in; name, type and rules stay.
void CNUVCommandOption::Clear()
{
    m_arguments.clear();
    m_active = false;
}

// ---------------------------------------------------------------------------
// CNUVCommandOptions

CNUVCommandOptions::CNUVCommandOptions() = default;
CNUVCommandOptions::~CNUVCommandOptions() = default;

CNUVCommandOptionPtr CNUVCommandOptions::OptionByName(const std::string& name)
{
    return m_options.Find(name);
}

bool CNUVCommandOptions::IsActive(const std::string& name)
{
    const CNUVCommandOptionPtr option = m_options.Find(name);
    return option && option->IsActive();
}

void CNUVCommandOptions::begin() { m_options.Begin(); }
CNUVCommandOptionPtr CNUVCommandOptions::next() { return m_options.Next(); }

void CNUVCommandOptions::Add(CNUVCommandOptionPtr option)
{
    // A duplicate name only logs a warning. Commands, by contrast, throw.
    if (option && !m_options.Insert(option))
        NUV_LOG_FLAGS(llWarning, lfPid, _("Option '%s' already exists."), option->name().c_str());
}

// The raw pointer is wrapped in the option pointer type, which then owns it.
void CNUVCommandOptions::Add(CNUVCommandOption* option)
{
    if (option != nullptr)
        Add(CNUVCommandOptionPtr(option));
}

void CNUVCommandOptions::Remove(const std::string& name) { m_options.Erase(name); }

void CNUVCommandOptions::Assign(const CNUVCommandOptions& other)
{
    // Afterwards both sets hold the same option objects, so activating one through either set
    // shows in both. CopyFrom builds new ones instead.
    m_options.Replace(other.m_options.Items());
}

// Each copy keeps name, ident, necessity, type and the repeat rule. It is never mandatory and
// starts inactive with no values.
void CNUVCommandOptions::CopyFrom(CNUVCommandOptions& other)
{
    detail::CNUVNamedMap<CNUVCommandOptionPtr>::Map copies;
    for (const auto& entry : other.m_options.Items()) {
        const CNUVCommandOption& option = *entry.second;
        copies.emplace(entry.first, std::make_shared<CNUVCommandOption>(
                                        option.name(), option.ident(), option.hasArgument(),
                                        option.argumentType(), option.multiple(), false));
    }
    m_options.Replace(std::move(copies));
}

// Drops the options themselves; ClearOptionsState keeps them and only resets their values.
void CNUVCommandOptions::Clear() { m_options.Replace({}); }

void CNUVCommandOptions::ClearOptionsState()
{
    for (const auto& entry : m_options.Items())
        entry.second->Clear();
}

size_t CNUVCommandOptions::Size() const { return m_options.Items().size(); }

// ---------------------------------------------------------------------------
// CNUVCommand

CNUVCommand::CNUVCommand(INUVCore& core) : m_core(core) {}
CNUVCommand::~CNUVCommand() = default;

CNUVCommandOptionPtr CNUVCommand::OptionByName(const std::string& name)
{
    return m_options.OptionByName(name);
}

bool CNUVCommand::OptionIsActive(const std::string& name) { return m_options.IsActive(name); }

void CNUVCommand::AddArgument(const std::string& arg)
{
    // Empty arguments are dropped, so a command that takes no argument still accepts an empty one.
    if (arg.empty())
        return;
    if (m_argumentNecessity == acNoArgument)
        throw NoCommandArgument(m_name);
    // Arguments are stored unquoted, and Run logs them in that form.
    m_arguments.push_back(Unquote(arg));
}

// An optional argument that was not given yields the empty string. A missing required one throws
// here as well as in CheckArguments.
std::string CNUVCommand::argument() const
{
    if (m_argumentNecessity == acNoArgument)
        throw NoCommandArgument(m_name);
    if (m_arguments.size() > 1)
        throw ENUVError(NUV_FMT(_("Command '%s' can take only one argument."), m_name.c_str()),
                        "");
    if (!m_arguments.empty())
        return m_arguments.front();
    if (m_argumentNecessity == acRequiredArgument)
        throw CommandArgumentRequired(m_name);
    return std::string();
}

// Returns true or throws; it never returns false.
bool CNUVCommand::CheckArguments()
{
    if (m_argumentNecessity == acNoArgument && !m_arguments.empty())
        throw NoCommandArgument(m_name);
    if (m_argumentNecessity == acRequiredArgument && m_arguments.empty())
        throw CommandArgumentRequired(m_name);
    // Only the command's own options are checked for being mandatory, not the core's common ones.
    m_options.begin();
    while (const CNUVCommandOptionPtr option = m_options.next()) {
        if (option->mandatory() && !option->IsActive())
            throw ENUVError(NUV_FMT(_("Option '--%s' is required for command '%s'."),
                                    option->name().c_str(), m_name.c_str()),
                            "");
    }
    return true;
}

int CNUVCommand::Run()
{
    // The command line as the user would have typed it, for the log file.
    std::string line = m_name;
    for (const std::string& arg : m_arguments)
        line += " " + arg;
    m_options.begin();
    while (const CNUVCommandOptionPtr option = m_options.next()) {
        if (!option->IsActive())
            continue;
        // Each value repeats the flag. An option "host" given with "a" and "b" adds " --host=a
        // --host=b", and an option without values adds just " --host".
        const std::string flag = " --" + option->name();
        line += flag;
        std::string separator = "=";
        for (const std::string& arg : option->Arguments()) {
            line += separator + arg;
            separator = flag + "=";
        }
    }
    // The line is logged before the root and argument checks, so refused attempts are recorded
    // too.
    NUV_LOG_FLAGS(llNotice, lfPid | lfFileOnly, _("Running command '%s'."), line.c_str());

    // geteuid gives the effective user, so a set-user-ID program run by anyone counts as root
    // here.
    if (m_requiresRoot && geteuid() != 0)
        throw ENUVError(_("User must be root for this command."), "");
    // Execute runs only after all checks have passed, and its result becomes Run's.
    CheckArguments();
    return Execute();
}

void CNUVCommand::Clear()
{
    m_arguments.clear();
    m_options.ClearOptionsState();
}

// By default a command offers no candidates and no file completion; the typed text is ignored.
void CNUVCommand::FillRLArguments(const std::string&, std::list<std::string>& candidates,
                                  bool& fileCompletion)
{
    candidates.clear();
    fileCompletion = false;
}

void CNUVCommand::FillRLOptions(std::list<std::string>& candidates)
{
    candidates.clear();
    // The command's own options come first, then the core's common options. A name present in both
    // appears twice.
    for (CNUVCommandOptions* options : {&m_options, m_core.CommonCLOptions()}) {
        options->begin();
        while (const CNUVCommandOptionPtr option = options->next())
            candidates.push_back("--" + option->name());
    }
}

// ---------------------------------------------------------------------------
// CNUVCommands

CNUVCommands::CNUVCommands() = default;
CNUVCommands::~CNUVCommands() = default;

CNUVCommandPtr CNUVCommands::CommandByName(const std::string& name)
{
    return m_commands.Find(name);
}

void CNUVCommands::begin() { m_commands.Begin(); }
CNUVCommandPtr CNUVCommands::next() { return m_commands.Next(); }

void CNUVCommands::Add(CNUVCommandPtr command)
{
    // A duplicate name throws, and the command already registered under that name stays in place.
    if (command && !m_commands.Insert(command))
        throw ENUVError(NUV_FMT(_("Command '%s' already exists."), command->name().c_str()), "");
}

void CNUVCommands::Add(CNUVCommand* command)
{
    if (command != nullptr)
        Add(CNUVCommandPtr(command));
}

void CNUVCommands::Add(CNUVCommands& other)
{
    // A copy, so that adding a registry to itself stops at its first name.
    const auto commands = other.m_commands.Items();
    for (const auto& entry : commands)
        Add(entry.second);
}

void CNUVCommands::Remove(const std::string& name) { m_commands.Erase(name); }

void CNUVCommands::RemoveCommands(CNUVCommands& other)
{
    // Removing a registry from itself simply empties it, so entries are never erased from the map
    // being walked.
    if (&other == this) {
        Clear();
        return;
    }
    for (const auto& entry : other.m_commands.Items())
        m_commands.Erase(entry.first);
}

void CNUVCommands::Assign(const CNUVCommands& other)
{
    // Both registries then share the same command objects, including their arguments and option
    // state.
    m_commands.Replace(other.m_commands.Items());
}

void CNUVCommands::Clear() { m_commands.Replace({}); }
size_t CNUVCommands::Size() const { return m_commands.Items().size(); }

} // namespace NUV
