// Searches of the LDAP connection and the walk through their results.
#include "NUVLdapQuery.h"

#include <cstring>
#include <vector>

#include "NUVIntl.h"
#include "NUVLdapConnection.h"
#include "NUVLdapError.h"
#include "NUVLogProvider.h"

namespace NUV {

namespace {

int LibraryScope(alSCOPE scope)
{
    switch (scope) {
    case alsBase:
        return LDAP_SCOPE_BASE;
    case alsOneLevel:
        return LDAP_SCOPE_ONELEVEL;
    case alsSubordinates:
        return LDAP_SCOPE_SUBORDINATE;
    default:
        return LDAP_SCOPE_SUBTREE;
    }
}

} // namespace

std::shared_ptr<INUVLdapQuery> CNUVLdapConnection::Search(const std::string& base,
                                                          const std::string& filter,
                                                          std::list<std::string>& attrs,
                                                          alSCOPE scope)
{
    LDAP* handle = CheckedHandle();
    // An array of the end marker alone asks for all user attributes.
    std::vector<char*> names;
    for (const std::string& attr : attrs)
        names.push_back(const_cast<char*>(attr.c_str()));
    names.push_back(nullptr);

    // The query owns the result from the start, so every way out frees it.
    auto query = std::make_shared<CNUVLdapQuery>(*this);
    const int rc = ldap_search_ext_s(handle, base.c_str(), LibraryScope(scope), filter.c_str(),
                                     names.data(), 0, nullptr, nullptr, nullptr, 0,
                                     &query->Message().result);
    if (rc == LDAP_NO_SUCH_OBJECT)
        return nullptr;
    // A result cut at the server's size limit still holds what came.
    if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED)
        NUV_LDAP_FAIL(handle, rc, NUV_FMT(_("on searching '%s %s'"), base.c_str(), filter.c_str()));
    return query;
}

CNUVLMsgInternal::CNUVLMsgInternal() = default;

CNUVLMsgInternal::~CNUVLMsgInternal()
{
    if (result != nullptr)
        ldap_msgfree(result);
}

CNUVLdapQuery::CNUVLdapQuery(CNUVLdapConnection& connection)
    : m_connection(connection), m_message(std::make_unique<CNUVLMsgInternal>())
{
}

CNUVLdapQuery::~CNUVLdapQuery() = default;

void CNUVLdapQuery::CheckState()
{
    if (!m_connection.IsConnected())
        ThrowNotEstablished();
    if (m_message == nullptr || m_message->result == nullptr)
        throw ENUVCheckError(_("Invalid LDAP query state."), "");
}

void CNUVLdapQuery::First()
{
    CheckState();
    m_message->current = nullptr;
}

bool CNUVLdapQuery::Fetch(std::shared_ptr<INUVLdapEntity>& entity)
{
    CheckState();
    LDAP* handle = m_connection.CheckedHandle();
    LDAPMessage*& current = m_message->current;
    current = current == nullptr ? ldap_first_entry(handle, m_message->result)
                                 : ldap_next_entry(handle, current);
    if (current != nullptr) {
        if (entity == nullptr)
            entity = std::make_shared<CNUVLdapEntity>(m_connection);
        FetchAttributes(entity);
        return true;
    }
    // The end. The code is that of the connection's last operation, which
    // for a search cut at the size limit is the search's own.
    const int code = m_connection.LastResultCode();
    if (code == LDAP_SIZELIMIT_EXCEEDED)
        NUV_LOG(llWarning, _("LDAP search size limit exceeded. Some entries may be unavailable."));
    else if (code != LDAP_SUCCESS)
        NUV_LDAP_FAIL(handle, code, _("on fetching"));
    return false;
}

void CNUVLdapQuery::FetchAttributes(std::shared_ptr<INUVLdapEntity>& entity)
{
    if (entity == nullptr)
        throw ENUVInternalError(_("LDAP entity is not allocated."), "", NUV_SITE);
    entity->Clear();
    LDAP* handle = m_connection.CheckedHandle();
    LDAPMessage* entry = m_message->current;

    const LdapText dn(ldap_get_dn(handle, entry));
    if (dn == nullptr)
        m_connection.InternalCheck(_("on fetching attributes"));
    else
        entity->dn = dn.get();

    BerElement* walkState = nullptr;
    LdapText name(ldap_first_attribute(handle, entry, &walkState));
    const LdapAttrWalk walk(walkState);
    for (; name != nullptr; name.reset(ldap_next_attribute(handle, entry, walk.get()))) {
        const LdapValues values(ldap_get_values_len(handle, entry, name.get()));
        if (values == nullptr) {
            m_connection.InternalCheck(_("on fetching attributes"));
            continue;
        }
        for (berval** value = values.get(); *value != nullptr; ++value) {
            // Values are texts: a NUL byte ends one.
            const berval& bytes = **value;
            const std::string text(bytes.bv_val,
                                   bytes.bv_len == 0 ? 0 : strnlen(bytes.bv_val, bytes.bv_len));
            entity->values.emplace(name.get(), m_connection.Utf8ToLocal(text));
        }
    }
}

int CNUVLdapQuery::Count()
{
    CheckState();
    const int count = ldap_count_entries(m_connection.CheckedHandle(), m_message->result);
    if (count == -1)
        m_connection.InternalCheck(_("on fetching count"));
    return count;
}

} // namespace NUV
