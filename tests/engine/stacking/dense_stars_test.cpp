#include "stacking/dense_stars.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "fixtures/float_field.h"
#include "fixtures/random.h"
#include "stacking/frame_statistics.h"

namespace {

using velmora::fixtures::FieldStar;
using velmora::fixtures::FloatFieldOptions;
using velmora::fixtures::renderFloatField;
using velmora::fixtures::scatterStars;
using velmora::imaging::ImageBuffer;
using velmora::stacking::AnalysisCatalog;
using velmora::stacking::detectDenseStars;

// Distance from (x, y) to the nearest true star, through a grid of 64 px cells.
class TruthIndex {
public:
    explicit TruthIndex(const std::vector<FieldStar>& stars) : stars_(stars) {
        for (std::size_t i = 0; i < stars.size(); ++i) cells_[key(stars[i].x, stars[i].y)].push_back(i);
    }
    // The nearest true star, nullptr when none is within 64 px.
    const FieldStar* nearest(double x, double y) const {
        const FieldStar* nearestStar = nullptr;
        double best = 1e300;
        for (int gy = -1; gy <= 1; ++gy) {
            for (int gx = -1; gx <= 1; ++gx) {
                const auto found = cells_.find(key(x + gx * kCell, y + gy * kCell));
                if (found == cells_.end()) continue;
                for (const std::size_t i : found->second) {
                    const double distance = std::hypot(stars_[i].x - x, stars_[i].y - y);
                    if (distance < best) {
                        best = distance;
                        nearestStar = &stars_[i];
                    }
                }
            }
        }
        return nearestStar;
    }

private:
    static constexpr double kCell = 64.0;
    static std::uint64_t key(double x, double y) {
        const auto cx = static_cast<std::uint64_t>(std::max(x, 0.0) / kCell);
        const auto cy = static_cast<std::uint64_t>(std::max(y, 0.0) / kCell);
        return (cx << 32) | cy;
    }
    const std::vector<FieldStar>& stars_;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> cells_;
};

// The frame size and star budget of the stacking run's wide-field stage.
TEST(DetectDenseStars, LargeFieldMapsPositionsBackAndMeasuresWidth) {
    const std::uint64_t width = 8000;
    const std::uint64_t height = 6000;
    const std::uint64_t maxDimension = 6144;  // scale 0.768: 6144 x 4608
    const std::uint64_t maxStars = 4500;
    // Twice the budget in real stars, so the catalog is made of stars and not of noise peaks.
    const double fwhm = 2.5;
    const std::vector<FieldStar> truth =
        scatterStars(2 * maxStars, width, height, 12.0, 20.0, fwhm, 0.1, 0.8, 2024);
    ASSERT_EQ(truth.size(), 2 * maxStars);
    FloatFieldOptions options;
    options.width = width;
    options.height = height;
    options.sky = 0.1;
    options.noiseSigma = 0.005;
    options.seed = 99;
    const ImageBuffer image = renderFloatField(options, truth);

    AnalysisCatalog catalog;
    detectDenseStars(catalog, image, maxStars, maxDimension, 0);
    ASSERT_EQ(catalog.stars.size(), maxStars);

    const TruthIndex index(truth);
    std::uint64_t mapped = 0;
    double worst = 0.0;
    double sumDx = 0.0;
    double sumDy = 0.0;
    for (std::size_t i = 0; i < catalog.stars.size(); ++i) {
        const auto& star = catalog.stars[i];
        EXPECT_EQ(star.id, i + 1);
        if (i > 0) {
            EXPECT_LE(star.snr, catalog.stars[i - 1].snr);
        }
        const FieldStar* source = index.nearest(star.x, star.y);
        ASSERT_NE(source, nullptr);
        const double distance = std::hypot(star.x - source->x, star.y - source->y);
        if (distance <= 0.3) ++mapped;
        worst = std::max(worst, distance);
        sumDx += star.x - source->x;
        sumDy += star.y - source->y;
    }
    EXPECT_EQ(mapped, catalog.stars.size()) << "worst position error " << worst << " px";
    // No systematic shift from the mapping back to full resolution.
    EXPECT_NEAR(sumDx / static_cast<double>(maxStars), 0.0, 0.03);
    EXPECT_NEAR(sumDy / static_cast<double>(maxStars), 0.0, 0.03);

    // The axes are the moment sigmas, so the width measure of a Gaussian star is
    // half its FWHM; round stars have a small ellipticity.
    EXPECT_NEAR(2.0 * catalog.fwhm, fwhm, 0.05 * fwhm);
    EXPECT_LT(catalog.eccentricity, 0.2);
    EXPECT_GT(catalog.snr, 10.0);
    EXPECT_GT(catalog.flux, 0.0);
    // The high-pass removes the sky: the residual sits at 0, with the downscaled noise.
    EXPECT_NEAR(catalog.background, 0.0, 0.001);
    EXPECT_GT(catalog.noise, 0.0);
    EXPECT_LT(catalog.noise, options.noiseSigma);
    EXPECT_GT(catalog.elapsedMs, 0.0);
}

// 2000 x 1600 frame, grid cells of 100 x 100 px: 80 bright stars packed into
// one cell (the first four clearly the brightest), one faint star in each of
// `spread` other cells.
ImageBuffer clusterField(std::uint64_t spread) {
    std::vector<FieldStar> stars;
    for (std::uint64_t i = 0; i < 80; ++i) {
        const double peak = i < 4 ? 0.9 - 0.15 * static_cast<double>(i) : 0.2;
        stars.push_back({10.0 + 9.0 * static_cast<double>(i % 9), 10.0 + 9.0 * static_cast<double>(i / 9), 3.0, peak});
    }
    for (std::uint64_t i = 0; i < spread; ++i) {
        const std::uint64_t cell = 1 + i;  // skip the cluster's cell
        stars.push_back({50.0 + 100.0 * static_cast<double>(cell % 20), 50.0 + 100.0 * static_cast<double>(cell / 20),
                         3.0, 0.1});
    }
    FloatFieldOptions options;
    options.width = 2000;
    options.height = 1600;
    options.noiseSigma = 0.002;
    return renderFloatField(options, stars);
}

TEST(DetectDenseStars, BrightClusterCannotTakeTheWholeBudget) {
    AnalysisCatalog catalog;
    detectDenseStars(catalog, clusterField(100), 64, 6144, 0);
    ASSERT_EQ(catalog.stars.size(), 64U);
    std::vector<const velmora::stardetection::StarRecord*> inCluster;
    for (const auto& star : catalog.stars) {
        if (star.x < 100.0 && star.y < 100.0) inCluster.push_back(&star);
    }
    // Quota ceil(64 / 320) = 1: the brightest cluster star, the other 63 from 63 other cells.
    ASSERT_EQ(inCluster.size(), 1U);
    EXPECT_NEAR(inCluster[0]->x, 10.0, 0.05);
    EXPECT_NEAR(inCluster[0]->y, 10.0, 0.05);

    // Alone, the cluster fills the budget on the second pass, brightest first.
    detectDenseStars(catalog, clusterField(0), 4, 6144, 0);
    ASSERT_EQ(catalog.stars.size(), 4U);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(catalog.stars[i].x, 10.0 + 9.0 * static_cast<double>(i), 0.05);
        EXPECT_NEAR(catalog.stars[i].y, 10.0, 0.05);
    }
}

// A satellite streak across the frame, brighter than most stars and wide enough
// to pass the moment tests, must not take the star budget: the catalog stays
// made of the stars, with nothing on the streak but stars that lie under it.
TEST(DetectDenseStars, SatelliteStreakDoesNotTakeTheBudget) {
    // More stars than the budget, so that no grid cell is left to noise peaks.
    const std::uint64_t width = 1600, height = 1000, budget = 300;
    const std::vector<FieldStar> truth = scatterStars(3 * budget, width, height, 12.0, 15.0, 3.0, 0.05, 0.5, 17);
    FloatFieldOptions options;
    options.width = width;
    options.height = height;
    options.noiseSigma = 0.004;
    options.seed = 4;
    const TruthIndex index(truth);
    // The streak's centre line: y = 150 + 0.45 x, from border to border.
    const double slope = 0.45, norm = std::sqrt(1.0 + slope * slope);
    const auto streakDistance = [&](double x, double y) { return std::fabs(y - 150.0 - slope * x) / norm; };
    for (const double streakWidth : {3.0, 6.0}) {
        ImageBuffer image = renderFloatField(options, truth);
        for (std::uint64_t y = 0; y < height; ++y)
            for (std::uint64_t x = 0; x < width; ++x)
                if (streakDistance(static_cast<double>(x), static_cast<double>(y)) <= streakWidth / 2.0)
                    image.pixels[y * width + x] += 0.6F;
        AnalysisCatalog catalog;
        detectDenseStars(catalog, image, budget, 6144, 0);
        ASSERT_EQ(catalog.stars.size(), budget);
        std::uint64_t onStreak = 0, stars = 0;
        for (const auto& star : catalog.stars) {
            const FieldStar* source = index.nearest(star.x, star.y);
            const bool real = source != nullptr && std::hypot(star.x - source->x, star.y - source->y) <= 1.5;
            if (real)
                ++stars;
            else if (streakDistance(star.x, star.y) <= streakWidth / 2.0 + 2.0)
                ++onStreak;
        }
        EXPECT_EQ(onStreak, 0U) << "streak width " << streakWidth;
        EXPECT_GE(stars, budget * 95 / 100) << "streak width " << streakWidth;
    }
}

TEST(DetectDenseStars, SmallFramesBordersAndRejectedInput) {
    FloatFieldOptions options;
    options.width = 100;
    options.height = 50;
    options.noiseSigma = 0.002;
    // Unscaled frame: positions come back as they are; a star 3 px from the
    // border is never a candidate.
    const ImageBuffer small = renderFloatField(options, {{50.3, 20.6, 3.0, 0.5}, {3.0, 25.0, 3.0, 0.9}});
    AnalysisCatalog catalog;
    detectDenseStars(catalog, small, 10, 6144, 0);
    ASSERT_FALSE(catalog.stars.empty());
    EXPECT_NEAR(catalog.stars[0].x, 50.3, 0.1);
    EXPECT_NEAR(catalog.stars[0].y, 20.6, 0.1);
    for (const auto& star : catalog.stars) EXPECT_GT(star.x, 5.0);

    // Reduced to 10 x 5: no stars, but the frame is still measured.
    detectDenseStars(catalog, small, 10, 10, 0);
    EXPECT_TRUE(catalog.stars.empty());
    EXPECT_EQ(catalog.fwhm, 0.0);
    EXPECT_EQ(catalog.eccentricity, 0.0);
    EXPECT_EQ(catalog.snr, 0.0);
    EXPECT_EQ(catalog.flux, 0.0);
    EXPECT_GT(catalog.noise, 0.0);
    EXPECT_GT(catalog.elapsedMs, 0.0);

    ImageBuffer broken = small;
    broken.pixels.pop_back();
    struct Case {
        const ImageBuffer* image;
        std::uint64_t maxStars;
        std::uint64_t maxDimension;
    };
    for (const Case& c : {Case{&broken, 10, 6144}, Case{&small, 0, 6144}, Case{&small, 10, 0}}) {
        detectDenseStars(catalog, small, 10, 6144, 0);  // leave something to clear
        detectDenseStars(catalog, *c.image, c.maxStars, c.maxDimension, 0);
        EXPECT_TRUE(catalog.stars.empty());
        EXPECT_EQ(catalog.noise, 0.0);
        EXPECT_EQ(catalog.background, 0.0);
        EXPECT_EQ(catalog.elapsedMs, 0.0);
    }
}

TEST(DetectDenseStars, SameCatalogWhateverTheThreadCount) {
    FloatFieldOptions options;
    options.width = 1500;
    options.height = 1100;
    options.channels = 3;
    options.noiseSigma = 0.004;
    const ImageBuffer image = renderFloatField(options, scatterStars(400, 1500, 1100, 10, 15, 3.5, 0.05, 0.9, 5));
    AnalysisCatalog reference;
    detectDenseStars(reference, image, 500, 1024, 1);
    ASSERT_GT(reference.stars.size(), 300U);
    for (const std::uint64_t threads : {std::uint64_t{3}, std::uint64_t{0}}) {
        AnalysisCatalog catalog;
        detectDenseStars(catalog, image, 500, 1024, threads);
        ASSERT_EQ(catalog.stars.size(), reference.stars.size());
        for (std::size_t i = 0; i < catalog.stars.size(); ++i) {
            EXPECT_EQ(catalog.stars[i].x, reference.stars[i].x);
            EXPECT_EQ(catalog.stars[i].y, reference.stars[i].y);
            EXPECT_EQ(catalog.stars[i].flux, reference.stars[i].flux);
        }
        EXPECT_EQ(catalog.fwhm, reference.fwhm);
        EXPECT_EQ(catalog.noise, reference.noise);
    }
}

// The cancel hook is asked between the finder's steps: a cancel at any of
// them leaves the catalog empty, one that never comes changes nothing.
TEST(DetectDenseStars, StopsAtTheCancelHookBetweenSteps) {
    FloatFieldOptions options;
    options.width = 1500;
    options.height = 1100;
    options.noiseSigma = 0.004;
    const ImageBuffer image = renderFloatField(options, scatterStars(400, 1500, 1100, 10, 15, 3.5, 0.05, 0.9, 5));
    AnalysisCatalog plain;
    detectDenseStars(plain, image, 500, 1024, 2);
    ASSERT_GT(plain.stars.size(), 300U);
    int asked = 0;
    AnalysisCatalog never;
    detectDenseStars(never, image, 500, 1024, 2, [&asked] { return ++asked < 0; });
    ASSERT_EQ(never.stars.size(), plain.stars.size());
    EXPECT_EQ(never.fwhm, plain.fwhm);
    const int steps = asked;
    ASSERT_GE(steps, 3) << "the reduced frame's steps each ask";
    for (int step = 1; step <= steps; ++step) {
        SCOPED_TRACE(step);
        int calls = 0;
        AnalysisCatalog cancelled;
        detectDenseStars(cancelled, image, 500, 1024, 2, [&calls, step] { return ++calls >= step; });
        EXPECT_TRUE(cancelled.stars.empty());
        EXPECT_EQ(calls, step) << "nothing asked after the cancel";
    }
}

// A workspace carried from frame to frame must not leak one frame into the
// next: larger, smaller, reduced and colour frames in turn give the catalogs a
// fresh detection gives.
TEST(DetectDenseStars, WorkspaceKeptBetweenFramesChangesNoCatalog) {
    struct Frame {
        std::uint64_t width, height, channels, maxDimension, seed;
    };
    const std::vector<Frame> frames = {
        {900, 700, 1, 6144, 1}, {500, 380, 1, 6144, 2}, {800, 640, 3, 400, 3}, {900, 700, 1, 6144, 4}};
    velmora::stacking::DenseStarWorkspace workspace;
    for (const Frame& f : frames) {
        FloatFieldOptions options;
        options.width = f.width;
        options.height = f.height;
        options.channels = f.channels;
        options.noiseSigma = 0.004;
        options.seed = f.seed;
        const ImageBuffer image =
            renderFloatField(options, scatterStars(150, f.width, f.height, 10, 15, 3.0, 0.05, 0.9, f.seed + 10));
        AnalysisCatalog fresh;
        detectDenseStars(fresh, image, 200, f.maxDimension, 2);
        ASSERT_GT(fresh.stars.size(), 100U);
        AnalysisCatalog kept;
        detectDenseStars(kept, image, velmora::stacking::hasCfaPattern(image), 200, f.maxDimension, 2, workspace);
        ASSERT_EQ(kept.stars.size(), fresh.stars.size()) << f.width << " x " << f.height;
        for (std::size_t i = 0; i < kept.stars.size(); ++i) {
            EXPECT_EQ(kept.stars[i].x, fresh.stars[i].x);
            EXPECT_EQ(kept.stars[i].y, fresh.stars[i].y);
            EXPECT_EQ(kept.stars[i].flux, fresh.stars[i].flux);
            EXPECT_EQ(kept.stars[i].snr, fresh.stars[i].snr);
        }
        EXPECT_EQ(kept.noise, fresh.noise);
        EXPECT_EQ(kept.background, fresh.background);
    }
}

// Ranks against a full sort: sets larger than one slice, heavy ties, both
// signs, values spread over many magnitudes, ranks in one bucket and apart.
TEST(SelectTwoRanks, EqualsTheSortedValues) {
    velmora::fixtures::Random random(21);
    for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{5000}, std::size_t{300000}}) {
        std::vector<float> values(n);
        for (float& v : values) {
            const double u = random.uniform();
            v = u < 0.3 ? static_cast<float>(random.below(5)) * 0.125F  // ties
                        : static_cast<float>((random.uniform() - 0.4) * std::pow(10.0, 6.0 * u - 4.0));
        }
        std::vector<float> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        const std::vector<std::array<std::size_t, 2>> rankPairs = {
            {0, n - 1}, {n / 2, n / 2}, {n / 2 - (n > 1 ? 1 : 0), n / 2}, {n / 3, std::min(n * 98 / 100, n - 1)}};
        for (const auto& ranks : rankPairs) {
            for (const std::uint64_t threads : {std::uint64_t{1}, std::uint64_t{0}}) {
                const std::array<float, 2> picked = velmora::stacking::selectTwoRanks(values, ranks, threads);
                EXPECT_EQ(picked[0], sorted[ranks[0]]) << n << " rank " << ranks[0];
                EXPECT_EQ(picked[1], sorted[ranks[1]]) << n << " rank " << ranks[1];
            }
        }
    }
}

}  // namespace
