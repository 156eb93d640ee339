#include "NUVConfigFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "INUVCore.h"
#include "NUVCheck.h"
#include "NUVConvert.h"
#include "NUVFd.h"
#include "NUVFileInternal.h"
#include "NUVFileSystem.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVRegex.h"
#include "NUVUtils.h"

// Texts that the core library uses too keep its translations.
#define _core(text) dgettext("libnuv-core", text)

namespace NUV {

const char* const kNUVBlockBegin = "# ---NUV_BEGIN---";
const char* const kNUVBlockEnd = "# ----NUV_END----";
const char* const kNUVReplaced = "# --PRE-NUV-- ";
const char* const kNUVHeaderBegin = "# --NUV_CONFIG_COMMENT--";
const char* const kNUVCommentEnd = "# --NUV_COMMENT_END--";
const char* const kNUVTemplateNote = "# --NUV_TEMPLATE_COMMENT--";
const char* const kNUVTempSuffix = ".tmp";
const char* const kNUVReserveSuffix = ".before_nuv";
const char* const kNUVNoFileSuffix = ".no_file_before_nuv";

namespace {

// Expansions of placeholders in one line of a template, counting those
// inside inserted values; the rest of the line stays as it is.
constexpr int kMaxExpansions = 1024;

bool StartsWith(std::string_view line, std::string_view prefix)
{
    return line.substr(0, prefix.size()) == prefix;
}

// Calls fn(line, terminated) for every line of the text, without its
// newline. Only a last line can be unterminated.
template <typename Fn>
void ForEachLine(const std::string& text, Fn&& fn)
{
    const std::string_view all(text);
    size_t start = 0;
    while (start < all.size()) {
        const size_t end = all.find('\n', start);
        if (end == std::string_view::npos) {
            fn(all.substr(start), false);
            return;
        }
        fn(all.substr(start, end - start), true);
        start = end + 1;
    }
}

// A line of a rebuilt text ends as its source line ended, so a file that
// lacks its final newline keeps lacking it.
void PutLine(std::string& out, std::string_view line, bool terminated)
{
    out.append(line.data(), line.size());
    if (terminated)
        out += '\n';
}

// One edit of a text: its bytes [at, at + length) become `with`.
struct CLineEdit {
    size_t at = 0;
    size_t length = 0;
    std::string with;
};

// Edits in this number replace their lines in the text itself, the last
// first, each moving the rest of the text once; more are rebuilt into a
// new text in one pass.
constexpr size_t kEditsInPlace = 8;

// Applies `edits` (in the order of the text, not overlapping) to `text`. A
// few edits keep the text's own buffer, which holds room to grow (ReadAll):
// a managed file of many lines is neither copied nor allocated again for
// the one line that changes.
void EditInPlace(std::string& text, const std::vector<CLineEdit>& edits)
{
    size_t grows = 0;
    for (const CLineEdit& edit : edits)
        grows += edit.with.size();
    if (edits.size() <= kEditsInPlace) {
        // Room for all of them first: a text that cannot grow stays as it was.
        text.reserve(text.size() + grows);
        for (auto edit = edits.rbegin(); edit != edits.rend(); ++edit)
            text.replace(edit->at, edit->length, edit->with);
        return;
    }
    std::string out;
    out.reserve(text.size() + grows);
    size_t copied = 0;
    for (const CLineEdit& edit : edits) {
        out.append(text, copied, edit.at - copied).append(edit.with);
        copied = edit.at + edit.length;
    }
    out.append(text, copied, std::string::npos);
    text = std::move(out);
}

// A parameter's name that a pattern made of it matches only as it stands:
// letters, digits, "_" and "-", which no pattern gives another meaning;
// empty for any other name (a "." in it matches any character).
std::string LiteralOf(const std::string& name)
{
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
    });
    return plain ? name : std::string();
}

// A line without `literal` cannot match a pattern that holds it: it is
// passed over without the pattern, which costs far more than the look.
bool MayMatch(std::string_view line, const std::string& literal)
{
    return literal.empty() || line.find(literal) != std::string_view::npos;
}

// Fewer lines than this are matched sooner without machine code than its
// making takes (about 400 lines of a settings file, measured).
constexpr size_t kLinesWorthMachineCode = 512;

bool HoldsManyLines(const std::string& text)
{
    size_t lines = 0;
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        if (++lines >= kLinesWorthMachineCode)
            return true;
    return false;
}

// Machine code for a pattern pays off where it meets every line of a long
// text; behind the look for a literal it meets a line or two, and in a
// short file (sssd.conf, krb5.conf) its making costs more than all the
// matches.
void StudyForEveryLine(const CNUVRegex& regex, const std::string& literal,
                       const std::string& text)
{
    if (literal.empty() && HoldsManyLines(text))
        regex.Study();
}

void WarnUnexpected(const std::string& token, int number)
{
    NUV_LOG(llWarning, _("Unexpected token '%s' in line %d."), token.c_str(), number);
}

// Follows the managed blocks of a text line by line. A marker out of place
// is reported and the text is taken as it stands.
class CBlockTracker {
public:
    enum Kind { Ordinary, Begin, End, StrayEnd };

    Kind Feed(std::string_view line)
    {
        ++m_number;
        // Both markers begin so; most lines do not.
        if (line.empty() || line[0] != '#')
            return Ordinary;
        if (StartsWith(line, kNUVBlockBegin)) {
            if (m_open)
                WarnUnexpected(kNUVBlockBegin, m_number);
            m_open = true;
            return Begin;
        }
        if (StartsWith(line, kNUVBlockEnd)) {
            if (!m_open) {
                WarnUnexpected(kNUVBlockEnd, m_number);
                return StrayEnd;
            }
            m_open = false;
            return End;
        }
        return Ordinary;
    }
    bool InBlock() const { return m_open; }

private:
    bool m_open = false;
    int m_number = 0;
};

// A line break in an edited line would add lines of the caller's choosing,
// settings included, to another service's file.
void CheckSingleLine(const std::string& value, const char* function)
{
    if (value.find_first_of("\r\n") != std::string::npos)
        throw ENUVCheckError(NUV_FMT(_("Argument for '%s' holds a line break."), function), "");
}

// A placeholder expanded on the line, up to where its value ends.
struct CExpansion {
    size_t end;
    const std::string* key;
};

bool IsExpanding(const std::vector<CExpansion>& active, const std::string& key)
{
    for (const CExpansion& expansion : active)
        if (*expansion.key == key)
            return true;
    return false;
}

// Fills the placeholders of one line. The scan goes on where a placeholder
// began, so a value that holds placeholders is expanded in its turn, except
// one that names a placeholder being expanded around it (its own, or one
// that leads back to it): that stays as it is, with a warning, and so does
// everything beyond kMaxExpansions.
std::string ExpandLine(std::string line, const std::map<std::string, std::string>& variables)
{
    std::vector<CExpansion> active; // nested, the innermost last
    int expansions = 0;
    size_t pos = 0;
    while ((pos = line.find("${", pos)) != std::string::npos) {
        while (!active.empty() && active.back().end <= pos)
            active.pop_back();
        const size_t close = line.find('}', pos + 2);
        if (close == std::string::npos)
            break;
        const std::string key = line.substr(pos, close + 1 - pos);
        const auto found = variables.find(key);
        if (found == variables.end()) {
            NUV_LOG(llWarning, _("Template parameter '%s' not found."), key.c_str());
            line[pos] = '!';
            continue;
        }
        if (IsExpanding(active, key)) {
            NUV_LOG(llWarning, _("Template parameter '%s' is not expanded: its value refers to it."),
                    key.c_str());
            pos = close + 1;
            continue;
        }
        if (expansions == kMaxExpansions) {
            NUV_LOG(llWarning,
                    _("Template parameter '%s' is not expanded: too many expansions in one line."),
                    key.c_str());
            pos = close + 1;
            continue;
        }
        const std::string& value = found->second;
        line.replace(pos, close + 1 - pos, value);
        // Values around this one grow with it; one that ended inside the
        // placeholder now ends with the inserted value.
        for (CExpansion& outer : active)
            outer.end = outer.end > close ? outer.end - (close + 1 - pos) + value.size()
                                          : pos + value.size();
        active.push_back({pos + value.size(), &found->first});
        ++expansions;
    }
    return line;
}

// Room kept behind a file's text when it is read: the edits of one save
// (a replaced line commented beside its block, a line appended) grow the
// text in place instead of copying it whole to a larger buffer.
constexpr size_t kEditRoom = 4096;

// Reads the whole file into `text`, one buffer of the file's `size` (and
// room to edit it) read into in place; a file that grows meanwhile is read
// to its end.
bool ReadAll(int fd, std::string& text, size_t size)
{
    text.reserve(size + kEditRoom);
    // One byte more than the file holds: the read that fills it ends the
    // file, the next one tells the end.
    text.resize(size + 1);
    size_t done = 0;
    for (;;) {
        if (done == text.size())
            text.resize(text.size() + std::max<size_t>(text.size(), kEditRoom));
        const ssize_t count = read(fd, &text[done], text.size() - done);
        if (count == 0)
            break;
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(count);
    }
    text.resize(done);
    return true;
}

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = write(fd, text.data() + done, text.size() - done);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(count);
    }
    return true;
}

[[noreturn]] void ThrowSaveError(const std::string& temp)
{
    throw ENUVError(NUV_FMT(_core("Failed to save file '%s'."), temp.c_str()), "");
}

// The temporary file of a save, removed unless it took the target's place.
class CTempFile {
public:
    explicit CTempFile(const std::string& path) : m_path(path) {}
    ~CTempFile()
    {
        if (!m_placed && unlink(m_path.c_str()) != 0 && errno != ENOENT)
            NUV_LOG(llWarning, _core("Failed to remove file '%s':%m."), m_path.c_str());
    }
    CTempFile(const CTempFile&) = delete;
    CTempFile& operator=(const CTempFile&) = delete;
    void Placed() { m_placed = true; }

private:
    std::string m_path;
    bool m_placed = false;
};

// Saves are serialised by a lock that only root can take: a lock on the
// target's directory itself would be open to every account that can read
// the directory, and one that held it would stop every save, the root
// task thread's with it. One lock file per directory (by device and inode),
// so that any path to a file meets the same lock.
const char* const kSaveLockDir = "/run/nuv-saves";

// Takes root's lock of the directory `dirFd` into `lock`; throws when it
// cannot be had.
void LockSavesIn(int dirFd, CFd& lock)
{
    const auto failed = [](const std::string& path) {
        return ENUVError(NUV_FMT(_("Failed to lock '%s'."), path.c_str()), std::strerror(errno));
    };
    struct stat st {};
    if (fstat(dirFd, &st) != 0)
        throw failed(kSaveLockDir);
    if (mkdir(kSaveLockDir, 0700) != 0 && errno != EEXIST)
        throw failed(kSaveLockDir);
    CFd locks(open(kSaveLockDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat own {};
    if (locks.get() < 0 || fstat(locks.get(), &own) != 0)
        throw failed(kSaveLockDir);
    if (own.st_uid != 0 || (own.st_mode & 022) != 0) {
        errno = EPERM;
        throw failed(kSaveLockDir);
    }
    const std::string name = NUV_FMT("%llx-%llx.lock", static_cast<unsigned long long>(st.st_dev),
                                     static_cast<unsigned long long>(st.st_ino));
    lock.Reset(openat(locks.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0)
        throw failed(std::string(kSaveLockDir) + "/" + name);
    while (flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            throw failed(std::string(kSaveLockDir) + "/" + name);
}

// Keeps the target's first version under the reserve name without taking
// the target away: a second link to the same file, or where no link can be
// made, a copy.
void KeepFirstVersion(const std::string& target, const std::string& reserve)
{
    NUV_LOG(llInfo, _("Reserving '%s' as '%s'..."), target.c_str(), reserve.c_str());
    if (link(target.c_str(), reserve.c_str()) == 0)
        return;
    // Something holds the name after all (a link that leads nowhere, a save
    // beside this one): a reserve is never replaced, nor written through.
    if (errno == EEXIST) {
        NUV_LOG(llWarning, _("Reserve '%s' exists already and is left as it is."), reserve.c_str());
        return;
    }
    NUV_LOG(llInfo, _("Cannot link '%s' to '%s' (%m): copying it."), target.c_str(),
            reserve.c_str());
    CopyFile(target, reserve);
}

} // namespace

CNUVConfigFile::CNUVConfigFile(INUVCore& core) : INUVConfigFile(core) {}

CNUVConfigFile::~CNUVConfigFile() = default;

const std::string& CNUVConfigFile::Content() const
{
    if (!m_content)
        throw ENUVCheckError(NUV_FMT(_("Invalid config object '%s'."), m_openedPath.c_str()), "");
    return *m_content;
}

// ---------------------------------------------------------------------------
// Reading

bool CNUVConfigFile::Open(const std::string& file, const std::string& mode, bool raw)
{
    m_fromTemplate = false;
    return InternalOpen(file, mode, raw);
}

bool CNUVConfigFile::OpenTemplate(const std::string& name, const std::string& file,
                                  const std::string& mode, bool raw)
{
    CheckNotEmpty(file, "OpenTemplate");
    m_saveTarget = file;
    m_fromTemplate = true;
    return InternalOpen(m_core.SettingsValue("NUV_CFG_DIR") + "/" + name, mode, raw);
}

void CNUVConfigFile::InternalNotice()
{
    if (m_fromTemplate)
        NUV_LOG(llNotice, _("Process config file template '%s' to '%s'..."), m_openedPath.c_str(),
                m_saveTarget.c_str());
    else
        NUV_LOG(llNotice, _("Process config file '%s'..."), m_openedPath.c_str());
}

bool CNUVConfigFile::InternalOpen(const std::string& path, const std::string& mode, bool raw)
{
    CheckNotEmpty(path, "InternalOpen");
    m_raw = raw;
    m_openedPath = path;
    m_mode = mode;
    InternalNotice();

    CFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        NUV_LOG(llError, _core("Failed to open file '%s'."), path.c_str());
        return false;
    }
    struct stat st;
    if (fstat(file.get(), &st) != 0)
        throw ENUVError(NUV_FMT(_core("Error stat '%s':%m"), path.c_str()), "");
    // The bytes are the lines as they stand, a missing final newline included.
    auto text = std::make_unique<std::string>();
    if (!ReadAll(file.get(), *text, static_cast<size_t>(st.st_size))) {
        NUV_LOG(llError, _core("Failed to open file '%s'."), path.c_str());
        return false;
    }
    m_content = std::move(text);
    m_openedStat = st;
    return true;
}

// ---------------------------------------------------------------------------
// Lines and parameters

void CNUVConfigFile::SetLine(const std::string& pattern, const std::string& line)
{
    SetLineHolding(pattern, line, "");
}

void CNUVConfigFile::SetLineHolding(const std::string& pattern, const std::string& line,
                                    const std::string& literal)
{
    CheckNotEmpty(pattern, "SetLine");
    CheckSingleLine(line, "SetLine");
    Content();
    std::string& text = *m_content;
    const auto regex = SharedRegex(pattern, 0, NUV_SITE);
    StudyForEveryLine(*regex, literal, text);

    // The matching lines and what takes their place, found before anything
    // changes: a pattern that fails leaves the text as it was.
    std::vector<CLineEdit> edits;
    CBlockTracker blocks;
    ForEachLine(text, [&](std::string_view current, bool) {
        blocks.Feed(current);
        if (!MayMatch(current, literal) || !regex->Match(current))
            return;
        CLineEdit edit;
        edit.at = static_cast<size_t>(current.data() - text.data());
        edit.length = current.size();
        if (m_raw || blocks.InBlock()) {
            edit.with = line;
        } else {
            // The service's own line stays, commented, above the block that
            // replaces it; the line's own end follows the block's end.
            edit.with.append(kNUVReplaced).append(current).append("\n");
            edit.with.append(kNUVBlockBegin).append("\n").append(line).append("\n");
            edit.with.append(kNUVBlockEnd);
        }
        edits.push_back(std::move(edit));
    });
    if (edits.empty()) {
        text.reserve(text.size() + line.size() + 64);
        text += '\n';
        if (m_raw)
            text.append(line).append("\n");
        else
            text.append(kNUVBlockBegin).append("\n").append(line).append("\n").append(kNUVBlockEnd)
                .append("\n");
        return;
    }
    EditInPlace(text, edits);
}

void CNUVConfigFile::SetParamValue(const std::string& name, const std::string& value)
{
    CheckNotEmpty(name, "SetParamValue");
    CheckSingleLine(name, "SetParamValue");
    CheckSingleLine(value, "SetParamValue");
    SetLineHolding("^#*\\s*" + name + "\\s*=", name + "=" + value, LiteralOf(name));
}

std::string CNUVConfigFile::GetLine(const std::string& pattern)
{
    return GetLineHolding(pattern, "");
}

std::string CNUVConfigFile::GetLineHolding(const std::string& pattern, const std::string& literal)
{
    CheckNotEmpty(pattern, "GetLine");
    const std::string& text = Content();
    const auto regex = SharedRegex(pattern, 0, NUV_SITE);
    StudyForEveryLine(*regex, literal, text);
    std::string first;
    bool found = false;
    ForEachLine(text, [&](std::string_view current, bool) {
        if (!found && MayMatch(current, literal) && regex->Match(current)) {
            first.assign(current.data(), current.size());
            found = true;
        }
    });
    return first;
}

std::string CNUVConfigFile::GetParamValue(const std::string& name)
{
    CheckNotEmpty(name, "GetParamValue");
    const std::string line = GetLineHolding("^\\s*" + name + "\\s*=", LiteralOf(name));
    const size_t equals = line.find('=');
    return equals == std::string::npos ? std::string() : Trim(line.substr(equals + 1));
}

void CNUVConfigFile::RestoreLine(const std::string& pattern)
{
    CheckNotEmpty(pattern, "RestoreLine");
    const std::string& text = Content();
    // Only replaced lines can match: the caller's anchor moves behind the prefix.
    const std::string own = pattern[0] == '^' ? pattern.substr(1) : pattern;
    const auto regex = SharedRegex("^" + std::string(kNUVReplaced) + own, 0, NUV_SITE);
    StudyForEveryLine(*regex, "", text);

    std::string out;
    out.reserve(text.size());
    CBlockTracker blocks;
    const size_t prefix = std::string_view(kNUVReplaced).size();
    ForEachLine(text, [&](std::string_view current, bool terminated) {
        const CBlockTracker::Kind kind = blocks.Feed(current);
        if (kind == CBlockTracker::Begin || kind == CBlockTracker::End ||
            (kind == CBlockTracker::Ordinary && blocks.InBlock()))
            return;
        if (kind == CBlockTracker::Ordinary && regex->Match(current))
            current.remove_prefix(prefix);
        PutLine(out, current, terminated);
    });
    *m_content = std::move(out);
}

void CNUVConfigFile::RestoreParamValue(const std::string& name)
{
    CheckNotEmpty(name, "RestoreParamValue");
    RestoreLine("#*\\s*" + name + "=");
}

// ---------------------------------------------------------------------------
// Markers, templates and the change header

void CNUVConfigFile::RemoveMarkers(const std::string& begin, const std::string& end)
{
    const std::string& text = Content();
    CheckNotEmpty(begin, "RemoveMarkers");
    CheckNotEmpty(end, "RemoveMarkers");

    std::string out;
    out.reserve(text.size() + 1);
    bool inRegion = false;
    int number = 0;
    ForEachLine(text, [&](std::string_view current, bool) {
        ++number;
        if (StartsWith(current, begin)) {
            if (inRegion)
                WarnUnexpected(begin, number);
            inRegion = true;
            return;
        }
        if (inRegion) {
            inRegion = !StartsWith(current, end);
            return;
        }
        if (number > 1)
            out += '\n';
        out.append(current.data(), current.size());
    });
    out += '\n';
    *m_content = std::move(out);
}

void CNUVConfigFile::RemoveNUVMarkers()
{
    RemoveMarkers(kNUVBlockBegin, kNUVBlockEnd);
    RemoveMarkers(kNUVHeaderBegin, kNUVCommentEnd);
}

void CNUVConfigFile::ApplyTemplates(std::map<std::string, std::string>& variables)
{
    const std::string& text = Content();
    std::string out;
    out.reserve(text.size());
    ForEachLine(text, [&](std::string_view current, bool terminated) {
        if (current.empty() || current[0] == '#' || current.find("${") == std::string_view::npos)
            PutLine(out, current, terminated);
        else
            PutLine(out, ExpandLine(std::string(current), variables), terminated);
    });
    *m_content = std::move(out);
}

std::string CNUVConfigFile::Header()
{
    if (m_fromTemplate)
        return NUV_FMT(_("# This file is generated automatically by nuv(7).\n"
                         "# DO NOT EDIT THIS FILE, because it will be overwritten by nuv(7) and\n"
                         "# your changes will be lost.\n"
                         "# Edit '%s'\n"
                         "# and invoke the command:\n"
                         "#\n"
                         "# $ %s commit-config\n"
                         "#"),
                       m_openedPath.c_str(), m_mode == "server" ? "nuv-init" : "nuv-client");
    return _("# This file is partially modified by nuv(7).\n"
             "# Do not edit data between NUV_BEGIN and NUV_END labels manually\n"
             "# unless you know what you are doing.\n"
             "# These lines are updated automatically by nuv-init(1) and nuv-client(1).\n");
}

void CNUVConfigFile::InsertHeader(const std::string& header)
{
    CheckNotEmpty(header, "InsertHeader");
    const std::string& text = Content();
    // Empty lines before the first line of text go; from there on the text
    // stays as it is.
    const size_t first = text.find_first_not_of('\n');
    if (first == std::string::npos) {
        m_content->clear();
        return;
    }
    const size_t firstEnd = std::min(text.find('\n', first), text.size());
    // In the text's own buffer, which holds room for the header (ReadAll).
    if (std::string_view(text).substr(first, firstEnd - first).find(kNUVHeaderBegin) ==
        std::string_view::npos) {
        std::string block;
        block.append(kNUVHeaderBegin).append("\n").append(header).append("\n")
            .append(kNUVCommentEnd).append("\n");
        m_content->replace(0, first, block);
    } else if (first != 0) {
        m_content->erase(0, first);
    }
}

// ---------------------------------------------------------------------------
// Saving

void CNUVConfigFile::Save(bool noReserve)
{
    Content();
    if (!m_raw)
        InsertHeader(Header());
    if (m_fromTemplate)
        RemoveMarkers(kNUVTemplateNote, kNUVCommentEnd);
    InternalSaveAs(m_fromTemplate ? m_saveTarget : m_openedPath, noReserve);
}

// The target is replaced in one step by a complete, synced file, so a save
// killed at any point leaves the old file or the new one, never none. The
// temporary file has the target's permission bits from its creation on, so
// a private file is never readable by others meanwhile.
void CNUVConfigFile::InternalSaveAs(const std::string& target, bool noReserve)
{
    const std::string& text = Content();
    const mode_t mode = m_openedStat.st_mode & 07777;

    // The root task process and nuv-client save the same files: one saves
    // at a time, and each in a temporary file of its own, never in one that
    // another writer is still filling.
    const std::string legacy = target + kNUVTempSuffix;
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    // Another account saves only files it may write itself, and takes no
    // lock.
    CFd dirFd;
    CFd lock;
    if (geteuid() == 0) {
        dirFd.Reset(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dirFd.get() < 0)
            ThrowSaveError(legacy);
        LockSavesIn(dirFd.get(), lock);
    }
    // What a save of an earlier version left at the shared name is no
    // writer's any more, and under the lock neither is a temporary file of
    // this target that a killed save left.
    if (unlink(legacy.c_str()) != 0 && errno != ENOENT)
        ThrowSaveError(legacy);
    if (lock.get() >= 0)
        RemoveLeftTemporaries(dirFd.get(), target.substr(slash + 1) + kNUVTempSuffix + ".");
    std::string temp;
    CFd file;
    for (int attempt = 0; attempt < 100 && file.get() < 0; ++attempt) {
        temp = legacy + "." + CNUVFileReplace::RandomSuffix();
        file.Reset(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        mode & 0777));
        if (file.get() < 0 && errno != EEXIST)
            break;
    }
    if (file.get() < 0)
        ThrowSaveError(temp);
    CTempFile placed(temp);
    // The umask may have narrowed the bits; the process umask stays as it is.
    // The rename syncs it.
    if (fchmod(file.get(), mode) != 0 || !WriteAll(file.get(), text) || !file.Close())
        ThrowSaveError(temp);

    if (!noReserve) {
        if (!IsFileExist(target))
            CreateFile(target + kNUVNoFileSuffix);
        else if (!IsPathExist(target + kNUVReserveSuffix) && !IsPathExist(target + kNUVNoFileSuffix))
            KeepFirstVersion(target, target + kNUVReserveSuffix);
    }
    RenameFile(temp, target);
    placed.Placed();
}

} // namespace NUV
