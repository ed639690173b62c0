#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "fixtures/nebula_field.h"
#include "starglow/star_glow.h"

// A star on a bright nebula knot against the same star on plain sky. The sky
// rings the measurement takes lie on the knot's flanks, below the pedestal the
// star stands on, so the knot's light was counted as the star's: a faint star
// became a large bright one and washed the knot and its filaments out.

namespace {

namespace sg = velmora::starglow;

constexpr std::int32_t kWidth = 360;
constexpr std::int32_t kHeight = 200;
constexpr double kStarY = 98.4;
constexpr double kOnKnotX = 92.3;
constexpr double kOnSkyX = 272.3;

void addStar(std::vector<double>& linear, double cx, double cy, double peak) {
    for (std::int32_t y = 0; y < kHeight; ++y) {
        for (std::int32_t x = 0; x < kWidth; ++x) {
            const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            const double v = peak * std::pow(1.0 + d2 / 4.0, -2.8);
            for (std::size_t c = 0; c < 3; ++c) linear[(static_cast<std::size_t>(y) * kWidth + x) * 3 + c] += v;
        }
    }
}

// Linear light: a faint sky, a pink knot crossed by filaments, the star on it,
// its twin on plain sky and a row of field stars above and below; stretched
// and quantised to 8 bits.
std::vector<std::uint8_t> knotField() {
    std::vector<double> linear(static_cast<std::size_t>(kWidth) * kHeight * 3);
    const double pink[3] = {1.0, 0.35, 0.55};
    for (std::int32_t y = 0; y < kHeight; ++y) {
        for (std::int32_t x = 0; x < kWidth; ++x) {
            const double dx = x - 100.0;
            const double knot = 0.16 * std::exp(-(dx * dx / 1400.0 + (y - 100.0) * (y - 100.0) / 400.0));
            double filaments = 0.0;
            for (int k = 0; k < 3; ++k) {
                const double centre = 84.0 + 16.0 * k + 14.0 * std::sin(dx / 30.0 + k);
                filaments += 0.05 * std::exp(-(y - centre) * (y - centre) / 4.0 - dx * dx / 6400.0);
            }
            for (std::size_t c = 0; c < 3; ++c) {
                linear[(static_cast<std::size_t>(y) * kWidth + x) * 3 + c] = 0.01 + (knot + filaments) * pink[c];
            }
        }
    }
    addStar(linear, kOnKnotX, kStarY, 0.5);
    addStar(linear, kOnSkyX, kStarY, 0.5);
    for (int k = 0; k < 8; ++k) {
        addStar(linear, 22.6 + 45.0 * k, 24.7, 0.3 + 0.05 * k);
        addStar(linear, 40.1 + 45.0 * k, 176.2, 0.6 - 0.05 * k);
    }
    std::vector<std::uint8_t> rgb(linear.size());
    std::uint64_t state = 11;
    for (std::size_t i = 0; i < linear.size(); ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const double noise = (static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5) * 0.003;
        const double level = velmora::fixtures::nebulaStretch(std::clamp(linear[i] + noise, 0.0, 1.0));
        rgb[i] = static_cast<std::uint8_t>(std::lround(std::clamp(level, 0.0, 1.0) * 255.0));
    }
    return rgb;
}

const sg::CatalogStar* starAt(const sg::StarCatalog& catalog, double x, double y) {
    const auto it = std::find_if(catalog.stars.begin(), catalog.stars.end(),
                                 [&](const sg::CatalogStar& s) { return std::hypot(s.x - x, s.y - y) < 2.0; });
    return it == catalog.stars.end() ? nullptr : &*it;
}

// Mean luminance the render added between 8 and 16 pixels from (x, y).
double liftAround(const std::vector<std::uint8_t>& input, const std::vector<float>& image, double x, double y) {
    double sum = 0.0;
    int count = 0;
    for (std::int32_t py = 0; py < kHeight; ++py) {
        for (std::int32_t px = 0; px < kWidth; ++px) {
            const double d = std::hypot(px - x, py - y);
            if (d < 8.0 || d >= 16.0) continue;
            const std::size_t k = (static_cast<std::size_t>(py) * kWidth + static_cast<std::size_t>(px)) * 3;
            const double weights[3] = {0.2126, 0.7152, 0.0722};
            for (std::size_t c = 0; c < 3; ++c) sum += weights[c] * (image[k + c] - input[k + c] / 255.0);
            ++count;
        }
    }
    return sum / count;
}

}  // namespace

TEST(StarGlowNebulaKnot, AStarOnAKnotGlowsByItsOwnLight) {
    const std::vector<std::uint8_t> rgb = knotField();
    sg::Settings settings;
    settings.amount = 100.0;
    const sg::StarCatalog catalog = sg::AnalyzeRgb8(rgb.data(), kWidth, kHeight, settings, nullptr);
    const sg::CatalogStar* onKnot = starAt(catalog, kOnKnotX, kStarY);
    const sg::CatalogStar* onSky = starAt(catalog, kOnSkyX, kStarY);
    ASSERT_NE(onKnot, nullptr);
    ASSERT_NE(onSky, nullptr);
    // Found once each: the knot's filaments gave the detector a second peak
    // whose centroid settled on the same star, and it glowed twice.
    for (const double x : {kOnKnotX, kOnSkyX}) {
        EXPECT_EQ(std::count_if(catalog.stars.begin(), catalog.stars.end(),
                                [&](const sg::CatalogStar& s) { return std::hypot(s.x - x, s.y - kStarY) < 4.0; }),
                  1)
            << x;
    }
    // The knot lifts what the star stands on, not the star: as wide and as
    // bright as its twin at most, within the measurements' scatter.
    EXPECT_LE(onKnot->radius, 1.3 * onSky->radius);
    EXPECT_LE(onKnot->supportRadius, 1.3 * onSky->supportRadius);
    EXPECT_LE(onKnot->coreRadius + onKnot->plateauRadius, 1.3 * (onSky->coreRadius + onSky->plateauRadius));
    EXPECT_LE(onKnot->flux, 1.3 * onSky->flux);
    EXPECT_LE(onKnot->sizeClass, onSky->sizeClass);

    std::vector<float> input(rgb.size());
    for (std::size_t i = 0; i < rgb.size(); ++i) input[i] = static_cast<float>(rgb[i] / 255.0);
    const sg::GlowRenderResult r = sg::RenderGlowLayer(input.data(), kWidth, kHeight, catalog, settings, nullptr, 0, 0);
    const double knotLift = liftAround(rgb, r.image, kOnKnotX, kStarY);
    const double skyLift = liftAround(rgb, r.image, kOnSkyX, kStarY);
    EXPECT_GT(skyLift, 0.5 / 255.0);  // the twin does glow
    EXPECT_LE(knotLift, 1.3 * skyLift + 1.0 / 255.0) << "knot " << knotLift * 255 << ", sky " << skyLift * 255;
}
