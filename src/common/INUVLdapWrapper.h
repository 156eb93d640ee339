// The interface that the LDAP module registers under "ldap", with the
// connections, search results and entries it hands out. Users fetch the
// wrapper by name from the core and call all of it only through these
// classes; the module implements them. Their virtual operations are an ABI
// between the module and its users: never reorder, insert or change one
// (tests/common/INUVLdapWrapper_test.cpp checks every slot).
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "NUVInterface.h"

namespace NUV {

// The domain database below cn=config: the first numbered database, of the
// mdb back-end. Every filter and DN that addresses it is made from these.
constexpr const char* kLdapDomainDatabase = "olcDatabase={1}mdb";
constexpr const char* kLdapDomainDatabaseDn = "olcDatabase={1}mdb,cn=config";

// Result codes of a failed request that callers act on, as
// INUVLdapConnection::GetLastError reports them after the failure.
constexpr long kLdapNoSuchAttribute = 16;
constexpr long kLdapTypeOrValueExists = 20;
constexpr long kLdapNoSuchObject = 32;
constexpr long kLdapInsufficientAccess = 50;
constexpr long kLdapAlreadyExists = 68;
constexpr long kLdapAssertionFailed = 122;

// Search scope. Any other value searches the subtree.
enum alSCOPE : int {
    alsBase = 0,
    alsOneLevel = 1,
    alsSubtree = 2,
    alsSubordinates = 3, // everything below the base, without the base
};

// How a modification treats the values it names. The values are the
// characters that also lead the keys of UpdateDN's attribute maps.
enum alOPERATION : char {
    aloAdd = '+',
    aloDelete = '-',  // the given values
    aloRemove = '!',  // the given values, or the whole attribute without any
    aloReplace = '=', // operations taking a mode treat every other value so too
};

// One directory entry: its DN and its values in the local character set.
// Directory objects read and write the two members directly.
class INUVLdapEntity {
public:
    std::string dn; // empty: not a valid entry
    // Values of one attribute keep their insertion order; names compare
    // exactly, as the server spells them.
    std::multimap<std::string, std::string> values;

    virtual std::string ValByAttr(const std::string& attr, bool quiet) = 0;
    virtual size_t ValsByAttr(const std::string& attr, std::list<std::string>& out,
                              bool quiet) = 0;
    virtual void Clear() = 0;
    virtual bool IsValid() = 0;
    virtual void Create() = 0;
    virtual void Delete() = 0;
    virtual void Update(std::multimap<std::string, std::string>& mods, bool localOnly) = 0;
    virtual void Rename(const std::string& newRdn) = 0;
    virtual std::string creator() = 0;
    virtual std::string modifier() = 0;
    virtual std::string created() = 0;
    virtual std::string modified() = 0;
    // Last in the table, unlike the connection's.
    virtual ~INUVLdapEntity() {}
};

// The result set of one search, walked one entry at a time.
class INUVLdapQuery {
public:
    virtual void First() = 0;
    virtual bool Fetch(std::shared_ptr<INUVLdapEntity>& entity) = 0;
    virtual int Count() = 0;
    // Last in the table.
    virtual ~INUVLdapQuery() {}
};

// One connection to an LDAP server, owned by the caller. Queries and entries
// it hands out refer to it and must not outlive it.
class INUVLdapConnection {
public:
    virtual ~INUVLdapConnection() {}

    // The connection and its state.
    virtual NUVAuthType AuthType() = 0;
    virtual bool Connect(const std::string& server, NUVAuthType auth) = 0;
    virtual bool IsConnected() = 0;
    virtual void Disconnect() = 0;
    virtual long GetLastError() = 0;
    virtual bool IfReconnectNeeded() = 0;
    virtual std::string LocalToUtf8(const std::string& text) = 0;
    virtual std::string Utf8ToLocal(const std::string& text) = 0;
    virtual void AdjustGecosType() = 0;

    // Searches and entries.
    virtual std::shared_ptr<INUVLdapEntity> AllocEntity() = 0;
    virtual std::shared_ptr<INUVLdapQuery> Search(const std::string& base,
                                                  const std::string& filter,
                                                  std::list<std::string>& attrs,
                                                  alSCOPE scope) = 0;

    // Changes of entries and attributes.
    virtual void DeleteAttr(const std::string& dn, const std::string& attr) = 0;
    virtual void SetAttrValue(const std::string& dn, const std::string& attr,
                              const std::string& value, alOPERATION op) = 0;
    virtual void SetAttrValues(const std::string& dn, const std::string& attr,
                               std::list<std::string>& values, alOPERATION op) = 0;
    virtual void UpdateDN(const std::string& dn, std::multimap<std::string, std::string>& mods) = 0;
    virtual void UpdateDN(const std::string& dn,
                          std::vector<std::pair<std::string, std::list<std::string>>>& mods) = 0;
    virtual void DeleteDN(const std::string& dn) = 0;
    virtual void AddDN(const std::string& dn, std::multimap<std::string, std::string>& attrs) = 0;
    virtual void RenameDN(const std::string& dn, const std::string& newRdn) = 0;
    virtual void SetAttrBinaryValue(const std::string& dn, const std::string& attr,
                                    const char* data, unsigned long len, alOPERATION op) = 0;
    // The copy is allocated with malloc; the caller frees it.
    virtual char* GetAttrBinaryValue(const std::string& dn, const std::string& attr,
                                     unsigned long& len) = 0;
    virtual void EnsureOU(const std::string& dn) = 0;

    // The directory server's configuration of the domain database.
    virtual void EnumerateIndexes(std::list<std::string>& out) = 0;
    virtual void AddDBIndex(const std::string& index) = 0;
    virtual void DeleteDBIndex(const std::string& index) = 0;
    virtual void EnumerateDBAccessRules(std::list<std::string>& out) = 0;
    virtual void AddDBAccessRule(int index, const std::string& rule) = 0;
    virtual void DeleteDBAccessRule(int index) = 0;
    virtual void EnumerateLdapSchemas(std::list<std::string>& out) = 0;
    virtual bool IsLdapSchemaRegistered(const std::string& name) = 0;
    virtual void EnumerateModules(std::list<std::string>& out) = 0;
    virtual void EnumerateDatabases(std::map<std::string, std::string>& out) = 0;
    virtual void EnumerateDBUniqueness(std::list<std::string>& out) = 0;
    virtual void AddDBUniqueness(const std::string& uri) = 0;
    virtual void DeleteDBUniqueness(const std::string& uri) = 0;
    virtual void EnumerateDBLimits(std::map<std::string, std::string>& out) = 0;
    virtual void AddDBLimit(const std::string& who, const std::string& limit) = 0;
    virtual void DeleteDBLimit(const std::string& who) = 0;

    // Replication and chained providers.
    virtual void EnumerateServerIds(std::map<std::string, std::string>& out) = 0;
    virtual void AddServerId(std::map<std::string, std::string>& ids, bool replace) = 0;
    virtual void EnumerateSyncRepls(std::list<std::string>& out) = 0;
    virtual void AddSyncRepl(std::string rid, std::string host) = 0;
    virtual void AddSyncRepl(const std::string& dbDn, const std::string& searchBase,
                             std::map<std::string, std::string>& ridToHost, bool replace) = 0;
    virtual void AddSyncReplConfigDB(std::map<std::string, std::string>& ridToHost,
                                     bool replace) = 0;
    virtual void AddSyncReplDomainDB(std::map<std::string, std::string>& ridToHost,
                                     bool replace) = 0;
    virtual void DeleteSyncRepl(std::string rid, std::string host) = 0;
    virtual void DeleteSyncRepls(unsigned serverId, std::string host) = 0;
    virtual void EnumerateLdapProviders(std::map<std::string, std::string>& out) = 0;
    // The third argument is not used.
    virtual void AddLdapProvider(const std::string& domain, std::string uri,
                                 const std::string&) = 0;
    virtual std::shared_ptr<INUVLdapEntity> GetLdapProvider(const std::string& domain) = 0;
    virtual void UpdateLdapProvider(const std::string& domain, std::string uri) = 0;
    virtual void DeleteLdapProvider(const std::string& domain) = 0;

    // The list form of UpdateDN, applied only while the entry matches the
    // filter `assertion` (the assertion control); otherwise it fails with
    // kLdapAssertionFailed and changes nothing. For a change that must not
    // cross another writer's.
    virtual void UpdateDNIf(const std::string& dn, const std::string& assertion,
                            std::vector<std::pair<std::string, std::list<std::string>>>& mods) = 0;

    // As Search, but the result holds every entry that the filter finds,
    // however few the server's size limit lets one search return: it lists
    // in pages (the simple paged results control), and what the server
    // still cuts it lists again in ranges of entryUUID, about two searches
    // for each time the server cut it (and one more, the first, to ask for
    // the key): the entries of a listing that was cut also carry entryUUID.
    // A listing that cannot be had whole (its entries carry no entryUUID,
    // the server gives fewer than two entries a search, or looks at fewer
    // than the base holds) throws ENUVError naming the size limit: never a
    // short result. For every listing whose result decides something.
    virtual std::shared_ptr<INUVLdapQuery> SearchAll(const std::string& base,
                                                     const std::string& filter,
                                                     std::list<std::string>& attrs,
                                                     alSCOPE scope) = 0;
};

class INUVLdapWrapper : public CNUVInterface {
public:
    explicit INUVLdapWrapper(INUVCore& core) : CNUVInterface("ldap", core) {}
    ~INUVLdapWrapper() override {}

    // A new connection bound to the core, not connected yet.
    virtual std::shared_ptr<INUVLdapConnection> getConnection() = 0;
    // Loads a schema file of the schema directory into the local server.
    virtual void RegisterLdapSchema(const std::string& name) = 0;
    // The LDAP URLs configured for the host's LDAP client, joined by blanks.
    virtual std::string getDefaultURIs() = 0;
};

} // namespace NUV
