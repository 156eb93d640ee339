// Named 64-bit counters in a block of POSIX shared memory, so that a process
// and the children it forks count into the same place.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

namespace NUV {

// The shared block, 8192 bytes. It holds no names: a counter's name lives
// only in the process that registered it and the children forked after.
struct nuv_stat_data {
    static constexpr unsigned long kCounters = 1018;

    std::atomic<uint64_t> count;   // counters registered in the block
    sem_t semaphore;               // process-shared; serialises registrations
    std::atomic<uint64_t> counters[kCounters];
    uint64_t unused;

    // False when the semaphore cannot be made.
    bool init();
    // Header and one counter more than are registered.
    unsigned long size() const;
    static unsigned long SizeFor(uint64_t registered);
    void lock();
    // Waits at most `seconds`; false when the wait timed out.
    bool lock(long seconds);
    void release();
    // Throws for an index beyond the block, whatever is registered.
    std::atomic<uint64_t>* at(unsigned long index);
    void sync(unsigned long index);
};

// Counters are plain atomics: counting takes no lock that a process could
// die holding or a fork could copy while held.
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared counters must be lock-free");
static_assert(sizeof(std::atomic<uint64_t>) == 8, "a counter is 8 bytes");
static_assert(sizeof(sem_t) == 32, "the semaphore takes 32 bytes of the block");
static_assert(sizeof(nuv_stat_data) == 8192, "the block is 8192 bytes");
static_assert(offsetof(nuv_stat_data, semaphore) == 8 && offsetof(nuv_stat_data, counters) == 40,
              "the block's layout is shared with other processes");

class INUVStatProvider {
public:
    static INUVStatProvider* GetStatProvider();

    virtual void Init(const std::string& name) = 0;
    virtual void Destroy() = 0;
    virtual unsigned long RegisterCounter(const std::string& name) = 0;
    virtual unsigned long ReadCounter(const std::string& name) = 0;
    virtual void EnumerateCounters(std::list<std::string>& names) = 0;
    virtual void GetCounters(std::map<std::string, std::string>& values) = 0;
    virtual void Inc(unsigned long index) = 0;
    virtual void Set(unsigned long index, unsigned long value) = 0;
    virtual unsigned long Get(unsigned long index) = 0;
    virtual void Sync() = 0;
    virtual ~INUVStatProvider();
};

class CNUVStatProvider : public INUVStatProvider {
public:
    CNUVStatProvider();
    ~CNUVStatProvider() override;
    CNUVStatProvider(const CNUVStatProvider&) = delete;
    CNUVStatProvider& operator=(const CNUVStatProvider&) = delete;

    // Creates a fresh, zeroed block under `name`, replacing any of that name,
    // and removes the blocks that an Init of that name killed before its end
    // left beside it: for one process at a time to call for a name.
    void Init(const std::string& name) override;
    // Unmaps and removes the name of the last successful Init; processes
    // that still map the block go on using it.
    void Destroy() override;
    unsigned long RegisterCounter(const std::string& name) override;
    unsigned long ReadCounter(const std::string& name) override;
    // Appends the names this process registered, in name order.
    void EnumerateCounters(std::list<std::string>& names) override;
    // A name already in `values` keeps its text.
    void GetCounters(std::map<std::string, std::string>& values) override;
    void Inc(unsigned long index) override;
    void Set(unsigned long index, unsigned long value) override;
    unsigned long Get(unsigned long index) override;
    void Sync() override;

    // Unmaps the block; its name stays in the system.
    void Close();

    // The cause of the last Init or InitUnnamed that failed, as an errno
    // value; 0 after one that succeeded.
    int InitError() const { return m_initError; }
    // Maps a fresh, zeroed block that no name holds, shared only with the
    // processes forked afterwards: for counters that nobody reads by the
    // block's name. Destroy removes no name afterwards.
    void InitUnnamed();

    // Keep the name map consistent in a child forked while another thread
    // registers.
    void LockForFork();
    void UnlockAfterFork();

private:
    // The mapped block, or the refusal, located at the caller's site
    // (NUV_SITE), when there is none.
    nuv_stat_data* Block(const char* file, const char* function, unsigned long line) const;
    unsigned long ValueOf(nuv_stat_data* block, unsigned long index) const;

    int m_openMarker = 0;
    std::atomic<nuv_stat_data*> m_block{nullptr};
    std::map<std::string, unsigned long> m_names;
    std::mutex m_lock;
    std::string m_name;
    int m_initError = 0;
};

extern CNUVStatProvider _statProvider;

} // namespace NUV
