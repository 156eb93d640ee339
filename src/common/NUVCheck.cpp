/*
 * Turns an empty argument into ENUVCheckError naming the calling function.
 */
#include "NUVCheck.h"

#include "NUVIntl.h"
#include "NUVUtils.h"

namespace NUV {

void CheckNotEmpty(const std::string& value, const char* function)
{
    if (value.empty())
        throw ENUVCheckError(NUV_FMT(_("Argument is empty for '%s'."), function), "");
}

} // namespace NUV
