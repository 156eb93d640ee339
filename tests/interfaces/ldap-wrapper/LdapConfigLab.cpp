// The fixture of the lab tests of the directory server's configuration.
#include "LdapConfigLab.h"

#include <sstream>

#include "NUVCoreUtils.h"
#include "NUVLdapWrapper.h"
#include "NUVSignals.h"
#include "TestUtils.h"

using namespace NUV;

namespace nuvtest {

const char* const kConfigAccess =
    "Insufficient access. The user should have administrator privilege.";

void LdapConfigLab::SetUp()
{
    NUV_REQUIRE_LAB();
    lab = &DirectoryLab::Get();
    lab->WriteNuvConf();
    core = std::make_unique<CNUVCore>();
    InitCore(*core);
    admin = Connected(DirectoryLab::kAdmin, DirectoryLab::kAdminPassword);
}

void LdapConfigLab::TearDown()
{
    admin.reset();
    core.reset();
    ResetLogProvider();
    RestoreSignalHandlers();
}

std::function<void()> Guarded(std::function<void()> restore)
{
    return [restore] {
        try {
            restore();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "putting the lab back failed: " << e.what();
        }
    };
}

std::shared_ptr<INUVLdapConnection> LdapConfigLab::Connected(const std::string& principal,
                                                            const std::string& password)
{
    // Only the bind reads the cache.
    ScopedEnv ccache("KRB5CCNAME", lab->Kinit(principal, password).c_str());
    auto connection = CNUVLdapWrapper(*core).getConnection();
    connection->Connect(DirectoryLab::kServer, NUVAuthCCache);
    return connection;
}

std::string LdapConfigLab::OpsSince(const DirectoryLab::LogMark& mark)
{
    static int sent = 0;
    const std::string end = "(cn=end-of-ops-" + std::to_string(++sent) + ")";
    lab->Search(DirectoryLab::kBaseDn, end, "base", {"cn"});
    return lab->SlapdStatsSince(mark, end);
}

std::string LdapConfigLab::WritesSince(const DirectoryLab::LogMark& mark)
{
    std::istringstream lines(OpsSince(mark));
    std::string line, writes;
    while (std::getline(lines, line))
        for (const char* op : {" MOD ", " ADD ", " DEL ", " MODRDN "})
            if (line.find(op) != std::string::npos)
                writes += line + "\n";
    return writes;
}

std::list<std::string> LdapConfigLab::Stored(const std::string& dn, const std::string& attr)
{
    std::istringstream lines(lab->Search(dn, "(objectClass=*)", "base", {attr}));
    std::list<std::string> values;
    std::string line;
    const std::string prefix = attr + ": ";
    while (std::getline(lines, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            values.push_back(line.substr(prefix.size()));
    return values;
}

} // namespace nuvtest
