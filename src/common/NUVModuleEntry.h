// The C entry points that every module exports, by which the core finds,
// initialises and drops it. A module includes this header so that the
// compiler checks its definitions against the signatures the core calls.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "NUVModuleInfo.h"
#include "NUVTypes.h"

extern "C" {

// The module's own record (static data of the module), or null when the
// host record is not that of a host (kind 0).
const NUV::NUVModuleInfo* get_module_info(const NUV::NUVModuleInfo* host);

// Registers the module's contribution with the core. Acts once per core:
// while an earlier call for that core succeeded it returns true and changes
// nothing; a call that refuses its mode returns false and registers nothing.
// Another core of the process (pam_nuv makes one per PAM handle, and a
// login service holds the handles of several logins at once) gets the
// module's contribution of its own.
bool module_init(NUV::INUVCore* core, const std::string& mode);

// Removes everything that module_init registered with the core, so that
// nothing made by the module outlives its library, and lets a later
// module_init for that core act again. Harmless when module_init never
// acted for it; other cores keep theirs.
void module_done(NUV::INUVCore* core);

} // extern "C"

namespace NUV {

typedef const NUVModuleInfo* (*nuv_get_module_info_fn)(const NUVModuleInfo* host);
typedef bool (*nuv_module_init_fn)(INUVCore* core, const std::string& mode);
typedef void (*nuv_module_done_fn)(INUVCore* core);

// What a module's get_module_info answers: null, with "Invalid host type %d."
// on standard error, when `host` is not a host's record (kind 0); else the
// module's own `info`, whose description `describe` gives the first time (in
// the module's text domain) and `description` keeps while the library lives;
// callers on several threads at once get the one text.
const NUVModuleInfo* ModuleRecordFor(const NUVModuleInfo* host, NUVModuleInfo& info,
                                     std::string& description,
                                     const std::function<std::string()>& describe);

// The cores that a module's module_init has acted for: each core holds the
// objects made for it, which name it, so a second core of the process
// (another login's) needs its own. Cores may come and go on several
// threads at once.
class CNUVModuleCores {
public:
    // Whether module_init has acted for `core`.
    bool Has(const INUVCore* core) const;
    // It has now.
    void Add(const INUVCore* core);
    // It no longer has; false when it had not.
    bool Remove(const INUVCore* core);

private:
    mutable std::mutex m_lock;
    std::set<const INUVCore*> m_cores;
};

} // namespace NUV
