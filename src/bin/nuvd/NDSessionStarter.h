// The process that forks the RPC server's session processes. The server
// runs threads beside its loop (the local-call thread, the server switch's
// worker, whatever a library starts), and a fork copies only the forking
// thread: a lock that one of the others held at that moment (the C
// library's locale and translation locks, a library's own) would stay held
// for ever in the copy, and the session would hang at its first use. The
// starter is forked once, before any other thread of the server exists,
// and never runs a thread itself, so every session starts from a state no
// other thread holds. The server hands it each accepted connection over a
// unix socket and learns from it which session started and which ended.
// The starter keeps session processes forked ahead, waiting for their
// connections, so that a connection does not wait for a fork: two, so that
// connections that come one right after another find one ready while the
// one forked for the last connection still gets ready.
#pragma once

#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace NUV {

class INUVCore;

class CNDSessionStarter {
public:
    // The wait status of a session process that has ended.
    struct Ended {
        pid_t pid = -1;
        int status = 0;
    };

    CNDSessionStarter() = default;
    ~CNDSessionStarter();
    CNDSessionStarter(const CNDSessionStarter&) = delete;
    CNDSessionStarter& operator=(const CNDSessionStarter&) = delete;

    // Forks the starter; the calling process must have no other thread.
    // `leave` runs in the starter before it serves: it lets go of what the
    // server holds and no session uses. `ahead` runs in a session process
    // forked ahead, before it waits for its connection. Returns false in
    // the server (errno set when the starter could not be forked), and true
    // only in a session process, once it has a connection, with
    // `connection` its socket.
    bool Start(INUVCore& core, const std::function<void()>& leave,
               const std::function<void()>& ahead, int& connection);
    bool Running() const { return m_channel >= 0 && m_following; }

    // The session process for the connection `fd`, which stays the
    // caller's; -1 with errno set when none could be forked.
    pid_t StartSession(int fd);
    // Kills a session process that has not been reaped yet.
    void Kill(pid_t pid);
    // The starter reloads its settings, or takes `server` as "SERVER", as
    // the server did: called under the lock that orders those changes.
    void Reload();
    void SetServer(const std::string& server);

    // Readable when session processes have ended, or the starter has.
    int fd() const { return m_channel; }
    // Adds the ends reported so far to `ended`; with `wait`, waits for one
    // more. False once the starter has gone: it reports nothing any more.
    bool TakeEnded(std::vector<Ended>& ended, bool wait);
    // Lets the starter end and reaps it (in the server only). The channel
    // is shut down, not closed: the server switch's worker may be sending on
    // it at that moment, and must get an error, not a descriptor that has
    // taken its number meanwhile. Close lets go of it.
    void Stop();
    // Closes the channel, once no other thread of the server sends on it.
    void Close();
    // In a session process, once its SIGTERM handler is in place (and again
    // after each change of its user): the starter's end sends it SIGTERM,
    // and a starter already gone does so at once.
    void EndWithStarter() const;

private:
    // What one packet between the server and the starter carries before
    // its text.
    struct Message {
        char kind = 0;
        int value = 0;  // a pid, or errno
        int status = 0; // an ended session's wait status
    };

    // A session process forked ahead, with the starter's end of its
    // socket.
    struct Spare {
        pid_t pid = -1;
        int channel = -1;
        bool ready = false;
        // The state of krb5.conf when it was forked.
        std::string krb5Config;
    };

    // The starter's loop; returns only in a session process, its socket.
    int Serve(INUVCore& core);
    // Forks session processes ahead of their connections until as many as
    // the starter keeps wait; returns the socket in such a process once the
    // starter has handed it one, else -1.
    int ForkSpares(INUVCore& core);
    // Forks one; the same result.
    int ForkSpare(INUVCore& core);
    // A connection for a process forked ahead, the one forked first among
    // those ready: its pid, or -1 when there is none ready (one not ready
    // yet stays for a later connection; one that is gone is let go).
    pid_t HandToSpare(int fd);
    // Whether the one forked ahead `spare` has said that it waits for its
    // connection.
    bool Ready(Spare& spare);
    // Lets go of the ones forked ahead that `drop` names; `end` kills them
    // (not handed a connection).
    void DropSpares(const std::function<bool(const Spare&)>& drop, bool end);
    // In a process forked from the starter: lets go of the starter's ends.
    void LeaveStarter();
    bool Send(char kind, int value, int status = 0, const std::string& text = "", int fd = -1,
              int flags = 0);
    // One message from the other end, with the descriptor it passed (-1
    // when none); false once the other end has gone (or, without `wait`,
    // when none is there: errno EAGAIN).
    bool Receive(Message& message, std::string& text, int& fd, bool wait);
    // The same on any of the starter's sockets.
    static bool SendOn(int channel, const Message& header, const std::string& text, int fd,
                       int flags);
    static bool ReceiveOn(int channel, Message& header, std::string& text, int& fd, bool wait);

    // Its number stays the channel's, even once the starter has gone, until
    // Close: another thread may hold it for a send.
    int m_channel = -1;
    // Whether the channel still reaches the starter: false once it has gone
    // or been stopped.
    bool m_following = false;
    pid_t m_starter = -1;
    // In a session process: the starter that forked it.
    pid_t m_parent = -1;
    std::vector<Ended> m_ended;
    // In the starter: the session processes not reaped yet, and the ones
    // forked ahead, the first forked first.
    std::set<pid_t> m_living;
    std::vector<Spare> m_spares;
    int m_ends = -1;
    std::function<void()> m_ahead;
};

// The starter of this process's RPC server.
CNDSessionStarter& SessionStarter();

} // namespace NUV
