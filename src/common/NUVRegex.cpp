#include "NUVRegex.h"

#include <pcre.h>

#include "NUVException.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVUtils.h"

namespace NUV {

CNUVRegex::CNUVRegex(const std::string& pattern, int options, const char* file,
                     const char* function, unsigned long line, const unsigned char* tables)
{
    if (tables == nullptr) {
        m_ownTables = const_cast<unsigned char*>(pcre_maketables());
        if (m_ownTables == nullptr)
            throw ENUVOutOfMemory("", "", file, function, line);
        tables = m_ownTables;
    }
    const char* error = nullptr;
    int errorOffset = 0;
    // The compiled pattern points into the tables: they live as long as it.
    m_compiled = pcre_compile(pattern.c_str(), options, &error, &errorOffset, tables);
    if (m_compiled == nullptr) {
        pcre_free(m_ownTables);
        throw ENUVInternalError(NUV_FMT(_("Invalid RE pattern '%s'.\n%s."), pattern.c_str(),
                                        error != nullptr ? error : ""),
                                "", file, function, line);
    }
}

CNUVRegex::~CNUVRegex()
{
    pcre_free_study(m_studied);
    pcre_free(m_compiled);
    pcre_free(m_ownTables);
}

void CNUVRegex::Study()
{
    if (m_studied != nullptr)
        return;
    const char* error = nullptr;
    // Without a result (nothing to gain, or an error) matching stays as it was.
    m_studied = pcre_study(m_compiled, PCRE_STUDY_JIT_COMPILE, &error);
    if (error != nullptr)
        NUV_LOG(llDebug, "pcre_study: %s", error);
}

bool CNUVRegex::Match(std::string_view subject) const
{
    int offsets[10];
    const char* data = subject.data() != nullptr ? subject.data() : "";
    const int size = static_cast<int>(subject.size());
    int count = pcre_exec(m_compiled, m_studied, data, size, 0, 0, offsets, 10);
    // The machine code has a small stack of its own; what does not fit there
    // is matched again as without it, so no answer depends on it.
    if (count == PCRE_ERROR_JIT_STACKLIMIT)
        count = pcre_exec(m_compiled, nullptr, data, size, 0, 0, offsets, 10);
    // 0 is a match too: one whose groups did not all fit into the offsets,
    // as with a pattern of three or more groups.
    return count >= 0;
}

} // namespace NUV
