// Replication and chained providers in the directory server's configuration:
// the server ids of the replicating servers, the agreements of the domain and
// configuration databases with their mirror mode, and the chain and ldap
// databases through which this server answers for a trusted domain.
#include <strings.h>

#include <vector>

#include "INUVCore.h"
#include "NUVConvert.h"
#include "NUVException.h"
#include "NUVIntl.h"
#include "NUVLdapConnection.h"
#include "NUVLdapError.h"
#include "NUVLdapText.h"
#include "NUVLdapServerConfig.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

// The chain overlay of the frontend; the chain databases are its children.
const char* const kChainDn = "olcOverlay={0}chain,olcDatabase={-1}frontend,cn=config";
const char* const kChainFilter = "(&(objectClass=olcChainDatabase)(olcSuffix=%s))";
// The plain ldap databases that AddLdapProvider makes beside the chain
// database: never a database of another back-end, the domain's own among
// them, whose suffix the server may match in other spellings.
const char* const kPlainFilter = "(&(objectClass=olcLDAPConfig)(olcSuffix=%s))";
const char* const kMirrorMode = "olcMirrorMode";
const char* const kSyncRepl = "olcSyncrepl";

typedef std::vector<std::pair<std::string, std::list<std::string>>> ModList;

std::string ModeKey(bool replace, const char* attr)
{
    return std::string(1, replace ? aloReplace : aloAdd) + attr;
}

// One agreement as it is written: consumer of `provider` for `searchBase`,
// bound as the replication service through GSSAPI, retrying for ever.
std::string Agreement(const std::string& rid, const std::string& provider,
                      const std::string& searchBase)
{
    return NUV_FMT("rid=\"%s\" provider=\"%s\" bindmethod=sasl saslmech=gssapi authcid=\"%s\" "
                   "searchbase=\"%s\" type=refreshAndPersist retry=\"60 +\"",
                   rid.c_str(), provider.c_str(), "sync/replication", searchBase.c_str());
}

// How a stored agreement names one of its fields: keyword="value".
std::string Item(const char* keyword, const std::string& value)
{
    return std::string(keyword) + "=\"" + value + "\"";
}

bool Holds(const std::string& agreement, const char* keyword, const std::string& value)
{
    return agreement.find(Item(keyword, value)) != std::string::npos;
}

// A stored value less its ordering prefix "{n}"; the server matches such a
// value whatever number it holds.
std::string WithoutOrder(const std::string& value)
{
    if (value.empty() || value[0] != '{')
        return value;
    const size_t close = value.find('}');
    return close == std::string::npos ? value : value.substr(close + 1);
}

// Refuses a second agreement with the same field.
void CheckNotHeld(const std::string& agreement, const char* keyword, const std::string& value)
{
    if (Holds(agreement, keyword, value))
        throw ENUVError(NUV_FMT(_("SyncRepl with %s=\"%s\" already exists:\n'%s'."), keyword,
                                value.c_str(), agreement.c_str()),
                        "");
}

// Every value of `attr` of the entries that `filter` finds at or below
// cn=config; none where the caller may not see it, since a server without
// replication has nothing to show either.
std::list<std::string> ValuesFound(INUVLdapConnection& connection, const std::string& filter,
                                   const char* attr, alSCOPE scope)
{
    std::list<std::string> attrs = {attr};
    std::list<std::string> found;
    const auto query = connection.Search(kConfigRootDn, filter, attrs, scope);
    if (!query)
        return found;
    query->First();
    std::shared_ptr<INUVLdapEntity> entry;
    while (query->Fetch(entry)) {
        std::list<std::string> values;
        entry->ValsByAttr(attr, values, true);
        found.splice(found.end(), values);
    }
    return found;
}

// The values of `attr` of the entry `dn` as stored, ordering prefixes
// included; none where the entry cannot be seen.
std::list<std::string> ValuesOf(INUVLdapConnection& connection, const std::string& dn,
                                const char* attr)
{
    std::list<std::string> attrs = {attr};
    std::list<std::string> values;
    const auto query = connection.Search(dn, "(objectClass=*)", attrs, alsBase);
    if (!query)
        return values;
    query->First();
    std::shared_ptr<INUVLdapEntity> entry;
    if (query->Fetch(entry))
        entry->ValsByAttr(attr, values, true);
    return values;
}

// Whether the entry `dn` has a value of `attr`.
bool HasValues(INUVLdapConnection& connection, const std::string& dn, const char* attr)
{
    return !ValuesOf(connection, dn, attr).empty();
}

// Whether the database `dn` still has an agreement.
bool HasAgreements(INUVLdapConnection& connection, const std::string& dn)
{
    return HasValues(connection, dn, kSyncRepl);
}

// slapd refuses to start with a database in mirror mode that has no
// agreement: the mode goes with the database's last one.
void DropIdleMirrorMode(INUVLdapConnection& connection, const std::string& dn)
{
    // Servers since 2.5 name the mode by its new name in what they return.
    if (!HasAgreements(connection, dn) &&
        (HasValues(connection, dn, kMirrorMode) || HasValues(connection, dn, "olcMultiProvider")))
        connection.DeleteAttr(dn, kMirrorMode);
}

// Takes every agreement of the database `dn` and its mirror mode in one
// modification: slapd refuses to start a database in mirror mode whose
// agreements name only the server itself ("database is not a shadow"), and
// one change is one that the peer gets whole over the replicated
// configuration, whichever server the call is made on.
void DropReplication(CNUVLdapConnection& connection, const std::string& dn)
{
    // The mode first: slapd checks it against what replicates after each
    // step, and agreements that name only the server itself are no shadow.
    ModList mods;
    // Servers since 2.5 name the mode by its new name in what they return.
    if (HasValues(connection, dn, kMirrorMode) || HasValues(connection, dn, "olcMultiProvider"))
        mods.push_back({std::string(1, aloRemove) + kMirrorMode, {}});
    if (HasValues(connection, dn, kSyncRepl))
        mods.push_back({std::string(1, aloRemove) + kSyncRepl, {}});
    if (!mods.empty())
        connection.UpdateDN(dn, mods);
}

// Whether the agreement names `provider` ("ldap://" and a host name): host
// names are compared without regard to case.
bool NamesProvider(const std::string& agreement, const std::string& provider)
{
    return Holds(string2lower(agreement), "provider", string2lower(provider));
}

// The DNs of the databases that `filter` finds below `base`, last first: the
// server renumbers the later siblings of a deleted database, so deleting
// from the end keeps the names still to come valid.
std::list<std::string> DatabasesLastFirst(INUVLdapConnection& connection, const std::string& base,
                                          const std::string& filter)
{
    const auto query = ConfigSearch(connection, base, filter, {"olcDatabase", "olcSuffix"},
                                    alsOneLevel);
    std::list<std::string> dns;
    query->First();
    std::shared_ptr<INUVLdapEntity> entry;
    while (query->Fetch(entry))
        dns.push_front(entry->dn);
    return dns;
}

// The first database that `filter` finds below `base`, as "olcDatabase=<its
// name>,<base>"; `missing` (with the suffix) when there is none.
std::string DatabaseDn(INUVLdapConnection& connection, const std::string& base,
                       const std::string& filter, const char* missing, const std::string& suffix)
{
    const auto query = ConfigSearch(connection, base, filter, {"olcDatabase", "olcSuffix"},
                                    alsOneLevel);
    query->First();
    std::shared_ptr<INUVLdapEntity> entry;
    if (!query->Fetch(entry))
        throw ENUVError(NUV_FMT(missing, suffix.c_str()), "");
    return NUV_FMT("%s=%s,%s", "olcDatabase", entry->ValByAttr("olcDatabase", false).c_str(),
                   base.c_str());
}

// The agreement of the first replica with the domain server, unless named
// otherwise; returns the provider's URL.
std::string DefaultProvider(INUVCore& core, std::string& rid, std::string& host)
{
    if (rid.empty())
        rid = "001";
    if (host.empty())
        host = core.serverName();
    return "ldap://" + host;
}

std::string WithScheme(const std::string& uri)
{
    return uri.find("ldap://") == std::string::npos ? "ldap://" + uri : uri;
}

} // namespace

void ServerIdEntry(const std::string& value, std::string& key, std::string& host)
{
    const size_t blank = value.find(' ');
    const std::string id = value.substr(0, blank);
    unsigned number = 0;
    key = str2u(id, number) ? NUV_FMT("%03u", number) : id;
    host.clear();
    if (blank == std::string::npos)
        return;
    const size_t start = blank + 1;
    const std::string url = value.substr(start, value.find(' ', start) - start);
    if (url.rfind("ldap://") == 0)
        host = url.substr(7);
}

// --- Server ids -------------------------------------------------------------------

void CNUVLdapConnection::EnumerateServerIds(std::map<std::string, std::string>& out)
{
    CheckedHandle();
    out.clear();
    const std::string filter = NUV_FMT("(%s)", "objectClass=olcGlobal");
    for (const std::string& value : ValuesFound(*this, filter, "olcServerID", alsBase)) {
        std::string key, host;
        ServerIdEntry(value, key, host);
        out[key] = host;
    }
}

void CNUVLdapConnection::AddServerId(std::map<std::string, std::string>& ids, bool replace)
{
    CheckedHandle();
    // Every entry is checked before the one request: a bad one sends nothing.
    std::list<std::string> values;
    for (const auto& [id, host] : ids) {
        int number = 0;
        if (id.empty())
            throw ENUVError("id is empty", "");
        if (!str2i(id, number))
            throw ENUVError("id integer expected", "");
        if (host.empty())
            throw ENUVError("host is empty", "");
        values.push_back(NUV_FMT("%d %s", number, ("ldap://" + host).c_str()));
    }
    ModList mods = {{ModeKey(replace, "olcServerID"), values}};
    UpdateDN(kConfigRootDn, mods);
}

// --- Agreements ---------------------------------------------------------------------

void CNUVLdapConnection::EnumerateSyncRepls(std::list<std::string>& out)
{
    CheckedHandle();
    out = ValuesFound(*this, NUV_FMT("(%s)", "objectClass=olcDatabaseConfig"), kSyncRepl,
                      alsOneLevel);
}

void CNUVLdapConnection::AddSyncRepl(const std::string& dbDn, const std::string& searchBase,
                                     std::map<std::string, std::string>& ridToHost, bool replace)
{
    CheckedHandle();
    std::list<std::string> agreements;
    for (const auto& [rid, host] : ridToHost) {
        if (rid.empty())
            throw ENUVError("rid is empty", "");
        if (host.empty())
            throw ENUVError("host is empty", "");
        agreements.push_back(Agreement(rid, "ldap://" + host, searchBase));
    }
    ModList mods = {{ModeKey(replace, kSyncRepl), agreements}};
    if (replace)
        mods.push_back({ModeKey(true, kMirrorMode), {"TRUE"}});
    UpdateDN(dbDn, mods);
}

void CNUVLdapConnection::AddSyncReplConfigDB(std::map<std::string, std::string>& ridToHost,
                                             bool replace)
{
    AddSyncRepl(kConfigDatabaseDn, kConfigRootDn, ridToHost, replace);
}

void CNUVLdapConnection::AddSyncReplDomainDB(std::map<std::string, std::string>& ridToHost,
                                             bool replace)
{
    const std::string searchBase = m_core.SettingsValue("DOMAIN_DN");
    AddSyncRepl(kLdapDomainDatabaseDn, searchBase, ridToHost, replace);
}

void CNUVLdapConnection::AddSyncRepl(std::string rid, std::string host)
{
    LDAP* handle = CheckedHandle();
    const std::string provider = DefaultProvider(m_core, rid, host);

    std::list<std::string> existing;
    EnumerateSyncRepls(existing);
    for (const std::string& agreement : existing) {
        CheckNotHeld(agreement, "rid", rid);
        CheckNotHeld(agreement, "provider", provider);
    }

    SetAttrValue(kLdapDomainDatabaseDn, kSyncRepl,
                 Agreement(rid, provider, m_core.SettingsValue("DOMAIN_DN")), aloAdd);

    // Mirror mode is replaced, not added: once set, the server refuses to add
    // it again, which would refuse every agreement after the first.
    const std::string agreement = Agreement(rid, provider, kConfigRootDn);
    std::string sent = ConvertsValues() ? LocalToUtf8(agreement) : agreement;
    std::string mirrorOn = "TRUE";
    char* syncValues[] = {&sent[0], nullptr};
    char* mirrorValues[] = {&mirrorOn[0], nullptr};
    LDAPMod sync = {};
    sync.mod_op = LDAP_MOD_ADD;
    sync.mod_type = const_cast<char*>(kSyncRepl);
    sync.mod_values = syncValues;
    LDAPMod mirror = {};
    mirror.mod_op = LDAP_MOD_REPLACE;
    mirror.mod_type = const_cast<char*>(kMirrorMode);
    mirror.mod_values = mirrorValues;
    LDAPMod* mods[] = {&sync, &mirror, nullptr};
    const int rc = ldap_modify_ext_s(handle, kConfigDatabaseDn, mods, nullptr, nullptr);
    if (rc != LDAP_SUCCESS)
        NUV_LDAP_FAIL(handle, rc,
                      NUV_FMT(_("on modifying attribute '%s' of dn '%s' to value '%s'"), kSyncRepl,
                              kConfigDatabaseDn, agreement.c_str()));
}

void CNUVLdapConnection::DeleteSyncRepl(std::string rid, std::string host)
{
    CheckedHandle();
    const std::string provider = DefaultProvider(m_core, rid, host);

    std::list<std::string> existing;
    EnumerateSyncRepls(existing);
    for (const std::string& agreement : existing) {
        if (!Holds(agreement, "rid", rid) || !Holds(agreement, "provider", provider))
            continue;
        if (Holds(agreement, "searchbase", m_core.SettingsValue("DOMAIN_DN")))
            SetAttrValue(kLdapDomainDatabaseDn, kSyncRepl, agreement, aloDelete);
        if (Holds(agreement, "searchbase", kConfigRootDn)) {
            SetAttrValue(kConfigDatabaseDn, kSyncRepl, agreement, aloDelete);
            // A database that keeps an agreement without mirror mode turns
            // read-only, cn=config with it: the mode goes with the last one.
            if (!HasAgreements(*this, kConfigDatabaseDn))
                DeleteAttr(kConfigDatabaseDn, kMirrorMode);
        }
    }
}

void CNUVLdapConnection::DeleteSyncRepls(unsigned serverId, std::string host)
{
    CheckedHandle();
    if (host.empty())
        throw ENUVError("provider is empty", "");
    const std::string provider = "ldap://" + host;

    // The server's id as stored, its host in any case; and how many servers
    // stay.
    std::string idValue = NUV_FMT("%d %s", static_cast<int>(serverId), provider.c_str());
    size_t staying = 0;
    for (const std::string& value : ValuesOf(*this, kConfigRootDn, "olcServerID")) {
        std::string key, named;
        ServerIdEntry(value, key, named);
        if (key == NUV_FMT("%03u", serverId) && string2lower(named) == string2lower(host))
            idValue = value;
        else
            ++staying;
    }
    if (staying <= 1) {
        // No partner is left: every agreement goes, with the mirror mode.
        // The id first and cn=config's agreements last, so that the other
        // server learns of each change while it still replicates.
        SetAttrValue(kConfigRootDn, "olcServerID", idValue, aloDelete);
        DropReplication(*this, kLdapDomainDatabaseDn);
        DropReplication(*this, kConfigDatabaseDn);
        return;
    }

    std::list<std::string> existing;
    EnumerateSyncRepls(existing);
    // All agreements of a database in one modification, without their
    // ordering prefixes: the server renumbers the values after each one
    // that goes, so a second "{1}" would name nothing any more.
    std::list<std::string> domainGone;
    std::list<std::string> configGone;
    for (const std::string& agreement : existing) {
        if (!NamesProvider(agreement, provider))
            continue;
        if (Holds(agreement, "searchbase", m_core.SettingsValue("DOMAIN_DN")))
            domainGone.push_back(WithoutOrder(agreement));
        if (Holds(agreement, "searchbase", kConfigRootDn))
            configGone.push_back(WithoutOrder(agreement));
    }
    if (!domainGone.empty()) {
        SetAttrValues(kLdapDomainDatabaseDn, kSyncRepl, domainGone, aloDelete);
        DropIdleMirrorMode(*this, kLdapDomainDatabaseDn);
    }
    if (!configGone.empty()) {
        SetAttrValues(kConfigDatabaseDn, kSyncRepl, configGone, aloDelete);
        DropIdleMirrorMode(*this, kConfigDatabaseDn);
    }
    SetAttrValue(kConfigRootDn, "olcServerID", idValue, aloDelete);
}

// --- Chained providers ------------------------------------------------------------------

void CNUVLdapConnection::EnumerateLdapProviders(std::map<std::string, std::string>& out)
{
    CheckedHandle();
    out.clear();
    const auto query = ConfigSearch(*this, kChainDn, NUV_FMT(kChainFilter, "*"),
                                    {"olcDatabase", "olcSuffix"}, alsOneLevel);
    query->First();
    std::shared_ptr<INUVLdapEntity> entry;
    while (query->Fetch(entry)) {
        const std::string database = entry->ValByAttr("olcDatabase", false);
        out.emplace(database, entry->ValByAttr("olcSuffix", false));
    }
}

void CNUVLdapConnection::AddLdapProvider(const std::string& domain, std::string uri,
                                         const std::string&)
{
    CheckedHandle();
    uri = WithScheme(uri);
    const std::string suffix = DomainDn(domain);
    std::map<std::string, std::string> providers;
    EnumerateLdapProviders(providers);
    for (const auto& provider : providers)
        if (provider.second == suffix)
            throw ENUVError(NUV_FMT(_("LDAP provider for suffix '%s' already exists."),
                                    suffix.c_str()),
                            "");

    // The trusted domain's server sees this host's daemon.
    const std::string realm = m_core.SettingsValue("REALM");
    const std::string host = m_core.hostName();
    const std::string identity = m_core.SettingsValue("NUVD_USER") + "/" + host + "@" + realm;
    std::multimap<std::string, std::string> attrs = {
        {"olcSuffix", suffix},
        {"olcDbURI", uri},
        {"olcDbIDAssertBind",
         NUV_FMT("bindmethod=sasl saslmech=gssapi binddn=uid=\"%s\"", identity.c_str())},
        {"olcDbRebindAsUser", "FALSE"},
        {"olcDbChaseReferrals", "TRUE"},
        {"olcDbUseTemporaryConn", "FALSE"},
    };
    std::multimap<std::string, std::string> chain = attrs;
    chain.insert({{"objectClass", "olcLDAPConfig"}, {"objectClass", "olcChainDatabase"}});
    std::multimap<std::string, std::string> plain = attrs;
    plain.insert({{"objectClass", "olcLDAPConfig"}, {"objectClass", "olcDatabaseConfig"}});
    AddDN(NUV_FMT("%s=ldap,%s", "olcDatabase", kChainDn), chain);
    AddDN(NUV_FMT("%s=ldap,%s", "olcDatabase", kConfigRootDn), plain);
}

std::shared_ptr<INUVLdapEntity> CNUVLdapConnection::GetLdapProvider(const std::string& domain)
{
    CheckedHandle();
    const std::string suffix = DomainDn(domain);
    const auto query = ConfigSearch(*this, kChainDn,
                                    NUV_FMT(kChainFilter, FilterValue(suffix).c_str()), {"*"},
                                    alsOneLevel);
    query->First();
    std::shared_ptr<INUVLdapEntity> entry;
    if (!query->Fetch(entry))
        throw ENUVError(NUV_FMT(_("LDAP provider for suffix '%s' not found."), suffix.c_str()),
                        "");
    return entry;
}

void CNUVLdapConnection::UpdateLdapProvider(const std::string& domain, std::string uri)
{
    CheckedHandle();
    uri = WithScheme(uri);
    const std::string suffix = DomainDn(domain);
    std::multimap<std::string, std::string> mods = {{std::string(1, aloReplace) + "olcDbURI", uri}};
    const std::string value = FilterValue(suffix);

    UpdateDN(DatabaseDn(*this, kChainDn, NUV_FMT(kChainFilter, value.c_str()),
                        _("LDAP provider for suffix '%s' not found."), suffix),
             mods);
    UpdateDN(DatabaseDn(*this, kConfigRootDn, NUV_FMT(kPlainFilter, value.c_str()),
                        _("LDAP database for suffix '%s' not found."), suffix),
             mods);
}

void CNUVLdapConnection::DeleteLdapProvider(const std::string& domain)
{
    CheckedHandle();
    // The suffix decides, not the name: a name that differs from the
    // domain's only in its first character, or in letter case, has the
    // domain's suffix.
    const std::string suffix = DomainDn(domain);
    if (strcasecmp(suffix.c_str(), DomainDn(m_core.domain()).c_str()) == 0)
        throw ENUVError(_("NUV domain backend can't be deleted!"), "");
    const std::string value = FilterValue(suffix);
    for (const std::string& dn :
         DatabasesLastFirst(*this, kChainDn, NUV_FMT(kChainFilter, value.c_str())))
        DeleteDN(dn);
    for (const std::string& dn :
         DatabasesLastFirst(*this, kConfigRootDn, NUV_FMT(kPlainFilter, value.c_str())))
        DeleteDN(dn);
}

} // namespace NUV
