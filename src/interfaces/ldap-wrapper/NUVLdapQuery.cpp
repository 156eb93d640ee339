// Searches of the LDAP connection and the walk through their results.
#include "NUVLdapQuery.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <utility>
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

// One page for all that the server lets a paged search return: paging
// then only lifts the limit to the server's total for pages (its hard
// limit) where that lies above the limit of one search, at the cost of no
// request more. A server that refuses pages that large (a limit of its own
// on pages) is asked for pages as large as slapd's default size limit,
// under which one request lists what one plain search would.
constexpr int kWholePage = std::numeric_limits<int>::max();
constexpr int kPageSize = 500;
// What SearchAll splits a cut listing by: unique, never changed, ordered.
const char* const kSplitAttr = "entryUUID";

// A value of kSplitAttr in the canonical form, lower case: the form in
// which the text orders as slapd orders the keys.
bool CanonicalUuid(const std::string& value)
{
    if (value.size() != 36)
        return false;
    for (size_t i = 0; i < value.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (dash ? c != '-' : (std::isxdigit(c) == 0 || std::isupper(c) != 0))
            return false;
    }
    return true;
}

// One listing of SearchAll: the search's fixed parts, the page size the
// server takes, and whether it takes pages at all. It asks for the key to
// split by only once the server has cut it: a listing that comes whole
// (an identity under the README's limits) needs no key.
struct Listing {
    CNUVLdapQuery& query;
    LDAP* handle;
    const std::string& base;
    const std::string& filter; // the caller's, for messages
    int scope;
    char** names;  // what the caller asked for
    char** keyed;  // the same and kSplitAttr
    int pageSize = kWholePage;
    bool paged = true;
    bool withKeys = false;

    char** asked() const { return withKeys ? keyed : names; }
};

// A listing that stays short of entries however it is asked: the caller
// that needs every entry learns why, and what lifts the limit.
[[noreturn]] void ThrowIncomplete(const Listing& listing, int rc, const char* why, const char* file,
                                  const char* function, unsigned long line)
{
    throw ENUVOpenLdapError(
        listing.handle, rc,
        NUV_FMT(_("on listing every entry of '%s %s': the server's size limit cuts the listing, "
                  "and %s. A size limit above the number of records for this identity (olcLimits, "
                  "see the README) lists it whole"),
                listing.base.c_str(), listing.filter.c_str(), why),
        file, function, line);
}

// Says once per process that listings are split, and how to spare it.
void NoticeSplitting()
{
    static std::atomic<bool> said{false};
    if (said.exchange(true))
        return;
    NUV_LOG(llNotice,
            _("The directory server's size limit cuts listings of this identity: each is listed "
              "again in parts split by entryUUID, at the cost of more searches. The olcLimits "
              "lines of the README (\"What the daemons need of the directory\") give the daemons "
              "and the administrators a limit above the number of records."));
}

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
// for smaller pages, then without pages, from then on; one that refuses
// even that looks at fewer entries than the base holds (its size.unchecked
// limit), which no part of the listing changes.
int ListPages(Listing& listing, const std::string& filter)
{
    std::string cookie;
    for (;;) {
        const bool paged = listing.paged;
        LDAPControl* page = nullptr;
        if (paged) {
            berval value{static_cast<ber_len_t>(cookie.size()), cookie.data()};
            const int rc = ldap_create_page_control(listing.handle, listing.pageSize,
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
                                     listing.asked(), paged ? controls : nullptr, &result);
        if (page != nullptr)
            ldap_control_free(page);
        if (rc == LDAP_ADMINLIMIT_EXCEEDED && paged && cookie.empty()) {
            listing.query.DropParts(part);
            if (listing.pageSize > kPageSize)
                listing.pageSize = kPageSize;
            else
                listing.paged = false;
            continue;
        }
        if (rc == LDAP_ADMINLIMIT_EXCEEDED && !paged)
            ThrowIncomplete(listing, rc,
                            _("the server looks at fewer entries than the listing holds "
                              "(its size.unchecked limit)"),
                            NUV_SITE);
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

// The keys of the entries listed into the parts from `first` on, in the
// server's order, each checked to lie in `range`: keys of another form, or
// outside the range, would make the next split wrong.
std::vector<std::string> ListedKeys(const Listing& listing, size_t first, const CNUVKeyRange& range)
{
    std::vector<std::string> keys = listing.query.Values(first, kSplitAttr);
    for (std::string& key : keys) {
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!CanonicalUuid(key))
            ThrowIncomplete(listing, LDAP_SIZELIMIT_EXCEEDED,
                            _("its entries carry no entryUUID to list it in parts by"), NUV_SITE);
        if (!range.Holds(key))
            ThrowIncomplete(listing, LDAP_SIZELIMIT_EXCEEDED,
                            _("the server orders entryUUIDs otherwise than this client"), NUV_SITE);
    }
    return keys;
}

// Lists every entry of `filter` into the query; false when the base does
// not exist. A listing that the server cuts goes again in the ranges of
// SplitCutListing.
bool ListEvery(Listing& listing, const std::string& filter)
{
    std::vector<CNUVKeyRange> pending = {CNUVKeyRange{}};
    while (!pending.empty()) {
        const CNUVKeyRange range = pending.back();
        pending.pop_back();
        const size_t first = listing.query.Parts();
        const int rc = ListPages(listing, range.Filter(filter));
        // A base gone, also while it was listed, holds nothing to list.
        if (rc == LDAP_NO_SUCH_OBJECT)
            return false;
        // A whole listing needs no key, unless its range was asked by them.
        const bool bounded = !range.lower.key.empty() || !range.upper.key.empty();
        if (rc == LDAP_SUCCESS) {
            if (bounded)
                ListedKeys(listing, first, range);
            continue;
        }
        // Cut before its keys were asked for: the same range again with them,
        // from here on in every part.
        if (!listing.withKeys) {
            listing.query.DropParts(first);
            listing.withKeys = true;
            pending.push_back(range);
            continue;
        }
        const std::vector<std::string> listed = ListedKeys(listing, first, range);
        // Entries that share a key (records copied with their entryUUID)
        // fall in one range whatever the split: the split goes by the
        // distinct keys, and without two of them it would never end.
        std::vector<std::string> keys;
        std::set<std::string> seen;
        for (const std::string& key : listed)
            if (seen.insert(key).second)
                keys.push_back(key);
        if (keys.size() < 2)
            ThrowIncomplete(listing, rc,
                            listed.size() < 2
                                ? _("the server gives fewer than two entries a search")
                                : _("several of its entries carry the same entryUUID"),
                            NUV_SITE);
        listing.query.DropParts(first);
        NoticeSplitting();
        std::vector<CNUVKeyRange> parts = SplitCutListing(range, keys);
        // The lowest first: a range that the server holds whole comes back
        // before the ones above it are asked for.
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    }
    return true;
}

// Whether the unsolicited `message` is the server's notice that it closes
// the connection (RFC 4511, 4.4.1).
bool IsNoticeOfDisconnection(LDAP* handle, LDAPMessage* message)
{
    if (ldap_msgtype(message) != LDAP_RES_EXTENDED)
        return false;
    char* oid = nullptr;
    if (ldap_parse_extended_result(handle, message, &oid, nullptr, 0) != LDAP_SUCCESS)
        return false;
    const bool notice = oid != nullptr && std::strcmp(oid, LDAP_NOTICE_OF_DISCONNECTION) == 0;
    ldap_memfree(oid);
    return notice;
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
            // The code an unsolicited message left does not make a
            // search without a result one that succeeded.
            if (rc == LDAP_SUCCESS) {
                rc = LDAP_SERVER_DOWN;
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
        // The late answer of a request that gave up waiting goes, and so
        // does any unsolicited message but the notice of disconnection: it
        // is no answer to the search, which the server may still give.
        if (from != LDAP_RES_UNSOLICITED || !IsNoticeOfDisconnection(handle, message)) {
            ldap_msgfree(message);
            continue;
        }
        // The server's notice: its code is the search's, as the library
        // gives it. The connection ends with it, and the search with no
        // result: never a success.
        rc = ResultCode(handle, message, true);
        return rc != LDAP_SUCCESS ? rc : LDAP_UNAVAILABLE;
    }
}

bool CNUVKeyRange::Holds(const std::string& key) const
{
    if (!lower.key.empty() && (lower.inclusive ? key < lower.key : key <= lower.key))
        return false;
    return upper.key.empty() || (upper.inclusive ? key <= upper.key : key < upper.key);
}

std::string CNUVKeyRange::Filter(const std::string& filter) const
{
    std::string bounds;
    if (!lower.key.empty())
        bounds += lower.inclusive ? std::string("(") + kSplitAttr + ">=" + lower.key + ")"
                                  : std::string("(!(") + kSplitAttr + "<=" + lower.key + "))";
    if (!upper.key.empty())
        bounds += upper.inclusive ? std::string("(") + kSplitAttr + "<=" + upper.key + ")"
                                  : std::string("(!(") + kSplitAttr + ">=" + upper.key + "))";
    return bounds.empty() ? filter : "(&" + filter + bounds + ")";
}

namespace {

// `range` cut below each of `uppers` (rising): each part ends at one of them
// and the next begins right after it.
std::vector<CNUVKeyRange> CutBelow(const CNUVKeyRange& range, std::vector<CNUVKeyBound> uppers)
{
    std::vector<CNUVKeyRange> parts;
    CNUVKeyBound lower = range.lower;
    for (CNUVKeyBound& upper : uppers) {
        CNUVKeyBound next{upper.key, !upper.inclusive};
        parts.push_back(CNUVKeyRange{std::move(lower), std::move(upper)});
        lower = std::move(next);
    }
    parts.push_back(CNUVKeyRange{std::move(lower), range.upper});
    return parts;
}

} // namespace

std::vector<CNUVKeyRange> SplitCutListing(const CNUVKeyRange& range,
                                          const std::vector<std::string>& keys)
{
    const std::string& first = keys.front();
    const std::string& last = keys.back();
    size_t drops = 0;
    for (size_t i = 1; i < keys.size(); ++i)
        if (keys[i] <= keys[i - 1])
            ++drops;
    if (drops == 0) {
        // In key order: what comes after the entries given lies above them,
        // unless the range ends at them already (the server then holds more
        // below them than it gave).
        if (!(range.upper.inclusive && range.upper.key == last))
            return CutBelow(range, {CNUVKeyBound{last, true}});
        if (!(range.lower.inclusive && range.lower.key == first))
            return CutBelow(range, {CNUVKeyBound{first, false}});
    } else if (drops == 1 && last < first) {
        // Keys that wrapped: the run before the wrap lies above all that
        // came after it, and what comes next continues after the last.
        return CutBelow(range, {CNUVKeyBound{last, true}, CNUVKeyBound{first, false}});
    }
    // No order to go by: halves, at the middle key.
    std::vector<std::string> sorted = keys;
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>((sorted.size() - 1) / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    return CutBelow(range, {CNUVKeyBound{*middle, true}});
}

std::shared_ptr<INUVLdapQuery> CNUVLdapConnection::SearchAll(const std::string& base,
                                                             const std::string& filter,
                                                             std::list<std::string>& attrs,
                                                             alSCOPE scope)
{
    LDAP* handle = CheckedHandle();
    // The key to split by comes, when it is needed, besides what was asked
    // for ("*": all user attributes, as an empty list asks for them).
    std::vector<char*> names;
    static char allUser[] = "*";
    if (attrs.empty())
        names.push_back(allUser);
    for (const std::string& attr : attrs)
        names.push_back(const_cast<char*>(attr.c_str()));
    std::vector<char*> keyed = names;
    std::string split = kSplitAttr;
    keyed.push_back(split.data());
    keyed.push_back(nullptr);
    names.push_back(nullptr);

    auto query = std::make_shared<CNUVLdapQuery>(*this);
    // Parts are added as they are listed.
    query->DropParts(0);
    const std::string whole =
        !filter.empty() && filter.front() == '(' ? filter : "(" + filter + ")";
    Listing listing{*query, handle, base, whole, LibraryScope(scope), names.data(), keyed.data()};
    if (!ListEvery(listing, whole))
        return nullptr;
    query->DropRepeatedDns();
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
    query->SetCut(rc == LDAP_SIZELIMIT_EXCEEDED);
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
    m_repeated.clear();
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
            values.emplace_back();
            BerElement* walkState = nullptr;
            LdapText name(ldap_first_attribute(handle, entry, &walkState));
            const LdapAttrWalk walk(walkState);
            for (; name != nullptr; name.reset(ldap_next_attribute(handle, entry, walk.get()))) {
                if (strcasecmp(name.get(), attr) != 0)
                    continue;
                const LdapValues found(ldap_get_values_len(handle, entry, name.get()));
                if (found != nullptr && found.get()[0] != nullptr)
                    values.back().assign(found.get()[0]->bv_val, found.get()[0]->bv_len);
            }
        }
    }
    return values;
}

void CNUVLdapQuery::DropRepeatedDns()
{
    m_repeated.clear();
    if (m_parts.size() < 2)
        return;
    LDAP* handle = m_connection.CheckedHandle();
    std::map<std::string, LDAPMessage*> last;
    for (const auto& part : m_parts)
        for (LDAPMessage* entry = ldap_first_entry(handle, part->result); entry != nullptr;
             entry = ldap_next_entry(handle, entry)) {
            const LdapText dn(ldap_get_dn(handle, entry));
            if (dn == nullptr)
                continue;
            LDAPMessage*& seen = last[dn.get()];
            if (seen != nullptr)
                m_repeated.insert(seen);
            seen = entry;
        }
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
        do
            part.current = part.current == nullptr ? ldap_first_entry(handle, part.result)
                                                   : ldap_next_entry(handle, part.current);
        while (part.current != nullptr && m_repeated.count(part.current) != 0);
        if (part.current != nullptr) {
            if (entity == nullptr)
                entity = std::make_shared<CNUVLdapEntity>(m_connection);
            FetchAttributes(entity);
            return true;
        }
    }
    m_part = 0;
    // The end. Whether the server cut the listing is its own result's
    // answer: the connection may have searched or written since.
    if (m_cut)
        NUV_LOG(llWarning, _("LDAP search size limit exceeded. Some entries may be unavailable."));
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
    return total - static_cast<int>(m_repeated.size());
}

} // namespace NUV
