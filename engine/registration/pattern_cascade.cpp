#include "registration/pattern_cascade.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <utility>

#include "registration/heldout_check.h"
#include "registration/pattern_matchers.h"
#include "runtime/counting.h"

namespace velmora::registration {
namespace {

constexpr std::uint64_t kListCap = 2500;
// Matches over a pixel off towards the edges that make a distorted field.
constexpr std::uint64_t kDistortedEdgeStars = 3;
constexpr std::uint64_t kRefitLimit = 2500;
constexpr std::uint64_t kMinRefitPairs = 25;
constexpr std::uint64_t kMinFallbackPairs = 12;

constexpr double kRadToDeg = 180.0 / 3.14159265358979323846;

using Matcher = bool (*)(const std::vector<StarRecord>&, const std::vector<StarRecord>&, const RegistrationProfile&,
                         Affine&);

std::uint64_t smallerSize(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame) noexcept {
    return std::min<std::uint64_t>(reference.size(), frame.size());
}

// Attempts good enough to end the cascade early. Seeing-limited centroids of
// a few dozen real stars are good to about a third of a pixel, and such a
// list cannot give the pairs a dense field gives: a small list ends the
// cascade once half its stars pair up, rather than running every matcher.
bool acceptsEarly(const PatternAttempt& attempt, std::uint64_t threshold) noexcept {
    return attempt.valid && attempt.matchSet.mean <= 0.4 && attempt.matchSet.pairs.size() >= threshold &&
           attempt.matchFraction >= 0.65;
}

// The chance of at least k successes in n trials of chance p (no lgamma:
// it writes a global sign where solves run side by side).
double binomialTail(std::uint64_t n, std::uint64_t k, double p) noexcept {
    if (k == 0) return 1.0;
    if (k > n || !(p > 0.0)) return 0.0;
    if (!(p < 1.0)) return 1.0;
    double logTerm = static_cast<double>(k) * std::log(p) + static_cast<double>(n - k) * std::log1p(-p);
    for (std::uint64_t i = 1; i <= k; ++i) {
        logTerm += std::log(static_cast<double>(n - k + i) / static_cast<double>(i));
    }
    double term = std::exp(logTerm);
    double tail = 0.0;
    const double odds = p / (1.0 - p);
    for (std::uint64_t j = k; j <= n && term > 0.0; ++j) {
        tail += term;
        term *= static_cast<double>(n - j) / static_cast<double>(j + 1) * odds;
    }
    return std::min(tail, 1.0);
}

struct Stage {
    Matcher matcher;
    const char* method;
    const char* heldOutMethod;  // the second chance of a failed refit, if any
    bool readsAngleLimit;
};

// A matcher that does not read the angle limit proposes what it proposed to
// an earlier solve of the same lists.
bool proposeFromStage(const Stage& stage, std::size_t slot, const std::vector<StarRecord>& reference,
                      const std::vector<StarRecord>& frame, const RegistrationProfile& profile, CascadeMemo& memo,
                      Affine& proposal) {
    const bool reusable = !stage.readsAngleLimit;
    if (reusable && memo.found[slot] != 0) {
        proposal = memo.proposals[slot];
        return memo.found[slot] > 0;
    }
    makeIdentityAffine(proposal);
    const bool found = stage.matcher(reference, frame, profile, proposal);
    // A search a cancel cut short is not what the matcher proposes.
    if (reusable && !profile.cancelled()) {
        memo.found[slot] = found ? 1 : -1;
        memo.proposals[slot] = proposal;
    }
    return found;
}

// [0, 1], NaN counting as 0 so that no index is formed from it.
double clampUnit(double value) noexcept { return value >= 0.0 ? std::min(value, 1.0) : 0.0; }

}  // namespace

PatternAttempt refitAffine(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                           const Affine& initial, const std::string& method, const RegistrationProfile& profile) {
    PatternAttempt attempt;
    attempt.affine = initial;
    attempt.method = method;
    if (!isAffinePlausible(initial, profile)) return attempt;
    const double tol = profile.matchTolerance;
    const std::uint64_t smaller = smallerSize(reference, frame);

    const MatchSet pass1 = collectNearestMatches(reference, frame, initial, std::max(2.0 * tol, 14.0), kRefitLimit);
    attempt.baseMatches = pass1.pairs.size();
    if (pass1.pairs.size() < kMinRefitPairs) return attempt;
    Affine fit1{};
    if (!fitAffineLeastSquares(reference, frame, pass1.pairs, fit1) || !isAffinePlausible(fit1, profile)) {
        return attempt;
    }

    const MatchSet pass2 = clipMatchesByResidual(
        collectNearestMatches(reference, frame, fit1, std::max(tol, 6.0), kRefitLimit), reference, frame, fit1, 5.0);
    if (pass2.pairs.size() < kMinRefitPairs) return attempt;
    Affine current{};
    if (!fitAffineLeastSquares(reference, frame, pass2.pairs, current)) return attempt;

    const MatchSet pass3 =
        clipMatchesByResidual(collectNearestMatches(reference, frame, current, std::max(0.75 * tol, 3.0), kRefitLimit),
                              reference, frame, current, 0.75);
    const std::uint64_t pass3Needed = std::min<std::uint64_t>(std::max<std::uint64_t>(smaller / 8, 25), 80);
    if (pass3.pairs.size() >= pass3Needed) {
        Affine fit3{};
        if (fitAffineLeastSquares(reference, frame, pass3.pairs, fit3) && isAffinePlausible(fit3, profile)) {
            current = fit3;
        }
    }

    MatchSet pass4 = clipMatchesByResidual(
        collectNearestMatches(reference, frame, current, std::min(tol, 3.0), kRefitLimit), reference, frame, current, 2.0);
    attempt.affine = current;
    attempt.matchSet = std::move(pass4);
    const auto finalPairs = static_cast<std::uint64_t>(attempt.matchSet.pairs.size());
    attempt.matchFraction = static_cast<double>(finalPairs) / static_cast<double>(attempt.baseMatches);
    const std::uint64_t needed = std::max<std::uint64_t>(std::min<std::uint64_t>(smaller / 25, 80), 25);
    attempt.valid = finalPairs >= needed && attempt.matchFraction >= 0.35 && attempt.matchSet.mean <= 1.25 &&
                    attempt.matchSet.rms <= 1.5 && attempt.matchSet.max <= 2.0;
    return attempt;
}

void keepBestPatternAttempt(AttemptSlots& slots, PatternAttempt attempt) {
    const std::size_t pairs = attempt.matchSet.pairs.size();
    const std::size_t mostPairs = slots.mostMatches.matchSet.pairs.size();
    if (pairs > mostPairs || (pairs == mostPairs && attempt.baseMatches > slots.mostMatches.baseMatches)) {
        slots.mostMatches = attempt;
    }
    if (!attempt.valid) return;
    const PatternAttempt& held = slots.bestValid;
    bool replace = false;
    if (!held.valid) {
        replace = true;
    } else {
        const double m = held.matchSet.mean;
        const double mNew = attempt.matchSet.mean;
        if (m > mNew + 0.025) {
            replace = true;
        } else if (mNew > m + 0.025) {
            replace = false;
        } else {
            const std::size_t heldPairs = held.matchSet.pairs.size();
            replace = pairs > heldPairs || (pairs == heldPairs && attempt.matchFraction > held.matchFraction);
        }
    }
    if (replace) slots.bestValid = std::move(attempt);
}

Solution buildSolution(const PatternAttempt& attempt, const std::vector<StarRecord>& reference,
                       const std::vector<StarRecord>& frame, std::uint64_t referenceStars,
                       std::uint64_t frameStars) {
    Solution solution;
    const Affine& m = attempt.affine;
    solution.affine = m;
    solution.method = attempt.method;
    solution.referenceStars = referenceStars;
    solution.frameStars = frameStars;
    solution.matches = attempt.matchSet.pairs.size();
    solution.rmsResidual = attempt.matchSet.rms;
    solution.medianResidual = attempt.matchSet.median;
    solution.maxResidual = attempt.matchSet.max;
    solution.valid = attempt.valid;
    solution.rotationDeg = std::atan2(m[2], m[0]) * kRadToDeg;
    solution.scale = std::sqrt(std::abs(m[0] * m[3] - m[1] * m[2]));

    const std::vector<StarMatch>& pairs = attempt.matchSet.pairs;
    const std::uint64_t stride = std::max<std::uint64_t>(pairs.size() / kMaxResidualSamples, 1);
    for (std::uint64_t k = 0; k < pairs.size() && solution.residualSamples.size() < kMaxResidualSamples; k += stride) {
        const StarMatch& pair = pairs[k];
        if (pair.frameIndex >= frame.size() || pair.referenceIndex >= reference.size()) continue;
        const StarRecord& f = frame[pair.frameIndex];
        const StarRecord& r = reference[pair.referenceIndex];
        const Point2 p = applyAffine(m, f.x, f.y);
        ResidualSample sample{f.x, f.y, r.x, r.y, r.x - p.x, r.y - p.y, 0.0};
        sample.distance = std::hypot(sample.dx, sample.dy);
        solution.residualSamples.push_back(sample);
    }
    if (solution.residualSamples.empty()) return solution;

    double minX = kInfinity, maxX = -kInfinity, minY = kInfinity, maxY = -kInfinity;
    for (const ResidualSample& sample : solution.residualSamples) {
        minX = std::min(minX, sample.frameX);
        maxX = std::max(maxX, sample.frameX);
        minY = std::min(minY, sample.frameY);
        maxY = std::max(maxY, sample.frameY);
    }
    const double spanX = std::max(maxX - minX, 1.0);
    const double spanY = std::max(maxY - minY, 1.0);
    std::array<bool, 24> occupied{};
    double innerSum = 0.0, outerSum = 0.0;
    std::uint64_t innerCount = 0, outerCount = 0;
    for (const ResidualSample& sample : solution.residualSamples) {
        const double u = clampUnit((sample.frameX - minX) / spanX);
        const double v = clampUnit((sample.frameY - minY) / spanY);
        const std::size_t column = std::min<std::size_t>(static_cast<std::size_t>(6.0 * u), 5);
        const std::size_t row = std::min<std::size_t>(static_cast<std::size_t>(4.0 * v), 3);
        occupied[row * 6 + column] = true;
        if (u >= 0.2 && u <= 0.8 && v >= 0.2 && v <= 0.8) {
            innerSum += sample.distance;
            ++innerCount;
        } else {
            outerSum += sample.distance;
            ++outerCount;
        }
    }
    solution.occupiedCells = static_cast<std::uint64_t>(std::count(occupied.begin(), occupied.end(), true));
    solution.innerMeanResidual = innerCount == 0 ? 0.0 : innerSum / static_cast<double>(innerCount);
    solution.outerMeanResidual = outerCount == 0 ? 0.0 : outerSum / static_cast<double>(outerCount);
    // Residuals over a pixel in groups towards the edges, not the largest
    // residual: one outlying match (a faint star's noisy centroid, a blend, a
    // pair matched by chance) lies over a pixel on frames without any
    // distortion, and such outliers fall inside as often as outside, while a
    // distorted field bends its outer stars together.
    // The outer ring holds about two thirds of the stars, so noise alone puts
    // most large residuals there: a few faint stars off by a pixel on a
    // seeing-limited frame are no bend. The edges are bent where large
    // residuals are both twice as many outside and common there (a tenth of
    // the outer stars), or where so many more of them lie outside than the
    // ring's share of the stars allows that chance would do it less than
    // once in a hundred frames.
    std::uint64_t innerLarge = 0;
    std::uint64_t outerLarge = 0;
    for (const ResidualSample& sample : solution.residualSamples) {
        if (!(sample.distance > 1.0)) continue;
        const double u = clampUnit((sample.frameX - minX) / spanX);
        const double v = clampUnit((sample.frameY - minY) / spanY);
        const bool inner = u >= 0.2 && u <= 0.8 && v >= 0.2 && v <= 0.8;
        ++(inner ? innerLarge : outerLarge);
    }
    const double outerShare =
        static_cast<double>(outerCount) / static_cast<double>(std::max<std::uint64_t>(innerCount + outerCount, 1));
    const bool commonAtEdges = outerLarge >= 2 * innerLarge && outerLarge * 10 >= outerCount;
    const bool bentEdges =
        outerLarge >= kDistortedEdgeStars &&
        (commonAtEdges || binomialTail(innerLarge + outerLarge, outerLarge, outerShare) < 0.01);
    solution.edgeDistortion =
        solution.residualSamples.size() >= 12 && solution.occupiedCells >= 6 &&
        (bentEdges || solution.outerMeanResidual > std::max(1.3 * solution.innerMeanResidual, 0.5));
    return solution;
}

Solution registerStarPatterns(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                              const RegistrationProfile& profile) {
    CascadeMemo memo;
    return registerStarPatterns(reference, frame, profile, memo);
}

Solution registerStarPatterns(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                              const RegistrationProfile& profile, CascadeMemo& memo) {
    memo.settledEarly = false;
    const auto start = std::chrono::steady_clock::now();
    if (reference.size() < 3 || frame.size() < 3) return Solution{};

    const std::vector<StarRecord> referenceInUse =
        selectBalancedStars(reference, std::min<std::uint64_t>(reference.size(), kListCap));
    const std::vector<StarRecord> frameInUse = selectBalancedStars(frame, std::min<std::uint64_t>(frame.size(), kListCap));

    const Affine seed = estimateSeedTransform(referenceInUse, frameInUse, profile);
    const char* seedMethod = profile.useSeed ? "image-seed-affine-refit" : "shift-affine-refit";
    AttemptSlots slots;
    slots.bestValid = refitAffine(referenceInUse, frameInUse, seed, seedMethod, profile);
    slots.mostMatches = slots.bestValid;

    const std::uint64_t smaller = smallerSize(referenceInUse, frameInUse);
    const std::uint64_t threshold = std::min<std::uint64_t>(
        {std::max<std::uint64_t>(2 * smaller / 5, 80), 300, std::max<std::uint64_t>(smaller / 2, 25)});

    const std::array<Stage, kCascadeStages> stages{{
        {matchBlindSimilarity, "blind-similarity-affine-refit", nullptr, true},
        {matchPentagonPatterns, "pentagon-pattern-affine-refit", "pentagon-pattern-affine-refit+heldout-ddc", false},
        {matchTrianglePatterns, "triangle-pattern-affine-refit", nullptr, false},
        {matchLocalTrianglePatterns, "local-triangle-pattern-affine-refit", nullptr, false},
        {matchQuadPatterns, "quad-pattern-affine-refit", nullptr, false},
    }};
    for (std::size_t slot = 0; slot < stages.size(); ++slot) {
        const Stage& stage = stages[slot];
        if (profile.cancelled()) return Solution{};
        if (acceptsEarly(slots.bestValid, threshold)) break;
        if (profile.patternsOnly && stage.matcher == matchBlindSimilarity) continue;
        Affine proposal{};
        if (!proposeFromStage(stage, slot, referenceInUse, frameInUse, profile, memo, proposal)) continue;
        PatternAttempt attempt = refitAffine(referenceInUse, frameInUse, proposal, stage.method, profile);
        if (!attempt.valid && stage.heldOutMethod != nullptr) {
            // Field distortion can defeat a single affine; the matcher's own
            // transform gets a second chance with a smooth residual field on top.
            attempt = checkHeldOutDdc(referenceInUse, frameInUse, proposal, stage.heldOutMethod, profile);
        }
        keepBestPatternAttempt(slots, std::move(attempt));
    }

    memo.settledEarly = acceptsEarly(slots.bestValid, threshold);
    const PatternAttempt* chosen = &slots.bestValid;
    bool usedFallback = false;
    if (!slots.bestValid.valid && slots.mostMatches.matchSet.pairs.size() >= kMinFallbackPairs &&
        !slots.mostMatches.method.empty()) {
        chosen = &slots.mostMatches;
        usedFallback = true;
    }
    Solution solution = buildSolution(*chosen, referenceInUse, frameInUse, reference.size(), frame.size());
    solution.usedFallback = usedFallback;
    solution.elapsedMs = runtime::elapsedMs(start);
    return solution;
}

Solution registerSequenceFrame(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                               RegistrationImageInfo info) {
    constexpr std::uint32_t kSequenceMode = 2;
    info.expanded = false;
    Solution solution = registerStarPatterns(reference, frame, makeRegistrationProfile(kSequenceMode, info));
    if (solution.valid || (info.cancel != nullptr && *info.cancel && (*info.cancel)())) return solution;
    info.expanded = true;
    return registerStarPatterns(reference, frame, makeRegistrationProfile(kSequenceMode, info));
}

}  // namespace velmora::registration
