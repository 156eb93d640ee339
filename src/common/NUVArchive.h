// Archive helpers: gzip compression of single files and tar archives of
// lists of paths, alone or combined into compressed archives.
//
// Every failure is an ENUVError; an empty argument is an ENUVCheckError.
#pragma once

#include <list>
#include <string>

namespace NUV {

// The target of the two gzip helpers is replaced as a whole or not at all: a
// missing or damaged input, or a full disk, leaves an existing target as it
// was. A new target gets the input's permission bits, an existing one keeps
// its own.
void GZipFile(const std::string& from, const std::string& to);
// Refuses an input that is not in gzip format.
void GunZipFile(const std::string& from, const std::string& to);

// Writes a GNU tar archive of the paths (directories with everything below
// them), stored under the names given; an existing archive is overwritten.
// `mode` gives a new archive's permission bits.
void TarCreate(const std::list<std::string>& paths, const std::string& archive, int mode);
void TarExtract(const std::string& archive, const std::string& dir, int mode);

// Writes `archive` + ".tar.gz" with the permission bits `mode`.
void Pack(const std::list<std::string>& paths, const std::string& archive, int mode);
// Extracts a gzip-compressed tar archive below `dir`, then gives `dir` and
// everything below it the permission bits `mode`.
void Unpack(const std::string& archive, const std::string& dir, int mode);

} // namespace NUV
