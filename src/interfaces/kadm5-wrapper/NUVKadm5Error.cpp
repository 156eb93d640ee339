/*
 * Builds the kadmin module's exceptions. Each constructor sets a translated message, then
 * SetDetails adds the library's text for the code, or the bare number when there is no context,
 * and rebuilds the full text through makewhat. Kadm5Failure picks the constructor: a kadm5
 * authorization code gets a fixed access message with no source position, and any other code keeps
 * the caller's message, file, function and line.
 */
#include "NUVKadm5Error.h"

#include <kadm5/admin.h>

#include <cstdint>

#include "NUVConvert.h"
#include "NUVIntl.h"
#include "NUVKrb5Err.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

// The library reads its codes as 32-bit values.
int Code32(long code) { return static_cast<int32_t>(code); }

} // namespace

// The base gets msg, but the message is replaced below by the translated prefix, with ": msg"
// appended only when msg is non-empty.
ENUVKadm5Error::ENUVKadm5Error(const std::string& msg, krb5_context ctx, long code)
    : ENUVError(msg, "")
{
    m_message = _("MIT Kerberos V5 error");
    if (!msg.empty())
        m_message += ": " + msg;
    SetDetails(ctx, code);
}

ENUVKadm5Error::ENUVKadm5Error(const std::string& msg, krb5_context ctx, long code,
                               const std::string& file, const std::string& function,
                               unsigned long line)
    : ENUVError(msg, "", file, function, line)
{
    // A constructor must not throw: a translation that lost a placeholder
    // falls back to the original format.
    m_message = FormatOrFallback(_("MIT Kerberos V5 error: %s in %s:%d(%s)"),
                                 "MIT Kerberos V5 error: %s in %s:%d(%s)", 4, msg.c_str(),
                                 ExtractFileName(file.c_str()), static_cast<int>(line),
                                 function.c_str());
    SetDetails(ctx, code);
}

ENUVKadm5Error::~ENUVKadm5Error() = default;

void ENUVKadm5Error::SetDetails(krb5_context ctx, long code)
{
    // Both paths narrow the code to 32 bits first.
    m_details = ctx != nullptr ? krb5err2str(ctx, Code32(code)) : i2str(Code32(code));
    makewhat();
}

// A range check: every code between the two bounds counts as a missing right.
bool IsKadm5AuthCode(long code) { return code >= KADM5_AUTH_GET && code <= KADM5_AUTH_INSUFFICIENT; }

ENUVKadm5Error Kadm5Failure(const std::string& msg, krb5_context ctx, long code,
                            const std::string& file, const std::string& function,
                            unsigned long line)
{
    if (IsKadm5AuthCode(code))
        return ENUVKadm5Error(
            NUV_CORE_TEXT("Insufficient access. The user should have administrator privilege."),
            ctx, code);
    return ENUVKadm5Error(msg, ctx, code, file, function, line);
}

} // namespace NUV
