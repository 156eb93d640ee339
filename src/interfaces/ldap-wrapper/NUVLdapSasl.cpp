// The SASL library's client side set up with only the plug-ins the
// connections bind with. The LDAP library sets that side up with every
// installed plug-in (ten on a usual host, which bring libcrypto and libdb)
// on its first use; a login binds with GSSAPI alone. That side belongs to
// the whole process and its first set-up wins, so it is limited only where
// this module is the process's only user of the SASL library.
#include "NUVLdapSasl.h"

#include <ldap.h>
#include <sasl/sasl.h>

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <mutex>
#include <new>

#include "NUVLogProvider.h"

namespace NUV {

namespace {

// The SASL library keeps the lock functions of its first set-up and ignores
// later ones, the LDAP library's among them: a set-up made before the LDAP
// library's gives locks of its own, so that the connections of several
// threads stay serialised in it as they were.
void* MutexNew()
{
    try {
        return new std::mutex;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int MutexLock(void* mutex)
{
    static_cast<std::mutex*>(mutex)->lock();
    return SASL_OK;
}

int MutexUnlock(void* mutex)
{
    static_cast<std::mutex*>(mutex)->unlock();
    return SASL_OK;
}

void MutexDispose(void* mutex)
{
    delete static_cast<std::mutex*>(mutex);
}

// Whether the plug-in file `path` holds the GSSAPI mechanism.
bool BindsWith(const char* path)
{
    const char* name = std::strrchr(path, '/');
    name = name != nullptr ? name + 1 : path;
    if (std::strncmp(name, "lib", 3) == 0)
        name += 3;
    return std::strncmp(name, "gssapiv2.", 9) == 0;
}

int VerifyFile(void*, const char* path, sasl_verify_type_t type)
{
    if (type != SASL_VRFY_PLUGIN)
        return SASL_OK;
    return BindsWith(path) ? SASL_OK : SASL_CONTINUE;
}

// The client side answers "not set up" to a connection asked for before its
// set-up and only then; the connection's other arguments are refused after.
bool ClientSideSetUp()
{
    return sasl_client_new("ldap", nullptr, nullptr, nullptr, nullptr, 0, nullptr) !=
           SASL_NOTINIT;
}

// Keeps the object that holds `address` loaded for as long as the process
// lives.
void KeepLoaded(void* address)
{
    Dl_info object{};
    if (dladdr(address, &object) != 0 && object.dli_fname != nullptr)
        static_cast<void>(dlopen(object.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE));
}

// Whether the SASL library was in the process before the object that holds
// this code: the host linked or loaded it, and may set it up after this
// module's first connection, with mechanisms of its own. The dynamic loader
// lists objects in the order it mapped them, and maps a library that comes
// with this module after the module itself.
bool SaslLoadedBeforeThisModule()
{
    void* sasl = dlopen("libsasl2.so.2", RTLD_LAZY | RTLD_NOLOAD);
    if (sasl == nullptr)
        return false;
    link_map* library = nullptr;
    link_map* self = nullptr;
    Dl_info info{};
    const bool known =
        dlinfo(sasl, RTLD_DI_LINKMAP, &library) == 0 &&
        dladdr1(reinterpret_cast<void*>(&ClientSideSetUp), &info, reinterpret_cast<void**>(&self),
                RTLD_DL_LINKMAP) != 0 &&
        self != nullptr;
    bool before = false;
    for (const link_map* object = known ? self->l_prev : nullptr; object != nullptr && !before;
         object = object->l_prev)
        before = object == library;
    dlclose(sasl);
    return before;
}

} // namespace

void LimitSaslPlugins()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Set up already (by the process that loaded this module, or by an
        // earlier load of it): the plug-ins are loaded and another set-up
        // would change nothing; theirs stands.
        if (ClientSideSetUp()) {
            NUV_LOG(llDebug, "SASL client side set up before the first LDAP connection: "
                             "its plug-ins stay as they are");
            return;
        }
        // The host's own SASL library: the host may set the client side up
        // after this module's first connection, and a set-up of ours would
        // stand in for its own. The LDAP library's set-up, with every
        // plug-in, leaves the host all its mechanisms.
        if (SaslLoadedBeforeThisModule()) {
            // The SASL library keeps the lock functions the LDAP library
            // gives it at that set-up, and outlives this module in the host:
            // the LDAP library stays as long.
            KeepLoaded(reinterpret_cast<void*>(&ldap_initialize));
            NUV_LOG(llDebug, "SASL library loaded before the LDAP module: its set-up is left "
                             "to the process");
            return;
        }
        // The library keeps the list, not a copy, for as long as its client
        // side is set up, which may outlast this module: it gets memory of
        // its own, and once the plug-ins are loaded, an end mark first, so
        // that nothing reaches the filter here any more.
        auto* callbacks = new sasl_callback_t[2]{
            // Each kind of callback has its own type; the list holds them
            // all under one.
            {SASL_CB_VERIFYFILE,
             reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(&VerifyFile)), nullptr},
            {SASL_CB_LIST_END, nullptr, nullptr}};
        // The library keeps the lock functions, which are this module's, for
        // as long as it stays loaded: so does this module from now on.
        KeepLoaded(reinterpret_cast<void*>(&MutexNew));
        sasl_set_mutex(&MutexNew, &MutexLock, &MutexUnlock, &MutexDispose);
        const int result = sasl_client_init(callbacks);
        __atomic_store_n(&callbacks[0].id, SASL_CB_LIST_END, __ATOMIC_RELEASE);
        callbacks[0].proc = nullptr;
        // At Notice: the set-up holds for the whole process, and a part of
        // it that loads the SASL library later finds only the mechanisms
        // of this plug-in and of the library itself.
        NUV_LOG(llNotice,
                "SASL client side set up with the GSSAPI plug-in only, for the whole process "
                "(later users of the SASL library get GSSAPI, GSS-SPNEGO and EXTERNAL): %s",
                sasl_errstring(result, nullptr, nullptr));
    });
}

} // namespace NUV
