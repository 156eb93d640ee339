// A Kerberos host-realm module whose every look-up waits for ever, as a
// library stuck on a lock would: a signal's handler returns into the same
// wait. A process that loads it (krb5.conf, [plugins] hostrealm) is stopped
// inside its Kerberos set-up.
#include <unistd.h>

#include <krb5/hostrealm_plugin.h>

namespace {

[[noreturn]] void WaitForEver()
{
    for (;;)
        pause();
}

krb5_error_code HostRealm(krb5_context, krb5_hostrealm_moddata, const char*, char***)
{
    WaitForEver();
}

krb5_error_code DefaultRealm(krb5_context, krb5_hostrealm_moddata, char***)
{
    WaitForEver();
}

void FreeList(krb5_context, krb5_hostrealm_moddata, char**) {}

} // namespace

extern "C" krb5_error_code hostrealm_stuck_initvt(krb5_context, int maj_ver, int,
                                                   krb5_plugin_vtable vtable)
{
    if (maj_ver != 1)
        return KRB5_PLUGIN_VER_NOTSUPP;
    auto* table = reinterpret_cast<krb5_hostrealm_vtable>(vtable);
    table->name = "stuck";
    table->host_realm = HostRealm;
    table->fallback_realm = HostRealm;
    table->default_realm = DefaultRealm;
    table->free_list = FreeList;
    return 0;
}
