// The fixture of the configurator modules' lab tests: a core for the lab
// domain with the real "ldap" and "nuv-config" modules and the three client
// configurator modules, installed into the sandbox's directories as the
// product installs them and initialised in "client" mode; a recording
// "/usr/sbin/pam-auth-update"; and the client files that the configurators
// write kept before each test and put back after it, so the lab's own
// client files (its krb5.conf and ldap.conf) stay for the next test.
//
// A program using it is built with nuv_use_configurator_modules
// (tests/modules/CMakeLists.txt).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "LabCore.h"
#include "RecordingSystemctl.h"

namespace nuvtest {

constexpr const char kLdapcName[] = "nuv-cfg-0ldapc";
constexpr const char kKrb5cName[] = "nuv-cfg-1krb5c";
constexpr const char kNsscName[] = "nuv-cfg-nssc";

class ConfiguratorLabTest : public SeededLabTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new core with `settings` added to the lab's nuv.conf, the
    // interfaces of `modules`, the configurator modules loaded and, unless
    // `mode` is empty, initialised in that mode.
    void StartConfigurators(const std::map<std::string, std::string>& settings = {},
                            const std::string& mode = "client",
                            unsigned modules = labLdap | labConfig);
    // The operation of the registered configurator `name`, as the core runs
    // it, with its result; what it logged goes to `log` when given.
    int Operation(const std::string& name, const std::string& operation,
                  std::string* log = nullptr, const std::string& subsystem = "client");
    // A template variable as the configuration service holds it.
    std::string TemplateValue(const std::string& key);

    // The files the configurators write, with their reserve copies and
    // markers: content by path, none for a missing file.
    static std::map<std::string, std::optional<std::string>> ClientFiles();

    // A controller's host entry whose name only a raw LDIF value can hold.
    void SeedRawHost(const std::string& name, const std::string& flags);
    // A trusted domain whose name or host only a raw LDIF value can hold.
    void SeedRawTrustedDomain(const std::string& name, const std::string& host);

    std::unique_ptr<RecordingProgramAt> pamAuthUpdate;
    TempDir installedTemplates;

private:
    std::map<std::string, std::optional<std::string>> m_kept;
};

// `text` as an LDIF value line of `attr` ("attr:: <base64>").
std::string LdifValue(const std::string& attr, const std::string& text);

} // namespace nuvtest
