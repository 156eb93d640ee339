#include "PamLab.h"

#include <filesystem>

#include "LabCore.h"

namespace nuvtest {

namespace {

namespace fs = std::filesystem;

// Saved in SetUp and restored, or removed, in TearDown.
const char* const kSssdConf = "/etc/sssd/sssd.conf";

} // namespace

const char* const kWs1 = "ws1.lab.test";

// Static, so it outlives each test and is made by the first SetUp only.
std::unique_ptr<TestSystemBus> PamLabTest::bus;

InfoPipeUser Known(const std::string& name, Attributes attributes)
{
    InfoPipeUser user;
    user.name = name;
    user.attributes = std::move(attributes);
    return user;
}

void PamLabTest::SetUp()
{
    // TearDown's null check on lab tells a SetUp that ended here from one that went on.
    NUV_REQUIRE_LAB();
    lab = &DirectoryLab::Get();
    // The login's session of the directory logs in from the user's TGT.
    lab->KadminLocal("modprinc +allow_tgs_req kadmin/admin");
    seed = std::make_unique<LabSeed>(*lab);
    seed->Host(kWs1, "");
    seed->Host("ws2.lab.test", "[D]");
    seed->HostGroup("wsgroup", "x-nuv-hosts: ws1.lab.test\n");
    // Two allowed-host lines, so hana may use both ws1 and ws2.
    seed->User("hana", 3101, "x-nuv-allowed-hosts: ws1.lab.test\n"
                             "x-nuv-allowed-hosts: ws2.lab.test\n");
    // A group that does not exist is listed before wsgroup, whose only host is ws1.
    seed->User("ivan", 3102, "x-nuv-allowed-host-groups: nosuchgroup\n"
                             "x-nuv-allowed-host-groups: wsgroup\n");
    seed->User("olga", 3104);
    for (const char* name : {"hana", "ivan", "olga", "gone"})
        seed->Principal(name, std::string(name) + "-pw");
    users = std::make_unique<DomainUsers>();
    users->User("hana", 3101, "/home/hana");
    users->User("ivan", 3102, "/home/ivan");
    // "gone" has a principal and a local row but no seeded directory user.
    users->User("gone", 3103, "/home/gone");
    users->User("olga", 3104, "/home/olga");
    users->Group("audio", 29, {});
    users->Group("proj", 3200, {"hana"});
    // libdbus keeps the system bus's address from its first use: one bus
    // serves every test of the program.
    if (!bus)
        bus = std::make_unique<TestSystemBus>();
    // The workstations are names of the lab host's address (after the
    // server's, which stays the name of that address).
    m_keptHosts = ReadFile("/etc/hosts");
    // One line is appended to the kept text, so TearDown can write back the file exactly as it
    // was.
    WriteFile("/etc/hosts", m_keptHosts + std::string(DirectoryLab::kServerAddress) +
                                "\tws1.lab.test ws2.lab.test ws9.lab.test\n");
    if (Exists(kSssdConf))
        m_keptSssd = ReadFile(kSssdConf);
}

void PamLabTest::TearDown()
{
    if (lab == nullptr)
        return;
    // Released in the reverse of creation.
    infoPipe.reset();
    users.reset();
    seed.reset();
    WriteFile("/etc/hosts", m_keptHosts);
    std::error_code ignored;
    if (m_keptSssd.empty())
        fs::remove(kSssdConf, ignored);
    else
        WriteFile(kSssdConf, m_keptSssd);
    unsetenv("KRB5CCNAME");
    unsetenv("NUV_DOMAIN");
    // Undoes the +allow_tgs_req given in SetUp.
    lab->KadminLocal("modprinc -allow_tgs_req kadmin/admin");
    ResetLogProvider();
}

void PamLabTest::Sssd(bool online, std::vector<InfoPipeUser> known)
{
    // The old InfoPipe goes before the new one is built, so two never exist at once.
    infoPipe.reset();
    infoPipe = std::make_unique<TestInfoPipe>(std::vector<InfoPipeDomain>{{"lab.test", online}},
                                              std::move(known));
}

void PamLabTest::Configure(const std::map<std::string, std::string>& settings)
{
    // Defaults that the caller's settings override by key: {"NETWORK_FS_TYPE", "nfs"} replaces
    // "none", and the other keys stay.
    std::map<std::string, std::string> all = {{"NUV_HOSTNAME", kWs1},
                                              {"NETWORK_FS_TYPE", "none"},
                                              {"ALLOWED_LOCAL_GROUPS", "audio,video,nosuch"},
                                              {"NUV_CFG_TEMPL_DIR", NUV_TEMPLATE_DIR},
                                              {"NUV_CFG_DIR", NUV_TEMPLATE_DIR}};
    for (const auto& setting : settings)
        all[setting.first] = setting.second;
    // The core is released as soon as it is started.
    StartLabCore(*lab, labLdap | labKadmin | labConfig, all).reset();
}

} // namespace nuvtest
