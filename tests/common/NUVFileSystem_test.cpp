/*
 * Runs the product's path and file helpers against real directories in a temporary tree. It covers
 * existence tests, removal, creation, ownership and mode changes, copying, renaming, and the
 * compress, archive and keytab writers where they meet a shared sticky directory. Each
 * FileSystemTest gets a fresh TempDir and the paths top and out. MakeTree builds a loop link,
 * outward links and a dangling link under them, and the recursive helpers must not follow these.
 * Most checks compare the thrown message (ErrorOf) or the stderr log lines (StderrOf) with exact
 * text. Steps that change the umask, the user, the mount namespace or the seccomp filter run in a
 * child through OutputOfChild, so the test process keeps its own state.
 */
#include <dirent.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "NUVArchive.h"
#include "NUVKeytabFile.h"
#include "NUVLogProvider.h"
#include "NUVUtils.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace NUV;
using nuvtest::EntryNames;
using nuvtest::ErrorOf;
using nuvtest::OutputOfChild;
using nuvtest::ReadFile;
using nuvtest::StderrOf;
using nuvtest::WriteFile;

namespace {

struct stat LinkStat(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        ADD_FAILURE() << "missing " << path;
    return st;
}

// 07777 keeps the setuid, setgid and sticky bits with the permissions and drops the file type.
unsigned int ModeOf(const std::string& path) { return LinkStat(path).st_mode & 07777; }

// The permission bits of the paths in octal, each after a blank.
std::string ModesOf(std::initializer_list<std::string> paths)
{
    std::string modes;
    for (const std::string& path : paths) {
        char mode[16];
        // Each mode is written in octal after a blank, so modes 0770 and 0750 give " 770 750".
        std::snprintf(mode, sizeof mode, " %o", ModeOf(path));
        modes += mode;
    }
    return modes;
}

bool Exists(const std::string& path)
{
    struct stat st;
    // lstat, so a dangling link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::string LinkText(const std::string& path)
{
    char text[4096];
    // readlink writes no terminating NUL, so the returned length marks the end of the text.
    const ssize_t length = readlink(path.c_str(), text, sizeof text);
    return length < 0 ? std::string("(not a link)") : std::string(text, length);
}

uid_t NobodyUid() { return getpwnam("nobody")->pw_uid; }

class FileSystemTest : public testing::Test {
protected:
    void MakeDir(const std::string& path, mode_t mode = 0755)
    {
        // mkdir's mode is reduced by the umask, so the chmod that follows sets the exact mode
        // asked for.
        ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    }
    void MakeFile(const std::string& path, const std::string& content, mode_t mode = 0644)
    {
        // As with MakeDir, the chmod sets the exact mode whatever the umask left on the new file.
        WriteFile(path, content);
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    }
    void MakeLink(const std::string& target, const std::string& path)
    {
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    }

    // top/ holds a file, a subdirectory with a file, a link to an ancestor
    // (a loop), links to a file and a directory outside the tree and a
    // dangling link; out/ holds what the outward links reach.
    void MakeTree()
    {
        MakeDir(top);
        MakeFile(top + "/f", "f", 0644);
        MakeDir(top + "/sub", 0700);
        MakeFile(top + "/sub/g", "g", 0600);
        // The relative ".." leads from sub back to top. A walk that followed it would never end.
        MakeLink("..", top + "/sub/loop");
        // out and its secret are 0700 and 0600, so any helper that reached through outfile or
        // outdir would show in their modes, owners or contents.
        MakeDir(out, 0700);
        MakeFile(out + "/secret", "secret", 0600);
        MakeLink(out + "/secret", top + "/outfile");
        MakeLink(out, top + "/outdir");
        MakeLink("nowhere", top + "/dangling");
    }

    nuvtest::TempDir tmp;
    // top and out are declared after tmp and are built from it. Fields initialize in declaration
    // order, so tmp must stay first.
    const std::string top = tmp / "top";
    const std::string out = tmp / "out";
};

} // namespace

TEST(PathTexts, SplitAtSlashAndDot)
{
    struct Case {
        const char* path;
        const char* name;
        const char* dir;
        const char* ext;
    };
    // The cases show that GetFilePath returns a name without a slash whole, and that "/etc" gives
    // "" before its only slash. GetFileExt returns the text after the last dot anywhere in the
    // path, so "/etc/nuv.d/file" gives "d/file". With no dot it returns the whole path.
    const Case cases[] = {
        {"/etc/nuv/nuv.conf", "nuv.conf", "/etc/nuv", "conf"},
        {"/etc", "etc", "", "/etc"},
        {"nuv.conf", "nuv.conf", "nuv.conf", "conf"},
        {"dir/", "", "dir", "dir/"},
        {"backup.tar.gz", "backup.tar.gz", "backup.tar.gz", "gz"},
        {".bashrc", ".bashrc", ".bashrc", "bashrc"},
        {"/etc/nuv.d/file", "file", "/etc/nuv.d", "d/file"},
        {"README", "README", "README", "README"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetFileName(c.path), c.name) << c.path;
        EXPECT_EQ(GetFilePath(c.path), c.dir) << c.path;
        EXPECT_EQ(GetFileExt(c.path), c.ext) << c.path;
    }
}

TEST_F(FileSystemTest, ExistenceTestsFollowLinks)
{
    MakeFile(tmp / "file", "x");
    MakeDir(tmp / "dir");
    MakeLink(tmp / "file", tmp / "tofile");
    MakeLink(tmp / "dir", tmp / "todir");
    MakeLink(tmp / "none", tmp / "dangling");
    // answer yields "true" or "false", or the message when the call throws, so one table compares
    // both outcomes.
    const auto answer = [](const std::function<bool()>& test) {
        std::string result;
        const std::string error = ErrorOf([&] { result = test() ? "true" : "false"; });
        return error == "" ? result : error;
    };
    struct Case {
        std::string name;
        std::string fileExist, dirExist, pathExist, isFile, isDir;
    };
    // Asking for the wrong kind of entry throws rather than returning false. A path through a file
    // ("file/x") makes the stat fail with "Not a directory", which the three Exist tests throw
    // while IsFile and IsDirectory answer false. Links are followed, so tofile is a file and a
    // dangling link is false everywhere.
    const std::string notFile = "Path '" + tmp / "dir" + "' is not a file.";
    const std::string notDir = "Path '" + tmp / "file" + "' is not a directory.";
    const std::string badStat = "Error stat '" + tmp / "file/x" + "':Not a directory";
    const Case cases[] = {
        {"file", "true", notDir, "true", "true", "false"},
        {"dir", notFile, "true", "true", "false", "true"},
        {"tofile", "true", "Path '" + tmp / "tofile" + "' is not a directory.", "true", "true",
         "false"},
        {"todir", "Path '" + tmp / "todir" + "' is not a file.", "true", "true", "false", "true"},
        {"dangling", "false", "false", "false", "false", "false"},
        {"missing", "false", "false", "false", "false", "false"},
        {"file/x", badStat, badStat, badStat, "false", "false"},
    };
    for (const Case& c : cases) {
        const std::string path = tmp / c.name;
        EXPECT_EQ(answer([&] { return IsFileExist(path); }), c.fileExist) << c.name;
        EXPECT_EQ(answer([&] { return IsDirExist(path); }), c.dirExist) << c.name;
        EXPECT_EQ(answer([&] { return IsPathExist(path); }), c.pathExist) << c.name;
        EXPECT_EQ(answer([&] { return IsFile(path); }), c.isFile) << c.name;
        EXPECT_EQ(answer([&] { return IsDirectory(path); }), c.isDir) << c.name;
    }
}

TEST(EmptyArguments, AreRefusedByTheFunctionThatChecks)
{
    const std::string x = "/nonexistent/x";
    struct Case {
        std::function<void()> call;
        std::string checker;
    };
    // The refusal names the function that made the check, which is not always the one called:
    // EnsureDir reports IsDirExist, and CopyPath reports _copypath.
    const Case cases[] = {
        {[] { IsFileExist(""); }, "IsFileExist"},
        {[] { IsDirExist(""); }, "IsDirExist"},
        {[] { IsPathExist(""); }, "IsPathExist"},
        {[] { RemoveFile(""); }, "RemoveFile"},
        {[] { RemoveDir("", true); }, "RemoveDir"},
        {[] { _removedir("", true); }, "_removedir"},
        {[] { RemovePath("", true); }, "RemovePath"},
        {[&] { RemoveFiles("", "*"); }, "RemoveFiles"},
        {[&] { RemoveFiles(x, ""); }, "RemoveFiles"},
        {[] { CreateDir("", 0755); }, "CreateDir"},
        {[] { EnsureDir("", 0755); }, "IsDirExist"},
        {[] { Chown("", "root", "root", false); }, "Chown"},
        {[] { Chown("", 0u, 0u, false); }, "Chown"},
        {[] { Chmod("", 0755, false); }, "Chmod"},
        {[&] { RenameFile("", x); }, "RenameFile"},
        {[&] { RenameFile(x, ""); }, "RenameFile"},
        {[&] { CopyFile("", x); }, "CopyFile"},
        {[&] { CopyFile(x, ""); }, "CopyFile"},
        {[&] { CopyPath("", x, 0755); }, "_copypath"},
        {[&] { CopyPath(x, "", 0755); }, "_copypath"},
        {[] { CreateFile(""); }, "CreateFile"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrorOf(c.call), "Check error Argument is empty for '" + c.checker + "'.");
    // _chown and _chmod make no empty check, so they fail at their stat instead.
    EXPECT_EQ(ErrorOf([] { _chown("", 0, 0, false); }),
              "Error stat '':No such file or directory");
    EXPECT_EQ(ErrorOf([] { _chmod("", 0755, false); }),
              "Error stat '':No such file or directory");
}

TEST_F(FileSystemTest, RemoveFileRemovesFilesAndLinksOnly)
{
    MakeFile(tmp / "file", "x");
    MakeFile(tmp / "target", "t");
    MakeLink(tmp / "target", tmp / "link");
    MakeDir(tmp / "dir");

    // A missing file logs its deleting line but throws nothing.
    EXPECT_EQ(StderrOf([&] { RemoveFile(tmp / "missing"); }),
              "Deleting file '" + tmp / "missing" + "'...\n");
    RemoveFile(tmp / "file");
    // The link is removed and its target stays, as the entry list shows.
    RemoveFile(tmp / "link");
    EXPECT_EQ(EntryNames(tmp.path()), (std::set<std::string>{"dir", "target"}));
    EXPECT_EQ(ErrorOf([&] { RemoveFile(tmp / "dir"); }),
              "Path '" + tmp / "dir" + "' is not a file.");

    // RemovePath takes a file and an empty directory alike when it is not recursive.
    RemovePath(tmp / "target", false);
    RemovePath(tmp / "dir", false);
    EXPECT_TRUE(EntryNames(tmp.path()).empty());
}

TEST_F(FileSystemTest, RemoveDirNeedsRecursionForContents)
{
    MakeDir(tmp / "d");
    MakeFile(tmp / "d/file", "x");
    // Without recursion a directory that is not empty is refused, and its contents stay.
    EXPECT_EQ(ErrorOf([&] { RemoveDir(tmp / "d", false); }),
              "Directory '" + tmp / "d" + "' is not empty.");
    EXPECT_TRUE(Exists(tmp / "d/file"));
    EXPECT_EQ(ErrorOf([&] { RemoveDir(tmp / "d/file", true); }),
              "Path '" + tmp / "d/file" + "' is not a directory.");
    // A missing directory is no error, recursive or not.
    EXPECT_EQ(ErrorOf([&] { RemoveDir(tmp / "missing", false); }), "");
    EXPECT_EQ(StderrOf([&] { RemoveDir(tmp / "d", true); }),
              "Erasing directory '" + tmp / "d" + "'...\n");
    EXPECT_FALSE(Exists(tmp / "d"));
}

// Links in the tree are removed themselves: what they lead to, inside or
// outside the tree, is not entered.
TEST_F(FileSystemTest, RecursiveRemovalLeavesLinkTargetsAlone)
{
    MakeTree();
    // After the recursive removal only out remains, and its secret still holds "secret", although
    // top linked to both.
    RemoveDir(top, true);
    EXPECT_FALSE(Exists(top));
    EXPECT_EQ(ReadFile(out + "/secret"), "secret");
    EXPECT_EQ(EntryNames(tmp.path()), (std::set<std::string>{"out"}));
}

TEST_F(FileSystemTest, RemoveFilesTakesMatchingNonDirectories)
{
    MakeFile(tmp / "a.tmp", "a");
    MakeFile(tmp / "b.txt", "b");
    MakeFile(tmp / "target", "t");
    MakeLink(tmp / "target", tmp / "l.tmp");
    MakeDir(tmp / "s.tmp");
    // "*.tmp" takes the file and the link but not the directory s.tmp, and the link's target
    // stays.
    EXPECT_EQ(StderrOf([&] { RemoveFiles(tmp.path(), "*.tmp"); }),
              "Deleting files '*.tmp' from '" + tmp.path() + "'...\n");
    EXPECT_EQ(EntryNames(tmp.path()), (std::set<std::string>{"b.txt", "s.tmp", "target"}));
    EXPECT_EQ(ErrorOf([&] { RemoveFiles(tmp / "missing", "*"); }), "");
}

// Missing parents are made top-down with the same mode, whatever the
// file-creation mask, and the mask of the process is left as it was.
TEST_F(FileSystemTest, CreateDirMakesParentsWithExactModes)
{
    const std::string got = OutputOfChild([&] {
        // The child changes into tmp, so the relative paths land there and the umask changes stay
        // in the child.
        if (chdir(tmp.path().c_str()) != 0)
            return std::string("no chdir");
        umask(022);
        const std::string log = StderrOf([] { CreateDir("a/b/c", 0750); });
        // Under umask 077, 0777 would come out as 0700 without correction, so the expected 777
        // shows the mode is forced. umask(0) returns the mask that was in place, and 77 shows
        // CreateDir left it as it was.
        umask(077);
        CreateDir("open/x", 0777);
        const mode_t mask = umask(0);
        char modes[128];
        std::snprintf(modes, sizeof modes, "%o %o %o %o %o umask %o", ModeOf("a"), ModeOf("a/b"),
                      ModeOf("a/b/c"), ModeOf("open"), ModeOf("open/x"), mask);
        return log + modes;
    });
    // The log names the requested path first and then each missing parent upward.
    EXPECT_EQ(got, "Creating directory 'a/b/c'...\nCreating directory 'a/b'...\n"
                   "Creating directory 'a'...\n750 750 750 777 777 umask 77");
}

TEST_F(FileSystemTest, CreateDirSetsTheModeOfAnExistingDirectory)
{
    const std::string dir = tmp / "d";
    MakeDir(dir, 0700);
    // The existing 0700 directory logs both a create line and a mode change to 755.
    EXPECT_EQ(StderrOf([&] { CreateDir(dir, 0755); }),
              "Creating directory '" + dir + "'...\nChanging permissions for '" + dir +
                  "' (755)...\n");
    EXPECT_EQ(ModeOf(dir), 0755u);
    // A second call with the same mode logs only the create line, and EnsureDir logs nothing at
    // all unless the mode differs.
    EXPECT_EQ(StderrOf([&] { CreateDir(dir, 0755); }), "Creating directory '" + dir + "'...\n");
    EXPECT_EQ(StderrOf([&] { EnsureDir(dir, 0755); }), "");
    EXPECT_EQ(StderrOf([&] { EnsureDir(dir, 0711); }),
              "Changing permissions for '" + dir + "' (711)...\n");
    EXPECT_EQ(ModeOf(dir), 0711u);

    // A trailing slash still names the directory, and EnsureDir makes a missing directory with the
    // exact mode.
    CreateDir(tmp / "slash/", 0700);
    EXPECT_EQ(ModeOf(tmp / "slash"), 0700u);
    EnsureDir(tmp / "new", 0705);
    EXPECT_EQ(ModeOf(tmp / "new"), 0705u);

    MakeFile(tmp / "file", "x");
    // A parent that is a file makes the stat fail with "Not a directory".
    EXPECT_EQ(ErrorOf([&] { CreateDir(tmp / "file/sub", 0755); }),
              "Error stat '" + tmp / "file/sub" + "':Not a directory");
}

// Run as root: every entry of the tree goes to nobody, the links
// themselves included, while what the links lead to outside keeps its
// owner; the loop ends.
TEST_F(FileSystemTest, RecursiveChownStaysInTheTree)
{
    NUV_REQUIRE_SANDBOX();
    MakeTree();
    const uid_t nobody = NobodyUid();
    // The empty group name leaves every gid at 0, as root made them.
    EXPECT_EQ(StderrOf([&] { Chown(top, "nobody", "", true); }),
              "Changing ownership for '" + top + "' (nobody:)...\n");
    for (const char* name : {"", "/f", "/sub", "/sub/g", "/sub/loop", "/outfile", "/outdir",
                             "/dangling"}) {
        // LinkStat reads each link's own owner, so the links themselves must have been changed,
        // not their targets.
        EXPECT_EQ(LinkStat(top + name).st_uid, nobody) << name;
        EXPECT_EQ(LinkStat(top + name).st_gid, 0u) << name;
    }
    // out and its secret keep uid 0, so neither outdir nor outfile was followed.
    EXPECT_EQ(LinkStat(out).st_uid, 0u);
    EXPECT_EQ(LinkStat(out + "/secret").st_uid, 0u);
}

TEST_F(FileSystemTest, ChownByNamesAndIds)
{
    NUV_REQUIRE_SANDBOX();
    const std::string file = tmp / "file";
    MakeFile(file, "x");
    const group* nogroup = getgrnam("nogroup");
    ASSERT_NE(nogroup, nullptr);
    const gid_t nogroupGid = nogroup->gr_gid;

    // With both names empty the call succeeds and changes nothing.
    EXPECT_EQ(ErrorOf([&] { Chown(file, "", "", true); }), "");
    // An unknown user or group is refused before anything changes, and the owner is still 0
    // afterwards.
    EXPECT_EQ(ErrorOf([&] { Chown(file, "no-such-user", "", false); }), "Invalid user or group.");
    EXPECT_EQ(ErrorOf([&] { Chown(file, "", "no-such-group", false); }),
              "Invalid user or group.");
    EXPECT_EQ(LinkStat(file).st_uid, 0u);

    // An empty user with a named group changes only the gid.
    Chown(file, "", "nogroup", false);
    EXPECT_EQ(LinkStat(file).st_uid, 0u);
    EXPECT_EQ(LinkStat(file).st_gid, nogroupGid);

    // The numeric form logs the ids as given, here "(65534:0)".
    EXPECT_EQ(StderrOf([&] { Chown(file, 65534u, 0u, false); }),
              "Changing ownership for '" + file + "' (65534:0)...\n");
    EXPECT_EQ(LinkStat(file).st_uid, 65534u);
    EXPECT_EQ(LinkStat(file).st_gid, 0u);
}

TEST_F(FileSystemTest, RecursiveChmodStaysInTheTree)
{
    MakeTree();
    EXPECT_EQ(StderrOf([&] { Chmod(top, 0750, true); }),
              "Changing permissions for '" + top + "' (750)...\n");
    // Only real files and directories are checked, because Linux keeps no mode of its own for a
    // link. out and its secret keep 0700 and 0600.
    for (const char* name : {"", "/f", "/sub", "/sub/g"})
        EXPECT_EQ(ModeOf(top + name), 0750u) << name;
    EXPECT_EQ(ModeOf(out), 0700u);
    EXPECT_EQ(ModeOf(out + "/secret"), 0600u);
}

// A chroot may lack /proc: modes are still set exactly there, and links
// below the top are still left alone.
TEST_F(FileSystemTest, ModesAreSetWithoutProc)
{
    NUV_REQUIRE_SANDBOX();
    MakeTree();
    const std::string got = OutputOfChild([&] {
        // The child gets its own mount namespace, so detaching /proc there leaves the host's /proc
        // alone. The access check confirms /proc is gone before going on.
        if (unshare(CLONE_NEWNS) != 0 || umount2("/proc", MNT_DETACH) != 0 ||
            access("/proc/self", F_OK) == 0)
            return std::string("/proc is still there");
        umask(022);
        std::string result = ErrorOf([&] { CreateDir(tmp / "new/dir", 0770); });
        result += ErrorOf([&] { Chmod(top, 0750, true); });
        return result + ModesOf({tmp / "new", tmp / "new/dir", top, top + "/f", top + "/sub",
                                top + "/sub/g", out, out + "/secret"});
    });
    // Under umask 022, 0770 would become 0750, so 770 shows the exact mode. top and its three
    // entries get 750, while out and secret keep 700 and 600.
    EXPECT_EQ(got, " 770 770 750 750 750 750 700 600");
}

// A secret keeps its permissions in a new copy, whatever the file-creation
// mask; an existing target keeps its own mode and, copied by root, its owner.
TEST_F(FileSystemTest, CopyFileKeepsPermissions)
{
    MakeFile(tmp / "secret", "key", 0640);
    const std::string got = OutputOfChild([&] {
        // With umask 0 nothing masks the new copy, so the 0640 it ends with comes from the source.
        umask(0);
        CopyFile(tmp / "secret", tmp / "copy");
        return std::to_string(ModeOf(tmp / "copy"));
    });
    EXPECT_EQ(got, std::to_string(0640));

    MakeFile(tmp / "existing", "old contents", 0600);
    MakeFile(tmp / "source", "new", 0644);
    EXPECT_EQ(StderrOf([&] { CopyFile(tmp / "source", tmp / "existing"); }),
              "Copying '" + tmp / "source" + "' to '" + tmp / "existing" + "'...\n");
    EXPECT_EQ(ReadFile(tmp / "existing"), "new");
    // The existing target keeps its own 0600, not the source's 0644.
    EXPECT_EQ(ModeOf(tmp / "existing"), 0600u);

    NUV_REQUIRE_SANDBOX();
    // The target goes to nobody before root copies over it. Afterwards it must still be nobody's
    // and still 0600.
    ASSERT_EQ(chown((tmp / "existing").c_str(), NobodyUid(), 0), 0);
    CopyFile(tmp / "secret", tmp / "existing");
    EXPECT_EQ(ReadFile(tmp / "existing"), "key");
    EXPECT_EQ(LinkStat(tmp / "existing").st_uid, NobodyUid());
    EXPECT_EQ(ModeOf(tmp / "existing"), 0600u);
}

// The target is replaced whole or not at all.
TEST_F(FileSystemTest, FailedCopyLeavesTheTarget)
{
    MakeFile(tmp / "target", "keep me", 0600);
    MakeDir(tmp / "dir");
    // Each failure leaves the target's contents, and the entry list shows that no other file is
    // left behind.
    EXPECT_EQ(ErrorOf([&] { CopyFile(tmp / "missing", tmp / "target"); }),
              "Failed to open file '" + tmp / "missing" + "'.");
    EXPECT_EQ(ErrorOf([&] { CopyFile(tmp / "dir", tmp / "target"); }),
              "Failed to copy '" + tmp / "dir" + "' to '" + tmp / "target" + "'.");
    EXPECT_EQ(ReadFile(tmp / "target"), "keep me");
    EXPECT_EQ(EntryNames(tmp.path()), (std::set<std::string>{"dir", "target"}));
    EXPECT_EQ(ErrorOf([&] { CopyFile(tmp / "target", tmp / "nodir/copy"); }),
              "Failed to open file '" + tmp / "nodir/copy" + "'.");
    EXPECT_EQ(ErrorOf([&] { CopyFile(tmp / "target", tmp / "dir"); }),
              "Failed to open file '" + tmp / "dir" + "'.");
}

TEST_F(FileSystemTest, CopyFileWritesThroughALinkAndCopiesLargeFiles)
{
    std::string big;
    // About 300000 bytes, so the copy takes many reads and writes.
    for (int i = 0; big.size() < 300000; ++i)
        big += std::to_string(i) + "\n";
    MakeFile(tmp / "big", big);
    MakeFile(tmp / "real", "old", 0640);
    MakeLink("real", tmp / "link");
    CopyFile(tmp / "big", tmp / "link");
    // The link is still a link with its text "real", and the file it names gets the contents while
    // keeping 0640.
    EXPECT_EQ(LinkText(tmp / "link"), "real");
    EXPECT_EQ(ReadFile(tmp / "real"), big);
    EXPECT_EQ(ModeOf(tmp / "real"), 0640u);
}

// A copied tree gets the mode throughout; links inside it are copied as
// links, so nothing outside the tree is copied and the loop ends.
// Root's writers by path, at a name in a shared sticky directory: a link
// that another account planted there is not followed and a file it planted
// is not written, so nothing root writes becomes that account's or lands on
// a file of root's that the account chose. Links of root's own or of the
// directory's owner, and links in a directory without the sticky bit, are
// followed as before.
TEST_F(FileSystemTest, WritersByPathRefuseWhatAnotherAccountPlantedInASharedDirectory)
{
    const std::string input = tmp / "input";
    MakeFile(input, "input\n");
    const std::string gzipped = tmp / "input.gz";
    // gzipped is made before any shared directory exists, so GunZipFile has a real input in each
    // round.
    GZipFile(input, gzipped);
    const struct {
        const char* name;
        std::function<void(const std::string&)> write;
    } writers[] = {
        {"CopyFile", [&](const std::string& to) { CopyFile(input, to); }},
        {"GZipFile", [&](const std::string& to) { GZipFile(input, to); }},
        {"GunZipFile", [&](const std::string& to) { GunZipFile(gzipped, to); }},
        {"TarCreate", [&](const std::string& to) { TarCreate({input}, to, 0600); }},
        {"ChangeKeytab", [&](const std::string& to) {
             ChangeKeytab(to, "", [](const std::string&) { return true; });
         }},
    };
    const uid_t nobody = NobodyUid();
    const struct {
        const char* what;
        mode_t dirMode;
        uid_t dirOwner;
        // Refused exactly when the directory is sticky and the planted entry belongs to neither
        // root nor the directory's owner. The 01770 case shows this holds for a directory not open
        // to all.
        bool link; // else a regular file, mode 0666
        uid_t plantedBy;
        bool refused;
    } cases[] = {
        {"another account's link, sticky and open to all", 01777, 0, true, nobody, true},
        {"another account's link, sticky and open to the group", 01770, 0, true, nobody, true},
        {"another account's file", 01777, 0, false, nobody, true},
        {"root's own link", 01777, 0, true, 0, false},
        {"the directory owner's link", 01777, nobody, true, nobody, false},
        {"another account's link, no sticky bit", 0777, 0, true, nobody, false},
    };
    const std::string shared = tmp / "shared";
    const std::string victim = tmp / "victim"; // root's, where the link leads
    const std::string planted = shared + "/out";
    for (const auto& writer : writers) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(writer.name) + ": " + c.what);
            // The victim is made empty at 0600 in each round, so any write through the link shows
            // as contents.
            MakeFile(victim, "", 0600);
            MakeDir(shared, c.dirMode);
            ASSERT_EQ(chown(shared.c_str(), c.dirOwner, 0), 0);
            if (c.link) {
                MakeLink(victim, planted);
                // lchown sets the link's own owner, which the check reads. chown would change the
                // victim instead.
                ASSERT_EQ(lchown(planted.c_str(), c.plantedBy, c.plantedBy), 0);
            } else {
                MakeFile(planted, "planted", 0666);
                ASSERT_EQ(chown(planted.c_str(), c.plantedBy, c.plantedBy), 0);
            }

            const std::string error = ErrorOf([&] { writer.write(planted); });
            if (c.refused) {
                // A refusal names the planted path and leaves the victim empty, the planted entry
                // with its owner and contents, and nothing else in shared.
                EXPECT_NE(error.find("'" + planted + "'"), std::string::npos) << error;
                EXPECT_EQ(ReadFile(victim), "");
                EXPECT_EQ(LinkStat(planted).st_uid, c.plantedBy);
                EXPECT_EQ(c.link ? LinkText(planted) : ReadFile(planted),
                          c.link ? victim : "planted");
                EXPECT_EQ(EntryNames(shared), std::set<std::string>{"out"});
            } else {
                // Where the link is followed, the victim is written and the link stays as it was.
                EXPECT_EQ(error, "");
                EXPECT_NE(ReadFile(victim), "");
                EXPECT_EQ(LinkText(planted), victim);
            }
            // Either way the victim keeps root as owner and mode 0600, so no writer handed it to
            // the link's owner.
            EXPECT_EQ(LinkStat(victim).st_uid, 0u);
            EXPECT_EQ(ModeOf(victim), 0600u);
            // A recursive RemovePath removes the planted link without following it, so the victim
            // is unlinked on its own.
            RemovePath(shared, true);
            unlink(victim.c_str());
        }
    }
}

// Runs `call` on a thread; true when it ended within a second. One still
// held past that by the FIFO `fifo` is let go by opening the FIFO's other
// ends (and taking whatever it writes), so that the test ends either way.
bool EndsWithinASecond(const std::function<void()>& call, const std::string& fifo)
{
    std::atomic<bool> done{false};
    std::thread caller([&] {
        call();
        done = true;
    });
    // A quick ending needs none of the FIFO steps below.
    const bool quick = nuvtest::WaitUntil([&] { return done.load(); }, 1);
    if (!quick) {
        // The reading end is opened first: a non-blocking open for writing fails while a FIFO has
        // no reader. The two opens release a call blocked opening either end, and closing the
        // writer at once gives a blocked reader end of file.
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            close(writer);
        char block[4096];
        // Reading drains whatever the held call writes, so it is not stuck on a full pipe. It
        // sleeps 10 ms when there is nothing to read or no reader.
        while (!done)
            if (reader < 0 || read(reader, block, sizeof block) <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (reader >= 0)
            close(reader);
    }
    // The thread is joined even when it was slow, so the references it holds to call and done stay
    // valid.
    caller.join();
    return quick;
}

// What another account can set in a shared sticky directory for root's
// helpers to meet: a FIFO at the name a helper reads or writes (which held
// an open for ever), a link at the name of an input (which handed root's
// file to the output, readable by all), and a link among the directories
// of the path (which took root's output into the planter's directory, or
// root's file in as the input). Each is refused within a second, and
// nothing is read or written through it; links of root's own on the way
// are followed as before.
TEST_F(FileSystemTest, RootsHelpersRefuseWhatAnotherAccountCanPlant)
{
    const std::string input = tmp / "input";
    MakeFile(input, "input\n");
    const std::string gzipped = tmp / "input.gz";
    GZipFile(input, gzipped);
    const std::string archive = tmp / "input.tar";
    // The archive and gzipped copies give the reading helpers real sources of the kind they
    // expect.
    TarCreate({input}, archive, 0600);
    const std::string extracted = tmp / "extracted";
    MakeDir(extracted);
    const std::string output = tmp / "output";
    // Each helper with the planted name as its input, or as its output.
    const struct {
        const char* name;
        bool reads;
        std::function<void(const std::string&)> call;
    } helpers[] = {
        {"TarCreate", false, [&](const std::string& at) { TarCreate({input}, at, 0600); }},
        {"GZipFile", false, [&](const std::string& at) { GZipFile(input, at); }},
        {"GunZipFile", false, [&](const std::string& at) { GunZipFile(gzipped, at); }},
        {"CopyFile", false, [&](const std::string& at) { CopyFile(input, at); }},
        {"GZipFile", true, [&](const std::string& at) { GZipFile(at, output); }},
        {"GunZipFile", true, [&](const std::string& at) { GunZipFile(at, output); }},
        {"TarExtract", true, [&](const std::string& at) { TarExtract(at, extracted, 0700); }},
        {"CopyFile", true, [&](const std::string& at) { CopyFile(at, output); }},
    };
    const uid_t nobody = NobodyUid();
    const std::string shared = tmp / "shared";
    const std::string inner = tmp / "inner"; // root's, where a link on the way leads
    enum Planted { kFifo, kLinkAtTheName, kLinkOnTheWay };
    const struct {
        const char* what;
        Planted planted;
        uid_t owner; // of what is planted
        bool refused;
    } cases[] = {
        {"another account's FIFO", kFifo, nobody, true},
        {"another account's link at the input's name", kLinkAtTheName, nobody, true},
        {"another account's link on the way", kLinkOnTheWay, nobody, true},
        {"root's own link on the way", kLinkOnTheWay, 0, false},
    };
    for (const auto& helper : helpers) {
        for (const auto& c : cases) {
            // Writers meeting a link at the name are covered by the previous test.
            if (c.planted == kLinkAtTheName && !helper.reads)
                continue; // the writers' table above
            SCOPED_TRACE(std::string(helper.name) + (helper.reads ? " reading: " : " writing: ") +
                         c.what);
            MakeDir(shared, 01777);
            MakeDir(inner, 0700);
            // Where the planter leads root: to root's own file as the
            // input, or to the planter's choice of place for the output.
            const std::string secret = inner + "/name";
            if (helper.reads) {
                const std::string& source = std::string(helper.name) == "GunZipFile"   ? gzipped
                                            : std::string(helper.name) == "TarExtract" ? archive
                                                                                       : input;
                // A hard link, so secret in root's 0700 inner is the very file the helper would
                // read. A helper that followed the planted link would read root's data.
                ASSERT_EQ(link(source.c_str(), secret.c_str()), 0);
            }
            std::string at = shared + "/name";
            if (c.planted == kFifo) {
                // A FIFO open for all but owned by nobody. A helper that opened it would block
                // until EndsWithinASecond releases it.
                ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
                ASSERT_EQ(chown(at.c_str(), c.owner, c.owner), 0);
            } else if (c.planted == kLinkAtTheName) {
                MakeLink(secret, at);
                ASSERT_EQ(lchown(at.c_str(), c.owner, c.owner), 0);
            } else {
                // shared/d leads into inner, so at, shared/d/name, resolves inside root's 0700
                // directory.
                MakeLink(inner, shared + "/d");
                ASSERT_EQ(lchown((shared + "/d").c_str(), c.owner, c.owner), 0);
                at = shared + "/d/name";
            }

            std::string error;
            const bool quick =
                EndsWithinASecond([&] { error = ErrorOf([&] { helper.call(at); }); }, at);
            if (c.refused) {
                EXPECT_TRUE(quick) << "refused at once";
                // A refusal comes within the second and names the planted path. Nothing reaches
                // output or extracted, and inner holds only the reader's hard link.
                EXPECT_NE(error.find("'" + at + "'"), std::string::npos) << error;
                EXPECT_FALSE(Exists(output));
                EXPECT_EQ(EntryNames(extracted), std::set<std::string>{});
                EXPECT_EQ(EntryNames(inner),
                          helper.reads ? std::set<std::string>{"name"} : std::set<std::string>{});
            } else {
                EXPECT_EQ(error, "");
                // With root's own link on the way the helper works. A writer makes inner/name
                // through d. TarExtract puts the member under extracted at input's full path, for
                // example extracted followed by the absolute input path.
                EXPECT_TRUE(Exists(helper.reads ? (helper.name == std::string("TarExtract")
                                                       ? extracted + input
                                                       : output)
                                                : secret));
            }
            // Each case starts from fresh shared, inner and extracted directories and no output.
            RemovePath(shared, true);
            RemovePath(inner, true);
            RemovePath(extracted, true);
            MakeDir(extracted);
            unlink(output.c_str());
        }
    }
}

TEST_F(FileSystemTest, CopyPathCopiesTheTreeWithOneMode)
{
    MakeTree();
    const std::string copy = tmp / "copy";
    CopyPath(top, copy, 0750);
    // Every entry is copied, the links as links, so "loop" is not entered and nothing outside top
    // is copied.
    EXPECT_EQ(EntryNames(copy),
              (std::set<std::string>{"f", "sub", "outfile", "outdir", "dangling"}));
    EXPECT_EQ(EntryNames(copy + "/sub"), (std::set<std::string>{"g", "loop"}));
    for (const char* name : {"", "/f", "/sub", "/sub/g"})
        EXPECT_EQ(ModeOf(copy + name), 0750u) << name;
    EXPECT_EQ(ReadFile(copy + "/sub/g"), "g");
    // Each link keeps its text, relative or absolute, as it was.
    EXPECT_EQ(LinkText(copy + "/sub/loop"), "..");
    EXPECT_EQ(LinkText(copy + "/outfile"), out + "/secret");
    EXPECT_EQ(LinkText(copy + "/outdir"), out);
    EXPECT_EQ(LinkText(copy + "/dangling"), "nowhere");
    // The sources keep their own modes. Only the copy gets 0750.
    EXPECT_EQ(ModeOf(top + "/sub"), 0700u);
    EXPECT_EQ(ModeOf(top + "/sub/g"), 0600u);
    EXPECT_EQ(ModeOf(out + "/secret"), 0600u);

    // A single file is copied with the given mode.
    CopyPath(top + "/f", tmp / "single", 0604);
    EXPECT_EQ(ModeOf(tmp / "single"), 0604u);
    EXPECT_EQ(ErrorOf([&] { CopyPath(tmp / "missing", tmp / "x", 0700); }),
              "Error stat '" + tmp / "missing" + "':No such file or directory");
}

// A target tree that already holds links where the copy puts a file or a
// directory: the copy stays inside the tree, and what the links reach
// outside keeps its contents and its mode.
TEST_F(FileSystemTest, CopyPathNeverWritesThroughLinksInTheTarget)
{
    MakeTree();
    const std::string elsewhere = tmp / "elsewhere";
    MakeDir(elsewhere, 0700);
    struct Case {
        const char* what;
        std::function<void(const std::string&)> prepare; // given the target tree
        std::string error;                                  // "" when the copy succeeds
        const char* copiedFile;                             // a file of the copy, or null
    };
    const Case cases[] = {
        {"a link where a file goes",
         [&](const std::string& copy) { MakeLink(out + "/secret", copy + "/f"); }, "", "/f"},
        {"a link where a file goes below the top",
         [&](const std::string& copy) {
             MakeDir(copy + "/sub");
             MakeLink(out + "/secret", copy + "/sub/g");
         },
         "", "/sub/g"},
        {"a link where a directory goes",
         [&](const std::string& copy) { MakeLink(elsewhere, copy + "/sub"); },
         "Path '" + tmp / "copy2/sub" + "' is not a directory.", nullptr},
    };
    // Each case gets its own directory, copy0, copy1 and so on, in the order of the cases. The
    // third case's expected error names copy2, so reordering the cases changes that name.
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string copy = tmp / ("copy" + std::to_string(serial++));
        MakeDir(copy);
        c.prepare(copy);
        EXPECT_EQ(ErrorOf([&] { CopyPath(top, copy, 0777); }), c.error);
        EXPECT_EQ(ReadFile(out + "/secret"), "secret");
        EXPECT_EQ(ModeOf(out + "/secret"), 0600u);
        EXPECT_EQ(ModeOf(elsewhere), 0700u);
        EXPECT_TRUE(EntryNames(elsewhere).empty());
        if (c.copiedFile != nullptr) {
            const std::string file = copy + c.copiedFile;
            // The copy replaces the link with a regular file of mode 0777 and top's contents, and
            // the secret it led to is untouched.
            EXPECT_TRUE(S_ISREG(LinkStat(file).st_mode)) << "the link is replaced by the copy";
            EXPECT_EQ(ModeOf(file), 0777u);
            EXPECT_EQ(ReadFile(file), ReadFile(top + c.copiedFile));
        }
    }
}

TEST_F(FileSystemTest, CreateFileAndRenameFile)
{
    MakeFile(tmp / "full", "contents");
    // CreateFile empties an existing file and makes a missing one.
    CreateFile(tmp / "full");
    CreateFile(tmp / "new");
    EXPECT_EQ(ReadFile(tmp / "full"), "");
    EXPECT_TRUE(Exists(tmp / "new"));
    EXPECT_EQ(ErrorOf([&] { CreateFile(tmp / "nodir/file"); }),
              "Failed to create file '" + tmp / "nodir/file" + "'.");

    // The rename replaces the existing full, and a later rename of the missing name fails.
    EXPECT_EQ(StderrOf([&] { RenameFile(tmp / "new", tmp / "full"); }),
              "Renaming '" + tmp / "new" + "' to '" + tmp / "full" + "'...\n");
    EXPECT_EQ(EntryNames(tmp.path()), (std::set<std::string>{"full"}));
    EXPECT_EQ(ErrorOf([&] { RenameFile(tmp / "new", tmp / "other"); }),
              "Failed to rename '" + tmp / "new" + "' to '" + tmp / "other" + "'.");
}

namespace {

// Makes every fsync of the calling process fail with EINVAL, as it does
// on a file system that keeps nothing it could sync. For a forked child:
// the filter stays until it ends.
bool WithoutSync()
{
    // The filter loads the syscall number, answers EINVAL for fsync and allows every other call.
    // Only fsync is matched.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsync, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    // No-new-privileges must be set before a process without CAP_SYS_ADMIN may install a seccomp
    // filter.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

} // namespace

// Renames and copies are synced where the file system can sync; where it
// cannot, they are made all the same, as they were before they synced.
TEST_F(FileSystemTest, RenamesAndCopiesWorkWhereNothingCanBeSynced)
{
    MakeFile(tmp / "new", "new");
    MakeFile(tmp / "old", "old");
    MakeDir(tmp / "dir");
    MakeFile(tmp / "dir/f", "f");
    MakeDir(tmp / "into");
    MakeFile(tmp / "src", "copied");
    MakeFile(tmp / "into/kept", "kept");
    const struct {
        const char* what;
        std::function<void()> call;
    } cases[] = {
        {"a file renamed over another", [&] { RenameFile(tmp / "new", tmp / "old"); }},
        {"a directory renamed into another",
         [&] { RenameFile(tmp / "dir", tmp / "into/moved"); }},
        {"a file copied over another", [&] { CopyFile(tmp / "src", tmp / "into/kept"); }},
    };
    // The filter is installed only in the child. The parent then checks the results on disk, which
    // the child changed in the shared temporary tree.
    EXPECT_EQ(OutputOfChild([&] {
                  if (!WithoutSync())
                      return std::string("no filter: ") + std::strerror(errno);
                  std::string failed;
                  for (const auto& c : cases) {
                      const std::string error = ErrorOf(c.call);
                      if (!error.empty())
                          failed += std::string(c.what) + ": " + error + "\n";
                  }
                  return failed;
              }),
              "");
    // new is gone into old, dir has moved under into, and into/kept holds the copy.
    EXPECT_EQ(EntryNames(tmp.path()), (std::set<std::string>{"into", "old", "src"}));
    EXPECT_EQ(ReadFile(tmp / "old"), "new");
    EXPECT_EQ(ReadFile(tmp / "into/moved/f"), "f");
    EXPECT_EQ(ReadFile(tmp / "into/kept"), "copied");
}

// What the system refuses an unprivileged caller ends in the helpers' own
// messages, at the top path and at an entry met in a walk alike.
TEST_F(FileSystemTest, RefusedCallsNameWhatFailed)
{
    NUV_REQUIRE_SANDBOX();
    // Owned by root unless named: ro/ holds the file f, locked/ the empty
    // directory e, closed/ (0711) cannot be read; own/ (nobody's) holds a
    // file of root, ownc/ (nobody's) a directory of root that it cannot read.
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    const std::string ro = tmp / "ro", locked = tmp / "locked", closed = tmp / "closed";
    const std::string own = tmp / "own", ownc = tmp / "ownc";
    MakeDir(ro);
    MakeFile(ro + "/f", "f");
    MakeDir(locked);
    MakeDir(locked + "/e");
    MakeDir(closed, 0711);
    MakeDir(own);
    MakeFile(own + "/f", "f");
    MakeDir(ownc);
    MakeDir(ownc + "/c", 0700);
    const uid_t nobody = NobodyUid();
    ASSERT_EQ(chown(own.c_str(), nobody, 0), 0);
    ASSERT_EQ(chown(ownc.c_str(), nobody, 0), 0);

    // The removal messages end with the system's text for EACCES.
    const std::string denied = std::strerror(EACCES);
    struct Case {
        std::function<void()> call;
        std::string error;
    };
    const Case cases[] = {
        {[&] { CreateDir(ro + "/new", 0755); }, "Failed to create directory '" + ro + "/new'."},
        {[&] { Chown(ro + "/f", nobody, static_cast<unsigned int>(-1), false); },
         "Failed to change ownership for '" + ro + "/f'."},
        {[&] { Chown(own, "nobody", "", true); },
         "Failed to change ownership for '" + own + "/f'."},
        {[&] { Chmod(ro + "/f", 0600, false); },
         "Failed to change permissions for '" + ro + "/f'."},
        {[&] { Chmod(own, 0755, true); }, "Failed to change permissions for '" + own + "/f'."},
        {[&] { RemoveFile(ro + "/f"); }, "Failed to remove file '" + ro + "/f':" + denied + "."},
        {[&] { RemoveFiles(ro, "f"); }, "Failed to remove file '" + ro + "/f':" + denied + "."},
        {[&] { RemoveDir(ro, true); }, "Failed to remove file '" + ro + "/f':" + denied + "."},
        {[&] { RemoveDir(locked + "/e", false); },
         "Failed to remove directory '" + locked + "/e':" + denied + "."},
        {[&] { RemoveDir(locked, true); },
         "Failed to remove directory '" + locked + "/e':" + denied + "."},
        {[&] { RemoveDir(closed, true); }, "Failed to open directory '" + closed + "'."},
        {[&] { RemoveFiles(closed, "*"); }, "Failed to open directory '" + closed + "'."},
        {[&] { RemoveDir(ownc, true); }, "Failed to open directory '" + ownc + "/c'."},
    };
    const std::string got = OutputOfChild([&] {
        const group* nogroup = getgrnam("nogroup");
        // The supplementary groups and the gid are dropped before the uid, because once the uid is
        // nobody the process may no longer change them.
        if (nogroup == nullptr || setgroups(0, nullptr) != 0 || setgid(nogroup->gr_gid) != 0 ||
            setuid(nobody) != 0)
            return std::string("cannot become nobody");
        CNUVLogProvider::GetLogProvider()->level = llError;
        std::string errors;
        for (const Case& c : cases)
            errors += ErrorOf(c.call) + "\n";
        return errors;
    });
    std::string expected;
    for (const Case& c : cases)
        expected += c.error + "\n";
    EXPECT_EQ(got, expected);
    // After the refusals ro and locked still hold their entries, and the file owners and modes are
    // unchanged.
    EXPECT_EQ(EntryNames(ro), (std::set<std::string>{"f"}));
    EXPECT_EQ(EntryNames(locked), (std::set<std::string>{"e"}));
    EXPECT_EQ(LinkStat(ro + "/f").st_uid, 0u);
    EXPECT_EQ(ModeOf(own + "/f"), 0644u);
}

TEST(CurrentUser, NamesTheRealUser)
{
    // The name comes from the real uid, which getpwuid also looks up here.
    EXPECT_EQ(CurrentUser(), getpwuid(getuid())->pw_name);
    NUV_REQUIRE_SANDBOX();
    const std::string got = OutputOfChild([] {
        // uid 54321 is expected to have no account, so the look-up fails and throws.
        if (setuid(54321) != 0)
            return std::string("no setuid");
        try {
            return CurrentUser();
        } catch (const ENUVInternalError& e) {
            return std::string(e.msg());
        }
    });
    // The check is a prefix test, rfind at position 0, since the line number after the file name
    // is not fixed.
    EXPECT_EQ(got.rfind("Internal error Failed to obtain current user. in NUVFileSystem.cpp:", 0),
              0u)
        << got;
}
