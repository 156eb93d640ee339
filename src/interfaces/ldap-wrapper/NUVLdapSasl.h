// What the connections ask of the SASL library before the LDAP library's
// first use of it.
#pragma once

namespace NUV {

// Lets the SASL library's client side load only the plug-ins of the
// mechanisms the connections bind with (GSSAPI), when this process has not
// set that side up yet; otherwise leaves it as whoever set it up chose.
void LimitSaslPlugins();

} // namespace NUV
