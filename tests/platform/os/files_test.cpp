// The file services with names outside ASCII, as the host passes them (UTF-8):
// on Windows each must reach the file system as wide text, not through a
// code page that cannot spell them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "../../native/jobs/small_volume.h"
#include "../../native/jobs/temp_dir.h"
#include "os.h"

namespace {

namespace os = velmora::os;

// Spelled in scripts no single code page holds together.
const std::string kLeaf = "Ñebula – 星空 ü.tif";
const std::string kFolderLeaf = "Nächte-夜";

bool listedByExactName(const std::string& folder, const std::string& leaf) {
    for (const auto& entry : std::filesystem::directory_iterator(nativePath(folder))) {
        const std::u8string name = entry.path().filename().u8string();
        if (std::string(name.begin(), name.end()) == leaf) return true;
    }
    return false;
}

TEST(OsFiles, NamesOutsideAsciiAreWrittenReadAndComparedAsSpelled) {
    TempDir dir;
    const std::string folder = dir.file(kFolderLeaf);
    ASSERT_TRUE(std::filesystem::create_directory(nativePath(folder)));
    const std::string path = folder + kPathSeparator + kLeaf;

    EXPECT_TRUE(os::canCreateFileAt(path));
    ASSERT_EQ(os::writeRegularFile(path, "frame bytes"), os::FileWrite::kWritten);
    EXPECT_TRUE(listedByExactName(folder, kLeaf));
    EXPECT_EQ(os::pathKind(path), os::PathKind::kRegular);
    EXPECT_EQ(os::pathKind(folder), os::PathKind::kDirectory);
    EXPECT_TRUE(os::isRegularFile(path));
    EXPECT_TRUE(os::canOpenForReading(path));
    EXPECT_EQ(os::regularFileSize(path), 11u);

    std::string bytes;
    EXPECT_EQ(os::readRegularFile(path, 1024, bytes), os::FileRead::kRead);
    EXPECT_EQ(bytes, "frame bytes");
    EXPECT_EQ(os::readRegularFile(path, 10, bytes), os::FileRead::kTooLarge);
    EXPECT_EQ(os::readRegularFileRange(path, 5, 5, true, bytes), os::FileRead::kRead);
    EXPECT_EQ(bytes, "bytes");
    EXPECT_EQ(os::readRegularFileRange(path, 6, 100, false, bytes), os::FileRead::kRead);
    EXPECT_EQ(bytes, "bytes");

    ASSERT_EQ(os::replaceRegularFile(path, "replaced"), os::FileWrite::kWritten);
    EXPECT_EQ(os::readRegularFile(path, 1024, bytes), os::FileRead::kRead);
    EXPECT_EQ(bytes, "replaced");
    EXPECT_EQ(os::pathKind(path + ".tmp"), os::PathKind::kMissing);

    // Another spelling of the same file.
    const std::string alias = dir.path() + "/" + kFolderLeaf + "/../" + kFolderLeaf + "/" + kLeaf;
    EXPECT_TRUE(os::isSameExistingFile(path, alias));
    EXPECT_EQ(os::comparablePath(path), os::comparablePath(alias));
    EXPECT_NE(os::comparablePath(path), os::comparablePath(folder + kPathSeparator + "other.tif"));
#if defined(_WIN32)
    // The file system ignores letter case, also beyond ASCII.
    EXPECT_EQ(os::comparablePath(path), os::comparablePath(folder + kPathSeparator + "ñEBULA – 星空 Ü.TIF"));
#endif

    EXPECT_TRUE(os::removeFile(path));
    EXPECT_EQ(os::pathKind(path), os::PathKind::kMissing);
    EXPECT_FALSE(os::removeFile(path));
    EXPECT_EQ(os::readRegularFile(path, 1024, bytes), os::FileRead::kCannotOpen);
}

TEST(OsFiles, FoldersAreNotRegularFiles) {
    TempDir dir;
    std::string bytes;
    EXPECT_EQ(os::readRegularFile(dir.path(), 1024, bytes), os::FileRead::kNotRegular);
    EXPECT_FALSE(os::regularFileSize(dir.path()).has_value());
    EXPECT_EQ(os::writeRegularFile(dir.path(), "x"), os::FileWrite::kNotRegular);
    EXPECT_FALSE(os::canCreateFileAt(dir.file("missing") + kPathSeparator + "x.txt"));
}

// A mapping is refused where a read is, and shows the file's bytes where a
// read would return them.
TEST(OsFiles, MappingRefusesWhatAReadRefusesAndViewsTheRest) {
    TempDir dir;
    const std::string ok = dir.file(kLeaf);
    ASSERT_EQ(os::writeRegularFile(ok, "frame bytes"), os::FileWrite::kWritten);
    const std::string empty = dir.file("empty.tif");
    ASSERT_EQ(os::writeRegularFile(empty, ""), os::FileWrite::kWritten);
    // Sparse: past the limit without writing or reading it.
    const std::string large = dir.file("large.tif");
    ASSERT_EQ(os::writeRegularFile(large, ""), os::FileWrite::kWritten);
    std::filesystem::resize_file(nativePath(large), 4097);
#if defined(_WIN32)
    const std::string device = "NUL";
#else
    const std::string device = "/dev/zero";
    const std::string fifo = dir.file("pipe.tif");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
#endif
    struct Case {
        std::string name;
        std::string path;
        os::FileRead answer;
        std::string bytes;
    };
    std::vector<Case> cases = {
        {"ok", ok, os::FileRead::kRead, "frame bytes"},
        {"empty", empty, os::FileRead::kRead, ""},
        {"at the limit", large, os::FileRead::kRead, std::string(4097, '\0')},
        {"too large", large, os::FileRead::kTooLarge, ""},
        {"missing", dir.file("missing.tif"), os::FileRead::kCannotOpen, ""},
        {"folder", dir.path(), os::FileRead::kNotRegular, ""},
        {"device", device, os::FileRead::kNotRegular, ""},
#if !defined(_WIN32)
        // No writer: opening it would wait for one unless asked not to.
        {"pipe", fifo, os::FileRead::kNotRegular, ""},
#endif
    };
    for (const Case& c : cases) {
        const std::uint64_t limit = c.name == "too large" ? 4096 : 4097;
        os::FileBytes held;
        ASSERT_EQ(os::readRegularFileBytes(ok, 1024, held), os::FileRead::kRead);
        EXPECT_EQ(os::readRegularFileBytes(c.path, limit, held), c.answer) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(held.data()), held.size()), c.bytes) << c.name;
        std::string read;
        EXPECT_EQ(os::readRegularFile(c.path, limit, read), c.answer) << c.name << ": a read answers alike";
    }

    // The bytes are a copy: cutting the file short or removing it afterwards
    // leaves them whole (a view of the file would fault on the cut pages).
    const std::string cut = dir.file("cut.tif");
    ASSERT_EQ(os::writeRegularFile(cut, std::string(1 << 20, 'x')), os::FileWrite::kWritten);
    os::FileBytes held;
    ASSERT_EQ(os::readRegularFileBytes(cut, 1 << 21, held), os::FileRead::kRead);
    std::filesystem::resize_file(nativePath(cut), 16);
    EXPECT_TRUE(os::removeFile(cut));
    ASSERT_EQ(held.size(), std::size_t{1} << 20);
    EXPECT_EQ(std::count(held.data(), held.data() + held.size(), 'x'), 1 << 20);
}

// A large file is read in pieces, asking the stop before each: every piece
// arrives when it never answers yes; a yes leaves nothing read.
TEST(OsFiles, AWholeFileReadAsksItsStopBetweenPieces) {
    TempDir dir;
    const std::string path = dir.file(kLeaf);
    std::string content(os::kStoppableReadBytes * 2 + 5, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    ASSERT_EQ(os::writeRegularFile(path, content), os::FileWrite::kWritten);

    int looks = 0;
    os::FileBytes held;
    ASSERT_EQ(os::readRegularFileBytes(path, content.size(), held, [&looks] { return ++looks < 0; }),
              os::FileRead::kRead);
    EXPECT_GE(looks, 3);  // more should the system hand a piece over in parts
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(held.data()), held.size()), content);

    looks = 0;
    EXPECT_EQ(os::readRegularFileBytes(path, content.size(), held, [&looks] { return ++looks == 3; }),
              os::FileRead::kStopped);
    EXPECT_EQ(looks, 3);
    EXPECT_EQ(held.size(), 0u);
    EXPECT_EQ(held.data(), nullptr);
}

TEST(AvailableMemory, ThisMachineReportsNoMoreThanItHas) {
    const auto available = os::availablePhysicalMemory();
    ASSERT_TRUE(available.has_value());
    EXPECT_GT(*available, 0u);
    EXPECT_LE(*available, os::totalPhysicalMemory());
}

}  // namespace

namespace {

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(nativePath(folder))) {
        const std::u8string name = entry.path().filename().u8string();
        names.emplace(name.begin(), name.end());
    }
    return names;
}

}  // namespace

// Whatever already holds the scratch name (a leftover, a file the user keeps
// there, a link to an input or to a device) is never opened, truncated,
// followed or removed: the replace takes a fresh name of its own.
TEST(OsFiles, ReplacingNeverTouchesWhatAlreadyHoldsTheScratchName) {
    struct Case {
        std::string name;
        std::string linkTarget;  // empty: a regular file of its own
    };
    std::vector<Case> cases = {{"a leftover file", ""}, {"a link to an input", "input.tif"}};
#if !defined(_WIN32)
    // Every write through it would fail as on a full disk.
    cases.push_back({"a link to a device", "/dev/full"});
#endif
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.file("progress.txt");
        const std::string taken = os::scratchPrefixOf(path);
        const std::string input = dir.file("input.tif");
        writeBytes(input, "frame bytes");
        writeBytes(path, "old");
        if (c.linkTarget.empty()) {
            writeBytes(taken, "kept");
        } else {
            const std::string target = c.linkTarget == "input.tif" ? input : c.linkTarget;
            std::error_code error;
            std::filesystem::create_symlink(nativePath(target), nativePath(taken), error);
            if (error) GTEST_SKIP() << "cannot make a link here: " << error.message();
        }
        const std::set<std::string> before = namesIn(dir.path());

        ASSERT_EQ(os::replaceRegularFile(path, "new"), os::FileWrite::kWritten) << c.name;
        std::string bytes;
        EXPECT_EQ(os::readRegularFile(path, 64, bytes), os::FileRead::kRead) << c.name;
        EXPECT_EQ(bytes, "new") << c.name;
        EXPECT_EQ(os::readRegularFile(input, 64, bytes), os::FileRead::kRead) << c.name;
        EXPECT_EQ(bytes, "frame bytes") << c.name;
        if (c.linkTarget.empty()) {
            EXPECT_EQ(os::readRegularFile(taken, 64, bytes), os::FileRead::kRead) << c.name;
            EXPECT_EQ(bytes, "kept") << c.name;
        } else {
            EXPECT_TRUE(std::filesystem::is_symlink(nativePath(taken))) << c.name;
        }
        EXPECT_EQ(namesIn(dir.path()), before) << c.name << ": a scratch file stayed behind";
    }
}

// Scratch names this process would take next, already held by files of
// someone else's: each is passed over (created exclusively, never opened),
// and the replace lands under a free name. Serials below 32 are taken; the
// writer tries 64 from wherever its count stands.
TEST(OsFiles, ReplacingPassesOverScratchNamesAlreadyTaken) {
    TempDir dir;
    const std::string path = dir.file("result.log");
    writeBytes(path, "old");
#if defined(_WIN32)
    const std::string pid = std::to_string(GetCurrentProcessId());
#else
    const std::string pid = std::to_string(getpid());
#endif
    for (int k = 0; k < 32; ++k) writeBytes(os::scratchPrefixOf(path) + "." + pid + "." + std::to_string(k), "kept");
    const std::set<std::string> before = namesIn(dir.path());
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(os::replaceRegularFile(path, "new " + std::to_string(round)), os::FileWrite::kWritten);
        std::string bytes;
        EXPECT_EQ(os::readRegularFile(path, 64, bytes), os::FileRead::kRead);
        EXPECT_EQ(bytes, "new " + std::to_string(round));
    }
    for (int k = 0; k < 32; ++k) {
        std::string bytes;
        EXPECT_EQ(os::readRegularFile(os::scratchPrefixOf(path) + "." + pid + "." + std::to_string(k), 64, bytes),
                  os::FileRead::kRead);
        EXPECT_EQ(bytes, "kept") << k;
    }
    EXPECT_EQ(namesIn(dir.path()), before) << "a scratch file stayed behind";
}

// On a volume with no byte left the replace fails, the old file stays whole
// and no scratch file is left to hold the space; once room is made it works.
TEST(OsFiles, AFullVolumeKeepsTheOldFileAndLeavesNoScratchFile) {
    SmallVolume volume(64 * 1024);
    if (!volume.why().empty()) GTEST_SKIP() << volume.why();
    const std::string path = volume.file("result.log");
    ASSERT_EQ(os::replaceRegularFile(path, "status=running\n"), os::FileWrite::kWritten);
    ASSERT_GT(volume.fill("filler"), 0u);
    const std::set<std::string> full = namesIn(volume.path());

    EXPECT_EQ(os::replaceRegularFile(path, std::string(16 * 1024, 'x')), os::FileWrite::kFailed);
    std::string bytes;
    EXPECT_EQ(os::readRegularFile(path, 1 << 20, bytes), os::FileRead::kRead);
    EXPECT_EQ(bytes, "status=running\n");
    EXPECT_EQ(namesIn(volume.path()), full);
    ASSERT_TRUE(os::freeBytesAt(path).has_value());
    EXPECT_LT(*os::freeBytesAt(path), 16u * 1024u);

    ASSERT_TRUE(os::removeFile(volume.file("filler")));
    EXPECT_EQ(os::replaceRegularFile(path, "status=failed\n"), os::FileWrite::kWritten);
    EXPECT_EQ(os::readRegularFile(path, 1 << 20, bytes), os::FileRead::kRead);
    EXPECT_EQ(bytes, "status=failed\n");
}

// An output written in pieces lands as written, also after an overwrite of
// its start; what cannot hold a regular file is refused before a byte goes out.
TEST(OsFiles, AnOutputFileTakesPiecesAndAnOverwriteOfItsStart) {
    TempDir dir;
    const std::string path = dir.file(kLeaf);
    {
        os::OutputFile file(path);
        ASSERT_EQ(file.status(), os::FileWrite::kWritten);
        EXPECT_TRUE(file.append("II*\0\0\0\0\0", 8));
        EXPECT_TRUE(file.append("strips", 6));
        EXPECT_TRUE(file.writeAt(4, "\x0e\0\0\0", 4));
        EXPECT_TRUE(file.append("directory", 9));
        EXPECT_TRUE(file.close());
    }
    std::string bytes;
    EXPECT_TRUE(listedByExactName(dir.path(), kLeaf));
    ASSERT_EQ(os::readRegularFile(path, 1024, bytes), os::FileRead::kRead);
    EXPECT_EQ(bytes, std::string("II*\0\x0e\0\0\0stripsdirectory", 23));

    // An existing file is replaced whole on close, and left as it was when the
    // writer is abandoned without one.
    {
        os::OutputFile file(path);
        EXPECT_TRUE(file.append("abandoned", 9));
    }
    ASSERT_EQ(os::readRegularFile(path, 1024, bytes), os::FileRead::kRead);
    EXPECT_EQ(bytes, std::string("II*\0\x0e\0\0\0stripsdirectory", 23));
    {
        os::OutputFile file(path);
        EXPECT_TRUE(file.append("new", 3));
        EXPECT_TRUE(file.close());
    }
    ASSERT_EQ(os::readRegularFile(path, 1024, bytes), os::FileRead::kRead);
    EXPECT_EQ(bytes, "new");

    struct Refusal {
        const char* what;
        std::string path;
        os::FileWrite status;
    };
    std::vector<Refusal> refusals = {
        {"a folder", dir.path(), os::FileWrite::kNotRegular},
        {"a missing folder", dir.file("missing") + kPathSeparator + "x.tif", os::FileWrite::kCannotOpen},
        {"no name", "", os::FileWrite::kCannotOpen},
    };
#if !defined(_WIN32)
    // A pipe without a reader: opened for writing it would wait for ever.
    const std::string fifo = dir.file("pipe.tif");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    refusals.push_back({"a pipe", fifo, os::FileWrite::kNotRegular});
#endif
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        os::OutputFile file(r.path);
        EXPECT_EQ(file.status(), r.status);
        EXPECT_FALSE(file.append("x", 1));
        EXPECT_FALSE(file.close());
    }
}

// A volume that fills: the append that falls short fails, and so does
// everything after it, the close among them.
TEST(OsFiles, AnOutputFileOnAFullVolumeFailsFromTheShortWriteOn) {
    SmallVolume volume(64 * 1024);
    if (!volume.why().empty()) GTEST_SKIP() << volume.why();
    os::OutputFile file(volume.file("stack.tif"));
    ASSERT_EQ(file.status(), os::FileWrite::kWritten);
    EXPECT_TRUE(file.append("II*\0\0\0\0\0", 8));
    const std::string strips(128 * 1024, 's');
    EXPECT_FALSE(file.append(strips.data(), strips.size()));
    EXPECT_EQ(file.status(), os::FileWrite::kFailed);
    EXPECT_FALSE(file.writeAt(4, "\0\0\0\0", 4));
    EXPECT_FALSE(file.close());
}
