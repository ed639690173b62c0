/*
 * Pins down what the scaled registration catalog derives from a list of stars: unique identifiers,
 * positions and sizes at the reduced analysis scale, and one brightness weight per star. Each test
 * builds its stars through a small helper, calls the builder and compares the outcome with values
 * worked out by hand.
 */
#include "landscape/scaled_catalog.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmora::landscape {
namespace {

using stardetection::StarRecord;
// Generated identifiers start above the top bit, away from small ids such as 7.
constexpr std::uint64_t kBase = std::uint64_t{1} << 63;

StarRecord star(std::uint64_t id, double x, double y) {
    StarRecord s;
    s.id = id;
    s.x = x;
    s.y = y;
    return s;
}

TEST(ScaledCatalog, IdentifiersStayUniqueAndPreferTheStarsOwn) {
    // The expected replacements equal kBase plus the star's position counted from 1, and stars are
    // served in order. In the last row the second star receives kBase + 2, so the third, which
    // carries that id itself, moves on to kBase + 3.
    const struct {
        const char* name;
        std::vector<std::uint64_t> given;
        std::vector<std::uint64_t> expected;
    } cases[] = {
        {"duplicate 7", {7, 7}, {7, kBase + 2}},
        {"zero", {0}, {kBase + 1}},
        {"own id taken by a generated one", {0, kBase + 1, 0}, {kBase + 1, kBase + 2, kBase + 3}},
        {"generated skips a later own id", {5, 5, kBase + 2}, {5, kBase + 2, kBase + 3}},
    };
    for (const auto& c : cases) {
        std::vector<StarRecord> stars;
        // Stars at the same position must all survive, as the size check below shows.
        for (const std::uint64_t id : c.given) stars.push_back(star(id, 10, 10));
        const auto catalog = buildScaledRegistrationCatalog(stars, 100, 100, 100);
        ASSERT_EQ(catalog.stars.size(), c.expected.size()) << c.name;
        for (std::size_t k = 0; k < c.expected.size(); ++k) EXPECT_EQ(catalog.stars[k].id, c.expected[k]) << c.name;
    }
}

TEST(ScaledCatalog, ScaleAndPositions) {
    const std::vector<StarRecord> stars{star(1, 100.0, 250.25), star(2, 5999.0, 0.0)};
    // A limit above the longer side must not enlarge anything: the scale stays 1.
    const auto full = buildScaledRegistrationCatalog(stars, 6000, 4000, 6144);
    EXPECT_EQ(full.analysisWidth, 6000u);
    EXPECT_EQ(full.analysisHeight, 4000u);
    for (const auto& s : full.stars) {
        EXPECT_DOUBLE_EQ(s.x, s.imageX);
        EXPECT_DOUBLE_EQ(s.y, s.imageY);
    }
    const auto half = buildScaledRegistrationCatalog(stars, 6000, 4000, 3000);
    EXPECT_EQ(half.analysisWidth, 3000u);
    EXPECT_EQ(half.analysisHeight, 2000u);
    EXPECT_EQ(half.imageWidth, 6000u);
    EXPECT_EQ(half.imageHeight, 4000u);
    // Scaling acts on pixel centres: (100 + 0.5) * 0.5 - 0.5 = 49.75, and likewise (250.25 + 0.5)
    // * 0.5 - 0.5 = 124.875.
    EXPECT_DOUBLE_EQ(half.stars[0].x, 49.75);  // pixel centres stay aligned
    EXPECT_DOUBLE_EQ(half.stars[0].y, 124.875);
    EXPECT_DOUBLE_EQ(half.stars[0].imageY, 250.25);

    // A very thin image keeps at least one analysis pixel on its short side;
    // a maximum dimension of 0 counts as 1.
    const auto thin = buildScaledRegistrationCatalog(stars, 1000, 1, 0);
    EXPECT_EQ(thin.analysisWidth, 1u);
    EXPECT_EQ(thin.analysisHeight, 1u);
}

TEST(ScaledCatalog, BrightnessWeightTakesTheFirstUsableMeasure) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The order of preference is snr, peak, confidence, flux, and a measure counts only when
    // finite and above zero. In the fourth row infinity, 0 and NaN are passed over and flux gives
    // 90; with nothing usable the weight is 0.
    const struct {
        double snr, peak, confidence, flux, expected;
    } cases[] = {
        {25.0, 0.3, 0.25, 90.0, 25.0}, {nan, 0.4, 0.25, 90.0, 0.4}, {0.0, -1.0, 0.25, 90.0, 0.25},
        {inf, 0.0, nan, 90.0, 90.0},   {0.0, 0.0, 0.0, -3.0, 0.0},
    };
    for (const auto& c : cases) {
        StarRecord s = star(1, 1, 1);
        s.snr = c.snr;
        s.peak = c.peak;
        s.confidence = c.confidence;
        s.flux = c.flux;
        // The chosen weight is delivered in the catalog star's flux field, whichever measure it
        // came from.
        EXPECT_EQ(buildScaledRegistrationCatalog({s}, 10, 10, 10).stars[0].flux, c.expected);
    }
}

}  // namespace
}  // namespace velmora::landscape
