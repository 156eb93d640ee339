// Entries and principals put into the lab for one test, and taken out again.
#include "LabSeed.h"

#include <cstdio>
#include <set>
#include <sstream>

#include "TestUtils.h"

namespace nuvtest {

LabSeed::~LabSeed()
{
    if (!m_dns.empty()) {
        // On past entries that the test removed itself. A lab it cannot
        // reach (a test that stopped slapd and failed before starting it
        // again) is told like any failure: a destructor that throws ends
        // the program.
        try {
            const std::string failures =
                m_lab.DeleteEntries(std::vector<std::string>(m_dns.rbegin(), m_dns.rend()));
            if (!failures.empty())
                std::fprintf(stderr, "seed: %s", failures.c_str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "seed: %s\n", e.what());
        }
    }
    if (!m_principals.empty()) {
        std::vector<std::string> queries;
        for (auto name = m_principals.rbegin(); name != m_principals.rend(); ++name)
            queries.push_back("delprinc -force " + *name);
        try {
            m_lab.KadminLocal(queries);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "seed: %s\n", e.what());
        }
    }
}

std::string LabSeed::Dn(const std::string& rdn, const std::string& container)
{
    return rdn + "," + container + "," + DirectoryLab::kBaseDn;
}

void LabSeed::Entry(const std::string& dn, const std::string& attributes)
{
    Entries({{dn, attributes}});
}

void LabSeed::Entries(const std::vector<Record>& records)
{
    std::string ldif;
    for (const Record& record : records)
        ldif += "dn: " + record.first + "\n" + record.second + "\n";
    m_lab.Modify(ldif);
    for (const Record& record : records)
        m_dns.push_back(record.first);
}

LabSeed::Record LabSeed::UserRecord(const std::string& name, unsigned int uid,
                                    const std::string& extra)
{
    return {Dn("uid=" + name, "ou=users"),
            "objectClass: inetOrgPerson\nobjectClass: posixAccount\nobjectClass: shadowAccount\n"
            "objectClass: x-nuv-user\nuid: " + name + "\ncn: " + name + "\nsn: " + name +
                "\nuidNumber: " + std::to_string(uid) +
                "\ngidNumber: 2500\nhomeDirectory: /home/" + name + "\n" + extra};
}

LabSeed::Record LabSeed::HostRecord(const std::string& fqdn, const std::string& flags,
                                    const std::string& extra)
{
    return {Dn("cn=" + fqdn, "ou=hosts"),
            "objectClass: x-nuv-host-object\ncn: " + fqdn + "\n" +
                (flags.empty() ? "" : "x-nuv-host-flags: " + flags + "\n") + extra};
}

void LabSeed::User(const std::string& name, unsigned int uid, const std::string& extra)
{
    Entries({UserRecord(name, uid, extra)});
}

void LabSeed::Account(const std::string& name, unsigned int uid, const std::string& extra)
{
    User(name, uid, extra);
    Principal(name);
}

void LabSeed::Group(const std::string& name, unsigned int gid, const std::string& extra)
{
    Entry(Dn("cn=" + name, "ou=users"), "objectClass: posixGroup\ncn: " + name +
                                            "\ngidNumber: " + std::to_string(gid) + "\n" + extra);
}

void LabSeed::Policy(const std::string& name, const std::string& extra)
{
    Entry(Dn("cn=" + name, "ou=policies,ou=nuv-config"),
          "objectClass: x-nuv-krb5-pass-policy\ncn: " + name + "\n" + extra);
}

void LabSeed::Host(const std::string& fqdn, const std::string& flags, const std::string& extra)
{
    Entries({HostRecord(fqdn, flags, extra)});
}

void LabSeed::HostGroup(const std::string& name, const std::string& extra)
{
    Entry(Dn("cn=" + name, "ou=hosts"), "objectClass: x-nuv-host-group-object\ncn: " + name +
                                            "\n" + extra);
}

void LabSeed::TrustedDomain(const std::string& domain, const std::string& kdc,
                            const std::string& extra)
{
    Entry(Dn("cn=" + domain, "ou=trustedDomains"),
          "objectClass: x-nuv-trusted-domain-object\ncn: " + domain + "\nhost: " + kdc + "\n" +
              extra);
}

std::vector<std::string> LabSeed::Users(const std::string& prefix, int count,
                                        unsigned int firstUid, const std::string& extra)
{
    std::vector<Record> records;
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back(prefix + std::to_string(i));
        records.push_back(UserRecord(names.back(), firstUid + static_cast<unsigned>(i), extra));
    }
    Entries(records);
    return names;
}

void LabSeed::Principals(const std::vector<std::string>& names)
{
    std::vector<std::string> queries;
    for (const std::string& name : names)
        queries.push_back("addprinc -randkey " + name);
    m_lab.KadminLocal(queries);
    m_principals.insert(m_principals.end(), names.begin(), names.end());
}

void LabSeed::Principal(const std::string& name, const std::string& password)
{
    m_lab.KadminLocal("addprinc " + (password.empty() ? "-randkey" : "-pw " + password) + " " +
                      name);
    m_principals.push_back(name);
}

// ---------------------------------------------------------------------------

const std::vector<std::string>& LabIndexes::Readme()
{
    static const std::vector<std::string> indexes = {
        "uid eq",
        "uidNumber eq",
        "gidNumber eq",
        "cn eq",
        "memberUid eq",
        "member eq",
        "x-nuv-allowed-hosts eq",
        "x-nuv-allowed-host-groups eq",
        "x-nuv-user-home-server eq",
        "x-nuv-hosts eq",
        "x-nuv-kppolicy eq",
        "x-nuv-user-cap pres",
        "x-nuv-host-flags pres",
        "x-nuv-id eq",
        "createTimestamp eq",
        "x-nuv-status eq",
        "x-nuv-task eq",
        "x-nuv-task-data eq",
        "documentLocation eq",
    };
    return indexes;
}

namespace {

// The attributes or index types of one olcDbIndex value ("a,b eq,sub").
std::set<std::string> Listed(const std::string& list)
{
    std::set<std::string> items;
    std::istringstream parts(list);
    std::string item;
    while (std::getline(parts, item, ','))
        items.insert(item);
    return items;
}

// Whether the lab's database has the index `index` ("attr type") already,
// alone or among others.
bool Indexed(const std::string& database, const std::string& index)
{
    const size_t space = index.find(' ');
    const std::string attr = index.substr(0, space);
    const std::string type = space == std::string::npos ? "" : index.substr(space + 1);
    std::istringstream lines(database);
    std::string line;
    const std::string prefix = "olcDbIndex: ";
    while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        const std::string value = line.substr(prefix.size());
        const size_t split = value.find(' ');
        if (Listed(value.substr(0, split)).count(attr) != 0 &&
            (type.empty() ||
             (split != std::string::npos && Listed(value.substr(split + 1)).count(type) != 0)))
            return true;
    }
    return false;
}

} // namespace

LabIndexes::LabIndexes(const DirectoryLab& lab, const std::vector<std::string>& indexes)
    : m_lab(lab)
{
    // The lab indexes what the README asks already: only the others come.
    const std::string database =
        m_lab.Search(DirectoryLab::kDatabaseDn, "(objectClass=*)", "base", {"olcDbIndex"});
    for (const std::string& index : indexes)
        if (!Indexed(database, index))
            m_indexes.push_back(index);
    if (!m_indexes.empty())
        m_lab.Modify(Change("add"));
}

LabIndexes::~LabIndexes()
{
    if (m_indexes.empty())
        return;
    try {
        m_lab.Modify(Change("delete"));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "indexes: %s\n", e.what());
    }
}

std::string LabIndexes::Change(const char* op) const
{
    std::string ldif = std::string("dn: ") + DirectoryLab::kDatabaseDn +
                       "\nchangetype: modify\n" + op + ": olcDbIndex\n";
    for (const std::string& index : m_indexes)
        ldif += "olcDbIndex: " + index + "\n";
    return ldif;
}

} // namespace nuvtest
