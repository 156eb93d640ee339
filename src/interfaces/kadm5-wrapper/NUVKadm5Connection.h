// One Kerberos administration session of the "kadmin" module: the three
// logins with their retry loop, the session queries, policies, principals
// and keytabs. The operations of each topic live in a source of their own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "INUVCore.h"
#include "INUVKadm5Connection.h"
#include "NUVKrb5Internal.h"

namespace NUV {

class CNUVKadm5Connection : public INUVKadm5Connection, public INUVKadm5Credentials {
public:
    // A session with a plain Kerberos context, not logged in, whose
    // logins name their caches as `naming` says (KRB5CCNAME without one).
    explicit CNUVKadm5Connection(INUVCore& core,
                                 std::shared_ptr<const CNUVCacheNaming> naming = nullptr);
    ~CNUVKadm5Connection() override;

    CNUVKadm5Connection(const CNUVKadm5Connection&) = delete;
    CNUVKadm5Connection& operator=(const CNUVKadm5Connection&) = delete;

    int GetItfVersion() override;
    void ConnectPassword(const std::string& principal, const std::string& password, bool kadmin,
                         bool ccache) override;
    void ConnectKeytab(const std::string& principal, const std::string& keytab, bool kadmin,
                       bool ccache) override;
    std::string ConnectCreds(const std::string& ccname, bool kadmin) override;
    bool IsConnected() override;
    void Disconnect(bool keepCache) override;

    void Policies(const std::string& expression, nuv_string_list& out) override;
    CNUVKrbPolicyPtr PolicyGet(const std::string& name) override;
    void PolicyAdd(CNUVKrbPolicyPtr policy, unsigned mask) override;
    void PolicyMod(CNUVKrbPolicyPtr policy, unsigned mask) override;
    void PolicyDel(const std::string& name) override;

    void Principals(const std::string& expression, nuv_string_list& out) override;
    CNUVKrbPrincipalPtr PrincipalGet(const std::string& name) override;
    void PrincipalAdd(CNUVKrbPrincipalPtr principal, const std::string& password,
                      unsigned flags) override;
    void PrincipalMod(CNUVKrbPrincipalPtr principal, unsigned flags) override;
    void PrincipalDel(CNUVKrbPrincipalPtr principal) override;
    void PrincipalGetStrings(CNUVKrbPrincipalPtr principal) override;
    void PrincipalSetString(CNUVKrbPrincipalPtr principal, const std::string& key,
                            const std::string& value) override;
    void PrincipalChangePwd(CNUVKrbPrincipalPtr principal, const std::string& password) override;

    bool KeytabCheckPrincipal(const std::string& keytab, const std::string& principal) override;
    void KeytabAddPrincipal(const std::string& keytab, const std::string& principal,
                            bool keepKeys) override;
    void KeytabRmPrincipal(const std::string& keytab, const std::string& principal) override;
    void KeytabPrincipals(const std::string& keytab, nuv_string_list& out) override;
    // Releases what the keytab operations hold, each part when given: the
    // key blocks (wiped by the library), the principal, the keytab.
    void KeytabCleanup(krb5_keytab keytab, krb5_principal principal, krb5_keyblock* keys,
                       int count);

    std::string GetDefaultRealm() override;
    long GetLastError() override;
    bool IfReconnectNeeded() override;
    std::string GetUserId() override;
    std::string CredentialCache() override;
    bool HoldsLogin() override;
    bool HasLoggedIn() override;
    bool ConnectAgain(bool kadmin) override;
    std::string CachePrincipal(const std::string& ccname) override;

    // `name` completed with "@" and the session's realm when it names none,
    // parsed into a new `principal` (the caller frees it) and replaced by its
    // canonical text. Needs a session, not a login.
    void CannonicalizePrincipal(std::string& name, krb5_principal& principal);
    // The placeholder password a principal holds from its creation until it
    // gets random keys: 256 printable characters from the kernel's generator.
    static std::string PrepareDummyPassword();

private:
    // The kadm5 initialisation of one login kind, for an API version.
    typedef std::function<kadm5_ret_t(uint32_t apiVersion)> InitCall;
    // Initial credentials by one kind of secret, with the given options.
    typedef std::function<krb5_error_code(krb5_creds* credentials,
                                          krb5_get_init_creds_opt* options)>
        CredentialSource;

    // Refuses a connected session, else makes sure there is one for the
    // login and returns it.
    CNUVKrb5Internal& BeginLogin(bool kadmin);
    // Releases what an earlier login left and makes the login's context
    // with the configuration parameters; the library's result.
    krb5_error_code NewContext(CNUVKrb5Internal& session);
    // The principal as given, parsed and written in its canonical form; the
    // helpers report failures as steps of `operation`.
    void ParsePrincipal(CNUVKrb5Internal& session, const std::string& principal,
                        const char* operation);
    // A new memory cache for the session (or the `kept` one taken over),
    // named in KRB5CCNAME (unless the caller serves logins) and made the
    // default cache of its context: another thread's login may point
    // KRB5CCNAME elsewhere at any moment.
    void UseMemoryCache(CNUVKrb5Internal& session, const char* operation,
                        const std::string& kept = std::string());
    // The cache that this connection's last session kept, which is its next
    // login's to take over; empty when there is none. The caller takes it.
    std::string TakeKeptCache();
    // Destroys the kept cache, if any: a login that does not take it over.
    void DropKeptCache();
    // Initial forwardable credentials of the session's principal, from one
    // source (password, keytab), stored in the session's new memory cache.
    void FillMemoryCache(CNUVKrb5Internal& session, const CredentialSource& obtain,
                         const char* operation, const std::string& initFailure,
                         const std::string& storeFailure);
    // Retries the initialisation; leaves the outcome in the last error.
    void AdministrationLoop(CNUVKrb5Internal& session, const InitCall& init);
    // The session, or the check error of a connection without one.
    CNUVKrb5Internal& Session();
    // The session opened for administration, or the check error of a
    // connection without one.
    CNUVKrb5Internal& AdminSession();

    std::recursive_mutex m_mutex;
    INUVCore& m_core;
    const std::shared_ptr<const CNUVCacheNaming> m_naming;
    std::unique_ptr<CNUVKrb5Internal> m_session;
    // Kept by Disconnect(true) for the next login of this connection; any
    // other outcome destroys it.
    std::string m_keptCache;
    // Of the last login that succeeded, kept when it ends: its principal's
    // full name, and the cache that it copied its tickets from (empty for a
    // login by password or keytab). A login again goes by them only.
    std::string m_lastPrincipal;
    std::string m_sourceCache;
};

} // namespace NUV
