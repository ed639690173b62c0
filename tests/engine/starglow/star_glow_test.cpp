/*
 * Follows the star glow data from end to end: analysis turns pixels into a ranked catalogue, the
 * planner turns catalogue and settings into glow primitives, the renderer adds them to a float
 * image, and the diagnostics print the outcome as text. One synthetic sky and its catalogue are
 * built on first use and then shared read-only, so no test depends on another having run. The
 * region and row-range render tests ask for exact equality, which is what lets a picture be
 * rendered in pieces without seams.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/star_field.h"
#include "starglow/star_glow.h"

namespace {

namespace sg = velmora::starglow;

// A noisy sky with stars from faint to bright, as 8-bit RGB and as floats.
struct Field {
    std::int32_t width = 160;
    std::int32_t height = 120;
    std::vector<std::uint8_t> rgb;
    std::vector<float> samples;
};

// Built once, on the first call, and const afterwards. The seeds are fixed because tests assert
// minimum counts of stars and of glowing samples on this sky.
const Field& field() {
    static const Field f = [] {
        Field out;
        velmora::fixtures::FieldOptions options;
        options.width = 160;
        options.height = 120;
        options.background = 0.08;
        options.noiseSigma = 0.004;
        options.seed = 31;
        velmora::fixtures::ScatterOptions scatter;
        scatter.count = 30;
        scatter.peakMin = 0.08;
        scatter.peakMax = 1.2;
        scatter.fwhmMax = 5.0;
        scatter.minSeparation = 14;
        scatter.seed = 32;
        out.rgb = velmora::fixtures::toRgb8(velmora::fixtures::makeStarField(options, scatter).image);
        out.samples.resize(out.rgb.size());
        // Taken from the quantised bytes, not from the generator's image, so the renderer gets
        // exactly the values the catalogue was made from: byte 51 becomes 0.2.
        for (std::size_t i = 0; i < out.rgb.size(); ++i) out.samples[i] = static_cast<float>(out.rgb[i] / 255.0);
        return out;
    }();
    return f;
}

// The literal 160 x 120 must stay equal to the size set in field(), as the analysis gets a bare
// pointer and trusts these dimensions. The null last argument means no sky mask.
const sg::StarCatalog& catalog() {
    static const sg::StarCatalog c = sg::AnalyzeRgb8(field().rgb.data(), 160, 120, sg::Settings{}, nullptr);
    return c;
}

TEST(StarGlowAnalysis, AdmitsStarsAndRanksThem) {
    const sg::StarCatalog& c = catalog();
    // An assertion rather than an expectation: with an empty catalogue the loop below would prove
    // nothing.
    ASSERT_GE(c.stars.size(), 15U);
    EXPECT_EQ(c.candidates.size(), c.characterizedStars);
    // Each characterized star ends up either admitted or rejected, so the two counts must add up
    // without loss or overlap.
    EXPECT_EQ(c.rejectedCandidates + c.stars.size(), c.characterizedStars);
    double lastKey = 1e9;
    for (const sg::CatalogStar& s : c.stars) {
        EXPECT_GE(s.brightnessRank, 0.0);
        EXPECT_LE(s.brightnessRank, 1.0);
        // The sort key rebuilt from its parts: sizeRank 0.5, brightnessRank 1 and evidence 0.8
        // give (0.2 + 0.6) * (0.6 + 0.25) = 0.68. Keys may tie but not rise along the catalogue;
        // the 1e-12 below absorbs rounding.
        const double key = (0.4 * s.sizeRank + 0.6 * s.brightnessRank) * (0.75 * s.evidence + 0.25);
        EXPECT_LE(key, lastKey + 1e-12) << "catalog order";
        lastKey = key;
    }
}

TEST(StarGlowAnalysis, AnAllZeroSkyMaskAdmitsNoStar) {
    // One byte per pixel, not per channel.
    const std::vector<std::uint8_t> mask(160 * 120, 0);
    const sg::StarCatalog c = sg::AnalyzeRgb8(field().rgb.data(), 160, 120, sg::Settings{}, mask.data());
    // The mask acts at admission, after stars are characterized. Without this check, an empty star
    // list could simply mean that nothing was detected.
    EXPECT_GT(c.characterizedStars, 0U);
    EXPECT_TRUE(c.stars.empty());
    EXPECT_EQ(c.rejectedCandidates, c.characterizedStars);
    for (const sg::CandidateRecord& r : c.candidates) EXPECT_EQ(r.reason, 1U);
}

TEST(StarGlowAnalysis, InvalidInputGivesAnEmptyCatalog) {
    // The 10 x 10 size is valid, so the null pointer alone makes the input invalid. The result
    // reports width 0, not the requested 10, and nothing is thrown.
    const sg::StarCatalog c = sg::AnalyzeFloat3(nullptr, 10, 10, sg::Settings{}, nullptr);
    EXPECT_EQ(c.width, 0);
    EXPECT_TRUE(c.detections.empty() && c.candidates.empty() && c.stars.empty());
}

// A baseline that passes every admission gate, so a test can spoil one property and know which
// gate answered. modelValid and sizeClass keep their defaults; weakening any value here can change
// the reason a table row gets.
sg::CharacterizedStar goodStar() {
    sg::CharacterizedStar s;
    s.sigmaX = s.sigmaY = 2.0;
    s.peak = 0.6;
    s.background = 0.08;
    s.flux = 30;
    s.snr = 60;
    s.detectorConfidence = 0.9;
    s.modelAmplitude = 0.5;
    s.modelConfidence = 0.8;
    s.isolation = 0.9;
    s.monotonicity = 0.9;
    return s;
}

TEST(StarGlowAnalysis, AdmissionTable) {
    const double noise = 0.004;
    struct Case {
        const char* what;
        void (*change)(sg::CharacterizedStar&);
        std::uint32_t reason;
        bool fallback;
    };
    const Case cases[] = {
        {"a clean star", [](sg::CharacterizedStar&) {}, 0, false},
        {"on an edge", [](sg::CharacterizedStar& s) { s.isolation = 0.05; }, 2, false},
        {"an invalid profile", [](sg::CharacterizedStar& s) { s.modelValid = 0; }, 3, false},
        {"no stellar evidence",
         [](sg::CharacterizedStar& s) {
             // Signal-to-noise and flux are both lowered, while isolation and profile stay good,
             // so the earlier reasons 2 and 3 do not apply.
             s.snr = 1;
             s.flux = 0.01;
         },
         4, false},
        {"a large star rescued despite low isolation and an invalid profile",
         [](sg::CharacterizedStar& s) {
             // The two defects that reject a star on their own in the rows above, with reasons 2
             // and 3. Size class 2 turns the outcome into an admission, flagged as a fallback.
             s.sizeClass = 2;
             s.isolation = 0.05;
             s.modelValid = 0;
         },
         0, true},
    };
    for (const Case& c : cases) {
        sg::CharacterizedStar s = goodStar();
        c.change(s);
        // Reason 0 is the only one that goes with admission; a rejected star must also carry zero
        // evidence.
        const sg::AdmissionDecision d = sg::AdmitCandidate(s, noise, noise);
        EXPECT_EQ(d.reason, c.reason) << c.what;
        EXPECT_EQ(d.admitted, c.reason == 0) << c.what;
        EXPECT_EQ(d.fallback, c.fallback) << c.what;
        if (!d.admitted) {
            EXPECT_EQ(d.evidence, 0.0) << c.what;
        }
    }
}

TEST(StarGlowAnalysis, ARedStarGetsARedGainAboveOne) {
    const int w = 40;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w * w * 3));
    for (int y = 0; y < w; ++y) {
        for (int x = 0; x < w; ++x) {
            // A Gaussian of sigma 2.5 on an equal sky in all channels, with green at 0.45 and blue
            // at 0.3 of the red light. The centre pixel is 0.68, 0.35, 0.26, stored as 173, 89,
            // 66.
            const double g = 0.6 * std::exp(-((x - 20.0) * (x - 20.0) + (y - 20.0) * (y - 20.0)) / (2 * 2.5 * 2.5));
            const double c[3] = {0.08 + g, 0.08 + 0.45 * g, 0.08 + 0.3 * g};
            for (int ch = 0; ch < 3; ++ch) {
                rgb[static_cast<std::size_t>((y * w + x) * 3 + ch)] = static_cast<std::uint8_t>(std::lround(c[ch] * 255));
            }
        }
    }
    sg::CharacterizedStar s = goodStar();
    s.x = s.y = 20;
    // Must match the 0.08 drawn above, because goodStar() sets only the overall background, not
    // the one of each channel.
    s.backgroundR = s.backgroundG = s.backgroundB = 0.08;
    const sg::StarColour colour = sg::SampleStarColour(rgb.data(), w, w, s, 0.004);
    EXPECT_GT(colour.red, 1.0F);
    EXPECT_LT(colour.blue, 1.0F);
    EXPECT_GT(colour.weight, 0.0);
}

TEST(StarGlowPlanner, SelectionBudgetTable) {
    struct Case {
        std::uint64_t stars;
        double amount;
        std::uint32_t mode;
        std::uint64_t primary;
        std::uint64_t total;
    };
    // automatic, 100 stars, amount 50: x = (1.65 * 0.5^1.15 + 0.035 + 3 * 0.5^4) * 10 + 1 = 10.82;
    // manual: ceil(0.5^1.35 * 3 * 10 + 1) = ceil(12.77).
    const Case cases[] = {
        {0, 50, 0, 0, 0},       {100, 0, 0, 0, 0},     {100, 50, 0, 11, 15}, {100, 100, 0, 48, 60},
        {100, 50, 1, 13, 13},   {1, 30, 0, 1, 1},      {1, 30, 1, 1, 1},
    };
    // At amount 100 the powers in the automatic formula become 1, so x = 4.685 * 10 + 1 = 47.85
    // and the primary count is 48. With a single star either formula still gives more than 1,
    // which would round up to 2; the expected 1 shows the cap at the number of stars.
    for (const Case& c : cases) {
        sg::Settings s;
        s.amount = c.amount;
        s.mode = c.mode;
        const sg::SelectionBudget b = sg::ComputeSelectionBudget(c.stars, s);
        EXPECT_EQ(b.primary, c.primary) << c.stars << " " << c.amount << " " << c.mode;
        EXPECT_EQ(b.total, c.total) << c.stars << " " << c.amount << " " << c.mode;
    }
}

TEST(StarGlowPlanner, ZeroStrengthsPlanNothing) {
    for (const int which : {0, 1, 2}) {
        // The conditional below yields the member itself, not a copy, so the assignment zeroes
        // just one of the three strengths per round.
        sg::Settings s;
        (which == 0 ? s.amount : which == 1 ? s.glowStrength : s.outputOpacity) = 0;
        EXPECT_TRUE(sg::BuildGlowPrimitives(catalog(), 160, 120, s, 0, 0).empty()) << which;
        const sg::GlowRenderResult r = sg::RenderGlowLayer(field().samples.data(), 160, 120, catalog(), s, nullptr, 0, 0);
        EXPECT_EQ(r.image, field().samples);
        EXPECT_EQ(r.renderedStars, 0U);
    }
    // The counterpart: default settings do plan glows on this catalogue, so the empty plans above
    // come from the zeros.
    EXPECT_FALSE(sg::BuildGlowPrimitives(catalog(), 160, 120, sg::Settings{}, 0, 0).empty());
}

// A plan of a sub-area is the full plan shifted, with boxes clipped to the area.
TEST(StarGlowPlanner, ASubAreaPlanEqualsTheShiftedFullPlan) {
    const sg::Settings s;
    const auto full = sg::BuildGlowPrimitives(catalog(), 160, 120, s, 0, 0);
    const std::int32_t ox = 30, oy = 20, w = 90, h = 70;
    const auto part = sg::BuildGlowPrimitives(catalog(), w, h, s, ox, oy);
    std::size_t j = 0;
    // Both plans keep the same order, so j moves through the partial plan only when a glow of the
    // full plan reaches the area.
    for (const sg::StarGlowPrimitive& f : full) {
        // Boxes are half-open. A full-frame box from 20 to 50 becomes -10 to 20 after the shift by
        // 30, and 0 to 20 after clipping.
        const std::int32_t x0 = std::max(f.x0 - ox, 0), x1 = std::min(f.x1 - ox, w);
        const std::int32_t y0 = std::max(f.y0 - oy, 0), y1 = std::min(f.y1 - oy, h);
        // A box the full frame clipped at its own edge still reaches the same pixels.
        if (x0 >= x1 || y0 >= y1) continue;
        ASSERT_LT(j, part.size());
        const sg::StarGlowPrimitive& p = part[j++];
        EXPECT_EQ(p.catalogIndex, f.catalogIndex);
        EXPECT_DOUBLE_EQ(p.x, f.x - ox);
        EXPECT_DOUBLE_EQ(p.y, f.y - oy);
        EXPECT_EQ(p.x0, x0);
        EXPECT_EQ(p.y1, y1);
        EXPECT_EQ(p.amplitude, f.amplitude);
        EXPECT_EQ(p.haloScale, f.haloScale);
        EXPECT_EQ(p.red, f.red);
    }
    // Catches surplus glows in the partial plan, which the loop alone would miss.
    EXPECT_EQ(j, part.size());
}

TEST(StarGlowRenderer, ARegionRenderEqualsTheCropOfTheFullRender) {
    sg::Settings s;
    s.amount = 80;
    const sg::GlowRenderResult full = sg::RenderGlowLayer(field().samples.data(), 160, 120, catalog(), s, nullptr, 0, 0);
    EXPECT_GT(full.renderedStars, 5U);
    const std::int32_t ox = 23, oy = 17, w = 101, h = 77;
    std::vector<float> crop(static_cast<std::size_t>(w * h * 3));
    for (std::int32_t y = 0; y < h; ++y) {
        for (std::int32_t x = 0; x < w * 3; ++x) {
            // x counts samples, not pixels, so only ox is multiplied by 3. The first crop sample
            // is 17 * 480 + 69 = 8229 in the full image.
            crop[static_cast<std::size_t>(y * w * 3 + x)] = field().samples[static_cast<std::size_t>((y + oy) * 160 * 3 + ox * 3 + x)];
        }
    }
    const sg::GlowRenderResult part = sg::RenderGlowLayer(crop.data(), w, h, catalog(), s, nullptr, ox, oy);
    std::size_t glowing = 0;
    for (std::int32_t y = 0; y < h; ++y) {
        for (std::int32_t x = 0; x < w * 3; ++x) {
            const std::size_t a = static_cast<std::size_t>(y * w * 3 + x);
            const std::size_t b = static_cast<std::size_t>((y + oy) * 160 * 3 + ox * 3 + x);
            ASSERT_EQ(part.image[a], full.image[b]);
            ASSERT_EQ(part.glowLayer[a], full.glowLayer[b]);
            if (part.glowLayer[a] > 0) ++glowing;
        }
    }
    // Makes sure the equal samples include real glow and not just untouched sky.
    EXPECT_GT(glowing, 100U);
}

// Rows taken in uneven ranges, in any order, with or without the glow layer:
// the composite is the whole render's, bit for bit, and each glow is marked.
TEST(StarGlowRenderer, RowRangesInAnyOrderGiveTheWholeRender) {
    sg::Settings s;
    s.amount = 90;
    s.glowSize = 14;
    const sg::GlowRenderResult whole =
        sg::RenderGlowLayer(field().samples.data(), 160, 120, catalog(), s, nullptr, 0, 0);
    const std::vector<sg::StarGlowPrimitive> glows = sg::BuildGlowPrimitives(catalog(), 160, 120, s, 0, 0);
    std::vector<float> image = field().samples;
    std::vector<float> layer(image.size(), 0.0F);
    std::vector<std::uint8_t> marked(glows.size(), 0);
    // Together the ranges cover rows 0 to 119 exactly once. That matters because AddGlowRows works
    // on the image in place, so a repeated row would get its glow twice.
    for (const auto& [begin, end] : {std::pair{90, 120}, std::pair{0, 1}, std::pair{37, 90}, std::pair{1, 37}}) {
        // Only the ranges starting at 0 and 1 receive the layer, so rows 0 to 36 are filled and
        // the rest must stay zero.
        sg::AddGlowRows(image.data(), begin < 37 ? layer.data() : nullptr, 160, glows, nullptr, begin, end,
                        marked.data());
    }
    EXPECT_TRUE(image == whole.image);
    for (std::size_t i = 0; i < layer.size(); ++i) {
        ASSERT_EQ(layer[i], i < 37 * 160 * 3 ? whole.glowLayer[i] : 0.0F) << i;
    }
    // A glow spanning several ranges is marked more than once but counted once, as marked holds
    // one flag per glow.
    EXPECT_EQ(static_cast<std::uint64_t>(std::count(marked.begin(), marked.end(), std::uint8_t{1})),
              whole.renderedStars);
    EXPECT_GT(whole.renderedStars, 5U);
}

// The catalogue was analysed without a mask and does hold stars, so here the renderer itself must
// hold the glows back.
TEST(StarGlowRenderer, AZeroSkyMaskDrawsNoGlow) {
    const std::vector<std::uint8_t> mask(160 * 120, 0);
    const sg::GlowRenderResult r =
        sg::RenderGlowLayer(field().samples.data(), 160, 120, catalog(), sg::Settings{}, mask.data(), 0, 0);
    EXPECT_EQ(r.renderedStars, 0U);
    for (const float v : r.glowLayer) ASSERT_EQ(v, 0.0F);
}

TEST(StarGlowDiagnostics, EmptyCatalogText) {
    // Compared in full, so any change to a label, column or number format fails here. An empty
    // catalogue still prints the counts and all three column headings, but no rows.
    EXPECT_EQ(sg::DiagnosticsText(sg::StarCatalog{}, sg::Settings{}),
              "starGlowDiagnosticVersion = 2\n"
              "settings = mode:automatic, amount:30.0000, focus:50.0000, sensitivity:85.0000, emphasis:40.0000\n"
              "stages = detected:0, characterized:0, admitted:0, selected:0, rescued:0\n"
              "rejections = masked:0, lowIsolation:0, invalidProfile:0, lowEvidence:0\n"
              "selectedColumns = rank,x,y,class,selectionScore,focusResponse,brightnessRank,sizeRank,radius,peak,"
              "flux,snr,detectorConfidence,isolation,modelConfidence,halo,fallback\n"
              "largestUnselectedColumns = rank,x,y,class,opticalPriority,selectionScore,focusResponse,brightnessRank,"
              "sizeRank,radius,peak,flux,snr,detectorConfidence,isolation,modelConfidence,halo,fallback\n"
              "rejectedColumns = rank,x,y,class,reason,radius,relativeRadius,peak,flux,snr,detectorConfidence,"
              "isolation,modelConfidence,monotonicity,halo,modelValid\n");
}

TEST(StarGlowDiagnostics, TablesStopAtFortyRowsWhileCountsDoNot) {
    sg::StarCatalog c;
    c.width = 400;
    c.height = 400;
    // Sixty stars on a grid 45 px apart, with ranks rising from 1/60 to 1, and sixty rejection
    // records cycling through reasons 1 to 4, fifteen of each.
    for (int i = 0; i < 60; ++i) {
        sg::CatalogStar s;
        s.x = 10 + (i % 8) * 45;
        s.y = 10 + (i / 8) * 45;
        s.peak = 0.5;
        s.flux = 20 + i;
        s.radius = 2;
        s.supportRadius = 4;
        s.coreRadius = 1.5;
        s.moffatBeta = 2.5;
        s.evidence = 0.9;
        s.modelConfidence = 0.9;
        s.detectorConfidence = 0.9;
        s.brightnessRank = s.sizeRank = (i + 1) / 60.0;
        c.stars.push_back(s);
        sg::CandidateRecord r;
        r.reason = 1 + static_cast<std::uint32_t>(i % 4);
        c.candidates.push_back(r);
    }
    sg::Settings s;
    s.amount = 100;
    const std::string text = sg::DiagnosticsText(c, s);
    const auto count = [&](const std::string& prefix) {
        std::size_t n = 0;
        // The leading newline ties the prefix to the start of a line; otherwise "selected[" would
        // also match inside "largestUnselected[".
        for (std::size_t at = text.find("\n" + prefix); at != std::string::npos; at = text.find("\n" + prefix, at + 1)) ++n;
        return n;
    };
    const std::size_t selected = sg::BuildGlowPrimitives(c, 400, 400, s, 0, 0).size();
    // The row limit is only put to the test when more than forty stars are selected.
    ASSERT_GT(selected, 40U);
    EXPECT_NE(text.find("selected:" + std::to_string(selected) + ","), std::string::npos);
    EXPECT_EQ(count("selected["), 40U);
    EXPECT_EQ(count("rejected["), 40U);
    // rejectedCandidates is never set in this catalogue, so these totals have to come from the
    // candidate records.
    EXPECT_NE(text.find("rejections = masked:15, lowIsolation:15, invalidProfile:15, lowEvidence:15\n"),
              std::string::npos);
    EXPECT_EQ(count("largestUnselected["), std::min<std::size_t>(60 - selected, 40));
}

}  // namespace
