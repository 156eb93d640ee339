// Directory entries of the LDAP module: values read by attribute, writes of
// the entry through its connection, and its operational stamps.
#include "NUVLdapQuery.h"

#include "NUVCheck.h"
#include "NUVIntl.h"
#include "NUVLdapConnection.h"
#include "NUVLdapText.h"
#include "NUVLogProvider.h"

namespace NUV {

namespace {

const char* const kCreator = "creatorsName";
const char* const kModifier = "modifiersName";
const char* const kCreated = "createTimestamp";
const char* const kModified = "modifyTimestamp";

} // namespace

std::shared_ptr<INUVLdapEntity> CNUVLdapConnection::AllocEntity()
{
    return std::make_shared<CNUVLdapEntity>(*this);
}

CNUVLdapEntity::CNUVLdapEntity(CNUVLdapConnection& connection) : m_connection(connection) {}

CNUVLdapEntity::~CNUVLdapEntity() { Clear(); }

std::string CNUVLdapEntity::ValByAttr(const std::string& attr, bool quiet)
{
    const auto found = values.equal_range(attr);
    if (found.first == found.second) {
        if (!quiet)
            NUV_LOG(llError, _("LDAP attribute '%s' not found"), attr.c_str());
        return std::string();
    }
    if (std::next(found.first) != found.second)
        NUV_LOG(llError, _("LDAP attribute '%s' met twice"), attr.c_str());
    return found.first->second;
}

size_t CNUVLdapEntity::ValsByAttr(const std::string& attr, std::list<std::string>& out, bool quiet)
{
    out.clear();
    const auto found = values.equal_range(attr);
    for (auto it = found.first; it != found.second; ++it)
        out.push_back(it->second);
    if (out.empty() && !quiet)
        NUV_LOG(llError, _("LDAP attribute '%s' not found"), attr.c_str());
    return out.size();
}

void CNUVLdapEntity::Clear()
{
    values.clear();
    dn.clear();
    m_stamps.clear();
}

bool CNUVLdapEntity::IsValid() { return !dn.empty(); }

void CNUVLdapEntity::CheckDn() const
{
    if (dn.empty())
        throw ENUVCheckError(_("Empty or invalid Entity DN"), "");
}

void CNUVLdapEntity::Create()
{
    CheckDn();
    m_connection.AddDN(dn, values);
}

void CNUVLdapEntity::Delete()
{
    CheckDn();
    m_connection.DeleteDN(dn);
}

void CNUVLdapEntity::Update(std::multimap<std::string, std::string>& mods, bool localOnly)
{
    CheckDn();
    // The directory first: when it refuses, the cache stays as it was.
    if (!localOnly)
        m_connection.UpdateDN(dn, mods);
    for (auto mod = mods.begin(); mod != mods.end(); ++mod) {
        const std::string& key = mod->first;
        const std::string& value = mod->second;
        if (key.empty())
            continue;
        const std::string attr = key.substr(1);
        const auto cached = values.equal_range(attr);
        switch (key[0]) {
        case aloRemove:
            values.erase(cached.first, cached.second);
            break;
        case aloAdd:
            values.emplace(attr, value); // after the values it has
            break;
        case aloDelete:
            for (auto it = cached.first; it != cached.second;)
                it = it->second == value ? values.erase(it) : std::next(it);
            break;
        case aloReplace: {
            // The directory now holds exactly the values given under this key,
            // so the cache takes them all, in order; an attribute the cache
            // does not hold stays out of it.
            const auto given = mods.equal_range(key);
            if (cached.first != cached.second) {
                values.erase(cached.first, cached.second);
                for (auto it = given.first; it != given.second; ++it)
                    values.emplace(attr, it->second);
            }
            mod = std::prev(given.second);
            break;
        }
        default:
            break;
        }
    }
}

void CNUVLdapEntity::Rename(const std::string& newRdn)
{
    CheckNotEmpty(newRdn, "Rename");
    CheckDn();
    m_connection.RenameDN(dn, newRdn);
    // An entry without a parent in its DN: the new RDN is the whole DN. A
    // comma that a backslash escapes is part of the old RDN's value.
    const size_t parent = RdnEnd(dn);
    dn = parent == std::string::npos ? newRdn : newRdn + dn.substr(parent);
    const size_t equals = newRdn.find('=');
    if (equals == std::string::npos)
        return;
    const auto named = values.find(newRdn.substr(0, equals));
    if (named != values.end())
        named->second = newRdn.substr(equals + 1);
}

void CNUVLdapEntity::InvalidateStamp()
{
    CheckDn();
    std::list<std::string> names = {kCreated, kModified, kCreator, kModifier};
    const auto query = m_connection.Search(dn, "(objectClass=*)", names, alsBase);
    std::shared_ptr<INUVLdapEntity> found;
    if (query == nullptr || !query->Fetch(found))
        return;
    for (const char* name : {kCreator, kModifier, kCreated, kModified})
        m_stamps[name] = found->ValByAttr(name, false);
}

std::string CNUVLdapEntity::Stamp(const char* name) const
{
    const auto found = m_stamps.find(name);
    return found == m_stamps.end() ? std::string() : found->second;
}

std::string CNUVLdapEntity::creator()
{
    if (m_stamps.empty())
        InvalidateStamp();
    return Stamp(kCreator);
}

std::string CNUVLdapEntity::created()
{
    if (m_stamps.empty())
        InvalidateStamp();
    return Stamp(kCreated);
}

std::string CNUVLdapEntity::modifier()
{
    InvalidateStamp();
    return Stamp(kModifier);
}

std::string CNUVLdapEntity::modified()
{
    InvalidateStamp();
    return Stamp(kModified);
}

} // namespace NUV
