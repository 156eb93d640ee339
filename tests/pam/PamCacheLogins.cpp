/*
 * Drives pam_nuv's lookups' login through one reused PAM handle. The constructor points Kerberos
 * at the sandbox realm and opens a context, which GiveTickets, Destroy and Holder share. Login
 * first plants the user's tickets with GiveTickets. It then gives the handle the user and cache,
 * and inside an entry point builds the module record and core and runs LoginFromCallerCache. Last,
 * it drops the record and destroys the cache. The destructor ends the handle before freeing the
 * context.
 */
#include "PamCacheLogins.h"

#include <security/pam_appl.h>
#include <security/pam_modules.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "INUVKadm5Connection.h"
#include "NUVCoreUtils.h"
#include "NUVKadm5Wrapper.h"
#include "NUVPamData.h"
#include "PamTest.h"
#include "TestUtils.h"

namespace nuvtest {

namespace {

// The KDC and admin server are loopback port 9, and DNS lookup of a KDC is off, so the realm's
// servers are never looked up elsewhere.
const char* const kKrb5Conf = "[libdefaults]\n default_realm = LAB.TEST\n dns_lookup_kdc = false\n"
                              "[realms]\n LAB.TEST = {\n  kdc = 127.0.0.1:9\n"
                              "  admin_server = 127.0.0.1:9\n }\n";
// The service whose stack Linux-PAM reads for the handle made in the constructor.
const char* const kService = "nuv-cache-logins";

// The code is appended only when nonzero: Fail("x", 5) throws "x (5)", and Fail("x") throws "x".
[[noreturn]] void Fail(const std::string& what, krb5_error_code code = 0)
{
    throw std::runtime_error(what + (code != 0 ? " (" + std::to_string(code) + ")" : ""));
}

} // namespace

PamCacheLogins::PamCacheLogins()
{
    WriteFile("/etc/krb5.conf", kKrb5Conf);
    // Without KRB5_CONFIG in the environment, the context made next reads the file just written.
    unsetenv("KRB5_CONFIG");
    if (krb5_init_context(&m_context) != 0)
        Fail("no Kerberos context");
    // "nobody" only starts the handle; each Login replaces PAM_USER.
    m_handle = std::make_unique<PamHandle>(kService, "nobody");
}

PamCacheLogins::~PamCacheLogins()
{
    m_handle.reset();
    krb5_free_context(m_context);
}

// Each step runs only while code is still 0, so the first failure skips the rest. The principals
// and cache handle made so far are still released below before the error is thrown.
void PamCacheLogins::GiveTickets(const std::string& user, const std::string& cache)
{
    krb5_ccache handle = nullptr;
    krb5_principal client = nullptr;
    krb5_principal server = nullptr;
    krb5_error_code code = krb5_cc_resolve(m_context, cache.c_str(), &handle);
    if (code == 0)
        code = krb5_parse_name(m_context, (user + "@LAB.TEST").c_str(), &client);
    if (code == 0)
        code = krb5_parse_name(m_context, "kadmin/admin@LAB.TEST", &server);
    if (code == 0)
        code = krb5_cc_initialize(m_context, handle, client);
    if (code == 0) {
        // The ticket's contents are never looked at: the login finds it in
        // the cache and asks no KDC for it.
        unsigned char key[32] = {1};
        char ticket[] = "ticket";
        const krb5_timestamp now = static_cast<krb5_timestamp>(std::time(nullptr));
        krb5_creds credentials{};
        credentials.client = client;
        credentials.server = server;
        credentials.keyblock.magic = KV5M_KEYBLOCK;
        credentials.keyblock.enctype = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
        credentials.keyblock.length = sizeof key;
        credentials.keyblock.contents = key;
        // Authtime, starttime, endtime and renew_till: valid from now for 86400 seconds (a day),
        // with no renewal time.
        credentials.times = {now, now, now + 86400, 0};
        credentials.ticket.data = ticket;
        // The length leaves out the terminating NUL: sizeof ticket is 7, the length 6.
        credentials.ticket.length = sizeof ticket - 1;
        code = krb5_cc_store_cred(m_context, handle, &credentials);
    }
    for (krb5_principal principal : {client, server})
        if (principal != nullptr)
            krb5_free_principal(m_context, principal);
    if (handle != nullptr)
        krb5_cc_close(m_context, handle);
    // Thrown only after the cleanup above, with the Kerberos code that failed.
    if (code != 0)
        Fail("the tickets of " + user + " not put into " + cache, code);
}

// The cache is destroyed whether or not the login succeeded. A failure inside the entry point is
// only recorded there and is rethrown after Run returns.
std::string PamCacheLogins::Login(const std::string& user, const std::string& cache)
{
    GiveTickets(user, cache);
    std::string principal;
    std::string failure;
    pam_handle_t* const pamh = m_handle->get();
    // The handle is shared across logins, so these overwrite the previous login's user and
    // KRB5CCNAME.
    if (pam_set_item(pamh, PAM_USER, user.c_str()) != PAM_SUCCESS ||
        pam_putenv(pamh, ("KRB5CCNAME=" + cache).c_str()) != PAM_SUCCESS)
        Fail("the login's user and cache not given to its handle");
    // Inside an entry point, where the module keeps its data; nothing
    // thrown may pass through Linux-PAM.
    m_handle->Run([&](pam_handle_t* h) {
        try {
            // The record as the first entry point leaves it for a
            // switched-on client with its modules loaded.
            auto* extra = new NUV::nuv_pam_user_extra();
            extra->pamh = h;
            extra->user_name = user;
            extra->uid = 3001;
            extra->gid = 2500;
            extra->client_on = true;
            extra->core = NUV::AllocateCore();
            // Once pam_set_data succeeds, the handle owns the record and CleanupModuleData frees
            // it. On failure it is freed here by hand before the throw, which the catch below
            // takes.
            if (pam_set_data(h, NUV::kPamDataName, extra, NUV::CleanupModuleData) != PAM_SUCCESS) {
                NUV::CleanupModuleData(h, extra, PAM_SUCCESS);
                Fail("pam_set_data failed");
            }
            NUV::INUVCore& core = *extra->core;
            core.SetSettingsValue("DOMAIN", ".lab.test");
            core.SetSettingsValue("NUV_SUB_DIR", "/tmp");
            core.AddInterface(std::make_shared<NUV::CNUVKadm5Wrapper>(core));
            // What every entry point does first.
            if (NUV::GetModuleData(h, 0, 0, nullptr) != extra)
                Fail("another record");
            // The lookups' login, from the caller's cache.
            const NUV::INUVKadm5ConnectionPtr session = NUV::NewKadm5Session(core);
            // The principal returned is Login's result; it stays empty when a step before it
            // threw.
            principal = NUV::LoginFromCallerCache(core, *session, "", false, false);
            session->Disconnect(false);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // As the session's close: Linux-PAM releases the record and its
        // core.
        pam_set_data(h, NUV::kPamDataName, nullptr, nullptr);
    });
    // Comes before the rethrow so that a failed login leaves no cache behind.
    Destroy(cache);
    if (!failure.empty())
        Fail(failure);
    return principal;
}

void PamCacheLogins::Destroy(const std::string& cache)
{
    krb5_ccache handle = nullptr;
    // A cache name that cannot be resolved is left as it is, without an error.
    if (krb5_cc_resolve(m_context, cache.c_str(), &handle) == 0)
        krb5_cc_destroy(m_context, handle);
}

std::string PamCacheLogins::Holder(const std::string& cache)
{
    krb5_ccache handle = nullptr;
    krb5_principal principal = nullptr;
    char* name = nullptr;
    std::string holder;
    // Each call runs only if the one before succeeded, so a missing cache, a cache with no
    // principal or a failed unparse all give an empty holder.
    if (krb5_cc_resolve(m_context, cache.c_str(), &handle) == 0 &&
        krb5_cc_get_principal(m_context, handle, &principal) == 0 &&
        krb5_unparse_name(m_context, principal, &name) == 0)
        holder = name;
    krb5_free_unparsed_name(m_context, name);
    if (principal != nullptr)
        krb5_free_principal(m_context, principal);
    if (handle != nullptr)
        krb5_cc_close(m_context, handle);
    return holder;
}

} // namespace nuvtest
