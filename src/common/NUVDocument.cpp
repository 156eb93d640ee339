// Domain documents: loading, creation, changes and removal on both paths,
// the bodies through the daemon, and the domain's lists of documents.
#include "NUVDocument.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <list>
#include <utility>
#include <vector>

#include "INUVCore.h"
#include "INUVLdapWrapper.h"
#include "INUVRpcWrapper.h"
#include "NUVCheck.h"
#include "NUVConvert.h"
#include "NUVCoreUtils.h"
#include "NUVDomain.h"
#include "NUVFd.h"
#include "NUVFileInternal.h"
#include "NUVFileSystem.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

const char* const kAttrId = "documentIdentifier";
const char* const kAttrVersion = "documentVersion";
const char* const kAttrTitle = "documentTitle";
const char* const kAttrLocation = "documentLocation";
const char* const kAttrDesc = "description";
const char* const kDocumentFilter = "(objectClass=document)";

// "USE_DOCUMENTS" must be exactly "1" for a body to travel.
void CheckDocumentsAllowed(INUVCore& core)
{
    if (core.SettingsValue("USE_DOCUMENTS") != "1")
        throw ENUVError(
            NUV_FMT(_("Using domain documents is forbidden (%s != \"1\")."), "USE_DOCUMENTS"), "");
}

void CheckRpc(const CNUVConnection& connection)
{
    if (!connection.IsRpc())
        throw ENUVError(_("RPC interface for this connection unavalable."), "");
}

std::string ReadWholeFile(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw ENUVError(NUV_FMT(_("Failed to open file '%s'."), file.c_str()), "");
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    std::string body;
    if (size > 0)
        body.reserve(static_cast<size_t>(size));
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad())
        throw ENUVError(NUV_FMT(_("Failed to open file '%s'."), file.c_str()), "");
    return body;
}

// The name in `dirFd` under which the file `name` is kept before it is
// replaced: the name with the UTC time, and "_1", "_2" ... while that is
// taken. Anything there counts as taken, a dangling link included.
std::string FreeCopyName(int dirFd, const std::string& name)
{
    const std::string stamped = name + "." + TimeToGeneralizedTime(time(nullptr));
    std::string copy = stamped;
    struct stat st;
    for (unsigned counter = 1; fstatat(dirFd, copy.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
                               errno != ENOENT;
         ++counter)
        copy = stamped + "_" + u2str(counter);
    return copy;
}

// Keeps the file `name` of `dirFd` under a free name beside it, as a new
// file of the caller's. Nothing at either name is followed.
void KeepCopy(int dirFd, const std::string& name, const std::string& target)
{
    const std::string copyName = FreeCopyName(dirFd, name);
    const std::string shown = target.substr(0, target.size() - name.size()) + copyName;
    NUV_LOG(llInfo, _("Copying '%s' to '%s'..."), target.c_str(), shown.c_str());
    const CFd in(openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0)
        throw ENUVError(NUV_FMT(_("Failed to open file '%s'."), target.c_str()), "");
    CNUVFileReplace copy(dirFd, copyName, false);
    if (copy.fd() < 0)
        throw ENUVError(NUV_FMT(_("Failed to open file '%s'."), shown.c_str()), "");
    if (!CopyBytes(in.get(), copy.fd()) || !copy.Commit(UmaskedMode(0666)))
        throw ENUVError(
            NUV_FMT(_("Failed to copy '%s' to '%s'."), target.c_str(), shown.c_str()), "");
}

} // namespace

CNUVDocument::CNUVDocument(std::shared_ptr<CNUVConnection> connection)
    : CNUVObject(kKindDocument, std::move(connection))
{
}

CNUVDocument::~CNUVDocument() = default;

void CNUVDocument::Clear()
{
    CNUVObject::Clear();
    m_location.clear();
    m_version.clear();
}

// ---------------------------------------------------------------------------
// Loading

bool CNUVDocument::Get(const std::string& name, nuv_info_level level, bool quiet)
{
    return NameAccepted(name, "DocumentName", false, quiet) &&
           ReadByName(NUV_OPNAME, name, level, quiet);
}

void CNUVDocument::InternalGet(std::string name, nuv_info_level level, bool quiet)
{
    const std::string dn = TargetDn(name, level, kAttrId);
    std::list<std::string> attrs = {"*"};
    switch (ReadEntryAt(dn, kDocumentFilter, attrs)) {
    case EntryRead::found:
        break;
    case EntryRead::missing:
        if (!quiet)
            LogNotFound(name);
        break;
    case EntryRead::several:
        if (!quiet)
            NUV_LOG(llError, _("Multiple documents with the same name '%s'."), name.c_str());
        break;
    }
}

bool CNUVDocument::ProcessEntity(bool)
{
    if (!m_entity || !m_entity->IsValid())
        return false;
    // The identifier as stored, whatever its DN looks like.
    m_name = m_entity->ValByAttr(kAttrId, false);
    m_version = m_entity->ValByAttr(kAttrVersion, true);
    m_location = m_entity->ValByAttr(kAttrLocation, true);
    return true;
}

const std::string& CNUVDocument::version()
{
    EnsureInfoLevel(0);
    return m_version;
}

const std::string& CNUVDocument::location()
{
    EnsureInfoLevel(0);
    return m_location;
}

bool CNUVDocument::IsInternal() { return location() == kInternalDocumentLocation; }

std::string CNUVDocument::title()
{
    EnsureInfoLevel(1);
    return FirstValue(kAttrTitle);
}

std::string CNUVDocument::desc()
{
    EnsureInfoLevel(1);
    return FirstValue(kAttrDesc);
}

// ---------------------------------------------------------------------------
// Checks

bool CNUVDocument::ValidateProperty(int id, const void* value, std::string* error, bool quiet)
{
    if (m_core->MaintenanceMode())
        return true;
    switch (id) {
    case kDocumentPropId:
        return ValidateWith("DocumentName", value, error, quiet);
    case kDocumentPropLocation:
        if (*static_cast<const std::string*>(value) == kInternalDocumentLocation)
            return true;
        return ValidateWith("Path", value, error, quiet);
    case kDocumentPropVersion:
    case kDocumentPropTitle:
    case kDocumentPropDesc:
        return true;
    default:
        return PropertyRefused(UnknownPropertyText(id), error, quiet);
    }
}

bool CNUVDocument::CheckRemoval(bool quiet)
{
    if (!IsInternal())
        return true;
    if (quiet)
        return false;
    throw ENUVError(_("Internal document can not be removed."), "");
}

void CNUVDocument::InternalNotice(aoOperation op, const std::string& name,
                                  const std::string& detail)
{
    NoticeOperation(op, name, detail);
}

// ---------------------------------------------------------------------------
// Changes

void CNUVDocument::Create(const std::string& docid, const std::string& title,
                          const std::string& location, const std::string& version,
                          const std::string& desc)
{
    ValidateProperty(kDocumentPropId, &docid, nullptr, false);
    ValidateProperty(kDocumentPropTitle, &title, nullptr, false);
    ValidateProperty(kDocumentPropLocation, &location, nullptr, false);
    ValidateProperty(kDocumentPropVersion, &version, nullptr, false);
    ValidateProperty(kDocumentPropDesc, &desc, nullptr, false);
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoAdd, docid, "", false))
        return;
    m_name = docid;
    EnsureEntity();
    nuv_rpc_request request;
    request.name = "rpc-doc-set";
    request.addArg("docid", m_name);
    request.addArg("title", title);
    request.addArg("location", location);
    request.addArg("version", version);
    request.addArg("desc", desc);
    if (!IsRpc()) {
        m_entity->values.emplace("objectClass", "top");
        m_entity->values.emplace("objectClass", "document");
        m_entity->values.emplace(kAttrId, docid);
        const std::pair<const char*, const std::string*> optional[] = {
            {kAttrTitle, &title}, {kAttrLocation, &location}, {kAttrVersion, &version},
            {kAttrDesc, &desc}};
        for (const auto& attr : optional)
            if (!attr.second->empty())
                m_entity->values.emplace(attr.first, *attr.second);
        m_entity->dn = ChildDn(kAttrId, m_name, m_base);
        m_level = 1;
    }
    CreateOnPath(request);
    CommitOperation(opname, aoAdd, true, false);
}

void CNUVDocument::Update(unsigned mask, const std::string& title, const std::string& location,
                          const std::string& version, const std::string& desc)
{
    if (mask & kDocumentDesc)
        ValidateProperty(kDocumentPropDesc, &desc, nullptr, false);
    if (mask & kDocumentTitle)
        ValidateProperty(kDocumentPropTitle, &title, nullptr, false);
    if (mask & kDocumentLocation)
        ValidateProperty(kDocumentPropLocation, &location, nullptr, false);
    if (mask & kDocumentVersion)
        ValidateProperty(kDocumentPropVersion, &version, nullptr, false);
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoModify, m_name, "", false))
        return;
    EnsureInfoLevel(1);
    nuv_attr_changes changes;
    // Version and location are replaced even by an empty value, and only
    // when they differ from the loaded ones.
    const auto replaceChanged = [&](unsigned bit, const char* attr, const std::string& value,
                                    const std::string& current) {
        if ((mask & bit) == 0)
            return;
        if (value == current)
            mask &= ~bit;
        else
            changes.emplace(std::string(1, aloReplace) + attr, value);
    };
    replaceChanged(kDocumentVersion, kAttrVersion, version, m_version);
    replaceChanged(kDocumentLocation, kAttrLocation, location, m_location);
    ReplaceOrRemove(kDocumentTitle, mask, kAttrTitle, title, FirstValue(kAttrTitle), changes);
    ReplaceOrRemove(kDocumentDesc, mask, kAttrDesc, desc, FirstValue(kAttrDesc), changes);
    nuv_rpc_request request;
    request.name = "rpc-doc-set";
    request.addArg("docid", m_name);
    request.addArg("setmask", u2str(mask));
    request.addArg("title", title);
    request.addArg("location", location);
    request.addArg("version", version);
    request.addArg("desc", desc);
    const bool direct = !IsRpc();
    UpdateOnPath(mask, changes, request);
    if (direct && (mask & kDocumentLocation) != 0)
        LocationChanged();
    CommitOperation(opname, aoModify, true, false);
}

bool CNUVDocument::ReplaceVersion(const std::string& next)
{
    if (IsRpc()) {
        Update(kDocumentVersion, "", "", next, "");
        return true;
    }
    EnsureInfoLevel(0);
    // The deletion of the values read fails when one is gone, and the whole
    // modification with it; an attribute that was absent is added only
    // while it still is, else two writers that both read none would each
    // add a value of their own.
    std::list<std::string> loaded;
    m_entity->ValsByAttr(kAttrVersion, loaded, true);
    std::vector<std::pair<std::string, std::list<std::string>>> swap;
    if (!loaded.empty())
        swap.push_back({std::string(1, aloDelete) + kAttrVersion, loaded});
    swap.push_back({std::string(1, aloAdd) + kAttrVersion, {next}});
    try {
        if (loaded.empty())
            m_conn->ldap()->UpdateDNIf(m_entity->dn, NUV_FMT("(!(%s=*))", kAttrVersion), swap);
        else
            m_conn->ldap()->UpdateDN(m_entity->dn, swap);
    } catch (const ENUVError&) {
        if (LastRequestFailedWith(kLdapNoSuchAttribute) ||
            LastRequestFailedWith(kLdapTypeOrValueExists) ||
            LastRequestFailedWith(kLdapAssertionFailed))
            return false;
        throw;
    }
    // Only the swap that took place is told: the refused ones are a
    // counter's retries, not changes.
    const std::string opname = NUV_OPNAME;
    InternalNotice(aoModify, m_name, "");
    nuv_attr_changes cached = {{std::string(1, aloReplace) + kAttrVersion, next}};
    UpdateEntry(cached, true);
    CommitOperation(opname, aoModify, true, false);
    return true;
}

void CNUVDocument::Remove(bool byName)
{
    RunRemoval(NUV_OPNAME, byName, [this] { Removed(); });
}

void CNUVDocument::LocationChanged()
{
    CNUVDomain domain(m_conn);
    domain.Get("", 0, false);
    domain.RaiseEvent("check-document", m_name);
}

// Without a domain there is no queue: the file stays.
void CNUVDocument::Removed()
{
    CNUVDomain domain(m_conn);
    if (domain.Get("", 0, true))
        domain.CreateTask("remove-document", m_name);
}

// ---------------------------------------------------------------------------
// Bodies

void CNUVDocument::Upload(const std::string& file, bool overwrite)
{
    CheckNotEmpty(file, "Upload");
    CheckDocumentsAllowed(*m_core);
    if (!IsFileExist(file))
        throw ENUVError(NUV_FMT(_("File '%s' doesn't exists."), file.c_str()), "");
    CheckRpc(*m_conn);
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoModify, m_name, _("uploading"), false))
        return;
    EnsureInfoLevel(0);
    nuv_rpc_request request;
    request.name = "rpc-doc-put";
    request.addArg("docid", m_name);
    request.addArg("_body", ReadWholeFile(file));
    if (overwrite)
        request.addArg("overwrite", "1");
    CallRpc(request);
    // The daemon may have changed the entry (its version, say): the fields
    // follow the entry read again.
    InternalGet(m_name, -1, false);
    m_valid = ProcessEntity(false);
    CommitOperation(opname, aoModify, false, false);
}

void CNUVDocument::Download(const std::string& file)
{
    CheckRpc(*m_conn);
    CheckDocumentsAllowed(*m_core);
    EnsureInfoLevel(0);
    const std::string target = file.empty() ? m_location : file;
    nuv_rpc_request request;
    request.name = "rpc-doc-get";
    request.addArg("docid", m_name);
    CallRpc(request);
    const std::string body = request.resByName("_body");
    // The body replaces the target whole, through a file beside it, so a
    // kill leaves the old file or the new one; a link at the target is
    // refused rather than written through.
    std::string name;
    const CFd dir(target.empty() ? -1 : OpenParentDir(target, name));
    struct stat st;
    if (dir.get() >= 0 && fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        throw ENUVError(NUV_FMT(_("Failed to open file '%s'."), target.c_str()), "");
    // Refused before anything is copied: a file someone else planted in a
    // shared directory.
    CNUVFileReplace out(dir.get(), name, false);
    if (dir.get() < 0 || out.fd() < 0)
        throw ENUVError(NUV_FMT(_("Failed to open file '%s'."), target.c_str()), "");
    if (IsFileExist(target))
        KeepCopy(dir.get(), name, target);
    if (!WriteAll(out.fd(), body.data(), body.size()) || !out.Commit(UmaskedMode(0666)))
        throw ENUVError(NUV_FMT(_("Failed to save file '%s'."), target.c_str()), "");
    NUV_LOG(llNotice, _("Domain document '%s' has been saved to '%s'."), m_name.c_str(),
            target.c_str());
}

std::string CNUVDocument::FetchBody()
{
    CheckRpc(*m_conn);
    CheckDocumentsAllowed(*m_core);
    EnsureInfoLevel(0);
    nuv_rpc_request request;
    request.name = "rpc-doc-get";
    request.addArg("docid", m_name);
    CallRpc(request);
    return request.resByName("_body");
}

// ---------------------------------------------------------------------------
// The backup record

void CNUVDocument::InternalSave(std::ostream& os, bool verbose)
{
    if (verbose)
        NUV_LOG(llNotice, _("Storing document '%s'..."), m_name.c_str());
    SaveField(os, "Title", title());
    SaveField(os, "Location", location());
    SaveField(os, "Version", version());
    SaveField(os, "Desc", desc());
}

// Updates the document when it exists, else creates it.
int CNUVDocument::InternalLoad(std::istream& is, unsigned long& line, std::string& buf,
                               bool flag)
{
    if (CNUVObject::InternalLoad(is, line, buf, flag) != kRecordLoaded)
        return kRecordUnusable;
    const std::string id = m_name;
    std::string title;
    std::string location;
    std::string version;
    std::string desc;
    const std::pair<const char*, std::string*> fields[] = {
        {"Title", &title}, {"Location", &location}, {"Version", &version}, {"Desc", &desc}};
    for (const auto& field : fields)
        if (LoadField(is, line, buf, field.first, *field.second, false) != kFieldFound)
            return kRecordUnusable;
    if (Get(id, 0, true)) {
        // The id counters never go back: the daemons count the queue ids
        // below them as handed out, and one handed out again would be taken
        // for a record dealt with; an account id handed out again may be
        // one that the files of an account removed since still carry, or
        // one that an account made beside the restore took.
        unsigned long kept = 0;
        unsigned long loaded = 0;
        if ((id == "NUV/DOMAIN/NextTID" || id == "NUV/DOMAIN/NextEID" ||
             id == "NUV/DOMAIN/NextUID" || id == "NUV/DOMAIN/NextGID") &&
            strTou64(m_version, kept) && (!strTou64(version, loaded) || loaded < kept))
            version = m_version;
        Update(kDocumentDesc | kDocumentLocation | kDocumentTitle | kDocumentVersion, title,
               location, version, desc);
    } else
        Create(id, title, location, version, desc);
    NUV_LOG(llNotice, _("Object %s '%s' is loaded."), _("document"), id.c_str());
    return kRecordLoaded;
}

// ---------------------------------------------------------------------------
// The domain's documents

namespace {

// Appends the identifiers of every document that `filter` finds, then
// sorts the whole list: the daemons fetch and remove documents by it.
// Without the container the list stays as it was.
void ListDocuments(CNUVConnection& connection, const std::string& container,
                   const std::string& filter, std::list<std::string>& ids)
{
    if (ListEveryValue(*connection.ldap(), container, filter, kAttrId, ids))
        ids.sort();
}

} // namespace

std::string CNUVDomain::DocumentsDn()
{
    return std::string(kKindDocument.container) + "," + BaseDn();
}

void CNUVDomain::EnumerateDocuments(std::list<std::string>& ids, bool internalOnly)
{
    const std::string filter =
        internalOnly ? AndFilter("objectClass=document", kAttrLocation, kInternalDocumentLocation)
                     : kDocumentFilter;
    ListDocuments(*m_conn, DocumentsDn(), filter, ids);
}

void CNUVDomain::EnumerateDocumentsSince(std::list<std::string>& ids, time_t since)
{
    const std::string filter =
        NUV_FMT("(&(%s)(!(%s=%s))(%s>=%s))", "objectClass=document", kAttrLocation,
                EscapeFilterValue(kInternalDocumentLocation).c_str(), "createTimestamp",
                TimeToGeneralizedTime(since).c_str());
    ListDocuments(*m_conn, DocumentsDn(), filter, ids);
}

void CNUVDomain::AddDocument(const std::string& docid, const std::string& title,
                             const std::string& location, const std::string& version,
                             const std::string& desc)
{
    CNUVDocument document(m_conn);
    document.Create(docid, title, location, version, desc);
}

void CNUVDomain::AddInternalDocument(const std::string& docid, const std::string& version,
                                     const std::string& desc)
{
    AddDocument(docid, "", kInternalDocumentLocation, version, desc);
}

} // namespace NUV
