// A stand-in for SSSD's InfoPipe service on a test's system bus
// (TestSystemBus): a forked libdbus service that owns
// "org.freedesktop.sssd.infopipe" and answers the domain and user lookups
// from a table, each call well or in one of the malformed ways a test asks
// for. It records every call it receives, so tests can check the names and
// arguments sent.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "TestUtils.h"

namespace nuvtest {

// How the service answers one call.
enum class InfoPipeReply {
    Normal,       // as SSSD answers
    NoArguments,  // a method return without arguments
    String,       // a string where another type belongs
    OtherVariant, // a variant holding a dictionary of strings to strings
    Error,        // a D-Bus error
    Never,        // no answer: the caller runs into its time-out
};

struct InfoPipeDomain {
    std::string name; // as SSSD names it: without a leading period
    bool online = true;
    InfoPipeReply find = InfoPipeReply::Normal;     // "FindDomainByName"
    InfoPipeReply isOnline = InfoPipeReply::Normal; // "IsOnline"
};

struct InfoPipeUser {
    std::string name;
    // The extra attributes, each with its values in order.
    std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
    InfoPipeReply find = InfoPipeReply::Normal; // "FindByName"
    InfoPipeReply get = InfoPipeReply::Normal;  // "Get" of "extraAttributes"
};

class TestInfoPipe {
public:
    // Forks the service on the current system bus and returns once it owns
    // its name; throws std::runtime_error when it cannot. Names not in the
    // table are answered with SSSD's "not found" error.
    TestInfoPipe(std::vector<InfoPipeDomain> domains, std::vector<InfoPipeUser> users);
    ~TestInfoPipe();
    TestInfoPipe(const TestInfoPipe&) = delete;
    TestInfoPipe& operator=(const TestInfoPipe&) = delete;

    // The calls received so far, one text each: the interface and method
    // joined with ".", the object path, then the string arguments, separated
    // by blanks; e.g. "org.freedesktop.sssd.infopipe.FindDomainByName
    // /org/freedesktop/sssd/infopipe lab.test".
    std::vector<std::string> Calls() const;

private:
    TempDir m_dir;
    pid_t m_service = -1;
};

} // namespace nuvtest
