// The lab of the login module's lab programs: this host's workstations and
// their host group, domain users in the directory and the name service,
// SSSD's InfoPipe stand-in on a test system bus, and nuv.conf for a member
// host of the lab, with what each test changes put back.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DirectoryLab.h"
#include "LabSeed.h"
#include "PamTest.h"
#include "RecordingSystemctl.h"
#include "TestInfoPipe.h"
#include "TestSysLog.h"
#include "TestSystemBus.h"

namespace nuvtest {

// The workstation the tests' host is.
extern const char* const kWs1;

using Attributes = std::vector<std::pair<std::string, std::vector<std::string>>>;

// A user SSSD knows, with its extra attributes.
InfoPipeUser Known(const std::string& name, Attributes attributes);

// Seeds: hosts ws1 and ws2 ("[D]"), the host group "wsgroup" of ws1; users
// with principals (password "<name>-pw") hana 3101 (allowed on ws1 and ws2),
// ivan 3102 (allowed through "nosuchgroup" and "wsgroup"), olga 3104
// (allowed nowhere), and the principal "gone", whose entry went; all four
// in the name service with homes "/home/<name>", and the groups audio (29)
// and proj (3200, hana).
class PamLabTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // SSSD's answers: the domain's state and the users it knows.
    void Sssd(bool online, std::vector<InfoPipeUser> known);
    // nuv.conf for the lab with `settings` and the product's modules in
    // place, as the login module's core finds them.
    void Configure(const std::map<std::string, std::string>& settings = {});

    DirectoryLab* lab = nullptr;
    std::unique_ptr<LabSeed> seed;
    std::unique_ptr<DomainUsers> users;
    static std::unique_ptr<TestSystemBus> bus;
    std::unique_ptr<TestInfoPipe> infoPipe;
    RecordingSystemctl systemctl;
    std::vector<SysLogSink::Line> lines;

private:
    std::string m_keptSssd;
    std::string m_keptHosts;
};

} // namespace nuvtest
