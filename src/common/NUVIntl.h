// Translation of user-visible texts.
//
// Every deliverable has a text domain of its own; the build defines
// NUV_TEXT_DOMAIN per target, so the same macro translates libnuv-core's texts
// in "libnuv-core" even inside a program whose default domain is its own name.
// Include this header from source files only: it defines the short macros.
#pragma once

#include <libintl.h>

#ifndef NUV_TEXT_DOMAIN
#error "NUV_TEXT_DOMAIN must be defined by the build (nuv_text_domain in CMake)"
#endif

#include <atomic>

namespace NUV {

// The translation of a fixed text, looked up in the catalogues once and kept
// until the locale, a text domain or a catalogue changes (setlocale,
// textdomain, bindtextdomain and each catalogue loaded tell the C library's
// generation counter): a look-up walks the library's catalogue tables under
// its lock, cold code that costs more than the rest of a log line, and a
// request's lines use the same few texts every time. A change of LANGUAGE
// alone is seen with the next setlocale.
class CNUVKeptText {
public:
    constexpr CNUVKeptText(const char* domain, const char* text) noexcept
        : m_domain(domain), m_text(text)
    {
    }
    const char* get() const noexcept;

private:
    const char* m_domain;
    const char* m_text;
    mutable std::atomic<const char*> m_kept{nullptr};
    // The generation the kept translation belongs to; -1 while it changes.
    mutable std::atomic<long> m_generation{-1};
};

} // namespace NUV

#undef _
#define _(text) dgettext(NUV_TEXT_DOMAIN, text)
// As _(text), kept per site (CNUVKeptText): for the texts of a path that
// runs for every request.
#define NUV_KEPT_TEXT(text)                                                     \
    ([]() noexcept -> const char* {                                             \
        static const ::NUV::CNUVKeptText kept(NUV_TEXT_DOMAIN, text);           \
        return kept.get();                                                      \
    }())
// Marks a text for extraction where it is translated later.
#define N_(text) (text)
// A text shared with libnuv-core, translated in the core's domain from a
// module's code.
#define NUV_CORE_TEXT(text) dgettext("libnuv-core", text)
