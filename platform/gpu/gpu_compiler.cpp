// Run-time HLSL compilation to SPIR-V with shaderc.
#include <shaderc/shaderc.h>

#include <cstring>
#include <cctype>

#include "gpu_front.h"

namespace velmora::gpu {

namespace {

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// A cbuffer at a b register holds the root constants, which Vulkan passes as
// push constants; glslang wants the attribute there and no register.
std::string pushConstantsFromCbuffers(const std::string& source) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t found = source.find("cbuffer"); found != std::string::npos;
         found = source.find("cbuffer", found + 1)) {
        // A match before `at` lies in text already rewritten, and one preceded by a word character
        // is the tail of a longer name, such as "mycbuffer".
        if (found < at || (found > 0 && isWordChar(source[found - 1]))) continue;
        std::size_t i = found + 7;
        auto blanks = [&] {
            while (i < source.size() && std::isspace(static_cast<unsigned char>(source[i])) != 0) ++i;
        };
        // Moves i past the text only on a match. blanks() leaves i at most at source.size(), where
        // compare is still valid and simply finds no match.
        auto literal = [&](const char* text) {
            blanks();
            const std::size_t n = std::strlen(text);
            if (source.compare(i, n, text) != 0) return false;
            i += n;
            return true;
        };
        blanks();
        const std::size_t nameStart = i;
        while (i < source.size() && isWordChar(source[i])) ++i;
        const std::string name = source.substr(nameStart, i - nameStart);
        // Any mismatch leaves `at` alone, so a cbuffer without a b register is later copied out
        // unchanged.
        if (name.empty() || !literal(":") || !literal("register") || !literal("(") || !literal("b")) continue;
        const std::size_t digits = i;
        while (i < source.size() && std::isdigit(static_cast<unsigned char>(source[i])) != 0) ++i;
        // The bracket must follow the digits directly or after blanks, so "register(b0, space1)"
        // isn't rewritten.
        if (i == digits || !literal(")")) continue;
        // "cbuffer P : register(b0) {" becomes "[[vk::push_constant]] cbuffer P {": the text
        // before the match is copied, the head is replaced, and `at` moves past the closing
        // bracket so the body follows untouched.
        out.append(source, at, found - at);
        out += "[[vk::push_constant]] cbuffer " + name;
        at = i;
    }
    out.append(source, at, std::string::npos);
    return out;
}

// Owns the three shaderc handles, so each early return in compileNative releases them. Copying is
// deleted because two owners would release the same handles twice.
struct Compiler {
    shaderc_compiler_t compiler = shaderc_compiler_initialize();
    shaderc_compile_options_t options = shaderc_compile_options_initialize();
    shaderc_compilation_result_t result = nullptr;
    Compiler() = default;
    Compiler(const Compiler&) = delete;
    Compiler& operator=(const Compiler&) = delete;
    ~Compiler() {
        if (result != nullptr) shaderc_result_release(result);
        if (options != nullptr) shaderc_compile_options_release(options);
        if (compiler != nullptr) shaderc_compiler_release(compiler);
    }
};

}  // namespace

namespace detail {

// The unnamed parameters are the target and flags2, which CompileShader has already checked; the
// shader kind is fixed to compute below.
HResult compileNative(const void* source, std::size_t sourceLength, const char* sourceName, const char* entryPoint,
                      const char*, std::uint32_t flags1, std::uint32_t, std::shared_ptr<Blob>* code,
                      std::shared_ptr<Blob>* errors) {
    Compiler c;
    if (c.compiler == nullptr || c.options == nullptr) return kOutOfMemory;
    shaderc_compile_options_set_source_language(c.options, shaderc_source_language_hlsl);
    // SPIR-V 1.0: glslang still writes storage buffers the pre-1.3 way for HLSL.
    shaderc_compile_options_set_target_env(c.options, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_0);
    shaderc_compile_options_set_hlsl_io_mapping(c.options, true);
    // Shifts u registers by kUavBindingBase, so u2 lands on kUavBindingBase + 2. bindingOf
    // computes the same sum for the descriptors, and the two must change together.
    shaderc_compile_options_set_binding_base(c.options, shaderc_uniform_kind_unordered_access_view, kUavBindingBase);
    shaderc_compile_options_set_optimization_level(c.options, (flags1 & kCompileSkipOptimization) != 0
                                                                  ? shaderc_optimization_level_zero
                                                                  : shaderc_optimization_level_performance);
    const std::string text = pushConstantsFromCbuffers(std::string(static_cast<const char*>(source), sourceLength));
    c.result = shaderc_compile_into_spv(c.compiler, text.data(), text.size(), shaderc_compute_shader,
                                        sourceName != nullptr ? sourceName : "shader", entryPoint, c.options);
    if (c.result == nullptr) return kOutOfMemory;
    // The message belongs to c.result, which is released on return; compileFailure takes it as a
    // std::string, so the caller's blob doesn't depend on the handle.
    if (shaderc_result_get_compilation_status(c.result) != shaderc_compilation_status_success) {
        return compileFailure(errors, shaderc_result_get_error_message(c.result));
    }
    *code =
        std::make_shared<Blob>(std::string(shaderc_result_get_bytes(c.result), shaderc_result_get_length(c.result)));
    return kOk;
}

}  // namespace detail
}  // namespace velmora::gpu
