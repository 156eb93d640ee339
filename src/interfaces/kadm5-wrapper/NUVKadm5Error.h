// The kadmin module's exception, and the rule by which a failed Kerberos or
// kadm5 call of a session becomes one.
#pragma once

#include <krb5.h>
#include <libintl.h>

#include <string>

#include "NUVException.h"

namespace NUV {

class ENUVKadm5Error : public ENUVError {
public:
    // Details: the library's text of the code with a context, else the number.
    ENUVKadm5Error(const std::string& msg, krb5_context ctx, long code);
    // The message also names the failing step's source position.
    ENUVKadm5Error(const std::string& msg, krb5_context ctx, long code, const std::string& file,
                   const std::string& function, unsigned long line);
    ~ENUVKadm5Error() override;

private:
    void SetDetails(krb5_context ctx, long code);
};

// The kadm5 codes that mean the caller lacks a right (get, add, modify,
// delete, insufficient).
bool IsKadm5AuthCode(long code);

// The error for a failed call at a site (NUV_SITE): a missing right is told
// as such, anything else with the step's own message and position.
ENUVKadm5Error Kadm5Failure(const std::string& msg, krb5_context ctx, long code,
                            const std::string& file, const std::string& function,
                            unsigned long line);

} // namespace NUV

// Texts that the module shares with the core are translated in its domain.
#define NUV_CORE_TEXT(text) dgettext("libnuv-core", text)
