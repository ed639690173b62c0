/*
 * Checks star matching on small hand-made lists, where the expected pairs can be worked out on
 * paper, and on generated lists whose counterparts share an index. The tests move from the integer
 * shift vote, through greedy pairing under a known shift or affine transform, to triangle and quad
 * patterns that must find the transform themselves. For generated lists, truePairs separates
 * correct pairs from chance ones, so a test can demand both many matches and no wrong ones.
 */
#include "jobs/registration_kit/star_matchers.h"

#include <gtest/gtest.h>

#include <cmath>

#include "kit_fixtures.h"

using kit::candidateAt;

namespace {

// Matches that pair the two lists' counterparts (same index), given lists
// built by makeCandidatePair.
std::size_t truePairs(const VLMatchList& matches, const std::vector<VLStarCandidate>& reference,
                      const std::vector<VLStarCandidate>& moving) {
    // The result can't exceed matches.size(), so a count equal to that size means that no pair is
    // wrong.
    std::size_t count = 0;
    for (const auto& [r, m] : matches) {
        for (std::size_t i = 0; i < reference.size(); ++i) {
            // Exact comparison of doubles is intended: a match has to carry the coordinates of its
            // list entry unchanged. The first reference star at that position decides the index,
            // and the search stops there.
            if (reference[i].preciseX == r.preciseX && reference[i].preciseY == r.preciseY) {
                count += (moving[i].preciseX == m.preciseX && moving[i].preciseY == m.preciseY) ? 1 : 0;
                break;
            }
        }
    }
    return count;
}

}  // namespace

TEST(ShiftVote, FindsTheTranslationAndBreaksTiesBySmallestOffset) {
    std::vector<VLStarCandidate> reference;
    std::vector<VLStarCandidate> moving;
    kit::makeCandidatePair(40, 600, {0.0, 1.0, -7.0, 12.0}, 3, reference, moving);
    // The vote is the offset that carries moving onto reference, so it has the opposite sign to
    // the generated displacement: -7, 12 comes back as 7, -12.
    const VLShiftVote vote = VL_voteIntegerShift(reference, moving, 50);
    EXPECT_EQ(vote.dx, 7);
    EXPECT_EQ(vote.dy, -12);
    EXPECT_GE(vote.votes, 35);

    // Each offset is the reference star at 10, 10 minus a moving star. In the first row the
    // offsets are 1, 0 and 0, 5 with one vote each, and dx 0 wins. Smallest means signed, not
    // nearest to zero: the third row has dx values -2, 0 and -3, and -3 wins.
    const struct {
        std::vector<VLStarCandidate> moving;
        std::int32_t maxShift;
        VLShiftVote expected;
    } ties[] = {
        {{candidateAt(9, 10), candidateAt(10, 5)}, 10, {0, 5, 1}},      // smaller dx wins
        {{candidateAt(10, 3), candidateAt(10, 12)}, 10, {0, -2, 1}},    // then smaller dy
        {{candidateAt(12, 10), candidateAt(10, 12), candidateAt(13, 10)}, 10, {-3, 0, 1}},
        {{candidateAt(40, 40)}, 10, {0, 0, 0}},                          // nothing inside the shift
        {{candidateAt(20, 10)}, 10, {-10, 0, 1}},                        // exactly at the shift counts
    };
    for (const auto& c : ties) {
        const VLShiftVote v = VL_voteIntegerShift({candidateAt(10, 10)}, c.moving, c.maxShift);
        EXPECT_EQ(v.dx, c.expected.dx);
        EXPECT_EQ(v.dy, c.expected.dy);
        EXPECT_EQ(v.votes, c.expected.votes);
    }
    // A shift limit wide enough for the sparse tally gives the same answer.
    const VLShiftVote wide = VL_voteIntegerShift(reference, moving, 2000000000);
    // With this limit an axis spans over four billion offsets, more than a 32-bit integer can
    // count, so the range itself can't serve as a table size.
    EXPECT_EQ(wide.dx, 7);
    EXPECT_EQ(wide.dy, -12);
}

TEST(GreedyPairing, ToleranceIsStrictAndEachReferenceIsTakenOnce) {
    const std::vector<VLStarCandidate> reference = {candidateAt(10, 10), candidateAt(50, 50)};
    // 3-4-5 triangle: exactly 5 px away.
    EXPECT_TRUE(VL_matchStarsForShift(reference, {candidateAt(7, 6)}, 0, 0, 5.0).empty());
    // The same star 3 px and 4 px away is accepted once the tolerance passes 5, which shows that
    // the distance alone caused the refusal above.
    EXPECT_EQ(VL_matchStarsForShift(reference, {candidateAt(7, 6)}, 0, 0, 5.0001).size(), 1u);

    // Two moving stars want the same reference star: the earlier one takes it.
    const auto contested = VL_matchStarsForShift(reference, {candidateAt(11, 10), candidateAt(10, 10)}, 0, 0, 4.0);
    ASSERT_EQ(contested.size(), 1u);
    // The winner is 1 px away while the later star lies exactly on the reference, so list order
    // beats distance here. The loser finds the other reference star far outside 4 px and stays
    // unpaired.
    EXPECT_EQ(contested[0].second.preciseX, 11.0);
    // Equal distances: the lower reference index wins.
    const auto tie = VL_matchStarsForShift({candidateAt(8, 10), candidateAt(12, 10)}, {candidateAt(10, 10)}, 0, 0, 3.0);
    ASSERT_EQ(tie.size(), 1u);
    EXPECT_EQ(tie[0].first.preciseX, 8.0);
    // Shift applied to the moving position.
    EXPECT_EQ(VL_matchStarsForShift(reference, {candidateAt(40, 45)}, 10, 5, 0.5).size(), 1u);

    // The same move as the shift of 10, 5 above, written as a 2x3 matrix: 40, 45 lands on 50, 50.
    // An empty matrix has to give no matches rather than act as the identity.
    const cv::Mat affine = (cv::Mat_<double>(2, 3) << 1, 0, 10, 0, 1, 5);
    EXPECT_EQ(VL_matchStarsForTransform(reference, {candidateAt(40, 45)}, affine, 0.5).size(), 1u);
    EXPECT_TRUE(VL_matchStarsForTransform(reference, {candidateAt(40, 45)}, cv::Mat(), 0.5).empty());
    EXPECT_TRUE(VL_matchStarsForShift({}, {candidateAt(40, 45)}, 0, 0, 5.0).empty());
}

TEST(PatternMatchers, DescriptorLimits) {
    // A right isosceles triangle whose hypotenuse is 34.9 px.
    const double leg = 34.9 / std::sqrt(2.0);
    const auto tooShort = VL_buildTriangleDescriptors({candidateAt(100, 100), candidateAt(100 + leg, 100),
                                                      candidateAt(100, 100 + leg)});
    // The area is about 304.5, far above the 80 tested below, so it is the length of the longest
    // side that rules this triangle out.
    EXPECT_TRUE(tooShort.empty());
    // Longest side 40, height chosen for an area of 79.9 / 80.1.
    const auto thin = VL_buildTriangleDescriptors({candidateAt(0, 0), candidateAt(40, 0), candidateAt(20, 3.995)});
    EXPECT_TRUE(thin.empty());
    const auto enough = VL_buildTriangleDescriptors({candidateAt(0, 0), candidateAt(40, 0), candidateAt(20, 4.005)});
    ASSERT_EQ(enough.size(), 1u);
    EXPECT_NEAR(enough[0].longestSide, 40.0, 1e-9);
    // The third point lies above the middle of the base, so the two other sides are equal and so
    // are their ratios.
    EXPECT_NEAR(enough[0].shortRatio, enough[0].middleRatio, 1e-12);

    const auto square = VL_buildQuadDescriptors({candidateAt(0, 0), candidateAt(50, 0), candidateAt(0, 50),
                                                 candidateAt(50, 50)});
    // Four sides of 50 and two diagonals of about 70.71 give four ratios of 0.7071 and then 1.
    // Half of the square, 50 * 50 / 2, is the largest triangle.
    ASSERT_EQ(square.size(), 1u);
    EXPECT_NEAR(square[0].ratios[0], 1.0 / std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(square[0].ratios[3], 1.0 / std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(square[0].ratios[4], 1.0, 1e-12);  // the other diagonal
    EXPECT_NEAR(square[0].maxTriangleArea, 1250.0, 1e-9);
    EXPECT_TRUE(VL_buildQuadDescriptors({candidateAt(0, 0), candidateAt(40, 0), candidateAt(0, 20),
                                         candidateAt(40, 20)})
                    .empty());  // longest distance 44.7 < 45

    std::vector<VLStarCandidate> reference;
    std::vector<VLStarCandidate> moving;
    kit::makeCandidatePair(11, 800, {}, 5, reference, moving);
    EXPECT_TRUE(VL_matchTrianglePatterns(reference, moving, 4.0).empty()) << "11 candidates";
    kit::makeCandidatePair(15, 800, {}, 5, reference, moving);
    EXPECT_TRUE(VL_matchQuadPatterns(reference, moving, 4.0).empty()) << "15 candidates";
}

TEST(PatternMatchers, TrianglesAndQuadsRecoverRotationPlusScale) {
    // The second transform turns the field by more than a right angle and shrinks it, so a matcher
    // that relied on nearly upright or equally scaled fields would fail.
    const kit::Similarity transforms[] = {{25.0, 1.08, 30.0, -20.0}, {-140.0, 0.9, 700.0, 500.0}};
    for (const auto& s : transforms) {
        std::vector<VLStarCandidate> reference;
        std::vector<VLStarCandidate> moving;
        kit::makeCandidatePair(120, 900, s, 11, reference, moving);
        const auto triangles = VL_matchTrianglePatterns(reference, moving, 4.0);
        EXPECT_GE(truePairs(triangles, reference, moving), 115u) << "rotation " << s.degrees;
        // Together with the minimum of 115 out of 120, this allows a few missed stars but not one
        // false pair.
        EXPECT_EQ(truePairs(triangles, reference, moving), triangles.size());
        const auto quads = VL_matchQuadPatterns(reference, moving, 4.0);
        EXPECT_GE(truePairs(quads, reference, moving), 115u) << "rotation " << s.degrees;
        EXPECT_EQ(truePairs(quads, reference, moving), quads.size());
    }
}

TEST(PatternMatchers, UnrelatedListsGiveNoMatches) {
    std::vector<VLStarCandidate> reference;
    std::vector<VLStarCandidate> moving;
    std::vector<VLStarCandidate> other;
    std::vector<VLStarCandidate> unused;
    // The two calls use different seeds, and one list is kept from each, so reference and moving
    // have no counterparts by construction.
    kit::makeCandidatePair(60, 900, {}, 21, reference, unused);
    kit::makeCandidatePair(60, 900, {}, 22, other, moving);
    // Random fields may pair a few stars by chance, never the 12 or 18 a proposal needs.
    EXPECT_TRUE(VL_matchTrianglePatterns(reference, moving, 4.0).empty());
    EXPECT_TRUE(VL_matchQuadPatterns(reference, moving, 4.0).empty());
}
