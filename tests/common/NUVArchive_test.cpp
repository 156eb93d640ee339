// Archive helpers, checked against the system's own gzip and tar, and the
// targets they must leave whole when they fail.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <functional>
#include <list>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVLogProvider.h"
#include "NUVUtils.h"
#include "Sandbox.h"
#include "TestUtils.h"

// libtar 1.2.20 as Debian builds it loses the two path buffers of every
// subdirectory tar_append_tree recurses into; the leak is the library's.
extern "C" const char* __lsan_default_suppressions() { return "leak:tar_append_tree\n"; }

using namespace NUV;
using nuvtest::EntryNames;
using nuvtest::ErrorOf;
using nuvtest::ReadFile;
using nuvtest::TempDir;
using nuvtest::WorkingDir;
using nuvtest::WriteFile;

namespace {

// Runs a program of the system in `dir` with its output in `out`; the exit
// code, or -1 when it did not exit.
int RunProgram(const std::vector<std::string>& argv, const std::string& dir, std::string* out = nullptr)
{
    // A separate directory holds the captured output, so the file never shows up among the entries
    // of `dir`, which some tests check with EntryNames.
    TempDir capture;
    const std::string outPath = capture / "out";
    const int status = nuvtest::RunInChild([&] {
        const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The child exits 126 when the redirect or the chdir fails, and 127 when execvp returns,
        // which it does only on failure.
        if (fd < 0 || dup2(fd, 1) < 0 || chdir(dir.c_str()) != 0)
            return 126;
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        // execvp searches PATH, so bare "gzip" and "tar" reach the system's programs.
        execvp(args[0], args.data());
        return 127;
    });
    // The output is read even when the program failed, so a caller can still see what it printed.
    if (out != nullptr)
        *out = ReadFile(outPath);
    return nuvtest::ExitCode(status);
}

// The lines of a listing in byte order: tar stores a directory's entries
// in the order the file system gives them.
std::string Sorted(const std::string& listing)
{
    std::multiset<std::string> lines;
    size_t start = 0;
    // Each line keeps its '\n'; text after the last newline is dropped. For example, "b\na\n"
    // comes back as "a\nb\n".
    for (size_t end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1)
        lines.insert(listing.substr(start, end + 1 - start));
    std::string text;
    for (const std::string& line : lines)
        text += line;
    return text;
}

// Bytes that do not compress, so that sizes are predictable.
std::string Noise(size_t size, unsigned seed)
{
    // A fixed seed gives the same bytes on every run; each output of mt19937 is cut to one char.
    std::mt19937 random(seed);
    std::string text(size, '\0');
    for (char& c : text)
        c = static_cast<char>(random());
    return text;
}

unsigned int ModeOf(const std::string& path)
{
    // lstat reports a symbolic link itself, and the mask keeps the permission and set-id bits; the
    // call's result is not checked.
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        nuvtest::ResetLogProvider();
        // Three blocks of the helpers' size and a bit, in two directories.
        CreateDir(tmp / "d1/sub", 0755);
        CreateDir(tmp / "d2", 0755);
        // 3 * 131072 + 17 = 393233 bytes, so the helpers need four reads, the last one of 17
        // bytes.
        WriteFile(tmp / "d1/big", Noise(3 * 131072 + 17, 1));
        WriteFile(tmp / "d1/sub/small", "small\n");
        WriteFile(tmp / "d2/other", "other\n");
    }

    TempDir tmp;
};

TEST_F(ArchiveTest, GzipRoundTripsWithTheSystemsGzip)
{
    const std::string data = ReadFile(tmp / "d1/big");
    // The input's mode is set, and the test checks that the output does not copy it.
    chmod((tmp / "d1/big").c_str(), 0640);
    GZipFile(tmp / "d1/big", tmp / "big.gz");
    std::string expanded;
    EXPECT_EQ(RunProgram({"gzip", "-dc", tmp / "big.gz"}, tmp.path(), &expanded), 0);
    EXPECT_EQ(expanded, data);

    // The system's gzip compresses a file holding the data twice; "-k" keeps "theirs" beside
    // "theirs.gz".
    WriteFile(tmp / "theirs", data + data);
    ASSERT_EQ(RunProgram({"gzip", "-k", "theirs"}, tmp.path()), 0);
    // A target that already exists with 0600 shows that GunZipFile writes into it without changing
    // its mode.
    WriteFile(tmp / "out", "old");
    chmod((tmp / "out").c_str(), 0600);
    GunZipFile(tmp / "theirs.gz", tmp / "out");
    EXPECT_EQ(ReadFile(tmp / "out"), data + data);
    EXPECT_EQ(ModeOf(tmp / "out"), 0600u); // an existing target keeps its bits
}

// A new target is made as open(2) makes a file, whatever the input's bits:
// under the umask 077 a world-writable input gives a private target.
TEST_F(ArchiveTest, NewTargetsFollowTheUmaskNotTheInput)
{
    WriteFile(tmp / "plain", "data\n");
    GZipFile(tmp / "plain", tmp / "packed.gz");
    const struct {
        mode_t umask;
        mode_t input;
        unsigned int expected;
    } cases[] = {
        {077, 0666, 0600}, {022, 0666, 0644}, {022, 0600, 0644}, {027, 0755, 0640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.umask << " " << c.input);
        chmod((tmp / "plain").c_str(), c.input);
        // The compressed input gets the same bits, so both directions are checked against each
        // input mode.
        chmod((tmp / "packed.gz").c_str(), c.input);
        // The umask is restored right after the two calls so that later tests create files under
        // the usual mask.
        const mode_t previous = umask(c.umask);
        GZipFile(tmp / "plain", tmp / "new.gz");
        GunZipFile(tmp / "packed.gz", tmp / "new");
        umask(previous);
        EXPECT_EQ(ModeOf(tmp / "new.gz"), c.expected);
        EXPECT_EQ(ModeOf(tmp / "new"), c.expected);
        EXPECT_EQ(ReadFile(tmp / "new"), "data\n");
        // The targets are removed so that the next case creates them anew; an existing target
        // would keep its bits.
        RemoveFile(tmp / "new.gz");
        RemoveFile(tmp / "new");
    }
}

// A failing expansion or compression leaves an existing target as it was
// and no temporary file beside it.
TEST_F(ArchiveTest, FailuresKeepTheTarget)
{
    // The "x" makes the content differ from d1/big; "whole.gz" from the system's gzip is the valid
    // stream that the broken inputs are cut from.
    const std::string gz = ReadFile(tmp / "d1/big") + "x";
    WriteFile(tmp / "whole", gz);
    ASSERT_EQ(RunProgram({"gzip", "-k", "whole"}, tmp.path()), 0);
    const std::string good = ReadFile(tmp / "whole.gz");
    CreateDir(tmp / "in", 0755);
    // Keeps the first 20 bytes of a valid gzip header, then 4096 random bytes that no gzip stream
    // can decode.
    WriteFile(tmp / "in/corrupt.gz", good.substr(0, 20) + Noise(4096, 2));
    WriteFile(tmp / "in/truncated.gz", good.substr(0, good.size() / 2));
    WriteFile(tmp / "in/plain", "not compressed\n");
    WriteFile(tmp / "in/empty", "");

    // A missing input to gunzip is reported as a failed initialization, while a missing input to
    // gzip is reported as a failed open.
    const struct {
        std::string what;
        std::function<void(const std::string& target)> call;
        std::string error;
    } cases[] = {
        {"missing input", [&](auto& t) { GunZipFile(tmp / "in/missing.gz", t); },
         "Failed to initialize gzip decompression for '" + (tmp / "in/missing.gz") + "'."},
        {"corrupt input", [&](auto& t) { GunZipFile(tmp / "in/corrupt.gz", t); },
         "Failed to gunzip '" + (tmp / "in/corrupt.gz") + "'."},
        {"truncated input", [&](auto& t) { GunZipFile(tmp / "in/truncated.gz", t); },
         "Failed to gunzip '" + (tmp / "in/truncated.gz") + "'."},
        {"input not in gzip format", [&](auto& t) { GunZipFile(tmp / "in/plain", t); },
         "Failed to gunzip '" + (tmp / "in/plain") + "'."},
        {"empty input", [&](auto& t) { GunZipFile(tmp / "in/empty", t); },
         "Failed to gunzip '" + (tmp / "in/empty") + "'."},
        {"missing input to compress", [&](auto& t) { GZipFile(tmp / "in/missing", t); },
         "Failed to open file '" + (tmp / "in/missing") + "'."},
    };
    CreateDir(tmp / "out", 0755);
    const std::string target = tmp / "out/target";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rewritten each time, so every case starts from the same content.
        WriteFile(target, "precious");
        EXPECT_EQ(ErrorOf([&] { c.call(target); }), c.error);
        EXPECT_EQ(ReadFile(target), "precious");
        // A single entry shows that no temporary file is left beside the target.
        EXPECT_EQ(EntryNames(tmp / "out"), std::set<std::string>{"target"});
    }
    // With a missing target directory the messages are swapped: gzip reports a failed
    // initialization and gunzip a failed open.
    EXPECT_EQ(ErrorOf([&] { GZipFile(tmp / "in/plain", tmp / "nodir/x.gz"); }),
              "Failed to initialize gzip compression for '" + (tmp / "nodir/x.gz") + "'.");
    EXPECT_EQ(ErrorOf([&] { GunZipFile(tmp / "whole.gz", tmp / "nodir/x"); }),
              "Failed to open file '" + (tmp / "nodir/x") + "'.");
}

// A disk that fills up while a file is compressed leaves the old target.
TEST_F(ArchiveTest, FullDiskKeepsTheTarget)
{
    NUV_REQUIRE_SANDBOX(); // mounts a small file system
    CreateDir(tmp / "small", 0755);
    // A 64 KiB tmpfs cannot hold the roughly 384 KiB of noise, so the write fails partway through.
    ASSERT_EQ(mount("tmpfs", (tmp / "small").c_str(), "tmpfs", 0, "size=64k"), 0);
    WriteFile(tmp / "small/target.gz", "precious");
    EXPECT_EQ(ErrorOf([&] { GZipFile(tmp / "d1/big", tmp / "small/target.gz"); }),
              "Failed to gzip '" + (tmp / "d1/big") + "'.");
    EXPECT_EQ(ReadFile(tmp / "small/target.gz"), "precious");
    EXPECT_EQ(EntryNames(tmp / "small"), std::set<std::string>{"target.gz"});
    umount((tmp / "small").c_str());
}

TEST_F(ArchiveTest, TarRoundTripsWithTheSystemsTar)
{
    WorkingDir here(tmp.path());
    // A directory is added with everything below it, while "d2/other" adds the file alone; this is
    // why the listing has no "d2/" entry.
    TarCreate({"d1", "d2/other"}, tmp / "ours.tar", 0644);
    std::string listing;
    EXPECT_EQ(RunProgram({"tar", "-tf", tmp / "ours.tar"}, tmp.path(), &listing), 0);
    // Sorting removes the order the file system gives the entries.
    EXPECT_EQ(Sorted(listing), "d1/\nd1/big\nd1/sub/\nd1/sub/small\nd2/other\n");
    CreateDir(tmp / "x", 0755);
    EXPECT_EQ(RunProgram({"tar", "-xf", tmp / "ours.tar"}, tmp / "x"), 0);
    EXPECT_EQ(ReadFile(tmp / "x/d1/big"), ReadFile(tmp / "d1/big"));
    EXPECT_EQ(ReadFile(tmp / "x/d2/other"), "other\n");

    // The reverse direction: the system's tar writes the archive and TarExtract reads it.
    ASSERT_EQ(RunProgram({"tar", "-cf", "theirs.tar", "d1", "d2"}, tmp.path()), 0);
    CreateDir(tmp / "y", 0755);
    TarExtract(tmp / "theirs.tar", tmp / "y", 0644);
    EXPECT_EQ(ReadFile(tmp / "y/d1/big"), ReadFile(tmp / "d1/big"));
    EXPECT_EQ(ReadFile(tmp / "y/d1/sub/small"), "small\n");
    EXPECT_EQ(ReadFile(tmp / "y/d2/other"), "other\n");
}

// A new archive over a larger old one holds only the new members and ends
// with the end-of-archive blocks.
TEST_F(ArchiveTest, TarCreateOverALargerArchive)
{
    WorkingDir here(tmp.path());
    TarCreate({"d1"}, tmp / "a.tar", 0644);
    // The second archive is smaller than the first over the same path, so the file must be cut to
    // the new length.
    TarCreate({"d2"}, tmp / "a.tar", 0644);
    const std::string archive = ReadFile(tmp / "a.tar");
    // There is at least one header, one data block and the two end blocks, which also keeps the
    // substr below in range.
    ASSERT_GE(archive.size(), 3 * 512u);
    EXPECT_EQ(archive.size() % 512, 0u);
    EXPECT_EQ(archive.substr(archive.size() - 1024), std::string(1024, '\0'));
    std::string listing;
    EXPECT_EQ(RunProgram({"tar", "-tf", tmp / "a.tar"}, tmp.path(), &listing), 0);
    EXPECT_EQ(listing, "d2/\nd2/other\n");
}

TEST_F(ArchiveTest, TarFailures)
{
    WorkingDir here(tmp.path());
    // Each message ends with the system's error text after a colon.
    EXPECT_EQ(ErrorOf([&] { TarCreate({"d1"}, tmp / "nodir/a.tar", 0644); }),
              "Failed to create tar archive '" + (tmp / "nodir/a.tar") +
                  "':No such file or directory.");
    EXPECT_EQ(ErrorOf([&] { TarCreate({"missing"}, tmp / "a.tar", 0644); }),
              "Failed to append 'missing' to tar archive '" + (tmp / "a.tar") +
                  "':No such file or directory.");
    EXPECT_EQ(ErrorOf([&] { TarExtract(tmp / "missing.tar", tmp.path(), 0644); }),
              "Failed to open tar archive '" + (tmp / "missing.tar") +
                  "':No such file or directory.");
}

TEST_F(ArchiveTest, PackAndUnpack)
{
    WorkingDir here(tmp.path());
    // ".tar.gz" is added to "b", and the result gets mode 0640; no intermediate ".tar" remains.
    Pack({"d1", "d2"}, tmp / "b", 0640);
    EXPECT_EQ(ModeOf(tmp / "b.tar.gz"), 0640u);
    EXPECT_EQ(EntryNames(tmp.path()), (std::set<std::string>{"b.tar.gz", "d1", "d2"}));
    std::string listing;
    EXPECT_EQ(RunProgram({"tar", "-tzf", tmp / "b.tar.gz"}, tmp.path(), &listing), 0);
    EXPECT_EQ(Sorted(listing), "d1/\nd1/big\nd1/sub/\nd1/sub/small\nd2/\nd2/other\n");

    // A name ending in ".gz" expands into the name without it, any other
    // into the name with ".tar" added; either goes after the extraction.
    CreateDir(tmp / "kept", 0755);
    // "c.pkg" has no ".gz", so it expands into "c.pkg.tar" beside it, which must be gone
    // afterwards.
    CopyFile(tmp / "b.tar.gz", tmp / "kept/c.pkg");
    for (const std::string& archive : {tmp / "b.tar.gz", tmp / "kept/c.pkg"}) {
        SCOPED_TRACE(archive);
        TempDir out;
        // The 0750 given here is applied to the target, to directories and to files alike.
        Unpack(archive, out.path(), 0750);
        EXPECT_EQ(ReadFile(out / "d1/big"), ReadFile(tmp / "d1/big"));
        EXPECT_EQ(ReadFile(out / "d2/other"), "other\n");
        for (const std::string& path : {out.path(), out / "d1", out / "d1/sub/small"})
            EXPECT_EQ(ModeOf(path), 0750u) << path;
    }
    // The archives themselves stay, and no expanded ".tar" is left beside them.
    EXPECT_EQ(EntryNames(tmp.path()), (std::set<std::string>{"b.tar.gz", "d1", "d2", "kept"}));
    EXPECT_EQ(EntryNames(tmp / "kept"), std::set<std::string>{"c.pkg"});
}

// One member of a hand-made archive: a GNU tar header and its data.
struct Member {
    std::string name;
    char type; // '0' file, '1' hard link, '2' symlink, '3' char device, '5' directory
    // The link target, written into the linkname field for types '1' and '2'.
    std::string link = "";
    unsigned mode = 0644;
    std::string data = "";
};

std::string Octal(unsigned long value, size_t width)
{
    char text[32];
    // Writes width - 1 zero-padded octal digits and ends with a NUL, as tar's numeric fields are
    // laid out; Octal(0644, 8) gives "0000644" and a NUL.
    std::snprintf(text, sizeof text, "%0*lo", static_cast<int>(width - 1), value);
    return std::string(text, width - 1) + '\0';
}

// An archive of `members` as a hostile sender may write it.
std::string HandMadeTar(const std::vector<Member>& members)
{
    std::string archive;
    for (const Member& m : members) {
        // The offsets follow the ustar header: name 0, mode 100, uid 108, gid 116, size 124, mtime
        // 136, checksum 148, type 156, linkname 157, magic 257, device numbers 329 and 337.
        std::string header(512, '\0');
        header.replace(0, m.name.size(), m.name);
        header.replace(100, 8, Octal(m.mode, 8));
        header.replace(108, 8, Octal(0, 8));
        header.replace(116, 8, Octal(0, 8));
        header.replace(124, 12, Octal(m.data.size(), 12));
        header.replace(136, 12, Octal(1700000000, 12));
        header[156] = m.type;
        header.replace(157, m.link.size(), m.link);
        // The GNU magic: "ustar" and two spaces, ending in NUL.
        header.replace(257, 8, std::string("ustar  \0", 8));
        // Device numbers 1 and 3 are set only for character devices; every other type gets zeros.
        header.replace(329, 8, Octal(m.type == '3' ? 1 : 0, 8));
        header.replace(337, 8, Octal(m.type == '3' ? 3 : 0, 8));
        // The checksum field counts as eight spaces while the header is summed.
        header.replace(148, 8, std::string(8, ' '));
        unsigned long sum = 0;
        for (char c : header)
            sum += static_cast<unsigned char>(c);
        // The sum is stored as six octal digits, a NUL and a space.
        header.replace(148, 8, Octal(sum, 7) + " ");
        // The data is padded to a whole block: "planted" (7 bytes) gets 505 zero bytes, while data
        // whose size is already a multiple of 512 gets none.
        archive += header + m.data + std::string((512 - m.data.size() % 512) % 512, '\0');
    }
    // Two zero blocks end the archive.
    return archive + std::string(1024, '\0');
}

// Hostile archives: whatever they hold, nothing outside the target changes.
// The working directory holds a private file named like their members.
TEST_F(ArchiveTest, ExtractionStaysInsideTheTarget)
{
    const struct {
        const char* what;
        std::vector<Member> members;
        std::set<std::string> made; // the target's entries afterwards
        // The text stderr must contain; with "" this check always passes.
        std::string warning;
        bool unpack = false; // through Unpack with 0777, else TarExtract
    } cases[] = {
        {"a hard link to a name in the working directory, then a file of that name",
         {{"victim", '1', "victim"}, {"victim", '0', "", 0644, "planted"}},
         {"victim"}, "Member 'victim' of tar archive"},
        {"a hard link alone, then permissions for everything below the target",
         {{"alias", '1', "victim"}}, {}, "a hard link only joins a file extracted before it",
         true},
        {"a hard link out of the target", {{"alias", '1', "../outside/victim"}}, {},
         "a hard link only joins a file extracted before it"},
        {"a link to the outside, then a file through it",
         {{"l", '2', "../outside"}, {"l/victim", '0', "", 0644, "planted"}}, {"l"},
         "its way passes through something that is no directory"},
        {"a link to the target itself, then a file through it",
         {{"l", '2', "."}, {"l/x", '0', "", 0644, "planted"}}, {"l"},
         "its way passes through something that is no directory"},
        {"a link to the outside file, then a file of the link's name",
         {{"victim", '2', "../outside/victim"}, {"victim", '0', "", 0644, "planted"}}, {"victim"},
         ""},
        // The library takes everything up to a name's last "../" off: the
        // file lands inside.
        {"a name that climbs out", {{"in/../../outside/victim", '0', "", 0644, "planted"}},
         {"outside"}, ""},
        // A file named as the target itself is passed over whole: the
        // member after it is read from its own header.
        {"a file named '.'", {{".", '0', "", 0644, "planted"}, {"next", '0', "", 0644, "n"}},
         {"next"}, "Member '.' of tar archive"},
        {"a file named './'", {{"./", '0', "", 0644, "planted"}, {"next", '0', "", 0644, "n"}},
         {"next"}, "its name leads out of the target directory"},
        {"a file named '/'", {{"/", '0', "", 0644, "planted"}, {"next", '0', "", 0644, "n"}},
         {"next"}, "its name leads out of the target directory"},
        {"a character device", {{"null", '3', "", 0666}}, {}, "devices and pipes are not extracted"},
        {"a pipe", {{"fifo", '6', "", 0666}}, {}, "devices and pipes are not extracted"},
    };
    const std::string outside = tmp / "outside";
    CreateDir(outside, 0755);
    WriteFile(outside + "/victim", "root's own\n");
    chmod((outside + "/victim").c_str(), 0600);
    // From here on a relative hard-link target such as "victim" resolves against the directory
    // that holds the private file.
    WorkingDir here(outside);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = tmp / "target";
        CreateDir(target, 0755);
        WriteFile(tmp / "hostile.tar", HandMadeTar(c.members));
        const std::string log = nuvtest::StderrOf([&] {
            if (c.unpack) {
                // The Unpack case gzips the archive first and passes 0777.
                GZipFile(tmp / "hostile.tar", tmp / "hostile.tar.gz");
                Unpack(tmp / "hostile.tar.gz", target, 0777);
            } else {
                TarExtract(tmp / "hostile.tar", target, 0644);
            }
        });
        // The outside directory must be unchanged: its entries, the file's content and its mode.
        EXPECT_EQ(EntryNames(outside), std::set<std::string>{"victim"});
        EXPECT_EQ(ReadFile(outside + "/victim"), "root's own\n");
        EXPECT_EQ(ModeOf(outside + "/victim"), 0600u);
        EXPECT_EQ(EntryNames(target), c.made);
        // A "victim" made in the target must be a separate regular file with one link, not a link
        // to the outside file.
        if (c.made.count("victim") != 0) {
            struct stat st {};
            ASSERT_EQ(lstat((target + "/victim").c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_EQ(ReadFile(target + "/victim"), "planted");
        }
        EXPECT_THAT(log, testing::HasSubstr(c.warning));
        // Each case starts with an empty target.
        nuvtest::RemoveTree(target);
        RemoveFile(tmp / "hostile.tar.gz");
    }
}

// What an archive may make: hard links among its own files, links as they
// stand, and files and directories without set-id bits.
TEST_F(ArchiveTest, ExtractionKeepsWhatIsSafe)
{
    // The set-id bits are dropped: 02755 gives 0755, 04755 gives 0755 and 02711 gives 0711.
    // "./top" is made as "top" and keeps 0640, so the 0644 passed below does not replace the
    // members' own modes.
    WriteFile(tmp / "own.tar",
              HandMadeTar({{"d", '5', "", 02755},
                           {"d/tool", '0', "", 04755, "#!/bin/sh\n"},
                           {"d/group", '0', "", 02711, "g"},
                           {"d/same", '1', "d/tool"},
                           {"d/link", '2', "/etc/passwd"},
                           {"./top", '0', "", 0640, "top"}}));
    CreateDir(tmp / "out", 0755);
    TarExtract(tmp / "own.tar", tmp / "out", 0644);
    EXPECT_EQ(EntryNames(tmp / "out"), (std::set<std::string>{"d", "top"}));
    EXPECT_EQ(ModeOf(tmp / "out/d"), 0755u);
    EXPECT_EQ(ModeOf(tmp / "out/d/tool"), 0755u);
    EXPECT_EQ(ModeOf(tmp / "out/d/group"), 0711u);
    EXPECT_EQ(ModeOf(tmp / "out/top"), 0640u);
    EXPECT_EQ(ReadFile(tmp / "out/d/same"), "#!/bin/sh\n");
    struct stat tool {};
    struct stat same {};
    ASSERT_EQ(stat((tmp / "out/d/tool").c_str(), &tool), 0);
    ASSERT_EQ(stat((tmp / "out/d/same").c_str(), &same), 0);
    // A shared inode shows that d/same is a hard link to d/tool.
    EXPECT_EQ(tool.st_ino, same.st_ino);
    // readlink does not end the text with a NUL; the zeroed buffer and the size minus one leave
    // one in place.
    char target[64] = {};
    ASSERT_GT(readlink((tmp / "out/d/link").c_str(), target, sizeof target - 1), 0);
    // An absolute link target is kept as written.
    EXPECT_STREQ(target, "/etc/passwd");
}

TEST_F(ArchiveTest, EmptyArgumentsAreRefused)
{
    const struct {
        const char* function;
        std::function<void()> call;
    } cases[] = {
        {"GZipFile", [] { GZipFile("", "x"); }},
        {"GZipFile", [] { GZipFile("x", ""); }},
        {"GunZipFile", [] { GunZipFile("", "x"); }},
        {"TarCreate", [] { TarCreate({}, "x", 0644); }},
        {"TarCreate", [] { TarCreate({"x"}, "", 0644); }},
        {"TarExtract", [] { TarExtract("x", "", 0644); }},
        {"Pack", [] { Pack({}, "x", 0644); }},
        {"Unpack", [] { Unpack("", "x", 0644); }},
    };
    // Each function checks its own arguments: an empty name, path or list raises the error naming
    // that function.
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf(c.call), std::string("Check error Argument is empty for '") + c.function + "'.");
}

} // namespace
