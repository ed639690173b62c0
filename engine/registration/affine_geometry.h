#pragma once
// Records and geometry shared by the affine pattern registration: transforms, match sets, profiles, solutions.

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "stardetection/star_record.h"

namespace velmora::registration {

using stardetection::StarRecord;

// Frame -> reference: (x, y) maps to (a*x + b*y + tx, c*x + d*y + ty), stored
// as {a, b, c, d, tx, ty}.
using Affine = std::array<double, 6>;

inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct StarMatch {
    std::uint64_t referenceIndex = 0;
    std::uint64_t frameIndex = 0;
};

struct ResidualSample {
    double frameX = 0.0;
    double frameY = 0.0;
    double referenceX = 0.0;
    double referenceY = 0.0;
    double dx = 0.0;  // reference minus the mapped frame position
    double dy = 0.0;
    double distance = 0.0;
};

// Pairs with the residual statistics under the transform they were built with;
// the statistics stay +infinity until a finite residual has been measured.
struct MatchSet {
    std::vector<StarMatch> pairs;
    double rms = kInfinity;
    double mean = kInfinity;
    double median = kInfinity;
    double max = kInfinity;
};

// What one stage of the cascade produces.
struct PatternAttempt {
    Affine affine{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};
    std::string method;
    std::uint64_t baseMatches = 0;  // pairs of the first, widest pass
    MatchSet matchSet;
    double matchFraction = 0.0;
    bool valid = false;
};

// The search limits of one registration.
struct RegistrationProfile {
    double searchRadius = 512.0;  // |tx| or |ty| beyond 1.5x this is implausible
    double matchTolerance = 6.0;
    std::uint64_t starCap = 48;
    std::uint64_t candidateCap = 2600;
    bool useSeed = false;
    double seedDx = 0.0;
    double seedDy = 0.0;
    double ratioLo = 0.25;  // open interval of accepted scales
    double ratioHi = 4.0;
    double maxAngleDeg = 45.0;
    bool patternsOnly = false;  // rotation-free descriptors only, no brute rotation and scale search
    // Asked between the matchers and every few candidates within them; once it
    // answers yes the cascade gives up with an invalid solution. Not owned.
    const std::function<bool()>* cancel = nullptr;

    bool cancelled() const { return cancel != nullptr && *cancel && (*cancel)(); }
};

struct RegistrationImageInfo {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double explicitRadius = 0.0;  // used as given when finite and > 0
    bool expanded = false;        // larger star and candidate caps, for a second try
    const std::function<bool()>* cancel = nullptr;  // as RegistrationProfile::cancel
};

struct Solution {
    Affine affine{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};  // frame -> reference
    std::uint64_t referenceStars = 0;
    std::uint64_t frameStars = 0;
    std::uint64_t matches = 0;
    double rmsResidual = 0.0;
    double medianResidual = 0.0;
    double maxResidual = 0.0;
    double innerMeanResidual = 0.0;
    double outerMeanResidual = 0.0;
    std::uint64_t occupiedCells = 0;  // of the 6 x 4 sample grid
    bool edgeDistortion = false;
    double elapsedMs = 0.0;
    std::vector<ResidualSample> residualSamples;  // at most kMaxResidualSamples
    double rotationDeg = 0.0;
    double scale = 1.0;
    std::string method;
    bool usedFallback = false;
    bool valid = false;
};

inline constexpr std::uint64_t kMaxResidualSamples = 2048;

// Modes: 0 same optical setup, 1 another setup (any rotation, scale 0.2-5),
// 2 fixed-camera sequences, 3 narrow, 4 widest; any other mode gives the defaults.
RegistrationProfile makeRegistrationProfile(std::uint32_t mode, const RegistrationImageInfo& info) noexcept;

// The explicit radius when usable, else the image diagonal times factor clamped to [lo, hi].
double profileSearchRadius(const RegistrationImageInfo& info, double factor, double lo, double hi) noexcept;

void makeIdentityAffine(Affine& out) noexcept;

bool isAffinePlausible(const Affine& affine, const RegistrationProfile& profile) noexcept;

// Gauss-Jordan with partial pivoting; the matrix is scratch afterwards.
bool solveLinear3(std::array<std::array<double, 4>, 3>& m, std::array<double, 3>& out) noexcept;

// On false the output may have been written and must not be used.
bool affineFromThreePairs(const StarRecord& frame0, const StarRecord& frame1, const StarRecord& frame2,
                          const StarRecord& reference0, const StarRecord& reference1,
                          const StarRecord& reference2, Affine& out) noexcept;

// Equal-weight least squares over the pairs (at least 3). On false the output
// may have been written and must not be used.
bool fitAffineLeastSquares(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                           const std::vector<StarMatch>& pairs, Affine& out) noexcept;

double medianOfValues(std::vector<double> values);

void computeMatchStatistics(MatchSet& set, const std::vector<StarRecord>& reference,
                            const std::vector<StarRecord>& frame, const Affine& affine);

// One-to-one pairs, greedy in frame order, each closer than `radius`; only the
// first `limit` stars of each list take part.
MatchSet collectNearestMatches(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                               const Affine& affine, double radius, std::uint64_t limit);

MatchSet clipMatchesByResidual(const MatchSet& set, const std::vector<StarRecord>& reference,
                               const std::vector<StarRecord>& frame, const Affine& affine, double maxResidual);

// Up to `cap` stars in list order, at most 180 from each cell of a 5 x 5 grid.
std::vector<StarRecord> selectBalancedStars(const std::vector<StarRecord>& stars, std::uint64_t cap);

// The stars on mask bytes of 64 or more; the mask is width x height bytes, row order.
std::vector<StarRecord> filterStarsByMask(const std::vector<StarRecord>& stars,
                                          const std::vector<std::uint8_t>& mask, std::uint64_t width,
                                          std::uint64_t height);

// Small helpers shared by the stages.

struct Point2 {
    double x = 0.0;
    double y = 0.0;
};

// Length of (dx, dy): the plain formula, which is several times cheaper than
// std::hypot, unless it overflows.
inline double residualLength(double dx, double dy) noexcept {
    const double length = std::sqrt(dx * dx + dy * dy);
    return length <= 1e300 ? length : std::hypot(dx, dy);
}

inline Point2 applyAffine(const Affine& m, double x, double y) noexcept {
    return {m[0] * x + m[1] * y + m[4], m[2] * x + m[3] * y + m[5]};
}

// floor(value) as a 32-bit index, or false when value is not finite or the
// index would not fit; no float-to-int conversion happens outside that range.
// Inline and free of libm calls: the match passes call it for every star of
// every hypothesis.
inline bool floorToInt32(double value, std::int32_t& out) noexcept {
    if (!(value > -2147483649.0 && value < 2147483648.0)) return false;  // also refuses NaN
    auto whole = static_cast<std::int64_t>(value);                       // truncates towards zero
    if (static_cast<double>(whole) > value) --whole;
    if (whole < -2147483648LL) return false;
    out = static_cast<std::int32_t>(whole);
    return true;
}

// round(value), halves away from zero, under the same guard.
inline bool roundToInt32(double value, std::int32_t& out) noexcept {
    const double magnitude = value < 0.0 ? -value : value;
    if (!(magnitude < 2147483648.0)) return false;  // also refuses NaN
    auto whole = static_cast<std::int64_t>(magnitude);
    if (magnitude - static_cast<double>(whole) >= 0.5) ++whole;  // the fraction is exact
    if (value < 0.0) whole = -whole;
    if (whole > 2147483647LL || whole < -2147483648LL) return false;
    out = static_cast<std::int32_t>(whole);
    return true;
}

}  // namespace velmora::registration
