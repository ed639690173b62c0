#pragma once
// The neighbour order every pattern builder starts from: the triangle and
// polygon matchers over star records, the pentagon index over its selection
// of catalog stars.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "registration/orderings.h"

namespace velmora::registration {

// Fills `others` with the positions [0, n) but `centre`, the `count` nearest
// to it first in nearerNeighbourBefore order and the rest unordered; at(k)
// answers the point (anything with x and y) at position k. The two vectors
// are scratch the caller keeps across centres; distanceSq holds n.
template <typename At>
void orderNeighboursOf(std::uint64_t n, std::uint64_t centre, std::uint64_t count, const At& at,
                       std::vector<double>& distanceSq, std::vector<std::uint64_t>& others) {
    others.clear();
    const auto& c = at(centre);
    for (std::uint64_t k = 0; k < n; ++k) {
        const auto& p = at(k);
        const double dx = p.x - c.x;
        const double dy = p.y - c.y;
        distanceSq[static_cast<std::size_t>(k)] = dx * dx + dy * dy;
        if (k != centre) others.push_back(k);
    }
    std::partial_sort(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(count), others.end(),
                      [&](std::uint64_t lhs, std::uint64_t rhs) {
                          return nearerNeighbourBefore(distanceSq[static_cast<std::size_t>(lhs)], lhs,
                                                       distanceSq[static_cast<std::size_t>(rhs)], rhs);
                      });
}

}  // namespace velmora::registration
