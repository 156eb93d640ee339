// File-system helpers: tests, creation with exact modes, copies, renames,
// ownership and removal of files and directory trees, and path texts.
//
// Every failure is an ENUVError; an empty path argument is an ENUVCheckError.
// Each change is logged before it is made. The recursive helpers follow a
// symbolic link given as their top path but never one met below it.
#pragma once

#include <sys/types.h>

#include <string>

namespace NUV {

// Tests. A missing path (or a dangling link) answers false; the first three
// throw for a path of another kind and for any other failure of stat(2).
bool IsFileExist(const std::string& path);
bool IsDirExist(const std::string& path);
bool IsPathExist(const std::string& path);
// Never throw.
bool IsFile(const std::string& path);
bool IsDirectory(const std::string& path);

// Removal. A missing path is no error.
void RemoveFile(const std::string& path);
void RemoveDir(const std::string& path, bool recursive);
void _removedir(const std::string& path, bool recursive);
void RemovePath(const std::string& path, bool recursive);
// Removes the entries of `dir` other than directories whose names match the
// shell pattern.
void RemoveFiles(const std::string& dir, const std::string& pattern);

// Creates the directory and its missing parents, each with exactly `mode`;
// an existing directory gets `mode` too.
void CreateDir(const std::string& path, unsigned int mode);
// As CreateDir, without its log line when the directory exists.
void EnsureDir(const std::string& path, unsigned int mode);

// Ownership by names: an empty name leaves that id as it is.
void Chown(const std::string& path, const std::string& user, const std::string& group,
           bool recursive);
void Chown(const std::string& path, unsigned int uid, unsigned int gid, bool recursive);
void _chown(const std::string& path, unsigned int uid, unsigned int gid, bool recursive);
void Chmod(const std::string& path, unsigned int mode, bool recursive);
void _chmod(const std::string& path, unsigned int mode, bool recursive);

// rename(2), made to last: a file or directory renamed is synced before,
// and the directories after it.
void RenameFile(const std::string& from, const std::string& to);
// Replaces the target as a whole or not at all: the copy is written to a
// temporary file beside the target (a link there is followed), synced and
// renamed over it, so the caller needs write permission on that directory,
// not on the target. A new target gets the source's permission bits. An existing
// target is replaced by a new file with its permission bits; its owner and
// group are kept where the caller may give them (as root), otherwise the
// copy belongs to the caller. Hard links to the old target keep the old
// contents, and its ACLs and extended attributes are not carried over.
void CopyFile(const std::string& from, const std::string& to);
// Copies a file or a directory tree; what it creates gets `mode`. Symbolic
// links inside a tree are copied as links. Below the top, a link already in
// the target tree is never followed: one where a file goes is replaced by
// the copy, one where a directory goes is refused ("Path '%s' is not a
// directory.").
void CopyPath(const std::string& from, const std::string& to, unsigned int mode);
void _copypath(const std::string& from, const std::string& to, unsigned int mode);
// Creates an empty file, or empties an existing one.
void CreateFile(const std::string& path);

// Path texts.
std::string GetFileName(const std::string& path);
std::string GetFilePath(const std::string& path);
std::string GetFileExt(const std::string& path);
// The login name of the real user id.
std::string CurrentUser();
// The passwd name of `uid`; false when it has no entry. Entries longer
// than the C library's suggested buffer are read too.
bool UserName(uid_t uid, std::string& name);

} // namespace NUV
