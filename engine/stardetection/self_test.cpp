/*
 * Paints two repeatable 8-bit star fields, runs the detector on them and compares its catalogs
 * with what was painted. SelfTest walks the kChecks table and stops at the first check that
 * returns a message. The checks share one SelfTestRun: the first detects the bright field, which
 * the next four judge, and the faint-field check paints and detects the second field, which the
 * sensitivity check detects again at other settings. The table's order is therefore a dependency,
 * not a preference.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <locale>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "stardetection/detector.h"
#include "stardetection/diagnostics.h"
#include "stardetection/star_record.h"

namespace velmora::stardetection {
namespace {

// A grey 8-bit RGB test image.
struct GreyImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> rgb;

    GreyImage(std::int32_t w, std::int32_t h)
        : width(w), height(h), rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3) {}

    // Does no bounds check, so callers keep x and y inside the image. The index is computed in
    // size_t, three bytes per pixel, rows top to bottom.
    std::uint8_t* at(std::int32_t x, std::int32_t y) {
        return rgb.data() +
               (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
    }
    void set(std::int32_t x, std::int32_t y, long value) {
        // Clamped before narrowing: 300 becomes 255, where a bare cast would wrap to 44.
        const auto v = static_cast<std::uint8_t>(std::clamp(value, 0L, 255L));
        std::uint8_t* p = at(x, y);
        p[0] = p[1] = p[2] = v;
    }
};

struct PaintedStar {
    double x, y;
    double sigmaA, sigmaC;  // along and across the angle
    double angle;           // radians
    double amplitude;
};

// Adds an elliptical Gaussian to every channel within a square of half-size
// ceil(4 sigma) around the truncated centre.
void paint(GreyImage& image, const PaintedStar& s) {
    // At four sigmas the Gaussian is down to exp(-8), about 0.0003, so even amplitude 300 adds
    // only 0.1 of a level there and the square's edge leaves no visible step.
    const auto half = static_cast<std::int32_t>(std::ceil(4.0 * std::max(s.sigmaA, s.sigmaC)));
    const auto ix = static_cast<std::int32_t>(s.x);
    const auto iy = static_cast<std::int32_t>(s.y);
    const double cosA = std::cos(s.angle);
    const double sinA = std::sin(s.angle);
    // The window is cut to the image. The star at x = 188 with sigma 2.4 has half-size 10 and
    // would reach column 198, but stops at 191.
    for (std::int32_t y = std::max(iy - half, 0); y <= std::min(iy + half, image.height - 1); ++y) {
        for (std::int32_t x = std::max(ix - half, 0); x <= std::min(ix + half, image.width - 1); ++x) {
            const double dx = x - s.x;
            const double dy = y - s.y;
            // Rotates the offset into the star's own axes, so that each sigma applies along its
            // own direction.
            const double a = dx * cosA + dy * sinA;
            const double c = dy * cosA - dx * sinA;
            const double add =
                s.amplitude * std::exp(-0.5 * (a * a / (s.sigmaA * s.sigmaA) + c * c / (s.sigmaC * s.sigmaC)));
            std::uint8_t* p = image.at(x, y);
            // Adds to what is already there, so overlapping stars accumulate, and stops at 255.
            // Amplitude 300 on a sky near 24 thus leaves a flat, saturated core instead of a peak.
            for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(std::clamp(std::lround(p[k] + add), 0L, 255L));
        }
    }
}

std::ostringstream classicStream() {
    std::ostringstream out;
    // Keeps the decimal point and digit grouping of the messages independent of the process's
    // global locale.
    out.imbue(std::locale::classic());
    return out;
}

std::string fixed3(double v) {
    std::ostringstream out = classicStream();
    out << std::fixed << std::setprecision(3) << v;
    return out.str();
}

std::uint64_t runPixels(const StarRecord& star) {
    std::uint64_t total = 0;
    // Both ends belong to the run, hence the + 1: columns 3 to 5 are three pixels.
    for (const FootprintRun& run : star.runs) total += static_cast<std::uint64_t>(run.x1 - run.x0 + 1);
    return total;
}

double radiusRatio(const StarRecord& star) { return star.radiusMajor / std::max(star.radiusMinor, 0.001); }

// The footprint ellipse matches the footprint's area and has a soft edge of
// the declared width.
bool footprintIsConsistent(const StarRecord& star) {
    if (star.runs.empty() || star.edges.empty()) return false;
    const std::uint64_t p = runPixels(star);
    if (p == 0) return false;
    const double areaRatio = std::numbers::pi * star.radiusMajor * star.radiusMinor / static_cast<double>(p);
    // The ellipse has to be slightly larger than the pixel count: a footprint of 100 pixels needs
    // an ellipse area between 106 and 110.
    if (areaRatio < 1.06 || areaRatio > 1.1) return false;
    const double theta = star.footprintAngle * std::numbers::pi / 180.0;
    // Weight at distance d from the centre along the major axis.
    const auto along = [&](double d) {
        return EllipticalFootprintWeight(star, star.x + d * std::cos(theta), star.y + d * std::sin(theta));
    };
    const double atOutline = along(star.radiusMajor);
    // The weight scales distance by the smaller radius, so 2.2 softness widths past the major
    // radius count as 2.2 * minor / major of them. The last condition therefore also fails a
    // footprint more than about 2.2 times as long as it is wide.
    return along(0.0) >= 0.99 && atOutline >= 0.48 && atOutline <= 0.52 &&
           along(star.radiusMajor + 2.2 * star.edgeSoftness) <= 0.001;
}

GreyImage imageA() {
    GreyImage a(192, 128);
    // The sky is a fixed integer texture of 0 to 6 on a base of 16, rising by one level every 24
    // columns up to 7. It spans 16 to 29 and needs no random generator, so each run sees the same
    // pixels.
    for (std::int32_t y = 0; y < a.height; ++y)
        for (std::int32_t x = 0; x < a.width; ++x) a.set(x, y, ((17 * x + 31 * y + (x * y % 13)) % 7) + 16 + x / 24);
    // In order: a small round star, a tilted elongated one, one cut by the right edge, a saturated
    // one and a broad faint one. shapesAndLandmarks looks for the first four by position or class,
    // so both places change together.
    const PaintedStar stars[] = {
        {35, 34, 1.5, 1.5, 0.0, 150},  {88, 48, 3.4, 1.8, 0.55, 180}, {188, 79, 2.4, 2.0, 0.15, 205},
        {128, 96, 4.8, 4.2, 0.0, 300}, {68, 92, 12, 10, 0.0, 25},
    };
    for (const PaintedStar& s : stars) paint(a, s);
    // Set after painting, so it stays a lone pixel at full level that no Gaussian blurs.
    a.set(154, 18, 255);  // hot pixel
    return a;
}

struct Point {
    double x, y;
};

// Returns a dense faint field and stores the exact sub-pixel centres in truth, replacing its
// contents. The grid has 12 rows of 17, which makes 204 stars.
GreyImage imageB(std::vector<Point>& truth) {
    GreyImage b(320, 224);
    for (std::int32_t y = 0; y < b.height; ++y)
        for (std::int32_t x = 0; x < b.width; ++x)
            b.set(x, y, ((29 * x + 43 * y + (x * y % 17)) % 9) + 34 + x / 96 + y / 112);
    truth.clear();
    int k = 0;
    for (int y0 = 14; y0 <= 212; y0 += 18) {
        // k runs on across rows instead of restarting, so the cycles of offset, width and
        // amplitude shift from row to row.
        for (int x0 = 14; x0 <= 302; x0 += 18, ++k) {
            // Example for k = 8, at grid point (158, 14): the offsets are -0.22 and +0.18, sigmaX
            // is 0.98, sigmaY is 1.16 times that, and the amplitude is 26.
            const double x = x0 + ((7 * k % 5) - 2) * 0.22;
            const double y = y0 + ((11 * k % 5) - 2) * 0.18;
            const double sigmaX = (k % 5) * 0.12 + 0.62;
            const double sigmaY = ((k % 3) * 0.08 + 1.0) * sigmaX;
            paint(b, {x, y, sigmaX, sigmaY, 0.0, (k % 6) * 6.0 + 14.0});
            truth.push_back({x, y});
        }
    }
    // Not entered in truth, so a detection of the glow itself counts as a false positive.
    paint(b, {161, 111, 52, 38, 0.0, 12});  // broad glow
    for (int h = 0; h <= 35; ++h) {
        const std::int32_t x = (71 * h + 9) % 320;
        const std::int32_t y = (47 * h + 5) % 224;
        // Hot pixels closer than 5 pixels to a painted star are left out, so they do not distort
        // the stars that recall is measured on.
        const bool nearStar = std::any_of(truth.begin(), truth.end(), [&](const Point& t) {
            return (t.x - x) * (t.x - x) + (t.y - y) * (t.y - y) < 25.0;
        });
        if (!nearStar) b.set(x, y, 255);
    }
    return b;
}

DetectionResult detect(const GreyImage& image, const Settings& settings) {
    DetectionResult result;
    DetectStars(result, image.rgb.data(), image.width, image.height, settings, runtime::CancellationToken{});
    return result;
}

// Sets each field the detector acts on, so a changed default in Settings does not move the
// thresholds of these checks.
Settings fieldSettings(double sensitivity, double maximumSize, double noiseRejection) {
    Settings s;
    s.detectionSensitivity = sensitivity;
    s.minimumStarSize = 0.8;
    s.maximumStarSize = maximumSize;
    s.noiseRejection = noiseRejection;
    s.backgroundProtection = 70;
    s.structureRejection = 70;
    s.handleSaturatedStars = true;
    s.detectEllipticalStars = true;
    s.deblendCloseStars = true;
    s.catalogOnly = false;
    s.workerCap = 0;
    return s;
}

// What the checks look at. Each check reads what earlier checks measured and
// may measure more for later ones; the faint field is only detected once the
// bright field has passed.
struct SelfTestRun {
    GreyImage a = imageA();
    DetectionResult r1;
    DetectionResult r2;
    DetectionResult compact;
    // Empty until faintFieldRecall paints it.
    GreyImage b{0, 0};
    std::vector<Point> truth;
    DetectionResult faint;
    double recall = 0.0;
    std::size_t falsePositives = 0;
};

// A check returns the empty text when it holds, else its failure message.
using Check = std::string (*)(SelfTestRun&);

struct NamedCheck {
    const char* name;
    Check check;
};

// Detects the bright field twice with equal settings and once as a catalog only. r1 and r2 are
// kept for the later checks.
std::string compactCatalog(SelfTestRun& run) {
    const Settings settingsA = fieldSettings(55, 16, 65);
    run.r1 = detect(run.a, settingsA);
    run.r2 = detect(run.a, settingsA);
    Settings compactSettings = settingsA;
    compactSettings.catalogOnly = true;
    // One worker against the hardware thread count of r1, so the comparison covers threading as
    // well as catalogOnly.
    compactSettings.workerCap = 1;
    run.compact = detect(run.a, compactSettings);
    const DetectionResult& c = run.compact;
    const bool geometry =
        std::any_of(c.stars.begin(), c.stars.end(), [](const StarRecord& s) { return !s.runs.empty() || !s.edges.empty(); });
    // Detections are compared by star count; the compact result must also carry no rejected
    // candidates, runs or edges.
    if (c.stars.size() != run.r1.stars.size() || !c.rejected.empty() || c.workerCount != 1 || geometry)
        return "compact catalog changed detections or retained diagnostic geometry";
    return {};
}

std::string catalogSize(SelfTestRun& run) {
    const std::vector<StarRecord>& stars = run.r1.stars;
    // Five stars are painted, and one more or one fewer is tolerated.
    if (stars.size() >= 4 && stars.size() <= 6) return {};
    std::ostringstream message = classicStream();
    message << "synthetic catalog size was " << stars.size() << ", expected 4..6:" << std::setprecision(2);
    for (std::size_t i = 0; i < std::min<std::size_t>(stars.size(), 12); ++i) {
        const StarRecord& s = stars[i];
        // r is the radius of a circle with the footprint's pixel count: 50 pixels give about 4.
        // Precision 2 without fixed notation means two significant digits.
        message << " [" << std::lround(s.x) << "," << std::lround(s.y)
                << " r=" << std::sqrt(static_cast<double>(runPixels(s)) / std::numbers::pi) << " snr=" << s.snr
                << " c=" << s.confidence << "]";
    }
    return message.str();
}

std::string deterministic(SelfTestRun& run) {
    return run.r2.stars.size() == run.r1.stars.size() ? std::string() : "detection is not deterministic";
}

// Each landmark holds when any star near it has the property, not only the first one found there.
std::string shapesAndLandmarks(SelfTestRun& run) {
    const std::vector<StarRecord>& stars = run.r1.stars;
    const auto anyStar = [&](const auto& property) { return std::any_of(stars.begin(), stars.end(), property); };
    // Tests a square around the point, not a circle.
    const auto near = [](const StarRecord& s, double x, double y, double within) {
        return std::fabs(s.x - x) <= within && std::fabs(s.y - y) <= within;
    };
    // The star cut by the edge gets a loose test, x above 184 and y within 5, because its centroid
    // is that of the visible part. An empty catalog passes all_of but fails at the first anyStar.
    const bool holds =
        std::all_of(stars.begin(), stars.end(), footprintIsConsistent) &&
        anyStar([&](const StarRecord& s) {
            return near(s, 35, 34, 3) && std::max(s.majorAxis, s.minorAxis) < 4.5 && radiusRatio(s) < 1.18;
        }) &&
        anyStar([&](const StarRecord& s) { return near(s, 88, 48, 4) && s.ellipticity > 0.2 && radiusRatio(s) > 1.15; }) &&
        anyStar([](const StarRecord& s) { return s.x > 184 && std::fabs(s.y - 79) <= 5; }) &&
        anyStar([](const StarRecord& s) { return s.sizeClass == 3; }) &&
        !anyStar([&](const StarRecord& s) { return near(s, 154, 18, 1.5); });
    return holds ? std::string() : "segmentation, regularized mask, moments, edge, saturation or hot-pixel regression";
}

std::string softMask(SelfTestRun& run) {
    std::vector<std::uint8_t> mask;
    // The all-zero rectangle selects the whole image. The mask needs r1 rather than compact, whose
    // stars carry no footprint runs.
    RenderDebugView(mask, run.a.rgb.data(), run.a.width, run.a.height, run.r1, 0, 0, 0, 0, DebugView::detectionMask,
                    runtime::CancellationToken{});
    if (std::all_of(mask.begin(), mask.end(), [](std::uint8_t v) { return v == 0; })) return "detection mask is empty";
    // A hard mask of only 0 and 255 fails here.
    if (std::none_of(mask.begin(), mask.end(), [](std::uint8_t v) { return v >= 1 && v <= 254; }))
        return "detection mask has no soft transition values";
    return {};
}

// Pairs each painted star with the nearest detection not yet taken. Unpaired detections are the
// false positives.
std::string faintFieldRecall(SelfTestRun& run) {
    run.b = imageB(run.truth);
    run.faint = detect(run.b, fieldSettings(55, 24, 60));
    const std::vector<StarRecord>& stars = run.faint.stars;
    std::vector<bool> taken(stars.size(), false);
    std::size_t matched = 0;
    double largestRadius = 0.0;
    for (const Point& t : run.truth) {
        std::size_t best = stars.size();
        // Squared distance, so a match lies within 2.8 pixels. Painted centres are at least 17
        // pixels apart, so no detection is in reach of two of them and the order of the loop does
        // not affect the result.
        double bestDistance = 7.84;
        for (std::size_t i = 0; i < stars.size(); ++i) {
            if (taken[i]) continue;
            const double dx = stars[i].x - t.x;
            const double dy = stars[i].y - t.y;
            const double distance = dx * dx + dy * dy;
            if (distance <= bestDistance) {  // on a tie the later star
                bestDistance = distance;
                best = i;
            }
        }
        if (best == stars.size()) continue;
        taken[best] = true;
        ++matched;
        largestRadius = std::max(largestRadius, std::max(stars[best].majorAxis, stars[best].minorAxis));
    }
    run.recall = static_cast<double>(matched) / static_cast<double>(run.truth.size());
    // Cannot wrap below zero, since each match took a different detection.
    run.falsePositives = stars.size() - matched;
    // With 204 painted stars this asks for at least 176 matches (175 give 0.858) and allows max(8,
    // 25) = 25 false positives. The radius limit covers matched stars only.
    if (run.recall < 0.86 || run.falsePositives > std::max<std::size_t>(8, run.truth.size() / 8) || largestRadius > 5.0)
        return "dense faint-field regression: recall=" + fixed3(run.recall) +
               ", false positives=" + std::to_string(run.falsePositives) + ", largest radius=" + fixed3(largestRadius);
    return {};
}

// Detects the faint field at sensitivities 20 and 85 and places the stored result for 55 between
// them.
std::string monotonicSensitivity(SelfTestRun& run) {
    const DetectionResult low = detect(run.b, fieldSettings(20, 24, 60));
    const DetectionResult high = detect(run.b, fieldSettings(85, 24, 60));
    if (low.stars.size() > run.faint.stars.size() || run.faint.stars.size() > high.stars.size())
        return "detection sensitivity is not monotonic";
    // Counts alone would miss one star replaced by another, so each low-sensitivity star also
    // needs a high-sensitivity one less than half a pixel away.
    for (const StarRecord& s : low.stars) {
        const bool kept = std::any_of(high.stars.begin(), high.stars.end(), [&](const StarRecord& h) {
            return (h.x - s.x) * (h.x - s.x) + (h.y - s.y) * (h.y - s.y) < 0.25;
        });
        if (!kept) return "a low-sensitivity catalog entry disappeared at higher sensitivity";
    }
    return {};
}

// A new check goes after the one that fills the fields it reads. Placed before the faint-field
// check, for example, the sensitivity check would run on a 0 x 0 image.
const NamedCheck kChecks[] = {
    {"compact catalog", compactCatalog},
    {"catalog size", catalogSize},
    {"determinism", deterministic},
    {"footprints, moments, saturation and hot pixel", shapesAndLandmarks},
    {"soft detection mask", softMask},
    {"faint-field recall", faintFieldRecall},
    {"monotonic sensitivity", monotonicSensitivity},
};

}  // namespace

bool SelfTest(std::string& report) {
    SelfTestRun run;
    for (const NamedCheck& named : kChecks) {
        std::string failure = named.check(run);
        if (!failure.empty()) {
            report = std::move(failure);
            return false;
        }
    }
    // Recall and false positives hold measured values here because the faint-field check has run;
    // 176 of 204 reads as 0.863.
    report = std::string("catalog, exact footprint/contour, regularized soft mask, moments, edge, saturated-star, ") +
             "hot-pixel, monotonic-sensitivity, deterministic and debug-view checks passed; " +
             "dense faint-field recall=" + fixed3(run.recall) + ", false positives=" + std::to_string(run.falsePositives);
    return true;
}

}  // namespace velmora::stardetection
