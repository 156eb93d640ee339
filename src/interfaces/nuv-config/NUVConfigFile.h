// The managed file of the "nuv-config" module: another service's
// configuration file held in memory line by line, changed only between the
// system's marker lines, and saved so that the file is always there, old or
// new, and its first version is kept once.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>

#include "INUVConfig.h"

namespace NUV {

// The format of managed files, shared by every service's file.
extern const char* const kNUVBlockBegin;   // "# ---NUV_BEGIN---"
extern const char* const kNUVBlockEnd;     // "# ----NUV_END----"
extern const char* const kNUVReplaced;     // "# --PRE-NUV-- "
extern const char* const kNUVHeaderBegin;  // "# --NUV_CONFIG_COMMENT--"
extern const char* const kNUVCommentEnd;   // "# --NUV_COMMENT_END--"
extern const char* const kNUVTemplateNote; // "# --NUV_TEMPLATE_COMMENT--"
extern const char* const kNUVTempSuffix;   // ".tmp"
extern const char* const kNUVReserveSuffix; // ".before_nuv"
extern const char* const kNUVNoFileSuffix;  // ".no_file_before_nuv"

class CNUVConfigFile : public INUVConfigFile {
public:
    explicit CNUVConfigFile(INUVCore& core);

    bool Open(const std::string& file, const std::string& mode, bool raw) override;
    bool OpenTemplate(const std::string& name, const std::string& file, const std::string& mode,
                      bool raw) override;
    void ApplyTemplates(std::map<std::string, std::string>& variables) override;
    void RemoveMarkers(const std::string& begin, const std::string& end) override;
    void RemoveNUVMarkers() override;
    void SetParamValue(const std::string& name, const std::string& value) override;
    std::string GetParamValue(const std::string& name) override;
    void RestoreParamValue(const std::string& name) override;
    void SetLine(const std::string& pattern, const std::string& line) override;
    std::string GetLine(const std::string& pattern) override;
    void RestoreLine(const std::string& pattern) override;
    void Save(bool noReserve) override;
    ~CNUVConfigFile() override;

    // Logs which file is being read.
    virtual void InternalNotice();
    // Puts the change header before the first non-empty line, once.
    virtual void InsertHeader(const std::string& header);
    virtual bool InternalOpen(const std::string& path, const std::string& mode, bool raw);
    // The body of the change header for this file.
    virtual std::string Header();
    // Writes the content to `target` through target + ".tmp".
    void InternalSaveAs(const std::string& target, bool noReserve);
    // Replaces the whole content read.
    void ReplaceContent(std::string text)
    {
        Content();
        *m_content = std::move(text);
    }

private:
    // The content, or ENUVCheckError "Invalid config object '%s'.".
    const std::string& Content() const;
    // SetLine and GetLine, where a line can match `pattern` only when it
    // holds `literal` (when not empty): the others are not matched at all.
    void SetLineHolding(const std::string& pattern, const std::string& line,
                        const std::string& literal);
    std::string GetLineHolding(const std::string& pattern, const std::string& literal);

    std::string m_openedPath;
    std::string m_saveTarget;
    std::unique_ptr<std::string> m_content;
    std::string m_mode;
    bool m_fromTemplate = false;
    bool m_raw = false;
    struct stat m_openedStat {};
};

} // namespace NUV
