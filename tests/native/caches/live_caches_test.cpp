// The live source caches: transfers, their refusals, publication and the pyramid.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "text/base64.h"
#include "caches/live_caches.h"
#include "stardetection/detection_result.h"
#include "starreduction/star_reduction.h"
#include <optional>

#include "native/support.h"

namespace {

using velmora::nativetest::littleEndian16;
using velmora::nativetest::messageOf;
using velmora::nativetest::publishShared;

// Drives the live source caches through their text and buffer calls and checks what gets
// published. A transfer runs in a fixed order: begin answers a token, chunks carry that token and
// an offset equal to the bytes received so far, and commit turns the staged bytes into the current
// pixels under a new revision. The cache objects outlive a single test, so what one test leaves
// staged is still there for the next. Their fields are read and set under the cache's mutex, in
// scopes that end before the next call into the cache.
std::string chunk(const std::string& token, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    return VL_sharedLiveCacheChunkBuffer(token + "|" + std::to_string(offset), bytes.data(), bytes.size());
}

// Stands in for the platform's available-memory figure while it lives: the
// begins then plan with exactly `budget` bytes (the figure less the reserve).
class MemoryBudget {
public:
    // The reserve is added here so that the planning code, which takes it off again, arrives at
    // `budget` itself. The figure is stored before the probe is installed, so the probe cannot
    // answer a stale one.
    explicit MemoryBudget(std::uint64_t budget) {
        available() = budget + VL_kLiveCacheMemoryReserve;
        VL_setAvailableMemoryProbe([]() -> std::optional<std::uint64_t> { return available(); });
    }
    ~MemoryBudget() { VL_setAvailableMemoryProbe(nullptr); }
    // A copy would clear the probe in its destructor while the first object is still meant to be
    // in force, so copying is ruled out.
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

private:
    // The probe lambda captures nothing and so cannot reach an instance member. The figure
    // therefore lives in a function-local static, shared by all instances: constructing a second
    // one overwrites the value of the first.
    static std::uint64_t& available() {
        static std::uint64_t value = 0;
        return value;
    }
};

// Copies the bit patterns rather than converting, so a NaN and its sign bit reach the cache
// unchanged. Each float becomes four bytes.
std::vector<std::uint8_t> littleEndianFloats(const std::vector<float>& values) {
    std::vector<std::uint8_t> out(values.size() * 4);
    std::memcpy(out.data(), values.data(), out.size());  // the test hosts are little-endian
    return out;
}

// Starts the counter two steps before the wrap: the next begin gets the largest 64-bit value, the
// one after would get 0 and gets 1 instead, and the third gets 2. Afterwards 2 is the current
// token, so a chunk naming 0 is refused, and so is one naming 1, which was valid until the last
// begin replaced it.
TEST(SharedLiveCache, TokensCountUpAndSkipZeroWhenTheyWrap) {
    auto& cache = VL_sharedLiveSourceCache();
    {
        // The lock has a scope of its own so that it is released before the begins below work on
        // the same cache.
        std::lock_guard<std::mutex> lock(cache.mutex);
        cache.transferToken = std::numeric_limits<std::uint64_t>::max() - 1;
    }
    EXPECT_EQ(VL_sharedLiveCacheBegin("1|1"), "18446744073709551615");
    EXPECT_EQ(VL_sharedLiveCacheBegin("1|1"), "1");
    EXPECT_EQ(VL_sharedLiveCacheBegin("1|1"), "2");
    EXPECT_EQ(messageOf([] { chunk("0", 0, {1, 2, 3}); }), "The Star Glow transfer token is no longer valid.");
    EXPECT_EQ(messageOf([] { chunk("1", 0, {1, 2, 3}); }), "The Star Glow transfer token is no longer valid.");
}

TEST(SharedLiveCache, ChecksEveryChunkInOrderAndKeepsTheTransferOnRefusal) {
    const std::string token = VL_sharedLiveCacheBegin("2|1");  // 6 bytes staged
    const std::vector<std::uint8_t> four{1, 2, 3, 4};
    // Every row names one refusal and expects its exact text. The target holds 2 x 1 x 3 = 6 bytes
    // and nothing has been received, so offset 0 is the one valid position. Offset 4 with 4 bytes
    // ends at 8 and breaks two rules; the fit message wins. Offset 3 with no bytes fits, yet is
    // still out of sequence: an empty chunk must also start at the received count.
    const struct {
        std::string metadata;
        std::size_t length;
        bool withData;
        std::string message;
    } refusals[] = {
        {"5", 0, true, "Invalid Star Glow binary transfer payload."},
        {"x|0", 0, true, "The field \"token\" must be a whole number of 0 or more, not \"x\"."},
        {"-1|0", 0, true, "The field \"token\" must be a whole number of 0 or more, not \"-1\"."},
        {token + "|-0", 0, true, "The field \"offset\" must be a whole number of 0 or more, not \"-0\"."},
        {std::to_string(std::stoull(token) - 1) + "|0", 4, true, "The Star Glow transfer token is no longer valid."},
        {token + "|7", 0, true, "The Star Glow source chunk exceeds the target buffer."},
        {token + "|0", 7, true, "The Star Glow source chunk exceeds the target buffer."},
        {token + "|4", 4, true, "The Star Glow source chunk exceeds the target buffer."},  // fit before sequence
        {token + "|2", 2, true, "Star Glow source chunks must be transferred sequentially."},
        {token + "|3", 0, true, "Star Glow source chunks must be transferred sequentially."},
        {token + "|0", 3, false, "The Star Glow source chunk has no data."},
    };
    // Seven bytes are one more than the target holds, which the overlong row needs. Their value 9
    // does not occur in the data sent later, so a refused chunk that was stored anyway would show
    // up in the committed pixels.
    const std::vector<std::uint8_t> seven(7, 9);
    for (const auto& r : refusals) {
        EXPECT_EQ(messageOf([&] {
                      VL_sharedLiveCacheChunkBuffer(r.metadata, r.withData ? seven.data() : nullptr, r.length);
                  }),
                  r.message)
            << r.metadata << " / " << r.length;
    }
    // The text form needs a third field for the base64 data. With two fields the shape of the
    // payload is refused, in words that differ from those of the buffer form.
    EXPECT_EQ(messageOf([] { VL_sharedLiveCacheChunk("1|0"); }), "Invalid Star Glow transfer chunk payload.");
    EXPECT_EQ(VL_sharedLiveCacheChunkBuffer(token + "|0", nullptr, 0), "0");  // empty chunk at `received`
    // The buffer form tolerates a field after the offset. The answer is the running total of
    // received bytes, which is the offset the next chunk has to name.
    EXPECT_EQ(VL_sharedLiveCacheChunkBuffer(token + "|0|ignored", four.data(), 4), "4");
    EXPECT_EQ(VL_sharedLiveCacheChunk(token + "|4|"), "4");  // empty decoding: zero-length chunk
    // A commit that comes too early is refused but does not end the transfer: the next chunk
    // carries on at offset 4 with the same token and completes it.
    EXPECT_EQ(messageOf([&] { VL_sharedLiveCacheCommit(token); }),
              "The Star Glow source transfer is incomplete. Received 4 of 6 bytes.");
    EXPECT_EQ(VL_sharedLiveCacheChunk(token + "|4|" + VL_base64Encode({5, 6})), "6");

    const std::uint64_t revision = std::stoull(VL_sharedLiveCacheCommit(token));
    {
        auto& cache = VL_sharedLiveSourceCache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        EXPECT_EQ(cache.revision, revision);
        EXPECT_EQ(cache.pixels, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
    }
    // After the commit the token is not reported as invalid. The chunk call says that no transfer
    // is active, and a second commit finds a target size of 0, hence "0 of 0 bytes". Neither
    // publishes the old data again.
    EXPECT_EQ(messageOf([&] { chunk(token, 0, four); }), "No Star Glow source transfer is active.");
    EXPECT_EQ(messageOf([&] { VL_sharedLiveCacheCommit(token); }),
              "The Star Glow source transfer is incomplete. Received 0 of 0 bytes.");
}

// A begin that fails must leave the running transfer whole: its token, its 4 received bytes and
// its target of 2 x 1 x 3 x 2 = 12 bytes. The chunk at offset 4 after the refusals proves this,
// because it would fail if the token or the received count had changed.
TEST(SharedLiveCache, RefusesBadBeginsWithoutTouchingTheTransfer) {
    const std::string token = VL_sharedLiveCacheBegin("2|1|16");  // 12 bytes
    chunk(token, 0, {1, 2, 3, 4});

    const MemoryBudget budget(50000000);

    // The rows cover field count, dimensions, component size, number parsing, overflow and memory.
    // 2147483647 squared times 12 bytes is about 5.5e19, more than 64 bits can hold, so that row
    // is refused in words of its own and not with a byte count. The last row needs 20000000 x 3 =
    // 60000000 bytes against a budget of 50000000.
    const struct {
        std::string metadata;
        std::string message;
    } refusals[] = {
        {"5", "Invalid shared live transfer begin payload."},
        {"", "Invalid shared live transfer begin payload."},
        {"0|5", "Invalid shared live transfer dimensions."},
        {"5|-1", "Invalid shared live transfer dimensions."},
        {"5|5|12", "Shared live cache supports only 8-, 16- or 32-bit components."},
        {"w|5", "The field \"width\" must be a whole number, not \"w\"."},
        {"5|5|x", "The field \"bits\" must be a whole number, not \"x\"."},
        {"99999999999|5", "The field \"width\" is out of range: \"99999999999\"."},
        {"2147483647|2147483647|32", "The Star Glow source is too large for this build."},
        {"20000000|1", "The Star Glow source needs 60000000 bytes, more than the 50000000 bytes of memory available."},
    };
    for (const auto& r : refusals) EXPECT_EQ(messageOf([&] { VL_sharedLiveCacheBegin(r.metadata); }), r.message) << r.metadata;

    // The earlier transfer goes on as if nothing had happened.
    EXPECT_EQ(chunk(token, 4, {5, 6, 7, 8, 9, 10, 11, 12}), "12");
    EXPECT_NO_THROW(VL_sharedLiveCacheCommit(token));

    // Extra fields stay inside the third one and are ignored by its conversion.
    const std::string wide = VL_sharedLiveCacheBegin("2|2|16|99");
    auto& cache = VL_sharedLiveSourceCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    EXPECT_EQ(cache.transferToken, std::stoull(wide));
    EXPECT_EQ(cache.stagingBits, 16);
    // Four pixels of three components at two bytes each: 2 x 2 x 3 x 2 = 24.
    EXPECT_EQ(cache.stagingSize, 24u);
    EXPECT_GE(cache.staging.capacity(), 24u);
    EXPECT_TRUE(cache.staging.empty());  // room reserved, nothing written ahead of the chunks
}

// The blocks of this test build on one another. It first drops the staging storage, then tries
// begins that need fresh memory, then makes one that reserves 75 MB, and at the end relies on that
// reserved storage being reused. Moving a block changes which amounts a begin has to ask for.
TEST(SharedLiveCache, BeginsPlanTheStagingAndTheCommitWithTheMemoryAvailable) {
    auto& cache = VL_sharedLiveSourceCache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        // Swapping with a new vector gives the storage back, while clear() would keep the
        // capacity. The 24 bytes reserved by the test before would be enough to let the 3-byte
        // begin below pass without new memory.
        std::vector<std::uint8_t>().swap(cache.staging);  // no storage left by earlier tests to reuse
    }
    const MemoryBudget budget(100000000);
    // Each staging buffer fits alone; the commit's additions do not.
    const struct {
        const char* metadata;
        const char* needed;
    } refusals[] = {
        {"12000000|1|16", "108000000"},  // 72 MB staged and 36 MB of 8-bit pixels
        {"7000000|1|32", "105000000"},   // 84 MB staged and 21 MB of 8-bit pixels
        {"20000000|1|16", "180000000"},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(messageOf([&] { VL_sharedLiveCacheBegin(r.metadata); }),
                  std::string("The Star Glow source needs ") + r.needed +
                      " bytes, more than the 100000000 bytes of memory available.")
            << r.metadata;
    }
    {
        // Less available than the reserve leaves nothing to plan with (while
        // there is no staging storage to reuse).
        const MemoryBudget none(0);
        EXPECT_EQ(messageOf([] { VL_sharedLiveCacheBegin("1|1"); }),
                  "The Star Glow source needs 3 bytes, more than the 0 bytes of memory available.");
    }
    {
        // 75 MB staged and a pyramid of 2500, 1250 and 625 squares: 99609375 bytes.
        EXPECT_NO_THROW(VL_sharedLiveCacheBegin("5000|5000"));
        std::lock_guard<std::mutex> lock(cache.mutex);
        EXPECT_EQ(cache.stagingSize, 75000000u);
        EXPECT_TRUE(cache.staging.empty());
    }
    {
        // The pyramid is counted too: one more column needs 99637500 bytes.
        const MemoryBudget tighter(99620000);
        EXPECT_EQ(messageOf([] { VL_sharedLiveCacheBegin("5001|5000"); }),
                  "The Star Glow source needs 99637500 bytes, more than the 99620000 bytes of memory available.");
    }
    {
        // A begin that reuses the staging storage needs only the commit's part.
        const MemoryBudget tight(30000000);
        EXPECT_NO_THROW(VL_sharedLiveCacheBegin("5000|5000"));
        EXPECT_EQ(messageOf([] { VL_sharedLiveCacheBegin("5001|5000"); }),
                  "The Star Glow source needs 99637500 bytes, more than the 30000000 bytes of memory available.");
    }
    // Gives the 75 MB back and sets the target size to 0, the size a finished transfer leaves, so
    // the tests that follow do not inherit a large unfinished one.
    std::lock_guard<std::mutex> lock(cache.mutex);
    std::vector<std::uint8_t>().swap(cache.staging);
    cache.stagingSize = 0;
}

TEST(SharedLiveCache, CommitConvertsComponentsAndKeepsTheTransferredSamples) {
    // Dividing by 257 (65535 / 255) and rounding gives the expected bytes: 32768 / 257 is 127.5
    // and a little, so 128; 1 becomes 0; 257 becomes 1; 65534 becomes 255.
    const auto sixteen = littleEndian16({65535, 32768, 0, 1, 257, 65534});
    const std::uint64_t r16 = publishShared("2|1|16", sixteen);
    auto& cache = VL_sharedLiveSourceCache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        EXPECT_EQ(cache.revision, r16);
        EXPECT_EQ(cache.componentBits, 16);
        EXPECT_EQ(cache.pixels, (std::vector<std::uint8_t>{255, 128, 0, 0, 1, 255}));
        EXPECT_EQ(cache.fullPrecision, sixteen);
        // A commit leaves the staging empty and puts its component size back to 8 bits, whatever
        // the transfer used.
        EXPECT_TRUE(cache.staging.empty());
        EXPECT_EQ(cache.stagingBits, 8);
    }

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Nine floats for 3 x 1 pixels, scaled by 255 after limiting to 0..1: 0.5 gives 127.5 and
    // rounds to 128, 0.25 gives 63.75 and rounds to 64, 0.001 gives 0. Values below 0 end at 0 and
    // those above 1 at 255. NaN becomes 255 with either sign.
    const auto floats = littleEndianFloats({0.5f, -1.0f, 2.0f, nan, 1.0f, 0.0f, 0.25f, 0.001f, -nan});
    const std::uint64_t r32 = publishShared("3|1|32", floats);
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        EXPECT_EQ(cache.revision, r32);
        EXPECT_EQ(r32, r16 + 1);
        EXPECT_EQ(cache.componentBits, 32);
        EXPECT_EQ(cache.pixels, (std::vector<std::uint8_t>{128, 0, 255, 255, 255, 0, 64, 0, 255}));
        EXPECT_EQ(cache.fullPrecision, floats);
    }

    const std::vector<std::uint8_t> eight{9, 8, 7, 6, 5, 4};
    // An 8-bit source has no wider samples to keep. The capacity check below asks for more than
    // emptiness: the 36 bytes held for the float source must be given back too.
    publishShared("1|2", eight);
    std::lock_guard<std::mutex> lock(cache.mutex);
    EXPECT_EQ(cache.componentBits, 8);
    EXPECT_EQ(cache.width, 1);
    EXPECT_EQ(cache.height, 2);
    EXPECT_EQ(cache.pixels, eight);
    EXPECT_TRUE(cache.fullPrecision.empty());
    EXPECT_EQ(cache.fullPrecision.capacity(), 0u);
}

TEST(SharedLiveCache, EveryPublicationEmptiesTheDerivedState) {
    auto& cache = VL_sharedLiveSourceCache();
    // Fills four derived entries as if they had been computed for the current revision; passing
    // the same revision twice makes keep() accept them. ASSERT_TRUE inside a lambda leaves the
    // lambda, not the test, so a failed keep does not stop the steps that follow.
    auto plant = [&] {
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto& d = cache.derived;
        const std::uint64_t r = cache.revision;
        auto analysis = std::make_shared<VL_StarGlowAnalysis>();
        analysis->catalog.assign(3, VL_PortableGlowStar{1.0, 2.0});
        ASSERT_TRUE(d.starGlowAnalysis.keep(r, r, "85.000000", analysis));
        ASSERT_TRUE(
            d.starReductionDetection.keep(r, r, "k", std::make_shared<velmora::stardetection::DetectionResult>()));
        ASSERT_TRUE(d.starReductionPrepared.keep(
            r, r, "k", std::make_shared<std::vector<velmora::starreduction::PreparedStar>>()));
        ASSERT_TRUE(d.starGlowPreview.keep(r, r, "r", std::make_shared<VL_StarGlowPreviewAnswer>()));
    };
    auto expectEmpty = [&](const char* after) {
        std::lock_guard<std::mutex> lock(cache.mutex);
        const auto& d = cache.derived;
        EXPECT_EQ(d.starGlowAnalysis.value(), nullptr) << after;
        EXPECT_TRUE(d.starGlowAnalysis.key().empty()) << after;
        EXPECT_EQ(d.starReductionDetection.value(), nullptr) << after;
        EXPECT_EQ(d.starReductionPrepared.value(), nullptr) << after;
        EXPECT_EQ(d.starGlowPreview.value(), nullptr) << after;
        EXPECT_EQ(d.milkyWayPreview.value(), nullptr) << after;
    };
    publishShared("1|1", {1, 2, 3});
    plant();
    // The same three bytes are published again on purpose: derived values go because a publication
    // took place, not because the pixels differ.
    publishShared("1|1", {1, 2, 3});
    expectEmpty("commit");
    plant();
    VL_starGlowCacheSource("1|1|" + VL_base64Encode({4, 5, 6}));
    expectEmpty("one-call source");
}

// One rule for every derived entry: a value is found only for the revision
// and key it was kept under, and a value made for a revision the source has
// left is not kept.
TEST(DerivedEntry, FindsAValueOnlyForItsRevisionAndKeyAndKeepsOnlyCurrentOnes) {
    VL_DerivedEntry<int> entry;
    // A new entry finds nothing even for revision 0 and an empty key, so its initial state cannot
    // pass for a kept value.
    EXPECT_EQ(entry.find(0, ""), nullptr);
    EXPECT_FALSE(entry.keep(4, 3, "a", std::make_shared<int>(1)));  // the source moved on meanwhile
    EXPECT_EQ(entry.value(), nullptr);
    ASSERT_TRUE(entry.keep(3, 3, "a", std::make_shared<int>(7)));
    struct Case {
        std::uint64_t revision;
        const char* key;
        bool found;
    };
    for (const Case& c : {Case{3, "a", true}, Case{3, "b", false}, Case{2, "a", false}, Case{4, "a", false}}) {
        EXPECT_EQ(entry.find(c.revision, c.key) != nullptr, c.found) << c.revision << " " << c.key;
    }

    // The counter shows how often the maker runs. The first call replaces the 7 kept under "a" by
    // making 1; the second returns that 1 without making anything, so the count stays at 1. The
    // flag starts as true so that the false after the first call must have been written by it.
    int made = 0;
    const auto make = [&] { return std::make_shared<int>(++made); };
    bool hit = true;
    EXPECT_EQ(*VL_derivedLocked(entry, 3, 3, "b", make, &hit), 1);
    EXPECT_FALSE(hit);
    EXPECT_EQ(*VL_derivedLocked(entry, 3, 3, "b", make, &hit), 1);
    EXPECT_TRUE(hit);
    EXPECT_EQ(entry.find(3, "a"), nullptr);  // one value per entry: the newer key replaced it
    EXPECT_EQ(made, 1);
}

TEST(SharedLiveCache, OneCallSourcePublishesBesideAChunkedTransfer) {
    const struct {
        std::string metadata;
        std::string message;
    } refusals[] = {
        {"2|1", "Invalid Star Glow source payload."},
        {"0|1|", "Invalid Star Glow source dimensions."},
        {"x|1|", "The field \"width\" must be a whole number, not \"x\"."},
        {"2|2|" + VL_base64Encode({1, 2, 3, 4, 5, 6, 7, 8, 9}),
         "Invalid Star Glow RGB source length. Expected 12 bytes, received 9."},
    };
    for (const auto& r : refusals) EXPECT_EQ(messageOf([&] { VL_starGlowCacheSource(r.metadata); }), r.message);

    // The transfer is complete but not committed when the one-call source publishes. It then
    // commits as revision first + 1 and its pixels replace the others: the order of publication
    // decides, not the order in which the sources were begun.
    const std::string token = VL_sharedLiveCacheBegin("1|1");
    chunk(token, 0, {70, 80, 90});
    // White space inside the base64 text is skipped before the length is checked.
    const std::uint64_t first = std::stoull(VL_starGlowCacheSource("2|1|AQID\n BAU G"));
    auto& cache = VL_sharedLiveSourceCache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        EXPECT_EQ(cache.revision, first);
        EXPECT_EQ(cache.pixels, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(cache.received, 3u);  // the transfer is untouched
    }
    const std::uint64_t second = std::stoull(VL_sharedLiveCacheCommit(token));
    std::lock_guard<std::mutex> lock(cache.mutex);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(cache.pixels, (std::vector<std::uint8_t>{70, 80, 90}));
}

// A level halves both sides and rounds up, 2049 to 1025 to 513, until neither is above 1024. A
// source with a side of 1 gets no level even when the other side is 5000, which is why such
// sources need no pyramid memory in the tests above.
TEST(LiveCachePyramid, HalvesUntilBothSidesFitAndAveragesBlocks) {
    const struct {
        std::int32_t width;
        std::int32_t height;
        std::vector<std::pair<std::int32_t, std::int32_t>> levels;
    } cases[] = {
        {2049, 1000, {{1025, 500}, {513, 250}}},
        {4096, 4096, {{2048, 2048}, {1024, 1024}}},
        {1025, 2, {{513, 1}}},
        {1024, 1024, {}},
        {5000, 1, {}},
        {1, 5000, {}},
    };
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> pixels(static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height) * 3, 7);
        const auto levels = VL_buildLiveCachePyramid(c.width, c.height, pixels);
        std::vector<std::pair<std::int32_t, std::int32_t>> sizes;
        for (const auto& level : levels) {
            sizes.emplace_back(level.width, level.height);
            EXPECT_EQ(level.pixels.size(), static_cast<std::size_t>(level.width) * static_cast<std::size_t>(level.height) * 3);
        }
        EXPECT_EQ(sizes, c.levels) << c.width << "x" << c.height;
    }

    // 1025 x 3: component value = x + 3 y + channel. Level 513 x 2.
    std::vector<std::uint8_t> pixels(1025 * 3 * 3);
    // The value stored is (5x + 40y + channel) mod 256. Column, row and channel each add a
    // different step, so a mixed-up index changes the result.
    for (std::size_t y = 0; y < 3; ++y)
        for (std::size_t x = 0; x < 1025; ++x)
            for (std::size_t c = 0; c < 3; ++c)
                pixels[(y * 1025 + x) * 3 + c] = static_cast<std::uint8_t>((x * 5 + y * 40 + c) % 256);
    const auto levels = VL_buildLiveCachePyramid(1025, 3, pixels);
    ASSERT_EQ(levels.size(), 1u);
    const auto at = [&](std::size_t x, std::size_t y, std::size_t c) { return levels[0].pixels[(y * 513 + x) * 3 + c]; };
    const auto src = [&](std::size_t x, std::size_t y, std::size_t c) { return unsigned{pixels[(y * 1025 + x) * 3 + c]}; };
    // (0, 0): rounded mean of 0, 5, 40, 45 = 22.5 -> 23.
    EXPECT_EQ(at(0, 0, 0), 23);
    // Adding 2 before the integer division rounds to the nearest, halves upward. Here the samples
    // are 102, 107, 142 and 147, whose sum is 498, and 500 / 4 = 125.
    EXPECT_EQ(at(10, 0, 2), (src(20, 0, 2) + src(21, 0, 2) + src(20, 1, 2) + src(21, 1, 2) + 2) / 4);
    // The last column and the last row of an odd source are averaged with themselves.
    EXPECT_EQ(at(512, 0, 1), (2 * src(1024, 0, 1) + 2 * src(1024, 1, 1) + 2) / 4);
    // Row 2 has no partner, so it counts twice: samples 150 and 155 give (300 + 310 + 2) / 4 =
    // 153.
    EXPECT_EQ(at(7, 1, 0), (2 * src(14, 2, 0) + 2 * src(15, 2, 0) + 2) / 4);
}

// These caches follow the same begin, chunk and commit order but put the name they are given into
// their messages. A begin takes exactly width and height; a third field, which the shared cache
// reads as the component size, is refused here.
TEST(ArcsinhCaches, TransferAndRefuseInTheirOwnNames) {
    auto& cache = VL_arcsinhViewportCache();
    const std::string name = "viewport";
    EXPECT_EQ(messageOf([&] { VL_arcsinhCacheBegin(cache, name, "4"); }), "Invalid Arcsinh viewport transfer begin payload.");
    EXPECT_EQ(messageOf([&] { VL_arcsinhCacheBegin(cache, name, "4|4|16"); }),
              "Invalid Arcsinh viewport transfer begin payload.");
    EXPECT_EQ(messageOf([&] { VL_arcsinhCacheBegin(cache, name, "4|0"); }), "Invalid Arcsinh viewport transfer dimensions.");
    EXPECT_EQ(messageOf([&] { VL_arcsinhCacheCommit(cache, name, "0"); }),
              "The Arcsinh viewport transfer token is no longer valid.");

    // The second begin replaces the first, so the chunk sent with the older token is refused
    // although its offset and length would fit.
    const std::string stale = VL_arcsinhCacheBegin(cache, name, "2|1");
    const std::string token = VL_arcsinhCacheBegin(cache, name, "2|1");
    const std::vector<std::uint8_t> bytes{10, 20, 30, 40, 50, 60};
    EXPECT_EQ(messageOf([&] { VL_arcsinhCacheChunkBuffer(cache, name, stale + "|0", bytes.data(), 6); }),
              "The Arcsinh viewport transfer token is no longer valid.");
    // Offset 1 with 6 bytes ends at 7, past the 6 of the target, and is also out of sequence; the
    // fit is reported first. With 1 byte it fits, and the sequence rule answers.
    EXPECT_EQ(messageOf([&] { VL_arcsinhCacheChunkBuffer(cache, name, token + "|1", bytes.data(), 6); }),
              "The Arcsinh viewport source chunk exceeds the target buffer.");
    EXPECT_EQ(messageOf([&] { VL_arcsinhCacheChunkBuffer(cache, name, token + "|1", bytes.data(), 1); }),
              "Arcsinh viewport source chunks must be transferred sequentially.");
    EXPECT_EQ(messageOf([&] { VL_arcsinhCacheChunkBuffer(cache, name, token, bytes.data(), 1); }),
              "Invalid Arcsinh viewport binary transfer payload.");
    EXPECT_EQ(messageOf([&] { VL_arcsinhCacheChunk(cache, name, token + "|0"); }),
              "Invalid Arcsinh viewport transfer chunk payload.");
    EXPECT_EQ(VL_arcsinhCacheChunkBuffer(cache, name, token + "|0", bytes.data(), 2), "2");
    EXPECT_EQ(messageOf([&] { VL_arcsinhCacheCommit(cache, name, token); }),
              "The Arcsinh viewport source transfer is incomplete. Received 2 of 6 bytes.");
    EXPECT_EQ(VL_arcsinhCacheChunk(cache, name, token + "|2|" + VL_base64Encode({30, 40, 50, 60})), "6");
    // Reads the revision in a lambda so that the lock is gone before the commit runs. The commit
    // must then answer exactly one more.
    const std::uint64_t before = [&] {
        std::lock_guard<std::mutex> lock(cache.mutex);
        return cache.revision;
    }();
    EXPECT_EQ(VL_arcsinhCacheCommit(cache, name, token), std::to_string(before + 1));
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        EXPECT_EQ(cache.pixels, bytes);
        EXPECT_EQ(cache.width, 2);
        EXPECT_EQ(cache.height, 1);
    }
    EXPECT_EQ(messageOf([&] { VL_arcsinhCacheChunkBuffer(cache, name, token + "|0", bytes.data(), 1); }),
              "No Arcsinh viewport source transfer is active.");

    // The overview cache is a separate object: its tokens start on their own.
    auto& overview = VL_arcsinhOverviewCache();
    const std::string first = VL_arcsinhCacheBegin(overview, "overview", "1|1");
    EXPECT_EQ(messageOf([&] { VL_arcsinhCacheCommit(overview, "overview", first); }),
              "The Arcsinh overview source transfer is incomplete. Received 0 of 3 bytes.");
    {
        const MemoryBudget budget(50000000);
        // 5000 x 5000 x 3 is the staging alone; no pyramid share is added here. The refusal leaves
        // the earlier transfer open, as the chunk sent with its token afterwards shows.
        EXPECT_EQ(messageOf([&] { VL_arcsinhCacheBegin(overview, "overview", "5000|5000"); }),
                  "The Arcsinh overview source needs 75000000 bytes, more than the 50000000 bytes of memory available.");
    }
    EXPECT_EQ(VL_arcsinhCacheChunkBuffer(overview, "overview", first + "|0", bytes.data(), 3), "3");
}

}  // namespace
