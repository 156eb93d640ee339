// The actions of the task thread by task and event type, and the host's
// reconfiguration. A type without an action of its own is offered to the
// handlers of "TaskPending" or "EventPending" by the passes.
#include "NDTaskThread.h"

namespace NUV {

// Each built-in task type runs here and reports through the outcome
// members; `reloads` asks the pass to read the record again afterwards (an
// action that logs in anew leaves the old object's connection behind).
bool CNDTaskThread::RunTaskAction(std::shared_ptr<CNUVConnection> conn, const std::string& type,
                                  const std::string& data, bool& reloads)
{
    (void)conn;
    (void)type;
    (void)data;
    reloads = false;
    return false;
}

bool CNDTaskThread::RunEventAction(std::shared_ptr<CNUVConnection> conn, const std::string& type,
                                   const std::string& data)
{
    (void)conn;
    (void)type;
    (void)data;
    return false;
}

void CNDTaskThread::Reconfigure(std::shared_ptr<CNUVConnection> conn) { (void)conn; }

} // namespace NUV
