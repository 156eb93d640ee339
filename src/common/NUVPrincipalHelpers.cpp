#include "NUVPrincipalHelpers.h"

#include <sys/stat.h>

#include "NUVCheck.h"
#include "NUVConvert.h"
#include "NUVCoreUtils.h"
#include "NUVFileSystem.h"
#include "NUVIntl.h"
#include "NUVKeytabFile.h"
#include "NUVLdapText.h"
#include "NUVLogProvider.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

// Flags of the session's principal operations.
constexpr unsigned int kRandomKey = 0x1000;
constexpr unsigned int kTakeDisallowAllTix = 0x4000;
constexpr unsigned int kTakeMaxLife = 0x8000;
constexpr unsigned int kTakeMaxRenewableLife = 0x10000;
// The principal's attribute that forbids every ticket.
constexpr uint32_t kDisallowAllTix = 0x40;

// The string attribute that tells what kind of principal the system made.
constexpr const char kAccountKey[] = "nuv_account";

void RequireSession(const INUVKadm5ConnectionPtr& kadm, const char* function)
{
    if (!kadm)
        throw ENUVCheckError(NUV_FMT(_("Argument is empty for '%s'."), function), "");
}

// The seconds of a lifetime setting; false, with the validator's message
// logged, when the validator refuses it.
bool LifetimeSetting(INUVCore& core, const char* key, uint32_t& seconds)
{
    const std::string value = core.SettingsValue(key);
    int parsed = 0;
    std::string error;
    if (!core.ValidateValue("PolicyLifeTime", &value, nullptr, &parsed, &error)) {
        NUV_LOG(llError, "%s", error.c_str());
        return false;
    }
    seconds = static_cast<uint32_t>(parsed);
    return true;
}

} // namespace

std::string HostPrincipal(const std::string& host) { return "host/" + host; }

std::string SvcPrincipal(INUVCore& core, const std::string& service, const std::string& host,
                         const std::string& realm)
{
    return service + "/" + (host.empty() ? core.hostName() : host) + "@" +
           (realm.empty() ? DomainToRealm(core.domain()) : realm);
}

bool RemoveHostKeys(INUVCore& core, const std::string& keytab, const std::string& host)
{
    CheckNotEmpty(keytab, "RemoveHostKeys");
    CheckNotEmpty(host, "RemoveHostKeys");
    const std::string realm = DomainToRealm(core.domain());
    const int left = RemoveKeytabEntries(
        keytab, "", [&](const std::vector<std::string>& components, const std::string& inRealm) {
            return inRealm == realm && components.size() == 2 && components[1] == host;
        });
    if (left == 0)
        RemoveFile(keytab);
    return left >= 0;
}

std::string CannonicalizePrincipalName(INUVCore& core, const std::string& name,
                                       const std::string& domain)
{
    if (domain == core.domain())
        return name;
    return name + "@" + DomainToRealm(domain);
}

std::string UserToDN(const std::string& user, const std::string& base)
{
    CheckNotEmpty(user, "UserToDN");
    CheckNotEmpty(base, "UserToDN");
    return ChildDn("uid", user, std::string("ou=users,") + base);
}

std::string DNToUser(const std::string& dn)
{
    // The value as the member was named: its escapes, which slapd may have
    // rewritten in hex, stand for the characters themselves.
    std::string first = dn.substr(0, RdnEnd(dn));
    const size_t equals = first.find('=');
    if (equals != std::string::npos)
        first.erase(0, equals + 1);
    return UnescapeRdnValue(first);
}

void AddServicePrincipal(INUVKadm5Connection& kadm, const CNUVKrbPrincipalPtr& principal,
                         bool* made)
{
    kadm.PrincipalAdd(principal, "", kRandomKey);
    if (made != nullptr)
        *made = true;
    // Its keys live in keytabs, not in anybody's head.
    kadm.PrincipalSetString(principal, kAccountKey, "service");
}

void DeletePrincipal(INUVKadm5Connection& kadm, CNUVKrbPrincipalPtr& record,
                     const std::string& name)
{
    if (!record)
        record = kadm.PrincipalGet(name);
    if (record)
        kadm.PrincipalDel(record);
    record.reset();
}

bool is_slashed(const std::string& name) { return name.find('/') != std::string::npos; }

void FilterUserPrincipals(INUVCore& /*core*/, nuv_string_list& principals)
{
    principals.remove_if(is_slashed);
}

void UpdatePrincipalInKeytab(INUVKadm5ConnectionPtr kadm, const std::string& keytabName,
                             const std::string& principal, bool create)
{
    CheckNotEmpty(keytabName, "UpdatePrincipalInKeytab");
    CheckNotEmpty(principal, "UpdatePrincipalInKeytab");
    RequireSession(kadm, "UpdatePrincipalInKeytab");
    const std::string keytab = KeytabFilePath(keytabName);

    // The principal first: a session that may not read or create it (no
    // rights, no server) must not cost the host the keys the server still
    // holds.
    CNUVKrbPrincipalPtr found = kadm->PrincipalGet(principal);
    if (!found && create) {
        found = std::make_shared<CNUVKrbPrincipal>();
        found->name = principal;
        AddServicePrincipal(*kadm, found);
    }

    if (!found && !IsFileExist(keytab))
        return;
    ChangeKeytab(keytab, "", [&](const std::string& copy) {
        const bool held = kadm->KeytabCheckPrincipal(copy, principal);
        if (held)
            kadm->KeytabRmPrincipal(copy, principal);
        if (found)
            kadm->KeytabAddPrincipal(copy, principal, false);
        return held || found;
    });
}

void SetAllowTix(INUVKadm5ConnectionPtr& kadm, bool allow)
{
    RequireSession(kadm, "SetAllowTix");
    nuv_string_list names;
    kadm->Principals("*", names);
    NUV_LOG(llNotice, _("%s the issuance of any Kerberos tickets for all principals..."),
            allow ? _("Allow") : _("Forbid"));
    for (const std::string& name : names) {
        const CNUVKrbPrincipalPtr principal = kadm->PrincipalGet(name);
        if (!principal)
            continue; // removed since the list was made
        if (allow)
            principal->attributes &= ~kDisallowAllTix;
        else
            principal->attributes |= kDisallowAllTix;
        kadm->PrincipalMod(principal, kTakeDisallowAllTix);
    }
}

void UpdateLifetimes(INUVCore& core, INUVKadm5ConnectionPtr& kadm)
{
    RequireSession(kadm, "UpdateLifetimes");
    nuv_string_list names;
    kadm->Principals("*", names);
    NUV_LOG(llNotice, _("Update tickets lifetimes..."));

    // The settings were checked when they were loaded; one changed since and
    // refused now leaves that lifetime as each principal has it.
    uint32_t maxLife = 0;
    uint32_t maxRenewableLife = 0;
    unsigned int flags = 0;
    if (LifetimeSetting(core, "TICKET_MAX_LIFE", maxLife))
        flags |= kTakeMaxLife;
    if (LifetimeSetting(core, "TICKET_MAX_RENEWABLE_LIFE", maxRenewableLife))
        flags |= kTakeMaxRenewableLife;
    if (flags == 0)
        return;

    for (const std::string& name : names) {
        const CNUVKrbPrincipalPtr principal = kadm->PrincipalGet(name);
        if (!principal)
            continue;
        principal->max_life = maxLife;
        principal->max_renewable_life = maxRenewableLife;
        kadm->PrincipalMod(principal, flags);
    }
}

void CheckConfigured(INUVCore& core)
{
    RequireConfigured(core);
    // The realm of the Kerberos configuration, from a session of its own
    // that logs nobody in: the administrator's session, whoever holds it,
    // stays as it is.
    const std::string realm = NewKadm5Session(core)->GetDefaultRealm();
    if (realm != core.SettingsValue("REALM"))
        throw ENUVError(
            NUV_FMT(_("Lumra Linux Directory misconfigured. Kerberos realm '%s' doesn't correspond "
                      "domain in 'nuv.conf' file '%s'.\nCreate new database with 'nuv-init init' "
                      "command or use 'backup-ldif' and 'restore-backup-ldif' commands to change "
                      "domain."),
                    realm.c_str(), core.SettingsValue("DOMAIN").c_str()),
            "");
}

void CheckCompatibility(INUVCore& core, const std::string& version)
{
    // Texts, byte by byte, not version numbers.
    if (core.compatibilityVersion() < version)
        throw ENUVError(_("This operation is not supported in the compatibility mode."), "");
}

std::string LifetimeToStr(unsigned int seconds)
{
    if (seconds == 0)
        return "0";
    static const struct {
        unsigned int size;
        char unit;
    } kParts[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
    std::string text;
    for (const auto& part : kParts) {
        const unsigned int count = seconds / part.size;
        seconds %= part.size;
        if (count != 0)
            text += std::to_string(count) + part.unit;
    }
    return text;
}

} // namespace NUV
