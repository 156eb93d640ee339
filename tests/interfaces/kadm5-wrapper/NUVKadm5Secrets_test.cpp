// Passwords that the "kadmin" module holds while it creates a principal (its
// copy of the caller's password, the dummy password of random keys) are
// wiped before their memory is freed. The program watches every block freed
// through operator delete, which is where the module's strings go, for the
// caller's password and for what a dummy password looks like; it has a
// program of its own because the watch replaces the global operator delete.
#include <string.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "FreedMemory.h"
#include "Kadm5LabTest.h"
#include "NUVKadm5Connection.h"
#include "NUVKrbRecords.h"

using namespace NUV;
using namespace nuvtest;
using namespace kadm5test;

namespace {

std::atomic<int> g_passwordFreed{0};
std::atomic<int> g_dummyFreed{0};
// Long enough that a std::string keeps it on the heap.
const char kPassword[] = "wipe-me-please-0123456789-abcdefghij";

// A dummy password in a block: 256 characters from '!' to '~', then the end.
bool HoldsDummy(const char* block, size_t size)
{
    constexpr size_t kLength = 256;
    for (size_t start = 0; start + kLength < size; ++start) {
        size_t length = 0;
        while (start + length < size && block[start + length] >= '!' &&
               block[start + length] <= '~')
            ++length;
        if (length == kLength && block[start + length] == '\0')
            return true;
        start += length;
    }
    return false;
}

void SeeFreedBlock(const void* block, size_t size)
{
    if (memmem(block, size, kPassword, sizeof kPassword - 1) != nullptr)
        ++g_passwordFreed;
    if (HoldsDummy(static_cast<const char*>(block), size))
        ++g_dummyFreed;
}

TEST_F(Kadm5LabTest, CreationWipesThePasswordsItHeld)
{
    connection->ConnectPassword(kAdmin, kAdminPassword, true, false);
    struct Case {
        const char* name;
        std::string password;
        unsigned flags;
    };
    const Case cases[] = {
        {"wiped-password", kPassword, 0},
        {"wiped-random", kPassword, 0x1000},
        {"wiped-nopassword", "", 0x1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto principal = std::make_shared<CNUVKrbPrincipal>();
        principal->name = c.name;
        g_passwordFreed = 0;
        g_dummyFreed = 0;
        WatchFreedBlocks(SeeFreedBlock);
        const std::string error =
            ErrorOf([&] { connection->PrincipalAdd(principal, c.password, c.flags); });
        WatchFreedBlocks(nullptr);
        EXPECT_EQ(error, "");
        EXPECT_EQ(g_passwordFreed, 0);
        EXPECT_EQ(g_dummyFreed, 0);
        connection->PrincipalDel(principal);
    }

    // The watch itself sees a password freed as it is.
    g_passwordFreed = 0;
    g_dummyFreed = 0;
    WatchFreedBlocks(SeeFreedBlock);
    delete new std::string(kPassword);
    delete new std::string(CNUVKadm5Connection::PrepareDummyPassword());
    WatchFreedBlocks(nullptr);
    EXPECT_EQ(g_passwordFreed, 1);
    EXPECT_EQ(g_dummyFreed, 1);
}

} // namespace
