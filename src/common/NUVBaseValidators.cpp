/*
 * Defines the core's built-in validators and registers them, along with the host-name split and
 * join helpers they share. Each Validate starts with TextToCheck, then tests the text with PCRE
 * patterns through the core's RE_match, with length limits or with number parsing. On refusal it
 * leaves a translated message in m_error, and some validators write parsed parts into `out` when
 * it is non-null. ParseHostName and UnparseHostName run the same host and domain checks but report
 * through an optional error string. Several rules come from the core's settings (VALID_USER_NAMES,
 * VALID_GROUP_NAMES, UTF8_GECOS, DOMAIN), so the results depend on configuration.
 */
#include "NUVBaseValidators.h"

#include <pcre.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "INUVCore.h"
#include "NUVIntl.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

// Patterns are matched byte-wise: a class naming Cyrillic letters holds the
// bytes of their UTF-8 forms and the ranges between those bytes. The bytes
// are written as escapes so that the source encoding cannot change them.
//
// Path characters; the letters are "А-Яа-я" (together the bytes 0x8F..0xD1).
const char* const kPathPattern =
    "^[\\/0-9A-Za-z\\xd0\\x90-\\xd0\\xaf\\xd0\\xb0-\\xd1\\x8f\\.\\-\\_]+$";
// A GECOS field without a colon; the ASCII form also refuses the letters
// "А-Яа-рс-я" (together the bytes 0x80..0xD1, so any UTF-8 sequence).
const char* const kGecosFieldPattern = "^[^\\:]*$";
const char* const kAsciiGecosFieldPattern =
    "^[^\\xd0\\x90-\\xd0\\xaf\\xd0\\xb0-\\xd1\\x80\\xd1\\x81-\\xd1\\x8f\\:]*$";
// Lower case only, and the first character may not be a period; periods may follow, so both "srv"
// and "srv.lan" match.
const char* const kHostPattern = "^[a-z0-9\\-][\\.a-z0-9\\-]*$";
// A domain always carries its leading period, e.g. ".lan"; ParseHostName keeps the period on the
// domain part so that this pattern fits it.
const char* const kDomainPattern = "^\\.[a-z0-9\\-][a-z0-9\\-\\.]*$";
// Anchored only at the start, so "localhost2" and "localhost.lan" are refused as well.
const char* const kLocalhostPattern = "^localhost";
const char* const kServicePattern = "^[A-Za-z][A-Za-z0-9\\_\\-]*$";
const char* const kPolicyNamePattern = "^[0-9A-Za-z\\_\\-]+$";
// Digits, then exactly one unit letter: "12h" matches, while "12", "1.5h" and "12hh" do not.
const char* const kLifeTimePattern = "^\\d+(d|h|m|s)$";
// Each of P, C, F, D may appear at most once and only in that order: "[PD]" and "[]" match, "[DP]"
// does not.
const char* const kHostFlagsPattern = "^\\[P?C?F?D?\\]$";
const char* const kFixedGroupPattern = "^[A-Za-z][A-Za-z0-9\\_\\-\\ ]*$";

// A placeholder inside hidden principal patterns; it is replaced by the core's server name before
// matching.
const char* const kServerMarker = "_NUV_SERVER_";

// Counted in bytes, so a name of multi-byte UTF-8 letters reaches the limit sooner than its letter
// count suggests.
constexpr size_t kNameMax = 31;
constexpr size_t kDnsNameMax = 255;
constexpr size_t kDnsLabelMax = 63;
// Both bounds are exclusive: depths 3 through 1999 are accepted.
constexpr unsigned int kTaskHistoryAbove = 2;
constexpr unsigned int kTaskHistoryBelow = 2000;

// A pattern that matches `text` as it stands: every ASCII character other
// than a letter or a digit is escaped (PCRE takes those escapes literally);
// bytes above 127 have no meaning in a pattern.
std::string LiteralPattern(const std::string& text)
{
    // Example: "srv(1).lan" becomes "srv\(1\)\.lan", and letters and digits pass unchanged.
    std::string pattern;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80 && !std::isalnum(byte))
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// The start of every check: a fresh error text and the text to check.
std::string TextToCheck(CNUVValidator& validator, const void* value, const char* file,
                        const char* function, unsigned long line)
{
    // Clearing first means an accepted value never carries the message of an earlier refusal.
    validator.ClearError();
    // A null value is raised as ENUVOutOfMemory at the caller's site, not returned as a refusal.
    if (value == nullptr)
        throw ENUVOutOfMemory("", "", file, function, line);
    // `value` must point to a std::string; the text is copied so the checks work on their own
    // copy.
    return *static_cast<const std::string*>(value);
}

// Expands to use `*this`, so it works only inside a validator's member; NUV_SITE supplies the
// file, function and line for the exception.
#define NUV_TEXT_TO_CHECK(value) TextToCheck(*this, value, NUV_SITE)

// Whether a well-formed text matches. PCRE's plain `$` also matches before a
// final line break, which would let "name\n" through to files and the
// directory; here `$` is the end of the text only.
bool Matches(INUVCore& core, const std::string& pattern, const std::string& text)
{
    // Only here and in the hidden principal check is RE_match called; every other check goes
    // through this function.
    return core.RE_match(pattern, text, PCRE_DOLLAR_ENDONLY, 0);
}

// A name of at most 31 bytes that matches `pattern`.
bool IsShortName(INUVCore& core, const std::string& pattern, const std::string& name)
{
    // The length is tested first, so an overlong name never reaches the pattern.
    return name.size() <= kNameMax && Matches(core, pattern, name);
}

// `kind` and `tail` come translated.
std::string ObjectNameMessage(const char* kind, const std::string& name, const char* tail)
{
    // `tail` is either empty or starts with a line break, so the hint appears on its own line.
    return NUV_FMT(_("Incorrect name of object %s '%s'.%s"), kind, name.c_str(), tail);
}

std::string DomainRefusal(const std::string& domain)
{
    return ObjectNameMessage(
        _("domain"), domain,
        _("\nMay contain latin letters, digits, '-', '.'. Must have prefix of a period(.)."));
}

// `kind` comes translated.
std::string GroupRefusal(const char* kind, const std::string& name)
{
    return ObjectNameMessage(
        kind, name,
        _("\nThere ara some restrictions on group name. See VALID_GROUP_NAMES parameter in "
          "'nuv.conf' file. By default it should contain latin letters, numbers, '-', '_', '.', "
          "' ' and be less than 32 characters. Should start with a letter."));
}

// Always returns false, so that a check can end as `test || Refuse(...)`; the error pointer may be
// null.
bool Refuse(std::string* error, const std::string& message)
{
    if (error != nullptr)
        *error = message;
    return false;
}

// Called only at the end of a successful chain, so the caller's error string is cleared when all
// checks passed.
bool Accept(std::string* error)
{
    if (error != nullptr)
        error->clear();
    return true;
}

// The host part of a host name: no "localhost", nothing exotic.
bool CheckHostPart(INUVCore& core, const std::string& host, std::string* error)
{
    if (!Matches(core, kHostPattern, host))
        return Refuse(error, NUV_FMT(_("Incorrect host name '%s'.%s"), host.c_str(),
                                     _("\nMay contain latin letters, digits, '-', '.'. Should be "
                                       "short or fully qualified domain name. Should not start "
                                       "with a period(.).")));
    // Runs only after the shape check, so a malformed name gets the shape message rather than the
    // localhost one.
    if (Matches(core, kLocalhostPattern, host))
        return Refuse(error, _("Host name 'localhost' is prohibited."));
    return true;
}

bool CheckDomain(INUVCore& core, const std::string& domain, std::string* error)
{
    return Matches(core, kDomainPattern, domain) || Refuse(error, DomainRefusal(domain));
}

// Seconds in a lifetime of `count` units; false when they do not fit an
// int, which is what Kerberos takes.
bool LifeTimeSeconds(const std::string& count, char unit, int& seconds)
{
    // `count` holds only digits, because the lifetime pattern matched before this runs. Checking
    // after each digit keeps the value within long long: "3000000000s" fails at its tenth digit.
    long long value = 0;
    for (const char digit : count) {
        value = value * 10 + (digit - '0');
        if (value > INT_MAX)
            return false;
    }
    // Any other unit, which can only be 's', multiplies by one. For example, "24855d" gives
    // 2147472000 and fits, while "24856d" gives 2147558400, which is above INT_MAX, and is
    // refused.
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

// The pieces of `text` between the separators; n separators give n + 1.
std::vector<std::string> SplitAt(const std::string& text, char separator)
{
    // Empty pieces are kept: "a//b" gives "a", "", "b"; "/x" gives "", "x"; and an empty text
    // gives one empty piece.
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        pieces.push_back(text.substr(start, end - start));
    pieces.push_back(text.substr(start));
    return pieces;
}

// Document names become file names that the daemon writes and removes as
// root: an empty, "." or ".." element would reach outside its directory.
bool HasUnsafeElement(const std::string& name)
{
    // Because SplitAt keeps empty pieces, a leading slash, a trailing slash or a doubled slash
    // each count as an empty element here.
    for (const std::string& element : SplitAt(name, '/'))
        if (element.empty() || element == "." || element == "..")
            return true;
    return false;
}

template <typename Validator>
void Register(INUVCore& core)
{
    // The validator is built over the same core and handed to the core inside a CNUVValidatorPtr.
    core.AddValidator(CNUVValidatorPtr(new Validator(core)));
}

} // namespace

// The order is part of the contract: a registration that fails half-way
// leaves exactly the validators before the failing one.
void RegisterBaseValidators(INUVCore& core)
{
    Register<CNUVUserNameValidator>(core);
    Register<CNUVGroupNameValidator>(core);
    Register<CNUVServiceNameValidator>(core);
    Register<CNUVPathValidator>(core);
    Register<CNUVGecosValidator>(core);
    Register<CNUVPolicyNameValidator>(core);
    Register<CNUVPolicyLifeTimeValidator>(core);
    Register<CNUVTaskHistoryValidator>(core);
    Register<CNUVHiddenPrincipalsValidator>(core);
    Register<CNUVHostNameValidator>(core);
    Register<CNUVDomainNameValidator>(core);
    Register<CNUVHostFlagsValidator>(core);
    Register<CNUVSvcGroupNameValidator>(core);
    Register<CNUVHostGroupNameValidator>(core);
    Register<CNUVLogTemplateValidator>(core);
    Register<CNUVDNSNameValidator>(core);
    Register<CNUVDocNameValidator>(core);
}

bool ParseHostName(INUVCore& core, const std::string& name, std::string& host,
                   std::string& domain, std::string* error)
{
    const std::string fullName = name; // `name` may be `host`
    // Only the first period splits the name: "srv.a.lan" gives host "srv" and domain ".a.lan".
    const size_t period = fullName.find('.');
    if (period == std::string::npos) {
        host = fullName;
        // A name without a period takes its domain from the DOMAIN setting; that value is not
        // passed through CheckDomain here.
        domain = core.SettingsValue("DOMAIN");
    } else {
        host = fullName.substr(0, period);
        // substr from the period keeps it, so the domain starts with "." as kDomainPattern
        // requires.
        domain = fullName.substr(period);
        if (!CheckDomain(core, domain, error))
            return false;
    }
    // The host part is checked last, so a bad domain is reported before a bad host.
    return CheckHostPart(core, host, error) && Accept(error);
}

bool UnparseHostName(INUVCore& core, const std::string& name, const std::string& domain,
                     std::string& fqdn, std::string* error)
{
    // kHostPattern allows periods, so `name` may already be fully qualified at this point.
    if (!CheckHostPart(core, name, error))
        return false;
    if (domain.empty()) {
        // A name that already has a period is kept as it is; otherwise the DOMAIN setting is
        // appended directly, with no separator added.
        fqdn = name.find('.') == std::string::npos ? name + core.SettingsValue("DOMAIN") : name;
    } else {
        if (!CheckDomain(core, domain, error))
            return false;
        // No separator is inserted: CheckDomain has ensured that `domain` starts with a period, so
        // "srv" + ".lan" gives "srv.lan".
        fqdn = name + domain;
    }
    return Accept(error);
}

// ---------------------------------------------------------------------------

CNUVUserNameValidator::CNUVUserNameValidator(INUVCore& core) : CNUVValidator("UserName", core) {}

bool CNUVUserNameValidator::Validate(const void* value, const void*, void*)
{
    const std::string name = NUV_TEXT_TO_CHECK(value);
    // These three fixed names are accepted before any pattern check and without any length limit.
    if (name == "K/M" || name == "admin/admin" || name == "default/user")
        return true;
    // A name beginning with a period is checked as a domain, and CheckDomain writes its refusal
    // straight into m_error.
    if (!name.empty() && name[0] == '.')
        return CheckDomain(*m_core, name, &m_error);
    // The pattern is whatever VALID_USER_NAMES holds, applied with the 31-byte limit.
    if (IsShortName(*m_core, m_core->SettingsValue("VALID_USER_NAMES"), name))
        return true;
    m_error = ObjectNameMessage(
        _("user"), name,
        _("\nThere ara some restrictions on user name. See VALID_USER_NAMES parameter in "
          "'nuv.conf' file. By default it should contain lower case latin letters, numbers, '-', "
          "'_', '.' and be less than 32 characters. Should start with a letter."));
    return false;
}

// ---------------------------------------------------------------------------

CNUVGroupNameValidator::CNUVGroupNameValidator(INUVCore& core) : CNUVValidator("GroupName", core)
{
}

bool CNUVGroupNameValidator::Validate(const void* value, const void*, void*)
{
    const std::string name = NUV_TEXT_TO_CHECK(value);
    // The pattern comes from VALID_GROUP_NAMES; Refuse fills m_error only when the pattern or the
    // length check fails.
    return IsShortName(*m_core, m_core->SettingsValue("VALID_GROUP_NAMES"), name) ||
           Refuse(&m_error, GroupRefusal(_("group"), name));
}

// ---------------------------------------------------------------------------

CNUVServiceNameValidator::CNUVServiceNameValidator(INUVCore& core)
    : CNUVValidator("ServiceName", core)
{
}

bool CNUVServiceNameValidator::Validate(const void* value, const void*, void* out)
{
    const std::string name = NUV_TEXT_TO_CHECK(value);
    const size_t slash = name.find('/');
    const std::string service = name.substr(0, slash);
    // When there is no slash, substr takes the whole name, but the slash test already refuses that
    // case.
    if (slash == std::string::npos || !Matches(*m_core, kServicePattern, service)) {
        m_error = ObjectNameMessage(
            _("service"), name,
            _("\nShould have form 'service/host'. Where 'service' should contain lower case latin "
              "letters, numbers, '-', '_' and be less than 32 characters. Should start with a "
              "letter."));
        return false;
    }
    // The realm after '@' is the KDC's business, not checked here.
    std::string hostText = name.substr(slash + 1);
    // Example: "nfs/srv.lan@R" gives service "nfs" and host text "srv.lan", which ParseHostName
    // splits into "srv" and ".lan".
    hostText = hostText.substr(0, hostText.find('@'));
    std::string host;
    std::string domain;
    std::string error;
    if (!ParseHostName(*m_core, hostText, host, domain, &error)) {
        // ParseHostName writes into a local string first, and m_error takes that message only on
        // failure.
        m_error = error;
        return false;
    }
    if (out != nullptr) {
        // `out` must point to a map of strings; the service, host and domain parts are stored
        // under fixed keys.
        auto& parts = *static_cast<std::map<std::string, std::string>*>(out);
        parts["name"] = service;
        parts["host"] = host;
        parts["domain"] = domain;
    }
    return true;
}

// ---------------------------------------------------------------------------

CNUVPathValidator::CNUVPathValidator(INUVCore& core) : CNUVValidator("Path", core) {}

bool CNUVPathValidator::Validate(const void* value, const void*, void* out)
{
    const std::string path = NUV_TEXT_TO_CHECK(value);
    // Four tests in all: the allowed characters, a leading slash, no ".." and no "//".
    // "/home/user" passes, while "/a/../b" and "home" are refused.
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

CNUVGecosValidator::CNUVGecosValidator(INUVCore& core) : CNUVValidator("Gecos", core) {}

// Full name, room number, phone, home phone and optionally anything else;
// only full success clears the message.
bool CNUVGecosValidator::Validate(const void* value, const void*, void*)
{
    const std::string gecos = NUV_TEXT_TO_CHECK(value);
    // The message is set before the tests, so each early false leaves it in place; only the final
    // ClearError removes it.
    m_error = NUV_FMT(_("Incorrect GECOS parameter '%s'.\nFormat: "
                        "user_full_name,[room_number],[phone],[home_phone][,other]\nNot allowed "
                        "character : and !# at the end."),
                      gecos.c_str());
    if (gecos.size() >= 2 && gecos.compare(gecos.size() - 2, 2, "!#") == 0)
        return false;
    const std::vector<std::string> fields = SplitAt(gecos, ',');
    // "Full Name,,," splits into four fields and is accepted; six or more fields are refused.
    if (fields.size() < 4 || fields.size() > 5)
        return false;
    // Only the exact value "1" selects the pattern that allows UTF-8.
    const char* pattern =
        m_core->SettingsValue("UTF8_GECOS") == "1" ? kGecosFieldPattern : kAsciiGecosFieldPattern;
    for (const std::string& field : fields) {
        // Fields are trimmed first, and a field that is empty after trimming skips the pattern.
        const std::string trimmed = Trim(field);
        if (!trimmed.empty() && !Matches(*m_core, pattern, trimmed))
            return false;
    }
    ClearError();
    return true;
}

// ---------------------------------------------------------------------------

CNUVPolicyNameValidator::CNUVPolicyNameValidator(INUVCore& core)
    : CNUVValidator("PolicyName", core)
{
}

bool CNUVPolicyNameValidator::Validate(const void* value, const void*, void*)
{
    const std::string name = NUV_TEXT_TO_CHECK(value);
    if (Matches(*m_core, kPolicyNamePattern, name))
        return true;
    m_error = ObjectNameMessage(_("policy"), name, "");
    return false;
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
        // The pattern has matched, so this position holds the unit letter and everything before it
        // is digits.
        const size_t unit = lifetime.find_first_not_of("0123456789");
        accepted = LifeTimeSeconds(lifetime.substr(0, unit), lifetime[unit], seconds);
    }
    if (!accepted) {
        // When `extra` is given, it is shown in the message instead of the checked text, as a C
        // string.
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

CNUVTaskHistoryValidator::CNUVTaskHistoryValidator(INUVCore& core)
    : CNUVValidator("TaskHistory", core)
{
}

bool CNUVTaskHistoryValidator::Validate(const void* value, const void*, void* out)
{
    const std::string text = NUV_TEXT_TO_CHECK(value);
    unsigned int depth = 0;
    // A text that fails conversion is refused the same way as an out-of-range depth; `out` is
    // written only for an accepted value.
    if (!str2uFitting(text, depth) || depth <= kTaskHistoryAbove || depth >= kTaskHistoryBelow) {
        m_error = NUV_FMT(_("Invalid task history parameter '%s'.\nTask history parameter should "
                            "be > 2 and < 2000."),
                          text.c_str());
        return false;
    }
    if (out != nullptr)
        *static_cast<unsigned int*>(out) = depth;
    return true;
}

// ---------------------------------------------------------------------------

CNUVHiddenPrincipalsValidator::CNUVHiddenPrincipalsValidator(INUVCore& core)
    : CNUVValidator("HiddenPrincipals", core)
{
}

// A hidden pattern that ends with the domain sees the whole name; the others
// see the name without the domain, so "^nfs/srv$" hides "nfs/srv.<domain>".
// The domain and the patterns are patterns as they stand; the server's name
// is put in literally (a "(" in it must not break every check), while
// whether the pattern ends with the domain is read from it as written.
// Unlike the other checks, these matches keep PCRE's plain `$`: they decide
// what is refused, and that `$` only refuses more.
bool CNUVHiddenPrincipalsValidator::Validate(const void* value, const void*, void*)
{
    const std::string name = NUV_TEXT_TO_CHECK(value);
    const std::string domain = m_core->domain();
    const std::string server = m_core->serverName();
    // Without a domain there is nothing to strip.
    std::string shortName = name;
    // Example: with domain ".lan", "nfs/srv.lan" gives shortName "nfs/srv".
    if (!domain.empty() && m_core->RE_match(domain + "$", name, 0, 0))
        shortName = name.substr(0, name.find(domain));
    const size_t markerLength = std::char_traits<char>::length(kServerMarker);
    for (const std::string& listed : m_core->HiddenPrincipals()) {
        std::string written = listed;
        std::string pattern = listed;
        // Only the first marker in a listed pattern is replaced.
        const size_t marker = listed.find(kServerMarker);
        if (marker != std::string::npos) {
            written.replace(marker, markerLength, server);
            pattern.replace(marker, markerLength, LiteralPattern(server));
        }
        // The test looks for the domain followed by a literal "$" at the end of the written
        // pattern. For example, "^host/_NUV_SERVER_.lan$" with domain ".lan" is matched against
        // the full name.
        const std::string& subject =
            m_core->RE_match(domain + "\\$$", written, 0, 0) ? name : shortName;
        if (m_core->RE_match(pattern, subject, 0, 0)) {
            // The message names the subject that was matched, which may be the name without its
            // domain.
            m_error = NUV_FMT(_("Service '%s' is a system or host service."), subject.c_str());
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------

CNUVHostNameValidator::CNUVHostNameValidator(INUVCore& core) : CNUVValidator("HostName", core) {}

bool CNUVHostNameValidator::Validate(const void* value, const void*, void* out)
{
    const std::string name = NUV_TEXT_TO_CHECK(value);
    std::string host;
    std::string domain;
    std::string error;
    if (!ParseHostName(*m_core, name, host, domain, &error)) {
        m_error = error;
        return false;
    }
    // A short name comes back completed: "srv" becomes "srv" followed by the DOMAIN setting.
    if (out != nullptr)
        *static_cast<std::string*>(out) = host + domain;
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
    return CheckDomain(*m_core, domain, &m_error);
}

// ---------------------------------------------------------------------------

CNUVHostFlagsValidator::CNUVHostFlagsValidator(INUVCore& core) : CNUVValidator("HostFlags", core)
{
}

bool CNUVHostFlagsValidator::Validate(const void* value, const void*, void*)
{
    const std::string flags = NUV_TEXT_TO_CHECK(value);
    if (Matches(*m_core, kHostFlagsPattern, flags))
        return true;
    m_error = NUV_FMT(_("Invalid host flags string '%s'."), flags.c_str());
    return false;
}

// ---------------------------------------------------------------------------

// Service and host groups keep their fixed pattern whatever
// "VALID_GROUP_NAMES" says, although their message points to it.
CNUVSvcGroupNameValidator::CNUVSvcGroupNameValidator(INUVCore& core)
    : CNUVValidator("SvcGroupName", core)
{
}

bool CNUVSvcGroupNameValidator::Validate(const void* value, const void*, void*)
{
    const std::string name = NUV_TEXT_TO_CHECK(value);
    // The fixed pattern admits spaces but not periods, and the 31-byte limit still applies.
    return IsShortName(*m_core, kFixedGroupPattern, name) ||
           Refuse(&m_error, GroupRefusal(_("service group"), name));
}

CNUVHostGroupNameValidator::CNUVHostGroupNameValidator(INUVCore& core)
    : CNUVValidator("HostGroupName", core)
{
}

bool CNUVHostGroupNameValidator::Validate(const void* value, const void*, void*)
{
    const std::string name = NUV_TEXT_TO_CHECK(value);
    return IsShortName(*m_core, kFixedGroupPattern, name) ||
           Refuse(&m_error, GroupRefusal(_("host group"), name));
}

// ---------------------------------------------------------------------------

CNUVLogTemplateValidator::CNUVLogTemplateValidator(INUVCore& core)
    : CNUVValidator("LogTemplate", core)
{
}

bool CNUVLogTemplateValidator::Validate(const void* value, const void*, void* out)
{
    const std::string text = NUV_TEXT_TO_CHECK(value);
    nuv_string_list words;
    // Padding to three words leaves missing words empty, so "audit .log" gets mode "" and is
    // refused as an invalid mode; any words after the third are ignored.
    StrTolist(text, words, ' ');
    words.resize(std::max<size_t>(words.size(), 3));
    auto word = words.begin();
    const std::string name = *word++;
    const std::string suffix = *word++;
    const std::string mode = *word;
    // The name and suffix are checked before the mode, so an empty template reports the
    // empty-parameter message.
    if (name.empty() || suffix.empty()) {
        m_error = _("Empty log template parameters");
        return false;
    }
    if (mode != "none" && mode != "all" && mode != "succ" && mode != "fail") {
        m_error = NUV_FMT(_("Invalid log template mode '%s'"), mode.c_str());
        return false;
    }
    if (out != nullptr) {
        auto& parts = *static_cast<std::map<std::string, std::string>*>(out);
        parts["name"] = name;
        parts["suffix"] = suffix;
        parts["mode"] = mode;
    }
    return true;
}

// ---------------------------------------------------------------------------

CNUVDNSNameValidator::CNUVDNSNameValidator(INUVCore& core) : CNUVValidator("DNSName", core) {}

bool CNUVDNSNameValidator::Validate(const void* value, const void*, void*)
{
    const std::string name = NUV_TEXT_TO_CHECK(value);
    // Only lengths are checked here, in bytes: the whole name must stay within 255 and each
    // period-separated label within 63, so a 64-byte label is refused.
    bool accepted = name.size() <= kDnsNameMax;
    for (const std::string& label : SplitAt(name, '.'))
        accepted = accepted && label.size() <= kDnsLabelMax;
    if (!accepted) {
        m_error = ObjectNameMessage(
            _("DNS name"), name,
            _("\nMay contain maximum 255 octets with maximum 63 octets between separators."));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------

CNUVDocNameValidator::CNUVDocNameValidator(INUVCore& core) : CNUVValidator("DocumentName", core)
{
}

bool CNUVDocNameValidator::Validate(const void* value, const void*, void*)
{
    const std::string name = NUV_TEXT_TO_CHECK(value);
    // An empty document name is accepted without further checks.
    if (name.empty())
        return true;
    // compare is safe on names shorter than four bytes. "report" and "NUV/report" are placed;
    // "other/report" is not, and "NUV//x" then fails on its empty element.
    const bool placed = name.find('/') == std::string::npos || name.compare(0, 4, "NUV/") == 0;
    if (placed && !HasUnsafeElement(name))
        return true;
    m_error = ObjectNameMessage(_("document"), name, "");
    return false;
}

} // namespace NUV
