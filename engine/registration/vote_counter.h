#pragma once

#include <cstdint>
#include <vector>

namespace velmora::registration {

// Votes on integer translation bins, with the winner rule of the shift
// searches: the first bin whose count rises above every earlier maximum.
// Bins within the search radius live in a dense table when it is small, in an
// open-addressing hash otherwise; the counter is reused across hypotheses.
struct VoteCounter {
    std::int64_t half = 0;  // dense: bins in [-half, half] on each axis
    std::vector<std::uint32_t> dense;
    std::vector<std::uint64_t> keys;  // hash: packed bins
    std::vector<std::uint32_t> counts;
    std::uint64_t mask = 0;
    int shift = 0;
    std::vector<std::uint64_t> touched;  // slots in use, when tracked
    bool trackTouched = false;           // dense: few votes for a large table
    std::uint32_t maxCount = 0;
    std::int32_t winnerX = 0;
    std::int32_t winnerY = 0;
};

// Prepares for a new hypothesis: bins up to |searchRadius / binSize| on each
// axis, at most maxVotes votes.
void resetVotes(VoteCounter& votes, double searchRadius, double binSize, std::uint64_t maxVotes);

// Casts the votes for the bins (binX[k], binY[k]) in order.
void castVotes(VoteCounter& votes, const std::vector<std::int32_t>& binX, const std::vector<std::int32_t>& binY);

}  // namespace velmora::registration
