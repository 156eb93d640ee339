// Keytab operations of a kadmin session: whether a keytab holds a principal,
// which principals it holds, writing a principal's keys from the server into
// it and removing them again. Reading needs only the session's context.
#include <cstdlib>
#include <optional>
#include <vector>

#include "NUVConvert.h"
#include "NUVIntl.h"
#include "NUVKadm5Connection.h"
#include "NUVKeytabFile.h"
#include "NUVLogProvider.h"

namespace NUV {

namespace {

// What krb5_kt_get_name may write back.
constexpr size_t kKeytabNameSize = 32768;

void CheckArguments(const std::string& keytab, const std::string& principal)
{
    if (keytab.empty() || principal.empty())
        throw ENUVCheckError(_("Keytab or principal name is empty."), "");
}

// The keytab `name`, resolved; its full name is read back to prove the
// handle usable. The caller closes it.
krb5_keytab ResolveKeytab(CNUVKrb5Internal& session, const std::string& name,
                          const char* operation)
{
    krb5_keytab keytab = nullptr;
    NUV_KRB5_CHECK_IN(operation, session, krb5_kt_resolve(session.context, name.c_str(), &keytab),
                      NUV_FMT(_("Error while resolving keytab '%s'."),
                              KeytabShownName(name).c_str()));
    std::vector<char> fullName(kKeytabNameSize);
    session.lastError = krb5_kt_get_name(session.context, keytab, fullName.data(),
                                         static_cast<unsigned>(fullName.size()));
    if (session.lastError != 0) {
        krb5_kt_close(session.context, keytab);
        NUV_KRB5_CHECK_IN(operation, session, session.lastError,
                          _("Error while getting keytab name."));
    }
    return keytab;
}

// One pass over the entries of a keytab. The scan is ended and the keytab
// closed on every path: an unfinished FILE scan keeps the file open and
// locked.
class CKeytabScan {
public:
    CKeytabScan(CNUVKrb5Internal& session, const std::string& name, const char* operation)
        : m_session(session), m_operation(operation)
    {
        m_keytab = ResolveKeytab(session, name, operation);
        m_session.lastError = krb5_kt_start_seq_get(m_session.context, m_keytab, &m_cursor);
        if (m_session.lastError != 0) {
            krb5_kt_close(m_session.context, m_keytab);
            NUV_KRB5_CHECK_IN(operation, m_session, m_session.lastError,
                              _("Error while starting keytab scan."));
        }
    }
    ~CKeytabScan()
    {
        // Only when an error leaves the scan early: that error is reported,
        // not a second one of ending it.
        if (m_scanning)
            krb5_kt_end_seq_get(m_session.context, m_keytab, &m_cursor);
        krb5_kt_close(m_session.context, m_keytab);
    }
    CKeytabScan(const CKeytabScan&) = delete;
    CKeytabScan& operator=(const CKeytabScan&) = delete;

    // The principal of the next entry; nullopt when it cannot be written
    // out (the library's code is the last error). False after the last
    // entry: a read error ends the scan as the end of the keytab does.
    bool Next(std::optional<std::string>& name)
    {
        krb5_keytab_entry entry{};
        m_session.lastError = krb5_kt_next_entry(m_session.context, m_keytab, &entry, &m_cursor);
        if (m_session.lastError != 0)
            return false;
        char* text = nullptr;
        m_session.lastError = krb5_unparse_name(m_session.context, entry.principal, &text);
        if (m_session.lastError == 0) {
            name = text;
            krb5_free_unparsed_name(m_session.context, text);
        } else {
            name.reset();
        }
        krb5_free_keytab_entry_contents(m_session.context, &entry);
        return true;
    }

    void End()
    {
        m_scanning = false;
        NUV_KRB5_CHECK_IN(m_operation, m_session,
                          krb5_kt_end_seq_get(m_session.context, m_keytab, &m_cursor),
                          _("Error while ending keytab scan."));
    }

private:
    CNUVKrb5Internal& m_session;
    const char* m_operation;
    krb5_keytab m_keytab = nullptr;
    krb5_kt_cursor m_cursor = nullptr;
    bool m_scanning = true;
};

} // namespace

bool CNUVKadm5Connection::KeytabCheckPrincipal(const std::string& keytab,
                                               const std::string& principal)
{
    CheckArguments(keytab, principal);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CNUVKrb5Internal& session = Session();
    CKeytabScan scan(session, keytab, __func__);
    std::string wanted = principal;
    krb5_principal parsed = nullptr;
    CannonicalizePrincipal(wanted, parsed);
    krb5_free_principal(session.context, parsed);

    bool found = false;
    std::optional<std::string> name;
    while (!found && scan.Next(name)) {
        if (!name)
            throw Kadm5Failure(NUV_FMT(_("Failed to canonnicalize principal '%s'."), "?"),
                               session.context, session.lastError, NUV_SITE);
        found = *name == wanted;
    }
    scan.End();
    return found;
}

void CNUVKadm5Connection::KeytabPrincipals(const std::string& keytab, nuv_string_list& out)
{
    if (keytab.empty())
        throw ENUVCheckError(_("Keytab name is empty."), "");
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CKeytabScan scan(Session(), keytab, __func__);
    std::optional<std::string> name;
    while (scan.Next(name)) {
        if (!name)
            NUV_LOG(llWarning, _("Failed to canonnicalize principal '%s'."), "?");
        else if (!IsMemberOfList(out, *name))
            out.push_back(*name);
    }
    scan.End();
}

void CNUVKadm5Connection::KeytabAddPrincipal(const std::string& keytab,
                                             const std::string& principal, bool keepKeys)
{
    CheckArguments(keytab, principal);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CNUVKrb5Internal& session = AdminSession();
    NUV_LOG(llNotice, _("Creating keys for principal '%s' in keytab file '%s'..."),
            principal.c_str(), KeytabShownName(keytab).c_str());

    krb5_keytab table = ResolveKeytab(session, keytab, __func__);
    const krb5_context context = session.context;
    krb5_principal parsed = nullptr;
    // New keys come as key blocks, kept ones with their versions; both are
    // released only through the library, which wipes them.
    krb5_keyblock* randomKeys = nullptr;
    kadm5_key_data* keptKeys = nullptr;
    int count = 0;
    kadm5_principal_ent_rec entry{};
    bool entryRead = false;
    const auto release = [&] {
        if (entryRead)
            kadm5_free_principal_ent(session.serverHandle, &entry);
        if (keptKeys != nullptr)
            kadm5_free_kadm5_key_data(context, count, keptKeys);
        KeytabCleanup(table, parsed, randomKeys, randomKeys != nullptr ? count : 0);
    };
    try {
        std::string name = principal;
        CannonicalizePrincipal(name, parsed);
        NUV_KRB5_CHECK(session,
                       keepKeys ? kadm5_get_principal_keys(session.serverHandle, parsed, 0,
                                                           &keptKeys, &count)
                                : kadm5_randkey_principal(session.serverHandle, parsed,
                                                          &randomKeys, &count),
                       NUV_FMT(_("Error while getting keys for principal '%s'."), name.c_str()));

        session.lastError = kadm5_get_principal(session.serverHandle, parsed, &entry,
                                                KADM5_PRINCIPAL_NORMAL_MASK);
        entryRead = session.lastError == 0;
        // Removed since its keys were made: the keys still go to the keytab.
        if (session.lastError != KADM5_UNK_PRINC)
            NUV_KRB5_CHECK(session, session.lastError,
                           NUV_FMT(_("Failed to get principal '%s'."), name.c_str()));
        const krb5_kvno version = entryRead ? entry.kvno : 0;

        for (int i = 0; i < count; ++i) {
            krb5_keytab_entry added{};
            added.principal = parsed;
            added.timestamp = 0;
            // The entry borrows the library's key block; nothing is copied.
            if (keepKeys) {
                added.vno = keptKeys[i].kvno;
                added.key = keptKeys[i].key;
            } else {
                added.vno = version;
                added.key = randomKeys[i];
            }
            NUV_KRB5_CHECK(session, krb5_kt_add_entry(context, table, &added),
                           _("Error while adding entry to keytab."));
        }
    } catch (...) {
        release();
        throw;
    }
    release();
}

void CNUVKadm5Connection::KeytabRmPrincipal(const std::string& keytab,
                                            const std::string& principal)
{
    CheckArguments(keytab, principal);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CNUVKrb5Internal& session = Session();
    NUV_LOG(llNotice, _("Removing keys for principal '%s' from keytab file '%s'..."),
            principal.c_str(), KeytabShownName(keytab).c_str());

    krb5_keytab table = ResolveKeytab(session, keytab, __func__);
    const krb5_context context = session.context;
    krb5_principal parsed = nullptr;
    try {
        std::string name = principal;
        CannonicalizePrincipal(name, parsed);
        // Any entry of the principal, whatever its key version and enctype,
        // until none is left.
        for (;;) {
            krb5_keytab_entry entry{};
            session.lastError = krb5_kt_get_entry(context, table, parsed, 0, 0, &entry);
            if (session.lastError == KRB5_KT_NOTFOUND)
                break;
            NUV_KRB5_CHECK(session, session.lastError,
                           _("Error while retrieving entry from keytab."));
            session.lastError = krb5_kt_remove_entry(context, table, &entry);
            krb5_free_keytab_entry_contents(context, &entry);
            NUV_KRB5_CHECK(session, session.lastError, _("Error while deleting entry from keytab."));
        }
    } catch (...) {
        KeytabCleanup(table, parsed, nullptr, 0);
        throw;
    }
    KeytabCleanup(table, parsed, nullptr, 0);
}

void CNUVKadm5Connection::KeytabCleanup(krb5_keytab keytab, krb5_principal principal,
                                        krb5_keyblock* keys, int count)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const krb5_context context = Session().context;
    if (keys != nullptr) {
        for (int i = 0; i < count; ++i)
            krb5_free_keyblock_contents(context, &keys[i]);
        free(keys);
    }
    if (principal != nullptr)
        krb5_free_principal(context, principal);
    if (keytab != nullptr)
        krb5_kt_close(context, keytab);
}

} // namespace NUV
