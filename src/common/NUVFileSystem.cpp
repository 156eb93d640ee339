#include "NUVFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdio>
#include <vector>

#include "NUVCheck.h"
#include "NUVFileInternal.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

constexpr size_t kCopyBlock = 131072;
constexpr int kMaxLinkHops = 40;
const uid_t kKeepUid = static_cast<uid_t>(-1);
const gid_t kKeepGid = static_cast<gid_t>(-1);

// The "%m" messages: errno is set again right before the text is formatted,
// so that calls made since the failure cannot change it.
[[noreturn]] void ThrowStatError(const std::string& path, int err)
{
    errno = err;
    throw ENUVError(NUV_FMT(_("Error stat '%s':%m"), path.c_str()), "");
}

[[noreturn]] void ThrowRemoveFileError(const std::string& path, int err)
{
    errno = err;
    throw ENUVError(NUV_FMT(_("Failed to remove file '%s':%m."), path.c_str()), "");
}

[[noreturn]] void ThrowRemoveDirError(const std::string& path, int err)
{
    errno = err;
    throw ENUVError(NUV_FMT(_("Failed to remove directory '%s':%m."), path.c_str()), "");
}

[[noreturn]] void ThrowOpenFileError(const std::string& path)
{
    throw ENUVError(NUV_FMT(_("Failed to open file '%s'."), path.c_str()), "");
}

[[noreturn]] void ThrowCopyError(const std::string& from, const std::string& to)
{
    throw ENUVError(NUV_FMT(_("Failed to copy '%s' to '%s'."), from.c_str(), to.c_str()), "");
}

[[noreturn]] void ThrowChownError(const std::string& path)
{
    throw ENUVError(NUV_FMT(_("Failed to change ownership for '%s'."), path.c_str()), "");
}

[[noreturn]] void ThrowChmodError(const std::string& path)
{
    throw ENUVError(NUV_FMT(_("Failed to change permissions for '%s'."), path.c_str()), "");
}

// An open directory, read entry by entry and closed with the object, so that
// every exit of a walk closes it. Entries are reached through the directory's
// descriptor: a directory met below the top is opened without following a
// link, so a walk never leaves the tree, also when an entry is swapped for a
// link while the walk runs.
class CDirWalk {
public:
    // The directory at `path`; a link there is followed.
    explicit CDirWalk(const std::string& path) : m_path(path)
    {
        Open(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    // The subdirectory `name` of `parent`, known by `path` in messages.
    CDirWalk(const CDirWalk& parent, const std::string& name, const std::string& path)
        : m_path(path)
    {
        Open(openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    CDirWalk(const CDirWalk& parent, const std::string& name)
        : CDirWalk(parent, name, parent.PathOf(name))
    {
    }
    ~CDirWalk() { closedir(m_dir); }
    CDirWalk(const CDirWalk&) = delete;
    CDirWalk& operator=(const CDirWalk&) = delete;

    // The next entry other than "." and ".."; false at the end.
    bool Next(std::string& name)
    {
        while (const dirent* entry = readdir(m_dir)) {
            name = entry->d_name;
            if (name != "." && name != "..")
                return true;
        }
        return false;
    }

    // The entry's own status: a link is not followed.
    struct stat Stat(const std::string& name) const
    {
        struct stat st;
        if (fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            ThrowStatError(PathOf(name), errno);
        return st;
    }

    std::string PathOf(const std::string& name) const
    {
        return !m_path.empty() && m_path.back() == '/' ? m_path + name : m_path + "/" + name;
    }
    int fd() const { return dirfd(m_dir); }
    const std::string& path() const { return m_path; }

private:
    void Open(int fd)
    {
        m_dir = fd < 0 ? nullptr : fdopendir(fd);
        if (m_dir == nullptr) {
            if (fd >= 0)
                close(fd);
            throw ENUVError(NUV_FMT(_("Failed to open directory '%s'."), m_path.c_str()), "");
        }
    }

    DIR* m_dir = nullptr;
    std::string m_path;
};

// stat(2) with links followed; false when the path is missing.
bool StatExisting(const std::string& path, struct stat& st)
{
    if (stat(path.c_str(), &st) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    ThrowStatError(path, errno);
}

// Whether `path` exists; a path of another kind than `kind` (S_IFREG,
// S_IFDIR) is an error with the message `otherKind`.
bool ExistsAs(const std::string& path, const char* function, mode_t kind, const char* otherKind)
{
    CheckNotEmpty(path, function);
    struct stat st;
    if (!StatExisting(path, st))
        return false;
    if ((st.st_mode & S_IFMT) != kind)
        throw ENUVError(NUV_FMT(otherKind, path.c_str()), "");
    return true;
}

struct stat StatPath(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        ThrowStatError(path, errno);
    return st;
}

bool OwnerDiffers(const struct stat& st, uid_t uid, gid_t gid)
{
    return (uid != kKeepUid && st.st_uid != uid) || (gid != kKeepGid && st.st_gid != gid);
}

void RemoveEntries(CDirWalk& dir, bool recursive)
{
    std::string name;
    while (dir.Next(name)) {
        if (!recursive)
            throw ENUVError(NUV_FMT(_("Directory '%s' is not empty."), dir.path().c_str()), "");
        const std::string path = dir.PathOf(name);
        if (S_ISDIR(dir.Stat(name).st_mode)) {
            {
                CDirWalk sub(dir, name);
                RemoveEntries(sub, recursive);
            }
            if (unlinkat(dir.fd(), name.c_str(), AT_REMOVEDIR) != 0)
                ThrowRemoveDirError(path, errno);
        } else if (unlinkat(dir.fd(), name.c_str(), 0) != 0) {
            ThrowRemoveFileError(path, errno);
        }
    }
}

void ChownEntries(CDirWalk& dir, uid_t uid, gid_t gid)
{
    std::string name;
    while (dir.Next(name)) {
        const struct stat st = dir.Stat(name);
        // A link below the top gets the owner itself; what it points to is
        // left alone.
        if (OwnerDiffers(st, uid, gid) &&
            fchownat(dir.fd(), name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
            ThrowChownError(dir.PathOf(name));
        if (S_ISDIR(st.st_mode)) {
            CDirWalk sub(dir, name);
            ChownEntries(sub, uid, gid);
        }
    }
}

// chmod(2) of the entry `name` of `dirFd`, whose type (st_mode) was found to
// be `kind`, without following a link there. The C library does that through
// /proc, which a chroot may lack; then a regular file or a directory is opened
// without following a link and changed through its descriptor.
bool ChmodNoFollow(int dirFd, const std::string& name, mode_t kind, mode_t mode)
{
    if (fchmodat(dirFd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno != EOPNOTSUPP || !(S_ISREG(kind) || S_ISDIR(kind)))
        return false;
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                      (S_ISDIR(kind) ? O_DIRECTORY : 0);
    CFd entry(openat(dirFd, name.c_str(), flags));
    return entry.get() >= 0 && fchmod(entry.get(), mode) == 0;
}

void ChmodEntries(CDirWalk& dir, mode_t mode)
{
    std::string name;
    while (dir.Next(name)) {
        const struct stat st = dir.Stat(name);
        // A link has no permissions of its own, and its target may lie
        // outside the tree.
        if (S_ISLNK(st.st_mode))
            continue;
        if ((st.st_mode & 07777) != mode && !ChmodNoFollow(dir.fd(), name, st.st_mode, mode))
            ThrowChmodError(dir.PathOf(name));
        if (S_ISDIR(st.st_mode)) {
            CDirWalk sub(dir, name);
            ChmodEntries(sub, mode);
        }
    }
}

// Gives the directory `name` of `dirFd` that mkdir(2) has just made exactly
// `mode`, as mkdir would under an empty file-creation mask (the setgid bit
// still comes from the parent). The process's mask is left alone: other
// threads use it.
void SetCreatedDirMode(int dirFd, const std::string& name, const std::string& path,
                       unsigned int mode)
{
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        ThrowChmodError(path);
    const mode_t wanted = (mode & 01777) | (st.st_mode & S_ISGID);
    if ((st.st_mode & 07777) != wanted && !ChmodNoFollow(dirFd, name, S_IFDIR, wanted))
        ThrowChmodError(path);
}

// Copies the file `in`, known as `from` in messages, into `copy`, the
// replacement of the target known as `to`; `in` is -1 when it could not be
// opened, with `openError` the errno of the open. A failed copy leaves the
// target as it was; a new target gets the source's permission bits, an
// existing one keeps its mode and owner (see CNUVFileReplace), and `mode`,
// when given, overrides both.
void CopyFileFrom(const CFd& in, int openError, const std::string& from, CNUVFileReplace& copy,
                  const std::string& to, const mode_t* mode)
{
    NUV_LOG(llInfo, _("Copying '%s' to '%s'..."), from.c_str(), to.c_str());
    // A directory opens, as a file to read, but has nothing to copy.
    if (in.get() < 0 && openError != EISDIR)
        ThrowOpenFileError(from);
    if (copy.fd() < 0)
        ThrowOpenFileError(to);
    if (in.get() < 0)
        ThrowCopyError(from, to);
    struct stat source;
    if (fstat(in.get(), &source) != 0 || !CopyBytes(in.get(), copy.fd()) ||
        !copy.Commit(source.st_mode & 0777, mode))
        ThrowCopyError(from, to);
}

// Recreates the link `name` of `dir` as the entry `name` of `target`,
// pointing where it points.
void CopyLinkAt(const CDirWalk& dir, const std::string& name, const CDirWalk& target,
                const std::string& to)
{
    const std::string from = dir.PathOf(name);
    NUV_LOG(llInfo, _("Copying '%s' to '%s'..."), from.c_str(), to.c_str());
    char link[PATH_MAX];
    const ssize_t length = readlinkat(dir.fd(), name.c_str(), link, sizeof link);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof link)
        ThrowCopyError(from, to);
    struct stat existing;
    if (fstatat(target.fd(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(existing.st_mode))
        unlinkat(target.fd(), name.c_str(), 0);
    if (symlinkat(std::string(link, static_cast<size_t>(length)).c_str(), target.fd(),
                  name.c_str()) != 0)
        ThrowCopyError(from, to);
}

// Makes the directory `name` of the target tree `target` with exactly
// `mode`, or gives an existing one that mode, as CreateDir does for a path.
// A link found there is refused, whatever it points to: what is copied
// below the top stays inside the target tree.
void MakeTargetDir(const CDirWalk& target, const std::string& name, const std::string& path,
                   unsigned int mode)
{
    NUV_LOG(llInfo, _("Creating directory '%s'..."), path.c_str());
    struct stat st;
    if (fstatat(target.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            ThrowStatError(path, errno);
        if (mkdirat(target.fd(), name.c_str(), mode & 07777) != 0)
            throw ENUVError(NUV_FMT(_("Failed to create directory '%s'."), path.c_str()), "");
        SetCreatedDirMode(target.fd(), name, path, mode);
        return;
    }
    if (!S_ISDIR(st.st_mode))
        throw ENUVError(NUV_FMT(_("Path '%s' is not a directory."), path.c_str()), "");
    if ((st.st_mode & 0777) == mode)
        return;
    NUV_LOG(llNotice, _("Changing permissions for '%s' (%o)..."), path.c_str(), mode);
    if (!ChmodNoFollow(target.fd(), name, S_IFDIR, mode & 07777))
        ThrowChmodError(path);
}

// Copies the entries of `dir` into the target directory `target`, whose
// path is `to`. Entries of the target are reached through its descriptor
// and never through a link, so nothing outside the target tree is written.
void CopyEntries(CDirWalk& dir, CDirWalk& target, const std::string& to, unsigned int mode)
{
    const mode_t bits = mode;
    std::string name;
    while (dir.Next(name)) {
        const std::string path = to + "/" + name;
        const struct stat st = dir.Stat(name);
        if (S_ISDIR(st.st_mode)) {
            CDirWalk sub(dir, name);
            MakeTargetDir(target, name, path, mode);
            CDirWalk subTarget(target, name, path);
            CopyEntries(sub, subTarget, path, mode);
        } else if (S_ISLNK(st.st_mode)) {
            CopyLinkAt(dir, name, target, path);
        } else {
            CNUVFileReplace copy(target.fd(), name, true);
            const CFd in(OpenRegularAt(dir.fd(), name, O_RDONLY, 0));
            CopyFileFrom(in, errno, dir.PathOf(name), copy, path, &bits);
        }
    }
}

// The part of CreateDir and EnsureDir for a directory that exists.
void FixDirMode(const std::string& path, unsigned int mode)
{
    if ((StatPath(path).st_mode & 0777) != mode)
        Chmod(path, mode, false);
}

// Runs one of the reentrant passwd and group look-ups, growing its buffer
// as it asks; the record found (or null) is handed to `take`.
template <typename Record, typename Lookup, typename Take>
bool LookUp(Lookup lookup, Take take)
{
    std::vector<char> buffer(1024);
    while (true) {
        Record record;
        Record* found = nullptr;
        const int error = lookup(&record, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr)
            return false;
        take(*found);
        return true;
    }
}

} // namespace

bool IsPlantedInSharedDir(const struct stat& dir, const struct stat& entry)
{
    return (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
           entry.st_uid != geteuid() && entry.st_uid != dir.st_uid;
}

namespace {

// The components of `path` after its leading "/", in order; the last one
// is kept when it is empty ("dir/"), the others are left as they stand.
std::vector<std::string> PathParts(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = path.empty() || path[0] != '/' ? 0 : 1;
    while (true) {
        const size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos)
            return parts;
        start = slash + 1;
    }
}

int OpenDirForWalk(const char* path) { return open(path, O_PATH | O_DIRECTORY | O_CLOEXEC); }

} // namespace

int OpenWalkedParent(const std::string& path, bool followLast, std::string& name)
{
    std::vector<std::string> parts = PathParts(path);
    std::reverse(parts.begin(), parts.end()); // taken from the back
    CFd dir(OpenDirForWalk(!path.empty() && path[0] == '/' ? "/" : "."));
    for (int hops = 0; dir.get() >= 0;) {
        const std::string part = parts.back();
        parts.pop_back();
        const bool last = parts.empty();
        struct stat link;
        const bool isLink = !part.empty() && part != "." && part != ".." &&
                            fstatat(dir.get(), part.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISLNK(link.st_mode);
        if (last && !(followLast && isLink)) {
            name = part;
            return openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        if (!isLink) {
            if (part.empty() || part == ".")
                continue;
            // A link put there since it was looked at fails here.
            dir.Reset(openat(dir.get(), part.c_str(),
                             O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            continue;
        }
        struct stat holder;
        if (fstat(dir.get(), &holder) != 0)
            return -1;
        if (IsPlantedInSharedDir(holder, link)) {
            errno = EACCES;
            return -1;
        }
        char text[PATH_MAX];
        const ssize_t length = readlinkat(dir.get(), part.c_str(), text, sizeof text);
        if (++hops > kMaxLinkHops || length <= 0 || static_cast<size_t>(length) >= sizeof text) {
            if (length >= 0)
                errno = ELOOP;
            return -1;
        }
        const std::string target(text, static_cast<size_t>(length));
        std::vector<std::string> more = PathParts(target);
        parts.insert(parts.end(), more.rbegin(), more.rend());
        if (target[0] == '/')
            dir.Reset(OpenDirForWalk("/"));
    }
    return -1;
}

int OpenRegularAt(int dirFd, const std::string& name, int flags, mode_t mode)
{
    CFd fd(openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  mode));
    struct stat file;
    if (fd.get() < 0 || fstat(fd.get(), &file) != 0)
        return -1;
    if (!S_ISREG(file.st_mode)) {
        errno = S_ISDIR(file.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    // Regular files are read and written as usual.
    const int status = fcntl(fd.get(), F_GETFL);
    if (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
        return -1;
    return fd.Release();
}

int OpenForReading(const std::string& path)
{
    std::string name;
    const CFd dir(OpenWalkedParent(path, true, name));
    return dir.get() < 0 ? -1 : OpenRegularAt(dir.get(), name, O_RDONLY, 0);
}

int OpenForWriting(const std::string& path, int flags, mode_t mode)
{
    std::string name;
    const CFd dir(OpenWalkedParent(path, true, name));
    if (dir.get() < 0)
        return -1;
    // Truncated only once it is known to be no planted file.
    CFd fd(OpenRegularAt(dir.get(), name, flags & ~O_TRUNC, mode));
    struct stat dirStat;
    struct stat file;
    if (fd.get() < 0 || fstat(dir.get(), &dirStat) != 0 || fstat(fd.get(), &file) != 0)
        return -1;
    if (IsPlantedInSharedDir(dirStat, file)) {
        errno = EACCES;
        return -1;
    }
    if ((flags & O_TRUNC) != 0 && ftruncate(fd.get(), 0) != 0)
        return -1;
    return fd.Release();
}

std::string ParentDirOf(const std::string& path, std::string& name)
{
    const size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

int OpenParentDir(const std::string& path, std::string& name)
{
    return open(ParentDirOf(path, name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

namespace {

// Repeats a kernel copy until the input's end; false with `unsupported`
// set when the kernel cannot copy between these two files.
template <typename Move>
bool KernelCopy(Move move, bool& unsupported)
{
    for (;;) {
        const ssize_t moved = move();
        if (moved == 0)
            return true;
        if (moved > 0 || errno == EINTR)
            continue;
        unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                      errno == EOPNOTSUPP || errno == EBADF;
        return false;
    }
}

} // namespace

bool CopyBytes(int in, int out)
{
    // The kernel moves the bytes: what they hold (a keytab's keys) never
    // passes through a buffer of the process that a free would leave behind.
    bool unsupported = false;
    if (KernelCopy([&] { return copy_file_range(in, nullptr, out, nullptr, kCopyBlock, 0); },
                   unsupported))
        return true;
    if (!unsupported)
        return false;
    unsupported = false;
    if (KernelCopy([&] { return sendfile(out, in, nullptr, kCopyBlock); }, unsupported))
        return true;
    if (!unsupported)
        return false;
    // Neither works for this pair (a pipe as input, say): a buffer that is
    // wiped before it goes.
    std::vector<char> block(kCopyBlock);
    bool copied = false;
    while (true) {
        const ssize_t got = read(in, block.data(), block.size());
        if (got < 0 && errno == EINTR)
            continue;
        copied = got == 0;
        if (got <= 0 || !WriteAll(out, block.data(), static_cast<size_t>(got)))
            break;
    }
    const int err = errno;
    explicit_bzero(block.data(), block.size());
    errno = err;
    return copied;
}

bool UserId(const std::string& name, uid_t& uid)
{
    return LookUp<passwd>(
        [&](passwd* record, char* buffer, size_t size, passwd** found) {
            return getpwnam_r(name.c_str(), record, buffer, size, found);
        },
        [&](const passwd& record) { uid = record.pw_uid; });
}

bool GroupId(const std::string& name, gid_t& gid)
{
    return LookUp<group>(
        [&](group* record, char* buffer, size_t size, group** found) {
            return getgrnam_r(name.c_str(), record, buffer, size, found);
        },
        [&](const group& record) { gid = record.gr_gid; });
}

// Whole-file replacement -----------------------------------------------------

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

CNUVFdOutBuf::CNUVFdOutBuf(int fd) : m_fd(fd), m_buffer(kBlock)
{
    setp(m_buffer.data(), m_buffer.data() + m_buffer.size());
}

bool CNUVFdOutBuf::Drain()
{
    const size_t pending = static_cast<size_t>(pptr() - pbase());
    // Once a write failed, nothing after it may land: the file would have a
    // hole where the lost block was.
    const bool written = m_fd >= 0 && WriteAll(m_fd, pbase(), pending);
    if (!written)
        m_fd = -1;
    setp(m_buffer.data(), m_buffer.data() + m_buffer.size());
    return written;
}

CNUVFdOutBuf::int_type CNUVFdOutBuf::overflow(int_type c)
{
    if (!Drain())
        return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof()))
        sputc(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
}

int CNUVFdOutBuf::sync() { return Drain() ? 0 : -1; }

mode_t UmaskedMode(mode_t mode)
{
    // umask(2) can only be read by setting it, which would change it for
    // the other threads meanwhile.
    mode_t mask = 077;
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status != nullptr) {
        char line[256];
        unsigned value = 0;
        while (std::fgets(line, sizeof line, status) != nullptr)
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value);
                break;
            }
        std::fclose(status);
    }
    return mode & ~mask & 07777;
}

namespace {

// The directory that holds the entry `name` of `dirFd`, opened to be synced.
int OpenHolderOf(int dirFd, const std::string& name)
{
    std::string last;
    return openat(dirFd, ParentDirOf(name, last).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Syncs `fd`. A file system that keeps nothing it could sync answers
// EINVAL (some keep no directories, a few no files): nothing is lost there,
// and a rename or copy it made before renames were synced must not fail.
bool Sync(int fd) { return fsync(fd) == 0 || errno == EINVAL; }

// Syncs the directory `dir`, which holds `name` since a rename: a failure is
// logged, since the rename is made.
void SyncRenamedDir(int dir, const std::string& name)
{
    if (dir >= 0 && Sync(dir))
        return;
    NUV_LOG(llWarning, _("'%s' is in place, but its directory could not be synced: %m."),
            name.c_str());
}

bool SameFile(int one, int other)
{
    struct stat first;
    struct stat second;
    return fstat(one, &first) == 0 && fstat(other, &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

} // namespace

bool RenameSynced(int fromDir, const std::string& from, int toDir, const std::string& to, int fd)
{
    if (fd >= 0) {
        const bool synced = Sync(fd);
        const int error = errno;
        if (close(fd) != 0 || !synced) {
            if (!synced)
                errno = error;
            return false;
        }
    } else {
        // Nothing but a file or a directory is opened to be synced: a device
        // or a FIFO may act on an open.
        struct stat st;
        if (fstatat(fromDir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
            const CFd file(openat(fromDir, from.c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            struct stat opened;
            if (file.get() >= 0 && fstat(file.get(), &opened) == 0 &&
                (S_ISREG(opened.st_mode) || S_ISDIR(opened.st_mode)) && !Sync(file.get()))
                return false;
        }
    }
    if (renameat(fromDir, from.c_str(), toDir, to.c_str()) != 0)
        return false;
    const CFd toHolder(OpenHolderOf(toDir, to));
    SyncRenamedDir(toHolder.get(), to);
    // The old name may have gone from another directory.
    std::string name;
    if (fromDir == toDir && ParentDirOf(from, name) == ParentDirOf(to, name))
        return true;
    const CFd fromHolder(OpenHolderOf(fromDir, from));
    if (fromHolder.get() >= 0 && toHolder.get() >= 0 &&
        !SameFile(fromHolder.get(), toHolder.get()))
        SyncRenamedDir(fromHolder.get(), from);
    return true;
}

bool PutInPlace(int fromDir, const std::string& from, int toDir, const std::string& to)
{
    // Another user's loop that makes a directory at the name and removes it
    // again fails a try that falls between its two steps; the tries wait a
    // random moment between them, so that no loop keeps in step with them.
    constexpr int kTries = 64;
    for (int i = 0;; ++i) {
        if (RenameSynced(fromDir, from, toDir, to))
            return true;
        if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST)
            return false;
        // The directory met by the rename may have gone by now: the name is
        // then free for the next rename.
        if (renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_EXCHANGE) == 0) {
            unlinkat(fromDir, from.c_str(), AT_REMOVEDIR);
            return true;
        }
        if (errno != ENOENT || i + 1 == kTries)
            return false;
        unsigned char pause = 0;
        if (getrandom(&pause, sizeof pause, GRND_NONBLOCK) != sizeof pause)
            pause = static_cast<unsigned char>(i * 37);
        usleep(pause);
    }
}

namespace {

// The entries of the directory `dirFd` named `prefix` and six letters or
// digits, as temporary files are named.
std::vector<std::string> TemporaryNames(int dirFd, const std::string& prefix)
{
    std::vector<std::string> names;
    const int listed = dup(dirFd);
    DIR* entries = listed >= 0 ? fdopendir(listed) : nullptr;
    if (entries == nullptr) {
        if (listed >= 0)
            close(listed);
        return names;
    }
    constexpr size_t kSuffixLength = 6; // RandomSuffix's
    while (const dirent* entry = readdir(entries)) {
        const std::string name(entry->d_name);
        if (name.size() != prefix.size() + kSuffixLength ||
            name.compare(0, prefix.size(), prefix) != 0)
            continue;
        if (std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
            names.push_back(name);
    }
    closedir(entries);
    return names;
}

// Removes the entry `name` of `dirFd`, which a killed writer left.
void RemoveLeftEntry(int dirFd, const std::string& name)
{
    if (unlinkat(dirFd, name.c_str(), 0) == 0)
        NUV_LOG(llInfo, _("Removed '%s' left by an interrupted save."), name.c_str());
    else if (errno != ENOENT)
        NUV_LOG(llWarning, _("Failed to remove file '%s':%m."), name.c_str());
}

bool SameInode(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

} // namespace

void RemoveLeftTemporaries(int dirFd, const std::string& prefix)
{
    for (const std::string& name : TemporaryNames(dirFd, prefix)) {
        struct stat st {};
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        RemoveLeftEntry(dirFd, name);
    }
}

CNUVFileReplace::CNUVFileReplace(const std::string& target)
{
    m_dir.Reset(OpenWalkedParent(target, true, m_name));
    if (m_dir.get() < 0)
        return;
    m_dirFd = m_dir.get();
    Open(false);
}

CNUVFileReplace::CNUVFileReplace(int dirFd, const std::string& name, bool replaceLink)
    : m_dirFd(dirFd), m_name(name)
{
    Open(replaceLink);
}

void CNUVFileReplace::Open(bool replaceLink)
{
    if (m_name.empty())
        return;
    struct stat existing;
    if (fstatat(m_dirFd, m_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        !(S_ISLNK(existing.st_mode) && replaceLink)) {
        if (!S_ISREG(existing.st_mode) || IsForeignInSharedDir(existing))
            return;
        m_exists = true;
        m_uid = existing.st_uid;
        m_gid = existing.st_gid;
        m_mode = existing.st_mode & 07777;
    }
    MakeTemp();
}

void CNUVFileReplace::MakeTemp()
{
    for (int attempt = 0; attempt < kTempAttempts && m_fd < 0; ++attempt) {
        const std::string name = TempPrefix(m_name) + RandomSuffix();
        m_fd = openat(m_dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
        if (m_fd >= 0)
            m_temp = name;
        else if (errno != EEXIST)
            break;
    }
}

bool CNUVFileReplace::Hold()
{
    // A removal may take the file between its creation and the lock: the
    // lock then holds a file without a name, and a new one is made.
    for (int attempt = 0; attempt < kTempAttempts && m_fd >= 0; ++attempt) {
        m_hold.Reset(fcntl(m_fd, F_DUPFD_CLOEXEC, 0));
        if (m_hold.get() < 0)
            break;
        int locked = 0;
        while ((locked = flock(m_hold.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (locked != 0)
            break;
        struct stat held {};
        struct stat named {};
        if (fstat(m_fd, &held) == 0 && held.st_nlink > 0 &&
            fstatat(m_dirFd, m_temp.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            SameInode(held, named))
            return true;
        m_hold.Reset();
        close(m_fd);
        m_fd = -1;
        m_temp.clear();
        MakeTemp();
    }
    m_hold.Reset();
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
        unlinkat(m_dirFd, m_temp.c_str(), 0);
        m_temp.clear();
    }
    return false;
}

void CNUVFileReplace::RemoveAbandoned(int dirFd, const std::string& name,
                                      const std::function<bool(int fd)>& ours)
{
    for (const std::string& entry : TemporaryNames(dirFd, TempPrefix(name))) {
        // Opened only once it is known to be a regular file of ours with no
        // other name: opening a device or a FIFO may act, and another
        // account may link a file of ours in where it can write.
        struct stat st {};
        if (fstatat(dirFd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid() || st.st_nlink != 1)
            continue;
        const CFd file(openat(dirFd, entry.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        if (file.get() < 0 || fstat(file.get(), &opened) != 0 || !SameInode(st, opened) ||
            !S_ISREG(opened.st_mode) || opened.st_nlink != 1)
            continue;
        // A writer that lives holds its file: that one is being written.
        if (flock(file.get(), LOCK_EX | LOCK_NB) != 0 || !ours(file.get()))
            continue;
        struct stat now {};
        if (fstatat(dirFd, entry.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            !SameInode(now, opened))
            continue;
        RemoveLeftEntry(dirFd, entry);
    }
}

// The new file would take the planted file's owner and mode, and with them
// that account could rewrite whatever the caller puts at the name.
bool CNUVFileReplace::IsForeignInSharedDir(const struct stat& existing) const
{
    struct stat dir;
    return fstatat(m_dirFd, ".", &dir, 0) != 0 || IsPlantedInSharedDir(dir, existing);
}

std::string CNUVFileReplace::RandomSuffix()
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::atomic<unsigned long> serial{0};
    unsigned long value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value)
        value = (static_cast<unsigned long>(getpid()) << 20) ^ ++serial;
    std::string suffix;
    for (int i = 0; i < 6; ++i, value /= sizeof kLetters - 1)
        suffix += kLetters[value % (sizeof kLetters - 1)];
    return suffix;
}

void CNUVFileReplace::RemoveLeft(int dirFd, const std::string& name)
{
    RemoveLeftTemporaries(dirFd, TempPrefix(name));
}

CNUVFileReplace::~CNUVFileReplace()
{
    if (m_fd >= 0)
        close(m_fd);
    if (!m_temp.empty())
        unlinkat(m_dirFd, m_temp.c_str(), 0);
}

void CNUVFileReplace::GiveTo(uid_t uid, gid_t gid)
{
    m_ownerGiven = true;
    m_givenUid = uid;
    m_givenGid = gid;
}

bool CNUVFileReplace::Commit(mode_t newMode, const mode_t* forcedMode)
{
    if (m_fd < 0)
        return false;
    mode_t mode = newMode;
    if (m_exists)
        mode = m_mode;
    if (m_ownerGiven) {
        if (fchown(m_fd, m_givenUid, m_givenGid) != 0)
            return false;
    } else if (m_exists) {
        // Only a privileged caller can hand the new file to another owner;
        // any other keeps it as its own, like a file it creates.
        struct stat created;
        if (fstat(m_fd, &created) != 0)
            return false;
        if (OwnerDiffers(created, m_uid, m_gid))
            (void)!fchown(m_fd, m_uid, m_gid);
    }
    if (forcedMode != nullptr)
        mode = *forcedMode & 07777;
    const int fd = m_fd;
    m_fd = -1;
    if (fchmod(fd, mode) != 0) {
        close(fd);
        return false;
    }
    // A link at the target's name is replaced by the rename, not followed.
    if (!RenameSynced(m_dirFd, m_temp, m_dirFd, m_name, fd))
        return false;
    m_temp.clear();
    m_hold.Reset();
    return true;
}

// Tests ----------------------------------------------------------------------

bool IsFileExist(const std::string& path)
{
    return ExistsAs(path, "IsFileExist", S_IFREG, _("Path '%s' is not a file."));
}

bool IsDirExist(const std::string& path)
{
    return ExistsAs(path, "IsDirExist", S_IFDIR, _("Path '%s' is not a directory."));
}

bool IsPathExist(const std::string& path)
{
    CheckNotEmpty(path, "IsPathExist");
    struct stat st;
    return StatExisting(path, st);
}

bool IsFile(const std::string& path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removal --------------------------------------------------------------------

void RemoveFile(const std::string& path)
{
    CheckNotEmpty(path, "RemoveFile");
    NUV_LOG(llInfo, _("Deleting file '%s'..."), path.c_str());
    if (!IsFileExist(path))
        return;
    if (std::remove(path.c_str()) != 0)
        ThrowRemoveFileError(path, errno);
}

void RemoveDir(const std::string& path, bool recursive)
{
    CheckNotEmpty(path, "RemoveDir");
    NUV_LOG(llInfo, _("Erasing directory '%s'..."), path.c_str());
    _removedir(path, recursive);
}

void _removedir(const std::string& path, bool recursive)
{
    CheckNotEmpty(path, "_removedir");
    if (!IsDirExist(path))
        return;
    {
        CDirWalk dir(path);
        RemoveEntries(dir, recursive);
    }
    if (rmdir(path.c_str()) != 0)
        ThrowRemoveDirError(path, errno);
}

void RemovePath(const std::string& path, bool recursive)
{
    CheckNotEmpty(path, "RemovePath");
    if (IsDirectory(path))
        RemoveDir(path, recursive);
    else
        RemoveFile(path);
}

void RemoveFiles(const std::string& dir, const std::string& pattern)
{
    CheckNotEmpty(dir, "RemoveFiles");
    CheckNotEmpty(pattern, "RemoveFiles");
    NUV_LOG(llInfo, _("Deleting files '%s' from '%s'..."), pattern.c_str(), dir.c_str());
    if (!IsDirExist(dir))
        return;
    CDirWalk walk(dir);
    std::string name;
    while (walk.Next(name)) {
        if (fnmatch(pattern.c_str(), name.c_str(), 0) != 0 || S_ISDIR(walk.Stat(name).st_mode))
            continue;
        if (unlinkat(walk.fd(), name.c_str(), 0) != 0)
            ThrowRemoveFileError(walk.PathOf(name), errno);
    }
}

// Creation -------------------------------------------------------------------

void CreateDir(const std::string& path, unsigned int mode)
{
    CheckNotEmpty(path, "CreateDir");
    NUV_LOG(llInfo, _("Creating directory '%s'..."), path.c_str());
    if (IsDirExist(path)) {
        FixDirMode(path, mode);
        return;
    }
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        const std::string parent = path.substr(0, slash);
        if (!parent.empty() && !IsDirExist(parent))
            CreateDir(parent, mode);
    }
    if (mkdir(path.c_str(), mode & 07777) == 0)
        SetCreatedDirMode(AT_FDCWD, path, path, mode);
    else if (errno != EEXIST)
        throw ENUVError(NUV_FMT(_("Failed to create directory '%s'."), path.c_str()), "");
}

void EnsureDir(const std::string& path, unsigned int mode)
{
    if (IsDirExist(path))
        FixDirMode(path, mode);
    else
        CreateDir(path, mode);
}

void CreateFile(const std::string& path)
{
    CheckNotEmpty(path, "CreateFile");
    CFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0 || !file.Close())
        throw ENUVError(NUV_FMT(_("Failed to create file '%s'."), path.c_str()), "");
}

// Ownership and permissions --------------------------------------------------

void Chown(const std::string& path, const std::string& user, const std::string& group,
           bool recursive)
{
    CheckNotEmpty(path, "Chown");
    NUV_LOG(llNotice, _("Changing ownership for '%s' (%s:%s)..."), path.c_str(), user.c_str(),
            group.c_str());
    if (user.empty() && group.empty())
        return;
    uid_t uid = kKeepUid;
    gid_t gid = kKeepGid;
    if ((!user.empty() && !UserId(user, uid)) || (!group.empty() && !GroupId(group, gid)))
        throw ENUVError(_("Invalid user or group."), "");
    _chown(path, uid, gid, recursive);
}

void Chown(const std::string& path, unsigned int uid, unsigned int gid, bool recursive)
{
    CheckNotEmpty(path, "Chown");
    NUV_LOG(llNotice, _("Changing ownership for '%s' (%d:%d)..."), path.c_str(),
            static_cast<int>(uid), static_cast<int>(gid));
    _chown(path, uid, gid, recursive);
}

void _chown(const std::string& path, unsigned int uid, unsigned int gid, bool recursive)
{
    const struct stat st = StatPath(path);
    if (OwnerDiffers(st, uid, gid) && chown(path.c_str(), uid, gid) != 0)
        ThrowChownError(path);
    if (recursive && S_ISDIR(st.st_mode)) {
        CDirWalk dir(path);
        ChownEntries(dir, uid, gid);
    }
}

void Chmod(const std::string& path, unsigned int mode, bool recursive)
{
    CheckNotEmpty(path, "Chmod");
    NUV_LOG(llNotice, _("Changing permissions for '%s' (%o)..."), path.c_str(), mode);
    _chmod(path, mode, recursive);
}

void _chmod(const std::string& path, unsigned int mode, bool recursive)
{
    const struct stat st = StatPath(path);
    const mode_t bits = mode & 07777;
    if ((st.st_mode & 07777) != bits && chmod(path.c_str(), bits) != 0)
        ThrowChmodError(path);
    if (recursive && S_ISDIR(st.st_mode)) {
        CDirWalk dir(path);
        ChmodEntries(dir, bits);
    }
}

// Copies and renames ---------------------------------------------------------

void RenameFile(const std::string& from, const std::string& to)
{
    CheckNotEmpty(from, "RenameFile");
    CheckNotEmpty(to, "RenameFile");
    NUV_LOG(llInfo, _("Renaming '%s' to '%s'..."), from.c_str(), to.c_str());
    if (!RenameSynced(AT_FDCWD, from, AT_FDCWD, to))
        throw ENUVError(NUV_FMT(_("Failed to rename '%s' to '%s'."), from.c_str(), to.c_str()),
                        "");
}

void CopyFile(const std::string& from, const std::string& to)
{
    CheckNotEmpty(from, "CopyFile");
    CheckNotEmpty(to, "CopyFile");
    // A link at the target is followed: the file it points to is replaced.
    CNUVFileReplace copy(to);
    const CFd in(OpenForReading(from));
    CopyFileFrom(in, errno, from, copy, to, nullptr);
}

void CopyPath(const std::string& from, const std::string& to, unsigned int mode)
{
    _copypath(from, to, mode);
}

void _copypath(const std::string& from, const std::string& to, unsigned int mode)
{
    CheckNotEmpty(from, "_copypath");
    CheckNotEmpty(to, "_copypath");
    if (S_ISDIR(StatPath(from).st_mode)) {
        CDirWalk dir(from);
        CreateDir(to, mode);
        CDirWalk target(to);
        CopyEntries(dir, target, to, mode);
    } else {
        CopyFile(from, to);
        _chmod(to, mode, false);
    }
}

// Path texts -----------------------------------------------------------------

std::string GetFileName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string GetFilePath(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string GetFileExt(const std::string& path)
{
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(dot + 1);
}

bool UserName(uid_t uid, std::string& name)
{
    return LookUp<passwd>(
        [&](passwd* record, char* buffer, size_t size, passwd** result) {
            return getpwuid_r(uid, record, buffer, size, result);
        },
        [&](const passwd& record) { name = record.pw_name; });
}

std::string CurrentUser()
{
    std::string name;
    if (!UserName(getuid(), name))
        throw ENUVInternalError(_("Failed to obtain current user."), "", NUV_SITE);
    return name;
}

} // namespace NUV
