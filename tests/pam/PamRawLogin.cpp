// The floor of one login in a process of its own: pam_permit's login, as a
// login service makes it, and beside it the raw work that any login which
// checks a domain user as pam_nuv does must make, each a plain library call
// and nothing else: one D-Bus call to SSSD, one Kerberos exchange (the
// service ticket of the directory, from the TGT the login's cache holds),
// one SASL GSSAPI bind, the login's directory searches, and the session
// script's bare fork, exec and wait. It links the libraries of that work,
// so that they are loaded and set up for this one login as a login
// service's fresh process loads them for pam_nuv; the SASL library finds
// the one plug-in a GSSAPI bind needs where SASL_PATH points (the caller
// makes that directory).
//
//   nuv-pam-raw-login <service> <user> <directory host> <script> <search>...
//
// A search is "<base>|<scope>|<filter>|<attribute>,...", the scope "base",
// "one" or "sub".
// Prints "main <ns>" (CLOCK_MONOTONIC at the start of main), "<step> <us>"
// for each PAM call and each raw step, and "done <ns>" after pam_end, as
// nuv-pam-fresh-login does. Exits 0 when every step succeeded, 1 when one
// did not (named on standard error).
#include <dbus/dbus.h>
#include <krb5.h>
#include <ldap.h>
#include <sasl/sasl.h>
#include <security/pam_appl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FreshLogin.h"

namespace {

double Now() { return nuvtest::MonotonicMicroseconds(); }

// Runs `step` and prints its time under `name`; false, with the name on
// standard error, when it failed.
template <typename Step>
bool Timed(const char* name, Step step)
{
    const double start = Now();
    const bool ok = step();
    printf("%s %.1f\n", name, Now() - start);
    if (!ok)
        fprintf(stderr, "the step %s failed\n", name);
    return ok;
}

// One call to SSSD's InfoPipe on a connection of its own to the system bus.
bool DbusCall(const char* user)
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    if (bus == nullptr) {
        dbus_error_free(&error);
        return false;
    }
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    DBusMessage* call = dbus_message_new_method_call(
        "org.freedesktop.sssd.infopipe", "/org/freedesktop/sssd/infopipe/Users",
        "org.freedesktop.sssd.infopipe.Users", "FindByName");
    DBusMessage* reply = nullptr;
    if (call != nullptr &&
        dbus_message_append_args(call, DBUS_TYPE_STRING, &user, DBUS_TYPE_INVALID))
        reply = dbus_connection_send_with_reply_and_block(bus, call, 3000, &error);
    const bool ok = reply != nullptr && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
    if (reply != nullptr)
        dbus_message_unref(reply);
    if (call != nullptr)
        dbus_message_unref(call);
    dbus_error_free(&error);
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return ok;
}

// The directory's service ticket from the TGT in the login's cache,
// stored there for the bind.
bool ServiceTicket(const char* host)
{
    krb5_context context = nullptr;
    if (krb5_init_context(&context) != 0)
        return false;
    krb5_ccache cache = nullptr;
    krb5_creds wanted{};
    krb5_creds* got = nullptr;
    const bool ok = krb5_cc_default(context, &cache) == 0 &&
                    krb5_cc_get_principal(context, cache, &wanted.client) == 0 &&
                    krb5_sname_to_principal(context, host, "ldap", KRB5_NT_SRV_HST,
                                            &wanted.server) == 0 &&
                    krb5_get_credentials(context, 0, cache, &wanted, &got) == 0;
    krb5_free_creds(context, got);
    krb5_free_cred_contents(context, &wanted);
    if (cache != nullptr)
        krb5_cc_close(context, cache);
    krb5_free_context(context);
    return ok;
}

int Interact(LDAP*, unsigned, void*, void* interactions)
{
    for (auto* one = static_cast<sasl_interact_t*>(interactions); one->id != SASL_CB_LIST_END;
         ++one) {
        one->result = "";
        one->len = 0;
    }
    return LDAP_SUCCESS;
}

// The directory library's first handle, which sets the SASL library up
// with the plug-ins of SASL_PATH, and its GSSAPI bind.
bool Bind(LDAP*& handle, const char* host)
{
    const std::string url = std::string("ldap://") + host;
    const int version = LDAP_VERSION3;
    return ldap_initialize(&handle, url.c_str()) == LDAP_SUCCESS &&
           ldap_set_option(handle, LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_SUCCESS &&
           ldap_sasl_interactive_bind_s(handle, nullptr, "GSSAPI", nullptr, nullptr,
                                        LDAP_SASL_QUIET, Interact, nullptr) == LDAP_SUCCESS;
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    for (size_t at = 0; at <= text.size();) {
        const size_t end = std::min(text.find(separator, at), text.size());
        parts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// One search of "<base>|<scope>|<filter>|<attribute>,...", the scope "base",
// "one" or "sub"; its answer read whole, with at least one entry.
bool Search(LDAP* handle, const std::string& search)
{
    const std::vector<std::string> fields = Split(search, '|');
    if (fields.size() != 4)
        return false;
    const int scope = fields[1] == "base"  ? LDAP_SCOPE_BASE
                      : fields[1] == "one" ? LDAP_SCOPE_ONELEVEL
                                           : LDAP_SCOPE_SUBTREE;
    std::vector<std::string> names = Split(fields[3], ',');
    std::vector<char*> attributes;
    for (std::string& name : names)
        attributes.push_back(&name[0]);
    attributes.push_back(nullptr);
    LDAPMessage* answer = nullptr;
    const int result =
        ldap_search_ext_s(handle, fields[0].c_str(), scope, fields[2].c_str(), attributes.data(), 0,
                          nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &answer);
    const bool found = result == LDAP_SUCCESS && ldap_count_entries(handle, answer) > 0;
    ldap_msgfree(answer);
    return found;
}

bool RunScript(const char* path)
{
    char* const argv[] = {const_cast<char*>(path), nullptr};
    char* const envp[] = {nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        execve(path, argv, envp);
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    printf("main %.0f\n", Now() * 1e3);
    if (argc < 5) {
        fprintf(stderr, "usage: %s <service> <user> <directory host> <script> <search>...\n",
                argv[0]);
        return 2;
    }
    const char* user = argv[2];
    const char* host = argv[3];
    const pam_conv conversation = {nuvtest::Silent, nullptr};
    pam_handle_t* pamh = nullptr;
    int result = PAM_SUCCESS;
    const auto pam = [&](const char* name, int (*call)(pam_handle_t*, int)) {
        return Timed(name, [&] { return (result = call(pamh, 0)) == PAM_SUCCESS; });
    };
    LDAP* handle = nullptr;
    // A login's steps in their order, each raw step where pam_nuv makes it.
    bool ok = Timed("pam_start",
                    [&] { return (result = pam_start(argv[1], user, &conversation, &pamh)) ==
                                 PAM_SUCCESS; }) &&
              pam("pam_acct_mgmt", pam_acct_mgmt) &&
              Timed("dbus", [&] { return DbusCall(user); }) &&
              Timed("kdc", [&] { return ServiceTicket(host); }) &&
              Timed("bind", [&] { return Bind(handle, host); }) && Timed("searches", [&] {
                  for (int i = 5; i < argc; ++i)
                      if (!Search(handle, argv[i]))
                          return false;
                  return true;
              });
    if (handle != nullptr)
        ldap_unbind_ext_s(handle, nullptr, nullptr);
    ok = ok && pam("pam_open_session", pam_open_session) &&
         Timed("script", [&] { return RunScript(argv[4]); }) &&
         pam("pam_close_session", pam_close_session);
    const double start = Now();
    if (pamh != nullptr)
        pam_end(pamh, result);
    printf("pam_end %.1f\n", Now() - start);
    printf("done %.0f\n", Now() * 1e3);
    return ok ? 0 : 1;
}
