// The interfaces of the managed-configuration module "nuv-config": the
// service that it registers with the core, and one managed file of another
// service held in memory. Users fetch the service by name from the core and
// call both only through these classes; the module implements them. Their
// virtual operations are an ABI between the module and its users: never
// reorder them (tests/common/INUVConfig_test.cpp checks every slot).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "NUVInterface.h"

namespace NUV {

// One configuration file of another service, edited only between the
// system's own marker lines. The service opens it before handing it out;
// then any number of edits, then Save.
class INUVConfigFile {
public:
    explicit INUVConfigFile(INUVCore& core) : m_core(core) {}
    INUVConfigFile(const INUVConfigFile&) = delete;
    INUVConfigFile& operator=(const INUVConfigFile&) = delete;

    // Reads the file; false when it cannot be read. Opened raw, the file
    // gets no change header and lines are set in place, without blocks.
    virtual bool Open(const std::string& file, const std::string& mode, bool raw) = 0;
    // Reads the installed template `name` and saves to `file` later.
    virtual bool OpenTemplate(const std::string& name, const std::string& file,
                              const std::string& mode, bool raw) = 0;
    // Replaces the placeholders ("${name}", the key with its braces).
    virtual void ApplyTemplates(std::map<std::string, std::string>& variables) = 0;
    // Drops every region from a line beginning with `begin` to the next
    // line beginning with `end`, both included.
    virtual void RemoveMarkers(const std::string& begin, const std::string& end) = 0;
    // Drops the managed blocks and the change header.
    virtual void RemoveNUVMarkers() = 0;
    // Sets the line "name=value" in a managed block.
    virtual void SetParamValue(const std::string& name, const std::string& value) = 0;
    // The trimmed value of the first active "name=" line; empty when none.
    virtual std::string GetParamValue(const std::string& name) = 0;
    // Uncomments the parameter's replaced line.
    virtual void RestoreParamValue(const std::string& name) = 0;
    // Sets every line that matches the pattern, or adds the line.
    virtual void SetLine(const std::string& pattern, const std::string& line) = 0;
    // The first line that matches; empty when none.
    virtual std::string GetLine(const std::string& pattern) = 0;
    // Uncomments the replaced lines that match; drops the managed blocks.
    virtual void RestoreLine(const std::string& pattern) = 0;
    // Writes the file; noReserve skips keeping its first version.
    virtual void Save(bool noReserve) = 0;
    virtual ~INUVConfigFile() {}

protected:
    INUVCore& m_core;
};

typedef std::shared_ptr<INUVConfigFile> INUVConfigFilePtr;

// The service registered under "nuv-config": managed files, the template
// variables, templates, reserve copies and the status files.
class INUVConfig : public CNUVInterface {
public:
    explicit INUVConfig(INUVCore& core) : CNUVInterface("nuv-config", core) {}
    ~INUVConfig() override {}

    // Managed files and templates. An empty pointer when the file cannot be
    // read.
    virtual INUVConfigFilePtr OpenConfigFile(const std::string& file, const std::string& mode,
                                             bool raw) = 0;
    virtual INUVConfigFilePtr OpenConfigFileTemplate(const std::string& name,
                                                     const std::string& file,
                                                     const std::string& mode, bool raw) = 0;
    virtual void RecreateTemplatesMap() = 0;
    virtual std::map<std::string, std::string>& TemplatesValues() = 0;
    virtual void InstallConfigFileTemplate(const std::string& name) = 0;
    // `extra` (may be null) adds or overrides variables for this call only.
    virtual void ProcessConfigFileTemplate(const std::string& name, const std::string& file,
                                           const std::string& mode,
                                           std::map<std::string, std::string>* extra) = 0;

    // Reserve copies of other services' files.
    virtual void ReserveConfigFile(const std::string& file) = 0;
    virtual void RestoreConfigFile(const std::string& file) = 0;
    virtual void RemoveConfigFileReserve(const std::string& file) = 0;
    virtual void RemoveNUVMarkersFromConfigFile(const std::string& file) = 0;

    // Sets the parameter in the main configuration file and in the
    // settings; false when the file cannot be read.
    virtual bool UpdateConfigFileParam(const std::string& name, const std::string& value) = 0;

    // Template variables.
    virtual std::string TemplateValue(const std::string& key) = 0;
    virtual bool TemplateValueExists(const std::string& key) = 0;
    virtual void SetTemplateValue(const std::string& key, const std::string& value) = 0;

    // Status files; the mode is "client" or "server".
    virtual void SaveConfigStatus(const std::string& mode) = 0;
    virtual bool IsConfigStatusExist(const std::string& mode) = 0;
    virtual void RemoveConfigStatus(const std::string& mode) = 0;
    virtual void LoadConfigStatus(const std::string& mode,
                                  std::map<std::string, std::string>& out) = 0;
    virtual void SaveFileServerStatus() = 0;
    virtual std::string GetFileServerStatus() = 0;
    virtual void RemoveFileServerStatus() = 0;

    // Replaces the whole text of `file` as a managed file's save does, its
    // permission bits kept, without a header or a reserve copy; false when
    // the file cannot be read.
    virtual bool PutConfigFileText(const std::string& file, const std::string& text) = 0;
};

typedef std::shared_ptr<INUVConfig> INUVConfigPtr;

} // namespace NUV
