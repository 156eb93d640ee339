// One log line per source and interval for events that others cause.
#include "NDLogLimit.h"

#include <sys/mman.h>

#include <cerrno>
#include <ctime>
#include <new>

#include "NUVIntl.h"
#include "NUVLogProvider.h"

namespace NUV {

namespace {

// FNV-1a: the table keeps a source by this alone, a number the same in
// every process.
uint64_t KeyOf(const std::string& source)
{
    uint64_t key = 14695981039346656037ull;
    for (const char c : source) {
        key ^= static_cast<unsigned char>(c);
        key *= 1099511628211ull;
    }
    return key;
}

} // namespace

// The table's lock. A session process may end holding it (killed to make
// room, cut short at its deadline): the next one takes the table as it is.
// One that stops or hangs holding it is waited for kTableWait at most.
class CNDLogLimit::Locked {
public:
    explicit Locked(CNDLogLimit& limit) : m_lock(limit.m_table->lock)
    {
        int result = 0;
        if (limit.m_waitedInVain) {
            result = pthread_mutex_trylock(&m_lock);
        } else {
            timespec deadline{};
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            deadline.tv_sec += kTableWait.count();
            result = pthread_mutex_clocklock(&m_lock, CLOCK_MONOTONIC, &deadline);
        }
        if (result == EOWNERDEAD) {
            pthread_mutex_consistent(&m_lock);
            result = 0;
        }
        m_held = result == 0;
        limit.m_waitedInVain = !m_held;
    }
    ~Locked()
    {
        if (m_held)
            pthread_mutex_unlock(&m_lock);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    explicit operator bool() const { return m_held; }

private:
    pthread_mutex_t& m_lock;
    bool m_held = false;
};

CNDLogLimit::CNDLogLimit(Clock::duration interval, size_t maxSources, Memory memory)
    : m_interval(interval.count()), m_maxSources(maxSources == 0 ? 1 : maxSources)
{
    m_size = sizeof(Table) + m_maxSources * sizeof(Source);
    const int sharing = memory == Memory::kShared ? MAP_SHARED : MAP_PRIVATE;
    void* place = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, sharing | MAP_ANONYMOUS, -1, 0);
    if (place == MAP_FAILED)
        throw std::bad_alloc();
    m_table = new (place) Table;
    for (size_t i = 0; i < m_maxSources; ++i)
        new (&At(i)) Source;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    if (memory == Memory::kShared)
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(&m_table->lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

CNDLogLimit::~CNDLogLimit()
{
    // Other processes may still use a shared table: only this process's
    // view of it goes.
    munmap(m_table, m_size);
}

CNDLogLimit::Source& CNDLogLimit::At(size_t index)
{
    return reinterpret_cast<Source*>(reinterpret_cast<char*>(m_table) + sizeof(Table))[index];
}

CNDLogLimit::Source* CNDLogLimit::Find(uint64_t key)
{
    for (size_t i = 0; i < m_maxSources; ++i)
        if (At(i).used && At(i).key == key)
            return &At(i);
    return nullptr;
}

CNDLogLimit::Source* CNDLogLimit::Admit(int64_t now)
{
    Source* oldestClear = nullptr;
    Source* oldestOwing = nullptr;
    for (size_t i = 0; i < m_maxSources; ++i) {
        Source& source = At(i);
        if (!source.used)
            return &source;
        Source*& candidate = source.left == 0 ? oldestClear : oldestOwing;
        if (candidate == nullptr || source.logged < candidate->logged)
            candidate = &source;
    }
    if (now - m_table->admittedSince >= m_interval) {
        m_table->admittedSince = now;
        m_table->admitted = 0;
    }
    if (m_table->admitted >= m_maxSources)
        return nullptr;
    ++m_table->admitted;
    if (oldestClear != nullptr)
        return oldestClear;
    // What the oldest still owes is told on the shared line.
    m_table->others.left += oldestOwing->left;
    return oldestOwing;
}

bool CNDLogLimit::Due(const std::string& source, unsigned long& left, Clock::time_point when)
{
    const int64_t now = when.time_since_epoch().count();
    const uint64_t key = KeyOf(source);
    const Locked locked(*this);
    if (!locked)
        return false;
    Source* entry = Find(key);
    if (entry == nullptr) {
        entry = Admit(now);
        if (entry != nullptr) {
            *entry = Source{};
            entry->key = key;
            entry->used = true;
        } else {
            entry = &m_table->others;
        }
    }
    if (entry->seen && now - entry->logged < m_interval) {
        ++entry->left;
        return false;
    }
    entry->seen = true;
    entry->logged = now;
    left = entry->left;
    entry->left = 0;
    return true;
}

void CNDLogLimit::Unfold(const std::string& source)
{
    const Locked locked(*this);
    if (!locked)
        return;
    Source* entry = Find(KeyOf(source));
    if (entry != nullptr && entry->left > 0)
        --entry->left;
}

std::string CNDLogLimit::WithLeft(const std::string& line, unsigned long left)
{
    if (left == 0)
        return line;
    return line + " " + NUV_FMT(_("(%lu more since the last such line.)"), left);
}

} // namespace NUV
