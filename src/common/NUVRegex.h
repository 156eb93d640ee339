// A PCRE pattern compiled once and matched against many texts: a caller that
// tests every line of a file against one pattern pays for one compilation,
// not one per line; SharedRegex hands one compilation to every caller of
// the process that asks for the same pattern.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

struct real_pcre;
struct pcre_extra;

namespace NUV {

class CNUVRegex {
public:
    // Compiles with the compile options; a pattern that PCRE refuses throws
    // ENUVInternalError "Invalid RE pattern '%s'.\n%s." located at the
    // caller's site (NUV_SITE). Without `tables` the character classes are
    // those of the current locale; given tables must outlive the pattern.
    CNUVRegex(const std::string& pattern, int options, const char* file, const char* function,
              unsigned long line, const unsigned char* tables = nullptr);
    ~CNUVRegex();
    CNUVRegex(const CNUVRegex&) = delete;
    CNUVRegex& operator=(const CNUVRegex&) = delete;

    // Spends a compilation to machine code on a pattern that is matched
    // against many texts; matching gives the same answers, faster. Safe
    // while other threads match.
    void Study() const;

    // Whether the pattern matches anywhere in the subject.
    bool Match(std::string_view subject) const;

private:
    unsigned char* m_ownTables = nullptr;
    real_pcre* m_compiled = nullptr;
    mutable bool m_studyDone = false; // under the lock of studies
    mutable std::atomic<pcre_extra*> m_studied{nullptr};
};

// The pattern compiled with the options and the character tables (those of
// the calling thread's locale without `tables`), shared by every caller of
// the process that asks for the same three, on any thread: a login's checks
// and edits ask for a few patterns many times. Tables count by their
// content, so a caller's tables may be freed once this returns. A refused
// pattern throws as CNUVRegex does, each time it is asked for.
std::shared_ptr<const CNUVRegex> SharedRegex(const std::string& pattern, int options,
                                             const char* file, const char* function,
                                             unsigned long line,
                                             const unsigned char* tables = nullptr);

} // namespace NUV
