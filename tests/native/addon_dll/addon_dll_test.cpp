// The add-on DLL loaded as the host loads it: by its full path, its two
// exports resolved by name, init called with the host's table, terminate, and
// the library freed. OpenCV is imported lazily: without OpenCV's DLLs the
// add-on still loads and answers, and an image call reports the loader's
// error; with them beside it, the same call loads them from there. A worker
// still inside the add-on keeps it loaded past the host's FreeLibrary.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_host.h"
#include "native/jobs/temp_dir.h"

namespace {

using fakehost::FakeHost;
using fakehost::PromiseState;

std::wstring wide(const std::string& text) {
    const std::filesystem::path path = nativePath(text);
    return path.wstring();
}

std::vector<std::string> openCvDllNames() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(VELMORA_OPENCV_DLLS)) {
        if (entry.path().extension() == ".dll") names.push_back(entry.path().filename().string());
    }
    return names;
}

bool anyLoaded(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (GetModuleHandleW(wide(name).c_str()) != nullptr) return true;
    }
    return false;
}

// The add-on copied into a fresh folder (named outside ASCII, as a user's
// plug-in folder may be), optionally with OpenCV's DLLs.
struct AddonFolder {
    TempDir dir;
    std::string folder = dir.file("Zusatz-追加");
    std::string dll = folder + kPathSeparator + "velmora_addon.dll";
    explicit AddonFolder(bool withOpenCv) {
        std::filesystem::create_directory(nativePath(folder));
        std::filesystem::copy_file(VELMORA_ADDON_DLL, nativePath(dll));
        if (!withOpenCv) return;
        for (const std::string& name : openCvDllNames()) {
            std::filesystem::copy_file(std::filesystem::path(VELMORA_OPENCV_DLLS) / name,
                                       nativePath(folder + kPathSeparator + name));
        }
    }
};

// A small grey document published to the shared live cache, then a Dynamic
// Contrast preview of it: the first call that needs OpenCV.
addon_value previewNeedingOpenCv(FakeHost& host) {
    const std::string token = FakeHost::get(host.call("live_cache_begin", {host.string("4|4")})).text;
    EXPECT_EQ(FakeHost::get(host.call("live_cache_chunk_buffer",
                                      {host.string(token + "|0"), host.arrayBuffer(std::vector<std::uint8_t>(48, 90))}))
                  .text,
              "48");
    const std::string revision = FakeHost::get(host.call("live_cache_commit", {host.string(token)})).text;
    const addon_value promise = host.call(
        "preview_dynamic_contrast_async",
        {host.string("{\"generation\":" + revision + ",\"targetWidth\":4,\"targetHeight\":4}")});
    host.settle(promise);
    return promise;
}

struct Loaded {
    HMODULE module = nullptr;
    FakeHost::AddonInit init = nullptr;
    void (*terminate)() = nullptr;
};

Loaded load(const std::string& dll) {
    Loaded loaded;
    loaded.module = LoadLibraryW(wide(dll).c_str());
    if (loaded.module == nullptr) return loaded;
    loaded.init = reinterpret_cast<FakeHost::AddonInit>(
        reinterpret_cast<void*>(GetProcAddress(loaded.module, "uxp_addon_init")));
    loaded.terminate =
        reinterpret_cast<void (*)()>(reinterpret_cast<void*>(GetProcAddress(loaded.module, "uxp_addon_terminate")));
    return loaded;
}

TEST(AddonDll, LoadsWithoutOpenCvAndReportsItMissingAtTheFirstImageCall) {
    const std::vector<std::string> openCv = openCvDllNames();
    ASSERT_GE(openCv.size(), 5u);
    ASSERT_FALSE(anyLoaded(openCv));
    AddonFolder addon(false);
    Loaded loaded = load(addon.dll);
    ASSERT_NE(loaded.module, nullptr) << "LoadLibraryW failed with " << GetLastError();
    ASSERT_NE(loaded.init, nullptr);
    ASSERT_NE(loaded.terminate, nullptr);
    EXPECT_FALSE(anyLoaded(openCv));
    {
        FakeHost host;
        ASSERT_EQ(host.initWith(loaded.init), host.exports());
        EXPECT_EQ(FakeHost::get(host.exports()).properties.size(), 56u);
        EXPECT_EQ(FakeHost::get(host.call("my_function", {})).text, "Velmora Native Add-on v32.7");

        const addon_value promise = previewNeedingOpenCv(host);
        ASSERT_EQ(FakeHost::get(promise).state, PromiseState::Rejected);
        const std::string message = FakeHost::get(promise).settledWith->text;
        EXPECT_NE(message.find("Failed to load OpenCV DLL from addon folder. Error code = "), std::string::npos)
            << message;
        EXPECT_NE(message.find("Addon DLL folder = " + addon.folder + kPathSeparator), std::string::npos) << message;
        host.joinWorkers();
    }
    loaded.terminate();
    EXPECT_NE(FreeLibrary(loaded.module), 0);
}

TEST(AddonDll, LoadsOpenCvFromItsOwnFolder) {
    const std::vector<std::string> openCv = openCvDllNames();
    ASSERT_FALSE(anyLoaded(openCv));
    AddonFolder addon(true);
    Loaded loaded = load(addon.dll);
    ASSERT_NE(loaded.module, nullptr) << "LoadLibraryW failed with " << GetLastError();
    EXPECT_FALSE(anyLoaded(openCv));
    {
        FakeHost host;
        host.initWith(loaded.init);
        const addon_value promise = previewNeedingOpenCv(host);
        ASSERT_EQ(FakeHost::get(promise).state, PromiseState::Resolved)
            << (FakeHost::get(promise).settledWith ? FakeHost::get(promise).settledWith->text : "");
        const std::string answer = FakeHost::get(promise).settledWith->text;
        EXPECT_EQ(answer.rfind("4|4|", 0), 0u) << answer;
        host.joinWorkers();
    }
    // Loaded from the add-on's folder, not from anywhere else.
    wchar_t name[MAX_PATH] = {};
    bool fromFolder = false;
    for (const std::string& dll : openCv) {
        const HMODULE module = GetModuleHandleW(wide(dll).c_str());
        if (module == nullptr || GetModuleFileNameW(module, name, MAX_PATH) == 0) continue;
        const std::filesystem::path loadedFrom = std::filesystem::path(name).parent_path();
        EXPECT_TRUE(std::filesystem::equivalent(loadedFrom, nativePath(addon.folder))) << dll;
        fromFolder = true;
    }
    EXPECT_TRUE(fromFolder);
    loaded.terminate();
    EXPECT_NE(FreeLibrary(loaded.module), 0);
}

// The detached worker behind a preview hands its result to the script thread
// and only then leaves the add-on's code. Held right there, it must keep the
// add-on loaded through the host's terminate and FreeLibrary; let go, it ends
// and the add-on is unloaded.
TEST(AddonDll, StaysLoadedUntilItsLastWorkerHasLeftIt) {
    AddonFolder addon(false);
    Loaded loaded = load(addon.dll);
    ASSERT_NE(loaded.module, nullptr) << "LoadLibraryW failed with " << GetLastError();
    const std::wstring dllName = wide(addon.dll);
    const DWORD testThread = GetCurrentThreadId();
    const HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE letGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(held, nullptr);
    ASSERT_NE(letGo, nullptr);
    {
        FakeHost host;
        // Declared after the host so that an early return lets the worker go
        // while the host still stands.
        struct LetGo {
            HANDLE event;
            ~LetGo() { SetEvent(event); }
        } letGoOnExit{letGo};
        host.afterScheduleOnScript = [&] {
            if (GetCurrentThreadId() == testThread) return;
            SetEvent(held);
            WaitForSingleObject(letGo, INFINITE);
        };
        host.initWith(loaded.init);
        const addon_value promise = previewNeedingOpenCv(host);
        // Resolved or rejected, as OpenCV is loaded by now or not.
        EXPECT_NE(FakeHost::get(promise).state, PromiseState::Pending);
        ASSERT_EQ(WaitForSingleObject(held, 120000), WAIT_OBJECT_0) << "the worker never handed its result over";
        host.joinWorkers();
        loaded.terminate();
        EXPECT_NE(FreeLibrary(loaded.module), 0);
        EXPECT_EQ(GetModuleHandleW(dllName.c_str()), loaded.module) << "unloaded under a running worker";

        SetEvent(letGo);
        // The worker's last steps, however slowly a loaded machine runs them.
        bool unloaded = false;
        for (int waited = 0; waited < 120000 && !unloaded; ++waited) {
            unloaded = GetModuleHandleW(dllName.c_str()) == nullptr;
            if (!unloaded) Sleep(1);
        }
        EXPECT_TRUE(unloaded) << "still loaded after its worker ended";
    }
    CloseHandle(letGo);
    CloseHandle(held);
}

}  // namespace
