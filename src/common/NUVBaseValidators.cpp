#include "NUVBaseValidators.h"

#include <climits>

#include "INUVCore.h"
#include "NUVIntl.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

// Patterns are matched byte-wise: the Cyrillic letters of a class stand for
// the bytes of their UTF-8 forms and the ranges between those bytes.
const char* const kPathPattern = "^[\\/0-9A-Za-zА-Яа-я\\.\\-\\_]+$";
const char* const kDomainPattern = "^\\.[a-z0-9\\-][a-z0-9\\-\\.]*$";
const char* const kLifeTimePattern = "^\\d+(d|h|m|s)$";

constexpr size_t kDnsNameMax = 255;
constexpr size_t kDnsLabelMax = 63;

// The start of every check: a fresh error text and the text to check.
std::string TextToCheck(CNUVValidator& validator, const void* value, const char* file,
                        const char* function, unsigned long line)
{
    validator.ClearError();
    if (value == nullptr)
        throw ENUVOutOfMemory("", "", file, function, line);
    return *static_cast<const std::string*>(value);
}

#define NUV_TEXT_TO_CHECK(value) TextToCheck(*this, value, NUV_SITE)

bool Matches(INUVCore& core, const char* pattern, const std::string& text)
{
    return core.RE_match(pattern, text, 0, 0);
}

// `kind` and `tail` come translated.
std::string ObjectNameMessage(const char* kind, const std::string& name, const char* tail)
{
    return NUV_FMT(_("Incorrect name of object %s '%s'.%s"), kind, name.c_str(), tail);
}

std::string DomainRefusal(const std::string& domain)
{
    return ObjectNameMessage(
        _("domain"), domain,
        _("\nMay contain latin letters, digits, '-', '.'. Must have prefix of a period(.)."));
}

// Seconds in a lifetime of `count` units; false when they do not fit an
// int, which is what Kerberos takes.
bool LifeTimeSeconds(const std::string& count, char unit, int& seconds)
{
    long long value = 0;
    for (const char digit : count) {
        value = value * 10 + (digit - '0');
        if (value > INT_MAX)
            return false;
    }
    switch (unit) {
    case 'd': value *= 86400; break;
    case 'h': value *= 3600; break;
    case 'm': value *= 60; break;
    default: break;
    }
    if (value > INT_MAX)
        return false;
    seconds = static_cast<int>(value);
    return true;
}

template <typename Validator>
void Register(INUVCore& core)
{
    core.AddValidator(CNUVValidatorPtr(new Validator(core)));
}

} // namespace

// The order is part of the contract: a registration that fails half-way
// leaves exactly the validators before the failing one.
void RegisterBaseValidators(INUVCore& core)
{
    Register<CNUVPathValidator>(core);
    Register<CNUVPolicyLifeTimeValidator>(core);
    Register<CNUVDomainNameValidator>(core);
    Register<CNUVDNSNameValidator>(core);
}

// ---------------------------------------------------------------------------

CNUVPathValidator::CNUVPathValidator(INUVCore& core) : CNUVValidator("Path", core) {}

bool CNUVPathValidator::Validate(const void* value, const void*, void* out)
{
    const std::string path = NUV_TEXT_TO_CHECK(value);
    if (!Matches(*m_core, kPathPattern, path) || !Matches(*m_core, "^\\/", path) ||
        Matches(*m_core, "\\.\\.", path) || Matches(*m_core, "\\/\\/", path)) {
        m_error = NUV_FMT(_("Incorrect path '%s'.\nShould be an absolute path. Should not contain "
                            "any exotic characters.\nCharacters allowed: latin letters, digits, "
                            "'-', '_'.\nConstructs like '..' and '//' are not allowed."),
                          path.c_str());
        return false;
    }
    if (out != nullptr)
        *static_cast<std::string*>(out) = path;
    return true;
}

// ---------------------------------------------------------------------------

CNUVPolicyLifeTimeValidator::CNUVPolicyLifeTimeValidator(INUVCore& core)
    : CNUVValidator("PolicyLifeTime", core)
{
}

bool CNUVPolicyLifeTimeValidator::Validate(const void* value, const void* extra, void* out)
{
    const std::string lifetime = NUV_TEXT_TO_CHECK(value);
    int seconds = 0;
    bool accepted = Matches(*m_core, kLifeTimePattern, lifetime);
    if (accepted) {
        const size_t unit = lifetime.find_first_not_of("0123456789");
        accepted = LifeTimeSeconds(lifetime.substr(0, unit), lifetime[unit], seconds);
    }
    if (!accepted) {
        const char* shown = extra != nullptr ? static_cast<const char*>(extra) : lifetime.c_str();
        m_error = NUV_FMT(_("Incorrect lifetime parameter '%s'. Should be in form: NNd (for days) "
                            "or NNh (for hours) or NNm (for minutes)."),
                          shown);
        return false;
    }
    if (out != nullptr)
        *static_cast<int*>(out) = seconds;
    return true;
}

// ---------------------------------------------------------------------------

CNUVDomainNameValidator::CNUVDomainNameValidator(INUVCore& core)
    : CNUVValidator("DomainName", core)
{
}

bool CNUVDomainNameValidator::Validate(const void* value, const void*, void*)
{
    const std::string domain = NUV_TEXT_TO_CHECK(value);
    if (!Matches(*m_core, kDomainPattern, domain)) {
        m_error = DomainRefusal(domain);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------

CNUVDNSNameValidator::CNUVDNSNameValidator(INUVCore& core) : CNUVValidator("DNSName", core) {}

bool CNUVDNSNameValidator::Validate(const void* value, const void*, void*)
{
    const std::string name = NUV_TEXT_TO_CHECK(value);
    bool accepted = name.size() <= kDnsNameMax;
    for (size_t start = 0; accepted && start <= name.size();) {
        size_t end = name.find('.', start);
        if (end == std::string::npos)
            end = name.size();
        accepted = end - start <= kDnsLabelMax;
        start = end + 1;
    }
    if (!accepted) {
        m_error = ObjectNameMessage(
            _("DNS name"), name,
            _("\nMay contain maximum 255 octets with maximum 63 octets between separators."));
        return false;
    }
    return true;
}

} // namespace NUV
