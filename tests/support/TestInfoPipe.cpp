/*
 * Fakes the InfoPipe D-Bus service named by kService in a helper process on the system bus,
 * answering domain and user lookups from tables the test passes in. CInfoPipeService owns the bus
 * connection and logs each method call as one line to a file in m_dir. It picks each reply from
 * the table entry's InfoPipeReply: the normal answer, an error, no answer or an answer of the
 * wrong type. TestInfoPipe starts the service with StartHelper, stops it with SIGTERM and reads
 * the log back through Calls.
 */
#include "TestInfoPipe.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <sstream>

namespace nuvtest {

namespace {

constexpr const char* kService = "org.freedesktop.sssd.infopipe";
constexpr const char* kInfoPipePath = "/org/freedesktop/sssd/infopipe";
constexpr const char* kDomainsPath = "/org/freedesktop/sssd/infopipe/Domains/";
constexpr const char* kUsersPath = "/org/freedesktop/sssd/infopipe/Users";

// The service's side: runs in the forked child until the bus goes away.
class CInfoPipeService {
public:
    // m_domains and m_users are references, so the tables passed here must outlive the service.
    CInfoPipeService(const std::vector<InfoPipeDomain>& domains,
                     const std::vector<InfoPipeUser>& users, const std::string& log)
        : m_domains(domains), m_users(users), m_log(log)
    {
    }

    int Run(int ready)
    {
        DBusError error;
        dbus_error_init(&error);
        // A private connection belongs to this process alone. With exit-on-disconnect off, a lost
        // bus ends the loop below and Run returns 0 instead of the process exiting.
        m_bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
        if (m_bus == nullptr)
            return 2;
        dbus_connection_set_exit_on_disconnect(m_bus, FALSE);
        // DO_NOT_QUEUE makes a name that is already owned fail at once with 3 rather than wait in
        // line.
        if (dbus_bus_request_name(m_bus, kService, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
            return 3;
        // ready is written only once the name is owned, so anything started after the helper
        // reports ready can reach the service.
        if (write(ready, "1", 1) != 1)
            return 4;
        close(ready);
        // Blocks until there is traffic and returns false only when the bus connection is gone.
        // Every queued message is handled before blocking again, and only method calls are
        // answered.
        while (dbus_connection_read_write(m_bus, -1))
            while (DBusMessage* message = dbus_connection_pop_message(m_bus)) {
                if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL)
                    Answer(message);
                dbus_message_unref(message);
            }
        return 0;
    }

private:
    static std::string Text(const char* text) { return text == nullptr ? "" : text; }

    // Collects string and object-path arguments in order and skips any other type. A call without
    // arguments gives an empty list.
    static std::vector<std::string> Arguments(DBusMessage* call)
    {
        std::vector<std::string> found;
        DBusMessageIter it;
        if (!dbus_message_iter_init(call, &it))
            return found;
        do {
            const int type = dbus_message_iter_get_arg_type(&it);
            if (type == DBUS_TYPE_STRING || type == DBUS_TYPE_OBJECT_PATH) {
                const char* text = nullptr;
                dbus_message_iter_get_basic(&it, &text);
                found.push_back(text);
            }
        } while (dbus_message_iter_next(&it));
        return found;
    }

    void Record(const std::string& line) const
    {
        // Opened anew for each line with O_APPEND, so each call reaches the file at once, before
        // any later SIGTERM. Failures to log are ignored.
        const int fd = open(m_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        const std::string text = line + "\n";
        (void)!write(fd, text.data(), text.size());
        close(fd);
    }

    // The index behind `prefix` in `path`, when it names an entry of a table
    // of `size` entries.
    static bool Index(const std::string& path, const std::string& prefix, size_t size,
                      size_t& index)
    {
        // Example with prefix ".../Domains/" and size 3: ".../Domains/2" gives index 2 and true,
        // while ".../Domains/", ".../Domains/x" and ".../Domains/3" give false.
        if (path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size())
            return false;
        const std::string digits = path.substr(prefix.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        index = std::stoul(digits);
        return index < size;
    }

    void Answer(DBusMessage* call)
    {
        const std::string interface = Text(dbus_message_get_interface(call));
        const std::string method = Text(dbus_message_get_member(call));
        const std::string path = Text(dbus_message_get_path(call));
        const std::vector<std::string> args = Arguments(call);
        // Logged before any answer, unknown methods included, as interface.method, the path, then
        // each string argument, e.g. "...Users.FindByName .../Users alice".
        std::string line = interface + "." + method + " " + path;
        for (const std::string& arg : args)
            line += " " + arg;
        Record(line);

        const std::string name = args.empty() ? "" : args[0];
        size_t index = 0;
        // A domain's object path is kDomainsPath plus its position in the table, which IsOnline
        // later turns back into an index.
        if (interface == "org.freedesktop.sssd.infopipe" && method == "FindDomainByName" &&
            path == kInfoPipePath && args.size() == 1) {
            for (size_t i = 0; i < m_domains.size(); ++i)
                if (m_domains[i].name == name)
                    return Reply(call, m_domains[i].find,
                                 ObjectPath(kDomainsPath + std::to_string(i)));
            return NotFound(call);
        }
        if (interface == "org.freedesktop.sssd.infopipe.Domains.Domain" && method == "IsOnline" &&
            Index(path, kDomainsPath, m_domains.size(), index) && args.empty())
            return Reply(call, m_domains[index].isOnline, Boolean(m_domains[index].online));
        // Users are numbered the same way under kUsersPath. As with domains, a duplicate name
        // resolves to its first entry.
        if (interface == "org.freedesktop.sssd.infopipe.Users" && method == "FindByName" &&
            path == kUsersPath && args.size() == 1) {
            for (size_t i = 0; i < m_users.size(); ++i)
                if (m_users[i].name == name)
                    return Reply(call, m_users[i].find,
                                 ObjectPath(std::string(kUsersPath) + "/" + std::to_string(i)));
            return NotFound(call);
        }
        // Only a Get of extraAttributes on a known user is served; any other property falls
        // through to the unknown-method error.
        if (interface == "org.freedesktop.DBus.Properties" && method == "Get" &&
            Index(path, std::string(kUsersPath) + "/", m_users.size(), index) &&
            args == std::vector<std::string>{"org.freedesktop.sssd.infopipe.Users.User",
                                             "extraAttributes"})
            return Reply(call, m_users[index].get, Attributes(m_users[index]));
        // Calls that match nothing get UnknownMethod, including a known method with the wrong path
        // or argument count.
        Send(dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_METHOD, "not served here"));
    }

    // Writers of a normal answer's arguments.
    using Writer = std::function<void(DBusMessageIter&)>;

    static Writer ObjectPath(const std::string& path)
    {
        return [path](DBusMessageIter& it) {
            const char* text = path.c_str();
            dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &text);
        };
    }

    static Writer Boolean(bool value)
    {
        return [value](DBusMessageIter& it) {
            const dbus_bool_t flag = value ? TRUE : FALSE;
            dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &flag);
        };
    }

    // Captures user by reference, which holds because Reply runs the writer before returning.
    // Writes a variant holding a dictionary from attribute name to a list of strings, signature
    // a{sas}.
    static Writer Attributes(const InfoPipeUser& user)
    {
        return [&user](DBusMessageIter& it) {
            DBusMessageIter variant, dict, entry, values;
            dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "a{sas}", &variant);
            dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "{sas}", &dict);
            for (const auto& [key, list] : user.attributes) {
                dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
                const char* name = key.c_str();
                dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &name);
                dbus_message_iter_open_container(&entry, DBUS_TYPE_ARRAY, "s", &values);
                for (const std::string& value : list) {
                    const char* text = value.c_str();
                    dbus_message_iter_append_basic(&values, DBUS_TYPE_STRING, &text);
                }
                dbus_message_iter_close_container(&entry, &values);
                dbus_message_iter_close_container(&dict, &entry);
            }
            dbus_message_iter_close_container(&variant, &dict);
            dbus_message_iter_close_container(&it, &variant);
        };
    }

    // A dictionary of strings to strings, which an unlocked user would read
    // from if a caller took any dictionary.
    static void OtherVariant(DBusMessageIter& it)
    {
        DBusMessageIter variant, dict, entry;
        // Same shape one level shallower: values are single strings, signature a{ss}, so a reader
        // expecting a{sas} gets the wrong type.
        dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "a{ss}", &variant);
        dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "{ss}", &dict);
        dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        const char* key = "x-nuv-user-cap";
        const char* value = "0";
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &value);
        dbus_message_iter_close_container(&dict, &entry);
        dbus_message_iter_close_container(&variant, &dict);
        dbus_message_iter_close_container(&it, &variant);
    }

    void Reply(DBusMessage* call, InfoPipeReply how, const Writer& normal)
    {
        // Never sends nothing at all, so the caller waits until its own timeout.
        if (how == InfoPipeReply::Never)
            return;
        if (how == InfoPipeReply::Error) {
            Send(dbus_message_new_error(call, "org.freedesktop.sssd.Error.Internal",
                                        "test error"));
            return;
        }
        DBusMessage* reply = dbus_message_new_method_return(call);
        DBusMessageIter it;
        dbus_message_iter_init_append(reply, &it);
        // The answer's arguments depend on how: the normal writer, a bare string where another
        // type is expected, or the a{ss} variant.
        if (how == InfoPipeReply::Normal) {
            normal(it);
        } else if (how == InfoPipeReply::String) {
            const char* text = "unexpected";
            dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &text);
        } else if (how == InfoPipeReply::OtherVariant) {
            OtherVariant(it);
        }
        Send(reply);
    }

    void NotFound(DBusMessage* call)
    {
        Send(dbus_message_new_error(call, "org.freedesktop.sssd.Error.NotFound", "No such name"));
    }

    void Send(DBusMessage* message)
    {
        // Flushed at once, since the loop next blocks in read_write. The connection holds its own
        // reference while queued, so the message is released here.
        dbus_connection_send(m_bus, message, nullptr);
        dbus_connection_flush(m_bus);
        dbus_message_unref(message);
    }

    const std::vector<InfoPipeDomain>& m_domains;
    const std::vector<InfoPipeUser>& m_users;
    const std::string m_log;
    DBusConnection* m_bus = nullptr;
};

} // namespace

TestInfoPipe::TestInfoPipe(std::vector<InfoPipeDomain> domains, std::vector<InfoPipeUser> users)
{
    // The calls log sits in m_dir, and Calls reads the same file.
    const std::string log = m_dir / "calls";
    m_service = StartHelper([&](int ready) {
        CInfoPipeService service(domains, users, log);
        _exit(service.Run(ready));
    });
}

TestInfoPipe::~TestInfoPipe() { StopHelper(m_service, SIGTERM); }

std::vector<std::string> TestInfoPipe::Calls() const
{
    std::vector<std::string> calls;
    std::istringstream text(ReadFile(m_dir / "calls"));
    // One entry per logged call, in the order the service received them.
    for (std::string line; std::getline(text, line);)
        calls.push_back(line);
    return calls;
}

} // namespace nuvtest
