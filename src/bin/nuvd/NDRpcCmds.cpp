// The daemon's own RPC commands.
#include "NDRpcCmds.h"

#include <sys/times.h>
#include <unistd.h>

#include <map>

#include "INUVCore.h"
#include "NDRpcSrv.h"
#include "NUVException.h"
#include "NUVIntl.h"
#include "NUVStats.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

// "rpc-auth" and "rpc-creds" reach into the daemon's own session.
CNUVRpcSession& RpcSessionOf(INUVRpcSession* session)
{
    // Only the daemon's own session has the Kerberos server and authorization steps these commands
    // need, so any other session type is an internal error, not a refusal.
    CNUVRpcSession* own = dynamic_cast<CNUVRpcSession*>(session);
    if (own == nullptr)
        throw ENUVInternalError("", "", NUV_SITE);
    return *own;
}

} // namespace

CNDHandshakeRpcCmd::CNDHandshakeRpcCmd(INUVCore& core) : CNUVRpcCommand(core)
{
    m_name = "rpc-handshake";
    // Kind 0 passes CheckCommandAllowed for any session, so an unauthenticated peer may run this.
    m_kind = 0;
    m_desc = _("RPC handshake ()->()");
}

void CNDHandshakeRpcCmd::Run(nuv_rpc_request& req, INUVRpcSession*, void*)
{
    // A version mismatch goes back to the peer as an error reply and, before authentication,
    // counts toward the refused requests that close the connection.
    if (req.header.version != NUV_RPC_VERSION)
        throw ENUVError(_("Unsupported RPC version"), "");
    req.state = rsHandled;
}

CNDAuthRpcCmd::CNDAuthRpcCmd(INUVCore& core) : CNUVRpcCommand(core)
{
    m_name = "rpc-auth";
    m_kind = 0;
    m_desc = _("Authentication (AP-REQ)->()");
}

void CNDAuthRpcCmd::Run(nuv_rpc_request& req, INUVRpcSession* session, void*)
{
    // Authenticate reads "AP-REQ" from the session's own current request, so req is only marked
    // handled here.
    RpcSessionOf(session).Authenticate();
    req.state = rsHandled;
}

CNDCredsRpcCmd::CNDCredsRpcCmd(INUVCore& core) : CNUVRpcCommand(core)
{
    m_name = "rpc-creds";
    m_kind = 1;
    m_desc = _("Forward credentials (KRB-CRED)->()");
}

void CNDCredsRpcCmd::Run(nuv_rpc_request& req, INUVRpcSession* session, void*)
{
    CNUVRpcSession& own = RpcSessionOf(session);
    // The credentials are validated first because Authorize's connection logs in from the
    // credential cache only when they are valid.
    own.krb5Server().ValidateCreds(req.argByName("KRB-CRED"));
    own.Authorize();
    req.state = rsHandled;
}

CNDStatRpcCmd::CNDStatRpcCmd(INUVCore& core) : CNUVRpcCommand(core)
{
    m_name = "rpc-statistics";
    m_kind = 3;
    m_desc = _("RPC server statistics ()->(statistics)");
}

void CNDStatRpcCmd::Run(nuv_rpc_request& req, INUVRpcSession*, void*)
{
    req.addRes("host", m_core->hostName());
    req.addRes("role", m_core->isServerHost() ? _("PDC") : _("Host"));
    // times() counts the session process and its waited-for children, in clock ticks; dividing by
    // sysconf(_SC_CLK_TCK) gives whole seconds, the rest dropped, e.g. 250 ticks at 100 per second
    // gives 2.
    tms used{};
    times(&used);
    const long ticks = sysconf(_SC_CLK_TCK);
    req.addRes("user CPU time", CpuTimeText((used.tms_utime + used.tms_cutime) / ticks));
    req.addRes("system CPU time", CpuTimeText((used.tms_stime + used.tms_cstime) / ticks));
    std::map<std::string, std::string> statistics;
    if (INUVStatProvider* stats = INUVStatProvider::GetStatProvider())
        stats->GetCounters(statistics);
    std::map<std::string, std::string>* results = &statistics;
    // The handlers get a pointer to the pointer, so they can add to the same map the counters
    // filled.
    m_core->TriggerAction("Statistics", "STAT", nullptr, &results);
    // The std::map hands the entries back in key order, after host, role and CPU times.
    for (const auto& entry : statistics)
        req.addRes(entry.first, entry.second);
    req.state = rsHandled;
}

void AddDaemonRpcCommands(INUVCore& core, NUVRpcCommandMap& map)
{
    for (const std::shared_ptr<CNUVRpcCommand>& command :
         {std::shared_ptr<CNUVRpcCommand>(std::make_shared<CNDHandshakeRpcCmd>(core)),
          std::shared_ptr<CNUVRpcCommand>(std::make_shared<CNDAuthRpcCmd>(core)),
          std::shared_ptr<CNUVRpcCommand>(std::make_shared<CNDCredsRpcCmd>(core)),
          std::shared_ptr<CNUVRpcCommand>(std::make_shared<CNDStatRpcCmd>(core))})
        map[command->name()] = command;
}

std::string CpuTimeText(long seconds)
{
    // 3725 seconds gives "1:02:05".
    return NUV_FMT("%d:%.2d:%.2d", static_cast<int>(seconds / 3600),
                   static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
}

} // namespace NUV
