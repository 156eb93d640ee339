// Searches of the LDAP connection and the walk through their results.
#include "NUVLdapQuery.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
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

// A page as large as slapd's default size limit: under that limit one
// request lists what one plain search would.
constexpr int kPageSize = 500;
// What SearchAll splits a cut listing by: unique, never changed, ordered.
const char* const kSplitAttr = "entryUUID";

// A value of kSplitAttr as a filter may hold it unescaped.
bool PlainUuid(const std::string& value)
{
    return !value.empty() && std::all_of(value.begin(), value.end(), [](unsigned char c) {
        return std::isxdigit(c) != 0 || c == '-';
    });
}

// One listing of SearchAll: the search's fixed parts, and whether the
// server takes the page size asked for.
struct Listing {
    CNUVLdapQuery& query;
    LDAP* handle;
    const std::string& base;
    int scope;
    char** names;
    bool paged = true;
};

// The response's cookie for the next page; empty after the last one.
std::string NextCookie(LDAP* handle, LDAPMessage* result)
{
    LDAPControl** controls = nullptr;
    int code = 0;
    const int rc =
        ldap_parse_result(handle, result, &code, nullptr, nullptr, nullptr, &controls, 0);
    if (rc != LDAP_SUCCESS)
        NUV_LDAP_FAIL(handle, rc, _("on reading the page of a search"));
    std::string cookie;
    LDAPControl* response = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, controls, nullptr);
    berval next{0, nullptr};
    ber_int_t estimate = 0;
    if (response != nullptr &&
        ldap_parse_pageresponse_control(handle, response, &estimate, &next) == LDAP_SUCCESS &&
        next.bv_val != nullptr) {
        cookie.assign(next.bv_val, next.bv_len);
        ber_memfree(next.bv_val);
    }
    ldap_controls_free(controls);
    return cookie;
}

// Lists `filter` page by page into the query. The server's code for the
// listing: LDAP_SUCCESS when it gave every entry, LDAP_SIZELIMIT_EXCEEDED
// when its limit cut the listing, LDAP_NO_SUCH_OBJECT; others throw. A
// server that refuses the page size (a limit of its own on pages) is asked
// without pages from then on.
int ListPages(Listing& listing, const std::string& filter)
{
    std::string cookie;
    for (;;) {
        const bool paged = listing.paged;
        LDAPControl* page = nullptr;
        if (paged) {
            berval value{static_cast<ber_len_t>(cookie.size()), cookie.data()};
            const int rc = ldap_create_page_control(listing.handle, kPageSize,
                                                    cookie.empty() ? nullptr : &value, 0, &page);
            if (rc != LDAP_SUCCESS)
                NUV_LDAP_FAIL(listing.handle, rc,
                              NUV_FMT(_("on searching '%s %s'"), listing.base.c_str(),
                                      filter.c_str()));
        }
        LDAPControl* controls[] = {page, nullptr};
        const size_t part = listing.query.Parts();
        LDAPMessage*& result = listing.query.AddPart().result;
        const int rc = SearchAndWait(listing.handle, listing.base, listing.scope, filter,
                                     listing.names, paged ? controls : nullptr, &result);
        if (page != nullptr)
            ldap_control_free(page);
        if (rc == LDAP_ADMINLIMIT_EXCEEDED && paged && cookie.empty()) {
            listing.query.DropParts(part);
            listing.paged = false;
            continue;
        }
        if (rc == LDAP_NO_SUCH_OBJECT || rc == LDAP_SIZELIMIT_EXCEEDED)
            return rc;
        if (rc != LDAP_SUCCESS)
            NUV_LDAP_FAIL(listing.handle, rc,
                          NUV_FMT(_("on searching '%s %s'"), listing.base.c_str(), filter.c_str()));
        cookie = paged ? NextCookie(listing.handle, result) : std::string();
        if (cookie.empty())
            return LDAP_SUCCESS;
    }
}

// Lists every entry of `filter` into the query; false when the base does
// not exist. A listing that the server cuts goes again in two halves,
// split in the middle of the entries it gave, so that each half leaves
// some of them out; the halves of a half that is cut in turn likewise.
bool ListEvery(Listing& listing, const std::string& filter)
{
    const size_t first = listing.query.Parts();
    const int rc = ListPages(listing, filter);
    if (rc != LDAP_SIZELIMIT_EXCEEDED)
        return rc != LDAP_NO_SUCH_OBJECT;
    std::vector<std::string> keys = listing.query.Values(first, kSplitAttr);
    for (std::string& key : keys)
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Without keys to split by (fewer than two), what came stays, cut.
    if (keys.size() < 2 || !std::all_of(keys.begin(), keys.end(), PlainUuid))
        return true;
    const auto middle = keys.begin() + (keys.size() - 1) / 2;
    std::nth_element(keys.begin(), middle, keys.end());
    const std::string split = *middle;
    listing.query.DropParts(first);
    const std::string upTo = std::string("(") + kSplitAttr + "<=" + split + ")";
    ListEvery(listing, "(&" + filter + upTo + ")");
    ListEvery(listing, "(&" + filter + "(!" + upTo + "))");
    return true;
}

// The code of the result `message`, which the handle keeps as the code,
// text and matched DN of its last operation; the message is freed when
// `free`.
int ResultCode(LDAP* handle, LDAPMessage* message, bool free)
{
    int code = LDAP_SUCCESS;
    const int rc =
        ldap_parse_result(handle, message, &code, nullptr, nullptr, nullptr, nullptr, free ? 1 : 0);
    return code != LDAP_SUCCESS ? code : rc;
}

} // namespace

int SearchAndWait(LDAP* handle, const std::string& base, int scope, const std::string& filter,
                  char** attrs, LDAPControl** serverControls, LDAPMessage** result)
{
    *result = nullptr;
    int id = 0;
    int rc = ldap_search_ext(handle, base.c_str(), scope, filter.c_str(), attrs, 0, serverControls,
                             nullptr, nullptr, 0, &id);
    if (rc != LDAP_SUCCESS)
        return rc;
    for (;;) {
        LDAPMessage* message = nullptr;
        // The handle's own time limit, as ldap_search_ext_s waits.
        const int type = ldap_result(handle, LDAP_RES_ANY, LDAP_MSG_ALL, nullptr, &message);
        if (type <= 0) {
            ldap_get_option(handle, LDAP_OPT_RESULT_CODE, &rc);
            if (rc == LDAP_TIMEOUT) {
                ldap_abandon_ext(handle, id, nullptr, nullptr);
                ldap_set_option(handle, LDAP_OPT_RESULT_CODE, &rc);
            }
            return rc;
        }
        const int from = ldap_msgid(message);
        if (from == id) {
            *result = message;
            if (type == LDAP_RES_SEARCH_REFERENCE || type == LDAP_RES_INTERMEDIATE) {
                ldap_get_option(handle, LDAP_OPT_RESULT_CODE, &rc);
                return rc;
            }
            return ResultCode(handle, message, false);
        }
        // The late answer of a request that gave up waiting goes.
        if (from != LDAP_RES_UNSOLICITED) {
            ldap_msgfree(message);
            continue;
        }
        // The server's notice: its code is the search's, as the library
        // gives it.
        return ResultCode(handle, message, true);
    }
}

std::shared_ptr<INUVLdapQuery> CNUVLdapConnection::SearchAll(const std::string& base,
                                                             const std::string& filter,
                                                             std::list<std::string>& attrs,
                                                             alSCOPE scope)
{
    LDAP* handle = CheckedHandle();
    // The key to split by comes besides what was asked for ("*": all user
    // attributes, as an empty list asks for them).
    std::vector<char*> names;
    static char allUser[] = "*";
    if (attrs.empty())
        names.push_back(allUser);
    for (const std::string& attr : attrs)
        names.push_back(const_cast<char*>(attr.c_str()));
    std::string split = kSplitAttr;
    names.push_back(split.data());
    names.push_back(nullptr);

    auto query = std::make_shared<CNUVLdapQuery>(*this);
    // Parts are added as they are listed.
    query->DropParts(0);
    Listing listing{*query, handle, base, LibraryScope(scope), names.data()};
    const std::string whole =
        !filter.empty() && filter.front() == '(' ? filter : "(" + filter + ")";
    if (!ListEvery(listing, whole))
        return nullptr;
    return query;
}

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
    const int rc = SearchAndWait(handle, base, LibraryScope(scope), filter, names.data(), nullptr,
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

CNUVLdapQuery::CNUVLdapQuery(CNUVLdapConnection& connection) : m_connection(connection)
{
    m_parts.push_back(std::make_unique<CNUVLMsgInternal>());
}

CNUVLdapQuery::~CNUVLdapQuery() = default;

CNUVLMsgInternal& CNUVLdapQuery::AddPart()
{
    m_parts.push_back(std::make_unique<CNUVLMsgInternal>());
    return *m_parts.back();
}

void CNUVLdapQuery::DropParts(size_t first)
{
    if (first < m_parts.size())
        m_parts.erase(m_parts.begin() + static_cast<std::ptrdiff_t>(first), m_parts.end());
    m_part = 0;
}

std::vector<std::string> CNUVLdapQuery::Values(size_t first, const char* attr)
{
    std::vector<std::string> values;
    LDAP* handle = m_connection.CheckedHandle();
    for (size_t part = first; part < m_parts.size(); ++part) {
        LDAPMessage* result = m_parts[part]->result;
        for (LDAPMessage* entry = ldap_first_entry(handle, result); entry != nullptr;
             entry = ldap_next_entry(handle, entry)) {
            // Walked name by name, as FetchAttributes does: asking for one
            // an entry lacks would count as the connection's failure.
            BerElement* walkState = nullptr;
            LdapText name(ldap_first_attribute(handle, entry, &walkState));
            const LdapAttrWalk walk(walkState);
            for (; name != nullptr; name.reset(ldap_next_attribute(handle, entry, walk.get()))) {
                if (strcasecmp(name.get(), attr) != 0)
                    continue;
                const LdapValues found(ldap_get_values_len(handle, entry, name.get()));
                if (found != nullptr && found.get()[0] != nullptr)
                    values.emplace_back(found.get()[0]->bv_val, found.get()[0]->bv_len);
            }
        }
    }
    return values;
}

void CNUVLdapQuery::CheckState()
{
    if (!m_connection.IsConnected())
        ThrowNotEstablished();
    if (m_parts.empty() || m_parts.front()->result == nullptr)
        throw ENUVCheckError(_("Invalid LDAP query state."), "");
}

void CNUVLdapQuery::First()
{
    CheckState();
    for (const auto& part : m_parts)
        part->current = nullptr;
    m_part = 0;
}

bool CNUVLdapQuery::Fetch(std::shared_ptr<INUVLdapEntity>& entity)
{
    CheckState();
    LDAP* handle = m_connection.CheckedHandle();
    for (; m_part < m_parts.size(); ++m_part) {
        CNUVLMsgInternal& part = Current();
        part.current = part.current == nullptr ? ldap_first_entry(handle, part.result)
                                               : ldap_next_entry(handle, part.current);
        if (part.current != nullptr) {
            if (entity == nullptr)
                entity = std::make_shared<CNUVLdapEntity>(m_connection);
            FetchAttributes(entity);
            return true;
        }
    }
    m_part = 0;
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
    LDAPMessage* entry = Current().current;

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
    int total = 0;
    for (const auto& part : m_parts) {
        const int count = ldap_count_entries(m_connection.CheckedHandle(), part->result);
        if (count == -1)
            m_connection.InternalCheck(_("on fetching count"));
        total += count;
    }
    return total;
}

} // namespace NUV
