// Argument checks shared by the runtime helpers.
#pragma once

#include <string>

namespace NUV {

// Throws ENUVCheckError "Argument is empty for '%s'." naming `function` when
// `value` is empty.
void CheckNotEmpty(const std::string& value, const char* function);

} // namespace NUV
