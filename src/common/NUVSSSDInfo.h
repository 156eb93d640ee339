// What the local SSSD knows about the system's domain and one domain user,
// read from its InfoPipe service on the system D-Bus: the domain's online
// state and the user's directory attributes that SSSD publishes as extra
// attributes. One object serves one lookup; no operation throws.
#pragma once

#include <dbus/dbus.h>

#include <string>

#include "NUVStringList.h"

namespace NUV {

class SSSDInfo {
public:
    // Connects to the system bus and looks the domain up (one leading "." is
    // dropped); an empty domain makes no call. A failure leaves the object
    // without a domain, and every query then answers false or nothing.
    explicit SSSDInfo(const std::string& domain);
    // Closes the object's own bus connection.
    virtual ~SSSDInfo();
    SSSDInfo(const SSSDInfo&) = delete;
    SSSDInfo& operator=(const SSSDInfo&) = delete;

    bool IsOnline();
    // Reads the user's extra attributes; true when SSSD knows the user and
    // answered with attributes (none included). The user fields of the
    // previous call are cleared first.
    bool UserGet(const char* name);

    std::string UserHometype() const;
    std::string UserHomeserver() const;
    // Also true when the user's capability word is no unsigned 32-bit
    // decimal, so that a value the directory did not write locks the user.
    bool UserIsLocked() const;
    // Append the stored items, in their order, to `out`.
    void UserAllowedHosts(nuv_string_list& out) const;
    void UserAllowedHostGroups(nuv_string_list& out) const;
    void UserLocalGroups(nuv_string_list& out) const;

    // Stores one value of one extra attribute; other keys are ignored.
    void fill_user_info(const char* key, const char* value);

private:
    bool LookUpDomain(const std::string& domain);
    bool ReadOnline();
    bool ReadUser(const char* name);
    void ClearUser();
    // The reply to `call` when one came and its first argument is of `type`
    // (read into `value`); null otherwise, the error released. `reportShape`
    // writes the domain lookup's message when the reply had another shape.
    DBusMessage* CallFor(DBusMessage* call, int type, void* value, bool reportShape);

    char* m_domainPath = nullptr;
    DBusError m_error;
    DBusConnection* m_bus = nullptr;
    std::string m_homeType;
    std::string m_homeServer;
    nuv_string_list m_allowedHosts;
    nuv_string_list m_allowedHostGroups;
    nuv_string_list m_localGroups;
    unsigned int m_capabilities = 0;
    bool m_capabilitiesRead = true;
};

} // namespace NUV
