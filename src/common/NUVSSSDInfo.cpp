/*
 * Asks the SSSD InfoPipe service on the system D-Bus about one domain and its users, over a
 * private connection that each SSSDInfo opens for itself. The constructor connects and turns the
 * domain name into an object path. IsOnline and UserGet answer false while that path is missing.
 * UserGet wipes the previous user's fields, reads the user's "extraAttributes" and hands each name
 * and value to fill_user_info, whose fields the accessors return. Every call reuses m_error and
 * frees it afterwards, and the two queries run inside NeverThrows, which logs an exception and
 * answers false.
 */
#include "NUVSSSDInfo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "NUVConvert.h"
#include "NUVLogProvider.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

constexpr const char* kService = "org.freedesktop.sssd.infopipe";
constexpr const char* kInfoPipePath = "/org/freedesktop/sssd/infopipe";
constexpr const char* kInfoPipeInterface = "org.freedesktop.sssd.infopipe";
constexpr const char* kDomainInterface = "org.freedesktop.sssd.infopipe.Domains.Domain";
constexpr const char* kUsersPath = "/org/freedesktop/sssd/infopipe/Users";
constexpr const char* kUsersInterface = "org.freedesktop.sssd.infopipe.Users";
constexpr const char* kUserInterface = "org.freedesktop.sssd.infopipe.Users.User";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kExtraAttributes = "extraAttributes";
// The one shape of "extraAttributes": attribute names to lists of values.
constexpr const char* kAttributesSignature = "a{sas}";
// Each blocking call waits at most 3 seconds for its reply.
constexpr int kCallTimeoutMs = 3000;
// The capability bit that UserIsLocked reads as locked.
constexpr unsigned int kLockedBit = 0x40000000;

// Lets a CMessage drop its message reference on every way out.
struct CMessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using CMessage = std::unique_ptr<DBusMessage, CMessageUnref>;

// A method call of the InfoPipe service with string arguments; null, with
// errno ENOMEM, when it cannot be made.
CMessage NewCall(const char* path, const char* interface, const char* method,
                 std::initializer_list<const char*> arguments)
{
    // Once an append fails the call is reset, and the `call &&` test skips the remaining
    // arguments, so a partly built call is never returned.
    CMessage call(dbus_message_new_method_call(kService, path, interface, method));
    for (const char* argument : arguments)
        if (call && !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &argument,
                                              DBUS_TYPE_INVALID))
            call.reset();
    if (!call)
        errno = ENOMEM;
    return call;
}

// D-Bus refuses a text that is not UTF-8 by ending the process, so such a
// name (a login name is outside input) is answered here instead.
bool IsSendable(const char* text) { return dbus_validate_utf8(text, nullptr); }

// The value of "x-nuv-user-cap": an unsigned 32-bit decimal, nothing else.
bool ReadCapabilities(const char* text, unsigned int& out)
{
    // An empty value is refused, so it cannot read as capability word 0.
    if (*text == '\0')
        return false;
    unsigned long long value = 0;
    for (const char* at = text; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9')
            return false;
        // The check after each digit keeps value at or below 0xFFFFFFFF before the next multiply,
        // so it cannot wrap: "4294967295" is taken, "4294967296" is refused at its last digit.
        value = value * 10 + static_cast<unsigned>(*at - '0');
        if (value > 0xFFFFFFFFull)
            return false;
    }
    out = static_cast<unsigned int>(value);
    return true;
}

// Runs inside NeverThrows's catch blocks, so it must not throw in turn.
void LogFailure(const std::string& text) noexcept
{
    try {
        LogText(llError, lfPid, text);
    } catch (...) {
        // Nothing is left to report it with.
    }
}

// The queries answer false instead of throwing (out of memory, say).
template <typename Body>
bool NeverThrows(Body body) noexcept
{
    try {
        return body();
    } catch (const std::exception& e) {
        LogFailure(e.what());
    } catch (...) {
        LogFailure(UnexpectedErrorText(NUV_SITE));
    }
    return false;
}

} // namespace

SSSDInfo::SSSDInfo(const std::string& domain)
{
    // m_error is set up first because CallFor and the destructor test it. The constructor keeps no
    // outcome: on failure m_domainPath stays null and the queries answer false.
    dbus_error_init(&m_error);
    NeverThrows([&] { return LookUpDomain(domain); });
}

SSSDInfo::~SSSDInfo()
{
    if (m_bus != nullptr) {
        // A private connection must be closed before its last reference is dropped.
        dbus_connection_close(m_bus);
        dbus_connection_unref(m_bus);
    }
    std::free(m_domainPath);
    if (dbus_error_is_set(&m_error))
        dbus_error_free(&m_error);
}

bool SSSDInfo::LookUpDomain(const std::string& domain)
{
    // A connection of its own: the shared one stays with the process,
    // disconnected, after the bus restarts, and a long-lived login service
    // would fail every later lookup. Losing the bus must not end the process.
    m_bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &m_error);
    // On failure m_bus stays null, so the destructor skips it.
    if (m_bus == nullptr) {
        dbus_error_free(&m_error);
        return false;
    }
    dbus_connection_set_exit_on_disconnect(m_bus, FALSE);
    // With an empty domain the bus stays open, but no domain path is set.
    if (domain.empty())
        return false;
    // A leading dot is dropped, so ".example.org" is looked up as "example.org".
    const std::string name = domain[0] == '.' ? domain.substr(1) : domain;
    if (!IsSendable(name.c_str()))
        return false;
    CMessage call = NewCall(kInfoPipePath, kInfoPipeInterface, "FindDomainByName", {name.c_str()});
    if (!call)
        return false;
    const char* path = nullptr;
    CMessage reply(CallFor(call.get(), DBUS_TYPE_OBJECT_PATH, &path, true));
    if (!reply)
        return false;
    // path points into the reply, which is freed when this scope ends, so it is copied.
    m_domainPath = NUV::strdup(path);
    return true;
}

// Hands the reply to the caller, or returns null on failure, time-out or an answer of another
// type. `value` points into the reply and stays valid only while the reply lives. m_error is freed
// each time so that the next call finds it unset.
DBusMessage* SSSDInfo::CallFor(DBusMessage* call, int type, void* value, bool reportShape)
{
    CMessage reply(
        dbus_connection_send_with_reply_and_block(m_bus, call, kCallTimeoutMs, &m_error));
    if (reply && !dbus_message_get_args(reply.get(), &m_error, type, value, DBUS_TYPE_INVALID)) {
        if (reportShape)
            std::fprintf(stderr, "Get domain object path: %s\n", m_error.message);
        reply.reset();
    }
    if (dbus_error_is_set(&m_error))
        dbus_error_free(&m_error);
    return reply.release();
}

bool SSSDInfo::IsOnline()
{
    return NeverThrows([&] { return ReadOnline(); });
}

bool SSSDInfo::ReadOnline()
{
    if (m_domainPath == nullptr)
        return false;
    CMessage call = NewCall(m_domainPath, kDomainInterface, "IsOnline", {});
    if (!call)
        return false;
    dbus_bool_t online = FALSE;
    CMessage reply(CallFor(call.get(), DBUS_TYPE_BOOLEAN, &online, false));
    // A failed call and an offline domain both answer false.
    return reply && online == TRUE;
}

bool SSSDInfo::UserGet(const char* name)
{
    return NeverThrows([&] {
        // Fields are cleared before the lookup, so a failed lookup leaves nothing of the previous
        // user behind.
        ClearUser();
        return ReadUser(name);
    });
}

bool SSSDInfo::ReadUser(const char* name)
{
    if (m_domainPath == nullptr || name == nullptr || !IsSendable(name))
        return false;
    CMessage find = NewCall(kUsersPath, kUsersInterface, "FindByName", {name});
    if (!find)
        return false;
    const char* userPath = nullptr;
    // userPath points into `found`, which lives until the Get call has been sent.
    CMessage found(CallFor(find.get(), DBUS_TYPE_OBJECT_PATH, &userPath, false));
    if (!found)
        return false;
    CMessage get =
        NewCall(userPath, kPropertiesInterface, "Get", {kUserInterface, kExtraAttributes});
    if (!get)
        return false;
    // Sent directly rather than through CallFor, because the variant reply is walked with
    // iterators.
    CMessage reply(
        dbus_connection_send_with_reply_and_block(m_bus, get.get(), kCallTimeoutMs, &m_error));
    if (!reply) {
        dbus_error_free(&m_error);
        return false;
    }

    // Only the reply's one shape counts as read: anything else would leave
    // the user unlocked for want of a capability word.
    if (std::strcmp(dbus_message_get_signature(reply.get()), DBUS_TYPE_VARIANT_AS_STRING) != 0)
        return false;
    DBusMessageIter top;
    DBusMessageIter variant;
    dbus_message_iter_init(reply.get(), &top);
    dbus_message_iter_recurse(&top, &variant);
    std::unique_ptr<char, decltype(&dbus_free)> signature(
        dbus_message_iter_get_signature(&variant), &dbus_free);
    if (!signature || std::strcmp(signature.get(), kAttributesSignature) != 0)
        return false;

    DBusMessageIter entries;
    dbus_message_iter_recurse(&variant, &entries);
    // Each dict entry holds a name and an array of strings. fill_user_info is called once per
    // value, so for "x-nuv-user-cap" the last value decides.
    for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&entries)) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&entries, &entry);
        const char* key = nullptr;
        dbus_message_iter_get_basic(&entry, &key);
        dbus_message_iter_next(&entry);
        DBusMessageIter values;
        dbus_message_iter_recurse(&entry, &values);
        for (; dbus_message_iter_get_arg_type(&values) == DBUS_TYPE_STRING;
             dbus_message_iter_next(&values)) {
            const char* value = nullptr;
            dbus_message_iter_get_basic(&values, &value);
            fill_user_info(key, value);
        }
    }
    return true;
}

void SSSDInfo::ClearUser()
{
    m_homeType.clear();
    m_homeServer.clear();
    m_allowedHosts.clear();
    m_allowedHostGroups.clear();
    m_localGroups.clear();
    m_capabilities = 0;
    // With no capability attribute, the user reads as read and unlocked.
    m_capabilitiesRead = true;
}

void SSSDInfo::fill_user_info(const char* key, const char* value)
{
    if (key == nullptr || value == nullptr)
        return;
    const std::string name = key;
    if (name == "x-nuv-user-cap") {
        // A value that is not a plain decimal leaves m_capabilitiesRead false, which UserIsLocked
        // reports as locked.
        m_capabilitiesRead = ReadCapabilities(value, m_capabilities);
        if (!m_capabilitiesRead)
            m_capabilities = 0;
    } else if (name == "x-nuv-user-home-type") {
        m_homeType = value;
    } else if (name == "x-nuv-user-home-server") {
        m_homeServer = value;
    } else if (name == "x-nuv-user-local-groups") {
        const std::string groups = value;
        // The `<=` also takes the piece after the last comma. "a, b,,c" gives "a", "b" and "c".
        // For "a," the empty piece at start 2 is skipped, and start 3 then ends the loop.
        for (size_t start = 0; start <= groups.size();) {
            size_t end = groups.find(',', start);
            if (end == std::string::npos)
                end = groups.size();
            const std::string group = Trim(groups.substr(start, end - start));
            if (!group.empty())
                m_localGroups.push_back(group);
            start = end + 1;
        }
    } else if (name == "x-nuv-allowed-hosts") {
        // Each value becomes one entry, as does each value of "x-nuv-allowed-host-groups".
        m_allowedHosts.push_back(value);
    } else if (name == "x-nuv-allowed-host-groups") {
        m_allowedHostGroups.push_back(value);
    }
}

std::string SSSDInfo::UserHometype() const { return m_homeType; }

std::string SSSDInfo::UserHomeserver() const { return m_homeServer; }

bool SSSDInfo::UserIsLocked() const
{
    // A user counts as locked when the capability word could not be read or has the lock bit set.
    return !m_capabilitiesRead || (m_capabilities & kLockedBit) != 0;
}

void SSSDInfo::UserAllowedHosts(nuv_string_list& out) const
{
    // Appends to `out` without clearing it, as the other list accessors do.
    out.insert(out.end(), m_allowedHosts.begin(), m_allowedHosts.end());
}

void SSSDInfo::UserAllowedHostGroups(nuv_string_list& out) const
{
    out.insert(out.end(), m_allowedHostGroups.begin(), m_allowedHostGroups.end());
}

void SSSDInfo::UserLocalGroups(nuv_string_list& out) const
{
    out.insert(out.end(), m_localGroups.begin(), m_localGroups.end());
}

} // namespace NUV
