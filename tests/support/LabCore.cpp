// A core for the lab domain per test, with the real directory and
// configuration modules and the stand-in of "nuv-rpc".
#include "LabCore.h"

#include <dlfcn.h>
#include <gssapi/gssapi_krb5.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <list>
#include <set>
#include <sstream>
#include <stdexcept>

#include "INUVLdapWrapper.h"
#include "NUVSignals.h"
#include "NUVUtils.h"

namespace nuvtest {

namespace {

namespace fs = std::filesystem;

const char* const kModuleDir = "/usr/lib/x86_64-linux-gnu/nuv";
const std::string kRpcModule = std::string(kModuleDir) + "/libnuv-rpc.so";
// What the cores load as "nuv-rpc".
std::string rpcModule = NUV_LAB_RPC_STAND_IN;

// A field of a slapd "-d stats" line: the text after `key` (" conn=",
// " op=") up to the next blank; "" when the line has none.
std::string Field(const std::string& line, const char* key)
{
    const size_t at = line.find(key);
    if (at == std::string::npos)
        return std::string();
    const size_t begin = at + std::string(key).size();
    const size_t end = line.find(' ', begin);
    return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

} // namespace

void UseLabRpcModule(const char* path) { rpcModule = path != nullptr ? path : NUV_LAB_RPC_STAND_IN; }

std::string LoggedWarning(const std::string& text) { return "-- WARNING:\n" + text + "\n--\n\n"; }

std::string LoggedError(const std::string& text) { return "-- ERROR:\n" + text + "\n--\n\n"; }

std::vector<EndedLogin> EndedLogins()
{
    const auto logout = [](NUV::INUVCore& core) { NUV::Logout(core, false); };
    const auto forget = [](NUV::INUVCore& core) { core.ForgetAdmin(); };
    const std::string refused = "User 'admin/admin' is not logged in.";
    std::vector<EndedLogin> rows;
    for (const NUV::NUVAuthType kind : {NUV::NUVAuthAdminPassword, NUV::NUVAuthCCache}) {
        const bool cache = kind == NUV::NUVAuthCCache;
        rows.push_back({cache ? "Logout, kind 4" : "Logout", kind, logout, "", ""});
        rows.push_back({cache ? "ForgetAdmin, kind 4" : "ForgetAdmin", kind, forget, refused, refused});
    }
    return rows;
}

void EndedLogin::Begin(NUV::INUVCore& core, const DirectoryLab& lab) const
{
    if (kind == NUV::NUVAuthCCache)
        setenv("KRB5CCNAME", lab.Kinit(DirectoryLab::kAdmin, DirectoryLab::kAdminPassword).c_str(), 1);
    core.LoginAdmin(DirectoryLab::kAdmin, kind, true);
}

std::string LabLogOf(const std::function<void()>& body)
{
    // The LDAP module logs its set-up of the SASL library once, at the
    // process's first connection, whichever test makes it, and only where
    // the program has not loaded that library before the module: as a build
    // without sanitizers links it, which leaves out the libraries a program
    // does not call itself.
    const char* const kOtherLines[] = {"tm: ",
                                       "SASL client side set up with the GSSAPI plug-in only"};
    std::istringstream lines(StderrOf(body));
    std::string kept;
    std::string line;
    while (std::getline(lines, line))
        if (std::none_of(std::begin(kOtherLines), std::end(kOtherLines),
                         [&](const char* other) { return line.rfind(other, 0) == 0; }))
            kept += line + "\n";
    return kept;
}

void LabCoreTest::SetUp()
{
    NUV_REQUIRE_LAB();
    lab = &DirectoryLab::Get();
    NUV::UseTermColors(false);
    StartCore();
}

void LabCoreTest::TearDown()
{
    core.reset();
    NUV::RestoreSignalHandlers();
    unsetenv("KRB5CCNAME");
    if (lab != nullptr)
        lab->WriteNuvConf();
    ResetLogProvider();
}

void SeededLabTest::SetUp()
{
    LabCoreTest::SetUp();
    if (lab != nullptr)
        seed = std::make_unique<LabSeed>(*lab);
}

void SeededLabTest::TearDown()
{
    bundle.reset();
    seed.reset();
    LabCoreTest::TearDown();
}

int SeededLabTest::SearchesOf(const std::function<void()>& body)
{
    return Occurrences(OperationsOf(bundle, body), " SRCH base=");
}

void UseLabInterfaces(NUV::INUVCore& core, unsigned modules)
{
    const std::pair<LabModules, const char*> uses[] = {
        {labLdap, "ldap"}, {labKadmin, "kadmin"}, {labRpc, "nuv-rpc"}, {labConfig, "nuv-config"}};
    for (const auto& use : uses)
        if ((modules & use.first) != 0)
            core.UseInterface(use.second, "admin");
}

std::unique_ptr<TestCore> StartLabCore(const DirectoryLab& lab, unsigned modules,
                                       const std::map<std::string, std::string>& settings,
                                       const char* commonOption)
{
    unsetenv("KRB5CCNAME");
    // No name for GSSAPI of this thread that an earlier test left behind:
    // binds from a cache of the new core follow KRB5CCNAME.
    OM_uint32 minor = 0;
    gss_krb5_ccache_name(&minor, nullptr, nullptr);
    lab.WriteNuvConf(settings);
    // Emptied, not removed: in a daemon host the directory is a mount point.
    fs::create_directories(kModuleDir);
    for (const auto& entry : fs::directory_iterator(kModuleDir))
        fs::remove_all(entry.path());
    const std::string dir = kModuleDir;
    fs::copy_file(NUV_LAB_LDAP_MODULE, dir + "/libnuv-ldap-wrapper.so");
    fs::copy_file(NUV_LAB_KADM5_MODULE, dir + "/libnuv-kadm5-wrapper.so");
    fs::copy_file(rpcModule, kRpcModule);
    fs::copy_file(NUV_LAB_CONFIG_MODULE, dir + "/libnuv-config.so");
    auto core = std::make_unique<TestCore>();
    NUV::InitCore(*core);
    if (commonOption != nullptr)
        core->Activate(commonOption);
    UseLabInterfaces(*core, modules);
    core->SetSecret(DirectoryLab::kAdmin, DirectoryLab::kAdminPassword);
    core->SetSecret(DirectoryLab::kUser, DirectoryLab::kUserPassword);
    return core;
}

void LabCoreTest::StartCore(unsigned modules, const std::map<std::string, std::string>& settings,
                            const char* commonOption)
{
    core.reset();
    core = StartLabCore(*lab, modules, settings, commonOption);
    // A module that stays mapped from the last core keeps its record.
    Rpc() = RpcRecord();
}

NUV::CNUVConnectionPtr LabCoreTest::Bundle(NUV::NUVAuthType auth, unsigned flags)
{
    return std::make_shared<NUV::CNUVConnection>(*core, auth, flags);
}

RpcRecord& LabCoreTest::Rpc()
{
    // The core loaded the module privately: its symbols are reached through
    // the library's own handle.
    void* handle = dlopen(kRpcModule.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        throw std::runtime_error("the core has not loaded the RPC stand-in");
    auto* record = reinterpret_cast<RpcRecord* (*)()>(dlsym(handle, "tm_rpc_record"));
    dlclose(handle);
    if (record == nullptr)
        throw std::runtime_error("the RPC stand-in has no record");
    return *record();
}

std::string LabCoreTest::OperationsOf(const NUV::CNUVConnectionPtr& bundle,
                                      const std::function<void()>& body)
{
    bundle->ldap();
    const auto mark = lab->Mark();
    body();
    const std::string sentinel = "(cn=sentinel-" + std::to_string(++m_sentinels) + ")";
    std::list<std::string> none;
    bundle->ldap()->Search(DirectoryLab::kBaseDn, sentinel, none, NUV::alsBase);
    const std::string operations = lab->SlapdStatsBefore(mark, sentinel);
    // slapd logs a result after sending it, so the end of what came before
    // the mark (the bundle's bind, an earlier search, another program's
    // unbind) may still follow it: the body's lines are those of the
    // bundle's connection and of connections opened meanwhile, less the
    // results of operations that began before.
    const std::string all = lab->SlapdStatsSince(mark, "filter=\"" + sentinel + "\"");
    const size_t found = all.find("filter=\"" + sentinel + "\"");
    if (found == std::string::npos)
        return operations;
    const size_t start = all.rfind('\n', found);
    std::set<std::string> connections = {
        Field(all.substr(start == std::string::npos ? 0 : start + 1), " conn=")};
    std::istringstream lines(operations);
    std::string line;
    while (std::getline(lines, line))
        if (line.find(" ACCEPT from ") != std::string::npos)
            connections.insert(Field(line, " conn="));
    std::set<std::string> begun;
    std::string kept;
    lines.clear();
    lines.str(operations);
    while (std::getline(lines, line)) {
        const std::string connection = Field(line, " conn=");
        const std::string operation = connection + " " + Field(line, " op=");
        const bool result = line.find(" RESULT ") != std::string::npos;
        if (connections.count(connection) == 0 || (result && begun.count(operation) == 0))
            continue;
        begun.insert(operation);
        kept += line + "\n";
    }
    return kept;
}

void LabCoreTest::ExpectNotFound(NUV::CNUVObject& object, const std::string& name,
                                 const std::string& warning)
{
    EXPECT_EQ(LogOfNotLoaded(object, name), "-- WARNING:\n" + warning + "\n--\n\n");
}

void LabCoreTest::ExpectNameRefused(NUV::CNUVObject& object, const std::string& name,
                                    const std::string& refusal)
{
    const std::string log = LogOfNotLoaded(object, name);
    EXPECT_EQ(log.rfind("-- ERROR:\n" + refusal, 0), 0u) << log;
}

std::string LabCoreTest::LogOfNotLoaded(NUV::CNUVObject& object, const std::string& name)
{
    std::string logged;
    for (const bool quiet : {true, false}) {
        SCOPED_TRACE(quiet ? "quiet" : "not quiet");
        bool found = true;
        logged = LabLogOf([&] { found = object.Get(name, 0, quiet); });
        EXPECT_FALSE(found);
        EXPECT_FALSE(object.IsValid());
        if (quiet) {
            EXPECT_EQ(logged, "");
        }
    }
    return logged;
}

std::vector<std::string> LabCoreTest::ChildDns(const std::string& base,
                                               const std::string& filter) const
{
    std::vector<std::string> dns;
    std::istringstream lines(lab->Search(base, filter, "one", {"1.1"}));
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("dn: ", 0) == 0)
            dns.push_back(line.substr(4));
    return dns;
}

std::vector<std::string> LabCoreTest::Values(const std::string& dn, const std::string& attr) const
{
    std::vector<std::string> values;
    std::istringstream lines(lab->Search(dn, "(objectClass=*)", "base", {attr}));
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(attr + ": ", 0) == 0)
            values.push_back(line.substr(attr.size() + 2));
    return values;
}

std::string LabCoreTest::Value(const std::string& dn, const std::string& attr) const
{
    const std::vector<std::string> values = Values(dn, attr);
    return values.empty() ? std::string() : values.front();
}

void LabCoreTest::ResetDocuments() const
{
    for (const std::string& dn :
         ChildDns(std::string("ou=documents,ou=nuv-config,") + DirectoryLab::kBaseDn,
                  "(&(objectClass=document)(!(documentIdentifier=NUV/DOMAIN/Next*)))"))
        lab->Modify("dn: " + dn + "\nchangetype: delete\n");
}

void LabCoreTest::ResetQueues() const
{
    const std::string config = std::string("ou=nuv-config,") + DirectoryLab::kBaseDn;
    const std::string counters[] = {"NUV/DOMAIN/NextTID", "NUV/DOMAIN/NextEID"};
    // Everything of the queues goes, and the seed's entries come anew, in
    // one run of ldapmodify.
    std::string ldif;
    std::istringstream found(lab->Search(
        config,
        "(|(objectClass=x-nuv-task-object)(objectClass=x-nuv-task-settings-object)"
        "(cn=server-timestamp)(documentIdentifier=" + counters[0] + ")(documentIdentifier=" +
            counters[1] + "))",
        "sub", {"1.1"}));
    // The daemons' stamps of how far they worked the queues, their doubts
    // and their marks of the events run go with them.
    std::istringstream marks(lab->Search(
        std::string("ou=hosts,") + DirectoryLab::kBaseDn,
        "(&(objectClass=x-nuv-timestamp-object)"
        "(|(cn=nuvd-timestamp)(cn=nuvd-doubt)(cn=nuvd-event-*)))",
        "sub", {"1.1"}));
    std::string line;
    for (std::istringstream* entries : {&found, &marks})
        while (std::getline(*entries, line))
            if (line.rfind("dn: ", 0) == 0)
                ldif += line + "\nchangetype: delete\n\n";
    ldif += "dn: cn=task-settings,ou=tasks," + config +
            "\nobjectClass: x-nuv-task-settings-object\ncn: task-settings\n"
            "x-nuv-task-history: 10\n\n"
            "dn: cn=server-timestamp," + config +
            "\nobjectClass: x-nuv-timestamp-object\ncn: server-timestamp\n"
            "x-nuv-timestamp: Mon, 01 Jan 2024 00:00:00 +0000\n";
    for (const std::string& counter : counters)
        ldif += "\ndn: documentIdentifier=" + counter + ",ou=documents," + config +
                "\nobjectClass: top\nobjectClass: document\ndocumentIdentifier: " + counter +
                "\ndocumentLocation: NUV://LDAP\ndocumentVersion: 1\n";
    lab->Modify(ldif);
}

const std::vector<LabCoreTest::WholeListing>& LabCoreTest::WholeListings()
{
    static const std::vector<WholeListing> rows = {
        {"more records than one search returns", 520, nullptr},
        {"a listing that cannot be whole", 2, "size=1"},
    };
    return rows;
}

std::string LabCoreTest::ErrorUnderAdminLimits(const WholeListing& row,
                                               const std::function<void()>& body)
{
    std::unique_ptr<AtScopeExit> limited;
    if (row.adminLimits != nullptr)
        limited = lab->Limit(DirectoryLab::kAdminDn, row.adminLimits);
    std::string error;
    LabLogOf([&] { error = ErrorOf(body); });
    return error;
}

void LabCoreTest::ResetAdminGroups() const
{
    std::string ldif;
    for (const char* group : {"administrators", "hostadders"})
        ldif += "dn: cn=" + std::string(group) + ",ou=nuv-config," + DirectoryLab::kBaseDn +
                "\nchangetype: modify\nreplace: member\nmember: " + DirectoryLab::kAdminDn +
                "\n\n";
    lab->Modify(ldif);
}

} // namespace nuvtest
