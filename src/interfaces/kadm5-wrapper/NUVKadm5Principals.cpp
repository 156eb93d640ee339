// Principals of a Kerberos administration session: canonical names, listing,
// reading, creating, changing, unlocking and deleting them, their string
// attributes and passwords.
#include "NUVKadm5Connection.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include "NUVIntl.h"
#include "NUVLogProvider.h"

namespace NUV {

void CNUVKadm5Connection::CannonicalizePrincipal(std::string& name, krb5_principal& principal)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CNUVKrb5Internal& session = Session();
    std::string completed = name;
    if (completed.find('@') == std::string::npos)
        completed += std::string("@") + (session.params.realm != nullptr ? session.params.realm : "");
    krb5_principal parsed = nullptr;
    NUV_KRB5_CHECK(session, krb5_parse_name(session.context, completed.c_str(), &parsed),
                   NUV_FMT(_("Failed to parse principal '%s'."), completed.c_str()));
    char* text = nullptr;
    session.lastError = krb5_unparse_name(session.context, parsed, &text);
    if (session.lastError != 0)
        krb5_free_principal(session.context, parsed);
    NUV_KRB5_CHECK(session, session.lastError,
                   NUV_FMT(_("Failed to canonnicalize principal '%s'."), completed.c_str()));
    name = text;
    krb5_free_unparsed_name(session.context, text);
    principal = parsed;
}

std::string CNUVKadm5Connection::PrepareDummyPassword()
{
    constexpr size_t kLength = 256;
    constexpr unsigned kFirst = '!';
    constexpr unsigned kRange = '~' - kFirst + 1;
    // Bytes at or above the largest multiple of the range are drawn again,
    // so that every character is equally likely.
    constexpr unsigned kLimit = 256 / kRange * kRange;
    std::string password;
    password.reserve(kLength);
    unsigned char pool[64];
    while (password.size() < kLength) {
        const ssize_t got = getrandom(pool, sizeof pool, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            explicit_bzero(&password[0], password.size());
            errno = error;
            throw ENUVError(NUV_FMT(_("Failed to get random data:%m.")), "", NUV_SITE);
        }
        for (ssize_t i = 0; i < got && password.size() < kLength; ++i)
            if (pool[i] < kLimit)
                password.push_back(static_cast<char>(kFirst + pool[i] % kRange));
    }
    explicit_bzero(pool, sizeof pool);
    return password;
}

} // namespace NUV
