// The line reader that the backup file and its object records share. Not
// part of the library's interface.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

namespace NUV {

// The longest line a backup file may hold. The writer puts a directory value
// on one line, and slapd takes no request from a logged-in client above 4 MiB
// less one byte (its default sockbuf_max_incoming_auth), which also carries
// the entry's DN: with a field's key a line stays below 4 MiB.
constexpr size_t kMaxRecordLine = 4 * 1024 * 1024;

// Reads line number `line` of a backup stream into `buf` without its line
// feed, as std::getline does; a line longer than kMaxRecordLine raises the
// record frame's syntax error naming it.
bool ReadBackupLine(std::istream& is, std::string& buf, unsigned long line);

// The text with each CR and LF replaced by a blank, as a line of the file
// must hold it.
std::string OnOneLine(const std::string& text);

} // namespace NUV
