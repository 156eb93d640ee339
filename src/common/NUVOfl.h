// The processes of the caller's login session that occupy a path (have a
// file below it open or mapped, or their root directory, working directory
// or executable there), and stopping them before the path goes away.
#pragma once

#include <map>
#include <string>

namespace NUV {

// Adds each occupant of `path` to `found` as the base name of its
// executable (empty when it cannot be read) mapped to its process id; of
// several occupants with one name only the first found is kept. When `sig`
// is not 0 each occupant is sent `sig`. The calling process is never an
// occupant. True when at least one was found.
bool ofl(const std::string& path, unsigned int sig, std::map<std::string, std::string>& found);

// Stops the occupants of `path` in stages, SIGHUP, SIGTERM and SIGKILL, each
// stage only when asked; after a stage that found occupants it waits up to
// `wait` milliseconds for them to go. Unless `quiet`, each such stage is
// logged with the occupants it found. Occupants that outlive every stage
// are left running.
void KillOccupants(const std::string& path, bool hup, bool term, bool kill, unsigned int wait,
                   bool quiet);

} // namespace NUV
