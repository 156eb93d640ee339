// Records the per-object triggers that directory objects fire (action,
// argument, flag and connection) and refuses or throws on a chosen one, so
// tests see the protocol of an operation from a handler's seat. One
// recorder at a time; it registers with the core for the five actions of
// an operation name and unregisters when it goes.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "INUVCore.h"

namespace nuvtest {

class TriggerRecorder {
public:
    struct Fired {
        std::string action;   // "<opname>:<suffix>"
        std::string argument; // the object's name
        bool flag;
        const NUV::CNUVConnection* connection; // not held: the test owns it
    };

    // Watches "<opname>:CHECK_REMOVAL", "DO_REMOVING", "ADDED", "MODIFIED"
    // and "REMOVED".
    TriggerRecorder(NUV::INUVCore& core, const std::string& opname);
    ~TriggerRecorder();
    TriggerRecorder(const TriggerRecorder&) = delete;
    TriggerRecorder& operator=(const TriggerRecorder&) = delete;

    // The handler of the action with this suffix answers false, or throws.
    void Refuse(const std::string& suffix) { m_verdicts[suffix] = Verdict::refuse; }
    void Throw(const std::string& suffix) { m_verdicts[suffix] = Verdict::raise; }
    // The handler of the action with this suffix also runs `step` with the
    // object's name, after recording it: a rival's move in the middle of an
    // operation.
    void Run(const std::string& suffix, std::function<void(const std::string&)> step)
    {
        m_steps[suffix] = std::move(step);
    }

    // The suffixes of the fired actions, in order; or of those fired for
    // the object of that name only.
    std::vector<std::string> Suffixes() const;
    std::vector<std::string> Suffixes(const std::string& name) const;

    std::vector<Fired> fired;

private:
    enum class Verdict { agree, refuse, raise };

    static bool Handle(NUV::INUVCore* core, const std::string& action, const std::string& argument,
                       NUV::CNUVCommand* command, void* data);

    NUV::INUVCore& m_core;
    std::vector<std::string> m_actions;
    std::map<std::string, Verdict> m_verdicts;
    std::map<std::string, std::function<void(const std::string&)>> m_steps;
};

} // namespace nuvtest
