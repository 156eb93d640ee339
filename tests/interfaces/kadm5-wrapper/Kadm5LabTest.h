// What the kadm5 lab programs share: the kadm5 library a program is built
// with (kFlavour says what differs) and a fixture with a core and a fresh
// session of the "kadmin" module against the lab's KDC and kadmind.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "DirectoryLab.h"
#include "INUVKadm5Connection.h"
#include "NUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVKadm5Wrapper.h"
#include "NUVSignals.h"
#include "NUVUtils.h"
#include "TestUtils.h"

namespace kadm5test {

// What differs between the two kadm5 libraries.
struct Flavour {
    const char* name;
    bool local;         // the core loads the server library (SetKadmLocal)
    bool remote;        // initialisation talks to kadmind, with a ticket from the KDC
    bool checksSecrets; // a wrong password or a bare TGT fails the initialisation
};
#ifdef NUV_KADM5_SERVER
// Opens the lab's database directly: password, keytab and credentials are
// not looked at, no ACL is checked, and neither the KDC nor kadmind sees a
// request.
inline constexpr Flavour kFlavour = {"server", true, false, false};
#else
inline constexpr Flavour kFlavour = {"client", false, true, true};
#endif

using Daemon = nuvtest::DirectoryLab::Daemon;

inline const std::string kAdmin = nuvtest::DirectoryLab::kAdmin;
inline const std::string kAdminPassword = nuvtest::DirectoryLab::kAdminPassword;
inline const std::string kRealm = nuvtest::DirectoryLab::kRealm;
inline const std::string kAdminPrincipal = kAdmin + "@" + kRealm;
inline const std::string kKadminService = "kadmin/admin@" + kRealm;

using nuvtest::Occurrences;

class Kadm5LabTest : public testing::Test {
protected:
    void SetUp() override
    {
        NUV_REQUIRE_LAB();
        lab = &nuvtest::DirectoryLab::Get();
        NUV::UseTermColors(false);
        unsetenv("KRB5CCNAME");
        StartCore();
    }
    void TearDown() override
    {
        connection.reset();
        StopCore();
        unsetenv("KRB5CCNAME");
        if (lab != nullptr)
            lab->WriteNuvConf();
        nuvtest::ResetLogProvider();
    }

    void StartCore(const std::map<std::string, std::string>& settings = {})
    {
        lab->WriteNuvConf(settings);
        core = std::make_unique<NUV::CNUVCore>();
        core->SetKadmLocal(kFlavour.local);
        NUV::InitCore(*core);
        wrapper = std::make_shared<NUV::CNUVKadm5Wrapper>(*core);
        connection = wrapper->getConnection();
    }
    void StopCore()
    {
        connection.reset();
        wrapper.reset();
        core.reset();
        NUV::RestoreSignalHandlers();
    }

    // The initialisations that reached the KDC since `mark`.
    int InitCallsSince(const nuvtest::DirectoryLab::LogMark& mark) const
    {
        return Occurrences(lab->LogSince(Daemon::Kdc, mark), "for " + kKadminService);
    }

    // A keytab with the administrator's current keys (the password stays).
    std::string AdminKeytab()
    {
        const std::string path = lab->Dir() + "/admin.keytab";
        if (!std::filesystem::exists(path))
            lab->KadminLocal("ktadd -k " + path + " -norandkey " + kAdmin);
        return path;
    }

    nuvtest::DirectoryLab* lab = nullptr;
    std::unique_ptr<NUV::CNUVCore> core;
    std::shared_ptr<NUV::CNUVKadm5Wrapper> wrapper;
    NUV::INUVKadm5ConnectionPtr connection;
};

} // namespace kadm5test
