// The fixture of the lab tests of the directory server's configuration: a
// core on the lab's "/etc/nuv/nuv.conf" and GSSAPI connections of the lab's
// accounts, with slapd's log of what they sent and the lab's own reads.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "DirectoryLab.h"
#include "INUVLdapWrapper.h"
#include "NUVCore.h"

namespace nuvtest {

class LdapConfigLab : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A connection bound with the tickets of `principal`.
    std::shared_ptr<NUV::INUVLdapConnection> Connected(const std::string& principal,
                                                        const std::string& password);

    // slapd's operations since `mark`, complete: the lab sends a search after
    // them and waits for it.
    std::string OpsSince(const DirectoryLab::LogMark& mark);
    // The writes among them (modify, add, delete and rename lines).
    std::string WritesSince(const DirectoryLab::LogMark& mark);

    // The values of `attr` of the entry `dn`, read by the lab as root.
    std::list<std::string> Stored(const std::string& dn, const std::string& attr);

    DirectoryLab* lab = nullptr;
    std::unique_ptr<NUV::CNUVCore> core;
    std::shared_ptr<NUV::INUVLdapConnection> admin; // admin/admin, manages cn=config
};

// `restore` for AtScopeExit, which must not throw: a failure to put the lab
// back fails the test.
std::function<void()> Guarded(std::function<void()> restore);

// The text of a reader who may not see the configuration.
extern const char* const kConfigAccess;

} // namespace nuvtest
