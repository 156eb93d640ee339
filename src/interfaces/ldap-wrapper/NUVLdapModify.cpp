// Writes of the LDAP connection: attribute changes, adding, deleting and
// renaming entries, binary values and the organizational units of a path.
// Every operation is one request (DeleteDN and EnsureOU several) and reports
// failure only by exception.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <vector>

#include "NUVCheck.h"
#include "NUVConvert.h"
#include "NUVIntl.h"
#include "NUVLdapConnection.h"
#include "NUVLdapError.h"
#include "NUVLdapQuery.h"
#include "NUVLdapText.h"

namespace NUV {

namespace {

// The library's operation for a mode: every mode it does not know replaces.
int OperationOf(char mode)
{
    switch (mode) {
    case aloAdd:
        return LDAP_MOD_ADD;
    case aloDelete:
    case aloRemove:
        return LDAP_MOD_DELETE;
    default:
        return LDAP_MOD_REPLACE;
    }
}

bool IsMode(char mode)
{
    return mode == aloAdd || mode == aloDelete || mode == aloRemove || mode == aloReplace;
}

// The modification records of one request and the values they point at,
// alive until the request is sent.
class CModRecords {
public:
    void Open(int operation, const std::string& type)
    {
        m_records.emplace_back();
        m_records.back().operation = operation;
        m_records.back().type = type;
    }
    void Add(std::string value) { m_records.back().texts.push_back(std::move(value)); }
    // For a record opened with LDAP_MOD_BVALUES.
    void AddBinary(const char* data, unsigned long len)
    {
        m_records.back().binaries.push_back({static_cast<ber_len_t>(len), const_cast<char*>(data)});
    }

    // The null-ended array for the library. A record without values gets
    // no value array, which deletes a whole attribute.
    LDAPMod** Records()
    {
        m_pointers.clear();
        for (Record& record : m_records) {
            LDAPMod& mod = record.mod;
            mod.mod_op = record.operation;
            mod.mod_type = record.type.data();
            if (record.operation & LDAP_MOD_BVALUES) {
                for (berval& value : record.binaries)
                    record.binaryPointers.push_back(&value);
                record.binaryPointers.push_back(nullptr);
                mod.mod_bvalues = record.binaries.empty() ? nullptr : record.binaryPointers.data();
            } else {
                for (std::string& text : record.texts)
                    record.textPointers.push_back(text.data());
                record.textPointers.push_back(nullptr);
                mod.mod_values = record.texts.empty() ? nullptr : record.textPointers.data();
            }
            m_pointers.push_back(&mod);
        }
        m_pointers.push_back(nullptr);
        return m_pointers.data();
    }

private:
    struct Record {
        int operation = 0;
        std::string type;
        std::vector<std::string> texts;
        std::vector<berval> binaries;
        std::vector<char*> textPointers;
        std::vector<berval*> binaryPointers;
        LDAPMod mod = {};
    };
    std::list<Record> m_records; // the library keeps pointers into them
    std::vector<LDAPMod*> m_pointers;
};

// The errors of building a request are placed at the calling operation
// (NUV_SITE).

// The conversion of a value while a request is built: any failure becomes
// the building error, with the original text as its details.
std::string Converted(CNUVLdapConnection& connection, const std::string& value, const char* file,
                      const char* function, unsigned long line)
{
    try {
        return connection.LocalToUtf8(value);
    } catch (const std::exception& e) {
        throw ENUVInternalError(_("on building attributes"), e.what(), file, function, line);
    }
}

[[noreturn]] void ThrowInvalidAttribute(const std::string& dn, const char* file,
                                        const char* function, unsigned long line)
{
    throw ENUVInternalError(NUV_FMT(_("Invalid attribute of dn '%s'"), dn.c_str()), "", file,
                            function, line);
}

// Refuses empty keys before anything is built.
template <typename Mods>
void CheckKeys(const Mods& mods, const std::string& dn, const char* file, const char* function,
               unsigned long line)
{
    for (const auto& mod : mods)
        if (mod.first.empty())
            ThrowInvalidAttribute(dn, file, function, line);
}

// Opens the record of an UpdateDN key: its mode character, then the type.
void OpenKey(CModRecords& records, const std::string& key, const std::string& dn,
             const char* file, const char* function, unsigned long line)
{
    if (!IsMode(key[0]))
        throw ENUVInternalError(NUV_FMT(_("Invalid attribute update mode '%s' of dn '%s'"),
                                        key.c_str(), dn.c_str()),
                                "", file, function, line);
    records.Open(OperationOf(key[0]), key.substr(1));
}

// RDNs in a DN: its unescaped commas, plus one.
size_t Depth(const std::string& dn)
{
    size_t depth = 1;
    for (size_t comma = RdnEnd(dn); comma != std::string::npos; comma = RdnEnd(dn, comma + 1))
        ++depth;
    return depth;
}

} // namespace

void CNUVLdapConnection::DeleteAttr(const std::string& dn, const std::string& attr)
{
    LDAP* handle = CheckedHandle();
    CModRecords records;
    records.Open(LDAP_MOD_DELETE, attr);
    const int rc = ldap_modify_ext_s(handle, dn.c_str(), records.Records(), nullptr, nullptr);
    if (rc != LDAP_SUCCESS)
        NUV_LDAP_FAIL(handle, rc,
                      NUV_FMT(_("on deleting attribute '%s' of dn '%s'"), attr.c_str(), dn.c_str()));
}

void CNUVLdapConnection::SetAttrValue(const std::string& dn, const std::string& attr,
                                      const std::string& value, alOPERATION op)
{
    if (op != aloRemove)
        CheckNotEmpty(value, "SetAttrValue");
    LDAP* handle = CheckedHandle();
    CModRecords records;
    records.Open(OperationOf(op), attr);
    // No value: '!' deletes the whole attribute.
    if (!value.empty())
        records.Add(LocalToUtf8(value));
    const int rc = ldap_modify_ext_s(handle, dn.c_str(), records.Records(), nullptr, nullptr);
    if (rc != LDAP_SUCCESS)
        NUV_LDAP_FAIL(handle, rc,
                      NUV_FMT(_("on modifying attribute '%s' of dn '%s' to value '%s'"),
                              attr.c_str(), dn.c_str(), value.c_str()));
}

void CNUVLdapConnection::SetAttrValues(const std::string& dn, const std::string& attr,
                                       std::list<std::string>& values, alOPERATION op)
{
    if (op != aloRemove && values.empty())
        CheckNotEmpty(std::string(), "SetAttrValues");
    LDAP* handle = CheckedHandle();
    CModRecords records;
    records.Open(OperationOf(op), attr);
    for (const std::string& value : values)
        records.Add(LocalToUtf8(value));
    const int rc = ldap_modify_ext_s(handle, dn.c_str(), records.Records(), nullptr, nullptr);
    if (rc != LDAP_SUCCESS)
        NUV_LDAP_FAIL(handle, rc,
                      NUV_FMT(_("on modifying attribute '%s' of dn '%s'"), attr.c_str(),
                              dn.c_str()));
}

void CNUVLdapConnection::SetAttrBinaryValue(const std::string& dn, const std::string& attr,
                                            const char* data, unsigned long len, alOPERATION op)
{
    if (op != aloRemove && data == nullptr)
        CheckNotEmpty(std::string(), "SetAttrBinaryValue");
    LDAP* handle = CheckedHandle();
    CModRecords records;
    records.Open(OperationOf(op) | LDAP_MOD_BVALUES, attr);
    // No data: '!' deletes the whole attribute. Length 0 is an empty value.
    if (data != nullptr)
        records.AddBinary(data, len);
    const int rc = ldap_modify_ext_s(handle, dn.c_str(), records.Records(), nullptr, nullptr);
    if (rc != LDAP_SUCCESS)
        NUV_LDAP_FAIL(handle, rc,
                      NUV_FMT(_("on modifying attribute '%s' of dn '%s' to binary value"),
                              attr.c_str(), dn.c_str()));
}

char* CNUVLdapConnection::GetAttrBinaryValue(const std::string& dn, const std::string& attr,
                                             unsigned long& len)
{
    len = 0;
    LDAP* handle = CheckedHandle();
    const std::string filter = attr + "=*";
    char* names[] = {const_cast<char*>(attr.c_str()), nullptr};
    CNUVLMsgInternal message;
    const int rc = SearchAndWait(handle, dn, LDAP_SCOPE_BASE, filter, names, nullptr, &message.result);
    if (rc == LDAP_NO_SUCH_OBJECT)
        return nullptr;
    if (rc != LDAP_SUCCESS)
        NUV_LDAP_FAIL(handle, rc, NUV_FMT(_("on searching '%s %s'"), dn.c_str(), filter.c_str()));

    LDAPMessage* entry = ldap_first_entry(handle, message.result);
    if (entry == nullptr) {
        InternalCheck(_("on fetching"));
        return nullptr;
    }
    if (LdapText(ldap_get_dn(handle, entry)) == nullptr) {
        InternalCheck(_("on fetching attributes"));
        return nullptr;
    }
    BerElement* walkState = nullptr;
    const LdapText name(ldap_first_attribute(handle, entry, &walkState));
    const LdapAttrWalk walk(walkState);
    if (name == nullptr)
        return nullptr;
    const LdapValues values(ldap_get_values_len(handle, entry, name.get()));
    if (values == nullptr) {
        InternalCheck(_("on fetching attributes"));
        return nullptr;
    }
    const berval& first = *values.get()[0];
    if (first.bv_len == 0)
        return nullptr;
    char* copy = static_cast<char*>(std::malloc(first.bv_len));
    if (copy == nullptr)
        throw ENUVOutOfMemory("", "", NUV_SITE);
    std::memcpy(copy, first.bv_val, first.bv_len);
    len = first.bv_len;
    return copy;
}

void CNUVLdapConnection::UpdateDN(const std::string& dn,
                                  std::multimap<std::string, std::string>& mods)
{
    LDAP* handle = CheckedHandle();
    CheckKeys(mods, dn, NUV_SITE);
    // The map's order puts the keys of one mode together: '!' < '+' < '-'
    // < '=', so additions go before deletions of the same values.
    CModRecords records;
    const std::string* open = nullptr;
    for (const auto& [key, value] : mods) {
        if (open == nullptr || *open != key) {
            OpenKey(records, key, dn, NUV_SITE);
            open = &key;
        }
        // '!' deletes the whole attribute, whatever values it names.
        if (key[0] != aloRemove)
            records.Add(Converted(*this, value, NUV_SITE));
    }
    const int rc = ldap_modify_ext_s(handle, dn.c_str(), records.Records(), nullptr, nullptr);
    if (rc != LDAP_SUCCESS)
        NUV_LDAP_FAIL(handle, rc, NUV_FMT(_("on modifying dn '%s'"), dn.c_str()));
}

void CNUVLdapConnection::UpdateDN(
    const std::string& dn, std::vector<std::pair<std::string, std::list<std::string>>>& mods)
{
    ModifyListed(dn, mods, nullptr, NUV_SITE);
}

void CNUVLdapConnection::UpdateDNIf(
    const std::string& dn, const std::string& assertion,
    std::vector<std::pair<std::string, std::list<std::string>>>& mods)
{
    CheckNotEmpty(assertion, "UpdateDNIf");
    ModifyListed(dn, mods, &assertion, NUV_SITE);
}

void CNUVLdapConnection::ModifyListed(
    const std::string& dn, std::vector<std::pair<std::string, std::list<std::string>>>& mods,
    const std::string* assertion, const char* file, const char* function, unsigned long line)
{
    LDAP* handle = CheckedHandle();
    CheckKeys(mods, dn, file, function, line);
    // Values go as they are: these callers write the server's own
    // configuration.
    CModRecords records;
    for (const auto& [key, values] : mods) {
        OpenKey(records, key, dn, file, function, line);
        if (key[0] == aloRemove)
            continue;
        if (values.empty())
            throw ENUVInternalError(NUV_FMT(_("Empty attribute values list '%s' of dn '%s'"),
                                            key.c_str(), dn.c_str()),
                                    "", file, function, line);
        for (const std::string& value : values)
            records.Add(value);
    }
    // The server applies the change only while the entry matches the
    // filter, and answers LDAP_ASSERTION_FAILED otherwise.
    LDAPControl* control = nullptr;
    const std::string failed = NUV_FMT(_("on modifying dn '%s'"), dn.c_str());
    if (assertion != nullptr) {
        std::string filter = LocalToUtf8(*assertion);
        const int built = ldap_create_assertion_control(handle, &filter[0], 1, &control);
        if (built != LDAP_SUCCESS)
            ThrowLdapResult(handle, built, failed, file, function, line);
    }
    LDAPControl* controls[] = {control, nullptr};
    const int rc = ldap_modify_ext_s(handle, dn.c_str(), records.Records(),
                                     control != nullptr ? controls : nullptr, nullptr);
    if (control != nullptr)
        ldap_control_free(control);
    if (rc != LDAP_SUCCESS)
        ThrowLdapResult(handle, rc, failed, file, function, line);
}

void CNUVLdapConnection::DeleteDN(const std::string& dn)
{
    LDAP* handle = CheckedHandle();
    std::list<std::string> names = {"cn"};
    std::vector<std::string> below;
    // A subtree search less the base: below cn=config slapd answers a
    // search of the subordinates with nothing, children or not. The base
    // is the one entry found at its own depth, however it is spelled. Every
    // entry below, however many: one left out would keep the base, after
    // the others went.
    const size_t depth = Depth(dn);
    if (const auto query = SearchAll(dn, "(objectClass=*)", names, alsSubtree)) {
        std::shared_ptr<INUVLdapEntity> entry;
        query->First();
        while (query->Fetch(entry))
            if (Depth(entry->dn) > depth)
                below.push_back(entry->dn);
    }
    // The server lists parents before their children, and refuses to delete
    // an entry that still has some: the deepest go first.
    std::stable_sort(below.begin(), below.end(), [](const std::string& a, const std::string& b) {
        return Depth(a) > Depth(b);
    });
    below.push_back(dn);
    for (const std::string& entry : below) {
        const int rc = ldap_delete_ext_s(handle, entry.c_str(), nullptr, nullptr);
        if (rc != LDAP_SUCCESS)
            NUV_LDAP_FAIL(handle, rc, NUV_FMT(_("on deleting dn '%s'"), dn.c_str()));
    }
}

void CNUVLdapConnection::AddDN(const std::string& dn,
                               std::multimap<std::string, std::string>& attrs)
{
    LDAP* handle = CheckedHandle();
    for (const auto& [type, value] : attrs)
        if (type.empty() || value.empty())
            ThrowInvalidAttribute(dn, NUV_SITE);
    CModRecords records;
    const std::string* open = nullptr;
    for (const auto& [type, value] : attrs) {
        if (open == nullptr || *open != type) {
            // The add request ignores the operation.
            records.Open(LDAP_MOD_REPLACE, type);
            open = &type;
        }
        records.Add(Converted(*this, value, NUV_SITE));
    }
    const int rc = ldap_add_ext_s(handle, dn.c_str(), records.Records(), nullptr, nullptr);
    if (rc != LDAP_SUCCESS)
        NUV_LDAP_FAIL(handle, rc, NUV_FMT(_("on adding dn '%s'"), dn.c_str()));
}

void CNUVLdapConnection::RenameDN(const std::string& dn, const std::string& newRdn)
{
    LDAP* handle = CheckedHandle();
    const int rc = ldap_rename_s(handle, dn.c_str(), newRdn.c_str(), nullptr, 1, nullptr, nullptr);
    if (rc != LDAP_SUCCESS)
        NUV_LDAP_FAIL(handle, rc,
                      NUV_FMT(_("on renaming dn '%s' to rdn '%s'"), dn.c_str(), newRdn.c_str()));
}

void CNUVLdapConnection::EnsureOU(const std::string& dn)
{
    CheckNotEmpty(dn, "EnsureOU");
    CheckedHandle();
    std::multimap<std::string, std::string> unit = {
        {"objectClass", "top"}, {"objectClass", "organizationalUnit"}, {"ou", ""}};
    std::list<std::string> names = {"*"};

    // From the unit next to the "dc=" suffix down to the leftmost "ou=".
    const size_t suffix = dn.find("dc=");
    std::string base = suffix == std::string::npos ? std::string() : Trim(dn.substr(suffix));
    size_t end = dn.rfind(',', suffix == std::string::npos ? dn.size() : suffix);
    size_t start = end == std::string::npos ? end : dn.rfind("ou=", end);
    while (start != std::string::npos) {
        const std::string rdn = Trim(dn.substr(start, end - start));
        // The unit's name is a value: in the filter it is only ever matched.
        const std::string name = UnescapeRdnValue(rdn.substr(3));
        const auto found = Search(base, NUV_FMT("(&(objectClass=organizationalUnit)(ou=%s))",
                                                EscapeFilterValue(name).c_str()),
                                  names, alsOneLevel);
        base = base.empty() ? rdn : rdn + "," + base;
        if (found == nullptr || found->Count() < 1) {
            unit.find("ou")->second = name;
            AddDN(base, unit);
        }
        if (start == 0)
            break;
        end = dn.rfind(',', start - 1);
        start = end == std::string::npos ? end : dn.rfind("ou=", end);
    }
}

} // namespace NUV
