// A shim for the login benchmark's check of its own figures: preloaded
// (LD_PRELOAD), it undoes the LDAP module's limit on the SASL plug-ins, so
// that the library's client side loads every installed plug-in, as it did
// before the limit. A fresh login then maps them all: its figure must get
// worse against its floor, and the plug-in count must fail its goal.
// It links no SASL library of its own: a process that uses none stays as
// it was.
#include <dlfcn.h>

#include <sasl/sasl.h>

extern "C" int sasl_client_init(const sasl_callback_t*)
{
    // The module's call reaches this first; the library's own set-up takes
    // no callbacks, so no plug-in is passed over.
    void* library = dlopen("libsasl2.so.2", RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr)
        return SASL_FAIL;
    using Init = int (*)(const sasl_callback_t*);
    const auto init = reinterpret_cast<Init>(dlsym(library, "sasl_client_init"));
    dlclose(library);
    return init != nullptr ? init(nullptr) : SASL_FAIL;
}
