// The places of the waiting local calls: one bound for all callers but
// root, shared out among them.
#include "NDWaitingCalls.h"

#include <algorithm>

namespace NUV {

namespace {

constexpr size_t kMostOthers = 256;

} // namespace

CNDWaitingCalls::CNDWaitingCalls(size_t others) : m_others(std::max<size_t>(others, 1)) {}

size_t CNDWaitingCalls::OthersFor(uint64_t descriptors)
{
    return static_cast<size_t>(std::min<uint64_t>(kMostOthers, std::max<uint64_t>(descriptors / 4, 1)));
}

CNDWaitingCalls::Taken CNDWaitingCalls::Take(uid_t uid, uint64_t serial)
{
    Taken taken;
    std::deque<uint64_t>& mine = m_waiting[uid];
    const auto refuse = [&](Verdict verdict) {
        if (mine.empty() && uid != 0)
            m_waiting.erase(uid);
        taken.verdict = verdict;
        return taken;
    };
    if (mine.size() >= (uid == 0 ? kForRoot : kPerUid))
        return refuse(Verdict::kRefusedForUid);
    if (uid != 0 && m_othersWaiting >= m_others) {
        // The caller with the most calls waiting, of those the one whose
        // oldest came first.
        const std::pair<const uid_t, std::deque<uint64_t>>* most = nullptr;
        for (const auto& caller : m_waiting)
            if (caller.first != 0 && !caller.second.empty() &&
                (most == nullptr || caller.second.size() > most->second.size() ||
                 (caller.second.size() == most->second.size() &&
                  caller.second.front() < most->second.front())))
                most = &caller;
        if (most == nullptr || mine.size() >= most->second.size() ||
            m_dropped.size() >= kDropping)
            return refuse(Verdict::kRefusedForAll);
        taken.dropped = most->second.front();
        taken.droppedUid = most->first;
        m_dropped.insert(taken.dropped);
        std::deque<uint64_t>& theirs = m_waiting[taken.droppedUid];
        theirs.pop_front();
        if (theirs.empty())
            m_waiting.erase(taken.droppedUid);
        --m_othersWaiting;
    }
    // Another caller's entry may have gone above: `mine` is still good.
    mine.push_back(serial);
    if (uid != 0)
        ++m_othersWaiting;
    ++m_held;
    return taken;
}

void CNDWaitingCalls::Leave(uid_t uid, uint64_t serial)
{
    if (m_dropped.erase(serial) != 0) {
        --m_held;
        return;
    }
    const auto caller = m_waiting.find(uid);
    if (caller == m_waiting.end())
        return;
    std::deque<uint64_t>& calls = caller->second;
    const auto call = std::find(calls.begin(), calls.end(), serial);
    if (call == calls.end())
        return;
    calls.erase(call);
    // Root's entry stays: taking and leaving the host's own calls, most of
    // them, costs no memory taken and given back each time.
    if (calls.empty() && uid != 0)
        m_waiting.erase(caller);
    if (uid != 0)
        --m_othersWaiting;
    --m_held;
}

void CNDWaitingCalls::Clear()
{
    m_waiting.clear();
    m_dropped.clear();
    m_othersWaiting = 0;
    m_held = 0;
}

} // namespace NUV
