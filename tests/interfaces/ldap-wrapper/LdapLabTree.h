// The set-up of the LDAP module's lab tests of reads and writes: a core
// loaded with the lab's "/etc/nuv/nuv.conf", a connection bound as the lab's
// administrator with GSSAPI, and a small tree of the test's own under the
// lab's base, removed afterwards with everything the test put below it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DirectoryLab.h"
#include "INUVLdapWrapper.h"
#include "NUVCore.h"
#include "TestUtils.h"

namespace nuvtest {

class LdapLabTree : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new connection bound with GSSAPI as `principal`.
    std::shared_ptr<NUV::INUVLdapConnection> ConnectAs(const std::string& principal,
                                                       const std::string& password);

    // Adds entries as root: LDIF whose "@" stands for the tree's DN.
    void Add(const std::string& ldif) const;
    // "<rdn>,<tree>".
    std::string Dn(const std::string& rdn) const { return rdn + "," + tree; }
    // The values of `attr` of the entry `dn` as root reads them, in the
    // server's order (plain texts only).
    std::vector<std::string> Values(const std::string& dn, const std::string& attr) const;
    // Whether the entry exists, as root sees it.
    bool Exists(const std::string& dn) const;
    // The DNs below and at `base` in `scope` ("base", "one", "sub"), sorted.
    std::vector<std::string> Dns(const std::string& base, const std::string& scope = "sub") const;

    // slapd's operations since `mark`, up to a search of the administrator's
    // connection for a filter of its own, which comes after everything the
    // connection sent before.
    std::string OperationsSince(const DirectoryLab::LogMark& mark);

    DirectoryLab* lab = nullptr;
    std::unique_ptr<NUV::CNUVCore> core;
    std::string tree; // "ou=<test>,<base>"
    std::shared_ptr<NUV::INUVLdapConnection> admin;

private:
    std::unique_ptr<ScopedEnv> m_ccache;
    int m_sentinels = 0;
};

} // namespace nuvtest
