/*
 * Base validator: it keeps a name and the core, refuses Validate by throwing an ENUVError that
 * names the validator, and resets the error text.
 */
#include "NUVValidator.h"

#include "NUVIntl.h"
#include "NUVUtils.h"

namespace NUV {

CNUVValidator::CNUVValidator(const std::string& name, INUVCore& core) : m_name(name), m_core(&core)
{
}

CNUVValidator::~CNUVValidator() = default;

bool CNUVValidator::Validate(const void*, const void*, void*)
{
    throw ENUVError(NUV_FMT(_("Validator '%s' does not provide validation."), m_name.c_str()), "");
}

void CNUVValidator::ClearError() { m_error = _("No error"); }

} // namespace NUV
