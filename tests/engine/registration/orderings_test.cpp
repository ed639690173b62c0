/*
 * Tests the comparison functions that the registration sorts with, on small key sets full of ties,
 * repeats and NaN. A shared template checks the laws of a strict weak order over every triple of
 * items, then sorts shuffled copies to show that input order leaves no trace in the result. This
 * matters because std::sort has undefined behaviour under an inconsistent comparison and may
 * reorder ties freely. The laws do not say which way an order runs, so most tests also sort a
 * hand-made list and pin the expected sequence.
 */
#include "registration/orderings.h"
#include "fixtures/numbers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

namespace {

namespace reg = velmora::registration;
using velmora::stardetection::StarRecord;

using velmora::fixtures::kNaN;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Keys that trip naive comparisons: NaN, both zeros, infinities, repeats.
const std::vector<double> kAwkwardValues = {3.0, -1.0, kNaN, 0.0, -0.0, kInf, -kInf, 3.0, kNaN, 1e-300};

// Same key for an order: numbers equal (so -0 == 0), or both NaN.
bool sameNumber(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Checks that `before` is a strict weak order on `items` whose only ties are
// items with the same key, then that sorting any shuffle gives one sequence.
template <typename T, typename Before, typename SameKey>
void expectTotalAndDeterministic(const std::vector<T>& items, Before before, SameKey sameKey) {
    // The three nested loops visit every ordered triple, so the cost grows with the cube of the
    // list: ten items already make 1000. Keep the lists short.
    for (const T& a : items) {
        EXPECT_FALSE(before(a, a));
        for (const T& b : items) {
            const bool ab = before(a, b);
            const bool ba = before(b, a);
            EXPECT_FALSE(ab && ba);
            // This works in both directions: it catches an order that ties different keys, which
            // would make a sort depend on its input, and one that separates equal keys, such as -0
            // and 0.
            EXPECT_EQ(!ab && !ba, sameKey(a, b)) << "incomparable items must have the same key";
            for (const T& c : items) {
                if (ab && before(b, c)) {
                    EXPECT_TRUE(before(a, c)) << "not transitive";
                }
            }
        }
    }
    std::vector<T> reference = items;
    std::sort(reference.begin(), reference.end(), before);
    // The fixed seed repeats the same shuffles on each run with a given standard library, so a
    // failure can be reproduced.
    std::mt19937 random(99);
    for (int round = 0; round < 20; ++round) {
        std::vector<T> shuffled = items;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        std::sort(shuffled.begin(), shuffled.end(), before);
        ASSERT_EQ(shuffled.size(), reference.size());
        // Compared by key and not with ==, since NaN never equals itself and equal items may have
        // traded places.
        for (std::size_t i = 0; i < reference.size(); ++i) EXPECT_TRUE(sameKey(shuffled[i], reference[i]));
    }
}

using ValueIndex = std::pair<double, std::uint64_t>;

std::vector<ValueIndex> valueIndexItems() {
    std::vector<ValueIndex> items;
    std::uint64_t index = 0;
    // Indices wrap at 4 so that equal values get different ones, in both directions: the two 3.0
    // get 0 and 3, the two NaN get 2 and 0. The index must then decide, whichever item came first
    // in the list.
    for (const double v : kAwkwardValues) items.emplace_back(v, index++ % 4);
    return items;
}

bool sameValueIndex(const ValueIndex& a, const ValueIndex& b) {
    return sameNumber(a.first, b.first) && a.second == b.second;
}

TEST(RegistrationOrderings, NumberAndIndexOrdersAreTotal) {
    const auto items = valueIndexItems();
    // Turns an order that takes two values and two indices as four arguments into the two-argument
    // comparison that the template and std::sort expect.
    const auto wrap = [](auto order) {
        return [order](const ValueIndex& a, const ValueIndex& b) { return order(a.first, a.second, b.first, b.second); };
    };
    expectTotalAndDeterministic(items, wrap(reg::brighterStarBefore), sameValueIndex);
    expectTotalAndDeterministic(items, wrap(reg::nearerNeighbourBefore), sameValueIndex);
    expectTotalAndDeterministic(items, wrap(reg::partitionBefore), sameValueIndex);
    expectTotalAndDeterministic(items, wrap(reg::lookupResultBefore), sameValueIndex);
    // This order sees the bare number, so the repeated 3.0, the two NaN and the two zeros have to
    // be true ties here.
    expectTotalAndDeterministic(kAwkwardValues, reg::residualBefore, sameNumber);
    expectTotalAndDeterministic(items, wrap(reg::largerPatternBefore), sameValueIndex);
}

TEST(RegistrationOrderings, PatternCandidatesAndPatternSizes) {
    using Candidate = std::tuple<double, std::uint64_t, std::uint64_t>;
    // The repeated {0.02, 3, 2} is a deliberate full tie. The NaN candidate has the smallest
    // indices, so it would come first if they were compared before the score.
    std::vector<Candidate> candidates = {{0.02, 4, 1}, {kNaN, 0, 0}, {0.01, 9, 9}, {0.02, 3, 7}, {0.02, 3, 2}, {0.02, 3, 2}};
    const auto before = [](const Candidate& a, const Candidate& b) {
        return reg::patternCandidateBefore(std::get<0>(a), std::get<1>(a), std::get<2>(a), std::get<0>(b),
                                           std::get<1>(b), std::get<2>(b));
    };
    expectTotalAndDeterministic(candidates, before, [](const Candidate& a, const Candidate& b) {
        return sameNumber(std::get<0>(a), std::get<0>(b)) && std::get<1>(a) == std::get<1>(b) &&
               std::get<2>(a) == std::get<2>(b);
    });
    std::sort(candidates.begin(), candidates.end(), before);
    EXPECT_EQ(candidates[0], Candidate(0.01, 9, 9));  // lowest score first
    EXPECT_EQ(candidates[1], Candidate(0.02, 3, 2));  // then reference, then frame pattern
    // Position 2 holds the second copy of {0.02, 3, 2}, so the next distinct candidate is at 3.
    EXPECT_EQ(candidates[3], Candidate(0.02, 3, 7));
    EXPECT_EQ(candidates[4], Candidate(0.02, 4, 1));
    EXPECT_TRUE(std::isnan(std::get<0>(candidates[5])));

    // Patterns: larger area first, equal areas by formation index.
    std::vector<ValueIndex> areas = {{80.0, 2}, {kNaN, 0}, {160.0, 3}, {80.0, 1}};
    std::sort(areas.begin(), areas.end(), [](const ValueIndex& a, const ValueIndex& b) {
        return reg::largerPatternBefore(a.first, a.second, b.first, b.second);
    });
    // Area 160 leads in spite of its highest index. The two areas of 80 follow as 1, 2, the
    // reverse of their order in the list.
    EXPECT_EQ(areas[0].second, 3U);
    EXPECT_EQ(areas[1].second, 1U);
    EXPECT_EQ(areas[2].second, 2U);
    EXPECT_TRUE(std::isnan(areas[3].first));
}

TEST(RegistrationOrderings, DirectionsAndTieBreaks) {
    // Brightness: larger flux first, then smaller index; NaN flux last.
    std::vector<ValueIndex> stars = {{2.0, 3}, {kNaN, 0}, {5.0, 4}, {2.0, 1}, {-kInf, 2}};
    std::sort(stars.begin(), stars.end(),
              [](const ValueIndex& a, const ValueIndex& b) { return reg::brighterStarBefore(a.first, a.second, b.first, b.second); });
    // Flux 5 (index 4), then the two of flux 2 (1 before 3), then minus infinity (2), then NaN
    // (0): even the lowest possible flux ranks ahead of NaN.
    const std::vector<std::uint64_t> brightOrder = {4, 1, 3, 2, 0};
    for (std::size_t i = 0; i < stars.size(); ++i) EXPECT_EQ(stars[i].second, brightOrder[i]);

    // Distances: nearer first, then smaller position; NaN last.
    std::vector<ValueIndex> neighbours = {{4.0, 1}, {kNaN, 0}, {1.0, 7}, {4.0, 0}};
    std::sort(neighbours.begin(), neighbours.end(), [](const ValueIndex& a, const ValueIndex& b) {
        return reg::nearerNeighbourBefore(a.first, a.second, b.first, b.second);
    });
    EXPECT_EQ(neighbours[0].second, 7U);
    EXPECT_EQ(neighbours[1], ValueIndex(4.0, 0));
    EXPECT_EQ(neighbours[2], ValueIndex(4.0, 1));
    // A pair holding NaN is unequal even to its own copy, so only the value can be tested here.
    EXPECT_TRUE(std::isnan(neighbours[3].first));
}

TEST(RegistrationOrderings, VoteCandidates) {
    std::vector<reg::VoteKey> votes = {{5, 2, 9}, {7, 3, 1}, {5, 2, 4}, {5, 1, 8}, {7, 3, 0}};
    const auto sameVote = [](const reg::VoteKey& a, const reg::VoteKey& b) {
        return a.votes == b.votes && a.sourceStar == b.sourceStar && a.referenceStar == b.referenceStar;
    };
    expectTotalAndDeterministic(votes, reg::voteCandidateBefore, sameVote);
    std::sort(votes.begin(), votes.end(), reg::voteCandidateBefore);
    // More votes come first, then the smaller source star, then the smaller reference star. {5, 1,
    // 8} precedes {5, 2, 4} because the source star is compared before the reference star.
    const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> expected = {
        {7, 3, 0}, {7, 3, 1}, {5, 1, 8}, {5, 2, 4}, {5, 2, 9}};
    for (std::size_t i = 0; i < votes.size(); ++i) {
        EXPECT_EQ(std::make_tuple(votes[i].votes, votes[i].sourceStar, votes[i].referenceStar), expected[i]);
    }
}

TEST(RegistrationOrderings, PentagonKeysAreLexicographic) {
    const std::vector<reg::PentagonKey> keys = {{0, 1, 2, 3, 4}, {0, 1, 2, 3, 5}, {0, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {0, 1, 2, 3, 4}};
    expectTotalAndDeterministic(keys, reg::pentagonKeyBefore, [](const auto& a, const auto& b) { return a == b; });
    // The fourth entry decides, 3 against 4, although the last entry and the sum (15 against 12)
    // point the other way.
    EXPECT_TRUE(reg::pentagonKeyBefore({0, 1, 2, 3, 9}, {0, 1, 2, 4, 5}));
}

TEST(RegistrationOrderings, StarRecordsByConfidenceThenId) {
    std::vector<StarRecord> stars;
    const std::vector<std::pair<double, std::uint64_t>> keys = {{0.5, 3}, {0.9, 2}, {0.5, 1}, {kNaN, 4}, {1.0, 5}, {0.0, 6}};
    for (const auto& [confidence, id] : keys) {
        StarRecord s;
        s.confidence = confidence;
        s.id = id;
        stars.push_back(s);
    }
    // Only confidence and id were set above, and only they count as the key; the other fields keep
    // their defaults.
    expectTotalAndDeterministic(stars, reg::moreConfidentStarBefore, [](const StarRecord& a, const StarRecord& b) {
        return sameNumber(a.confidence, b.confidence) && a.id == b.id;
    });
    std::stable_sort(stars.begin(), stars.end(), reg::moreConfidentStarBefore);
    // Confidence 1.0, 0.9, the two 0.5 by id (1 before 3), 0.0, and NaN last, behind even zero
    // confidence.
    const std::vector<std::uint64_t> ids = {5, 2, 1, 3, 6, 4};
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(stars[i].id, ids[i]);
}

TEST(RegistrationOrderings, HullPointsAndModelCandidates) {
    std::vector<std::pair<double, double>> points;
    // Both zeros are used as x, so (-0, 2) and (0, 2) must tie, and likewise for the other two y
    // values. An order that told the zeros apart would fail.
    for (const double x : {1.0, kNaN, -0.0, 0.0}) {
        for (const double y : {2.0, -1.0, kNaN}) points.emplace_back(x, y);
    }
    expectTotalAndDeterministic(
        points, [](const auto& a, const auto& b) { return reg::hullPointBefore(a.first, a.second, b.first, b.second); },
        [](const auto& a, const auto& b) { return sameNumber(a.first, b.first) && sameNumber(a.second, b.second); });

    struct Candidate {
        double p95, rms;
        std::uint32_t type;  // 0 similarity, 1 affine, 2 projective
    };
    const auto before = [](const Candidate& a, const Candidate& b) {
        return reg::modelCandidateBefore(a.p95, a.rms, a.type, b.p95, b.rms, b.type);
    };
    // Each field gets a case where it alone decides: {0.7, 0.9, 2} must win on p95 despite the
    // worst numeric rms, and three candidates share 0.8 and 0.5 so that only the type separates
    // them.
    std::vector<Candidate> candidates = {{0.8, 0.5, 2}, {0.8, 0.5, 0}, {0.8, 0.4, 1}, {0.7, 0.9, 2}, {kNaN, 0.1, 0},
                                         {0.8, kNaN, 0}, {0.8, 0.5, 1}};
    expectTotalAndDeterministic(candidates, before, [](const Candidate& a, const Candidate& b) {
        return sameNumber(a.p95, b.p95) && sameNumber(a.rms, b.rms) && a.type == b.type;
    });
    std::sort(candidates.begin(), candidates.end(), before);
    // Lowest p95 first; on equal p95 the lower rms; on a full tie the simpler model.
    EXPECT_EQ(candidates[0].p95, 0.7);
    EXPECT_EQ(candidates[1].rms, 0.4);
    EXPECT_EQ(candidates[2].type, 0U);
    EXPECT_EQ(candidates[3].type, 1U);
    EXPECT_EQ(candidates[4].type, 2U);
    // NaN ranks last within its own field: a NaN rms loses to the numeric ones at p95 0.8 despite
    // type 0, and a NaN p95 comes last despite the lowest rms, 0.1.
    EXPECT_TRUE(std::isnan(candidates[5].rms));
    EXPECT_TRUE(std::isnan(candidates[6].p95));
}

}  // namespace
