// What the connections ask of the SASL library before the LDAP library's
// first use of it.
#pragma once

namespace NUV {

// Lets the SASL library's client side load only the plug-ins of the
// mechanisms the connections bind with (GSSAPI), when the library came into
// the process with this module and nobody has set that side up yet;
// otherwise leaves it to the process. Says which it did: at Notice when it
// made the set-up, at Debug when it left it.
void LimitSaslPlugins();

} // namespace NUV
