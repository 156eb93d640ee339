// The whole-or-nothing change of a keytab file.
#include "NUVKeytabFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>

#include "NUVException.h"
#include "NUVFd.h"
#include "NUVFileInternal.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"

namespace NUV {

namespace {

// The version mark that opens every keytab file the Kerberos library writes;
// it reads an empty file as a damaged keytab.
const char kKeytabHeader[] = {0x05, 0x02};

[[noreturn]] void Refuse(const char* text, const std::string& keytab)
{
    throw ENUVError(NUV_FMT(text, keytab.c_str()), "");
}

// The copies being changed now, by the name the change is given, with the
// keytab each stands for. A descriptor's number is taken by one copy at a
// time, but several threads may change keytabs at once.
std::mutex g_shownMutex;
std::map<std::string, std::string> g_shown;

class CShownName {
public:
    CShownName(const std::string& copy, const std::string& keytab) : m_copy(copy)
    {
        std::lock_guard<std::mutex> lock(g_shownMutex);
        g_shown[m_copy] = keytab;
    }
    ~CShownName()
    {
        std::lock_guard<std::mutex> lock(g_shownMutex);
        g_shown.erase(m_copy);
    }
    CShownName(const CShownName&) = delete;
    CShownName& operator=(const CShownName&) = delete;

private:
    std::string m_copy;
};

// Big-endian fields of a keytab's records, read within their record.
class CRecordReader {
public:
    CRecordReader(const std::string& data, size_t begin, size_t end)
        : m_data(data), m_at(begin), m_end(end)
    {
    }
    bool U16(uint16_t& value)
    {
        if (m_end - m_at < 2)
            return false;
        value = static_cast<uint16_t>((Byte(0) << 8) | Byte(1));
        m_at += 2;
        return true;
    }
    bool Counted(std::string& value)
    {
        uint16_t size = 0;
        if (!U16(size) || m_end - m_at < size)
            return false;
        value.assign(m_data, m_at, size);
        m_at += size;
        return true;
    }

private:
    unsigned Byte(size_t i) const { return static_cast<unsigned char>(m_data[m_at + i]); }

    const std::string& m_data;
    size_t m_at;
    size_t m_end;
};

int32_t ReadI32(const std::string& data, size_t at)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(data[at + i]);
    return static_cast<int32_t>(value);
}

// The string holds keys: it is sized once from the file, so that no growth
// leaves a copy of them in freed memory.
bool ReadWhole(const std::string& path, std::string& out)
{
    CFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (file.get() < 0 || fstat(file.get(), &st) != 0)
        return false;
    out.resize(static_cast<size_t>(st.st_size));
    size_t have = 0;
    ssize_t got = 0;
    while (have < out.size() &&
           (got = read(file.get(), &out[have], out.size() - have)) > 0)
        have += static_cast<size_t>(got);
    out.resize(have);
    return got >= 0;
}

// Wipes the keys a string held when it goes.
class CWipedString {
public:
    ~CWipedString() { explicit_bzero(&text[0], text.size()); }
    std::string text;
};

} // namespace

std::string KeytabFilePath(const std::string& keytab)
{
    for (const char* type : {"FILE:", "WRFILE:"}) {
        const size_t length = std::strlen(type);
        if (keytab.compare(0, length, type) == 0)
            return keytab.substr(length);
    }
    // As the Kerberos library reads a name: a path may hold ":" when it
    // begins with "/"; otherwise what stands before the first ":" is a type.
    if (!keytab.empty() && keytab[0] != '/' && keytab.find(':') != std::string::npos)
        Refuse(_("Keytab '%s' is not a keytab file: only FILE: and WRFILE: keytabs can be "
                 "changed."),
               keytab);
    return keytab;
}

std::string KeytabShownName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(g_shownMutex);
    const auto found = g_shown.find(name);
    return found == g_shown.end() ? name : found->second;
}

void ChangeKeytab(const std::string& keytabName, const std::string& daemonAccount,
                  const std::function<bool(const std::string& copy)>& change)
{
    const std::string keytab = KeytabFilePath(keytabName);
    const bool daemons = !daemonAccount.empty();
    uid_t uid = 0;
    gid_t gid = 0;
    if (daemons && (!UserId(daemonAccount, uid) || !GroupId(daemonAccount, gid)))
        throw ENUVError(_("Invalid user or group."), "");

    std::unique_ptr<CNUVFileReplace> copy;
    CFd dir;
    CFd old;
    const int readFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (daemons) {
        std::string name;
        dir.Reset(OpenParentDir(keytab, name));
        if (dir.get() < 0)
            Refuse(_("Failed to create file '%s'."), keytab);
        copy = std::make_unique<CNUVFileReplace>(dir.get(), name, false);
        old.Reset(openat(dir.get(), name.c_str(), readFlags | O_NOFOLLOW));
    } else {
        copy = std::make_unique<CNUVFileReplace>(keytab);
        old.Reset(open(keytab.c_str(), readFlags));
    }
    mode_t mode = 0;
    const bool existed = copy->OldMode(mode);
    struct stat st {};
    if (copy->fd() < 0) {
        if ((daemons ? lstat(keytab.c_str(), &st) : stat(keytab.c_str(), &st)) == 0 &&
            !S_ISREG(st.st_mode))
            Refuse(_("Keytab file '%s' is not a regular file."), keytab);
        Refuse(_("Failed to create file '%s'."), keytab);
    }
    // What is read must be what was checked: the path may have changed since.
    if (existed && (old.get() < 0 || fstat(old.get(), &st) != 0 || !S_ISREG(st.st_mode)))
        Refuse(_("Failed to open file '%s'."), keytab);
    if (old.get() >= 0 && !CopyBytes(old.get(), copy->fd()))
        Refuse(_("Failed to open file '%s'."), keytab);
    if (lseek(copy->fd(), 0, SEEK_END) == 0 &&
        !WriteAll(copy->fd(), kKeytabHeader, sizeof kKeytabHeader))
        Refuse(_("Failed to save file '%s'."), keytab);

    // The library opens keytabs by name: this one names the copy's own
    // descriptor, whatever is put at the copy's path meanwhile.
    const std::string copyName = "/proc/self/fd/" + std::to_string(copy->fd());
    {
        const CShownName shown(copyName, keytab);
        if (!change(copyName))
            return;
    }

    if (existed && (mode & S_IRWXO) != 0)
        NUV_LOG(llWarning,
                _("Keytab file '%s' is accessible to others: their permissions are removed."),
                keytab.c_str());
    const mode_t bits = existed ? (mode & 07777 & ~S_IRWXO) : 0600;
    if (daemons)
        copy->GiveTo(uid, gid);
    if (!copy->Commit(0600, &bits))
        Refuse(_("Failed to save file '%s'."), keytab);
}

int RemoveKeytabEntries(const std::string& keytab, const std::string& daemonAccount,
                        const NUVKeytabEntryFilter& drop)
{
    struct stat st {};
    if (lstat(KeytabFilePath(keytab).c_str(), &st) != 0 && errno == ENOENT)
        return -1;
    int remaining = -1;
    ChangeKeytab(keytab, daemonAccount, [&](const std::string& copy) {
        CWipedString whole;
        std::string& data = whole.text;
        if (!ReadWhole(copy, data))
            Refuse(_("Failed to open file '%s'."), keytab);
        const auto damaged = [&] { Refuse(_("Keytab file '%s' is damaged."), keytab); };
        if (data.compare(0, sizeof kKeytabHeader, kKeytabHeader, sizeof kKeytabHeader) != 0)
            damaged();
        CWipedString left;
        std::string& kept = left.text;
        kept.reserve(data.size());
        kept.assign(kKeytabHeader, sizeof kKeytabHeader);
        int count = 0;
        bool taken = false;
        size_t at = sizeof kKeytabHeader;
        while (data.size() - at >= 4) {
            const int32_t size = ReadI32(data, at);
            // A record of size 0 ends the keytab, as the library reads it.
            if (size == 0)
                break;
            // A hole where an entry was removed in place.
            const size_t length = size < 0 ? -static_cast<int64_t>(size) : size;
            if (data.size() - at - 4 < length)
                damaged();
            const size_t begin = at + 4;
            at = begin + length;
            if (size < 0)
                continue;
            CRecordReader record(data, begin, at);
            uint16_t parts = 0;
            std::string realm;
            if (!record.U16(parts) || !record.Counted(realm))
                damaged();
            std::vector<std::string> components(parts);
            for (std::string& component : components)
                if (!record.Counted(component))
                    damaged();
            if (drop(components, realm)) {
                taken = true;
                continue;
            }
            kept.append(data, begin - 4, length + 4);
            ++count;
        }
        if (!taken)
            return false;
        CFd out(open(copy.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        if (out.get() < 0 || !WriteAll(out.get(), kept.data(), kept.size()) || !out.Close())
            Refuse(_("Failed to save file '%s'."), keytab);
        remaining = count;
        return true;
    });
    return remaining;
}

} // namespace NUV
