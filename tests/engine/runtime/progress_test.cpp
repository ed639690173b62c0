#include "runtime/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "runtime/parallel.h"

namespace {

using velmora::runtime::ProgressCounter;

// Workers that finish items as fast as they can, each report yielding while
// it holds the count: a count reported after a later one would show here as
// a fall, and a count reported twice or skipped as a gap.
TEST(ProgressCounter, ReportsEveryCountOnceAndInOrderWhateverThreadFinishes) {
    constexpr std::uint64_t kItems = 1000;
    for (const std::uint64_t items : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{2}}) {
        ProgressCounter counter(kItems * items);
        std::vector<std::uint64_t> reported;  // written only under the counter's lock
        std::vector<std::uint64_t> totals;
        velmora::runtime::parallelFor(kItems, 8, [&](std::uint64_t) {
            counter.finish(items, [&](std::uint64_t done, std::uint64_t total) {
                std::this_thread::yield();
                reported.push_back(done);
                totals.push_back(total);
            });
        });
        ASSERT_EQ(reported.size(), kItems);
        for (std::uint64_t k = 0; k < kItems; ++k) {
            ASSERT_EQ(reported[k], (k + 1) * items) << "report " << k << " of steps of " << items;
            ASSERT_EQ(totals[k], kItems * items);
        }
    }
}

}  // namespace
