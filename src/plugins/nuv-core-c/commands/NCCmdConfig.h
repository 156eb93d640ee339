// A member host's place in a domain and its client configuration: joining
// and leaving the domain, and applying, resetting and undoing the client
// services' configuration.
#pragma once

#include "NCClientCmd.h"

namespace NUV {

class CNUVDomain;
class CNUVHost;

// "join": finds the domain and its server, writes them into the main
// configuration, configures the client services and runs "start".
class CNCCmdJoin : public CNCClientCmd {
public:
    explicit CNCCmdJoin(INUVCore& core);
    int Execute() override;
    void ShowUsage() const override;

private:
    // After a join that failed once it had begun to change the host: the
    // client services' files and keys as they were (a host that was not
    // configured gets its own files back, a configured one its domain's
    // again), the settings text `settings` in place, and a client that the
    // join stopped marked disabled.
    void UndoFailedJoin(const std::string& domain, const std::string& settings,
                        bool wasConfigured, bool stopped);
};

// "unjoin": removes this host's entry, stops the client, uninstalls its
// configuration, deletes its keys and puts back the template settings.
class CNCCmdUnjoin : public CNCClientCmd {
public:
    explicit CNCCmdUnjoin(INUVCore& core);
    int Execute() override;
    void ShowUsage() const override;

private:
    // Removes the loaded host from the directory and names, in one
    // Warning, the domain's services of that host, which stay.
    void RemoveHost(CNUVDomain& domain, CNUVHost& host);
};

// "commit-config": the client services configured from the current
// settings, and a started client's services restarted.
class CNCCmdCommitConfig : public CNCClientCmd {
public:
    explicit CNCCmdCommitConfig(INUVCore& core);
    int Execute() override;
    void ShowUsage() const override;
};

// "reset-config": the default configuration files and the template main
// configuration file.
class CNCCmdResetConfig : public CNCClientCmd {
public:
    explicit CNCCmdResetConfig(INUVCore& core);
    int Execute() override;
    void ShowUsage() const override;
};

// "uninstall-config": the client services' files as they were before, and
// with "--purge" no configuration directory.
class CNCCmdUninstallConfig : public CNCClientCmd {
public:
    explicit CNCCmdUninstallConfig(INUVCore& core);
    int Execute() override;
    void ShowUsage() const override;
};

} // namespace NUV
