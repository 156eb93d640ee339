#include "NUVStats.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "NUVException.h"
#include "NUVFd.h"
#include "NUVFileInternal.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"

namespace NUV {

namespace {

constexpr size_t kBlockSize = sizeof(nuv_stat_data);
// A registration holds the semaphore for a few instructions; a holder that
// keeps it longer than this has died holding it.
constexpr long kSemaphoreWaitSeconds = 2;

// Holds the block's semaphore for one registration. The wait is bounded: a
// process that died holding the semaphore would otherwise block this one,
// and with it every fork, for ever. After the wait the hold is taken over,
// and given back at the end, which mends the semaphore. A holder that is
// alive after all does no harm: the count is changed atomically.
class SemaphoreHold {
public:
    explicit SemaphoreHold(nuv_stat_data* block) : m_block(block)
    {
        if (!m_block->lock(kSemaphoreWaitSeconds))
            NUV_LOG(llWarning, _("Statistic counters were locked for more than %ld seconds; "
                                 "the lock is taken over."),
                    kSemaphoreWaitSeconds);
    }
    ~SemaphoreHold() { m_block->release(); }
    SemaphoreHold(const SemaphoreHold&) = delete;
    SemaphoreHold& operator=(const SemaphoreHold&) = delete;

private:
    nuv_stat_data* m_block;
};

// Where the C library keeps the blocks that shm_open names.
const char* const kShmDirectory = "/dev/shm";
// Names of its own that Init tries before it gives up: each is random, so
// a second is needed only when another process made the first already.
constexpr int kNameTries = 16;

// What the names of the blocks made beside `file` begin with.
std::string LeftBlockPrefix(const std::string& file) { return "." + file + "."; }

// The file that shm_open names `name`: without its leading slashes; "" for
// a name it refuses.
std::string BlockFileName(const std::string& name)
{
    const size_t start = name.find_first_not_of('/');
    if (start == std::string::npos || name.find('/', start) != std::string::npos)
        return "";
    return name.substr(start);
}

// A name beside `file` that nobody can foresee.
std::string UnforeseenName(const std::string& file)
{
    return LeftBlockPrefix(file) + CNUVFileReplace::RandomSuffix();
}

void PrepareFork() { _statProvider.LockForFork(); }
void FinishFork() { _statProvider.UnlockAfterFork(); }

} // namespace

bool nuv_stat_data::init()
{
    count = 0;
    return sem_init(&semaphore, 1, 1) == 0;
}

unsigned long nuv_stat_data::SizeFor(uint64_t registered)
{
    return (registered + 6) * sizeof(uint64_t);
}

unsigned long nuv_stat_data::size() const { return SizeFor(count); }

void nuv_stat_data::lock()
{
    while (sem_wait(&semaphore) != 0 && errno == EINTR) {
    }
}

bool nuv_stat_data::lock(long seconds)
{
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    int result = 0;
    while ((result = sem_clockwait(&semaphore, CLOCK_MONOTONIC, &deadline)) != 0 &&
           errno == EINTR) {
    }
    return result == 0;
}

void nuv_stat_data::release() { sem_post(&semaphore); }

std::atomic<uint64_t>* nuv_stat_data::at(unsigned long index)
{
    if (index >= kCounters)
        throw ENUVCheckError(_("Index of statistic counters out of range."), "", NUV_SITE);
    return &counters[index];
}

void nuv_stat_data::sync(unsigned long /*index*/)
{
    const unsigned long used = size();
    if (msync(this, used, MS_INVALIDATE) != 0)
        NUV_LOG_FLAGS(llDebug, lfPid, "Failed to msync %p size %d: %m", static_cast<void*>(this),
                      static_cast<int>(used));
}

INUVStatProvider::~INUVStatProvider() = default;

CNUVStatProvider _statProvider;

INUVStatProvider* INUVStatProvider::GetStatProvider() { return &_statProvider; }

CNUVStatProvider::CNUVStatProvider()
{
    if (this == &_statProvider)
        pthread_atfork(PrepareFork, FinishFork, FinishFork);
}

CNUVStatProvider::~CNUVStatProvider()
{
    try {
        Close();
    } catch (const std::exception& e) {
        if (LogWanted(llError))
            LogText(llError, lfPid, e.what());
    }
}

void CNUVStatProvider::LockForFork() { m_lock.lock(); }

void CNUVStatProvider::UnlockAfterFork() { m_lock.unlock(); }

void CNUVStatProvider::Init(const std::string& name)
{
    Close();
    m_initError = 0;
    const auto failed = [&name] {
        return ENUVError(NUV_FMT("Failed to open StatProvider '%s'.", name.c_str()), "");
    };
    const std::string file = BlockFileName(name);
    CFd directory(file.empty() ? -1
                               : open(kShmDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) {
        m_initError = file.empty() ? EINVAL : errno;
        throw failed();
    }
    // A start killed before it put its block in place leaves the block
    // beside the name until the machine restarts. Blocks of one name are
    // made by one process at a time (the daemon's under its start lock), so
    // whatever of this account's lies there is such a one.
    RemoveLeftTemporaries(directory.get(), LeftBlockPrefix(file));
    // Made whole under a name of its own, then put in place: a name that
    // another local user takes in the meantime (an exclusive create in a
    // loop) cannot fail the start, and readers never find a block half made.
    std::string made;
    CFd fd;
    for (int i = 0; i < kNameTries && fd.get() < 0; ++i) {
        made = UnforeseenName(file);
        fd.Reset(openat(directory.get(), made.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444));
        if (fd.get() < 0 && errno != EEXIST)
            break;
    }
    if (fd.get() < 0) {
        m_initError = errno;
        throw failed();
    }
    m_openMarker = fd.get();
    void* mapped = MAP_FAILED;
    // The block's memory is taken before it is touched: a file system
    // without room for it (any local user may fill /dev/shm) refuses it
    // here, where a write to a page of a mapping it cannot back would end
    // the process by SIGBUS.
    const int reserved = posix_fallocate(fd.get(), 0, kBlockSize);
    if (reserved == 0)
        mapped = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    else
        errno = reserved;
    fd.Reset();
    nuv_stat_data* block = static_cast<nuv_stat_data*>(mapped);
    bool whole = mapped != MAP_FAILED && block->init();
    if (whole) {
        block->sync(0);
        whole = PutInPlace(directory.get(), made, directory.get(), file);
    }
    if (!whole) {
        m_initError = errno;
        if (mapped != MAP_FAILED)
            munmap(mapped, kBlockSize);
        unlinkat(directory.get(), made.c_str(), 0);
        throw failed();
    }
    m_block = block;
    NUV_LOG_FLAGS(llDebug, lfPid, "StatProvider '%s' opened.", name.c_str());
    m_name = name;
}

void CNUVStatProvider::InitUnnamed()
{
    Close();
    void* mapped =
        mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    nuv_stat_data* block = static_cast<nuv_stat_data*>(mapped);
    if (mapped == MAP_FAILED || !block->init()) {
        m_initError = errno;
        if (mapped != MAP_FAILED)
            munmap(mapped, kBlockSize);
        throw ENUVError(_("Failed to keep the statistic counters in memory."), "");
    }
    m_initError = 0;
    m_openMarker = -1;
    m_block = block;
    // No name of the system's is this block's: Destroy removes none.
    m_name.clear();
}

void CNUVStatProvider::Destroy()
{
    if (m_name.empty())
        return;
    Close();
    shm_unlink(m_name.c_str());
    // Forgotten, so a second Destroy cannot remove a newer block of the name.
    m_name.clear();
}

void CNUVStatProvider::Close()
{
    nuv_stat_data* block = m_block.exchange(nullptr);
    if (block != nullptr && munmap(block, kBlockSize) != 0)
        NUV_LOG(llError, _("Failed to munmap shared memory '%d': %m."), m_openMarker);
}

nuv_stat_data* CNUVStatProvider::Block(const char* file, const char* function,
                                        unsigned long line) const
{
    nuv_stat_data* block = m_block;
    if (block == nullptr)
        throw ENUVCheckError(_("Statistic provider isn't initialized."), "", file, function, line);
    return block;
}

unsigned long CNUVStatProvider::RegisterCounter(const std::string& name)
{
    nuv_stat_data* block = Block(NUV_SITE);
    std::lock_guard<std::mutex> lock(m_lock);
    const auto known = m_names.find(name);
    if (known != m_names.end())
        return known->second;
    uint64_t index = 0;
    {
        SemaphoreHold hold(block);
        // Taken atomically: two processes must not both take the last free
        // counter, also when the semaphore's hold was taken over.
        index = block->count;
        do {
            if (nuv_stat_data::SizeFor(index) >= kBlockSize)
                throw ENUVError(_("Amount of statistic counters is exceeded."), "");
        } while (!block->count.compare_exchange_weak(index, index + 1));
        *block->at(index) = 0;
        block->sync(index);
    }
    m_names[name] = index;
    return index;
}

unsigned long CNUVStatProvider::ValueOf(nuv_stat_data* block, unsigned long index) const
{
    return static_cast<unsigned long>(block->at(index)->load());
}

unsigned long CNUVStatProvider::ReadCounter(const std::string& name)
{
    nuv_stat_data* block = Block(NUV_SITE);
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_names.find(name);
    if (it == m_names.end())
        throw ENUVError(NUV_FMT(_("Counter '%s' not found"), name.c_str()), "");
    return ValueOf(block, it->second);
}

void CNUVStatProvider::EnumerateCounters(std::list<std::string>& names)
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& entry : m_names)
        names.push_back(entry.first);
}

void CNUVStatProvider::GetCounters(std::map<std::string, std::string>& values)
{
    nuv_stat_data* block = Block(NUV_SITE);
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& entry : m_names)
        values.emplace(entry.first, std::to_string(ValueOf(block, entry.second)));
}

// A count is not synced: every process that maps the block shares its one
// page, which a reader sees changed at once, and msync of that page does
// nothing else on Linux; it cost every counted call a system call (a local
// call counts four times). Sync() still syncs for whoever asks.
void CNUVStatProvider::Inc(unsigned long index)
{
    Block(NUV_SITE)->at(index)->fetch_add(1);
}

void CNUVStatProvider::Set(unsigned long index, unsigned long value)
{
    Block(NUV_SITE)->at(index)->store(value);
}

unsigned long CNUVStatProvider::Get(unsigned long index) { return ValueOf(Block(NUV_SITE), index); }

void CNUVStatProvider::Sync()
{
    // No lock: msync needs none, and a process killed while holding the
    // semaphore would hang every other user of the block.
    Block(NUV_SITE)->sync(0);
}

} // namespace NUV
