// The engine's deterministic self-test: a table of named checks on small
// synthetic fixtures, run in order; the first failure ends the test.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "starreduction/star_fields.h"
#include "starreduction/star_reduction.h"

namespace velmora::starreduction {
namespace {

using stardetection::DetectionResult;
using stardetection::StarRecord;

// Checks the reduction engine against small synthetic star fields and reports the first mismatch
// as text. SelfTest creates one Context and hands it to each entry of kChecks; a check returns an
// empty string when it passes. Many checks paint an image or build star records, call an engine
// function and compare the result with fixed bounds. Context carries results from one check to
// later ones, such as the consolidated cluster, the anchored star and the outputs outG, outO and
// outR, so the table order is part of the test.
const runtime::CancellationToken kNever{};

// Numbers in failure texts: six significant digits, the stream default.
template <typename... Parts>
std::string text(const Parts&... parts) {
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

double clamp01(double v) { return std::min(std::max(v, 0.0), 1.0); }
// Rounds to the nearest step, so 0.5 becomes 127.5 and then 128. Out-of-range values are clamped
// before the conversion to a byte.
std::uint8_t toByte(double v) { return static_cast<std::uint8_t>(std::lround(clamp01(v) * 255.0)); }

// Row-major image with three interleaved floats per pixel, the layout whose data pointer the
// checks hand to ProcessFloat3.
struct FloatImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<float> samples;

    FloatImage(std::int32_t w, std::int32_t h, float value)
        : width(w), height(h), samples(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3, value) {}
    // Returns the first of the pixel's three samples. The coordinates must lie inside the image:
    // at width 320, pixel (76, 82) starts at sample (82 * 320 + 76) * 3 = 78948.
    float* at(std::int32_t x, std::int32_t y) {
        return samples.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
    }
};

// The weights add up to 1, so a grey pixel returns its own value. The clamp makes samples above 1
// count as full white in the comparisons.
double luminanceAt(const std::vector<float>& image, std::int32_t width, std::int32_t x, std::int32_t y) {
    const float* p = image.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
    return clamp01(0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]);
}

Settings defaultSettings() { return Settings{}; }

// Builds a round star: one sigma serves both axes of the widths and of the profile radii. Checks
// that need an elongated star overwrite those fields afterwards.
StarRecord makeRecord(double x, double y, double sigma, double peak, double flux, double background, double snr,
                      double confidence, std::uint32_t sizeClass, std::int32_t clusterId, double shape) {
    StarRecord s;
    s.x = x;
    s.y = y;
    fields::setWidths(s, sigma, sigma);
    fields::setProfileRadii(s, sigma, sigma);
    fields::setOrientations(s, 0.0, 0.0);
    s.ellipticity = 0.0;
    fields::setShape(s, shape);
    s.peak = peak;
    s.flux = flux;
    fields::setLocalBackground(s, background);
    s.snr = snr;
    s.confidence = confidence;
    s.sizeClass = sizeClass;
    s.clusterId = clusterId;
    return s;
}

// The records differ only in position and cluster id, so what gets merged can depend on nothing
// else.
void addClusterTestStar(DetectionResult& result, double x, double y, std::int32_t clusterId) {
    result.stars.push_back(makeRecord(x, y, 1.4, 0.98, 4.0, 0.04, 0.0, 0.92, 0, clusterId, 0.6));
}

// The row, the widths of 3.2 by 2.7, class 2 and cluster 12 are fixed; only x and peak vary. The
// second pair of setters replaces the round shape that makeRecord gave.
void addCloseLargeTestStar(DetectionResult& result, double x, double peak) {
    StarRecord s = makeRecord(x, 72.0, 3.2, peak, 13.0, 0.04, 80.0, 0.95, 2, 12, 0.7);
    fields::setWidths(s, 3.2, 2.7);
    fields::setProfileRadii(s, 3.2, 2.7);
    result.stars.push_back(s);
}

// The background switches at x = 52, the same column and the same two levels as the brightness
// step painted in checkSourceIsolation. Change both together, or the records no longer match the
// picture.
void placeIsolationTestStar(PreparedStar& star, double x, double y) {
    star.x = x;
    star.y = y;
    star.maskMajor = star.maskMinor = star.sigmaX = star.sigmaY = 2.2;
    star.background = x < 52.0 ? 0.07 : 0.42;
}

// The shared field of the pixel-pass checks: four painted stars of the four
// size classes and one unpainted low-SNR candidate.
struct StarField {
    FloatImage image{320, 192, 0.04F};
    DetectionResult detection;

    StarField() {
        detection.width = 320;
        detection.height = 192;
        detection.estimatedNoise = 0.004;
        // Painted stars use classes 0, 0, 2 and 3. Their squares do not overlap, which matters
        // because paint overwrites pixels instead of adding to them.
        paint(76, 82, 2.0, 0, 0.72);
        paint(140, 45, 1.5, 0, 0.024);
        paint(220, 96, 6.0, 2, 0.88);
        // The amplitude of 1.3 exceeds full scale, so the core clips to a flat white disc: red
        // stays at 1 out to about 3.5 pixels from the centre.
        paint(275, 60, 8.0, 3, 1.3);
        // Confidence 0.99 takes this record past the confidence test, so its weak signal has to
        // rule it out: an SNR of 2.1 lies below the 2.5 where the evidence term b1 starts.
        detection.stars.push_back(makeRecord(30, 30, 1.0, 0.052, 0.002, 0.04, 2.1, 0.99, 0, -1, 0.55));
    }

    // Adds the record and draws the matching pixels, so detection and image agree. The record's
    // SNR is the amplitude over the estimated noise, for instance 0.72 / 0.004 = 180, which is why
    // the noise must be set before the first call.
    void paint(double x, double y, double sigma, std::uint32_t sizeClass, double amplitude) {
        detection.stars.push_back(makeRecord(x, y, sigma, clamp01(amplitude + 0.04), 1.9 * sigma * amplitude * sigma,
                                             0.04, amplitude / detection.estimatedNoise, 0.96, sizeClass, -1, 0.7));
        // At 2.8 sigma the profile has fallen to exp(-1.6 * 7.84), about 4e-6 of its peak, so the
        // square leaves no visible edge. The loop limits 191 and 319 are the last row and column
        // of the 320 by 192 field.
        const auto r = static_cast<std::int32_t>(std::ceil(2.8 * sigma));
        const auto cx = static_cast<std::int32_t>(x);
        const auto cy = static_cast<std::int32_t>(y);
        for (std::int32_t py = std::max(cy - r, 0); py <= std::min(cy + r, 191); ++py) {
            for (std::int32_t px = std::max(cx - r, 0); px <= std::min(cx + r, 319); ++px) {
                // Samples are taken at pixel centres. A star at x = 76 therefore lies on the
                // border between pixels 75 and 76, which get equal values.
                const double u = (px + 0.5 - x) / sigma;
                const double v = (py + 0.5 - y) / sigma;
                const double value = amplitude * std::exp(-1.6 * (u * u + v * v));
                float* p = image.at(px, py);
                // The channels fall off at different strengths over an equal background, which
                // gives the stars a warm tint and the channels different contrast.
                p[0] = static_cast<float>(clamp01(value + 0.04));
                p[1] = static_cast<float>(clamp01(0.92 * value + 0.04));
                p[2] = static_cast<float>(clamp01(0.82 * value + 0.04));
            }
        }
    }
};

// All strengths sit at 70; the pixel checks copy this and change only the settings they examine.
Settings baseSettings() {
    Settings g = defaultSettings();
    g.reduction = g.smallReduction = g.mediumReduction = g.largeReduction = g.saturatedReduction = 70.0;
    return g;
}

// State the checks share, in the order they fill it.
struct Context {
    DetectionResult cluster;      // check 1, reused by check 7
    // Star count after consolidation, kept so that checkProfileModesSelection can compare
    // PrepareStars with it.
    std::size_t clusterStars = 0;
    // Holds one record: checkProfileCorrection adds it and checkMaskRegularisation then changes it
    // in place.
    DetectionResult single;       // checks 3 and 4
    FloatImage anchorImage{72, 72, 0.0F};  // check 9, reused by check 10
    // The star after MeasureStarProfiles has moved it; checkChromaticFloor passes it to the engine
    // as the prepared list.
    std::vector<PreparedStar> anchored;
    StarField field;
    Settings g = baseSettings();
    // Shared field processed with g. checkProfileToggle fills it together with diagG;
    // checkAdaptiveReduction, checkCoreOrdering and checkLowSnrCandidate read it.
    std::vector<float> outG;
    Diagnostics diagG;
    // Luminance lost at the core and halo pixels of the saturated star at strength 70.
    // checkAdaptiveReduction stores both, and checkSaturatedMaximum compares them with strength
    // 100.
    double coreDropG = 0.0;
    double haloDropG = 0.0;
    // Output at a saturated strength of 100, written by checkSaturatedMaximum and walked by
    // checkSaturatedRing.
    std::vector<float> outO;
    // Star mask settings and their output, written by checkStarMaskView and used as the reference
    // in checkMaskIndependence.
    Settings r;
    std::vector<float> outR;

    // Processes the whole shared field as one region and leaves it unchanged, so runs with
    // different settings start from the same input. The checks leave prepared null here; those
    // that bring their own stars call ProcessFloat3 directly.
    std::vector<float> run(const Settings& s, Diagnostics* d = nullptr,
                           const std::vector<PreparedStar>* prepared = nullptr) const {
        return ProcessFloat3(field.image.samples.data(), 320, 192, 0, 0, 320, 192, field.detection, s, d, {},
                             prepared, kNever);
    }
    double lin(std::int32_t x, std::int32_t y) const { return luminanceAt(field.image.samples, 320, x, y); }
};

using Check = std::function<std::string(Context&)>;  // empty text: passed

// Feeds in eleven class 0 records: a tight cross of five with a tail of three below it, and a
// separate chain of three. Seven stars must remain, with exactly one merged. The merged star must
// be round, have a radius from 2.5 to 3.1 and move up to class 1. The cluster stays in the context
// for checkProfileModesSelection.
std::string checkConsolidation(Context& c) {
    c.cluster.settings.maximumStarSize = 24.0;
    const double cluster9[8][2] = {{40, 40}, {42, 40}, {38, 40}, {40, 42}, {40, 38}, {40, 45}, {40, 48}, {40, 51}};
    for (const auto& p : cluster9) addClusterTestStar(c.cluster, p[0], p[1], 9);
    // Neighbours are 2.8 pixels apart, so the chain stretches over 5.6 pixels in one direction
    // only, unlike the cross.
    for (const double x : {80.0, 82.8, 85.6}) addClusterTestStar(c.cluster, x, 40, 10);
    const StarComponents components = CollectStarComponents(c.cluster, 0.8);
    c.clusterStars = components.stars.size();
    const bool ok = components.stars.size() == 7 && components.merged.size() == 1 &&
                    fields::profileRadiusX(components.merged[0]) >= 2.5 &&
                    fields::profileRadiusX(components.merged[0]) <= 3.1 &&
                    std::abs(fields::profileRadiusX(components.merged[0]) - fields::profileRadiusY(components.merged[0])) <= 1e-9 &&
                    components.merged[0].sizeClass == 1;
    return ok ? "" : "local bright-core consolidation, bounded radius or elongated-chain rejection failed";
}

// Three class 2 stars share a cluster id and sit 2 pixels apart, closer than their width of 3.2.
// They must still count as three, both after CollectStarComponents and after PrepareStars.
std::string checkCloseLargeStars(Context&) {
    DetectionResult result;
    result.settings.maximumStarSize = 24.0;
    addCloseLargeTestStar(result, 100, 0.99);
    addCloseLargeTestStar(result, 104, 0.97);
    addCloseLargeTestStar(result, 102, 0.94);
    const StarComponents components = CollectStarComponents(result, 0.8);
    const bool ok = components.merged.empty() && components.stars.size() == 3 &&
                    PrepareStars(result, 0.8, true, kNever).size() == 3;
    return ok ? "" : "independent close large-star preservation failed";
}

std::string checkProfileCorrection(Context& c) {
    StarRecord s = makeRecord(20, 20, 1.0, 0.0, 0.0, 0.0, 0.0, 0.95, 0, -1, 0.6);
    fields::setWidths(s, 3.0, 1.2);
    fields::setOrientations(s, 31.0, 8.0);
    fields::setProfileRadii(s, 2.0, 1.8);
    c.single.stars.push_back(s);
    const std::vector<PreparedStar> corrected = PrepareStars(c.single, 0.8, true, kNever);
    const std::vector<PreparedStar> measured = PrepareStars(c.single, 0.8, false, kNever);
    const bool ok = corrected.size() == 1 && std::abs(corrected[0].maskMajor - 2.0) <= 1e-9 && measured.size() == 1 &&
                    std::abs(measured[0].maskMajor - 3.0) <= 1e-9 &&
                    std::abs(measured[0].maskOrientation - 31.0) <= 1e-9;
    return ok ? "" : "optional star-profile correction geometry failed";
}

// Needs the record left by checkProfileCorrection and turns it into a class 2 star with radii 4 by
// 1. The mask must be rounder but keep its area: a ratio of 1.45 at a product of 4 means axes of
// about 2.41 by 1.66.
std::string checkMaskRegularisation(Context& c) {
    StarRecord& s = c.single.stars[0];
    s.sizeClass = 2;
    fields::setProfileRadii(s, 4.0, 1.0);
    const std::vector<PreparedStar> p = PrepareStars(c.single, 0.8, true, kNever);
    const bool ok = p.size() == 1 && p[0].maskMajor / p[0].maskMinor <= 1.450001 &&
                    std::abs(p[0].maskMajor * p[0].maskMinor - 4.0) <= 1e-9;
    return ok ? "" : "large-star visual mask regularization failed";
}

std::string checkClassResponse(Context&) {
    const double small = ContractionScale(0, 0.45);
    const double large = ContractionScale(2, 0.45);
    const double saturated = ContractionScale(3, 0.45);
    return small + 0.15 > large || large + 0.05 > saturated ? "adaptive large/saturated contraction response failed"
                                                             : "";
}

// Two overlapping stars of unequal strength both claim the pixel between
// them; the pair's modelled delta must not depend on the order of the offers.
std::string checkSymmetricBlending(Context&) {
    DetectionResult detection;
    detection.estimatedNoise = 0.003;
    std::vector<PreparedStar> stars(2);
    const double peaks[2] = {0.7, 0.5};
    const double sigmas[2] = {2.0, 2.6};  // unequal cores give unequal claims
    for (std::size_t i = 0; i < 2; ++i) {
        PreparedStar& p = stars[i];
        p.x = 20.0 + 4.0 * static_cast<double>(i);
        p.y = 20.0;
        p.maskMajor = p.maskMinor = 3.0;
        p.sigmaX = p.sigmaY = sigmas[i];
        p.peak = peaks[i];
        p.flux = 40.0;
        p.background = p.backgroundR = p.backgroundG = p.backgroundB = 0.05;
        p.snr = 60.0;
        p.detectorConfidence = 1.0;
        p.sizeClass = 1;
    }
    const Settings s = NormalizeSettings(defaultSettings());
    const std::vector<ReductionStarParameters> records = BuildReductionStars(detection, s, stars, kNever);
    if (records.size() != 2) return "symmetric overlap profile blending failed";
    // The stars stand 4 pixels apart, so a distance of 2 from each is the midpoint between them.
    const StarClaim a = ClaimAtDistance(records[0], 2.0, s);
    const StarClaim b = ClaimAtDistance(records[1], 2.0, s);
    // Both claims must be positive and different. With equal claims, swapping the order would
    // prove nothing.
    if (!(a.candidate > 0.0) || !(b.candidate > 0.0) || a.candidate == b.candidate) {
        return "symmetric overlap profile blending failed";
    }
    ClaimPair forward;
    OfferClaim(forward, a);
    OfferClaim(forward, b);
    ClaimPair reverse;
    OfferClaim(reverse, b);
    OfferClaim(reverse, a);
    return std::abs(ModeledDelta(forward) - ModeledDelta(reverse)) <= 1e-12 ? ""
                                                                             : "symmetric overlap profile blending failed";
}

// Uses the cluster from checkConsolidation. Either correction mode must give the same number of
// stars, fewer than the input records, with the same positions and sigmas; the setting may only
// affect other values, such as the mask.
std::string checkProfileModesSelection(Context& c) {
    const std::vector<PreparedStar> t = PrepareStars(c.cluster, 0.8, true, kNever);
    const std::vector<PreparedStar> f = PrepareStars(c.cluster, 0.8, false, kNever);
    if (t.size() != c.clusterStars || t.size() >= c.cluster.stars.size() || f.size() != t.size()) {
        return "profile modes changed prepared source selection";
    }
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (std::abs(t[i].x - f[i].x) > 1e-9 || std::abs(t[i].y - f[i].y) > 1e-9 ||
            std::abs(t[i].sigmaX - f[i].sigmaX) > 1e-9) {
            return "profile modes changed selection measurement truth";
        }
    }
    return "";
}

// Peak value 1, sampled at the pixel centre. k sets the steepness: 0.5 makes sx and sy ordinary
// standard deviations, while 1.6 drops the value to about 0.2 at one sx from the centre.
double gaussian(double x, double y, double cx, double cy, double sx, double sy, double k) {
    const double u = (x + 0.5 - cx) / sx;
    const double v = (y + 0.5 - cy) / sy;
    return std::exp(-k * (u * u + v * v));
}

// Paints four situations: a compact star at (22, 22), a brightness step at x = 52 with no star on
// it, a wide nebula-like blob at (88, 38), and a star at (30, 54) with a broad glow. Only the
// first must score as well isolated, while the edge and the blob stay low. The glow must raise
// halo to 0.45 or more, and the compact star must stay at 0.2 or less.
std::string checkSourceIsolation(Context&) {
    const std::int32_t w = 112;
    const std::int32_t h = 72;
    std::vector<std::uint8_t> image(static_cast<std::size_t>(w * h * 3));
    for (std::int32_t y = 0; y < h; ++y) {
        for (std::int32_t x = 0; x < w; ++x) {
            const double base = x < 52 ? 0.07 : 0.42;
            const double v = base + 0.72 * gaussian(x, y, 22, 22, 2.2, 2.2, 1.6) +
                             0.18 * gaussian(x, y, 88, 38, 13, 10, 0.5) + 0.64 * gaussian(x, y, 30, 54, 2.2, 2.2, 1.6) +
                             0.16 * gaussian(x, y, 30, 54, 9, 9, 0.5);
            const std::uint8_t b = toByte(v);
            const auto k = static_cast<std::size_t>((y * w + x) * 3);
            image[k] = image[k + 1] = image[k + 2] = b;
        }
    }
    std::vector<PreparedStar> stars(4);
    placeIsolationTestStar(stars[0], 22, 22);
    placeIsolationTestStar(stars[1], 52, 35);
    placeIsolationTestStar(stars[2], 88, 38);
    placeIsolationTestStar(stars[3], 30, 54);
    // Measures in place from the byte image: the isolation and halo values tested below are what
    // this call wrote into the stars.
    MeasureStarProfiles(stars, image.data(), w, h, 0.004, kNever);
    const bool ok = stars[0].isolation >= 0.55 && stars[1].isolation <= 0.1 && stars[2].isolation <= 0.3 &&
                    stars[0].halo <= 0.2 && stars[3].halo >= 0.45;
    return ok ? ""
              : text("source-isolation edge/nebula protection failed: ", stars[0].isolation, "/", stars[1].isolation,
                     "/", stars[2].isolation, "; halo=", stars[0].halo, "/", stars[3].halo);
}

// Starts the star at (39, 34), about 5.7 pixels from the painted centre at (34.5, 37.5). Measuring
// must bring it within 1.25 pixels. The image and the moved star remain in the context for
// checkChromaticFloor.
std::string checkSourceAnchoring(Context& c) {
    std::vector<std::uint8_t> bytes(72 * 72 * 3);
    for (std::int32_t y = 0; y < 72; ++y) {
        for (std::int32_t x = 0; x < 72; ++x) {
            const double g = gaussian(x, y, 34.5, 37.5, 6.5, 6.5, 1.45);
            const double rgb[3] = {clamp01(0.055 + 0.82 * g), clamp01(0.078 + 0.54 * g), clamp01(0.105 + 0.25 * g)};
            float* p = c.anchorImage.at(x, y);
            for (std::size_t ch = 0; ch < 3; ++ch) {
                p[ch] = static_cast<float>(rgb[ch]);
                // The same picture is kept twice: bytes for MeasureStarProfiles here, floats for
                // ProcessFloat3 in the next check.
                bytes[static_cast<std::size_t>(y * 72 + x) * 3 + ch] = toByte(rgb[ch]);
            }
        }
    }
    PreparedStar star;
    star.x = 39;
    star.y = 34;
    star.maskMajor = 10.5;
    star.maskMinor = 6.0;
    star.sigmaX = star.sigmaY = 6.5;
    star.shape = 0.8;
    star.peak = 0.93;
    star.flux = 85;
    // Luminance of the painted sky colour, about 0.075, so the record's background agrees with the
    // image.
    star.background = 0.2126 * 0.055 + 0.7152 * 0.078 + 0.0722 * 0.105;
    star.snr = 120;
    star.detectorConfidence = 1.0;
    star.sizeClass = 2;
    c.anchored = {star};
    MeasureStarProfiles(c.anchored, bytes.data(), 72, 72, 0.004, kNever);
    const PreparedStar& a = c.anchored[0];
    return std::hypot(a.x - 34.5, a.y - 37.5) <= 1.25 ? "" : text("large-star source anchoring failed: ", a.x, "/", a.y);
}

// Runs the anchored star at full strength over a sky with a different level in each channel. The
// detection holds no stars; the star comes from c.anchored, so checkSourceAnchoring must have run.
std::string checkChromaticFloor(Context& c) {
    DetectionResult detection;
    detection.width = detection.height = 72;
    detection.estimatedNoise = 0.004;
    Settings s = defaultSettings();
    s.reduction = s.largeReduction = 100;
    s.maskExpansion = 1.2;
    s.haloProtection = 0;
    s.backgroundProtection = 100;
    const std::vector<float> out = ProcessFloat3(c.anchorImage.samples.data(), 72, 72, 0, 0, 72, 72, detection, s,
                                                 nullptr, {}, &c.anchored, kNever);
    const double floorColour[3] = {0.055, 0.078, 0.105};
    for (std::size_t ch = 0; ch < 3; ++ch) {
        // Pixel (42, 38) lies about 8 pixels from the star's centre, out in its fading flank.
        // There each channel may end at most 2/255 below its own sky level, so one common floor
        // for all channels would not be enough.
        const float value = out[static_cast<std::size_t>(38 * 72 + 42) * 3 + ch];
        if (value + static_cast<float>(2.0 / 255.0) < floorColour[ch]) {
            return text("chromatic background floor failed in channel ", ch, ": ", value, " < ", floorColour[ch]);
        }
    }
    return "";
}

// An overall reduction of 0 must return the input within float rounding, even though the class
// strengths keep their defaults.
std::string checkIdentity(Context& c) {
    Settings s = defaultSettings();
    s.reduction = 0;
    const std::vector<float> out = c.run(s);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (std::abs(out[i] - c.field.image.samples[i]) > 1e-7F) return "zero-strength identity failed";
    }
    return "";
}

// Also produces outG and diagG for later checks, so it must run before them. The run without
// correction must not brighten any sample, and the two outputs must differ by more than 0.01 in
// total, which shows that the setting reaches the pixels.
std::string checkProfileToggle(Context& c) {
    c.outG = c.run(c.g, &c.diagG);
    Settings u = c.g;
    u.correctStarProfiles = false;
    const std::vector<float> outU = c.run(u);
    double sum = 0.0;
    for (std::size_t i = 0; i < outU.size(); ++i) {
        if (outU[i] > c.field.image.samples[i] + 1e-7F) return "profile-preserving contraction brightened a pixel";
        sum += std::abs(c.outG[i] - outU[i]);
    }
    return sum > 0.01 ? "" : "profile correction toggle did not change the reduction path";
}

// Reads row 31 of a 96-pixel-wide image. Its centres lie at y = 31.5, half a pixel from the test
// stars at y = 32.
double rowLuminance(const std::vector<float>& image, std::int32_t x) {
    const float* p = image.data() + (static_cast<std::size_t>(31) * 96 + static_cast<std::size_t>(x)) * 3;
    return clamp01(0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]);
}

int countRowMaxima(const std::vector<float>& image) {
    int count = 0;
    for (std::int32_t x = 28; x <= 67; ++x) {
        const double l = rowLuminance(image, x);
        // Strict towards the left and tolerant towards the right, so a peak of two equal pixels
        // counts once. The limit of 0.08 keeps the 0.06 background out of the count.
        if (l > 0.08 && l > rowLuminance(image, x - 1) + 1e-6 && l >= rowLuminance(image, x + 1) - 1e-6) ++count;
    }
    return count;
}

// Adds to what is already there, so overlapping flanks sum up. The loops assume a 96 by 64 image,
// and the centre row is fixed at 32.
void addGaussianTestStar(FloatImage& image, double x, double amplitude, double sigma) {
    for (std::int32_t py = 0; py < 64; ++py) {
        for (std::int32_t px = 0; px < 96; ++px) {
            const double dx = px + 0.5 - x;
            const double dy = py + 0.5 - 32.0;
            const double add = amplitude * std::exp(-(dx * dx + dy * dy) / (2.0 * sigma * sigma));
            float* p = image.at(px, py);
            for (int ch = 0; ch < 3; ++ch) p[ch] = static_cast<float>(clamp01(p[ch] + add));
        }
    }
}

// Reduces two overlapping stars 12 pixels apart. Their row starts with two peaks and must not gain
// a third, as a bridge between them would, and swapping the stars must not change any sample by
// more than 1e-6.
std::string checkOverlapOwnership(Context& c) {
    FloatImage image(96, 64, 0.06F);
    addGaussianTestStar(image, 41.5, 0.62, 3.0);
    addGaussianTestStar(image, 53.5, 0.5, 3.2);
    std::vector<std::uint8_t> bytes(image.samples.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = toByte(image.samples[i]);
    DetectionResult detection;
    detection.width = 96;
    detection.height = 64;
    detection.estimatedNoise = 0.003;
    std::vector<PreparedStar> stars(2);
    const double xs[2] = {41.5, 53.5};
    const double masks[2] = {6.2, 6.6};
    const double sigmas[2] = {3.844, 4.092};
    const double peaks[2] = {0.68, 0.56};
    for (std::size_t i = 0; i < 2; ++i) {
        PreparedStar& p = stars[i];
        p.x = xs[i];
        p.y = 32;
        p.maskMajor = p.maskMinor = masks[i];
        p.sigmaX = p.sigmaY = sigmas[i];
        p.relativeRadius = 1.0;
        p.shape = 0.85;
        p.peak = peaks[i];
        p.flux = 35;
        p.background = p.backgroundR = p.backgroundG = p.backgroundB = 0.06;
        p.snr = 80;
        p.detectorConfidence = 1.0;
        p.isolation = 1.0;
        p.sizeClass = 1;
    }
    MeasureStarProfiles(stars, bytes.data(), 96, 64, 0.003, kNever);
    Settings s = c.g;
    s.maskExpansion = 1.0;
    s.haloProtection = 40;
    const std::vector<float> forward =
        ProcessFloat3(image.samples.data(), 96, 64, 0, 0, 96, 64, detection, s, nullptr, {}, &stars, kNever);
    // Reversed only after measuring, so both runs see the same measurements and differ in list
    // order alone.
    std::vector<PreparedStar> reversed(stars.rbegin(), stars.rend());
    const std::vector<float> backward =
        ProcessFloat3(image.samples.data(), 96, 64, 0, 0, 96, 64, detection, s, nullptr, {}, &reversed, kNever);
    const int inputMaxima = countRowMaxima(image.samples);
    const int forwardMaxima = countRowMaxima(forward);
    double largest = 0.0;
    for (std::size_t i = 0; i < forward.size(); ++i) {
        largest = std::max(largest, std::abs(static_cast<double>(forward[i]) - backward[i]));
    }
    const bool ok = inputMaxima == 2 && forwardMaxima <= inputMaxima && largest <= 1e-6;
    return ok ? ""
              : text("overlap ownership created a bridge maximum or order dependency: ", inputMaxima, "/",
                     forwardMaxima, "/", largest);
}

double drop(const Context& c, const std::vector<float>& out, std::int32_t x, std::int32_t y) {
    return (c.lin(x, y) - luminanceAt(out, 320, x, y)) / std::max(c.lin(x, y) - 0.04, 1e-6);
}

// With strengths of 45 and strong protection, the flanks must still lose more than 1 percent of
// their light, but no more than 45 percent for the large star and 34 percent for the saturated
// one. The pixels lie 6 and 7 columns right of the centres.
std::string checkLargeStarSafety(Context& c) {
    Settings j = c.g;
    j.reduction = 45;
    j.smallReduction = j.mediumReduction = 0;
    j.largeReduction = j.saturatedReduction = 45;
    j.haloProtection = 99;
    j.backgroundProtection = 98;
    const std::vector<float> out = c.run(j);
    const double r1 = drop(c, out, 226, 96);
    const double r2 = drop(c, out, 282, 60);
    const bool ok = r1 > 0.01 && r1 <= 0.45 && r2 > 0.01 && r2 <= 0.34;
    return ok ? "" : text("adaptive 45-percent large-star safety failed: ", r1, "/", r2);
}

std::string checkAdaptiveReduction(Context& c) {
    const auto& o = c.outG;
    // The flanks must get darker, but the clipped core at (275, 60) need only not get brighter.
    // Three of the five records must be selected.
    const bool ok = c.lin(78, 82) > luminanceAt(o, 320, 78, 82) && c.lin(226, 96) > luminanceAt(o, 320, 226, 96) &&
                    luminanceAt(o, 320, 275, 60) <= c.lin(275, 60) + 1e-7 &&
                    c.lin(282, 60) > luminanceAt(o, 320, 282, 60) && c.diagG.affectedPixelCount != 0 &&
                    c.diagG.selectedStarCount == 3 && c.diagG.maximumAbsoluteDelta > 0.0;
    // Stored for checkSaturatedMaximum, which expects a higher strength to remove at least as
    // much.
    c.coreDropG = c.lin(275, 60) - luminanceAt(o, 320, 275, 60);
    c.haloDropG = c.lin(282, 60) - luminanceAt(o, 320, 282, 60);
    return ok ? "" : "adaptive reduction, responsive core reduction or diagnostics failed";
}

// Follows the faint star at (140, 45). Its flux is 1.9 * 2.25 * 0.024, about 0.103; with a sigma
// product of 2.25 and noise 0.004 the integrated SNR is about 3.6. A threshold of 10 must leave
// its pixel alone, and a threshold of 1 must darken it.
std::string checkSnrThreshold(Context& c) {
    Settings k = c.g;
    k.snrThreshold = 10;
    Diagnostics dK;
    const std::vector<float> outK = c.run(k, &dK);
    Settings l = c.g;
    l.snrThreshold = 1;
    const std::vector<float> outL = c.run(l);
    const double protectedL = luminanceAt(outK, 320, 140, 45);
    const double includedL = luminanceAt(outL, 320, 140, 45);
    const bool ok = dK.selectedStarCount == 3 && std::abs(protectedL - c.lin(140, 45)) <= 1e-7 &&
                    includedL < c.lin(140, 45);
    return ok ? ""
              : text("SNR threshold faint-star selection failed: selected=", dK.selectedStarCount,
                     ", protected=", protectedL, "/", c.lin(140, 45), ", included=", includedL);
}

// After the reduction the centre pixel must still outshine the one two columns to its right, so
// shrinking may not hollow out the core.
std::string checkCoreOrdering(Context& c) {
    return luminanceAt(c.outG, 320, 78, 82) < luminanceAt(c.outG, 320, 76, 82) ? "" : "star core ordering failed";
}

// Compares the 13 by 13 square around the unpainted candidate at (30, 30) with the input, since a
// weak detection must not alter the sky.
std::string checkLowSnrCandidate(Context& c) {
    for (std::int32_t y = 24; y <= 36; ++y) {
        for (std::int32_t x = 24; x <= 36; ++x) {
            for (std::size_t ch = 0; ch < 3; ++ch) {
                const std::size_t i = (static_cast<std::size_t>(y) * 320 + static_cast<std::size_t>(x)) * 3 + ch;
                if (std::abs(c.outG[i] - c.field.image.samples[i]) > 1e-7F) return "low-SNR background candidate changed pixels";
            }
        }
    }
    return "";
}

// Processes the same star twice, once smooth and once with a checkerboard of plus and minus 0.004.
// Subtracting the two outputs leaves only what became of the texture. In a ring around the core,
// its RMS must keep at least 78 percent of the input strength.
std::string checkTextureRetention(Context& c) {
    FloatImage smooth(96, 96, 0.0F);
    FloatImage textured(96, 96, 0.0F);
    for (std::int32_t y = 0; y < 96; ++y) {
        for (std::int32_t x = 0; x < 96; ++x) {
            const double s = clamp01(0.65 * gaussian(x, y, 48, 48, 6, 6, 1.6) + 0.08);
            // The values stay between 0.076 and 0.734, so the clamp never cuts into the pattern.
            const double t = clamp01((x + y) % 2 != 0 ? s - 0.004 : s + 0.004);
            for (int ch = 0; ch < 3; ++ch) {
                smooth.at(x, y)[ch] = static_cast<float>(s);
                textured.at(x, y)[ch] = static_cast<float>(t);
            }
        }
    }
    DetectionResult detection;
    detection.width = detection.height = 96;
    detection.estimatedNoise = 0.004;
    PreparedStar star;
    star.x = star.y = 48;
    star.maskMajor = star.maskMinor = 10;
    star.sigmaX = star.sigmaY = 6;
    star.shape = 0.8;
    star.peak = 0.73;
    star.flux = 60;
    star.background = 0.08;
    star.snr = 100;
    star.detectorConfidence = 1.0;
    star.isolation = 1.0;
    star.sizeClass = 2;
    const std::vector<PreparedStar> stars{star};
    Settings n = c.g;
    n.reduction = n.largeReduction = 85;
    n.maskExpansion = 1.5;
    n.haloProtection = 0;
    n.backgroundProtection = 100;
    const std::vector<float> outSmooth =
        ProcessFloat3(smooth.samples.data(), 96, 96, 0, 0, 96, 96, detection, n, nullptr, {}, &stars, kNever);
    const std::vector<float> outTextured =
        ProcessFloat3(textured.samples.data(), 96, 96, 0, 0, 96, 96, detection, n, nullptr, {}, &stars, kNever);
    double eIn = 0.0;
    double eOut = 0.0;
    std::size_t ring = 0;
    for (std::int32_t y = 0; y < 96; ++y) {
        for (std::int32_t x = 0; x < 96; ++x) {
            const double r = std::hypot(x + 0.5 - 48, y + 0.5 - 48);
            if (r < 6.5 || r > 9.5) continue;
            ++ring;
            // Only the first channel is compared, because all three were painted alike.
            const std::size_t i = (static_cast<std::size_t>(y) * 96 + static_cast<std::size_t>(x)) * 3;
            const float dIn = textured.samples[i] - smooth.samples[i];
            const float dOut = outTextured[i] - outSmooth[i];
            eIn += static_cast<double>(dIn) * dIn;
            eOut += static_cast<double>(dOut) * dOut;
        }
    }
    const double ratio = std::sqrt(eOut / std::max(eIn, 1e-12));
    // The ring count guards against a pass or a ratio that rests on no pixels.
    return ring > 0 && ratio >= 0.78 ? "" : text("revealed-background texture retention failed: ", ratio);
}

// Raises the saturated strength from 70 to 100. The core must lose at least as much as before and
// the halo more. The input core is clipped to 1, so the limit of 0.28 allows a drop of about 0.27.
// The core's share may not exceed 1.35 times the halo's, and the core must stay the brighter of
// the two. Needs the drops stored by checkAdaptiveReduction.
std::string checkSaturatedMaximum(Context& c) {
    Settings o = c.g;
    o.saturatedReduction = 100;
    c.outO = c.run(o);
    const double coreDrop = c.lin(275, 60) - luminanceAt(c.outO, 320, 275, 60);
    const double haloDrop = c.lin(282, 60) - luminanceAt(c.outO, 320, 282, 60);
    const double k = coreDrop / std::max(c.lin(275, 60) - 0.04, 1e-6);
    const double q = haloDrop / std::max(c.lin(282, 60) - 0.04, 1e-6);
    const bool ok = coreDrop >= c.coreDropG - 1e-7 && haloDrop > c.haloDropG && k > 0 && q > 0 && k <= 0.28 &&
                    q <= 0.45 && k <= 1.35 * q && luminanceAt(c.outO, 320, 282, 60) < luminanceAt(c.outO, 320, 275, 60);
    return ok ? ""
              : text("maximum saturated reduction or relative core protection failed: ", coreDrop, "/", c.coreDropG,
                     ", ", haloDrop, ", ", k, "/", q);
}

// Walks right from the star's centre and compares each pixel with its left neighbour. A rise of
// more than 0.0002 means that the reduction dug a dark ring with brighter sky outside it.
std::string radialWalk(const std::vector<float>& out, std::int32_t cx, std::int32_t y, std::int32_t last,
                       const char* what) {
    double prev = luminanceAt(out, 320, cx, y);
    for (std::int32_t x = cx + 1; x <= last; ++x) {
        const double cur = luminanceAt(out, 320, x, y);
        if (cur > prev + 0.0002) return text(what, " dark-ring radial rebound failed at ", x, ": ", prev, " -> ", cur);
        prev = cur;
    }
    return "";
}

// Needs outO from checkSaturatedMaximum and covers 12 pixels from the centre, one and a half
// sigmas.
std::string checkSaturatedRing(Context& c) { return radialWalk(c.outO, 275, 60, 287, "saturated"); }

std::string checkLargeRing(Context& c) {
    Settings p = c.g;
    p.largeReduction = 100;
    return radialWalk(c.run(p), 220, 96, 230, "large-star");
}

// With the large strength at 0, the large star must keep its input value while the small one still
// shrinks. This shows that each class follows its own setting although the overall reduction stays
// on.
std::string checkClassWeighting(Context& c) {
    Settings q = c.g;
    q.largeReduction = 0;
    const std::vector<float> out = c.run(q);
    const bool ok = c.lin(78, 82) - luminanceAt(out, 320, 78, 82) > 0 &&
                    std::abs(c.lin(226, 96) - luminanceAt(out, 320, 226, 96)) <= 1e-7;
    return ok ? "" : "class weighting failed";
}

// View 1 must show a strong mask at the small star and exactly 0 in the empty corner. The settings
// and output are kept for checkMaskIndependence.
std::string checkStarMaskView(Context& c) {
    c.r = c.g;
    c.r.debugView = 1;
    c.outR = c.run(c.r);
    const double centre = luminanceAt(c.outR, 320, 76, 82);
    const double corner = luminanceAt(c.outR, 320, 0, 0);
    return centre >= 0.6 && corner == 0.0 ? "" : text("source-derived soft debug mask failed: ", centre, "/", corner);
}

// Starts from the mask view settings and changes only strengths and halo protection. The mask must
// stay the same, since it shows where stars are and not how strongly they are reduced. The overall
// reduction is 5, not 0, so the reduction stays switched on.
std::string checkMaskIndependence(Context& c) {
    Settings s = c.r;
    s.reduction = s.smallReduction = 5;
    s.mediumReduction = s.largeReduction = s.saturatedReduction = 0;
    s.haloProtection = 100;
    const std::vector<float> b = c.run(s);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (std::abs(c.outR[i] - b[i]) > 1e-7F) return "absolute star mask changed with reduction weighting";
    }
    return "";
}

// View 2 tells classes apart by colour: the small star must be bluer than red, the large one
// redder than blue.
std::string checkSizeClassView(Context& c) {
    Settings t = c.g;
    t.debugView = 2;
    const std::vector<float> out = c.run(t);
    const float* small = out.data() + (static_cast<std::size_t>(82) * 320 + 76) * 3;
    const float* large = out.data() + (static_cast<std::size_t>(96) * 320 + 220) * 3;
    return small[0] < small[2] && large[2] < large[0] ? "" : "debug size classes failed";
}

// View 3 must be lit where the small star was changed and exactly 0 in the corner, where no star
// reaches.
std::string checkEffectDeltaView(Context& c) {
    Settings e = c.g;
    e.debugView = 3;
    const std::vector<float> out = c.run(e);
    return luminanceAt(out, 320, 78, 82) > 0 && luminanceAt(out, 320, 0, 0) == 0.0 ? "" : "debug effect delta failed";
}

// Keep producers ahead of their readers: checkConsolidation before checkProfileModesSelection,
// checkProfileCorrection before checkMaskRegularisation, checkSourceAnchoring before
// checkChromaticFloor, checkProfileToggle before checkAdaptiveReduction, that before
// checkSaturatedMaximum and then checkSaturatedRing, and checkStarMaskView before
// checkMaskIndependence.
const Check kChecks[] = {
    checkConsolidation,     checkCloseLargeStars,  checkProfileCorrection, checkMaskRegularisation,
    checkClassResponse,     checkSymmetricBlending, checkProfileModesSelection, checkSourceIsolation,
    checkSourceAnchoring,   checkChromaticFloor,   checkIdentity,          checkProfileToggle,
    checkOverlapOwnership,  checkLargeStarSafety,  checkAdaptiveReduction, checkSnrThreshold,
    checkCoreOrdering,      checkLowSnrCandidate,  checkTextureRetention,  checkSaturatedMaximum,
    checkSaturatedRing,     checkLargeRing,        checkClassWeighting,    checkStarMaskView,
    checkMaskIndependence,  checkSizeClassView,    checkEffectDeltaView,
};

// Fixed text, not assembled from the checks, so a change to the table does not alter it.
const char* const kSuccess =
    "identity, adaptive class response, source-anchored large-star centers, regularized visual masks, chromatic "
    "background floor, SNR threshold selection, correctly directed profile toggle, full-source edge/nebula "
    "rejection, extended-halo classification, independent close large-star preservation, local bright-core "
    "consolidation, bounded cluster radius, elongated-chain rejection, low-SNR background rejection, retained "
    "background texture, absolute star mask, per-star radial contraction, dark-ring protection and debug views "
    "passed";

}  // namespace

// Returns true only when every check came back empty; message then holds kSuccess, otherwise the
// failure text. The context is built inside the try block, so an exception from the fixtures is
// reported as a failed test, just like one from the engine.
bool SelfTest(std::string& message) {
    try {
        Context context;
        for (const Check& check : kChecks) {
            std::string failure = check(context);
            if (!failure.empty()) {
                message = std::move(failure);
                return false;
            }
        }
        message = kSuccess;
        return true;
    } catch (const std::exception& e) {
        message = e.what();
        return false;
    } catch (...) {
        message = "unknown self-test failure";
        return false;
    }
}

}  // namespace velmora::starreduction
