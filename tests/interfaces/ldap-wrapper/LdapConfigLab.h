// The fixture of the lab tests of the directory server's configuration: the
// reads and writes' set-up, with the writes that slapd saw.
#pragma once

#include <functional>
#include <string>

#include "LdapLabTree.h"

namespace nuvtest {

class LdapConfigLab : public LdapLabTree {
protected:
    // The modify, add, delete and rename lines among OperationsSince(mark).
    std::string WritesSince(const DirectoryLab::LogMark& mark);
};

// `restore` for AtScopeExit, which must not throw: a failure to put the lab
// back fails the test.
std::function<void()> Guarded(std::function<void()> restore);

// The text of a reader who may not see the configuration.
extern const char* const kConfigAccess;

} // namespace nuvtest
