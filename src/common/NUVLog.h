// The directory server's audit-log settings of the domain database: one
// destination file and named templates, kept in one entry of cn=config below
// the domain database's entry, which an overlay outside this system reads.
// The object is never created or removed here, only read and changed.
#pragma once

#include <iosfwd>
#include <list>
#include <memory>
#include <string>

#include "NUVObjects.h"

namespace NUV {

// The one name of the settings object.
constexpr const char* kDomainLogCfgName = "nuvlog";

// Mask bits of ModTemplate.
enum : unsigned {
    kLogTplSuffix = 0x80,
    kLogTplMode = 0x10000,
};

// Property ids of ValidateProperty.
enum : int {
    kLogPropDest = 0,     // the destination, an absolute path
    kLogPropTemplate = 1, // a whole template value "<name> <suffix> <mode>"
};

class CNUVDomainLogCfg : public CNUVObject {
public:
    explicit CNUVDomainLogCfg(std::shared_ptr<CNUVConnection> connection);
    ~CNUVDomainLogCfg() override;

    // The destination as last read; throws "NUV object isn't valid." when
    // the settings are not loaded.
    std::string log_dest() const;
    // Appends every template value to `out`, then sorts all of `out`.
    void templates(std::list<std::string>& out);
    // The whole value of the template `name`, "" when there is none.
    std::string GetTemplate(const std::string& name);

    // Base operations.
    void InternalSave(std::ostream& os, bool verbose) override;
    // Applies the record's destination and templates; the stored templates
    // that the record does not name stay.
    int InternalLoad(std::istream& is, unsigned long& line, std::string& buf, bool flag) override;
    void InternalGet(std::string name, nuv_info_level level, bool quiet) override;
    bool ProcessEntity(bool quiet) override;
    void InternalNotice(aoOperation op, const std::string& name,
                        const std::string& detail) override;
    // Always refuses: the settings belong to the directory server.
    bool CheckRemoval(bool quiet) override;
    bool ValidateProperty(int id, const void* value, std::string* error, bool quiet) override;
    void Remove(bool byName) override;
    // Reads the settings; the name is ignored.
    bool Get(const std::string& name, nuv_info_level level, bool quiet) override;

    // Added operations, in this order after the destructor.
    virtual void Update(const std::string& dest);
    // Adds the template `name`, or changes the parts of a stored one that
    // the mask names (kLogTplSuffix, kLogTplMode). The template check runs
    // in maintenance mode too.
    virtual void ModTemplate(unsigned mask, const std::string& name, const std::string& suffix,
                             const std::string& mode);
    // Deletes the template `name`; one that is not stored is no error.
    virtual void RmTemplate(const std::string& name);

private:
    std::string m_dest;
};

} // namespace NUV
