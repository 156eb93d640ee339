// The recorder of per-object triggers.
#include "TriggerRecorder.h"

#include <stdexcept>

#include "NUVObjects.h"

namespace nuvtest {

namespace {

const char* const kHandlerName = "trigger-recorder";
// The one live recorder, reached by the static Handle, which gets no pointer to its recorder; set
// last in the constructor and cleared by the destructor.
TriggerRecorder* current = nullptr;

} // namespace

TriggerRecorder::TriggerRecorder(NUV::INUVCore& core, const std::string& opname) : m_core(core)
{
    // A second recorder would take over current, so the first would record nothing more.
    if (current != nullptr)
        throw std::logic_error("one trigger recorder at a time");
    // Registers one action per suffix, "opname:suffix", under a single handler name, keeping each
    // so the destructor can unregister the same set.
    for (const char* suffix :
         {NUV::kTriggerCheckRemoval, NUV::kTriggerDoRemoving, NUV::kTriggerAdded,
          NUV::kTriggerModified, NUV::kTriggerRemoved}) {
        m_actions.push_back(opname + ":" + suffix);
        m_core.RegisterTrigger(m_actions.back(), kHandlerName, Handle);
    }
    current = this;
}

TriggerRecorder::~TriggerRecorder()
{
    for (const std::string& action : m_actions)
        m_core.UnregisterTrigger(action, kHandlerName, Handle);
    current = nullptr;
}

std::vector<std::string> TriggerRecorder::Suffixes() const
{
    std::vector<std::string> suffixes;
    for (const Fired& entry : fired)
        suffixes.push_back(entry.action.substr(entry.action.find(':') + 1));
    return suffixes;
}

// Keeps, in firing order, the suffixes of the entries whose argument is `name`, compacting in
// place: suffixes[i] belongs to fired[i].
std::vector<std::string> TriggerRecorder::Suffixes(const std::string& name) const
{
    std::vector<std::string> suffixes = Suffixes();
    size_t kept = 0;
    for (size_t i = 0; i < fired.size(); ++i)
        if (fired[i].argument == name)
            suffixes[kept++] = suffixes[i];
    suffixes.resize(kept);
    return suffixes;
}

// Records the call, then runs any step set for the suffix (the text after the first colon). With
// no verdict set it answers true; raise throws and refuse answers false.
bool TriggerRecorder::Handle(NUV::INUVCore*, const std::string& action,
                             const std::string& argument, NUV::CNUVCommand*, void* data)
{
    const auto* record = static_cast<const NUV::nuv_object_action_extra*>(data);
    current->fired.push_back({action, argument, record->flag, record->connection.get()});
    const std::string suffix = action.substr(action.find(':') + 1);
    const auto step = current->m_steps.find(suffix);
    if (step != current->m_steps.end())
        step->second(argument);
    const auto verdict = current->m_verdicts.find(suffix);
    if (verdict == current->m_verdicts.end())
        return true;
    if (verdict->second == Verdict::raise)
        throw std::runtime_error("handler of " + action + " failed");
    return verdict->second != Verdict::refuse;
}

} // namespace nuvtest
