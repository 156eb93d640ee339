// Escaping of values inside LDAP filters and DNs.
#include "NUVLdapText.h"

#include <cctype>

namespace NUV {

// Example: "a*(b)" becomes "a\2a\28b\29".
std::string EscapeFilterValue(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
        case '*':
            out += "\\2a";
            break;
        case '(':
            out += "\\28";
            break;
        case ')':
            out += "\\29";
            break;
        case '\\':
            out += "\\5c";
            break;
        // A std::string may hold NUL bytes, and a raw NUL would end the filter early.
        case '\0':
            out += "\\00";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string EscapeRdnValue(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
        case ',':
        case '+':
        case '"':
        case '\\':
        case '<':
        case '>':
        case ';':
        case '=':
            out += '\\';
            out += c;
            break;
        case '\0':
            out += "\\00";
            break;
        case '#':
            if (i == 0)
                out += '\\';
            out += c;
            break;
        case ' ':
            // A one-blank value " " is escaped once, as the first character.
            if (i == 0 || i + 1 == value.size())
                out += '\\';
            out += c;
            break;
        default:
            out += c;
        }
    }
    return out;
}

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// Examples: "\2C" and "\," both give ",", "a\2z" gives "a2z" because "z" is no hex digit, and a
// lone backslash at the end is kept as it is.
std::string UnescapeRdnValue(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const int high = HexDigit(value[i + 1]);
        const int low = i + 2 < value.size() ? HexDigit(value[i + 2]) : -1;
        if (high >= 0 && low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            // The pre-increment skips the escaped character, so in "\\\\" the second backslash is
            // output rather than taken as a new escape.
            out += value[++i];
        }
    }
    return out;
}

size_t RdnEnd(const std::string& dn, size_t from)
{
    for (size_t i = from; i < dn.size(); ++i) {
        // A backslash skips the next character, so "\," does not end the RDN; "\2C" needs nothing
        // more, since hex digits are never commas.
        if (dn[i] == '\\')
            ++i;
        else if (dn[i] == ',')
            return i;
    }
    return std::string::npos;
}

std::string ChildDn(const std::string& attr, const std::string& value, const std::string& parent)
{
    return attr + "=" + EscapeRdnValue(value) + "," + parent;
}

std::string DomainDn(const std::string& domain)
{
    std::string dn;
    if (domain.empty())
        return dn;
    // label starts at 1 to skip the leading period. Trace of ".a.b": period 2 gives "dc=a", then
    // label 3 and no period give "dc=b", returning "dc=a,dc=b".
    for (size_t label = 1;;) {
        const size_t period = domain.find('.', label);
        if (!dn.empty())
            dn += ',';
        dn += "dc=" + EscapeRdnValue(domain.substr(label, period - label));
        if (period == std::string::npos)
            return dn;
        label = period + 1;
    }
}

namespace {

// A value as the case-ignoring matching rules see it: in one case, the
// blanks at either end dropped and a run of them inside made one.
std::string CaseIgnoredForm(const std::string& value)
{
    std::string out;
    bool blank = false;
    for (const char c : value) {
        if (c == ' ') {
            // A blank is only remembered once text has been written and is only output before
            // later text, so "  A  B " becomes "a b".
            blank = !out.empty();
            continue;
        }
        if (blank)
            out += ' ';
        blank = false;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// The RDN of `dn` that starts at `from` in the form that CaseIgnoredForm
// gives its type and its unescaped value; `from` moves past it.
std::string NextRdnForm(const std::string& dn, size_t& from)
{
    const size_t end = RdnEnd(dn, from);
    const std::string rdn = dn.substr(from, end == std::string::npos ? end : end - from);
    // At the last RDN, from goes past the size, which is how SameEntryDn sees a DN run out.
    from = end == std::string::npos ? dn.size() + 1 : end + 1;
    const size_t equals = rdn.find('=');
    if (equals == std::string::npos)
        return CaseIgnoredForm(rdn);
    return CaseIgnoredForm(rdn.substr(0, equals)) + "=" +
           CaseIgnoredForm(UnescapeRdnValue(rdn.substr(equals + 1)));
}

} // namespace

bool SameEntryDn(const std::string& a, const std::string& b)
{
    size_t inA = 0;
    size_t inB = 0;
    while (inA <= a.size() && inB <= b.size())
        if (NextRdnForm(a, inA) != NextRdnForm(b, inB))
            return false;
    // Both DNs must run out together: "uid=a" against "uid=a,dc=b" leaves inA at 6 (past 5) but
    // inB at 6 (not past 10), so the result is false.
    return inA > a.size() && inB > b.size();
}

std::string ListedDn(const std::list<std::string>& listed, const std::string& dn)
{
    // Returns the first matching value in the server's own spelling, which may differ in case or
    // escapes from dn.
    for (const std::string& value : listed)
        if (SameEntryDn(value, dn))
            return value;
    return std::string();
}

std::string AndFilter(const std::string& condition, const std::string& attr,
                      const std::string& value)
{
    // condition is put in unescaped; only value is escaped.
    return "(&(" + condition + ")(" + attr + "=" + EscapeFilterValue(value) + "))";
}

} // namespace NUV
