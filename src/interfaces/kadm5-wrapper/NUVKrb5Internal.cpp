#include "NUVKrb5Internal.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "NUVConvert.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"

namespace NUV {

CNUVKrb5Internal::CNUVKrb5Internal() { std::memset(&params, 0, sizeof params); }

CNUVKrb5Internal::~CNUVKrb5Internal()
{
    // The handle goes first: the administration library may still use the
    // cache while it lets go of its server.
    ReleaseHandle();
    CloseCache();
    FreeParams();
    ReleaseLogin();
}

void CNUVKrb5Internal::ReleaseHandle()
{
    // After an RPC failure the handle's transport is broken: it is left alone.
    if (serverHandle != nullptr && lastError != KADM5_RPC_ERROR)
        kadm5_destroy(serverHandle);
    serverHandle = nullptr;
}

void CNUVKrb5Internal::ReleaseLogin()
{
    ReleaseHandle();
    if (principal != nullptr) {
        krb5_free_principal(context, principal);
        principal = nullptr;
    }
    if (context != nullptr) {
        krb5_free_context(context);
        context = nullptr;
    }
}

std::string CNUVKrb5Internal::GenerateCCName(const std::string& prefix)
{
    if (!ccName.empty())
        throw ENUVInternalError(
            NUV_FMT(NUV_CORE_TEXT("Invalid usage of %s."), "CNUVKrb5Internal ccache"), "",
            NUV_SITE);
    ccName = NUV_FMT("MEMORY:%s.%d", prefix.c_str(), static_cast<int>(getpid()));
    return ccName;
}

void CNUVKrb5Internal::SetCCName()
{
    savedCCName = GetCCName();
    setenv("KRB5CCNAME", ccName.c_str(), 1);
    NUV_LOG(llDebug, _("Change KRB5CCNAME from '%s' to '%s'"), savedCCName.c_str(),
            ccName.c_str());
    envChanged = true;
}

std::string CNUVKrb5Internal::GetCCName()
{
    const char* value = getenv("KRB5CCNAME");
    return value != nullptr ? value : "";
}

void CNUVKrb5Internal::CloseCache()
{
    NUV_TRACE("%p %s", static_cast<void*>(this), "{");
    if (ccache != nullptr) {
        krb5_cc_close(context, ccache);
        ccache = nullptr;
    }
    if (keepCache)
        return;
    if (envChanged) {
        if (savedCCName.empty()) {
            NUV_LOG(llDebug, "CloseCache 3 unset ");
            unsetenv("KRB5CCNAME");
        } else {
            NUV_LOG(llDebug, "CloseCache 2 set old");
            setenv("KRB5CCNAME", savedCCName.c_str(), 1);
        }
        envChanged = false;
    }
    if (!ccName.empty()) {
        NUV_LOG(llDebug, _("Remove Kerberos ccache %s"), ccName.c_str());
        // The administrator's tickets must not stay in memory under a name
        // anybody in the process can guess.
        DestroyCache();
        ccName.clear();
    }
}

void CNUVKrb5Internal::DestroyCache()
{
    // A memory cache belongs to the process, not to a context: any context
    // reaches it, also when the session lost its own.
    krb5_context ctx = context;
    if (ctx == nullptr && krb5_init_context(&ctx) != 0) {
        NUV_LOG(llDebug, _("Failed to destroy Kerberos ccache %s"), ccName.c_str());
        return;
    }
    krb5_ccache cache = nullptr;
    krb5_error_code code = krb5_cc_resolve(ctx, ccName.c_str(), &cache);
    if (code == 0)
        code = krb5_cc_destroy(ctx, cache);
    if (code != 0)
        NUV_LOG(llDebug, _("Failed to destroy Kerberos ccache %s"), ccName.c_str());
    if (ctx != context)
        krb5_free_context(ctx);
}

void CNUVKrb5Internal::FreeParams()
{
    free(params.admin_server);
    params.admin_server = nullptr;
    free(params.realm);
    params.realm = nullptr;
}

void CNUVKrb5Internal::SetParams(INUVCore& core)
{
    FreeParams();
    params.mask = KADM5_CONFIG_REALM;
    params.realm = NUV::strdup(core.SettingsValue("REALM").c_str());
}

std::string CNUVKrb5Internal::realm()
{
    if (defaultRealm.empty()) {
        char* found = nullptr;
        lastError = krb5_get_default_realm(context, &found);
        if (lastError != 0 || found == nullptr)
            throw Kadm5Failure(_("Error while obtaining default realm."), context, lastError,
                               NUV_SITE);
        defaultRealm = found;
        krb5_free_default_realm(context, found);
    }
    return defaultRealm;
}

std::string CNUVKrb5Internal::userId()
{
    // Only a realm at the end is this principal's realm: "x@LAB.TESTING" is
    // not a principal of LAB.TEST, and "admin/admin@LAB.TESTING" must not
    // pass for the administrator.
    std::string id = principalName;
    const std::string suffix = "@" + realm();
    if (id.size() > suffix.size() && id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0)
        id.erase(id.size() - suffix.size());
    return id;
}

} // namespace NUV
