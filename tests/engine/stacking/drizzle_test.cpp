/*
 * Exercises drizzle integration by building small synthetic Lights with known registrations,
 * integrating them and comparing science, coverage, metadata and error text with values worked out
 * independently. Helpers make the frames, shifts and settings, and most tests then go through one
 * thin wrapper around the integrator. Expected pixels come from the input itself, from a slow
 * polygon-clipping reference or from an analytic star scene. A Light and its registration are
 * paired by index, and canvas keys are read from the first Light's metadata. Random data is
 * seeded, so two sets built from the same seed can be compared sample by sample.
 */
#include "stacking/drizzle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "fixtures/images.h"
#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif
#include "stacking/drizzle_kernel.h"
#include "fixtures/random.h"
#include "stacking/resampling.h"

namespace {

using velmora::fixtures::bitIdentical;
using velmora::fixtures::filledImage;
using velmora::fixtures::Random;
using velmora::imaging::CalibrationFrame;
using velmora::imaging::ImageBuffer;
using velmora::stacking::clipPolygonToPixel;
using velmora::stacking::drizzleCfaPattern;
using velmora::stacking::DropPolygon;
using velmora::stacking::polygonArea;
using velmora::stacking::DrizzleGroupResult;
using velmora::stacking::drizzleIntegrateGroup;
using velmora::stacking::LoadFrame;
using velmora::stacking::Registration;
using velmora::stacking::Settings;

// The linear part a, b, c, d keeps the defaults of Registration; tests that turn or scale
// overwrite it afterwards. An input pixel at x lands at x + dx on the reference grid. Both flags
// are set because a Light counts as accepted only with the two together, as the refusal test
// shows.
Registration shiftedBy(double dx, double dy) {
    Registration r;
    r.dx = dx;
    r.dy = dy;
    r.valid = true;
    r.accepted = true;
    return r;
}

// Method 5 is the plain weighted average and method 1 asks for two-pass rejection. Hole filling is
// off here so that unreached samples stay NaN with coverage 0; tests that read each sample as a
// number switch it on.
Settings drizzleSettings(double scale, double pixfrac, std::int32_t method = 5) {
    Settings settings;
    settings.drizzle = true;
    settings.drizzleScale = scale;
    settings.drizzlePixfrac = pixfrac;
    settings.integrationMethod = method;
    settings.drizzleFillSparseCoverage = false;
    return settings;
}

// An empty load makes the integrator read the pixels held in lights, otherwise frames come through
// the callback. The empty argument between cancel and load is the progress callback, which only
// the cancel test supplies.
DrizzleGroupResult run(const std::vector<CalibrationFrame>& lights, const std::vector<Registration>& registrations,
                       const Settings& settings, const LoadFrame& load = {},
                       const velmora::stacking::CancelPredicate& cancel = {}) {
    return drizzleIntegrateGroup(lights, registrations, settings, cancel, {}, load);
}

// Pins the canvas to the reference frame so outputs are easy to index.
void pinCanvas(CalibrationFrame& first, std::uint64_t width, std::uint64_t height) {
    // Width and height count reference pixels before scaling: 64 x 64 pinned here gives a 128 x
    // 128 output at scale 2. The zero origin puts reference pixel (0, 0) at canvas pixel (0, 0).
    first.image.metadata["VLDRZCW"] = std::to_string(width);
    first.image.metadata["VLDRZCH"] = std::to_string(height);
    first.image.metadata["VLDRZCX"] = "0";
    first.image.metadata["VLDRZCY"] = "0";
}

// The same seed gives the same frame again, which lets tests build pairs that differ only in
// planted outliers. With uniform() running from 0 to 1 the values lie between 0.2 and 0.8, well
// away from zero. Several tests use only the shape and overwrite the pixels.
CalibrationFrame noiseLight(std::uint64_t width, std::uint64_t height, std::uint64_t channels, std::uint64_t seed) {
    CalibrationFrame frame;
    frame.image = filledImage(width, height, channels, 0.0F, {{"EXPTIME", "60"}});
    Random random(seed);
    for (float& v : frame.image.pixels) v = static_cast<float>(0.2 + 0.6 * random.uniform());
    return frame;
}

// Channels are interleaved: in a 40-pixel-wide RGB image, (2, 1) channel 1 is sample (40 + 2) * 3
// + 1 = 127. There is no bounds check, so callers must stay inside the image.
float at(const ImageBuffer& image, std::uint64_t x, std::uint64_t y, std::uint64_t c = 0) {
    return image.pixels[(y * image.width + x) * image.channels + c];
}

// With scale 1, pixfrac 1 and no shift, each drop covers exactly its own output pixel, so science
// must equal the input and coverage must be 1. Three channels also check that the channels do not
// mix.
TEST(Drizzle, IdentityAtScaleOneReturnsTheInput) {
    std::vector<CalibrationFrame> lights{noiseLight(40, 30, 3, 1)};
    const DrizzleGroupResult result = run(lights, {shiftedBy(0, 0)}, drizzleSettings(1.0, 1.0));
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.science.width, 40U);
    ASSERT_EQ(result.science.channels, 3U);
    // The outermost ring of pixels is left out of the value comparison, but the observed count
    // below still includes it.
    for (std::uint64_t y = 1; y < 29; ++y) {
        for (std::uint64_t x = 1; x < 39; ++x) {
            for (std::uint64_t c = 0; c < 3; ++c) {
                EXPECT_NEAR(at(result.science, x, y, c), at(lights[0].image, x, y, c), 1e-6);
                EXPECT_NEAR(at(result.coverage, x, y, c), 1.0, 1e-6);
            }
        }
    }
    EXPECT_EQ(result.observedSamples, 40U * 30U * 3U);
    EXPECT_EQ(result.science.metadata.at("EXPTIME"), "60");
    EXPECT_EQ(result.science.metadata.at("VLROLE"), "MASTER_LIGHT");
    EXPECT_EQ(result.coverage.metadata.at("VLROLE"), "DRIZZLE_COVERAGE");
}

// At scale 2 and pixfrac 1 an input pixel x spans output coordinates 2x - 0.5 to 2x + 1.5, exactly
// the output pixels 2x and 2x + 1. Its value is therefore split into four equal parts with no
// leakage into neighbours.
TEST(Drizzle, ScaleTwoConservesFlux) {
    std::vector<CalibrationFrame> lights{noiseLight(24, 20, 1, 2)};
    const DrizzleGroupResult result = run(lights, {shiftedBy(0, 0)}, drizzleSettings(2.0, 1.0));
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.science.width, 48U);
    double inputFlux = 0.0;
    double outputFlux = 0.0;
    for (std::uint64_t y = 2; y < 18; ++y) {
        for (std::uint64_t x = 2; x < 22; ++x) {
            inputFlux += at(lights[0].image, x, y);
            // k walks the 2 x 2 block of output pixels: k % 2 is the column and k / 2 the row.
            for (std::uint64_t k = 0; k < 4; ++k) {
                const float v = at(result.science, 2 * x + k % 2, 2 * y + k / 2);
                EXPECT_NEAR(v, at(lights[0].image, x, y) / 4.0F, 1e-6);  // a quarter per output pixel
                outputFlux += v;
            }
        }
    }
    EXPECT_NEAR(outputFlux, inputFlux, 1e-4 * inputFlux);
}

// Drops that land wholly inside the output give away exactly their weight and
// their value, whichever way the registration turns them.
TEST(Drizzle, EveryDropDepositsItsWholeWeightAndValue) {
    // The linear part and shift of one registration; name only labels a failing case.
    struct Case {
        const char* name;
        double a, b, c, d, dx, dy;
    };
    const double cos30 = std::cos(std::numbers::pi / 6.0);
    const Case cases[] = {{"shift", 1, 0, 0, 1, 0.3, -0.2},
                          {"quarter turn", 0, -1, 1, 0, 0.25, 0.5},
                          {"half turn and scale", -1.1, 0, 0, -1.1, 0.1, 0.2},
                          {"30 degrees", cos30, -0.5, 0.5, cos30, 0.4, -0.1}};
    for (const Case& c : cases) {
        std::vector<CalibrationFrame> lights{noiseLight(20, 16, 1, 8)};
        // The origin of 24 leaves room on each side of the 20 x 16 Light, since a drop cut by the
        // edge would lose weight and break the sums. The half turn reaches furthest: x = 19 goes
        // to -20.9 + 0.1 + 24 = 3.2, still inside.
        lights[0].image.metadata["VLDRZCW"] = "64";
        lights[0].image.metadata["VLDRZCH"] = "64";
        lights[0].image.metadata["VLDRZCX"] = "24";
        lights[0].image.metadata["VLDRZCY"] = "24";
        Registration r = shiftedBy(c.dx, c.dy);
        r.a = c.a;
        r.b = c.b;
        r.c = c.c;
        r.d = c.d;
        const DrizzleGroupResult result = run(lights, {r}, drizzleSettings(2.0, 0.7));
        ASSERT_EQ(result.error, "") << c.name;
        double weight = 0.0;
        double flux = 0.0;
        for (std::size_t i = 0; i < result.coverage.pixels.size(); ++i) {
            const double w = result.coverage.pixels[i];
            weight += w;
            // Science is the weighted mean divided by scale squared, so multiplying by the weight
            // and by 4 restores the deposited value. Samples without weight are skipped because
            // they hold NaN, which would spoil the whole sum.
            if (w > 0.0) flux += static_cast<double>(result.science.pixels[i]) * w * 4.0;
        }
        double inputFlux = 0.0;
        for (const float v : lights[0].image.pixels) inputFlux += v;
        // Each of the 20 * 16 = 320 drops gives away a weight of 1 whatever its size or angle, as
        // the overlaps are divided by the drop's own area.
        EXPECT_NEAR(weight, 320.0, 1e-3) << c.name;
        EXPECT_NEAR(flux, inputFlux, 1e-4 * inputFlux) << c.name;
    }
}

// Drizzle written plainly: every drop of every Light clipped against each
// output pixel near it by the general polygon clip, on a canvas of the given
// size and origin. Science and coverage as Drizzle gives them without rejection
// or hole filling.
DrizzleGroupResult referenceDrizzle(const std::vector<CalibrationFrame>& lights,
                                    const std::vector<Registration>& registrations, std::uint64_t canvasWidth,
                                    std::uint64_t canvasHeight, double originX, double originY, double scale,
                                    double pixfrac) {
    // Rounding up keeps the partial last pixel: 25 reference pixels at scale 1.5 are 37.5, so the
    // output is 38 wide.
    const auto width = static_cast<std::uint64_t>(std::ceil(scale * static_cast<double>(canvasWidth)));
    const auto height = static_cast<std::uint64_t>(std::ceil(scale * static_cast<double>(canvasHeight)));
    std::vector<double> value(width * height, 0.0);
    std::vector<double> weight(width * height, 0.0);
    const double d = pixfrac / 2.0;
    for (std::size_t k = 0; k < lights.size(); ++k) {
        const Registration& r = registrations[k];
        const ImageBuffer& image = lights[k].image;
        for (std::uint64_t y = 0; y < image.height; ++y) {
            for (std::uint64_t x = 0; x < image.width; ++x) {
                DropPolygon drop;
                drop.count = 4;
                // The corners go round the square in order, so the polygon's sides do not cross
                // and its area and clip are well defined.
                const double cornerX[4] = {-d, d, d, -d};
                const double cornerY[4] = {-d, -d, d, d};
                for (int c = 0; c < 4; ++c) {
                    const double sx = static_cast<double>(x) + cornerX[c];
                    const double sy = static_cast<double>(y) + cornerY[c];
                    // Pixel centres sit on whole numbers, so the half pixel is added to measure
                    // from the pixel's edge, scaled, and taken off again. At scale 2 the centre of
                    // canvas pixel 0 goes to 0.5 * 2 - 0.5 = 0.5, midway between output pixels 0
                    // and 1. Scaling without the two halves would displace the whole result.
                    drop.x[c] = (r.dx + r.a * sx + r.b * sy + originX + 0.5) * scale - 0.5;
                    drop.y[c] = (r.dy + r.c * sx + r.d * sy + originY + 0.5) * scale - 0.5;
                }
                // The area is taken after mapping, so it includes the registration's own scale.
                // For a pure shift at scale 2 and pixfrac 0.7 it is 1.4 * 1.4 = 1.96 output
                // pixels.
                const double area = polygonArea(drop);
                const double left = std::min({drop.x[0], drop.x[1], drop.x[2], drop.x[3]});
                const double top = std::min({drop.y[0], drop.y[1], drop.y[2], drop.y[3]});
                // Output pixel p covers p - 0.5 to p + 0.5, so starting at the floor of the drop's
                // lowest edge cannot skip a touched pixel. The window is generous on the far side:
                // a whole drop turned by 30 degrees at scale 2 is about 2.73 wide, while the
                // window runs 7 pixels on. A case with a much larger registration scale would need
                // a wider window.
                for (double py = std::floor(top); py <= std::floor(top) + 2.0 * scale + 3.0; py += 1.0) {
                    for (double px = std::floor(left); px <= std::floor(left) + 2.0 * scale + 3.0; px += 1.0) {
                        // This check must come before the index is built, since a negative
                        // coordinate cannot be cast to an unsigned index. The share of a drop
                        // beyond the edge is simply lost, so its weight on the canvas sums to less
                        // than 1.
                        if (px < 0.0 || py < 0.0 || px >= static_cast<double>(width) || py >= static_cast<double>(height)) continue;
                        const double overlap = clipPolygonToPixel(drop, px - 0.5, px + 0.5, py - 0.5, py + 0.5);
                        // Slivers that come from rounding are ignored, so a pixel the drop only
                        // touches along its border does not count as observed.
                        if (!(overlap > 1e-15)) continue;
                        const auto i = static_cast<std::size_t>(py) * width + static_cast<std::size_t>(px);
                        // Dividing the overlap by the drop's area gives the share of the drop on
                        // this pixel. Value and weight use the same share, so their quotient is a
                        // weighted mean of the input values.
                        value[i] += static_cast<double>(at(image, x, y)) * overlap / area;
                        weight[i] += overlap / area;
                    }
                }
            }
        }
    }
    DrizzleGroupResult result;
    // Unreached samples stay NaN in science and 0 in coverage, as the integrator leaves them with
    // hole filling off. The reference handles one channel only.
    result.science = filledImage(width, height, 1, std::numeric_limits<float>::quiet_NaN());
    result.coverage = filledImage(width, height, 1, 0.0F);
    for (std::size_t i = 0; i < value.size(); ++i) {
        result.coverage.pixels[i] = static_cast<float>(weight[i]);
        // The quotient is a mean per input pixel; dividing by scale squared turns it into the flux
        // of one smaller output pixel. At scale 2 a mean of 0.4 is stored as 0.1.
        if (weight[i] > 0.0) result.science.pixels[i] = static_cast<float>(value[i] / weight[i] / (scale * scale));
    }
    return result;
}

// The fast roads (drops whose sides stay along the axes, corners shared
// between neighbours) give what clipping each drop against each pixel gives,
// up to rounding, also where drops straddle the canvas edge.
TEST(Drizzle, MatchesClippingEveryDropAgainstEveryPixel) {
    // One registration together with the drizzle geometry it is tested under, because the shape of
    // a drop on the output depends on both.
    struct Case {
        const char* name;
        double a, b, c, d, dx, dy;
        double scale, pixfrac;
    };
    const double cos30 = std::cos(std::numbers::pi / 6.0);
    const double cos1 = std::cos(std::numbers::pi / 180.0);
    const double sin1 = std::sin(std::numbers::pi / 180.0);
    // The turned cases carry large shifts to bring the frame back over the canvas. The quarter
    // turn, for example, sends rows 0 to 17 to x = 23.4 down to 6.4 before the origin is added;
    // without the 23.4 most of it would fall off the left side.
    const Case cases[] = {
        {"shift", 1, 0, 0, 1, 0.37, -0.21, 2.0, 0.7},
        {"half-pixel shift on pixel limits", 1, 0, 0, 1, 0.5, -0.25, 2.0, 0.5},
        {"shift, whole drops", 1, 0, 0, 1, 1.13, 0.61, 2.0, 1.0},
        {"shift at scale 1.5", 1, 0, 0, 1, -0.4, 0.9, 1.5, 0.8},
        {"shift at scale 1", 1, 0, 0, 1, 0.3, 0.3, 1.0, 1.0},
        {"small drops", 1, 0, 0, 1, 0.2, 0.45, 3.0, 0.1},
        {"uneven scales", 1.2, 0, 0, 0.9, 0.1, -0.3, 2.0, 0.7},
        {"quarter turn", 0, -1, 1, 0, 23.4, 0.2, 2.0, 0.7},
        {"half turn", -1, 0, 0, -1, 23.2, 17.7, 2.0, 1.0},
        {"one degree", cos1, -sin1, sin1, cos1, 0.3, -0.2, 2.0, 0.7},
        {"30 degrees, whole drops", cos30, -0.5, 0.5, cos30, 6.0, -4.0, 2.0, 1.0},
        {"30 degrees and scale", 1.1 * cos30, -0.55, 0.55, 1.1 * cos30, 6.0, -4.0, 1.5, 0.6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The canvas cuts the frames on the left and top and leaves room on
        // the right and bottom: drops straddle its edges.
        std::vector<CalibrationFrame> lights{noiseLight(24, 18, 1, 5), noiseLight(24, 18, 1, 6)};
        // With an origin of -1.3 the unshifted column 0 is centred outside the canvas and column
        // 1, at -0.3, straddles its left edge at -0.5. The last column ends at 22.2, short of the
        // right edge at 24.5. The same size and origin are passed to the reference below and must
        // be changed together.
        lights[0].image.metadata["VLDRZCW"] = "25";
        lights[0].image.metadata["VLDRZCH"] = "19";
        lights[0].image.metadata["VLDRZCX"] = "-1.3";
        lights[0].image.metadata["VLDRZCY"] = "-0.6";
        Registration r = shiftedBy(c.dx, c.dy);
        r.a = c.a;
        r.b = c.b;
        r.c = c.c;
        r.d = c.d;
        // The first Light stays unshifted in each case, so axis-aligned drops and the case's own
        // drops accumulate on the same samples.
        const std::vector<Registration> registrations{shiftedBy(0.0, 0.0), r};
        const DrizzleGroupResult result = run(lights, registrations, drizzleSettings(c.scale, c.pixfrac));
        ASSERT_EQ(result.error, "");
        const DrizzleGroupResult expected =
            referenceDrizzle(lights, registrations, 25, 19, -1.3, -0.6, c.scale, c.pixfrac);
        ASSERT_EQ(result.science.width, expected.science.width);
        ASSERT_EQ(result.science.height, expected.science.height);
        std::uint64_t observed = 0;
        for (std::size_t i = 0; i < expected.science.pixels.size(); ++i) {
            // Coverage is compared on each sample, including those that should be empty.
            EXPECT_NEAR(result.coverage.pixels[i], expected.coverage.pixels[i], 1e-5) << "sample " << i;
            // Science is a quotient by the weight, so a tiny weight would magnify rounding
            // differences beyond the tolerance, and with no weight it is NaN.
            if (expected.coverage.pixels[i] > 1e-4) {
                ++observed;
                EXPECT_NEAR(result.science.pixels[i], expected.science.pixels[i], 1e-5) << "sample " << i;
            }
        }
        // Guards against a comparison that passes because almost nothing was compared. The bound
        // is tight for the scale 1 case: the frames reach columns 0 to 22 and rows 0 to 17, about
        // 414 of 475 samples.
        EXPECT_GT(observed, 400U);  // most drops land on the canvas
    }
}

// Undersampled stars (FWHM 1.2 input pixels) integrated exactly over a box.
struct Scene {
    std::vector<std::array<double, 3>> stars;  // x, y, flux
    // Brightness per unit of area: a full input pixel receives 0.05 of sky, and a quarter pixel
    // 0.0125.
    double sky = 0.05;

    // A round Gaussian separates into x and y, so the flux inside a box is the star's total flux
    // times the two one-dimensional fractions. Being exact, it serves both to render the Lights
    // and as the truth for an output pixel of a different size.
    double boxIntegral(double x0, double x1, double y0, double y1) const {
        // The full width at half maximum of a Gaussian is about 2.3548 sigma, so sigma is about
        // 0.51 input pixels here.
        constexpr double kSigma = 1.2 / 2.3548200450309493;
        // The normal cumulative distribution written with erfc, which keeps its precision far out
        // in the lower tail where 1 + erf would cancel.
        const auto cdf = [](double t) { return 0.5 * std::erfc(-t / (kSigma * std::numbers::sqrt2)); };
        double total = sky * (x1 - x0) * (y1 - y0);
        for (const auto& s : stars) total += s[2] * (cdf(x1 - s[0]) - cdf(x0 - s[0])) * (cdf(y1 - s[1]) - cdf(y0 - s[1]));
        return total;
    }
};

// The 60 stars lie between 4 and 60 on both axes, clear of the border of the 64 x 64 frames, with
// fluxes from 0.5 to 2.5. The braces evaluate in order, so the draws for x, y and flux always
// follow the same sequence.
Scene starScene(std::uint64_t seed) {
    Scene scene;
    Random random(seed);
    for (int k = 0; k < 60; ++k) scene.stars.push_back({4.0 + 56.0 * random.uniform(), 4.0 + 56.0 * random.uniform(), 0.5 + 2.0 * random.uniform()});
    return scene;
}

// The two vectors run in parallel: registration k belongs to Light k, and the integrator refuses
// lists of different lengths.
struct Dithered {
    std::vector<CalibrationFrame> lights;
    std::vector<Registration> registrations;
};

// Light k shows the scene moved by its dither: its pixel (i, j) covers the
// reference box around (i + dx, j + dy).
Dithered dithered(const Scene& scene, std::size_t count, std::uint64_t seed) {
    Dithered set;
    Random random(seed);
    for (std::size_t k = 0; k < count; ++k) {
        // Light 0 gets no dither, so it defines the reference grid that the truth is computed on.
        // The others move by up to half a pixel each way.
        const double dx = k == 0 ? 0.0 : random.uniform() - 0.5;
        const double dy = k == 0 ? 0.0 : random.uniform() - 0.5;
        CalibrationFrame frame;
        frame.image = filledImage(64, 64, 1, 0.0F);
        for (std::uint64_t j = 0; j < 64; ++j) {
            for (std::uint64_t i = 0; i < 64; ++i) {
                const double cx = static_cast<double>(i) + dx;
                const double cy = static_cast<double>(j) + dy;
                // The pixel is rendered at its shifted place while the registration stores that
                // same shift, so mapping forward puts it back where the scene has it.
                frame.image.pixels[j * 64 + i] = static_cast<float>(scene.boxIntegral(cx - 0.5, cx + 0.5, cy - 0.5, cy + 0.5));
            }
        }
        set.lights.push_back(std::move(frame));
        set.registrations.push_back(shiftedBy(dx, dy));
    }
    // Without a pinned canvas the output's size and origin need not start at reference pixel (0,
    // 0), and tests that turn output indices into scene coordinates rely on that.
    pinCanvas(set.lights[0], 64, 64);
    return set;
}

// Drizzle at half the pixel size should recover detail that averaging on the coarse grid blurs.
// Both results are measured by summed squared error against the analytic scene.
TEST(Drizzle, DitheredUndersampledFramesBeatShiftAndAdd) {
    const Scene scene = starScene(3);
    const Dithered set = dithered(scene, 8, 4);
    Settings settings = drizzleSettings(2.0, 0.6);
    // A single NaN sample would turn the whole error sum into NaN, so gaps left by the small drops
    // are filled.
    settings.drizzleFillSparseCoverage = true;
    const DrizzleGroupResult drizzled = run(set.lights, set.registrations, settings);
    ASSERT_EQ(drizzled.error, "");

    // Shift-and-add: every Light resampled onto the reference grid and averaged.
    ImageBuffer sum = filledImage(64, 64, 1, 0.0F);
    for (std::size_t k = 0; k < set.lights.size(); ++k) {
        const Registration& r = set.registrations[k];
        const ImageBuffer moved = velmora::stacking::materializeRegistration(
            set.lights[k].image, {1, 0, 0, 1, r.dx, r.dy}, "", 64, 64, 0.0, 0.0, 1);
        // The divisor is the number of Lights requested above; the two must change together.
        for (std::size_t i = 0; i < sum.pixels.size(); ++i) sum.pixels[i] += moved.pixels[i] / 8.0F;
    }

    // Both against the scene integrated over each output pixel (a quarter of an input pixel).
    double drizzleError = 0.0;
    double stackError = 0.0;
    // The rim of 16 output pixels, or 8 input pixels, is left out because the shifted frames do
    // not all reach the edges.
    for (std::uint64_t py = 16; py < 112; ++py) {
        for (std::uint64_t px = 16; px < 112; ++px) {
            // Half the output index is the right-hand edge of that output pixel in input
            // coordinates, not its centre. Pixel 16 gives x = 8 and spans 7.5 to 8, hence the box
            // from x - 0.5 to x below.
            const double x = static_cast<double>(px) / 2.0;
            const double y = static_cast<double>(py) / 2.0;
            const double truth = scene.boxIntegral(x - 0.5, x, y - 0.5, y);
            drizzleError += std::pow(at(drizzled.science, px, py) - truth, 2);
            // The shift-and-add value of the input pixel holding this output pixel, shared out by area.
            const double stacked = at(sum, static_cast<std::uint64_t>(std::lround(x - 0.25)),
                                      static_cast<std::uint64_t>(std::lround(y - 0.25))) / 4.0;
            stackError += std::pow(stacked - truth, 2);
        }
    }
    // The errors are sums of squares, so a factor of 0.7 means about 0.84 in root mean square
    // terms.
    EXPECT_LT(drizzleError, 0.7 * stackError);
}

// The match is bit for bit, not within a tolerance, so sums must not be added in an order that
// depends on how work is shared out. Method 1 with hole filling brings both passes and the final
// fill into the comparison.
TEST(Drizzle, ResultDoesNotDependOnTheThreadCount) {
    const Dithered set = dithered(starScene(5), 6, 6);
    Settings settings = drizzleSettings(2.0, 0.7, 1);
    settings.drizzleFillSparseCoverage = true;
    settings.maxThreads = 1;
    const DrizzleGroupResult one = run(set.lights, set.registrations, settings);
    settings.maxThreads = 0;
    const DrizzleGroupResult all = run(set.lights, set.registrations, settings);
    ASSERT_EQ(one.error, "");
    EXPECT_TRUE(bitIdentical(one.science, all.science));
    EXPECT_TRUE(bitIdentical(one.coverage, all.coverage));
    EXPECT_EQ(one.rejectedHigh, all.rejectedHigh);
}

// One bright pixel in one of eight aligned Lights must vanish under method 1 and remain under
// method 5. The same data is then cut to four Lights to show the fall back to averaging.
TEST(Drizzle, TwoPassRejectionRemovesACosmicRayInOneOfEightFrames) {
    std::vector<CalibrationFrame> lights;
    std::vector<Registration> registrations;
    for (std::uint64_t k = 0; k < 8; ++k) {
        CalibrationFrame frame = noiseLight(32, 32, 1, 100 + k);
        // Narrows the noise from 0.2..0.8 to about 0.297..0.303, so the planted 5.0 is far outside
        // the spread of the other seven Lights.
        for (float& v : frame.image.pixels) v = 0.3F + 0.01F * (v - 0.5F);
        if (k == 3) frame.image.pixels[20 * 32 + 20] = 5.0F;
        lights.push_back(std::move(frame));
        registrations.push_back(shiftedBy(0, 0));
    }
    Settings settings = drizzleSettings(1.0, 1.0, 1);
    const DrizzleGroupResult clipped = run(lights, registrations, settings);
    ASSERT_EQ(clipped.error, "");
    EXPECT_NEAR(at(clipped.science, 20, 20), 0.3, 0.01);
    EXPECT_GE(clipped.rejectedHigh, 1U);
    EXPECT_EQ(clipped.science.metadata.at("VLINTMTH"), "drizzle-weighted-sigma-clip");
    EXPECT_EQ(clipped.science.metadata.at("VLDRZREJ"), "TWO_PASS_WEIGHTED_SIGMA_PREMAP");

    settings.integrationMethod = 5;  // plain average keeps it
    const DrizzleGroupResult averaged = run(lights, registrations, settings);
    // Kept, the ray gives about (7 * 0.3 + 5) / 8 = 0.89, which shows that the earlier result near
    // 0.3 was due to rejection.
    EXPECT_GT(at(averaged.science, 20, 20), 0.8);
    EXPECT_EQ(averaged.rejectedHigh, 0U);

    // Four Lights are too few for the model: method 1 then averages.
    settings.integrationMethod = 1;
    const std::vector<CalibrationFrame> four(lights.begin(), lights.begin() + 4);
    // The metadata must report what was actually done, not what the settings asked for: method 1
    // is still set, yet the weighted average is recorded with no rejection.
    const DrizzleGroupResult few = run(four, {registrations.begin(), registrations.begin() + 4}, settings);
    EXPECT_EQ(few.science.metadata.at("VLINTMTH"), "drizzle-weighted-average");
    EXPECT_EQ(few.science.metadata.at("VLDRIZREJ"), "NONE_EXPLICIT_AVERAGE");
    EXPECT_EQ(few.science.metadata.at("VLREJHIGH"), "0");
    EXPECT_EQ(few.science.metadata.at("VLDRZWRN"), "LOW_FRAME_COUNT_LT20");
}

// Dithered at scale 2, a Light lays several drops on one output sample: a
// band three rows wide in one Light and a hot pixel in another must leave as
// whole Lights, not drop by drop, or the rest of their drops stays behind.
TEST(Drizzle, TwoPassRejectionTakesOutEveryDropOfAnOutlyingLight) {
    // The seeds do not depend on outliers, so the two sets are equal except for the planted
    // pixels, and subtracting the results leaves only what those pixels left behind.
    const auto lightsWith = [](bool outliers) {
        std::vector<CalibrationFrame> lights;
        for (std::uint64_t k = 0; k < 8; ++k) {
            CalibrationFrame frame = noiseLight(40, 40, 1, 200 + k);
            for (float& v : frame.image.pixels) v = 0.3F + 0.01F * (v - 0.5F);
            // Samples 400 to 519 are rows 10 to 12 over the full width of Light 3, each raised by
            // 1.0.
            for (std::uint64_t i = 10 * 40; outliers && k == 3 && i < 13 * 40; ++i) frame.image.pixels[i] += 1.0F;
            if (outliers && k == 5) frame.image.pixels[20 * 40 + 20] = 5.0F;
            lights.push_back(std::move(frame));
        }
        return lights;
    };
    std::vector<Registration> registrations;
    for (std::uint64_t k = 0; k < 8; ++k) {
        // The periods 3 and 4 give the eight Lights eight different shifts, at most 0.74 in x and
        // 0.87 in y. Unequal shifts make the drops of one Light fall differently on the output
        // samples than those of another.
        registrations.push_back(shiftedBy(0.37 * static_cast<double>(k % 3), 0.29 * static_cast<double>(k % 4)));
    }
    const Settings settings = drizzleSettings(2.0, 0.7, 1);
    const DrizzleGroupResult clean = run(lightsWith(false), registrations, settings);
    const DrizzleGroupResult dirty = run(lightsWith(true), registrations, settings);
    ASSERT_EQ(dirty.error, "");
    ASSERT_EQ(clean.science.pixels.size(), dirty.science.pixels.size());
    // Elsewhere both runs see the same drops. Kept, the band would add 1/8 of
    // a Light pixel (0.125 after the flux factor is undone), the hot pixel
    // more. Judged where every Light reaches: the edges hold too few to reject.
    const ImageBuffer& image = dirty.science;
    double worst = 0.0;
    // The 4 output pixels left out on each side are 2 input pixels. Writing y + 4 < height avoids
    // subtracting from an unsigned size.
    for (std::uint64_t y = 4; y + 4 < image.height; ++y) {
        for (std::uint64_t x = 4; x + 4 < image.width; ++x) {
            // The factor 4 undoes the division by scale squared, so the difference is in input
            // pixel units and can be held against the 0.125 above.
            const double difference = 4.0 * static_cast<double>(at(image, x, y) - at(clean.science, x, y));
            worst = std::max(worst, std::fabs(difference));
        }
    }
    EXPECT_LT(worst, 0.03);
    // The clean set may lose a few drops to chance as well, so the count is compared with that run
    // and not with zero.
    EXPECT_GT(dirty.rejectedHigh, clean.rejectedHigh);
}

// The model's spread over a handful of Lights is often far below their real
// noise; clipping against it alone threw away some 6 % of clean drops. The
// Lights' own noise bounds it from below, and a hot pixel still stands out.
TEST(Drizzle, TwoPassRejectionSparesCleanLightsAndStillTakesAHotPixel) {
    constexpr std::uint64_t kSide = 40;
    constexpr double kNoise = 0.002;
    std::vector<CalibrationFrame> lights;
    std::vector<Registration> registrations;
    for (std::uint64_t k = 0; k < 8; ++k) {
        CalibrationFrame frame = noiseLight(kSide, kSide, 3, 300 + k);
        Random random(300 + k);
        // The uniform values are replaced by Gaussian noise of known width, which gives the limits
        // below a meaning in units of kNoise.
        for (float& v : frame.image.pixels) v = static_cast<float>(0.3 + kNoise * random.normal());
        // Raises only channel 0 of pixel (20, 20), by 25 * 0.002 = 0.05; the other two channels
        // keep plain noise.
        if (k == 5) frame.image.pixels[(20 * kSide + 20) * 3] += static_cast<float>(25.0 * kNoise);
        lights.push_back(std::move(frame));
        registrations.push_back(shiftedBy(0.37 * static_cast<double>(k % 3), 0.29 * static_cast<double>(k % 4)));
    }
    const DrizzleGroupResult result = run(lights, registrations, drizzleSettings(2.0, 0.7, 1));
    ASSERT_EQ(result.error, "");
    std::uint64_t reached = 0;
    for (const float w : result.coverage.pixels) reached += w > 0.0F ? 1 : 0;
    // Each reached sample holds at most 8 Lights' drops.
    const double rejectedShare =
        static_cast<double>(result.rejectedLow + result.rejectedHigh) / (8.0 * static_cast<double>(reached));
    // Half a percent leaves room for rare chance rejections but lies far below the 6 % named
    // above.
    EXPECT_LT(rejectedShare, 0.005);
    EXPECT_GE(result.rejectedHigh, 1U);
    // Kept, the hot pixel would lift its samples by 25/8 of the noise.
    for (std::uint64_t y = 39; y <= 42; ++y) {
        for (std::uint64_t x = 39; x <= 42; ++x) EXPECT_NEAR(4.0 * at(result.science, x, y, 0), 0.3, 2.5 * kNoise);
    }
}

// Two outliers on one spot, in different Lights: each one's leave-one-out
// spread holds the other, so judged against it alone both stayed.
TEST(Drizzle, TwoPassRejectionTakesTwoOutliersOnOneSpot) {
    constexpr std::uint64_t kSide = 40;
    constexpr double kNoise = 0.002;
    // Describes one planted defect. The light index counts from 0, and noises is its height in
    // units of kNoise, so 20 means 0.04 and 200 means 0.4.
    struct Outlier {
        std::uint64_t light;
        bool trail;  // a band of rows 19..21, else one hot pixel at (20, 20)
        double noises;
    };
    struct Case {
        const char* name;
        std::uint64_t lights;
        std::vector<Outlier> outliers;
    };
    const std::vector<Case> cases = {
        {"hot pixel on an earlier Light's trail", 10, {{2, true, 20.0}, {6, false, 200.0}}},
        {"trail over an earlier Light's hot pixel", 10, {{2, false, 200.0}, {6, true, 20.0}}},
        {"two Lights' hot pixels on one spot", 10, {{2, false, 200.0}, {6, false, 200.0}}},
        // Taken out at the first Light's turn, the trail must not be taken out again at its own.
        {"one trail among six Lights", 6, {{2, true, 20.0}}},
    };
    for (const Case& c : cases) {
        std::vector<CalibrationFrame> lights;
        std::vector<Registration> registrations;
        for (std::uint64_t k = 0; k < c.lights; ++k) {
            CalibrationFrame frame = noiseLight(kSide, kSide, 1, 400 + k);
            Random random(400 + k);
            for (float& v : frame.image.pixels) v = static_cast<float>(0.3 + kNoise * random.normal());
            for (const Outlier& o : c.outliers) {
                if (o.light != k) continue;
                // A trail fills samples 760 to 879 and a hot pixel only sample 820, which lies
                // within the trail's middle row. Both kinds therefore meet at (20, 20), the pixel
                // checked below.
                const std::uint64_t first = o.trail ? 19 * kSide : 20 * kSide + 20;
                const std::uint64_t last = o.trail ? 22 * kSide : first + 1;
                for (std::uint64_t i = first; i < last; ++i)
                    frame.image.pixels[i] += static_cast<float>(o.noises * kNoise);
            }
            lights.push_back(std::move(frame));
            registrations.push_back(shiftedBy(0, 0));
        }
        // At scale 1 without shifts each Light puts exactly one drop on an output pixel, so the
        // result depends on the rejection alone and not on how drops overlap.
        const DrizzleGroupResult result = run(lights, registrations, drizzleSettings(1.0, 1.0, 1));
        ASSERT_EQ(result.error, "") << c.name;
        // The mean of the clean Lights there has at most half a Light's noise.
        EXPECT_NEAR(at(result.science, 20, 20), 0.3, kNoise) << c.name;
    }
}

// The messages are compared word for word, so rewording one in the integrator means changing it
// here too. Values just outside a limit are paired with the accepted limits themselves.
TEST(Drizzle, RefusesBadRequestsWithTheirMessages) {
    std::vector<CalibrationFrame> lights{noiseLight(16, 16, 1, 1), noiseLight(16, 16, 1, 2)};
    const std::vector<Registration> registrations{shiftedBy(0, 0), shiftedBy(1, 0)};
    // Each call starts from valid settings and changes only what the edit touches, so a refusal
    // can be traced to that one change.
    const auto withSettings = [&](const std::function<void(Settings&)>& edit) {
        Settings settings = drizzleSettings(1.0, 1.0);
        edit(settings);
        return run(lights, registrations, settings).error;
    };
    EXPECT_EQ(withSettings([](Settings& s) { s.drizzleScale = 0.99; }), "Drizzle scale must be between 1x and 3x.");
    EXPECT_EQ(withSettings([](Settings& s) { s.drizzleScale = 3.01; }), "Drizzle scale must be between 1x and 3x.");
    // Comparisons with NaN are false, so a check written as "below 1 or above 3" would let it
    // through; it has to be refused explicitly or by a check that demands being in range.
    EXPECT_EQ(withSettings([](Settings& s) { s.drizzleScale = NAN; }), "Drizzle scale must be between 1x and 3x.");
    EXPECT_EQ(withSettings([](Settings& s) { s.drizzlePixfrac = 0.09; }), "Drizzle pixfrac must be between 0.1 and 1.0.");
    EXPECT_EQ(withSettings([](Settings& s) { s.drizzlePixfrac = 1.01; }), "Drizzle pixfrac must be between 0.1 and 1.0.");
    // The upper scale limit and the lower pixfrac limit both belong to the accepted range, and an
    // empty error means the run succeeded.
    EXPECT_EQ(withSettings([](Settings& s) { s.drizzleScale = 3.0; s.drizzlePixfrac = 0.1; }), "");
    for (std::int32_t method : {2, 3, 4}) {
        EXPECT_EQ(withSettings([method](Settings& s) { s.integrationMethod = method; }),
                  "Scientific Drizzle currently supports weighted Average integration; rejection must be completed "
                  "before forward mapping.");
    }
    EXPECT_EQ(run(lights, {shiftedBy(0, 0)}, drizzleSettings(1, 1)).error,
              "Drizzle requires one verified registration per calibrated Light.");
    EXPECT_EQ(run({}, {}, drizzleSettings(1, 1)).error, "Drizzle requires one verified registration per calibrated Light.");
    std::vector<Registration> rejected = registrations;
    // One Light fails by accepted and the other by valid, so the run is refused only if either
    // flag alone is enough to exclude a Light.
    rejected[0].accepted = false;
    rejected[1].valid = false;
    EXPECT_EQ(run(lights, rejected, drizzleSettings(1, 1)).error, "Drizzle has no accepted registered Light.");
    std::vector<CalibrationFrame> mixed = lights;
    mixed[1] = noiseLight(16, 16, 3, 3);
    EXPECT_EQ(run(mixed, registrations, drizzleSettings(1, 1)).error,
              "Drizzle Lights must be valid and channel-compatible.");
    std::vector<CalibrationFrame> huge = lights;
    // A width of 2^31 is the first value over the limit. Only part of the message is matched here.
    pinCanvas(huge[0], std::uint64_t{1} << 31, 16);
    EXPECT_NE(run(huge, registrations, drizzleSettings(1, 1)).error.find("below 2147483648"), std::string::npos);
}

// For this averaging run the limit is 16 bytes per output sample, and it is inclusive. The 16 x 12
// Light becomes 32 x 24 = 768 samples, so 12288 bytes are accepted and 12287 are refused.
TEST(Drizzle, MemoryBudgetBoundary) {
    std::vector<CalibrationFrame> lights{noiseLight(16, 12, 1, 1)};
    Settings settings = drizzleSettings(2.0, 1.0);
    const std::uint64_t samples = 32 * 24;
    settings.memoryBudgetBytes = samples * 16;
    EXPECT_EQ(run(lights, {shiftedBy(0, 0)}, settings).error, "");
    settings.memoryBudgetBytes = samples * 16 - 1;
    EXPECT_EQ(run(lights, {shiftedBy(0, 0)}, settings).error, "Drizzle output exceeds the admitted accumulator memory budget.");
    // No budget means the 2 GiB default: a 30000 x 30000 canvas is refused, not allocated.
    settings.memoryBudgetBytes = 0;
    // At scale 2 this canvas means 60000 x 60000 samples, or 57.6 GB at 16 bytes each. The refusal
    // has to come from arithmetic on the size, before memory is requested.
    pinCanvas(lights[0], 30000, 30000);
    EXPECT_EQ(run(lights, {shiftedBy(0, 0)}, settings).error, "Drizzle output exceeds the admitted accumulator memory budget.");
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The process's address space as it stands, in bytes.
std::uint64_t addressSpaceInUse() {
    // The first field of statm is the total size of the address space in pages, which is the
    // quantity RLIMIT_AS limits; resident memory would be the wrong measure.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Allocations really fail in a child process whose address space is capped
// just above what it holds: below the first set of accumulators (14 bytes a
// sample with two passes), then between it and the mapped Light's own sums
// (8 bytes more). The sanitizers reserve address space of their own.
TEST(Drizzle, ReportsWhichAccumulatorsItCouldNotAllocate) {
    constexpr std::uint64_t kSamples = std::uint64_t{8000} * 6000;
    std::vector<CalibrationFrame> lights;
    std::vector<Registration> registrations;
    // Five Lights are used because four fall back to averaging, which has no rejection pass and so
    // no accumulator for it.
    for (std::uint64_t k = 0; k < 5; ++k) {
        lights.push_back(noiseLight(8, 8, 1, 400 + k));
        registrations.push_back(shiftedBy(0, 0));
    }
    // The Lights are only 8 x 8, so nearly all the memory needed comes from the 48 million samples
    // of the canvas.
    pinCanvas(lights[0], 8000, 6000);
    Settings settings = drizzleSettings(1.0, 1.0, 1);
    // A budget of 1 TiB lets the request past the budget check, so that the failure comes from the
    // allocation itself.
    settings.memoryBudgetBytes = std::uint64_t{1} << 40;
    // The room is what the child may allocate beyond its present size. In the first case 8 bytes a
    // sample, 384 MB, is less than the 14 bytes the first accumulators take, 672 MB. The texts are
    // regular expressions, hence the escaped full stop.
    const struct {
        std::uint64_t room;
        const char* error;
    } cases[] = {
        {kSamples * 8, "Drizzle could not allocate its admitted accumulators\\."},
        {kSamples * 22 + kSamples * 2, "Drizzle could not allocate its rejection-pass accumulator\\."},
    };
    for (const auto& c : cases) {
        // Runs inside the child that EXPECT_EXIT starts, so the lowered limit does not reach the
        // remaining tests. The size in use is read there, immediately before the cap is set.
        const auto capped = [&] {
            const rlimit cap{addressSpaceInUse() + c.room, RLIM_INFINITY};
            setrlimit(RLIMIT_AS, &cap);
            // EXPECT_EXIT matches its pattern against what the child writes to stderr, so the
            // error has to be printed there.
            std::fputs(run(lights, registrations, settings).error.c_str(), stderr);
            // Leaves at once without running destructors or exit handlers, which might need memory
            // the cap no longer grants.
            std::_Exit(0);
        };
        EXPECT_EXIT(capped(), ::testing::ExitedWithCode(0), c.error);
    }
}
#endif

TEST(Drizzle, HoleFillingInterpolatesGapsAndLeavesCoverageZero) {
    std::vector<CalibrationFrame> lights{noiseLight(20, 10, 1, 1)};
    for (std::uint64_t y = 0; y < 10; ++y) {
        // Each pixel holds its own column number, so the right value for a gap in column 7 is
        // known: midway between 6 and 8.
        for (std::uint64_t x = 0; x < 20; ++x) lights[0].image.pixels[y * 20 + x] = static_cast<float>(x);
        // A NaN input pixel gives no drop, which at scale 1 and pixfrac 1 leaves its output sample
        // with no weight at all.
        lights[0].image.pixels[y * 20 + 7] = NAN;  // a dead column
    }
    Settings settings = drizzleSettings(1.0, 1.0);
    const DrizzleGroupResult holes = run(lights, {shiftedBy(0, 0)}, settings);
    EXPECT_TRUE(std::isnan(at(holes.science, 7, 4)));
    EXPECT_EQ(at(holes.coverage, 7, 4), 0.0F);
    settings.drizzleFillSparseCoverage = true;
    const DrizzleGroupResult filled = run(lights, {shiftedBy(0, 0)}, settings);
    EXPECT_NEAR(at(filled.science, 7, 4), 7.0, 1e-5);
    // Filling changes science only. Coverage stays 0, so an interpolated value can still be told
    // from an observed one.
    EXPECT_EQ(at(filled.coverage, 7, 4), 0.0F);
    // Negative zero compares equal to zero, so the check above would accept it; the sign has to be
    // tested separately.
    EXPECT_FALSE(std::signbit(at(filled.coverage, 7, 4)));
    // One gap in each of the 10 rows. The metadata repeats the count in both images, and the
    // zero-coverage count stays at 10 although the gaps were filled.
    EXPECT_EQ(filled.filledSamples, 10U);
    EXPECT_EQ(filled.science.metadata.at("VLDRIZINT"), "10");
    EXPECT_EQ(filled.coverage.metadata.at("VLCOVZERO"), "10");
}

TEST(Drizzle, StreamingChecksEveryLoadedLight) {
    std::vector<CalibrationFrame> lights{noiseLight(16, 16, 1, 1), noiseLight(16, 16, 1, 2)};
    const std::vector<Registration> registrations{shiftedBy(0, 0), shiftedBy(0.5, 0)};
    std::vector<CalibrationFrame> resident = lights;
    // Clearing the pixels keeps width, height, channels and metadata, which is what a streamed
    // frame is later checked against.
    for (CalibrationFrame& f : resident) f.image.pixels.clear();  // sizes only
    const LoadFrame good = [&](std::size_t i, CalibrationFrame& frame, std::string&) {
        frame = lights[i];
        return true;
    };
    const DrizzleGroupResult streamed = run(resident, registrations, drizzleSettings(1, 1), good);
    const DrizzleGroupResult held = run(lights, registrations, drizzleSettings(1, 1));
    ASSERT_EQ(streamed.error, "");
    // Where the pixels come from must not alter a single bit of the result; only the metadata
    // tells the two routes apart.
    EXPECT_TRUE(bitIdentical(streamed.science, held.science));
    EXPECT_EQ(streamed.science.metadata.at("VLDRIZIO"), "STREAMING_FRAME_PROVIDER");
    EXPECT_EQ(held.science.metadata.at("VLDRIZIO"), "RESIDENT_FRAME_SEQUENCE");

    // Fails without filling in the error string, so the integrator has to supply a message of its
    // own.
    const LoadFrame silent = [](std::size_t, CalibrationFrame&, std::string&) { return false; };
    EXPECT_EQ(run(resident, registrations, drizzleSettings(1, 1), silent).error, "Drizzle could not stream a source Light.");
    // Only Light 1 is one column too wide. Light 0 passes, so the mismatch shows up only if the
    // check is repeated for later frames.
    const LoadFrame wide = [&](std::size_t i, CalibrationFrame& frame, std::string&) {
        frame = i == 1 ? noiseLight(17, 16, 1, 9) : lights[i];
        return true;
    };
    EXPECT_EQ(run(resident, registrations, drizzleSettings(1, 1), wide).error,
              "A streamed Drizzle Light does not match its admitted descriptor.");
    const auto cancelAtOnce = [] { return true; };
    EXPECT_EQ(run(lights, registrations, drizzleSettings(1, 1), {}, cancelAtOnce).error, "Drizzle was cancelled.");
}

// Every ask of the cancel is a stop, the last ones included: after the last
// Light is mapped the science is still normalized and filled over the whole
// output, which takes seconds at full size. A cancel that never says yes
// changes nothing.
TEST(Drizzle, StopsAtEveryAskOfTheCancelAndAQuietOneChangesNothing) {
    const Dithered set = dithered(starScene(5), 6, 6);
    Settings settings = drizzleSettings(2.0, 0.7, 1);  // two passes, then the hole filling
    settings.drizzleFillSparseCoverage = true;
    // The reference run has neither cancel nor progress callback, so merely installing them can be
    // shown to have no effect.
    const DrizzleGroupResult plain = run(set.lights, set.registrations, settings);
    ASSERT_EQ(plain.error, "");

    // Records what one run did. The counter and the flag are atomic so that cancel may be asked
    // from more than one thread.
    struct Watch {
        std::atomic<int> asks{0};
        std::atomic<bool> mapped{false};  // the last pass reached its last output row
        std::vector<std::string> details;
    };
    // Asks are numbered from 1, since the counter goes up before the answer is sought. This calls
    // the integrator directly because the wrapper above passes no progress callback.
    const auto runWatched = [&](Watch& watch, const std::function<bool(int ask, bool mapped)>& answer) {
        const velmora::stacking::CancelPredicate cancel = [&] { return answer(++watch.asks, watch.mapped.load()); };
        const velmora::stacking::ProgressCallback progress = [&](int percent, const std::string&,
                                                                 const std::string& detail) {
            // A progress value of 85 or more is taken as the end of mapping, so this number has to
            // follow the integrator's own progress scale.
            if (percent >= 85) watch.mapped = true;
            watch.details.push_back(detail);
        };
        return drizzleIntegrateGroup(set.lights, set.registrations, settings, cancel, progress, {});
    };
    const auto reached = [](const Watch& watch, const std::string& detail) {
        return std::find(watch.details.begin(), watch.details.end(), detail) != watch.details.end();
    };

    Watch quiet;
    const DrizzleGroupResult unasked = runWatched(quiet, [](int, bool) { return false; });
    ASSERT_EQ(unasked.error, "");
    EXPECT_TRUE(bitIdentical(unasked.science, plain.science));
    EXPECT_TRUE(bitIdentical(unasked.coverage, plain.coverage));
    EXPECT_EQ(unasked.filledSamples, plain.filledSamples);
    // Shows that the quiet run went through to its last stage, so its count of asks also covers
    // the work after mapping.
    EXPECT_TRUE(reached(quiet, "Finalizing Drizzle science and coverage metadata"));

    Watch late;
    // Says no until mapping has finished and yes from then on, so this run can only be stopped by
    // an ask in the final stages.
    const DrizzleGroupResult afterMapping = runWatched(late, [](int, bool mapped) { return mapped; });
    EXPECT_EQ(afterMapping.error, "Drizzle was cancelled.");
    EXPECT_TRUE(afterMapping.science.pixels.empty());
    // The stop must come before normalizing is even announced.
    EXPECT_FALSE(reached(late, "Normalizing observed Drizzle coverage"));

    const int total = quiet.asks.load();
    // Takes each ask of the quiet run in turn as the first yes. Every round is a new integration,
    // so the cost of this loop grows with the number of asks.
    for (int k = 1; k <= total; ++k) {
        Watch stopped;
        // The answer stays yes from ask k onwards, so a later ask in the same run cannot
        // contradict the first.
        const DrizzleGroupResult result = runWatched(stopped, [k](int ask, bool) { return ask >= k; });
        EXPECT_EQ(result.error, "Drizzle was cancelled.") << "yes from ask " << k << " of " << total;
        EXPECT_TRUE(result.science.pixels.empty()) << "yes from ask " << k;
    }
}

TEST(BayerDrizzle, ReadsPatternsFromTheFirstKeyThatSpellsOne) {
    // Traced in turn: quotes, dash and blanks are dropped from the first value; "none" spells no
    // pattern, so the next key is tried, in lower case; five letters are refused and the digits in
    // "g1r2b3g" are ignored; GGRB has four letters but is not a valid mosaic, so the result is
    // empty.
    const struct {
        velmora::imaging::Metadata metadata;
        std::string expected;
    } cases[] = {
        {{{"VLBAYER", "'R-G G B'"}}, "RGGB"},
        {{{"VLBAYER", "none"}, {"BAYERPAT", "bggr"}}, "BGGR"},
        {{{"VLBAYER", "RGGBR"}, {"BAYERPATTERN", "g1r2b3g"}}, "GRBG"},
        {{{"BAYERPAT", "GGRB"}}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(drizzleCfaPattern(filledImage(2, 2, 1, 0.0F, c.metadata)), c.expected);
    }
}

// The RGB scene a colour sensor sees; smooth, so interpolation is exact enough.
std::array<double, 3> colour(double x, double y) {
    // The channels are linear ramps, so averaging samples placed evenly around a point gives the
    // value at that point. Over the 40 x 40 frame red stays near 0.6 to 0.76, green 0.35 to 0.43
    // and blue 0.15 to 0.23, so swapped channels would miss by far more than the tolerance.
    return {0.6 + 0.004 * x, 0.35 + 0.002 * y, 0.15 + 0.001 * (x + y)};
}

Dithered mosaics(const std::string& pattern, std::size_t count) {
    Dithered set;
    Random random(31);
    for (std::size_t k = 0; k < count; ++k) {
        // Whole-pixel steps move a site of one colour onto a place where Light 0 saw another.
        // Lights 0 to 3 step through (0, 0), (1, 0), (0, 1) and (1, 1), so each reference pixel
        // meets the full 2 x 2 pattern. The jitter of up to a quarter pixel keeps the drops off
        // the exact grid.
        const double dx = k == 0 ? 0.0 : static_cast<double>(k % 2) + 0.5 * (random.uniform() - 0.5);
        const double dy = k == 0 ? 0.0 : static_cast<double>((k / 2) % 2) + 0.5 * (random.uniform() - 0.5);
        CalibrationFrame frame;
        frame.image = filledImage(40, 40, 1, 0.0F, {{"VLBAYER", pattern}});
        for (std::uint64_t j = 0; j < 40; ++j) {
            for (std::uint64_t i = 0; i < 40; ++i) {
                // The four letters are read row by row from the parities of j and i. In RGGB,
                // column 1 of row 0 is letter 1, a G, and column 1 of row 1 is letter 3, the B.
                const char letter = pattern[(j % 2) * 2 + (i % 2)];
                const std::size_t c = letter == 'R' ? 0 : letter == 'B' ? 2 : 1;
                // The scene is sampled at the shifted position that the registration records, and
                // only the channel under this site's filter is kept.
                frame.image.pixels[j * 40 + i] = static_cast<float>(colour(static_cast<double>(i) + dx, static_cast<double>(j) + dy)[c]);
            }
        }
        set.lights.push_back(std::move(frame));
        set.registrations.push_back(shiftedBy(dx, dy));
    }
    pinCanvas(set.lights[0], 40, 40);
    return set;
}

// Eight Lights go through the four pattern positions twice, so the three channels can be rebuilt
// from mosaics that each hold one colour per pixel.
TEST(BayerDrizzle, DitheredMosaicsComeBackAsRgb) {
    const Dithered set = mosaics("RGGB", 8);
    Settings settings = drizzleSettings(1.0, 1.0);
    settings.bayerDrizzle = true;
    settings.drizzleFillSparseCoverage = true;
    const DrizzleGroupResult result = run(set.lights, set.registrations, settings);
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.science.channels, 3U);
    for (std::uint64_t y = 4; y < 36; ++y) {
        for (std::uint64_t x = 4; x < 36; ++x) {
            const auto truth = colour(static_cast<double>(x), static_cast<double>(y));
            for (std::uint64_t c = 0; c < 3; ++c) EXPECT_NEAR(at(result.science, x, y, c), truth[c], 0.01) << x << "," << y;
        }
    }
    const auto& m = result.science.metadata;
    // The pattern key must be gone from the result: kept on an RGB image, it would mark finished
    // colour data as a mosaic.
    EXPECT_EQ(m.count("VLBAYER"), 0U);
    EXPECT_EQ(m.at("VLBAYERDR"), "1");
    EXPECT_EQ(m.at("VLCHFAM"), "RGB");
    EXPECT_EQ(result.coverage.metadata.at("VLBYRDR"), "1");
    EXPECT_EQ(m.at("VLDRZQ"), "OBSERVED_OR_HOLE_FILL_ONLY");  // scale 1: no adaptive mode

    // Each output channel is only reached by its own colour's sites.
    std::vector<CalibrationFrame> one{set.lights[0]};
    settings.drizzleFillSparseCoverage = false;
    // One unshifted Light at scale 1 and pixfrac 1 puts each drop on its own pixel, so coverage
    // shows the mosaic itself: red at (0, 0), green at (1, 0) and blue at (1, 1), with zero in the
    // channels not sampled there.
    const DrizzleGroupResult single = run(one, {set.registrations[0]}, settings);
    EXPECT_GT(at(single.coverage, 0, 0, 0), 0.0F);
    EXPECT_EQ(at(single.coverage, 0, 0, 1), 0.0F);
    EXPECT_GT(at(single.coverage, 1, 0, 1), 0.0F);
    EXPECT_GT(at(single.coverage, 1, 1, 2), 0.0F);
    EXPECT_EQ(at(single.coverage, 1, 1, 0), 0.0F);
}

TEST(BayerDrizzle, RefusesPlanesWithoutAPatternAndAStreamedPatternChange) {
    Dithered set = mosaics("BGGR", 2);
    Settings settings = drizzleSettings(1.0, 1.0);
    settings.bayerDrizzle = true;
    std::vector<CalibrationFrame> colourFirst = set.lights;
    // The three-channel frame is given a valid pattern, so the refusal can only be due to its
    // channel count.
    colourFirst[0] = noiseLight(40, 40, 3, 1);
    colourFirst[0].image.metadata["VLBAYER"] = "RGGB";
    EXPECT_EQ(run(colourFirst, set.registrations, settings).error,
              "Bayer Drizzle requires a one-channel CFA sensor plane with RGGB, GRBG, GBRG or BGGR metadata.");
    std::vector<CalibrationFrame> lost = set.lights;
    // Light 0 still has its pattern, so this is noticed only if the later Lights are examined too.
    lost[1].image.metadata.erase("VLBAYER");
    EXPECT_EQ(run(lost, set.registrations, settings).error, "Every Bayer Drizzle Light must retain a valid CFA pattern.");
    // The Lights passed in say BGGR while the loaded second one says RGGB. Both are valid, so only
    // a comparison with the pattern known beforehand can notice it; accepted, its red and blue
    // samples would go to the wrong channels.
    const LoadFrame changing = [&](std::size_t i, CalibrationFrame& frame, std::string&) {
        frame = set.lights[i];
        if (i == 1) frame.image.metadata["VLBAYER"] = "RGGB";
        return true;
    };
    EXPECT_EQ(run(set.lights, set.registrations, settings, changing).error,
              "A streamed Bayer Drizzle Light changed its CFA pattern.");
}

}  // namespace
