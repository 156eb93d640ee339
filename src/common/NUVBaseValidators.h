// The validators every core registers: named checks of user names, paths,
// lifetimes, domain and DNS names and the like. Callers reach them by name
// through the core's registry; each reads settings and core values afresh at
// every check, so changes in memory apply to the next check.
//
// Every check takes a `std::string*` as `value` (null throws
// ENUVOutOfMemory); `extra` and `out` are used only where noted and may
// always be null.
#pragma once

#include "NUVValidator.h"

namespace NUV {

// Creates the base validators and adds them to the core's registry, in their
// fixed order. A name that is already taken stops the registration with the
// registry's error; those added before it stay.
void RegisterBaseValidators(INUVCore& core);

// "Path": an absolute path of plain characters, without ".." or "//".
// `out`: std::string*, the accepted path.
class CNUVPathValidator : public CNUVValidator {
public:
    explicit CNUVPathValidator(INUVCore& core);
    bool Validate(const void* value, const void* extra, void* out) override;
};

// "PolicyLifeTime": decimal digits and one of the units d, h, m, s; the
// lifetime must fit into an int in seconds. `extra`: const char*, shown in
// the message instead of the value. `out`: int*, the lifetime in seconds.
class CNUVPolicyLifeTimeValidator : public CNUVValidator {
public:
    explicit CNUVPolicyLifeTimeValidator(INUVCore& core);
    bool Validate(const void* value, const void* extra, void* out) override;
};

// "DomainName": a domain with its leading period (".example.org").
class CNUVDomainNameValidator : public CNUVValidator {
public:
    explicit CNUVDomainNameValidator(INUVCore& core);
    bool Validate(const void* value, const void* extra, void* out) override;
};

// "DNSName": at most 255 bytes, at most 63 between periods.
class CNUVDNSNameValidator : public CNUVValidator {
public:
    explicit CNUVDNSNameValidator(INUVCore& core);
    bool Validate(const void* value, const void* extra, void* out) override;
};

} // namespace NUV
