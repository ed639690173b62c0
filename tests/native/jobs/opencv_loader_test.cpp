/*
 * Exercises the loader that brings in the OpenCV shared libraries, against the real dynamic
 * linker. The first test uses the libraries this process is linked to; the later ones pass their
 * own folder and name lists, with files placed in a temporary folder, to reach the failure paths
 * and pin the exact error text. The remaining tests cover the folder lookup for a loaded module
 * and the choice of a thread count.
 */
#include "jobs/opencv_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/auxv.h>

#include <cerrno>
#include <filesystem>

#include "os.h"
#include "temp_dir.h"

TEST(OpenCvLoading, LinkedLibrariesAreConfirmedAndTheSecondCallIsImmediate) {
    std::string error = "untouched";
    ASSERT_TRUE(VL_ensureOpenCvLoaded(error)) << error;
    EXPECT_TRUE(VL_ensureOpenCvLoaded(error));
    // Success leaves the caller's string alone, so the return value and not an empty error tells
    // the outcome.
    EXPECT_EQ(error, "untouched");

    const auto& names = VL_openCvLibraryNames();
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0].rfind("libopencv_core.so.", 0), 0u);
    EXPECT_EQ(names[1].rfind("libopencv_flann.so.", 0), 0u);
    EXPECT_EQ(names[2].rfind("libopencv_calib3d.so.", 0), 0u);
    EXPECT_EQ(names[3].rfind("libopencv_imgcodecs.so.", 0), 0u);
    EXPECT_EQ(names[4].rfind("libopencv_imgproc.so.", 0), 0u);
    // The add-on's own folder: where the test links it from.
    EXPECT_TRUE(std::filesystem::is_directory(VL_moduleFolderPath())) << VL_moduleFolderPath();
}

TEST(OpenCvLoading, AModuleKnownOnlyByABareNameHasNoFolder) {
    EXPECT_EQ(velmora::os::moduleFolderOf(nullptr), "");
    // The kernel's virtual library is listed by its bare name, with no folder.
    const auto vdso = getauxval(AT_SYSINFO_EHDR);
    if (vdso == 0) GTEST_SKIP() << "no virtual library in this process";
    Dl_info info{};
    // dladdr returns zero on failure, the reverse of most C calls, so nonzero is the good result
    // here.
    ASSERT_NE(dladdr(reinterpret_cast<const void*>(vdso), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    ASSERT_EQ(std::string(info.dli_fname).find('/'), std::string::npos) << info.dli_fname;
    EXPECT_EQ(velmora::os::moduleFolderOf(reinterpret_cast<const void*>(vdso)), "");
}

TEST(OpenCvLoading, LoadsByFullPathFromTheFolderAndNamesTheFirstMissingLibrary) {
    TempDir dir;
    const std::string folder = dir.path();
    // The order matters: the first library is already in the process, the second is absent until
    // the copy below, and the third stays absent throughout, so each attempt stops at a known
    // name.
    const std::vector<std::string> names = {VL_openCvLibraryNames()[0], "libvelmora_probe.so",
                                            "libvelmora_absent.so"};
    std::string error;
    EXPECT_FALSE(VL_loadOpenCvLibraries(folder, names, error));
    // The folder went in without a final slash and is reported with one. The third name is not
    // mentioned because loading stops at the first failure.
    EXPECT_EQ(error, "Failed to load OpenCV DLL from addon folder. Error code = " + std::to_string(ENOENT) +
                         ". DLL = libvelmora_probe.so\nAddon DLL folder = " + folder + "/");
    // With RTLD_NOLOAD, dlopen returns a handle just for a library already in the process, so null
    // shows that the failed attempt loaded nothing.
    EXPECT_EQ(dlopen("libvelmora_probe.so", RTLD_LAZY | RTLD_NOLOAD), nullptr);

    // Once the library is there a retry goes on from the start and stops at the next.
    std::filesystem::copy_file(VELMORA_PROBE_MODULE, dir.file("libvelmora_probe.so"));
    // This time the folder already ends in a slash, and the message must still show a single one.
    EXPECT_FALSE(VL_loadOpenCvLibraries(folder + "/", names, error));
    EXPECT_NE(error.find(". DLL = libvelmora_absent.so\nAddon DLL folder = " + folder + "/"), std::string::npos)
        << error;
    void* probe = dlopen((folder + "/libvelmora_probe.so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
    EXPECT_NE(probe, nullptr);
    // A successful RTLD_NOLOAD lookup also adds a reference, which has to be given back.
    if (probe != nullptr) dlclose(probe);

    // Already loaded: found without a folder.
    EXPECT_TRUE(VL_loadOpenCvLibraries("", {names[0], names[1]}, error));
    // Without a folder nothing is searched for.
    EXPECT_FALSE(VL_loadOpenCvLibraries("", {"libm.so.6.velmora-absent"}, error));
}

TEST(OpenCvLoading, AnUnloadableFileReportsTheSystemError) {
    TempDir dir;
    writeBytes(dir.file("libvelmora_garbage.so"), "this is not a library");
    std::string error;
    EXPECT_FALSE(VL_loadOpenCvLibraries(dir.path(), {"libvelmora_garbage.so"}, error));
    const std::string prefix = "Failed to load OpenCV DLL from addon folder. Error code = ";
    ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
    // std::stoi stops at the first character that is not a digit, here the full stop after the
    // code.
    const int code = std::stoi(error.substr(prefix.size()));
    EXPECT_NE(code, 0);
    EXPECT_NE(error.find(". DLL = libvelmora_garbage.so\n"), std::string::npos);
}

TEST(OpenCvLoading, ThreadCount) {
    struct Case {
        unsigned hardware;
        const char* variable;
        int expected;
    };
    // An unset, unreadable, zero or negative variable falls back to the hardware count, and a
    // hardware count of 0 becomes 4. The result is capped at 32 from either source: hardware 64
    // gives 32, and so does "100" on 8 threads. Parsing accepts a leading space and sign and
    // ignores what follows the digits, so " +6x" gives 6, while a number too large for an integer
    // ends at the cap.
    const std::vector<Case> cases = {
        {8, nullptr, 8},   {0, nullptr, 4},      {64, nullptr, 32},  {8, "0", 8},
        {8, "-3", 8},      {8, "abc", 8},        {8, "", 8},         {8, "100", 32},
        {8, "3", 3},       {0, "2", 2},          {8, " +6x", 6},     {8, "99999999999999999999999", 32},
        {64, "1", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VL_openCvThreadCount(c.hardware, c.variable), c.expected)
            << c.hardware << " / " << (c.variable ? c.variable : "(unset)");
    }
}
