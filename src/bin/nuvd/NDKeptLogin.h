// How long the task thread keeps its login: the passes share the core's
// keytab login while its tickets serve, rather than log in each pass.
#pragma once

namespace NUV {

class INUVCore;

// Whether the core's login is to be made anew before a pass: it has no
// tickets to read, or half their life has gone, so that a login made now
// outlives the passes until the next look by far.
bool KeptLoginSpent(INUVCore& core);

} // namespace NUV
