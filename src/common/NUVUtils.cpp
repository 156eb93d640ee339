/*
 * Formats printf-style text into std::string. The checked entry point compares the caller's
 * argument count with the conversions CountFormatArgs finds and throws on a mismatch;
 * FormatOrFallback falls back to the untranslated format instead of throwing. The rest trims paths
 * and signatures for messages and builds terminal escape sequences behind one atomic process-wide
 * switch.
 */
#include "NUVUtils.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "NUVIntl.h"

namespace NUV {

std::string FormatV(const char* fmt, va_list args)
{
    // A log line or a message fits here: it is formatted once, not measured
    // by a first pass and written by a second.
    char first[512];
    // The first vsnprintf consumes args, so a copy is kept for the second pass when the text does
    // not fit.
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(first, sizeof first, fmt, args);
    // Example: 600 characters of output make vsnprintf return 600, which is not below 512, so a
    // 601-byte string is filled and cut back to 600. A negative result gives an empty string.
    if (length <= 0 || static_cast<size_t>(length) < sizeof first) {
        va_end(again);
        return length <= 0 ? std::string() : std::string(first, static_cast<size_t>(length));
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), fmt, again);
    va_end(again);
    text.resize(static_cast<size_t>(length));
    return text;
}

namespace {

// Atomic, so any thread may switch colours while others build text.
std::atomic<bool> g_termColors{true};

} // namespace

CNUVFormatCall::CNUVFormatCall(const char* file, const char* function, unsigned long line)
    : m_file(file), m_function(function), m_line(line)
{
}

CNUVFormatCall::~CNUVFormatCall() = default;

const char* CNUVFormatCall::operator()(unsigned long count, const char* fmt, ...)
{
    if (fmt == nullptr) {
        m_buffer.clear();
        return m_buffer.c_str();
    }
    // Example: count 2 with "%s=%d (%s)" finds 3 conversions and throws. The message is built by
    // FormatOrFallback, so building it cannot throw again.
    if (CountFormatArgs(fmt) != count) {
        throw ENUVInternalError(
            FormatOrFallback(
                _("The number of parameters %d differs from specified in the format string '%s'."),
                "The number of parameters %d differs from specified in the format string '%s'.", 2,
                static_cast<int>(count), fmt),
            "", m_file ? m_file : "", m_function ? m_function : "", m_line);
    }
    va_list args;
    va_start(args, fmt);
    m_buffer = FormatV(fmt, args);
    va_end(args);
    return m_buffer.c_str();
}

unsigned long CountFormatArgs(const char* fmt)
{
    unsigned long count = 0;
    for (const char* p = fmt; p && *p; ++p) {
        if (*p != '%')
            continue;
        // The character after the '%' is skipped, so "100%% of %s" counts 1.
        if (p[1] == '%' || p[1] == 'm') {
            ++p;
            continue;
        }
        ++count;
    }
    return count;
}

std::string FormatOrFallback(const char* translated, const char* original, unsigned long count,
                             ...)
{
    const char* fmt = translated;
    if (fmt == nullptr || CountFormatArgs(fmt) != count)
        fmt = original;
    if (fmt == nullptr || CountFormatArgs(fmt) != count)
        return std::string();
    va_list args;
    va_start(args, count);
    std::string text = FormatV(fmt, args);
    va_end(args);
    return text;
}

std::string UnexpectedErrorText(const char* file, const char* function, unsigned long line)
{
    // Read before any formatting call can change errno.
    const int error = errno;
    return CNUVFormatCall(file, function, line)(4, _("Unexpected error %d in %s:%u - %s()"), error,
                                                ExtractFileName(file), static_cast<unsigned>(line),
                                                function);
}

const char* ExtractFileName(const char* path)
{
    if (path == nullptr || *path == '\0')
        return path;
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

const char* ExtractFuncName(const char* signature)
{
    constexpr size_t kKept = 30;
    if (signature == nullptr)
        return signature;
    const size_t length = std::strlen(signature);
    if (length <= kKept)
        return signature;
    const char* paren = std::strchr(signature, '(');
    const size_t end = paren ? static_cast<size_t>(paren - signature) : length;
    // Keeps at most 30 characters before the first '(' plus everything from it on. In
    // "NUV::CNUVKadm5Connection::ConnectPassword(...)" the 41-character name starts at offset 11,
    // which gives "dm5Connection::ConnectPassword(...)".
    return signature + (end > kKept ? end - kKept : 0);
}

void UseTermColors(bool on) { g_termColors = on; }

bool IsTermColored() { return g_termColors; }

std::string t_cmd(const char* code)
{
    if (!g_termColors)
        return std::string();
    // Example: code "1" gives "\033[1m". With colours off, this and t_dflt return empty strings.
    return std::string("\033[") + (code ? code : "") + "m";
}

std::string t_dflt() { return g_termColors ? std::string("\033[0;m") : std::string(); }

} // namespace NUV
