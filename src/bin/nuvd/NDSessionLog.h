// The log of an RPC session process. Its file, named after the peer, is
// opened only once the session has a line to write there: a peer that
// connects and goes, or is refused, costs the disk nothing, not even the
// file's banners. Until the peer has authenticated, the lines it causes
// pass a log limiter that every session process shares, by peer and kind
// of line: the first of a minute is written, the others are counted into
// the next. Those left out are kept (a few kB of them) for the peer's
// authentication, which writes them: an authenticated session's log is
// whole.
#pragma once

#include <string>
#include <vector>

#include "NUVLogProvider.h"

namespace NUV {

class CNDLogLimit;

class CNDSessionLog {
public:
    // From now on the process logs to the file at `path`: opened at once
    // when the log has no file or its level is Debug or beyond (everything
    // is wanted), else once a line is to be written there. Until then the
    // file gets nothing, not even what other code logs, which does not pass
    // here (the daemon's session code logs everything it writes at Notice
    // and above through here).
    void Begin(const std::string& path);
    // The peer whose lines these are: its address, those of this host as
    // one.
    void SetPeer(const std::string& peer) { m_peer = peer; }
    bool HasPeer() const { return !m_peer.empty(); }
    // A line of the daemon's own, or of an authenticated peer: written.
    void Put(NUVLogLevel level, const std::string& text);
    // A line that the peer caused before it authenticated, of the kind
    // `kind`: written when it is due, with the number of such lines left out
    // since the last one; else written at Debug, and kept for the peer's
    // authentication while there is room.
    void Unauthenticated(const std::string& kind, NUVLogLevel level, const std::string& text);
    // The peer has authenticated: the file is opened and the lines kept for
    // it are written.
    void Authenticated();

private:
    void Open();

    struct Kept {
        NUVLogLevel level;
        std::string text;
        std::string source;
    };
    std::string m_path;
    std::string m_ident;
    std::string m_peer;
    bool m_deferred = false;
    unsigned long m_dest = 0;
    std::vector<Kept> m_kept;
    size_t m_keptBytes = 0;
};

// The log of this session process.
CNDSessionLog& SessionLog();

// The limiter of the lines of peers that have not authenticated, shared by
// every session process that the server starts: the server makes it before
// it forks the process that starts them, so that many short connections of
// one peer are one source.
CNDLogLimit& PeerLineLimit();

} // namespace NUV
