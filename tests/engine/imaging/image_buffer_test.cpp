#include "imaging/image_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/large_blocks.h"

namespace {

using velmora::imaging::ImageBuffer;

ImageBuffer makeImage(std::uint64_t width, std::uint64_t height, std::uint64_t channels, std::size_t samples) {
    ImageBuffer image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.pixels.assign(samples, 0.25F);
    return image;
}

TEST(ImageBuffer, Validity) {
    struct Case {
        std::uint64_t width, height, channels;
        std::size_t samples;
        bool valid;
    };
    const std::uint64_t p32 = 1ULL << 32;
    const std::uint64_t p33 = 1ULL << 33;
    const Case cases[] = {
        {4, 3, 3, 36, true},
        {4, 3, 1, 12, true},
        {1, 1, 1, 1, true},
        {4, 3, 3, 35, false},
        {4, 3, 3, 37, false},
        {0, 5, 1, 0, false},
        {5, 0, 1, 0, false},
        {0, 5, 1, 5, false},
        {2, 2, 2, 8, false},
        {2, 2, 4, 16, false},
        {2, 2, 0, 0, false},
        // Geometry whose products wrap around 64 bits. Each wraps to the sample
        // count given, so a test that multiplied first would call it valid.
        {p33, p33, 1, 0, false},   // width x height = 2^66 wraps to 0
        {p32, p32, 3, 0, false},   // 2^64 wraps to 0
        {1ULL << 63, 2, 1, 0, false},
        {3074457345618258603ULL, 2, 3, 2, false},  // width x height fits; x 3 wraps to 2
    };
    for (const Case& c : cases) {
        EXPECT_EQ(makeImage(c.width, c.height, c.channels, c.samples).isValid(), c.valid)
            << c.width << " x " << c.height << " x " << c.channels << " with " << c.samples << " samples";
    }
}

TEST(ImageBuffer, DefaultIsEmptyAndCopiesAreIndependent) {
    const ImageBuffer empty;
    EXPECT_EQ(empty.width, 0U);
    EXPECT_EQ(empty.height, 0U);
    EXPECT_EQ(empty.channels, 0U);
    EXPECT_TRUE(empty.pixels.empty());
    EXPECT_TRUE(empty.metadata.empty());
    EXPECT_FALSE(empty.isValid());

    ImageBuffer original = makeImage(2, 1, 1, 2);
    original.metadata["FILTER"] = "Ha";
    ImageBuffer copy = original;
    copy.pixels[0] = 9.0F;
    copy.metadata["FILTER"] = "OIII";
    EXPECT_EQ(original.pixels[0], 0.25F);
    EXPECT_EQ(original.metadata.at("FILTER"), "Ha");

    const ImageBuffer moved = std::move(original);
    EXPECT_TRUE(moved.isValid());
    EXPECT_EQ(moved.metadata.at("FILTER"), "Ha");
}

// Samples of image size come as large blocks: aligned for large pages and
// offered to the installed advice once, whole; small stores are left alone.
std::vector<std::pair<const void*, std::size_t>> advised;
void recordAdvice(void* block, std::size_t bytes) noexcept { advised.emplace_back(block, bytes); }

TEST(PixelVector, ImageSizedStoresAreAdvisedLargeBlocks) {
    using velmora::imaging::PixelVector;
    using velmora::runtime::kLargeBlockAlignment;
    using velmora::runtime::kLargeBlockBytes;
    advised.clear();
    velmora::runtime::setLargeBlockAdvice(&recordAdvice);
    {
        PixelVector small(1024, 1.0F);
        PixelVector frame(kLargeBlockBytes / sizeof(float) + 7);
        frame.back() = 2.0F;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(frame.data()) % kLargeBlockAlignment, 0U);
        ASSERT_EQ(advised.size(), 1U);
        EXPECT_EQ(advised[0].first, frame.data());
        EXPECT_EQ(advised[0].second, frame.size() * sizeof(float));
        PixelVector copy = frame;  // a copy is a new block, advised too
        EXPECT_EQ(copy.back(), 2.0F);
        EXPECT_EQ(advised.size(), 2U);
    }
    velmora::runtime::setLargeBlockAdvice(nullptr);
    PixelVector after(kLargeBlockBytes / sizeof(float));
    EXPECT_EQ(advised.size(), 2U);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(after.data()) % kLargeBlockAlignment, 0U);
}

// Texts and byte vectors of image size cannot come as large blocks; their
// reserved storage is advised before the fill touches it, and holds the fill.
TEST(FreshLargeContainer, AdvisesImageSizedStorageBeforeItsFill) {
    using velmora::runtime::freshLargeContainer;
    using velmora::runtime::kLargeBlockBytes;
    advised.clear();
    velmora::runtime::setLargeBlockAdvice(&recordAdvice);
    const auto text = freshLargeContainer<std::string>(kLargeBlockBytes + 3);
    const auto bytes = freshLargeContainer<std::vector<std::uint16_t>>(kLargeBlockBytes / 2);
    const auto small = freshLargeContainer<std::vector<std::uint8_t>>(kLargeBlockBytes - 1);
    velmora::runtime::setLargeBlockAdvice(nullptr);
    ASSERT_EQ(advised.size(), 2U);
    EXPECT_EQ(advised[0].first, text.data());
    EXPECT_EQ(advised[0].second, kLargeBlockBytes + 3);
    EXPECT_EQ(advised[1].first, bytes.data());
    EXPECT_EQ(advised[1].second, kLargeBlockBytes);
    EXPECT_EQ(text.size(), kLargeBlockBytes + 3);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\0'), static_cast<std::ptrdiff_t>(text.size()));
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<std::ptrdiff_t>(bytes.size()));
    EXPECT_EQ(small.size(), kLargeBlockBytes - 1);
}

// Advice is given to fresh blocks only, so its count tells a reused block from a new one.
TEST(PixelVector, ReuseScopeHandsReleasedBlocksBackBySizeOnItsOwnThread) {
    using velmora::imaging::PixelVector;
    using velmora::runtime::LargeBlockReuse;
    const std::size_t floats = velmora::runtime::kLargeBlockBytes / sizeof(float);
    advised.clear();
    velmora::runtime::setLargeBlockAdvice(&recordAdvice);
    {
        const LargeBlockReuse outer;
        const void* first = nullptr;
        {
            const LargeBlockReuse inner;
            PixelVector plane(floats);
            first = plane.data();
        }
        PixelVector same(floats);  // kept past the inner scope: the outer one still lives
        EXPECT_EQ(same.data(), first);
        PixelVector other(floats * 2);  // no kept block of this size
        EXPECT_EQ(advised.size(), 2U);
        std::thread([&] { PixelVector elsewhere(floats); }).join();  // another thread keeps nothing of ours
        EXPECT_EQ(advised.size(), 3U);
    }
    PixelVector afterScope(floats);  // every kept block went back when the outer scope ended
    EXPECT_EQ(advised.size(), 4U);
    velmora::runtime::setLargeBlockAdvice(nullptr);
}

}  // namespace
