// Entries and principals put into the lab for one test, and taken out again.
#include "LabSeed.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <sstream>
#include <stdexcept>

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

namespace {

// The texts between backquotes in `text`, and what follows the last one.
std::vector<std::string> Quoted(const std::string& text, std::string* after = nullptr)
{
    std::vector<std::string> quoted;
    size_t at = 0;
    for (size_t open = text.find('`'); open != std::string::npos; open = text.find('`', at)) {
        const size_t close = text.find('`', open + 1);
        if (close == std::string::npos)
            break;
        quoted.push_back(text.substr(open + 1, close - open - 1));
        at = close + 1;
    }
    if (after != nullptr)
        *after = text.substr(at);
    return quoted;
}

// The words of `text` between `separators`, without blanks.
std::vector<std::string> Words(const std::string& text, const char* separators)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find_first_of(separators, at), text.size());
        const std::string word = text.substr(at, end - at);
        const size_t first = word.find_first_not_of(' ');
        if (first != std::string::npos)
            words.push_back(word.substr(first, word.find_last_not_of(' ') - first + 1));
        at = end + 1;
    }
    return words;
}

// The values of `attr` in the LDIF of one entry, folded lines joined.
std::vector<std::string> LdifValues(const std::string& ldif, const std::string& attr)
{
    std::vector<std::string> lines;
    std::istringstream in(ldif);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == ' ' && !lines.empty())
            lines.back() += line.substr(1);
        else
            lines.push_back(line);
    }
    std::vector<std::string> values;
    const std::string prefix = attr + ": ";
    for (const std::string& one : lines)
        if (strncasecmp(one.c_str(), prefix.c_str(), prefix.size()) == 0)
            values.push_back(one.substr(prefix.size()));
    return values;
}

// One olcDbIndex value: its attributes and the kinds of index they get.
struct IndexValue {
    std::vector<std::string> attrs;
    std::set<std::string> kinds;
};

IndexValue Parsed(const std::string& value)
{
    const std::vector<std::string> parts = Words(value, " \t");
    IndexValue parsed;
    if (!parts.empty())
        parsed.attrs = Words(parts[0], ",");
    for (size_t i = 1; i < parts.size(); ++i)
        for (const std::string& kind : Words(parts[i], ","))
            parsed.kinds.insert(kind);
    return parsed;
}

std::string Joined(const std::set<std::string>& kinds)
{
    std::string joined;
    for (const std::string& kind : kinds)
        joined += (joined.empty() ? "" : ",") + kind;
    return joined;
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

const LabIndexes::Wanted& LabIndexes::Readme()
{
    static const Wanted wanted = [] {
        Wanted readme;
        for (const std::vector<std::string>& row : ReadmeTableUnder("The directory's indexes")) {
            if (row.size() < 2)
                continue;
            const std::string kinds = Joined([&] {
                const std::vector<std::string> words = Words(row[1], ",");
                return std::set<std::string>(words.begin(), words.end());
            }());
            for (const std::string& attr : Quoted(row[0]))
                readme.indexes.push_back(attr + " " + kinds);
            std::string after;
            const std::vector<std::string> named = Quoted(row.size() > 2 ? row[2] : "", &after);
            const std::vector<std::string> value = Words(after, " .;");
            for (const std::string& name : named)
                if (name.compare(0, 3, "olc") == 0 && !value.empty())
                    readme.settings[name] = value.front();
        }
        if (readme.indexes.empty())
            throw std::runtime_error("the README lists no indexes of the directory");
        return readme;
    }();
    return wanted;
}

LabIndexes::LabIndexes(const DirectoryLab& lab, const Wanted& wanted)
    : m_lab(lab), m_undo(Change(lab, wanted))
{
}

LabIndexes::~LabIndexes()
{
    try {
        if (!m_undo.empty())
            m_lab.Modify(m_undo);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "indexes: %s\n", e.what());
    }
}

std::string LabIndexes::Change(const DirectoryLab& lab, const Wanted& wanted)
{
    std::string change;
    std::string undo;
    // The settings first: the substring indexes are made by them.
    if (!wanted.settings.empty()) {
        std::vector<std::string> names;
        for (const auto& setting : wanted.settings)
            names.push_back(setting.first);
        const std::string now = lab.Search("cn=config", "(objectClass=*)", "base", names);
        std::string set, back;
        for (const auto& setting : wanted.settings) {
            const std::vector<std::string> old = LdifValues(now, setting.first);
            if (old.size() == 1 && old.front() == setting.second)
                continue;
            set += "replace: " + setting.first + "\n" + setting.first + ": " + setting.second +
                   "\n-\n";
            back += old.empty() ? "delete: " + setting.first + "\n-\n"
                                : "replace: " + setting.first + "\n" + setting.first + ": " +
                                      old.front() + "\n-\n";
        }
        if (!set.empty()) {
            change += "dn: cn=config\nchangetype: modify\n" + set + "\n";
            undo += "dn: cn=config\nchangetype: modify\n" + back + "\n";
        }
    }
    // The kinds each attribute wants, by its name in lower case.
    std::map<std::string, std::pair<std::string, std::set<std::string>>> wants;
    for (const std::string& index : wanted.indexes) {
        const IndexValue parsed = Parsed(index);
        for (const std::string& attr : parsed.attrs) {
            auto& want = wants[Lower(attr)];
            want.first = attr;
            want.second.insert(parsed.kinds.begin(), parsed.kinds.end());
        }
    }
    // A value that lacks kinds for one of its attributes is replaced by
    // one value for each of them, with the kinds they lack added.
    std::vector<std::string> removed, added;
    const std::vector<std::string> present = LdifValues(
        lab.Search(DirectoryLab::kDatabaseDn, "(objectClass=*)", "base", {"olcDbIndex"}),
        "olcDbIndex");
    for (const std::string& value : present) {
        const IndexValue parsed = Parsed(value);
        bool lacking = false;
        for (const std::string& attr : parsed.attrs) {
            const auto want = wants.find(Lower(attr));
            if (want != wants.end())
                for (const std::string& kind : want->second.second)
                    lacking = lacking || parsed.kinds.count(kind) == 0;
        }
        std::vector<std::string> attrs;
        for (const std::string& attr : parsed.attrs) {
            const auto want = wants.find(Lower(attr));
            std::set<std::string> kinds = parsed.kinds;
            if (want != wants.end()) {
                kinds.insert(want->second.second.begin(), want->second.second.end());
                wants.erase(want);
            }
            if (lacking)
                added.push_back(attr + " " + Joined(kinds));
        }
        if (lacking)
            removed.push_back(value);
    }
    for (const auto& want : wants)
        added.push_back(want.second.first + " " + Joined(want.second.second));
    const auto values = [](const char* op, const std::vector<std::string>& of) {
        std::string text = std::string(op) + ": olcDbIndex\n";
        for (const std::string& value : of)
            text += "olcDbIndex: " + value + "\n";
        return text + "-\n";
    };
    if (!removed.empty() || !added.empty()) {
        const std::string head =
            std::string("dn: ") + DirectoryLab::kDatabaseDn + "\nchangetype: modify\n";
        change += head + (removed.empty() ? "" : values("delete", removed)) +
                  (added.empty() ? "" : values("add", added)) + "\n";
        undo = head + (added.empty() ? "" : values("delete", added)) +
               (removed.empty() ? "" : values("add", removed)) + "\n" + undo;
    }
    if (!change.empty())
        lab.Modify(change);
    return undo;
}

} // namespace nuvtest
