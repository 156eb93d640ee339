// What the connection's operations on the directory server's own
// configuration tree share: the fixed names, reads that take a missing base
// for a hidden one, filter values, and the parsers of stored values.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

#include "INUVLdapWrapper.h"

namespace NUV {

constexpr const char* kConfigRootDn = "cn=config";
// The configuration database, which replicates the tree itself.
constexpr const char* kConfigDatabaseDn = "olcDatabase={0}config,cn=config";

// The text of a caller who may not see the configuration.
[[noreturn]] void ThrowConfigAccess();

// A search of the configuration tree. A base that is not there is one the
// caller may not see (the server hides it): ENUVError with the access text.
std::shared_ptr<INUVLdapQuery> ConfigSearch(INUVLdapConnection& connection,
                                            const std::string& base, const std::string& filter,
                                            std::list<std::string> attrs, alSCOPE scope);

// The one entry of a query that finds none or one, or null; two or more
// fail with the "Unexpected error" of the calling site (NUV_SITE).
std::shared_ptr<INUVLdapEntity> OnlyEntry(INUVLdapQuery& query, const char* file,
                                          const char* function, unsigned long line);

// `value` for a filter, its special characters escaped, so that a name
// cannot widen or change the filter it is put into.
std::string FilterValue(const std::string& value);

// The limits of a database keyed by their selector: the text between a
// value's "}" and the next blank, trimmed; the value is the stored text
// whole. Values without "}" or without that blank are skipped; a later
// value of a selector replaces an earlier one.
void LimitsBySelector(const std::list<std::string>& values,
                      std::map<std::string, std::string>& out);

// One stored server id ("7 ldap://host"): its number written with at least
// three digits (a first word that is no number stays as it is), and the
// host of an "ldap://" URL after it, else "".
void ServerIdEntry(const std::string& value, std::string& key, std::string& host);

} // namespace NUV
