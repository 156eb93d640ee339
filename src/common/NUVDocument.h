// Domain documents: named entries below ou=documents that describe a file
// the domain distributes, and the internal documents ("NUV://LDAP") in
// which the domain keeps values of its own, such as the id counters. The
// bodies travel only through the daemon.
#pragma once

#include <memory>
#include <string>

#include "NUVObjects.h"

namespace NUV {

// The location of an internal document: it names no file.
constexpr const char* kInternalDocumentLocation = "NUV://LDAP";

// Update bits and property ids of a document.
enum : unsigned {
    kDocumentDesc = 0x4,
    kDocumentLocation = 0x80,
    kDocumentTitle = 0x100,
    kDocumentVersion = 0x2000,
};
enum : int {
    kDocumentPropId = 0,
    kDocumentPropVersion = 1,
    kDocumentPropTitle = 2,
    kDocumentPropLocation = 3,
    kDocumentPropDesc = 4,
};

class CNUVDocument : public CNUVObject {
public:
    explicit CNUVDocument(std::shared_ptr<CNUVConnection> connection);
    ~CNUVDocument() override;

    // Level 0.
    const std::string& version();
    const std::string& location();
    bool IsInternal();
    // Level 1: "" when absent.
    std::string title();
    std::string desc();

    // Base operations.
    void InternalSave(std::ostream& os, bool verbose) override;
    int InternalLoad(std::istream& is, unsigned long& line, std::string& buf, bool flag) override;
    void InternalGet(std::string name, nuv_info_level level, bool quiet) override;
    bool ProcessEntity(bool quiet) override;
    void InternalNotice(aoOperation op, const std::string& name,
                        const std::string& detail) override;
    void Clear() override;
    // Internal documents are never removed.
    bool CheckRemoval(bool quiet) override;
    bool ValidateProperty(int id, const void* value, std::string* error, bool quiet) override;
    void Remove(bool byName) override;
    bool Get(const std::string& name, nuv_info_level level, bool quiet) override;

    // Added operations, in this order after the destructor.
    virtual void Create(const std::string& docid, const std::string& title,
                        const std::string& location, const std::string& version,
                        const std::string& desc);
    // Changes what the mask names; a version or location equal to the
    // loaded one is left alone, an empty title or description removes it.
    virtual void Update(unsigned mask, const std::string& title, const std::string& location,
                        const std::string& version, const std::string& desc);
    // Sends the file's bytes to the daemon as the document's body.
    virtual void Upload(const std::string& file, bool overwrite);
    // Fetches the body from the daemon into `file` (the location when
    // empty), keeping a file already there as a time-stamped copy.
    virtual void Download(const std::string& file);
    // The body as the daemon holds it, written nowhere: for callers that
    // place the file themselves.
    std::string FetchBody();

    // Replaces the version values as loaded (all of them, should there be
    // several) by `next` in one modification that the directory refuses
    // when another writer got there first: false then, with nothing
    // changed. Without a loaded value the version is added only while the
    // entry still has none. Over the daemon the version is simply replaced,
    // as Update does.
    bool ReplaceVersion(const std::string& next);

private:
    // The follow-ups of a direct change for the daemons' task threads: an
    // event after a change of the location, a task after a removal.
    void LocationChanged();
    void Removed();

    std::string m_version;
    std::string m_location;
};

} // namespace NUV
