#pragma once
// A reusable cell grid over the reference stars, so matchers can score thousands of hypotheses cheaply.

#include <cstdint>
#include <vector>

#include "registration/affine_geometry.h"
#include "runtime/large_blocks.h"

namespace velmora::registration {

// The reference side of collectNearestMatches, which does not depend on the
// transform: matchers that score thousands of hypotheses at one radius build
// it once. Cells are kept sorted by (row, column) with their stars in
// increasing index order, so a lookup visits stars exactly as a hash grid
// keyed by cell would. When the occupied cell range is small enough a dense
// table finds a cell in one read; otherwise a binary search does. Positions
// are copied out of the star records so that the passes stay in cache.
struct ReferenceGrid {
    struct Cell {
        std::int32_t column = 0;
        std::int32_t row = 0;
        std::uint64_t begin = 0;  // range in `stars`
        std::uint64_t end = 0;
    };
    double radius = 0.0;
    double cell = 2.0;
    std::vector<Point2> positions;  // of the stars taking part, by star index
    std::vector<Cell> cells;
    std::vector<std::uint64_t> stars;
    // Dense lookup over the occupied cells and a border of two: slot
    // (row - firstRow) * columns + (column - firstColumn) holds a cell index
    // + 1, or 0 for an empty cell. Left empty when it would be too large.
    std::int64_t firstColumn = 0;
    std::int64_t firstRow = 0;
    std::int64_t columns = 0;
    std::int64_t rows = 0;
    std::vector<std::uint32_t, runtime::LargeBlockAllocator<std::uint32_t>> dense;
    // One bit a slot, set when the slot or one of its eight neighbours holds a
    // star: most points of a wrong hypothesis are rejected by this one read.
    // Thanks to the border, a set slot has all eight neighbours in the table.
    std::vector<std::uint64_t> nearOccupied;
};

// The positions of the first min(limit, size) stars.
std::vector<Point2> starPositions(const std::vector<StarRecord>& stars, std::uint64_t limit);

// A grid that places one frame once needs no dense table: clearing its
// megabytes of slots costs more than the binary searches it would save.
enum class GridUse { repeated, once };

ReferenceGrid buildReferenceGrid(const std::vector<StarRecord>& reference, double radius, std::uint64_t limit,
                                 GridUse use = GridUse::repeated);

// collectNearestMatches against a prebuilt grid, the frame given by its
// positions (starPositions with the same limit); `used` is scratch.
MatchSet matchOnGrid(const ReferenceGrid& grid, const std::vector<Point2>& frame, const Affine& affine,
                     std::vector<std::uint8_t>& used);

// What the matchers compare hypotheses by: the pair count and rms that
// matchOnGrid would give, without building the set.
struct MatchScore {
    std::uint64_t count = 0;
    double rms = kInfinity;
};

// With `atLeast`, a hypothesis that cannot reach that many pairs is given up
// part way: it scores fewer pairs than `atLeast` and an infinite rms, which
// ranks it below any hypothesis that reached it, as its whole score would.
MatchScore scoreOnGrid(const ReferenceGrid& grid, const std::vector<Point2>& frame, const Affine& affine,
                       std::vector<std::uint8_t>& used, std::uint64_t atLeast = 0);

// Fills the four statistics from the residuals of a set's pairs; non-finite
// residuals are skipped, and without a finite one the set is left as it was.
void setMatchStatistics(MatchSet& set, std::vector<double> residuals);

}  // namespace velmora::registration
