// Network homes as the CIFS and NFS client modules mount them: the mount
// table, the mount point's checks, the per-user use counters kept by the
// local daemon, the mount and unmount runs and the three trigger handlers.
// The two modules differ only in what a NUVNetHomeKind names; the code is
// compiled into each, so messages are translated in its own text domain.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "INUVCore.h"
#include "NUVPamUserExtra.h"

namespace NUV {

// One line of the mount table, its fields decoded.
struct NUVMountEntry {
    std::string source;
    std::string mountPoint;
    std::string type;
};

// A field of the mount table with the kernel's octal escapes ("\040" for a
// blank) decoded; other backslashes stay as they are.
std::string DecodeMountField(const std::string& field);
// The lines of a mount table that have at least source, mount point and
// type, in their order.
std::vector<NUVMountEntry> ParseMountTable(std::istream& in);
// The host's mount table. Its path is fixed when the module is built; an
// unreadable table throws ENUVInternalError "Failed to open file '%s'.".
std::vector<NUVMountEntry> ReadMountTable();
// Whether `path` is `dir` or lies below it, compared by whole components:
// "/h/x" is below "/h" and "/h/", "/h2/x" is not.
bool IsPathAtOrBelow(const std::string& path, const std::string& dir);

// What sets the network file systems apart.
struct NUVNetHomeKind {
    const char* module;        // the module's name, before its handlers'
    const char* fs;            // "NETWORK_FS_TYPE" and `home_type`
    const char* mountType;     // the type the mount table shows
    const char* program;       // the mount program, found along kSafePath
    const char* counterPrefix; // + user name: the use counter
    const char* countLine;     // Debug line with the counter read
    // Whether closing a session also ends the processes in the user's
    // home directory (not only those in the mount point).
    bool endHomeDirOccupants;
    // The server of a user whose `home_server` is empty.
    std::function<std::string(INUVCore&)> defaultServer;
    // What the mount program mounts for `user` from `server`.
    std::function<std::string(const std::string& server, const std::string& user)> source;
    // The mount program's options for the login.
    std::function<std::string(INUVCore&, const nuv_pam_user_extra&)> options;
    // Untranslated messages, each with one "%s" for the path ("%s" and "%d"
    // for the failures).
    const char* reusing;
    const char* mounting;
    const char* mountFailed;
    const char* unmounting;
    const char* unmountFailed;
    const char* removing; // no argument
    // The handlers' names, also in the empty-argument error.
    const char* mountHandler;
    const char* unmountHandler;
    const char* unmountAllHandler;
};

// Whether a mount of the kind's type is on exactly `path`.
bool IsNetHomeMounted(const NUVNetHomeKind& kind, const std::string& path);
// Whether the user name is one path component and the mount point passes
// the "Path" validator; a refusal is logged at Error.
bool CheckNetHome(INUVCore& core, const std::string& user, const std::string& path);
// Unmounts `path` lazily, umount having `ccache` as its KRB5CCNAME (none
// when empty), and removes its directory; false when the home is still
// mounted after umount failed (one stopped at its limit may have unmounted
// it before).
bool UnmountNetHome(const NUVNetHomeKind& kind, const std::string& path, const std::string& ccache);

// The trigger handlers: "MountHome" and "UnMountHome" with the login's
// record as `data` (refused when it has another layout than this module's),
// "UnMountFS" without. "UnMountFS" also drops the count and the mount's
// stamp of each user's home it unmounts.
bool MountUserHome(const NUVNetHomeKind& kind, INUVCore* core, const std::string& argument,
                   void* data);
bool UnmountUserHome(const NUVNetHomeKind& kind, INUVCore* core, const std::string& argument,
                     void* data);
bool UnmountUserHomes(const NUVNetHomeKind& kind, INUVCore* core);

// The three handlers of the module of `kind`, registered under the names
// "<module>:<handler>" for "MountHome", "UnMountHome" and "UnMountFS".
template <const NUVNetHomeKind& kind>
class CNUVNetHomeHandlers {
public:
    // In the order above; an exception leaves the rest unregistered.
    static void Register(INUVCore& core)
    {
        for (const Entry& e : Table())
            core.RegisterTrigger(e.action, e.name, *e.handler);
    }
    // Those that are registered.
    static void Unregister(INUVCore& core)
    {
        for (const Entry& e : Table())
            core.UnregisterTrigger(e.action, e.name, *e.handler);
    }

private:
    struct Entry {
        const char* action;
        std::string name;
        nuv_trigger_fn* handler;
    };
    static std::vector<Entry> Table()
    {
        const std::string module = std::string(kind.module) + ":";
        return {{"MountHome", module + kind.mountHandler, Mount},
                {"UnMountHome", module + kind.unmountHandler, Unmount},
                {"UnMountFS", module + kind.unmountAllHandler, UnmountAll}};
    }
    static bool Mount(INUVCore* core, const std::string&, const std::string& argument,
                      CNUVCommand*, void* data)
    {
        return MountUserHome(kind, core, argument, data);
    }
    static bool Unmount(INUVCore* core, const std::string&, const std::string& argument,
                        CNUVCommand*, void* data)
    {
        return UnmountUserHome(kind, core, argument, data);
    }
    static bool UnmountAll(INUVCore* core, const std::string&, const std::string&, CNUVCommand*,
                           void*)
    {
        return UnmountUserHomes(kind, core);
    }
};

} // namespace NUV
