#include "caches/live_caches.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "text/base64.h"
#include "text/failure.h"
#include "text/fields.h"
#include "os.h"

VL_SharedLiveSourceCache& VL_sharedLiveSourceCache() {
    static auto* cache = new VL_SharedLiveSourceCache;
    return *cache;
}

VL_ArcsinhSourceCache& VL_arcsinhOverviewCache() {
    static auto* cache = new VL_ArcsinhSourceCache;
    return *cache;
}

VL_ArcsinhSourceCache& VL_arcsinhViewportCache() {
    static auto* cache = new VL_ArcsinhSourceCache;
    return *cache;
}

namespace {

// The refusal texts of one cache. The shared cache names its transfers
// "shared live" at the begin and "Star Glow" elsewhere; an Arcsinh cache says
// "Arcsinh <name>" throughout.
class TransferTexts {
public:
    static TransferTexts shared() { return TransferTexts("shared live", "Star Glow"); }
    static TransferTexts arcsinh(const std::string& name) {
        return TransferTexts("Arcsinh " + name, "Arcsinh " + name);
    }

    [[noreturn]] void beginPayload() const { VL_fail("Invalid " + begin_ + " transfer begin payload."); }
    [[noreturn]] void dimensions() const { VL_fail("Invalid " + begin_ + " transfer dimensions."); }
    [[noreturn]] void tooLarge() const { VL_fail("The " + subject_ + " source is too large for this build."); }
    [[noreturn]] void binaryPayload() const { VL_fail("Invalid " + subject_ + " binary transfer payload."); }
    [[noreturn]] void chunkPayload() const { VL_fail("Invalid " + subject_ + " transfer chunk payload."); }
    [[noreturn]] void token() const { VL_fail("The " + subject_ + " transfer token is no longer valid."); }
    [[noreturn]] void noTransfer() const { VL_fail("No " + subject_ + " source transfer is active."); }
    [[noreturn]] void exceeds() const { VL_fail("The " + subject_ + " source chunk exceeds the target buffer."); }
    [[noreturn]] void sequential() const { VL_fail(subject_ + " source chunks must be transferred sequentially."); }
    [[noreturn]] void noData() const { VL_fail("The " + subject_ + " source chunk has no data."); }
    [[noreturn]] void incomplete(std::uint64_t received, std::uint64_t size) const {
        VL_fail("The " + subject_ + " source transfer is incomplete. Received " + std::to_string(received) + " of " +
                std::to_string(size) + " bytes.");
    }
    [[noreturn]] void beyondMemory(std::uint64_t bytes, std::uint64_t available) const {
        VL_fail("The " + subject_ + " source needs " + std::to_string(bytes) + " bytes, more than the " +
                std::to_string(available) + " bytes of memory available.");
    }
    [[noreturn]] void outOfMemory(std::uint64_t bytes) const {
        VL_fail("Not enough memory to stage the " + subject_ + " source (" + std::to_string(bytes) + " bytes).");
    }

private:
    TransferTexts(std::string begin, std::string subject) : begin_(std::move(begin)), subject_(std::move(subject)) {}

    std::string begin_;
    std::string subject_;
};

// Byte count of a staging buffer, refused beyond 64 bits.
std::uint64_t stagingBytes(std::int32_t width, std::int32_t height, std::uint64_t bytesPerComponent,
                           const TransferTexts& texts) {
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(bytesPerComponent, static_cast<std::uint64_t>(height), &count) ||
        __builtin_mul_overflow(count, static_cast<std::uint64_t>(width), &count) ||
        __builtin_mul_overflow(count, std::uint64_t{3}, &count)) {
        texts.tooLarge();
    }
    return count;
}

// Bytes of the preview pyramid a commit builds for a width x height source.
std::uint64_t pyramidBytes(std::int32_t width, std::int32_t height) {
    std::uint64_t total = 0;
    std::uint64_t w = static_cast<std::uint64_t>(width);
    std::uint64_t h = static_cast<std::uint64_t>(height);
    if (w < 2 || h < 2) return 0;
    while (w > 1024 || h > 1024) {
        w = (w + 1) / 2;
        h = (h + 1) / 2;
        total += w * h * 3;
    }
    return total;
}

// Refuses a begin whose transfer and commit need `needed` bytes in all, of
// which the staging buffer (`staging` bytes) may reuse what `current` holds;
// the caller holds the mutex.
void checkMemory(std::uint64_t needed, std::uint64_t staging, const std::vector<std::uint8_t>& current,
                 const std::optional<std::uint64_t>& budget, const TransferTexts& texts) {
    if (!budget) return;
    const std::uint64_t fresh = current.capacity() >= staging ? needed - staging : needed;
    if (fresh > *budget) texts.beyondMemory(needed, *budget);
}

// Reserves room for `count` staging bytes without writing them (the chunks
// do), reusing the storage when it is large enough. A fresh buffer is
// reserved before anything is replaced, so a failed allocation leaves the
// cache as it was; the old storage goes to `discard`, which the caller frees
// after unlocking.
void prepareStaging(std::vector<std::uint8_t>& staging, std::uint64_t count, std::vector<std::uint8_t>& discard,
                    const TransferTexts& texts) {
    if (staging.capacity() >= count) {
        staging.clear();
        return;
    }
    std::vector<std::uint8_t> fresh;
    try {
        fresh.reserve(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        texts.outOfMemory(count);
    } catch (const std::length_error&) {
        texts.outOfMemory(count);
    }
    staging.swap(fresh);
    discard.swap(fresh);
}

std::uint64_t nextToken(std::uint64_t token) { return token + 1 == 0 ? 1 : token + 1; }

// A begin's size: `count` staging bytes of a width x height source, `needed`
// bytes in all once committed.
struct StagingSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint64_t count = 0;
    std::uint64_t needed = 0;
};

// Starts a transfer into `cache` under its mutex and answers the new token;
// `also` records what one kind of cache keeps beyond the common fields.
template <typename Cache, typename Also>
std::string beginStaging(Cache& cache, const StagingSize& size, const TransferTexts& texts, Also also) {
    const std::optional<std::uint64_t> budget = VL_liveMemoryBudget();
    std::vector<std::uint8_t> discard;  // freed after the lock is released
    std::lock_guard<std::mutex> lock(cache.mutex);
    checkMemory(size.needed, size.count, cache.staging, budget, texts);
    prepareStaging(cache.staging, size.count, discard, texts);
    cache.transferToken = nextToken(cache.transferToken);
    cache.stagingWidth = size.width;
    cache.stagingHeight = size.height;
    also(cache);
    cache.received = 0;
    cache.stagingSize = size.count;
    return std::to_string(cache.transferToken);
}

// The chunk checks and copy, common to both kinds of cache; the caller holds the mutex.
template <typename Cache>
std::uint64_t copyChunk(Cache& cache, std::uint64_t token, std::uint64_t offset, const std::uint8_t* data,
                        std::size_t length, const TransferTexts& texts) {
    if (token == 0 || token != cache.transferToken) texts.token();
    if (cache.stagingSize == 0) texts.noTransfer();
    const std::uint64_t size = cache.stagingSize;
    if (offset > size || length > size - offset) texts.exceeds();
    if (offset != cache.received) texts.sequential();
    if (length > 0 && data == nullptr) texts.noData();
    // Within the capacity reserved at the begin: no reallocation, no throw.
    if (length > 0) cache.staging.insert(cache.staging.end(), data, data + length);
    cache.received += length;
    return cache.received;
}

template <typename Cache>
std::string chunkFromBytes(Cache& cache, const std::string& metadata, const std::uint8_t* data, std::size_t length,
                           const TransferTexts& texts) {
    const auto fields = VL_splitPipeFields(metadata, 2);
    if (fields.size() != 2) texts.binaryPayload();
    const std::uint64_t token = VL_fieldToUint64(fields[0], "token");
    const std::uint64_t offset = VL_fieldToUint64(fields[1], "offset");
    std::lock_guard<std::mutex> lock(cache.mutex);
    return std::to_string(copyChunk(cache, token, offset, data, length, texts));
}

template <typename Cache>
std::string chunkFromBase64(Cache& cache, const std::string& metadata, const TransferTexts& texts) {
    const auto fields = VL_splitPipeFields(metadata, 3);
    if (fields.size() != 3) texts.chunkPayload();
    const std::vector<std::uint8_t> bytes = VL_base64Decode(fields[2]);
    return chunkFromBytes(cache, fields[0] + "|" + fields[1], bytes.data(), bytes.size(), texts);
}

// Checks that a commit names the current, complete transfer; mutex held.
template <typename Cache>
void checkCommit(const Cache& cache, std::uint64_t token, const TransferTexts& texts) {
    if (token == 0 || token != cache.transferToken) texts.token();
    if (cache.stagingSize == 0 || cache.received != cache.stagingSize) {
        texts.incomplete(cache.received, cache.stagingSize);
    }
}

// 16-bit to 8-bit by table: the rounded (v x 255 + 32767) / 65535 of every value.
const std::uint8_t* table16to8() {
    static const auto* table = [] {
        auto* t = new std::uint8_t[65536];
        for (std::uint32_t v = 0; v < 65536; ++v) t[v] = static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
        return t;
    }();
    return table;
}

std::vector<std::uint8_t> convert16(const std::vector<std::uint8_t>& staging) {
    std::vector<std::uint8_t> out(staging.size() / 2);
    const std::uint8_t* table = table16to8();
    const std::uint8_t* in = staging.data();
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = table[std::uint32_t{in[2 * i]} | (std::uint32_t{in[2 * i + 1]} << 8)];
    }
    return out;
}

std::vector<std::uint8_t> convert32(const std::vector<std::uint8_t>& staging) {
    std::vector<std::uint8_t> out(staging.size() / 4);
    const std::uint8_t* in = staging.data();
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint32_t bits = std::uint32_t{in[4 * i]} | (std::uint32_t{in[4 * i + 1]} << 8) |
                                   (std::uint32_t{in[4 * i + 2]} << 16) | (std::uint32_t{in[4 * i + 3]} << 24);
        float f = 0.0f;
        std::memcpy(&f, &bits, sizeof f);
        double v = f;
        if (!(v <= 1.0)) v = 1.0;  // the upper bound first: it also takes NaN to 1
        if (v < 0.0) v = 0.0;
        out[i] = VL_roundByte(v * 255.0);
    }
    return out;
}

// Everything a publication replaces; built before the lock or before the
// first change, then exchanged in, so a reader sees all of it or none.
struct Publication {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bits = 8;
    std::vector<std::uint8_t> pixels;
    std::vector<VL_LiveCacheLevel> levels;
    VL_LiveDerivedState derived;
};

// Exchanges `next` into the cache (mutex held); the replaced state ends up in
// `next` so that it is freed after unlocking.
std::uint64_t publish(VL_SharedLiveSourceCache& cache, Publication& next) {
    cache.width = next.width;
    cache.height = next.height;
    cache.componentBits = next.bits;
    cache.pixels.swap(next.pixels);
    cache.levels.swap(next.levels);
    std::swap(cache.derived, next.derived);
    return ++cache.revision;
}

const TransferTexts& sharedTexts() {
    static const auto* texts = new TransferTexts(TransferTexts::shared());
    return *texts;
}

}  // namespace


std::vector<VL_LiveCacheLevel> VL_buildLiveCachePyramid(std::int32_t width, std::int32_t height,
                                                        const std::vector<std::uint8_t>& pixels) {
    std::vector<VL_LiveCacheLevel> levels;
    if (width < 2 || height < 2 || pixels.empty()) return levels;
    const std::uint8_t* src = pixels.data();
    std::size_t sw = static_cast<std::size_t>(width);
    std::size_t sh = static_cast<std::size_t>(height);
    while (sw > 1024 || sh > 1024) {
        VL_LiveCacheLevel level;
        const std::size_t lw = std::max<std::size_t>((sw + 1) / 2, 1);
        const std::size_t lh = std::max<std::size_t>((sh + 1) / 2, 1);
        level.width = static_cast<std::int32_t>(lw);
        level.height = static_cast<std::int32_t>(lh);
        level.pixels.resize(lw * lh * 3);
        std::uint8_t* out = level.pixels.data();
        // Columns whose 2 x 2 block lies inside the source; an odd source's
        // last column is averaged with itself below.
        const std::size_t inner = sw / 2;
        for (std::size_t y = 0; y < lh; ++y) {
            const std::size_t y0 = std::min(2 * y, sh - 1);
            const std::size_t y1 = std::min(y0 + 1, sh - 1);
            const std::uint8_t* row0 = src + y0 * sw * 3;
            const std::uint8_t* row1 = src + y1 * sw * 3;
            for (std::size_t x = 0; x < inner; ++x) {
                const std::uint8_t* a = row0 + 6 * x;
                const std::uint8_t* b = row1 + 6 * x;
                out[0] = static_cast<std::uint8_t>((2u + a[0] + a[3] + b[0] + b[3]) / 4u);
                out[1] = static_cast<std::uint8_t>((2u + a[1] + a[4] + b[1] + b[4]) / 4u);
                out[2] = static_cast<std::uint8_t>((2u + a[2] + a[5] + b[2] + b[5]) / 4u);
                out += 3;
            }
            if (inner < lw) {
                const std::size_t last = (sw - 1) * 3;
                for (std::size_t c = 0; c < 3; ++c) {
                    *out++ = static_cast<std::uint8_t>((2u + 2u * row0[last + c] + 2u * row1[last + c]) / 4u);
                }
            }
        }
        levels.push_back(std::move(level));
        src = levels.back().pixels.data();
        sw = lw;
        sh = lh;
    }
    return levels;
}

// ---- shared cache ------------------------------------------------------------

std::string VL_sharedLiveCacheBegin(const std::string& metadata) {
    const TransferTexts& texts = sharedTexts();
    const auto fields = VL_splitPipeFields(metadata, 3);
    if (fields.size() < 2) texts.beginPayload();
    const std::int32_t width = VL_fieldToInt32(fields[0], "width");
    const std::int32_t height = VL_fieldToInt32(fields[1], "height");
    const std::int32_t bits = fields.size() == 3 ? VL_fieldToInt32(fields[2], "bits") : 8;
    if (width < 1 || height < 1) texts.dimensions();
    if (bits != 8 && bits != 16 && bits != 32) {
        VL_fail("Shared live cache supports only 8-, 16- or 32-bit components.");
    }
    const std::uint64_t count = stagingBytes(width, height, static_cast<std::uint64_t>(bits / 8), texts);
    // A commit adds the pyramid and, for 16- and 32-bit sources, the 8-bit
    // pixels (a sum beyond 64 bits is refused as beyond any memory).
    const std::uint64_t pixels8 = bits == 8 ? 0 : count / static_cast<std::uint64_t>(bits / 8);
    std::uint64_t needed = 0;
    if (__builtin_add_overflow(count, pixels8, &needed) ||
        __builtin_add_overflow(needed, pyramidBytes(width, height), &needed)) {
        needed = UINT64_MAX;
    }
    return beginStaging(VL_sharedLiveSourceCache(), {width, height, count, needed}, texts,
                        [bits](VL_SharedLiveSourceCache& cache) { cache.stagingBits = bits; });
}

std::string VL_sharedLiveCacheChunkBuffer(const std::string& metadata, const std::uint8_t* data, std::size_t length) {
    return chunkFromBytes(VL_sharedLiveSourceCache(), metadata, data, length, sharedTexts());
}

std::string VL_sharedLiveCacheChunk(const std::string& metadata) {
    return chunkFromBase64(VL_sharedLiveSourceCache(), metadata, sharedTexts());
}

std::string VL_sharedLiveCacheCommit(const std::string& tokenText) {
    const TransferTexts& texts = sharedTexts();
    const std::uint64_t token = VL_fieldToUint64(tokenText, "token");
    Publication next;  // declared before the lock: the replaced state is freed after it
    std::vector<std::uint8_t> oldSamples;
    auto& cache = VL_sharedLiveSourceCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    checkCommit(cache, token, texts);

    // Everything that can fail (allocations) happens before the first change.
    next.width = cache.stagingWidth;
    next.height = cache.stagingHeight;
    next.bits = cache.stagingBits;
    if (next.bits == 16) {
        next.pixels = convert16(cache.staging);
    } else if (next.bits == 32) {
        next.pixels = convert32(cache.staging);
    }
    next.levels = VL_buildLiveCachePyramid(next.width, next.height, next.bits == 8 ? cache.staging : next.pixels);

    if (next.bits == 8) {
        // The staged bytes are the pixels; the old pixels' storage becomes the
        // next staging buffer.
        next.pixels.swap(cache.staging);
        cache.fullPrecision.swap(oldSamples);
    } else {
        cache.fullPrecision.swap(cache.staging);
    }
    const std::uint64_t revision = publish(cache, next);
    if (next.bits == 8) {
        cache.staging.swap(next.pixels);  // old pixels: storage kept, contents dropped below
    }
    cache.stagingWidth = 0;
    cache.stagingHeight = 0;
    cache.stagingBits = 8;
    cache.received = 0;
    cache.stagingSize = 0;
    cache.staging.clear();
    return std::to_string(revision);
}

std::string VL_starGlowCacheSource(const std::string& metadata) {
    const auto fields = VL_splitPipeFields(metadata, 3);
    if (fields.size() != 3) VL_fail("Invalid Star Glow source payload.");
    const std::int32_t width = VL_fieldToInt32(fields[0], "width");
    const std::int32_t height = VL_fieldToInt32(fields[1], "height");
    if (width < 1 || height < 1) VL_fail("Invalid Star Glow source dimensions.");
    Publication next;
    next.pixels = VL_base64Decode(fields[2]);
    const std::uint64_t expected = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 3u;
    if (next.pixels.size() != expected) {
        VL_fail("Invalid Star Glow RGB source length. Expected " + std::to_string(expected) + " bytes, received " +
                std::to_string(next.pixels.size()) + ".");
    }
    next.width = width;
    next.height = height;
    next.bits = 8;
    next.levels = VL_buildLiveCachePyramid(width, height, next.pixels);

    std::vector<std::uint8_t> oldSamples;
    auto& cache = VL_sharedLiveSourceCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.fullPrecision.swap(oldSamples);
    return std::to_string(publish(cache, next));
}

// ---- Arcsinh caches ----------------------------------------------------------

std::string VL_arcsinhCacheBegin(VL_ArcsinhSourceCache& cache, const std::string& name, const std::string& metadata) {
    const TransferTexts texts = TransferTexts::arcsinh(name);
    const auto fields = VL_splitPipeFields(metadata, 3);
    if (fields.size() != 2) texts.beginPayload();
    const std::int32_t width = VL_fieldToInt32(fields[0], "width");
    const std::int32_t height = VL_fieldToInt32(fields[1], "height");
    if (width < 1 || height < 1) texts.dimensions();
    const std::uint64_t count = stagingBytes(width, height, 1, texts);
    return beginStaging(cache, {width, height, count, count}, texts, [](VL_ArcsinhSourceCache&) {});
}

std::string VL_arcsinhCacheChunkBuffer(VL_ArcsinhSourceCache& cache, const std::string& name,
                                       const std::string& metadata, const std::uint8_t* data, std::size_t length) {
    return chunkFromBytes(cache, metadata, data, length, TransferTexts::arcsinh(name));
}

std::string VL_arcsinhCacheChunk(VL_ArcsinhSourceCache& cache, const std::string& name, const std::string& metadata) {
    return chunkFromBase64(cache, metadata, TransferTexts::arcsinh(name));
}

std::string VL_arcsinhCacheCommit(VL_ArcsinhSourceCache& cache, const std::string& name, const std::string& tokenText) {
    const TransferTexts texts = TransferTexts::arcsinh(name);
    const std::uint64_t token = VL_fieldToUint64(tokenText, "token");
    std::lock_guard<std::mutex> lock(cache.mutex);
    checkCommit(cache, token, texts);
    cache.width = cache.stagingWidth;
    cache.height = cache.stagingHeight;
    cache.pixels.swap(cache.staging);
    cache.stagingWidth = 0;
    cache.stagingHeight = 0;
    cache.received = 0;
    cache.stagingSize = 0;
    cache.staging.clear();
    return std::to_string(++cache.revision);
}
