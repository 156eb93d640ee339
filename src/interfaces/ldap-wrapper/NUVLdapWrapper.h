// The object that the LDAP module registers with the core under "ldap".
#pragma once

#include <string>

#include "INUVLdapWrapper.h"

namespace NUV {

class CNUVLdapWrapper : public INUVLdapWrapper {
public:
    // Publishes the host's LDAP URLs in the setting "NUV_PRM_LDAP_URIS";
    // needs the settings loaded.
    explicit CNUVLdapWrapper(INUVCore& core);
    ~CNUVLdapWrapper() override;

    std::shared_ptr<INUVLdapConnection> getConnection() override;
    void RegisterLdapSchema(const std::string& name) override;
    std::string getDefaultURIs() override;
};

} // namespace NUV
