/*
 * Converts between numbers, text, times and names for the rest of the program, with each function
 * working on its own and carrying no state beyond one C locale object. That object is created on
 * first use and shared by every formatting and parsing of times, so day and month names are always
 * English. The number parsers write their output only after a successful conversion, and the
 * "Fitting" variants also reject digits whose value needs more than 32 bits. The name helpers work
 * with domains written with a leading dot, which HostDomain produces and DomainToDn,
 * DomainToRealm, DnToDomain and RealmToDomain convert to and from.
 */
#include "NUVConvert.h"

#include <langinfo.h>
#include <locale.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "NUVCheck.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

// Abbreviated English day and month names with a numeric zone offset, which StrToTime reads back
// through the same format.
const char* const kRfcTimeFormat = "%a, %d %b %Y %H:%M:%S %z";
const char* const kLocaleFile = "/etc/default/locale";
// Sizes the 40-byte buffer of FormatTime, counting the terminator.
constexpr size_t kTimeTextMax = 39;

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Day and month names are always formatted and parsed in English. A locale
// object of our own keeps that from touching the locale of the process,
// which other threads (and the program that loaded us) are using.
locale_t CLocale()
{
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

// The RFC 2822 form, or the date-and-time form of the caller's locale.
std::string TimeFormat(bool rfc) { return rfc ? kRfcTimeFormat : nl_langinfo(_DATE_FMT); }

std::string FormatTime(const struct tm& tm, const std::string& format)
{
    char text[kTimeTextMax + 1];
    // strftime_l returns 0 when the text and its terminator do not fit the buffer, so a time
    // longer than 39 characters comes back as an empty string.
    const size_t length = strftime_l(text, sizeof text, format.c_str(), &tm, CLocale());
    return std::string(text, length);
}

// Each byte goes to `map` as an unsigned char value, because the ctype functions take no negative
// value other than EOF.
std::string MapBytes(const std::string& text, int (*map)(int))
{
    std::string result(text);
    for (char& c : result)
        c = static_cast<char>(map(static_cast<unsigned char>(c)));
    return result;
}

// Lets the compiler check the arguments of every Printed call against its format.
std::string Printed(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string Printed(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    return text;
}

// Reads one number with a scanf directive; the output is written only
// when the directive converted one.
template <typename Number>
bool ScanNumber(const std::string& text, const char* directive, Number& out)
{
    Number value{};
    if (std::sscanf(text.c_str(), directive, &value) != 1)
        return false;
    out = value;
    return true;
}

} // namespace

// Numbers --------------------------------------------------------------------

bool strTou64(const std::string& text, unsigned long& out)
{
    // sscanf with %lu skips leading blanks, accepts a sign and ignores trailing text, so "12x"
    // gives 12 and true.
    return ScanNumber(text, "%20lu", out);
}

// The width keeps only ten digits: "12345678901" gives 1234567890 and true, which str2uFitting
// catches.
bool str2u(const std::string& text, unsigned int& out) { return ScanNumber(text, "%10u", out); }

namespace {

// Whether the digits starting at text[first] (in the given base) make a
// number that fits 32 bits; a sign or no digit there is no fitting number.
bool DigitsFit(const std::string& text, size_t first, int base, unsigned long long& whole)
{
    // A sign or blank at `first` fails here, so "-1" and "+1" never fit.
    if (first >= text.size() || !std::isdigit(static_cast<unsigned char>(text[first])))
        return false;
    errno = 0;
    whole = std::strtoull(text.c_str() + first, nullptr, base);
    // ERANGE means the digits exceeded even unsigned long long.
    return errno != ERANGE && whole <= UINT_MAX;
}

} // namespace

bool str2uFitting(const std::string& text, unsigned int& out)
{
    size_t first = 0;
    while (first < text.size() && IsSpace(text[first]))
        ++first;
    unsigned long long whole = 0;
    // Leading zeros beyond ten digits still make str2u read another number.
    unsigned int value = 0;
    // Both readings must agree: "4294967296" fails the range test, and "00000000042" gives 42 here
    // but 4 from str2u, so both are refused.
    if (!DigitsFit(text, first, 10, whole) || !str2u(text, value) || value != whole)
        return false;
    out = value;
    return true;
}

// The width of ten counts a sign, so "-123456789" is the longest negative text read whole.
bool str2i(const std::string& text, int& out) { return ScanNumber(text, "%10d", out); }

bool hex2u(const std::string& text, unsigned int& out)
{
    // Uppercasing first lets "0x1f" match the literal "0X"; the text must start with that prefix,
    // without blanks, and gives 31.
    return ScanNumber(string2upper(text), "0X%8X", out);
}

// The leading "0" is matched literally before the digits, so "017" gives 15, "00" gives 0 and a
// lone "0" fails.
bool oct2u(const std::string& text, unsigned int& out) { return ScanNumber(text, "0%16o", out); }

bool oct2uFitting(const std::string& text, unsigned int& out)
{
    unsigned long long whole = 0;
    unsigned int value = 0;
    // Digits are checked from the character after the leading zero: "037777777777" is UINT_MAX and
    // fits, "040000000000" is 2^32 and fails.
    if (text.empty() || text[0] != '0' || !DigitsFit(text, 1, 8, whole) || !oct2u(text, value) ||
        value != whole)
        return false;
    out = value;
    return true;
}

std::string u64Tostr(unsigned long value) { return Printed("%lu", value); }

std::string u2str(unsigned int value) { return Printed("%u", value); }

// Uppercase digits after a lowercase prefix, e.g. 255 becomes "0xFF", which hex2u reads back.
std::string u2hex(unsigned int value) { return Printed("0x%X", value); }

// 8 becomes "010", the form oct2u reads.
std::string u2oct(unsigned int value) { return Printed("0%o", value); }

std::string i2str(int value) { return Printed("%d", value); }

// Texts ----------------------------------------------------------------------

std::string TrimLeft(const std::string& text)
{
    const auto first = std::find_if_not(text.begin(), text.end(), IsSpace);
    return std::string(first, text.end());
}

std::string TrimRight(const std::string& text)
{
    const auto last = std::find_if_not(text.rbegin(), text.rend(), IsSpace);
    // base() points one past the last non-space character; an all-space text gives an empty
    // result.
    return std::string(text.begin(), last.base());
}

std::string Trim(const std::string& text) { return TrimRight(TrimLeft(text)); }

std::string Unquote(const std::string& text)
{
    const std::string trimmed = Trim(text);
    const auto isQuote = [](char c) { return c == '"' || c == '\''; };
    // Each end is only tested for being some quote character, not the same one; a lone quote gives
    // the empty string.
    if (trimmed.empty() || !isQuote(trimmed.front()) || !isQuote(trimmed.back()))
        return trimmed;
    if (trimmed.size() < 2)
        return std::string();
    return trimmed.substr(1, trimmed.size() - 2);
}

std::string Quote(const std::string& text, bool always)
{
    const std::string trimmed = Trim(text);
    // Only a blank, not a tab, makes quoting necessary; quotes inside the text are left as they
    // are.
    if (always || trimmed.find(' ') != std::string::npos)
        return "\"" + trimmed + "\"";
    return trimmed;
}

namespace {

void AppendByteEscape(std::string& out, unsigned char byte)
{
    // Four characters, e.g. "\x1b", plus the terminator.
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
    out += hex;
}

// The length of the UTF-8 character at `at` that a log line may show as it
// is: a whole, shortest form of a character that neither controls a
// terminal (C1, U+0080 to U+009F) nor breaks a line (U+2028, U+2029); 0
// for any other byte there, which is shown as an escape.
size_t ShownCharacterAt(const std::string& text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    // Lead bytes C0, C1, F5 to FF and continuation bytes 80 to BF start no shown character.
    const size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                          : lead >= 0xe0 && lead <= 0xef ? 3
                          : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                         : 0;
    // A character cut short by the end of the text is escaped byte by byte.
    if (length == 0 || text.size() - at < length)
        return 0;
    for (size_t i = 1; i < length; ++i)
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
    // Overlong forms, surrogates and code points beyond U+10FFFF.
    if ((lead == 0xe0 && byte(1) < 0xa0) || (lead == 0xed && byte(1) > 0x9f) ||
        (lead == 0xf0 && byte(1) < 0x90) || (lead == 0xf4 && byte(1) > 0x8f))
        return 0;
    // C2 80 to C2 9F encode the C1 controls.
    if (lead == 0xc2 && byte(1) <= 0x9f)
        return 0;
    if (lead == 0xe2 && byte(1) == 0x80 && (byte(2) == 0xa8 || byte(2) == 0xa9))
        return 0;
    return length;
}

// The escaped form of the character at `at` appended to `out`; the number
// of bytes of `text` it took.
size_t AppendEscaped(std::string& out, const std::string& text, size_t at)
{
    // Tab becomes "\t", byte 01 becomes "\x01", a stray byte FF becomes "\xff" and takes one byte;
    // the two bytes C3 A9 are copied and 2 returned.
    const char c = text[at];
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
    case '\\':
        out += "\\\\";
        return 1;
    case '\n':
        out += "\\n";
        return 1;
    case '\r':
        out += "\\r";
        return 1;
    case '\t':
        out += "\\t";
        return 1;
    default:
        break;
    }
    if (byte < 0x20 || byte == 0x7f) {
        AppendByteEscape(out, byte);
        return 1;
    }
    if (byte < 0x80) {
        out += c;
        return 1;
    }
    const size_t length = ShownCharacterAt(text, at);
    if (length == 0) {
        AppendByteEscape(out, byte);
        return 1;
    }
    out.append(text, at, length);
    return length;
}

} // namespace

std::string LoggedText(const std::string& text, size_t limit)
{
    std::string logged;
    for (size_t taken = 0; taken < text.size();) {
        // An escape or a character goes whole or not at all.
        const size_t before = logged.size();
        const size_t took = AppendEscaped(logged, text, taken);
        // The limit applies to the escaped text only: "abc\n" with limit 4 grows to five
        // characters at the newline, falls back to "abc" and returns "abc... (cut, 4 bytes in
        // all)", longer than the limit.
        if (logged.size() > limit) {
            logged.resize(before);
            return NUV_FMT(_("%s... (cut, %lu bytes in all)"), logged.c_str(),
                           static_cast<unsigned long>(text.size()));
        }
        taken += took;
    }
    return logged;
}

std::string& StrAppend(std::string& dst, const std::string& s)
{
    // An empty `s` still adds the separator, so "a" becomes "a, ".
    if (!dst.empty())
        dst += ", ";
    dst += s;
    return dst;
}

std::string Capitallize(const std::string& text)
{
    std::string result(text);
    if (!result.empty())
        result[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(result[0])));
    return result;
}

std::string string2upper(const std::string& text)
{
    // std::toupper follows the process's global C locale, unlike the time functions.
    return MapBytes(text, [](int c) { return std::toupper(c); });
}

std::string string2lower(const std::string& text)
{
    return MapBytes(text, [](int c) { return std::tolower(c); });
}

// Lists ----------------------------------------------------------------------

void list_merge(nuv_string_list& a, const nuv_string_list& b)
{
    // Duplicates already in `a` stay; a repeated item of `b` is added only once because the test
    // sees earlier additions.
    for (const std::string& item : b)
        if (!IsMemberOfList(a, item))
            a.push_back(item);
}

void list_subtract(nuv_string_list& a, const nuv_string_list& b)
{
    // Every occurrence in `a` goes, not just the first.
    a.remove_if([&b](const std::string& item) { return IsMemberOfList(b, item); });
}

void list_intersect(nuv_string_list& a, const nuv_string_list& b)
{
    a.remove_if([&b](const std::string& item) { return !IsMemberOfList(b, item); });
}

bool IsMemberOfList(const nuv_string_list& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::string listToStr(const nuv_string_list& list)
{
    std::string text;
    for (const std::string& item : list)
        StrAppend(text, item);
    return text;
}

// Appends to `out` without clearing it; "a, 'b,c' ,d" gives "a", "'b,c'" and "d", keeping the
// quotes, "a,,b" gives an empty middle item, and a trailing separator adds none.
void StrTolist(const std::string& text, nuv_string_list& out, char sep)
{
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && text[pos] != sep && IsSpace(text[pos]))
            ++pos;
        // A quoted stretch at the start of an item keeps its separators; an
        // opening quote without its closing one is an ordinary character.
        size_t searchFrom = pos;
        if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) {
            const size_t closing = text.find(text[pos], pos + 1);
            if (closing != std::string::npos)
                searchFrom = closing + 1;
        }
        const size_t end = text.find(sep, searchFrom);
        if (end == std::string::npos)
            break;
        out.push_back(Trim(text.substr(pos, end - pos)));
        pos = end + 1;
    }
    if (pos < text.size())
        out.push_back(Trim(text.substr(pos)));
}

// Times ----------------------------------------------------------------------

std::string TimeToStr(time_t t, bool rfc)
{
    // With rfc false the layout comes from the LC_TIME category of the process, while names are
    // still written in English through CLocale.
    const std::string format = TimeFormat(rfc);
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr)
        return std::string();
    return FormatTime(tm, format);
}

time_t StrToTime(const std::string& text, bool rfc)
{
    if (text.empty())
        return 0;
    // The zone offset field is only written when the text carries one.
    constexpr long kNoOffset = LONG_MIN;
    struct tm tm {};
    tm.tm_gmtoff = kNoOffset;
    // The result of strptime_l is not checked; fields it did not reach stay zero and a time is
    // still computed.
    strptime_l(text.c_str(), TimeFormat(rfc).c_str(), &tm, CLocale());
    const long offset = tm.tm_gmtoff;
    if (offset != kNoOffset)
        return timegm(&tm) - offset;
    // Without an offset the C library decides whether daylight saving applies.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

time_t GeneralizedTimeToTime(const std::string& text)
{
    struct Field {
        size_t pos;
        size_t length;
    };
    static const Field fields[] = {{0, 4}, {4, 2}, {6, 2}, {8, 2}, {10, 2}, {12, 2}};
    int values[6] = {};
    // Only the final Z and the first fourteen characters are checked; anything between, such as a
    // fraction of seconds, is ignored.
    bool valid = !text.empty() && text.back() == 'Z';
    for (size_t i = 0; valid && i < 6; ++i)
        valid = text.size() >= fields[i].pos + fields[i].length &&
                str2i(text.substr(fields[i].pos, fields[i].length), values[i]);
    if (!valid)
        throw ENUVInternalError(NUV_FMT(_("Invalid GeneralizedTime value '%s'."), text.c_str()),
                                "", NUV_SITE);
    struct tm tm {};
    tm.tm_year = values[0] - 1900;
    tm.tm_mon = values[1] - 1;
    tm.tm_mday = values[2];
    tm.tm_hour = values[3];
    tm.tm_min = values[4];
    tm.tm_sec = values[5];
    // timegm normalises fields out of range instead of refusing them.
    return timegm(&tm);
}

std::string GeneralizedTimeToStr(const std::string& text, bool rfc)
{
    return TimeToStr(GeneralizedTimeToTime(text), rfc);
}

std::string TimeToGeneralizedTime(time_t t)
{
    struct tm tm {};
    if (gmtime_r(&t, &tm) == nullptr)
        return std::string();
    // Gives fourteen digits and Z, the form GeneralizedTimeToTime reads.
    return FormatTime(tm, "%Y%m%d%H%M%SZ");
}

// Names and paths ------------------------------------------------------------

std::string RemoveRealm(const std::string& principal)
{
    // Without '@' find gives npos and the whole name is kept.
    return principal.substr(0, principal.find('@'));
}

std::string RemoveDomain(const std::string& name, const std::string& domain)
{
    // With ".lab.test" as domain, "dc1.lab.test" gives "dc1"; a domain not found keeps the whole
    // name.
    return name.substr(0, domain.empty() ? name.find('.') : name.find(domain));
}

bool SameHostName(const std::string& a, const std::string& b)
{
    // "dc1.lab.test." is the same name written absolute; the root "." alone
    // is not the empty name.
    const auto relative = [](const std::string& name) {
        return name.size() > 1 && name.back() == '.' ? name.substr(0, name.size() - 1) : name;
    };
    return string2lower(relative(a)) == string2lower(relative(b));
}

std::string HostName(const std::string& name)
{
    std::string host = name;
    if (host.empty()) {
        char buffer[256] = {};
        // One byte is held back so the zeroed buffer stays terminated if the name is truncated.
        if (gethostname(buffer, sizeof buffer - 1) != 0) {
            NUV_LOG(llWarning, _("Failed getting host name."));
            return std::string();
        }
        host = buffer;
    }
    std::string canonical;
    if (CanonicalHostName(host, canonical))
        return canonical;
    NUV_LOG(llWarning, _("Failed name resolution of host '%s'."), host.c_str());
    return host;
}

bool CanonicalHostName(const std::string& host, std::string& canonical)
{
    addrinfo hints{};
    // Only IPv4 lookups are made, so a host resolvable only over IPv6 gives false.
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return false;
    const std::string name = found && found->ai_canonname ? found->ai_canonname : std::string();
    freeaddrinfo(found);
    if (name.empty())
        return false;
    canonical = name;
    return true;
}

std::string HostDomain(const std::string& name)
{
    const size_t dot = name.find('.');
    // The dot is kept: "dc1.lab.test" gives ".lab.test".
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string DomainToDn(const std::string& domain)
{
    if (domain.empty())
        return std::string();
    std::string dn;
    // The first character is dropped unconditionally, so ".lab.test" gives "dc=lab,dc=test".
    const std::string labels = domain.substr(1);
    size_t start = 0;
    while (true) {
        const size_t dot = labels.find('.', start);
        if (!dn.empty())
            dn += ",";
        dn += "dc=" + labels.substr(start, dot == std::string::npos ? dot : dot - start);
        if (dot == std::string::npos)
            return dn;
        start = dot + 1;
    }
}

std::string DomainToRealm(const std::string& domain)
{
    // ".lab.test" gives "LAB.TEST".
    return domain.empty() ? std::string() : string2upper(domain.substr(1));
}

std::string DnToDomain(const std::string& dn)
{
    CheckNotEmpty(dn, "DnToDomain");
    const std::string kComponent = "dc=";
    // The match is case sensitive, so a DN starting "DC=" or with any other component first is
    // refused, as is a bare "dc=".
    if (dn.size() < 4 || dn.compare(0, kComponent.size(), kComponent) != 0)
        throw ENUVError(NUV_FMT(_("Parse error in domain dn suffix '%s'."), dn.c_str()), "");
    std::string domain = ".";
    size_t pos = kComponent.size();
    for (size_t next; (next = dn.find(kComponent, pos)) != std::string::npos;
         pos = next + kComponent.size()) {
        // The label ends before the comma that precedes the next component.
        const size_t length = next > pos ? next - 1 - pos : 0;
        domain += Trim(dn.substr(pos, length)) + ".";
    }
    return domain + dn.substr(pos);
}

std::string RealmToDomain(const std::string& realm)
{
    CheckNotEmpty(realm, "RealmToDomain");
    return "." + string2lower(realm);
}

std::string TildeSubst(const std::string& path)
{
    CheckNotEmpty(path, "TildeSubst");
    const char* home = std::getenv("HOME");
    if (path[0] != '~' || home == nullptr || *home == '\0')
        return path;
    // Only the first character is replaced, whatever follows it.
    return home + path.substr(1);
}

bool ParsePair(const std::string& text, std::string& key, std::string& value)
{
    // The first '=' splits, so "a=b=c" gives key "a" and value "b=c".
    const size_t equals = text.find('=');
    if (equals == std::string::npos)
        return false;
    key = Trim(text.substr(0, equals));
    value = Trim(text.substr(equals + 1));
    return true;
}

char* strdup(const char* s)
{
    // A null source gives an empty string; the copy comes from malloc, so it is released with
    // free.
    const char* source = s ? s : "";
    const size_t size = std::strlen(source) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy == nullptr)
        throw ENUVOutOfMemory("", "", NUV_SITE);
    std::memcpy(copy, source, size);
    return copy;
}

std::string PFM2Name(const std::string& signature)
{
    // "NUV::CClass::Method(int)" gives "CClass"; with a single "::", as in "NUV::f()", the rest
    // after it, "f()", is returned.
    const size_t first = signature.find("::");
    if (first == std::string::npos)
        return signature;
    const size_t start = first + 2;
    const size_t second = signature.find("::", start);
    return signature.substr(start, second == std::string::npos ? second : second - start);
}

std::string DefaultCodeset()
{
    std::ifstream file(kLocaleFile);
    std::string line;
    while (std::getline(file, line)) {
        std::string key;
        std::string value;
        // rfind from position 0 tests whether the trimmed line starts with '#'.
        if (TrimLeft(line).rfind('#', 0) == 0 || !ParsePair(line, key, value) || key != "LANG")
            continue;
        // The file is shell syntax, so the value may be quoted.
        value = Unquote(value);
        const size_t dot = value.find('.');
        // LANG="en_US.UTF-8" gives "UTF-8"; a value without a dot, such as "C", is returned whole.
        return dot == std::string::npos ? value : value.substr(dot + 1);
    }
    // Also the result when the file cannot be opened or sets no LANG.
    return "UTF-8";
}

} // namespace NUV
