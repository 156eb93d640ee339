// A module for the loader's tests, built once per variant with compile
// definitions:
//   TM_NAME "name"          the module's name (required)
//   TM_KIND n               the kind in its record (default 1, interface)
//   TM_API n                the API version in its record (default: the core's)
//   TM_DESC "text"          the description (default "test module <name>")
//   TM_NO_INFO              exports no get_module_info
//   TM_NO_DONE              exports no module_done
//   TM_INIT_THROWS          module_init registers, then throws an ENUVError
//   TM_INIT_THROWS_OTHER    module_init throws an int
//   TM_INIT_REFUSES         module_init returns false
//   TM_CFG_THROWS           the configurator throws an ENUVError
//   TM_CFG_THROWS_OTHER     the configurator throws an int
//   TM_LEAKY                module_done takes nothing back
//   TM_DONE_THROWS          module_done throws
//   TM_NEEDS_KADM5          uses a kadm5 function without linking kadm5
//   TM_UNMOUNT_REFUSES      the "UnMountFS" handler returns false
//   TM_FORK_REFUSES "arg"   the "DaemonFork" handler returns false for arg
//   TM_SHOW_ENV "NAME"      the event of module_init ends with " NAME=value"
//                           (" NAME unset" when the variable is not set)
//   TM_ADDS_COMMANDS        the "LoadRpcCommands" handler adds the command
//                           "<name>-rpc" or "<name>-lpc" to the map it gets
//                           and records "<RPC|LPC> map <size>"
//   TM_PROBES               with TM_ADDS_COMMANDS: the RPC map gets instead
//                           "probe-<k>" of the kinds 0 to 4 and 7, which
//                           answer what the session process is (see Probe);
//                           asked with "sleep" = n they answer n seconds
//                           late, with "exit" the session process ends,
//                           with "heap" and "echo" see Probe;
//                           the local map gets "lpc-probe-<k>" of the same
//                           kinds, which answer "<kind>:<user>:<argument>"
//                           (an argument that is a number: that many ms
//                           late), and "lpc-probe-idle", which answers
//                           nothing: it neither succeeds nor fails
//                           In "server" mode the RPC map also gets what a
//                           client's join and unjoin send to the domain's
//                           server plug-in (outside the system): "rpc-host-set",
//                           "rpc-hgroup-mod", "rpc-princ-get", "rpc-princ-list",
//                           "rpc-service-add" and "rpc-remove-object", each
//                           carried out (kind 3) by the directory objects on
//                           the session's connection, so with the caller's
//                           forwarded ticket
//   TM_BROADCAST_REFUSES "m" a "BroadcastMessage" handler returns false for
//                           the message m
//   TM_PAM_TRIGGERS         a configurator that also handles the login
//                           module's triggers (kPamTriggers): each records
//                           "trigger <action> <argument> <user>" with the
//                           user of the login record it gets; the one that
//                           the variable TM_REFUSE names returns false
//
// By kind it registers as the system's modules do: an interface under its
// name (any mode); a configurator and an "UnMountFS" handler ("client" only);
// a "LoadRpcCommands" and a "DaemonFork" handler named after the mode
// ("client" or "server"),
// and in "client" mode the command "<name>-cmd" with an option of its own
// (of a class of the module, "tm-option"), the validator "<name>-validator", which takes every value, and the common
// option "<name>-common".
// Every call and every release is written to standard error as
// "tm: <name> <event>", so a test reads them in order beside the core's log.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HeapInUse.h"
#include "INUVCore.h"
#include "NUVCommand.h"
#include "NUVConfigurator.h"
#include "INUVKadm5Connection.h"
#include "NUVConvert.h"
#include "NUVUtils.h"
#include "NUVCoreUtils.h"
#include "NUVDomain.h"
#include "NUVHost.h"
#include "NUVKrbRecords.h"
#include "NUVService.h"
#include "NUVException.h"
#include "NUVInterface.h"
#include "NUVModuleEntry.h"
#include "NUVPamUserExtra.h"
#include "NUVRpcUtils.h"
#include "NUVValidator.h"
#include "StandIn.h"

#ifndef TM_NAME
#error "TM_NAME must name the test module"
#endif
#ifndef TM_KIND
#define TM_KIND 1
#endif
#ifndef TM_API
#define TM_API NUV::NUV_API_VERSION
#endif
#ifndef TM_DESC
#define TM_DESC "test module " TM_NAME
#endif

#ifdef TM_NEEDS_KADM5
// Not linked: resolved when the library is loaded, from the global scope.
extern "C" long kadm5_free_principal_ent(void* handle, void* entry);
#endif

using namespace NUV;

namespace {

void Record(const std::string& event) { nuvtest::RecordEvent(TM_NAME, event); }

class TestInterface : public CNUVInterface {
public:
    explicit TestInterface(INUVCore& core) : CNUVInterface(TM_NAME, core) {}
    ~TestInterface() override { Record("released"); }
};

class TestConfigurator : public INUVConfigurator {
public:
    explicit TestConfigurator(INUVCore& core) : INUVConfigurator(TM_NAME, core) {}
    ~TestConfigurator() override { Record("released"); }

    int OperationConfig(const std::string& subsystem, const std::string& operation) override
    {
        Record("op " + subsystem + " " + operation);
#if defined(TM_CFG_THROWS)
        throw ENUVError(TM_NAME " cannot " + operation, "");
#elif defined(TM_CFG_THROWS_OTHER)
        throw 7;
#endif
        return 0;
    }
};

// Its code lies in the module, so whoever holds the option after the
// library is closed would run unmapped code.
class TestCommandOption : public CNUVCommandOption {
public:
    TestCommandOption() : CNUVCommandOption("tm-option", 0, acNoArgument, acString, false, false) {}
    ~TestCommandOption() override { Record("option released"); }
};

class TestCommand : public CNUVCommand {
public:
    explicit TestCommand(INUVCore& core) : CNUVCommand(core)
    {
        m_name = TM_NAME "-cmd";
        m_options.Add(std::make_shared<TestCommandOption>());
    }
    ~TestCommand() override { Record("released"); }
    int Execute() override
    {
        Record("run");
        return 0;
    }
    void ShowUsage() const override {}
};

class TestValidator : public CNUVValidator {
public:
    explicit TestValidator(INUVCore& core) : CNUVValidator(TM_NAME "-validator", core) {}
    ~TestValidator() override { Record("released"); }
    bool Validate(const void*, const void*, void*) override { return true; }
};

class TestOption : public CNUVCommandOption {
public:
    TestOption() : CNUVCommandOption(TM_NAME "-common", 0, acNoArgument, acString, false, false) {}
    ~TestOption() override { Record("released"); }
};

#ifdef TM_ADDS_COMMANDS
class TestRpcCommand : public CNUVRpcCommand {
public:
    TestRpcCommand(INUVCore& core, const std::string& name) : CNUVRpcCommand(core)
    {
        m_name = name;
    }
    void Run(nuv_rpc_request& request, INUVRpcSession*, void*) override
    {
        request.state = rsHandled;
    }
};

// The name of the plug-in's handler, after its mode.
std::string pluginHandler;

// The maps the commands went into: module_done takes them out again.
std::vector<std::pair<NUVRpcCommandMap*, std::string>> addedCommands;

#ifdef TM_PROBES
// The kind of the session that runs a probe.
int KindOf(INUVRpcSession& session)
{
    return session.IsSuperuser()      ? 4
           : session.IsAdmin()        ? 3
           : session.IsAuthorized()   ? 2
           : session.IsAuthenticated() ? 1
                                       : 0;
}

// What the process that runs it is: "uid", "euid", "groups" (sorted, joined
// by ","), the session's "user" and "kind", "maintenance" ("1"/"0"),
// "cache" (KRB5CCNAME); asked with "heap", also "heap" (HeapInUse), and
// with "echo", every argument whose name begins with "_". Asked with
// "bare", nothing: it only answers, so that a call's time is the call's.
class Probe : public CNUVRpcCommand {
public:
    Probe(INUVCore& core, int kind) : CNUVRpcCommand(core)
    {
        m_name = "probe-" + std::to_string(kind);
        m_kind = kind;
    }
    void Run(nuv_rpc_request& request, INUVRpcSession* session, void*) override
    {
        if (request.argExists("bare")) {
            request.state = rsHandled;
            return;
        }
        if (request.argExists("exit"))
            _exit(0);
        if (request.argExists("sleep"))
            sleep(static_cast<unsigned>(std::stoul(request.argByName("sleep"))));
        std::vector<gid_t> groups(getgroups(0, nullptr));
        groups.resize(getgroups(static_cast<int>(groups.size()), groups.data()));
        std::sort(groups.begin(), groups.end());
        std::string list;
        for (gid_t group : groups)
            list += (list.empty() ? "" : ",") + std::to_string(group);
        const int kind = KindOf(*session);
        const char* cache = getenv("KRB5CCNAME");
        request.addRes("uid", std::to_string(getuid()));
        request.addRes("euid", std::to_string(geteuid()));
        request.addRes("groups", list);
        request.addRes("user", session->userId());
        request.addRes("kind", std::to_string(kind));
        request.addRes("maintenance", m_core->MaintenanceMode() ? "1" : "0");
        request.addRes("cache", cache != nullptr ? cache : "");
        if (request.argExists("heap"))
            request.addRes("heap", std::to_string(nuvtest::HeapInUse()));
        if (request.argExists("echo"))
            for (const auto& arg : request.args)
                if (arg.first[0] == '_')
                    request.addRes(arg.first, arg.second);
        request.state = rsHandled;
    }
};

// A local probe: the answer is the result under its own name.
class LocalProbe : public CNUVRpcCommand {
public:
    LocalProbe(INUVCore& core, const std::string& suffix, int kind) : CNUVRpcCommand(core)
    {
        m_name = "lpc-probe-" + suffix;
        m_kind = kind;
    }
    void Run(nuv_rpc_request& request, INUVRpcSession* session, void*) override
    {
        if (m_name == "lpc-probe-idle")
            return;
        const std::string argument = request.argByName(m_name);
        if (!argument.empty() && argument.find_first_not_of("0123456789") == std::string::npos)
            usleep(static_cast<useconds_t>(std::stoul(argument) * 1000));
        request.addRes(m_name, std::to_string(KindOf(*session)) + ":" + session->userId() + ":" +
                                   argument);
        request.state = rsHandled;
    }
};

// The directory requests of the domain's server plug-in, carried out on the
// session's connection by the objects that sent them on the client.
class DirectoryCommand : public CNUVRpcCommand {
public:
    using Body = void (*)(nuv_rpc_request&, const CNUVConnectionPtr&);
    DirectoryCommand(INUVCore& core, const char* name, Body body) : CNUVRpcCommand(core), m_body(body)
    {
        m_name = name;
        m_kind = 3;
    }
    void Run(nuv_rpc_request& request, INUVRpcSession* session, void* data) override
    {
        if (session == nullptr || data == nullptr)
            throw ENUVCheckError(NUV_FMT("Argument is empty for '%s'.", "Run"), "");
        m_body(request, *static_cast<CNUVConnectionPtr*>(data));
        request.state = rsHandled;
    }

private:
    Body m_body;
};

void HostSet(nuv_rpc_request& request, const CNUVConnectionPtr& conn)
{
    CNUVHost host(conn);
    const std::string name = request.argByName("host");
    if (!request.argExists("setmask")) {
        host.Create(name, request.argByName("desc"));
        return;
    }
    unsigned mask = 0;
    str2u(request.argByName("setmask"), mask);
    if (!host.Get(name, 1, false))
        throw ENUVError(NUV_FMT("Object %s %s not found.", "host", name.c_str()), "");
    if ((mask & 0x4) != 0)
        host.Update(request.argByName("desc"));
    if ((mask & 0x10000) != 0) {
        unsigned id = 0;
        str2u(request.argByName("id"), id);
        host.SetFlags(request.argByName("flags"), id);
    }
}

void HostGroupMod(nuv_rpc_request& request, const CNUVConnectionPtr& conn)
{
    CNUVHostGroup group(conn);
    const std::string name = request.argByName("hgroup");
    if (!group.Get(name, 1, false))
        throw ENUVError(NUV_FMT("Object %s %s not found.", "host group", name.c_str()), "");
    if (request.argExists("rm"))
        group.RmHost(request.argByName("host"));
    else
        group.AddHost(request.argByName("host"));
}

void PrincipalGet(nuv_rpc_request& request, const CNUVConnectionPtr& conn)
{
    const CNUVKrbPrincipalPtr principal = conn->kadm5()->PrincipalGet(request.argByName("name"));
    if (!principal)
        return;
    request.addRes("name", principal->name);
    request.addRes("principal", princ2str(principal));
}

void PrincipalList(nuv_rpc_request& request, const CNUVConnectionPtr& conn)
{
    nuv_string_list principals;
    conn->kadm5()->Principals(request.argByName("expr"), principals);
    std::string joined;
    for (const std::string& principal : principals)
        joined += (joined.empty() ? "" : ",") + principal;
    request.addRes("principals", joined);
}

void ServiceAdd(nuv_rpc_request& request, const CNUVConnectionPtr& conn)
{
    CNUVService service(conn);
    service.Create(request.argByName("svc"));
}

void RemoveObject(nuv_rpc_request& request, const CNUVConnectionPtr& conn)
{
    CNUVDomain domain(conn);
    if (!domain.Get("", 0, false))
        throw ENUVError("Domain is not found.", "");
    if (domain.RemoveObject(request.argByName("type"), request.argByName("name"),
                            request.argExists("checkonly")))
        request.addRes("ok", "1");
}

const std::pair<const char*, DirectoryCommand::Body> kDirectoryCommands[] = {
    {"rpc-host-set", HostSet},       {"rpc-hgroup-mod", HostGroupMod},
    {"rpc-princ-get", PrincipalGet}, {"rpc-princ-list", PrincipalList},
    {"rpc-service-add", ServiceAdd}, {"rpc-remove-object", RemoveObject},
};
#endif

void AddCommand(INUVCore& core, const std::string& kind, void* data)
{
    if (data == nullptr || (kind != "RPC" && kind != "LPC"))
        return;
    NUVRpcCommandMap* map = *static_cast<NUVRpcCommandMap**>(data);
#ifdef TM_PROBES
    if (kind == "RPC") {
        for (int probeKind : {0, 1, 2, 3, 4, 7}) {
            auto probe = std::make_shared<Probe>(core, probeKind);
            (*map)[probe->name()] = probe;
            addedCommands.emplace_back(map, probe->name());
        }
        if (pluginHandler == TM_NAME ":server")
            for (const auto& command : kDirectoryCommands) {
                (*map)[command.first] = std::make_shared<DirectoryCommand>(core, command.first, command.second);
                addedCommands.emplace_back(map, command.first);
            }
    } else {
        std::vector<std::shared_ptr<LocalProbe>> probes = {
            std::make_shared<LocalProbe>(core, "idle", 0)};
        for (int probeKind : {0, 1, 2, 3, 4, 7})
            probes.push_back(std::make_shared<LocalProbe>(core, std::to_string(probeKind), probeKind));
        for (const auto& probe : probes) {
            (*map)[probe->name()] = probe;
            addedCommands.emplace_back(map, probe->name());
        }
    }
    return;
#endif
    const std::string name = TM_NAME + std::string(kind == "RPC" ? "-rpc" : "-lpc");
    (*map)[name] = std::make_shared<TestRpcCommand>(core, name);
    addedCommands.emplace_back(map, name);
    Record(kind + " map " + std::to_string(map->size()));
}
#endif

#ifdef TM_PAM_TRIGGERS
const char* const kPamTriggers[] = {"PamSessionOpening", "MountHome",         "PamOpenSession",
                                    "PamCheckSession",   "PamSetCredentials", "PamSessionClosing",
                                    "UnMountHome",       "PamCloseSession"};
#endif

bool Handler(INUVCore* core, const std::string& action, const std::string& argument,
             CNUVCommand*, void* data)
{
#ifdef TM_PAM_TRIGGERS
    if (action.compare(0, 3, "Pam") == 0 || action == "MountHome" || action == "UnMountHome") {
        const nuv_pam_user_extra* login = PamRecordOf(data);
        Record("trigger " + action + " " + argument + " " +
               (login != nullptr ? login->user_name : "(no record)"));
        const char* refused = std::getenv("TM_REFUSE");
        return refused == nullptr || action != refused;
    }
#endif
    Record("trigger " + action + " " + argument);
#ifdef TM_ADDS_COMMANDS
    if (action == "LoadRpcCommands")
        AddCommand(*core, argument, data);
#endif
#ifdef TM_BROADCAST_REFUSES
    if (action == "BroadcastMessage" && argument == TM_BROADCAST_REFUSES)
        return false;
#endif
    (void)core;
    (void)data;
#ifdef TM_UNMOUNT_REFUSES
    if (action == "UnMountFS")
        return false;
#endif
#ifdef TM_FORK_REFUSES
    if (action == "DaemonFork" && argument == TM_FORK_REFUSES)
        return false;
#endif
    return true;
}

#ifndef TM_NO_INFO
NUVModuleInfo info = {TM_API, TM_NAME, NUV_MODULE_VERSION, TM_KIND, nullptr};
std::string description;
#endif

bool initialised = false;
bool registered = false;
#ifndef TM_ADDS_COMMANDS
std::string pluginHandler; // the name of the plug-in's handler, after its mode
#endif

bool Register(INUVCore& core, const std::string& mode)
{
    switch (TM_KIND) {
    case mkConfigurator:
        if (mode != "client")
            return false;
        registered = true;
        core.AddConfigurator(std::make_shared<TestConfigurator>(core));
        core.RegisterTrigger("UnMountFS", TM_NAME, Handler);
#ifdef TM_PAM_TRIGGERS
        for (const char* trigger : kPamTriggers)
            core.RegisterTrigger(trigger, TM_NAME, Handler);
#endif
        return true;
    case mkPlugin:
        if (mode != "client" && mode != "server")
            return false;
        registered = true;
        pluginHandler = TM_NAME ":" + mode;
        core.RegisterTrigger("LoadRpcCommands", pluginHandler, Handler);
        core.RegisterTrigger("DaemonFork", pluginHandler, Handler);
#ifdef TM_BROADCAST_REFUSES
        core.RegisterTrigger("BroadcastMessage", pluginHandler, Handler);
#endif
        if (mode == "client") {
            core.CLCommands()->Add(std::make_shared<TestCommand>(core));
            core.AddValidator(std::make_shared<TestValidator>(core));
            core.CommonCLOptions()->Add(std::make_shared<TestOption>());
        }
        return true;
    default:
        registered = true;
        core.AddInterface(std::make_shared<TestInterface>(core));
        return true;
    }
}

__attribute__((destructor)) void Unloaded() { Record("unloaded"); }

#ifdef TM_NEEDS_KADM5
__attribute__((used)) void* const kadm5Function =
    reinterpret_cast<void*>(&kadm5_free_principal_ent);
#endif

} // namespace

extern "C" {

#ifndef TM_NO_INFO
const NUVModuleInfo* get_module_info(const NUVModuleInfo* host)
{
    return ModuleRecordFor(host, info, description, [] { return std::string(TM_DESC); });
}
#endif

bool module_init(INUVCore* core, const std::string& mode)
{
#ifdef TM_SHOW_ENV
    const char* shown = std::getenv(TM_SHOW_ENV);
    Record("init " + mode + " " TM_SHOW_ENV + (shown != nullptr ? "=" + std::string(shown) : " unset"));
#else
    Record("init " + mode);
#endif
#if defined(TM_INIT_THROWS_OTHER)
    throw 7;
#elif defined(TM_INIT_REFUSES)
    return false;
#endif
    if (initialised)
        return true;
    if (!Register(*core, mode))
        return false;
#ifdef TM_INIT_THROWS
    throw ENUVError(TM_NAME " cannot start", "");
#endif
    initialised = true;
    return true;
}

#ifndef TM_NO_DONE
void module_done(INUVCore* core)
{
    Record("done");
#ifdef TM_DONE_THROWS
    throw 7;
#endif
    initialised = false;
#ifndef TM_LEAKY
    if (!registered)
        return;
    registered = false;
    core->RemoveInterface(TM_NAME);
    core->RemoveConfigurator(TM_NAME);
    core->UnregisterTrigger("UnMountFS", TM_NAME, Handler);
#ifdef TM_PAM_TRIGGERS
    for (const char* trigger : kPamTriggers)
        core->UnregisterTrigger(trigger, TM_NAME, Handler);
#endif
    core->UnregisterTrigger("LoadRpcCommands", pluginHandler, Handler);
    core->UnregisterTrigger("DaemonFork", pluginHandler, Handler);
    core->UnregisterTrigger("BroadcastMessage", pluginHandler, Handler);
#ifdef TM_ADDS_COMMANDS
    for (const auto& added : addedCommands)
        added.first->erase(added.second);
    addedCommands.clear();
#endif
    core->CLCommands()->Remove(TM_NAME "-cmd");
    core->RemoveValidator(TM_NAME "-validator");
    core->CommonCLOptions()->Remove(TM_NAME "-common");
#else
    (void)core;
#endif
}
#endif

} // extern "C"
