// The service of the "nuv-config" module: managed files handed out to their
// users, the template variables drawn from the settings, the configuration
// templates, reserve copies of other services' files, the main
// configuration file's parameters and the status files of the host.
#pragma once

#include <map>
#include <string>

#include "INUVConfig.h"

namespace NUV {

class CNUVConfig : public INUVConfig {
public:
    // Builds the template variables: the settings must be loaded.
    explicit CNUVConfig(INUVCore& core);
    ~CNUVConfig() override;

    INUVConfigFilePtr OpenConfigFile(const std::string& file, const std::string& mode,
                                     bool raw) override;
    INUVConfigFilePtr OpenConfigFileTemplate(const std::string& name, const std::string& file,
                                             const std::string& mode, bool raw) override;
    void RecreateTemplatesMap() override;
    std::map<std::string, std::string>& TemplatesValues() override;
    void InstallConfigFileTemplate(const std::string& name) override;
    void ProcessConfigFileTemplate(const std::string& name, const std::string& file,
                                   const std::string& mode,
                                   std::map<std::string, std::string>* extra) override;

    void ReserveConfigFile(const std::string& file) override;
    void RestoreConfigFile(const std::string& file) override;
    void RemoveConfigFileReserve(const std::string& file) override;
    void RemoveNUVMarkersFromConfigFile(const std::string& file) override;

    bool UpdateConfigFileParam(const std::string& name, const std::string& value) override;

    std::string TemplateValue(const std::string& key) override;
    bool TemplateValueExists(const std::string& key) override;
    void SetTemplateValue(const std::string& key, const std::string& value) override;

    void SaveConfigStatus(const std::string& mode) override;
    bool IsConfigStatusExist(const std::string& mode) override;
    void RemoveConfigStatus(const std::string& mode) override;
    void LoadConfigStatus(const std::string& mode,
                          std::map<std::string, std::string>& out) override;
    void SaveFileServerStatus() override;
    std::string GetFileServerStatus() override;
    void RemoveFileServerStatus() override;
    bool PutConfigFileText(const std::string& file, const std::string& text) override;

    // The status file of "server" or "client".
    std::string ConfigStatusName(const std::string& mode);

private:
    // Where the shipped and the installed template of that name are.
    std::string ShippedTemplate(const std::string& name);
    std::string InstalledTemplate(const std::string& name);
    std::string FileServerStatusName();

    // Placeholder ("${realm}") to value.
    std::map<std::string, std::string> m_templates;
};

} // namespace NUV
