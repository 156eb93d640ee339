// File plumbing shared by the product's code that produces or replaces
// files (copies, expanded and compressed files, saves, the homes' lock
// file): the whole replacement, its rename made to last, and the removal of
// what killed writers left. Not part of the library's interface: for the
// product's own code only.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <streambuf>
#include <string>
#include <vector>

#include "NUVFd.h"

namespace NUV {

// Renames the entry `from` of the directory `fromDir` over the entry `to` of
// `toDir` (AT_FDCWD: the names are paths as rename(2) takes them) so that a
// machine that stops at any point keeps the old file or the complete new
// one. The file is synced before the rename: through `fd`, the caller's
// descriptor of it, which is closed before the rename (some file systems
// report a failed write only at the close), or else opened by its name when
// it is a regular file or a directory. The directories are synced after it.
// A file system that can sync nothing (EINVAL) does not stop the rename.
// False, errno set, when the sync or the rename fails: nothing is renamed
// then. A directory that cannot be synced after the rename is logged, not
// reported: the new file is in place.
bool RenameSynced(int fromDir, const std::string& from, int toDir, const std::string& to,
                  int fd = -1);

// Puts the entry `from` of `fromDir` in place as the entry `to` of `toDir`
// (as RenameSynced, the file synced first), over whatever lies at `to`: a
// directory that others may write to lets any local user make that name
// first, and only root's rename replaces another's entry there. A directory
// at `to`, which no rename replaces, is swapped out to `from`
// (RENAME_EXCHANGE) and removed there when it is empty. An entry that
// another process makes and removes at `to` meanwhile is met by trying
// again, a bounded number of times. Nothing is followed. False, errno set,
// when it is not in place.
bool PutInPlace(int fromDir, const std::string& from, int toDir, const std::string& to);

// Removes the temporary files that writers killed before they put them in
// place left in the directory `dirFd`: entries named `prefix` and six
// letters or digits, and only regular files of this account, since a live
// writer of another account keeps its own. Only for a caller holding the
// lock that every such writer takes while its file exists.
void RemoveLeftTemporaries(int dirFd, const std::string& prefix);

// Writes a file as a whole or not at all: the new contents go to a temporary
// file beside the target and are renamed over it only once they are complete
// and synced (RenameSynced).

class CNUVFileReplace {
public:
    // Makes the temporary file beside `target`; a link at `target` is
    // followed, so the file it points to is the one replaced. The path is
    // walked as OpenWalkedParent walks it. fd() is -1 when the target exists
    // and is not a regular file, when it is another account's file in a
    // sticky directory others may write to (unless the directory's owner's),
    // when the walk is refused, or when the temporary file cannot be made.
    explicit CNUVFileReplace(const std::string& target);
    // The same for the entry `name` of the directory `dirFd`, which the caller
    // keeps open; nothing is followed there: a link at `name` is replaced when
    // `replaceLink` is set and refused (fd() -1) otherwise.
    CNUVFileReplace(int dirFd, const std::string& name, bool replaceLink);
    // Removes the temporary file unless it has replaced the target.
    ~CNUVFileReplace();
    CNUVFileReplace(const CNUVFileReplace&) = delete;
    CNUVFileReplace& operator=(const CNUVFileReplace&) = delete;

    int fd() const { return m_fd; }
    // The old target's permission bits; false when there was no target.
    bool OldMode(mode_t& mode) const
    {
        mode = m_mode;
        return m_exists;
    }
    // The owner Commit gives the new file instead of the old target's.
    void GiveTo(uid_t uid, gid_t gid);
    // Gives the new file the old target's permission bits and owner (the
    // owner where the caller may give it, as root), or `newMode` when there
    // was no target; `forcedMode`, when given, sets the bits instead. Then
    // closes it and renames it over the target.
    bool Commit(mode_t newMode, const mode_t* forcedMode = nullptr);

    // Six characters as mkstemp(3) would choose them.
    static std::string RandomSuffix();
    // Removes the temporary files of replacements of the entry `name` of
    // `dirFd` that were killed before their end, as RemoveLeftTemporaries
    // does: for a caller holding the lock every writer of `name` takes.
    static void RemoveLeft(int dirFd, const std::string& name);

    // Locks the temporary file for as long as it lies beside the target, so
    // that RemoveAbandoned in another process passes it over. One that such
    // a removal took before the lock is made anew. False, with fd() -1, when
    // no locked file can be had.
    bool Hold();
    // Removes the temporary files of replacements of the entry `name` of
    // `dirFd` whose writers were killed before their end, for writers that
    // Hold their files and share no lock: only those that no process holds,
    // and of them only regular files of this account with no other link
    // that `ours` accepts (given a descriptor open for reading at their
    // start). Nothing is followed: what another account may plant there (a
    // file, a link to a file of ours) stays.
    static void RemoveAbandoned(int dirFd, const std::string& name,
                                const std::function<bool(int fd)>& ours);

private:
    static constexpr int kTempAttempts = 100;
    void Open(bool replaceLink);
    // Makes the temporary file (m_fd, m_temp) under a name not taken.
    void MakeTemp();
    // What the temporary files of a replacement of `name` are named
    // before their suffix.
    static std::string TempPrefix(const std::string& name) { return "." + name + "."; }
    bool IsForeignInSharedDir(const struct stat& existing) const;

    CFd m_dir; // the target's directory, when opened from a path
    int m_dirFd = AT_FDCWD;
    std::string m_name; // the target's name in its directory
    std::string m_temp; // the temporary file's name there
    int m_fd = -1;
    CFd m_hold; // a second descriptor of the file, which keeps Hold's lock
                // until the file is in place, past the close of m_fd
    bool m_exists = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    mode_t m_mode = 0;
    bool m_ownerGiven = false;
    uid_t m_givenUid = 0;
    gid_t m_givenGid = 0;
};

// As the kernel's protected_symlinks and protected_regular rules: in a
// sticky directory that others may write to, an entry (a link or a file)
// owned by neither the caller nor the directory's owner was planted there
// by another account; root's writers follow no such link and write to no
// such file, or what they write would be that account's.
bool IsPlantedInSharedDir(const struct stat& dir, const struct stat& entry);
// The directory that holds `path` (the working directory for a bare name),
// and the last component in `name`.
std::string ParentDirOf(const std::string& path, std::string& name);

// Opens the directory that holds the last component of `path` (the working
// directory for a bare name) and gives that component in `name`, walking
// the path one component at a time as the kernel would, but following no
// link that another account planted in a shared sticky directory (the rule
// above), among the directories on the way as at the end: the walk fails
// with EACCES there. With `followLast` a link at the last component is
// followed by the same rule, and `name` is where it leads. -1 (errno set)
// on failure.
int OpenWalkedParent(const std::string& path, bool followLast, std::string& name);

// openat(2) of `name` in `dirFd` that takes nothing but a regular file and
// follows no link at `name`: what else is there (a FIFO, which would hold
// the call until another process opens its other end, a device) fails with
// EINVAL (EISDIR for a directory), and the open itself does not wait for it.
int OpenRegularAt(int dirFd, const std::string& name, int flags, mode_t mode);

// open(2) of `path` for reading, walked as OpenWalkedParent walks it and
// opened as OpenRegularAt opens: root's helpers read an input by the rules
// they write an output by.
int OpenForReading(const std::string& path);

// open(2) of `path` for writing, walked and opened as above; a planted file
// at the end fails with EACCES. O_TRUNC truncates only once the file passed.
int OpenForWriting(const std::string& path, int flags, mode_t mode);

// Opens the directory that holds `path` (the working directory for a bare
// name) and gives the last component in `name`; -1 when it cannot be opened.
// With the two, a file is reached without following a link at its own name.
int OpenParentDir(const std::string& path, std::string& name);

// write(2) of all `size` bytes, resumed after interruptions.
bool WriteAll(int fd, const char* data, size_t size);
// Everything `in` still holds, appended to `out`.
bool CopyBytes(int in, int out);

// The ids of an account and of a group by name; false when there is none.
bool UserId(const std::string& name, uid_t& uid);
bool GroupId(const std::string& name, gid_t& gid);

// An output stream's buffer that writes to a descriptor it does not own
// (the replacement's, for one); a failed write makes the stream bad.
class CNUVFdOutBuf : public std::streambuf {
public:
    explicit CNUVFdOutBuf(int fd);

protected:
    int_type overflow(int_type c) override;
    int sync() override;

private:
    static constexpr size_t kBlock = 64 * 1024;
    bool Drain();

    int m_fd;
    std::vector<char> m_buffer;
};

// The permission bits that a file created with `mode` gets under the
// process's umask (as open(2) or an ofstream would give them); without
// /proc, as under the umask 077.
mode_t UmaskedMode(mode_t mode);

} // namespace NUV
