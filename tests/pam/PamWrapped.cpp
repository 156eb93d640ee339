/*
 * Runs logins through pam_wrapper in a temporary directory of the test's own, holding the PAM
 * service files and pam_matrix's passdb. The constructor fills in a deny-all "other" service and
 * an empty passdb. Pamtester and Driver build their command lines and run them through RunProgram.
 * Environment preloads the wrapper and points it at that service directory.
 */
#include "PamWrapped.h"

#include <filesystem>
#include <sstream>

namespace nuvtest {

const char* const kPamNuv = NUV_PAM_MODULE;
const char* const kPamMatrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";

// m_dir is declared before both paths, so it exists when they are built from it.
PamServices::PamServices() : m_services(m_dir / "services"), m_passdb(m_dir / "passdb")
{
    std::filesystem::create_directories(m_services);
    // PAM falls back to "other" for a service with no file, so any service the test did not write
    // is refused.
    Service("other", "auth required pam_deny.so\naccount required pam_deny.so\n"
                     "session required pam_deny.so\npassword required pam_deny.so\n");
    Passwords("");
}

void PamServices::Service(const std::string& name, const std::string& lines)
{
    WriteFile(m_services + "/" + name, lines);
}

void PamServices::Passwords(const std::string& lines) { WriteFile(m_passdb, lines); }

std::vector<std::string> PamServices::Environment(const std::vector<std::string>& env) const
{
    // The sanitizers' runtime must come first in a process that loads
    // instrumented code (the module) without being built so itself.
    std::vector<std::string> all = {
        std::string("LD_PRELOAD=") + NUV_PRELOAD_FIRST + "libpam_wrapper.so",
        "PAM_WRAPPER=1",
        "PAM_WRAPPER_SERVICE_DIR=" + m_services,
        "PAM_WRAPPER_USE_SYSLOG=1",
        "PAM_WRAPPER_DISABLE_DEEPBIND=1"};
    all.insert(all.end(), env.begin(), env.end());
    return all;
}

ProgramResult PamServices::Pamtester(const std::string& service, const std::string& user,
                                     const std::vector<std::string>& operations,
                                     const std::string& password,
                                     const std::vector<std::string>& env) const
{
    std::vector<std::string> argv = {"/usr/bin/pamtester", "-v", service, user};
    argv.insert(argv.end(), operations.begin(), operations.end());
    // pamtester lets the module's libraries go with the module, so what
    // they keep looks lost at its exit: leaks are the driver's to find.
    std::vector<std::string> all = {"ASAN_OPTIONS=detect_leaks=0"};
    all.insert(all.end(), env.begin(), env.end());
    // The password goes with a newline so pamtester reads it as one line; an empty one sends
    // nothing.
    return RunProgram(argv, password.empty() ? "" : password + "\n", Environment(all));
}

ProgramResult PamServices::Driver(const std::string& service, const std::string& user,
                                  const std::vector<std::string>& operations,
                                  const std::vector<std::string>& env) const
{
    std::vector<std::string> argv = {NUV_PAM_DRIVER, service, user};
    argv.insert(argv.end(), operations.begin(), operations.end());
    return RunProgram(argv, "", Environment(env));
}

std::vector<std::string> PamServices::Lines(const ProgramResult& run, const std::string& prefix)
{
    std::vector<std::string> lines;
    std::istringstream text(run.out);
    // With the prefix "env", the line "env FOO=1" gives "FOO=1", while "envx FOO" does not match.
    for (std::string line; std::getline(text, line);)
        if (line.compare(0, prefix.size() + 1, prefix + " ") == 0)
            lines.push_back(line.substr(prefix.size() + 1));
    return lines;
}

} // namespace nuvtest
