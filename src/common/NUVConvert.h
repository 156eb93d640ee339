// Conversions of texts, numbers, string lists, times and the system's
// spellings of domains, realms, base DNs and host names.
//
// A domain is written with a leading period before its first label (".a.b"),
// its realm is the rest upper-cased ("A.B") and its base DN has one "dc="
// component per label ("dc=a,dc=b").
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#include "NUVStringList.h"

namespace NUV {

// Numbers. A reader writes its output only when the text starts with a
// number as sscanf reads it, and returns whether it did.
bool strTou64(const std::string& text, unsigned long& out);
bool str2u(const std::string& text, unsigned int& out);
// As str2u, but a text that str2u would wrap into 32 bits (a sign, a number
// above 4294967295) is refused: for values checked against a range.
bool str2uFitting(const std::string& text, unsigned int& out);
bool str2i(const std::string& text, int& out);
// Needs the prefix "0x" or "0X".
bool hex2u(const std::string& text, unsigned int& out);
// Needs a leading "0" and at least one digit after it.
bool oct2u(const std::string& text, unsigned int& out);
// As oct2u, but a number beyond 32 bits or with a sign after the "0" is
// refused instead of wrapped.
bool oct2uFitting(const std::string& text, unsigned int& out);

std::string u64Tostr(unsigned long value);
std::string u2str(unsigned int value);
// "0x" and upper-case digits.
std::string u2hex(unsigned int value);
std::string u2oct(unsigned int value);
std::string i2str(int value);

// Texts.
std::string TrimLeft(const std::string& text);
std::string TrimRight(const std::string& text);
std::string Trim(const std::string& text);
// Drops a pair of surrounding quotes (single or double, not necessarily alike).
std::string Unquote(const std::string& text);
// Wraps the trimmed text in double quotes when asked or when it holds a blank.
std::string Quote(const std::string& text, bool always);
// Appends ", " and `s` (only `s` to an empty `dst`).
std::string& StrAppend(std::string& dst, const std::string& s);
std::string Capitallize(const std::string& text);
std::string string2upper(const std::string& text);
std::string string2lower(const std::string& text);
// What a peer or a caller sent, as a log line may show it: its control
// characters (C1 too), line separators, backslashes and the bytes that are
// no UTF-8 character written as escapes ("\n", "\\", "\x01", "\xc2\x85")
// and, when that is longer than `limit` bytes, cut there (never inside a
// character or an escape) and marked with the text's length.
constexpr size_t kLoggedTextLimit = 400;
std::string LoggedText(const std::string& text, size_t limit = kLoggedTextLimit);

// Lists.
// Appends the items of `b` that `a` does not hold yet.
void list_merge(nuv_string_list& a, const nuv_string_list& b);
// Removes every occurrence of each item of `b` from `a`.
void list_subtract(nuv_string_list& a, const nuv_string_list& b);
// Keeps the items of `a` that `b` holds.
void list_intersect(nuv_string_list& a, const nuv_string_list& b);
bool IsMemberOfList(const nuv_string_list& list, const std::string& item);
std::string listToStr(const nuv_string_list& list);
// Appends the items of `text` separated by `sep` to `out`; a separator inside
// a quoted stretch at the start of an item does not split it.
void StrTolist(const std::string& text, nuv_string_list& out, char sep);

// Times. `rfc` chooses the RFC 2822 form over the date-and-time form of the
// current locale; day and month names are always the English ones.
std::string TimeToStr(time_t t, bool rfc);
time_t StrToTime(const std::string& text, bool rfc);
// "YYYYMMDDhhmmssZ", read and written as UTC.
time_t GeneralizedTimeToTime(const std::string& text);
std::string GeneralizedTimeToStr(const std::string& text, bool rfc);
std::string TimeToGeneralizedTime(time_t t);

// Names and paths.
std::string RemoveRealm(const std::string& principal);
std::string RemoveDomain(const std::string& name, const std::string& domain);
// Whether two names spell one host: DNS names ignore case, and one final
// dot only marks a name as absolute.
bool SameHostName(const std::string& a, const std::string& b);
// The canonical name of a host; an empty name stands for this machine.
std::string HostName(const std::string& name);
// The resolver's official name of a host (IPv4, as the daemon speaks it);
// false, `canonical` untouched, when the resolver has no answer.
bool CanonicalHostName(const std::string& host, std::string& canonical);
std::string HostDomain(const std::string& name);
std::string DomainToDn(const std::string& domain);
std::string DomainToRealm(const std::string& domain);
std::string DnToDomain(const std::string& dn);
std::string RealmToDomain(const std::string& realm);
std::string TildeSubst(const std::string& path);
// Splits "key = value" at the first "=" and trims both sides.
bool ParsePair(const std::string& text, std::string& key, std::string& value);
// A malloc'ed copy for C interfaces; the caller frees it. A null `s` gives "".
char* strdup(const char* s);
// The class name inside a function signature ("NUV::CNUVUser::Get(...)").
std::string PFM2Name(const std::string& signature);
// The host's character set, from "/etc/default/locale".
std::string DefaultCodeset();

} // namespace NUV
