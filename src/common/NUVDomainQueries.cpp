// The domain's questions about what it holds: which objects of a kind exist
// (the lists) and which object a key names (the lookups). Every key and
// name reaches the directory only as an escaped filter value, so a lookup
// never gains a condition of the caller's making.
#include "NUVDomain.h"

#include <cctype>

#include "INUVCore.h"
#include "INUVKadm5Connection.h"
#include "INUVLdapWrapper.h"
#include "INUVRpcWrapper.h"
#include "NUVBaseValidators.h"
#include "NUVConvert.h"
#include "NUVCoreUtils.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVRegex.h"
#include "NUVRpcRequest.h"
#include "NUVUser.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

const char* const kAttrHostFlags = "x-nuv-host-flags";
const char* const kAttrUserCap = "x-nuv-user-cap";
const char* const kAttrKdc = "host";
// Host entries whose flags hold C: the domain controllers.
const char* const kControllerFlags = "(x-nuv-host-flags=*C*)";

// Where the entries of a kind live and how they are named.
struct DirectoryKind {
    const nuv_object_kind& kind; // container and word
    const char* objectClass;     // the assertion, without parentheses
    const char* nameAttr;
    const char* numberAttr; // null: none
};

const DirectoryKind kUsers{kKindUser, "objectClass=x-nuv-user", "uid", "uidNumber"};
const DirectoryKind kGroups{kKindGroup, "objectClass=posixGroup", "cn", "gidNumber"};
const DirectoryKind kPolicies{kKindPolicy, "objectClass=x-nuv-krb5-pass-policy", "cn", nullptr};
const DirectoryKind kHosts{kKindHost, "objectClass=x-nuv-host-object", "cn", "x-nuv-id"};
const DirectoryKind kHostGroups{kKindHostGroup, "objectClass=x-nuv-host-group-object", "cn",
                                nullptr};
const DirectoryKind kTrustedDomains{kKindTrustedDomain, "objectClass=x-nuv-trusted-domain-object",
                                    "cn", nullptr};

// Warning "Object %s %s not found." for a key of a kind.
void LogMissing(const nuv_object_kind& kind, const std::string& key)
{
    NUV_LOG(llWarning, _("Object %s %s not found."), _(kind.word), ObjectReference(key).c_str());
}

// The result of a search for one key: the result set (null when the search
// gave none) and how many entries it holds.
struct Matches {
    std::shared_ptr<INUVLdapQuery> query;
    int count = 0;

    // The first entry, null when there is none.
    std::shared_ptr<INUVLdapEntity> First() const
    {
        std::shared_ptr<INUVLdapEntity> entry;
        if (query) {
            query->First();
            if (!query->Fetch(entry))
                entry.reset();
        }
        return entry;
    }
};

// Searches one level below a kind's container through a bundle's LDAP
// connection.
class CKindReader {
public:
    CKindReader(CNUVConnection& conn, INUVCore& core, const DirectoryKind& kind)
        : m_conn(conn), m_base(std::string(kind.kind.container) + "," +
                               core.SettingsValue("DOMAIN_DN")),
          m_kind(kind)
    {
    }

    std::shared_ptr<INUVLdapQuery> Search(const std::string& filter,
                                          std::list<std::string> attrs) const
    {
        return m_conn.ldap()->Search(m_base, filter, attrs, alsOneLevel);
    }

    // Every entry that `filter` finds, however few the server's size limit
    // lets one search return: the lists decide what a backup holds and
    // what the commands and the daemons act on.
    std::shared_ptr<INUVLdapQuery> SearchAll(const std::string& filter,
                                             std::list<std::string> attrs) const
    {
        return m_conn.ldap()->SearchAll(m_base, filter, attrs, alsOneLevel);
    }

    // The entries of the kind whose `attr` equals `value`.
    Matches Match(const char* attr, const std::string& value,
                  const std::list<std::string>& attrs) const
    {
        return Counted(Search(AndFilter(m_kind.objectClass, attr, value), attrs));
    }

    // The entries that `filter` finds.
    static Matches Counted(std::shared_ptr<INUVLdapQuery> query)
    {
        Matches found;
        found.query = std::move(query);
        if (found.query)
            found.count = found.query->Count();
        return found;
    }

    // Appends the names of every entry that `filter` finds, then sorts the
    // whole list; without the container the list stays as it was.
    void AppendSorted(const std::string& filter, nuv_string_list& out) const
    {
        if (ListEveryValue(*m_conn.ldap(), m_base, filter, m_kind.nameAttr, out))
            out.sort();
    }

    // All entries of the kind.
    void AppendAll(nuv_string_list& out) const
    {
        AppendSorted("(" + std::string(m_kind.objectClass) + ")", out);
    }

private:
    CNUVConnection& m_conn;
    const std::string m_base;
    const DirectoryKind& m_kind;
};

// A PCRE pattern that matches `text` literally: every ASCII character that
// is not a letter or a digit loses its special meaning.
std::string RegexLiteral(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x80 && !std::isalnum(byte))
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------
// Lists

void CNUVDomain::EnumerateUsers(nuv_string_list& out)
{
    CKindReader(*m_conn, *m_core, kUsers).AppendAll(out);
}

void CNUVDomain::EnumeratePrivilegedUsers(nuv_string_list& out)
{
    CKindReader(*m_conn, *m_core, kUsers)
        .AppendSorted(NUV_FMT("(&(%s)(%s=*))", kUsers.objectClass, kAttrUserCap), out);
}

void CNUVDomain::EnumerateGroups(nuv_string_list& out)
{
    CKindReader(*m_conn, *m_core, kGroups).AppendAll(out);
}

void CNUVDomain::EnumeratePolicies(nuv_string_list& out)
{
    CKindReader(*m_conn, *m_core, kPolicies).AppendAll(out);
}

void CNUVDomain::EnumerateHosts(nuv_string_list& out)
{
    CKindReader(*m_conn, *m_core, kHosts).AppendAll(out);
}

void CNUVDomain::EnumerateHostsGroups(nuv_string_list& out)
{
    CKindReader(*m_conn, *m_core, kHostGroups).AppendAll(out);
}

void CNUVDomain::EnumerateTrustedDomains(nuv_string_list& out)
{
    CKindReader(*m_conn, *m_core, kTrustedDomains).AppendAll(out);
}

void CNUVDomain::EnumerateNUVServers(nuv_string_list& out)
{
    const std::shared_ptr<INUVLdapQuery> query =
        CKindReader(*m_conn, *m_core, kHosts)
            .SearchAll(NUV_FMT("(&(%s)%s)", kHosts.objectClass, kControllerFlags),
                       {kHosts.nameAttr, kAttrHostFlags});
    if (!query)
        return;
    query->First();
    std::shared_ptr<INUVLdapEntity> entry;
    while (query->Fetch(entry)) {
        const std::string flags = entry->ValByAttr(kAttrHostFlags, false);
        const std::string name = entry->ValByAttr(kHosts.nameAttr, false);
        // The primary controller leads.
        if (flags.find('P') != std::string::npos)
            out.push_front(name);
        else
            out.push_back(name);
    }
}

void CNUVDomain::EnumerateServices(nuv_string_list& out)
{
    if (!m_valid)
        throw ENUVCheckError(_("NUV object isn't valid."), "");
    const CNUVValidatorPtr validator = m_core->GetValidator("ServiceName");
    nuv_string_list principals;
    if (IsRpc()) {
        nuv_rpc_request request;
        request.name = "rpc-princ-list";
        request.addArg("expr", "*/*");
        CallRpc(request);
        StrTolist(request.resByName("principals"), principals, ',');
    } else {
        Kadm5().Principals("*", principals);
    }
    // A service of a host of this domain: the domain ends the instance, and
    // the realm or the end of the name follows it.
    const std::string pattern =
        "^[A-Za-z][A-Za-z0-9\\_\\-]*/[a-z0-9\\-]+" + RegexLiteral(m_name) + "(@|\\z)";
    for (const std::string& principal : principals)
        if (m_core->RE_match(pattern, principal, 0, 0) &&
            validator->Validate(&principal, nullptr, nullptr))
            out.push_back(RemoveRealm(principal));
}

void CNUVDomain::EnumerateServicesGroups(nuv_string_list& out)
{
    const nuv_string_list& groups = m_core->ServicesGroups();
    out.insert(out.end(), groups.begin(), groups.end());
}

// ---------------------------------------------------------------------------
// Lookups

namespace {

// The lookup of a user or a group: by name, then by number. A key that
// begins with a number needs no name check: the escaped filters keep it a
// value whatever follows the number.
bool ResolveAccount(CNUVConnection& conn, INUVCore& core, const DirectoryKind& kind,
                    CNUVAccountIndex::Kind account, const char* validatorName,
                    const char* several, const std::string& key, std::string& name,
                    std::string& number, bool quiet)
{
    const CNUVValidatorPtr validator = core.GetValidator(validatorName);
    unsigned int asNumber = 0;
    if (!str2u(key, asNumber) && !validator->Validate(&key, nullptr, nullptr)) {
        if (!quiet)
            NUV_LOG(llError, "%s", validator->error().c_str());
        return false;
    }
    std::list<std::string> attrs = {kind.nameAttr, kind.numberAttr};
    const Matches found = CKindReader::Counted(FindAccountEntries(
        conn, account, std::string(kind.kind.container) + "," + core.SettingsValue("DOMAIN_DN"),
        key, attrs));
    if (!found.query) {
        if (!quiet)
            LogMissing(kind.kind, key);
        return false;
    }
    if (found.count > 1)
        NUV_LOG(llError, several, key.c_str());
    const std::shared_ptr<INUVLdapEntity> entry = found.First();
    if (!entry) {
        if (!quiet)
            LogMissing(kind.kind, key);
        return false;
    }
    name = entry->ValByAttr(kind.nameAttr, false);
    number = entry->ValByAttr(kind.numberAttr, false);
    return true;
}

// The full name of a host key (a short one gets the domain); false with a
// Warning unless quiet when the key is no host name.
bool FullHostName(INUVCore& core, const std::string& key, std::string& full, bool quiet)
{
    std::string error;
    if (!core.ValidateValue("HostName", &key, nullptr, &full, &error)) {
        if (!quiet)
            NUV_LOG(llWarning, _("Incorrect host name '%s'.%s"), key.c_str(),
                    _("\nMay contain latin letters, digits, '-', '.'. Should be short or fully "
                      "qualified domain name. Should not start with a period(.)."));
        return false;
    }
    std::string host;
    std::string domain;
    if (!ParseHostName(core, full, host, domain, &error)) {
        if (!quiet)
            NUV_LOG(llWarning, "%s", error.c_str());
        return false;
    }
    return true;
}

} // namespace

bool CNUVDomain::ResolveUser(const std::string& key, std::string& name, std::string& uid,
                             bool quiet)
{
    return ResolveAccount(*m_conn, *m_core, kUsers, CNUVAccountIndex::Kind::user, "UserName",
                          _("Multiple users with the same name or uid '%s'."), key, name, uid,
                          quiet);
}

bool CNUVDomain::ResolveGroup(const std::string& key, std::string& name, std::string& gid,
                              bool quiet)
{
    return ResolveAccount(*m_conn, *m_core, kGroups, CNUVAccountIndex::Kind::group, "GroupName",
                          _("Multiple groups with the same name or gid '%s'."), key, name, gid,
                          quiet);
}

bool CNUVDomain::ResolvePolicy(const std::string& key, bool quiet)
{
    const CNUVValidatorPtr validator = m_core->GetValidator("PolicyName");
    if (!validator->Validate(&key, nullptr, nullptr)) {
        if (!quiet)
            NUV_LOG(llError, "%s", validator->error().c_str());
        return false;
    }
    const Matches found =
        CKindReader(*m_conn, *m_core, kPolicies).Match(kPolicies.nameAttr, key, {"cn"});
    if (found.count > 1)
        NUV_LOG(llError, _("Multiple policies with the same name '%s'."), key.c_str());
    if (!found.First()) {
        if (!quiet)
            LogMissing(kKindPolicy, key);
        return false;
    }
    return true;
}

bool CNUVDomain::ResolveHostsGroup(const std::string& key, bool quiet)
{
    const CNUVValidatorPtr validator = m_core->GetValidator("HostGroupName");
    // A malformed group name is reported even to a quiet caller.
    if (!validator->Validate(&key, nullptr, nullptr)) {
        NUV_LOG(llError, "%s", validator->error().c_str());
        return false;
    }
    const Matches found =
        CKindReader(*m_conn, *m_core, kHostGroups).Match(kHostGroups.nameAttr, key, {"cn"});
    if (found.count > 1) {
        NUV_LOG(llError, _("Multiple host groups with the same name '%s'."), key.c_str());
        return false;
    }
    if (!found.First()) {
        if (!quiet)
            LogMissing(kKindHostGroup, key);
        return false;
    }
    return true;
}

bool CNUVDomain::ResolveHost(const std::string& key, std::string& name, bool quiet)
{
    std::string full;
    if (!FullHostName(*m_core, key, full, quiet))
        return false;
    const Matches found =
        CKindReader(*m_conn, *m_core, kHosts).Match(kHosts.nameAttr, full, {kHosts.nameAttr});
    if (found.count > 1 && !quiet)
        NUV_LOG(llError, _("Multiple hosts with the same name '%s'."), full.c_str());
    const std::shared_ptr<INUVLdapEntity> entry = found.First();
    if (!entry) {
        if (!quiet)
            LogMissing(kKindHost, full);
        return false;
    }
    name = entry->ValByAttr(kHosts.nameAttr, false);
    return true;
}

bool CNUVDomain::ResolveTrustedDomain(const std::string& domain, std::string& kdc, bool quiet)
{
    if (domain.empty())
        throw ENUVCheckError(NUV_FMT(_("Argument is empty for '%s'."), "ResolveTrustedDomain"),
                             "");
    const Matches found = CKindReader(*m_conn, *m_core, kTrustedDomains)
                              .Match(kTrustedDomains.nameAttr, domain,
                                     {kTrustedDomains.nameAttr, kAttrKdc});
    if (found.count > 1 && !quiet)
        NUV_LOG(llError, _("Multiple domains with the same name '%s'."), domain.c_str());
    const std::shared_ptr<INUVLdapEntity> entry = found.First();
    if (!entry) {
        if (!quiet)
            LogMissing(kKindTrustedDomain, domain);
        return false;
    }
    kdc = entry->ValByAttr(kAttrKdc, false);
    return true;
}

bool CNUVDomain::ResolveNUVServer(std::string& name, unsigned int& id, bool quiet)
{
    if (name.empty() && id == 0)
        throw ENUVCheckError(NUV_FMT(_("Argument is empty for '%s'."), "ResolveNUVServer"), "");
    std::string shown;
    std::string filter = "(&(" + std::string(kHosts.objectClass) + ")";
    if (name.empty()) {
        shown = NUV_FMT(_("Server ID %u"), id);
        filter += NUV_FMT("(%s=%u)", kHosts.numberAttr, id);
    } else {
        if (!FullHostName(*m_core, name, shown, quiet))
            return false;
        filter += NUV_FMT("(%s=%s)", kHosts.nameAttr, EscapeFilterValue(shown).c_str());
    }
    filter += std::string(kControllerFlags) + ")";
    const Matches found = CKindReader::Counted(CKindReader(*m_conn, *m_core, kHosts)
                                                   .Search(filter, {kHosts.nameAttr,
                                                                    kHosts.numberAttr}));
    if (found.count > 1 && !quiet)
        NUV_LOG(llError, _("Multiple hosts with the same name '%s'."), shown.c_str());
    const std::shared_ptr<INUVLdapEntity> entry = found.First();
    if (!entry) {
        if (!quiet)
            LogMissing(kKindHost, shown);
        return false;
    }
    name = entry->ValByAttr(kHosts.nameAttr, false);
    unsigned int stored = 0;
    if (str2u(entry->ValByAttr(kHosts.numberAttr, true), stored))
        id = stored;
    return true;
}

bool CNUVDomain::ResolveService(const std::string& key, bool quiet)
{
    bool found = false;
    if (IsRpc()) {
        nuv_rpc_request request;
        request.name = "rpc-princ-get";
        request.addArg("name", key);
        request.addArg("resolve", "1");
        CallRpc(request);
        found = !request.resByName("name").empty();
    } else {
        found = Kadm5().PrincipalGet(key) != nullptr;
    }
    if (!found && !quiet)
        LogMissing(kKindService, key);
    return found;
}

bool CNUVDomain::ResolveServicesGroup(const std::string& key, bool quiet)
{
    if (IsMemberOfList(m_core->ServicesGroups(), key))
        return true;
    if (!quiet)
        LogMissing(kKindSvcGroup, key);
    return false;
}

} // namespace NUV
