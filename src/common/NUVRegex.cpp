#include "NUVRegex.h"

#include <locale.h>
#include <pcre.h>
#include <pthread.h>

#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "NUVException.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVUtils.h"

// Raised by the C library at every setlocale: the global locale's
// character tables are made again after it.
extern "C" int _nl_msg_cat_cntr;

namespace NUV {

namespace {

// Held around PCRE's making and freeing of machine code, and across a fork:
// PCRE takes a lock of its own for the memory of that code, which a child
// forked during it would find held for good. Studies are few (once per
// pattern of the process), so making them one at a time costs little.
std::mutex& JitLock()
{
    static std::mutex* const lock = [] {
        auto* made = new std::mutex();
        pthread_atfork([] { JitLock().lock(); }, [] { JitLock().unlock(); },
                       [] { JitLock().unlock(); });
        return made;
    }();
    return *lock;
}

} // namespace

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
    if (pcre_extra* studied = m_studied.load(); studied != nullptr) {
        const std::lock_guard<std::mutex> lock(JitLock());
        pcre_free_study(studied);
    }
    pcre_free(m_compiled);
    pcre_free(m_ownTables);
}

void CNUVRegex::Study() const
{
    const char* error = nullptr;
    {
        // The same lock keeps a study to one thread: a lock of the
        // pattern's own would be copied held into a child forked meanwhile.
        const std::lock_guard<std::mutex> lock(JitLock());
        if (m_studyDone)
            return;
        m_studyDone = true;
        // Without a result (nothing to gain, or an error) matching stays as it was.
        m_studied.store(pcre_study(m_compiled, PCRE_STUDY_JIT_COMPILE, &error));
    }
    // Not under the lock: the log's own is held across a fork too.
    if (error != nullptr)
        NUV_LOG(llDebug, "pcre_study: %s", error);
}

bool CNUVRegex::Match(std::string_view subject) const
{
    int offsets[10];
    const char* data = subject.data() != nullptr ? subject.data() : "";
    const int size = static_cast<int>(subject.size());
    int count = pcre_exec(m_compiled, m_studied.load(), data, size, 0, 0, offsets, 10);
    // The machine code has a small stack of its own; what does not fit there
    // is matched again as without it, so no answer depends on it.
    if (count == PCRE_ERROR_JIT_STACKLIMIT)
        count = pcre_exec(m_compiled, nullptr, data, size, 0, 0, offsets, 10);
    // 0 is a match too: one whose groups did not all fit into the offsets,
    // as with a pattern of three or more groups.
    return count >= 0;
}

namespace {

// The size of PCRE's character tables: lower case, case flip, the class
// bits (320) and the character types.
constexpr size_t kTablesSize = 256 + 256 + 320 + 256;
// Patterns kept at most; past it the cache starts anew (those handed out
// live on with their holders). A login asks for about twenty.
constexpr size_t kKeptPatterns = 512;

class CRegexCache {
public:
    CRegexCache()
    {
        // A child forked while another thread holds the lock must not find
        // it held: the fork waits for it, and both sides let it go.
        pthread_atfork([] { Get().m_lock.lock(); }, [] { Get().m_lock.unlock(); },
                       [] { Get().m_lock.unlock(); });
    }

    static CRegexCache& Get()
    {
        // Never destroyed: threads may still ask while the process exits.
        static CRegexCache* const cache = new CRegexCache();
        return *cache;
    }

    std::shared_ptr<const CNUVRegex> Find(const std::string& pattern, int options,
                                          const char* file, const char* function,
                                          unsigned long line, const unsigned char* tables)
    {
        const unsigned char* const kept =
            tables != nullptr ? Kept(tables) : LocaleTables(file, function, line);
        const Key key{kept, options, pattern};
        {
            const std::lock_guard<std::mutex> lock(m_lock);
            const auto found = m_patterns.find(key);
            if (found != m_patterns.end())
                return found->second;
        }
        // Compiled outside the lock; of two threads compiling the same
        // pattern at once the first to come back keeps its own.
        auto made = std::make_shared<const CNUVRegex>(pattern, options, file, function, line, kept);
        // Freed after the lock is let go: freeing a studied pattern takes
        // the lock of studies, which a fork takes before this one.
        std::map<Key, std::shared_ptr<const CNUVRegex>> dropped;
        const std::lock_guard<std::mutex> lock(m_lock);
        if (m_patterns.size() >= kKeptPatterns)
            dropped.swap(m_patterns);
        return m_patterns.emplace(key, std::move(made)).first->second;
    }

private:
    using Key = std::tuple<const unsigned char*, int, std::string>;

    // The kept copy of tables with this content, made on first sight and
    // never freed: compiled patterns point into it. Few contents exist.
    const unsigned char* Kept(const unsigned char* tables)
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        return KeptLocked(tables);
    }

    const unsigned char* KeptLocked(const unsigned char* tables)
    {
        for (const auto& kept : m_tables)
            if (std::memcmp(kept.get(), tables, kTablesSize) == 0)
                return kept.get();
        m_tables.emplace_back(new unsigned char[kTablesSize]);
        std::memcpy(m_tables.back().get(), tables, kTablesSize);
        return m_tables.back().get();
    }

    // The tables of the calling thread's locale. Those of the global
    // locale are made again only after a setlocale; a thread with a locale
    // of its own gets them made each time, as that locale may change
    // without the C library's count of changes.
    const unsigned char* LocaleTables(const char* file, const char* function,
                                      unsigned long line)
    {
        const bool global = uselocale(static_cast<locale_t>(0)) == LC_GLOBAL_LOCALE;
        const long generation = __atomic_load_n(&_nl_msg_cat_cntr, __ATOMIC_ACQUIRE);
        if (global) {
            const std::lock_guard<std::mutex> lock(m_lock);
            if (m_globalTables != nullptr && m_globalGeneration == generation)
                return m_globalTables;
        }
        const unsigned char* made = pcre_maketables();
        if (made == nullptr)
            throw ENUVOutOfMemory("", "", file, function, line);
        const std::lock_guard<std::mutex> lock(m_lock);
        const unsigned char* kept = KeptLocked(made);
        pcre_free(const_cast<unsigned char*>(made));
        // Counted before they were made: a setlocale meanwhile makes the
        // next call make them again.
        if (global) {
            m_globalTables = kept;
            m_globalGeneration = generation;
        }
        return kept;
    }

    std::mutex m_lock;
    std::vector<std::unique_ptr<unsigned char[]>> m_tables;
    std::map<Key, std::shared_ptr<const CNUVRegex>> m_patterns;
    const unsigned char* m_globalTables = nullptr;
    long m_globalGeneration = 0;
};

// Both locks are made, and their fork handlers set, as the library is
// loaded: set at their first use, a fork beside it could go by without the
// handler and still copy the lock held.
[[maybe_unused]] const bool g_forkHandlersSet = (JitLock(), CRegexCache::Get(), true);

} // namespace

std::shared_ptr<const CNUVRegex> SharedRegex(const std::string& pattern, int options,
                                             const char* file, const char* function,
                                             unsigned long line, const unsigned char* tables)
{
    return CRegexCache::Get().Find(pattern, options, file, function, line, tables);
}

} // namespace NUV
