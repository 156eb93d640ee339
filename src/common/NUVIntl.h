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

#undef _
#define _(text) dgettext(NUV_TEXT_DOMAIN, text)
// Marks a text for extraction where it is translated later.
#define N_(text) (text)
// A text shared with libnuv-core, translated in the core's domain from a
// module's code.
#define NUV_CORE_TEXT(text) dgettext("libnuv-core", text)
