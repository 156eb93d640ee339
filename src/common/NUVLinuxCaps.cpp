#include "NUVLinuxCaps.h"

#include <algorithm>
#include <memory>
#include <type_traits>
#include <vector>

#include "NUVCheck.h"
#include "NUVException.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"

namespace NUV {

namespace {

// The highest capability a listing names.
constexpr int kLastListedCap = 28;
// A one-bit mask of 32 bits has room for capabilities 0 to 31.
constexpr int kMaskBits = 32;

// libcap hands out its texts in memory that cap_free releases.
std::string CapText(char* text, const char* absent)
{
    if (text == nullptr)
        return absent;
    std::string copy(text);
    cap_free(text);
    return copy;
}

std::string CapName(int cap) { return CapText(cap_to_name(static_cast<cap_value_t>(cap)), ""); }

// The thread's capability state as text, for the debug log.
void LogState(const char* format)
{
    if (!LogWanted(llDebug))
        return;
    cap_t caps = cap_get_proc();
    if (caps == nullptr)
        return;
    const std::string text = CapText(cap_to_text(caps, nullptr), "NULL");
    cap_free(caps);
    LogText(llDebug, lfPid, CNUVFormatCall(NUV_SITE)(1, format, text.c_str()));
}

// One set of the thread's capabilities and the texts of its changes.
struct CapSet {
    unsigned int bit;   // in the `sets` masks
    cap_flag_t flag;    // libcap's name of the set
    const char* failed; // message of a failed change
    const char* done;   // debug line of a change
};

// The frame of the capability changes: `change` alters one set of the state
// and applies the whole state at once, returning a failure's message or "".
// Every set of the mask is worked on; the last failure is thrown at the end.
// A state that cannot be had is reported at the caller's site (NUV_SITE).
template <typename Change>
void ChangeCapSets(const char* file, const char* function, unsigned long line,
                   const char* before, const char* after, const std::vector<const CapSet*>& order,
                   unsigned int sets, Change change)
{
    cap_t caps = cap_get_proc();
    if (caps == nullptr)
        throw ENUVOutOfMemory("", "", file, function, line);
    std::unique_ptr<std::remove_pointer_t<cap_t>, int (*)(void*)> owner(caps, cap_free);
    LogState(before);
    std::string failure;
    for (const CapSet* set : order) {
        if ((sets & set->bit) == 0)
            continue;
        std::string message = change(caps, *set);
        if (!message.empty())
            failure = std::move(message);
    }
    owner.reset();
    LogState(after);
    if (!failure.empty())
        throw ENUVError(failure, "");
}

} // namespace

void EnumerateLinuxCaps(std::list<std::string>& names)
{
    names.clear();
    for (int cap = 0; cap <= kLastListedCap; ++cap)
        names.push_back(CapName(cap));
}

unsigned int LinuxCapByName(const std::string& name)
{
    CheckNotEmpty(name, "LinuxCapByName");
    cap_value_t cap = 0;
    // A capability the mask cannot hold is as unknown as a misspelt one.
    if (cap_from_name(name.c_str(), &cap) != 0 || cap < 0 || cap >= kMaskBits)
        throw ENUVError(NUV_FMT(_("Unknown linux capability '%s'."), name.c_str()), "");
    return 1U << cap;
}

void LinuxCapMod(int cap, unsigned int sets, cap_flag_value_t value)
{
    static const CapSet permitted{lcPermitted, CAP_PERMITTED,
                                  N_("Failed to set/clear(%d) permitted linux capability %s: %m."),
                                  N_("%s permitted linux capability %s.")};
    static const CapSet effective{lcEffective, CAP_EFFECTIVE,
                                  N_("Failed to set/reset(%d) effective linux capability %s: %m."),
                                  N_("%s effective linux capability %s.")};
    static const CapSet inheritable{
        lcInheritable, CAP_INHERITABLE,
        N_("Failed to set/clear(%d) inheritable linux capability %s: %m."),
        N_("%s inheritable linux capability %s.")};
    const bool raise = value == CAP_SET;
    // Permitted is raised before effective and effective dropped before
    // permitted: the kernel refuses an effective bit without its permit.
    const std::vector<const CapSet*> order =
        raise ? std::vector<const CapSet*>{&permitted, &effective, &inheritable}
              : std::vector<const CapSet*>{&inheritable, &effective, &permitted};
    const std::string name = CapName(cap);
    const cap_value_t capValue = static_cast<cap_value_t>(cap);
    ChangeCapSets(NUV_SITE, _("LinuxCapMod previous caps '%s'"), _("LinuxCapMod result caps '%s'"),
                  order, sets, [&](cap_t caps, const CapSet& set) -> std::string {
                      if (cap_set_flag(caps, set.flag, 1, &capValue, value) != 0 ||
                          cap_set_proc(caps) != 0)
                          return CNUVFormatCall(NUV_SITE)(2, _(set.failed), static_cast<int>(value),
                                                          name.c_str());
                      // The verbs are not translated.
                      NUV_LOG_FLAGS(llDebug, lfPid, _(set.done), raise ? "Set" : "Reset",
                                    name.c_str());
                      return std::string();
                  });
}

void LinuxCapsClear(unsigned int sets)
{
    static const CapSet inheritable{lcInheritable, CAP_INHERITABLE,
                                    N_("Failed to clear inheritable linux capabilities: %m."),
                                    N_("Clear inheritable linux capabilities.")};
    static const CapSet effective{lcEffective, CAP_EFFECTIVE,
                                  N_("Failed to clear effective linux capabilities: %m."),
                                  N_("Clear effective linux capabilities.")};
    static const CapSet permitted{lcPermitted, CAP_PERMITTED,
                                  N_("Failed to clear permitted linux capabilities: %m."),
                                  N_("Clear permitted linux capabilities.")};
    ChangeCapSets(NUV_SITE, _("LinuxCapsClear previous caps '%s'"),
                  _("LinuxCapsClear result caps '%s'"),
                  {&inheritable, &effective, &permitted}, sets,
                  [](cap_t caps, const CapSet& set) -> std::string {
                      if (cap_clear_flag(caps, set.flag) != 0 || cap_set_proc(caps) != 0)
                          return CNUVFormatCall(NUV_SITE)(0, _(set.failed));
                      if (LogWanted(llDebug))
                          LogText(llDebug, lfPid, _(set.done));
                      return std::string();
                  });
}

void LinuxCapsKeepOnly(std::initializer_list<int> caps)
{
    cap_t state = cap_get_proc();
    if (state == nullptr)
        throw ENUVOutOfMemory("", "", NUV_SITE);
    std::unique_ptr<std::remove_pointer_t<cap_t>, int (*)(void*)> owner(state, cap_free);
    LogState(_("LinuxCapsKeepOnly previous caps '%s'"));
    const int last = static_cast<int>(cap_max_bits());
    bool changed = cap_clear_flag(state, CAP_INHERITABLE) == 0;
    for (int cap = 0; cap < last && changed; ++cap) {
        if (std::find(caps.begin(), caps.end(), cap) != caps.end())
            continue;
        const cap_value_t value = static_cast<cap_value_t>(cap);
        changed = cap_set_flag(state, CAP_EFFECTIVE, 1, &value, CAP_CLEAR) == 0 &&
                  cap_set_flag(state, CAP_PERMITTED, 1, &value, CAP_CLEAR) == 0;
    }
    if (!changed || cap_set_proc(state) != 0)
        throw ENUVError(NUV_FMT(_("Failed to limit linux capabilities: %m.")), "");
    LogState(_("LinuxCapsKeepOnly result caps '%s'"));
}

} // namespace NUV
