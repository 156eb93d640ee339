// Opening of the libraries that the core loads on first use.
#include "NUVLateLibrary.h"

#include <dlfcn.h>

#include "NUVException.h"
#include "NUVIntl.h"
#include "NUVUtils.h"

namespace NUV {

void* OpenLateLibrary(const char* name)
{
    // RTLD_NOW resolves every symbol at open, so a library with unresolved symbols fails here
    // rather than at a later call. The handle is kept and never closed.
    void* library = dlopen(name, RTLD_NOW);
    if (library == nullptr)
        throw ENUVError(NUV_FMT(_("Failed to load library '%s':%s."), name, dlerror()), "",
                        NUV_SITE);
    return library;
}

void* FindLateEntry(void* library, const char* name, const char* entry)
{
    // Clears any earlier error, so the text after a failed dlsym belongs to this lookup.
    dlerror();
    void* found = dlsym(library, entry);
    if (found == nullptr)
        throw ENUVError(NUV_FMT(_("Failed to load library '%s':%s."), name, dlerror()), "",
                        NUV_SITE);
    return found;
}

} // namespace NUV
