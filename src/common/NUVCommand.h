// Named commands with their options and argument rules, the option sets and
// the command registry through which programs, plug-ins and the interactive
// prompt find and run them.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "NUVTypes.h"

namespace NUV {

// Whether an option (or a command) takes an argument. The values are those
// of getopt_long's has_arg, so the frame hands them over unchanged.
enum acArgumentNecessity : int {
    acNoArgument = 0,
    acRequiredArgument = 1,
    acOptionalArgument = 2,
};

// How an option's argument is checked.
enum acArgumentType : int {
    acString = 0,      // any text
    acDecimal = 1,     // a decimal number
    acHexadecimal = 2, // 0x followed by hexadecimal digits
    acOctal = 3,       // 0 followed by octal digits
    acTimePeriod = 4,  // a number followed by d, h, m or s
};

namespace detail {

// A map from names to shared objects with one cursor for begin()/next()
// walks in byte order of the names. The cursor survives insertions and the
// removal of the entry under it.
template <typename Ptr>
class CNUVNamedMap {
public:
    typedef std::map<std::string, Ptr> Map;

    CNUVNamedMap() : m_cursor(m_items.end()) {}
    CNUVNamedMap(const CNUVNamedMap&) = delete;
    CNUVNamedMap& operator=(const CNUVNamedMap&) = delete;

    Ptr Find(const std::string& name) const
    {
        const auto found = m_items.find(name);
        return found == m_items.end() ? Ptr() : found->second;
    }
    bool Insert(const Ptr& item) { return m_items.emplace(item->name(), item).second; }
    void Erase(const std::string& name)
    {
        const auto found = m_items.find(name);
        if (found == m_items.end())
            return;
        if (found == m_cursor)
            ++m_cursor;
        m_items.erase(found);
    }
    void Replace(Map items)
    {
        m_items.swap(items);
        m_cursor = m_items.end();
    }
    void Begin() { m_cursor = m_items.begin(); }
    Ptr Next() { return m_cursor == m_items.end() ? Ptr() : (m_cursor++)->second; }
    const Map& Items() const { return m_items; }

private:
    Map m_items;
    typename Map::iterator m_cursor;
};

} // namespace detail

class CNUVCommandOption {
public:
    CNUVCommandOption(const std::string& name, int ident, acArgumentNecessity necessity,
                      acArgumentType type, bool multiple, bool mandatory);
    CNUVCommandOption(const CNUVCommandOption&) = delete;
    CNUVCommandOption& operator=(const CNUVCommandOption&) = delete;

    const std::string& name() const { return m_name; }
    // The character of the one-letter form, 0 when there is none.
    int ident() const { return m_ident; }
    bool IsActive() const { return m_active; }
    acArgumentNecessity hasArgument() const { return m_necessity; }
    acArgumentType argumentType() const { return m_type; }
    bool multiple() const { return m_multiple; }
    bool mandatory() const { return m_mandatory; }
    std::list<std::string>& Arguments() { return m_arguments; }

    // The option was given without a value, or with one that is checked by
    // the argument type and kept unquoted. A refusal throws and changes
    // nothing.
    void SetActive();
    void SetActive(const std::string& value);

    // The one argument; throws when there is none or there are several.
    std::string argument() const;
    // The one argument as a number of the option's numeric type.
    unsigned int uargument() const;

    // Drops the arguments and makes the option inactive.
    virtual void Clear();
    virtual ~CNUVCommandOption();

protected:
    bool m_active = false;
    bool m_multiple;
    bool m_mandatory;
    std::string m_name;
    int m_ident;
    acArgumentNecessity m_necessity;
    acArgumentType m_type;
    std::list<std::string> m_arguments;
};

// Options by name; a set never holds a name twice nor an empty pointer.
class CNUVCommandOptions {
public:
    CNUVCommandOptions();
    CNUVCommandOptions(const CNUVCommandOptions&) = delete;
    CNUVCommandOptions& operator=(const CNUVCommandOptions&) = delete;
    virtual ~CNUVCommandOptions();

    CNUVCommandOptionPtr OptionByName(const std::string& name);
    bool IsActive(const std::string& name);

    void begin();
    CNUVCommandOptionPtr next();

    // A name already present is only warned about; the set keeps its option.
    void Add(CNUVCommandOptionPtr option);
    // Takes ownership; an option refused as a duplicate is destroyed.
    void Add(CNUVCommandOption* option);
    void Remove(const std::string& name);
    // Shares the option objects of `other`.
    void Assign(const CNUVCommandOptions& other);
    // New inactive, optional options with the definitions of `other`.
    void CopyFrom(CNUVCommandOptions& other);
    void Clear();
    void ClearOptionsState();
    size_t Size() const;

private:
    detail::CNUVNamedMap<CNUVCommandOptionPtr> m_options;
};

class CNUVCommand {
public:
    explicit CNUVCommand(INUVCore& core);
    CNUVCommand(const CNUVCommand&) = delete;
    CNUVCommand& operator=(const CNUVCommand&) = delete;

    // The command's work; its result is the exit code.
    virtual int Execute() = 0;
    virtual void ShowUsage() const = 0;
    // Logs the command line, checks root and the arguments, then executes.
    virtual int Run();
    // Drops the arguments and the states of the own options before a new run.
    virtual void Clear();
    // Completion candidates for an argument of the command, or of the option
    // named by `text`; `fileCompletion` lets the prompt complete file names.
    virtual void FillRLArguments(const std::string& text, std::list<std::string>& candidates,
                                 bool& fileCompletion);
    // "--" and the name of every own option, then of every common option.
    virtual void FillRLOptions(std::list<std::string>& candidates);
    virtual ~CNUVCommand();

    const std::string& name() const { return m_name; }
    const std::string& section() const { return m_section; }
    const std::string& desc() const { return m_description; }
    bool IsIndependent() const { return m_independent; }

    CNUVCommandOptions& Options() { return m_options; }
    CNUVCommandOptionPtr OptionByName(const std::string& name);
    // Only the command's own options are looked at.
    bool OptionIsActive(const std::string& name);

    // Appends the unquoted argument; an empty one is ignored.
    void AddArgument(const std::string& arg);
    // The single argument, or the empty text when it is optional and absent.
    std::string argument() const;
    // True, or throws when the arguments or a mandatory option are missing.
    bool CheckArguments();

protected:
    std::string m_section;
    std::string m_name;
    std::string m_description;
    CNUVCommandOptions m_options;
    std::list<std::string> m_arguments;
    acArgumentNecessity m_argumentNecessity = acNoArgument;
    INUVCore& m_core;
    bool m_requiresRoot = false;
    bool m_independent = false;
};

// Commands by name; a second command of a name is refused.
class CNUVCommands {
public:
    CNUVCommands();
    CNUVCommands(const CNUVCommands&) = delete;
    CNUVCommands& operator=(const CNUVCommands&) = delete;
    virtual ~CNUVCommands();

    CNUVCommandPtr CommandByName(const std::string& name);

    void begin();
    CNUVCommandPtr next();

    // Throws when the name is taken; the registry keeps its command.
    void Add(CNUVCommandPtr command);
    // Takes ownership; a command refused as a duplicate is destroyed.
    void Add(CNUVCommand* command);
    // Shares every command of `other` in name order; stops at the first
    // duplicate, keeping those added before it.
    void Add(CNUVCommands& other);
    void Remove(const std::string& name);
    void RemoveCommands(CNUVCommands& other);
    void Assign(const CNUVCommands& other);
    void Clear();
    size_t Size() const;

private:
    detail::CNUVNamedMap<CNUVCommandPtr> m_commands;
};

} // namespace NUV
