// Root signatures: the checks of the subset and a small binary encoding.
#include <cstring>

#include "gpu_internal.h"

namespace velmora::gpu {

namespace detail {
namespace {

// Turns a root signature description into a flat run of 32-bit words, and such a run back into a
// RootLayout. Both directions pass through buildLayout, so decoded bytes must meet the same limits
// as a fresh description. Encoding writes the checked layout, where append offsets are already
// resolved to numbers. Decoding rebuilds a description whose pointers lead into local vectors and
// hands it to the same check. SerializeRootSignature is the public way in and turns a refusal into
// an error blob.
constexpr std::uint32_t kMagic = 0x31535256;  // "VRS1"

// Appends the four bytes in the machine's own order, as Reader copies them back, so writer and
// reader must share a byte order.
void put(std::string& out, std::uint32_t value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); }

// A cursor over bytes it does not own; they must outlive it. A failed read leaves both the value
// and the position as they were.
struct Reader {
    const unsigned char* data;
    std::size_t length;
    std::size_t at = 0;
    bool next(std::uint32_t& value) {
        // `at` never passes `length`, so the subtraction cannot wrap, while `at + 4` could for a
        // huge length.
        if (length - at < sizeof value) return false;
        // Copied rather than cast, as the caller's pointer may not be aligned for a 32-bit read.
        std::memcpy(&value, data + at, sizeof value);
        at += sizeof value;
        return true;
    }
};

// Resolves "append" offsets and checks the parameters against the subset.
bool buildLayout(const RootSignatureDesc& desc, RootLayout& layout, std::string& error) {
    // Parameters are appended to `layout` as they pass, so after a refusal it may hold the ones
    // before the bad one and must not be used.
    if (desc.numStaticSamplers != 0) {
        error = "static samplers are not supported";
        return false;
    }
    if (desc.numParameters > 0 && desc.parameters == nullptr) {
        error = "the parameter array is missing";
        return false;
    }
    // Registers claimed so far over all tables, one row for SRVs and one for UAVs: SRV 3 and UAV 3
    // may both exist, but two ranges may not both name SRV 3.
    bool usedRegister[2][kMaxRegisters] = {};
    bool haveConstants = false;
    for (std::uint32_t p = 0; p < desc.numParameters; ++p) {
        const RootParameter& source = desc.parameters[p];
        RootParam param;
        param.type = source.parameterType;
        if (source.parameterType == RootParameterType::k32BitConstants) {
            if (haveConstants) {
                error = "only one parameter of root constants is supported";
                return false;
            }
            if (source.constants.registerSpace != 0 || source.constants.num32BitValues == 0 ||
                source.constants.num32BitValues > kMaxRootConstants) {
                error = "root constants must be 1 to 32 values in register space 0";
                return false;
            }
            haveConstants = true;
            param.constantRegister = source.constants.shaderRegister;
            param.constantCount = source.constants.num32BitValues;
        } else if (source.parameterType == RootParameterType::kDescriptorTable) {
            const auto& table = source.descriptorTable;
            if (table.numDescriptorRanges == 0 || table.descriptorRanges == nullptr) {
                error = "a descriptor table needs at least one range";
                return false;
            }
            // Where an appended range starts. It follows the range listed just before, not the
            // highest one: an appended range of 2 gets offset 0, an explicit offset 5 with 3
            // descriptors moves this to 8, and the next append gets 8.
            std::uint64_t next = 0;
            for (std::uint32_t r = 0; r < table.numDescriptorRanges; ++r) {
                const DescriptorRange& range = table.descriptorRanges[r];
                if (range.rangeType != DescriptorRangeType::kSrv && range.rangeType != DescriptorRangeType::kUav) {
                    error = "only shader-resource and unordered-access ranges are supported";
                    return false;
                }
                const int kind = range.rangeType == DescriptorRangeType::kUav ? 1 : 0;
                // The sum is taken in 64 bits, as base 0xFFFFFFFF plus 1 would wrap to 0 and pass.
                // Base 14 with 2 descriptors ends at 16 and passes; base 15 with 2 is refused. The
                // register loop below relies on this bound for its array index.
                if (range.registerSpace != 0 || range.numDescriptors == 0 ||
                    static_cast<std::uint64_t>(range.baseShaderRegister) + range.numDescriptors > kMaxRegisters) {
                    error = "descriptor ranges must lie in registers 0 to 15 of register space 0";
                    return false;
                }
                for (std::uint32_t i = 0; i < range.numDescriptors; ++i) {
                    bool& used = usedRegister[kind][range.baseShaderRegister + i];
                    if (used) {
                        error = "a shader register is bound twice";
                        return false;
                    }
                    used = true;
                }
                const std::uint64_t offset = range.offsetInDescriptorsFromTableStart == kDescriptorRangeOffsetAppend
                                                 ? next
                                                 : range.offsetInDescriptorsFromTableStart;
                // Keeps the cast to 32 bits below lossless: with one descriptor the highest offset
                // accepted is 0xFFFFFFFE.
                if (offset + range.numDescriptors > 0xFFFFFFFFull) {
                    error = "a descriptor range lies beyond the table";
                    return false;
                }
                param.ranges.push_back(RootRange{range.rangeType, range.numDescriptors, range.baseShaderRegister,
                                                 static_cast<std::uint32_t>(offset)});
                next = offset + range.numDescriptors;
            }
        } else {
            error = "unsupported root parameter type";
            return false;
        }
        // One entry for each parameter, in the order given, so an index here is also the root
        // parameter index.
        layout.params.push_back(std::move(param));
    }
    return true;
}

}  // namespace

bool encodeRootSignature(const RootSignatureDesc& desc, std::string& bytes, std::string& error) {
    // Checked into a local layout first, so a refused description adds nothing to `bytes`. The
    // words are appended, so the caller passes an empty string.
    RootLayout layout;
    if (!buildLayout(desc, layout, error)) return false;
    put(bytes, kMagic);
    // One table with a single range of 2 SRVs at register 0 takes eight words, 32 bytes: magic, 1,
    // the table type, 1, the range type, 2, 0, 0.
    put(bytes, static_cast<std::uint32_t>(layout.params.size()));
    for (const RootParam& param : layout.params) {
        put(bytes, static_cast<std::uint32_t>(param.type));
        if (param.type == RootParameterType::k32BitConstants) {
            put(bytes, param.constantRegister);
            put(bytes, param.constantCount);
            // A constants record ends here without a range count; the decoder branches on the same
            // type to stay in step.
            continue;
        }
        put(bytes, static_cast<std::uint32_t>(param.ranges.size()));
        for (const RootRange& range : param.ranges) {
            put(bytes, static_cast<std::uint32_t>(range.type));
            put(bytes, range.count);
            put(bytes, range.baseRegister);
            put(bytes, range.offset);
        }
    }
    return true;
}

bool decodeRootSignature(const void* data, std::size_t length, RootLayout& layout) {
    if (data == nullptr) return false;
    Reader in{static_cast<const unsigned char*>(data), length};
    std::uint32_t magic = 0;
    std::uint32_t count = 0;
    // The count is capped before the vectors are sized by it, so a damaged word cannot ask for a
    // huge allocation.
    if (!in.next(magic) || magic != kMagic || !in.next(count) || count > 64) return false;
    std::vector<RootParameter> params(count);
    // Sized once and never grown, and each inner vector is resized before its pointer is taken, so
    // the pointers stored in `params` stay valid until buildLayout has run.
    std::vector<std::vector<DescriptorRange>> ranges(count);
    for (std::uint32_t p = 0; p < count; ++p) {
        std::uint32_t type = 0;
        if (!in.next(type)) return false;
        // The value is not checked here: a type that is not constants is read as a table, and
        // buildLayout refuses it if it is not one. A range count of zero is left to it in the same
        // way.
        params[p].parameterType = static_cast<RootParameterType>(type);
        if (params[p].parameterType == RootParameterType::k32BitConstants) {
            if (!in.next(params[p].constants.shaderRegister) || !in.next(params[p].constants.num32BitValues)) {
                return false;
            }
            continue;
        }
        std::uint32_t rangeCount = 0;
        if (!in.next(rangeCount) || rangeCount > 64) return false;
        ranges[p].resize(rangeCount);
        for (DescriptorRange& range : ranges[p]) {
            std::uint32_t rangeType = 0;
            if (!in.next(rangeType) || !in.next(range.numDescriptors) || !in.next(range.baseShaderRegister) ||
                !in.next(range.offsetInDescriptorsFromTableStart)) {
                return false;
            }
            range.rangeType = static_cast<DescriptorRangeType>(rangeType);
        }
        params[p].descriptorTable.numDescriptorRanges = rangeCount;
        params[p].descriptorTable.descriptorRanges = ranges[p].data();
    }
    // Bytes left over mean the blob is not what the encoder wrote, so the length must match
    // exactly.
    if (in.at != length) return false;
    RootSignatureDesc desc;
    desc.numParameters = count;
    desc.parameters = params.data();
    std::string error;
    // buildLayout only appends, so whatever the caller's layout held must go first. Failures above
    // this point leave it untouched.
    layout = RootLayout{};
    return buildLayout(desc, layout, error);
}

}  // namespace detail

Blob::Blob(std::string bytes) : bytes_(std::move(bytes)) {}

HResult SerializeRootSignature(const RootSignatureDesc* desc, std::uint32_t version, std::shared_ptr<Blob>* blob,
                               std::shared_ptr<Blob>* error) {
    // Counted before the arguments are looked at, so a call with bad arguments still takes a
    // number in the seam's count.
    if (const HResult injected = detail::countCall(); failed(injected)) return injected;
    if (desc == nullptr || blob == nullptr) return kInvalidArgument;
    std::string bytes;
    std::string reason;
    if (version != kRootSignatureVersion1) {
        reason = "only root signature version 1 is supported";
    } else if (detail::encodeRootSignature(*desc, bytes, reason)) {
        *blob = std::make_shared<Blob>(std::move(bytes));
        return kOk;
    }
    // Reached for a wrong version or a refused description, with `*blob` left alone. A null `desc`
    // or `blob` has already returned without any text.
    if (error != nullptr) *error = std::make_shared<Blob>(reason);
    return kInvalidArgument;
}

}  // namespace velmora::gpu
