/*
 * Counts votes on integer bins and tracks the leading bin as they arrive, so no final scan for the
 * maximum is needed. A reset clears the previous votes, then picks a dense table or a hash from
 * the search size; casting tells the two apart by whether the dense table is empty. Reset must
 * therefore come before the first cast of each hypothesis, while several casts may follow one
 * reset.
 */
#include "registration/vote_counter.h"

#include <algorithm>
#include <cmath>

namespace velmora::registration {
namespace {

// Side 1447 is the largest odd side that fits (1447 * 1447 = 2093809), so half can reach 723
// before the hash takes over.
constexpr std::int64_t kMaxDenseBins = std::int64_t{1} << 21;

// Going through uint32 stops a negative binY from sign-extending over the binX half: (-1, 2) packs
// to 0xFFFFFFFF00000002.
std::uint64_t packBins(std::int32_t binX, std::int32_t binY) noexcept {
    return (std::uint64_t{static_cast<std::uint32_t>(binX)} << 32) | std::uint64_t{static_cast<std::uint32_t>(binY)};
}

// A dense table is cleared whole unless its votes were few (tracking the
// touched slots costs a branch a vote); the hash clears only what it touched.
void clearVotes(VoteCounter& votes) {
    if (!votes.dense.empty()) {
        if (votes.trackTouched) {
            for (const std::uint64_t slot : votes.touched) votes.dense[static_cast<std::size_t>(slot)] = 0;
        } else {
            std::fill(votes.dense.begin(), votes.dense.end(), 0u);
        }
    } else {
        for (const std::uint64_t slot : votes.touched) votes.counts[static_cast<std::size_t>(slot)] = 0;
    }
    votes.touched.clear();
}

}  // namespace

void resetVotes(VoteCounter& votes, double searchRadius, double binSize, std::uint64_t maxVotes) {
    // Must run first: it relies on trackTouched and the table choice as the previous votes left
    // them, and both may change below.
    clearVotes(votes);
    votes.maxCount = 0;
    votes.winnerX = 0;
    votes.winnerY = 0;

    const double reach = std::abs(searchRadius / binSize);
    std::int64_t half = -1;
    // The comparison is false for NaN and infinity, so half stays -1, the hash is used and the
    // cast never sees a value out of range. Radius 100 with bin size 8 gives 12.5, rounded up to
    // 13, plus one spare bin: half 14, side 29, 841 slots.
    if (reach <= 1024.0) half = static_cast<std::int64_t>(std::ceil(reach)) + 1;
    const bool dense = half >= 0 && (2 * half + 1) * (2 * half + 1) <= kMaxDenseBins;
    if (dense) {
        const auto slots = static_cast<std::size_t>((2 * half + 1) * (2 * half + 1));
        // A table of the same size is reused as it is, already zeroed by clearVotes.
        if (votes.half != half || votes.dense.size() != slots) {
            votes.half = half;
            votes.dense.assign(slots, 0);
        }
        // With 841 slots, up to 52 votes are tracked (52 * 16 = 832); from 53 on the whole table
        // is wiped instead.
        votes.trackTouched = maxVotes * 16 < slots;
        // Emptying the hash makes its size differ from any capacity, so a later switch back
        // allocates it zeroed.
        votes.keys.clear();
        votes.counts.clear();
        return;
    }
    votes.dense.clear();
    std::uint64_t capacity = 1024;
    int bits = 10;
    // Keeps the table at most half full: 3000 votes need 6000 slots, giving capacity 8192, 13 bits
    // and shift 51.
    while (capacity < 2 * maxVotes && bits < 40) {
        capacity <<= 1;
        ++bits;
    }
    if (votes.counts.size() != capacity) {
        votes.keys.assign(static_cast<std::size_t>(capacity), 0);
        votes.counts.assign(static_cast<std::size_t>(capacity), 0);
        votes.mask = capacity - 1;
        votes.shift = 64 - bits;
    }
    // The table holds twice the votes, so half its size holds every slot they
    // take: sized once rather than regrown page by page.
    votes.touched.reserve(static_cast<std::size_t>(capacity / 2));
}

namespace {

struct Leader {
    std::uint32_t count;
    std::int32_t x;
    std::int32_t y;
};

// Compiled once with and once without tracking, so the loop carries no
// unpredictable branch for it.
template <bool Track>
Leader castDenseVotes(VoteCounter& votes, const std::vector<std::int32_t>& binX,
                      const std::vector<std::int32_t>& binY, std::size_t count, Leader leader) {
    const std::int64_t half = votes.half;
    const std::int64_t side = 2 * half + 1;
    std::uint32_t* const tallies = votes.dense.data();
    for (std::size_t k = 0; k < count; ++k) {
        const std::int64_t x = std::int64_t{binX[k]} + half;
        const std::int64_t y = std::int64_t{binY[k]} + half;
        if (x < 0 || x >= side || y < 0 || y >= side) continue;  // outside the searched radius
        const auto slot = static_cast<std::size_t>(y * side + x);
        const std::uint32_t tally = ++tallies[slot];
        if constexpr (Track) {
            if (tally == 1) votes.touched.push_back(slot);
        }
        // Strictly greater, so a bin that only draws level does not replace the leader.
        if (tally > leader.count) leader = {tally, binX[k], binY[k]};
    }
    return leader;
}

Leader castHashedVotes(VoteCounter& votes, const std::vector<std::int32_t>& binX,
                       const std::vector<std::int32_t>& binY, std::size_t count, Leader leader) {
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t key = packBins(binX[k], binY[k]);
        std::uint64_t slot = (key * 0x9E3779B97F4A7C15ull) >> votes.shift;
        // Linear probing, where a zero count marks a free slot and stale keys do no harm. The loop
        // needs a free slot to stop at, so callers must respect the maxVotes given to resetVotes.
        while (votes.counts[static_cast<std::size_t>(slot)] != 0 && votes.keys[static_cast<std::size_t>(slot)] != key) {
            slot = (slot + 1) & votes.mask;
        }
        const std::uint32_t tally = ++votes.counts[static_cast<std::size_t>(slot)];
        if (tally == 1) {
            votes.keys[static_cast<std::size_t>(slot)] = key;
            votes.touched.push_back(slot);
        }
        if (tally > leader.count) leader = {tally, binX[k], binY[k]};
    }
    return leader;
}

}  // namespace

void castVotes(VoteCounter& votes, const std::vector<std::int32_t>& binX, const std::vector<std::int32_t>& binY) {
    const std::size_t count = std::min(binX.size(), binY.size());
    // Starting from the stored leader is what lets votes split over several calls elect the same
    // winner.
    Leader leader{votes.maxCount, votes.winnerX, votes.winnerY};
    if (votes.dense.empty()) {
        leader = castHashedVotes(votes, binX, binY, count, leader);
    } else if (votes.trackTouched) {
        leader = castDenseVotes<true>(votes, binX, binY, count, leader);
    } else {
        leader = castDenseVotes<false>(votes, binX, binY, count, leader);
    }
    votes.maxCount = leader.count;
    votes.winnerX = leader.x;
    votes.winnerY = leader.y;
}

}  // namespace velmora::registration
