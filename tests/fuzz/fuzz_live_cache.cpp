// Live-cache transfers: any sequence of begins, chunks (both forms) and
// commits, well-formed or not, keeps the cache's invariants (staged bytes are
// exactly those received, never more than the transfer's size), accepts
// exactly the calls a model of the protocol accepts, and publishes exactly
// the bytes that were sent. Refused begins leave the transfer in progress.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "caches/live_caches.h"
#include "fuzz_check.h"
#include "text/base64.h"

namespace {

// The protocol as a caller sees it.
struct Model {
    std::uint64_t token = 0;
    std::uint64_t size = 0;  // 0: no transfer
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bits = 8;
    std::vector<std::uint8_t> sent;
};

// The memory a begin may plan with. Kept far below the machine's so that a
// begin of any size the text names is refused rather than reserved.
constexpr std::uint64_t kRoomyBudget = 64ull << 20;
std::uint64_t budget = kRoomyBudget;

// The transfer the shared cache holds now.
Model modelOfCache() {
    auto& cache = VL_sharedLiveSourceCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    Model model;
    model.token = cache.transferToken;
    model.size = cache.stagingSize;
    model.width = cache.stagingWidth;
    model.height = cache.stagingHeight;
    model.bits = cache.stagingBits;
    model.sent = cache.staging;
    return model;
}

void checkInvariants(const Model& model) {
    auto& cache = VL_sharedLiveSourceCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    FUZZ_CHECK(cache.transferToken == model.token);
    FUZZ_CHECK(cache.stagingSize == model.size);
    FUZZ_CHECK(cache.received == model.sent.size());
    FUZZ_CHECK(cache.staging.size() == cache.received);
    FUZZ_CHECK(cache.received <= cache.stagingSize || cache.stagingSize == 0);
    FUZZ_CHECK(cache.pixels.size() == static_cast<std::uint64_t>(cache.width) * static_cast<std::uint64_t>(cache.height) * 3);
}

bool succeeds(const std::function<std::string()>& call, std::string& answer) {
    try {
        answer = call();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    budget = kRoomyBudget;  // each input starts alike
    VL_setAvailableMemoryProbe([]() -> std::optional<std::uint64_t> { return budget; });
    FuzzInput input(data, size);
    Model model = modelOfCache();
    for (int step = 0; step < 64 && !input.empty(); ++step) {
        std::string answer;
        switch (input.byte() % 6) {
            case 0: {  // a begin that may or may not fit the memory budget
                const std::int32_t w = static_cast<std::int32_t>(input.number(9)) + (input.byte() % 8 == 0 ? 0 : 1);
                const std::int32_t h = static_cast<std::int32_t>(input.number(9)) + 1;
                static const std::int32_t kBits[] = {8, 16, 32, 12};
                const std::int32_t bits = kBits[input.byte() % 4];
                budget = input.byte() % 8 == 0 ? input.number(512) : kRoomyBudget;
                const bool ok = succeeds(
                    [&] { return VL_sharedLiveCacheBegin(std::to_string(w) + "|" + std::to_string(h) + "|" + std::to_string(bits)); },
                    answer);
                const std::uint64_t bytes = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 3 *
                                            static_cast<std::uint64_t>(bits / 8);
                // Within the budget the memory check depends on reusable
                // storage too; only malformed begins are certain refusals.
                if (w < 1 || bits == 12) FUZZ_CHECK(!ok);
                if (ok) {
                    model.token = model.token + 1 == 0 ? 1 : model.token + 1;
                    FUZZ_CHECK(answer == std::to_string(model.token));
                    model = Model{model.token, bytes, w, h, bits, {}};
                }
                break;
            }
            case 1:
            case 2: {  // a chunk, at the expected offset or not, from bytes or base64
                const bool stale = input.byte() % 8 == 0;
                const std::uint64_t token = stale ? input.number(4) : model.token;
                const std::uint64_t offset = input.byte() % 4 == 0 ? input.number(64) : model.sent.size();
                const std::string bytes = input.text(input.number(48));
                const std::string meta = std::to_string(token) + "|" + std::to_string(offset);
                const bool viaBase64 = input.byte() % 2 == 0;
                const bool ok = succeeds(
                    [&] {
                        if (viaBase64) return VL_sharedLiveCacheChunk(meta + "|" + VL_base64Encode(
                            reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
                        return VL_sharedLiveCacheChunkBuffer(meta, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                             bytes.size());
                    },
                    answer);
                const bool expected = token != 0 && token == model.token && model.size != 0 &&
                                      offset <= model.size && bytes.size() <= model.size - offset &&
                                      offset == model.sent.size();
                FUZZ_CHECK(ok == expected);
                if (ok) {
                    model.sent.insert(model.sent.end(), bytes.begin(), bytes.end());
                    FUZZ_CHECK(answer == std::to_string(model.sent.size()));
                }
                break;
            }
            case 3: {  // a commit of the current transfer or of another token
                const std::uint64_t token = input.byte() % 4 == 0 ? input.number(4) : model.token;
                std::uint64_t revision = 0;
                {
                    auto& cache = VL_sharedLiveSourceCache();
                    std::lock_guard<std::mutex> lock(cache.mutex);
                    revision = cache.revision;
                }
                const bool ok = succeeds([&] { return VL_sharedLiveCacheCommit(std::to_string(token)); }, answer);
                const bool expected =
                    token != 0 && token == model.token && model.size != 0 && model.sent.size() == model.size;
                FUZZ_CHECK(ok == expected);
                if (ok) {
                    FUZZ_CHECK(answer == std::to_string(revision + 1));
                    auto& cache = VL_sharedLiveSourceCache();
                    std::lock_guard<std::mutex> lock(cache.mutex);
                    FUZZ_CHECK(cache.width == model.width && cache.height == model.height);
                    FUZZ_CHECK(cache.componentBits == model.bits);
                    if (model.bits == 8) {
                        FUZZ_CHECK(cache.pixels == model.sent);
                        FUZZ_CHECK(cache.fullPrecision.empty());
                    } else {
                        FUZZ_CHECK(cache.fullPrecision == model.sent);
                        FUZZ_CHECK(cache.pixels.size() == model.sent.size() / static_cast<std::size_t>(model.bits / 8));
                    }
                    model.size = 0;
                    model.sent.clear();
                }
                break;
            }
            default: {  // free text to each entry: parsing never changes the transfer wrongly
                const std::string text = input.text(32);
                const int which = input.byte() % 3;
                const Model before = model;
                const bool ok = succeeds(
                    [&] {
                        if (which == 0) return VL_sharedLiveCacheBegin(text);
                        if (which == 1) return VL_sharedLiveCacheChunk(text);
                        return VL_sharedLiveCacheCommit(text);
                    },
                    answer);
                if (ok) {
                    // Resynchronise the model from the cache; the invariants below still hold.
                    model = modelOfCache();
                    if (which == 0) FUZZ_CHECK(model.token != before.token && model.sent.empty());
                }
                break;
            }
        }
        checkInvariants(model);
    }
    return 0;
}
