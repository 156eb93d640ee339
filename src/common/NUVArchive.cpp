#include "NUVArchive.h"

#include <fcntl.h>
#include <libtar.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <vector>

#include "NUVCheck.h"
#include "NUVFileInternal.h"
#include "NUVFileSystem.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

constexpr size_t kGzipBlock = 131072;

// A zlib file handle, closed exactly once: by Close, whose result tells
// whether the stream ended well, or by the destructor on a failing path.
class CGzFile {
public:
    // Takes over `fd` (also when zlib refuses it).
    CGzFile(int fd, const char* mode) : m_file(fd < 0 ? nullptr : gzdopen(fd, mode))
    {
        if (m_file == nullptr && fd >= 0)
            close(fd);
    }
    ~CGzFile()
    {
        if (m_file != nullptr)
            gzclose(m_file);
    }
    CGzFile(const CGzFile&) = delete;
    CGzFile& operator=(const CGzFile&) = delete;

    gzFile get() const { return m_file; }
    bool Close()
    {
        const gzFile file = m_file;
        m_file = nullptr;
        return gzclose(file) == Z_OK;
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
            tar_close(m_tar);
            errno = err;
        }
    }
    CTarFile(const CTarFile&) = delete;
    CTarFile& operator=(const CTarFile&) = delete;

    // The file is opened here: libtar's own open loses its handle's memory
    // when the file cannot be opened, and leaves the handle dangling.
    bool Open(const std::string& path, int flags, int mode)
    {
        const int fd = open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd < 0)
            return false;
        TAR* tar = nullptr;
        if (tar_fdopen(&tar, fd, path.c_str(), nullptr, flags, mode, TAR_GNU) != 0) {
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
        return tar_close(tar) == 0;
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

mode_t PermissionsOf(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_mode & 0777 : 0600;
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

} // namespace

void GZipFile(const std::string& from, const std::string& to)
{
    CheckNotEmpty(from, "GZipFile");
    CheckNotEmpty(to, "GZipFile");
    NUV_LOG(llInfo, _("gzip file '%s' to '%s' ..."), from.c_str(), to.c_str());

    CFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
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
        if (gzwrite(gz.get(), block.data(), static_cast<unsigned>(got)) != got)
            break;
    }
    const bool closed = gz.Close();
    if (!atEnd || !closed || !out.Commit(PermissionsOf(in.get())))
        ThrowGzipError(from);
}

void GunZipFile(const std::string& from, const std::string& to)
{
    CheckNotEmpty(from, "GunZipFile");
    CheckNotEmpty(to, "GunZipFile");
    NUV_LOG(llInfo, _("guzip file from '%s' to '%s' ..."), from.c_str(), to.c_str());

    // The input opens before anything is written, so a missing input leaves
    // the target alone.
    const int fd = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const mode_t mode = fd < 0 ? 0 : PermissionsOf(fd);
    CGzFile gz(fd, "rb");
    if (gz.get() == nullptr)
        throw ENUVError(
            NUV_FMT(_("Failed to initialize gzip decompression for '%s'."), from.c_str()), "");
    // zlib copies an input without the gzip header as it stands; a file
    // that is no gzip file has nothing to expand.
    if (gzdirect(gz.get()))
        ThrowGunzipError(from);
    CNUVFileReplace out(to);
    if (out.fd() < 0)
        throw ENUVError(NUV_FMT(_("Failed to open file '%s'."), to.c_str()), "");

    std::vector<char> block(kGzipBlock);
    while (true) {
        const int got = gzread(gz.get(), block.data(), static_cast<unsigned>(block.size()));
        if (got < 0)
            ThrowGunzipError(from);
        if (got == 0)
            break;
        if (!WriteAll(out.fd(), block.data(), static_cast<size_t>(got)))
            ThrowGunzipError(from);
    }
    // A stream cut short reads as its end; only the close reports it.
    if (!gz.Close() || !out.Commit(mode))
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
        if (tar_append_tree(tar.get(), name.data(), name.data()) != 0)
            throw ENUVError(NUV_FMT(_("Failed to append '%s' to tar archive '%s':%m."),
                                    path.c_str(), archive.c_str()),
                            "");
    }
    // Readers need the end-of-archive blocks to tell the end from damage.
    if (tar_append_eof(tar.get()) != 0)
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
    std::vector<char> prefix = CText(dir);
    if (tar_extract_all(tar.get(), prefix.data()) != 0)
        ThrowTarError(_("Failed to extract from tar archive '%s':%m."), archive, errno);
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
