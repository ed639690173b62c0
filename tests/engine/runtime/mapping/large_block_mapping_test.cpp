// Its own program: the mapping is installed once per process and only before
// the first large block, which other tests' blocks would have taken.
#include "runtime/large_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace {

namespace rt = velmora::runtime;

std::vector<std::pair<void*, std::size_t>> mapped;
std::vector<std::pair<void*, std::size_t>> unmapped;
bool refuse = false;

void* fakeMap(std::size_t bytes) noexcept {
    if (refuse) return nullptr;
    void* block = ::operator new (bytes, std::align_val_t{rt::kLargeBlockAlignment}, std::nothrow);
    mapped.emplace_back(block, bytes);
    return block;
}

void fakeUnmap(void* block, std::size_t bytes) noexcept {
    unmapped.emplace_back(block, bytes);
    ::operator delete (block, std::align_val_t{rt::kLargeBlockAlignment});
}

// Every large block comes from the mapping and goes back to it with the size
// it was mapped with; kept blocks only when their reuse scope ends; a block
// the mapping cannot give is the allocator's failure.
TEST(LargeBlockMapping, BlocksComeFromTheMappingAndGoBackToItWhole) {
    ASSERT_FALSE(rt::setLargeBlockMapping({nullptr, &fakeUnmap}));
    ASSERT_TRUE(rt::setLargeBlockMapping({&fakeMap, &fakeUnmap}));
    EXPECT_FALSE(rt::setLargeBlockMapping({&fakeMap, &fakeUnmap}));  // once per process

    const std::size_t bytes = rt::kLargeBlockBytes + 24;
    void* block = rt::allocateLargeBlock(bytes);
    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_EQ(mapped[0], std::make_pair(block, bytes));
    rt::releaseLargeBlock(block, bytes);
    ASSERT_EQ(unmapped.size(), 1u);
    EXPECT_EQ(unmapped[0], std::make_pair(block, bytes));

    {
        const rt::LargeBlockReuse reuse;
        void* kept = rt::allocateLargeBlock(bytes);
        rt::releaseLargeBlock(kept, bytes);
        EXPECT_EQ(rt::allocateLargeBlock(bytes), kept);  // taken again, not mapped anew
        rt::releaseLargeBlock(kept, bytes);
        EXPECT_EQ(mapped.size(), 2u);
        EXPECT_EQ(unmapped.size(), 1u);
    }
    EXPECT_EQ(unmapped.size(), 2u);

    refuse = true;
    EXPECT_THROW(rt::allocateLargeBlock(bytes), std::bad_alloc);
    refuse = false;
}

}  // namespace
