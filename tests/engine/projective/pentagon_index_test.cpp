/*
 * Checks how a star catalog becomes a searchable set of five-star descriptors, and how two such
 * descriptors are compared. The path runs from picking stars by flux and by grid cell, through
 * forming pentagons among near neighbours, to a tree searched by the first ten descriptor values
 * and a matcher that pairs the five points using the other thirty. Expected answers come from
 * plain recomputation in the tests: sorted lists, an exhaustive nearest search and a walk over the
 * 120 point orders. Several comparisons are exact to the bit, so the recomputation must add and
 * round in the same way as the engine. Random inputs use fixed seeds, and some limits below hold
 * for those seeds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <set>

#include "fixtures/projective_catalogs.h"
#include "fixtures/random.h"
#include "registration/pentagon_index.h"

namespace reg = velmora::registration;
namespace fx = velmora::fixtures;

namespace {

reg::RegistrationOptions defaults() { return {}; }

TEST(PentagonIndex, ProposalSetOfASmallCatalog) {
    // 49 stars whose 13 brightest crowd into one cell of the balanced grid, so
    // that the balanced selection differs from the brightest one.
    reg::ProjectiveCatalog catalog = fx::makeRandomProjectiveCatalog(11, 49, 400, 300, 2);
    // Relies on the indices coming back in ascending order, because the binary searches below
    // would give wrong answers on a list ordered by flux.
    const auto brightest = reg::selectBrightestStars(catalog.stars, 13);
    // Coordinates below 400 by 300 shrink to below 32 by 30. The image position is then recomputed
    // at twice the scale with pixel centres kept in line, so x = 31.5 gives (31.5 + 0.5) * 2 - 0.5
    // = 63.5. Without that step the two positions of a moved star would disagree.
    for (std::uint64_t i : brightest) {
        auto& s = catalog.stars[i];
        s.x *= 0.08;
        s.y *= 0.1;
        s.imageX = (s.x + 0.5) * 2 - 0.5;
        s.imageY = (s.y + 0.5) * 2 - 0.5;
    }
    const auto balanced = reg::selectBalancedProjectiveStars(catalog.stars, 400, 300, 13);
    // The catalog size serves as "none found", since it is one past the last valid index. The
    // assertion after the loop stops the test if the balanced choice adds nothing new, in which
    // case the case would prove nothing.
    std::uint64_t firstOutside = catalog.stars.size();
    for (std::uint64_t i : balanced) {
        if (!std::binary_search(brightest.begin(), brightest.end(), i)) {
            firstOutside = i;
            break;
        }
    }
    ASSERT_LT(firstOutside, catalog.stars.size());
    std::vector<std::uint64_t> expected = brightest;
    expected.push_back(firstOutside);
    // The appended star may have a lower index than some bright ones, and the index is compared as
    // an ascending list.
    std::sort(expected.begin(), expected.end());

    const reg::UniversalProjectiveIndex index = reg::buildUniversalProjectiveIndex(catalog, defaults());
    ASSERT_TRUE(index->valid) << index->reason;
    // k = 13: the 13 brightest, plus the first balanced star outside them.
    EXPECT_EQ(index->proposalIndices, expected);
    // Every descriptor comes from the brightest 13 (one added star cannot form pentagons).
    ASSERT_FALSE(index->descriptors.empty());
    // Descriptors name stars by catalog index, not by position in the proposal list, so they can
    // be looked up in the brightest list directly.
    for (const auto& d : index->descriptors) {
        for (std::uint64_t s : d.starIndices) EXPECT_TRUE(std::binary_search(brightest.begin(), brightest.end(), s));
    }
}

TEST(PentagonIndex, ProposalSetOfALargeCatalogIsHalfBrightestHalfBalanced) {
    reg::ProjectiveCatalog catalog = fx::makeRandomProjectiveCatalog(12, 1000, 1200, 900, 2);
    const auto brightest = reg::selectBrightestStars(catalog.stars, 180);
    // Asks for the full 360 although about half are needed: at most 180 of them can repeat the
    // brightest 180, so a full list still leaves at least 180 new stars to fill the second half.
    const auto balanced = reg::selectBalancedProjectiveStars(catalog.stars, 1200, 900, 360);
    std::vector<std::uint64_t> expected = brightest;
    // Takes balanced stars in the order they are returned and skips those already present. The
    // size check comes first, so the list stops at exactly 360 entries.
    for (std::uint64_t i : balanced) {
        if (expected.size() >= 360) break;
        if (!std::binary_search(brightest.begin(), brightest.end(), i)) expected.push_back(i);
    }
    std::sort(expected.begin(), expected.end());
    const reg::UniversalProjectiveIndex index = reg::buildUniversalProjectiveIndex(catalog, defaults());
    ASSERT_TRUE(index->valid);
    EXPECT_EQ(index->proposalIndices, expected);
}

TEST(PentagonIndex, BalancedSelectionOfOneCrowdedCellFillsByFlux) {
    // All stars in the first cell: perCell = 1 takes its brightest, the rest by flux.
    reg::ProjectiveCatalog catalog = fx::makeRandomProjectiveCatalog(13, 60, 1200, 900, 1);
    // With x below 60 and y below 45 the stars share one cell of the grid, so spreading them is
    // impossible and flux alone decides. The comparison below also requires both selections to
    // return their indices in the same order.
    for (auto& s : catalog.stars) {
        s.x *= 0.05;
        s.y *= 0.05;
    }
    EXPECT_EQ(reg::selectBalancedProjectiveStars(catalog.stars, 1200, 900, 20),
              reg::selectBrightestStars(catalog.stars, 20));
    // Spread stars: one per occupied cell comes before brightness.
    reg::ProjectiveCatalog spread = fx::makeRandomProjectiveCatalog(14, 2000, 1200, 900, 1);
    // A request for 120 stars on 1200 by 900 corresponds to 12 columns of 100 and 10 rows of 90.
    // With 2000 stars there are about 17 per cell on average, so an empty cell is unlikely.
    const auto selection = reg::selectBalancedProjectiveStars(spread.stars, 1200, 900, 120);
    std::set<std::uint64_t> cells;
    for (std::uint64_t i : selection) {
        // Numbers the cells row by row: a star at x = 250, y = 100 has column 2 and row 1, giving
        // 2 + 12 * 1 = 14.
        cells.insert(static_cast<std::uint64_t>(spread.stars[i].x / 100.0) +
                     12 * static_cast<std::uint64_t>(spread.stars[i].y / 90.0));
    }
    // Reaching 120 different cells with 120 requested stars means that no cell was used twice.
    EXPECT_EQ(cells.size(), 120u);
}

TEST(PentagonDescriptors, DegenerateAndOutOfScalePentagonsAreSkipped) {
    std::array<float, 40> values{};
    EXPECT_FALSE(reg::computePentagonValues({0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, values));  // collinear
    // A regular pentagon spreads its area evenly: largest share below 0.14.
    std::array<double, 5> xs{}, ys{};
    // Points lie on a circle of radius 10 at steps of 72 degrees. The ten triangles among them
    // come in two sizes with ratio 1 to 1.618, five of each, so a larger one holds 1.618 / (5 *
    // 2.618) = 0.124 of the total, under the 0.14 limit.
    for (int i = 0; i < 5; ++i) {
        xs[static_cast<std::size_t>(i)] = 10.0 * std::cos(static_cast<double>(i) * 2.0 * std::numbers::pi / 5.0);
        ys[static_cast<std::size_t>(i)] = 10.0 * std::sin(static_cast<double>(i) * 2.0 * std::numbers::pi / 5.0);
    }
    EXPECT_FALSE(reg::computePentagonValues(xs, ys, values));
    ASSERT_TRUE(reg::computePentagonValues({0, 10, 3, 7, 1}, {0, 1, 8, 6, 4}, values));
    // The first ten values are shares of a whole, so they add up to 1 within float rounding. The
    // remaining thirty are not part of that sum.
    float sum = 0.0f;
    for (int i = 0; i < 10; ++i) sum += values[static_cast<std::size_t>(i)];
    EXPECT_NEAR(sum, 1.0f, 1e-6f);

    // Diameter limits, with a fixed irregular shape scaled so that every
    // pentagon lies inside or outside [6, 360] analysis pixels.
    // Random coordinates: no distance ties, so scaling keeps every neighbour order.
    std::array<double, 12> shapeX{}, shapeY{};
    fx::Random random(3);
    for (std::size_t i = 0; i < 12; ++i) {
        shapeX[i] = random.uniform();
        shapeY[i] = random.uniform();
    }
    // A pentagon's diameter is the distance between two of its stars, so it can't be smaller than
    // the nearest pair of the whole shape or larger than the farthest. These two extremes
    // therefore bound the diameters without listing the pentagons.
    double nearest = 1e9, farthest = 0.0;
    for (std::size_t i = 0; i < 12; ++i) {
        for (std::size_t j = i + 1; j < 12; ++j) {
            const double d = std::hypot(shapeX[i] - shapeX[j], shapeY[i] - shapeY[j]);
            nearest = std::min(nearest, d);
            farthest = std::max(farthest, d);
        }
    }
    // Only x and y change with the scale; image coordinates are zero and flux is equal, so a
    // change in the count can come only from the distances.
    const auto count = [&](double scale) {
        std::vector<reg::ProjectiveStar> stars;
        for (std::size_t i = 0; i < 12; ++i) stars.push_back({i, shapeX[i] * scale, shapeY[i] * scale, 0, 0, 1});
        return reg::buildPentagonDescriptors(stars, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 10).size();
    };
    const std::size_t all = count(100.0);
    EXPECT_GT(all, 0u);
    // Puts the nearest pair 6.001 apart, so no pentagon falls under the lower limit. The count
    // also stays equal only if none passes 360, which holds while farthest / nearest is below
    // about 59.99; a new seed has to keep that ratio.
    EXPECT_EQ(count(6.001 / nearest), all);     // every pentagon at least 6 across
    EXPECT_EQ(count(359.99 / farthest), all);  // every pentagon at most 360 across
    // Here the farthest pair is only 5.9 apart, so the whole shape is too small. On the next line
    // even the nearest pair is 360.1 apart, so each pentagon is too wide.
    EXPECT_EQ(count(5.9 / farthest), 0u);
    EXPECT_EQ(count(360.1 / nearest), 0u);
    // With eleven stars each one still has ten others as neighbours, yet the result must be empty:
    // the builder wants at least twelve stars for ten neighbours.
    std::vector<reg::ProjectiveStar> eleven;
    for (std::size_t i = 0; i < 11; ++i) eleven.push_back({i, shapeX[i] * 100, shapeY[i] * 100, 0, 0, 1});
    EXPECT_TRUE(reg::buildPentagonDescriptors(eleven, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10).empty());
}

TEST(PentagonDescriptors, EachPentagonIsDescribedOnce) {
    reg::ProjectiveCatalog catalog = fx::makeRandomProjectiveCatalog(15, 300, 1200, 900, 1);
    std::vector<std::uint64_t> all(300);
    for (std::uint64_t i = 0; i < 300; ++i) all[i] = i;
    const auto descriptors = reg::buildPentagonDescriptors(catalog.stars, all, 10);
    // The same five stars can be reached from the neighbourhoods of several of their members.
    // Because the indices are stored in ascending order, such repeats give the same key and the
    // second insertion fails.
    std::set<std::array<std::uint64_t, 5>> keys;
    for (const auto& d : descriptors) {
        EXPECT_TRUE(std::is_sorted(d.starIndices.begin(), d.starIndices.end()));
        EXPECT_TRUE(keys.insert(d.starIndices).second);
    }
    EXPECT_GT(descriptors.size(), 300u);
}

// Brute-force k nearest with the same total order.
std::vector<std::pair<double, std::uint64_t>> bruteForce(const std::vector<reg::PentagonDescriptor>& ds,
                                                         const reg::DescriptorSignature& q, std::size_t k) {
    // Pairs sort by squared distance first and by descriptor index second, so equal distances come
    // out with the lower index first. The tree has to follow this order for the lists to be equal.
    std::vector<std::pair<double, std::uint64_t>> all;
    for (std::uint64_t i = 0; i < ds.size(); ++i) {
        double d2 = 0.0;
        for (std::size_t a = 0; a < 10; ++a) {
            // Both values are widened before the subtraction and the squares are added in axis
            // order. The results are compared exactly, so subtracting as floats here could change
            // the last bits.
            const double diff = static_cast<double>(q[a]) - static_cast<double>(ds[i].values[a]);
            d2 += diff * diff;
        }
        all.emplace_back(d2, i);
    }
    std::sort(all.begin(), all.end());
    // The smaller of the two sizes keeps resize from padding the list with invented entries when k
    // exceeds the number of descriptors.
    all.resize(std::min(k, all.size()));
    return all;
}

TEST(PentagonTree, NearestLookupEqualsBruteForceWithTies) {
    fx::Random random(99);
    std::vector<reg::PentagonDescriptor> descriptors(700);
    for (auto& d : descriptors) {
        // Coarse values make many exact ties, in distance and along split axes.
        for (std::size_t a = 0; a < 10; ++a) d.values[a] = static_cast<float>(random.below(4)) * 0.25f;
    }
    // Exact duplicates as well.
    for (std::size_t i = 0; i < 50; ++i) descriptors[600 + i] = descriptors[i];
    const reg::PentagonDescriptorTree tree = reg::buildPentagonTree(descriptors);
    // One node per descriptor: duplicates are kept as separate entries and not merged.
    ASSERT_EQ(tree.nodes.size(), descriptors.size());
    for (int trial = 0; trial < 200; ++trial) {
        reg::DescriptorSignature q{};
        // Query values step by 0.2 from 0 to 0.8 while stored ones step by 0.25, so most
        // coordinates fall between stored values and both sides of a split come into play.
        for (auto& v : q) v = static_cast<float>(random.below(5)) * 0.2f;
        for (std::uint64_t k : {1u, 3u, 10u, 40u}) {
            const auto expected = bruteForce(descriptors, q, k);
            ASSERT_EQ(reg::queryNearestDescriptors(tree, q, k), expected) << trial << " k " << k;
            // A bound cuts the same list; the values are coarse, so some
            // distances fall exactly on it.
            for (const double bound : {0.0, 0.25, 0.5, 1.0}) {
                auto cut = expected;
                // The bound is a squared distance and is inclusive: at 0.25 an entry with squared
                // distance 0.25, which is 0.5 away, stays in the list.
                std::erase_if(cut, [&](const auto& e) { return e.first > bound; });
                ASSERT_EQ(reg::queryNearestDescriptors(tree, q, k, bound), cut) << trial << " k " << k << " bound " << bound;
            }
        }
    }
    // A descriptor's own signature finds it, and the lower of two equal ones wins at k = 1.
    reg::DescriptorSignature own{};
    // Only the first ten of a descriptor's forty values form the search signature.
    std::copy_n(descriptors[7].values.begin(), 10, own.begin());
    const auto nearest = reg::queryNearestDescriptors(tree, own, 1);
    ASSERT_EQ(nearest.size(), 1u);
    EXPECT_EQ(nearest[0].first, 0.0);
    // The expected index is recomputed and not written as 7, because an earlier random descriptor
    // could hold the same ten values. The copy at 607 must lose in any case.
    EXPECT_EQ(nearest[0].second, bruteForce(descriptors, own, 1)[0].second);
    // Asking for zero neighbours, or searching a tree built from nothing, gives an empty list and
    // not an error.
    EXPECT_TRUE(reg::queryNearestDescriptors(tree, own, 0).empty());
    EXPECT_TRUE(reg::queryNearestDescriptors(reg::buildPentagonTree({}), own, 3).empty());
}

TEST(PentagonMatching, RelabelledPentagonMatchesWithTheRestoringOrder) {
    const std::array<double, 5> xs{0, 10, 3, 7, 1};
    const std::array<double, 5> ys{0, 1, 8, 6, 4};
    reg::PentagonDescriptor a;
    ASSERT_TRUE(reg::computePentagonValues(xs, ys, a.values));
    // b lists the same points in the order 3, 0, 4, 1, 2: a's point i is b's point where[i].
    const std::array<std::size_t, 5> listed{3, 0, 4, 1, 2};
    std::array<double, 5> bx{}, by{};
    std::array<std::uint64_t, 5> where{};
    // Fills the inverse of the listing while reordering. Since b's first point is a's point 3,
    // where[3] = 0; the whole result is {1, 3, 4, 0, 2}.
    for (std::size_t p = 0; p < 5; ++p) {
        bx[p] = xs[listed[p]];
        by[p] = ys[listed[p]];
        where[listed[p]] = p;
    }
    reg::PentagonDescriptor b;
    ASSERT_TRUE(reg::computePentagonValues(bx, by, b.values));
    const reg::PentagonCorrespondence c = reg::matchPentagonPermutation(a, b);
    // An exact zero requires each point's six values to come out identical whatever order the five
    // points are given in, rounding included.
    EXPECT_EQ(c.score, 0.0);
    EXPECT_EQ(c.order, where);
}

// The best order is the first, in next_permutation order, of the least cost
// summed row by row: random rows, repeated rows (ties between orders) and
// permuted copies, the score compared to the bit.
TEST(PentagonPermutation, FirstOrderOfTheLeastCost) {
    fx::Random random(5);
    for (int trial = 0; trial < 300; ++trial) {
        reg::PentagonDescriptor a, b;
        // Values 10 to 39 form five rows of six, one row per point, so point 2 owns 22 to 27. The
        // first ten are not filled because the expected order and score depend on the rows alone.
        for (std::size_t v = 10; v < 40; ++v) {
            a.values[v] = static_cast<float>(random.uniform());
            b.values[v] = static_cast<float>(random.uniform());
        }
        // Rows 3 and 4 become copies of row 1. Exchanging the three equal rows doesn't change the
        // cost, so the orders tie in groups of 3! = 6 and the tie rule decides.
        if (trial % 3 == 1) {  // b's rows repeat: several orders tie
            for (std::size_t j = 0; j < 6; ++j) b.values[10 + 6 * 3 + j] = b.values[10 + 6 * 1 + j];
            for (std::size_t j = 0; j < 6; ++j) b.values[10 + 6 * 4 + j] = b.values[10 + 6 * 1 + j];
        }
        if (trial % 3 == 2) {  // b holds a's rows in another order, slightly moved
            // Row i of a goes to row where[i] of b, so the cheapest order should be this array
            // itself; it is still found by the search below and not assumed.
            const std::array<std::size_t, 5> where{3, 0, 4, 1, 2};
            for (std::size_t i = 0; i < 5; ++i)
                for (std::size_t j = 0; j < 6; ++j)
                    b.values[10 + 6 * where[i] + j] = a.values[10 + 6 * i + j] + static_cast<float>(0.01 * random.uniform());
        }
        // Starting from the ascending order matters: next_permutation stops when it wraps round,
        // so any other start would skip some of the 120 orders.
        std::array<std::uint64_t, 5> order{0, 1, 2, 3, 4};
        std::array<std::uint64_t, 5> expectedOrder{};
        double least = std::numeric_limits<double>::infinity();
        do {
            double cost = 0.0;
            for (std::size_t i = 0; i < 5; ++i)
                for (std::size_t j = 0; j < 6; ++j) {
                    // The subtraction is done in float and widened afterwards, unlike in the
                    // nearest search above. Subtracting in double would alter the last bits and
                    // break the exact score comparison.
                    const float diff = a.values[10 + 6 * i + j] - b.values[10 + 6 * order[i] + j];
                    cost += static_cast<double>(diff) * static_cast<double>(diff);
                }
            // The strict comparison keeps the earliest order among equal costs; accepting equality
            // would return the last one.
            if (cost < least) {
                least = cost;
                expectedOrder = order;
            }
        } while (std::next_permutation(order.begin(), order.end()));
        const reg::PentagonCorrespondence c = reg::matchPentagonPermutation(a, b);
        EXPECT_EQ(c.order, expectedOrder) << trial;
        // The score is the root of the mean cost per point: a least cost of 0.05 gives sqrt(0.01)
        // = 0.1.
        EXPECT_EQ(c.score, std::sqrt(least / 5.0)) << trial;
    }
}

// Catalog stars under a similarity and a mild projective change keep most of
// their pentagons: the same five stars give nearly the same signature.
TEST(PentagonDescriptors, StableUnderSimilarityAndMildProjectiveChange) {
    const double angle = 0.4, scale = 1.1;
    // The bottom row makes the scale drift slowly over the field: the divisor is 1 at the origin
    // and 1.02 at x = 1000, y = 0.
    const fx::Homography9 h{scale * std::cos(angle), -scale * std::sin(angle), 150.0,
                            scale * std::sin(angle), scale * std::cos(angle), -40.0,
                            2e-5, -1e-5, 1.0};
    fx::ProjectivePairSetup setup;
    setup.seed = 21;
    setup.stars = 500;
    setup.sourceToReference = h;
    const fx::ProjectivePair pair = fx::makeProjectivePair(setup);
    std::vector<std::uint64_t> sourceList, referenceList;
    for (std::uint64_t i = 0; i < pair.source.stars.size(); ++i) {
        // A negative partner marks a source star with no counterpart. Dropping these leaves two
        // lists of the same stars, where equal positions belong together.
        if (pair.partner[i] < 0) continue;
        sourceList.push_back(i);
        referenceList.push_back(static_cast<std::uint64_t>(pair.partner[i]));
    }
    const auto sourceDescriptors = reg::buildPentagonDescriptors(pair.source.stars, sourceList, 10);
    // Reference pentagons keyed by their star sets, translated to source star indices.
    std::map<std::uint64_t, std::uint64_t> toSource;
    for (std::size_t i = 0; i < sourceList.size(); ++i) toSource[referenceList[i]] = sourceList[i];
    // Sorts a copy, because the reference indices follow the source order and the pentagon builder
    // is given ascending lists in these tests.
    std::vector<std::uint64_t> referenceSorted = referenceList;
    std::sort(referenceSorted.begin(), referenceSorted.end());
    const auto referenceDescriptors = reg::buildPentagonDescriptors(pair.reference.stars, referenceSorted, 10);
    std::map<std::array<std::uint64_t, 5>, const reg::PentagonDescriptor*> byStars;
    for (const auto& d : referenceDescriptors) {
        std::array<std::uint64_t, 5> key{};
        // Translation to source indices breaks the ascending order, so the key is sorted again.
        // Source descriptors store their stars ascending, and an unsorted key would never be
        // found.
        for (std::size_t p = 0; p < 5; ++p) key[p] = toSource[d.starIndices[p]];
        std::sort(key.begin(), key.end());
        // The map holds pointers into referenceDescriptors, so that vector must stay unchanged
        // while the map is in use.
        byStars[key] = &d;
    }
    std::size_t shared = 0, close = 0, matched = 0;
    const double maxDistance = reg::RegistrationOptions{}.maxDescriptorDistance;
    const double maxRms = reg::RegistrationOptions{}.maxPermutationRms;
    for (const auto& d : sourceDescriptors) {
        const auto it = byStars.find(d.starIndices);
        if (it == byStars.end()) continue;
        ++shared;
        double d2 = 0.0;
        for (std::size_t a = 0; a < 10; ++a) {
            const double diff = static_cast<double>(d.values[a]) - static_cast<double>(it->second->values[a]);
            d2 += diff * diff;
        }
        // The option limits the plain distance, so the root is taken before comparing; the tree
        // lookups above work with squares.
        if (std::sqrt(d2) <= maxDistance) ++close;
        const reg::PentagonCorrespondence c = reg::matchPentagonPermutation(d, *it->second);
        // A match counts when the score is within the limit and the order also leads each of the
        // five points back to its own star. A low score with two points exchanged is not enough.
        bool restores = c.score <= maxRms;
        for (std::size_t p = 0; p < 5 && restores; ++p) {
            restores = toSource[it->second->starIndices[c.order[p]]] == d.starIndices[p];
        }
        if (restores) ++matched;
    }
    // Demanding more than half also rules out zero shared pentagons, for which the two ratio
    // checks below would pass trivially as 0 >= 0.
    ASSERT_GT(shared, sourceDescriptors.size() / 2);
    EXPECT_GE(static_cast<double>(close), 0.99 * static_cast<double>(shared));
    EXPECT_GE(static_cast<double>(matched), 0.95 * static_cast<double>(shared));
}

}  // namespace
