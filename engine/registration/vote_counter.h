#pragma once
// Translation votes of the shift searches, in a dense table or a hash, reused across hypotheses.

#include <cstdint>
#include <vector>

#include "runtime/large_blocks.h"

namespace velmora::registration {

// The tables of a wide search fill megabytes at once.
template <typename T>
using VoteVector = std::vector<T, runtime::LargeBlockAllocator<T>>;

// Votes on integer translation bins, with the winner rule of the shift
// searches: the first bin whose count rises above every earlier maximum.
// Bins within the search radius live in a dense table when it is small, in an
// open-addressing hash otherwise; the counter is reused across hypotheses.
struct VoteCounter {
    std::int64_t half = 0;  // dense: bins in [-half, half] on each axis
    VoteVector<std::uint32_t> dense;
    VoteVector<std::uint64_t> keys;  // hash: packed bins
    VoteVector<std::uint32_t> counts;
    std::uint64_t mask = 0;
    int shift = 0;
    VoteVector<std::uint64_t> touched;  // slots in use, when tracked
    bool trackTouched = false;          // dense: few votes for a large table
    std::uint32_t maxCount = 0;
    std::int32_t winnerX = 0;
    std::int32_t winnerY = 0;
};

// Prepares for a new hypothesis: bins up to |searchRadius / binSize| on each
// axis, at most maxVotes votes.
void resetVotes(VoteCounter& votes, double searchRadius, double binSize, std::uint64_t maxVotes);

// Casts the votes for the bins (binX[k], binY[k]) in order; votes cast in
// several calls elect the same winner as in one.
void castVotes(VoteCounter& votes, const std::vector<std::int32_t>& binX, const std::vector<std::int32_t>& binY);

}  // namespace velmora::registration
