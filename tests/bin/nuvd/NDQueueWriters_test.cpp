// Who wrote a queue record, as the passes judge it: a member host's daemon
// is told by its entry, however the directory spells it, as is a daemon of
// another realm, and nobody else is taken for one.
#include <string>

#include <gtest/gtest.h>

#include "NDQueueWriters.h"

namespace {

TEST(QueueWritersTest, OnlyTheDaemonsOfHostsThatAreNoControllersAreMembers)
{
    const std::string base = "dc=lab,dc=test";
    const nuv_string_list controllers = {"dc1.lab.test", "dc2.lab.test"};
    struct Case {
        const char* dn;
        bool member;
    };
    const Case cases[] = {
        {"uid=nuvd/pc1.lab.test,ou=users,dc=lab,dc=test", true},
        // As the directory may spell it: case, blanks, escapes, a realm.
        {"UID=NUVD/PC1.lab.test, OU=Users,DC=lab,DC=test", true},
        {"uid=nuvd\\2Fpc1.lab.test,ou=users,dc=lab,dc=test", true},
        {"uid=nuvd/pc1.lab.test@LAB.TEST,ou=users,dc=lab,dc=test", true},
        // A name that only begins with a controller's.
        {"uid=nuvd/dc1.lab.test.other,ou=users,dc=lab,dc=test", true},
        {"uid=nuvd/dc1.lab.test,ou=users,dc=lab,dc=test", false},
        {"uid=nuvd/DC2.lab.test.,ou=users,dc=lab,dc=test", false},
        {"uid=nuvd/dc2.lab.test@LAB.TEST,ou=users,dc=lab,dc=test", false},
        {"uid=nuvd/dc2.lab.test@lab.test,ou=users,dc=lab,dc=test", false},
        // A trusted realm's principal of a controller's name, as slapd maps
        // it into ou=users.
        {"uid=nuvd/dc1.lab.test@lab.testing,ou=users,dc=lab,dc=test", true},
        {"uid=nuvd/dc1.lab.test@,ou=users,dc=lab,dc=test", true},
        // The administrators, the root DN, a restore's empty writer, other
        // services and principals, other places.
        {"uid=admin/admin,ou=users,dc=lab,dc=test", false},
        {"cn=manager,dc=lab,dc=test", false},
        {"", false},
        {"uid=nuvd,ou=users,dc=lab,dc=test", false},
        {"uid=nuvd/,ou=users,dc=lab,dc=test", false},
        {"uid=host/pc1.lab.test,ou=users,dc=lab,dc=test", false},
        {"uid=nuvdx/pc1.lab.test,ou=users,dc=lab,dc=test", false},
        {"cn=nuvd/pc1.lab.test,ou=users,dc=lab,dc=test", false},
        {"uid=nuvd/pc1.lab.test,ou=hosts,dc=lab,dc=test", false},
        {"uid=nuvd/pc1.lab.test,ou=users,dc=other,dc=test", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NUV::IsMemberDaemon(c.dn, "nuvd", base, "LAB.TEST", controllers), c.member) << c.dn;
    EXPECT_TRUE(
        NUV::IsMemberDaemon("uid=nuvd/dc1.lab.test,ou=users,dc=lab,dc=test", "nuvd", base,
                            "LAB.TEST", {}));
}

} // namespace
