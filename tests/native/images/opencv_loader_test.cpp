/*
 * Checks how the OpenCV libraries get loaded, and how many threads OpenCV is given. The first test
 * makes sure the linked libraries are in the process. The loading tests then use those names as
 * entries that are already present, beside a probe module copied into a temporary folder, a name
 * with no file behind it and a text file posing as a library. Failures are compared by message
 * text, so the wording, the error code and the folder's closing separator are all part of what is
 * pinned here.
 */
#include "images/opencv_loader.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <dlfcn.h>
#include <sys/auxv.h>
#endif

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "os.h"
#include "jobs/temp_dir.h"

namespace {

#if defined(_WIN32)
// "libopencv_core460.dll" for 4.6.0.
bool namesOpenCvModule(const std::string& name, const std::string& module) {
    const std::string prefix = "libopencv_" + module;
    // The length test comes first, so that the digit lookup stays inside the name and the version
    // cannot overlap the extension. For "core" the prefix has 14 characters and
    // "libopencv_core460.dll" has 21, more than the 18 needed.
    return name.rfind(prefix, 0) == 0 && name.size() > prefix.size() + 4 &&
           std::isdigit(static_cast<unsigned char>(name[prefix.size()])) != 0 &&
           name.compare(name.size() - 4, 4, ".dll") == 0;
}
const std::string kLoaderProbe = "velmora_probe.dll";
const std::string kLoaderAbsent = "velmora_absent.dll";
const std::string kLoaderGarbage = "velmora_garbage.dll";
#else
bool namesOpenCvModule(const std::string& name, const std::string& module) {
    // The closing dot demands a version after ".so", so a bare "libopencv_core.so" does not match.
    return name.rfind("libopencv_" + module + ".so.", 0) == 0;
}
const std::string kLoaderProbe = "libvelmora_probe.so";
const std::string kLoaderAbsent = "libvelmora_absent.so";
const std::string kLoaderGarbage = "libvelmora_garbage.so";
#endif

}  // namespace

TEST(OpenCvLoading, LinkedLibrariesAreConfirmedAndTheSecondCallIsImmediate) {
    // The marker text shows that a successful call leaves the caller's string alone.
    std::string error = "untouched";
    ASSERT_TRUE(VL_ensureOpenCvLoaded(error)) << error;
    EXPECT_TRUE(VL_ensureOpenCvLoaded(error));
    EXPECT_EQ(error, "untouched");

    const auto& names = VL_openCvLibraryNames();
    ASSERT_EQ(names.size(), 5u);
    EXPECT_TRUE(namesOpenCvModule(names[0], "core")) << names[0];
    EXPECT_TRUE(namesOpenCvModule(names[1], "flann")) << names[1];
    EXPECT_TRUE(namesOpenCvModule(names[2], "calib3d")) << names[2];
    EXPECT_TRUE(namesOpenCvModule(names[3], "imgcodecs")) << names[3];
    EXPECT_TRUE(namesOpenCvModule(names[4], "imgproc")) << names[4];
    for (const std::string& name : names) EXPECT_TRUE(velmora::os::isLibraryLoaded(name)) << name;
    // The add-on's own folder: where the test links it from.
    EXPECT_TRUE(std::filesystem::is_directory(VL_moduleFolderPath())) << VL_moduleFolderPath();
}

TEST(OpenCvLoading, AModuleKnownOnlyByABareNameHasNoFolder) {
    EXPECT_EQ(velmora::os::moduleFolderOf(nullptr), "");
#if defined(_WIN32)
    GTEST_SKIP() << "Windows lists every module with its full path";
#else
    // The kernel's virtual library is listed by its bare name, with no folder.
    const auto vdso = getauxval(AT_SYSINFO_EHDR);
    if (vdso == 0) GTEST_SKIP() << "no virtual library in this process";
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<const void*>(vdso), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    // The lookup below proves something only if the listed name really has no folder part.
    ASSERT_EQ(std::string(info.dli_fname).find('/'), std::string::npos) << info.dli_fname;
    EXPECT_EQ(velmora::os::moduleFolderOf(reinterpret_cast<const void*>(vdso)), "");
#endif
}

TEST(OpenCvLoading, LoadsByFullPathFromTheFolderAndNamesTheFirstMissingLibrary) {
    TempDir dir;
    const std::string folder = dir.path();
    // The order matters: the first entry is already loaded, so the probe is the first that can
    // fail, and the absent one is reached only once the probe loads.
    const std::vector<std::string> names = {VL_openCvLibraryNames()[0], kLoaderProbe, kLoaderAbsent};
    std::string error;
    EXPECT_FALSE(VL_loadOpenCvLibraries(folder, names, error));
    EXPECT_EQ(error, "Failed to load OpenCV DLL from addon folder. Error code = " + std::to_string(ENOENT) +
                         ". DLL = " + kLoaderProbe + "\nAddon DLL folder = " + folder + kPathSeparator);
    EXPECT_FALSE(velmora::os::isLibraryLoaded(kLoaderProbe));

    // Once the library is there a retry goes on from the start and stops at the next.
    std::filesystem::copy_file(VELMORA_PROBE_MODULE, dir.file(kLoaderProbe));
    // The folder now ends in a separator, yet the message must still show just one.
    EXPECT_FALSE(VL_loadOpenCvLibraries(folder + kPathSeparator, names, error));
    EXPECT_NE(error.find(". DLL = " + kLoaderAbsent + "\nAddon DLL folder = " + folder + kPathSeparator), std::string::npos)
        << error;
    // The failed call does not unload what it had loaded before the failure.
    EXPECT_TRUE(velmora::os::isLibraryLoaded(kLoaderProbe));

    // Already loaded: found without a folder.
    EXPECT_TRUE(VL_loadOpenCvLibraries("", {names[0], names[1]}, error));
    // Without a folder nothing is searched for.
    EXPECT_FALSE(VL_loadOpenCvLibraries("", {"libm.so.6.velmora-absent"}, error));
}

TEST(OpenCvLoading, AnUnloadableFileReportsTheSystemError) {
    TempDir dir;
    writeBytes(dir.file(kLoaderGarbage), "this is not a library");
    std::string error;
    EXPECT_FALSE(VL_loadOpenCvLibraries(dir.path(), {kLoaderGarbage}, error));
    const std::string prefix = "Failed to load OpenCV DLL from addon folder. Error code = ";
    ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
    // The number is followed by ". DLL", where stoi stops. Its value depends on the system, so
    // only zero is ruled out.
    const int code = std::stoi(error.substr(prefix.size()));
    EXPECT_NE(code, 0);
    EXPECT_NE(error.find(". DLL = " + kLoaderGarbage + "\n"), std::string::npos);
}

TEST(OpenCvLoading, ThreadCount) {
    struct Case {
        unsigned hardware;
        const char* variable;
        int expected;
    };
    // An unknown hardware count of 0 becomes 4, and results are capped at 32. The variable wins
    // when it starts with a positive number, so " +6x" gives 6 and a number too large to hold
    // gives 32, while "0", "-3", "abc" and an empty text fall back to the hardware count.
    const std::vector<Case> cases = {
        {8, nullptr, 8},   {0, nullptr, 4},      {64, nullptr, 32},  {8, "0", 8},
        {8, "-3", 8},      {8, "abc", 8},        {8, "", 8},         {8, "100", 32},
        {8, "3", 3},       {0, "2", 2},          {8, " +6x", 6},     {8, "99999999999999999999999", 32},
        {64, "1", 1},
    };
    for (const auto& c : cases) {
        // A null char pointer must not be streamed, hence the placeholder for an unset variable.
        EXPECT_EQ(VL_openCvThreadCount(c.hardware, c.variable), c.expected)
            << c.hardware << " / " << (c.variable ? c.variable : "(unset)");
    }
}
