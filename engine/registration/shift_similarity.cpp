/*
 * Finds a shift, or a similarity with unknown scale and rotation, by letting star pairs vote for
 * the translation that would join them. The seed estimate does this once without rotation. The
 * blind search repeats it for a grid of scales and angles, scores each winning transform by its
 * matches and carries the best through a shared search state, first coarsely, then finely around
 * the coarse winner. A median shift finally removes the error left by the vote bins.
 */
#include <algorithm>
#include <cmath>

#include "registration/pattern_matchers.h"

namespace velmora::registration {
namespace {

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

constexpr std::uint64_t kSeedVoteStars = 500;
constexpr std::size_t kSeedVoteChunk = 4096;
constexpr std::uint64_t kBlindSetCap = 360;
// Fewer stars vote than are scored: 140 a side means at most 19,600 pairs per hypothesis, where
// 360 would mean 129,600.
constexpr std::uint64_t kBlindVoteStars = 140;

// Rotations beyond a full turn either way only repeat hypotheses; the bound
// keeps an absurd or infinite profile angle from looping without end.
constexpr double kLargestSearchedAngle = 360.0;

// round(q), halves away from zero, for |q| <= 2^20: no range checks and no
// libm call in the hottest loop of the blind search; the fraction of a
// double is exact, so halves are recognised exactly.
inline std::int32_t roundBounded(double q) noexcept {
    // Works on the magnitude so that halves move away from zero on both sides: -2.5 becomes 2.5,
    // then 3, then -3.
    const double magnitude = std::abs(q);
    auto whole = static_cast<std::int32_t>(magnitude);
    whole += (magnitude - static_cast<double>(whole) >= 0.5) ? 1 : 0;
    return q < 0.0 ? -whole : whole;
}

}  // namespace

// Assumes equal scale and no rotation, so each true pair votes for the same shift while false
// pairs scatter. A reference star at (110, 50) and a frame star at (100, 53) vote for (10, -3).
// Only the first 500 stars of each list take part, so list order matters.
Affine estimateSeedTransform(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                             const RegistrationProfile& profile) {
    if (profile.useSeed) return {1.0, 0.0, 0.0, 1.0, profile.seedDx, profile.seedDy};
    const std::uint64_t referenceCount = std::min<std::uint64_t>(kSeedVoteStars, reference.size());
    const std::uint64_t frameCount = std::min<std::uint64_t>(kSeedVoteStars, frame.size());
    VoteCounter votes;
    resetVotes(votes, profile.searchRadius, 1.0, referenceCount * frameCount);
    const double radius = profile.searchRadius;
    // The votes go in chunks: the bins of all pairs at once would be
    // megabytes of fresh pages for one vote each.
    std::vector<std::int32_t> binsX;
    std::vector<std::int32_t> binsY;
    binsX.reserve(kSeedVoteChunk);
    binsY.reserve(kSeedVoteChunk);
    for (std::uint64_t i = 0; i < referenceCount; ++i) {
        for (std::uint64_t j = 0; j < frameCount; ++j) {
            const double dx = reference[i].x - frame[j].x;
            const double dy = reference[i].y - frame[j].y;
            // Written as a negated test so that a NaN coordinate is skipped too.
            if (!(std::abs(dx) <= radius && std::abs(dy) <= radius)) continue;
            std::int32_t binX = 0;
            std::int32_t binY = 0;
            if (!roundToInt32(dx, binX) || !roundToInt32(dy, binY)) continue;
            binsX.push_back(binX);
            binsY.push_back(binY);
            if (binsX.size() == kSeedVoteChunk) {
                castVotes(votes, binsX, binsY);
                binsX.clear();
                binsY.clear();
            }
        }
    }
    // Casts the last, partly filled chunk; without it up to 4095 votes would be lost.
    castVotes(votes, binsX, binsY);
    return {1.0, 0.0, 0.0, 1.0, static_cast<double>(votes.winnerX), static_cast<double>(votes.winnerY)};
}

// Tries one scale and angle: rotates the frame stars, votes for the remaining shift, then scores
// the full transform. It replaces the best in the state only if it wins, so calls build on each
// other and the caller must reset the best between passes.
void searchRotation(BlindSearchState& state, double scale, double angleDeg, double matchRadius, double binSize) {
    const double theta = angleDeg * kDegToRad;
    const double a = scale * std::cos(theta);
    const double b = -scale * std::sin(theta);
    const double c = scale * std::sin(theta);
    const double d = scale * std::cos(theta);

    // The positions are computed once and reused for all hypotheses. Only the sizes are compared,
    // so swapping in another star set of equal size calls for a fresh state.
    if (state.referencePositions.size() != state.referenceSet.size() ||
        state.framePositions.size() != state.frameSet.size()) {
        state.referencePositions = starPositions(state.referenceSet, kBlindSetCap);
        state.framePositions = starPositions(state.frameSet, kBlindSetCap);
    }
    const std::uint64_t frameCount = std::min<std::uint64_t>(kBlindVoteStars, state.framePositions.size());
    const std::uint64_t referenceCount = std::min<std::uint64_t>(kBlindVoteStars, state.referencePositions.size());
    const double radius = state.profile.searchRadius;
    resetVotes(state.votes, radius, binSize, frameCount * referenceCount);
    state.rotatedFrame.resize(static_cast<std::size_t>(frameCount));
    for (std::uint64_t j = 0; j < frameCount; ++j) {
        const Point2 star = state.framePositions[j];
        state.rotatedFrame[j] = {a * star.x + b * star.y, c * star.x + d * star.y};
    }
    state.binX.resize(static_cast<std::size_t>(frameCount * referenceCount));
    state.binY.resize(static_cast<std::size_t>(frameCount * referenceCount));
    std::size_t castCount = 0;
    // Dividing by a power of two equals multiplying by its reciprocal exactly,
    // and the multiplication is several times cheaper.
    int exponent = 0;
    // frexp gives a mantissa of exactly 0.5 only for powers of two: 64 is 0.5 * 2^7 and takes the
    // multiplication, 24 is 0.75 * 2^5 and is divided.
    const bool powerOfTwo = std::frexp(binSize, &exponent) == 0.5;
    const double reciprocal = 1.0 / binSize;
    // Within the radius every quotient is at most 2^20 in magnitude.
    const bool bounded = std::abs(radius / binSize) <= 1048576.0;
    for (std::uint64_t j = 0; j < frameCount; ++j) {
        const Point2 p = state.rotatedFrame[j];
        for (std::uint64_t i = 0; i < referenceCount; ++i) {
            const double dx = state.referencePositions[i].x - p.x;
            const double dy = state.referencePositions[i].y - p.y;
            if (!(std::abs(dx) <= radius && std::abs(dy) <= radius)) continue;
            const double qx = powerOfTwo ? dx * reciprocal : dx / binSize;
            const double qy = powerOfTwo ? dy * reciprocal : dy / binSize;
            std::int32_t binX = 0;
            std::int32_t binY = 0;
            if (bounded) {
                binX = roundBounded(qx);
                binY = roundBounded(qy);
            } else if (!roundToInt32(qx, binX) || !roundToInt32(qy, binY)) {
                continue;
            }
            state.binX[castCount] = binX;
            state.binY[castCount] = binY;
            ++castCount;
        }
    }
    state.binX.resize(castCount);
    state.binY.resize(castCount);
    castVotes(state.votes, state.binX, state.binY);
    // The winning bin number times the bin size is the bin's centre. With 64-pixel bins a shift of
    // 200 gives 3.125, so bin 3 and 192; the error is at most 32 per axis, well inside the coarse
    // match radius of 85.
    const Affine transform{a, b, c, d, static_cast<double>(state.votes.winnerX) * binSize,
                           static_cast<double>(state.votes.winnerY) * binSize};

    // The grid depends on the radius, so it is built once for the coarse pass and once for the
    // fine one.
    if (!state.gridBuilt || !(state.grid.radius == matchRadius)) {
        state.grid = buildReferenceGrid(state.referenceSet, matchRadius, kBlindSetCap);
        state.gridBuilt = true;
    }
    const MatchScore score = scoreOnGrid(state.grid, state.framePositions, transform, state.used, state.bestCount);
    // More matches win outright; the rms only breaks ties, as a small rms over few matches proves
    // little.
    if (score.count > state.bestCount || (score.count == state.bestCount && score.rms < state.bestRms)) {
        state.bestCount = score.count;
        state.bestRms = score.rms;
        state.best = transform;
    }
}

bool matchBlindSimilarity(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                          const RegistrationProfile& profile, Affine& affine) {
    if (reference.size() < 20 || frame.size() < 20) return false;
    BlindSearchState state;
    state.referenceSet = selectBalancedStars(reference, std::min<std::uint64_t>(reference.size(), kBlindSetCap));
    state.frameSet = selectBalancedStars(frame, std::min<std::uint64_t>(frame.size(), kBlindSetCap));
    state.profile = profile;

    const double ratioLo = profile.ratioLo;
    const double logSpan = std::log(profile.ratioHi / ratioLo);
    const double maxAngle = std::min(profile.maxAngleDeg, kLargestSearchedAngle);
    for (int i = 0; i <= 48; ++i) {
        // Scales are spaced by a constant factor. From 0.05 to 20 each step multiplies by about
        // 1.133, and step 24 lands on 1.
        const double scale = ratioLo * std::exp(static_cast<double>(i) * logSpan / 48.0);
        for (int k = 0;; ++k) {
            // Computed from k, not accumulated, so rounding does not build up; the 0.01 slack
            // below keeps the end angle. A limit of 180 gives 61 angles, and a limit of 10 gives
            // -10, -4, 2 and 8.
            const double angle = -maxAngle + 6.0 * static_cast<double>(k);
            if (!(angle <= maxAngle + 0.01)) break;
            if (profile.cancelled()) return false;
            searchRotation(state, scale, angle, 85.0, 64.0);
        }
    }
    if (state.bestCount < 10) return false;

    const Affine coarse = state.best;
    // The root of the determinant recovers the scale, and atan2 of the first column recovers the
    // angle, from the matrix built in searchRotation.
    const double s0 = std::sqrt(std::abs(coarse[0] * coarse[3] - coarse[1] * coarse[2]));
    const double theta0 = std::atan2(coarse[2], coarse[0]) / kDegToRad;
    // Counts made at radius 85 would beat those at radius 35, so the fine pass must start from
    // zero.
    state.bestCount = 0;
    state.bestRms = kInfinity;
    for (int i = -8; i <= 8; ++i) {
        for (int j = -12; j <= 12; ++j) {
            if (profile.cancelled()) return false;
            // 17 scales within 3.2 percent and 25 angles within 6 degrees, which is one coarse
            // angle step each way.
            searchRotation(state, (1.0 + 0.004 * i) * s0, theta0 + 0.5 * j, 35.0, 24.0);
        }
    }
    if (state.bestCount < 12) return false;

    // The shift still sits on a 24-pixel bin centre. The median offset of the matched pairs
    // corrects it and resists wrong pairs: 3, 4 and 30 give 4. Pair indices refer to the balanced
    // sets, not to the lists passed in.
    const MatchSet pairs = collectNearestMatches(state.referenceSet, state.frameSet, state.best, 35.0, kBlindSetCap);
    if (!pairs.pairs.empty()) {
        std::vector<double> shiftX;
        std::vector<double> shiftY;
        shiftX.reserve(pairs.pairs.size());
        shiftY.reserve(pairs.pairs.size());
        for (const StarMatch& pair : pairs.pairs) {
            const StarRecord& f = state.frameSet[pair.frameIndex];
            const StarRecord& r = state.referenceSet[pair.referenceIndex];
            const Point2 p = applyAffine(state.best, f.x, f.y);
            shiftX.push_back(r.x - p.x);
            shiftY.push_back(r.y - p.y);
        }
        state.best[4] += medianOfValues(std::move(shiftX));
        state.best[5] += medianOfValues(std::move(shiftY));
    }
    // The output is written only here, so it keeps its old value whenever the search returns
    // false.
    affine = state.best;
    return true;
}

}  // namespace velmora::registration
