/*
 * Pairs mapped frame stars with close reference stars, using each reference star once at most, and
 * looks only at the 3 x 3 cells around a point. buildReferenceGrid sorts the reference stars into
 * cells and can add a dense lookup table. matchOnGrid and scoreOnGrid then run the same greedy
 * pass, one keeping pairs and statistics, the other just a count and an rms. Matching leaves the
 * grid unchanged, so it can serve many transforms, while the caller's used array is scratch space.
 * Frame order matters, because an earlier star takes its partner away from later ones.
 */
#include "registration/match_grid.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace velmora::registration {
namespace {

// 8 MB of slots at most; beyond that the binary search is cheaper than the memory.
constexpr std::int64_t kMaxDenseSlots = std::int64_t{1} << 21;

// 64 bits wide so that the neighbour of a cell at the edge of the 32-bit range can still be asked
// for.
struct CellKey {
    std::int64_t row;
    std::int64_t column;
};

bool cellBefore(const ReferenceGrid::Cell& cell, const CellKey& key) noexcept {
    return std::tie(cell.row, cell.column) < std::tie(key.row, key.column);
}

// Returns with the table empty when the cells are too many or too spread out; the matching pass
// takes an empty table as the sign to use searchCell.
void buildDenseTable(ReferenceGrid& grid) {
    // Slots store the cell number plus one in 32 bits, with 0 for an empty cell, so the count has
    // to leave room for that.
    if (grid.cells.empty() || grid.cells.size() >= 0xffffffffu) return;
    std::int64_t minColumn = grid.cells.front().column;
    std::int64_t maxColumn = minColumn;
    for (const ReferenceGrid::Cell& cell : grid.cells) {
        minColumn = std::min<std::int64_t>(minColumn, cell.column);
        maxColumn = std::max<std::int64_t>(maxColumn, cell.column);
    }
    // One for the inclusive span plus two spare cells on either side: columns 10 to 12 give 7,
    // starting at column 8. Rows come from the first and last cell because the cells are sorted by
    // row first.
    const std::int64_t columns = maxColumn - minColumn + 5;
    const std::int64_t rows = std::int64_t{grid.cells.back().row} - grid.cells.front().row + 5;
    // Dividing instead of multiplying tests the product without overflow.
    if (columns > kMaxDenseSlots || rows > kMaxDenseSlots / columns) return;
    grid.firstColumn = minColumn - 2;
    grid.firstRow = std::int64_t{grid.cells.front().row} - 2;
    grid.columns = columns;
    grid.rows = rows;
    const auto slots = static_cast<std::size_t>(columns * rows);
    grid.dense.assign(slots, 0);
    grid.nearOccupied.assign((slots + 63) / 64, 0);
    for (std::size_t c = 0; c < grid.cells.size(); ++c) {
        const std::int64_t row = grid.cells[c].row - grid.firstRow;
        const std::int64_t column = grid.cells[c].column - grid.firstColumn;
        grid.dense[static_cast<std::size_t>(row * columns + column)] = static_cast<std::uint32_t>(c + 1);
        // Marks every cell from which this one can be reached in one step, so one bit tells
        // whether the nine lookups can be skipped.
        for (std::int64_t r = row - 1; r <= row + 1; ++r) {
            for (std::int64_t k = column - 1; k <= column + 1; ++k) {
                const auto slot = static_cast<std::size_t>(r * columns + k);
                grid.nearOccupied[slot / 64] |= std::uint64_t{1} << (slot % 64);
            }
        }
    }
}

// The cell at (row, column) by binary search, or nullptr; for grids too
// spread out for the dense table.
const ReferenceGrid::Cell* searchCell(const ReferenceGrid& grid, std::int64_t row, std::int64_t column) {
    const auto it = std::lower_bound(grid.cells.begin(), grid.cells.end(), CellKey{row, column}, cellBefore);
    // The search stops at the first cell not before the key, which may be a different cell or the
    // end.
    if (it == grid.cells.end() || it->row != row || it->column != column) return nullptr;
    return &*it;
}

// The nearest unused reference star of a cell closer than `best`.
inline void visitCell(const ReferenceGrid& grid, const ReferenceGrid::Cell& cell, Point2 p,
                      const std::vector<std::uint8_t>& used, double& best, std::uint64_t& choice, bool& chosen) {
    // best starts at the radius and the comparison is strict, so a star exactly at the radius is
    // not matched and the first of two equally near stars stays.
    for (std::uint64_t k = cell.begin; k < cell.end; ++k) {
        const std::uint64_t i = grid.stars[k];
        if (used[i] != 0) continue;
        const double dx = grid.positions[i].x - p.x;
        const double dy = grid.positions[i].y - p.y;
        const double d = std::sqrt(dx * dx + dy * dy);
        if (d < best) {
            best = d;
            choice = i;
            chosen = true;
        }
    }
}

}  // namespace

// Position i belongs to star i, so indices in the pairs remain valid for the original list. A
// limit beyond the size takes the whole list.
std::vector<Point2> starPositions(const std::vector<StarRecord>& stars, std::uint64_t limit) {
    const std::uint64_t count = std::min<std::uint64_t>(limit, stars.size());
    std::vector<Point2> positions(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) positions[i] = {stars[i].x, stars[i].y};
    return positions;
}

// Leaves the statistics in the set as they were when no finite residual remains. The median comes
// last because it takes over the vector that the sums read.
void setMatchStatistics(MatchSet& set, std::vector<double> residuals) {
    residuals.erase(std::remove_if(residuals.begin(), residuals.end(), [](double r) { return !std::isfinite(r); }),
                    residuals.end());
    if (residuals.empty()) return;
    double sum = 0.0;
    double sumSq = 0.0;
    double largest = 0.0;
    for (const double r : residuals) {
        sum += r;
        sumSq += r * r;
        largest = std::max(largest, r);
    }
    const double n = static_cast<double>(residuals.size());
    set.rms = std::sqrt(sumSq / n);
    set.mean = sum / n;
    set.max = largest;
    set.median = medianOfValues(std::move(residuals));
}

ReferenceGrid buildReferenceGrid(const std::vector<StarRecord>& reference, double radius, std::uint64_t limit,
                                 GridUse use) {
    ReferenceGrid grid;
    grid.radius = radius;
    // A cell wider than the radius means that a star in reach is one cell away at most, so 3 x 3
    // cells suffice. Radius 24 gives cells of 30; radius 1 gives the minimum of 2.
    const double scaled = 1.25 * radius;
    grid.cell = scaled > 2.0 ? scaled : 2.0;  // a NaN radius gets the smallest cell and matches nothing
    grid.positions = starPositions(reference, limit);

    struct Entry {
        std::int32_t row;
        std::int32_t column;
        std::uint64_t index;
    };
    std::vector<Entry> entries;
    entries.reserve(grid.positions.size());
    for (std::uint64_t i = 0; i < grid.positions.size(); ++i) {
        Entry entry{0, 0, i};
        // A star whose cell cannot be indexed cannot lie within a finite radius
        // of an indexable point either, so leaving it out changes no pair.
        if (!floorToInt32(grid.positions[i].x / grid.cell, entry.column)) continue;
        if (!floorToInt32(grid.positions[i].y / grid.cell, entry.row)) continue;
        entries.push_back(entry);
    }
    // Brings the stars of a cell together and puts the cells in the order searchCell needs. The
    // index as last key fixes the order inside a cell and so the choice between equally near
    // stars.
    std::sort(entries.begin(), entries.end(), [](const Entry& lhs, const Entry& rhs) {
        return std::tie(lhs.row, lhs.column, lhs.index) < std::tie(rhs.row, rhs.column, rhs.index);
    });
    grid.stars.reserve(entries.size());
    for (const Entry& entry : entries) {
        // A change of row or column opens a new cell. Its range in grid.stars is half open, and
        // its end moves on with each star added.
        if (grid.cells.empty() || grid.cells.back().row != entry.row || grid.cells.back().column != entry.column) {
            grid.cells.push_back({entry.column, entry.row, grid.stars.size(), grid.stars.size()});
        }
        grid.stars.push_back(entry.index);
        grid.cells.back().end = grid.stars.size();
    }
    // The table takes time and memory to fill, so it is left to grids that are matched repeatedly.
    // It changes the speed, not the pairs.
    if (use == GridUse::repeated) buildDenseTable(grid);
    return grid;
}

namespace {

// The greedy one-to-one pass of collectNearestMatches: found(i, j, p) for
// each pair of reference star i and frame star j, p being j mapped, while
// going(j) holds before frame star j.
template <typename Found, typename Going>
void forEachNearestPair(const ReferenceGrid& grid, const std::vector<Point2>& frame, const Affine& affine,
                        std::vector<std::uint8_t>& used, const Found& found, const Going& going) {
    if (frame.empty() || grid.cells.empty()) return;
    // Clears the marks of the previous transform; otherwise its partners would still count as
    // taken.
    used.assign(grid.positions.size(), 0);
    const bool dense = !grid.dense.empty();
    for (std::uint64_t j = 0; j < frame.size() && going(j); ++j) {
        const Point2 p = applyAffine(affine, frame[j].x, frame[j].y);
        std::int32_t cx = 0;
        std::int32_t cy = 0;
        // An unchecked hypothesis can throw points anywhere, NaN included:
        // such a point is skipped before any cell index is formed.
        if (!floorToInt32(p.x / grid.cell, cx) || !floorToInt32(p.y / grid.cell, cy)) continue;
        double best = grid.radius;
        std::uint64_t choice = 0;
        bool chosen = false;
        // Rows cy - 1 .. cy + 1, and in each the columns cx - 1 .. cx + 1.
        if (dense) {
            const std::int64_t r = std::int64_t{cy} - grid.firstRow;
            const std::int64_t c = std::int64_t{cx} - grid.firstColumn;
            // Outside the table, no occupied cell lies within one step, thanks to the two spare
            // cells.
            if (r < 0 || r >= grid.rows || c < 0 || c >= grid.columns) continue;
            const auto centre = static_cast<std::size_t>(r * grid.columns + c);
            // A set bit also proves that the cell is not on the table's border, so the slots one
            // row and one column away exist.
            if ((grid.nearOccupied[centre / 64] & (std::uint64_t{1} << (centre % 64))) == 0) continue;
            const auto stride = static_cast<std::size_t>(grid.columns);
            for (std::size_t row = centre - stride; row <= centre + stride; row += stride) {
                for (std::size_t slot = row - 1; slot <= row + 1; ++slot) {
                    const std::uint32_t cell = grid.dense[slot];
                    if (cell != 0) visitCell(grid, grid.cells[cell - 1], p, used, best, choice, chosen);
                }
            }
        } else {
            // Visits the cells in the same order as the dense branch, so ties between equally near
            // stars end the same way.
            for (std::int64_t row = std::int64_t{cy} - 1; row <= std::int64_t{cy} + 1; ++row) {
                for (std::int64_t column = std::int64_t{cx} - 1; column <= std::int64_t{cx} + 1; ++column) {
                    const ReferenceGrid::Cell* cell = searchCell(grid, row, column);
                    if (cell != nullptr) visitCell(grid, *cell, p, used, best, choice, chosen);
                }
            }
        }
        if (chosen) {
            // Taken for the rest of this pass, even if a later frame star lies closer to it.
            used[choice] = 1;
            found(choice, j, p);
        }
    }
}

}  // namespace

// Pairs come out in frame order, reference index first. The pass never stops early here, so the
// statistics cover all of its pairs.
MatchSet matchOnGrid(const ReferenceGrid& grid, const std::vector<Point2>& frame, const Affine& affine,
                     std::vector<std::uint8_t>& used) {
    MatchSet result;
    std::vector<double> residuals;
    forEachNearestPair(
        grid, frame, affine, used,
        [&](std::uint64_t i, std::uint64_t j, Point2 p) {
            result.pairs.push_back({i, j});
            residuals.push_back(residualLength(grid.positions[i].x - p.x, grid.positions[i].y - p.y));
        },
        [](std::uint64_t) { return true; });
    setMatchStatistics(result, std::move(residuals));
    return result;
}

// Counts like matchOnGrid but stores no pairs, and gives up once atLeast is out of reach. With 100
// frame stars, atLeast 60 and 10 pairs found, it goes on at j = 50 (10 + 50 = 60) and stops at j =
// 51.
MatchScore scoreOnGrid(const ReferenceGrid& grid, const std::vector<Point2>& frame, const Affine& affine,
                       std::vector<std::uint8_t>& used, std::uint64_t atLeast) {
    // Sums in pair order, as setMatchStatistics does, so the rms is the same number.
    MatchScore score;
    // Kept apart from score.count, because a pair with a non-finite residual counts as a pair but
    // is left out of the rms.
    std::uint64_t finite = 0;
    double sumSq = 0.0;
    const auto size = static_cast<std::uint64_t>(frame.size());
    forEachNearestPair(
        grid, frame, affine, used,
        [&](std::uint64_t i, std::uint64_t, Point2 p) {
            ++score.count;
            const double r = residualLength(grid.positions[i].x - p.x, grid.positions[i].y - p.y);
            if (!std::isfinite(r)) return;
            ++finite;
            sumSq += r * r;
        },
        // Each frame star left adds one pair at most.
        [&](std::uint64_t j) { return score.count + (size - j) >= atLeast; });
    // The count may be partial after an early stop. The infinite rms keeps such a score from
    // looking better than a complete one.
    if (score.count < atLeast) {
        score.rms = kInfinity;
        return score;
    }
    if (finite > 0) score.rms = std::sqrt(sumSq / static_cast<double>(finite));
    return score;
}

}  // namespace velmora::registration
