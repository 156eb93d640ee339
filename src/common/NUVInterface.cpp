/*
 * Stores the registration name and core reference; the destructor needs no extra cleanup.
 */
#include "NUVInterface.h"

namespace NUV {

CNUVInterface::CNUVInterface(const std::string& name, INUVCore& core) : m_name(name), m_core(core)
{
}

CNUVInterface::~CNUVInterface() = default;

} // namespace NUV
