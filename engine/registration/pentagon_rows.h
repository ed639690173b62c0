#pragma once
// The neighbour positions that form a star's pentagons, shared by the matchers and the index.

#include <array>
#include <cstddef>

namespace velmora::registration {

// Positions in a star's list of ten nearest neighbours (0 = nearest) that,
// with the star itself, form its pentagons. Both pentagon matchers and the
// descriptor index build the same pentagons, so they share this table.
inline constexpr std::array<std::array<std::size_t, 4>, 10> kPentagonRows{{
    {0, 1, 2, 3},
    {0, 2, 4, 6},
    {1, 3, 5, 7},
    {0, 3, 6, 9},
    {1, 4, 7, 9},
    {2, 5, 8, 9},
    {0, 1, 4, 8},
    {1, 2, 5, 9},
    {0, 4, 5, 9},
    {2, 3, 6, 8},
}};

}  // namespace velmora::registration
