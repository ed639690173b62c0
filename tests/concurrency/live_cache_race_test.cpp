// A writer publishes revisions while readers preview them and raise the
// preview generation. Under ThreadSanitizer any unguarded access is reported;
// in every build a preview must show exactly the image of the revision it named.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "text/base64.h"
#include "caches/live_caches.h"
#include "caches/preview.h"

namespace {

constexpr std::int32_t kWidth = 1100;  // wide enough for one pyramid level
constexpr std::int32_t kHeight = 6;

// Each revision is a uniform image whose value is derived from the revision.
std::uint8_t valueOf(std::uint64_t revision) { return static_cast<std::uint8_t>((revision * 37u + 11u) % 256u); }

std::uint64_t cachedRevision() {
    auto& cache = VL_sharedLiveSourceCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    return cache.revision;
}

void publishRevision(std::uint64_t next, bool oneCall) {
    const std::size_t count = static_cast<std::size_t>(kWidth) * kHeight * 3;
    const std::uint8_t value = valueOf(next);
    if (oneCall) {
        const std::vector<std::uint8_t> rgb(count, value);
        VL_starGlowCacheSource(std::to_string(kWidth) + "|" + std::to_string(kHeight) + "|" + VL_base64Encode(rgb));
        return;
    }
    // 16-bit samples of value * 257 convert back to exactly `value`.
    std::vector<std::uint8_t> samples(count * 2, value);
    const std::string token = VL_sharedLiveCacheBegin(std::to_string(kWidth) + "|" + std::to_string(kHeight) + "|16");
    const std::size_t half = samples.size() / 2;
    VL_sharedLiveCacheChunkBuffer(token + "|0", samples.data(), half);
    VL_sharedLiveCacheChunkBuffer(token + "|" + std::to_string(half), samples.data() + half, samples.size() - half);
    VL_sharedLiveCacheCommit(token);
}

TEST(LiveCacheRace, ReadersSeeWholePublicationsWhileAWriterReplacesThem) {
    constexpr int kPublications = 60;
    constexpr int kReaders = 3;
    std::atomic<bool> writing{true};
    std::atomic<int> torn{0};
    std::vector<int> previews(kReaders, 0);

    publishRevision(cachedRevision() + 1, true);
    std::thread writer([&] {
        for (int i = 0; i < kPublications; ++i) publishRevision(cachedRevision() + 1, i % 3 == 0);
        writing = false;
    });

    // One reader's preview: answers false when it was stale or superseded.
    auto previewOnce = [&](int reader, std::uint64_t cancelGeneration) {
        const std::uint64_t revision = cachedRevision();
        const std::string request = "{\"generation\":" + std::to_string(revision) +
                                    ",\"cancelGeneration\":" + std::to_string(cancelGeneration) +
                                    ",\"regionLeft\":" + std::to_string(reader * 100) +
                                    ",\"regionRight\":1100,\"regionTop\":0,\"regionBottom\":6"
                                    ",\"targetWidth\":97,\"targetHeight\":5}";
        std::string answer;
        try {
            answer = VL_renderSharedLiveSourcePreview(request);
        } catch (const velmora::runtime::OperationCancelled&) {
            return false;
        } catch (const std::runtime_error&) {
            return false;  // stale: a publication came between reading the revision and the lock
        }
        const auto pixels = VL_base64Decode(answer.substr(answer.rfind('|') + 1));
        for (std::uint8_t p : pixels) {
            if (p != valueOf(revision)) {
                ++torn;
                break;
            }
        }
        ++previews[static_cast<std::size_t>(reader)];
        return true;
    };

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            std::uint64_t generation = 0;
            while (writing) {
                // Alternate between requests without a generation and ones that
                // supersede the other readers' requests.
                generation = generation == 0 ? VL_currentPreviewGeneration() + 1 : 0;
                if (generation != 0) VL_setPreviewGeneration(std::to_string(generation));
                previewOnce(r, generation);
            }
            // Nothing is published any more: this one must succeed.
            EXPECT_TRUE(previewOnce(r, 0));
        });
    }
    writer.join();
    for (auto& t : readers) t.join();

    EXPECT_EQ(torn.load(), 0);
    for (int r = 0; r < kReaders; ++r) EXPECT_GE(previews[static_cast<std::size_t>(r)], 1) << r;
    EXPECT_EQ(cachedRevision(), static_cast<std::uint64_t>(kPublications + 1));
}

}  // namespace
