/*
 * Checks how buildRegistrations turns star catalogs into one record per light. With a catalog for
 * each light, records carry its measurements, rank sharper stars higher and reject a starless
 * frame; with too few catalogs, each light gets a neutral record instead.
 */
#include "stacking/registrations.h"

#include <gtest/gtest.h>

#include <vector>

#include "fixtures/images.h"

namespace {

using velmora::imaging::CalibrationFrame;
using velmora::stacking::AnalysisCatalog;
using velmora::stacking::buildRegistrations;
using velmora::stacking::Settings;

// Only star count and FWHM vary between catalogs, so a difference in score between two of them
// must come from those.
AnalysisCatalog catalog(std::size_t stars, double fwhm) {
    AnalysisCatalog c;
    c.stars.resize(stars);
    c.fwhm = fwhm;
    c.eccentricity = 0.1;
    c.snr = 30.0;
    c.background = 0.2;
    c.noise = 0.01;
    c.flux = 1.0;
    return c;
}

TEST(BuildRegistrations, ScoresEachLightFromItsCatalog) {
    // The three lights are identical copies, leaving the catalogs as the only source of differing
    // results.
    const std::vector<CalibrationFrame> lights(3, {velmora::fixtures::monoFrame(8, 6, 1.0F), 0, 60.0});
    Settings settings;
    settings.qualityWeighting = true;
    // Catalogs pair with lights by index.
    const auto records = buildRegistrations(lights, {catalog(40, 2.0), catalog(40, 4.0), catalog(0, 0.0)}, settings);
    ASSERT_EQ(records.size(), 3U);
    EXPECT_TRUE(records[0].valid);
    EXPECT_EQ(records[0].referenceStars, 40U);
    EXPECT_EQ(records[0].frameStars, 40U);
    EXPECT_EQ(records[0].matches, 40U);
    EXPECT_DOUBLE_EQ(records[1].fwhm, 4.0);
    EXPECT_DOUBLE_EQ(records[1].noise, 0.01);
    EXPECT_GT(records[0].quality, records[1].quality);  // sharper stars
    EXPECT_TRUE(records[0].accepted);
    EXPECT_GT(records[0].weight, records[1].weight);
    // No star: not usable, out of the integration.
    EXPECT_FALSE(records[2].valid);
    EXPECT_FALSE(records[2].accepted);
    EXPECT_EQ(records[2].weight, 0.0);
}

TEST(BuildRegistrations, CatalogsThatDoNotPairUpGiveDefaultRecords) {
    const std::vector<CalibrationFrame> lights(2, {velmora::fixtures::monoFrame(8, 6, 1.0F), 0, 60.0});
    // One catalog for two lights: even the first light, which has a catalog at its index, must get
    // defaults.
    const auto records = buildRegistrations(lights, {catalog(40, 2.0)}, Settings{});
    ASSERT_EQ(records.size(), 2U);
    for (const auto& r : records) {
        EXPECT_FALSE(r.valid);
        // Unlike a starless light, an unscored one stays in the integration at weight 1.
        EXPECT_TRUE(r.accepted);
        EXPECT_EQ(r.weight, 1.0);
        EXPECT_EQ(r.scale, 1.0);
        EXPECT_EQ(r.a, 1.0);
        EXPECT_EQ(r.matches, 0U);
        EXPECT_EQ(r.quality, 0.0);
    }
}

}  // namespace
