// How outside text (a name, a key, an id, an RPC result) is spelled inside an
// LDAP search filter or a DN, so that it is only ever a value there and never
// adds a condition or a component. Plain C++: the core links no LDAP library.
#pragma once

#include <list>
#include <string>

namespace NUV {

// The value of a filter assertion as RFC 4515 writes it: "*", "(", ")", "\"
// and NUL become "\2a", "\28", "\29", "\5c" and "\00"; everything else stays.
std::string EscapeFilterValue(const std::string& value);

// The value of an RDN as RFC 4514 writes it: ",", "+", """, "\", "<", ">",
// ";" and "=" get a backslash, NUL becomes "\00", and so do a leading blank
// or "#" and a trailing blank; everything else stays.
std::string EscapeRdnValue(const std::string& value);

// The reverse of EscapeRdnValue as RFC 4514 reads a value: a backslash
// before two hex digits gives the byte they spell (slapd writes "," as
// "\2C"), before any other character that character.
std::string UnescapeRdnValue(const std::string& value);

// Where the RDN of `dn` that starts at `from` ends: the first comma after it
// that no backslash escapes, npos when there is none.
size_t RdnEnd(const std::string& dn, size_t from = 0);

// Whether two DNs name one entry as the directory matches the names of this
// system's entries (uid, cn, ou, dc, whose rules ignore case): attribute
// types and values compared without regard to case, values unescaped and
// with the blanks their rules ignore left out (those at either end, and all
// but one of a run inside), so "uid=Cody\20" names uid=cody.
bool SameEntryDn(const std::string& a, const std::string& b);

// The value of `listed` (a DN-valued attribute as the server spells it)
// that names the entry `dn`, "" when none does. A value taken out must be
// named as listed: the server deletes only a value that its rule finds.
std::string ListedDn(const std::list<std::string>& listed, const std::string& dn);

// "attr=value,parent" with the value escaped as an RDN value.
std::string ChildDn(const std::string& attr, const std::string& value, const std::string& parent);

// The base DN of a domain name: the labels after its first character (the
// leading period) as "dc=" components, ".a.b" giving "dc=a,dc=b". Each
// label is escaped as an RDN value, so that a name that is no domain name
// still names a DN of its own and never another suffix.
std::string DomainDn(const std::string& domain);

// "(&(condition)(attr=value))" with the value escaped as an assertion value;
// `condition` is the caller's own text, such as "objectClass=posixGroup".
std::string AndFilter(const std::string& condition, const std::string& attr,
                      const std::string& value);

} // namespace NUV
