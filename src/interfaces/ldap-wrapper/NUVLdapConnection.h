// The LDAP module's connection: one OpenLDAP handle, its binds and state,
// and the conversion of values between the local character set and UTF-8.
// The module's other parts (searches, entries, writes, server configuration)
// add their operations to CNUVLdapConnection in files of their own.
#pragma once

#include <iconv.h>
#include <ldap.h>

#include <memory>
#include <string>

#include "INUVLdapWrapper.h"

namespace NUV {

// The connection's private state, apart from the interface.
class CNUVConnInternal {
public:
    CNUVConnInternal();
    // Closes the open descriptors; the handle is unbound by the connection.
    virtual ~CNUVConnInternal();
    CNUVConnInternal(const CNUVConnInternal&) = delete;
    CNUVConnInternal& operator=(const CNUVConnInternal&) = delete;

    LDAP* handle = nullptr;
    iconv_t toUtf8 = reinterpret_cast<iconv_t>(-1);
    iconv_t fromUtf8 = reinterpret_cast<iconv_t>(-1);
};

class CNUVLdapConnection : public INUVLdapConnection {
public:
    explicit CNUVLdapConnection(INUVCore& core);
    ~CNUVLdapConnection() override;
    CNUVLdapConnection(const CNUVLdapConnection&) = delete;
    CNUVLdapConnection& operator=(const CNUVLdapConnection&) = delete;

    NUVAuthType AuthType() override;
    bool Connect(const std::string& server, NUVAuthType auth) override;
    bool IsConnected() override;
    void Disconnect() override;
    long GetLastError() override;
    bool IfReconnectNeeded() override;
    std::string LocalToUtf8(const std::string& text) override;
    std::string Utf8ToLocal(const std::string& text) override;
    void AdjustGecosType() override;

    std::shared_ptr<INUVLdapEntity> AllocEntity() override;
    std::shared_ptr<INUVLdapQuery> Search(const std::string& base, const std::string& filter,
                                          std::list<std::string>& attrs, alSCOPE scope) override;
    std::shared_ptr<INUVLdapQuery> SearchAll(const std::string& base, const std::string& filter,
                                             std::list<std::string>& attrs,
                                             alSCOPE scope) override;

    void DeleteAttr(const std::string& dn, const std::string& attr) override;
    void SetAttrValue(const std::string& dn, const std::string& attr, const std::string& value,
                      alOPERATION op) override;
    void SetAttrValues(const std::string& dn, const std::string& attr,
                       std::list<std::string>& values, alOPERATION op) override;
    void UpdateDN(const std::string& dn, std::multimap<std::string, std::string>& mods) override;
    void UpdateDN(const std::string& dn,
                  std::vector<std::pair<std::string, std::list<std::string>>>& mods) override;
    void UpdateDNIf(const std::string& dn, const std::string& assertion,
                    std::vector<std::pair<std::string, std::list<std::string>>>& mods) override;
    void DeleteDN(const std::string& dn) override;
    void AddDN(const std::string& dn, std::multimap<std::string, std::string>& attrs) override;
    void RenameDN(const std::string& dn, const std::string& newRdn) override;
    void SetAttrBinaryValue(const std::string& dn, const std::string& attr, const char* data,
                            unsigned long len, alOPERATION op) override;
    char* GetAttrBinaryValue(const std::string& dn, const std::string& attr,
                             unsigned long& len) override;
    void EnsureOU(const std::string& dn) override;

    void EnumerateIndexes(std::list<std::string>& out) override;
    void AddDBIndex(const std::string& index) override;
    void DeleteDBIndex(const std::string& index) override;
    void EnumerateDBAccessRules(std::list<std::string>& out) override;
    void AddDBAccessRule(int index, const std::string& rule) override;
    void DeleteDBAccessRule(int index) override;
    void EnumerateLdapSchemas(std::list<std::string>& out) override;
    bool IsLdapSchemaRegistered(const std::string& name) override;
    void EnumerateModules(std::list<std::string>& out) override;
    void EnumerateDatabases(std::map<std::string, std::string>& out) override;
    void EnumerateDBUniqueness(std::list<std::string>& out) override;
    void AddDBUniqueness(const std::string& uri) override;
    void DeleteDBUniqueness(const std::string& uri) override;
    void EnumerateDBLimits(std::map<std::string, std::string>& out) override;
    void AddDBLimit(const std::string& who, const std::string& limit) override;
    void DeleteDBLimit(const std::string& who) override;

    void EnumerateServerIds(std::map<std::string, std::string>& out) override;
    void AddServerId(std::map<std::string, std::string>& ids, bool replace) override;
    void EnumerateSyncRepls(std::list<std::string>& out) override;
    void AddSyncRepl(std::string rid, std::string host) override;
    void AddSyncRepl(const std::string& dbDn, const std::string& searchBase,
                     std::map<std::string, std::string>& ridToHost, bool replace) override;
    void AddSyncReplConfigDB(std::map<std::string, std::string>& ridToHost, bool replace) override;
    void AddSyncReplDomainDB(std::map<std::string, std::string>& ridToHost, bool replace) override;
    void DeleteSyncRepl(std::string rid, std::string host) override;
    void DeleteSyncRepls(unsigned serverId, std::string host) override;
    void EnumerateLdapProviders(std::map<std::string, std::string>& out) override;
    void AddLdapProvider(const std::string& domain, std::string uri,
                         const std::string&) override;
    std::shared_ptr<INUVLdapEntity> GetLdapProvider(const std::string& domain) override;
    void UpdateLdapProvider(const std::string& domain, std::string uri) override;
    void DeleteLdapProvider(const std::string& domain) override;

    // Turns the handle's last result code into the module's exception when
    // it is not 0; for library calls that report failure only by a null
    // result.
    void InternalCheck(const std::string& text);
    // The handle's last result code; ENUVInternalError when it cannot be
    // read.
    int LastResultCode() const;
    // The conversion behind LocalToUtf8 and Utf8ToLocal, through the
    // descriptor of that direction, which must be open.
    std::string InternalIconv(bool toUtf8, const std::string& text) const;

    // The open handle, or ENUVCheckError with the not-established message.
    LDAP* CheckedHandle() const;
    // Whether values are converted: the local character set is not UTF-8.
    bool ConvertsValues() const { return m_convert; }
    INUVCore& core() const { return m_core; }

    // The SASL interaction callback of the GSSAPI bind: answers every
    // question with an empty text, since the mechanism takes the identity
    // from the tickets.
    static int SaslInteract(LDAP* handle, unsigned flags, void* defaults, void* interactions);

private:
    // The list form of UpdateDN, sent with an assertion control when
    // `assertion` is given; errors are placed at the caller's position.
    void ModifyListed(const std::string& dn,
                      std::vector<std::pair<std::string, std::list<std::string>>>& mods,
                      const std::string* assertion, const char* file, const char* function,
                      unsigned long line);

    INUVCore& m_core;
    std::unique_ptr<CNUVConnInternal> m_internal;
    NUVAuthType m_authType = NUVAuthNone;
    std::string m_url;                         // "ldap://" and the server of Connect
    int m_timeout = 30;                        // seconds: operations and the network
    bool m_convert = false;                    // the local character set is not UTF-8
    std::string m_codeset;                     // the local character set
};

// The not-established message, as ENUVCheckError.
[[noreturn]] void ThrowNotEstablished();

} // namespace NUV
