// A named check of one value, kept by the core in its validator registry.
// What `value`, `extra` and `out` point to is each validator's own contract.
#pragma once

#include <string>

#include "NUVTypes.h"

namespace NUV {

class CNUVValidator {
public:
    CNUVValidator(const std::string& name, INUVCore& core);

    // True when the value is accepted (and `out`, when given, is filled);
    // false with the reason in error(). The base class checks nothing and
    // refuses to be used.
    virtual bool Validate(const void* value, const void* extra, void* out);
    virtual ~CNUVValidator();

    const std::string& name() const { return m_name; }
    const std::string& error() const { return m_error; }
    void ClearError();

protected:
    std::string m_name;
    INUVCore* m_core;
    std::string m_error;
};

} // namespace NUV
