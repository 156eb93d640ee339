// The floor of one login in a process of its own: pam_permit's login, as a
// login service makes it, and beside it the raw work that any login which
// checks a domain user as pam_nuv does must make, each a plain library call
// and nothing else: the user looked up in the password file and through
// the name service with the user's groups, the settings files read whole,
// the kadm5 client library loaded into the global scope, the four D-Bus
// calls that ask SSSD about the domain and the user, the server's and this
// host's names resolved and this host's address found among the
// interfaces, the administration service's ticket got into a memory copy
// of the login's cache (in a Kerberos context of its own), one SASL GSSAPI
// bind from that copy (which gets the directory's ticket), the login's
// directory searches, the home looked at, and the session script started
// bare, as the login starts it, its output read and its end awaited. It links the libraries of that work, so that they
// are loaded and set up for this one login as a login service's fresh
// process loads them for pam_nuv; the SASL library finds the one plug-in a
// GSSAPI bind needs where SASL_PATH points (the caller makes that
// directory).
//
//   nuv-pam-raw-login <service> <user> <directory host> <script> <word>...
//
// Each word names a part of the work:
//   host=<name>        this host's name
//   domain=<name>      the domain SSSD serves (without a leading period)
//   realm=<name>       the realm of the administration service
//   kadm5=<path>       the kadm5 client library
//   read=<path>        a settings file read whole (once per word)
//   search=<base>|<scope>|<filter>|<attribute>,...
//                      a search, the scope "base", "one" or "sub"
// Prints "main <ns>" (CLOCK_MONOTONIC at the start of main), "<step> <us>"
// for each PAM call and each raw step, and "done <ns>" after pam_end, as
// nuv-pam-fresh-login does. Exits 0 when every step succeeded, 1 when one
// did not (named on standard error).
#include <arpa/inet.h>
#include <dbus/dbus.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <krb5.h>
#include <ldap.h>
#include <net/if.h>
#include <netdb.h>
#include <pwd.h>
#include <spawn.h>
#include <sasl/sasl.h>
#include <security/pam_appl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>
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

// Whether the password file lists `user`: read to its end for a user it
// does not list, as each of a login's calls asks.
bool LocalUser(const char* user)
{
    FILE* file = fopen("/etc/passwd", "re");
    if (file == nullptr)
        return false;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    while (fgetpwent_r(file, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
           strcmp(found->pw_name, user) != 0) {
    }
    fclose(file);
    return found != nullptr;
}

// The user as the name service knows it; false when it does not.
bool Account(const char* user, uid_t& uid, gid_t& gid, std::string& home)
{
    const passwd* entry = getpwnam(user);
    if (entry == nullptr)
        return false;
    uid = entry->pw_uid;
    gid = entry->pw_gid;
    home = entry->pw_dir;
    return true;
}

bool Groups(const char* user, gid_t gid)
{
    gid_t groups[128];
    int count = 128;
    return getgrouplist(user, gid, groups, &count) >= 0;
}

// Each file whole, as a settings file is read.
bool ReadFiles(const std::vector<std::string>& paths)
{
    for (const std::string& path : paths) {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        if (!in)
            return false;
    }
    return true;
}

// One blocking call on the shared connection to the system bus; its reply
// when it returned one, else null.
DBusMessage* Call(DBusConnection* bus, const char* path, const char* interface, const char* method,
                  const char* first = nullptr, const char* second = nullptr)
{
    DBusMessage* call =
        dbus_message_new_method_call("org.freedesktop.sssd.infopipe", path, interface, method);
    if (call == nullptr)
        return nullptr;
    bool added = true;
    for (const char* argument : {first, second})
        if (argument != nullptr)
            added = added && dbus_message_append_args(call, DBUS_TYPE_STRING, &argument,
                                                      DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply =
        added ? dbus_connection_send_with_reply_and_block(bus, call, 3000, &error) : nullptr;
    dbus_error_free(&error);
    dbus_message_unref(call);
    if (reply != nullptr && dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_METHOD_RETURN) {
        dbus_message_unref(reply);
        return nullptr;
    }
    return reply;
}

// The object path a reply holds; empty when it holds none.
std::string PathOf(DBusMessage* reply)
{
    const char* path = nullptr;
    DBusError error;
    dbus_error_init(&error);
    if (reply == nullptr ||
        !dbus_message_get_args(reply, &error, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID))
        path = nullptr;
    dbus_error_free(&error);
    return path != nullptr ? path : "";
}

// What SSSD's InfoPipe tells of the domain and the user: the domain's
// object, the user's object and extra attributes, and whether the domain
// is online.
bool AskSssd(const char* domain, const char* user)
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* bus = dbus_bus_get(DBUS_BUS_SYSTEM, &error);
    dbus_error_free(&error);
    if (bus == nullptr)
        return false;
    DBusMessage* reply = Call(bus, "/org/freedesktop/sssd/infopipe",
                              "org.freedesktop.sssd.infopipe", "FindDomainByName", domain);
    const std::string domainPath = PathOf(reply);
    if (reply != nullptr)
        dbus_message_unref(reply);
    reply = Call(bus, "/org/freedesktop/sssd/infopipe/Users", "org.freedesktop.sssd.infopipe.Users",
                 "FindByName", user);
    const std::string userPath = PathOf(reply);
    if (reply != nullptr)
        dbus_message_unref(reply);
    const struct {
        const std::string& path;
        const char* interface;
        const char* method;
        const char* first;
        const char* second;
    } asks[] = {{userPath, "org.freedesktop.DBus.Properties", "Get",
                 "org.freedesktop.sssd.infopipe.Users.User", "extraAttributes"},
                {domainPath, "org.freedesktop.sssd.infopipe.Domains.Domain", "IsOnline", nullptr,
                 nullptr}};
    bool ok = !domainPath.empty() && !userPath.empty();
    for (const auto& ask : asks) {
        reply = ok ? Call(bus, ask.path.c_str(), ask.interface, ask.method, ask.first, ask.second)
                   : nullptr;
        ok = reply != nullptr;
        if (reply != nullptr)
            dbus_message_unref(reply);
    }
    dbus_connection_unref(bus);
    return ok;
}

// `name` resolved to an IPv4 address, in dotted form; empty when it does
// not resolve.
std::string AddressOf(const char* name)
{
    const hostent* entry = gethostbyname(name);
    if (entry == nullptr || entry->h_name == nullptr || entry->h_addrtype != AF_INET ||
        entry->h_addr_list[0] == nullptr)
        return "";
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, entry->h_addr_list[0], text, sizeof text) != nullptr ? text : "";
}

// The server's and this host's names resolved, and this host's address
// found among the interfaces.
bool Names(const char* server, const char* host)
{
    const std::string address = AddressOf(host);
    if (AddressOf(server).empty() || address.empty())
        return false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    char buffer[20480];
    ifconf list{};
    list.ifc_len = sizeof buffer;
    list.ifc_buf = buffer;
    bool found = false;
    if (ioctl(fd, SIOCGIFCONF, &list) == 0)
        for (int at = 0; !found && at + static_cast<int>(sizeof(ifreq)) <= list.ifc_len;
             at += sizeof(ifreq)) {
            ifreq* entry = reinterpret_cast<ifreq*>(buffer + at);
            if (entry->ifr_addr.sa_family != AF_INET)
                continue;
            char text[INET_ADDRSTRLEN];
            const auto* in = reinterpret_cast<const sockaddr_in*>(&entry->ifr_addr);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            found = ioctl(fd, SIOCGIFFLAGS, entry) == 0 && address == text;
        }
    close(fd);
    return found;
}

// The administration service's ticket, from the TGT of the login's cache,
// got into a memory copy of that cache in a context of its own; the
// process's KRB5CCNAME then names the copy, from which the bind takes its
// credentials.
bool AdministrationTicket(const char* realm)
{
    krb5_context context = nullptr;
    if (krb5_init_context(&context) != 0)
        return false;
    krb5_ccache login = nullptr;
    krb5_ccache copy = nullptr;
    krb5_creds wanted{};
    krb5_creds* got = nullptr;
    const std::string service = std::string("kadmin/admin@") + realm;
    bool ok = krb5_cc_default(context, &login) == 0 &&
              krb5_cc_get_principal(context, login, &wanted.client) == 0 &&
              krb5_cc_new_unique(context, "MEMORY", nullptr, &copy) == 0 &&
              krb5_cc_initialize(context, copy, wanted.client) == 0 &&
              krb5_cc_copy_creds(context, login, copy) == 0;
    if (login != nullptr)
        krb5_cc_close(context, login);
    ok = ok && krb5_parse_name(context, service.c_str(), &wanted.server) == 0 &&
         krb5_get_credentials(context, 0, copy, &wanted, &got) == 0;
    const std::string name = copy != nullptr ? std::string("MEMORY:") +
                                                   krb5_cc_get_name(context, copy)
                                             : std::string();
    ok = ok && setenv("KRB5CCNAME", name.c_str(), 1) == 0;
    krb5_free_creds(context, got);
    krb5_free_cred_contents(context, &wanted);
    // The copy lives on in the process, as the login's session keeps it.
    if (copy != nullptr)
        krb5_cc_close(context, copy);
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

// Started as a login starts it: without copying this process (as
// posix_spawn does), its output read from a pipe to the end.
bool RunScript(const char* path)
{
    char* const argv[] = {const_cast<char*>(path), nullptr};
    char* const envp[] = {nullptr};
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t pid = -1;
    const bool spawned = posix_spawn(&pid, path, &actions, nullptr, argv, envp) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char buffer[4096];
    while (spawned && (read(out[0], buffer, sizeof buffer) > 0 || errno == EINTR)) {
    }
    close(out[0]);
    int status = 0;
    return spawned && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The value of the word `key`=... among the words after the script; null
// when none names it.
const char* Word(int argc, char** argv, const char* key)
{
    const size_t size = strlen(key);
    for (int i = 5; i < argc; ++i)
        if (strncmp(argv[i], key, size) == 0 && argv[i][size] == '=')
            return argv[i] + size + 1;
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    printf("main %.0f\n", Now() * 1e3);
    const char* host = argc >= 5 ? Word(argc, argv, "host") : nullptr;
    const char* domain = argc >= 5 ? Word(argc, argv, "domain") : nullptr;
    const char* realm = argc >= 5 ? Word(argc, argv, "realm") : nullptr;
    const char* kadm5 = argc >= 5 ? Word(argc, argv, "kadm5") : nullptr;
    if (host == nullptr || domain == nullptr || realm == nullptr || kadm5 == nullptr) {
        fprintf(stderr,
                "usage: %s <service> <user> <directory host> <script> host=<name> domain=<name> "
                "realm=<name> kadm5=<path> [read=<path>]... [search=<search>]...\n",
                argv[0]);
        return 2;
    }
    std::vector<std::string> files, searches;
    for (int i = 5; i < argc; ++i) {
        if (strncmp(argv[i], "read=", 5) == 0)
            files.push_back(argv[i] + 5);
        else if (strncmp(argv[i], "search=", 7) == 0)
            searches.push_back(argv[i] + 7);
    }
    const char* user = argv[2];
    const char* server = argv[3];
    const pam_conv conversation = {nuvtest::Silent, nullptr};
    pam_handle_t* pamh = nullptr;
    int result = PAM_SUCCESS;
    const auto pam = [&](const char* name, int (*call)(pam_handle_t*, int)) {
        return Timed(name, [&] { return (result = call(pamh, 0)) == PAM_SUCCESS; });
    };
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    LDAP* handle = nullptr;
    // A login's steps in their order, each raw step where pam_nuv makes it.
    bool ok = Timed("pam_start",
                    [&] { return (result = pam_start(argv[1], user, &conversation, &pamh)) ==
                                 PAM_SUCCESS; }) &&
              pam("pam_acct_mgmt", pam_acct_mgmt) &&
              Timed("files", [&] {
                  return !LocalUser(user) && Account(user, uid, gid, home) && ReadFiles(files);
              }) &&
              Timed("kadm5", [&] { return dlopen(kadm5, RTLD_NOW | RTLD_GLOBAL) != nullptr; }) &&
              Timed("dbus", [&] { return AskSssd(domain, user) && Groups(user, gid); }) &&
              Timed("names", [&] { return Names(server, host); }) &&
              Timed("kdc", [&] { return AdministrationTicket(realm); }) &&
              Timed("bind", [&] { return Bind(handle, server); }) && Timed("searches", [&] {
                  for (const std::string& search : searches)
                      if (!Search(handle, search))
                          return false;
                  return true;
              });
    if (handle != nullptr)
        ldap_unbind_ext_s(handle, nullptr, nullptr);
    struct stat st{};
    ok = ok && pam("pam_open_session", pam_open_session) &&
         Timed("script", [&] {
             return !LocalUser(user) && stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                    RunScript(argv[4]);
         }) &&
         pam("pam_close_session", pam_close_session) && Timed("home", [&] {
             // Only an empty home goes.
             return !LocalUser(user) && (rmdir(home.c_str()) == 0 || errno == ENOTEMPTY);
         });
    const double start = Now();
    if (pamh != nullptr)
        pam_end(pamh, result);
    printf("pam_end %.1f\n", Now() - start);
    printf("done %.0f\n", Now() * 1e3);
    return ok ? 0 : 1;
}
