// "DDC1;" grid texts: a text is either refused, giving the empty grid, or read
// into a valid grid of finite nodes whose text reads back to a grid with the
// same lattice; after one round trip the text is stable.
#include <cmath>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "stacking/residual_grid.h"

namespace st = velmora::stacking;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const st::ResidualGrid grid = st::parseResidualGrid(text);
    if (!st::isResidualGridValid(grid)) {
        FUZZ_CHECK(grid.sourceWidth == 0 && grid.sourceHeight == 0 && grid.columns == 0 && grid.rows == 0);
        FUZZ_CHECK(grid.dx.empty() && grid.dy.empty());
        FUZZ_CHECK(st::serializeResidualGrid(grid).empty());
        return 0;
    }
    for (std::size_t k = 0; k < grid.dx.size(); ++k) FUZZ_CHECK(std::isfinite(grid.dx[k]) && std::isfinite(grid.dy[k]));
    const auto [sx, sy] = st::sampleResidualGrid(grid, static_cast<double>(grid.sourceWidth) * 0.37, -5.0);
    FUZZ_CHECK(std::isfinite(sx) && std::isfinite(sy));

    const std::string once = st::serializeResidualGrid(grid);
    FUZZ_CHECK(once.rfind("DDC1;", 0) == 0);
    const st::ResidualGrid again = st::parseResidualGrid(once);
    FUZZ_CHECK(st::isResidualGridValid(again));
    FUZZ_CHECK(again.sourceWidth == grid.sourceWidth && again.sourceHeight == grid.sourceHeight &&
               again.referenceWidth == grid.referenceWidth && again.referenceHeight == grid.referenceHeight &&
               again.columns == grid.columns && again.rows == grid.rows);
    const std::string twice = st::serializeResidualGrid(again);
    FUZZ_CHECK(st::serializeResidualGrid(st::parseResidualGrid(twice)) == twice);
    return 0;
}
