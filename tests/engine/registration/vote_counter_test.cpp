#include "registration/vote_counter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

namespace reg = velmora::registration;

struct Winner {
    std::uint32_t count;
    std::int32_t x;
    std::int32_t y;
    bool operator==(const Winner& other) const { return count == other.count && x == other.x && y == other.y; }
};

Winner winnerOf(const reg::VoteCounter& votes) { return {votes.maxCount, votes.winnerX, votes.winnerY}; }

// Votes cast in chunks of `chunk` into `votes` after a reset.
Winner castInChunks(reg::VoteCounter& votes, double radius, const std::vector<std::int32_t>& binX,
                    const std::vector<std::int32_t>& binY, std::size_t chunk) {
    reg::resetVotes(votes, radius, 1.0, binX.size());
    std::vector<std::int32_t> partX;
    std::vector<std::int32_t> partY;
    for (std::size_t k = 0; k < binX.size(); ++k) {
        partX.push_back(binX[k]);
        partY.push_back(binY[k]);
        if (partX.size() == chunk || k + 1 == binX.size()) {
            reg::castVotes(votes, partX, partY);
            partX.clear();
            partY.clear();
        }
    }
    return winnerOf(votes);
}

TEST(VoteCounter, VotesInChunksAndOnAReusedCounterElectTheWinnerOfOneCall) {
    // Bins from a small range so that many tie; every table kind: the dense
    // table cleared whole, the dense table that tracks its few touched slots,
    // and the hash of a radius too wide for a table.
    struct Case {
        double radius;
        std::int32_t spread;
        std::size_t votes;
        bool hashed;
        bool tracked;
    };
    const Case cases[] = {{40.0, 12, 20000, false, false},
                          {600.0, 12, 3000, false, true},
                          {6000.0, 12, 20000, true, false},
                          {6000.0, 3000, 50000, true, false}};
    std::mt19937 random(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.radius);
        std::uniform_int_distribution<std::int32_t> bin(-c.spread, c.spread);
        std::vector<std::int32_t> binX(c.votes);
        std::vector<std::int32_t> binY(c.votes);
        for (std::size_t k = 0; k < c.votes; ++k) {
            binX[k] = bin(random);
            binY[k] = bin(random);
        }
        reg::VoteCounter once;
        reg::resetVotes(once, c.radius, 1.0, c.votes);
        reg::castVotes(once, binX, binY);
        ASSERT_EQ(once.dense.empty(), c.hashed);
        ASSERT_EQ(once.trackTouched, c.tracked);
        const Winner expected = winnerOf(once);
        ASSERT_GT(expected.count, 1u);

        reg::VoteCounter reused;
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{97}, std::size_t{4096}, c.votes}) {
            EXPECT_EQ(castInChunks(reused, c.radius, binX, binY, chunk), expected) << chunk;
        }
        // Votes of another hypothesis in between leave nothing behind.
        const std::vector<std::int32_t> other(c.votes / 2, 1);
        reg::resetVotes(reused, c.radius, 1.0, other.size());
        reg::castVotes(reused, other, other);
        EXPECT_EQ(castInChunks(reused, c.radius, binX, binY, 4096), expected);
    }
}

}  // namespace
