// The fixture of the lab tests of the directory server's configuration.
#include "LdapConfigLab.h"

#include <sstream>

namespace nuvtest {

// The module's access text without the "OpenLDAP error " prefix that the lab tests of the
// connection put in front of it.
const char* const kConfigAccess =
    "Insufficient access. The user should have administrator privilege.";

std::string LdapConfigLab::WritesSince(const DirectoryLab::LogMark& mark)
{
    std::istringstream lines(OperationsSince(mark));
    std::string line, writes;
    // The markers keep their spaces, so " MOD " does not match a " MODRDN " line, and a longer
    // word that merely contains ADD or DEL is not taken as a write.
    while (std::getline(lines, line))
        for (const char* op : {" MOD ", " ADD ", " DEL ", " MODRDN "})
            if (line.find(op) != std::string::npos)
                writes += line + "\n";
    return writes;
}

std::function<void()> Guarded(std::function<void()> restore)
{
    return [restore] {
        try {
            // Only std::exception is turned into a test failure here; anything else thrown by
            // restore still leaves the lambda.
            restore();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "putting the lab back failed: " << e.what();
        }
    };
}

} // namespace nuvtest
