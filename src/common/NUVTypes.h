// Names that the core's interface mentions, declared without their classes,
// so that modules compile against the interface alone and each class can be
// defined in a unit of its own without touching the interface.
#pragma once

#include <memory>
#include <string>

#include "NUVStringList.h"

namespace NUV {

class INUVCore;
class CNUVCore;
class CNUVLogProvider;
struct NUVModuleInfo;

class CNUVInterface;
class INUVConfigurator;
class CNUVValidator;
class CNUVModule;
class CNUVCommand;
class CNUVCommands;
class CNUVCommandOption;
class CNUVCommandOptions;
class CNUVConnection;
class CNUVKrbPrincipal;
class CNUVKrbPolicy;
class INUVKadm5Connection;

typedef std::shared_ptr<CNUVInterface> CNUVInterfacePtr;
typedef std::shared_ptr<INUVConfigurator> INUVConfiguratorPtr;
typedef std::shared_ptr<CNUVValidator> CNUVValidatorPtr;
typedef std::shared_ptr<CNUVModule> CNUVModulePtr;
typedef std::shared_ptr<CNUVCommand> CNUVCommandPtr;
typedef std::shared_ptr<CNUVCommandOption> CNUVCommandOptionPtr;
typedef std::shared_ptr<CNUVConnection> CNUVConnectionPtr;
typedef std::shared_ptr<CNUVKrbPrincipal> CNUVKrbPrincipalPtr;
typedef std::shared_ptr<CNUVKrbPolicy> CNUVKrbPolicyPtr;
typedef std::shared_ptr<INUVKadm5Connection> INUVKadm5ConnectionPtr;

// How a login authenticates; the values are part of the interface.
enum NUVAuthType : int {
    NUVAuthNone = 0,
    NUVAuthPassword = 1,      // empty password, no look-up, no credential cache
    NUVAuthAdminPassword = 2, // stored or prompted administrator password
    NUVAuthKeytab = 3,        // the stored value is the path of a keytab
    NUVAuthCCache = 4,        // the caller's Kerberos credential cache
};

// How a SIGINT is treated. Any other value restarts system calls like
// asmContinue and reports nothing.
enum asmSigIntMode : int {
    asmInterrupt = 0, // blocking system calls are interrupted; nothing is reported
    asmContinue = 1,  // system calls are restarted; the interruption is reported
};

// A trigger handler. A false result stops the run of the action's
// handlers; for a check it is a veto.
typedef bool nuv_trigger_fn(INUVCore* core, const std::string& action,
                            const std::string& argument, CNUVCommand* command, void* data);

} // namespace NUV
