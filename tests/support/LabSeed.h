// Objects that a lab test puts into the lab domain as root, for the code
// under test to find, and that go again with the seed, so the next test
// finds the lab as lab/seed.ldif left it: entries by raw LDIF, principals
// by kadmin.local. Each helper writes the least that its kind's object
// class needs; `extra` adds LDIF lines ("attr: value\n").
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "DirectoryLab.h"

namespace nuvtest {

class LabSeed {
public:
    explicit LabSeed(const DirectoryLab& lab) : m_lab(lab) {}
    // Removes what was added, newest first; what is gone already is skipped.
    ~LabSeed();
    LabSeed(const LabSeed&) = delete;
    LabSeed& operator=(const LabSeed&) = delete;

    // An entry to add: its DN and its LDIF attribute lines.
    typedef std::pair<std::string, std::string> Record;

    // The entry `dn` with the LDIF attribute lines.
    void Entry(const std::string& dn, const std::string& attributes);
    // Many entries in one Modify: records made in one burst, in
    // the order given, far quicker than one at a time.
    void Entries(const std::vector<Record>& records);
    // uid=<name>,ou=users, a POSIX account of the primary group 2500.
    void User(const std::string& name, unsigned int uid, const std::string& extra = "");
    // A user as above with its principal: a domain user as the product
    // keeps one.
    void Account(const std::string& name, unsigned int uid, const std::string& extra = "");
    // cn=<name>,ou=users.
    void Group(const std::string& name, unsigned int gid, const std::string& extra = "");
    // cn=<name>,ou=policies,ou=nuv-config.
    void Policy(const std::string& name, const std::string& extra = "");
    // cn=<fqdn>,ou=hosts with its flags ("" for none).
    void Host(const std::string& fqdn, const std::string& flags, const std::string& extra = "");
    // cn=<name>,ou=hosts.
    void HostGroup(const std::string& name, const std::string& extra = "");
    // cn=<domain>,ou=trustedDomains with its KDC host.
    void TrustedDomain(const std::string& domain, const std::string& kdc,
                       const std::string& extra = "");
    // A principal with a random key, or with `password` when one is given.
    void Principal(const std::string& name, const std::string& password = "");
    // `count` users "<prefix><i>" (i from 0) of the uids from `firstUid` on,
    // each with `extra`, in one Modify; their names.
    std::vector<std::string> Users(const std::string& prefix, int count, unsigned int firstUid,
                                   const std::string& extra = "");
    // Principals with random keys, made in one kadmin.local run.
    void Principals(const std::vector<std::string>& names);
    // A principal that the code under test makes: it goes with the seed too.
    void AdoptPrincipal(const std::string& name) { m_principals.push_back(name); }

    // "<rdn>,<container>," and the base DN.
    static std::string Dn(const std::string& rdn, const std::string& container);
    // The records that User and Host add, for Entries.
    static Record UserRecord(const std::string& name, unsigned int uid,
                             const std::string& extra = "");
    static Record HostRecord(const std::string& fqdn, const std::string& flags,
                             const std::string& extra = "");

private:
    const DirectoryLab& m_lab;
    std::vector<std::string> m_dns;
    std::vector<std::string> m_principals;
};

// Indexes of the lab domain's database and the server settings they want,
// for the life of the object, beside those the database has (the lab's
// own: those the README asks of a domain, which lab/config.ldif carries),
// for what measures a path on a domain indexed beyond them. An attribute
// indexed already gets the kinds it lacks; one indexed as asked is left
// alone. Made before the entries they serve: slapd indexes what is there
// already in the background.
class LabIndexes {
public:
    // Indexes as olcDbIndex takes them ("uid eq", "cn eq,sub"), and
    // settings of cn=config with their values.
    struct Wanted {
        std::vector<std::string> indexes;
        std::map<std::string, std::string> settings;
    };
    // What the README asks of a domain ("The directory's indexes"): an
    // index for each attribute of its table with the kinds its line names,
    // and the settings of cn=config that a line names (the substring
    // lengths), which the lab has from its start. Throws when the README
    // lists none.
    static const Wanted& Readme();

    LabIndexes(const DirectoryLab& lab, const Wanted& wanted);
    LabIndexes(const DirectoryLab& lab, const std::vector<std::string>& indexes)
        : LabIndexes(lab, Wanted{indexes, {}})
    {
    }
    // Takes out what it added and puts back what it replaced; a lab made
    // anew meanwhile has none of it.
    ~LabIndexes();
    LabIndexes(const LabIndexes&) = delete;
    LabIndexes& operator=(const LabIndexes&) = delete;

private:
    // Makes the change; the LDIF that undoes it.
    static std::string Change(const DirectoryLab& lab, const Wanted& wanted);

    const DirectoryLab& m_lab;
    std::string m_undo;
};

} // namespace nuvtest
