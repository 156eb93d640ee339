// Escaping of values inside LDAP filters and DNs.
#include "NUVLdapText.h"

namespace NUV {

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
            out += value[++i];
        }
    }
    return out;
}

size_t RdnEnd(const std::string& dn, size_t from)
{
    for (size_t i = from; i < dn.size(); ++i) {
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

std::string AndFilter(const std::string& condition, const std::string& attr,
                      const std::string& value)
{
    return "(&(" + condition + ")(" + attr + "=" + EscapeFilterValue(value) + "))";
}

} // namespace NUV
