// The key functions of the kadmin interface classes: their vtables and type
// information live in the core, which both the module and its users link.
#include "INUVKadm5Connection.h"

namespace NUV {

INUVKadm5Connection::~INUVKadm5Connection() = default;

INUVKadm5Credentials::~INUVKadm5Credentials() = default;

std::string SessionCredentialCache(INUVKadm5Connection& session)
{
    auto* credentials = dynamic_cast<INUVKadm5Credentials*>(&session);
    return credentials != nullptr ? credentials->CredentialCache() : std::string();
}

bool SessionLoggedOut(INUVKadm5Connection& session)
{
    auto* credentials = dynamic_cast<INUVKadm5Credentials*>(&session);
    return credentials != nullptr && !credentials->HoldsLogin();
}

bool SessionHoldsLogin(INUVKadm5Connection& session)
{
    auto* credentials = dynamic_cast<INUVKadm5Credentials*>(&session);
    return credentials != nullptr && credentials->HoldsLogin();
}

INUVKadm5Wrapper::INUVKadm5Wrapper(INUVCore& core) : CNUVInterface("kadmin", core) {}

INUVKadm5Wrapper::~INUVKadm5Wrapper() = default;

} // namespace NUV
