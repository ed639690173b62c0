// Run-time HLSL compilation with the system's compiler, d3dcompiler_47.dll
// from the system folder, loaded on first use and kept for the life of the
// process.
#include "gpu_windows_com.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "gpu_front.h"

namespace velmora::gpu {

using detail::windows::Com;

namespace {

constexpr const wchar_t* kSystemCompiler = L"d3dcompiler_47.dll";

// The compile entry of `library`, or null with the reason in `why`. Each
// library is loaded once; a failed load is tried again on the next call.
pD3DCompile compilerEntry(const std::wstring& library, std::string& why) {
    static std::mutex lock;
    static auto* loaded = new std::map<std::wstring, pD3DCompile>;
    std::lock_guard<std::mutex> guard(lock);
    if (const auto found = loaded->find(library); found != loaded->end()) return found->second;
    const std::string name(library.begin(), library.end());
    // From the system folder only: a DLL of that name beside the host or in
    // the working folder must not be the one that runs.
    HMODULE module = LoadLibraryExW(library.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        why = "the HLSL compiler " + name + " could not be loaded (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    auto entry = reinterpret_cast<pD3DCompile>(reinterpret_cast<void*>(GetProcAddress(module, "D3DCompile")));
    if (entry == nullptr) {
        why = "the HLSL compiler " + name + " has no D3DCompile entry";
        FreeLibrary(module);
        return nullptr;
    }
    (*loaded)[library] = entry;
    return entry;
}

std::string text(ID3DBlob* blob) {
    if (blob == nullptr) return {};
    std::string out(static_cast<const char*>(blob->GetBufferPointer()), blob->GetBufferSize());
    // The compiler's text may end in a NUL of its own.
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

}  // namespace

namespace detail {

HResult compileNative(const void* source, std::size_t sourceLength, const char* sourceName, const char* entryPoint,
                      const char* target, std::uint32_t flags1, std::uint32_t flags2, std::shared_ptr<Blob>* code,
                      std::shared_ptr<Blob>* errors) {
    std::wstring library = kSystemCompiler;
    {
        auto& f = faults();
        std::lock_guard<std::mutex> guard(f.lock);
        if (f.compilerLibrary) library = *f.compilerLibrary;
    }
    std::string why;
    const pD3DCompile compile = compilerEntry(library, why);
    if (compile == nullptr) return compileFailure(errors, why);

    Com<ID3DBlob> bytes, messages;
    const HRESULT hr = compile(source, sourceLength, sourceName, nullptr, nullptr, entryPoint, target, flags1, flags2,
                               bytes.put(), messages.put());
    if (FAILED(hr) || !bytes) {
        if (errors != nullptr && messages) *errors = std::make_shared<Blob>(text(messages.get()));
        return FAILED(hr) ? hr : kFail;
    }
    *code = std::make_shared<Blob>(
        std::string(static_cast<const char*>(bytes->GetBufferPointer()), bytes->GetBufferSize()));
    return kOk;
}

}  // namespace detail
}  // namespace velmora::gpu
