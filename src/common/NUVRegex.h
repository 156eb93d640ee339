// A PCRE pattern compiled once and matched against many texts: a caller that
// tests every line of a file against one pattern pays for one compilation,
// not one per line as with INUVCore::RE_match.
#pragma once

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
    // those of the current locale.
    CNUVRegex(const std::string& pattern, int options, const char* file, const char* function,
              unsigned long line, const unsigned char* tables = nullptr);
    ~CNUVRegex();
    CNUVRegex(const CNUVRegex&) = delete;
    CNUVRegex& operator=(const CNUVRegex&) = delete;

    // Spends a compilation to machine code on a pattern that is matched
    // against many texts; matching gives the same answers, faster.
    void Study();

    // Whether the pattern matches anywhere in the subject.
    bool Match(std::string_view subject) const;

private:
    unsigned char* m_ownTables = nullptr;
    real_pcre* m_compiled = nullptr;
    pcre_extra* m_studied = nullptr;
};

} // namespace NUV
