// Translations kept from one look-up to the next while the catalogues stay
// as they are.
#include "NUVIntl.h"

#include <atomic>

// Raised by the C library (and GNU libintl) at every setlocale, textdomain,
// bindtextdomain and catalogue loaded: what a kept translation depends on.
extern "C" int _nl_msg_cat_cntr;

namespace NUV {

namespace {

std::atomic_flag _keptTextLock = ATOMIC_FLAG_INIT;

} // namespace

const char* CNUVKeptText::get() const noexcept
{
    // Read before the look-up: a change meanwhile makes the next call look
    // up again rather than keep an older text as the newer one.
    const long now = __atomic_load_n(&_nl_msg_cat_cntr, __ATOMIC_ACQUIRE);
    const long before = m_generation.load();
    const char* kept = m_kept.load();
    if (before == now && kept != nullptr && m_generation.load() == before)
        return kept;
    kept = dgettext(m_domain, m_text);
    // Readers see the pair whole or see it changing (-1), never a text
    // with another look-up's generation. A look-up that finds another
    // keeping its text does not wait: it has its text, and the one keeping
    // may never let go, as in a process forked while that other thread of
    // its parent kept one.
    if (_keptTextLock.test_and_set(std::memory_order_acquire))
        return kept;
    m_generation.store(-1);
    m_kept.store(kept);
    m_generation.store(now);
    _keptTextLock.clear(std::memory_order_release);
    return kept;
}

} // namespace NUV
