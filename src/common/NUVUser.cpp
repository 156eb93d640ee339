// Domain users: reading the entry and the principal by level, the getters of
// every attribute, the consistency of both sides, the property checks,
// creation and update, and the changes of single attributes (capabilities,
// Linux capabilities, photo, MIC level, allowed hosts, password) on both
// paths.
// POSIX groups: reading, members, checks, creation, changes, removal and
// the backup record.
#include "NUVUser.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "INUVCore.h"
#include "INUVKadm5Connection.h"
#include "INUVLdapWrapper.h"
#include "INUVRpcWrapper.h"
#include "NUVConsole.h"
#include "NUVConvert.h"
#include "NUVCoreUtils.h"
#include "NUVDomain.h"
#include "NUVIntl.h"
#include "NUVLdapText.h"
#include "NUVLogProvider.h"
#include "NUVPrincipalHelpers.h"
#include "NUVRpcRequest.h"
#include "NUVRpcUtils.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

const char* const kUserClass = "objectClass=x-nuv-user";
const char* const kAttrName = "uid";
const char* const kAttrUid = "uidNumber";
const char* const kAttrGid = "gidNumber";
const char* const kAttrFullName = "cn";
const char* const kAttrDesc = "description";
const char* const kAttrGecos = "gecos";
const char* const kAttrHome = "homeDirectory";
const char* const kAttrShell = "loginShell";
const char* const kAttrPolicy = "x-nuv-kppolicy";
const char* const kAttrCaps = "x-nuv-user-cap";
const char* const kAttrLinuxCaps = "x-nuv-user-caps";
const char* const kAttrMicLevel = "x-nuv-user-mic-level";
const char* const kAttrHomeType = "x-nuv-user-home-type";
const char* const kAttrHomeServer = "x-nuv-user-home-server";
const char* const kAttrLocalGroups = "x-nuv-user-local-groups";
const char* const kAttrAllowedHosts = "x-nuv-allowed-hosts";
const char* const kAttrAllowedHostGroups = "x-nuv-allowed-host-groups";

// The first compatibility version whose entries hold the home type, the
// home server, the local groups and the MIC level.
const char* const kCompatibility15 = "1.5";

// The server's answer to a DN it cannot parse.
constexpr long kLdapInvalidDnSyntax = 34;

// Ids above this are reserved (nobody, nogroup).
constexpr unsigned kMaximumId = 0xfffd;

[[noreturn]] void ThrowNotValid() { throw ENUVCheckError(_("NUV object isn't valid."), ""); }

// The attributes that a read at `level` asks for.
std::list<std::string> AttributesOf(nuv_info_level level, bool compatible15)
{
    std::list<std::string> attrs;
    if (level == kUserLevelName)
        return {kAttrName};
    if (level < kUserLevelAccount || level > kUserLevelAccess)
        return {"*"};
    if (level == kUserLevelAccess) {
        attrs.push_back(kAttrAllowedHosts);
        attrs.push_back(kAttrAllowedHostGroups);
    }
    if (level >= kUserLevelLinuxCaps)
        attrs.push_back(kAttrLinuxCaps);
    attrs.insert(attrs.end(), {kAttrUid, kAttrGid, kAttrDesc, kAttrGecos, kAttrHome, kAttrShell,
                               kAttrFullName, kAttrCaps, kAttrPolicy});
    if (compatible15)
        attrs.insert(attrs.end(),
                     {kAttrHomeType, kAttrHomeServer, kAttrLocalGroups, kAttrMicLevel});
    attrs.push_back(kAttrName);
    return attrs;
}

// The smallest id that the setting `key` allows; a setting that is no
// number allows every id.
unsigned MinimumId(INUVCore& core, const char* key)
{
    unsigned minimum = 0;
    if (!str2u(core.SettingsValue(key), minimum))
        minimum = 0;
    return minimum;
}

bool IdAccepted(unsigned id, unsigned minimum) { return id != 0 && id <= kMaximumId && id >= minimum; }

// The refusal of a group id outside the bounds that the settings give, ""
// for one inside them.
std::string GidRefusal(INUVCore& core, unsigned gid)
{
    const unsigned minimum = MinimumId(core, "MINIMUM_GID");
    if (IdAccepted(gid, minimum))
        return std::string();
    return NUV_FMT(_("Invalid group identification number %d. Must be more than mimimum gid %d."),
                   static_cast<int>(gid), static_cast<int>(minimum));
}

// How the entries of a kind below ou=users are told apart, named and
// numbered.
struct AccountEntries {
    CNUVAccountIndex::Kind kind;
    const char* condition; // the object class assertion, without parentheses
    const char* nameAttr;
    const char* numberAttr;
    const char* taken; // untranslated: the number and the holder's name
};

const AccountEntries kUserEntries{CNUVAccountIndex::Kind::user, kUserClass, kAttrName, kAttrUid,
                                  N_("The uid %u is held by user '%s' already.")};
const AccountEntries kGroupEntries{CNUVAccountIndex::Kind::group, "objectClass=posixGroup", "cn",
                                   kAttrGid, N_("The gid %u is held by group '%s' already.")};

const AccountEntries& EntriesOf(CNUVAccountIndex::Kind kind)
{
    return kind == CNUVAccountIndex::Kind::user ? kUserEntries : kGroupEntries;
}

// What a read of one entry found.
enum class EntryFound { one, none, several };

// Reads into `entity` the one entry of the kind that `key` names below
// `container` (FindAccountEntries). An empty key reads the entry at the DN
// that `entity` holds again (there is no second filter: an empty one is a
// protocol error to the server, which would turn an entry that went into a
// failed search). Unless one entry was found the entity is emptied.
EntryFound ReadAccountEntry(CNUVConnection& conn, const AccountEntries& kind,
                            const std::string& container, const std::string& key,
                            std::list<std::string>& attrs,
                            std::shared_ptr<INUVLdapEntity>& entity,
                            AccountKey form = AccountKey::nameOrNumber)
{
    std::shared_ptr<INUVLdapQuery> found;
    if (key.empty())
        found = conn.ldap()->Search(entity->dn, "(" + std::string(kind.condition) + ")", attrs,
                                    alsBase);
    else
        found = FindAccountEntries(conn, kind.kind, container, key, attrs, form);
    EntryFound result = EntryFound::none;
    if (found && found->Count() >= 2) {
        result = EntryFound::several;
    } else if (found) {
        found->First();
        if (found->Fetch(entity))
            return EntryFound::one;
    }
    entity->Clear();
    return result;
}

// Appends the first `attr` value (the DN when `attr` is null) of each entry
// that `filter` finds one level below `container`, then sorts all of
// `out`; `out` stays as it was when the container does not exist. Every
// entry: the memberships a removal takes back and the primary members that
// keep a group are decided by it.
void AppendNamesFound(CNUVConnection& conn, const std::string& container,
                      const std::string& filter, const char* attr, nuv_string_list& out)
{
    if (ListEveryValue(*conn.ldap(), container, filter, attr, out))
        out.sort();
}

// The users container as the settings name it now.
std::string UsersContainer(INUVCore& core)
{
    return std::string(kKindUser.container) + "," + core.SettingsValue("DOMAIN_DN");
}

// Notes in `index` the account entry at `dn` of the kind and gives its
// number (0 when it has none). Every name the entry holds is noted: a
// second entry that holds the name of another as its own second value makes
// that name ambiguous.
unsigned NoteAccountEntry(CNUVAccountIndex& index, const AccountEntries& kind,
                          INUVLdapEntity& entry, const std::string& dn)
{
    unsigned number = 0;
    if (!str2u(entry.ValByAttr(kind.numberAttr, true), number))
        number = 0;
    std::list<std::string> names;
    entry.ValsByAttr(kind.nameAttr, names, true);
    index.Note(kind.kind, std::vector<std::string>(names.begin(), names.end()), number, dn);
    return number;
}

// Refuses `id` as the number of an entry of the kind when an entry other
// than the one at `self` ("" for a new entry) holds it: two accounts of one
// number cannot be told apart by it any more. The bundle's index answers
// for the holders it knows; a number it calls free is searched all the
// same, since an account made meanwhile (by this product too, beside a
// restore) is not in it.
void RefuseTakenId(CNUVConnection& conn, INUVCore& core, const AccountEntries& kind,
                   unsigned id, const std::string& self)
{
    const auto refuse = [&](const std::string& holder, const std::string& name) {
        if (self.empty() || strcasecmp(holder.c_str(), self.c_str()) != 0)
            throw ENUVIdTaken(NUV_FMT(_(kind.taken), id, name.c_str()), "");
    };
    if (const std::shared_ptr<CNUVAccountIndex>& index = conn.accounts()) {
        bool ownId = false;
        for (const std::string& holder : index->DnsOfNumber(kind.kind, id)) {
            if (!self.empty() && strcasecmp(holder.c_str(), self.c_str()) == 0) {
                ownId = true;
                continue;
            }
            // The index is as old as its listing: a holder that another
            // program removed or renumbered since then frees the id, and is
            // read at its DN once before the id is refused for it.
            std::list<std::string> attrs = {kind.nameAttr, kind.numberAttr};
            const std::shared_ptr<INUVLdapQuery> found = conn.ldap()->Search(
                holder, "(" + std::string(kind.condition) + ")", attrs, alsBase);
            std::shared_ptr<INUVLdapEntity> entry;
            if (found)
                found->First();
            if (!found || !found->Fetch(entry)) {
                index->Forget(kind.kind, holder);
                continue;
            }
            if (NoteAccountEntry(*index, kind, *entry, holder) == id)
                refuse(holder, index->NameAt(kind.kind, holder));
        }
        if (ownId)
            return;
    }
    std::list<std::string> attrs = {kind.nameAttr};
    const std::shared_ptr<INUVLdapQuery> found = conn.ldap()->Search(
        UsersContainer(core), AndFilter(kind.condition, kind.numberAttr, u2str(id)), attrs,
        alsOneLevel);
    if (!found)
        return;
    found->First();
    std::shared_ptr<INUVLdapEntity> entry;
    while (found->Fetch(entry))
        refuse(entry->dn, entry->ValByAttr(kind.nameAttr, true));
}

// The index's key of a name or a DN: both compare without case, as the
// naming attributes of accounts do.
std::string IndexKey(const std::string& text) { return string2lower(text); }

// The list sorted, each name once.
nuv_string_list SortedUnique(const nuv_string_list& names)
{
    nuv_string_list sorted = names;
    sorted.sort();
    sorted.unique();
    return sorted;
}

// Tells the other hosts that accounts changed; the outcome does not matter.
void BroadcastInvalidate(INUVCore& core) { SendBroadcastMessage(core, "bc-invalidate", nullptr, 3); }

// Flags of PrincipalAdd and PrincipalMod: the record's policy, its "password
// change required" bit, and the end of a lockout.
constexpr unsigned kKrbPolicy = 0x800;
constexpr unsigned kKrbPwChangeBit = 0x2000;
constexpr unsigned kKrbUnlock = 0x20000;
// The principal's attribute "password change required".
constexpr uint32_t kPrincipalPwChange = 0x200;
// The bits of an update that change the principal.
constexpr unsigned kUserSetKerberos = kUserSetPolicy | kUserSetPwChange | kUserSetUnlock;
// The home type of homes on each host's own disk.
const char* const kLocalFs = "local";

// The values of a user that "rpc-user-set" carries for a creation and an
// update alike, after the user and the mask or password.
void AddUserValues(nuv_rpc_request& request, bool pwChange, const std::string& homeType,
                   const std::string& home, const std::string& homeServer,
                   const std::string& shell, const std::string& gecos, const std::string& desc,
                   const std::string& fullName, const std::string& policy,
                   const std::string& localGroups, gid_t gid, uid_t uid)
{
    if (pwChange)
        request.addArg("pwchange", "1");
    request.addArg("hometype", homeType);
    request.addArg("home", home);
    request.addArg("homesrv", homeServer);
    request.addArg("shell", shell);
    request.addArg("gecos", gecos);
    request.addArg("desc", desc);
    request.addArg("full_name", fullName);
    request.addArg("policy", policy);
    request.addArg("lgroups", localGroups);
    request.addArg("gid", u2str(gid));
    request.addArg("uid", u2str(uid));
}

} // namespace

// ---------------------------------------------------------------------------
// Finding accounts, and what a bundle knows of them already

std::shared_ptr<INUVLdapQuery> FindAccountEntries(CNUVConnection& conn,
                                                  CNUVAccountIndex::Kind kind,
                                                  const std::string& container,
                                                  const std::string& key,
                                                  std::list<std::string>& attrs, AccountKey form)
{
    const AccountEntries& entries = EntriesOf(kind);
    INUVLdapConnection& ldap = *conn.ldap();
    const auto at = [&](const std::string& dn,
                        const std::string& filter) -> std::shared_ptr<INUVLdapQuery> {
        // A base search of a missing DN gives no result set at all; a key
        // that makes no DN the server takes names no entry there.
        std::shared_ptr<INUVLdapQuery> found;
        try {
            found = ldap.Search(dn, filter, attrs, alsBase);
        } catch (const ENUVError&) {
            if (ldap.GetLastError() != kLdapInvalidDnSyntax)
                throw;
        }
        return found && found->Count() >= 1 ? found : nullptr;
    };
    const auto matching = [&](const char* attr) -> std::shared_ptr<INUVLdapQuery> {
        std::shared_ptr<INUVLdapQuery> found =
            ldap.Search(container, AndFilter(entries.condition, attr, key), attrs, alsOneLevel);
        return found && found->Count() >= 1 ? found : nullptr;
    };
    unsigned number = 0;
    const bool numeric = str2u(key, number);
    const bool byName = form == AccountKey::nameOrNumber;
    if (const std::shared_ptr<CNUVAccountIndex>& index = conn.accounts()) {
        const char* attr = entries.nameAttr;
        std::vector<std::string> dns;
        if (byName)
            dns = index->DnsOfName(kind, key);
        if (dns.empty() && numeric) {
            attr = entries.numberAttr;
            dns = index->DnsOfNumber(kind, number);
        }
        const std::string ofKind = "(" + std::string(entries.condition) + ")";
        if (dns.size() == 1 && attr == entries.nameAttr)
            return at(dns.front(), ofKind);
        // The index is as old as its listing, and the DN of a name holds the
        // name, but not the number: another writer may have renumbered or
        // moved its holder since. The number is asked for where the index
        // puts it and, missing there, searched for.
        if (dns.size() == 1)
            if (std::shared_ptr<INUVLdapQuery> found =
                    at(dns.front(), AndFilter(entries.condition, attr, u2str(number))))
                return found;
        // Held twice: the search names both holders, and the caller says so.
        if (dns.size() > 1)
            return matching(attr);
        // Made meanwhile, where creations put an account; one of that
        // number wherever it is.
        return byName && dns.empty() ? at(ChildDn(entries.nameAttr, key, container), ofKind)
                                     : matching(entries.numberAttr);
    }
    // Every entry of the name, whatever its DN: an account that another tool
    // made holding the name of one made here is a second holder, and must
    // not go unseen behind the entry at the DN made of the name. A key that
    // is no number names no number: uidNumber and gidNumber are integers,
    // which such a value never matches.
    if (byName)
        if (std::shared_ptr<INUVLdapQuery> found = matching(entries.nameAttr))
            return found;
    return numeric ? matching(entries.numberAttr) : nullptr;
}

std::shared_ptr<CNUVAccountIndex> CNUVAccountIndex::Listed(CNUVConnection& conn, INUVCore& core)
{
    std::shared_ptr<CNUVAccountIndex> index(new CNUVAccountIndex());
    std::list<std::string> attrs = {"objectClass",        kUserEntries.nameAttr,
                                    kUserEntries.numberAttr, kGroupEntries.nameAttr,
                                    kGroupEntries.numberAttr};
    const std::shared_ptr<INUVLdapQuery> found = conn.ldap()->SearchAll(
        UsersContainer(core),
        NUV_FMT("(|(%s)(%s))", kUserEntries.condition, kGroupEntries.condition), attrs,
        alsOneLevel);
    if (!found)
        return index;
    // The class that tells a user from a group: the value of its condition.
    const std::string condition = kUserEntries.condition;
    const std::string userClass = condition.substr(condition.find('=') + 1);
    found->First();
    std::shared_ptr<INUVLdapEntity> entry;
    while (found->Fetch(entry)) {
        std::list<std::string> classes;
        entry->ValsByAttr("objectClass", classes, true);
        bool user = false;
        for (const std::string& name : classes)
            user = user || strcasecmp(name.c_str(), userClass.c_str()) == 0;
        const AccountEntries& kind = user ? kUserEntries : kGroupEntries;
        NoteAccountEntry(*index, kind, *entry, entry->dn);
    }
    return index;
}

std::vector<std::string> CNUVAccountIndex::DnsOfName(Kind kind, const std::string& name) const
{
    const Accounts& accounts = Of(kind);
    const auto found = accounts.byName.find(IndexKey(name));
    return found != accounts.byName.end() ? found->second : Holders();
}

std::vector<std::string> CNUVAccountIndex::DnsOfNumber(Kind kind, unsigned number) const
{
    const Accounts& accounts = Of(kind);
    const auto found = accounts.byNumber.find(number);
    return found != accounts.byNumber.end() ? found->second : Holders();
}

std::string CNUVAccountIndex::NameAt(Kind kind, const std::string& dn) const
{
    const Accounts& accounts = Of(kind);
    const auto found = accounts.byDn.find(IndexKey(dn));
    return found != accounts.byDn.end() && !found->second.names.empty()
               ? found->second.names.front()
               : std::string();
}

namespace {

// Takes `dn` out of the holders of `key`, and the key with its last holder.
template <typename Key>
void DropHolder(std::map<Key, std::vector<std::string>>& holders, const Key& key,
                const std::string& dnKey)
{
    const auto found = holders.find(key);
    if (found == holders.end())
        return;
    std::vector<std::string>& dns = found->second;
    dns.erase(std::remove_if(dns.begin(), dns.end(),
                             [&](const std::string& dn) { return IndexKey(dn) == dnKey; }),
              dns.end());
    if (dns.empty())
        holders.erase(found);
}

} // namespace

void CNUVAccountIndex::Note(Kind kind, const std::string& name, unsigned number,
                            const std::string& dn)
{
    Note(kind, std::vector<std::string>{name}, number, dn);
}

void CNUVAccountIndex::Note(Kind kind, const std::vector<std::string>& names, unsigned number,
                            const std::string& dn)
{
    Forget(kind, dn);
    Accounts& accounts = Of(kind);
    accounts.byDn[IndexKey(dn)] = Account{names, number};
    for (const std::string& name : names)
        accounts.byName[IndexKey(name)].push_back(dn);
    if (number != 0)
        accounts.byNumber[number].push_back(dn);
}

void CNUVAccountIndex::Forget(Kind kind, const std::string& dn)
{
    Accounts& accounts = Of(kind);
    const std::string key = IndexKey(dn);
    const auto found = accounts.byDn.find(key);
    if (found == accounts.byDn.end())
        return;
    for (const std::string& name : found->second.names)
        DropHolder(accounts.byName, IndexKey(name), key);
    DropHolder(accounts.byNumber, found->second.number, key);
    accounts.byDn.erase(found);
}

CNUVAccountIndexScope::CNUVAccountIndexScope(CNUVConnection& conn,
                                             std::shared_ptr<CNUVAccountIndex> index)
    : m_conn(conn), m_previous(conn.accounts())
{
    m_conn.SetAccounts(std::move(index));
}

CNUVAccountIndexScope::~CNUVAccountIndexScope() { m_conn.SetAccounts(std::move(m_previous)); }

// ---------------------------------------------------------------------------
// The Linux capabilities text

bool _ldap2linuxCaps(const std::string& text, unsigned& first, unsigned& set)
{
    unsigned readFirst = 0;
    unsigned readSet = 0;
    if (std::sscanf(string2upper(text).c_str(), "0X%10X:0X%10X", &readFirst, &readSet) < 2)
        return false;
    first = readFirst;
    set = readSet;
    return true;
}

std::string _linuxCaps2ldap(const std::string& old, unsigned set)
{
    unsigned first = 0;
    unsigned oldSet = 0;
    if (!old.empty() && !_ldap2linuxCaps(old, first, oldSet))
        first = 0;
    return u2hex(first) + ":" + u2hex(set);
}

// ---------------------------------------------------------------------------
// Construction and state

CNUVUser::CNUVUser(std::shared_ptr<CNUVConnection> connection)
    : CNUVObject(kKindUser, std::move(connection))
{
}

CNUVUser::~CNUVUser() = default;

void CNUVUser::Clear()
{
    CNUVObject::Clear();
    m_uid = 0;
    m_gid = 0;
    m_caps = 0;
    m_ambiguous = false;
    m_principal.reset();
}

void CNUVUser::EnsureEntity()
{
    CNUVObject::EnsureEntity();
    if (!m_principal)
        m_principal = std::make_shared<CNUVKrbPrincipal>();
}

void CNUVUser::InternalNotice(aoOperation op, const std::string& name, const std::string& detail)
{
    NoticeOperation(op, name, detail);
}

bool CNUVUser::Compatible15() const { return m_core->compatibilityVersion() >= kCompatibility15; }

// ---------------------------------------------------------------------------
// Reading

bool CNUVUser::Get(const std::string& key, nuv_info_level level, bool quiet)
{
    // A key refused before any read is no ambiguous one.
    m_ambiguous = false;
    return NameAccepted(key, nullptr, true, quiet) && ReadByName(NUV_OPNAME, key, level, quiet);
}

bool CNUVUser::ReadsPrincipal(nuv_info_level level) const
{
    return level > kUserLevelName && level != kUserLevelEverything &&
           m_conn->AuthType() != NUVAuthNone && m_conn->IsKadm();
}

bool CNUVUser::GetAt(const std::string& dn, nuv_info_level level, bool quiet)
{
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoNone, dn, "", false))
        return false;
    // The name is the entry's: the one that the object held before names
    // another user, whose principal must not stand in for a user gone.
    m_name.clear();
    CNUVObject::EnsureEntity();
    m_level = level;
    m_entity->dn = dn;
    ReadEntry("", dn, quiet);
    CommitOperation(opname, aoNone, true, quiet);
    return m_valid;
}

void CNUVUser::InternalGet(std::string name, nuv_info_level level, bool quiet)
{
    const bool reread = name.empty();
    // The base version: a read must not invent a principal record.
    CNUVObject::EnsureEntity();
    // The checks and the level of a read; the entry is found by the key
    // (FindAccountEntries).
    TargetDn(name, level, kAttrName);
    ReadEntry(reread ? "" : name, m_name, quiet);
}

void CNUVUser::ReadEntry(const std::string& key, const std::string& shown, bool quiet)
{
    std::list<std::string> attrs = AttributesOf(m_level, Compatible15());
    const EntryFound found = ReadAccountEntry(*m_conn, kUserEntries, m_base, key, attrs, m_entity);
    m_ambiguous = found == EntryFound::several;
    if (!quiet && found == EntryFound::none)
        LogNotFound(shown);
    if (!quiet && found == EntryFound::several)
        NUV_LOG(llError, _("Multiple users with the same name or uid '%s'."), shown.c_str());
    if (ReadsPrincipal(m_level))
        ReadPrincipal(quiet);
}

void CNUVUser::NoteInIndex()
{
    const std::shared_ptr<CNUVAccountIndex>& index = m_conn->accounts();
    if (index && m_entity && m_entity->IsValid())
        index->Note(CNUVAccountIndex::Kind::user, m_name, m_uid, m_entity->dn);
}

void CNUVUser::ReadPrincipal(bool quiet)
{
    m_principal.reset();
    // A user read by number has its principal under its name.
    if (m_entity->IsValid())
        m_name = m_entity->ValByAttr(kAttrName, false);
    // A user read at a DN where nothing is has no name to look up.
    if (m_name.empty())
        return;
    const bool rpc = IsRpc();
    try {
        m_principal = PrincipalOnPath(m_name);
    } catch (const std::exception& e) {
        // The daemon's refusals pass on: they are no answer about the user.
        if (rpc || !quiet)
            throw;
        // A quiet reader only learns that the user is not there.
        NUV_LOG(llDebug, "%s", e.what());
    }
}

bool CNUVUser::ProcessEntity(bool quiet)
{
    const bool valid = m_entity && m_entity->IsValid();
    if (valid) {
        m_name = m_entity->ValByAttr(kAttrName, false);
        if (m_level > kUserLevelName) {
            // A number that cannot be read keeps the one read before.
            m_strUid = m_entity->ValByAttr(kAttrUid, false);
            if (!str2u(m_strUid, m_uid))
                LogInvalidAttribute(kAttrUid, m_strUid);
            m_strGid = m_entity->ValByAttr(kAttrGid, false);
            if (!str2u(m_strGid, m_gid))
                LogInvalidAttribute(kAttrGid, m_strGid);
            // The word is the entry's as it is now: a word removed since the
            // last read must not leave its rights behind.
            m_caps = NumberOf(kAttrCaps);
        }
    }
    if (!ReadsPrincipal(m_level))
        return valid;
    return BothSidesFound(valid, m_principal != nullptr, quiet);
}

unsigned CNUVUser::NumberOf(const char* attr) const
{
    const std::string text = m_entity->ValByAttr(attr, true);
    unsigned number = 0;
    if (text.empty())
        return 0;
    if (!str2u(text, number)) {
        LogInvalidAttribute(attr, text);
        return 0;
    }
    return number;
}

// ---------------------------------------------------------------------------
// Getters

const std::string& CNUVUser::strUID()
{
    EnsureInfoLevel(kUserLevelAccount);
    return m_strUid;
}

uid_t CNUVUser::uid()
{
    EnsureInfoLevel(kUserLevelAccount);
    return m_uid;
}

const std::string& CNUVUser::strGID()
{
    EnsureInfoLevel(kUserLevelAccount);
    return m_strGid;
}

gid_t CNUVUser::gid()
{
    EnsureInfoLevel(kUserLevelAccount);
    return m_gid;
}

nuv_user_caps CNUVUser::caps()
{
    EnsureInfoLevel(kUserLevelAccount);
    return m_caps;
}

bool CNUVUser::IsHostAdder() { return (caps() & kUserCapHostAdder) != 0; }
bool CNUVUser::IsAllHostAdder() { return (caps() & kUserCapAllHostAdder) != 0; }
bool CNUVUser::IsAdmUser() { return (caps() & kUserCapAdmUser) != 0; }
bool CNUVUser::IsLocked() { return (caps() & kUserCapLocked) != 0; }
bool CNUVUser::IsAdm() { return (caps() & kUserCapAdm) != 0; }
bool CNUVUser::CanLogin() { return !IsLocked() && (m_caps & kUserCapLogin) != 0; }

std::string CNUVUser::home()
{
    EnsureInfoLevel(kUserLevelAccount);
    return m_entity->ValByAttr(kAttrHome, false);
}

std::string CNUVUser::fullname()
{
    EnsureInfoLevel(kUserLevelAccount);
    return m_entity->ValByAttr(kAttrFullName, false);
}

std::string CNUVUser::gecos()
{
    EnsureInfoLevel(kUserLevelAccount);
    return m_entity->ValByAttr(kAttrGecos, true);
}

std::string CNUVUser::shell()
{
    EnsureInfoLevel(kUserLevelAccount);
    return m_entity->ValByAttr(kAttrShell, true);
}

std::string CNUVUser::policy()
{
    EnsureInfoLevel(kUserLevelAccount);
    return m_entity->ValByAttr(kAttrPolicy, true);
}

std::string CNUVUser::desc()
{
    EnsureInfoLevel(kUserLevelAccount);
    return m_entity->ValByAttr(kAttrDesc, true);
}

std::string CNUVUser::hometype()
{
    if (!Compatible15())
        return std::string();
    EnsureInfoLevel(kUserLevelAccount);
    return m_entity->ValByAttr(kAttrHomeType, true);
}

std::string CNUVUser::homeserver()
{
    if (!Compatible15())
        return m_core->serverName();
    EnsureInfoLevel(kUserLevelAccount);
    return m_entity->ValByAttr(kAttrHomeServer, true);
}

unsigned CNUVUser::miclevel()
{
    EnsureInfoLevel(kUserLevelAccount);
    return NumberOf(kAttrMicLevel);
}

nuv_linux_caps CNUVUser::linuxCaps()
{
    EnsureInfoLevel(kUserLevelLinuxCaps);
    const std::string text = m_entity->ValByAttr(kAttrLinuxCaps, true);
    unsigned first = 0;
    unsigned set = 0;
    if (text.empty())
        return 0;
    if (!_ldap2linuxCaps(text, first, set)) {
        LogInvalidAttribute(kAttrLinuxCaps, text);
        return 0;
    }
    return set;
}

std::string CNUVUser::pgroup()
{
    EnsureInfoLevel(kUserLevelAccount);
    CNUVDomain domain(m_conn);
    std::string name;
    std::string gid;
    return domain.ResolveGroup(m_strGid, name, gid, false) ? name : std::string();
}

void CNUVUser::lgroups(nuv_string_list& out)
{
    EnsureInfoLevel(kUserLevelAccount);
    StrTolist(m_entity->ValByAttr(kAttrLocalGroups, true), out, ',');
    out.sort();
}

void CNUVUser::AllowedHosts(nuv_string_list& out)
{
    EnsureInfoLevel(kUserLevelAccess);
    AppendSortedValues(kAttrAllowedHosts, out);
}

void CNUVUser::AllowedHostGroups(nuv_string_list& out)
{
    EnsureInfoLevel(kUserLevelAccess);
    AppendSortedValues(kAttrAllowedHostGroups, out);
}

void CNUVUser::sgroups(nuv_string_list& out)
{
    if (!m_valid)
        ThrowNotValid();
    AppendNamesFound(*m_conn, UsersContainer(*m_core),
                     AndFilter(kGroupEntries.condition, "memberUid", m_name), "cn", out);
}

CNUVKrbPrincipalPtr CNUVUser::princ()
{
    if (m_conn->AuthType() == NUVAuthNone)
        throw ENUVCheckError(_("Invalid usage. Connection must be authenticated."), "");
    if (m_level == kUserLevelEverything)
        throw ENUVError(_("Invalid info level."), "");
    EnsureInfoLevel(kUserLevelAccount);
    return m_principal;
}

CNUVKrbPrincipalPtr CNUVUser::RequiredPrincipal()
{
    CNUVKrbPrincipalPtr record = princ();
    if (!record)
        throw ENUVCheckError(
            _("Invalid usage. Connection must have Kerberos administration."), "");
    return record;
}

bool CNUVUser::CheckConsistency(std::string& error)
{
    CNUVObject::CheckConsistency(error);
    EnsureInfoLevel(kUserLevelAccount);
    const CNUVKrbPrincipalPtr record = RequiredPrincipal();
    const std::string ldapPolicy = policy();
    if (ldapPolicy == record->policy)
        return true;
    error = NUV_FMT(_("Policy for user '%s' doesn't match in LDAP ('%s') vs Kerberos ('%s')."),
                    m_name.c_str(), ldapPolicy.c_str(), record->policy.c_str());
    return false;
}

// ---------------------------------------------------------------------------
// Property checks

bool CNUVUser::ValidateProperty(int id, const void* value, std::string* error, bool quiet)
{
    if (m_core->MaintenanceMode())
        return true;
    const std::string* text = static_cast<const std::string*>(value);
    switch (id) {
    case kUserPropName:
        return ValidateWith("UserName", value, error, quiet);
    case kUserPropUid: {
        const unsigned number = *static_cast<const uid_t*>(value);
        const unsigned minimum = MinimumId(*m_core, "MINIMUM_UID");
        if (IdAccepted(number, minimum))
            return true;
        return PropertyRefused(
            NUV_FMT(_("Invalid user identification number %d. Must be more than mimimum uid %d."),
                    static_cast<int>(number), static_cast<int>(minimum)),
            error, quiet);
    }
    case kUserPropGid: {
        const std::string refusal = GidRefusal(*m_core, *static_cast<const gid_t*>(value));
        return refusal.empty() || PropertyRefused(refusal, error, quiet);
    }
    case 3:
    case kUserPropDesc:
    case kUserPropLocalGroups:
        return true;
    case kUserPropHome:
    case kUserPropShell:
        return ValidateWith("Path", value, error, quiet);
    case kUserPropHomeType: {
        const nuv_string_list& supported = m_core->SupportedFS();
        if (text->empty() || IsMemberOfList(supported, *text))
            return true;
        return PropertyRefused(NUV_FMT(_("Incorrect home FS type '%s'.\nSupported FS: %s"),
                                       text->c_str(), listToStr(supported).c_str()),
                               error, quiet);
    }
    case kUserPropGecos:
        // No GECOS is an account without the attribute, as other tools make
        // them: a backup of one must restore it.
        return text->empty() || ValidateWith("Gecos", value, error, quiet);
    case kUserPropFullName:
        if (!text->empty())
            return true;
        return PropertyRefused(NUV_FMT(_("Field '%s' can't be empty."), _("full user name")),
                               error, quiet);
    case kUserPropPolicy:
        if (m_restoringWithoutPolicy && text->empty())
            return true;
        return ValidateWith("PolicyName", value, error, quiet);
    case kUserPropHomeServer:
        return text->empty() || ValidateWith("DNSName", value, error, quiet);
    default:
        return PropertyRefused(UnknownPropertyText(id), error, quiet);
    }
}

// ---------------------------------------------------------------------------
// Operations that come with their own changes: creation and update, the
// password and removal (the backup record is in NUVUserRecord.cpp).

void CNUVUser::Remove(bool byName)
{
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoRemove, m_name, "", byName))
        return;
    if (IsRpc()) {
        RemoveOnPath(byName);
        m_principal.reset();
    } else {
        ReadForRemoval();
        // Each group by the DN that lists the user: a name that Get would
        // refuse (made in maintenance mode) names a group all the same.
        // Listed before the first change: a listing that cannot be had
        // whole stops the removal with nothing changed.
        nuv_string_list groups;
        AppendNamesFound(*m_conn, UsersContainer(*m_core),
                         AndFilter(kGroupEntries.condition, "memberUid", m_name), nullptr, groups);
        // A new user of the name would inherit a membership left behind,
        // with rights that no capability word of its own grants.
        bool administrator = false;
        for (const char* name : {"administrators", "hostadders"}) {
            CNUVAdmGroup rights(m_conn);
            if (rights.Get(name, kUserLevelName, false) && rights.IsMember(m_name)) {
                administrator = true;
                rights.RmMember(m_name);
            }
        }
        CNUVGroup group(m_conn);
        for (const std::string& dn : groups)
            if (group.GetAt(dn, kGroupLevelAll, true))
                group.RmMember(m_name);
        const std::string homeType = hometype();
        const std::string archive = m_name + ";" + homeserver() + ";" + homeType;
        const std::string dn = m_entity->dn;
        InternalRemove(byName, nullptr);
        if (const std::shared_ptr<CNUVAccountIndex>& index = m_conn->accounts())
            index->Forget(CNUVAccountIndex::Kind::user, dn);
        CNUVDomain domain(m_conn);
        if (domain.Get("", kUserLevelName, true)) {
            if (homeType != kLocalFs)
                domain.CreateTask("archive-home", archive);
            else
                NUV_LOG(llNotice,
                        _("User '%s' had local home directory. User home directory will not be "
                          "removed!"),
                        m_name.c_str());
        }
        if (administrator)
            QueueKrbAclUpdate(m_conn);
        BroadcastInvalidate(*m_core);
    }
    CommitOperation(opname, aoRemove, false, false);
}

void CNUVUser::ReadForRemoval()
{
    // Read again whatever was loaded: a record read before its principal
    // went would fail the deletion, and a user without its principal is
    // removed all the same (the read reports the missing side).
    InternalGet(m_valid ? "" : m_name, kUserLevelAccount, false);
    ProcessEntity(false);
    m_valid = m_entity && m_entity->IsValid();
    if (!m_valid)
        ThrowNotValid();
}

void CNUVUser::InternalRemove(bool byName, void*)
{
    DeletePrincipal(Kadm5(), m_principal, m_name);
    m_valid = false;
    CNUVObject::InternalRemove(byName, nullptr);
}

void CNUVUser::Create(const std::string& name, const std::string& password,
                      const std::string& homeType, const std::string& home,
                      const std::string& homeServer, const std::string& shell,
                      const std::string& gecos, const std::string& desc,
                      const std::string& fullName, const std::string& policy,
                      const std::string& localGroups, gid_t gid, uid_t uid, bool pwChange)
{
    // One answer for the whole creation, whatever the settings do meanwhile.
    const bool compatible15 = Compatible15();
    const std::pair<int, const void*> checks[] = {
        {kUserPropName, &name},          {kUserPropHomeType, &homeType},
        {kUserPropHome, &home},          {kUserPropShell, &shell},
        {kUserPropGecos, &gecos},        {kUserPropDesc, &desc},
        {kUserPropFullName, &fullName},  {kUserPropPolicy, &policy},
        {kUserPropGid, &gid},            {kUserPropUid, &uid},
        {kUserPropHomeServer, &homeServer}, {kUserPropLocalGroups, &localGroups},
    };
    for (const auto& check : checks)
        ValidateProperty(check.first, check.second, nullptr, false);
    if (!IsRpc())
        RefuseTakenId(*m_conn, *m_core, kUserEntries, uid, "");

    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoAdd, name, "", false))
        return;
    m_name = name;
    EnsureEntity();
    if (IsRpc()) {
        nuv_rpc_request request;
        request.name = "rpc-user-set";
        request.addArg("user", name);
        request.addArg("pw", password);
        // The request's copy of the password goes once the daemon has it.
        const CSecretGuard wipe(request.args.find("pw")->second);
        AddUserValues(request, pwChange, homeType, home, homeServer, shell, gecos, desc,
                      fullName, policy, localGroups, gid, uid);
        {
            // The daemon made the user where it makes users: it is read
            // there, or found wherever it is, not missed for the index that
            // does not know it yet.
            const CNUVAccountIndexScope unindexed(*m_conn, nullptr);
            CreateOnPath(request);
        }
        m_uid = uid;
        NoteInIndex();
    } else {
        PrepareEntry(compatible15, homeType, home, homeServer, shell, gecos, desc, fullName,
                     policy, localGroups, gid, uid);
        m_principal->name = name;
        m_principal->policy = policy;
        // The caller's password itself: no copy of it is made here.
        InternalCreate(const_cast<std::string*>(&password));
        // The prepared entry and record are the user as created.
        m_level = kUserLevelLinuxCaps;
        m_uid = uid;
        NoteInIndex();
        if (pwChange) {
            m_principal->attributes |= kPrincipalPwChange;
            Kadm5().PrincipalMod(m_principal, kKrbPwChangeBit);
        }
        FollowCreation(compatible15, homeType);
    }
    CommitOperation(opname, aoAdd, true, false);
}

void CNUVUser::PrepareEntry(bool compatible15, const std::string& homeType,
                            const std::string& home, const std::string& homeServer,
                            const std::string& shell, const std::string& gecos,
                            const std::string& desc, const std::string& fullName,
                            const std::string& policy, const std::string& localGroups, gid_t gid,
                            uid_t uid)
{
    // The name is an RDN value: escaped, whatever maintenance mode let pass.
    m_entity->dn = ChildDn(kAttrName, m_name, m_base);
    std::multimap<std::string, std::string>& values = m_entity->values;
    for (const char* objectClass :
         {"top", "person", "posixAccount", "shadowAccount", "x-nuv-user", "inetOrgPerson"})
        values.emplace("objectClass", objectClass);
    values.emplace(kAttrName, m_name);
    values.emplace("sn", m_name);
    values.emplace(kAttrUid, u2str(uid));
    values.emplace(kAttrGid, u2str(gid));
    values.emplace(kAttrHome, home);
    values.emplace(kAttrShell, shell);
    values.emplace(kAttrMicLevel, "0");
    const auto optional = [&values](const char* attr, const std::string& value, bool wanted) {
        if (wanted && !value.empty())
            values.emplace(attr, value);
    };
    optional(kAttrLocalGroups, localGroups, true);
    optional(kAttrHomeServer, homeServer, compatible15);
    optional(kAttrGecos, gecos, true);
    values.emplace(kAttrFullName, fullName.empty() ? m_name : fullName);
    optional(kAttrDesc, desc, true);
    optional(kAttrPolicy, policy, true);
    optional(kAttrHomeType, homeType, compatible15);
}

void CNUVUser::FollowCreation(bool compatible15, const std::string& homeType)
{
    // Homes on the local disk of each host need no directory made for them;
    // before "1.5" the domain knew no home types, and every home was made.
    const bool networkHome =
        !compatible15 ||
        (homeType.empty() ? m_core->SettingsValue("NETWORK_FS_TYPE") : homeType) != kLocalFs;
    if (networkHome) {
        CNUVDomain domain(m_conn);
        if (domain.Get("", kUserLevelName, true))
            domain.CreateTask("create-home", m_name);
    }
    // The setting holds a gid: the group is looked up by it alone, not first
    // as the name of a group, which made every creation search twice. It is
    // read as the configuration's check reads it (leading zeros and blanks,
    // a carriage return): the directory matches none of those forms. An
    // empty one names no group: Get would take it for a reread.
    CNUVGroup group(m_conn);
    const std::string setting = m_core->SettingsValue("NUV_DOMAIN_USERS_GID");
    unsigned usersGid = 0;
    const bool found = str2uFitting(setting, usersGid)
                           ? group.GetOfGid(usersGid, kGroupLevelName, true)
                           : !setting.empty() && group.Get(setting, kGroupLevelName, true);
    if (found)
        group.AddNewMember(m_name);
    BroadcastInvalidate(*m_core);
}

void CNUVUser::InternalCreate(void* extra)
{
    if (extra == nullptr)
        throw ENUVCheckError(NUV_FMT(_("Argument is empty for '%s'."), "InternalCreate"), "");
    const std::string& password = *static_cast<const std::string*>(extra);
    CNUVObject::InternalCreate(nullptr);
    bool made = false;
    try {
        Kadm5().PrincipalAdd(m_principal, password, kKrbPolicy);
        made = true;
        Kadm5().PrincipalSetString(m_principal, "nuv_account", "user");
    } catch (...) {
        // A principal made here would keep its first password and its
        // tickets, and stand in the way of every later creation of the
        // name; one that was there before is somebody else's.
        if (made)
            UndoStep([this] { Kadm5().PrincipalDel(m_principal); });
        UndoStep([this] { CNUVObject::InternalRemove(true, nullptr); });
        throw;
    }
}

void CNUVUser::Update(unsigned mask, const std::string& homeType, const std::string& home,
                      const std::string& homeServer, const std::string& shell,
                      const std::string& gecos, const std::string& desc,
                      const std::string& fullName, const std::string& policy,
                      const std::string& localGroups, gid_t gid, uid_t uid, bool pwChange)
{
    const struct {
        unsigned bit;
        int id;
        const void* value;
    } checks[] = {
        {kUserSetHomeType, kUserPropHomeType, &homeType},
        {kUserSetHome, kUserPropHome, &home},
        {kUserSetShell, kUserPropShell, &shell},
        {kUserSetGecos, kUserPropGecos, &gecos},
        {kUserSetDesc, kUserPropDesc, &desc},
        {kUserSetFullName, kUserPropFullName, &fullName},
        {kUserSetPolicy, kUserPropPolicy, &policy},
        {kUserSetGid, kUserPropGid, &gid},
        {kUserSetUid, kUserPropUid, &uid},
        {kUserSetHomeServer, kUserPropHomeServer, &homeServer},
        {kUserSetLocalGroups, kUserPropLocalGroups, &localGroups},
    };
    for (const auto& check : checks)
        if ((mask & check.bit) != 0)
            ValidateProperty(check.id, check.value, nullptr, false);

    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoModify, m_name, "", false))
        return;
    if (IsRpc()) {
        nuv_rpc_request request;
        request.name = "rpc-user-set";
        request.addArg("user", m_name);
        request.addArg("setmask", u2str(mask));
        AddUserValues(request, pwChange, homeType, home, homeServer, shell, gecos, desc,
                      fullName, policy, localGroups, gid, uid);
        CallRpc(request);
        InternalGet(m_name, -1, false);
        CommitOperation(opname, aoModify, true, false);
        if ((mask & kUserSetUid) != 0) {
            m_uid = uid;
            NoteInIndex();
        }
        return;
    }

    auto record = std::make_shared<CNUVKrbPrincipal>();
    EnsureInfoLevel(kUserLevelAccount);
    if ((mask & kUserSetKerberos) != 0) {
        // Refused before anything is written: these bits change the
        // principal, whose record this connection cannot read.
        const CNUVKrbPrincipalPtr loaded = RequiredPrincipal();
        record->name = loaded->name;
        if ((mask & kUserSetPwChange) != 0)
            record->attributes = pwChange ? loaded->attributes | kPrincipalPwChange
                                          : loaded->attributes & ~kPrincipalPwChange;
        if ((mask & kUserSetPolicy) != 0)
            record->policy = policy;
    }

    unsigned changed = mask;
    nuv_attr_changes changes;
    const std::string replace(1, aloReplace);
    const auto number = [&](unsigned bit, const char* attr, unsigned value, unsigned loaded) {
        if ((changed & bit) == 0)
            return;
        if (value == loaded)
            changed &= ~bit;
        else
            changes.emplace(replace + attr, u2str(value));
    };
    const auto text = [&](unsigned bit, const char* attr, const std::string& value) {
        if ((changed & bit) != 0)
            changes.emplace(replace + attr, value);
    };
    number(kUserSetGid, kAttrGid, gid, m_gid);
    ReplaceOrRemove(kUserSetDesc, changed, kAttrDesc, desc, this->desc(), changes);
    number(kUserSetUid, kAttrUid, uid, m_uid);
    text(kUserSetHome, kAttrHome, home);
    text(kUserSetShell, kAttrShell, shell);
    text(kUserSetFullName, kAttrFullName, fullName);
    ReplaceOrRemove(kUserSetGecos, changed, kAttrGecos, gecos, this->gecos(), changes);
    text(kUserSetPolicy, kAttrPolicy, policy);
    // Before "1.5" entries hold none of these: the bits stay and change
    // nothing.
    if (Compatible15()) {
        ReplaceOrRemove(kUserSetHomeType, changed, kAttrHomeType, homeType, hometype(), changes);
        ReplaceOrRemove(kUserSetHomeServer, changed, kAttrHomeServer, homeServer, homeserver(),
                        changes);
        nuv_string_list groups;
        if ((changed & kUserSetLocalGroups) != 0)
            lgroups(groups);
        ReplaceOrRemove(kUserSetLocalGroups, changed, kAttrLocalGroups, localGroups,
                        listToStr(groups), changes);
    }
    if ((changed & kUserSetUid) != 0)
        RefuseTakenId(*m_conn, *m_core, kUserEntries, uid, m_entity->dn);

    InternalUpdate(changed, changes, &record);
    if ((changed & kUserSetUid) != 0) {
        m_uid = uid;
        NoteInIndex();
    }
    if ((changed & (kUserSetGid | kUserSetUid)) != 0)
        BroadcastInvalidate(*m_core);
    CommitOperation(opname, aoModify, true, false);
}

void CNUVUser::InternalUpdate(unsigned mask, nuv_attr_changes& attrs, void* extra)
{
    unsigned flags = 0;
    if ((mask & kUserSetPolicy) != 0)
        flags |= kKrbPolicy;
    if ((mask & kUserSetPwChange) != 0)
        flags |= kKrbPwChangeBit;
    if ((mask & kUserSetUnlock) != 0)
        flags |= kKrbUnlock;
    mask &= ~(kUserSetPwChange | kUserSetUnlock);

    CNUVKrbPrincipalPtr record;
    if (flags != 0) {
        if (extra != nullptr)
            record = *static_cast<const CNUVKrbPrincipalPtr*>(extra);
        if (!record)
            throw ENUVCheckError(NUV_FMT(_("Argument is empty for '%s'."), "InternalUpdate"), "");
        Kadm5().PrincipalMod(record, flags);
    }
    try {
        CNUVObject::InternalUpdate(mask, attrs, nullptr);
    } catch (...) {
        // Both sides stay as they were: the principal gets back what it had.
        if (flags != 0 && m_principal)
            UndoStep([&] { Kadm5().PrincipalMod(m_principal, flags); });
        throw;
    }
    if (flags != 0 && m_principal) {
        if ((flags & kKrbPolicy) != 0)
            m_principal->policy = record->policy;
        if ((flags & kKrbPwChangeBit) != 0)
            m_principal->attributes = record->attributes;
    }
}

// ---------------------------------------------------------------------------
// Changes of single attributes: capabilities, access and the password

namespace {

// The bits of a change of single attributes: none that the user's own
// InternalUpdate turns into a Kerberos change.
constexpr unsigned kUserSetSingle = 0x1;
// The principal's attribute "no tickets of any kind", and the flag of
// PrincipalMod that copies it.
constexpr uint32_t kPrincipalNoTickets = 0x40;
constexpr unsigned kKrbNoTicketsBit = 0x4000;
// The bits that make a member of "hostadders".
constexpr nuv_user_caps kUserCapAnyHostAdder = kUserCapHostAdder | kUserCapAllHostAdder;
const char* const kAttrPhoto = "jpegPhoto";

// "rpc-user-attr" for the attribute `attr` of `user`, without its value.
nuv_rpc_request UserAttrRequest(const std::string& user, const char* attr)
{
    nuv_rpc_request request;
    request.name = "rpc-user-attr";
    request.addArg("user", user);
    request.addArg("attr", attr);
    return request;
}

// Keeps `user` in the group `name` exactly when `member`; a group that the
// domain does not have is skipped.
void KeepMembership(CNUVAdmGroup& group, const char* name, const std::string& user, bool member)
{
    if (!group.Get(name, 0, false))
        return;
    if (member)
        group.AddMember(user);
    else
        group.RmMember(user);
}

} // namespace

CNUVKrbPrincipalPtr CNUVUser::PrincipalForChange()
{
    // A user loaded at level 4, or on a bundle that reads no principal, holds
    // no record: the one in Kerberos is read when the bundle can.
    CNUVKrbPrincipalPtr record = m_principal;
    if (!record && m_conn->IsKadm())
        record = Kadm5().PrincipalGet(m_name);
    if (!record)
        ThrowNotValid();
    return record;
}

void CNUVUser::SetCaps(nuv_user_caps caps)
{
    ValidateProperty(3, &caps, nullptr, false);
    EnsureInfoLevel(kUserLevelAccount);
    const nuv_user_caps loaded = m_caps;
    if (caps == loaded)
        return;
    const bool rpc = IsRpc();
    const nuv_user_caps stored = caps & kUserCapStored;
    const bool lockChanges = !rpc && ((stored ^ loaded) & kUserCapLocked) != 0;
    // Refused before the word, a group or a task is written: the lock bit
    // would stand in the entry while the principal still got tickets.
    CNUVKrbPrincipalPtr record;
    if (lockChanges)
        record = PrincipalForChange();

    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoModify, m_name, _("setting capabilities"), false))
        return;
    if (rpc) {
        nuv_rpc_request request = UserAttrRequest(m_name, "acaps");
        request.addArg("value", u2str(caps));
        CallRpc(request);
        InternalGet(m_name, -1, false);
        // The word is the one the daemon stored, not the one asked for.
        m_caps = NumberOf(kAttrCaps);
        CommitOperation(opname, aoModify, false, false);
        return;
    }

    const std::string replace = std::string(1, aloReplace) + kAttrCaps;
    nuv_attr_changes changes = {{replace, u2str(stored)}};
    CNUVObject::InternalUpdate(kUserSetSingle, changes, nullptr);
    try {
        CNUVAdmGroup group(m_conn);
        KeepMembership(group, "hostadders", m_name, (stored & kUserCapAnyHostAdder) != 0);
        KeepMembership(group, "administrators", m_name, (stored & kUserCapAdm) != 0);
    } catch (...) {
        // The word goes back; a group changed already stays so.
        nuv_attr_changes back = {{replace, u2str(loaded)}};
        UndoStep([&] { CNUVObject::InternalUpdate(kUserSetSingle, back, nullptr); });
        throw;
    }

    m_caps = stored;
    if (lockChanges) {
        const bool locked = (stored & kUserCapLocked) != 0;
        NUV_LOG(llNotice, _("%s the issuance of any Kerberos tickets for principal '%s'..."),
                locked ? _("Forbid") : _("Allow"), record->name.c_str());
        if (locked)
            record->attributes |= kPrincipalNoTickets;
        else
            record->attributes &= ~kPrincipalNoTickets;
        Kadm5().PrincipalMod(record, kKrbNoTicketsBit);
    }
    QueueKrbAclUpdate(m_conn);
    CommitOperation(opname, aoModify, false, false);
}

void CNUVUser::ChangeAttributes(const std::string& detail, nuv_attr_changes& changes,
                                nuv_rpc_request& request, bool krbAcl)
{
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoModify, m_name, detail, false))
        return;
    const bool rpc = IsRpc();
    UpdateOnPath(kUserSetSingle, changes, request);
    if (krbAcl && !rpc)
        QueueKrbAclUpdate(m_conn);
    CommitOperation(opname, aoModify, false, false);
}

void CNUVUser::SetLinuxCaps(nuv_linux_caps caps)
{
    EnsureInfoLevel(kUserLevelLinuxCaps);
    nuv_attr_changes changes = {{std::string(1, aloReplace) + kAttrLinuxCaps,
                                 _linuxCaps2ldap(FirstValue(kAttrLinuxCaps), caps)}};
    nuv_rpc_request request = UserAttrRequest(m_name, "lcaps");
    request.addArg("value", u2str(caps));
    ChangeAttributes(_("setting linux capabilities"), changes, request, false);
}

void CNUVUser::SetMICLevel(unsigned level)
{
    if (miclevel() == level)
        return;
    nuv_attr_changes changes = {{std::string(1, aloReplace) + kAttrMicLevel, u2str(level)}};
    nuv_rpc_request request = UserAttrRequest(m_name, "mic");
    request.addArg("value", u2str(level));
    ChangeAttributes(NUV_FMT(_("setting MIC level '%d'"), static_cast<int>(level)), changes,
                     request, false);
}

void CNUVUser::SetAllowedHosts(const nuv_string_list& hosts, const nuv_string_list& hostGroups)
{
    EnsureInfoLevel(kUserLevelAccess);
    // A name given twice is one value: the directory refuses a value added
    // twice in one change.
    const nuv_string_list wantedHosts = SortedUnique(hosts);
    const nuv_string_list wantedGroups = SortedUnique(hostGroups);
    nuv_string_list currentHosts;
    AllowedHosts(currentHosts);
    nuv_string_list currentGroups;
    AllowedHostGroups(currentGroups);
    nuv_attr_changes changes;
    ValueChanges(kAttrAllowedHosts, SortedUnique(currentHosts), wantedHosts, changes);
    ValueChanges(kAttrAllowedHostGroups, SortedUnique(currentGroups), wantedGroups, changes);
    if (changes.empty())
        return;
    nuv_rpc_request request;
    request.name = "rpc-user-hosts";
    request.addArg("user", m_name);
    request.addArg("hosts", listToStr(wantedHosts));
    request.addArg("hgroups", listToStr(wantedGroups));
    ChangeAttributes(_("changing allowed hosts"), changes, request, m_caps != 0);
}

bool CNUVUser::LeaveAllowed(const INUVLdapEntity& listed, const char* attr,
                            const std::string& value)
{
    // The listing's entry is the user as it was read: nothing is read again,
    // and the principal, which a read would want, plays no part.
    Clear();
    CNUVObject::EnsureEntity();
    m_entity->dn = listed.dn;
    m_entity->values = listed.values;
    m_level = kUserLevelName;
    m_valid = ProcessEntity(true);
    const bool capabilities = NumberOf(kAttrCaps) != 0;
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoModify, m_name, _("changing allowed hosts"), false))
        return false;
    nuv_attr_changes changes = {{std::string(1, aloDelete) + attr, value}};
    try {
        UpdateEntry(changes, false);
    } catch (const ENUVError&) {
        // Taken out meanwhile, or the user went: it allows nothing now.
        if (!LastRequestFailedWith(kLdapNoSuchAttribute) &&
            !LastRequestFailedWith(kLdapNoSuchObject))
            throw;
    }
    CommitOperation(opname, aoModify, false, false);
    return capabilities;
}

CNUVUsersAllowing::CNUVUsersAllowing(CNUVConnectionPtr conn, const char* attr,
                                     const std::string& value)
    : m_conn(std::move(conn)), m_attr(attr), m_value(value)
{
    std::list<std::string> attrs = {kAttrName, kAttrCaps};
    m_users = m_conn->ldap()->SearchAll(UsersContainer(*m_conn->pCore()),
                                        AndFilter(kUserClass, attr, value), attrs, alsOneLevel);
}

void CNUVUsersAllowing::Leave()
{
    if (!m_users)
        return;
    CNUVUser user(m_conn);
    bool krbAcl = false;
    m_users->First();
    std::shared_ptr<INUVLdapEntity> entry;
    while (m_users->Fetch(entry))
        krbAcl = user.LeaveAllowed(*entry, m_attr, m_value) || krbAcl;
    if (krbAcl)
        QueueKrbAclUpdate(m_conn);
}

void CNUVUser::SetPhoto(const char* data, unsigned long length)
{
    if (!Compatible15())
        return;
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoModify, m_name, _("setting photo"), false))
        return;
    EnsureInfoLevel(kUserLevelName);
    const bool given = data != nullptr && length != 0;
    if (IsRpc()) {
        nuv_rpc_request request = UserAttrRequest(m_name, "photo");
        request.addArg("_value", given ? std::string(data, length) : std::string());
        CallRpc(request);
        InternalGet(m_name, -1, false);
    } else if (given) {
        m_conn->ldap()->SetAttrBinaryValue(m_entity->dn, kAttrPhoto, data, length, aloReplace);
    } else {
        unsigned long oldLength = 0;
        const std::unique_ptr<char, decltype(&std::free)> old(
            m_conn->ldap()->GetAttrBinaryValue(m_entity->dn, kAttrPhoto, oldLength), &std::free);
        if (old)
            m_conn->ldap()->DeleteAttr(m_entity->dn, kAttrPhoto);
    }
    CommitOperation(opname, aoModify, false, false);
}

char* CNUVUser::GetPhoto(unsigned long& length)
{
    if (!Compatible15())
        return nullptr;
    EnsureInfoLevel(kUserLevelName);
    return m_conn->ldap()->GetAttrBinaryValue(m_entity->dn, kAttrPhoto, length);
}

void CNUVUser::ChangePwd(const std::string& password)
{
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoModify, m_name, _("changing password"), false))
        return;
    EnsureEntity();
    if (IsRpc()) {
        nuv_rpc_request request = UserAttrRequest(m_name, "sec");
        request.addArg("value", password);
        // The request's copy of the password goes once the daemon has it.
        const CSecretGuard wipe(request.args.find("value")->second);
        CallRpc(request);
    } else {
        m_principal->name = m_name;
        Kadm5().PrincipalChangePwd(m_principal, password);
    }
    CommitOperation(opname, aoModify, false, false);
}

// ===========================================================================
// Groups

namespace {

const char* const kAttrGroupName = "cn";
const char* const kAttrMember = "memberUid";

// The RDN of a group named `name`.
std::string GroupRdn(const std::string& name)
{
    return std::string(kAttrGroupName) + "=" + EscapeRdnValue(name);
}

// A "memberUid" value as its matching rule (caseExactIA5Match) compares it:
// blanks at either end do not count, and a run of blanks counts as one.
std::string MemberUidKey(const std::string& value)
{
    std::string key;
    for (const char c : value) {
        if (c == ' ' && (key.empty() || key.back() == ' '))
            continue;
        key += c;
    }
    if (!key.empty() && key.back() == ' ')
        key.pop_back();
    return key;
}

} // namespace

CNUVGroup::CNUVGroup(std::shared_ptr<CNUVConnection> connection)
    : CNUVObject(kKindGroup, std::move(connection))
{
}

CNUVGroup::~CNUVGroup() = default;

void CNUVGroup::Clear()
{
    CNUVObject::Clear();
    m_strGid.clear();
    m_gid = 0;
    m_ambiguous = false;
}

void CNUVGroup::InternalNotice(aoOperation op, const std::string& name, const std::string& detail)
{
    NoticeOperation(op, name, detail);
}

// ---------------------------------------------------------------------------
// Reading

bool CNUVGroup::Get(const std::string& name, nuv_info_level level, bool quiet)
{
    m_ambiguous = false;
    return NameAccepted(name, nullptr, true, quiet) && ReadByName(NUV_OPNAME, name, level, quiet);
}

bool CNUVGroup::GetAt(const std::string& dn, nuv_info_level level, bool quiet)
{
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoNone, dn, "", false))
        return false;
    EnsureEntity();
    m_level = level;
    m_entity->dn = dn;
    std::list<std::string> attrs = {m_level == kGroupLevelName ? kAttrGroupName : "*"};
    if (ReadAccountEntry(*m_conn, kGroupEntries, m_base, "", attrs, m_entity) == EntryFound::none &&
        !quiet)
        LogNotFound(dn);
    CommitOperation(opname, aoNone, true, quiet);
    return m_valid;
}

bool CNUVGroup::GetOfGid(gid_t gid, nuv_info_level level, bool quiet)
{
    m_ambiguous = false;
    const std::string opname = NUV_OPNAME;
    const std::string key = u2str(gid);
    if (!StartOperation(opname, aoNone, key, "", false))
        return false;
    ReadEntry(key, level, quiet, AccountKey::number);
    CommitOperation(opname, aoNone, true, quiet);
    return m_valid;
}

void CNUVGroup::InternalGet(std::string name, nuv_info_level level, bool quiet)
{
    ReadEntry(std::move(name), level, quiet, AccountKey::nameOrNumber);
}

void CNUVGroup::ReadEntry(std::string name, nuv_info_level level, bool quiet, AccountKey form)
{
    const bool reread = name.empty();
    EnsureEntity();
    // As for users: the entry is found by filter.
    TargetDn(name, level, kAttrGroupName);
    std::list<std::string> attrs = {m_level == kGroupLevelName ? kAttrGroupName : "*"};
    const EntryFound found = ReadAccountEntry(*m_conn, kGroupEntries, m_base,
                                              reread ? "" : name, attrs, m_entity, form);
    m_ambiguous = found == EntryFound::several;
    if (!quiet && found == EntryFound::none)
        LogNotFound(m_name);
    if (!quiet && found == EntryFound::several)
        NUV_LOG(llError, _("Multiple groups with the same name or gid '%s'."), m_name.c_str());
}

bool CNUVGroup::ProcessEntity(bool)
{
    if (!m_entity || !m_entity->IsValid())
        return false;
    m_name = m_entity->ValByAttr(kAttrGroupName, false);
    if (m_level > kGroupLevelName) {
        // A number that cannot be read keeps the one read before.
        m_strGid = m_entity->ValByAttr(kAttrGid, false);
        if (!str2u(m_strGid, m_gid))
            LogInvalidAttribute(kAttrGid, m_strGid);
    }
    return true;
}

gid_t CNUVGroup::gid()
{
    EnsureInfoLevel(kGroupLevelAll);
    return m_gid;
}

std::string CNUVGroup::strGID()
{
    EnsureInfoLevel(kGroupLevelAll);
    return m_strGid;
}

std::string CNUVGroup::desc()
{
    EnsureInfoLevel(kGroupLevelAll);
    return m_entity->ValByAttr(kAttrDesc, true);
}

void CNUVGroup::members(nuv_string_list& out)
{
    EnsureInfoLevel(kGroupLevelAll);
    AppendSortedValues(kAttrMember, out);
}

bool CNUVGroup::empty()
{
    EnsureInfoLevel(kGroupLevelAll);
    return m_entity->values.count(kAttrMember) == 0;
}

void CNUVGroup::pmembers(nuv_string_list& out)
{
    EnsureInfoLevel(kGroupLevelAll);
    AppendNamesFound(*m_conn, UsersContainer(*m_core),
                     AndFilter(kUserEntries.condition, kAttrGid, u2str(m_gid)), kAttrName, out);
}

// ---------------------------------------------------------------------------
// Checks

bool CNUVGroup::IsSystemObject()
{
    if (!m_valid)
        return false;
    unsigned systemGid = 0;
    if (!str2u(m_core->SettingsValue("NUV_DOMAIN_USERS_GID"), systemGid))
        return false;
    // A group read for its name alone holds no gid yet: without it the
    // system group would pass for any other, to be removed or renumbered.
    EnsureInfoLevel(kGroupLevelAll);
    return m_gid == systemGid;
}

bool CNUVGroup::CheckRemoval(bool quiet)
{
    nuv_string_list primary;
    pmembers(primary);
    if (primary.empty())
        return true;
    if (quiet)
        return false;
    throw ENUVError(NUV_FMT(_("Group '%s' is referred by primary members:\n%s\nModify these "
                              "users, so they don't refer to this group."),
                            m_name.c_str(), listToStr(primary).c_str()),
                    "");
}

bool CNUVGroup::GidInBounds(gid_t gid, std::string* error, bool quiet)
{
    if (m_core->MaintenanceMode())
        return true;
    const std::string refusal = GidRefusal(*m_core, gid);
    return refusal.empty() || PropertyRefused(refusal, error, quiet);
}

bool CNUVGroup::ValidateProperty(int id, const void* value, std::string* error, bool quiet)
{
    if (m_core->MaintenanceMode())
        return true;
    switch (id) {
    case kGroupPropName:
        return ValidateWith("GroupName", value, error, quiet);
    case kGroupPropGid:
        if (IsSystemObject())
            return PropertyRefused(
                NUV_FMT(_("Can't change attribute of system object '%s'"), m_name.c_str()), error,
                quiet);
        return GidInBounds(*static_cast<const gid_t*>(value), error, quiet);
    case kGroupPropMember:
        return ValidateWith("UserName", value, error, quiet);
    case kGroupPropDesc:
        return true;
    default:
        return PropertyRefused(UnknownPropertyText(id), error, quiet);
    }
}

// ---------------------------------------------------------------------------
// Members

void CNUVGroup::AddMember(const std::string& user) { ChangeMember(user, aloAdd); }

void CNUVGroup::RmMember(const std::string& user) { ChangeMember(user, aloDelete); }

void CNUVGroup::AddNewMember(const std::string& user)
{
    if (IsRpc()) {
        AddMember(user);
        return;
    }
    ValidateProperty(kGroupPropMember, &user, nullptr, false);
    // Refused as the members' read would refuse a group that is not loaded.
    if (!m_valid || !m_entity || m_entity->dn.empty())
        EnsureInfoLevel(kGroupLevelAll);
    nuv_attr_changes changes = {{std::string(1, aloAdd) + kAttrMember, user}};
    const std::string detail = NUV_FMT(_("adding member '%s'"), user.c_str());
    try {
        InternalUpdate(kGroupMembers, changes, nullptr);
    } catch (const ENUVError&) {
        // Listed already, as the directory compares "memberUid" values: no
        // change, and nothing to tell.
        if (LastRequestFailedWith(kLdapTypeOrValueExists))
            return;
        // Any other refusal is told as the change tried, before its error,
        // as every change of a group is.
        InternalNotice(aoModify, m_name, detail);
        throw;
    }
    const std::string opname = NUV_OPNAME;
    InternalNotice(aoModify, m_name, detail);
    CommitOperation(opname, aoModify, false, false);
}

void CNUVGroup::ChangeMember(const std::string& user, char mode)
{
    const bool adding = mode == aloAdd;
    ValidateProperty(kGroupPropMember, &user, nullptr, false);
    std::string listed = user;
    if (Lists(user, listed) == adding)
        return;
    const std::string opname = NUV_OPNAME;
    const std::string detail = adding ? NUV_FMT(_("adding member '%s'"), user.c_str())
                                      : NUV_FMT(_("removing member '%s'"), user.c_str());
    if (!StartOperation(opname, aoModify, m_name, detail, false))
        return;
    // A value goes as listed, so that the cached entry loses it too.
    nuv_attr_changes changes = {{std::string(1, mode) + kAttrMember, adding ? user : listed}};
    nuv_rpc_request request;
    request.name = "rpc-group-mod";
    request.addArg("group", m_name);
    request.addArg("user", user);
    if (!adding)
        request.addArg("rm", "1");
    UpdateOnPath(kGroupMembers, changes, request);
    CommitOperation(opname, aoModify, false, false);
}

bool CNUVGroup::Lists(const std::string& user, std::string& listed)
{
    if (m_valid && m_level >= kGroupLevelAll && m_entity && m_entity->IsValid()) {
        nuv_string_list members;
        m_entity->ValsByAttr(kAttrMember, members, true);
        const std::string wanted = MemberUidKey(user);
        for (const std::string& member : members)
            if (MemberUidKey(member) == wanted) {
                listed = member;
                return true;
            }
        return false;
    }
    // Refused as the members' read would refuse a group that is not loaded.
    if (!m_valid || !m_entity || m_entity->dn.empty())
        EnsureInfoLevel(kGroupLevelAll);
    // The server compares by the rule of "memberUid", as the list above does.
    std::list<std::string> attrs = {kAttrGroupName};
    const std::shared_ptr<INUVLdapQuery> found = m_conn->ldap()->Search(
        m_entity->dn, "(" + std::string(kAttrMember) + "=" + EscapeFilterValue(user) + ")", attrs,
        alsBase);
    return found && found->Count() >= 1;
}

// ---------------------------------------------------------------------------
// Creation, changes and removal

void CNUVGroup::Create(const std::string& name, const std::string& desc,
                       const nuv_string_list& users, gid_t gid)
{
    ValidateProperty(kGroupPropName, &name, nullptr, false);
    ValidateProperty(kGroupPropDesc, &desc, nullptr, false);
    // The new group's bounds only: whatever this object held before has no
    // say in it, the system group included.
    GidInBounds(gid, nullptr, false);
    const nuv_string_list members = SortedUnique(users);
    for (const std::string& user : members)
        ValidateProperty(kGroupPropMember, &user, nullptr, false);
    if (!IsRpc())
        RefuseTakenId(*m_conn, *m_core, kGroupEntries, gid, "");

    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoAdd, name, "", false))
        return;
    m_name = name;
    EnsureEntity();
    const std::string number = u2str(gid);
    m_entity->values.emplace("objectClass", "top");
    m_entity->values.emplace("objectClass", "posixGroup");
    m_entity->values.emplace(kAttrGroupName, name);
    m_entity->values.emplace(kAttrGid, number);
    if (!desc.empty())
        m_entity->values.emplace(kAttrDesc, desc);
    for (const std::string& user : members)
        m_entity->values.emplace(kAttrMember, user);
    m_entity->dn = ChildDn(kAttrGroupName, name, m_base);

    if (IsRpc()) {
        nuv_rpc_request request;
        request.name = "rpc-group-set";
        request.addArg("group", name);
        request.addArg("desc", desc);
        request.addArg("gid", number);
        request.addArg("users", listToStr(members));
        CallRpc(request);
    } else {
        InternalCreate(nullptr);
        BroadcastInvalidate(*m_core);
    }
    m_gid = gid;
    NoteInIndex();
    // The prepared entry is the group as created: no read is needed.
    m_level = kGroupLevelAll;
    CommitOperation(opname, aoAdd, true, false);
}

void CNUVGroup::Update(unsigned setmask, const std::string& name, gid_t gid,
                       const std::string& desc, const nuv_string_list& users)
{
    unsigned mask = setmask;
    if ((mask & kGroupName) != 0) {
        if (name == m_name)
            mask &= ~kGroupName;
        else
            ValidateProperty(kGroupPropName, &name, nullptr, false);
    }
    if ((mask & kGroupDesc) != 0)
        ValidateProperty(kGroupPropDesc, &desc, nullptr, false);
    if ((mask & kGroupGid) != 0)
        ValidateProperty(kGroupPropGid, &gid, nullptr, false);
    nuv_string_list wanted;
    if ((mask & kGroupMembers) != 0) {
        wanted = SortedUnique(users);
        for (const std::string& user : wanted)
            ValidateProperty(kGroupPropMember, &user, nullptr, false);
    }

    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoModify, m_name, "", false))
        return;
    EnsureInfoLevel(kGroupLevelAll);
    nuv_attr_changes changes;
    const std::string number = u2str(gid);
    if ((mask & kGroupGid) != 0) {
        if (gid == m_gid)
            mask &= ~kGroupGid;
        else
            changes.emplace(std::string(1, aloReplace) + kAttrGid, number);
    }
    ReplaceOrRemove(kGroupDesc, mask, kAttrDesc, desc, this->desc(), changes);
    if ((mask & kGroupMembers) != 0) {
        nuv_string_list current;
        members(current);
        if (!ValueChanges(kAttrMember, current, wanted, changes))
            mask &= ~kGroupMembers;
    }
    if ((mask & kGroupGid) != 0 && !IsRpc())
        RefuseRenumbering(gid);

    if (mask != 0) {
        const std::string oldDn = m_entity->dn;
        const bool renumbered = (mask & (kGroupName | kGroupGid)) != 0;
        if (IsRpc()) {
            nuv_rpc_request request;
            request.name = "rpc-group-set";
            request.addArg("group", m_name);
            request.addArg("setmask", u2str(mask));
            request.addArg("name", name);
            request.addArg("desc", desc);
            request.addArg("gid", number);
            request.addArg("users", listToStr(wanted));
            CallRpc(request);
            // The daemon renamed the entry: this object keeps the old name
            // and DN until the group is read again.
            UpdateEntry(changes, true);
        } else {
            std::string newName = name;
            InternalUpdate(mask, changes, &newName);
            if (renumbered)
                BroadcastInvalidate(*m_core);
        }
        if (renumbered) {
            if ((mask & kGroupGid) != 0)
                m_gid = gid;
            if (const std::shared_ptr<CNUVAccountIndex>& index = m_conn->accounts())
                index->Forget(CNUVAccountIndex::Kind::group, oldDn);
            // Where the daemon put a renamed group is not known here.
            if (!IsRpc() || (mask & kGroupName) == 0)
                NoteInIndex();
        }
    }
    CommitOperation(opname, aoModify, true, false);
}

void CNUVGroup::RefuseRenumbering(gid_t gid)
{
    RefuseTakenId(*m_conn, *m_core, kGroupEntries, gid, m_entity->dn);
    // Their gid would name no group, and the group would pass for one
    // without primary members.
    nuv_string_list primary;
    pmembers(primary);
    if (!primary.empty())
        throw ENUVError(NUV_FMT(_("Group '%s' is referred by primary members:\n%s\nIts gid can't "
                                  "be changed. Modify these users, so they don't refer to this "
                                  "group."),
                                m_name.c_str(), listToStr(primary).c_str()),
                        "");
}

void CNUVGroup::RenameEntry(const std::string& name)
{
    m_entity->Rename(GroupRdn(name));
    // The entry's cache takes the RDN's text, escaped: the name is the
    // value itself.
    const auto cached = m_entity->values.find(kAttrGroupName);
    if (cached != m_entity->values.end())
        cached->second = name;
}

void CNUVGroup::InternalUpdate(unsigned mask, nuv_attr_changes& attrs, void* extra)
{
    const std::string oldName = m_name;
    const std::string* newName = static_cast<const std::string*>(extra);
    if ((mask & kGroupName) != 0) {
        if (newName == nullptr)
            throw ENUVCheckError(NUV_FMT(_("Argument is empty for '%s'."), "InternalUpdate"), "");
        if (!m_entity || m_entity->dn.empty())
            ThrowNotValid();
        RenameEntry(*newName);
    }
    if ((mask & ~kGroupName) != 0) {
        try {
            CNUVObject::InternalUpdate(mask, attrs, nullptr);
        } catch (...) {
            if ((mask & kGroupName) != 0) {
                // Renamed, but not changed: the group goes back to its name,
                // and the directory's refusal is what the caller learns.
                try {
                    RenameEntry(oldName);
                } catch (const std::exception& e) {
                    NUV_LOG(llError, "%s", e.what());
                }
            }
            throw;
        }
    }
    if ((mask & kGroupName) != 0)
        m_name = *newName;
}

void CNUVGroup::Remove(bool byName)
{
    const std::string dn = m_entity ? m_entity->dn : std::string();
    RunRemoval(NUV_OPNAME, byName, [this, dn] {
        if (const std::shared_ptr<CNUVAccountIndex>& index = m_conn->accounts())
            index->Forget(CNUVAccountIndex::Kind::group, dn);
        BroadcastInvalidate(*m_core);
    });
}

void CNUVGroup::NoteInIndex()
{
    const std::shared_ptr<CNUVAccountIndex>& index = m_conn->accounts();
    if (index && m_entity && m_entity->IsValid())
        index->Note(CNUVAccountIndex::Kind::group, m_name, m_gid, m_entity->dn);
}

// ---------------------------------------------------------------------------
// The backup record

void CNUVGroup::InternalSave(std::ostream& os, bool verbose)
{
    if (verbose)
        NUV_LOG(llNotice, _("Storing group '%s'..."), m_name.c_str());
    // The gid of a group read for its name alone would be 0, a record that
    // no reader takes back.
    SaveField(os, "GID", u2str(gid()));
    SaveField(os, "Desc", desc());
    nuv_string_list listed;
    members(listed);
    for (const std::string& member : listed)
        SaveField(os, "Member", member);
}

int CNUVGroup::InternalLoad(std::istream& is, unsigned long& line, std::string& buf, bool flag)
{
    if (CNUVObject::InternalLoad(is, line, buf, flag) != kRecordLoaded)
        return kRecordUnusable;
    const std::string name = m_name;
    std::string text;
    if (LoadField(is, line, buf, "GID", text, false) != kFieldFound)
        return kRecordUnusable;
    const unsigned gid =
        RecordId(*m_core, nuv_record_id::gid, text, InvalidAttributeError("GID", text));
    std::string desc;
    if (LoadField(is, line, buf, "Desc", desc, false) != kFieldFound)
        return kRecordUnusable;
    nuv_string_list members;
    if (LoadFields(is, line, buf, "Member", members) == kFieldBroken)
        return kRecordUnusable;

    const bool exists = Get(name, kGroupLevelAll, true);
    // A name that two entries hold names neither: the record changes none.
    if (m_ambiguous)
        throw ENUVError(
            NUV_FMT(_("Multiple groups with the same name or gid '%s'."), name.c_str()), "");
    // The group comes back with the members who are users; one who is not
    // (yet: its record was refused, or it comes later) is named, and a
    // restore once it is there adds it. One that the group lists already
    // stays listed.
    nuv_string_list current;
    if (exists)
        this->members(current);
    const std::set<std::string> listed(current.begin(), current.end());
    nuv_string_list restored;
    CNUVUser user(m_conn);
    for (const std::string& member : members) {
        if (user.Get(member, kUserLevelName, true) || listed.count(member) != 0) {
            restored.push_back(member);
            continue;
        }
        if (user.Ambiguous())
            NUV_LOG(llError, _("Multiple users with the same name or uid '%s'."),
                    LoggedText(member).c_str());
        // Each such member is named, however many: the line is what tells
        // the administrator which accounts to make before restoring again.
        NUV_LOG(llWarning,
                _("Group '%s' is restored without its member '%s', which is no user: "
                  "restored again once the user is there, it gets the member."),
                LoggedText(name).c_str(), LoggedText(member).c_str());
    }
    members.swap(restored);
    if (exists) {
        // The gid only where it differs: the system group keeps its own and
        // still takes its description and members.
        unsigned mask = kGroupDesc | kGroupMembers;
        if (gid != m_gid)
            mask |= kGroupGid;
        Update(mask, name, gid, desc, members);
    } else {
        Create(name, desc, members, gid);
    }
    NUV_LOG(llNotice, _("Object %s '%s' is loaded."), KindWord().c_str(), name.c_str());
    return kRecordLoaded;
}

} // namespace NUV
