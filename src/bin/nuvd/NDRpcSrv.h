// The daemon's one command, "daemon": the RPC server of the RPC server
// process (or of the foreground process) with its TCP, UDP and unix-socket
// listeners, the session processes it forks, the broadcast messages it
// answers, and the tables that the daemon's sessions share with it.
#pragma once

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

#include <socket++/sockinet.h>
#include <socket++/sockunix.h>

#include "NDKrb5Server.h"
#include "NDWaitingCalls.h"
#include "NUVCommand.h"
#include "NUVFd.h"
#include "NUVLogProvider.h"
#include "NUVRpcUtils.h"
#include "NUVStringList.h"
#include "NUVThread.h"

namespace NUV {

// Filled by the RPC server before it serves and inherited by every session
// process: the RPC and the local commands by name, and the names of the
// RPC commands that sessions refuse (setting "RPC_RESTRICTED").
extern NUVRpcCommandMap _mapRpcCmds;
extern NUVRpcCommandMap _mapLocalCmds;
extern nuv_string_list _lstRestricted;
// The living session processes, touched only by the loop's thread.
extern std::list<int> _lstRpcSess;
extern std::mutex _mtxRpcSess;
// Written by a session process when it ends; the loop then reaps it.
extern int _evSessions;

// Indexes of the statistics counters, in the order they are registered.
extern unsigned long idx_RpcCommands;
extern unsigned long idx_RpcActive;
extern unsigned long idx_RpcSessions;
extern unsigned long idx_RpcProcessed;
extern unsigned long idx_RpcEncrypted;
extern unsigned long idx_RpcErrors;
extern unsigned long idx_RpcRequests;
extern unsigned long idx_LocalCommands;
extern unsigned long idx_LocalProcessed;
extern unsigned long idx_LocalQueued;
extern unsigned long idx_LocalRequests;
extern unsigned long idx_LocalErrors;
extern unsigned long idx_BroadcastProcessed;
extern unsigned long idx_BroadcastRequests;
extern unsigned long idx_BroadcastErrors;

// Gives the peer of the connection `fd` its time to authenticate, counted
// from this call (the session process's start) on; the connection is shut
// down when it has not authenticated by then. SIGTERM and SIGQUIT end the
// session after the request it serves. A session that does not end a few
// seconds after either ends its process wherever it is. Once per process.
void StartAuthenticationDeadline(int fd);

// Tells the RPC server, from a session process, that its peer has
// authenticated: such a session is never closed to make room for others.
void NoteSessionAuthenticated();

// Logs the exception being handled (call it in a catch block) by its kind:
// a socket error as "Socket error(%d): %s", a standard exception with its
// text, a thrown number with the system's text of errno, anything else as
// `other`.
void LogCaughtByKind(NUVLogLevel level, const std::string& other);
// The text LogCaughtByKind logs.
std::string CaughtByKind(const std::string& other);

class CNDLogLimit;
// Logs `text` when a line for `source` is due by `limit`, with the number
// of lines left out since its last one.
void LogLimited(CNDLogLimit& limit, const std::string& source, NUVLogLevel level,
                const std::string& text);
// The kind of a line `line` about a request named `name`, for a log
// limiter: a name that no command of `commands` has makes no kind of its
// own, so that names made up one after another are one kind.
std::string LineKind(const std::string& line, const std::string& name,
                     const NUVRpcCommandMap& commands);

// The peer of the connection `fd` as the RPC server counts peers: its
// address, every address of this host as "127.0.0.1".
std::string PeerGroupOf(int fd);

// The daemon's command map of `kind`: "RPC" or "LPC"; any other throws
// ENUVError "Unknown command map '%s'.".
NUVRpcCommandMap& DaemonCommandMap(const std::string& kind);

// Refuses a command that the session may not run: one named in
// _lstRestricted, one of a kind the session does not hold and one of a kind
// no session holds (outside 0 to 4), each with ENUVPermError.
void CheckCommandAllowed(INUVRpcSession& session, const std::string& name,
                         const CNUVRpcCommand& command);

// The settings the server reads once when it starts: fills _lstRestricted
// and returns the RPC port. A value it cannot use throws ENUVError
// "Configuration parameter '%s' has invalid value '%s'.".
int ReadServerSettings(INUVCore& core);

class CNUVConnection;
class CNUVUser;
class CNUVService;

// What one RPC session holds once it has started: the peer's directory
// connection and the connection's addresses.
class CNUVRpcSessionHandle {
public:
    CNUVRpcSessionHandle() = default;
    virtual ~CNUVRpcSessionHandle();
    CNUVRpcSessionHandle(const CNUVRpcSessionHandle&) = delete;
    CNUVRpcSessionHandle& operator=(const CNUVRpcSessionHandle&) = delete;

    std::shared_ptr<CNUVConnection> conn;
    std::string localhost;
    int localport = -1;
    std::string peerhost;
    int peerport = -1;
};

// The daemon's side of one RPC connection, in a session process of its own:
// the peer authenticates with Kerberos, the process takes the peer's local
// account, and each request is decrypted, checked and run by name.
class CNUVRpcSession : public INUVRpcSession {
public:
    // Takes the stream.
    CNUVRpcSession(INUVCore& core, iosockinet* stream);
    ~CNUVRpcSession() override;
    CNUVRpcSession(const CNUVRpcSession&) = delete;
    CNUVRpcSession& operator=(const CNUVRpcSession&) = delete;

    // Serves the connection until the peer has gone, then Fini.
    void Execute();
    bool Init();
    // Frees the handle, the Kerberos side and the connection and tells the
    // RPC server that the session has ended; may run more than once.
    void Fini();

    // The steps of one request.
    bool WaitRequest();
    void GetRequest();
    void ProcessRFlags();
    void ClearRFlags();
    void ExecuteRequest();
    void SendResponse();
    // The peer reads `text`; the log gets `logged` when it is not empty.
    void SendError(const std::string& text, const std::string& logged = "");

    // "rpc-auth": the AP-REQ of the request; kind 1 and, unless the peer is
    // a service, the check that it has a local account. A user's session
    // serves nothing of kind 1 and above but "rpc-creds" until Authorize
    // has switched it to the account.
    void Authenticate();
    // "rpc-creds", once the forwarded ticket is stored: the peer's kind
    // from the directory and, for a user, the process under the ids of the
    // directory's account (SwitchToUser).
    void Authorize();
    // The process under the uid and gid of the directory's account read by
    // Authorize, with the local account's groups; refused, and the session
    // ended after the answer, when the local account of the name has other
    // ids. A system account keeps the daemon's.
    void SwitchToUser();
    void EnsureConnection();
    std::shared_ptr<CNUVConnection> conn();
    CNDKrb5Server& krb5Server() { return m_krb5; }
    unsigned privKind() const { return m_privKind; }

    nuv_rpc_request& request() override;
    bool IsAuthenticated() override;
    bool IsAuthorized() override;
    bool IsAdmin() override;
    bool IsSuperuser() override;
    bool IsService() override;
    std::string userId() override;
    std::string localhost() override;
    int localport() override;
    std::string peerhost() override;
    int peerport() override;
    NUVRpcCommandMap& commands(const std::string& kind) override;

private:
    CNUVRpcSessionHandle& handle();
    int fd() const;
    // The local account of `name`; null, with a Warning, for a system
    // account, which the session never takes. Throws "User '%s' not
    // found." when there is none.
    const passwd* LocalAccountOf(const std::string& name);
    // A line of the session's, of the kind `kind` while the peer has not
    // authenticated (SessionLog()).
    void Log(const std::string& kind, NUVLogLevel level, const std::string& text);
    // The request's body as it arrives, into the first `length` bytes of
    // m_body; false when the peer went first.
    bool ReadBody(uint64_t length);
    void Write(const nuv_rpc_header& header, const char* body, size_t size);

    INUVCore& m_core;
    std::unique_ptr<iosockinet> m_stream;
    std::unique_ptr<CNUVRpcSessionHandle> m_handle;
    CNDKrb5Server m_krb5;
    nuv_rpc_request m_request;
    // Kept from request to request: its pages are not taken anew (nor
    // filled with zeros) for every body.
    std::string m_body;
    // Bytes read with a header and not yet taken: a short request comes in
    // the header's read.
    std::string m_ahead;
    bool m_service = false;
    std::shared_ptr<CNUVUser> m_user;
    std::shared_ptr<CNUVService> m_svc;
    unsigned m_privKind = 0;
    std::string m_rflags;
    // The peer is a user whose account the process has yet to take.
    bool m_accountPending = false;
    // The process could not become the peer's account in full, or the peer
    // has been refused too often before it authenticated: the error goes
    // out and the session ends.
    bool m_endAfterReply = false;
    unsigned m_refused = 0;
    bool m_ended = false;
};

// One accepted connection of the local socket, owned once queued: the
// connection closes when the call has been served.
struct nuv_local_call {
    // The connection as a stream, as QueueCall(iosockunix*) takes it, or as
    // the descriptor alone, as the server's loop hands it over: a stream
    // object costs more to make and to free than the rest of a call.
    std::unique_ptr<iosockunix> stream;
    CFd socket;
    int fd() const { return stream ? (*stream)->sd() : socket.get(); }
    void Close()
    {
        stream.reset();
        socket.Reset();
    }
    // The caller as the kernel names it when the call is queued (its
    // credentials are those of its connect and do not change): its uid is
    // counted against its bound, and the whole serves the call.
    uid_t uid = static_cast<uid_t>(-1);
    ucred peer{};
    bool identified = false;
    // Its place among the waiting calls (CNDWaitingCalls); 0 while it holds
    // none.
    uint64_t serial = 0;
    // The caller sends its request and takes its answer before this.
    std::chrono::steady_clock::time_point deadline{};
    // The bytes of the request received so far.
    std::string received;
};

// The local-call thread of the RPC server process: the loop queues every
// connection of the unix socket, and the thread serves them one at a time,
// in arrival order: one request and one answer each. The caller is the
// process the kernel names for the socket; the commands of the local map
// see this object as their session and work through the session's own
// directory connection, logged in with the daemon's key.
class CNUVLocalSession : public INUVRpcSession, public CNUVAbstractThread {
public:
    explicit CNUVLocalSession(INUVCore& core);
    ~CNUVLocalSession() override;
    CNUVLocalSession(const CNUVLocalSession&) = delete;
    CNUVLocalSession& operator=(const CNUVLocalSession&) = delete;

    // Takes the stream: it is queued for the thread, perhaps in place of
    // another caller's (CNDWaitingCalls), or closed at once when its caller
    // may have no more calls waiting or the thread has been told to stop.
    void QueueCall(iosockunix* stream);
    // The same for a connection's descriptor alone, which it takes.
    void QueueCall(int fd);
    // Stops the thread and waits for it; calls still queued are closed
    // unanswered. In a session process, whose copy of the object has no
    // thread, it only lets go of its copies of the descriptors and calls.
    void Release();

    // Logs the directory connection in with the daemon's key when it is
    // not connected.
    void EnsureConnection();
    const ucred& caller() const { return m_peer; }
    // Serves one call: the request, its command and the answer, within
    // the call's deadline. The stream is gone afterwards.
    void ProcessLocalCall(nuv_local_call& call);
    // Runs the command that the current call names, once it passed the
    // checks.
    void ExecuteRequest();
    // Takes the caller's credentials from the socket; false when the
    // kernel gave none (the call goes on unauthenticated).
    bool Authorize(nuv_local_call& call);

    nuv_rpc_request& request() override { return m_request; }
    bool IsAuthenticated() override { return m_authenticated; }
    bool IsAuthorized() override { return !userId().empty(); }
    bool IsAdmin() override { return false; }
    bool IsSuperuser() override { return m_authenticated && m_peer.uid == 0; }
    bool IsService() override { return false; }
    // The passwd name of the caller's uid; "" without credentials or entry.
    std::string userId() override;
    std::string localhost() override;
    int localport() override { return 0; }
    std::string peerhost() override;
    int peerport() override { return 0; }
    NUVRpcCommandMap& commands(const std::string& kind) override;

protected:
    void Execute() override;
    void DoTerminate() override;

private:
    // Queues the call, or closes it as QueueCall says.
    void Queue(nuv_local_call call);
    // Checks the directory connection under the core's lock; `bad` tells
    // whether it failed.
    void CheckConnection(bool& bad);
    // Closes every queued and pending call; the caller holds the queue
    // lock or is the process's only thread.
    void DropQueued();
    // Takes what the caller has sent so far without waiting; true once the
    // call is to be served: its request is whole, its caller went or its
    // deadline passed.
    static bool ReadyToServe(nuv_local_call& call, std::chrono::steady_clock::time_point now);
    // Closes the calls that were given up to make room for others.
    void CloseDropped();
    // Gives the call's place in its caller's bound back (once).
    void Uncount(nuv_local_call& call);
    // Lets go of the call's stream and of its place in its caller's bound.
    void Finish(nuv_local_call& call);

    INUVCore& m_core;
    std::shared_ptr<CNUVConnection> m_conn;
    std::mutex m_queueLock;
    int m_queueEvent = -1;
    int m_terminateEvent = -1;
    std::queue<nuv_local_call> m_calls;
    // Taken from the queue by the thread, their requests still arriving.
    std::vector<nuv_local_call> m_pending;
    std::vector<pollfd> m_pollFds;
    // Calls taken in and not yet finished, by caller uid, under their
    // bounds.
    CNDWaitingCalls m_waiting;
    uint64_t m_lastSerial = 0;
    ucred m_peer{};
    // The caller's uid as the kernel named it when the call came.
    uid_t m_callerUid = static_cast<uid_t>(-1);
    bool m_authenticated = false;
    std::string m_userName;
    bool m_userLooked = false; // the caller's name was looked up in this call
    nuv_rpc_request m_request;
};

class CNUVDRpcSrv : public CNUVCommand {
public:
    explicit CNUVDRpcSrv(INUVCore& core);
    ~CNUVDRpcSrv() override;

    // Serves until the process is told to end (SIGTERM, SIGQUIT), then
    // Fini. In a session process it returns once that session has ended.
    // 0 after a stop asked for; 101 when the server ended otherwise (its
    // listeners could not be opened or failed, its session starter is
    // gone, an error reached the loop).
    int Execute() override;
    void ShowUsage() const override;

    // Forks a session process for an accepted connection, taking the
    // stream: true in the session process once its session has ended,
    // false in the RPC server process.
    bool ProcessRPCSession(iosockinet* socket);
    // Reads one datagram from the UDP socket and answers it when the
    // handlers leave a reply.
    void ProcessBroadcastMessage();
    // Reaps ended session processes, with `wait` all of them; true when at
    // least one was reaped.
    static bool CheckSessions(bool wait);
    // The shutdown sequence.
    void Fini();
    // Registers the statistics counters of the RPC server and its sessions.
    static void RegisterCounters();

private:
    // False, the failure logged, when a listener cannot be opened.
    bool OpenListeners(int port);
    // CheckSessions with the number of processes reaped.
    static size_t ReapSessions(bool wait);
    // Blocks the signals the loop waits for, before any thread of the
    // server starts; the loop lets them in while it waits.
    void TakeLoopSignals();
    // The poll loop; returns when the process is to end or is a session
    // process whose session has ended.
    void Serve();
    void AcceptLocalCall();
    bool AcceptRpcConnection();
    // In the session starter: lets go of what the server holds and no
    // session uses (the listeners, the start lock, the local calls).
    void LeaveServer();
    // The session process's side of ProcessRPCSession.
    void ServeSession(int connection);
    void RunSession(std::unique_ptr<iosockinet> socket);

    std::unique_ptr<sockinetbuf> m_tcp;
    std::unique_ptr<sockinetbuf> m_udp;
    std::unique_ptr<sockunixbuf> m_unix;
    std::string m_socketPath;
    CNUVLocalSession m_localSession;
    // Only in a session process; it lives until the process ends.
    std::unique_ptr<CNUVRpcSession> m_session;
    bool m_running = false;
    // What Execute returns.
    int m_result = 0;
    // The signal mask of the thread before the loop took over the signals
    // it waits for.
    sigset_t m_signalsBefore;
};

// The handler of the trigger "BroadcastMessage" ("NUVD:BroadcastMessage"):
// `argument` is the message name, `data` the nuv_rpc_request of the
// datagram, which gets the reply as the result named after the message.
bool BroadcastMessage(INUVCore* core, const std::string& action, const std::string& argument,
                      CNUVCommand* command, void* data);

} // namespace NUV
