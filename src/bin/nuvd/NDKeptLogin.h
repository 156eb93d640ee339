// How long the task thread keeps its login: the passes share the core's
// keytab login while its tickets serve, rather than log in each pass.
#pragma once

namespace NUV {

class INUVCore;

// What the core's login is worth to the next pass: none to keep (the pass
// logs in), one that serves on, or one to be made anew: it has no tickets
// to read, or half their life has gone, so that a login made now outlives
// the passes until the next look by far.
enum class KeptLogin { kNone, kServes, kSpent };
KeptLogin KeptLoginState(INUVCore& core);

} // namespace NUV
