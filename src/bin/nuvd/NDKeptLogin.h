// How long the task thread keeps its login: the passes share the core's
// keytab login while its tickets serve, rather than log in each pass.
#pragma once

#include <chrono>
#include <string>

namespace NUV {

class INUVCore;

// What the core's login is worth to the next pass: none to keep (the pass
// logs in), one that serves on, one due to be made anew while its tickets
// still serve (half their life has gone, so that a login made now outlives
// the passes until the next look by far), or one to be made anew: it has no
// tickets to read, it is not the one noted when it was made, or their life
// has gone.
enum class KeptLogin { kNone, kServes, kDue, kSpent };

// The kept login, timed by its tickets' life as the KDC gave it (their end
// less their start, both by the KDC's clock) from when it was made, on a
// clock that nobody sets: this host's clock may stand ahead of the KDC's or
// behind it by up to Kerberos's skew, which against tickets of minutes
// would make every login look spent, or one look good past its end.
class CNDKeptLogin {
public:
    // Time since the machine started, suspended time included: tickets age
    // while the machine sleeps.
    using Duration = std::chrono::nanoseconds;
    static Duration Now();

    KeptLogin State(INUVCore& core);
    // After each login of the passes: notes when the core's login was made
    // when it is another than the one noted.
    void Made(INUVCore& core);
    // For a login due: whether the KDC gives `principal` tickets for its key
    // in `keytab` now, so that the login may be made anew. One that cannot
    // be (a KDC out of reach) keeps serving until its tickets end, said
    // once at Warning until a renewal is made.
    bool Renewable(const std::string& principal, const std::string& keytab);

private:
    // The ticket-granting ticket of a login, as the KDC made it.
    struct Tickets {
        std::string cache;
        long authtime = 0;
        long start = 0;
        long end = 0;
        bool operator==(const Tickets& other) const
        {
            return cache == other.cache && authtime == other.authtime && start == other.start &&
                   end == other.end;
        }
    };
    // The newest one of the core's login; false when there is none.
    static bool Read(INUVCore& core, Tickets& tickets);

    bool m_noted = false;
    Tickets m_tickets;
    Duration m_madeAt{};
    bool m_renewalRefused = false;
};

} // namespace NUV
