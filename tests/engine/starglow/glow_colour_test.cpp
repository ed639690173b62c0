/*
 * Draws or describes stars of known colour, sends them through the glow code and checks that the
 * glow keeps each star's hue. Two tests start from 8-bit pictures and pass through the analysis;
 * the other two fill a catalogue by hand, so a failure there does not come from detection or
 * colour measurement. Results are tied back to the stars by position or by catalogue index, so the
 * hand-made catalogues must keep the order of their colour tables. Colours are compared after
 * division by their channel sum, which takes brightness out. The noise has fixed seeds, so a
 * failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "fixtures/nebula_field.h"
#include "starglow/star_glow.h"

// The glow takes the star's colour, whatever the sky behind it: white, warm
// and blue stars, faint to clipped, on neutral, red and teal skies. Star and
// sky add in light; the sum is stretched (by the nebula frame's arcsinh curve,
// by a strong midtones transfer, or not at all) and quantised to 8 bits, as a
// user's image is. The analysis is told none of this.

namespace {

namespace sg = velmora::starglow;

// Used for skies, stars and measured gains alike; the scale is free because chroma divides it out.
struct Colour {
    double r;
    double g;
    double b;
};

// Chromaticity away from grey: (r - g, (r + g) / 2 - b) over r + g + b.
void chroma(const Colour& c, double& u, double& v) {
    // The sum must not be zero. Any grey gives (0, 0); the blue star 170, 200, 255 gives u = -30 /
    // 625 = -0.048 and v = -70 / 625 = -0.112, whatever its brightness.
    const double s = c.r + c.g + c.b;
    u = (c.r - c.g) / s;
    v = ((c.r + c.g) / 2.0 - c.b) / s;
}

// A midtones transfer with the midtone m: m = 0.5 leaves levels unchanged.
double midtonesTransfer(double m, double x) { return (m - 1.0) * x / ((2.0 * m - 1.0) * x - m); }

TEST(StarGlowColour, TheGlowKeepsTheStarsOwnColourOnAnySky) {
    struct Stretch {
        const char* name;
        double (*curve)(double);
    };
    // Captureless lambdas convert to plain function pointers, so the three curves share one type.
    // The midtones curve sends 0.06 to 0.5, which lifts a neutral sky of 0.02 to about 0.24.
    const Stretch stretches[3] = {{"arcsinh", velmora::fixtures::nebulaStretch},
                                  {"midtones", [](double x) { return midtonesTransfer(0.06, x); }},
                                  {"no", [](double x) { return x; }}};
    const Colour skies[3] = {{0.02, 0.02, 0.021}, {0.05, 0.012, 0.015}, {0.008, 0.03, 0.033}};
    const char* skyNames[3] = {"neutral", "red", "teal"};
    const Colour stars[3] = {{1.0, 1.0, 1.0}, {253 / 255.0, 242 / 255.0, 227 / 255.0}, {170 / 255.0, 200 / 255.0, 1.0}};
    const char* starNames[3] = {"white", "warm", "blue"};
    const double peaks[3] = {0.05, 0.3, 4.0};  // linear; the last clips
    constexpr int kSize = 240;
    for (const Stretch& stretch : stretches) {
        for (int sky = 0; sky < 3; ++sky) {
            // One picture for each pair of stretch and sky, holding all nine stars: colours run
            // across, peaks run down.
            std::vector<double> linear(static_cast<std::size_t>(kSize) * kSize * 3);
            for (std::size_t i = 0; i < linear.size(); i += 3) {
                linear[i] = skies[sky].r;
                linear[i + 1] = skies[sky].g;
                linear[i + 2] = skies[sky].b;
            }
            // Solves the Moffat profile for its width so that the full width at half maximum is 3
            // pixels with exponent 2.8. Alpha comes to about 2.83, and at 1.5 pixels the profile
            // is (1 + 2.25 / 8.01)^-2.8 = 0.5.
            const double alpha = 3.0 / (2.0 * std::sqrt(std::pow(2.0, 1.0 / 2.8) - 1.0));
            for (int s = 0; s < 3; ++s) {
                for (int p = 0; p < 3; ++p) {
                    // Centres fall at 40.3, 120.3 and 200.3, off the pixel grid. The matching loop
                    // further down repeats these two formulas, so both places must change
                    // together.
                    const double cx = 40.0 + 80.0 * s + 0.3;
                    const double cy = 40.0 + 80.0 * p + 0.6;
                    // Dividing by the luminance makes the peak a luminance, so stars of different
                    // colour but equal peak are equally bright.
                    const double l = 0.2126 * stars[s].r + 0.7152 * stars[s].g + 0.0722 * stars[s].b;
                    for (int j = 0; j < kSize; ++j) {
                        for (int i = 0; i < kSize; ++i) {
                            const double d2 = (i - cx) * (i - cx) + (j - cy) * (j - cy);
                            // Light stops 40 pixels out, half the 80-pixel spacing, so no star
                            // adds its colour to a neighbour's disc.
                            if (d2 > 1600.0) continue;
                            const double v = peaks[p] * std::pow(1.0 + d2 / (alpha * alpha), -2.8) / l;
                            double* px =
                                &linear[(static_cast<std::size_t>(j) * kSize + static_cast<std::size_t>(i)) * 3];
                            px[0] += v * stars[s].r;
                            px[1] += v * stars[s].g;
                            px[2] += v * stars[s].b;
                        }
                    }
                }
            }
            std::vector<std::uint8_t> rgb(linear.size());
            // Restarting the generator here gives each picture the same noise. Unsigned overflow
            // wraps by definition, and the top 53 bits scaled by 2^-53 lie in [0, 1), so the noise
            // stays within 0.0015 of zero.
            std::uint64_t state = 7;
            for (std::size_t i = 0; i < linear.size(); ++i) {
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                const double noise = (static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5) * 0.003;
                // Clipping comes before the stretch and takes the colour out of bright cores: at
                // peak 4 even the blue star's red channel is 4 * 0.667 / 0.775 = 3.4 at the
                // centre, so all three channels read 1.
                const double clipped = std::clamp(linear[i] + noise, 0.0, 1.0);  // the sensor clips
                // The second clamp keeps the rounded level within 0 to 255; without it a curve
                // that overshoots would wrap in the 8-bit cast.
                rgb[i] = static_cast<std::uint8_t>(std::lround(std::clamp(stretch.curve(clipped), 0.0, 1.0) * 255.0));
            }
            sg::Settings settings;
            settings.amount = 100.0;
            settings.colorSaturation = 200.0;  // the request default, 1200 / 6
            const sg::StarCatalog catalog = sg::AnalyzeRgb8(rgb.data(), kSize, kSize, settings, nullptr);
            const std::vector<sg::StarGlowPrimitive> glows =
                sg::BuildGlowPrimitives(catalog, kSize, kSize, settings, 0, 0);
            int found = 0;
            for (int s = 0; s < 3; ++s) {
                for (int p = 0; p < 3; ++p) {
                    const double cx = 40.0 + 80.0 * s + 0.3;
                    const double cy = 40.0 + 80.0 * p + 0.6;
                    // Matched by position, since the analysis may list stars in any order. Two
                    // pixels is far below the 80-pixel spacing, so a glow cannot be credited to
                    // the wrong star.
                    const auto glow = std::find_if(glows.begin(), glows.end(), [&](const sg::StarGlowPrimitive& g) {
                        const sg::CatalogStar& c = catalog.stars[g.catalogIndex];
                        return std::hypot(c.x - cx, c.y - cy) < 2.0;
                    });
                    // A star without a glow is passed over here and paid for in the count after
                    // the loops.
                    if (glow == glows.end()) continue;
                    ++found;
                    const sg::CatalogStar& star = catalog.stars[glow->catalogIndex];
                    double mu = 0.0;
                    double mv = 0.0;
                    chroma(Colour{star.colorGainR, star.colorGainG, star.colorGainB}, mu, mv);
                    double tu = 0.0;
                    double tv = 0.0;
                    chroma(stars[s], tu, tv);
                    double gu = 0.0;
                    double gv = 0.0;
                    chroma(Colour{glow->red, glow->green, glow->blue}, gu, gv);
                    const std::string where = std::string(starNames[s]) + " star of peak " + std::to_string(peaks[p]) +
                                              " on a " + skyNames[sky] + " sky, " + stretch.name + " stretch: colour " +
                                              std::to_string(star.colorGainR) + ", " + std::to_string(star.colorGainG) +
                                              ", " + std::to_string(star.colorGainB) + "; glow " +
                                              std::to_string(glow->red) + ", " + std::to_string(glow->green) + ", " +
                                              std::to_string(glow->blue);
                    // The colour the glow is made of is the star's own, within a
                    // faint tint (the sky's complement put it up to 0.25 away).
                    EXPECT_LE(std::hypot(mu - tu, mv - tv), 0.04) << where;
                    // Hue has no meaning near grey, so the white star is held to a small distance
                    // from grey instead of an angle. The warm star gets neither check: its true
                    // chroma is only about 0.03 long, too short for a steady angle.
                    if (s == 0) {
                        // A white star glows grey, even with the colours doubled.
                        EXPECT_LE(std::hypot(gu, gv), 0.06) << where;
                    } else if (s == 2) {
                        // The remainder folds the difference into -180 to 180 degrees, so hues at
                        // 179 and -179 count as 2 degrees apart, not 358.
                        const double angle =
                            std::abs(std::remainder(std::atan2(gv, gu) - std::atan2(tv, tu), 2.0 * std::numbers::pi));
                        EXPECT_LE(angle * 180.0 / std::numbers::pi, 10.0) << where;
                        // The glow must also stay visibly coloured; the star's own chroma is about
                        // 0.12 long.
                        EXPECT_GE(std::hypot(gu, gv), 0.04) << where;
                    }
                }
            }
            // One of the nine stars may go without a glow. Without this bound a picture with no
            // glows at all would pass.
            EXPECT_GE(found, 8) << skyNames[sky] << ", " << stretch.name;
        }
    }
}

}  // namespace

namespace {

// Each channel's share of the colour's sum.
// The fields the glow tests' bright, isolated, coloured stars share.
void brightColouredStar(const std::array<float, 3>& gain, sg::CatalogStar& star) {
    // Sets just the shape, confidence, rank and colour fields. Position, brightness and radii stay
    // with the caller, which must fill them in before the star goes into a catalogue.
    star.moffatBeta = 2.5;
    star.modelConfidence = star.evidence = star.detectorConfidence = star.isolation = 0.9;
    star.brightnessRank = star.sizeRank = 1.0;
    star.sizeClass = 2;
    star.colorGainR = gain[0];
    star.colorGainG = gain[1];
    star.colorGainB = gain[2];
    star.colorWeight = 1.0;
}

// The shares add up to 1 and do not depend on brightness; the sum must not be zero. Gains of 0.77,
// 1.0 and 1.57 give 0.231, 0.299 and 0.470.
std::array<double, 3> shares(double r, double g, double b) {
    const double s = r + g + b;
    return {r / s, g / s, b / s};
}

}  // namespace

TEST(StarGlowColour, NoSaturationDrivesTheGlowAwayFromTheStarsHue) {
    // Blue-white, white, yellow and red stars of measured colour, fully
    // trusted. The colour factor once extrapolated the measured colour without
    // bound: at the defaults a blue-white star's glow lost its red and glowed
    // neon blue.
    const std::array<std::array<float, 3>, 4> gains = {
        {{0.77F, 1.0F, 1.57F}, {1.0F, 1.0F, 1.0F}, {1.3F, 1.0F, 0.62F}, {1.9F, 0.85F, 0.55F}}};
    sg::StarCatalog catalog;
    catalog.width = 400;
    catalog.height = 100;
    for (std::size_t k = 0; k < gains.size(); ++k) {
        sg::CatalogStar star{};
        // Columns 50, 150, 250 and 350, in the order of gains, so that a glow's catalogIndex also
        // picks its expected colour.
        star.x = 50.0 + 100.0 * static_cast<double>(k);
        star.y = 50.0;
        star.peak = 0.8;
        star.background = 0.1;
        star.flux = 40.0;
        star.radius = 2.0;
        star.relativeRadius = 1.2;
        star.coreRadius = 1.5;
        star.supportRadius = 6.0;
        star.modelAmplitude = 0.7;
        brightColouredStar(gains[k], star);
        catalog.stars.push_back(star);
    }
    for (const double saturation : {100.0, 200.0, 300.0, 400.0}) {
        sg::Settings settings;
        settings.amount = 100.0;
        settings.colorSaturation = saturation;
        const std::vector<sg::StarGlowPrimitive> glows = sg::BuildGlowPrimitives(catalog, 400, 100, settings, 0, 0);
        // Stops here if a star lost its glow, since the loop below looks only at glows that exist.
        ASSERT_EQ(glows.size(), gains.size()) << saturation;
        for (const sg::StarGlowPrimitive& glow : glows) {
            const auto& g = gains[glow.catalogIndex];
            const std::array<double, 3> star = shares(g[0], g[1], g[2]);
            const std::array<double, 3> made = shares(glow.red, glow.green, glow.blue);
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(made[static_cast<std::size_t>(c)], star[static_cast<std::size_t>(c)], 0.12)
                    << "star " << glow.catalogIndex << ", saturation " << saturation << ", channel " << c;
            }
            // The value comes straight from the literal list, so the exact comparison holds. Red
            // and blue are enough: the shares sum to 1, which fixes green.
            if (saturation == 100.0) {  // the measured colour itself
                EXPECT_NEAR(made[0], star[0], 1e-6) << glow.catalogIndex;
                EXPECT_NEAR(made[2], star[2], 1e-6) << glow.catalogIndex;
            }
        }
    }
}

TEST(StarGlowColour, TheGlowClipsNoChannelTheStarLeftUnclippedAndKeepsItsHue) {
    // Blue-white, white, yellow and red stars, bright but unclipped, on a
    // bright sky, glowing at full strength with doubled colour: clamping each
    // channel alone clipped the star's leading channel over a wide disc and
    // turned the rest of the glow towards white.
    const std::array<std::array<float, 3>, 4> gains = {
        {{0.77F, 1.0F, 1.57F}, {1.0F, 1.0F, 1.0F}, {1.3F, 1.0F, 0.62F}, {1.9F, 0.85F, 0.55F}}};
    constexpr std::int32_t kWidth = 400;
    constexpr std::int32_t kHeight = 100;
    std::vector<float> input(static_cast<std::size_t>(kWidth) * kHeight * 3, 0.3F);
    sg::StarCatalog catalog;
    for (std::size_t k = 0; k < gains.size(); ++k) {
        sg::CatalogStar star{};
        star.x = 50.0 + 100.0 * static_cast<double>(k);
        star.y = 50.0;
        // Scaling by the largest gain gives the leading channel the full 0.66. On the 0.3 sky it
        // peaks at no more than 0.96, below the 250 / 255 = 0.98 asserted later.
        const float top = *std::max_element(gains[k].begin(), gains[k].end());
        for (std::int32_t y = 0; y < kHeight; ++y) {
            for (std::int32_t x = 0; x < kWidth; ++x) {
                const double d2 = (x - star.x) * (x - star.x) + (y - star.y) * (y - star.y);
                // The same profile the catalogue entry describes: exponent 2.5 as in moffatBeta
                // and a core radius of 2, hence the division by 4.
                const double light = 0.66 * std::pow(1.0 + d2 / 4.0, -2.5);
                for (std::size_t c = 0; c < 3; ++c) {
                    input[(static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)) * 3 + c] +=
                        static_cast<float>(light * gains[k][c] / top);
                }
            }
        }
        // These must agree with the pixels drawn above, as no analysis measures them: 0.95 - 0.3
        // gives the model amplitude 0.65.
        star.peak = 0.95;
        star.background = 0.3;
        star.flux = 60.0;
        star.radius = star.coreRadius = 2.0;
        star.relativeRadius = 1.4;
        star.supportRadius = 8.0;
        star.modelAmplitude = 0.65;
        brightColouredStar(gains[k], star);
        catalog.stars.push_back(star);
    }
    sg::Settings settings;
    settings.amount = 100.0;
    settings.glowStrength = 3.0;
    settings.colorSaturation = 200.0;
    const sg::GlowRenderResult r = sg::RenderGlowLayer(input.data(), kWidth, kHeight, catalog, settings, nullptr, 0, 0);
    ASSERT_EQ(r.renderedStars, gains.size());
    std::array<std::array<double, 3>, 4> added{};
    for (std::size_t i = 0; i < input.size(); ++i) {
        // Guards the drawn picture itself: a sample already near white would make the clipping
        // check below say nothing about the glow.
        ASSERT_LT(input[i], 250.0F / 255.0F);
        // Not clipped, even once rounded to 8 bits.
        ASSERT_LT(r.image[i], 254.5F / 255.0F) << "sample " << i;
        // Each star owns a band of 100 columns. Sample 60751 is pixel 20250, channel 1; its column
        // is 20250 % 400 = 250, so it counts for star 2. Glow that crosses a band's edge is
        // credited to the neighbour.
        const std::size_t star = (i / 3) % kWidth / 100;
        added[star][i % 3] += r.image[i] - input[i];
    }
    const std::vector<sg::StarGlowPrimitive> glows = sg::BuildGlowPrimitives(catalog, kWidth, kHeight, settings, 0, 0);
    for (const sg::StarGlowPrimitive& glow : glows) {
        const auto& a = added[glow.catalogIndex];
        // Compares the light really added with the colour the primitive asked for. Limiting one
        // channel on its own would pull the two apart, so the tolerance is much tighter than
        // against the star's measured colour.
        const std::array<double, 3> made = shares(a[0], a[1], a[2]);
        const std::array<double, 3> meant = shares(glow.red, glow.green, glow.blue);
        for (std::size_t c = 0; c < 3; ++c) {
            EXPECT_NEAR(made[c], meant[c], 0.02) << "star " << glow.catalogIndex << ", channel " << c;
        }
    }
}

namespace {

// Blue-white, white, yellow and red stars (linear colours, normalised to
// unit luminance) at three peaks, the brightest clipped, well apart on a
// dark sky; arcsinh-stretched and quantised to 8 bits.
constexpr std::int32_t kGap = 300;
// These luminances are only close to 1 (the red star's is about 0.98), so the scene divides by the
// computed value.
constexpr std::array<std::array<double, 3>, 4> kStarColours = {
    {{0.62, 0.86, 1.45}, {1.0, 1.0, 1.0}, {1.22, 1.0, 0.62}, {1.55, 0.86, 0.5}}};
constexpr std::array<double, 3> kStarPeaks = {0.2, 1.2, 3.0};

// Drawing and judging both take their centres from these two functions, so they cannot drift
// apart. The columns are 150.3, 450.3, 750.3 and 1050.3.
double starX(std::size_t colour) { return kGap / 2.0 + kGap * static_cast<double>(colour) + 0.3; }
double starY(std::size_t peak) { return kGap / 2.0 + kGap * static_cast<double>(peak) + 0.6; }

// Returns interleaved RGB, row by row. The size must cover four gaps by three for every star to
// lie whole inside the picture.
std::vector<std::uint8_t> colouredStarsScene(std::int32_t width, std::int32_t height) {
    std::vector<double> linear(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (std::size_t i = 0; i < linear.size(); i += 3) {
        linear[i] = linear[i + 1] = 0.01;
        linear[i + 2] = 0.011;
    }
    for (std::size_t c = 0; c < kStarColours.size(); ++c) {
        const std::array<double, 3>& rgb = kStarColours[c];
        const double luminance = 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
        for (std::size_t p = 0; p < kStarPeaks.size(); ++p) {
            for (std::int32_t y = 0; y < height; ++y) {
                for (std::int32_t x = 0; x < width; ++x) {
                    const double d2 = (x - starX(c)) * (x - starX(c)) + (y - starY(p)) * (y - starY(p));
                    // Light ends at 60 pixels, well short of the 300-pixel spacing, so each halo
                    // holds one star's colour.
                    if (d2 > 3600.0) continue;
                    const double v = kStarPeaks[p] * std::pow(1.0 + d2 / 4.0, -2.8) / luminance;
                    for (std::size_t k = 0; k < 3; ++k) {
                        linear[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                static_cast<std::size_t>(x)) *
                                   3 +
                               k] += v * rgb[k];
                    }
                }
            }
        }
    }
    std::vector<std::uint8_t> out(linear.size());
    std::uint64_t state = 3;
    for (std::size_t i = 0; i < linear.size(); ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // At most 0.0025 either way, less than the darkest sky level of 0.01, so the noise alone
        // never clips the sky at zero.
        const double noise = (static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5) * 0.005;
        const double level = velmora::fixtures::nebulaStretch(std::clamp(linear[i] + noise, 0.0, 1.0));
        out[i] = static_cast<std::uint8_t>(std::lround(std::clamp(level, 0.0, 1.0) * 255.0));
    }
    return out;
}

}  // namespace

TEST(StarGlowColour, TheRenderedGlowKeepsTheHaloHueAtEverySetting) {
    // What a user sees: the light the glow adds around a star (3 to 30 px)
    // against the star's own halo (2 to 7 px, above the sky), in 8-bit levels.
    // The glow carries the star's colour in light, boosted by the setting; a
    // boost of 1.3 times the measured colour put a red star's glow 0.15 away
    // from its halo at full strength.
    constexpr std::int32_t kWidth = 4 * kGap;
    constexpr std::int32_t kHeight = 3 * kGap;
    const std::vector<std::uint8_t> rgb = colouredStarsScene(kWidth, kHeight);
    std::vector<float> input(rgb.size());
    // The render gets the very 8-bit levels the analysis sees, so output minus input is the glow
    // alone.
    for (std::size_t i = 0; i < rgb.size(); ++i) input[i] = static_cast<float>(rgb[i] / 255.0);
    std::array<double, 3> sky{};
    for (std::size_t ch = 0; ch < 3; ++ch) {
        std::vector<std::uint8_t> levels;
        for (std::size_t i = ch; i < rgb.size(); i += 3) levels.push_back(rgb[i]);
        // The median stands for the sky: the twelve discs cover about 13 percent of the picture
        // and cannot move it far. The element at the middle index is valid only after nth_element
        // has run.
        std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
        sky[ch] = levels[levels.size() / 2];
    }
    struct Setting {
        double amount;
        double strength;
        double saturation;
    };
    // One gentle setting, then full strength with the measured colour, doubled and quadrupled.
    for (const Setting& setting : {Setting{30.0, 0.6, 200.0}, Setting{100.0, 3.0, 100.0}, Setting{100.0, 3.0, 200.0},
                                   Setting{100.0, 3.0, 400.0}}) {
        sg::Settings settings;
        settings.amount = setting.amount;
        settings.glowStrength = setting.strength;
        settings.colorSaturation = setting.saturation;
        const sg::StarCatalog catalog = sg::AnalyzeRgb8(rgb.data(), kWidth, kHeight, settings, nullptr);
        const sg::GlowRenderResult r =
            sg::RenderGlowLayer(input.data(), kWidth, kHeight, catalog, settings, nullptr, 0, 0);
        int judged = 0;
        for (std::size_t c = 0; c < kStarColours.size(); ++c) {
            for (std::size_t p = 0; p < kStarPeaks.size(); ++p) {
                std::array<double, 3> halo{};
                std::array<double, 3> added{};
                for (std::int32_t y = 0; y < kHeight; ++y) {
                    for (std::int32_t x = 0; x < kWidth; ++x) {
                        const double d = std::hypot(x - starX(c), y - starY(p));
                        if (d >= 30.0) continue;
                        const std::size_t k = (static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)) * 3;
                        for (std::size_t ch = 0; ch < 3; ++ch) {
                            // Rounded as an 8-bit export would be. A channel may reach 255 only
                            // where the input already stood at 250 or more.
                            const long out = std::lround(r.image[k + ch] * 255.0F);
                            ASSERT_FALSE(out >= 255 && rgb[k + ch] < 250) << "clipped by the glow";
                            // The halo ring leaves out the core, where clipping has washed the
                            // colour out. Subtracting the sky keeps its tint out of the star's
                            // shares.
                            if (d >= 2.0 && d < 7.0) halo[ch] += rgb[k + ch] - sky[ch];
                            if (d >= 3.0) added[ch] += static_cast<double>(out - rgb[k + ch]);
                        }
                    }
                }
                // Two hundred levels summed over the ring and its channels. Below that, rounding
                // would dominate the shares, and a sum of zero would divide by zero.
                if (added[0] + added[1] + added[2] < 200.0) continue;  // no glow to judge
                ++judged;
                const std::array<double, 3> seen = shares(halo[0], halo[1], halo[2]);
                const std::array<double, 3> glow = shares(added[0], added[1], added[2]);
                for (std::size_t ch = 0; ch < 3; ++ch) {
                    EXPECT_NEAR(glow[ch], seen[ch], 0.12)
                        << "colour " << c << ", peak " << kStarPeaks[p] << ", amount " << setting.amount
                        << ", saturation " << setting.saturation << ", channel " << ch;
                }
            }
        }
        // At full amount all 4 * 3 = 12 stars must glow enough to be judged; at amount 30 two are
        // enough.
        EXPECT_GE(judged, setting.amount > 50.0 ? 12 : 2) << setting.amount;
    }
}
