// The domain's creation of objects of every kind and its removal by kind
// name: each builds the kind's object on the domain's connection and leaves
// the path (daemon or direct) and the checks to that object.
#include "NUVDomain.h"

#include "INUVCore.h"
#include "INUVLdapWrapper.h"
#include "NUVConvert.h"
#include "NUVCoreUtils.h"
#include "NUVDocument.h"
#include "NUVException.h"
#include "NUVHost.h"
#include "NUVIntl.h"
#include "NUVLog.h"
#include "NUVLogProvider.h"
#include "NUVPolicy.h"
#include "NUVRpcRequest.h"
#include "NUVService.h"
#include "NUVTask.h"
#include "NUVTrustedDomain.h"
#include "NUVUser.h"

namespace NUV {

// Maps a kind's signature to a new, empty object of that kind on `conn`; a null result tells the
// caller that no kind here matches, and RemoveObject then hands the name to the "DeleteObject"
// action instead. The table is static, so it is built on the first call only; each lambda captures
// nothing and so converts to the plain `Maker` pointer.
std::unique_ptr<CNUVObject> CNUVDomain::ObjectOfKind(const std::string& type,
                                                     const CNUVConnectionPtr& conn)
{
    using Maker = std::unique_ptr<CNUVObject> (*)(const CNUVConnectionPtr&);
    struct Entry {
        const nuv_object_kind& kind;
        Maker make;
    };
    static const Entry kMakers[] = {
        {kKindPolicy, [](const CNUVConnectionPtr& c) -> std::unique_ptr<CNUVObject> {
             return std::make_unique<CNUVPolicy>(c);
         }},
        {kKindHost, [](const CNUVConnectionPtr& c) -> std::unique_ptr<CNUVObject> {
             return std::make_unique<CNUVHost>(c);
         }},
        {kKindHostGroup, [](const CNUVConnectionPtr& c) -> std::unique_ptr<CNUVObject> {
             return std::make_unique<CNUVHostGroup>(c);
         }},
        {kKindUser, [](const CNUVConnectionPtr& c) -> std::unique_ptr<CNUVObject> {
             return std::make_unique<CNUVUser>(c);
         }},
        {kKindGroup, [](const CNUVConnectionPtr& c) -> std::unique_ptr<CNUVObject> {
             return std::make_unique<CNUVGroup>(c);
         }},
        {kKindService, [](const CNUVConnectionPtr& c) -> std::unique_ptr<CNUVObject> {
             return std::make_unique<CNUVService>(c);
         }},
        {kKindSvcGroup, [](const CNUVConnectionPtr& c) -> std::unique_ptr<CNUVObject> {
             return std::make_unique<CNUVSvcGroup>(c);
         }},
        {kKindAdmGroup, [](const CNUVConnectionPtr& c) -> std::unique_ptr<CNUVObject> {
             return std::make_unique<CNUVAdmGroup>(c);
         }},
        {kKindDomainLogCfg, [](const CNUVConnectionPtr& c) -> std::unique_ptr<CNUVObject> {
             return std::make_unique<CNUVDomainLogCfg>(c);
         }},
        {kKindTask, [](const CNUVConnectionPtr& c) -> std::unique_ptr<CNUVObject> {
             return std::make_unique<CNUVTask>(c);
         }},
        {kKindEvTask, [](const CNUVConnectionPtr& c) -> std::unique_ptr<CNUVObject> {
             return std::make_unique<CNUVEvTask>(c);
         }},
        {kKindTrustedDomain, [](const CNUVConnectionPtr& c) -> std::unique_ptr<CNUVObject> {
             return std::make_unique<CNUVTrustedDomain>(c);
         }},
        {kKindDocument, [](const CNUVConnectionPtr& c) -> std::unique_ptr<CNUVObject> {
             return std::make_unique<CNUVDocument>(c);
         }},
    };
    // A linear scan that returns the first entry whose signature equals `type`: for example, a
    // type equal to kKindHost's signature yields a CNUVHost. Adding a kind means adding one entry
    // above.
    for (const Entry& entry : kMakers)
        if (type == entry.kind.signature)
            return entry.make(conn);
    return nullptr;
}

void CNUVDomain::AddUser(const std::string& name, const std::string& password,
                         const std::string& homeType, const std::string& home,
                         const std::string& homeServer, const std::string& shell,
                         const std::string& gecos, const std::string& desc,
                         const std::string& fullName, const std::string& policy,
                         const std::string& localGroups, unsigned int gid, unsigned int uid,
                         bool pwChange)
{
    // A gid of 0 is refused before any counter moves, whereas a uid of 0 asks WithCountedId to
    // take one from the counter.
    if (gid == 0)
        throw ENUVCheckError(_("User gid isn't valid."), "");
    // The lambda captures every argument by reference; it may run several times, each time with a
    // fresh CNUVUser and a new id.
    WithCountedId(uid, &CNUVDomain::ReserveUID, &CNUVDomain::NextUID, [&](unsigned int id) {
        CNUVUser(m_conn).Create(name, password, homeType, home, homeServer, shell, gecos, desc,
                                fullName, policy, localGroups, gid, id, pwChange);
    });
}

void CNUVDomain::AddGroup(const std::string& name, const std::string& desc,
                          const nuv_string_list& users, unsigned int gid)
{
    WithCountedId(gid, &CNUVDomain::ReserveGID, &CNUVDomain::NextGID,
                  [&](unsigned int id) { CNUVGroup(m_conn).Create(name, desc, users, id); });
}

// Runs `create` with an id: the given one if it is nonzero, otherwise one taken from the counter.
// Each reserve or next call commits the counter past its id before `create` runs, so an id whose
// creation fails stays used up.
void CNUVDomain::WithCountedId(unsigned int given, unsigned int (CNUVDomain::*reserve)(),
                               unsigned int (CNUVDomain::*next)(bool),
                               const std::function<void(unsigned int)>& create)
{
    // An explicit id gets one try with no retry, and an ENUVIdTaken from it reaches the caller
    // unchanged.
    if (given != 0) {
        create(given);
        return;
    }
    // The creation's own check, made once the counter has moved past the
    // id, is the one search for it: the counter's probe before it would
    // search the same number again, and could not see an account made
    // with it meanwhile. An id taken already (an account made with it
    // explicitly, past the counter) sends the next tries through the
    // probe, which passes over every id in use.
    constexpr int kAttempts = 100;
    // For example, if ReserveUID hands out 1005 and an account made explicitly already holds it,
    // attempt 2 calls NextUID(true), which starts from the counter's new value 1006 and steps over
    // every uid that ResolveUser finds.
    for (int attempt = 1;; ++attempt) {
        try {
            create(attempt == 1 ? (this->*reserve)() : (this->*next)(true));
            return;
        } catch (const ENUVIdTaken&) {
            if (attempt == kAttempts)
                throw;
        }
    }
}

void CNUVDomain::AddPolicy(const std::string& name, unsigned minLife, unsigned maxLife,
                           unsigned minLength, unsigned minClasses, unsigned history,
                           unsigned maxFail, unsigned failCountInterval, unsigned lockoutDuration)
{
    CNUVPolicy(m_conn).Create(name, minLife, maxLife, minLength, minClasses, history, maxFail,
                              failCountInterval, lockoutDuration);
}

void CNUVDomain::AddService(const std::string& name) { CNUVService(m_conn).Create(name); }

void CNUVDomain::AddHost(const std::string& name, const std::string& desc)
{
    CNUVHost(m_conn).Create(name, desc);
}

void CNUVDomain::AddHostsGroup(const std::string& name, const std::string& desc)
{
    CNUVHostGroup(m_conn).Create(name, desc);
}

void CNUVDomain::AddTrustedDomain(const std::string& domain, const std::string& kdc,
                                  const std::string& desc, unsigned int direction,
                                  const std::string& password)
{
    CNUVTrustedDomain(m_conn).Create(domain, kdc, desc, direction, password);
}

void CNUVDomain::EnumerateFileServers(nuv_string_list& out)
{
    // One listing of the hosts flagged F and of those without flags, whose
    // flags are the defaults that a host's read gives them (the configured
    // server's, or none): no host is read on its own.
    std::list<std::string> attrs = {"cn", "x-nuv-host-flags"};
    // SearchAll, with one level under the hosts' container in the configured domain DN; the
    // filter's two branches are the flagged-F hosts and the unflagged ones.
    const std::shared_ptr<INUVLdapQuery> found = m_conn->ldap()->SearchAll(
        std::string(kKindHost.container) + "," + m_core->SettingsValue("DOMAIN_DN"),
        "(&(objectClass=x-nuv-host-object)(|(x-nuv-host-flags=*F*)(!(x-nuv-host-flags=*))))",
        attrs, alsOneLevel);
    // With no result set, `out` keeps what it held and gets nothing new.
    if (!found)
        return;
    nuv_string_list servers;
    found->First();
    std::shared_ptr<INUVLdapEntity> entry;
    while (found->Fetch(entry)) {
        const std::string name = entry->ValByAttr("cn", false);
        std::string flags = entry->ValByAttr("x-nuv-host-flags", true);
        // An unflagged host takes kServerHostFlags only when it is this core's server; any other
        // unflagged host has no flags and is skipped.
        if (flags.empty() && SameHostName(name, m_core->serverName()))
            flags = kServerHostFlags;
        if (flags.find(kHostFlagFS) != std::string::npos)
            servers.push_back(name);
    }
    // In the order of the host list.
    servers.sort();
    // The sorted servers go after whatever `out` already held; the earlier entries are neither
    // sorted nor checked for duplicates.
    out.splice(out.end(), servers);
}

// Home servers are exactly the file servers, in the same order.
void CNUVDomain::EnumerateHomeServers(nuv_string_list& out) { EnumerateFileServers(out); }

bool CNUVDomain::RemoveObject(const std::string& type, const std::string& name, bool checkOnly)
{
    // Both arguments are checked before anything else, including the RPC path.
    if (type.empty() || name.empty())
        throw ENUVCheckError(NUV_FMT(_("Argument is empty for '%s'."), "RemoveObject"), "");
    if (!IsValid())
        throw ENUVCheckError(_("NUV object isn't valid."), "");
    // Over RPC the server makes every decision, including any refusal of the domain kind; the
    // answer is true only when its result holds an "ok" entry.
    if (IsRpc()) {
        nuv_rpc_request request;
        request.name = "rpc-remove-object";
        request.addArg("type", type);
        request.addArg("name", name);
        // The flag is sent only when set, so its absence means a real removal.
        if (checkOnly)
            request.addArg("checkonly", "1");
        CallRpc(request);
        return request.resExists("ok");
    }
    // On the direct path the domain itself is refused before any object is built.
    if (type == kKindDomain.signature)
        throw ENUVError(_("Domain can not be removed."), "");
    if (const std::unique_ptr<CNUVObject> object = ObjectOfKind(type, m_conn)) {
        // The return value of Get is not looked at; CheckRemoval and IsValid below judge the
        // object as it was loaded.
        object->Get(name, 0, false);
        // With checkOnly, the answer is this check alone and nothing is removed.
        bool result = object->CheckRemoval(true);
        if (result && !checkOnly) {
            object->Remove(false);
            // Success is judged by the object no longer being valid after Remove, not by Remove
            // itself.
            result = !object->IsValid();
        }
        return result;
    }
    // Kinds without a maker go to whatever handles the "DeleteObject" action; the record carries
    // the connection, the type and the check-only flag, and `handled` starts false.
    nuv_delete_object_extra extra{m_conn, type, checkOnly, false};
    m_core->TriggerAction("DeleteObject", name, nullptr, &extra);
    // When no handler claims the record, the removal fails with an error naming the object and its
    // type.
    if (!extra.handled)
        throw ENUVError(NUV_FMT(_("Can't remove object '%s' (%s)."), name.c_str(), type.c_str()),
                        "");
    // The record brings back no outcome besides `handled`.
    return false;
}

} // namespace NUV
