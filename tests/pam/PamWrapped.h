// Logins through the real pam_nuv.so under pam_wrapper: a directory of PAM
// service files of the test's own (the system's /etc/pam.d is not read), and
// runs of pamtester and of the libpamtest driver (PamDriver.cpp) with the
// wrapper preloaded. The PAM system log goes to the system log (TestSysLog.h).
#pragma once

#include <string>
#include <vector>

#include "TestUtils.h"

namespace nuvtest {

// The module under test and pam_wrapper's pam_matrix.
extern const char* const kPamNuv;
extern const char* const kPamMatrix;

class PamServices {
public:
    // A directory whose "other" service refuses everything.
    PamServices();
    // The service file `name` with these lines.
    void Service(const std::string& name, const std::string& lines);
    // The passdb of pam_matrix: "user:password:service" lines.
    const std::string& passdb() const { return m_passdb; }
    void Passwords(const std::string& lines);

    // pamtester -v <service> <user> <operations...>, the password on its
    // standard input; `env` adds to the wrapper's environment.
    ProgramResult Pamtester(const std::string& service, const std::string& user,
                            const std::vector<std::string>& operations,
                            const std::string& password = "",
                            const std::vector<std::string>& env = {}) const;
    // The libpamtest driver: "<operation>[=<expected>]" each (see
    // PamDriver.cpp).
    ProgramResult Driver(const std::string& service, const std::string& user,
                         const std::vector<std::string>& operations,
                         const std::vector<std::string>& env = {}) const;
    // The driver's output lines that begin with `prefix` + " ", without it.
    static std::vector<std::string> Lines(const ProgramResult& run, const std::string& prefix);

private:
    std::vector<std::string> Environment(const std::vector<std::string>& env) const;

    TempDir m_dir;
    std::string m_services;
    std::string m_passdb;
};

} // namespace nuvtest
