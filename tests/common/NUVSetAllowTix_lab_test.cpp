// Forbidding and allowing every ticket of the lab's realm through the
// "kadmin" module's real library. A program of its own: while tickets are
// forbidden nobody else could log in, and its last step puts them back.
#include <map>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KadminCoreLabTest.h"
#include "NUVPrincipalHelpers.h"

using namespace NUV;
using namespace nuvtest;
using testing::HasSubstr;
using testing::Not;

namespace {

// The attributes of every principal as kadmin.local prints them.
std::map<std::string, std::string> Attributes(const DirectoryLab& lab)
{
    std::map<std::string, std::string> found;
    std::istringstream names(lab.KadminLocal("listprincs"));
    for (std::string name; std::getline(names, name);) {
        if (name.empty())
            continue;
        std::istringstream lines(lab.KadminLocal("getprinc " + name));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("Attributes:", 0) == 0)
                found[name] = line;
    }
    return found;
}

bool Forbidden(const std::string& attributes)
{
    return attributes.find("DISALLOW_ALL_TIX") != std::string::npos;
}

using SetAllowTixLabTest = KadminCoreLabTest;

TEST_F(SetAllowTixLabTest, ForbidsAndAllowsEveryTicketOfEveryPrincipal)
{
    INUVKadm5ConnectionPtr session = Session();
    const std::map<std::string, std::string> before = Attributes(*lab);
    ASSERT_GT(before.size(), 5u);
    // However the test ends, the lab's principals are put back.
    const AtScopeExit restore([&] {
        for (const auto& principal : before)
            lab->KadminLocal(std::string("modprinc ") +
                             (Forbidden(principal.second) ? "-allow_tix " : "+allow_tix ") +
                             principal.first);
    });

    std::string log = StderrOf([&] { SetAllowTix(session, false); });
    EXPECT_THAT(log, HasSubstr("Forbid the issuance of any Kerberos tickets for all principals..."));
    const std::map<std::string, std::string> forbidden = Attributes(*lab);
    EXPECT_EQ(forbidden.size(), before.size());
    for (const auto& principal : forbidden)
        EXPECT_TRUE(Forbidden(principal.second)) << principal.first << ": " << principal.second;
    EXPECT_THAT(ErrorOf([&] { lab->Kinit(DirectoryLab::kUser, DirectoryLab::kUserPassword); }),
                Not(testing::IsEmpty()));

    // The session, open before, still works. Every principal is allowed,
    // those the realm made forbidden included; other bits are untouched.
    log = StderrOf([&] { SetAllowTix(session, true); });
    EXPECT_THAT(log, HasSubstr("Allow the issuance of any Kerberos tickets for all principals..."));
    ASSERT_TRUE(Forbidden(before.at("K/M@" + std::string(DirectoryLab::kRealm))));
    std::map<std::string, std::string> allowed = before;
    for (auto& principal : allowed) {
        const size_t at = principal.second.find(" DISALLOW_ALL_TIX");
        if (at != std::string::npos)
            principal.second.erase(at, std::string(" DISALLOW_ALL_TIX").size());
    }
    EXPECT_EQ(Attributes(*lab), allowed);
    EXPECT_NO_THROW(lab->Kinit(DirectoryLab::kUser, DirectoryLab::kUserPassword));
}

} // namespace
