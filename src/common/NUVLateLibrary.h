// Libraries that only a few functions of the core need, opened when one of
// those is first called rather than whenever the core is loaded.
#pragma once

#include <mutex>

namespace NUV {

// Opens the library by the name its runtime package installs and keeps it
// for the process; throws ENUVError "Failed to load library '%s':%s." when
// it cannot be opened.
void* OpenLateLibrary(const char* name);

// The entry point `entry` of the library `name` opened by OpenLateLibrary;
// throws the same error when it lacks it.
void* FindLateEntry(void* library, const char* name, const char* entry);

template <typename T>
void FindLateEntry(void* library, const char* name, const char* entry, T& found)
{
    found = reinterpret_cast<T>(FindLateEntry(library, name, entry));
}

// The entry points that `find` (a function returning `Entries`) gathers,
// gathered once for the process. A call that throws leaves nothing behind:
// the next call tries again.
template <typename Entries, Entries (*find)()>
const Entries& LateEntries()
{
    static std::mutex guard;
    static Entries found{};
    static bool ready = false;
    const std::lock_guard<std::mutex> lock(guard);
    if (!ready) {
        found = find();
        ready = true;
    }
    return found;
}

} // namespace NUV
