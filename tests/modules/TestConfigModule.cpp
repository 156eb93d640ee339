// The stand-in for the managed-configuration module until it exists: an
// interface module "nuv-config" (kind 1). Managed files are the module's
// own: OpenConfigFile opens one, and ProcessConfigFileTemplate generates a
// file from the installed template (copied from the shipped one when
// missing) with the template variables put in, keeping the file's first
// version as the module does. The template variables live in memory and
// start empty (the module's built from the settings are not there). Every
// operation other than those on template variables is written to standard
// error (StandIn.h) as "tm: nuv-config <operation> <first argument>"; the
// others do nothing, except that the status files are read as the module
// reads them, from the directory of "NUV_VAR_LIB_DIR".
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "INUVConfig.h"
#include "INUVCore.h"
#include "NUVConfigFile.h"
#include "NUVException.h"
#include "NUVFileSystem.h"
#include "NUVModuleEntry.h"
#include "NUVUtils.h"
#include "StandIn.h"

using namespace NUV;

namespace {

const char* const kName = "nuv-config";

void Record(const std::string& operation, const std::string& argument = "")
{
    nuvtest::RecordEvent(kName, argument.empty() ? operation : operation + " " + argument);
}

// The status file of "client" or "server".
std::string StatusFile(INUVCore& core, const std::string& mode, const char* function)
{
    CheckNotEmpty(mode, function);
    if (mode != "client" && mode != "server")
        throw ENUVInternalError(NUV_FMT("Invalid mode '%s'.", mode.c_str()), "", NUV_SITE);
    return core.SettingsValue("NUV_VAR_LIB_DIR") + "/nuv-" + mode + ".status";
}

class TestConfig : public INUVConfig {
public:
    explicit TestConfig(INUVCore& core) : INUVConfig(core) {}
    ~TestConfig() override { Record("released"); }

    INUVConfigFilePtr OpenConfigFile(const std::string& file, const std::string& mode,
                                     bool raw) override
    {
        Record("OpenConfigFile", file);
        auto opened = std::make_shared<CNUVConfigFile>(m_core);
        if (!opened->Open(file, mode, raw))
            return nullptr;
        return opened;
    }
    INUVConfigFilePtr OpenConfigFileTemplate(const std::string& name, const std::string&,
                                             const std::string&, bool) override
    {
        Record("OpenConfigFileTemplate", name);
        return nullptr;
    }
    void RecreateTemplatesMap() override { Record("RecreateTemplatesMap"); }
    std::map<std::string, std::string>& TemplatesValues() override { return m_values; }
    void InstallConfigFileTemplate(const std::string& name) override
    {
        Record("InstallConfigFileTemplate", name);
        const std::string shipped = m_core.SettingsValue("NUV_CFG_TEMPL_DIR") + "/" + name;
        if (IsFileExist(shipped))
            CopyFile(shipped, Installed(name));
    }
    void ProcessConfigFileTemplate(const std::string& name, const std::string& file,
                                   const std::string& mode,
                                   std::map<std::string, std::string>* extra) override
    {
        Record("ProcessConfigFileTemplate", name);
        if (!IsFileExist(Installed(name)))
            InstallConfigFileTemplate(name);
        CNUVConfigFile generated(m_core);
        if (!generated.OpenTemplate(name, file, mode, false))
            return;
        std::map<std::string, std::string> values = m_values;
        if (extra != nullptr)
            for (const auto& value : *extra)
                values[value.first] = value.second;
        generated.ApplyTemplates(values);
        generated.Save(false);
    }

    void ReserveConfigFile(const std::string& file) override { Record("ReserveConfigFile", file); }
    void RestoreConfigFile(const std::string& file) override { Record("RestoreConfigFile", file); }
    void RemoveConfigFileReserve(const std::string& file) override
    {
        Record("RemoveConfigFileReserve", file);
    }
    void RemoveNUVMarkersFromConfigFile(const std::string& file) override
    {
        Record("RemoveNUVMarkersFromConfigFile", file);
    }
    bool UpdateConfigFileParam(const std::string& name, const std::string&) override
    {
        Record("UpdateConfigFileParam", name);
        return false;
    }

    std::string TemplateValue(const std::string& key) override
    {
        const auto found = m_values.find(key);
        return found != m_values.end() ? found->second : std::string();
    }
    bool TemplateValueExists(const std::string& key) override { return m_values.count(key) != 0; }
    void SetTemplateValue(const std::string& key, const std::string& value) override
    {
        m_values[key] = value;
    }

    void SaveConfigStatus(const std::string& mode) override { Record("SaveConfigStatus", mode); }
    bool IsConfigStatusExist(const std::string& mode) override
    {
        Record("IsConfigStatusExist", mode);
        return IsFileExist(StatusFile(m_core, mode, "IsConfigStatusExist"));
    }
    void RemoveConfigStatus(const std::string& mode) override
    {
        Record("RemoveConfigStatus", mode);
    }
    void LoadConfigStatus(const std::string& mode, std::map<std::string, std::string>& out) override
    {
        Record("LoadConfigStatus", mode);
        out.clear();
        const std::string path = StatusFile(m_core, mode, "LoadConfigStatus");
        std::ifstream file(path);
        if (!file)
            throw ENUVError(NUV_FMT("Failed to open file '%s'.", path.c_str()), "");
        std::string line;
        while (std::getline(file, line)) {
            const size_t equals = line.find('=');
            if (line.empty() || line[0] == '#' || equals == std::string::npos)
                continue;
            out[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    void SaveFileServerStatus() override { Record("SaveFileServerStatus"); }
    std::string GetFileServerStatus() override
    {
        Record("GetFileServerStatus");
        return "";
    }
    void RemoveFileServerStatus() override { Record("RemoveFileServerStatus"); }

private:
    std::string Installed(const std::string& name)
    {
        return m_core.SettingsValue("NUV_CFG_DIR") + "/" + name;
    }

    std::map<std::string, std::string> m_values;
};

NUVModuleInfo info = {NUV_API_VERSION, kName, NUV_MODULE_VERSION, mkInterface, nullptr};
std::string description;
bool registered = false;

} // namespace

extern "C" {

const NUVModuleInfo* get_module_info(const NUVModuleInfo* host)
{
    return ModuleRecordFor(host, info, description,
                           [] { return std::string("stand-in configuration interface"); });
}

bool module_init(INUVCore* core, const std::string&)
{
    return nuvtest::RegisterInterface<TestConfig>(*core, registered);
}

void module_done(INUVCore* core) { nuvtest::UnregisterInterface(*core, kName, registered); }

} // extern "C"
