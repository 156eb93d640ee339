// The directory server's configuration of the domain database: indexes,
// access rules, limits and uniqueness; the schemas with the one repair the
// system makes; the loaded modules and the databases. Every call reads the
// server afresh and writes at most once.
#include "NUVLdapServerConfig.h"

#include <cstdio>

#include "NUVCheck.h"
#include "NUVConvert.h"
#include "NUVException.h"
#include "NUVIntl.h"
#include "NUVLdapConnection.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

// Each schema is an entry one level below this one; the schema reads and the gecos repair search
// under it.
const char* const kSchemaDn = "cn=schema,cn=config";
const char* const kSchemaClass = "objectClass=olcSchemaConfig";
// Passed as a whole filter without surrounding parentheses, both to FirstEntryValues and to
// UniqueOverlayDn.
const char* const kUniqueClass = "objectClass=olcUniqueConfig";
// The gecos type's definition: the end of its ordering prefix, then its OID.
const char* const kGecosMark = "}( 1.3.6.1.1.1.1.2 ";

// The values of `attr` of the first entry found, or none.
void FirstEntryValues(INUVLdapConnection& connection, const std::string& base,
                      const std::string& filter, alSCOPE scope, const std::string& attr,
                      bool quiet, std::list<std::string>& out)
{
    // Cleared first, so a search that finds no entry leaves `out` empty instead of holding the
    // caller's earlier values.
    out.clear();
    // ConfigSearch throws the access error when the search yields no query, so a refused read
    // fails loudly rather than looking like an empty result.
    const auto query = ConfigSearch(connection, base, filter, {attr}, scope);
    query->First();
    std::shared_ptr<INUVLdapEntity> entry;
    // Only the first entry found is read; any later match is ignored.
    if (query->Fetch(entry))
        entry->ValsByAttr(attr, out, quiet);
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // matched again. For example, replacing "IA5" with "" turns "caseIgnoreIA5Match" into
    // "caseIgnoreMatch".
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

// --- Shared by the configuration operations ---------------------------------

void ThrowConfigAccess()
{
    // Raised by ConfigSearch whenever the connection returns no query object.
    throw ENUVError(NUV_CORE_TEXT("Insufficient access. The user should have administrator "
                                  "privilege."),
                    "");
}

std::shared_ptr<INUVLdapQuery> ConfigSearch(INUVLdapConnection& connection,
                                            const std::string& base, const std::string& filter,
                                            std::list<std::string> attrs, alSCOPE scope)
{
    // A null query is turned into the access error, so every caller of ConfigSearch can
    // dereference the result without checking it.
    auto query = connection.Search(base, filter, attrs, scope);
    if (!query)
        ThrowConfigAccess();
    return query;
}

std::shared_ptr<INUVLdapEntity> OnlyEntry(INUVLdapQuery& query, const char* file,
                                          const char* function, unsigned long line)
{
    // More than one entry is an internal error reported at the caller's site. A single entry is
    // returned, and no entry gives nullptr.
    if (query.Count() > 1)
        throw ENUVInternalError(UnexpectedErrorText(file, function, line), "");
    query.First();
    std::shared_ptr<INUVLdapEntity> entry;
    // When nothing is fetched, the entry is reset so the caller gets nullptr.
    if (!query.Fetch(entry))
        entry.reset();
    return entry;
}

// Escapes a value for use inside an LDAP search filter.
std::string FilterValue(const std::string& value)
{
    static const char kHex[] = "0123456789abcdef";
    std::string escaped;
    for (const char c : value) {
        // Each of the five filter-special characters becomes a backslash and two lowercase hex
        // digits. For example, "a*b" becomes "a\2ab" and "(x)" becomes "\28x\29"; all other bytes
        // pass through unchanged.
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
            const auto byte = static_cast<unsigned char>(c);
            escaped += '\\';
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0xf];
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Keys each limits value by its selector, the text between the ordering prefix and the first
// blank, and keeps the whole stored value, prefix included. For example, "{1}users size=5" is
// stored under "users".
void LimitsBySelector(const std::list<std::string>& values,
                      std::map<std::string, std::string>& out)
{
    for (const std::string& value : values) {
        const size_t close = value.find('}');
        // Values without an ordering prefix, or with no blank after it, are skipped. When two
        // values share a selector, the later one wins.
        if (close == std::string::npos)
            continue;
        const std::string rest = value.substr(close + 1);
        const size_t blank = rest.find(' ');
        if (blank == std::string::npos)
            continue;
        out[Trim(rest.substr(0, blank))] = value;
    }
}

// --- Reads --------------------------------------------------------------------

void CNUVLdapConnection::EnumerateIndexes(std::list<std::string>& out)
{
    CheckedHandle();
    // Reads the indexes of the first entry in cn=config's subtree that matches the domain database
    // filter.
    FirstEntryValues(*this, kConfigRootDn, kLdapDomainDatabase, alsSubtree, "olcDbIndex", false,
                     out);
}

void CNUVLdapConnection::EnumerateDBAccessRules(std::list<std::string>& out)
{
    CheckedHandle();
    out.clear();
    // OnlyEntry turns more than one matching database into an internal error; no match leaves
    // `out` empty.
    const auto query = ConfigSearch(
        *this, kConfigRootDn,
        NUV_FMT("(&(%s)(%s))", "objectClass=olcDatabaseConfig", kLdapDomainDatabase),
        {"olcAccess"}, alsSubtree);
    if (const auto entry = OnlyEntry(*query, NUV_SITE))
        entry->ValsByAttr("olcAccess", out, true);
}

void CNUVLdapConnection::EnumerateLdapSchemas(std::list<std::string>& out)
{
    CheckedHandle();
    out.clear();
    // A one-level search returns just the schema entries themselves, in the server's order.
    const auto query =
        ConfigSearch(*this, kSchemaDn, NUV_FMT("(%s)", kSchemaClass), {"cn"}, alsOneLevel);
    query->First();
    std::shared_ptr<INUVLdapEntity> entry;
    while (query->Fetch(entry))
        out.push_back(entry->ValByAttr("cn", false));
}

bool CNUVLdapConnection::IsLdapSchemaRegistered(const std::string& name)
{
    CheckedHandle();
    // "{*}nis" finds "{2}nis" behind any ordering prefix, not "{3}nisext".
    const std::string filter =
        NUV_FMT("(&(%s)(%s={*}%s))", kSchemaClass, "cn", FilterValue(name).c_str());
    // OnlyEntry throws if the wildcard prefix matches more than one schema, and yields nullptr if
    // it matches none.
    const auto query = ConfigSearch(*this, kSchemaDn, filter, {"cn"}, alsSubtree);
    return OnlyEntry(*query, NUV_SITE) != nullptr;
}

void CNUVLdapConnection::EnumerateModules(std::list<std::string>& out)
{
    CheckedHandle();
    // Lists the modules loaded by the first entry matching "cn=module{0}".
    FirstEntryValues(*this, kConfigRootDn, "cn=module{0}", alsSubtree, "olcModuleLoad", false,
                     out);
}

void CNUVLdapConnection::EnumerateDatabases(std::map<std::string, std::string>& out)
{
    CheckedHandle();
    out.clear();
    // Only direct children of cn=config that carry a suffix are listed. Because emplace is used, a
    // repeated database name keeps its first suffix.
    const auto query = ConfigSearch(*this, kConfigRootDn, "(&(objectClass=*)(olcSuffix=*))",
                                    {"olcDatabase", "olcSuffix"}, alsOneLevel);
    query->First();
    std::shared_ptr<INUVLdapEntity> entry;
    while (query->Fetch(entry)) {
        const std::string database = entry->ValByAttr("olcDatabase", false);
        out.emplace(database, entry->ValByAttr("olcSuffix", false));
    }
}

void CNUVLdapConnection::EnumerateDBUniqueness(std::list<std::string>& out)
{
    CheckedHandle();
    // Reads the URIs from the first uniqueness overlay entry in the domain database's subtree.
    FirstEntryValues(*this, kLdapDomainDatabaseDn, kUniqueClass, alsSubtree, "olcUniqueURI", false,
                     out);
}

void CNUVLdapConnection::EnumerateDBLimits(std::map<std::string, std::string>& out)
{
    CheckedHandle();
    out.clear();
    std::list<std::string> values;
    // The limits are read quietly, with the quiet flag set to true.
    FirstEntryValues(*this, kConfigRootDn, kLdapDomainDatabase, alsSubtree, "olcLimits", true,
                     values);
    LimitsBySelector(values, out);
}

// --- Writes -------------------------------------------------------------------
// The membership tests compare exactly what the server gave back: a value
// written in another spelling is written again, and the server judges it.

void CNUVLdapConnection::AddDBIndex(const std::string& index)
{
    // Rejects an empty index before reading anything. A second call with the same index finds it
    // listed and sends nothing.
    CheckNotEmpty(index, "AddDBIndex");
    std::list<std::string> indexes;
    EnumerateIndexes(indexes);
    if (!IsMemberOfList(indexes, index))
        SetAttrValue(kLdapDomainDatabaseDn, "olcDbIndex", index, aloAdd);
}

void CNUVLdapConnection::DeleteDBIndex(const std::string& index)
{
    CheckNotEmpty(index, "DeleteDBIndex");
    std::list<std::string> indexes;
    EnumerateIndexes(indexes);
    if (IsMemberOfList(indexes, index))
        SetAttrValue(kLdapDomainDatabaseDn, "olcDbIndex", index, aloRemove);
}

void CNUVLdapConnection::AddDBAccessRule(int index, const std::string& rule)
{
    CheckedHandle();
    // Index -1 means last; any lower index is refused. For example, index 2 with rule "to * by *
    // read" sends "{2} to * by * read".
    if (index < -1)
        throw ENUVError(NUV_FMT(_("Invalid DB access rule index %d."), index), "");
    // The server puts an unprefixed rule last and a prefixed one at its place.
    const std::string value = index == -1 ? rule : NUV_FMT("{%d} ", index) + rule;
    SetAttrValue(kLdapDomainDatabaseDn, "olcAccess", value, aloAdd);
}

void CNUVLdapConnection::DeleteDBAccessRule(int index)
{
    CheckedHandle();
    // Only a position can be given here, so negative values are refused.
    if (index < 0)
        throw ENUVError(NUV_FMT(_("Invalid DB access rule index %d."), index), "");
    // The prefix alone names the rule at that position.
    SetAttrValue(kLdapDomainDatabaseDn, "olcAccess", NUV_FMT("{%d}", index), aloRemove);
}

namespace {

// The uniqueness overlay's entry below the domain database.
std::string UniqueOverlayDn(INUVLdapConnection& connection)
{
    // Throws the internal error both when the search yields no query and when no overlay entry is
    // found. Adding or deleting a uniqueness URI therefore fails when the overlay is absent.
    std::list<std::string> attrs = {"dn"};
    const auto query =
        connection.Search(kLdapDomainDatabaseDn, kUniqueClass, attrs, alsOneLevel);
    std::shared_ptr<INUVLdapEntity> entry;
    if (query) {
        query->First();
        if (query->Fetch(entry))
            return entry->dn;
    }
    throw ENUVInternalError(NUV_FMT(_("LDAP configuration for module '%s' not found."), "unique"),
                            "", NUV_SITE);
}

} // namespace

void CNUVLdapConnection::AddDBUniqueness(const std::string& uri)
{
    CheckNotEmpty(uri, "AddDBUniqueness");
    std::list<std::string> uris;
    EnumerateDBUniqueness(uris);
    // A URI that is already listed sends nothing, and the overlay is not looked up at all.
    if (IsMemberOfList(uris, uri))
        return;
    SetAttrValue(UniqueOverlayDn(*this), "olcUniqueURI", uri, aloAdd);
}

void CNUVLdapConnection::DeleteDBUniqueness(const std::string& uri)
{
    CheckNotEmpty(uri, "DeleteDBUniqueness");
    std::list<std::string> uris;
    EnumerateDBUniqueness(uris);
    if (!IsMemberOfList(uris, uri))
        return;
    SetAttrValue(UniqueOverlayDn(*this), "olcUniqueURI", uri, aloRemove);
}

void CNUVLdapConnection::AddDBLimit(const std::string& who, const std::string& limit)
{
    CheckNotEmpty(limit, "AddDBLimit");
    std::map<std::string, std::string> limits;
    // The map is keyed by selector. For example, who "users" with limit " size=5 " sends "users
    // size=5".
    EnumerateDBLimits(limits);
    // A selector that has limits keeps them, even other ones.
    if (limits.count(who) == 0)
        SetAttrValue(kLdapDomainDatabaseDn, "olcLimits", who + " " + Trim(limit), aloAdd);
}

void CNUVLdapConnection::DeleteDBLimit(const std::string& who)
{
    CheckNotEmpty(who, "DeleteDBLimit");
    std::map<std::string, std::string> limits;
    EnumerateDBLimits(limits);
    // The delete sends the whole stored value, ordering prefix included, exactly as the server
    // returned it.
    const auto found = limits.find(who);
    if (found != limits.end())
        SetAttrValue(kLdapDomainDatabaseDn, "olcLimits", found->second, aloDelete);
}

// --- The gecos repair -----------------------------------------------------------

void CNUVLdapConnection::AdjustGecosType()
{
    CheckedHandle();
    std::list<std::string> schemas;
    EnumerateLdapSchemas(schemas);
    std::string schema;
    // Takes the first schema, in the server's order, whose name contains "nis". If no schema
    // matches, the repair does nothing.
    for (const std::string& name : schemas)
        if (name.find("nis") != std::string::npos) {
            schema = name;
            break;
        }
    if (schema.empty())
        return;

    // This is an exact cn match on the escaped name as it was enumerated, unlike the wildcard
    // prefix used by IsLdapSchemaRegistered.
    const std::string filter =
        NUV_FMT("(&(%s)(%s=%s))", kSchemaClass, "cn", FilterValue(schema).c_str());
    const auto query = ConfigSearch(*this, kSchemaDn, filter, {"olcAttributeTypes"}, alsSubtree);
    const auto entry = OnlyEntry(*query, NUV_SITE);
    // If the schema entry has vanished since it was enumerated, nothing is changed.
    if (!entry)
        return;
    std::list<std::string> types;
    entry->ValsByAttr("olcAttributeTypes", types, true);
    std::string definition;
    // The mark matches only the definition whose ordering prefix closes right before the gecos
    // OID.
    for (const std::string& type : types)
        if (type.find(kGecosMark) != std::string::npos) {
            definition = type;
            break;
        }
    if (definition.empty())
        return;

    int position = 0;
    // Reads the ordering prefix, for example 5 from "{5}( 1.3.6...". If no prefix can be read, the
    // position stays 0.
    std::sscanf(definition.c_str(), "{%8d}", &position);
    // IA5 matching rules become the general ones, the IA5 String syntax
    // (...1.26) Directory String (...1.15); the prefix keeps the place.
    std::string repaired = definition;
    // Every "IA5" is removed, so "caseExactIA5Match" becomes "caseExactMatch".
    ReplaceAll(repaired, "IA5", "");
    // Only the first "1.26" in the definition is replaced.
    const size_t syntax = repaired.find("1.26");
    if (syntax != std::string::npos)
        repaired.replace(syntax, 4, "1.15");

    // One request: the server takes the new definition or keeps the old one,
    // where a delete and a separate add could leave gecos undefined.
    std::vector<std::pair<std::string, std::list<std::string>>> mods = {
        {std::string(1, aloDelete) + "olcAttributeTypes", {NUV_FMT("{%d}", position)}},
        {std::string(1, aloAdd) + "olcAttributeTypes", {repaired}},
    };
    // The entry's DN is built from the schema's cn exactly as it was enumerated.
    UpdateDN(NUV_FMT("%s=%s,%s", "cn", schema.c_str(), kSchemaDn), mods);
}

} // namespace NUV
