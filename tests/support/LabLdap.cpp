// The lab's libldap connections for benchmarks: bound over GSSAPI, or as
// the root DN.
#include "LabLdap.h"

#include <sasl/sasl.h>

#include <string>

#include "DirectoryLab.h"

namespace nuvtest {

namespace {

// GSSAPI asks nothing that the tickets do not answer.
int NoInteraction(LDAP*, unsigned, void*, void* prompts)
{
    for (auto* prompt = static_cast<sasl_interact_t*>(prompts); prompt->id != SASL_CB_LIST_END;
         ++prompt)
        prompt->result = "";
    return LDAP_SUCCESS;
}

// Connected to the lab's server and bound by `bind`; null when either fails.
template <typename Bind> LDAP* BoundLdap(const Bind& bind)
{
    LDAP* ld = nullptr;
    const std::string uri = std::string("ldap://") + DirectoryLab::kServer;
    int version = LDAP_VERSION3;
    if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_SUCCESS ||
        bind(ld) != LDAP_SUCCESS) {
        if (ld != nullptr)
            ldap_unbind_ext_s(ld, nullptr, nullptr);
        return nullptr;
    }
    return ld;
}

} // namespace

LDAP* LabGssapiLdap()
{
    return BoundLdap([](LDAP* ld) {
        return ldap_sasl_interactive_bind_s(ld, nullptr, "GSSAPI", nullptr, nullptr,
                                            LDAP_SASL_QUIET, NoInteraction, nullptr);
    });
}

LDAP* LabRootDnLdap()
{
    return BoundLdap([](LDAP* ld) {
        std::string password = DirectoryLab::kRootPassword;
        berval credentials{static_cast<ber_len_t>(password.size()), password.data()};
        return ldap_sasl_bind_s(ld, DirectoryLab::kRootDn, LDAP_SASL_SIMPLE, &credentials,
                                nullptr, nullptr, nullptr);
    });
}

} // namespace nuvtest
