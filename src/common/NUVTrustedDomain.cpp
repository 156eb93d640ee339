// Trusted domains: reading the entry and both cross-realm principals, the
// property checks, and creating, changing and removing a trust with its
// principals and the chained provider of the other domain's suffix.
#include "NUVTrustedDomain.h"

#include <strings.h>

#include <functional>
#include <list>
#include <map>
#include <utility>
#include <vector>

#include "INUVCore.h"
#include "INUVKadm5Connection.h"
#include "INUVLdapWrapper.h"
#include "NUVConsole.h"
#include "NUVConvert.h"
#include "NUVCoreUtils.h"
#include "NUVIntl.h"
#include "NUVLdapText.h"
#include "NUVLogProvider.h"
#include "NUVPrincipalHelpers.h"
#include "NUVRpcRequest.h"
#include "NUVRpcUtils.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

const char* const kFilter = "(objectClass=x-nuv-trusted-domain-object)";
const char* const kAttrName = "cn";
const char* const kAttrKdc = "host";
const char* const kAttrDirection = "x-nuv-trust-direction";
const char* const kAttrDesc = "description";
// Where the server keeps its databases, and the chain databases below the
// chain overlay of the frontend.
const char* const kConfigDn = "cn=config";
const char* const kChainDn = "olcOverlay={0}chain,olcDatabase={-1}frontend,cn=config";

// Principal flags: apply the record's "no tickets" bit.
constexpr unsigned kPrincipalTicketBit = 0x4000;
// The record attribute that forbids every ticket.
constexpr uint32_t kDisallowAllTix = 0x40;

[[noreturn]] void ThrowNotValid() { throw ENUVCheckError(_("NUV object isn't valid."), ""); }

std::string DirectionRefusal(unsigned direction)
{
    return NUV_FMT(_("Invalid trusted domain direction '%d'."), static_cast<int>(direction));
}

// `attributes` with the "no tickets" bit as `allowed` asks.
uint32_t WithTickets(uint32_t attributes, bool allowed)
{
    return allowed ? attributes & ~kDisallowAllTix : attributes | kDisallowAllTix;
}

} // namespace

// ---------------------------------------------------------------------------
// Construction and state

CNUVTrustedDomain::CNUVTrustedDomain(std::shared_ptr<CNUVConnection> connection)
    : CNUVObject(kKindTrustedDomain, std::move(connection))
{
}

CNUVTrustedDomain::~CNUVTrustedDomain() = default;

void CNUVTrustedDomain::Clear()
{
    CNUVObject::Clear();
    m_kdc.clear();
    m_inName.clear();
    m_outName.clear();
    m_inRecord.reset();
    m_outRecord.reset();
    m_direction = kTrustDisabled;
}

void CNUVTrustedDomain::EnsureEntity()
{
    CNUVObject::EnsureEntity();
    if (!m_inRecord)
        m_inRecord = std::make_shared<CNUVKrbPrincipal>();
    if (!m_outRecord)
        m_outRecord = std::make_shared<CNUVKrbPrincipal>();
}

std::string CNUVTrustedDomain::OwnRealm() const
{
    // Without the setting the realm follows the domain, for the outgoing
    // principal too, whose host part the realm is.
    const std::string realm = m_core->SettingsValue("REALM");
    return realm.empty() ? DomainToRealm(m_core->domain()) : realm;
}

void CNUVTrustedDomain::InternalSetName(const std::string& name)
{
    m_name = name;
    const std::string trusted = DomainToRealm(name);
    const std::string own = OwnRealm();
    m_inName = SvcPrincipal(*m_core, "krbtgt", trusted, own);
    m_outName = SvcPrincipal(*m_core, "krbtgt", own, trusted);
}

void CNUVTrustedDomain::InternalNotice(aoOperation op, const std::string& name,
                                       const std::string& detail)
{
    NoticeOperation(op, name, detail);
}

void CNUVTrustedDomain::InternalSave(std::ostream&, bool) {}

// ---------------------------------------------------------------------------
// Reading

bool CNUVTrustedDomain::Get(const std::string& name, nuv_info_level level, bool quiet)
{
    ValidateProperty(kTrustedPropName, &name, nullptr, false);
    return ReadByName(NUV_OPNAME, name, level, quiet);
}

void CNUVTrustedDomain::InternalGet(std::string name, nuv_info_level level, bool quiet)
{
    const std::string dn = TargetDn(name, level, kAttrName);
    std::list<std::string> attrs = {"*"};
    switch (ReadEntryAt(dn, kFilter, attrs)) {
    case EntryRead::found:
        InternalSetName(m_entity->ValByAttr(kAttrName, false));
        break;
    case EntryRead::several:
        m_entity->Clear();
        if (!quiet)
            NUV_LOG(llError, _("Multiple domains with the same name '%s'."), name.c_str());
        break;
    case EntryRead::missing:
        if (!quiet)
            LogNotFound(name);
        break;
    }

    // A read holds only the records it read. The names come from the entry
    // (or the earlier read of a re-read): with none there is nothing to
    // look up, and the Kerberos side refuses an empty name.
    m_inRecord.reset();
    m_outRecord.reset();
    if (m_level < kTrustedLevelPrincipals)
        return;
    if (!m_inName.empty())
        m_inRecord = PrincipalOnPath(m_inName);
    if (!m_outName.empty())
        m_outRecord = PrincipalOnPath(m_outName);
}

bool CNUVTrustedDomain::ProcessEntity(bool quiet)
{
    const bool found = m_entity && m_entity->IsValid();
    if (found) {
        InternalSetName(m_entity->ValByAttr(kAttrName, false));
        m_kdc = m_entity->ValByAttr(kAttrKdc, false);
        const std::string text = m_entity->ValByAttr(kAttrDirection, false);
        // A number that cannot be read keeps the direction read before.
        if (!str2u(text, m_direction))
            LogInvalidAttribute(kAttrDirection, text);
        if (m_direction != kTrustDisabled)
            m_direction = kTrustTwoWay;
    }
    if (m_level < kTrustedLevelPrincipals)
        return found;
    if (!quiet) {
        if (found && !m_inRecord)
            LogOneSided(true, m_inName);
        if (found && !m_outRecord)
            LogOneSided(true, m_outName);
        if (!found && (m_inRecord || m_outRecord))
            LogOneSided(false, m_name);
    }
    return found && m_inRecord && m_outRecord;
}

const std::string& CNUVTrustedDomain::kdc() const
{
    if (!m_valid)
        ThrowNotValid();
    return m_kdc;
}

unsigned CNUVTrustedDomain::direction() const
{
    if (!m_valid)
        ThrowNotValid();
    return m_direction;
}

std::string CNUVTrustedDomain::strDirection() const
{
    switch (direction()) {
    case kTrustDisabled:
        return _("Disabled");
    case kTrustIncoming:
        return _("one-way:incoming (Trusting)");
    case kTrustOutgoing:
        return _("one-way:outgoing (Trusted)");
    case kTrustTwoWay:
        return _("two-way");
    default:
        return DirectionRefusal(m_direction);
    }
}

std::string CNUVTrustedDomain::desc()
{
    if (!m_valid)
        ThrowNotValid();
    return m_entity->ValByAttr(kAttrDesc, true);
}

CNUVKrbPrincipalPtr CNUVTrustedDomain::inTGT()
{
    EnsureInfoLevel(kTrustedLevelPrincipals);
    return m_inRecord;
}

CNUVKrbPrincipalPtr CNUVTrustedDomain::outTGT()
{
    EnsureInfoLevel(kTrustedLevelPrincipals);
    return m_outRecord;
}

// ---------------------------------------------------------------------------
// Property checks

bool CNUVTrustedDomain::ValidateProperty(int id, const void* value, std::string* error,
                                         bool quiet)
{
    if (m_core->MaintenanceMode()) {
        // The realm and the suffix are the name less its first character,
        // whatever that is: without its period a name may stand for the
        // own domain, its database and its own ticket-granting principal.
        const std::string* name = static_cast<const std::string*>(value);
        if (id != kTrustedPropName || (!name->empty() && (*name)[0] == '.'))
            return true;
        std::string refusal;
        m_core->ValidateValue("DomainName", name, nullptr, nullptr, &refusal);
        return PropertyRefused(refusal, error, quiet);
    }
    switch (id) {
    case kTrustedPropName:
        return ValidateWith("DomainName", value, error, quiet);
    case kTrustedPropKdc:
        return ValidateWith("HostName", value, error, quiet);
    case kTrustedPropDesc:
        return true;
    case kTrustedPropDirection: {
        const unsigned direction = *static_cast<const unsigned*>(value);
        if (direction == kTrustDisabled || direction == kTrustTwoWay)
            return true;
        return PropertyRefused(DirectionRefusal(direction), error, quiet);
    }
    default:
        return PropertyRefused(UnknownPropertyText(id), error, quiet);
    }
}

// ---------------------------------------------------------------------------
// Creation

void CNUVTrustedDomain::Create(const std::string& name, const std::string& kdc,
                               const std::string& desc, unsigned direction,
                               const std::string& password)
{
    ValidateProperty(kTrustedPropName, &name, nullptr, false);
    ValidateProperty(kTrustedPropKdc, &kdc, nullptr, false);
    ValidateProperty(kTrustedPropDesc, &desc, nullptr, false);
    ValidateProperty(kTrustedPropDirection, &direction, nullptr, false);
    if (!StartOperation(NUV_OPNAME, aoAdd, name, "", false))
        return;
    InternalSetName(name);
    EnsureEntity();

    if (IsRpc()) {
        nuv_rpc_request request;
        request.name = "rpc-trusted-set";
        request.addArg("domain", name);
        request.addArg("kdc", kdc);
        request.addArg("desc", desc);
        request.addArg("dir", u2str(direction));
        request.addArg("pw", password);
        // The request's copy of the password goes once the daemon has it.
        const CSecretGuard wipe(request.args.find("pw")->second);
        CallRpc(request);
        InternalGet(m_name, kTrustedLevelEntry, false);
    } else {
        // A suffix served already is somebody else's: undoing a failed
        // provider below would delete it.
        RefuseServedSuffix();
        m_entity->dn = ChildDn(kAttrName, name, m_base);
        m_entity->values = {
            {"objectClass", "top"},
            {"objectClass", "x-nuv-trusted-domain-object"},
            {kAttrName, name},
            {kAttrKdc, kdc},
            {kAttrDirection, u2str(direction)},
        };
        if (!desc.empty())
            m_entity->values.emplace(kAttrDesc, desc);
        m_inRecord->name = m_inName;
        m_inRecord->attributes = WithTickets(0, (direction & kTrustIncoming) != 0);
        m_outRecord->name = m_outName;
        m_outRecord->attributes = WithTickets(0, (direction & kTrustOutgoing) != 0);

        // Read only: no copy of the password is left behind in the heap.
        InternalCreate(const_cast<std::string*>(&password));
        try {
            m_conn->ldap()->AddLdapProvider(name, kdc, password);
        } catch (const std::exception&) {
            // What this call made, the provider's half included: the check
            // above leaves no other database of the suffix.
            UndoStep([&] { m_conn->ldap()->DeleteLdapProvider(m_name); });
            UndoCreation({m_inRecord, m_outRecord});
            throw;
        }
        SendBroadcastMessage(*m_core, "bc-reconfigure", nullptr, 3);
    }
    CommitOperation(NUV_OPNAME, aoAdd, true, false);
}

void CNUVTrustedDomain::RefuseServedSuffix() const
{
    const std::string suffix = DomainDn(m_name);
    const std::shared_ptr<INUVLdapConnection>& ldap = m_conn->ldap();
    // The server's own matching decides, as it will for the new databases:
    // to it "dc=\ lab" is "dc=lab", and letter case does not count.
    const std::string filter = "(olcSuffix=" + EscapeFilterValue(suffix) + ")";
    for (const char* base : {kConfigDn, kChainDn}) {
        std::list<std::string> attrs = {"olcDatabase"};
        const std::shared_ptr<INUVLdapQuery> served = ldap->Search(base, filter, attrs, alsOneLevel);
        if (served && served->Count() > 0)
            throw ENUVError(
                NUV_FMT(_("LDAP provider for suffix '%s' already exists."), suffix.c_str()), "");
    }
}

void CNUVTrustedDomain::InternalCreate(void* extra)
{
    if (extra == nullptr)
        throw ENUVCheckError(NUV_FMT(_("Argument is empty for '%s'."), "InternalCreate"), "");
    const std::string& password = *static_cast<const std::string*>(extra);
    CNUVObject::InternalCreate(nullptr);
    const INUVKadm5ConnectionPtr& kadm5 = m_conn->kadm5();
    // Only the principals made here are undone: one that was there before
    // belongs to somebody else.
    std::vector<CNUVKrbPrincipalPtr> made;
    try {
        for (const CNUVKrbPrincipalPtr& record : {m_inRecord, m_outRecord}) {
            kadm5->PrincipalAdd(record, password, kPrincipalTicketBit);
            made.push_back(record);
            kadm5->PrincipalSetString(record, "nuv_account", "internal");
        }
    } catch (const std::exception&) {
        UndoCreation(made);
        throw;
    }
}

void CNUVTrustedDomain::UndoCreation(const std::vector<CNUVKrbPrincipalPtr>& records)
{
    for (const CNUVKrbPrincipalPtr& record : records)
        if (record)
            UndoStep([&] { m_conn->kadm5()->PrincipalDel(record); });
    UndoStep([&] { CNUVObject::InternalRemove(true, nullptr); });
}

// ---------------------------------------------------------------------------
// Changes

void CNUVTrustedDomain::Update(unsigned mask, const std::string& kdc, const std::string& desc,
                               unsigned direction)
{
    if ((mask & kTrustedSetKdc) != 0)
        ValidateProperty(kTrustedPropKdc, &kdc, nullptr, false);
    if ((mask & kTrustedSetDesc) != 0)
        ValidateProperty(kTrustedPropDesc, &desc, nullptr, false);
    if ((mask & kTrustedSetDirection) != 0)
        ValidateProperty(kTrustedPropDirection, &direction, nullptr, false);
    if (!StartOperation(NUV_OPNAME, aoModify, m_name, "", false))
        return;

    nuv_attr_changes changes;
    std::string movedFrom;
    if ((mask & kTrustedSetKdc) != 0) {
        changes.emplace(std::string(1, aloReplace) + kAttrKdc, kdc);
        // The directory server answers for the other domain through this
        // host, whichever path the entry takes.
        m_conn->ldap()->UpdateLdapProvider(m_name, kdc);
        movedFrom = m_kdc;
    }
    ReplaceOrRemove(kTrustedSetDesc, mask, kAttrDesc, desc, this->desc(), changes);
    if ((mask & kTrustedSetDirection) != 0)
        changes.emplace(std::string(1, aloReplace) + kAttrDirection, u2str(direction));

    const bool rpc = mask != 0 && IsRpc();
    try {
        if (rpc) {
            nuv_rpc_request request;
            request.name = "rpc-trusted-set";
            request.addArg("domain", m_name);
            request.addArg("setmask", u2str(mask));
            request.addArg("kdc", kdc);
            request.addArg("desc", desc);
            request.addArg("dir", u2str(direction));
            CallRpc(request);
        } else if (mask != 0) {
            InternalUpdate(mask, changes, &direction);
            SendBroadcastMessage(*m_core, "bc-reconfigure", nullptr, 3);
        }
    } catch (const std::exception&) {
        // The provider must not point at a host that the entry does not name.
        if ((mask & kTrustedSetKdc) != 0)
            UndoStep([&] { m_conn->ldap()->UpdateLdapProvider(m_name, movedFrom); });
        throw;
    }
    // Once the daemon took the change the entry names the new host: a read
    // that fails now must leave the provider where the entry points.
    if (rpc)
        InternalGet(m_name, kTrustedLevelEntry, false);
    CommitOperation(NUV_OPNAME, aoModify, true, false);
}

void CNUVTrustedDomain::InternalUpdate(unsigned mask, nuv_attr_changes& attrs, void* extra)
{
    const unsigned wanted = extra != nullptr ? *static_cast<const unsigned*>(extra) : m_direction;
    const unsigned changed = (mask & kTrustedSetDirection) != 0 ? m_direction ^ wanted : 0;
    // Both records before any change: a principal that is missing refuses
    // the change before anything is written. Each pair holds the record as
    // it is and as it becomes.
    std::vector<std::pair<CNUVKrbPrincipalPtr, CNUVKrbPrincipalPtr>> retuned;
    for (const unsigned bit : {kTrustIncoming, kTrustOutgoing}) {
        if ((changed & bit) == 0)
            continue;
        const CNUVKrbPrincipalPtr current = bit == kTrustIncoming ? inTGT() : outTGT();
        auto next = std::make_shared<CNUVKrbPrincipal>();
        next->name = bit == kTrustIncoming ? m_inName : m_outName;
        next->attributes = WithTickets(current->attributes, (wanted & bit) != 0);
        retuned.emplace_back(current, next);
    }

    const INUVKadm5ConnectionPtr& kadm5 = m_conn->kadm5();
    size_t done = 0;
    try {
        for (; done < retuned.size(); ++done)
            kadm5->PrincipalMod(retuned[done].second, kPrincipalTicketBit);
        if (mask != 0)
            CNUVObject::InternalUpdate(mask, attrs, nullptr);
    } catch (const std::exception&) {
        // The records still hold the former bits.
        for (size_t i = 0; i < done; ++i)
            UndoStep([&] { kadm5->PrincipalMod(retuned[i].first, kPrincipalTicketBit); });
        throw;
    }
    for (const auto& record : retuned)
        record.first->attributes = record.second->attributes;
}

// ---------------------------------------------------------------------------
// Removal

void CNUVTrustedDomain::Remove(bool byName)
{
    if (RunRemoval(NUV_OPNAME, byName)) {
        m_inRecord.reset();
        m_outRecord.reset();
    }
}

void CNUVTrustedDomain::InternalRemove(bool byName, void*)
{
    // An object named without a read has no principal names yet.
    if (m_inName.empty() || m_outName.empty())
        InternalSetName(m_name);
    // Both principals are read before the first deletion: a bundle whose
    // Kerberos side cannot reach them fails while the trust is still whole,
    // not after its providers went.
    INUVKadm5Connection& kadm5 = Kadm5();
    const auto principals = {std::make_pair(&m_inRecord, &m_inName),
                             std::make_pair(&m_outRecord, &m_outName)};
    for (auto& [record, name] : principals)
        *record = kadm5.PrincipalGet(*name);
    m_conn->ldap()->DeleteLdapProvider(m_name);
    // One that is gone already is no error.
    for (auto& [record, name] : principals)
        if (*record)
            kadm5.PrincipalDel(*record);
    m_inRecord.reset();
    m_outRecord.reset();
    CNUVObject::InternalRemove(byName, nullptr);
}

} // namespace NUV
