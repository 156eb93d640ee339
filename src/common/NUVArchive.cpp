#include "NUVArchive.h"

#include <fcntl.h>
#include <libtar.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "NUVCheck.h"
#include "NUVFd.h"
#include "NUVFileInternal.h"
#include "NUVFileSystem.h"
#include "NUVIntl.h"
#include "NUVLateLibrary.h"
#include "NUVLogProvider.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

constexpr size_t kGzipBlock = 131072;

// zlib and libtar, opened at the first archive call: nothing else in the
// core needs them, and most processes that load it (a login) never do.
struct CArchiveLibraries {
    decltype(&::gzdopen) gzdopen;
    decltype(&::gzclose) gzclose;
    decltype(&::gzdirect) gzdirect;
    decltype(&::gzread) gzread;
    decltype(&::gzwrite) gzwrite;
    decltype(&::tar_fdopen) tar_fdopen;
    decltype(&::tar_close) tar_close;
    decltype(&::tar_append_tree) tar_append_tree;
    decltype(&::tar_append_eof) tar_append_eof;
    decltype(&::th_read) th_read;
    decltype(&::th_get_pathname) th_get_pathname;
    decltype(&::th_get_mode) th_get_mode;
    decltype(&::th_get_uid) th_get_uid;
    decltype(&::th_get_gid) th_get_gid;
    decltype(&::oct_to_int) oct_to_int;
};

CArchiveLibraries LoadArchiveLibraries()
{
    // Both stay open for the process.
    void* zlib = OpenLateLibrary(NUV_ZLIB_LIBRARY);
    void* tar = OpenLateLibrary(NUV_LIBTAR_LIBRARY);
    CArchiveLibraries found{};
#define NUV_FIND(library, entry) FindLateEntry(library, library##Name, #entry, found.entry)
    const char* const zlibName = NUV_ZLIB_LIBRARY;
    const char* const tarName = NUV_LIBTAR_LIBRARY;
    NUV_FIND(zlib, gzdopen);
    NUV_FIND(zlib, gzclose);
    NUV_FIND(zlib, gzdirect);
    NUV_FIND(zlib, gzread);
    NUV_FIND(zlib, gzwrite);
    NUV_FIND(tar, tar_fdopen);
    NUV_FIND(tar, tar_close);
    NUV_FIND(tar, tar_append_tree);
    NUV_FIND(tar, tar_append_eof);
    NUV_FIND(tar, th_read);
    NUV_FIND(tar, th_get_pathname);
    NUV_FIND(tar, th_get_mode);
    NUV_FIND(tar, th_get_uid);
    NUV_FIND(tar, th_get_gid);
    NUV_FIND(tar, oct_to_int);
#undef NUV_FIND
    return found;
}

const CArchiveLibraries& Archivers()
{
    return LateEntries<CArchiveLibraries, LoadArchiveLibraries>();
}

// libtar's macros (TH_ISDIR, th_get_size and the others) decode the header
// with oct_to_int: named so here, they reach the library opened above.
int oct_to_int(char* oct) { return Archivers().oct_to_int(oct); }

// A zlib file handle, closed exactly once: by Close, whose result tells
// whether the stream ended well, or by the destructor on a failing path.
class CGzFile {
public:
    // Takes over `fd` (also when zlib refuses it).
    CGzFile(int fd, const char* mode) : m_file(fd < 0 ? nullptr : Archivers().gzdopen(fd, mode))
    {
        if (m_file == nullptr && fd >= 0)
            close(fd);
    }
    ~CGzFile()
    {
        if (m_file != nullptr)
            Archivers().gzclose(m_file);
    }
    CGzFile(const CGzFile&) = delete;
    CGzFile& operator=(const CGzFile&) = delete;

    gzFile get() const { return m_file; }
    bool Close()
    {
        const gzFile file = m_file;
        m_file = nullptr;
        return Archivers().gzclose(file) == Z_OK;
    }

private:
    gzFile m_file;
};

// An open libtar archive, closed with the object on a failing path.
class CTarFile {
public:
    CTarFile() = default;
    ~CTarFile()
    {
        if (m_tar != nullptr) {
            // The caller's "%m" names the failure that brought it here.
            const int err = errno;
            Archivers().tar_close(m_tar);
            errno = err;
        }
    }
    CTarFile(const CTarFile&) = delete;
    CTarFile& operator=(const CTarFile&) = delete;

    // The file is opened here: libtar's own open loses its handle's memory
    // when the file cannot be opened, and leaves the handle dangling. An
    // archive is read and written as root's helpers by path read and write.
    bool Open(const std::string& path, int flags, int mode)
    {
        const int fd = (flags & O_ACCMODE) == O_RDONLY
                           ? OpenForReading(path)
                           : OpenForWriting(path, flags, static_cast<mode_t>(mode));
        if (fd < 0)
            return false;
        TAR* tar = nullptr;
        if (Archivers().tar_fdopen(&tar, fd, path.c_str(), nullptr, flags, mode, TAR_GNU) != 0) {
            const int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        m_tar = tar;
        return true;
    }
    TAR* get() const { return m_tar; }
    bool Close()
    {
        TAR* tar = m_tar;
        m_tar = nullptr;
        return Archivers().tar_close(tar) == 0;
    }

private:
    TAR* m_tar = nullptr;
};

// libtar takes its path arguments as modifiable C strings.
std::vector<char> CText(const std::string& text)
{
    return std::vector<char>(text.c_str(), text.c_str() + text.size() + 1);
}

// An empty list is refused like an empty text.
void CheckPathsAndName(const std::list<std::string>& paths, const std::string& name,
                       const char* function)
{
    CheckNotEmpty(paths.empty() ? std::string() : name, function);
}

[[noreturn]] void ThrowGzipError(const std::string& from)
{
    throw ENUVError(NUV_FMT(_("Failed to gzip '%s'."), from.c_str()), "");
}

[[noreturn]] void ThrowGunzipError(const std::string& from)
{
    throw ENUVError(NUV_FMT(_("Failed to gunzip '%s'."), from.c_str()), "");
}

// "%m" is formatted from the errno of the failing library call.
[[noreturn]] void ThrowTarError(const char* format, const std::string& name, int err)
{
    errno = err;
    throw ENUVError(NUV_FMT(format, name.c_str()), "");
}

// Extracts the members of an archive one by one below a directory, and
// nothing outside it: a name with ".." is skipped, every directory on a
// member's way is entered without following a link (so a link that an
// earlier member made leads nowhere), a hard link may only join a file that
// this extraction made, a file is created anew rather than written through
// whatever held its name, and devices, pipes and set-id bits are not made.
class CTarExtraction {
public:
    CTarExtraction(TAR* tar, int target, const std::string& archive)
        : m_tar(tar), m_target(target), m_archive(archive)
    {
    }

    // The member whose header was just read; false (errno set) on a failure
    // that ends the extraction. A refused member is skipped with a warning.
    bool Member()
    {
        // The handle's own buffer: not to be freed.
        const char* raw = Archivers().th_get_pathname(m_tar);
        if (raw == nullptr)
            return false;
        const std::string name = raw;
        std::vector<std::string> path;
        if (!Components(name, path)) {
            Skip(name, _("its name leads out of the target directory"));
            return SkipData();
        }
        if (TH_ISLNK(m_tar))
            return HardLink(name, path) && SkipData();
        if (TH_ISSYM(m_tar))
            return Symlink(name, path) && SkipData();
        if (TH_ISCHR(m_tar) || TH_ISBLK(m_tar) || TH_ISFIFO(m_tar)) {
            Skip(name, _("devices and pipes are not extracted"));
            return SkipData();
        }
        if (TH_ISDIR(m_tar))
            return Directory(name, path) && SkipData();
        if (TH_ISREG(m_tar))
            return RegularFile(name, path);
        Skip(name, _("its type is not known"));
        return SkipData();
    }

private:
    static constexpr mode_t kKeptBits = 07777 & ~(S_ISUID | S_ISGID);

    // The member's name as components below the target; false for a name
    // with "..". Leading "/", "." and empty components are dropped.
    static bool Components(const std::string& name, std::vector<std::string>& path)
    {
        size_t start = 0;
        while (start <= name.size()) {
            size_t end = name.find('/', start);
            if (end == std::string::npos)
                end = name.size();
            const std::string part = name.substr(start, end - start);
            if (part == "..")
                return false;
            if (!part.empty() && part != ".")
                path.push_back(part);
            start = end + 1;
        }
        return true;
    }

    static std::string Joined(const std::vector<std::string>& path)
    {
        std::string text;
        for (const std::string& part : path)
            text += (text.empty() ? "" : "/") + part;
        return text;
    }

    void Skip(const std::string& name, const char* why)
    {
        NUV_LOG(llWarning, _("Member '%s' of tar archive '%s' is skipped: %s."), name.c_str(),
                m_archive.c_str(), why);
    }

    // Passes over the data blocks of the current member.
    bool SkipData()
    {
        char block[T_BLOCKSIZE];
        for (size_t left = th_get_size(m_tar); left > 0;
             left -= std::min<size_t>(left, T_BLOCKSIZE))
            if (tar_block_read(m_tar, block) != T_BLOCKSIZE)
                return ReadFailed();
        return true;
    }

    static bool ReadFailed()
    {
        if (errno == 0)
            errno = EINVAL; // a short archive
        return false;
    }

    // Opens the directory that holds the member `path`, making the missing
    // ones; -1 with a warning when a component is no directory (a link
    // among them), -2 with errno on another failure.
    int Parent(const std::string& name, const std::vector<std::string>& path, CFd& holder)
    {
        holder.Reset(fcntl(m_target, F_DUPFD_CLOEXEC, 0));
        if (holder.get() < 0)
            return -2;
        for (size_t i = 0; i + 1 < path.size(); ++i) {
            if (mkdirat(holder.get(), path[i].c_str(), 0777) != 0 && errno != EEXIST)
                return -2;
            const int next = openat(holder.get(), path[i].c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                if (errno != ELOOP && errno != ENOTDIR)
                    return -2;
                Skip(name, _("its way passes through something that is no directory"));
                return -1;
            }
            holder.Reset(next);
        }
        return holder.get();
    }

    // Makes room for a new entry: whatever other than a directory holds the
    // name goes, so nothing made by an earlier member is written through.
    bool Clear(int parent, const std::string& leaf, const std::string& joined)
    {
        m_files.erase(joined);
        if (unlinkat(parent, leaf.c_str(), 0) == 0 || errno == ENOENT)
            return true;
        return errno == EISDIR;
    }

    void SetTimesAndOwner(int fd)
    {
        if (geteuid() == 0)
            (void)!fchown(fd, Archivers().th_get_uid(m_tar), Archivers().th_get_gid(m_tar));
        const timespec times[2] = {{static_cast<time_t>(th_get_mtime(m_tar)), 0},
                                   {static_cast<time_t>(th_get_mtime(m_tar)), 0}};
        futimens(fd, times);
    }

    bool RegularFile(const std::string& name, const std::vector<std::string>& path)
    {
        // ".", "./" or "/": a file cannot take the target's own place.
        if (path.empty()) {
            Skip(name, _("its name leads out of the target directory"));
            return SkipData();
        }
        CFd parent;
        const int held = Parent(name, path, parent);
        if (held == -1)
            return SkipData();
        if (held < 0)
            return false;
        const std::string joined = Joined(path);
        if (!Clear(held, path.back(), joined))
            return false;
        const CFd out(openat(held, path.back().c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() < 0)
            return false;
        char block[T_BLOCKSIZE];
        for (size_t left = th_get_size(m_tar); left > 0;) {
            if (tar_block_read(m_tar, block) != T_BLOCKSIZE)
                return ReadFailed();
            const size_t used = std::min<size_t>(left, T_BLOCKSIZE);
            if (!WriteAll(out.get(), block, used))
                return false;
            left -= used;
        }
        SetTimesAndOwner(out.get());
        if (fchmod(out.get(), Archivers().th_get_mode(m_tar) & kKeptBits) != 0)
            return false;
        m_files.insert(joined);
        return true;
    }

    bool Directory(const std::string& name, const std::vector<std::string>& path)
    {
        if (path.empty())
            return true; // the target itself
        CFd parent;
        const int held = Parent(name, path, parent);
        if (held == -1)
            return true;
        if (held < 0)
            return false;
        if (mkdirat(held, path.back().c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        const CFd made(openat(held, path.back().c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made.get() < 0) {
            Skip(name, _("its name is taken by something that is no directory"));
            return true;
        }
        SetTimesAndOwner(made.get());
        return fchmod(made.get(), Archivers().th_get_mode(m_tar) & kKeptBits) == 0;
    }

    bool Symlink(const std::string& name, const std::vector<std::string>& path)
    {
        if (path.empty()) {
            Skip(name, _("its name leads out of the target directory"));
            return true;
        }
        CFd parent;
        const int held = Parent(name, path, parent);
        if (held == -1)
            return true;
        if (held < 0 || !Clear(held, path.back(), Joined(path)))
            return false;
        // Made as it stands: nothing of this extraction follows it.
        return symlinkat(LinkName().c_str(), held, path.back().c_str()) == 0;
    }

    bool HardLink(const std::string& name, const std::vector<std::string>& path)
    {
        std::vector<std::string> to;
        if (path.empty() || !Components(LinkName(), to) || m_files.count(Joined(to)) == 0) {
            Skip(name, _("a hard link only joins a file extracted before it"));
            return true;
        }
        CFd fromParent;
        const int from = Parent(name, to, fromParent);
        CFd parent;
        const int held = from < 0 ? from : Parent(name, path, parent);
        if (held == -1)
            return true;
        if (held < 0 || !Clear(held, path.back(), Joined(path)))
            return false;
        if (linkat(from, to.back().c_str(), held, path.back().c_str(), 0) != 0)
            return false;
        m_files.insert(Joined(path));
        return true;
    }

    std::string LinkName() const
    {
        if (m_tar->th_buf.gnu_longlink != nullptr)
            return m_tar->th_buf.gnu_longlink;
        return std::string(m_tar->th_buf.linkname,
                           strnlen(m_tar->th_buf.linkname, sizeof m_tar->th_buf.linkname));
    }

    TAR* m_tar;
    int m_target;
    const std::string& m_archive;
    // The regular files this extraction made, by their path below the target.
    std::set<std::string> m_files;
};

} // namespace

void GZipFile(const std::string& from, const std::string& to)
{
    CheckNotEmpty(from, "GZipFile");
    CheckNotEmpty(to, "GZipFile");
    NUV_LOG(llInfo, _("gzip file '%s' to '%s' ..."), from.c_str(), to.c_str());

    CFd in(OpenForReading(from));
    if (in.get() < 0)
        throw ENUVError(NUV_FMT(_("Failed to open file '%s'."), from.c_str()), "");
    CNUVFileReplace out(to);
    // zlib closes its own descriptor; the replacement keeps the original
    // for the rename.
    CGzFile gz(out.fd() < 0 ? -1 : fcntl(out.fd(), F_DUPFD_CLOEXEC, 0), "wb6");
    if (gz.get() == nullptr)
        throw ENUVError(
            NUV_FMT(_("Failed to initialize gzip compression for '%s'."), to.c_str()), "");

    std::vector<char> block(kGzipBlock);
    bool atEnd = false;
    while (true) {
        const ssize_t got = read(in.get(), block.data(), block.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            atEnd = got == 0;
            break;
        }
        if (Archivers().gzwrite(gz.get(), block.data(), static_cast<unsigned>(got)) != got)
            break;
    }
    const bool closed = gz.Close();
    // A new file is made as open(2) would make it, under the umask.
    if (!atEnd || !closed || !out.Commit(UmaskedMode(0666)))
        ThrowGzipError(from);
}

void GunZipFile(const std::string& from, const std::string& to)
{
    CheckNotEmpty(from, "GunZipFile");
    CheckNotEmpty(to, "GunZipFile");
    NUV_LOG(llInfo, _("guzip file from '%s' to '%s' ..."), from.c_str(), to.c_str());

    // The input opens before anything is written, so a missing input leaves
    // the target alone.
    const int fd = OpenForReading(from);
    CGzFile gz(fd, "rb");
    if (gz.get() == nullptr)
        throw ENUVError(
            NUV_FMT(_("Failed to initialize gzip decompression for '%s'."), from.c_str()), "");
    // zlib copies an input without the gzip header as it stands; a file
    // that is no gzip file has nothing to expand.
    if (Archivers().gzdirect(gz.get()))
        ThrowGunzipError(from);
    CNUVFileReplace out(to);
    if (out.fd() < 0)
        throw ENUVError(NUV_FMT(_("Failed to open file '%s'."), to.c_str()), "");

    std::vector<char> block(kGzipBlock);
    while (true) {
        const int got = Archivers().gzread(gz.get(), block.data(), static_cast<unsigned>(block.size()));
        if (got < 0)
            ThrowGunzipError(from);
        if (got == 0)
            break;
        if (!WriteAll(out.fd(), block.data(), static_cast<size_t>(got)))
            ThrowGunzipError(from);
    }
    // A stream cut short reads as its end; only the close reports it.
    if (!gz.Close() || !out.Commit(UmaskedMode(0666)))
        ThrowGunzipError(from);
}

void TarCreate(const std::list<std::string>& paths, const std::string& archive, int mode)
{
    CheckPathsAndName(paths, archive, "TarCreate");
    CTarFile tar;
    // Truncated: the tail of a larger old archive would read as members.
    if (!tar.Open(archive, O_WRONLY | O_CREAT | O_TRUNC, mode))
        ThrowTarError(_("Failed to create tar archive '%s':%m."), archive, errno);
    for (const std::string& path : paths) {
        std::vector<char> name = CText(path);
        if (Archivers().tar_append_tree(tar.get(), name.data(), name.data()) != 0)
            throw ENUVError(NUV_FMT(_("Failed to append '%s' to tar archive '%s':%m."),
                                    path.c_str(), archive.c_str()),
                            "");
    }
    // Readers need the end-of-archive blocks to tell the end from damage.
    if (Archivers().tar_append_eof(tar.get()) != 0)
        ThrowTarError(_("Failed to create tar archive '%s':%m."), archive, errno);
    if (!tar.Close())
        ThrowTarError(_("Failed to create tar archive '%s':%m."), archive, errno);
}

void TarExtract(const std::string& archive, const std::string& dir, int mode)
{
    CheckNotEmpty(archive, "TarExtract");
    CheckNotEmpty(dir, "TarExtract");
    CTarFile tar;
    if (!tar.Open(archive, O_RDONLY, mode))
        ThrowTarError(_("Failed to open tar archive '%s':%m."), archive, errno);
    const CFd target(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (target.get() < 0)
        ThrowTarError(_("Failed to extract from tar archive '%s':%m."), archive, errno);
    CTarExtraction extraction(tar.get(), target.get(), archive);
    for (;;) {
        const int read = Archivers().th_read(tar.get());
        if (read == 1)
            break; // the end-of-archive blocks
        if (read != 0 || !extraction.Member())
            ThrowTarError(_("Failed to extract from tar archive '%s':%m."), archive, errno);
    }
    tar.Close();
}

void Pack(const std::list<std::string>& paths, const std::string& archive, int mode)
{
    CheckPathsAndName(paths, archive, "Pack");
    NUV_LOG(llInfo, _("Creating archive '%s'..."), archive.c_str());
    const std::string tarName = archive + ".tar";
    TarCreate(paths, tarName, mode);
    GZipFile(tarName, tarName + ".gz");
    RemoveFile(tarName);
    Chmod(tarName + ".gz", static_cast<unsigned>(mode), false);
}

void Unpack(const std::string& archive, const std::string& dir, int mode)
{
    CheckNotEmpty(archive, "Unpack");
    CheckNotEmpty(dir, "Unpack");
    NUV_LOG(llInfo, _("Extracting archive '%s'..."), archive.c_str());
    const std::string suffix = ".gz";
    const bool compressedName = archive.size() >= 4 &&
                                archive.compare(archive.size() - suffix.size(), suffix.size(),
                                                suffix) == 0;
    const std::string tarName =
        compressedName ? archive.substr(0, archive.size() - suffix.size()) : archive + ".tar";
    GunZipFile(archive, tarName);
    TarExtract(tarName, dir, mode);
    RemoveFile(tarName);
    Chmod(dir, static_cast<unsigned>(mode), true);
}

} // namespace NUV
