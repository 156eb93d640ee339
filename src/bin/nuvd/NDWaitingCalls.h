// The places of the local calls that wait to be served: each holds one of
// the RPC server process's descriptors until its caller has sent its
// request. Every local user may call, and a user may hold many uids (the
// subordinate ids of a user namespace are callers of their own), so the
// calls of all callers but root share one bound, well inside the process's
// descriptors; root's calls, the host's own, and the RPC listener's
// connections keep theirs whatever other callers do.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>

namespace NUV {

class CNDWaitingCalls {
public:
    // Calls one uid other than root may have waiting, and root.
    static constexpr size_t kPerUid = 8;
    static constexpr size_t kForRoot = 64;
    // Calls given up to make room that their descriptors still hold, until
    // the local-call thread closes them: beyond these nobody takes another's
    // place.
    static constexpr size_t kDropping = 32;

    // `others`: the calls that callers other than root may have waiting in
    // all.
    explicit CNDWaitingCalls(size_t others);

    // The bound of the others' calls for a process with `descriptors`
    // descriptors (its soft RLIMIT_NOFILE): a quarter of them, 256 at most,
    // so that root's calls, those given up and the process's own descriptors
    // fit beside them however many it has.
    static size_t OthersFor(uint64_t descriptors);

    enum class Verdict {
        kTaken,
        // The caller has kPerUid calls (root kForRoot) waiting.
        kRefusedForUid,
        // The others' calls are at their bound and the caller has as many
        // waiting as any other caller (or calls given up wait to be closed).
        kRefusedForAll,
    };
    struct Taken {
        Verdict verdict = Verdict::kTaken;
        // The call given up for this one: its caller's oldest, that of the
        // caller with the most calls waiting; `dropped` 0 when none.
        uint64_t dropped = 0;
        uid_t droppedUid = 0;
    };

    // Takes the call `serial` (unique, above 0) of `uid` in, or refuses it.
    // At the bound, a caller that has fewer calls waiting than another gets
    // in, in place of the oldest call of the caller with the most (the one
    // of them whose oldest came first): the more uids wait, the smaller each
    // one's share, and a caller with none waiting is never kept out by one
    // with many.
    Taken Take(uid_t uid, uint64_t serial);
    // The call waits no more: served, gone, or given up and closed.
    void Leave(uid_t uid, uint64_t serial);
    // Whether the call has been given up for another and is to be closed.
    bool Dropped(uint64_t serial) const { return m_dropped.count(serial) != 0; }
    bool AnyDropped() const { return !m_dropped.empty(); }
    // Calls taken and not left, root's and those given up included: the
    // descriptors they hold.
    size_t Held() const { return m_held; }
    size_t others() const { return m_others; }
    void Clear();

private:
    const size_t m_others;
    // The calls that wait, by caller, oldest first; given up calls are no
    // longer among them.
    std::map<uid_t, std::deque<uint64_t>> m_waiting;
    std::set<uint64_t> m_dropped;
    size_t m_othersWaiting = 0;
    size_t m_held = 0;
};

} // namespace NUV
