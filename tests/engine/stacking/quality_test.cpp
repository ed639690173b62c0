/*
 * Checks how Lights are scored against the medians of their own filter group and how those scores
 * become quality and weight. The tests fill a Session through add, which keeps images, catalogs,
 * registrations and member flags in step by index, then call score, which writes its results into
 * the registrations. Expected values come from hand-worked sums, from sweeps of one measure, and
 * from marker values that must survive where scoring has to leave a record alone.
 */
#include "stacking/quality.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using velmora::imaging::ImageBuffer;
using velmora::stacking::AnalysisCatalog;
using velmora::stacking::Registration;
using velmora::stacking::scoreFrameQualityByGroup;
using velmora::stacking::scoreHigherIsBetter;
using velmora::stacking::scoreLowerIsBetter;
using velmora::stacking::Settings;

// The defaults serve as the middle Light of the tests. The brace lists below fill the fields by
// position, so reordering them would silently change the test data.
struct LightMeasures {
    double fwhm = 3.0;
    double eccentricity = 0.17;
    double snr = 40.0;
    double noise = 0.01;
    double flux = 2.5;
    std::uint64_t stars = 200;
    bool valid = true;
};

// Lights of one or more analysis groups, as the stacking run hands them over:
// the catalogs, and registrations holding the copied measures.
struct Session {
    std::vector<ImageBuffer> images;
    std::vector<AnalysisCatalog> catalogs;
    std::vector<Registration> registrations;
    std::vector<bool> members;

    void add(const LightMeasures& m, const char* filter = "L") {
        ImageBuffer image;
        image.width = 100;
        image.height = 80;
        image.channels = 1;
        image.metadata["VLFILTER"] = filter;
        images.push_back(image);
        AnalysisCatalog catalog;
        // Just the number of stars is set; the records themselves stay at their defaults.
        catalog.stars.resize(static_cast<std::size_t>(m.stars));
        catalog.fwhm = m.fwhm;
        catalog.eccentricity = m.eccentricity;
        catalog.snr = m.snr;
        catalog.noise = m.noise;
        catalog.flux = m.flux;
        catalogs.push_back(catalog);
        Registration r;
        // The same measures go into catalog and registration, while flux and star count live in
        // the catalog alone.
        r.fwhm = m.fwhm;
        r.eccentricity = m.eccentricity;
        r.snr = m.snr;
        r.noise = m.noise;
        r.valid = m.valid;
        registrations.push_back(r);
        members.push_back(true);
    }

    void score(bool weighting) {
        // The pointers are gathered here and not in add, because a later push_back may reallocate
        // images and leave earlier pointers dangling.
        std::vector<const ImageBuffer*> frames;
        for (const ImageBuffer& image : images) frames.push_back(&image);
        Settings settings;
        settings.qualityWeighting = weighting;
        scoreFrameQualityByGroup(frames, catalogs, members, settings, registrations);
    }
};

TEST(QualityScores, ScoreFunctions) {
    // A value equal to the median scores 50 and the ratio scales it: 50 * 15 / 10 = 75. A ratio of
    // 4 would give 200 and is capped at 100.
    EXPECT_EQ(scoreHigherIsBetter(10.0, 10.0), 50.0);
    EXPECT_EQ(scoreHigherIsBetter(15.0, 10.0), 75.0);
    EXPECT_EQ(scoreHigherIsBetter(40.0, 10.0), 100.0);
    EXPECT_EQ(scoreLowerIsBetter(1.5, 3.0), 100.0);  // half the median FWHM
    EXPECT_EQ(scoreLowerIsBetter(6.0, 3.0), 25.0);
    for (const double bad : {0.0, -1.0, std::nan("")}) {
        EXPECT_EQ(scoreHigherIsBetter(bad, 10.0), 50.0);
        EXPECT_EQ(scoreHigherIsBetter(10.0, bad), 50.0);
        EXPECT_EQ(scoreLowerIsBetter(bad, 10.0), 50.0);
        EXPECT_EQ(scoreLowerIsBetter(10.0, bad), 50.0);
    }
    // Infinity over infinity has no defined ratio, so the neutral 50 is expected and not the cap.
    const double inf = INFINITY;
    EXPECT_EQ(scoreHigherIsBetter(inf, inf), 50.0);
}

TEST(QualityScores, MemberAtTheGroupMediansScoresTheWorkedExample) {
    Session session;
    LightMeasures better;
    better.fwhm = 2.0;
    better.snr = 60.0;
    better.stars = 300;
    LightMeasures worse;
    worse.fwhm = 4.5;
    worse.snr = 20.0;
    worse.stars = 100;
    session.add(better);
    session.add(LightMeasures{});  // the median in every measure, eccentricity 0.17
    session.add(worse);
    session.score(true);
    const Registration& median = session.registrations[1];
    EXPECT_NEAR(median.transparency, 50.0, 1e-9);
    EXPECT_NEAR(median.cloud, 50.0, 1e-9);
    // Four measures at their medians give 50 each with weights 0.28, 0.28, 0.14 and 0.16, which
    // makes 43. The remaining 0.14 goes to eccentricity, where 0.17 scores 80 and adds 11.2, for
    // 54.2 in all. The weight of 0.6565 equals 0.25 + 0.75 * 0.542.
    EXPECT_NEAR(median.quality, 54.2, 1e-9);
    EXPECT_NEAR(median.weight, 0.6565, 1e-9);
    EXPECT_TRUE(median.accepted);
    EXPECT_GT(session.registrations[0].quality, median.quality);
    EXPECT_LT(session.registrations[2].quality, median.quality);

    // Scoring the same session again must replace the weights of the first pass.
    session.score(false);
    for (const Registration& r : session.registrations) EXPECT_EQ(r.weight, 1.0);

    // Alone in its group, a Light is its own median.
    Session alone;
    alone.add(better);
    alone.score(true);
    EXPECT_NEAR(alone.registrations[0].quality, 54.2, 1e-9);
}

TEST(QualityScores, WorseFwhmOrFewerStarsNeverRaiseQuality) {
    const std::vector<LightMeasures> others = {{2.4, 0.1, 55.0, 0.011, 3.0, 260}, {3.1, 0.2, 35.0, 0.009, 2.0, 180},
                                               {3.8, 0.3, 30.0, 0.012, 1.5, 150}, {2.9, 0.15, 45.0, 0.010, 2.2, 210}};
    const auto qualityOf = [&](const LightMeasures& probe) {
        // A new session for each probe, since the probe itself takes part in the medians and score
        // writes into the records.
        Session session;
        for (const LightMeasures& m : others) session.add(m);
        session.add(probe);
        session.score(true);
        return session.registrations.back().quality;
    };
    LightMeasures probe;
    // Above the highest possible quality of 100, so the first comparison holds.
    double previous = 101.0;
    for (double fwhm = 1.0; fwhm <= 8.0; fwhm += 0.25) {
        probe.fwhm = fwhm;
        const double quality = qualityOf(probe);
        EXPECT_LE(quality, previous) << "fwhm " << fwhm;
        previous = quality;
    }
    // The sweep alone would also pass if quality never changed; this demands a real drop between
    // the default FWHM of 3 and 8.
    EXPECT_LT(previous, qualityOf(LightMeasures{}));
    probe = LightMeasures{};
    previous = 101.0;
    // The counter is unsigned, so the step must divide 600: it then lands on 0 and ends the loop
    // instead of wrapping round.
    for (std::uint64_t stars = 600; stars > 0; stars -= 20) {
        probe.stars = stars;
        const double quality = qualityOf(probe);
        EXPECT_LE(quality, previous) << "stars " << stars;
        previous = quality;
    }
    EXPECT_LT(previous, qualityOf(LightMeasures{}));
}

TEST(QualityScores, GroupsInvalidLightsAndNonMembers) {
    Session session;
    session.add(LightMeasures{}, "L");
    session.add(LightMeasures{2.0, 0.85, 80.0, 0.005, 5.0, 400}, "Ha");  // scored only against Ha
    LightMeasures broken;
    broken.valid = false;
    broken.fwhm = 0.1;  // an invalid Light does not enter the medians
    session.add(broken, "L");
    session.add(LightMeasures{}, "L");
    session.members[3] = false;
    // Marker values that scoring would overwrite if it treated this non-member as part of the
    // group.
    session.registrations[3].quality = 12.0;
    session.registrations[3].weight = 0.3;
    session.registrations[2].transparency = 7.0;
    session.registrations[2].cloud = 9.0;
    session.score(true);

    EXPECT_NEAR(session.registrations[0].quality, 54.2, 1e-9);
    // Ha's only valid Light is its own median; its eccentricity of 0.85 scores 0.
    EXPECT_NEAR(session.registrations[1].quality, 0.28 * 50 * 2 + 0.14 * 50 + 0.16 * 50, 1e-9);
    EXPECT_EQ(session.registrations[2].quality, 0.0);
    EXPECT_EQ(session.registrations[2].weight, 0.0);
    EXPECT_FALSE(session.registrations[2].accepted);
    EXPECT_EQ(session.registrations[2].transparency, 7.0);
    EXPECT_EQ(session.registrations[2].cloud, 9.0);
    EXPECT_EQ(session.registrations[3].quality, 12.0);
    EXPECT_EQ(session.registrations[3].weight, 0.3);

    // Sequences of unequal length: indexes beyond the shortest are not members.
    session.members.resize(1);
    // Index 1 now lies past the end of members, so the negative marker must still be there after
    // scoring.
    session.registrations[1].quality = -1.0;
    session.score(true);
    EXPECT_EQ(session.registrations[1].quality, -1.0);
}

}  // namespace
