// The validators every core registers: named checks of user, group, service,
// host, domain, DNS, policy and document names, paths, GECOS texts,
// lifetimes, host flags and audit-log templates. Callers reach them by name
// through the core's registry; each reads settings and core values afresh at
// every check, so changes in memory apply to the next check.
//
// Every check takes a `std::string*` as `value` (null throws
// ENUVOutOfMemory); `extra` and `out` are used only where noted and may
// always be null. A `$` in the validators' patterns stands for the end of the
// text only, so a trailing line break never passes as part of a name.
#pragma once

#include <string>

#include "NUVValidator.h"

namespace NUV {

// Creates the base validators and adds them to the core's registry, in the
// order of the declarations below. A name that is already taken stops the
// registration with the registry's error; those added before it stay.
void RegisterBaseValidators(INUVCore& core);

// Splits a short or fully qualified host name into the host part and the
// domain with its leading period (the setting "DOMAIN" for a short name) and
// checks both. On failure the reason goes to `*error` (when given); on
// success `*error` is emptied. `name` may be the same object as `host`.
bool ParseHostName(INUVCore& core, const std::string& name, std::string& host,
                   std::string& domain, std::string* error);

// The opposite direction: checks a host name and an optional domain and
// builds the fully qualified name. A name without a period and no domain
// is completed with the setting "DOMAIN".
bool UnparseHostName(INUVCore& core, const std::string& name, const std::string& domain,
                     std::string& fqdn, std::string* error);

// "UserName": the Kerberos system names "K/M", "admin/admin" and
// "default/user"; a domain name (leading period); or at most 31 bytes
// matching the setting "VALID_USER_NAMES".
class CNUVUserNameValidator : public CNUVValidator {
public:
    explicit CNUVUserNameValidator(INUVCore& core);
    bool Validate(const void* value, const void* extra, void* out) override;
};

// "GroupName": at most 31 bytes matching the setting "VALID_GROUP_NAMES".
class CNUVGroupNameValidator : public CNUVValidator {
public:
    explicit CNUVGroupNameValidator(INUVCore& core);
    bool Validate(const void* value, const void* extra, void* out) override;
};

// "ServiceName": "service/host" with an optional "@REALM", which is not
// checked. `out`: std::map<std::string, std::string>*, keys "name", "host"
// and "domain".
class CNUVServiceNameValidator : public CNUVValidator {
public:
    explicit CNUVServiceNameValidator(INUVCore& core);
    bool Validate(const void* value, const void* extra, void* out) override;
};

// "Path": an absolute path of plain characters, without ".." or "//".
// `out`: std::string*, the accepted path.
class CNUVPathValidator : public CNUVValidator {
public:
    explicit CNUVPathValidator(INUVCore& core);
    bool Validate(const void* value, const void* extra, void* out) override;
};

// "Gecos": four or five comma-separated fields without a colon, not ending
// in "!#"; plain ASCII unless the setting "UTF8_GECOS" is "1".
class CNUVGecosValidator : public CNUVValidator {
public:
    explicit CNUVGecosValidator(INUVCore& core);
    bool Validate(const void* value, const void* extra, void* out) override;
};

// "PolicyName": latin letters, digits, '_' and '-'.
class CNUVPolicyNameValidator : public CNUVValidator {
public:
    explicit CNUVPolicyNameValidator(INUVCore& core);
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

// "TaskHistory": a number above 2 and below 2000. `out`: unsigned int*.
class CNUVTaskHistoryValidator : public CNUVValidator {
public:
    explicit CNUVTaskHistoryValidator(INUVCore& core);
    bool Validate(const void* value, const void* extra, void* out) override;
};

// "HiddenPrincipals": accepts a principal name (without realm) that is none
// of the core's hidden system principals; needs loaded settings.
class CNUVHiddenPrincipalsValidator : public CNUVValidator {
public:
    explicit CNUVHiddenPrincipalsValidator(INUVCore& core);
    bool Validate(const void* value, const void* extra, void* out) override;
};

// "HostName": what ParseHostName accepts. `out`: std::string*, the fully
// qualified host name.
class CNUVHostNameValidator : public CNUVValidator {
public:
    explicit CNUVHostNameValidator(INUVCore& core);
    bool Validate(const void* value, const void* extra, void* out) override;
};

// "DomainName": a domain with its leading period (".example.org").
class CNUVDomainNameValidator : public CNUVValidator {
public:
    explicit CNUVDomainNameValidator(INUVCore& core);
    bool Validate(const void* value, const void* extra, void* out) override;
};

// "HostFlags": "[PCFD]" with each letter optional, in this order.
class CNUVHostFlagsValidator : public CNUVValidator {
public:
    explicit CNUVHostFlagsValidator(INUVCore& core);
    bool Validate(const void* value, const void* extra, void* out) override;
};

// "SvcGroupName": at most 31 bytes, a latin letter and then latin letters,
// digits, '_', '-' and blanks.
class CNUVSvcGroupNameValidator : public CNUVValidator {
public:
    explicit CNUVSvcGroupNameValidator(INUVCore& core);
    bool Validate(const void* value, const void* extra, void* out) override;
};

// "HostGroupName": as "SvcGroupName".
class CNUVHostGroupNameValidator : public CNUVValidator {
public:
    explicit CNUVHostGroupNameValidator(INUVCore& core);
    bool Validate(const void* value, const void* extra, void* out) override;
};

// "LogTemplate": "name suffix mode" separated by blanks, mode one of
// "none", "all", "succ", "fail"; further words are ignored.
// `out`: std::map<std::string, std::string>*, keys "name", "suffix", "mode".
class CNUVLogTemplateValidator : public CNUVValidator {
public:
    explicit CNUVLogTemplateValidator(INUVCore& core);
    bool Validate(const void* value, const void* extra, void* out) override;
};

// "DNSName": at most 255 bytes, at most 63 between periods.
class CNUVDNSNameValidator : public CNUVValidator {
public:
    explicit CNUVDNSNameValidator(INUVCore& core);
    bool Validate(const void* value, const void* extra, void* out) override;
};

// "DocumentName": a file name in the documents directory, or a path below
// "NUV/". No element may be empty, "." or "..", so a name never leaves the
// directory. The empty name (the loaded document itself) passes.
class CNUVDocNameValidator : public CNUVValidator {
public:
    explicit CNUVDocNameValidator(INUVCore& core);
    bool Validate(const void* value, const void* extra, void* out) override;
};

} // namespace NUV
