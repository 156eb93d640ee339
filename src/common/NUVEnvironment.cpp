#include "NUVEnvironment.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <unordered_map>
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
// Our table before `current`, which the process left for one of the C
// library's and which then had no room for what the process read: the next
// table of ours that the process leaves full is replaced by this one, not
// by a new one. Removals shift a table on (RemoveAt), so a process that
// changes its own environment between our writes fills each table in turn.
// When it is rewritten, the process has read a table of ours since it left
// the spare, and left that one too; the C library's setenv rewrites or
// frees its own previous table at once.
Table spare;

bool Ours() { return current.slots != nullptr && environ == current.slots + current.start; }

bool Holds(const Table& table, char** entries)
{
    return entries >= table.slots && entries < table.slots + table.size;
}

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

// The name that `entry` gives ("NAME=value", or a bare name).
std::string_view NameOf(const char* entry) { return {entry, std::strcspn(entry, "=")}; }

// The index of the first entry of each name in `table`.
using NameIndex = std::unordered_map<std::string_view, size_t>;
NameIndex IndexNames(char** table)
{
    NameIndex names;
    for (size_t index = 0; table != nullptr && table[index] != nullptr; ++index)
        names.emplace(NameOf(table[index]), index);
    return names;
}

// Takes the entry at `index` out of our table. A last entry is simply
// cleared; otherwise the entries before it move one slot on, the last
// first, and the table begins one slot later: a reader walking it meanwhile
// meets each of them at its old place or at its new one, never neither
// (which shifting the later ones back would allow). The caller publishes
// the new beginning while the table is the process's.
void RemoveAt(size_t index)
{
    char** const table = current.slots + current.start;
    if (table[index + 1] == nullptr) {
        Put(&table[index], nullptr);
        return;
    }
    for (size_t slot = index; slot > 0; --slot)
        Put(&table[slot], table[slot - 1]);
    ++current.start;
}

// Our last table, which the process no longer reads (the host's setenv put
// a table of the C library's in its place), takes what `visible` holds by
// the same steps a reader survives: those still walking it from before see
// every variable that nobody changed. A table replaced so is reused rather
// than retired, so a process that changes its own environment between our
// writes keeps no table for each of them. False, with nothing changed,
// when there is no such table or it has no room for what is added and for
// one entry more, which the write that refills it may add: a full table is
// left to Adopt, which takes the spare one for it.
bool Refill(char** const visible)
{
    if (current.slots == nullptr || Holds(current, visible))
        return false;
    char** table = current.slots + current.start;
    size_t count = Count(table);
    // Most often the process set a variable of its own and took it away
    // again: its table holds ours as they were.
    if (Count(visible) == count && std::equal(table, table + count, visible))
        return current.start + count + 2 <= current.size;
    const NameIndex wanted = IndexNames(visible);
    const NameIndex held = IndexNames(table);
    size_t added = 0;
    for (const auto& name : wanted)
        added += held.count(name.first) == 0 ? 1 : 0;
    if (current.start + count + added + 2 > current.size)
        return false;
    // Gone, or a later entry of a name (getenv reads the first). The last
    // first: a removal leaves the indexes of those before it as they were.
    for (size_t i = count; i-- > 0;) {
        table = current.slots + current.start;
        const std::string_view name = NameOf(table[i]);
        if (held.at(name) != i || wanted.count(name) == 0) {
            RemoveAt(i);
            --count;
        }
    }
    table = current.slots + current.start;
    for (size_t i = 0; i < count; ++i) {
        char* const entry = visible[wanted.at(NameOf(table[i]))];
        if (entry != table[i])
            Put(&table[i], entry);
    }
    // New entries go after the last: the slot after it is null already.
    for (size_t i = 0; visible != nullptr && visible[i] != nullptr; ++i)
        if (wanted.at(NameOf(visible[i])) == i && held.count(NameOf(visible[i])) == 0)
            Put(&table[count++], visible[i]);
    return true;
}

// The process reads a table of ours, with room on both sides, that holds
// what it read so far: our last one refilled when the process left it, else
// the spare one or a fresh one. The table it read stays as it is, for those
// still walking it.
void Adopt()
{
    char** const visible = environ;
    if (Refill(visible)) {
        Publish(current.slots + current.start);
        return;
    }
    const size_t count = Count(visible);
    const size_t room = std::max<size_t>(64, count);
    const size_t size = room + count + 1 + room;
    const bool left = current.slots != nullptr && !Holds(current, visible);
    Table next;
    if (left && spare.size >= size && !Holds(spare, visible)) {
        // Slot by slot: a late reader of the spare meets no torn entry.
        next = Table{spare.slots, spare.size, (spare.size - count - 1) / 2};
        for (size_t slot = 0; slot < next.size; ++slot) {
            const bool entry = slot >= next.start && slot < next.start + count;
            Put(&next.slots[slot], entry ? visible[slot - next.start] : nullptr);
        }
    } else {
        next = Table{new char*[size](), size, room};
        std::copy(visible, visible + count, next.slots + room);
        if (left && spare.slots != nullptr)
            Retired().push_back(spare.slots);
    }
    if (left)
        spare = current;
    else if (current.slots != nullptr)
        Retired().push_back(current.slots);
    current = next;
    Publish(current.slots + current.start);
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
    const std::string text = name + "=" + value;
    const CEnvironmentHeld lock;
    // What holds the value already changes nothing and keeps nothing,
    // whatever table the process reads now.
    if (environ != nullptr) {
        const char* const held = environ[Find(environ, name)];
        if (held != nullptr && text == held)
            return true;
    }
    char* const entry = Keep(text);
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
        const size_t index = Find(environ, name);
        if (environ[index] == nullptr)
            return true;
        if (environ[index + 1] != nullptr && current.start == 0) {
            Adopt();
            continue;
        }
        RemoveAt(index);
        Publish(current.slots + current.start);
    }
}

} // namespace NUV
