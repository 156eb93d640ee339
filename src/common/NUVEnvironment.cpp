#include "NUVEnvironment.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

extern char** environ;

namespace NUV {

namespace {

// The writers' lock. A fork while another thread holds it would leave the
// child a lock that nobody releases: the child gets it afresh.
pthread_mutex_t writers = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t forkHandlerInstalled = PTHREAD_ONCE_INIT;

void FreshLockInChild() { pthread_mutex_init(&writers, nullptr); }

void InstallForkHandler() { pthread_atfork(nullptr, nullptr, FreshLockInChild); }

// What readers may still hold or walk lives as long as the process: the
// entries set, and every table the process was given to read. Neither is
// destroyed at exit either, when other threads may still read.
std::set<std::string>& Entries()
{
    static auto* entries = new std::set<std::string>;
    return *entries;
}

std::vector<char**>& Retired()
{
    static auto* retired = new std::vector<char**>;
    return *retired;
}

// The process's table while it is ours: `slots` is null beyond the entries,
// with free slots before them (for a removal) and after them (for an entry
// added).
struct Table {
    char** slots = nullptr;
    size_t size = 0;
    size_t start = 0;
};
Table current;

bool Ours() { return current.slots != nullptr && environ == current.slots + current.start; }

void Publish(char** table) { __atomic_store_n(&environ, table, __ATOMIC_RELEASE); }

void Put(char** slot, char* entry) { __atomic_store_n(slot, entry, __ATOMIC_RELEASE); }

size_t Count(char** table)
{
    size_t count = 0;
    while (table != nullptr && table[count] != nullptr)
        ++count;
    return count;
}

// The index of the first entry of `name`; the count of entries if none.
size_t Find(char** table, const std::string& name)
{
    size_t index = 0;
    for (; table != nullptr && table[index] != nullptr; ++index)
        if (std::strncmp(table[index], name.c_str(), name.size()) == 0 &&
            table[index][name.size()] == '=')
            return index;
    return index;
}

// The process reads a fresh table of ours, with room on both sides, that
// holds what it read so far. The table it read stays as it is, for those
// still walking it.
void Adopt()
{
    char** const visible = environ;
    const size_t count = Count(visible);
    const size_t room = std::max<size_t>(64, count);
    const size_t size = room + count + 1 + room;
    char** const slots = new char*[size]();
    std::copy(visible, visible + count, slots + room);
    if (current.slots != nullptr)
        Retired().push_back(current.slots);
    current = Table{slots, size, room};
    Publish(slots + room);
}

char* Keep(const std::string& entry)
{
    return const_cast<char*>(Entries().insert(entry).first->c_str());
}

bool ValidName(const std::string& name)
{
    if (!name.empty() && name.find('=') == std::string::npos)
        return true;
    errno = EINVAL;
    return false;
}

} // namespace

CEnvironmentHeld::CEnvironmentHeld()
{
    pthread_once(&forkHandlerInstalled, InstallForkHandler);
    pthread_mutex_lock(&writers);
}

CEnvironmentHeld::~CEnvironmentHeld() { pthread_mutex_unlock(&writers); }

bool SetEnvironment(const std::string& name, const std::string& value)
{
    if (!ValidName(name))
        return false;
    const CEnvironmentHeld lock;
    char* const entry = Keep(name + "=" + value);
    if (!Ours())
        Adopt();
    char** table = environ;
    const size_t index = Find(table, name);
    if (table[index] != nullptr) {
        Put(&table[index], entry);
        return true;
    }
    // A new last entry: the slot after it is null already, so a reader
    // sees the table end before it or after it.
    if (current.start + index + 2 > current.size) {
        Adopt();
        table = environ;
    }
    Put(&table[index], entry);
    return true;
}

bool UnsetEnvironment(const std::string& name)
{
    if (!ValidName(name))
        return false;
    const CEnvironmentHeld lock;
    if (environ == nullptr || environ[Find(environ, name)] == nullptr)
        return true;
    if (!Ours())
        Adopt();
    for (;;) {
        char** const table = environ;
        const size_t index = Find(table, name);
        if (table[index] == nullptr)
            return true;
        if (table[index + 1] == nullptr) {
            Put(&table[index], nullptr);
            continue;
        }
        if (current.start == 0) {
            Adopt();
            continue;
        }
        // The entries before it move one slot on, the last first, and the
        // table then begins one slot later: a reader walking it meanwhile
        // meets each of them at its old place or at its new one, never
        // neither (which shifting the later ones back would allow).
        for (size_t slot = index; slot > 0; --slot)
            Put(&table[slot], table[slot - 1]);
        ++current.start;
        Publish(current.slots + current.start);
    }
}

} // namespace NUV
