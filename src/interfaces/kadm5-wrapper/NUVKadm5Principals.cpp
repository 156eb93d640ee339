// Principals of a Kerberos administration session: canonical names, listing,
// reading, creating, changing, unlocking and deleting them, their string
// attributes and passwords.
#include "NUVKadm5Connection.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include "NUVIntl.h"
#include "NUVLogProvider.h"

namespace NUV {

namespace {

void CheckPrincipalName(const std::string& name)
{
    // An empty name fails here, before any lock, session or canonical form is involved.
    if (name.empty())
        throw ENUVCheckError(_("Principal name is empty."), "");
}

void CheckPrincipal(const CNUVKrbPrincipalPtr& principal)
{
    // A null pointer is reported as an empty name, so every later `principal->` use has a record.
    CheckPrincipalName(principal ? principal->name : std::string());
}

// explicit_bzero writes zeros over the characters in place and is not optimised away. The size
// stays the same, and an empty string wipes zero bytes.
void Wipe(std::string& text) { explicit_bzero(&text[0], text.size()); }

// A password that the module holds: wiped before its memory goes back, so
// that neither the caller's password nor a dummy one stays in freed heap.
class CSecret {
public:
    // Holds a copy, so the caller's own string is neither changed nor wiped.
    explicit CSecret(const std::string& text) : m_text(text) {}
    // The destructor wipes on every exit from the owning function, a thrown error included.
    ~CSecret() { Wipe(m_text); }
    // Copying is disabled so the password lives in exactly one buffer, the one the destructor
    // wipes.
    CSecret(const CSecret&) = delete;
    CSecret& operator=(const CSecret&) = delete;

    // Takes `text` over; the buffer given back is wiped as well.
    void Replace(std::string&& text)
    {
        // The old password is wiped before the swap, so after it neither buffer holds that text.
        Wipe(m_text);
        m_text.swap(text);
        Wipe(text);
    }
    bool empty() const { return m_text.empty(); }
    // The library's char* argument; null for an empty password.
    char* argument() { return m_text.empty() ? nullptr : &m_text[0]; }

private:
    std::string m_text;
};

// A caller's principal name in its canonical form and parsed, freed with the
// session's context on every path.
class CCanonicalName {
public:
    CCanonicalName(CNUVKadm5Connection& connection, krb5_context context, const std::string& name)
        : text(name), m_context(context)
    {
        // CannonicalizePrincipal rewrites `text` in place to its canonical form. It assigns
        // `principal` only at its end, so a failure leaves nothing for this object to free.
        connection.CannonicalizePrincipal(text, principal);
    }
    ~CCanonicalName() { Free(); }
    CCanonicalName(const CCanonicalName&) = delete;
    CCanonicalName& operator=(const CCanonicalName&) = delete;

    void Free()
    {
        // Free runs early, once a server call no longer needs the parsed name, and again from the
        // destructor. Resetting to null makes that second call do nothing.
        if (principal != nullptr)
            krb5_free_principal(m_context, principal);
        principal = nullptr;
    }

    std::string text;
    krb5_principal principal = nullptr;

private:
    // Must be the context the name was parsed with, and it must outlive this object.
    krb5_context m_context;
};

// A principal entry read from the server, changed in place and released with
// everything the library gave it. What the module lends it (a policy name,
// the unlock-time element) is taken back first, so that the library frees
// only its own.
class CServerEntry {
public:
    explicit CServerEntry(void* handle) : m_handle(handle) {}
    ~CServerEntry()
    {
        // A read that failed, or never happened, gave the entry nothing from the library, so
        // nothing is freed.
        if (!m_filled)
            return;
        // The library's own policy pointer is put back, so kadm5_free_principal_ent releases the
        // library's string and not the borrowed one.
        if (m_policyLent)
            entry.policy = m_ownPolicy;
        // The module's element is unhooked first: cut after the tail recorded at append time, or
        // the list emptied when it was the only element. The count then returns to the library's
        // number.
        if (m_unlockAppended) {
            if (m_tail != nullptr)
                m_tail->tl_data_next = nullptr;
            else
                entry.tl_data = nullptr;
            --entry.n_tl_data;
        }
        kadm5_free_principal_ent(m_handle, &entry);
    }
    CServerEntry(const CServerEntry&) = delete;
    CServerEntry& operator=(const CServerEntry&) = delete;

    kadm5_ret_t Read(krb5_principal principal)
    {
        const kadm5_ret_t code =
            kadm5_get_principal(m_handle, principal, &entry, KADM5_PRINCIPAL_NORMAL_MASK);
        // Only a successful read marks the entry as holding library memory for the destructor to
        // free.
        m_filled = code == 0;
        return code;
    }
    void LendPolicy(const char* policy)
    {
        // Only the first lend saves a pointer; a second lend would otherwise save the borrowed one
        // and lose the library's.
        if (!m_policyLent)
            m_ownPolicy = entry.policy;
        m_policyLent = true;
        entry.policy = const_cast<char*>(policy);
    }
    // The time of an administrator's unlock, as the KDC reads it: four
    // bytes, least significant first, after the entry's own elements.
    void AppendUnlockTime(krb5_timestamp now)
    {
        // Example: now = 0x01020304 gives the bytes 04, 03, 02, 01 in that order.
        const uint32_t time = static_cast<uint32_t>(now);
        for (size_t i = 0; i < sizeof m_unlockTime; ++i)
            m_unlockTime[i] = static_cast<krb5_octet>(time >> (8 * i));
        m_unlock.tl_data_next = nullptr;
        m_unlock.tl_data_type = KRB5_TL_LAST_ADMIN_UNLOCK;
        m_unlock.tl_data_length = sizeof m_unlockTime;
        m_unlock.tl_data_contents = m_unlockTime;
        // The tail found here is kept, because the destructor must cut the list at exactly this
        // element.
        m_tail = entry.tl_data;
        while (m_tail != nullptr && m_tail->tl_data_next != nullptr)
            m_tail = m_tail->tl_data_next;
        if (m_tail != nullptr)
            m_tail->tl_data_next = &m_unlock;
        else
            entry.tl_data = &m_unlock;
        // n_tl_data is kept equal to the list's length, so the server sees the appended element.
        ++entry.n_tl_data;
        m_unlockAppended = true;
    }

    kadm5_principal_ent_rec entry{};

private:
    void* m_handle;
    bool m_filled = false;
    bool m_policyLent = false;
    char* m_ownPolicy = nullptr;
    bool m_unlockAppended = false;
    krb5_tl_data* m_tail = nullptr;
    // The element and its bytes live inside this object, which outlives the modify call that reads
    // them through the entry.
    krb5_tl_data m_unlock{};
    krb5_octet m_unlockTime[4] = {};
};

// The policy that the change flag 0x800 sends: the record's, else "default"
// when the realm has such a policy; null when there is none to send. No
// change ever takes a principal's policy away.
const char* ChosenPolicy(CNUVKadm5Connection& connection, const CNUVKrbPrincipal& principal)
{
    // The result points into the record's own string, so it is valid only while `principal` lives.
    if (!principal.policy.empty())
        return principal.policy.c_str();
    // PolicyGet locks m_mutex again while the caller already holds it, which the recursive mutex
    // allows. A missing "default" policy gives null; any other failure of PolicyGet propagates.
    return connection.PolicyGet("default") ? "default" : nullptr;
}

// The attribute bits and lifetimes that `flags` select, from the record into
// the entry; the entry's other attribute bits stay as they are. Returns the
// kadm5 mask bits of what was written.
long SelectPrincipalFields(const CNUVKrbPrincipal& principal, unsigned flags,
                           kadm5_principal_ent_rec& entry)
{
    // Maps each caller flag bit to the Kerberos attribute bit it controls; other attribute bits
    // are never touched.
    static const struct {
        unsigned flag;
        krb5_flags attribute;
    } kAttributeFlags[] = {
        {0x2000, KRB5_KDB_REQUIRES_PWCHANGE},
        {0x4000, KRB5_KDB_DISALLOW_ALL_TIX},
        {0x40000, KRB5_KDB_DISALLOW_TGT_BASED},
    };
    long mask = 0;
    for (const auto& selected : kAttributeFlags) {
        if ((flags & selected.flag) == 0)
            continue;
        // One mask bit covers the whole attributes word. That is why unselected bits must keep the
        // entry's current values, not be reset.
        mask |= KADM5_ATTRIBUTES;
        // Example: with flags 0x6000 and a record that has only DISALLOW_ALL_TIX set,
        // REQUIRES_PWCHANGE is cleared, DISALLOW_ALL_TIX is set, and the mask is KADM5_ATTRIBUTES.
        if (principal.attributes & selected.attribute)
            entry.attributes |= selected.attribute;
        else
            entry.attributes &= ~selected.attribute;
    }
    if (flags & 0x8000) {
        entry.max_life = static_cast<krb5_deltat>(principal.max_life);
        mask |= KADM5_MAX_LIFE;
    }
    if (flags & 0x10000) {
        entry.max_renewable_life = static_cast<krb5_deltat>(principal.max_renewable_life);
        mask |= KADM5_MAX_RLIFE;
    }
    return mask;
}

} // namespace

void CNUVKadm5Connection::CannonicalizePrincipal(std::string& name, krb5_principal& principal)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Session, not AdminSession: parsing needs only the context and the realm setting.
    CNUVKrb5Internal& session = Session();
    // The realm of the domain's settings, as the session's logins use it.
    const char* realm = session.params.realm != nullptr ? session.params.realm : "";
    std::string completed = name;
    if (completed.find('@') == std::string::npos)
        completed += std::string("@") + realm;
    krb5_principal parsed = nullptr;
    NUV_KRB5_CHECK(session, krb5_parse_name(session.context, completed.c_str(), &parsed),
                   NUV_FMT(_("Failed to parse principal '%s'."), completed.c_str()));
    char* text = nullptr;
    session.lastError = krb5_unparse_name(session.context, parsed, &text);
    // On an unparse failure the parsed principal is freed before the check, because it is never
    // handed to the caller then.
    if (session.lastError != 0)
        krb5_free_principal(session.context, parsed);
    NUV_KRB5_CHECK(session, session.lastError,
                   NUV_FMT(_("Failed to canonnicalize principal '%s'."), completed.c_str()));
    // The caller's string is replaced only after both steps succeed; on failure it keeps its old
    // text.
    name = text;
    krb5_free_unparsed_name(session.context, text);
    // Ownership passes to the caller, who must free it with krb5_free_principal, as CCanonicalName
    // does.
    principal = parsed;
}

std::string CNUVKadm5Connection::PrepareDummyPassword()
{
    constexpr size_t kLength = 256;
    constexpr unsigned kFirst = '!';
    // '!' through '~' gives 94 characters, so the limit is 256 / 94 * 94 = 188. Bytes 188 to 255
    // are drawn again; byte 100 gives '!' + 100 % 94, that is '!' + 6, an apostrophe.
    constexpr unsigned kRange = '~' - kFirst + 1;
    // Bytes at or above the largest multiple of the range are drawn again,
    // so that every character is equally likely.
    constexpr unsigned kLimit = 256 / kRange * kRange;
    std::string password;
    password.reserve(kLength);
    unsigned char pool[64];
    while (password.size() < kLength) {
        // An interrupted call is simply retried. Any other failure wipes the partial password and
        // throws.
        const ssize_t got = getrandom(pool, sizeof pool, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // errno is kept across the wipe so that %m in the message reports the getrandom
            // failure.
            const int error = errno;
            Wipe(password);
            errno = error;
            throw ENUVError(NUV_FMT(_("Failed to get random data:%m.")), "", NUV_SITE);
        }
        // Bytes are taken only until the length is reached; the rest of the pool is discarded and
        // then wiped.
        for (ssize_t i = 0; i < got && password.size() < kLength; ++i)
            if (pool[i] < kLimit)
                password.push_back(static_cast<char>(kFirst + pool[i] % kRange));
    }
    explicit_bzero(pool, sizeof pool);
    return password;
}

void CNUVKadm5Connection::Principals(const std::string& expression, nuv_string_list& out)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CNUVKrb5Internal& session = AdminSession();
    char** names = nullptr;
    int count = 0;
    NUV_KRB5_CHECK(session,
                   kadm5_get_principals(session.serverHandle,
                                        const_cast<char*>(expression.c_str()), &names, &count),
                   _("Failed to get principals."));
    // Names are appended after what `out` already holds, as in the policy listing.
    for (int i = 0; i < count; ++i)
        out.push_back(names[i]);
    kadm5_free_name_list(session.serverHandle, names, count);
}

CNUVKrbPrincipalPtr CNUVKadm5Connection::PrincipalGet(const std::string& name)
{
    CheckPrincipalName(name);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CNUVKrb5Internal& session = AdminSession();
    // The canonical name frees its parsed principal on every return below, the null return
    // included.
    CCanonicalName canonical(*this, session.context, name);
    kadm5_principal_ent_rec entry{};
    session.lastError = kadm5_get_principal(session.serverHandle, canonical.principal, &entry,
                                            KADM5_PRINCIPAL_NORMAL_MASK);
    // An unknown principal gives null rather than an error, so a caller can test for existence.
    if (session.lastError == KADM5_UNK_PRINC)
        return nullptr;
    NUV_KRB5_CHECK(session, session.lastError,
                   NUV_FMT(_("Failed to get principal '%s'."), canonical.text.c_str()));

    auto principal = std::make_shared<CNUVKrbPrincipal>();
    principal->name = canonical.text;
    principal->version = GetItfVersion();
    principal->policy = entry.policy != nullptr ? entry.policy : "";
    // The library's times are signed 32-bit values.
    principal->princ_expire_time = entry.princ_expire_time;
    principal->last_pwd_change = entry.last_pwd_change;
    principal->pw_expiration = entry.pw_expiration;
    principal->mod_date = entry.mod_date;
    principal->last_success = entry.last_success;
    principal->last_failed = entry.last_failed;
    principal->fail_auth_count = entry.fail_auth_count;
    principal->attributes = static_cast<uint32_t>(entry.attributes);
    principal->max_life = static_cast<uint32_t>(entry.max_life);
    principal->max_renewable_life = static_cast<uint32_t>(entry.max_renewable_life);
    // Freed only after every field has been copied. The policy name was copied into a std::string,
    // so nothing points into the entry.
    kadm5_free_principal_ent(session.serverHandle, &entry);
    return principal;
}

void CNUVKadm5Connection::PrincipalAdd(CNUVKrbPrincipalPtr principal, const std::string& password,
                                       unsigned flags)
{
    CheckPrincipal(principal);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CNUVKrb5Internal& session = AdminSession();
    // KADM5_PRINCIPAL is always in the mask because the entry always carries the name.
    long mask = KADM5_PRINCIPAL;
    kadm5_principal_ent_rec entry{};
    // `password` itself stays untouched; its emptiness decides the fallback below, even after the
    // secret is replaced.
    CSecret secret(password);

    std::string format = _("Creating principal '%s'...");
    // Flag 0x1000 asks for random keys after creation; the added text warns that the server may
    // block while collecting randomness.
    if (flags & 0x1000)
        format += std::string("\n") +
                  _("(If hanging, server might need more random data. Wait or make some mouse "
                    "moves on server to generate more random data).");
    CCanonicalName canonical(*this, session.context, principal->name);
    // The entry borrows the parsed name, which `canonical` keeps alive until the function ends.
    entry.principal = canonical.principal;
    NUV_LOG(llNotice, format.c_str(), canonical.text.c_str());

    if (flags & 0x800) {
        if (const char* policy = ChosenPolicy(*this, *principal)) {
            entry.policy = const_cast<char*>(policy);
            mask |= KADM5_POLICY;
        }
    }
    // An empty password asks the server to create the principal without key data.
    if (secret.empty())
        mask |= KADM5_KEY_DATA;
    // Random keys replace whatever password the caller gave.
    if (flags & 0x1000)
        secret.Replace(PrepareDummyPassword());
    mask |= SelectPrincipalFields(*principal, flags, entry);

    session.lastError =
        kadm5_create_principal(session.serverHandle, &entry, mask, secret.argument());
    // Example: an empty password and a server that rejects the mask with KADM5_BAD_MASK. Creation
    // is retried with a generated password, and flag 0x1000 is set so that its keys are then
    // randomized.
    if (session.lastError == KADM5_BAD_MASK && password.empty()) {
        NUV_LOG(llWarning, _("Admin server doesn't support user creation without password. "
                             "Fallback to randomizing."));
        flags |= 0x1000;
        secret.Replace(PrepareDummyPassword());
        session.lastError =
            kadm5_create_principal(session.serverHandle, &entry, mask, secret.argument());
    }
    NUV_KRB5_CHECK(session, session.lastError,
                   NUV_FMT(_("Failed to create principal '%s'."), canonical.text.c_str()));
    // Without 0x1000 the principal keeps the password it was created with, and nothing more is
    // done.
    if ((flags & 0x1000) == 0)
        return;
    const kadm5_ret_t randomized =
        kadm5_randkey_principal(session.serverHandle, canonical.principal, nullptr, nullptr);
    if (randomized != 0) {
        // A principal left with the stand-in password would look made to nobody:
        // the caller's roll-back cannot know of it and the next creation fails.
        const kadm5_ret_t removed =
            kadm5_delete_principal(session.serverHandle, canonical.principal);
        // A failed deletion is only logged; the randomizing error is the one reported below.
        if (removed != 0)
            NUV_LOG(llWarning, _("Failed to delete principal '%s'."), canonical.text.c_str());
    }
    NUV_KRB5_CHECK(session, randomized,
                   NUV_FMT(_("Failed randomizing key for principal '%s'."),
                           canonical.text.c_str()));
}

void CNUVKadm5Connection::PrincipalMod(CNUVKrbPrincipalPtr principal, unsigned flags)
{
    CheckPrincipal(principal);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CNUVKrb5Internal& session = AdminSession();
    CCanonicalName canonical(*this, session.context, principal->name);
    NUV_LOG(llNotice, _("Modifying principal '%s'..."), canonical.text.c_str());

    CServerEntry server(session.serverHandle);
    session.lastError = server.Read(canonical.principal);
    // The parsed name is no longer needed once the entry is read, since the entry holds its own.
    // The text is kept for messages.
    canonical.Free();
    // Unlike PrincipalGet, an unknown principal is an error here, reported as a failed
    // modification.
    if (session.lastError == KADM5_UNK_PRINC)
        throw Kadm5Failure(NUV_FMT(_("Failed to modify principal '%s'."), canonical.text.c_str()),
                           session.context, session.lastError, NUV_SITE);
    NUV_KRB5_CHECK(session, session.lastError,
                   NUV_FMT(_("Failed to get principal '%s'."), canonical.text.c_str()));

    // Changes go into the entry as the server returned it, so unselected fields and attribute bits
    // are sent back unchanged.
    kadm5_principal_ent_rec& entry = server.entry;
    long mask = 0;
    if (flags & 0x800) {
        if (const char* policy = ChosenPolicy(*this, *principal)) {
            server.LendPolicy(policy);
            mask |= KADM5_POLICY;
        }
    }
    mask |= SelectPrincipalFields(*principal, flags, entry);
    // Flag 0x20000 unlocks the principal: the failure count is reset, and the unlock time is
    // appended to the entry's extra data.
    if (flags & 0x20000) {
        entry.fail_auth_count = 0;
        mask |= KADM5_FAIL_AUTH_COUNT;
        krb5_timestamp now = 0;
        NUV_KRB5_CHECK(session, krb5_timeofday(session.context, &now), _("Failed to get time."));
        server.AppendUnlockTime(now);
        mask |= KADM5_TL_DATA;
    }
    // Nothing is sent when no flag selected anything; the server entry is still released by its
    // destructor.
    if (mask == 0)
        return;
    // The CServerEntry's destructor runs after this call, or after the error is raised, and frees
    // the entry.
    NUV_KRB5_CHECK(session, kadm5_modify_principal(session.serverHandle, &entry, mask),
                   NUV_FMT(_("Failed to modify principal '%s'."), canonical.text.c_str()));
}

void CNUVKadm5Connection::PrincipalDel(CNUVKrbPrincipalPtr principal)
{
    CheckPrincipal(principal);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CNUVKrb5Internal& session = AdminSession();
    CCanonicalName canonical(*this, session.context, principal->name);
    NUV_LOG(llNotice, _("Deleting principal '%s'..."), canonical.text.c_str());
    // The principal is identified by its canonical name, the same form the other calls use.
    NUV_KRB5_CHECK(session, kadm5_delete_principal(session.serverHandle, canonical.principal),
                   NUV_FMT(_("Failed to delete principal '%s'."), canonical.text.c_str()));
}

void CNUVKadm5Connection::PrincipalGetStrings(CNUVKrbPrincipalPtr principal)
{
    CheckPrincipal(principal);
    // A failure leaves no attribute of an earlier read behind.
    principal->strings.clear();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CNUVKrb5Internal& session = AdminSession();
    CCanonicalName canonical(*this, session.context, principal->name);
    krb5_string_attr* strings = nullptr;
    int count = 0;
    session.lastError =
        kadm5_get_strings(session.serverHandle, canonical.principal, &strings, &count);
    canonical.Free();
    NUV_KRB5_CHECK(session, session.lastError,
                   NUV_FMT(_("Failed to get strings for principal '%s'."), canonical.text.c_str()));
    // A null list means the principal has no string attributes, so the map stays empty.
    if (strings == nullptr)
        return;
    // A key that appears twice keeps its later value.
    for (int i = 0; i < count; ++i)
        principal->strings[strings[i].key] = strings[i].value;
    kadm5_free_strings(session.serverHandle, strings, count);
}

void CNUVKadm5Connection::PrincipalSetString(CNUVKrbPrincipalPtr principal,
                                             const std::string& key, const std::string& value)
{
    // The key is checked before the principal, so an empty key fails first.
    CheckNotEmpty(key, "PrincipalSetString");
    CheckPrincipal(principal);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CNUVKrb5Internal& session = AdminSession();
    CCanonicalName canonical(*this, session.context, principal->name);
    // No value removes the attribute.
    NUV_KRB5_CHECK(session,
                   kadm5_set_string(session.serverHandle, canonical.principal, key.c_str(),
                                    value.empty() ? nullptr : value.c_str()),
                   NUV_FMT(_("Failed to set string for principal '%s'."), canonical.text.c_str()));
    // The record's map is changed only after the server accepted the change, so it mirrors the
    // server.
    if (value.empty())
        principal->strings.erase(key);
    else
        principal->strings[key] = value;
}

void CNUVKadm5Connection::PrincipalChangePwd(CNUVKrbPrincipalPtr principal,
                                             const std::string& password)
{
    CheckPrincipal(principal);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CNUVKrb5Internal& session = AdminSession();
    CCanonicalName canonical(*this, session.context, principal->name);
    NUV_LOG(llNotice, _("Changing password for principal '%s'..."), canonical.text.c_str());
    // The password goes to the server as given; unlike in PrincipalAdd, it is not copied into a
    // CSecret.
    NUV_KRB5_CHECK(session,
                   kadm5_chpass_principal(session.serverHandle, canonical.principal,
                                          const_cast<char*>(password.c_str())),
                   NUV_FMT(_("Failed to change password for principal '%s'."),
                           canonical.text.c_str()));
}

} // namespace NUV
