// The plug-in's RPC and local commands and the named counters.
#include "NCServerCmds.h"

#include <climits>
#include <cstdio>
#include <list>
#include <memory>

#include "INUVCore.h"
#include "NUVConvert.h"
#include "NUVCoreUtils.h"
#include "NUVException.h"
#include "NUVHost.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVObjects.h"
#include "NUVProcess.h"
#include "NUVUser.h"

namespace NUV {

std::map<std::string, int> _mapCounters;
std::mutex _mapMutex;

namespace {

// The commands that work with their session and its connection.
std::shared_ptr<CNUVConnection>& SessionConnection(INUVRpcSession* session, void* data)
{
    if (session == nullptr || data == nullptr)
        throw ENUVCheckError(NUV_FMT(NUV_CORE_TEXT("Argument is empty for '%s'."), "Run"), "");
    return *static_cast<std::shared_ptr<CNUVConnection>*>(data);
}

// A counter's argument: the name before the first colon and the number
// text after it; without a colon the whole text is both.
void SplitCounterArgument(const std::string& argument, std::string& name, std::string& number)
{
    const size_t colon = argument.find(':');
    name = argument.substr(0, colon);
    number = colon == std::string::npos ? argument : argument.substr(colon + 1);
}

// A decimal number at the start of the text (blanks before it skipped, at
// most 10 characters read, anything after it ignored), wide enough that a
// value beyond 32 bits is seen as such rather than wrapped.
bool CounterNumber(const std::string& text, long long& out)
{
    return std::sscanf(text.c_str(), "%10lld", &out) == 1;
}

bool FitsCounter(long long value) { return value >= INT_MIN && value <= INT_MAX; }

} // namespace

// ---------------------------------------------------------------------------
// RPC commands

CNDRpcStatusRpcCmd::CNDRpcStatusRpcCmd(INUVCore& core) : CNUVRpcCommand(core)
{
    m_name = "rpc-status";
    m_desc = _("RPC status ()->(host,role)");
    m_kind = 2;
}

void CNDRpcStatusRpcCmd::Run(nuv_rpc_request& request, INUVRpcSession* session, void* data)
{
    SessionConnection(session, data);
    // The host's record is public: the caller's own connection is not needed.
    const auto conn = std::make_shared<CNUVConnection>(*m_core, NUVAuthNone,
                                                       ncLdap | ncKadmin | ncRpc | ncAuthenticated | ncLazy);
    const std::shared_ptr<CNUVHost> host = GetHost(conn);
    request.addRes("host", host->name());
    request.addRes("role", host->IsPDC() ? _("PDC") : host->IsBDC() ? _("BDC") : _("Host"));
    request.state = rsHandled;
}

CNDRpcListRpcCmd::CNDRpcListRpcCmd(INUVCore& core) : CNUVRpcCommand(core)
{
    m_name = "rpc-list";
    m_desc = _("RPC command list ()->(cmd...)");
    m_kind = 4;
}

void CNDRpcListRpcCmd::Run(nuv_rpc_request& request, INUVRpcSession* session, void* data)
{
    SessionConnection(session, data);
    for (const char* kind : {"RPC", "LPC"}) {
        const NUVRpcCommandMap commands = session->commands(kind);
        for (const auto& entry : commands)
            request.addRes("cmd", entry.first + "=" + entry.second->desc());
    }
    request.state = rsHandled;
}

CNDRpcExecRpcCmd::CNDRpcExecRpcCmd(INUVCore& core) : CNUVRpcCommand(core)
{
    m_name = "rpc-execute";
    m_desc = _("Execute remote command (cmd[,params])->(results)");
    m_kind = 4;
}

void CNDRpcExecRpcCmd::Run(nuv_rpc_request& request, INUVRpcSession* session, void* data)
{
    SessionConnection(session, data);
    const std::string program = request.argByName("cmd");
    const std::string params = request.argByName("params");
    const std::string cmdline = params.empty() ? program : program + " " + params;
    std::list<std::string> lines;
    // The parameters may carry a password: log lines and errors name the
    // program only.
    const int status = ExecProgram(CommandWords(cmdline), CurrentEnvironment(), lines, {}, false,
                                   program);
    if (status != 0)
        NUV_LOG(llError, _("Failed to execute command '%s': %d."), LoggedText(program).c_str(),
                status);
    for (const std::string& line : lines)
        request.addRes("", line);
    request.state = rsHandled;
}

// ---------------------------------------------------------------------------
// Local commands

CNCSpwdLpcCmd::CNCSpwdLpcCmd(INUVCore& core) : CNUVRpcCommand(core)
{
    m_name = "lpc-user-spwd";
    m_desc = _("Get password expiration (user)->(user:last_pwd_change:pw_expiration)");
    m_kind = 1;
}

void CNCSpwdLpcCmd::Run(nuv_rpc_request& request, INUVRpcSession* session, void* data)
{
    std::shared_ptr<CNUVConnection>& conn = SessionConnection(session, data);
    const std::string user = request.argByName(m_name);
    if (CNUVLogProvider::GetLogProvider()->level > llInfo)
        NUV_LOG(llDebug, "%s", LoggedText(user).c_str());
    CNUVUser account(conn);
    // A quiet read counts a user whose principal the daemon may not read as
    // absent: the entry alone tells the two apart.
    const bool found = account.Get(user, 1, true);
    if (!found) {
        CNUVUser entry(conn);
        const bool entryFound = !account.Ambiguous() && entry.Get(user, 0, true);
        // A name or uid that two entries hold names no account: neither is
        // the one asked for.
        if (account.Ambiguous() || entry.Ambiguous()) {
            request.setError(NUV_FMT(NUV_CORE_TEXT("Multiple users with the same name or uid '%s'."),
                                     user.c_str()));
            return;
        }
        if (!entryFound) {
            request.setError(NUV_FMT(NUV_CORE_TEXT("Object %s %s not found."),
                                     NUV_CORE_TEXT("user"), ObjectReference(user).c_str()));
            return;
        }
    }
    const CNUVKrbPrincipalPtr principal = found ? account.princ() : nullptr;
    if (!principal) {
        request.setError(_("Failed to get Kerberos principal info. Insufficient access for nuvd."));
        return;
    }
    request.addRes(m_name, NUV_FMT("%s:%ld:%ld", user.c_str(),
                                   static_cast<long>(principal->last_pwd_change),
                                   static_cast<long>(principal->pw_expiration)));
    request.state = rsHandled;
}

CNCGetCounterLpcCmd::CNCGetCounterLpcCmd(INUVCore& core) : CNUVRpcCommand(core)
{
    m_name = "lpc-get-counter";
    m_desc = _("Get counter value (counter-name)->(value)");
    m_kind = 4;
}

void CNCGetCounterLpcCmd::Run(nuv_rpc_request& request, INUVRpcSession*, void*)
{
    int value = 0;
    {
        std::lock_guard<std::mutex> guard(_mapMutex);
        value = _mapCounters[request.argByName(m_name)];
    }
    request.addRes(m_name, i2str(value));
    request.state = rsHandled;
}

CNCSetCounterLpcCmd::CNCSetCounterLpcCmd(INUVCore& core) : CNUVRpcCommand(core)
{
    m_name = "lpc-set-counter";
    m_desc = _("Set counter value (counter-name:increment)->(value)");
    m_kind = 4;
}

void CNCSetCounterLpcCmd::Run(nuv_rpc_request& request, INUVRpcSession*, void*)
{
    std::string name;
    std::string text;
    SplitCounterArgument(request.argByName(m_name), name, text);
    long long value = 0;
    if (!CounterNumber(text, value) || !FitsCounter(value)) {
        request.setError("Attempt to set invalid counter value");
        return;
    }
    {
        std::lock_guard<std::mutex> guard(_mapMutex);
        _mapCounters[name] = static_cast<int>(value);
    }
    request.addRes(m_name, i2str(static_cast<int>(value)));
    request.state = rsHandled;
}

CNCIncrementCounterLpcCmd::CNCIncrementCounterLpcCmd(INUVCore& core) : CNUVRpcCommand(core)
{
    m_name = "lpc-inc-counter";
    m_desc = _("Increment counter value (counter-name:increment)->(value)");
    m_kind = 4;
}

void CNCIncrementCounterLpcCmd::Run(nuv_rpc_request& request, INUVRpcSession*, void*)
{
    const char* const refusal = "Invalid increment value for counter";
    std::string name;
    std::string text;
    SplitCounterArgument(request.argByName(m_name), name, text);
    long long increment = 0;
    if (!CounterNumber(text, increment) || !FitsCounter(increment)) {
        request.setError(refusal);
        return;
    }
    long long sum = 0;
    {
        std::lock_guard<std::mutex> guard(_mapMutex);
        const auto found = _mapCounters.find(name);
        sum = (found != _mapCounters.end() ? found->second : 0) + increment;
        // A count beyond 32 bits would wrap: the counter stays as it was.
        if (FitsCounter(sum))
            _mapCounters[name] = static_cast<int>(sum);
    }
    if (!FitsCounter(sum)) {
        request.setError(refusal);
        return;
    }
    request.addRes(m_name, i2str(static_cast<int>(sum)));
    request.state = rsHandled;
}

} // namespace NUV
