// The lab set-up of the LDAP module's read and write tests.
#include "LdapLabTree.h"

#include <strings.h>

#include <algorithm>
#include <sstream>

#include "NUVCoreUtils.h"
#include "NUVLdapWrapper.h"
#include "NUVSignals.h"

using namespace NUV;

namespace nuvtest {

namespace {

// Counts RDNs by their commas: "cn=a,ou=T,dc=lab,dc=test" gives 4 and "ou=T,dc=lab,dc=test" gives
// 3.
size_t Depth(const std::string& dn) { return std::count(dn.begin(), dn.end(), ',') + 1; }

// Replaces every "@" of `text` by `dn`.
std::string Placed(const std::string& text, const std::string& dn)
{
    std::string placed;
    // Every '@' is replaced, values included: with tree "ou=T,dc=lab,dc=test", "dn: @\n" becomes
    // "dn: ou=T,dc=lab,dc=test\n".
    for (const char c : text)
        placed += c == '@' ? dn : std::string(1, c);
    return placed;
}

} // namespace

void LdapLabTree::SetUp()
{
    NUV_REQUIRE_LAB();
    lab = &DirectoryLab::Get();
    lab->WriteNuvConf();
    core = std::make_unique<CNUVCore>();
    InitCore(*core);
    // The test's own name is the tree's RDN, so each test writes under a subtree that no other
    // test uses.
    tree = std::string("ou=") + testing::UnitTest::GetInstance()->current_test_info()->name() +
           "," + DirectoryLab::kBaseDn;
    // The tree is added as root before the administrator binds, so it exists for everything the
    // test does afterwards.
    Add("dn: @\nobjectClass: organizationalUnit\n");
    admin = ConnectAs(DirectoryLab::kAdmin, DirectoryLab::kAdminPassword);
}

void LdapLabTree::TearDown()
{
    // The connection and the core go before m_ccache, which holds the KRB5CCNAME that the last
    // ConnectAs set.
    admin.reset();
    core.reset();
    m_ccache.reset();
    ResetLogProvider();
    RestoreSignalHandlers();
    // lab is still null when SetUp stopped before setting it, and then there is no tree to remove.
    if (lab == nullptr)
        return;
    std::vector<std::string> entries = Dns(tree);
    // Deepest entries come first, so each child is deleted before its parent, since LDAP refuses
    // to delete an entry that has children. For example "cn=a,ou=T,…" at depth 4 is deleted before
    // "ou=T,…" at depth 3. The sort is stable, so entries of equal depth keep Dns' alphabetical
    // order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const std::string& a, const std::string& b) { return Depth(a) > Depth(b); });
    std::string ldif;
    for (const std::string& dn : entries)
        ldif += "dn: " + dn + "\nchangetype: delete\n\n";
    // The LDIF is empty when the search found nothing, and then no Modify is sent.
    if (!ldif.empty())
        lab->Modify(ldif);
}

std::shared_ptr<INUVLdapConnection> LdapLabTree::ConnectAs(const std::string& principal,
                                                          const std::string& password)
{
    // The bind reads the variable; later binds of the test set their own.
    m_ccache.reset();
    // The previous ScopedEnv is released before the new one is made, so there is only ever one at
    // a time.
    m_ccache = std::make_unique<ScopedEnv>("KRB5CCNAME", lab->Kinit(principal, password).c_str());
    auto connection = CNUVLdapWrapper(*core).getConnection();
    connection->Connect(DirectoryLab::kServer, NUVAuthCCache);
    return connection;
}

void LdapLabTree::Add(const std::string& ldif) const { lab->Modify(Placed(ldif, tree)); }

std::vector<std::string> LdapLabTree::Values(const std::string& dn, const std::string& attr) const
{
    std::istringstream lines(lab->Search(dn, "(objectClass=*)", "base", {attr}));
    std::vector<std::string> values;
    std::string line;
    while (std::getline(lines, line)) {
        // Only the text before the first colon names the attribute. For "cn: a" the colon is at 2,
        // so the value "a" starts at 4, while "cn:: YQ==" is kept as ":: YQ==".
        const size_t colon = line.find(':');
        // Attribute names are compared without regard to case, as LDAP does, and the dn line and
        // other attributes are skipped.
        if (colon == std::string::npos ||
            strcasecmp(line.substr(0, colon).c_str(), attr.c_str()) != 0)
            continue;
        // "attr:: " marks a base64 value: kept with its mark, never equal to
        // a plain text.
        values.push_back(line.compare(colon, 3, ":: ") == 0 ? line.substr(colon)
                                                              : line.substr(colon + 2));
    }
    return values;
}

bool LdapLabTree::Exists(const std::string& dn) const
{
    // "1.1" asks for no attributes, so any output at all counts as the entry being found.
    return !lab->Search(dn, "(objectClass=*)", "base", {"1.1"}).empty();
}

std::vector<std::string> LdapLabTree::Dns(const std::string& base, const std::string& scope) const
{
    std::istringstream lines(lab->Search(base, "(objectClass=*)", scope, {"1.1"}));
    std::vector<std::string> dns;
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("dn: ", 0) == 0)
            dns.push_back(line.substr(4));
    // The list is sorted so that tests compare it independently of the server's order.
    std::sort(dns.begin(), dns.end());
    return dns;
}

std::string LdapLabTree::OperationsSince(const DirectoryLab::LogMark& mark)
{
    // The number increases with each call, so the first call searches "(cn=sentinel-1)", the next
    // "(cn=sentinel-2)", and no earlier search in the log has the same filter.
    const std::string filter = "(cn=sentinel-" + std::to_string(++m_sentinels) + ")";
    std::list<std::string> none;
    // A base search on the tree; its result is discarded, and only its line in slapd's log marks
    // where reading stops.
    admin->Search(tree, filter, none, alsBase);
    return lab->SlapdStatsBefore(mark, filter);
}

} // namespace nuvtest
