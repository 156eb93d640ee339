// What the lab programs of the core's Kerberos helpers share: a core of the
// lab domain that loads the "kadmin" module's real library from the module
// directory, as a program's core does, and sessions of that module logged in
// to the lab's kadmind. The program defines NUV_KADM5_MODULE, the built
// module.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DirectoryLab.h"
#include "INUVKadm5Connection.h"
#include "NUVCoreUtils.h"
#include "NUVSignals.h"
#include "NUVUtils.h"
#include "TestCore.h"
#include "TestUtils.h"

namespace nuvtest {

class KadminCoreLabTest : public testing::Test {
protected:
    void SetUp() override
    {
        NUV_REQUIRE_LAB();
        lab = &DirectoryLab::Get();
        NUV::UseTermColors(false);
        unsetenv("KRB5CCNAME");
        const std::filesystem::path dir = "/usr/lib/x86_64-linux-gnu/nuv";
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(NUV_KADM5_MODULE, dir / "libnuv-kadm5-wrapper.so",
                                   std::filesystem::copy_options::overwrite_existing);
        StartCore();
    }

    void TearDown() override
    {
        StopCore();
        unsetenv("KRB5CCNAME");
        if (lab != nullptr)
            lab->WriteNuvConf();
        ResetLogProvider();
    }

    // A new core for the lab domain, with the settings changed, using the
    // "kadmin" interface. The sessions of the last core end first: their
    // code goes with its module.
    void StartCore(const std::map<std::string, std::string>& settings = {})
    {
        StopCore();
        lab->WriteNuvConf(settings);
        core = std::make_unique<TestCore>();
        NUV::InitCore(*core);
        core->UseInterface("kadmin", "client");
    }

    void StopCore()
    {
        sessions.clear();
        core.reset();
        NUV::RestoreSignalHandlers();
    }

    // A session of its own, logged in with administration rights as
    // `principal`, the lab's administrator unless named; it lasts as long
    // as the core.
    NUV::INUVKadm5ConnectionPtr Session(const std::string& principal = DirectoryLab::kAdmin,
                                        const std::string& password = DirectoryLab::kAdminPassword)
    {
        NUV::INUVKadm5ConnectionPtr session = NUV::NewKadm5Session(*core);
        session->ConnectPassword(principal, password, true, false);
        sessions.push_back(session);
        return session;
    }

    DirectoryLab* lab = nullptr;
    std::unique_ptr<TestCore> core;
    std::vector<NUV::INUVKadm5ConnectionPtr> sessions;
};

} // namespace nuvtest
