// Runtime helpers shared by every deliverable: the checked message
// formatter, source-position helpers and terminal colours.
#pragma once

#include <cstdarg>
#include <string>

#include "NUVException.h"

namespace NUV {

// Fills a printf format after checking that the caller passed as many
// arguments as the format has conversions, so that a translation which
// dropped or added a placeholder is reported instead of reading garbage.
class CNUVFormatCall {
public:
    // The names are kept, not copied: they must outlive the formatter.
    CNUVFormatCall(const char* file, const char* function, unsigned long line);
    virtual ~CNUVFormatCall();

    CNUVFormatCall(const CNUVFormatCall&) = delete;
    CNUVFormatCall& operator=(const CNUVFormatCall&) = delete;

    // The returned text lives until the next call or the formatter's end.
    // The printf attribute lets the compiler check the arguments against the
    // untranslated text (gettext's format_arg carries it through).
    const char* operator()(unsigned long count, const char* fmt, ...)
        __attribute__((format(printf, 3, 4)));

private:
    std::string m_buffer;
    const char* m_file;
    const char* m_function;
    unsigned long m_line;
};

// Fills a printf format, unchecked; for callers that already checked it.
std::string FormatV(const char* fmt, va_list args);

// Number of arguments a printf format consumes: "%%" and "%m" take none.
unsigned long CountFormatArgs(const char* fmt);

// For sites that must not throw (exception constructors): fills
// `translated` when it consumes `count` arguments, else `original`.
std::string FormatOrFallback(const char* translated, const char* original, unsigned long count,
                             ...);

// The catch-all handler's text for the current errno at a site (NUV_SITE).
std::string UnexpectedErrorText(const char* file, const char* function, unsigned long line);

// Base name of a source path: the text behind its last "/".
const char* ExtractFileName(const char* path);
// The last 30 characters of a qualified name with its whole parameter list.
const char* ExtractFuncName(const char* signature);

// Terminal colours: a process-wide switch and the escape sequences.
void UseTermColors(bool on);
bool IsTermColored();
std::string t_cmd(const char* code);
std::string t_dflt();

} // namespace NUV

// The source position of a message site: file, plain function name, line.
#define NUV_SITE __FILE__, __func__, static_cast<unsigned long>(__LINE__)

// Number of macro arguments (up to 16).
#define NUV_NARGS(...) \
    NUV_NARGS_I(0 __VA_OPT__(, ) __VA_ARGS__, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define NUV_NARGS_I(_0, _1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, N, \
                    ...)                                                                        \
    N

// A formatted message text at this site, as a std::string. The argument count
// is computed, so only a translation can mismatch the format.
#define NUV_FMT(fmt, ...)                                                               \
    std::string(::NUV::CNUVFormatCall(NUV_SITE)(NUV_NARGS(__VA_ARGS__), fmt __VA_OPT__(, ) \
                                                    __VA_ARGS__))

#include "NUVCheck.h"
#include "NUVConvert.h"
#include "NUVFileSystem.h"
#include "NUVArchive.h"
#include "NUVConsole.h"
#include "NUVLinuxCaps.h"
#include "NUVRpcUtils.h"
